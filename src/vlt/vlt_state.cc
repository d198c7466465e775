#include "vlt_state.h"

#include <cassert>
#include <cstring>

#include "pyx_dispatch.h"
#include "pyx_log.h"
#include "pyx_mem.h"
#include "pyx_result.h"
#include "vlt_alg.h"
#include "vlt_lock.h"
#include "zov_crypto.h"

namespace {

constexpr uint32_t kMaxKeyCount = 4096;

VltKsfLoaderFn g_loader = MemLoadDataEx;

bool Given(const char* name) { return name != nullptr && name[0] != '\0'; }

void FreeSysData(PyxContext* ctx) {
  for (int i = 0; i < PYX_KSF_COUNT; ++i) {
    if (ctx->ksfName[i] != nullptr) PYX_CLEAR_FREE(ctx, ctx->ksfName[i], strlen(ctx->ksfName[i]));
    ctx->ksfName[i] = nullptr;
  }
  ctx->role = 0;
  ctx->vltState = VLT_STATE_NONE;
  memset(&ctx->options, 0, sizeof(ctx->options));
}

// Frees the current store, the configuration and the system state.
void MemFreeGlobal(PyxContext* ctx) {
  // The key-store and domain layers own these; nothing in this build creates them.
  assert(ctx->curKsf == nullptr && ctx->curCfg == nullptr);
  ctx->curKsf = nullptr;
  ctx->curCfg = nullptr;
  FreeSysData(ctx);
}

uint32_t SetKsfNames(PyxContext* ctx, const PyxInitParam* param) {
  const char* const* names = param->ksfName;
  if (strcmp(names[PYX_KSF_MASTER], names[PYX_KSF_BACKUP]) == 0) {
    PYX_LOG_ERR(ctx, "keystore path is same.");
    return PYX_ERR_PARAM;
  }
  int count = 2;
  if (param->enableThirdBackup == 1) {
    if (!Given(names[PYX_KSF_THIRD])) return PYX_ERR_PARAM;
    if (strcmp(names[PYX_KSF_THIRD], names[PYX_KSF_MASTER]) == 0 ||
        strcmp(names[PYX_KSF_THIRD], names[PYX_KSF_BACKUP]) == 0) {
      PYX_LOG_ERR(ctx, "keystore path is same.");
      return PYX_ERR_PARAM;
    }
    count = 3;
  }
  char* copies[PYX_KSF_COUNT] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < count; ++i) {
    copies[i] = PYX_STRDUP(ctx, names[i]);
    if (copies[i] == nullptr) {
      FreeKsfNames(ctx, copies);
      PYX_LOG_ERR(ctx, "Allocate ksf memory failed.");
      return PYX_ERR_MALLOC;
    }
  }
  for (int i = 0; i < PYX_KSF_COUNT; ++i) {
    if (ctx->ksfName[i] != nullptr) PYX_CLEAR_FREE(ctx, ctx->ksfName[i], strlen(ctx->ksfName[i]));
    ctx->ksfName[i] = copies[i];
  }
  return PYX_OK;
}

}  // namespace

uint32_t PyxCheckUsable(PyxContext* ctx) {
  if (ctx == nullptr) return PYX_ERR_PARAM;
  if (ctx->registered != 1) return PYX_ERR_NOT_REGISTERED;
  if (CheckVltInitialized(ctx) != 1) return PYX_ERR_NOT_RUNNING;
  if (ctx->multiFlag >= 2) {
    PYX_LOG_ERR(ctx, "multiFlag is support to be %u or %u but %u input.", 0u, 1u, ctx->multiFlag);
    return PYX_ERR_MULTI_FLAG;
  }
  return PYX_OK;
}

int CheckVltInitialized(PyxContext* ctx) {
  if (ctx->locksCreated == 1) return 1;
  PYX_LOG_ERR(ctx, "VLT not running.");
  return 0;
}

