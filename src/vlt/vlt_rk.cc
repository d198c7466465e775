#include "vlt_rk.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/mem_protect.h"
#include "pyx_api.h"
#include "pyx_arr.h"
#include "pyx_context.h"
#include "pyx_dispatch.h"
#include "pyx_hash.h"
#include "pyx_log.h"
#include "pyx_mem.h"
#include "pyx_result.h"
#include "vlt_alg.h"
#include "vlt_byte_order.h"
#include "vlt_cfg.h"
#include "vlt_date.h"
#include "vlt_ksf_io.h"
#include "zov_crypto.h"

namespace {

// ---- the built-in RMK component ----

// Assembled at run time from two constant halves, so that the value never lies
// whole in the image. Every program sharing the key-store files uses it.
void AssembleBuiltinComponent(uint8_t* out) {
  static const uint8_t kLeft[VLT_RMK_COMPONENT_LEN] = {
      0x3c, 0x91, 0x5e, 0x07, 0xd2, 0x48, 0xaf, 0x6b, 0x12, 0xe5, 0x7a, 0xc3, 0x09, 0x64, 0xbd, 0x2f,
      0x81, 0x56, 0xf0, 0x1d, 0x9e, 0x33, 0x68, 0xca, 0x45, 0xb7, 0x0e, 0xd9, 0x72, 0x2a, 0x8c, 0xe1};
  static const uint8_t kRight[VLT_RMK_COMPONENT_LEN] = {
      0xa7, 0x4d, 0x18, 0xf6, 0x63, 0x0b, 0xc9, 0x35, 0xee, 0x82, 0x57, 0x1a, 0xb4, 0xd8, 0x26, 0x9f,
      0x40, 0x7c, 0xe3, 0x95, 0x0a, 0x6f, 0xd1, 0x38, 0xbb, 0x14, 0x89, 0x5d, 0xf2, 0xc6, 0x61, 0x03};
  for (int i = 0; i < VLT_RMK_COMPONENT_LEN; ++i) {
    out[i] = static_cast<uint8_t>(kLeft[i] ^ kRight[(i * 7 + 3) % VLT_RMK_COMPONENT_LEN] ^ (i * 0x1d));
  }
}

std::mutex g_componentMutex;
uint8_t g_component[VLT_RMK_COMPONENT_LEN];  // protected in memory while set
bool g_componentSet = false;

// The component in use into out (VLT_RMK_COMPONENT_LEN bytes); false on failure.
bool GetRmkComponent(uint8_t* out) {
  std::lock_guard<std::mutex> guard(g_componentMutex);
  if (!g_componentSet) {
    AssembleBuiltinComponent(out);
    return true;
  }
  memcpy(out, g_component, VLT_RMK_COMPONENT_LEN);
  return corv::UnprotectMemory(out, VLT_RMK_COMPONENT_LEN) == 0;
}

uint8_t* MaterialRun(VltKsfRk* rk) { return reinterpret_cast<uint8_t*>(rk) + offsetof(VltKsfRk, materialA); }

void PutBe32(uint8_t* p, uint32_t v) {
  v = PyxConvert32(v);
  memcpy(p, &v, 4);
}

uint32_t GetBe32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return PyxConvert32(v);
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void SetU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// ---- registry of loaded hardware root keys ----

struct VltHardRkEntry {
  void* handle;
  VltKsfHardRk blobs;  // own copies
  uint32_t refCount;
  uint8_t material[VLT_HARD_RK_MATERIAL_LEN];  // masked
};

int CompareBlob(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen) {
  if (aLen != bLen) return aLen < bLen ? -1 : 1;
  if (aLen == 0) return 0;
  return memcmp(a, b, aLen);
}

int CompareHardRk(const VltKsfHardRk* a, const VltKsfHardRk* b) {
  int c = CompareBlob(a->persistent, a->persistentLen, b->persistent, b->persistentLen);
  return c != 0 ? c : CompareBlob(a->protectedKey, a->protectedKeyLen, b->protectedKey, b->protectedKeyLen);
}

int CompareEntry(const void* slotA, const void* slotB) {
  const VltHardRkEntry* a = static_cast<const VltHardRkEntry*>(*static_cast<void* const*>(slotA));
  const VltHardRkEntry* b = static_cast<const VltHardRkEntry*>(*static_cast<void* const*>(slotB));
  return CompareHardRk(&a->blobs, &b->blobs);
}

void WipeMember(PyxContext* ctx, VltKsfHardRk* member) {
  PYX_CLEAR_FREE(ctx, member->persistent, member->persistentLen);
  PYX_CLEAR_FREE(ctx, member->protectedKey, member->protectedKeyLen);
  memset(member, 0, sizeof(*member));
}

void FreeEntry(PyxContext* ctx, void* element, int32_t elemSize) {
  VltHardRkEntry* entry = static_cast<VltHardRkEntry*>(element);
  if (entry == nullptr) return;
  WipeMember(ctx, &entry->blobs);
  PYX_CLEAR_FREE(ctx, entry, sizeof(*entry));
}

// Copies of both blobs of source into copy; 0 or 51.
uint32_t CopyMember(PyxContext* ctx, const VltKsfHardRk* source, VltKsfHardRk* copy) {
  memset(copy, 0, sizeof(*copy));
  copy->present = source->present;
  if (source->persistentLen > 0) {
    copy->persistent = static_cast<uint8_t*>(PYX_CLONE_BUFF(ctx, source->persistent, source->persistentLen));
    if (copy->persistent == nullptr) return PYX_ERR_MALLOC;
    copy->persistentLen = source->persistentLen;
  }
  if (source->protectedKeyLen > 0) {
    copy->protectedKey = static_cast<uint8_t*>(PYX_CLONE_BUFF(ctx, source->protectedKey, source->protectedKeyLen));
    if (copy->protectedKey == nullptr) {
      WipeMember(ctx, copy);
      return PYX_ERR_MALLOC;
    }
    copy->protectedKeyLen = source->protectedKeyLen;
  }
  return PYX_OK;
}

int32_t FindEntryIndex(PyxContext* ctx, const VltKsfHardRk* member) {
  if (ctx->hardRkRegistry == nullptr || member == nullptr) return -1;
  VltHardRkEntry key;
  memset(&key, 0, sizeof(key));
  key.blobs = *member;
  return PyxArrFindIndex(ctx->hardRkRegistry, &key);
}

VltHardRkEntry* FindEntry(PyxContext* ctx, const VltKsfHardRk* member) {
  return static_cast<VltHardRkEntry*>(PyxArrGetAt(ctx->hardRkRegistry, FindEntryIndex(ctx, member)));
}

uint32_t AddEntry(PyxContext* ctx, VltHardRkEntry* entry) {
  if (ctx->hardRkRegistry == nullptr) return PYX_ERR_HW_NOT_INIT;
  return PyxArrAddOrderly(ctx, ctx->hardRkRegistry, entry) < 0 ? static_cast<uint32_t>(PYX_ERR_ARRAY) : PYX_OK;
}

// Two-step hardware operation with a key handle.
uint32_t HwTwoStep(PyxContext* ctx, bool encrypt, void* handle, const uint8_t* in, uint32_t inLen, uint8_t* out,
                   uint32_t* outLen) {
  void* session = nullptr;
  uint32_t sessionLen = 0;
  uint32_t ret = encrypt ? PyxCbHwEncDataQuery(ctx, handle, in, inLen, &session, &sessionLen)
                         : PyxCbHwDecDataQuery(ctx, handle, in, inLen, &session, &sessionLen);
  if (ret != PYX_OK) return ret;
  return encrypt ? PyxCbHwEncData(ctx, handle, session, sessionLen, out, outLen)
                 : PyxCbHwDecData(ctx, handle, session, sessionLen, out, outLen);
}

void DropEntry(PyxContext* ctx, const VltKsfHardRk* member, bool remove) {
  int32_t index = FindEntryIndex(ctx, member);
  VltHardRkEntry* entry = static_cast<VltHardRkEntry*>(PyxArrGetAt(ctx->hardRkRegistry, index));
  if (entry == nullptr) {
    if (!remove) PYX_LOG_ERR(ctx, "Unload KsfHardRk failed %u", static_cast<unsigned>(VLT_ERR_HARD_RK_NOT_FOUND));
    return;
  }
  if (entry->refCount > 0) --entry->refCount;
  if (entry->refCount != 0) return;
  if (ctx->options.userDefinedRk != 1) {
    uint32_t ret = remove ? PyxCbHwRemoveKey(ctx, entry->handle) : PyxCbHwUnloadKey(ctx, entry->handle);
    if (remove) {
      PYX_LOG_INFO(ctx, "Remove hardware rk ret %u, refCount is %u.", ret, entry->refCount);
    } else {
      PYX_LOG_INFO(ctx, "Unload hardware rk ret %u, refCount is %u.", ret, entry->refCount);
      if (ret != PYX_OK) PYX_LOG_ERR(ctx, "Unload KsfHardRk failed %u", ret);
    }
  }
  PyxArrRemoveAt(ctx, ctx->hardRkRegistry, index);
}

// ---- default hardware-key persistence operations ----

uint32_t PersistGenCipher(void* primitive, uint8_t* blob, uint32_t* blobLength) {
  const uint8_t* p = static_cast<const uint8_t*>(primitive);
  uint32_t materialLen = GetU32(p + VLT_SRK_MATERIAL_LEN * 4);
  if (blob == nullptr || blobLength == nullptr || materialLen > VLT_SRK_MATERIAL_MAX ||
      *blobLength < 8 + materialLen) {
    return PYX_ERR_BUFFER_SMALL;
  }
  PutBe32(blob, GetU32(p + VLT_SRK_VERSION * 4));
  PutBe32(blob + 4, materialLen);
  memcpy(blob + 8, p + VLT_SRK_MATERIAL_OFFSET, materialLen);
  *blobLength = 8 + materialLen;
  return PYX_OK;
}

uint32_t PersistRead(void* primitive, uint8_t* blob, uint32_t* blobLength) {
  uint8_t* p = static_cast<uint8_t*>(primitive);
  if (blob == nullptr || blobLength == nullptr || *blobLength < 8) return PYX_ERR_HMAC_BUFFER;
  uint32_t materialLen = GetBe32(blob + 4);
  if (materialLen > VLT_SRK_MATERIAL_MAX || materialLen > *blobLength - 8) return PYX_ERR_PARAM;
  SetU32(p + VLT_SRK_VERSION * 4, GetBe32(blob));
  SetU32(p + VLT_SRK_MATERIAL_LEN * 4, materialLen);
  memcpy(p + VLT_SRK_MATERIAL_OFFSET, blob + 8, materialLen);
  return PYX_OK;
}

uint32_t PersistGetSrk(void* primitive, uint8_t* blob, uint32_t* blobLength) {
  uint8_t* p = static_cast<uint8_t*>(primitive);
  memset(p, 0, 32);
  SetU32(p + VLT_SRK_VERSION * 4, 0);
  SetU32(p + VLT_SRK_MATERIAL_LEN * 4, 32);
  return PYX_OK;
}

uint32_t PersistCipherLen(void* primitive, uint8_t* blob, uint32_t* blobLength) {
  if (blobLength == nullptr) return PYX_ERR_PARAM;
  *blobLength = 40;
  return PYX_OK;
}

// The protected-key blob length of a new user-defined root key.
uint32_t NewUserDefinedMember(PyxContext* ctx, VltKsfMem* target, VltKsfHardRk* member) {
  uint32_t protectedLen = 0;
  uint32_t ret = PyxCbHwGetCipherLen(ctx, VLT_HARD_RK_MATERIAL_LEN, &protectedLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "PyxHwGetCipherLen fail %u", ret);
    return ret;
  }
  member->persistent = static_cast<uint8_t*>(PYX_MALLOC(ctx, 4));
  member->protectedKey = static_cast<uint8_t*>(PYX_MALLOC(ctx, protectedLen > 0 ? protectedLen : 1));
  if (member->persistent == nullptr || member->protectedKey == nullptr) return PYX_ERR_MALLOC;
  member->persistentLen = 4;
  member->protectedKeyLen = protectedLen;
  if (target->srkPrimitive == nullptr) {
    target->srkPrimitive = static_cast<uint8_t*>(PYX_MALLOC(ctx, VLT_SRK_PRIMITIVE_LEN));
    if (target->srkPrimitive == nullptr) return PYX_ERR_MALLOC;
  }
  ret = PyxCbPersistCall(ctx, PYX_PERSIST_GET_SRK, target->srkPrimitive, nullptr, nullptr);
  if (ret == PYX_OK) {
    SetU32(target->srkPrimitive + VLT_SRK_FIXED * 4, 256);
    ret = CheckRkPrimitive(ctx, target->srkPrimitive);
  }
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "SetSrkPrimitive() fail.");
    return ret;
  }
  ret = ZovEnvCreateRk(ctx, target->srkPrimitive);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "ZovEnvCreateRk() fail.");
    return ret;
  }
  uint32_t blobLen = member->protectedKeyLen;
  ret = PyxCbPersistCall(ctx, PYX_PERSIST_GEN_CIPHER, target->srkPrimitive, member->protectedKey, &blobLen);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "PyxGenCipher() fail.");
  return ret;
}

