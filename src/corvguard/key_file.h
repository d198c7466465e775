// nginx's certificate key as a file: whether it is encrypted. The one check for
// every program that asks: corvsetup "keypass" (a key encrypted already keeps the
// password that opens it) and corvcli's settling of a key-password change and
// "chgkey" (the key in use is stored encrypted, never plain). The openssl tool
// cannot tell: it opens a plain key whatever password it is given.
#ifndef CORVGUARD_KEY_FILE_H_
#define CORVGUARD_KEY_FILE_H_

#include <string>

namespace CorvGuard {

// true when text holds a private key in PEM form and every private key in it is
// encrypted: a block "-----BEGIN ENCRYPTED PRIVATE KEY-----" (PKCS#8), or a
// traditional "-----BEGIN ... PRIVATE KEY-----" block whose first header line is
// "Proc-Type: 4,ENCRYPTED". Text outside the blocks does not count, and a key in
// DER form is no encrypted key. Lines may end in "\r\n". Pure, safe on any input.
bool IsEncryptedKeyText(const std::string& text);

// 1 when the file at path (symbolic links followed) is an encrypted key
// (IsEncryptedKeyText), 0 when it is not or is not there, -1 when it cannot be
// read (errno: a folder, a FIFO or a device is refused without waiting, a file of
// more than 64 MiB too; file_lines.h). What was read is wiped: a key that is not
// encrypted is a secret.
int IsEncryptedKeyFile(const std::string& path);

}  // namespace CorvGuard

#endif  // CORVGUARD_KEY_FILE_H_
