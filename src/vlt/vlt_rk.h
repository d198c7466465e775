// Root key: the software root key of every store (two materials, a salt and an
// iteration count in the root-key record, from which the 64-byte root master key
// (RMK) is derived for each read and write), the hardware root key of
// version-3 stores with its registry of loaded keys, and the version-3
// master-key records that the hardware root key protects.
//
// RMK: bytes 0..k-1 encrypt master-key records (k = key length of the cipher),
// bytes 32..63 are the HMAC key. It exists only during a read or a write.
#ifndef VLT_VLT_RK_H_
#define VLT_VLT_RK_H_

#include <cstdint>

#include "vlt_ksf_mem.h"

struct PyxContext;
struct PyxInitParam;

enum {
  VLT_RMK_COMPONENT_LEN = 32,
  VLT_HARD_RK_BLOB_MAX = 32768,
  VLT_V3_MK_RECORD_MIN = 256,
  VLT_V3_MK_RECORD_MAX = 32768,
  VLT_TEE_MK_CIPHER_OFFSET = 36,  // enclave key blob: algorithm, IV, tag, then the cipher text
  VLT_SRK_MATERIAL_MAX = 256,
};

// Fields of the 952-byte SRK primitive (unsigned 32-bit, host order, in this order),
// then the fixed field, the material, salt and IV areas.
enum VltSrkField {
  VLT_SRK_VERSION = 0,
  VLT_SRK_PBKDF_ALG,
  VLT_SRK_DERIVER_KEY_LEN,
  VLT_SRK_ITER,
  VLT_SRK_MATERIAL_LEN,
  VLT_SRK_SALT_LEN,
  VLT_SRK_ENC_ALG,
  VLT_SRK_IV_LEN,
  VLT_SRK_FIXED,  // set to 256 for a new primitive
  VLT_SRK_FIELD_COUNT
};
enum {
  VLT_SRK_MATERIAL_OFFSET = VLT_SRK_FIELD_COUNT * 4,
  VLT_SRK_SALT_OFFSET = VLT_SRK_MATERIAL_OFFSET + VLT_SRK_MATERIAL_MAX,
  VLT_SRK_IV_OFFSET = VLT_SRK_SALT_OFFSET + 64,
};

// ---- the built-in RMK component ----
// Replaces the built-in 32-byte component of the RMK derivation with a value the
// host read from its settings (every program sharing the key-store files must
// pass the same value); null restores the built-in value. 0, or 151 for a length
// other than 32. Call before the component is initialised.
uint32_t VltSetRmkComponent(const uint8_t* component, uint32_t length);

// ---- software root key ----
// Fills out (host order, materials in the clear) with a new root key of the given
// version: dates from the configured life, rmkIter from the configuration, new
// materials and salt, and for version 3 (or the hardware-key section option) a
// new hardware root key in target's hardware member. 151, 284, 201 and the codes
// of the steps.
uint32_t VltCreateRootKey(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, uint16_t version,
                          VltKsfRk* out, VltKsfMem* target);
// rmkSalt, materialA and materialB. 107, 102.
uint32_t CreateRkParameters(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfRk* rk);
// Derives the RMK from a record in host order with its materials in the clear;
// 1 derived, 0 failed.
int VltMakeRmk(PyxContext* ctx, const VltKsfRk* rk, uint8_t* rmk, uint32_t rmkLen);
// Allocates the master-key record buffer (256 bytes; version 3: mkRecordBufLen,
// 256..32768, else 288) and the RMK, and derives it (108). Both freed on failure.
uint32_t AllocMkRecordAndDeriveRmk(PyxContext* ctx, const VltKsfRk* rk, uint8_t** record, uint32_t* recordLen,
                                   uint8_t** rmk);
// Wipes and frees what AllocMkRecordAndDeriveRmk made.
void FreeMkRecordAndRmk(PyxContext* ctx, uint8_t** record, uint32_t recordLen, uint8_t** rmk);
// Masks / unmasks the two materials of a record in place, as one 64-byte run.
uint32_t ProtectRkMaterial(PyxContext* ctx, VltKsfRk* rk);
uint32_t UnprotectRkMaterial(PyxContext* ctx, VltKsfRk* rk);

// Replaces the root key of the store and rewrites it (every master key is
// re-encrypted under the new root key). Called with the store locks held.
uint32_t KsfUpdateRootKey(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfMem* target,
                          uint16_t version);
// The same in memory only: the store takes the new record, nothing is written.
uint32_t KsfUpdateRootKeyMem(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfMem* target,
                             uint16_t version);