// A new key of the key manager: blobs into member, material (masked) into entry.
uint32_t NewVltHardRkMem(PyxContext* ctx, VltKsfHardRk* member, VltHardRkEntry* entry) {
  uint32_t persistentLen = 0;
  uint32_t ret = PyxCbHwGetPersistentDataLen(ctx, &persistentLen);
  if (ret != PYX_OK || persistentLen == 0 || persistentLen > VLT_HARD_RK_BLOB_MAX) {
    PYX_LOG_ERR(ctx, "PyxHwGetPersistentDataLen failed %u", ret);
    return ret != PYX_OK ? ret : static_cast<uint32_t>(PYX_ERR_PARAM);
  }
  uint32_t protectedLen = 0;
  ret = PyxCbHwGetCipherLen(ctx, VLT_HARD_RK_MATERIAL_LEN, &protectedLen);
  if (ret != PYX_OK || protectedLen == 0 || protectedLen > VLT_HARD_RK_BLOB_MAX) {
    PYX_LOG_ERR(ctx, "PyxHwGetCipherLen fail %u", ret);
    return ret != PYX_OK ? ret : static_cast<uint32_t>(PYX_ERR_PARAM);
  }
  member->persistent = static_cast<uint8_t*>(PYX_MALLOC(ctx, persistentLen));
  member->protectedKey = static_cast<uint8_t*>(PYX_MALLOC(ctx, protectedLen));
  if (member->persistent == nullptr || member->protectedKey == nullptr) return PYX_ERR_MALLOC;
  if (ZovRandom(ctx, entry->material, VLT_HARD_RK_MATERIAL_LEN) != PYX_OK) return PYX_ERR_RANDOM;
  uint32_t written = persistentLen;
  ret = PyxCbHwNewRootKey(ctx, member->persistent, &written, &entry->handle);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "PyxHwNewRootKey failed %u", ret);
    return ret;
  }
  member->persistentLen = written;
  written = protectedLen;
  ret = HwTwoStep(ctx, true, entry->handle, entry->material, VLT_HARD_RK_MATERIAL_LEN, member->protectedKey,
                  &written);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "PyxVltHwEncData failed %s %u", "HardRkNew", ret);
    return ret;
  }
  member->protectedKeyLen = written;
  return MaskMemData(ctx, entry->material, VLT_HARD_RK_MATERIAL_LEN);
}

}  // namespace

