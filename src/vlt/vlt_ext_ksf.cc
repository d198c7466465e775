#include "vlt_ext_ksf.h"

#include <cstring>

#include "pyx_arr.h"
#include "pyx_context.h"
#include "pyx_dispatch.h"
#include "pyx_file.h"
#include "pyx_log.h"
#include "pyx_mem.h"
#include "pyx_result.h"
#include "vlt_alg.h"
#include "vlt_byte_order.h"
#include "vlt_cfg.h"
#include "vlt_ksf_format.h"
#include "vlt_ksf_io.h"
#include "vlt_rk.h"
#include "zov_crypto.h"

namespace {

// Codes of the extended part.
enum : uint32_t {
  EXT_ERR_VALUE_LEN = 2000,
  EXT_ERR_DUP_FILE = 2001,
  EXT_ERR_HEADER_TAG = 2002,
  EXT_ERR_FILE_COUNT = 2003,
  EXT_ERR_KEY_TAG = 2004,
  EXT_ERR_DUP_KEY = 2005,
  EXT_ERR_SYMM_IN_ASYM = 2006,
};

// ---- small helpers ----

uint32_t Be32(uint32_t v) { return PyxConvert32(v); }

unsigned long long Head64(const uint8_t* digest) {
  unsigned long long v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return v;
}

// A heap buffer wiped and freed on every path out.
class SecretBuf {
 public:
  SecretBuf(PyxContext* ctx, uint32_t length)
      : m_ctx(ctx), m_data(length > 0 ? static_cast<uint8_t*>(PYX_MALLOC(ctx, length)) : nullptr), m_len(length) {}
  ~SecretBuf() { PYX_CLEAR_FREE(m_ctx, m_data, m_len); }
  SecretBuf(const SecretBuf&) = delete;
  SecretBuf& operator=(const SecretBuf&) = delete;
  uint8_t* data() const { return m_data; }
  uint32_t size() const { return m_len; }

 private:
  PyxContext* m_ctx;
  uint8_t* m_data;
  uint32_t m_len;
};

// Frees buffers from ReadKsfLenValue on every path out.
struct ReadValue {
  explicit ReadValue(PyxContext* c) : ctx(c) {}
  ~ReadValue() { PYX_CLEAR_FREE(ctx, data, length); }
  ReadValue(const ReadValue&) = delete;
  ReadValue& operator=(const ReadValue&) = delete;
  PyxContext* ctx;
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

uint8_t* CloneBytes(PyxContext* ctx, const uint8_t* data, uint32_t length) {
  return length == 0 ? nullptr : static_cast<uint8_t*>(PYX_CLONE_BUFF(ctx, data, length));
}

void ConvertLumoInfo(VltLumoKeyInfo* info) {
  info->domainId = PyxConvert32(info->domainId);
  info->keyId = PyxConvert32(info->keyId);
  info->keyAttr = PyxConvert16(info->keyAttr);
  info->keyType = PyxConvert16(info->keyType);
  ConvertDateByteOrder(&info->createTime);
  ConvertDateByteOrder(&info->expireTime);
}

int CompareLumoKsfTag(const void* slotA, const void* slotB) {
  const VltLumoKsf* a = *static_cast<VltLumoKsf* const*>(slotA);
  const VltLumoKsf* b = *static_cast<VltLumoKsf* const*>(slotB);
  return static_cast<int>(a->tag) - static_cast<int>(b->tag);
}

int CompareLumoKeyOrder(const void* slotA, const void* slotB) {
  const VltLumoKeyInfo& a = (*static_cast<VltLumoKey* const*>(slotA))->info;
  const VltLumoKeyInfo& b = (*static_cast<VltLumoKey* const*>(slotB))->info;
  if (a.domainId != b.domainId) return a.domainId < b.domainId ? -1 : 1;
  if (a.keyType != b.keyType) return a.keyType < b.keyType ? -1 : 1;
  return static_cast<int>(a.status) - static_cast<int>(b.status);
}

void FreeLumoKeyItem(PyxContext* ctx, void* element, int32_t) { FreeLumoKey(ctx, static_cast<VltLumoKey*>(element)); }
void FreeLumoKsfItem(PyxContext* ctx, void* element, int32_t) { FreeLumoKsf(ctx, static_cast<VltLumoKsf*>(element)); }

PyxArr* NewLumoKsfArr(PyxContext* ctx) {
  return PyxArrInitialize(ctx, 0, sizeof(VltLumoKsf), 0, CompareLumoKsfTag, FreeLumoKsfItem);
}

// 8 bytes of SHA-256 of a key, or zeros for no key.
void KeyHash(PyxContext* ctx, const uint8_t* key, uint32_t length, uint8_t* hash) {
  memset(hash, 0, VLT_LUMO_HASH_LEN);
  uint8_t digest[ZOV_MAX_DIGEST_LEN];
  uint32_t digestLen = sizeof(digest);
  if (length > 0 && ZovDigest(ctx, ZOV_ALG_SHA256, key, length, digest, &digestLen) == PYX_OK) {
    memcpy(hash, digest, VLT_LUMO_HASH_LEN);
  }
}

VltLumoKey* CloneLumoKey(PyxContext* ctx, const VltLumoKey* from) {
  VltLumoKey* key = static_cast<VltLumoKey*>(PYX_MALLOC(ctx, sizeof(VltLumoKey)));
  if (key == nullptr) return nullptr;
  *key = *from;
  key->pubKey = CloneBytes(ctx, from->pubKey, from->pubKeyLen);
  key->priKey = CloneBytes(ctx, from->priKey, from->priKeyLen);
  key->extArr = nullptr;
  if ((from->pubKeyLen > 0 && key->pubKey == nullptr) || (from->priKeyLen > 0 && key->priKey == nullptr) ||
      CloneSubArr(ctx, from->extArr, &key->extArr) != PYX_OK) {
    FreeLumoKey(ctx, key);
    return nullptr;
  }
  return key;
}

VltLumoKsf* CloneLumoKsf(PyxContext* ctx, const VltLumoKsf* from) {
  VltLumoKsf* file = NewLumoKsf(ctx, from->tag, from->protectKeyTag, nullptr, 0);
  if (file == nullptr) return nullptr;
  file->protectKey = CloneBytes(ctx, from->protectKey, from->protectKeyLen);  // masked as it is
  file->protectKeyLen = from->protectKeyLen;
  bool ok = from->protectKeyLen == 0 || file->protectKey != nullptr;
  ok = ok && CloneSubArr(ctx, from->headerExt, &file->headerExt) == PYX_OK &&
       CloneSubArr(ctx, from->footerExt, &file->footerExt) == PYX_OK;
  for (int32_t i = 0; ok && i < PyxArrGetCount(from->keys); ++i) {
    VltLumoKey* key = CloneLumoKey(ctx, static_cast<const VltLumoKey*>(PyxArrGetAt(from->keys, i)));
    if (key == nullptr || PyxArrAdd(ctx, file->keys, key) < 0) {
      FreeLumoKey(ctx, key);
      ok = false;
    }
  }
  if (!ok) {
    FreeLumoKsf(ctx, file);
    return nullptr;
  }
  return file;
}

bool StoreHasMkOfDomain(const VltKsfMem* store, uint32_t domainId) {
  for (int32_t i = 0; i < PyxArrGetCount(store->mkArray); ++i) {
    const VltMemMk* mk = static_cast<const VltMemMk*>(PyxArrGetAt(store->mkArray, i));
    if (mk->info.domainId == domainId) return true;
  }
  return false;
}

// ---- protect keys and private keys ----

// The symmetric algorithm of new cipher texts in the extended part.
uint32_t WriteAlg(PyxContext* ctx, uint16_t version) {
  uint32_t alg = ctx->algParams[PYX_ALGCFG_SYMMETRIC];
  return version == VLT_KSF_VERSION_1 || alg == 0 ? static_cast<uint32_t>(ZOV_ALG_AES256_CBC) : alg;
}

struct Sealed {
  uint32_t algId = 0;
  uint8_t iv[ZOV_MAX_IV_LEN] = {0};
  uint32_t ivLen = 0;
  uint8_t tag[ZOV_GCM_TAG_LEN] = {0};
  uint32_t tagLen = 0;
  uint8_t* cipher = nullptr;
  uint32_t cipherLen = 0;
};

void FreeSealed(PyxContext* ctx, Sealed* s) {
  PYX_CLEAR_FREE(ctx, s->cipher, s->cipherLen);
  s->cipher = nullptr;
  s->cipherLen = 0;
}

// The start of sealing the masked bytes: a fresh IV and the unmasked bytes
// (*iv and *plain, of length bytes, which the caller wipes and frees), and in s
// the algorithm, a copy of the IV and room bytes for the cipher text (s->cipher
// stays null when that allocation fails).
uint32_t StartSeal(PyxContext* ctx, uint16_t version, uint32_t algId, const uint8_t* masked, uint32_t length,
                   uint32_t room, Sealed* s, uint8_t** iv, uint32_t* ivLen, uint8_t** plain) {
  uint32_t ret = GetIvAndPlainKey(ctx, version, algId, masked, length, iv, ivLen, plain);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "GetIvAndPlainKey fail. %u", ret);
    return ret;
  }
  s->algId = algId;
  s->ivLen = *ivLen <= sizeof(s->iv) ? *ivLen : static_cast<uint32_t>(sizeof(s->iv));
  memcpy(s->iv, *iv, s->ivLen);
  s->cipherLen = room;
  s->cipher = static_cast<uint8_t*>(PYX_MALLOC(ctx, s->cipherLen));
  return PYX_OK;
}

