#include "corvguard/key_file.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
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
// for (0 for none), whether a read of it alone asked for a password (in the pass
// under way), and whether it did with every password refused (the first pass).
struct PemObject {
  Span span;
  unsigned long long rounds = 0;
  bool asks = false;
  bool locked = false;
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

// Whether libcrypto in library context ctx (null: the default one, nginx's) can
// decrypt the PEM object at span of text under some password, as its reader's step
// before the decryption decides: a Proc-Type header's cipher must be one it
// offers (the fetch the decryption makes); a PKCS#8 body's algorithm and
// parameters must set up a cipher (EVP_PBE_CipherInit_ex, which decodes them and
// derives the key once: called only within the bound of rounds). An object with
// neither is taken as one it can: only its password could tell.
bool Decryptable(const std::string& text, const Span& span, OSSL_LIB_CTX* ctx) {
  BIO* bio = BIO_new_mem_buf(text.data() + span.first, static_cast<int>(span.second - span.first));
  if (bio == nullptr) return true;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool can = true;
  if (PEM_read_bio_ex(bio, &name, &header, &data, &length, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) > 0) {
    EVP_CIPHER_INFO info;
    const unsigned char* at = data;
    X509_SIG* sig = nullptr;
    if (header != nullptr && header[0] != '\0' && PEM_get_EVP_CIPHER_INFO(header, &info) == 1 &&
        info.cipher != nullptr) {
      EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, EVP_CIPHER_get0_name(info.cipher), nullptr);
      can = cipher != nullptr;
      EVP_CIPHER_free(cipher);
    } else if ((sig = d2i_X509_SIG(nullptr, &at, length)) != nullptr) {
      const X509_ALGOR* algorithm = nullptr;
      X509_SIG_get0(sig, &algorithm, nullptr);
      EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
      can = cipher == nullptr ||
            EVP_PBE_CipherInit_ex(algorithm->algorithm, "", 0, algorithm->parameter, cipher, 0, ctx, nullptr) == 1;
      EVP_CIPHER_CTX_free(cipher);
      X509_SIG_free(sig);
    }
    OPENSSL_secure_clear_free(data, static_cast<size_t>(length));
    SecureFree(header);
    SecureFree(name);
  }
  ERR_clear_error();
  BIO_free(bio);
  return can;
}

// A library context of its own with openssl's legacy provider beside the default
// one, for the objects the default context cannot decrypt. Get() is null when the
// legacy provider cannot be loaded here.
class CLegacyContext {
 public:
  CLegacyContext() : m_ctx(OSSL_LIB_CTX_new()) {
    if (m_ctx == nullptr) return;
    m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
    m_default = OSSL_PROVIDER_load(m_ctx, "default");
    ERR_clear_error();
  }
  ~CLegacyContext() {
    if (m_legacy != nullptr) OSSL_PROVIDER_unload(m_legacy);
    if (m_default != nullptr) OSSL_PROVIDER_unload(m_default);
    OSSL_LIB_CTX_free(m_ctx);
  }
  CLegacyContext(const CLegacyContext&) = delete;
  CLegacyContext& operator=(const CLegacyContext&) = delete;
  OSSL_LIB_CTX* Get() const { return m_legacy != nullptr && m_default != nullptr ? m_ctx : nullptr; }

 private:
  OSSL_LIB_CTX* m_ctx;
  OSSL_PROVIDER* m_legacy = nullptr;
  OSSL_PROVIDER* m_default = nullptr;
};

