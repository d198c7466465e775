#include "vlt_byte_order.h"

#include <cstring>

#include "pyx_context.h"

namespace {

bool Swaps() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return false;
#else
  return PyxGetByteOrderFlag() == 0;
#endif
}

void Convert32At(uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  v = PyxConvert32(v);
  memcpy(p, &v, sizeof(v));
}

}  // namespace

uint16_t PyxConvert16(uint16_t value) { return Swaps() ? __builtin_bswap16(value) : value; }

uint32_t PyxConvert32(uint32_t value) { return Swaps() ? __builtin_bswap32(value) : value; }

void ConvertDateByteOrder(VltDateTime* date) {
  if (date != nullptr) date->year = PyxConvert16(date->year);
}

void ConvertMkInfoByteOrder(VltMkInfo* info) {
  if (info == nullptr) return;
  info->domainId = PyxConvert32(info->domainId);
  info->keyId = PyxConvert32(info->keyId);
  info->keyType = PyxConvert16(info->keyType);
  ConvertDateByteOrder(&info->createTime);
  ConvertDateByteOrder(&info->expireTime);
}

void ConvertKsfMkByteOrder(uint8_t* record, uint32_t version) {
  if (record == nullptr) return;
  Convert32At(record + VLT_KSF_MK_PLAIN_LEN_OFFSET);
  if (version == 2 || version == 3) Convert32At(record + VLT_KSF_MK_CIPHER_ALG_OFFSET);
  if (version != 1) Convert32At(record + VLT_KSF_MK_CIPHER_LEN_OFFSET);
  VltMkInfo info;
  memcpy(&info, record, sizeof(info));
  ConvertMkInfoByteOrder(&info);
  memcpy(record, &info, sizeof(info));
}
