// The extended part while key pairs cannot be imported: every store's extended
// part is empty, so it copies and frees nothing, counts no key pair, and a file
// that announces an extended part is refused rather than half read.
#include "vlt_ext_ksf.h"

#include <cstring>

#include "pyx_arr.h"
#include "pyx_context.h"
#include "pyx_file.h"
#include "pyx_log.h"
#include "pyx_result.h"
#include "vlt_cfg.h"
#include "vlt_ksf_format.h"

void FreeExtPart(PyxContext* ctx, VltKsfExtPart* part) {
  if (part == nullptr) return;
  PyxArrFree(ctx, part->lumoKsfs);
  memset(part, 0, sizeof(*part));
}

uint32_t CloneExtKsfMem(PyxContext* ctx, const VltKsfExtPart* source, VltKsfExtPart* copy) {
  memcpy(copy->digest, source->digest, sizeof(copy->digest));
  copy->lumoKsfs = nullptr;
  return PYX_OK;
}

int32_t VltLumoKeyCount(const VltKsfMem* store) { return 0; }

int VltExtPartHasKeyPair(const VltKsfMem* store) { return 0; }

uint32_t MkCountCheck(PyxContext* ctx, const VltKsfMem* store, int32_t addCount) {
  int32_t mkCount = PyxArrGetCount(store->mkArray);
  int32_t lumoCount = VltLumoKeyCount(store);
  int64_t total = static_cast<int64_t>(mkCount) + lumoCount + addCount;
  int32_t max = static_cast<int32_t>(CfgGetMkMaxCount(ctx));
  if (total > max) {
    PYX_LOG_ERR(ctx, "mkCount(%d) + lumoKeyCount(%d) + addCount(%d) cannot over %d", mkCount, lumoCount, addCount,
                max);
    return VLT_ERR_TOO_MANY_MKS;
  }
  return PYX_OK;
}

uint32_t CheckResidualLumoKeyInDomain(PyxContext* ctx, const VltKsfMem* store, const VltDomainCfg* domain) {
  return PYX_OK;
}

int FindLumoKeyClass(const VltKsfMem* store, uint32_t domainId, int* keyClass) { return 0; }

uint32_t VltImportExtKsf(PyxContext* ctx, VltKsfMem* store, uint32_t* changed) {
  // No extended key-store file names are configured.
  PYX_LOG_INFO(ctx, "extksf path (index = %u) is null", 0u);
  return PYX_OK;
}

uint32_t VltReadExtKsf(PyxContext* ctx, VltKsfStream* stream, const VltKsfRk* rk, const uint8_t* rmk,
                       VltKsfMem* target, int* extRead, const char* label) {
  if (rk->hasExtKsf != 1) return PYX_OK;
  long rest = 0;
  if (PyxGetRestFileLen(ctx, stream->file, &rest) != 1) {
    PYX_LOG_ERR(ctx, "PyxGetRestFileLen failed");
    return 1;
  }
  if (rest == 0) return PYX_OK;
  PYX_LOG_ERR(ctx, "The file is not ext ksf format.");
  return VLT_ERR_KSF_CONTENT;
}

uint32_t VltWriteExtKsf(PyxContext* ctx, VltKsfStream* stream, VltKsfMem* store, const VltKsfRk* rk,
                        const uint8_t* rmk, const char* caller) {
  return PYX_OK;
}
