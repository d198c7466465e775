#include "corvguard/key_file.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/mp_string.h"

namespace CorvGuard {

namespace {

// A span of the text: [first, second).
using Span = std::pair<size_t, size_t>;

// libcrypto's password callback for a read that must not open anything: it refuses
// every password and records, in *asked (a bool), that one was asked for.
int RefusePassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// Reads span of text as nginx reads its key file (PEM_read_bio_PrivateKey) with
// every password refused. 1 when a private key loads, 0 when none does (asked is
// set when a password was asked for), -1 (errno ENOMEM) without a BIO.
int LoadsWithoutPassword(const std::string& text, const Span& span, bool& asked) {
  // Over the caller's bytes: no copy of them.
  BIO* bio = BIO_new_mem_buf(text.data() + span.first, static_cast<int>(span.second - span.first));
  if (bio == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // libcrypto's reader decides by the errors queued: whether it goes on past an
  // object it could not read. It starts from none, as in nginx.
  ERR_clear_error();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, RefusePassword, &asked);
  ERR_clear_error();
  BIO_free(bio);
  if (key == nullptr) return 0;
  EVP_PKEY_free(key);
  return 1;
}

void SecureFree(char* text) {
  if (text != nullptr) OPENSSL_secure_clear_free(text, std::strlen(text));
}

// The PEM objects of text, as libcrypto's PEM reader finds them in turn: each span
// runs from where the read before ended (the whole text before the object, which
// every PEM reader skips) to the object's end. A read that fails (a block that is
// no PEM object) yields no span, but the next span starts after it, so that no read
// of a span meets it. 0, or -1 (errno EFBIG past kMaxKeyFileObjects objects,
// ENOMEM without a BIO).
int PemObjects(const std::string& text, std::vector<Span>& objects) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  int ret = 0;
  size_t at = 0;
  while (at < text.size()) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Secure: the decoded body (a plain key's bytes) and every working copy of it
    // are wiped when freed.
    const int read = PEM_read_bio_ex(bio, &name, &header, &data, &length, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    ERR_clear_error();
    if (read > 0) {
      OPENSSL_secure_clear_free(data, static_cast<size_t>(length));
      SecureFree(header);
      SecureFree(name);
    }
    const size_t end = text.size() - static_cast<size_t>(BIO_pending(bio));
    // Every read takes at least one line; one that takes none would read no more.
    if (end <= at) break;
    if (read > 0) {
      if (objects.size() == static_cast<size_t>(kMaxKeyFileObjects)) {
        errno = EFBIG;
        ret = -1;
        break;
      }
      objects.emplace_back(at, end);
    }
    at = end;
  }
  BIO_free(bio);
  return ret;
}

}  // namespace

int IsEncryptedKeyText(const std::string& text) {
  if (text.size() > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  std::vector<Span> objects;
  // The objects are counted first: reading them is bounded before any is decoded.
  int ret = PemObjects(text, objects);
  if (ret == 0) {
    // The key nginx takes: it must ask for a password and not load without one.
    bool asked = false;
    ret = LoadsWithoutPassword(text, Span(0, text.size()), asked);
    ret = ret < 0 ? -1 : (ret == 0 && asked ? 1 : 0);
  }
  // Any other private key in the file, each object alone.
  for (size_t i = 0; ret == 1 && i < objects.size(); ++i) {
    bool asked = false;
    const int loads = LoadsWithoutPassword(text, objects[i], asked);
    if (loads != 0) ret = loads < 0 ? -1 : 0;
  }
  return ret;
}

int IsEncryptedKeyFile(const std::string& path) {
  // A file larger than a key is not read at all.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  std::string data;
  if (ReadWholeFile(path, data) != 0) return errno == ENOENT ? 0 : -1;
  const int encrypted = IsEncryptedKeyText(data);
  const int saved = errno;
  ClearString(data);
  errno = saved;
  return encrypted;
}

}  // namespace CorvGuard
