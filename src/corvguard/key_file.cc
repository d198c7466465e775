#include "corvguard/key_file.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/mp_string.h"

namespace CorvGuard {

namespace {

// A span of the text: [first, second).
using Span = std::pair<size_t, size_t>;

// A PEM object of the text: its span, the key derivation rounds its parameters ask
// for (0 for none), and whether a read of it alone asked for a password.
struct PemObject {
  Span span;
  unsigned long long rounds = 0;
  bool asks = false;
};

// a + b, held at the largest value.
unsigned long long AddRounds(unsigned long long a, unsigned long long b) {
  return a > ULLONG_MAX - b ? ULLONG_MAX : a + b;
}

// libcrypto's password callbacks of the two passes; both record, in *asked (a
// bool), that a password was asked for. The first refuses every password; the
// second hands over the empty one, as nginx does for an empty line.
int RefusePassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}
int EmptyPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return 0;
}

// The value of an ASN.1 integer of a key derivation's parameters; 0 for a missing
// one. A negative or oversized one counts as more than can be counted: libcrypto
// reads such a count into an int, and a negative one may come out as 2^31 - 1.
unsigned long long RoundsOf(const ASN1_INTEGER* count) {
  if (count == nullptr) return 0;
  uint64_t value = 0;
  return ASN1_INTEGER_get_uint64(&value, count) == 1 ? value : ULLONG_MAX;
}

int AlgorithmNid(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  return OBJ_obj2nid(oid);
}

// The parameters of algorithm (a SEQUENCE) as the type of it; null when they are
// none.
template <typename T>
T* Parameters(const X509_ALGOR* algorithm, const ASN1_ITEM* it) {
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, algorithm);
  if (type != V_ASN1_SEQUENCE || value == nullptr) return nullptr;
  return static_cast<T*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), it));
}

// The rounds that the key derivation function of a PBES2 key asks for: PBKDF2's
// iteration count, or scrypt's N * r * p (each unit about two PBKDF2 rounds).
unsigned long long KdfRounds(const X509_ALGOR* kdf) {
  const int nid = AlgorithmNid(kdf);
  if (nid == NID_id_scrypt) {
    SCRYPT_PARAMS* scrypt = Parameters<SCRYPT_PARAMS>(kdf, ASN1_ITEM_rptr(SCRYPT_PARAMS));
    if (scrypt == nullptr) return 0;
    unsigned long long rounds = 2;
    for (const ASN1_INTEGER* factor : {scrypt->costParameter, scrypt->blockSize, scrypt->parallelizationParameter}) {
      const unsigned long long f = RoundsOf(factor);
      rounds = f != 0 && rounds > ULLONG_MAX / f ? ULLONG_MAX : rounds * f;
    }
    SCRYPT_PARAMS_free(scrypt);
    return rounds;
  }
  if (nid != NID_id_pbkdf2) return 0;
  PBKDF2PARAM* pbkdf2 = Parameters<PBKDF2PARAM>(kdf, ASN1_ITEM_rptr(PBKDF2PARAM));
  const unsigned long long rounds = pbkdf2 != nullptr ? RoundsOf(pbkdf2->iter) : 0;
  PBKDF2PARAM_free(pbkdf2);
  return rounds;
}

// The rounds that an EncryptedPrivateKeyInfo body asks for: PBES2's function, or a
// PKCS#12 or PBES1 iteration count (libcrypto runs a PKCS#12 count for the key and
// again for the IV: the bound's margin covers that); 0 for any other body, which
// no password decrypts.
unsigned long long BodyRounds(const unsigned char* data, long length) {
  const unsigned char* at = data;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &at, length);
  if (sig == nullptr) return 0;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig, &algorithm, nullptr);
  unsigned long long rounds = 0;
  if (AlgorithmNid(algorithm) == NID_pbes2) {
    PBE2PARAM* pbes2 = Parameters<PBE2PARAM>(algorithm, ASN1_ITEM_rptr(PBE2PARAM));
    if (pbes2 != nullptr) rounds = KdfRounds(pbes2->keyfunc);
    PBE2PARAM_free(pbes2);
  } else {
    PBEPARAM* pbe = Parameters<PBEPARAM>(algorithm, ASN1_ITEM_rptr(PBEPARAM));
    if (pbe != nullptr) rounds = RoundsOf(pbe->iter);
    PBEPARAM_free(pbe);
  }
  X509_SIG_free(sig);
  return rounds;
}