uint32_t VltSetRmkComponent(const uint8_t* component, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_componentMutex);
  if (component == nullptr) {
    (void)memset_s(g_component, sizeof(g_component), 0, sizeof(g_component));
    g_componentSet = false;
    return PYX_OK;
  }
  if (length != VLT_RMK_COMPONENT_LEN) return PYX_ERR_PARAM;
  memcpy(g_component, component, VLT_RMK_COMPONENT_LEN);
  if (corv::ProtectMemory(g_component, VLT_RMK_COMPONENT_LEN) != 0) {
    (void)memset_s(g_component, sizeof(g_component), 0, sizeof(g_component));
    g_componentSet = false;
    return PYX_ERR_MEM_PROTECT;
  }
  g_componentSet = true;
  return PYX_OK;
}

// ---- software root key ----

uint32_t CreateRkParameters(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfRk* rk) {
  if (ZovRandom(ctx, rk->rmkSalt, sizeof(rk->rmkSalt)) != PYX_OK) {
    PYX_LOG_ERR(ctx, "ZovRandom() failed.");
    return PYX_ERR_RANDOM;
  }
  uint8_t r[64];
  if (ZovRandom(ctx, r, sizeof(r)) != PYX_OK) {
    PYX_LOG_ERR(ctx, "ZovRandom() failed.");
    return PYX_ERR_RANDOM;
  }
  uint32_t ret = PYX_OK;
  for (uint8_t which = 1; which <= 2 && ret == PYX_OK; ++which) {
    PyxBuf parts[4] = {{&which, 1}, {r, 32}, {r + 32, 32}, {entropy, entropy != nullptr ? entropyLen : 0}};
    uint8_t digest[ZOV_MAX_DIGEST_LEN];
    uint32_t digestLen = sizeof(digest);
    if (PyxCreateHashCode(ctx, ctx->algParams[PYX_ALGCFG_DIGEST], parts, 4, digest, &digestLen) != 1 ||
        digestLen < VLT_KSF_MATERIAL_LEN) {
      PYX_LOG_ERR(ctx, "PyxCreateHashCode() fail.");
      ret = PYX_ERR_DIGEST;
    } else {
      memcpy(which == 1 ? rk->materialA : rk->materialB, digest, VLT_KSF_MATERIAL_LEN);
    }
    (void)memset_s(digest, sizeof(digest), 0, sizeof(digest));
  }
  (void)memset_s(r, sizeof(r), 0, sizeof(r));
  return ret;
}

uint32_t VltCreateRootKey(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, uint16_t version,
                          VltKsfRk* out, VltKsfMem* target) {
  if (out == nullptr || target == nullptr) {
    PYX_LOG_PARAM(ctx, "VltCreateRootKey");
    return PYX_ERR_PARAM;
  }
  if (ctx->curCfg == nullptr) {
    PYX_LOG_ERR(ctx, "The config memory does not exist");
    return VLT_ERR_CFG_NOT_LOADED;
  }
  out->version = version;
  out->reserve1 = 0;
  if (VltGetUtcDate(ctx, &out->createTime) != 1 ||
      VltDateAddDays(&out->createTime, ctx->curCfg->rkLifeDays, &out->expireTime) != 1) {
    PYX_LOG_ERR(ctx, "SetLifeTime failed %u", static_cast<unsigned>(VLT_ERR_NO_UTC_TIME));
    return VLT_ERR_NO_UTC_TIME;
  }
  out->rmkIter = ctx->curCfg->rmkIterations;
  if (ctx->options.noKeyStore != 1) {
    uint32_t ret = CreateRkParameters(ctx, entropy, entropyLen, out);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "CreateRkParameters failed %u", ret);
      return ret;
    }
    if (version == VLT_KSF_VERSION_3 || ctx->options.hardwareKeySection == 1) {
      ret = HardRkNew(ctx, target);
      if (ret != PYX_OK) return ret;
    }
  }
  PYX_LOG_INFO(ctx, "Root Key is generated.");
  return PYX_OK;
}

