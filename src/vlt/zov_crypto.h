// The crypto adapter: the only place where the component touches cryptographic
// primitives. Maps the component's algorithm ids onto OpenSSL 3, checks key, IV
// and buffer lengths before every call and answers with the component's result
// codes. Above it sits a thin front (ZovEnv*) that would choose a trusted
// execution environment; here only the software side exists and every TEE
// operation refuses.
//
// Every operation takes the context first (logging, callbacks). All operations
// but ZovRandom are reentrant. Length out-parameters are in/out: in, the room;
// out, the bytes written.
#ifndef VLT_ZOV_CRYPTO_H_
#define VLT_ZOV_CRYPTO_H_

#include <cstdint>

struct PyxContext;

// Algorithm ids. Within each family of four the digest order is SHA-256,
// SHA-384, SHA-512, SM3.
enum ZovAlgId : uint32_t {
  ZOV_ALG_AES128_CBC = 5,
  ZOV_ALG_AES256_CBC = 7,
  ZOV_ALG_AES128_GCM = 8,
  ZOV_ALG_AES256_GCM = 9,
  ZOV_ALG_SM4_CBC = 10,
  ZOV_ALG_SM4_CTR = 11,
  ZOV_ALG_SHA256 = 1028,
  ZOV_ALG_SHA384 = 1029,
  ZOV_ALG_SHA512 = 1030,
  ZOV_ALG_SM3 = 1031,
  ZOV_ALG_HMAC_SHA256 = 2052,
  ZOV_ALG_HMAC_SHA384 = 2053,
  ZOV_ALG_HMAC_SHA512 = 2054,
  ZOV_ALG_HMAC_SM3 = 2055,
  ZOV_ALG_PBKDF2_SHA256 = 3076,
  ZOV_ALG_PBKDF2_SHA384 = 3077,
  ZOV_ALG_PBKDF2_SHA512 = 3078,
  ZOV_ALG_PBKDF2_SM3 = 3079,
};

// Kinds of algorithm ids.
enum ZovAlgKind : uint32_t {
  ZOV_KIND_NONE = 0,
  ZOV_KIND_CIPHER = 1,
  ZOV_KIND_HMAC = 2,
  ZOV_KIND_DIGEST = 3,
  ZOV_KIND_KDF = 4,
};

enum {
  ZOV_GCM_TAG_LEN = 16,
  ZOV_MAX_DIGEST_LEN = 64,
  ZOV_MAX_MAC_LEN = 64,
  ZOV_MAX_IV_LEN = 16,
  ZOV_MAX_WORK_KEY_LEN = 164,
  ZOV_DEFAULT_WORK_KEY_LEN = 128,  // work-key length of every non-cipher kind
  ZOV_ENTROPY_LEN = 64,            // bytes asked of the get-entropy callback per reseed
  ZOV_RESEED_MASK = 0x7FFFFF,      // reseed when the call counter's low 23 bits are 0
  ZOV_SCRATCH_EXTRA = 32,          // scratch = input length + 32
};

// Streaming contexts, owned by the caller between init and final/free.
struct ZovDigestCtx;
struct ZovHmacCtx;

// ---- the algorithm table ----
uint32_t ZovGetAlgType(uint32_t algId);
// Cipher ids only; 0 for any other id (or when the cipher is unavailable).
uint32_t ZovGetKeyLen(uint32_t algId);
uint32_t ZovGetIvLen(uint32_t algId);
uint32_t ZovGetBlockSize(uint32_t algId);
// HMAC ids only; 0 otherwise.
uint32_t ZovGetMacLen(uint32_t algId);
// Length of a key derived for the algorithm: the cipher key length for kind 1,
// 128 for every other kind.
uint32_t ZovGetWorkKeyLen(uint32_t kind, uint32_t algId);
// Membership tests used by the id codecs.
int ZovIsAlgSm3(uint32_t algId);         // 1031
int ZovIsAlgHmacSm3(uint32_t algId);     // 2055
int ZovIsAlgKdfNotSha256(uint32_t algId);  // 3077, 3078, 3079
int ZovIsAlgSm4(uint32_t algId);         // 10, 11
int ZovIsGcm(uint32_t algId);            // 8, 9

// ---- ciphers ----
// Any cipher of the table; GCM output is the cipher text followed by its 16-byte
// tag. CBC uses PKCS#7 padding. 151 bad arguments, 152 output too small, 51 no
// memory, 101 primitive refused or failed (wrong id, key or IV length included).
uint32_t ZovEncrypt(PyxContext* ctx, uint32_t algId, const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                    uint32_t ivLen, const uint8_t* plain, uint32_t plainLen, uint8_t* out, uint32_t* outLen);
uint32_t ZovDecrypt(PyxContext* ctx, uint32_t algId, const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                    uint32_t ivLen, const uint8_t* cipher, uint32_t cipherLen, uint8_t* out, uint32_t* outLen);
// GCM with the tag in its own buffer (*tagLen in: room, at least 16; out: 16);
// every other id as ZovEncrypt / ZovDecrypt.
uint32_t ZovEncryptWithTag(PyxContext* ctx, uint32_t algId, const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                           uint32_t ivLen, const uint8_t* plain, uint32_t plainLen, uint8_t* out, uint32_t* outLen,
                           uint8_t* tag, uint32_t* tagLen);
