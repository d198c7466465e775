// nginx's certificate key as a file: whether it is encrypted, and whether it is
// the key of a certificate. The one check for every program that asks: corvsetup
// "keypass" (a key encrypted already keeps the password that opens it), "keyfile"
// and "keypair" and corvcli "chgkey" through the check of a pair nginx serves
// (served_pair.h, which starts with KeyPairOfTexts), and corvcli's settling of a
// key-password change and "chgkey" (the key in use is stored encrypted, never
// plain). The openssl tool cannot tell: it opens a plain
// key whatever password it is given.
//
// What a key file is, is decided by the parser nginx reads it with, never by the
// text of a line: nginx loads ssl_certificate_key with libcrypto's
// PEM_read_bio_PrivateKey over the whole file, with a callback that hands it the
// password, and takes the first private key that loads. This check reads the text
// with that same function, first with a callback that refuses every password and
// records that it was asked:
//   - over the whole text, as nginx does: when a key loads, the file is plain; when
//     no password was asked for, the file holds no key nginx could open with one
//     (no private key, a key in DER form, a block that is no PEM object);
//   - over each PEM object alone (the objects as libcrypto's PEM reader finds them,
//     each read from where the one before ended): a plain key anywhere in the file
//     makes it plain, as the openssl tool, which goes on past an object it cannot
//     open, would open the file with any password.
// A file that asks for a password and loads no key so is read once more the same
// two ways with the empty password, which nginx hands over for an empty line of its
// password file (and the openssl tool for "-passin pass:"): a key that opens with
// it is no secret, so the file is plain.
// A file that loads no key that way either is encrypted only when libcrypto can
// decrypt one of the objects that asked, under some password: the reader's own step
// before it decrypts decides, for each (EVP_PBE_CipherInit_ex over a PKCS#8 body's
// algorithm and parameters, the fetch of a Proc-Type header's cipher). An object
// whose parameters libcrypto does not decode (an iteration count encoded
// non-minimally), or whose cipher it does not offer (RC2 or single DES, which only
// openssl's legacy provider has, and nginx does not load), is no key nginx could
// ever use: a file of only such objects holds no key. Where such an object
// decrypts with the legacy provider beside the default one, the detail says so
// (legacyCipher): the operator can decrypt it with the openssl tool and that
// provider.
// So a label says nothing of its own: a plain PKCS#8 body under "ENCRYPTED PRIVATE
// KEY" loads, and so does a block whose BEGIN or END line ends in blanks. A block
// with a whole encrypted header (Proc-Type and DEK-Info lines) over base64 that is
// no key counts as encrypted: only the password could tell, and every password
// fails on it.
//
// The empty password makes libcrypto derive the key that decrypts each encrypted
// object, as many rounds as the object asks for in its own parameters: PBKDF2's
// iteration count, a PKCS#12 or PBES1 iteration count, scrypt's cost N * r * p
// counted twice (each unit costs about two PBKDF2 rounds), one for a Proc-Type
// header; a negative count, or one too large to hold, as more than can be counted
// (libcrypto would read it into an int). Those rounds, summed over the text's
// objects, are what a text asks for;
// one that asks for more than kMaxKeyDerivationRounds is not judged (-1), however
// its password is, and nothing is derived. A key of libcrypto's or the openssl
// tool's default asks for 2048. Within the bound, the check itself runs at most
// twelve times what the text asks for: libcrypto's two readers each derive once,
// a PKCS#12 count is run for the key and again for the IV, each object that
// asked is read alone once more when more than one did, and the step that decides
// whether an object can be decrypted derives once (twice where the legacy
// provider is asked too).
//
// Secrets: the text is read in place (a memory BIO over the caller's bytes), the
// objects are found with libcrypto's secure PEM reading (its copies are wiped when
// freed) and every key that loads is freed with EVP_PKEY_free, which wipes it.
// libcrypto's decoders keep working copies of their own while they read, as they
// do in nginx and the openssl tool.
//
// Thread-safe. The calling thread's libcrypto error queue is emptied: libcrypto's
// reader decides by what the queue holds whether it goes on past an object it could
// not read, so every read starts from an empty queue, as nginx's does.
#ifndef CORVGUARD_KEY_FILE_H_
#define CORVGUARD_KEY_FILE_H_

#include <cerrno>
#include <cstddef>
#include <string>