int VltMakeRmk(PyxContext* ctx, const VltKsfRk* rk, uint8_t* rmk, uint32_t rmkLen) {
  if (rk == nullptr || rmk == nullptr || rmkLen == 0) {
    PYX_LOG_PARAM(ctx, "VltMakeRmk");
    return 0;
  }
  uint8_t component[VLT_RMK_COMPONENT_LEN];
  uint8_t password[VLT_RMK_COMPONENT_LEN];
  int ok = 0;
  uint32_t kdf = 0;
  if (!GetRmkComponent(component)) {
    PYX_LOG_ERR(ctx, "UProtectData failed. ErrCode: 0x%X\n", 0u);
  } else if (GetKdfAlgByIdx(rk->kdfAlgIdx, &kdf) != PYX_OK) {
    PYX_LOG_ERR(ctx, "Invalid kdf Alg %hhu", rk->kdfAlgIdx);
  } else {
    for (int i = 0; i < VLT_RMK_COMPONENT_LEN; ++i) {
      password[i] = static_cast<uint8_t>(component[i] ^ rk->materialA[i] ^ rk->materialB[i]);
    }
    ZovPbkdf2Salt salt = {rk->rmkSalt, sizeof(rk->rmkSalt), rk->rmkIter};
    uint32_t ret = ZovPbkdf2(ctx, kdf, password, sizeof(password), &salt, rmkLen, rmk);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "ZovPbkdf2() failed %u", ret);
    } else {
      ok = 1;
    }
  }
  (void)memset_s(password, sizeof(password), 0, sizeof(password));
  (void)memset_s(component, sizeof(component), 0, sizeof(component));
  return ok;
}

uint32_t AllocMkRecordAndDeriveRmk(PyxContext* ctx, const VltKsfRk* rk, uint8_t** record, uint32_t* recordLen,
                                   uint8_t** rmk) {
  *record = nullptr;
  *rmk = nullptr;
  uint32_t length = VLT_KSF_MK_RECORD_LEN;
  if (rk->version == VLT_KSF_VERSION_3) {
    if (rk->mkRecordBufLen < VLT_V3_MK_RECORD_MIN || rk->mkRecordBufLen > VLT_V3_MK_RECORD_MAX) {
      return VLT_ERR_MK_RECORD_LEN;
    }
    length = rk->mkRecordBufLen;
  }
  *record = static_cast<uint8_t*>(PYX_MALLOC(ctx, length));
  *rmk = static_cast<uint8_t*>(PYX_MALLOC(ctx, VLT_RMK_LEN));
  *recordLen = length;
  uint32_t ret = PYX_OK;
  if (*record == nullptr || *rmk == nullptr) {
    ret = PYX_ERR_MALLOC;
  } else if (VltMakeRmk(ctx, rk, *rmk, VLT_RMK_LEN) != 1) {
    PYX_LOG_ERR(ctx, "VltMakeRmk() fail.");
    ret = PYX_ERR_KDF;
  }
  if (ret != PYX_OK) FreeMkRecordAndRmk(ctx, record, length, rmk);
  return ret;
}

void FreeMkRecordAndRmk(PyxContext* ctx, uint8_t** record, uint32_t recordLen, uint8_t** rmk) {
  PYX_CLEAR_FREE(ctx, *record, recordLen);
  PYX_CLEAR_FREE(ctx, *rmk, VLT_RMK_LEN);
  *record = nullptr;
  *rmk = nullptr;
}

uint32_t ProtectRkMaterial(PyxContext* ctx, VltKsfRk* rk) {
  return MaskMemData(ctx, MaterialRun(rk), 2 * VLT_KSF_MATERIAL_LEN);
}

uint32_t UnprotectRkMaterial(PyxContext* ctx, VltKsfRk* rk) {
  // The mask is its own inverse.
  return MaskMemData(ctx, MaterialRun(rk), 2 * VLT_KSF_MATERIAL_LEN);
}

namespace {

uint32_t UpdateRootKey(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfMem* target,
                       uint16_t version, bool write, const char* name) {
  if (target == nullptr) return PYX_ERR_PARAM;
  // The old hardware member (and SRK primitive) aside; the new root key gets fresh ones.
  VltKsfHardRk oldMember = target->hardRk;
  uint8_t* oldSrk = target->srkPrimitive;
  memset(&target->hardRk, 0, sizeof(target->hardRk));
  target->srkPrimitive = nullptr;
  VltKsfRk rk;
  memset(&rk, 0, sizeof(rk));
  uint32_t ret = VltCreateRootKey(ctx, entropy, entropyLen, version, &rk, target);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "VltCreateRootKey() failed.");
  if (ret == PYX_OK && version == VLT_KSF_VERSION_3 && ctx->options.userDefinedRk == 1) {
    ret = ZovEnvUpdateMk(ctx, target);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "ZovEnvUpdateMk() failed.");
  }
  if (ret == PYX_OK && write) {
    target->loading = 1;
    ret = WriteKsfSafety(ctx, 0, &rk, target, "KsfUpdateRootKey");
    target->loading = 0;
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "WriteKsfSafety() failed.");
  } else if (ret == PYX_OK) {
    ret = ProtectRkMaterial(ctx, &rk);
    if (ret == PYX_OK) target->rk = rk;
  }
  if (ret == PYX_OK) {
    PYX_LOG_INFO(ctx, "VLT root key updated successfully.");
    ReleaseKsfHardRk(ctx, &oldMember);
    PYX_CLEAR_FREE(ctx, oldSrk, VLT_SRK_PRIMITIVE_LEN);
  } else {
    PYX_LOG_ERR(ctx, "%s update root key failed %u.", name, ret);
    ReleaseKsfHardRk(ctx, &target->hardRk);
    PYX_CLEAR_FREE(ctx, target->srkPrimitive, VLT_SRK_PRIMITIVE_LEN);
    target->hardRk = oldMember;
    target->srkPrimitive = oldSrk;
  }
  (void)memset_s(&rk, sizeof(rk), 0, sizeof(rk));
  return ret;
}

}  // namespace

uint32_t KsfUpdateRootKey(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfMem* target,
                          uint16_t version) {
  return UpdateRootKey(ctx, entropy, entropyLen, target, version, true, "KsfUpdateRootKey");
}

uint32_t KsfUpdateRootKeyMem(PyxContext* ctx, const uint8_t* entropy, uint32_t entropyLen, VltKsfMem* target,
                             uint16_t version) {
  return UpdateRootKey(ctx, entropy, entropyLen, target, version, false, "KsfUpdateRootKeyMem");
}

// ---- hardware root key ----