// The rounds that decrypting a PEM object with the empty password asks for: those
// of its body, and with an encrypted header (Proc-Type, whose key is MD5 over the
// password once) one more, and those of the body it decrypts to under the empty
// password (decrypted here, in place: data is wiped when freed). length is the
// body's.
unsigned long long ObjectRounds(char* header, unsigned char* data, long length) {
  unsigned long long rounds = BodyRounds(data, length);
  EVP_CIPHER_INFO cipher;
  if (header != nullptr && header[0] != '\0' && PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 &&
      cipher.cipher != nullptr) {
    bool asked = false;
    long plain = length;
    rounds = AddRounds(rounds, 1);
    if (PEM_do_header(&cipher, data, &plain, EmptyPassword, &asked) == 1) {
      rounds = AddRounds(rounds, BodyRounds(data, plain));
    }
  }
  ERR_clear_error();
  return rounds;
}

// Reads span of text as nginx reads its key file (PEM_read_bio_PrivateKey) with
// password callback callback. 1 when a private key loads, 0 when none does (asked
// is set when a password was asked for), -1 (errno ENOMEM) without a BIO.
int Loads(const std::string& text, const Span& span, pem_password_cb* callback, bool& asked) {
  // Over the caller's bytes: no copy of them.
  BIO* bio = BIO_new_mem_buf(text.data() + span.first, static_cast<int>(span.second - span.first));
  if (bio == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // libcrypto's reader decides by the errors queued: whether it goes on past an
  // object it could not read. It starts from none, as in nginx.
  ERR_clear_error();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, callback, &asked);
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
// of a span meets it. 0, or -1 (errno kKeyFileTooManyObjects past
// kMaxKeyFileObjects objects, ENOMEM without a BIO).
int PemObjects(const std::string& text, std::vector<PemObject>& objects) {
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
    unsigned long long rounds = 0;
    if (read > 0) {
      rounds = ObjectRounds(header, data, length);
      OPENSSL_secure_clear_free(data, static_cast<size_t>(length));
      SecureFree(header);
      SecureFree(name);
    }
    const size_t end = text.size() - static_cast<size_t>(BIO_pending(bio));
    // Every read takes at least one line; one that takes none would read no more.
    if (end <= at) break;
    if (read > 0) {
      if (objects.size() == static_cast<size_t>(kMaxKeyFileObjects)) {
        errno = kKeyFileTooManyObjects;
        ret = -1;
        break;
      }
      objects.push_back({Span(at, end), rounds});
    }
    at = end;
  }
  BIO_free(bio);
  return ret;
}

// One pass over text and its objects with callback: 1 when a private key loads
// (over the whole text or from an object alone), 0 when none does, -1 (errno
// ENOMEM). wholeAsked tells whether the read of the whole text asked for a
// password; each read of an object alone records in its asks whether it did. With
// onlyAsking, only the objects that asked before are read alone.
int LoadsAny(const std::string& text, std::vector<PemObject>& objects, pem_password_cb* callback, bool onlyAsking,
             bool& wholeAsked) {
  wholeAsked = false;
  int loads = Loads(text, Span(0, text.size()), callback, wholeAsked);
  for (size_t i = 0; loads == 0 && i < objects.size(); ++i) {
    if (onlyAsking && !objects[i].asks) continue;
    loads = Loads(text, objects[i].span, callback, objects[i].asks);
  }
  return loads;
}

}  // namespace