uint32_t CheckMemRunning(PyxContext* ctx) {
  if (ctx->vltState != VLT_STATE_RUNNING) {
    PYX_LOG_ERR(ctx, "VLT not running.");
    return VLT_ERR_NOT_RUNNING;
  }
  if (ctx->curKsf == nullptr) {
    PYX_LOG_ERR(ctx, "KeyStore memory does not exist.");
    return VLT_ERR_KSF_NOT_LOADED;
  }
  if (ctx->curCfg == nullptr) {
    PYX_LOG_ERR(ctx, "Config memory does not exist");
    return VLT_ERR_CFG_NOT_LOADED;
  }
  return PYX_OK;
}

uint32_t CheckKsfFilePathName(PyxContext* ctx, const PyxInitParam* param) {
  if (param == nullptr || param->ksfName == nullptr) {
    PYX_LOG_PARAM(ctx, "CheckKsfFilePathName");
    return PYX_ERR_PARAM;
  }
  const char* const* names = param->ksfName;
  if (param->enableThirdBackup > 1 ||
      (param->enableThirdBackup == 1 && param->noKeyStore == 0 && !Given(names[PYX_KSF_THIRD]))) {
    PYX_LOG_ERR(ctx,
                "The thrid KSF enable flag not set properly or The third KSF names must be provided when enable Third "
                "backup.");
    return PYX_ERR_PARAM;
  }
  if (param->hardwareRk > 1) {
    PYX_LOG_PARAM(ctx, "CheckVltRkConfig");
    return PYX_ERR_PARAM;
  }
  if (param->withTag > 1 || param->userDefinedRkExt > 1) {
    PYX_LOG_PARAM(ctx, "CheckVltRkConfig");
    return PYX_ERR_PARAM;
  }
  if (param->role > PYX_ROLE_MASTER) {
    PYX_LOG_ERR(ctx, "Role type is wrong, pls reset the role type");
    return VLT_ERR_ROLE;
  }
  if (param->noKeyStore == 1) {
    if (param->role == PYX_ROLE_MASTER) {
      PYX_LOG_ERR(ctx, "NokeyStore mode not support Role master.");
      return PYX_ERR_PARAM;
    }
  } else if (param->noKeyStore > 1) {
    PYX_LOG_ERR(ctx, "NokeyStore mode inputs is not right.");
    return PYX_ERR_PARAM;
  } else if (!Given(names[PYX_KSF_MASTER]) || !Given(names[PYX_KSF_BACKUP])) {
    PYX_LOG_ERR(ctx, "The %d KSF names must be all-provided.", 2);
    return PYX_ERR_PARAM;
  }
  if (param->deleteKsfOnInitFail > 1) {
    PYX_LOG_ERR(ctx, "Delete Ksf when startup cfg not set properly.");
    return PYX_ERR_PARAM;
  }
  if (CheckAlgCfg(ctx, param->algCfg) != 1) return PYX_ERR_PARAM;
  if (ctx->vltState == VLT_STATE_RUNNING || ctx->vltState == VLT_STATE_INITIALISING) {
    PYX_LOG_ERR(ctx, "VLT is running, not initialize repeatedly before finalized.");
    return VLT_ERR_ALREADY_INIT;
  }
  return PYX_OK;
}

uint32_t PriVltSysInit(PyxContext* ctx, uint32_t state, const PyxInitParam* param) {
  ctx->vltState = state;
  ctx->role = param->role;
  ctx->options.hardwareRk = param->hardwareRk;
  ctx->options.withTag = param->withTag;
  ctx->options.enableThirdBackup = param->enableThirdBackup;
  ctx->options.deleteKsfOnInitFail = param->deleteKsfOnInitFail;
  ctx->options.userDefinedRk = param->userDefinedRk;
  ctx->options.teeParam = param->teeParam;
  ctx->options.hardwareKeySection = param->hardwareKeySection;
  ctx->options.noKeyStore = param->noKeyStore;
  ctx->options.userDefinedRkExt = param->userDefinedRkExt;
  PYX_LOG_INFO(ctx, "PYX role is set to the %u", ctx->role);
  // Under a user-defined root key without its own persistence callbacks the
  // root-key layer installs its defaults; that layer is not part of this build.
  if (param->userDefinedRk == 1 && param->userDefinedRkExt == 0) return PYX_ERR_NO_CALLBACK;
  if (param->noKeyStore == 1) return PYX_OK;
  uint32_t ret = SetKsfNames(ctx, param);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "Init key store file failed");
  return ret;
}

