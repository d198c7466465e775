#include "password_hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvbase/logger.h"

namespace {

// RFC 4648 Base64 with padding and no line breaks.
std::string Base64(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

int PBKDF2Hash(const std::string& password, const std::string& salt, std::string& hash) {
  if (salt.size() > kMaxSaltLen) {
    COMMLOG(LOG_ERROR, "strSalt is too long, len = %d", static_cast<int>(salt.size()));
    return -1;
  }
  unsigned char out[kPbkdf2HashBytes];
  int ret = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                              kPbkdf2Iterations, EVP_sha256(), sizeof(out), out);
  if (ret != 1) {
    COMMLOG(LOG_ERROR, "call PKCS5_PBKDF2_HMAC failed, ret = %d", ret);
    return -1;
  }
  hash = Base64(out, sizeof(out));
  return 0;
}

int GetRandom(unsigned char* buffer, int length) {
  if (buffer == nullptr || length <= 0) {
    COMMLOG(LOG_ERROR, "Invalid random buffer, length [%d].", length);
    return -1;
  }
  size_t done = 0;
  size_t want = static_cast<size_t>(length);
  while (done < want) {
    ssize_t n = ::getrandom(buffer + done, want - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      COMMLOG(LOG_ERROR, "getrandom exec failed, errorcode [%d].", errno);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void FormatRandBytes(unsigned char* buffer, int length) {
  if (buffer == nullptr) return;
  for (int i = 0; i < length; ++i) {
    if (buffer[i] == 0) buffer[i] = 0x30;
  }
}

int GenRandomSalt(std::string& salt) {
  unsigned char bytes[kSaltRandomBytes];
  int ret = GetRandom(bytes, sizeof(bytes));
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "get Random number failed.");
    return ret;
  }
  FormatRandBytes(bytes, sizeof(bytes));
  salt = Base64(bytes, sizeof(bytes));
  return 0;
}

int GetSha256Hash(const std::string& text, uint64_t length, std::string& hash, uint64_t room) {
  static const size_t kTextLen = 2 * SHA256_DIGEST_LENGTH + 1;
  if (length > text.size()) {
    COMMLOG(LOG_ERROR, "Hash length %llu exceeds the text.", static_cast<unsigned long long>(length));
    return -1;
  }
  if (room < kTextLen) {
    return -1;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(text.data(), static_cast<size_t>(length), digest, nullptr, EVP_sha256(), nullptr) != 1) {
    return -1;
  }
  static const char kHex[] = "0123456789abcdef";
  char out[kTextLen];
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[kTextLen - 1] = '\0';
  hash.assign(out, kTextLen - 1);
  return 0;
}

std::string uchar2str(const unsigned char* bytes, int length) {
  static const int kMaxLen = 128;
  if (length == 0 || bytes == nullptr || length < 0 || length > kMaxLen) {
    return std::string();
  }
  char buf[kMaxLen + 1] = {0};
  std::memcpy(buf, bytes, static_cast<size_t>(length));
  return std::string(buf);
}