// Encrypts the masked bytes under key[0, keyLen) with a fresh IV: the cipher
// text into s (its own buffer), with the tag apart for GCM.
uint32_t SealUnder(PyxContext* ctx, uint16_t version, uint32_t algId, const uint8_t* key, uint32_t keyLen,
                   const uint8_t* masked, uint32_t length, Sealed* s) {
  uint8_t* iv = nullptr;
  uint8_t* plain = nullptr;
  uint32_t ivLen = 0;
  uint32_t ret = StartSeal(ctx, version, algId, masked, length, length + VLT_LUMO_CIPHER_EXTRA, s, &iv, &ivLen, &plain);
  if (ret != PYX_OK) return ret;
  uint32_t outLen = s->cipherLen;
  uint32_t tagLen = sizeof(s->tag);
  if (s->cipher == nullptr) {
    ret = PYX_ERR_MALLOC;
  } else {
    ret = ZovEncryptWithTag(ctx, algId, key, keyLen, s->iv, s->ivLen, plain, length, s->cipher, &outLen, s->tag,
                            &tagLen);
  }
  PYX_CLEAR_FREE(ctx, iv, ivLen);
  PYX_CLEAR_FREE(ctx, plain, length);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "ZovEncryptWithTag fail. %u", ret);
    FreeSealed(ctx, s);
    return PYX_ERR_KSF_ENCRYPT;
  }
  s->tagLen = ZovIsGcm(algId) ? tagLen : 0;
  // Only the bytes produced are kept; the rest of the room is wiped on release.
  s->cipherLen = outLen;
  return PYX_OK;
}

// The protect key of a file, encrypted for the store being written.
uint32_t EncryptProtectKey(PyxContext* ctx, const VltKsfRk* rk, const VltKsfMem* store, const uint8_t* rmk,
                           const VltLumoKsf* file, Sealed* s) {
  if (rk->version == VLT_KSF_VERSION_3) {
    if (ctx->options.userDefinedRk == 1) {
      PYX_LOG_ERR(ctx, "DecryptLumoKeyFromEnclave not support tee.");
      return ZOV_ERR_TEE_EXPORT_WK;
    }
    uint8_t* iv = nullptr;
    uint8_t* plain = nullptr;
    uint32_t ivLen = 0;
    uint32_t algId = WriteAlg(ctx, rk->version);
    // Room for the hardware's cipher text: at least 128 bytes.
    uint32_t ret = StartSeal(ctx, rk->version, algId, file->protectKey, file->protectKeyLen,
                             file->protectKeyLen + 128 + VLT_LUMO_CIPHER_EXTRA, s, &iv, &ivLen, &plain);
    if (ret != PYX_OK) return ret;
    uint32_t outLen = s->cipherLen;
    if (s->cipher == nullptr) {
      ret = PYX_ERR_MALLOC;
    } else if (ctx->options.withTag == 1) {
      ret = VltEncBySrk(ctx, &store->hardRk, algId, s->iv, plain, file->protectKeyLen, s->cipher, &outLen);
    } else {
      ret = HwEncByHandle(ctx, &store->hardRk, plain, file->protectKeyLen, s->cipher, &outLen);
    }
    PYX_CLEAR_FREE(ctx, iv, ivLen);
    PYX_CLEAR_FREE(ctx, plain, file->protectKeyLen);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "EncryptProtectKeyV3 encrypt fail, return value %u", ret);
      FreeSealed(ctx, s);
      return ret;
    }
    s->cipherLen = outLen;
    return PYX_OK;
  }
  uint32_t algId = WriteAlg(ctx, rk->version);
  uint32_t keyLen = 0;
  uint32_t ret = GetRmkLen(ctx, algId, &keyLen);
  if (ret != PYX_OK) return ret;
  return SealUnder(ctx, rk->version, algId, rmk, keyLen, file->protectKey, file->protectKeyLen, s);
}

// The protect key of a file being read, decrypted and masked into *out.
uint32_t DecryptProtectKey(PyxContext* ctx, const VltKsfRk* rk, const VltKsfMem* target, const uint8_t* rmk,
                           uint32_t algId, const uint8_t* iv, uint32_t ivLen, const uint8_t* tag, uint32_t tagLen,
                           const uint8_t* cipher, uint32_t cipherLen, uint8_t** out, uint32_t* outLen) {
  SecretBuf plain(ctx, cipherLen + VLT_LUMO_CIPHER_EXTRA);
  if (plain.data() == nullptr) return PYX_ERR_MALLOC;
  uint32_t plainLen = plain.size();
  uint32_t ret;
  if (rk->version == VLT_KSF_VERSION_3) {
    if (ctx->options.userDefinedRk == 1) {
      if (ctx->options.hardwareKeySection != 1) {
        PYX_LOG_ERR(ctx, "DecryptProtectKeyV3 hardware not init");
        return PYX_ERR_HW_NOT_INIT;
      }
      PYX_LOG_ERR(ctx, "DecryptLumoKeyFromEnclave not support tee.");
      return ZOV_ERR_TEE_EXPORT_WK;
    }
    ret = ctx->options.withTag == 1
              ? VltDecBySrk(ctx, &target->hardRk, algId, iv, cipher, cipherLen, plain.data(), &plainLen)
              : HwDecByHandle(ctx, &target->hardRk, cipher, cipherLen, plain.data(), &plainLen);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "ZovDecryptWithTag protect key fail %u", ret);
      return VLT_ERR_KSF_CONTENT;
    }
  } else {
    uint32_t keyLen = 0;
    if (GetRmkLen(ctx, algId, &keyLen) != PYX_OK) return VLT_ERR_KSF_CONTENT;
    ret = ZovDecryptWithTag(ctx, algId, rmk, keyLen, iv, ivLen, tag, tagLen, cipher, cipherLen, plain.data(),
                            &plainLen);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "ZovDecryptWithTag protect key fail %u", ret);
      return VLT_ERR_KSF_CONTENT;
    }
  }
  if (plainLen == 0) return VLT_ERR_NO_USABLE_KSF;
  uint8_t* masked = CloneBytes(ctx, plain.data(), plainLen);
  if (masked == nullptr) return PYX_ERR_MALLOC;
  ret = MaskMemData(ctx, masked, plainLen);
  if (ret != PYX_OK) {
    PYX_CLEAR_FREE(ctx, masked, plainLen);
    return ret;
  }
  *out = masked;
  *outLen = plainLen;
  return PYX_OK;
}