uint32_t VltHardRkInit(PyxContext* ctx, const PyxInitParam* param) {
  if (ctx->hardRkRegistry == nullptr) {
    ctx->hardRkRegistry = PyxArrInitialize(ctx, 0, sizeof(VltHardRkEntry), 0, CompareEntry, FreeEntry);
    if (ctx->hardRkRegistry == nullptr) {
      PYX_LOG_ERR(ctx, "PyxArrInitialize failed.");
      return PYX_ERR_MALLOC;
    }
  }
  if (ctx->options.userDefinedRk == 1) return ZovEnvTeeInit(ctx, param->teeParam);
  return PyxCbHwInitKeyMgr(ctx, param->hardwareParam, param->hardwareParamLen);
}

uint32_t VltHardRkUninit(PyxContext* ctx, int userDefined) {
  for (int32_t i = 0; i < PyxArrGetCount(ctx->hardRkRegistry); ++i) {
    VltHardRkEntry* entry = static_cast<VltHardRkEntry*>(PyxArrGetAt(ctx->hardRkRegistry, i));
    PYX_LOG_WARN(ctx, "VltHardRkUninit hardware root key exist [%u] (should be unloaded)", static_cast<unsigned>(i));
    if (userDefined == 0) {
      uint32_t r = PyxCbHwUnloadKey(ctx, entry->handle);
      if (r != PYX_OK) PYX_LOG_ERR(ctx, "VltHardRkUninit PyxHwUnloadKey fail return value %u", r);
    }
  }
  PyxArrFree(ctx, ctx->hardRkRegistry);
  ctx->hardRkRegistry = nullptr;
  if (userDefined != 0) return PYX_OK;
  uint32_t ret = PyxCbHwUninitKeyMgr(ctx);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "PyxHwUninitKeyMgr failed with %u", ret);
  return ret;
}

uint32_t VltHardRkLoad(PyxContext* ctx, const VltKsfHardRk* member) {
  if (ctx->hardRkRegistry == nullptr) return PYX_ERR_HW_NOT_INIT;
  VltHardRkEntry* found = FindEntry(ctx, member);
  if (found != nullptr) {
    ++found->refCount;
    return PYX_OK;
  }
  VltHardRkEntry* entry = static_cast<VltHardRkEntry*>(PYX_MALLOC(ctx, sizeof(VltHardRkEntry)));
  if (entry == nullptr) return PYX_ERR_MALLOC;
  uint32_t ret = CopyMember(ctx, member, &entry->blobs);
  if (ret == PYX_OK && ctx->options.userDefinedRk != 1) {
    ret = PyxCbHwLoadRootKey(ctx, entry->blobs.persistent, entry->blobs.persistentLen, &entry->handle);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "%s PyxHwLoadRootkey() failed %u", "HardRkLoadGetSrk", ret);
    } else {
      uint32_t outLen = VLT_HARD_RK_MATERIAL_LEN;
      ret = HwTwoStep(ctx, false, entry->handle, entry->blobs.protectedKey, entry->blobs.protectedKeyLen,
                      entry->material, &outLen);
      if (ret != PYX_OK) {
        PYX_LOG_ERR(ctx, "%s PyxVltHwDecData() failed %u", "HardRkLoadGetSrk", ret);
      } else if (outLen != VLT_HARD_RK_MATERIAL_LEN) {
        ret = VLT_ERR_RK_UNREADABLE;
      } else {
        ret = MaskMemData(ctx, entry->material, VLT_HARD_RK_MATERIAL_LEN);
      }
    }
  }
  if (ret == PYX_OK) {
    entry->refCount = 1;
    ret = AddEntry(ctx, entry);
  }
  if (ret != PYX_OK) {
    if (entry->handle != nullptr) {
      uint32_t r = PyxCbHwUnloadKey(ctx, entry->handle);
      if (r != PYX_OK) PYX_LOG_ERR(ctx, "PyxHwUnloadKey fail, ret is %u", r);
    }
    FreeEntry(ctx, entry, 0);
  }
  return ret;
}

uint32_t HardRkNew(PyxContext* ctx, VltKsfMem* target) {
  VltHardRkEntry* entry = static_cast<VltHardRkEntry*>(PYX_MALLOC(ctx, sizeof(VltHardRkEntry)));
  if (entry == nullptr) return PYX_ERR_MALLOC;
  VltKsfHardRk member;
  memset(&member, 0, sizeof(member));
  member.present = 1;
  uint32_t ret;
  if (ctx->options.userDefinedRk == 1) {
    ret = NewUserDefinedMember(ctx, target, &member);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "Get new NewVltHardRkMemWithUserDefineRk failed, ret %u", ret);
  } else {
    ret = NewVltHardRkMem(ctx, &member, entry);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "Get new VltHardRkMem failed, ret %u", ret);
  }
  if (ret == PYX_OK) ret = CopyMember(ctx, &member, &entry->blobs);
  if (ret == PYX_OK) {
    entry->refCount = 1;
    ret = AddEntry(ctx, entry);
  }
  if (ret != PYX_OK) {
    if (entry->handle != nullptr) {
      uint32_t r = PyxCbHwRemoveKey(ctx, entry->handle);
      if (r != PYX_OK) PYX_LOG_ERR(ctx, "PyxHwRemoveKey fail, ret is %u", r);
    }
    FreeEntry(ctx, entry, 0);
    WipeMember(ctx, &member);
    return ret;
  }
  WipeMember(ctx, &target->hardRk);
  target->hardRk = member;
  return PYX_OK;
}

uint32_t FillKsfHardRk(PyxContext* ctx, const VltKsfHardRk* source, VltKsfHardRk* copy) {
  memset(copy, 0, sizeof(*copy));
  if (source->present == 0) return PYX_OK;
  VltHardRkEntry* entry = FindEntry(ctx, source);
  uint32_t ret = entry == nullptr ? static_cast<uint32_t>(VLT_ERR_HARD_RK_NOT_FOUND) : CopyMember(ctx, source, copy);
  if (ret != PYX_OK) {
    PYX_LOG_WARN(ctx, "FillKsfHardRk failed %u", ret);
    return ret;
  }
  ++entry->refCount;
  return PYX_OK;
}

void ReleaseKsfHardRk(PyxContext* ctx, VltKsfHardRk* member) {
  if (member->present != 0) DropEntry(ctx, member, true);
  WipeMember(ctx, member);
}

void UnloadKsfHardRk(PyxContext* ctx, VltKsfHardRk* member) {
  if (member->present != 0) DropEntry(ctx, member, false);
  WipeMember(ctx, member);
}

uint32_t GetAllKey(PyxContext* ctx, const VltKsfHardRk* member, uint8_t* out) {
  VltHardRkEntry* entry = FindEntry(ctx, member);
  if (entry == nullptr) {
    PYX_LOG_ERR(ctx, "%s rk not found", "GetAllKey");
    return VLT_ERR_HARD_RK_NOT_FOUND;
  }
  uint32_t outLen = VLT_HARD_RK_MATERIAL_LEN;
  uint32_t ret = UnmaskMemData(ctx, entry->material, VLT_HARD_RK_MATERIAL_LEN, out, &outLen);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "GetAllKey UnprotectData failed %u", ret);
  return ret;
}