int KeyTextKind(const std::string& text, KeyFileKind& kind, KeyFileDetail* detail) {
  KeyFileDetail unused;
  KeyFileDetail& found = detail != nullptr ? *detail : unused;
  found = KeyFileDetail();
  if (text.size() > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  std::vector<PemObject> objects;
  // The objects are counted first: reading them is bounded before any is decoded.
  if (PemObjects(text, objects) != 0) return -1;
  // What the text asks for: the whole text's read may meet every object.
  for (const PemObject& object : objects) found.rounds = AddRounds(found.rounds, object.rounds);
  // Every password refused: nothing is derived.
  bool asked = false;
  int loads = LoadsAny(text, objects, RefusePassword, false, asked);
  if (loads != 0 || !asked) {
    kind = loads == 1 ? KeyFileKind::kPlain : KeyFileKind::kNoKey;
    return loads < 0 ? -1 : 0;
  }
  // The key nginx takes asks for a password: the empty one, within the bound (the
  // file's own count; what the reads below run stays within a few times that, see
  // key_file.h). Each object that asked is read alone again when more than one did
  // (one alone is met by the whole text's read as it is).
  if (found.rounds > kMaxKeyDerivationRounds) {
    errno = kKeyFileCostlyKey;
    return -1;
  }
  int asking = 0;
  for (const PemObject& object : objects) asking += object.asks ? 1 : 0;
  if (asking <= 1) {
    for (PemObject& object : objects) object.asks = false;
  }
  loads = LoadsAny(text, objects, EmptyPassword, true, asked);
  if (loads < 0) return -1;
  kind = loads == 1 ? KeyFileKind::kPlain : KeyFileKind::kEncrypted;
  found.emptyPassword = loads == 1;
  return 0;
}

int KeyFileKindAt(const std::string& path, KeyFileKind& kind, KeyFileDetail* detail) {
  if (detail != nullptr) *detail = KeyFileDetail();
  // A file larger than a key is not read at all.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  std::string data;
  if (ReadWholeFile(path, data) != 0) {
    if (errno != ENOENT) return -1;
    kind = KeyFileKind::kMissing;
    return 0;
  }
  const int ret = KeyTextKind(data, kind, detail);
  const int saved = errno;
  ClearString(data);
  errno = saved;
  return ret;
}

int IsEncryptedKeyText(const std::string& text) {
  KeyFileKind kind = KeyFileKind::kNoKey;
  if (KeyTextKind(text, kind) != 0) return -1;
  return kind == KeyFileKind::kEncrypted ? 1 : 0;
}

int IsEncryptedKeyFile(const std::string& path) {
  KeyFileKind kind = KeyFileKind::kNoKey;
  if (KeyFileKindAt(path, kind) != 0) return -1;
  return kind == KeyFileKind::kEncrypted ? 1 : 0;
}

std::string KeyFileErrorText(int error, const KeyFileDetail& detail) {
  switch (error) {
    case EFBIG:
      return "is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes, the most a key file may hold";
    case kKeyFileTooManyObjects:
      return "holds more than " + std::to_string(kMaxKeyFileObjects) + " PEM objects, the most a key file may hold";
    case kKeyFileCostlyKey: {
      // The file's own count beside the bound, both as the keys' parameters state them.
      const std::string bound = std::to_string(kMaxKeyDerivationRounds) +
                                " a key file may ask for (a key of openssl's default asks for 2048)";
      if (detail.rounds <= kMaxKeyDerivationRounds) return "asks for more key derivation rounds than the " + bound;
      if (detail.rounds == ULLONG_MAX) return "asks for more key derivation rounds than can be counted, past the " + bound;
      return "asks for " + std::to_string(detail.rounds) + " key derivation rounds, more than the " + bound;
    }
    case ENOENT:
      return "is not there";
    case EISDIR:
      return "is a folder, not a file";
    case EINVAL:
      return "is not a regular file (a FIFO, a socket or a device)";
    case ELOOP:
      return "is a loop of symbolic links";
    default:
      return std::string("cannot be read (") + std::strerror(error) + ")";
  }
}

}  // namespace CorvGuard