uint32_t MemLoadDataEx(PyxContext* ctx, uint32_t role, const PyxInitParam* param) {
  PYX_LOG_ERR(ctx, "KeyStore memory does not exist.");
  return VLT_ERR_KSF_NOT_LOADED;
}

VltKsfLoaderFn VltSetKsfLoader(VltKsfLoaderFn loader) {
  VltKsfLoaderFn previous = g_loader;
  g_loader = loader != nullptr ? loader : MemLoadDataEx;
  return previous;
}

uint32_t VltReleaseAll(PyxContext* ctx, uint32_t lockFlag, uint32_t forceFlag, uint32_t removeHardKey) {
  VltLockSet(ctx, lockFlag, VLT_LOCK_MASK_ALL);
  uint32_t ret = PYX_OK;
  if (ctx->vltState == VLT_STATE_RUNNING || forceFlag != 0) {
    bool hardware = ctx->options.hardwareRk == 1 || ctx->options.hardwareKeySection == 1;
    bool userDefined = ctx->options.userDefinedRk == 1;
    MemFreeGlobal(ctx);
    if (hardware) {
      // No hardware root-key layer in this build: nothing was loaded, nothing to release.
      ret = PYX_ERR_HW_NOT_INIT;
      PYX_LOG_ERR(ctx, "VltHardRkUninit fail %u", ret);
      (void)ZovEnvTeeUninit(ctx);
    } else if (userDefined) {
      uint32_t r = ZovEnvTeeUninit(ctx);
      if (r != PYX_OK) {
        PYX_LOG_ERR(ctx, "ZovEnvTeeUninit fail %u", r);
        ret = r;
      }
    }
    ClearMemMask(ctx);
  }
  VltUnlockSet(ctx, lockFlag, VLT_LOCK_MASK_ALL);
  return ret;
}

uint32_t VltInitializeEx(PyxContext* ctx, const PyxInitParam* param, uint32_t takeLocks) {
  VltLockSet(ctx, takeLocks, VLT_LOCK_MASK_ALL);
  uint32_t ret = CheckKsfFilePathName(ctx, param);
  if (ret != PYX_OK) {
    VltUnlockSet(ctx, takeLocks, VLT_LOCK_MASK_ALL);
    return ret;
  }
  ret = ZovEnvRngInit(ctx);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "Rng initialize failed %u.", ret);
    ret = PYX_ERR_RNG_INIT;
  }
  if (ret == PYX_OK) {
    uint32_t r = InitMemMask(ctx);
    if (r != PYX_OK) {
      PYX_LOG_ERR(ctx, "Mask initialize failed %u.", r);
      ret = PYX_ERR_MASK_INIT;
    }
  }
  if (ret == PYX_OK) {
    ret = PriVltSysInit(ctx, VLT_STATE_INITIALISING, param);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "PriVltSysInit failed.");
  }
  if (ret == PYX_OK) {
    ctx->maxKeyCount = kMaxKeyCount;
    if (param->hardwareRk == 1 || param->hardwareKeySection == 1 || ctx->options.userDefinedRk == 1) {
      // The hardware root key needs a key manager behind the hardware callbacks;
      // its layer is not part of this build.
      ret = PYX_ERR_HW_NOT_INIT;
      PYX_LOG_ERR(ctx, "VltHardRkInit failed %u", ret);
    } else {
      ret = ZovEnvTeeInit(ctx, param->teeParam);
      if (ret != PYX_OK) PYX_LOG_ERR(ctx, "ZovEnvTeeInit %u", ret);
    }
  }
  if (ret == PYX_OK) ret = g_loader(ctx, param->role, param);
  if (ret != PYX_OK) {
    uint32_t released = VltReleaseAll(ctx, 0, 1, 0);
    PYX_LOG_ERR(ctx, "VltInitializeEx failed %u, Finalize ret %u.", ret, released);
    ctx->vltState = VLT_STATE_FAILED;
  } else {
    ctx->vltState = VLT_STATE_RUNNING;
  }
  VltUnlockSet(ctx, takeLocks, VLT_LOCK_MASK_ALL);
  return ret;
}