uint32_t ZovDecryptWithTag(PyxContext* ctx, uint32_t algId, const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                           uint32_t ivLen, const uint8_t* tag, uint32_t tagLen, const uint8_t* cipher,
                           uint32_t cipherLen, uint8_t* out, uint32_t* outLen);

// ---- digests ----
// One-shot: 101 for an id outside the digest table.
uint32_t ZovDigest(PyxContext* ctx, uint32_t algId, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* outLen);
// Streaming: init gives 355 for an id outside the digest table. Final and free
// release the context and null *handle whatever the outcome.
uint32_t ZovDigestInit(PyxContext* ctx, ZovDigestCtx** handle, uint32_t algId);
uint32_t ZovDigestUpdate(PyxContext* ctx, ZovDigestCtx* handle, const uint8_t* data, uint32_t length);
uint32_t ZovDigestFinal(PyxContext* ctx, ZovDigestCtx** handle, uint8_t* out, uint32_t* outLen);
void ZovDigestFree(PyxContext* ctx, ZovDigestCtx** handle);

// ---- HMAC ----
uint32_t ZovHmac(PyxContext* ctx, uint32_t algId, const uint8_t* key, uint32_t keyLen, const uint8_t* data,
                 uint32_t length, uint8_t* out, uint32_t* outLen);
uint32_t ZovHmacInit(PyxContext* ctx, ZovHmacCtx** handle, uint32_t algId, const uint8_t* key, uint32_t keyLen);
uint32_t ZovHmacUpdate(PyxContext* ctx, ZovHmacCtx* handle, const uint8_t* data, uint32_t length);
uint32_t ZovHmacFinal(PyxContext* ctx, ZovHmacCtx** handle, uint8_t* out, uint32_t* outLen);
void ZovHmacFree(PyxContext* ctx, ZovHmacCtx** handle);

// ---- PBKDF2 ----
struct ZovPbkdf2Salt {
  const uint8_t* salt;
  uint32_t saltLen;
  uint32_t iterations;  // taken as signed: 0 or negative is refused
};
uint32_t ZovPbkdf2(PyxContext* ctx, uint32_t algId, const uint8_t* password, uint32_t passwordLen,
                   const ZovPbkdf2Salt* param, uint32_t outLen, uint8_t* out);

// ---- random ----
// The random-source callback when it serves the request, else OpenSSL's private
// DRBG, reseeded from the get-entropy callback on the first call after load and
// every 2^23 calls. Holds thread lock 2 throughout.
uint32_t ZovRandom(PyxContext* ctx, uint8_t* buffer, uint32_t length);

// ---- the front ----
struct ZovKeyRecord {  // a password or key given by the caller
  const uint8_t* key;
  uint32_t keyLen;
};
struct ZovPbkdf2Param {
  uint32_t algId;
  uint32_t iterations;
  uint8_t* out;
  uint32_t outLen;
  const uint8_t* salt;
  uint32_t saltLen;
};
// A master key being made: key and digest buffers with their room (in) and
// length (out).
struct ZovMkRecord {
  uint32_t algId;
  uint8_t* key;
  uint32_t keyLen;
  uint8_t* digest;
  uint32_t digestLen;
};
// The HMAC key of a root-key record.
struct ZovHmacKey {
  uint32_t algId;
  const uint8_t* key;
  uint32_t keyLen;
};

// PBKDF2 of the key record; failure 108.
uint32_t ZovEnvPbkdf2(PyxContext* ctx, const ZovKeyRecord* password, const ZovPbkdf2Param* param);
// length random key bytes and their SHA-256 digest; 107 / 102 on failure.
uint32_t ZovEnvCreateMk(PyxContext* ctx, uint32_t length, ZovMkRecord* record);
// Copies a caller's key (1..112 bytes, else 258) and stores its SHA-256 digest.
uint32_t ZovEnvRegisterMk(PyxContext* ctx, const ZovKeyRecord* key, ZovMkRecord* record);
uint32_t ZovEnvHmac(PyxContext* ctx, const ZovHmacKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                    uint32_t* outLen);
void ZovEnvHmacFree(PyxContext* ctx, ZovHmacCtx** handle);
// Unmasks requiredLen masked bytes into out; 152 when *outLen < requiredLen.
uint32_t ZovEnvUnmask(PyxContext* ctx, uint32_t requiredLen, const uint8_t* masked, uint8_t* out, uint32_t* outLen);
// 713 under a user-defined root key (no TEE here), else 0.
uint32_t ZovEnvTeeInit(PyxContext* ctx, const void* options);
uint32_t ZovEnvTeeUninit(PyxContext* ctx);
uint32_t ZovEnvRngInit(PyxContext* ctx);
// Work-key export inside the TEE: 706. TEE key operations: 712.
uint32_t ZovEnvExpWk(PyxContext* ctx, const void* param);
uint32_t ZovEnvImportMk(PyxContext* ctx, const void* param);
uint32_t ZovEnvExportMk(PyxContext* ctx, const void* param);
uint32_t ZovEnvCreateRk(PyxContext* ctx, const void* param);
uint32_t ZovEnvUpdateMk(PyxContext* ctx, const void* param);

#endif  // VLT_ZOV_CRYPTO_H_
