// "chgkey": switches nginx to another certificate and key, both placed in the
// nginx configuration folder (bin/nginx/conf) beforehand, and sets the key's
// password. After the agent user's password, the operator types the
// certificate's file name, the key's file name (three tries each) and the key
// password twice (the password policy applies). The pair is checked before anything
// is written, and a refusal ends the command (-1, "Operation processed failed."
// after a line that says why; no try is left, since typing again would not change
// the files):
//   - the key file must hold an encrypted key as nginx reads it
//     (CorvGuard::KeyFileKindAt; the product stores its key encrypted: a key that
//     opens with the empty password counts as not encrypted, and the line says it
//     opens so; one encrypted with a cipher of openssl's legacy provider, which
//     nginx does not read, holds no key, and the line says how to encrypt it
//     again), one the check judges (not more PEM objects or key derivation
//     rounds than it takes: the line says which, and how many rounds the key asks
//     for), and must not be, nor lead to, server_new.key, which
//     "chgcrtpwd" writes and removes (KeyChange::PassesThroughCopy); checked before
//     the password is asked and again with the rest;
//   - nginx must serve HTTPS with the pair: the password must open the key, the
//     key must be the certificate's, and a TLS handshake with the pair must
//     complete as nginx would make it, under the protocols and ciphers nginx.conf
//     gives it (CorvGuard::ServedPairOfTexts, the check corvsetup "keypair" makes
//     for the configure step): a key too small for the TLS library's security
//     level, or of a type or curve no offered protocol version can sign with, is
//     refused with a line that says so. Checked under the lock below, before its
//     first step.
// Then, in this order and without
// undoing an earlier step when a later one fails (running the command again with
// the same input completes the change):
//   1. nginx.conf: every line holding "ssl_certificate " or "ssl_certificate_key "
//      (comment lines included) names the new file (cli_text.h, RewriteCertLines);
//      refused unless both kinds of line were found;
//   2. agent_cfg.xml Monitor/nginx/ssl_key_password: the encrypted password;
//   3. bin/nginx/conf/pkt_en.dat: the same encrypted password as its only line.
// The three steps run under one hold of the nginx configuration folder's lock
// (nginx.conf through RewriteNginxConfHeld, corvbase/nginx_conf_lock.h), so that no
// other writer of nginx.conf loses a change or comes between them.
// Once all three are written, a server_new.key that a "chgcrtpwd" run left (a
// copy of the earlier key) is removed under the same hold
// (KeyChange::RemoveLeftoverHeld). nginx takes the new files at its next start: the
// success line asks for nginx's restart (the running nginx keeps the pair it loaded).
//
// A typed name must be a plain file name of that folder (letters, digits, ".",
// "_", "-"; not "." or ".."): any other name, like a missing file, uses a try, so
// that nothing a name holds can reach nginx.conf as a directive or a path
// elsewhere. A name of something that is no file the tool is handed (a folder, a
// FIFO, a socket, a device, a symbolic link to nothing or a loop of them, a file
// larger than a key or certificate file may be) uses a try too, with a line that
// says what it is, as the settling's check says it (KeyChange::UnfitFileKind);
// nothing is opened to tell, so a FIFO is never waited on. A name that is a
// symbolic link to a file (a key kept elsewhere) is taken as nginx takes it. Every
// refusal is logged as shown (a typed name that names nothing is left out of the
// log: it could be a password typed too early). The password is wiped once
// encrypted and is never printed or logged.
#ifndef CORVCLI_CHGNGXPWD_H_
#define CORVCLI_CHGNGXPWD_H_

#include <string>

class ChgNgxPwd {
 public:
  // The command: 0, the agent password check's code, InputNginxInfo's code, or -1.
  static int Handle();
  // The dialogue: cert and key names, the key password's cipher. 0; -1; or
  // CPassword::ChgPwdNoCheck's code.
  static int InputNginxInfo(std::string& cert, std::string& key, std::string& cipher);
  // Writes nginx.conf, the configuration and pkt_en.dat, then removes a leftover
  // server_new.key, as above. 0 or -1.
  static int ChgNginxInfo(const std::string& cert, const std::string& key, const std::string& cipher);

 private:
  ChgNgxPwd() = delete;
};

#endif  // CORVCLI_CHGNGXPWD_H_