namespace {

uint32_t SrkCipher(PyxContext* ctx, bool encrypt, const VltKsfHardRk* member, uint32_t algId, const uint8_t* iv,
                   const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  uint32_t keyLen = 0;
  uint8_t material[VLT_HARD_RK_MATERIAL_LEN];
  uint32_t ret = GetRmkLen(ctx, algId, &keyLen);
  if (ret == PYX_OK) ret = GetAllKey(ctx, member, material);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "VltGetRealKey failed %u", ret);
  } else {
    uint32_t ivLen = ZovGetIvLen(algId);
    ret = encrypt ? ZovEncrypt(ctx, algId, material, keyLen, iv, ivLen, in, inLen, out, outLen)
                  : ZovDecrypt(ctx, algId, material, keyLen, iv, ivLen, in, inLen, out, outLen);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, encrypt ? "VltEncBySrk ZovEncrypt failed %u" : "VltDecBySrk ZovDecrypt failed %u", ret);
    }
  }
  (void)memset_s(material, sizeof(material), 0, sizeof(material));
  return ret;
}

uint32_t HwByHandle(PyxContext* ctx, bool encrypt, const VltKsfHardRk* member, const uint8_t* in, uint32_t inLen,
                    uint8_t* out, uint32_t* outLen) {
  VltHardRkEntry* entry = FindEntry(ctx, member);
  if (entry == nullptr) return VLT_ERR_HARD_RK_NOT_FOUND;
  uint32_t ret = HwTwoStep(ctx, encrypt, entry->handle, in, inLen, out, outLen);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, encrypt ? "PyxVltHwEncData failed %u" : "PyxVltHwDecData failed %u", ret);
  return ret;
}

}  // namespace

uint32_t VltEncBySrk(PyxContext* ctx, const VltKsfHardRk* member, uint32_t algId, const uint8_t* iv,
                     const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  return SrkCipher(ctx, true, member, algId, iv, in, inLen, out, outLen);
}

uint32_t VltDecBySrk(PyxContext* ctx, const VltKsfHardRk* member, uint32_t algId, const uint8_t* iv,
                     const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  return SrkCipher(ctx, false, member, algId, iv, in, inLen, out, outLen);
}

uint32_t HwEncByHandle(PyxContext* ctx, const VltKsfHardRk* member, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t* outLen) {
  return HwByHandle(ctx, true, member, in, inLen, out, outLen);
}

uint32_t HwDecByHandle(PyxContext* ctx, const VltKsfHardRk* member, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t* outLen) {
  return HwByHandle(ctx, false, member, in, inLen, out, outLen);
}

uint32_t VltHardRkGetKsfHmac(PyxContext* ctx, const VltKsfMem* store, uint32_t hmacAlgId, const uint8_t* digest,
                             uint32_t digestLen, uint8_t* out, uint32_t* outLen) {
  if (ctx->options.userDefinedRk == 1) {
    // The enclave would hold the key; it is not available here.
    uint32_t ret = ZovEnvExpWk(ctx, store);
    PYX_LOG_ERR(ctx, "ZOV calculate hmac failed %u.", ret);
    return ret;
  }
  uint8_t material[VLT_HARD_RK_MATERIAL_LEN];
  uint32_t ret = GetAllKey(ctx, &store->hardRk, material);
  if (ret == PYX_OK) {
    ret = ZovHmac(ctx, hmacAlgId, material + 32, 32, digest, digestLen, out, outLen);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "VltHardRkGetKsfHmac ZovHmac %u", ret);
  }
  (void)memset_s(material, sizeof(material), 0, sizeof(material));
  return ret;
}

uint32_t CheckRkPrimitive(PyxContext* ctx, const uint8_t* primitive) {
  if (primitive == nullptr) return PYX_ERR_PARAM;
  auto field = [primitive](int i) { return GetU32(primitive + i * 4); };
  uint32_t version = field(VLT_SRK_VERSION);
  uint32_t materialLen = field(VLT_SRK_MATERIAL_LEN);
  if (version == 0) {
    if (materialLen != 32) {
      PYX_LOG_ERR(ctx, "default primitives->materialLen != 32, materialLen is %u.", materialLen);
      return PYX_ERR_PARAM;
    }
    return PYX_OK;
  }
  if (version != 1) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive version failed %u.", version);
    return PYX_ERR_PARAM;
  }
  uint32_t pbkdf = field(VLT_SRK_PBKDF_ALG);
  uint32_t enc = field(VLT_SRK_ENC_ALG);
  uint32_t ivLen = field(VLT_SRK_IV_LEN);
  if (ZovGetAlgType(pbkdf) != ZOV_KIND_KDF || pbkdf == ZOV_ALG_PBKDF2_SM3) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive pbkdfAlgId %u failed.", pbkdf);
    PYX_LOG_ERR(ctx, "CheckRkPrimitive algInfo failed.");
    return PYX_ERR_PARAM;
  }
  if (ZovGetAlgType(enc) != ZOV_KIND_CIPHER || ZovIsAlgSm4(enc)) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive encAlgId %u failed.", enc);
    PYX_LOG_ERR(ctx, "CheckRkPrimitive algInfo failed.");
    return PYX_ERR_PARAM;
  }
  bool ivOk = ZovIsGcm(enc) ? (ivLen >= 1 && ivLen <= 64) : ivLen == ZovGetIvLen(enc);
  if (!ivOk) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive ivLen %u not match encAlgId %u failed.", ivLen, enc);
    PYX_LOG_ERR(ctx, "CheckRkPrimitive algInfo failed.");
    return PYX_ERR_PARAM;
  }
  uint32_t saltLen = field(VLT_SRK_SALT_LEN);
  uint32_t deriverKeyLen = field(VLT_SRK_DERIVER_KEY_LEN);
  uint32_t iter = field(VLT_SRK_ITER);
  if (materialLen < 1 || materialLen > 256) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive failed, materialLen is %u.", materialLen);
    return PYX_ERR_PARAM;
  }
  if (saltLen < 16 || saltLen > 60) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive failed, saltLen is %u.", saltLen);
    return PYX_ERR_PARAM;
  }
  if (deriverKeyLen < 32 || deriverKeyLen > 512) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive failed, deriverKeyLen is %u.", deriverKeyLen);
    return PYX_ERR_PARAM;
  }
  if (iter < 1001 || iter > 10001) {
    PYX_LOG_ERR(ctx, "CheckRkPrimitive failed, iter is %u.", iter);
    return PYX_ERR_PARAM;
  }
  return PYX_OK;
}

