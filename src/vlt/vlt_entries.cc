// Data-protection and key entries. Each makes the checks of its own signature
// here and hands the work to the master-key and domain layers. The cipher-text
// and file HMAC layers are not part of this build: their entries make their own
// checks and then answer 283 (or the running check's code), so that no entry
// reports success without having done its work.
#include "pyx_api.h"
#include "pyx_context.h"
#include "pyx_log.h"
#include "pyx_result.h"
#include "vlt_cfg.h"
#include "vlt_lock.h"
#include "vlt_mk.h"
#include "vlt_state.h"

namespace {

// Usable and running, or the code that says why not.
uint32_t CheckEntry(PyxContext* ctx) {
  uint32_t ret = PyxCheckUsable(ctx);
  return ret != PYX_OK ? ret : CheckMemRunning(ctx);
}

// The work of an entry whose layer is not in this build.
uint32_t NotBuilt(PyxContext* ctx) {
  uint32_t ret = CheckEntry(ctx);
  return ret != PYX_OK ? ret : VLT_ERR_KSF_NOT_LOADED;
}

}  // namespace

uint32_t XapGetCipherDataLenEx(uint32_t plainLen, uint32_t* cipherLen) {
  PyxContext* ctx = PyxGetContext();
  if (cipherLen == nullptr) return PYX_ERR_PARAM;
  // Not running counts as a parameter fault here.
  if (CheckEntry(ctx) != PYX_OK) return PYX_ERR_PARAM;
  return NotBuilt(ctx);
}

uint32_t XapEncryptEx(uint32_t domainId, uint32_t algId, uint32_t hmacAlgId, const uint8_t* plain, uint32_t plainLen,
                      uint8_t* cipher, uint32_t* cipherLen) {
  return NotBuilt(PyxGetContext());
}

uint32_t XapDecryptEx(uint32_t domainId, const uint8_t* cipher, uint32_t cipherLen, uint8_t* plain,
                      uint32_t* plainLen) {
  return NotBuilt(PyxGetContext());
}

uint32_t XapGetHmacAlgAttr(uint32_t domainId, uint32_t hmacAlgId, uint8_t* attr) {
  PyxContext* ctx = PyxGetContext();
  if (attr == nullptr) {
    PYX_LOG_PARAM(ctx, "XapGetHmacAlgAttr");
    return PYX_ERR_PARAM;
  }
  return NotBuilt(ctx);
}

uint32_t XapFileHmacEx(uint32_t domainId, const char* path, const uint8_t* attr, uint8_t* mac, uint32_t* macLen) {
  return NotBuilt(PyxGetContext());
}

uint32_t XapVerifyFileHmacEx(uint32_t domainId, const char* path, const uint8_t* attr, const uint8_t* mac,
                             uint32_t macLen) {
  return NotBuilt(PyxGetContext());
}

uint32_t VltAddDomainEx(const VltDomainCfg* cfg) { return MultiVltAddDomainMul(PyxGetContext(), cfg); }

uint32_t VltAddDomainKeyTypeEx(uint32_t domainId, const VltKeyTypeCfg* cfg) {
  return MultiVltAddDomainKeyType(PyxGetContext(), domainId, cfg);
}

uint32_t VltRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType) {
  return MultiVltRmvDomainKeyType(PyxGetContext(), domainId, keyType);
}

uint32_t VltGetMaxMkId(uint32_t domainId, int32_t* maxKeyId) {
  PyxContext* ctx = PyxGetContext();
  if (CheckVltInitialized(ctx) != 1) return PYX_ERR_NOT_RUNNING;
  if (maxKeyId == nullptr) {
    PYX_LOG_PARAM(ctx, "VltGetMaxMkId");
    return PYX_ERR_PARAM;
  }
  uint32_t keyId = 0;
  uint32_t ret = MultiVltGetMaxMkId(ctx, domainId, 2, &keyId);
  if (ret == PYX_OK) *maxKeyId = static_cast<int32_t>(keyId);
  return ret;
}

uint32_t VltRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t* key, uint32_t keyLen) {
  PyxContext* ctx = PyxGetContext();
  if (key == nullptr || keyLen < 1 || keyLen > VLT_MK_MAX_LEN) {
    PYX_LOG_PARAM(ctx, "VltRegisterMkEx");
    return PYX_ERR_PARAM;
  }
  return MultiVltRegisterMk(ctx, domainId, keyId, key, keyLen);
}

uint32_t VltActivateMk(uint32_t domainId, uint32_t keyId) {
  VltMkIdEntry entry = {domainId, keyId};
  VltMkIdList list = {1, &entry};
  return MultiVltActivateMk(PyxGetContext(), &list);
}

uint32_t VltCreateMkEx(uint32_t domainId, uint32_t* keyId) {
  PyxContext* ctx = PyxGetContext();
  if (CheckVltInitialized(ctx) != 1) return PYX_ERR_NOT_RUNNING;
  if (keyId == nullptr) {
    PYX_LOG_PARAM(ctx, "VltCreateMkEx");
    return PYX_ERR_PARAM;
  }
  return MultiVltCreateMk(ctx, domainId, keyId);
}

uint32_t VltGetDomain(int32_t index, VltDomainCfg* cfg) {
  PyxContext* ctx = PyxGetContext();
  if (CheckVltInitialized(ctx) != 1) return PYX_ERR_NOT_RUNNING;
  if (index < 0 || cfg == nullptr) {
    PYX_LOG_PARAM(ctx, "VltGetDomain");
    return PYX_ERR_PARAM;
  }
  VltLockSet(ctx, 1, VLT_LOCK_MASK_CFG);
  uint32_t ret = CheckMemRunning(ctx);
  if (ret == PYX_OK) ret = CfgGetDomainByIndex(ctx, index, cfg);
  VltUnlockSet(ctx, 1, VLT_LOCK_MASK_CFG);
  return ret;
}

int32_t VltGetDomainCount() { return MultiVltGetDomainCount(PyxGetContext()); }