// The file's protect key in the clear, checked against the algorithm's key length.
uint32_t UnmaskProtectKey(PyxContext* ctx, const VltLumoKsf* file, uint32_t algId, SecretBuf* key) {
  uint32_t needed = ZovGetKeyLen(algId);
  if (needed == 0 || file->protectKeyLen < needed || key->data() == nullptr) {
    PYX_LOG_ERR(ctx, "invalid param algId:%u, keyLen%u", algId, file->protectKeyLen);
    return PYX_ERR_PARAM;
  }
  uint32_t len = key->size();
  uint32_t ret = UnmaskMemData(ctx, file->protectKey, file->protectKeyLen, key->data(), &len);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "UnprotectData failed, ret = %u.", ret);
  return ret;
}

// ---- writing ----

uint32_t WriteByte(PyxContext* ctx, VltKsfStream* stream, uint8_t v) { return WriteKsfData(ctx, stream, &v, 1); }
uint32_t WriteU32(PyxContext* ctx, VltKsfStream* stream, uint32_t v) {
  uint32_t stored = Be32(v);
  return WriteKsfData(ctx, stream, &stored, 4);
}

uint32_t WriteOneLumoKey(PyxContext* ctx, VltKsfStream* stream, const VltLumoKsf* file, const SecretBuf& protectKey,
                         uint32_t algId, uint16_t version, const VltLumoKey* key) {
  Sealed sealed;
  uint32_t ret = PYX_OK;
  if (key->priKeyLen > 0) {
    if (key->priIsBlob != 0) {
      PYX_LOG_ERR(ctx, "DecryptLumoKeyFromEnclave failed, ret = %u.", static_cast<uint32_t>(ZOV_ERR_TEE_EXPORT_WK));
      return ZOV_ERR_TEE_EXPORT_WK;
    }
    ret = SealUnder(ctx, version, algId, protectKey.data(), ZovGetKeyLen(algId), key->priKey, key->priKeyLen,
                    &sealed);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "make ksf lumo key fail %u", ret);
      return ret;
    }
  }
  uint8_t fixed[VLT_LUMO_KEY_FIXED_LEN];
  memset(fixed, 0, sizeof(fixed));
  fixed[0] = file->tag;
  VltLumoKeyInfo info = key->info;
  ConvertLumoInfo(&info);
  memcpy(fixed + 1, &info, sizeof(info));
  uint32_t alg = Be32(key->priKeyLen > 0 ? algId : key->cipherAlgId);
  memcpy(fixed + 31, &alg, 4);
  fixed[35] = PyxArrGetCount(key->extArr) > 0 ? 1 : 0;
  const char* failed = nullptr;
  if (WriteKsfData(ctx, stream, fixed, sizeof(fixed)) != PYX_OK) {
    failed = "write lumo key header failed.";
  } else if (WriteKsfLenValue(ctx, stream, sealed.iv, sealed.ivLen) != PYX_OK) {
    failed = "write lumo key iv or ivLen failed.";
  } else if (WriteKsfLenValue(ctx, stream, sealed.tag, sealed.tagLen) != PYX_OK) {
    failed = "write lumo key tag or tagLen failed.";
  } else if ((ret = WriteSubArr(ctx, stream, VLT_LUMO_KEY_EXT_TAG, key->extArr)) != PYX_OK) {
    PYX_LOG_ERR(ctx, "Write lumo key header ext fail %u", ret);
    failed = "write lumo key pair failed.";
  } else if (WriteKsfData(ctx, stream, key->pubHash, VLT_LUMO_HASH_LEN) != PYX_OK) {
    failed = "write public key hash failed.";
  } else if (WriteKsfLenValue(ctx, stream, key->pubKey, key->pubKeyLen) != PYX_OK) {
    failed = "write public key or keyLen failed.";
  } else if (WriteKsfData(ctx, stream, key->priHash, VLT_LUMO_HASH_LEN) != PYX_OK) {
    failed = "write private key hash failed.";
  } else if (WriteKsfLenValue(ctx, stream, sealed.cipher, sealed.cipherLen) != PYX_OK) {
    failed = "write private key or keyLen failed.";
  }
  FreeSealed(ctx, &sealed);
  if (failed != nullptr) {
    PYX_LOG_ERR(ctx, "%s", failed);
    PYX_LOG_ERR(ctx, "Write ksf lumo key fail %u", static_cast<uint32_t>(PYX_ERR_FILE_WRITE));
    return PYX_ERR_FILE_WRITE;
  }
  return PYX_OK;
}

uint32_t WriteOneLumoKsf(PyxContext* ctx, VltKsfStream* stream, const VltKsfMem* store, const VltKsfRk* rk,
                         const uint8_t* rmk, const VltLumoKsf* file) {
  Sealed sealed;
  uint32_t ret = EncryptProtectKey(ctx, rk, store, rmk, file, &sealed);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "encrypt ksf protect key failed %u", ret);
    PYX_LOG_ERR(ctx, "MakeLumoKsfHeader failed %u", ret);
    return ret;
  }
  const char* failed = nullptr;
  uint8_t reserve[18] = {0};
  if (WriteByte(ctx, stream, file->tag) != PYX_OK) {
    failed = "write lumoKsfTag failed.";
  } else if (WriteU32(ctx, stream, static_cast<uint32_t>(PyxArrGetCount(file->keys))) != PYX_OK) {
    failed = "write keyNum failed.";
  } else if (WriteByte(ctx, stream, file->protectKeyTag) != PYX_OK) {
    failed = "write protectKeyTag failed.";
  } else if (WriteKsfLenValue(ctx, stream, sealed.cipher, sealed.cipherLen) != PYX_OK) {
    failed = "write protectKey or keyLen failed.";
  } else if (WriteU32(ctx, stream, sealed.algId) != PYX_OK) {
    failed = "write cipherAlgId failed.";
  } else if (WriteKsfLenValue(ctx, stream, sealed.iv, sealed.ivLen) != PYX_OK) {
    failed = "write iv or ivLen failed.";
  } else if (WriteKsfLenValue(ctx, stream, sealed.tag, sealed.tagLen) != PYX_OK) {
    failed = "write tag or tagLen failed.";
  } else if (WriteByte(ctx, stream, PyxArrGetCount(file->headerExt) > 0 ? 1 : 0) != PYX_OK) {
    failed = "write lumoksf header ext failed.";
  } else if (WriteByte(ctx, stream, PyxArrGetCount(file->footerExt) > 0 ? 1 : 0) != PYX_OK) {
    failed = "write lumoksf footer ext failed.";
  } else if (WriteKsfData(ctx, stream, reserve, sizeof(reserve)) != PYX_OK) {
    failed = "write reserve failed.";
  }
  FreeSealed(ctx, &sealed);
  if (failed != nullptr) {
    PYX_LOG_ERR(ctx, "%s", failed);
    PYX_LOG_ERR(ctx, "WriteLumoKsfHeader failed %u", static_cast<uint32_t>(PYX_ERR_FILE_WRITE));
    return PYX_ERR_FILE_WRITE;
  }
  ret = WriteSubArr(ctx, stream, VLT_LUMO_HEADER_EXT_TAG, file->headerExt);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "Write lumo ksf header ext fail %u", ret);
    return ret;
  }
  uint32_t algId = WriteAlg(ctx, rk->version);
  SecretBuf protectKey(ctx, file->protectKeyLen);
  for (int32_t i = 0; i < PyxArrGetCount(file->keys); ++i) {
    const VltLumoKey* key = static_cast<const VltLumoKey*>(PyxArrGetAt(file->keys, i));
    if (key == nullptr) {
      PYX_LOG_WARN(ctx, "memLumoKey is NULL");
      continue;
    }
    if (i == 0 || protectKey.data() == nullptr) {
      ret = UnmaskProtectKey(ctx, file, algId, &protectKey);
    }
    if (ret == PYX_OK) ret = WriteOneLumoKey(ctx, stream, file, protectKey, algId, rk->version, key);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "WriteOneLumoKey failed %u", ret);
      PYX_LOG_ERR(ctx, "WriteLumoKeyArr failed %u, index %d", ret, i);
      return ret;
    }
    if (i > 0 && i % VLT_LUMO_DO_EVENTS_EVERY == 0) PyxCbDoEvents(ctx, nullptr, static_cast<uint32_t>(i));
  }
  return WriteSubArr(ctx, stream, VLT_LUMO_FOOTER_EXT_TAG, file->footerExt);
}