uint32_t VltFinalizeEx(PyxContext* ctx) {
  uint32_t ret = VltReleaseAll(ctx, 1, 0, 0);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "FinalizeVlt fail %u", ret);
  return ret;
}

uint32_t CopyKsfNamesForReset(PyxContext* ctx, char* names[PYX_KSF_COUNT]) {
  for (int i = 0; i < PYX_KSF_COUNT; ++i) names[i] = nullptr;
  if (ctx->options.noKeyStore == 1) return PYX_OK;
  int count = ctx->options.enableThirdBackup == 1 ? 3 : 2;
  for (int i = 0; i < count; ++i) {
    names[i] = PYX_STRDUP(ctx, ctx->ksfName[i]);
    if (names[i] == nullptr) {
      FreeKsfNames(ctx, names);
      PYX_LOG_ERR(ctx, "Allocate ksf memory failed.");
      return PYX_ERR_MALLOC;
    }
  }
  return PYX_OK;
}

void FreeKsfNames(PyxContext* ctx, char* names[PYX_KSF_COUNT]) {
  for (int i = 0; i < PYX_KSF_COUNT; ++i) {
    if (names[i] != nullptr) PYX_CLEAR_FREE(ctx, names[i], strlen(names[i]));
    names[i] = nullptr;
  }
}

uint32_t VltResetEx(PyxContext* ctx, const PyxInitParam* overrides) {
  uint32_t ret = PyxCheckUsable(ctx);
  if (ret != PYX_OK) return ret;
  VltLockSet(ctx, 1, VLT_LOCK_MASK_ALL);
  char* names[PYX_KSF_COUNT] = {nullptr, nullptr, nullptr};
  if (ctx->vltState != VLT_STATE_RUNNING) {
    PYX_LOG_ERR(ctx, "VLT not running.");
    ret = VLT_ERR_NOT_RUNNING;
  } else {
    PyxInitParam param;
    memset(&param, 0, sizeof(param));
    param.role = ctx->role;
    param.enableThirdBackup = ctx->options.enableThirdBackup;
    param.deleteKsfOnInitFail = ctx->options.deleteKsfOnInitFail;
    param.hardwareRk = ctx->options.hardwareRk;
    param.withTag = ctx->options.withTag;
    param.userDefinedRk = ctx->options.userDefinedRk;
    param.teeParam = ctx->options.teeParam;
    param.hardwareKeySection = ctx->options.hardwareKeySection;
    param.noKeyStore = ctx->options.noKeyStore;
    param.userDefinedRkExt = ctx->options.userDefinedRkExt;
    if (overrides != nullptr) {
      param.hardwareRk = overrides->hardwareRk;
      param.hardwareParam = overrides->hardwareParam;
      param.hardwareParamLen = overrides->hardwareParamLen;
      param.hardwareKeySection = overrides->hardwareKeySection;
    }
    ret = CopyKsfNamesForReset(ctx, names);
    if (ret == PYX_OK) {
      param.ksfName = names;
      ret = VltReleaseAll(ctx, 0, 0, 0);
      if (ret != PYX_OK) {
        PYX_LOG_ERR(ctx, "VLT Finalize ret %u", ret);
      } else {
        ret = VltInitializeEx(ctx, &param, 0);
        if (ret == PYX_OK) PYX_LOG_INFO(ctx, "VltResetEx success %d vlt mode = %d", 0, param.noKeyStore);
      }
    }
  }
  VltUnlockSet(ctx, 1, VLT_LOCK_MASK_ALL);
  FreeKsfNames(ctx, names);
  return ret;
}
