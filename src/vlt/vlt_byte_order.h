// Conversion between host order and the big-endian order of the key-store files.
// Each conversion is its own inverse; nothing changes on a big-endian host or when
// the byte-order flag is 1.
#ifndef VLT_VLT_BYTE_ORDER_H_
#define VLT_VLT_BYTE_ORDER_H_

#include <cstdint>

#include "vlt_types.h"

// Offsets inside a master-key file record.
enum {
  VLT_KSF_MK_CIPHER_ALG_OFFSET = 28,
  VLT_KSF_MK_IV_OFFSET = 72,
  VLT_KSF_MK_CIPHER_LEN_OFFSET = 88,
  VLT_KSF_MK_PLAIN_LEN_OFFSET = 92,
  VLT_KSF_MK_CIPHER_OFFSET = 96,
  VLT_KSF_MK_RECORD_LEN = 256,
};

uint16_t PyxConvert16(uint16_t value);
uint32_t PyxConvert32(uint32_t value);

// The year.
void ConvertDateByteOrder(VltDateTime* date);
// domainId, keyId, keyType and both years.
void ConvertMkInfoByteOrder(VltMkInfo* info);
// The plaintext length always; the cipher algorithm for versions 2 and 3; the
// cipher length for versions other than 1; then the VltMkInfo at offset 0. The
// record holds at least VLT_KSF_MK_CIPHER_OFFSET bytes.
void ConvertKsfMkByteOrder(uint8_t* record, uint32_t version);

#endif  // VLT_VLT_BYTE_ORDER_H_