// ---- reading ----

uint32_t ReadByte(PyxContext* ctx, VltKsfStream* stream, uint8_t* v) { return ReadKsfData(ctx, stream, v, 1); }
uint32_t ReadU32(PyxContext* ctx, VltKsfStream* stream, uint32_t* v) {
  uint32_t stored = 0;
  uint32_t ret = ReadKsfData(ctx, stream, &stored, 4);
  *v = Be32(stored);
  return ret;
}

struct LumoHeader {
  uint8_t tag = 0;
  uint32_t keyNum = 0;
  uint8_t protectKeyTag = 0;
  uint32_t algId = 0;
  uint8_t hasHeaderExt = 0;
  uint8_t hasFooterExt = 0;
};

uint32_t ReadOneLumoKey(PyxContext* ctx, VltKsfStream* stream, const VltKsfRk* rk, VltKsfMem* target,
                        VltLumoKsf* file, VltLumoKey** out) {
  uint8_t fixed[VLT_LUMO_KEY_FIXED_LEN];
  ReadValue iv(ctx), tag(ctx), pub(ctx), pri(ctx);
  uint8_t pubHash[VLT_LUMO_HASH_LEN], priHash[VLT_LUMO_HASH_LEN];
  PyxArr* extArr = nullptr;
  const char* failed = nullptr;
  uint32_t ret = PYX_OK;
  if (ReadKsfData(ctx, stream, fixed, sizeof(fixed)) != PYX_OK) {
    failed = "read lumo key header failed.";
  } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_FIELD_MAX, &iv.data, &iv.length) != PYX_OK) {
    failed = "read lumo key iv or ivLen failed.";
  } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_FIELD_MAX, &tag.data, &tag.length) != PYX_OK) {
    failed = "read lumo key tag or tagLen failed.";
  }
  if (failed == nullptr && fixed[0] != file->tag) {
    PYX_LOG_ERR(ctx, "check lumo key tag invaild");
    return EXT_ERR_KEY_TAG;
  }
  if (failed == nullptr) {
    ret = ReadSubArr(ctx, stream, fixed[35], VLT_LUMO_KEY_EXT_TAG, &extArr);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "read lumo key header ext subs failed %u", ret);
      return ret;
    }
    if (ReadKsfData(ctx, stream, pubHash, sizeof(pubHash)) != PYX_OK) {
      failed = "read public key hash failed.";
    } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_FIELD_MAX, &pub.data, &pub.length) != PYX_OK) {
      failed = "read public key or keyLen failed.";
    } else if (ReadKsfData(ctx, stream, priHash, sizeof(priHash)) != PYX_OK) {
      failed = "read private key hash failed.";
    } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_PRIVATE_MAX, &pri.data, &pri.length) != PYX_OK) {
      failed = "read private key or keyLen failed.";
    }
  }
  if (failed != nullptr) {
    PYX_LOG_ERR(ctx, "%s", failed);
    PYX_LOG_ERR(ctx, "read lumo key pair failed.");
    PyxArrFree(ctx, extArr);
    return PYX_ERR_FILE_READ;
  }

  // MakeOneMemLumoKey: key information, public key, private key in the clear.
  VltLumoKey* key = static_cast<VltLumoKey*>(PYX_MALLOC(ctx, sizeof(VltLumoKey)));
  if (key == nullptr) {
    PyxArrFree(ctx, extArr);
    return PYX_ERR_MALLOC;
  }
  memcpy(&key->info, fixed + 1, sizeof(key->info));
  ConvertLumoInfo(&key->info);
  uint32_t alg = 0;
  memcpy(&alg, fixed + 31, 4);
  key->cipherAlgId = Be32(alg);
  key->extArr = extArr;
  memcpy(key->pubHash, pubHash, sizeof(pubHash));
  memcpy(key->priHash, priHash, sizeof(priHash));
  key->pubKey = pub.data;
  key->pubKeyLen = pub.length;
  pub.data = nullptr;
  pub.length = 0;
  if (pri.length > 0) {
    if (iv.length == 0) {
      PYX_LOG_ERR(ctx, "ksfLumoKey iv is null.");
      ret = VLT_ERR_NO_USABLE_KSF;
    } else if (ctx->options.userDefinedRk == 1 && rk->version == VLT_KSF_VERSION_3) {
      // Kept as an enclave blob.
      uint32_t blobLen = pri.length + 64;
      key->priKey = static_cast<uint8_t*>(PYX_MALLOC(ctx, blobLen));
      ret = key->priKey == nullptr
                ? PYX_ERR_MALLOC
                : FillTeeMk(ctx, key->cipherAlgId, iv.data, iv.length, tag.data, tag.length, pri.data, pri.length,
                            key->priKey, &blobLen);
      key->priKeyLen = blobLen;
      key->priIsBlob = 1;
    } else {
      SecretBuf protectKey(ctx, file->protectKeyLen);
      ret = UnmaskProtectKey(ctx, file, key->cipherAlgId, &protectKey);
      SecretBuf plain(ctx, pri.length + VLT_LUMO_CIPHER_EXTRA);
      uint32_t plainLen = plain.size();
      if (ret == PYX_OK && plain.data() == nullptr) ret = PYX_ERR_MALLOC;
      if (ret == PYX_OK) {
        ret = ZovDecryptWithTag(ctx, key->cipherAlgId, protectKey.data(), ZovGetKeyLen(key->cipherAlgId), iv.data,
                                iv.length, tag.data, tag.length, pri.data, pri.length, plain.data(), &plainLen);
        if (ret != PYX_OK) {
          PYX_LOG_ERR(ctx, "ZovDecryptWithTag fail %u", ret);
          ret = VLT_ERR_KSF_CONTENT;
        }
      }
      if (ret == PYX_OK) {
        key->priKey = CloneBytes(ctx, plain.data(), plainLen);
        key->priKeyLen = plainLen;
        ret = key->priKey == nullptr && plainLen > 0 ? PYX_ERR_MALLOC : PYX_OK;
      }
      if (ret == PYX_OK && plainLen > 0) ret = MaskMemData(ctx, key->priKey, plainLen);
    }
  }
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "MakeOneMemLumoKey failed %u", ret);
    FreeLumoKey(ctx, key);
    return ret;
  }
  (void)target;
  *out = key;
  return PYX_OK;
}