// ---- hardware root key ----
// Creates the registry and initialises the key manager (or, under a user-defined
// root key, the enclave).
uint32_t VltHardRkInit(PyxContext* ctx, const PyxInitParam* param);
// Unloads every key left, frees the registry and releases the key manager (not
// under a user-defined root key, whose keys live in the enclave).
uint32_t VltHardRkUninit(PyxContext* ctx, int userDefined);
// A store's member being read: references the loaded key, loading it first.
uint32_t VltHardRkLoad(PyxContext* ctx, const VltKsfHardRk* member);
// A new hardware root key into the target's member (and SRK primitive).
uint32_t HardRkNew(PyxContext* ctx, VltKsfMem* target);
// Copies a member for a store copy, one more reference (290 when not loaded).
uint32_t FillKsfHardRk(PyxContext* ctx, const VltKsfHardRk* source, VltKsfHardRk* copy);
// Drops a member's reference; at the last one the key is removed from the key
// manager (Release) or only unloaded (Unload). The member is wiped and cleared.
void ReleaseKsfHardRk(PyxContext* ctx, VltKsfHardRk* member);
void UnloadKsfHardRk(PyxContext* ctx, VltKsfHardRk* member);
// The 128-byte key material of a loaded member, unmasked into out (128 bytes).
uint32_t GetAllKey(PyxContext* ctx, const VltKsfHardRk* member, uint8_t* out);
// Software encryption and decryption with the first key-length bytes of the
// material (GCM output carries its tag at the end).
uint32_t VltEncBySrk(PyxContext* ctx, const VltKsfHardRk* member, uint32_t algId, const uint8_t* iv,
                     const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
uint32_t VltDecBySrk(PyxContext* ctx, const VltKsfHardRk* member, uint32_t algId, const uint8_t* iv,
                     const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
// Encryption / decryption by the key manager with the member's loaded key.
uint32_t HwEncByHandle(PyxContext* ctx, const VltKsfHardRk* member, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t* outLen);
uint32_t HwDecByHandle(PyxContext* ctx, const VltKsfHardRk* member, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t* outLen);
// HMAC of a version-3 file digest (key: material bytes 32..63).
uint32_t VltHardRkGetKsfHmac(PyxContext* ctx, const VltKsfMem* store, uint32_t hmacAlgId, const uint8_t* digest,
                             uint32_t digestLen, uint8_t* out, uint32_t* outLen);
// Validates an SRK primitive; 0 or 151.
uint32_t CheckRkPrimitive(PyxContext* ctx, const uint8_t* primitive);
// Installs the default hardware-key persistence operations into the context.
void InstallDefaultPersistOps(PyxContext* ctx);

// ---- version-3 master-key records and enclave blobs ----
// mkRecordBufLen of a version-3 record being written.
uint32_t GetV3MkRecordBufLen(PyxContext* ctx, uint32_t* length);
// A version-3 file record (host order, recordLen bytes read) into a memory record
// of the store being read.
uint32_t MakeV3MemMk(PyxContext* ctx, const uint8_t* record, uint32_t recordLen, const VltKsfMem* store,
                     VltMemMk* out);
// Encodes a version-3 record into record (room *recordLen; out: the length), in
// stored order.
uint32_t MakeV3HardKsfMk(PyxContext* ctx, uint8_t* record, const VltMemMk* mk, uint32_t* recordLen,
                         const VltKsfMem* store);
uint32_t MakeV3UserDefineSrkKsfMk(PyxContext* ctx, uint8_t* record, const VltMemMk* mk, uint32_t* recordLen);
// HMAC of a key-store part: versions 1 and 2 keyed by RMK bytes 32..63, version 3
// by the hardware root key.
uint32_t VltGetKsfHmac(PyxContext* ctx, const VltKsfRk* rk, const VltKsfMem* store, uint32_t hmacAlgId,
                       const uint8_t* rmk, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen);
// Enclave key blob: algorithm, IV, tag (GCM), cipher text at 36.
uint32_t FillTeeMk(PyxContext* ctx, uint32_t algId, const uint8_t* iv, uint32_t ivLen, const uint8_t* tag,
                   uint32_t tagLen, const uint8_t* cipher, uint32_t cipherLen, uint8_t* out, uint32_t* outLen);
// Asks the enclave first: 706 here.
uint32_t ParseTeeMk(PyxContext* ctx, const uint8_t* blob, uint32_t blobLen, uint8_t* cipher, uint32_t* cipherLen);
// A random IV (16 bytes for version 3, else the cipher's IV length) and the
// unmasked key, in new buffers the caller wipes and frees.
uint32_t GetIvAndPlainKey(PyxContext* ctx, uint16_t version, uint32_t algId, const uint8_t* masked, uint32_t keyLen,
                          uint8_t** iv, uint32_t* ivLen, uint8_t** plain);

#endif  // VLT_VLT_RK_H_
