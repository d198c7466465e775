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
// with that same function and a callback that refuses every password and records
// that it was asked:
//   - over the whole text, as nginx does: when a key loads, the file is plain; when
//     no password was asked for, the file holds no key nginx could open with one
//     (no private key, a key in DER form, a block that is no PEM object);
//   - over each PEM object alone (the objects as libcrypto's PEM reader finds them,
//     each read from where the one before ended): a plain key anywhere in the file
//     makes it plain, as the openssl tool, which goes on past an object it cannot
//     open, would open the file with any password.
// So a label says nothing of its own: a plain PKCS#8 body under "ENCRYPTED PRIVATE
// KEY" loads, and so does a block whose BEGIN or END line ends in blanks. A block
// with a whole encrypted header (Proc-Type and DEK-Info lines) over base64 that is
// no key counts as encrypted: only the password could tell, and every password
// fails on it. No password is ever tried, so no key derivation runs, however many
// rounds a key asks for.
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

#include <cstddef>
#include <string>

namespace CorvGuard {

// The largest key file read (a key is a few KiB; certificates beside it a few more).
constexpr size_t kMaxKeyFileBytes = 1024 * 1024;
// The most PEM objects a key file read may hold: each one is decoded alone.
constexpr int kMaxKeyFileObjects = 64;

// 1 when text is an encrypted key as nginx reads it (see above): the whole text
// asks for a password and no private key in it loads without one; 0 when it is
// not; -1 (errno EFBIG) for a text of more than kMaxKeyFileBytes or
// kMaxKeyFileObjects objects, or (ENOMEM) when libcrypto had no memory. Safe on any
// input.
int IsEncryptedKeyText(const std::string& text);

// 1 when the file at path (symbolic links followed) is an encrypted key
// (IsEncryptedKeyText), 0 when it is not or is not there, -1 when it cannot be
// read or judged (errno: a folder, a FIFO or a device is refused without waiting,
// a file of more than kMaxKeyFileBytes too; file_lines.h). What was read is
// wiped: a key that is not encrypted is a secret.
int IsEncryptedKeyFile(const std::string& path);

}  // namespace CorvGuard

#endif  // CORVGUARD_KEY_FILE_H_