namespace CorvGuard {

// The largest key file read (a key is a few KiB; certificates beside it a few more).
constexpr size_t kMaxKeyFileBytes = 1024 * 1024;
// The most PEM objects a key file read may hold: each one is decoded alone.
constexpr int kMaxKeyFileObjects = 64;
// The most key derivation rounds a key file may ask for, in the terms of its keys'
// own parameters, summed over its objects (see above).
constexpr unsigned long long kMaxKeyDerivationRounds = 2000000;

// errno of a text that is not judged, beside EFBIG (more than kMaxKeyFileBytes)
// and ENOMEM (libcrypto had no memory): more than kMaxKeyFileObjects PEM objects,
// and more than kMaxKeyDerivationRounds rounds asked for.
constexpr int kKeyFileTooManyObjects = E2BIG;
constexpr int kKeyFileCostlyKey = ETIME;

// What a key file holds, as nginx reads it (see above).
enum class KeyFileKind {
  kMissing,    // no file there (KeyFileKindAt only)
  kNoKey,      // no private key: none loads without a password, none asks for one
  kPlain,      // a private key loads without a password, or with the empty one
  kEncrypted,  // the whole text asks for a password, and no key loads without one
};

// What the check found beside the kind, for the lines an operator reads.
struct KeyFileDetail {
  // The key derivation rounds the text asks for (see above); set once its objects
  // are read, with kKeyFileCostlyKey too.
  unsigned long long rounds = 0;
  // kPlain: no key loads without a password, but one loads with the empty password.
  bool emptyPassword = false;
  // kNoKey: the text asks for a password, but libcrypto here decrypts none of its
  // objects under any password, and one of them decrypts where openssl's legacy
  // provider is loaded: its cipher is one nginx does not read (RC2, single DES).
  bool legacyCipher = false;
};

// 0 with kind set (never kMissing); -1 with errno EFBIG, kKeyFileTooManyObjects,
// kKeyFileCostlyKey or ENOMEM when the text is not judged. detail, when given, is
// set as far as the check got. Safe on any input.
int KeyTextKind(const std::string& text, KeyFileKind& kind, KeyFileDetail* detail = nullptr);

// The same for the file at path (symbolic links followed): kMissing when nothing
// is there (a link that leads nowhere included); -1 also when it cannot be read as
// a key file (errno: EISDIR a folder, EINVAL a FIFO, a socket or a device, refused
// without waiting; EFBIG a file of more than kMaxKeyFileBytes, not read; ELOOP a
// loop of links; file_lines.h). What was read is wiped: a key that is not
// encrypted is a secret.
int KeyFileKindAt(const std::string& path, KeyFileKind& kind, KeyFileDetail* detail = nullptr);

// How a key file goes with a certificate file, as nginx takes the pair: the first
// certificate of the certificate file (PEM_read_bio_X509_AUX, every password
// refused) and the key that the key file's whole text loads with the password
// (PEM_read_bio_PrivateKey), compared by X509_check_private_key, which nginx's
// SSL_CTX_use_PrivateKey applies too. A key of another type than the certificate's
// (an Ed25519 key beside an RSA certificate) is another key: nginx takes it without
// a word and fails every handshake.
enum class KeyPairKind {
  kMatches,        // the key is the certificate's
  kOtherKey,       // a key loads, and it is not the certificate's
  kKeyShut,        // no key loads with the password
  kNoCertificate,  // the certificate file holds no certificate nginx reads
};

// The pair of texts (as ReadKeyFileText reads the files): 0 with pair set; -1
// (errno as KeyTextKind, nothing derived) when the key text asks for more than the
// check takes, or either text is larger than kMaxKeyFileBytes. detail, when given,
// gets the key text's rounds. Safe on any input.
int KeyPairOfTexts(const std::string& certText, const std::string& keyText, const std::string& password,
                   KeyPairKind& pair, KeyFileDetail* detail = nullptr);

// The bytes of the key or certificate file at path (symbolic links followed), as
// KeyFileKindAt reads it: 0, or -1 with errno ENOENT when nothing is there, else as
// KeyFileKindAt. The caller wipes a key's bytes.
int ReadKeyFileText(const std::string& path, std::string& text);

// 1 when text is an encrypted key as nginx reads it (kEncrypted), 0 when it is not,
// -1 as KeyTextKind.
int IsEncryptedKeyText(const std::string& text);

// 1 when the file at path is an encrypted key (KeyFileKindAt), 0 when it is not or
// is not there, -1 as KeyFileKindAt.
int IsEncryptedKeyFile(const std::string& path);

// Why a key file was not judged, for a line an operator reads after the file's
// name: what the error (KeyFileKindAt's errno) says of it, with the bound it
// passed ("holds more than 64 PEM objects, the most a key file may hold", "is a
// folder", ...); for kKeyFileCostlyKey the rounds the file asks for (detail, as
// KeyFileKindAt set it) beside the bound, in the same terms.
std::string KeyFileErrorText(int error, const KeyFileDetail& detail = KeyFileDetail());

}  // namespace CorvGuard

#endif  // CORVGUARD_KEY_FILE_H_
