// Algorithm tables and checks shared by the key store and the configuration: the
// index codec of the root-key record and the checks of the configured
// algorithms.
#ifndef VLT_VLT_ALG_H_
#define VLT_VLT_ALG_H_

#include <cstdint>

struct PyxContext;

// Offsets of the algorithm index bytes in a root-key record.
enum {
  VLT_RK_HASH_IDX_OFFSET = 168,
  VLT_RK_HMAC_IDX_OFFSET = 169,
  VLT_RK_KDF_IDX_OFFSET = 170,
  VLT_ALG_IDX_MAX = 4,
};

// Index stored in a root-key record: SHA-256 family 1, SHA-384 2, SHA-512 3, SM3 4;
// any other id gives 1.
uint8_t GetHashAlgIdx(uint32_t algId);
uint8_t GetHmacAlgIdx(uint32_t algId);
uint8_t GetKdfAlgIdx(uint32_t algId);
// Index 0 and 1 give the SHA-256 member, 2 SHA-384, 3 SHA-512, 4 SM3; 0 with the
// id, 320 for an index above 4, 151 for no output.
uint32_t GetHashAlgByIdx(uint32_t index, uint32_t* algId);
uint32_t GetHmacAlgByIdx(uint32_t index, uint32_t* algId);
uint32_t GetKdfAlgByIdx(uint32_t index, uint32_t* algId);

// 1 when the algorithm may be used internally (0 means the default), else 0 with
// a log line. Digests: 0, 1028, 1031. HMAC: 0, 2052, 2055. KDF: 0, 3076..3079.
int CheckInternalHashAlg(PyxContext* ctx, uint32_t algId);
int CheckInternalHmacAlg(PyxContext* ctx, uint32_t algId);
int CheckInternalKdfAlg(PyxContext* ctx, uint32_t algId);
// The six algorithm values of the initialise record (PyxAlgCfgIndex order): 1 when
// all pass, else 0. The iteration count is not checked.
int CheckAlgCfg(PyxContext* ctx, const uint32_t* algCfg);
// The three index bytes of a root-key record must be 0..4 and name internal
// algorithms; 0, else 320.
uint32_t CheckKsfRkAlgIdx(PyxContext* ctx, const uint8_t* rkRecord);
// Length of the root master key's encryption part for a symmetric algorithm: 32
// for 7 and 9; 16 for 0, 5, 8, 10, 11; else 355. 151 for no output.
uint32_t GetRmkLen(PyxContext* ctx, uint32_t algId, uint32_t* length);

#endif  // VLT_VLT_ALG_H_
