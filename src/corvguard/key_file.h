// nginx's certificate key as a file: whether it is encrypted. The one check for
// every program that asks: corvsetup "keypass" (a key encrypted already keeps the
// password that opens it) and "keyfile", and corvcli's settling of a key-password
// change and "chgkey" (the key in use is stored encrypted, never plain). The
// openssl tool cannot tell: it opens a plain key whatever password it is given.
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
// eight times what the text asks for: libcrypto's two readers each derive once,
// a PKCS#12 count is run for the key and again for the IV, and each object that
// asked is read alone once more when more than one did.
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