void InstallDefaultPersistOps(PyxContext* ctx) {
  ctx->persist[PYX_PERSIST_GEN_CIPHER] = PersistGenCipher;
  ctx->persist[PYX_PERSIST_READ] = PersistRead;
  ctx->persist[PYX_PERSIST_GET_SRK] = PersistGetSrk;
  ctx->persist[PYX_PERSIST_CIPHER_LEN] = PersistCipherLen;
}

// ---- version-3 master-key records ----

uint32_t GetV3MkRecordBufLen(PyxContext* ctx, uint32_t* length) {
  if (ctx->options.userDefinedRk == 1) {
    *length = VLT_V3_MK_RECORD_MIN;
    return PYX_OK;
  }
  uint32_t cipherLen = 0;
  uint32_t ret = PyxCbHwGetCipherLen(ctx, VLT_MK_MAX_LEN, &cipherLen);
  if (ret != PYX_OK) return ret;
  if (cipherLen < 128 || ctx->options.withTag == 1) {
    *length = VLT_V3_MK_RECORD_MIN;
  } else if (cipherLen > VLT_V3_MK_RECORD_MAX - 128) {
    return VLT_ERR_MK_RECORD_LEN;
  } else {
    *length = cipherLen + 128;
  }
  return PYX_OK;
}

uint32_t MakeV3MemMk(PyxContext* ctx, const uint8_t* record, uint32_t recordLen, const VltKsfMem* store,
                     VltMemMk* out) {
  uint32_t algId = GetU32(record + VLT_KSF_MK_CIPHER_ALG_OFFSET);
  uint32_t cipherLen = GetU32(record + VLT_KSF_MK_CIPHER_LEN_OFFSET);
  const uint8_t* iv = record + VLT_KSF_MK_IV_OFFSET;
  const uint8_t* cipher = record + VLT_KSF_MK_CIPHER_OFFSET;
  memcpy(&out->info, record, sizeof(VltMkInfo));
  if (ctx->options.userDefinedRk == 1) {
    // The key stays an enclave blob in memory.
    bool gcm = ZovIsGcm(algId) != 0;
    if (gcm && cipherLen > 128) {
      PYX_LOG_ERR(ctx, "MakeV3MemMkUseDefineRk mk->ciphertextLen %u is too long", cipherLen);
      return PYX_ERR_PARAM;
    }
    if (gcm && cipherLen < ZOV_GCM_TAG_LEN) return PYX_ERR_PARAM;
    uint32_t bare = gcm ? cipherLen - ZOV_GCM_TAG_LEN : cipherLen;
    uint32_t blobLen = VLT_MEM_MK_KEY_ROOM;
    uint32_t ret = FillTeeMk(ctx, algId, iv, 16, gcm ? cipher + bare : nullptr, gcm ? ZOV_GCM_TAG_LEN : 0, cipher,
                             bare, out->key, &blobLen);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "copy memory fail.");
      return PYX_ERR_BUFFER_SMALL;
    }
    out->keyLen = blobLen;
    return PYX_OK;
  }
  if (VLT_KSF_MK_CIPHER_OFFSET + static_cast<uint64_t>(cipherLen) > recordLen) return VLT_ERR_KSF_CONTENT;
  uint8_t plain[VLT_MEM_MK_KEY_ROOM];
  uint32_t plainLen = sizeof(plain);
  uint32_t ret = ctx->options.withTag == 1
                     ? VltDecBySrk(ctx, &store->hardRk, algId, iv, cipher, cipherLen, plain, &plainLen)
                     : HwDecByHandle(ctx, &store->hardRk, cipher, cipherLen, plain, &plainLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "MakeV3MemMk decrypt failed , %u", ret);
  } else if (plainLen < 1 || plainLen > VLT_MK_MAX_LEN) {
    PYX_LOG_ERR(ctx, "MK plain len (%u) invalid", plainLen);
    ret = VLT_ERR_KSF_CONTENT;
  } else {
    uint8_t digest[ZOV_MAX_DIGEST_LEN];
    uint32_t digestLen = sizeof(digest);
    if (ZovDigest(ctx, ZOV_ALG_SHA256, plain, plainLen, digest, &digestLen) != PYX_OK) {
      PYX_LOG_ERR(ctx, "ZovDigest() fail.");
      ret = VLT_ERR_KSF_CONTENT;
    } else {
      memcpy(out->keyHash, digest, VLT_MK_HASH_LEN);
      memcpy(out->key, plain, plainLen);
      out->keyLen = plainLen;
    }
  }
  (void)memset_s(plain, sizeof(plain), 0, sizeof(plain));
  return ret;
}

uint32_t MakeV3HardKsfMk(PyxContext* ctx, uint8_t* record, const VltMemMk* mk, uint32_t* recordLen,
                         const VltKsfMem* store) {
  uint32_t room = *recordLen;
  if (room < VLT_V3_MK_RECORD_MIN) return PYX_ERR_BUFFER_SMALL;
  memset(record, 0, room);
  memcpy(record, &mk->info, sizeof(VltMkInfo));
  if (ZovRandom(ctx, record + VLT_KSF_MK_IV_OFFSET, 16) != PYX_OK) return PYX_ERR_RANDOM;
  uint8_t plain[128];
  uint32_t plainLen = sizeof(plain);
  uint32_t ret = ZovEnvUnmask(ctx, mk->keyLen, mk->key, plain, &plainLen);
  uint32_t cipherLen = 0;
  if (ret == PYX_OK) {
    if (ctx->options.withTag == 1) {
      uint32_t algId = ctx->algParams[PYX_ALGCFG_SYMMETRIC];
      SetU32(record + VLT_KSF_MK_CIPHER_ALG_OFFSET, algId);
      cipherLen = 160;
      ret = VltEncBySrk(ctx, &store->hardRk, algId, record + VLT_KSF_MK_IV_OFFSET, plain, plainLen,
                        record + VLT_KSF_MK_CIPHER_OFFSET, &cipherLen);
    } else {
      cipherLen = room - VLT_KSF_MK_CIPHER_OFFSET;
      ret = HwEncByHandle(ctx, &store->hardRk, plain, plainLen, record + VLT_KSF_MK_CIPHER_OFFSET, &cipherLen);
    }
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "MakeV3HardKsfMk encrypt fail, return value %u", ret);
  }
  (void)memset_s(plain, sizeof(plain), 0, sizeof(plain));
  if (ret != PYX_OK) return ret;
  SetU32(record + VLT_KSF_MK_CIPHER_LEN_OFFSET, cipherLen);
  *recordLen = cipherLen > 160 ? cipherLen + static_cast<uint32_t>(VLT_KSF_MK_CIPHER_OFFSET)
                               : static_cast<uint32_t>(VLT_V3_MK_RECORD_MIN);
  ConvertKsfMkByteOrder(record, VLT_KSF_VERSION_3);
  return PYX_OK;
}