uint32_t ReadLumoKsfHeader(PyxContext* ctx, VltKsfStream* stream, LumoHeader* h, ReadValue* protectKey,
                           ReadValue* iv, ReadValue* tag) {
  uint8_t reserve[18];
  const char* failed = nullptr;
  if (ReadByte(ctx, stream, &h->tag) != PYX_OK) {
    failed = "read lumoKsfTag failed.";
  } else if (ReadU32(ctx, stream, &h->keyNum) != PYX_OK) {
    failed = "read keyNum failed.";
  } else if (ReadByte(ctx, stream, &h->protectKeyTag) != PYX_OK) {
    failed = "read protectKeyTag failed.";
  } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_FIELD_MAX, &protectKey->data, &protectKey->length) != PYX_OK) {
    failed = "read protectKey or protectKeyLen failed.";
  } else if (ReadU32(ctx, stream, &h->algId) != PYX_OK) {
    failed = "read cipherAlgId failed.";
  } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_FIELD_MAX, &iv->data, &iv->length) != PYX_OK) {
    failed = "read iv or ivlen failed.";
  } else if (ReadKsfLenValue(ctx, stream, VLT_LUMO_FIELD_MAX, &tag->data, &tag->length) != PYX_OK) {
    failed = "read tag or taglen failed.";
  } else if (ReadByte(ctx, stream, &h->hasHeaderExt) != PYX_OK) {
    failed = "read lumo ksf header ext failed.";
  } else if (ReadByte(ctx, stream, &h->hasFooterExt) != PYX_OK) {
    failed = "read lumo ksf footer ext failed.";
  } else if (ReadKsfData(ctx, stream, reserve, sizeof(reserve)) != PYX_OK) {
    failed = "read reserve failed.";
  }
  uint32_t ret = PYX_OK;
  if (failed != nullptr) {
    PYX_LOG_ERR(ctx, "%s", failed);
    ret = PYX_ERR_FILE_READ;
  } else if (h->keyNum > CfgGetMkMaxCount(ctx)) {
    PYX_LOG_ERR(ctx, "lumo key num (%u) invalid, (MAX = %d).", h->keyNum, static_cast<int>(CfgGetMkMaxCount(ctx)));
    ret = VLT_ERR_TOO_MANY_MKS;
  } else if (iv->length == 0) {
    PYX_LOG_ERR(ctx, "lumoKsf ivLen is 0");
    ret = VLT_ERR_NO_USABLE_KSF;
  } else if (protectKey->length == 0) {
    PYX_LOG_ERR(ctx, "lumoKsf protectKeyLen is 0");
    ret = VLT_ERR_NO_USABLE_KSF;
  }
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "ReadLumoKsfHeader failed %u", ret);
  return ret;
}

uint32_t ReadOneLumoKsf(PyxContext* ctx, VltKsfStream* stream, const VltKsfRk* rk, const uint8_t* rmk,
                        VltKsfMem* target, uint32_t index) {
  LumoHeader h;
  ReadValue protectKey(ctx), iv(ctx), tag(ctx);
  uint32_t ret = ReadLumoKsfHeader(ctx, stream, &h, &protectKey, &iv, &tag);
  VltLumoKsf* file = nullptr;
  if (ret == PYX_OK) {
    // MakeLumoKsfMem: the protect key in the clear, masked, and the file added.
    uint8_t* masked = nullptr;
    uint32_t maskedLen = 0;
    ret = DecryptProtectKey(ctx, rk, target, rmk, h.algId, iv.data, iv.length, tag.data, tag.length,
                            protectKey.data, protectKey.length, &masked, &maskedLen);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "decrypt ksf protect key failed %u", ret);
    } else {
      file = NewLumoKsf(ctx, h.tag, h.protectKeyTag, nullptr, 0);
      if (file == nullptr) {
        PYX_CLEAR_FREE(ctx, masked, maskedLen);
        ret = PYX_ERR_MALLOC;
      } else {
        file->protectKey = masked;
        file->protectKeyLen = maskedLen;
        ret = AddLumoKsfMemToArray(ctx, &target->extPart, file);
        if (ret != PYX_OK) {
          PYX_LOG_ERR(ctx, "AddLumoKsfMemToArray failed %u", ret);
          FreeLumoKsf(ctx, file);
          file = nullptr;
        }
      }
    }
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "MakeLumoKsfMem failed %u", ret);
  }
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "ReadOneLumoKsfHeader failed %u, index %u", ret, index);
    return ret;
  }
  ret = ReadSubArr(ctx, stream, h.hasHeaderExt, VLT_LUMO_HEADER_EXT_TAG, &file->headerExt);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "read lumo ksf header ext subs failed %u", ret);
    return ret;
  }
  for (uint32_t i = 0; i < h.keyNum; ++i) {
    VltLumoKey* key = nullptr;
    ret = ReadOneLumoKey(ctx, stream, rk, target, file, &key);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "ReadOneKsfLumoKey failed %u", ret);
    } else {
      ret = AddLumoKeyToArray(ctx, target, file, key);
      if (ret != PYX_OK) {
        PYX_LOG_ERR(ctx, "AddAsymToArray failed %u", ret);
        FreeLumoKey(ctx, key);
      }
    }
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "ReadAsymKeyArr failed %u, excepted count %u actually read %u.", ret, h.keyNum, i);
      PYX_LOG_ERR(ctx, "ReadLumoKeyArr failed %u, index %u", static_cast<uint32_t>(VLT_ERR_KSF_KEY_COUNT), index);
      return VLT_ERR_KSF_KEY_COUNT;
    }
    if (i > 0 && i % VLT_LUMO_DO_EVENTS_EVERY == 0) PyxCbDoEvents(ctx, nullptr, i / VLT_LUMO_DO_EVENTS_EVERY);
  }
  ret = ReadSubArr(ctx, stream, h.hasFooterExt, VLT_LUMO_FOOTER_EXT_TAG, &file->footerExt);
  if (ret != PYX_OK) PYX_LOG_ERR(ctx, "read lumo ksf footer ext subs failed %u", ret);
  return ret;
}

// The stored digest and HMAC after the key-pair files, against the computed digest.
uint32_t CheckKsfHmac(PyxContext* ctx, VltKsfStream* stream, const VltKsfRk* rk, const VltKsfMem* target,
                      const uint8_t* rmk, uint32_t digestLen) {
  uint32_t hmacAlgId = 0;
  if (GetHmacAlgByIdx(rk->hmacAlgIdx, &hmacAlgId) != PYX_OK) {
    PYX_LOG_ERR(ctx, "not support hmac alg %hhu", rk->hmacAlgIdx);
    return XAP_ERR_ALG_CODEC;
  }
  uint8_t stored[2][ZOV_MAX_DIGEST_LEN];
  uint32_t storedLen[2] = {0, 0};
  const char* readFailed[2] = {"read ext ksf hash or hashLen failed.", "read ext ksf hmac or hmacLen failed."};
  for (int i = 0; i < 2; ++i) {
    uint32_t len = 0;
    if (ReadKsfExact(ctx, stream, &len, 4) != PYX_OK) {
      PYX_LOG_ERR(ctx, "%s", readFailed[i]);
      return PYX_ERR_FILE_READ;
    }
    len = Be32(len);
    if (len > VLT_EXT_VALUE_MAX || len > sizeof(stored[i])) {
      PYX_LOG_ERR(ctx, "value len is too large, actual %u", len);
      return EXT_ERR_VALUE_LEN;
    }
    if (len > 0 && ReadKsfExact(ctx, stream, stored[i], len) != PYX_OK) {
      PYX_LOG_ERR(ctx, "%s", readFailed[i]);
      return PYX_ERR_FILE_READ;
    }
    storedLen[i] = len;
  }
  uint8_t mac[ZOV_MAX_MAC_LEN];
  uint32_t macLen = sizeof(mac);
  uint32_t ret = VltGetKsfHmac(ctx, rk, target, hmacAlgId, rmk, target->extPart.digest, digestLen, mac, &macLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "CheckKsfHmac cal ksf hmac failed ret %u", ret);
    return ret;
  }
  if (storedLen[0] != digestLen) {
    PYX_LOG_ERR(ctx, "asym ksf hash not match");
    return PYX_ERR_HASH_MISMATCH;
  }
  if (storedLen[1] != macLen) {
    PYX_LOG_ERR(ctx, "asym ksf hmac not match");
    return PYX_ERR_VERIFY;
  }
  if (PyxSafeMemEqual(stored[0], target->extPart.digest, digestLen) != 1) {
    PYX_LOG_ERR(ctx, "ksf hash not match %llx %llx", Head64(stored[0]), Head64(target->extPart.digest));
    return PYX_ERR_HASH_MISMATCH;
  }
  if (PyxSafeMemEqual(stored[1], mac, macLen) != 1) {
    PYX_LOG_ERR(ctx, "ksf hmac not match %llx %llx", Head64(stored[1]), Head64(mac));
    return PYX_ERR_VERIFY;
  }
  return PYX_OK;
}

