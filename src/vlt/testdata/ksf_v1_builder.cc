#include "ksf_v1_builder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

#include "pyx_context.h"
#include "vlt_ksf_format.h"
#include "vlt_rk.h"

namespace ksffixture {

namespace {

std::vector<uint8_t> Pattern(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A date at p: year (16-bit, big or little endian), month, day, hour, minute,
// second, weekday.
void PutDate(uint8_t* p, bool bigEndian, uint16_t year, uint8_t month, uint8_t day, uint8_t weekday) {
  if (bigEndian) {
    PutBe16(p, year);
  } else {
    PutLe16(p, year);
  }
  p[2] = month;
  p[3] = day;
  p[4] = 10;
  p[5] = 20;
  p[6] = 30;
  p[7] = weekday;
}

// The root-key record, in host (little-endian) order or in its stored order.
void PutRk(uint8_t* r, bool stored) {
  memset(r, 0, 224);
  auto put16 = stored ? PutBe16 : PutLe16;
  auto put32 = stored ? PutBe32 : PutLe32;
  put16(r + 0, 1);  // version
  PutDate(r + 4, stored, 2024, 3, 1, 5);
  PutDate(r + 12, stored, 2034, 2, 27, 1);
  put32(r + 20, kV1RmkIter);
  std::vector<uint8_t> a = Pattern(0x11, 32), b = Pattern(0x61, 32), salt = Pattern(0xC1, 32);
  memcpy(r + 24, a.data(), 32);
  memcpy(r + 56, b.data(), 32);
  memcpy(r + 120, salt.data(), 32);
  put32(r + 152, 2);  // mkNum
  // Version 1 keeps the counters and the record buffer length in host order.
  PutLe32(r + 156, kV1UpdateCounter);
  PutLe32(r + 160, 0);
  PutLe32(r + 164, kV1SharedUpdateCounter);
  r[168] = 1;
  r[169] = 1;
  r[170] = 1;
}

struct V1Mk {
  uint32_t domainId;
  uint32_t keyId;
  uint8_t keyFrom;
  std::vector<uint8_t> key;
  uint32_t storedAlg;  // 0 stands for 7
  bool cipherLenBigEndian;
  uint8_t ivSeed;
};

// The record in host order up to the HMAC: mkInfo, algorithm, IV, lengths.
void PutMkHost(uint8_t* r, const V1Mk& mk, uint32_t cipherLen) {
  memset(r, 0, 256);
  PutLe32(r + 0, mk.domainId);
  PutLe32(r + 4, mk.keyId);
  PutLe16(r + 8, 3);
  r[10] = 1;  // active
  r[11] = mk.keyFrom;
  PutDate(r + 12, false, 2024, 3, 1, 5);
  PutDate(r + 20, false, 2034, 2, 27, 1);
  PutLe32(r + 28, mk.storedAlg);
  std::vector<uint8_t> iv = Pattern(mk.ivSeed, 16);
  memcpy(r + 72, iv.data(), 16);
  PutLe32(r + 88, cipherLen);
  PutLe32(r + 92, static_cast<uint32_t>(mk.key.size()));
}

std::vector<uint8_t> EncodeMk(const V1Mk& mk, const uint8_t* rmk) {
  uint8_t record[256];
  // AES-256-CBC under the RMK's first 32 bytes.
  uint8_t cipher[160];
  int outLen = 0, finalLen = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> iv = Pattern(mk.ivSeed, 16);
  if (EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, rmk, iv.data()) != 1 ||
      EVP_EncryptUpdate(c, cipher, &outLen, mk.key.data(), static_cast<int>(mk.key.size())) != 1 ||
      EVP_EncryptFinal_ex(c, cipher + outLen, &finalLen) != 1) {
    EVP_CIPHER_CTX_free(c);
    throw std::runtime_error("encrypt");
  }
  EVP_CIPHER_CTX_free(c);
  uint32_t cipherLen = static_cast<uint32_t>(outLen + finalLen);
  PutMkHost(record, mk, cipherLen);
  memcpy(record + 96, cipher, cipherLen);
  // HMAC over the host-order mkInfo and bytes 28..71, the plaintext length, the key.
  std::vector<uint8_t> input(record, record + 72);
  input.insert(input.end(), record + 92, record + 96);
  input.insert(input.end(), mk.key.begin(), mk.key.end());
  unsigned int macLen = 32;
  HMAC(EVP_sha256(), rmk + 32, 32, input.data(), input.size(), record + 224, &macLen);
  // Stored order: mkInfo integers and the plaintext length big-endian; the
  // algorithm and the cipher length as this writer chose.
  PutBe32(record + 0, mk.domainId);
  PutBe32(record + 4, mk.keyId);
  PutBe16(record + 8, 3);
  PutBe16(record + 12, 2024);
  PutBe16(record + 20, 2034);
  PutBe32(record + 92, static_cast<uint32_t>(mk.key.size()));
  if (mk.cipherLenBigEndian) PutBe32(record + 88, cipherLen);
  return std::vector<uint8_t>(record, record + 256);
}

}  // namespace

std::vector<uint8_t> V1Key0() { return Pattern(0xA0, 32); }
std::vector<uint8_t> V1Key1() { return Pattern(0x50, 48); }
std::vector<uint8_t> V2RegisteredKey() { return Pattern(0x30, 32); }

std::vector<uint8_t> BuildV1Store() {
  std::vector<uint8_t> out(GetKsfFormatFlag(), GetKsfFormatFlag() + 32);
  uint8_t host[224], stored[224];
  PutRk(host, false);
  PutRk(stored, true);
  // The header digest of version 1 covers the record in host order.
  uint8_t digest[32];
  SHA256(host, 192, digest);
  memcpy(stored + 192, digest, 32);
  out.insert(out.end(), stored, stored + 224);

  // The RMK as the component derives it from this record.
  VltKsfRk rk;
  memcpy(&rk, host, sizeof(rk));
  uint8_t rmk[64];
  if (VltMakeRmk(PyxGetContext(), &rk, rmk, sizeof(rmk)) != 1) throw std::runtime_error("rmk");
  V1Mk keys[2] = {{0, 1, 0, V1Key0(), 0, false, 0x21}, {2, 0, 1, V1Key1(), 7, true, 0x31}};
  for (const V1Mk& mk : keys) {
    std::vector<uint8_t> record = EncodeMk(mk, rmk);
    out.insert(out.end(), record.begin(), record.end());
  }
  memset(rmk, 0, sizeof(rmk));
  return out;
}

}  // namespace ksffixture
