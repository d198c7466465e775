// Entries of the key-management component: plain functions with 32-bit integers,
// pointers and lengths, each returning a result code of pyx_result.h (0 success)
// unless stated otherwise. Length out-parameters are in/out: in, the buffer
// size; out, the bytes written. Every entry works on the one process-wide
// context; entries run on the caller's thread.
//
// An entry is usable when callbacks are registered (else 156), the locks exist
// (else 155, "VLT not running.") and the multi-instance flag is below 2 (else
// 157). Key operations also need a running component with a loaded key store
// (270, 283, 284).
#ifndef VLT_PYX_API_H_
#define VLT_PYX_API_H_

#include <cstddef>
#include <cstdint>

#include "pyx_callbacks.h"
#include "pyx_result.h"
#include "vlt_types.h"

enum {
  XAP_HMAC_HEADER_LEN = 44,  // the HMAC attribute of a file HMAC
  VLT_MK_MAX_LEN = 112,      // longest master key
  VLT_PRIVATE_DOMAIN_FIRST = 1024,
  VLT_PRIVATE_DOMAIN_LAST = 1056,
};

// ---- life cycle (Pyx) ----

// Validates every group of the table and copies it into the context. 0 and
// "PyxRegFuncEx success" logged; 151 for a null table or the first group that
// breaks its rule (the component then counts as unregistered).
uint32_t PyxRegFuncEx(const PyxCallbacks* table);

// role: 0 agent, 1 master. ksfNames: {master, backup, third}, zero-terminated.
// reserved: not read. options: {third-backup, delete-corrupt} or null (both 0).
// 156 before registration; 151 bad names; 279 role above 1; 254 already running;
// 1 when the locks cannot be created; other codes from loading the key store.
uint32_t PyxInitializeEx(uint32_t role, const char* const* ksfNames, const void* reserved, const uint32_t* options);

// Releases the key store and the locks; the callbacks stay registered. Logs
// "PYX finalized.".
uint32_t PyxFinalizeEx();

// Reloads everything from the key-store files with the parameters of the last
// initialisation. 156 unregistered; 155 not initialised; 270 not running.
uint32_t PyxResetEx();

// ---- data protection (Xap) ----

uint32_t XapGetCipherDataLenEx(uint32_t plainLen, uint32_t* cipherLen);
uint32_t XapEncryptEx(uint32_t domainId, uint32_t algId, uint32_t hmacAlgId, const uint8_t* plain, uint32_t plainLen,
                      uint8_t* cipher, uint32_t* cipherLen);
uint32_t XapDecryptEx(uint32_t domainId, const uint8_t* cipher, uint32_t cipherLen, uint8_t* plain,
                      uint32_t* plainLen);
// attr: XAP_HMAC_HEADER_LEN bytes out.
uint32_t XapGetHmacAlgAttr(uint32_t domainId, uint32_t hmacAlgId, uint8_t* attr);
uint32_t XapFileHmacEx(uint32_t domainId, const char* path, const uint8_t* attr, uint8_t* mac, uint32_t* macLen);
uint32_t XapVerifyFileHmacEx(uint32_t domainId, const char* path, const uint8_t* attr, const uint8_t* mac,
                             uint32_t macLen);

// ---- keys and domains (Vlt) ----

uint32_t VltAddDomainEx(const VltDomainCfg* cfg);
uint32_t VltAddDomainKeyTypeEx(uint32_t domainId, const VltKeyTypeCfg* cfg);
uint32_t VltRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType);
uint32_t VltGetMaxMkId(uint32_t domainId, int32_t* maxKeyId);
uint32_t VltRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t* key, uint32_t keyLen);
uint32_t VltActivateMk(uint32_t domainId, uint32_t keyId);
uint32_t VltCreateMkEx(uint32_t domainId, uint32_t* keyId);
uint32_t VltGetDomain(int32_t index, VltDomainCfg* cfg);
// The number of declared domains; -1 when not running or the query fails.
int32_t VltGetDomainCount();

// ---- bounded fill, shared with the host ----
uint32_t memset_s(void* dest, size_t destSize, int value, size_t count);

#endif  // VLT_PYX_API_H_