// ---- import ----

// No domain of the imported key pairs may hold a master key in the current store.
uint32_t CheckHasSymmKey(PyxContext* ctx, const VltKsfMem* store, const VltLumoKsf* imported) {
  for (int32_t i = 0; i < PyxArrGetCount(imported->keys); ++i) {
    const VltLumoKey* key = static_cast<const VltLumoKey*>(PyxArrGetAt(imported->keys, i));
    if (StoreHasMkOfDomain(store, key->info.domainId)) {
      PYX_LOG_ERR(ctx, "CheckHasSymmKey failed, asym domain have symm key");
      return EXT_ERR_SYMM_IN_ASYM;
    }
  }
  return PYX_OK;
}

// The version-3 conversions of an import under a user-defined root key are done
// by the trusted environment, which this system does not have.
uint32_t ImportTeeUpgrade(PyxContext* ctx, const VltKsfMem* store, const VltKsfMem* imported) {
  if (ctx->options.userDefinedRk != 1) return PYX_OK;
  uint16_t from = imported->rk.version, to = store->rk.version;
  if (from == VLT_KSF_VERSION_3 && to != VLT_KSF_VERSION_3) {
    if (to != VLT_KSF_VERSION_2) {
      PYX_LOG_ERR(ctx, "Import tee version is not supported in the current version");
      return ZOV_ERR_TEE_UNSUPPORTED;
    }
    PYX_LOG_ERR(ctx, "ZovEnvUpdateLumoKey failed %u", static_cast<uint32_t>(ZOV_ERR_TEE_KEY_OP));
    return ZOV_ERR_TEE_KEY_OP;
  }
  if (from == VLT_KSF_VERSION_2 && to == VLT_KSF_VERSION_3) {
    PYX_LOG_ERR(ctx, "ZovEnvLumoKeyUpGradeTee failed %u", static_cast<uint32_t>(ZOV_ERR_TEE_KEY_OP));
    return ZOV_ERR_TEE_KEY_OP;
  }
  return PYX_OK;
}

uint32_t DoImportExtKsf(PyxContext* ctx, VltKsfMem* store, const VltKsfMem* imported, uint32_t* changed) {
  const VltLumoKsf* source = FindLumoKsfByTag(&imported->extPart, VLT_LUMO_KSF_COUNTED_TAG);
  if (source == nullptr || PyxArrGetCount(source->keys) == 0) return PYX_OK;
  uint32_t ret = CheckHasSymmKey(ctx, store, source);
  if (ret == PYX_OK) ret = MkCountCheck(ctx, store, PyxArrGetCount(source->keys));
  if (ret == PYX_OK) {
    ret = ImportTeeUpgrade(ctx, store, imported);
    if (ret != PYX_OK) PYX_LOG_ERR(ctx, "import ext ksf to tee failed %u", ret);
  }
  if (ret != PYX_OK) return ret;
  VltLumoKsf* copy = CloneLumoKsf(ctx, source);
  if (copy == nullptr) return PYX_ERR_MALLOC;
  ret = AddLumoKsfMemToArray(ctx, &store->extPart, copy);
  if (ret != PYX_OK) {
    FreeLumoKsf(ctx, copy);
    return ret;
  }
  *changed = 1;
  return PYX_OK;
}

}  // namespace

// ---- the store's extended part ----

void FreeExtPart(PyxContext* ctx, VltKsfExtPart* part) {
  if (part == nullptr) return;
  PyxArrFree(ctx, part->lumoKsfs);
  memset(part, 0, sizeof(*part));
}

uint32_t CloneExtKsfMem(PyxContext* ctx, const VltKsfExtPart* source, VltKsfExtPart* copy) {
  memcpy(copy->digest, source->digest, sizeof(copy->digest));
  copy->lumoKsfs = nullptr;
  for (int32_t i = 0; i < PyxArrGetCount(source->lumoKsfs); ++i) {
    VltLumoKsf* file = CloneLumoKsf(ctx, static_cast<const VltLumoKsf*>(PyxArrGetAt(source->lumoKsfs, i)));
    if (file == nullptr || AddLumoKsfMemToArray(ctx, copy, file) != PYX_OK) {
      FreeLumoKsf(ctx, file);
      PyxArrFree(ctx, copy->lumoKsfs);
      copy->lumoKsfs = nullptr;
      return PYX_ERR_MALLOC;
    }
  }
  return PYX_OK;
}

VltLumoKsf* FindLumoKsfByTag(const VltKsfExtPart* part, uint8_t tag) {
  for (int32_t i = 0; i < PyxArrGetCount(part->lumoKsfs); ++i) {
    VltLumoKsf* file = static_cast<VltLumoKsf*>(PyxArrGetAt(part->lumoKsfs, i));
    if (file->tag == tag) return file;
  }
  return nullptr;
}

int32_t VltLumoKeyCount(const VltKsfMem* store) {
  const VltLumoKsf* file = FindLumoKsfByTag(&store->extPart, VLT_LUMO_KSF_COUNTED_TAG);
  return file != nullptr ? PyxArrGetCount(file->keys) : 0;
}

int VltExtPartHasKeyPair(const VltKsfMem* store) {
  for (int32_t i = 0; i < PyxArrGetCount(store->extPart.lumoKsfs); ++i) {
    const VltLumoKsf* file = static_cast<const VltLumoKsf*>(PyxArrGetAt(store->extPart.lumoKsfs, i));
    if (PyxArrGetCount(file->keys) > 0) return 1;
  }
  return 0;
}

VltLumoKsf* NewLumoKsf(PyxContext* ctx, uint8_t tag, uint8_t protectKeyTag, const uint8_t* protectKey,
                       uint32_t protectKeyLen) {
  VltLumoKsf* file = static_cast<VltLumoKsf*>(PYX_MALLOC(ctx, sizeof(VltLumoKsf)));
  if (file == nullptr) return nullptr;
  file->tag = tag;
  file->protectKeyTag = protectKeyTag;
  file->keys = PyxArrInitialize(ctx, 0, sizeof(VltLumoKey), 0, CompareLumoKeyOrder, FreeLumoKeyItem);
  if (file->keys == nullptr) {
    FreeLumoKsf(ctx, file);
    return nullptr;
  }
  if (protectKeyLen > 0) {
    file->protectKey = CloneBytes(ctx, protectKey, protectKeyLen);
    file->protectKeyLen = protectKeyLen;
    if (file->protectKey == nullptr || MaskMemData(ctx, file->protectKey, protectKeyLen) != PYX_OK) {
      FreeLumoKsf(ctx, file);
      return nullptr;
    }
  }
  return file;
}

void FreeLumoKsf(PyxContext* ctx, VltLumoKsf* file) {
  if (file == nullptr) return;
  PyxArrFree(ctx, file->keys);
  PyxArrFree(ctx, file->headerExt);
  PyxArrFree(ctx, file->footerExt);
  PYX_CLEAR_FREE(ctx, file->protectKey, file->protectKeyLen);
  PYX_CLEAR_FREE(ctx, file, sizeof(VltLumoKsf));
}