// Whether the text's objects that asked for a password with every password
// refused leave a key libcrypto could decrypt (see key_file.h): true when none
// asked (nothing tells then), or one of them can be decrypted here. When none
// can, legacy tells whether one can with the legacy provider.
bool LeavesADecryptableKey(const std::string& text, const std::vector<PemObject>& objects, bool& legacy) {
  legacy = false;
  bool anyLocked = false;
  for (const PemObject& object : objects) {
    if (!object.locked) continue;
    anyLocked = true;
    if (Decryptable(text, object.span, nullptr)) return true;
  }
  if (!anyLocked) return true;
  const CLegacyContext context;
  if (context.Get() == nullptr) return false;
  for (const PemObject& object : objects) {
    if (object.locked && Decryptable(text, object.span, context.Get())) {
      legacy = true;
      break;
    }
  }
  return false;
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

// The objects of text, counted and their rounds summed into found.rounds, before
// any of them is decoded further. 0; -1 with errno EFBIG (a text larger than a key
// file), kKeyFileTooManyObjects or ENOMEM.
int CountedObjects(const std::string& text, std::vector<PemObject>& objects, KeyFileDetail& found) {
  if (text.size() > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  if (PemObjects(text, objects) != 0) return -1;
  // What the text asks for: the whole text's read may meet every object.
  for (const PemObject& object : objects) found.rounds = AddRounds(found.rounds, object.rounds);
  return 0;
}

// A password callback that hands over the text it is given (a std::string), as
// nginx hands over a line of its password file.
int GivePassword(char* buf, int size, int /*rwflag*/, void* password) {
  const std::string& text = *static_cast<const std::string*>(password);
  if (size < 0 || text.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, text.data(), text.size());
  return static_cast<int>(text.size());
}

}  // namespace

int KeyTextKind(const std::string& text, KeyFileKind& kind, KeyFileDetail* detail) {
  KeyFileDetail unused;
  KeyFileDetail& found = detail != nullptr ? *detail : unused;
  found = KeyFileDetail();
  std::vector<PemObject> objects;
  // The objects are counted first: reading them is bounded before any is decoded.
  if (CountedObjects(text, objects, found) != 0) return -1;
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
  for (PemObject& object : objects) {
    object.locked = object.asks;
    asking += object.asks ? 1 : 0;
  }
  if (asking <= 1) {
    for (PemObject& object : objects) object.asks = false;
  }
  loads = LoadsAny(text, objects, EmptyPassword, true, asked);
  if (loads < 0) return -1;
  if (loads == 1) {
    kind = KeyFileKind::kPlain;
    found.emptyPassword = true;
    return 0;
  }
  // No key opens without its password: encrypted, when libcrypto could decrypt one.
  kind = LeavesADecryptableKey(text, objects, found.legacyCipher) ? KeyFileKind::kEncrypted : KeyFileKind::kNoKey;
  return 0;
}

int KeyFileKindAt(const std::string& path, KeyFileKind& kind, KeyFileDetail* detail) {
  if (detail != nullptr) *detail = KeyFileDetail();
  std::string data;
  if (ReadKeyFileText(path, data) != 0) {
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

int KeyPairOfTexts(const std::string& certText, const std::string& keyText, const std::string& password,
                   KeyPairKind& pair, KeyFileDetail* detail) {
  KeyFileDetail unused;
  KeyFileDetail& found = detail != nullptr ? *detail : unused;
  found = KeyFileDetail();
  std::vector<PemObject> objects;
  // Bounded before the key is read with its password: its rounds, and both sizes.
  if (CountedObjects(keyText, objects, found) != 0) return -1;
  if (found.rounds > kMaxKeyDerivationRounds) {
    errno = kKeyFileCostlyKey;
    return -1;
  }
  if (certText.size() > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  BIO* certBio = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
  BIO* keyBio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
  int ret = 0;
  if (certBio == nullptr || keyBio == nullptr) {
    errno = ENOMEM;
    ret = -1;
  } else {
    ERR_clear_error();
    bool asked = false;
    X509* cert = PEM_read_bio_X509_AUX(certBio, nullptr, RefusePassword, &asked);
    ERR_clear_error();
    EVP_PKEY* key = cert != nullptr
                        ? PEM_read_bio_PrivateKey(keyBio, nullptr, GivePassword, const_cast<std::string*>(&password))
                        : nullptr;
    ERR_clear_error();
    if (cert == nullptr) {
      pair = KeyPairKind::kNoCertificate;
    } else if (key == nullptr) {
      pair = KeyPairKind::kKeyShut;
    } else {
      pair = X509_check_private_key(cert, key) == 1 ? KeyPairKind::kMatches : KeyPairKind::kOtherKey;
    }
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(cert);
  }
  BIO_free(certBio);
  BIO_free(keyBio);
  return ret;
}

int ReadKeyFileText(const std::string& path, std::string& text) {
  // A file larger than a key file is not read at all.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) > kMaxKeyFileBytes) {
    errno = EFBIG;
    return -1;
  }
  return ReadWholeFile(path, text);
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