uint32_t MakeV3UserDefineSrkKsfMk(PyxContext* ctx, uint8_t* record, const VltMemMk* mk, uint32_t* recordLen) {
  if (*recordLen < VLT_V3_MK_RECORD_MIN || mk->keyLen < VLT_TEE_MK_CIPHER_OFFSET) return PYX_ERR_BUFFER_SMALL;
  memset(record, 0, VLT_V3_MK_RECORD_MIN);
  memcpy(record, &mk->info, sizeof(VltMkInfo));
  uint32_t algId = GetU32(mk->key);
  SetU32(record + VLT_KSF_MK_CIPHER_ALG_OFFSET, algId);
  memcpy(record + VLT_KSF_MK_IV_OFFSET, mk->key + 4, 16);
  uint32_t cipherLen = mk->keyLen - VLT_TEE_MK_CIPHER_OFFSET;
  if (cipherLen > 160) {
    PYX_LOG_ERR(ctx, "MakeV3UserDefineSrkKsfMk memcpy fail, output buff not enough");
    return PYX_ERR_BUFFER_SMALL;
  }
  memcpy(record + VLT_KSF_MK_CIPHER_OFFSET, mk->key + VLT_TEE_MK_CIPHER_OFFSET, cipherLen);
  if (ZovIsGcm(algId)) {
    if (cipherLen + ZOV_GCM_TAG_LEN > 160) {
      PYX_LOG_ERR(ctx, "MakeV3UserDefineSrkKsfMk memcpy cipher fail, cipherLen = %u", cipherLen);
      return PYX_ERR_BUFFER_SMALL;
    }
    memcpy(record + VLT_KSF_MK_CIPHER_OFFSET + cipherLen, mk->key + 20, ZOV_GCM_TAG_LEN);
    cipherLen += ZOV_GCM_TAG_LEN;
  }
  SetU32(record + VLT_KSF_MK_CIPHER_LEN_OFFSET, cipherLen);
  *recordLen = VLT_V3_MK_RECORD_MIN;
  ConvertKsfMkByteOrder(record, VLT_KSF_VERSION_3);
  return PYX_OK;
}

uint32_t VltGetKsfHmac(PyxContext* ctx, const VltKsfRk* rk, const VltKsfMem* store, uint32_t hmacAlgId,
                       const uint8_t* rmk, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen) {
  if (rk->version == VLT_KSF_VERSION_3) {
    uint32_t ret = VltHardRkGetKsfHmac(ctx, store, hmacAlgId, data, length, out, outLen);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "VltHardRkGetKsfHmac fail %u", ret);
    return ret;
  }
  if (rmk == nullptr) return PYX_ERR_PARAM;
  uint32_t ret = ZovHmac(ctx, hmacAlgId, rmk + VLT_RMK_HMAC_KEY_OFFSET, 32, data, length, out, outLen);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "ZovHmac fail %u", ret);
  return ret;
}

uint32_t FillTeeMk(PyxContext* ctx, uint32_t algId, const uint8_t* iv, uint32_t ivLen, const uint8_t* tag,
                   uint32_t tagLen, const uint8_t* cipher, uint32_t cipherLen, uint8_t* out, uint32_t* outLen) {
  if (ivLen > 16) {
    PYX_LOG_ERR(ctx, "FillTeeMk ivLen is wrong, actual %u.", ivLen);
    return VLT_ERR_KSF_CONTENT;
  }
  if (ZovIsGcm(algId) && tagLen != ZOV_GCM_TAG_LEN) {
    PYX_LOG_ERR(ctx, "tag len error, taglen: %u", tagLen);
    return VLT_ERR_KSF_CONTENT;
  }
  if (*outLen < VLT_TEE_MK_CIPHER_OFFSET || cipherLen > *outLen - VLT_TEE_MK_CIPHER_OFFSET) {
    PYX_LOG_ERR(ctx, "FillTeeMk memcpy_s cipher fail");
    return PYX_ERR_BUFFER_SMALL;
  }
  memset(out, 0, VLT_TEE_MK_CIPHER_OFFSET);
  SetU32(out, algId);
  if (ivLen > 0) memcpy(out + 4, iv, ivLen);
  if (ZovIsGcm(algId)) memcpy(out + 20, tag, ZOV_GCM_TAG_LEN);
  if (cipherLen > 0) memcpy(out + VLT_TEE_MK_CIPHER_OFFSET, cipher, cipherLen);
  *outLen = cipherLen + VLT_TEE_MK_CIPHER_OFFSET;
  return PYX_OK;
}

uint32_t ParseTeeMk(PyxContext* ctx, const uint8_t* blob, uint32_t blobLen, uint8_t* cipher, uint32_t* cipherLen) {
  PYX_LOG_ERR(ctx, "ParseTeeMk not support tee.");
  return ZOV_ERR_TEE_EXPORT_WK;
}

uint32_t GetIvAndPlainKey(PyxContext* ctx, uint16_t version, uint32_t algId, const uint8_t* masked, uint32_t keyLen,
                          uint8_t** iv, uint32_t* ivLen, uint8_t** plain) {
  *iv = nullptr;
  *plain = nullptr;
  *ivLen = version == VLT_KSF_VERSION_3 ? 16 : ZovGetIvLen(algId);
  if (*ivLen == 0 || keyLen == 0) return PYX_ERR_PARAM;
  *iv = static_cast<uint8_t*>(PYX_MALLOC(ctx, *ivLen));
  *plain = static_cast<uint8_t*>(PYX_MALLOC(ctx, keyLen));
  uint32_t ret = PYX_OK;
  if (*iv == nullptr || *plain == nullptr) {
    ret = PYX_ERR_MALLOC;
  } else if (ZovRandom(ctx, *iv, *ivLen) != PYX_OK) {
    PYX_LOG_ERR(ctx, "ZovRandom failed.");
    ret = PYX_ERR_RANDOM;
  } else {
    uint32_t outLen = keyLen;
    ret = UnmaskMemData(ctx, masked, keyLen, *plain, &outLen);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "ZovEnvUnprotectData failed.");
  }
  if (ret != PYX_OK) {
    PYX_CLEAR_FREE(ctx, *iv, *ivLen);
    PYX_CLEAR_FREE(ctx, *plain, keyLen);
    *iv = nullptr;
    *plain = nullptr;
  }
  return ret;
}