VltLumoKey* NewLumoKey(PyxContext* ctx, const VltLumoKeyInfo* info, const uint8_t* pubKey, uint32_t pubKeyLen,
                       const uint8_t* priKey, uint32_t priKeyLen) {
  if (pubKeyLen > VLT_LUMO_FIELD_MAX || priKeyLen > VLT_LUMO_PRIVATE_MAX - VLT_LUMO_CIPHER_EXTRA) return nullptr;
  VltLumoKey* key = static_cast<VltLumoKey*>(PYX_MALLOC(ctx, sizeof(VltLumoKey)));
  if (key == nullptr) return nullptr;
  key->info = *info;
  key->pubKey = CloneBytes(ctx, pubKey, pubKeyLen);
  key->pubKeyLen = pubKeyLen;
  key->priKey = CloneBytes(ctx, priKey, priKeyLen);
  key->priKeyLen = priKeyLen;
  KeyHash(ctx, pubKey, pubKeyLen, key->pubHash);
  KeyHash(ctx, priKey, priKeyLen, key->priHash);
  if ((pubKeyLen > 0 && key->pubKey == nullptr) || (priKeyLen > 0 && key->priKey == nullptr) ||
      (priKeyLen > 0 && MaskMemData(ctx, key->priKey, priKeyLen) != PYX_OK)) {
    FreeLumoKey(ctx, key);
    return nullptr;
  }
  return key;
}

void FreeLumoKey(PyxContext* ctx, VltLumoKey* key) {
  if (key == nullptr) return;
  PYX_CLEAR_FREE(ctx, key->pubKey, key->pubKeyLen);
  PYX_CLEAR_FREE(ctx, key->priKey, key->priKeyLen);
  PyxArrFree(ctx, key->extArr);
  PYX_CLEAR_FREE(ctx, key, sizeof(VltLumoKey));
}

uint32_t AddLumoKsfMemToArray(PyxContext* ctx, VltKsfExtPart* part, VltLumoKsf* file) {
  if (part->lumoKsfs == nullptr) {
    part->lumoKsfs = NewLumoKsfArr(ctx);
    if (part->lumoKsfs == nullptr) return PYX_ERR_MALLOC;
  }
  int32_t count = PyxArrGetCount(part->lumoKsfs);
  if (count >= VLT_LUMO_KSF_MAX) {
    PYX_LOG_ERR(ctx, "ext ksfNum (%d) cannot over %d", count, static_cast<int>(VLT_LUMO_KSF_MAX));
    return EXT_ERR_FILE_COUNT;
  }
  if (FindLumoKsfByTag(part, file->tag) != nullptr) {
    PYX_LOG_ERR(ctx, "The lumoKsf(tag = %hhu) exist.", file->tag);
    return EXT_ERR_DUP_FILE;
  }
  return PyxArrAddOrderly(ctx, part->lumoKsfs, file) >= 0 ? PYX_OK : PYX_ERR_ARRAY;
}

uint32_t AddLumoKeyToArray(PyxContext* ctx, const VltKsfMem* store, VltLumoKsf* file, VltLumoKey* key) {
  if (file->tag == VLT_LUMO_KSF_COUNTED_TAG && store != nullptr) {
    uint32_t ret = MkCountCheck(ctx, store, 1);
    if (ret != PYX_OK) return ret;
  }
  for (int32_t i = 0; i < PyxArrGetCount(file->keys); ++i) {
    const VltLumoKey* other = static_cast<const VltLumoKey*>(PyxArrGetAt(file->keys, i));
    if (other->info.domainId == key->info.domainId && other->info.keyId == key->info.keyId) {
      PYX_LOG_ERR(ctx, "The lumoKey(Domain=%u, KeyId=%u) exist.", key->info.domainId, key->info.keyId);
      return EXT_ERR_DUP_KEY;
    }
  }
  return PyxArrAddOrderly(ctx, file->keys, key) >= 0 ? PYX_OK : PYX_ERR_ARRAY;
}

// ---- checks ----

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
  if (store == nullptr || domain == nullptr) return PYX_OK;
  for (int32_t f = 0; f < PyxArrGetCount(store->extPart.lumoKsfs); ++f) {
    const VltLumoKsf* file = static_cast<const VltLumoKsf*>(PyxArrGetAt(store->extPart.lumoKsfs, f));
    for (int32_t i = 0; i < PyxArrGetCount(file->keys); ++i) {
      const VltLumoKey* key = static_cast<const VltLumoKey*>(PyxArrGetAt(file->keys, i));
      if (key->info.domainId == domain->domainId && key->info.domainKeyFrom != domain->domainKeyFrom) {
        PYX_LOG_ERR(ctx, "domainKeyFrom error (DomainId=%u, KeyId=%u)", key->info.domainId, key->info.keyId);
        return VLT_ERR_KEY_SOURCE;
      }
    }
  }
  return PYX_OK;
}

int FindLumoKeyClass(const VltKsfMem* store, uint32_t domainId, int* keyClass) {
  if (store == nullptr) return 0;
  for (int32_t f = 0; f < PyxArrGetCount(store->extPart.lumoKsfs); ++f) {
    const VltLumoKsf* file = static_cast<const VltLumoKsf*>(PyxArrGetAt(store->extPart.lumoKsfs, f));
    for (int32_t i = 0; i < PyxArrGetCount(file->keys); ++i) {
      const VltLumoKey* key = static_cast<const VltLumoKey*>(PyxArrGetAt(file->keys, i));
      if (key->info.domainId == domainId) {
        if (keyClass != nullptr) *keyClass = key->info.keyType == VLT_KEY_TYPE_ASYM_A ? 1 : 2;
        return 1;
      }
    }
  }
  return 0;
}

// ---- names ----

uint32_t SetExtKsfNames(PyxContext* ctx, const char* const* names) {
  FreeExtKsfNames(ctx);
  if (names == nullptr) return PYX_OK;
  for (int i = 0; i < VLT_EXT_KSF_NAME_COUNT; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0') continue;
    ctx->extKsfName[i] = PYX_STRDUP(ctx, names[i]);
    if (ctx->extKsfName[i] == nullptr) {
      FreeExtKsfNames(ctx);
      PYX_LOG_ERR(ctx, "Allocate ext ksf memory failed.");
      return PYX_ERR_MALLOC;
    }
  }
  return PYX_OK;
}

void FreeExtKsfNames(PyxContext* ctx) { FreeExtKsfNameCopies(ctx, ctx->extKsfName); }

uint32_t CopyExtKsfNames(PyxContext* ctx, char* names[VLT_EXT_KSF_NAME_COUNT]) {
  for (int i = 0; i < VLT_EXT_KSF_NAME_COUNT; ++i) names[i] = nullptr;
  if (ctx->options.noKeyStore == 1) return PYX_OK;
  for (int i = 0; i < VLT_EXT_KSF_NAME_COUNT; ++i) {
    if (ctx->extKsfName[i] == nullptr) continue;
    names[i] = PYX_STRDUP(ctx, ctx->extKsfName[i]);
    if (names[i] == nullptr) {
      FreeExtKsfNameCopies(ctx, names);
      PYX_LOG_ERR(ctx, "Allocate ext ksf memory failed.");
      return PYX_ERR_MALLOC;
    }
  }
  return PYX_OK;
}

void FreeExtKsfNameCopies(PyxContext* ctx, char* names[VLT_EXT_KSF_NAME_COUNT]) {
  for (int i = 0; i < VLT_EXT_KSF_NAME_COUNT; ++i) {
    if (names[i] != nullptr) PYX_CLEAR_FREE(ctx, names[i], strlen(names[i]));
    names[i] = nullptr;
  }
}

// ---- file hooks ----

uint32_t VltImportExtKsf(PyxContext* ctx, VltKsfMem* store, uint32_t* changed) {
  if (PyxArrGetCount(store->extPart.lumoKsfs) > 0) return PYX_OK;
  bool anyExists = false;
  for (uint32_t i = 0; i < VLT_EXT_KSF_NAME_COUNT; ++i) {
    const char* name = ctx->extKsfName[i];
    if (name == nullptr) {
      PYX_LOG_INFO(ctx, "extksf path (index = %u) is null", i);
      return PYX_OK;
    }
    if (KsfFileExists(ctx, name) == 1) {
      anyExists = true;
      break;
    }
  }
  if (!anyExists) {
    PYX_LOG_WARN(ctx, "ext ksf not exist!");
    return PYX_OK;
  }
  uint32_t ret = PYX_OK;
  for (uint32_t i = 0; i < VLT_EXT_KSF_NAME_COUNT; ++i) {
    VltKsfMem* imported = AllocKsfMem(ctx);
    if (imported == nullptr) return PYX_ERR_MALLOC;
    if (ctx->options.userDefinedRk == 1) imported->loading = 1;
    ret = ReadKsfFile(ctx, ctx->extKsfName[i], "VltImportExtKsf", imported, nullptr);
    PYX_LOG_INFO(ctx, "Read ext ksf index=%u result: %lu", i, static_cast<unsigned long>(ret));
    if (ret == PYX_OK) {
      ret = DoImportExtKsf(ctx, store, imported, changed);
      if (ret != PYX_OK) PYX_LOG_ERR(ctx, "do Import ext ksf(index %u) failed %lu", i, static_cast<unsigned long>(ret));
    }
    FreeKsfMem(ctx, imported);
    if (ret == PYX_OK) break;
  }
  return ret;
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
  uint8_t flag[VLT_KSF_FLAG_LEN];
  uint32_t ret = ReadKsfData(ctx, stream, flag, sizeof(flag));
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "Read File fail %u", ret);
    return ret;
  }
  if (memcmp(flag, GetKsfFormatFlag(), VLT_KSF_FLAG_LEN) != 0) {
    PYX_LOG_ERR(ctx, "The file is not ext ksf format.");
    return VLT_ERR_KSF_CONTENT;
  }
  uint8_t header[VLT_EXT_KSF_HEADER_LEN];
  if (ReadKsfData(ctx, stream, header, sizeof(header)) != PYX_OK) {
    PYX_LOG_ERR(ctx, "read VltExtKsfHeader failed.");
    PYX_LOG_ERR(ctx, "ReadExtKsfHeader failed ret = %u", static_cast<uint32_t>(PYX_ERR_FILE_READ));
    return PYX_ERR_FILE_READ;
  }
  if (header[0] != VLT_EXT_KSF_HEADER_TAG) {
    PYX_LOG_ERR(ctx, "extKsf head tag invaild(tag = %hhu) ret ", header[0]);
    return EXT_ERR_HEADER_TAG;
  }
  uint32_t count = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
  if (count > VLT_LUMO_KSF_MAX) {
    PYX_LOG_ERR(ctx, "ext ksf num (%u) invalid, (MAX = %u).", count, static_cast<uint32_t>(VLT_LUMO_KSF_MAX));
    return EXT_ERR_FILE_COUNT;
  }
  for (uint32_t i = 0; i < count; ++i) {
    ret = ReadOneLumoKsf(ctx, stream, rk, rmk, target, i);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "ReadLumoKsf failed ret = %u", ret);
      return ret;
    }
  }
  uint32_t digestLen = 0;
  ret = KsfStreamFinishDigest(ctx, stream, 1, target->extPart.digest, &digestLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "VltReadExtKsf ZovDigestFinal failed ret = %u", ret);
    return ret;
  }
  ret = CheckKsfHmac(ctx, stream, rk, target, rmk, digestLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "VltReadExtKsf CheckKsfHmac failed ret = %u", ret);
    return ret;
  }
  if (extRead != nullptr) *extRead = 1;
  PYX_LOG_INFO(ctx, "%s read extksf at %llx with update counter %u", label, Head64(target->extPart.digest),
               target->updateCounter);
  return PYX_OK;
}

uint32_t VltWriteExtKsf(PyxContext* ctx, VltKsfStream* stream, VltKsfMem* store, const VltKsfRk* rk,
                        const uint8_t* rmk, const char* caller) {
  if (rk->hasExtKsf != 1) return PYX_OK;
  uint32_t ret = WriteKsfData(ctx, stream, GetKsfFormatFlag(), VLT_KSF_FLAG_LEN);
  if (ret != PYX_OK) {
    PYX_LOG_WARN(ctx, "write ext ksf flag fail %u", ret);
    return PYX_ERR_FILE_WRITE;
  }
  uint32_t written = 0;
  for (int32_t i = 0; i < PyxArrGetCount(store->extPart.lumoKsfs); ++i) {
    const VltLumoKsf* file = static_cast<const VltLumoKsf*>(PyxArrGetAt(store->extPart.lumoKsfs, i));
    if (PyxArrGetCount(file->keys) > 0) ++written;
  }
  uint8_t header[VLT_EXT_KSF_HEADER_LEN];
  memset(header, 0, sizeof(header));
  header[0] = VLT_EXT_KSF_HEADER_TAG;
  uint32_t count = Be32(written);
  memcpy(header + 1, &count, 4);
  if (WriteKsfData(ctx, stream, header, sizeof(header)) != PYX_OK) {
    PYX_LOG_ERR(ctx, "write VltExtKsfHeader failed.");
    PYX_LOG_ERR(ctx, "WriteKsfExtHeader failed ret = %u", static_cast<uint32_t>(PYX_ERR_FILE_WRITE));
    return PYX_ERR_FILE_WRITE;
  }
  int32_t index = 0;
  for (int32_t i = 0; i < PyxArrGetCount(store->extPart.lumoKsfs); ++i) {
    const VltLumoKsf* file = static_cast<const VltLumoKsf*>(PyxArrGetAt(store->extPart.lumoKsfs, i));
    if (PyxArrGetCount(file->keys) == 0) continue;  // files without key pairs are not written
    ret = WriteOneLumoKsf(ctx, stream, store, rk, rmk, file);
    if (ret != PYX_OK) {
      PYX_LOG_ERR(ctx, "WriteOneLumoKsfHeader failed %u, index %d", ret, index);
      PYX_LOG_ERR(ctx, "WriteLumoKsfs failed ret = %u", ret);
      return ret;
    }
    ++index;
  }
  uint32_t digestLen = 0;
  ret = KsfStreamFinishDigest(ctx, stream, 1, store->extPart.digest, &digestLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "VltWriteExtKsf ZovDigestFinal failed ret = %u", ret);
    return ret;
  }
  uint32_t hmacAlgId = 0;
  if (GetHmacAlgByIdx(rk->hmacAlgIdx, &hmacAlgId) != PYX_OK) return XAP_ERR_ALG_CODEC;
  uint8_t mac[ZOV_MAX_MAC_LEN];
  uint32_t macLen = sizeof(mac);
  ret = VltGetKsfHmac(ctx, rk, store, hmacAlgId, rmk, store->extPart.digest, digestLen, mac, &macLen);
  if (ret != PYX_OK) {
    PYX_LOG_ERR(ctx, "CheckKsfHmac cal ksf hmac failed ret %u", ret);
    return ret;
  }
  // Digest and HMAC as length-value fields, outside every digest.
  const uint8_t* values[2] = {store->extPart.digest, mac};
  uint32_t lengths[2] = {digestLen, macLen};
  for (int i = 0; i < 2; ++i) {
    uint32_t stored = Be32(lengths[i]);
    if (WriteKsfExact(ctx, stream, &stored, 4) != PYX_OK || WriteKsfExact(ctx, stream, values[i], lengths[i]) != PYX_OK) {
      PYX_LOG_ERR(ctx, "write ksf hash failed ret %u", static_cast<uint32_t>(PYX_ERR_FILE_WRITE));
      return PYX_ERR_FILE_WRITE;
    }
  }
  // The caller flushes the stream and the file once the whole file is written.
  PYX_LOG_INFO(ctx, "%s write ext ksf at %llx with updateCount %u", caller, Head64(store->extPart.digest),
               rk->updateCounter);
  return PYX_OK;
}
