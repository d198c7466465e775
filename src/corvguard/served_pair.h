// Whether nginx serves HTTPS with a certificate and its key: the one check of a
// pair for every program that puts one in nginx's hands, corvsetup "keypair"
// (which the configure step asks before it stores anything or makes a password)
// and corvcli "chgkey" (before it writes nginx.conf or stores the password).
//
// The pair is decided as nginx on this host takes it, with the TLS library nginx
// links (the system's libssl, in its default library context, so with the same
// configuration file and security level), never by a key's type or size alone:
//   1. the pair as key_file.h reads it (KeyPairOfTexts: the first certificate, the
//      key its file loads with the password, the same key), bounded as that is;
//   2. a server context of the library as nginx makes one for the server block: the
//      protocol versions nginx is given (NginxTls: ssl_protocols, nginx's own default
//      without one), its cipher list (ssl_ciphers, or nginx's default), the
//      certificate (SSL_CTX_use_certificate, where the library's security level
//      refuses a key too small: nginx then does not start), the further
//      certificates of the file as its chain (SSL_CTX_add0_chain_cert), the key
//      (SSL_CTX_use_PrivateKey, SSL_CTX_check_private_key);
//   3. a TLS handshake completed in memory (a BIO pair, no socket) between that
//      server and a client of the same library that offers the same protocol
//      versions with the library's defaults otherwise (its groups, signature
//      algorithms and ciphers, as a client such as curl or the openssl tool offers
//      them); the client does not verify the certificate, whose trust is the
//      client's business. A key nginx loads but no offered version can sign with
//      (an EC key on a curve outside the groups clients offer, such as secp256k1 or
//      brainpoolP256r1; a DSA key, with no DH parameters given) fails here, as every
//      handshake with nginx does.
// The handshake takes a few milliseconds: no clock is needed beyond the bound on the
// key's own derivation rounds (key_file.h), which step 1 applies before any
// decryption.
//
// Secrets: the key text is read in place; every key loaded is freed with
// EVP_PKEY_free (wiped). Thread-safe; the calling thread's libcrypto error queue is
// emptied.
#ifndef CORVGUARD_SERVED_PAIR_H_
#define CORVGUARD_SERVED_PAIR_H_

#include <string>
#include <vector>

#include "corvguard/key_file.h"

namespace CorvGuard {

// What nginx is given of TLS in nginx.conf: the words of its first ssl_protocols
// line (up to ";", over further lines as nginx reads them), or nginx's own default
// without one; the argument of its first ssl_ciphers line, or nginx's default
// without one. Lines as corvbase/nginx_conf.h finds directives (comment lines never).
struct NginxTls {
  std::vector<std::string> protocols;
  std::string ciphers;
};
extern const char kNginxDefaultProtocols[];  // "TLSv1 TLSv1.1 TLSv1.2 TLSv1.3"
extern const char kNginxDefaultCiphers[];    // "HIGH:!aNULL:!MD5"
NginxTls NginxTlsOf(const std::vector<std::string>& nginxConfLines);

// How nginx takes a pair (see above).
enum class ServedPairKind {
  kServed,         // a handshake completes
  kNoCertificate,  // the certificate file holds no certificate nginx reads
  kKeyShut,        // no key loads with the password
  kOtherKey,       // a key loads, and it is not the certificate's
  kKeyTooSmall,    // the library's security level refuses the certificate's key
  kNoSignature,    // no offered protocol version can sign with the key's type or curve
  kNotServed,      // the library refuses the certificate, its chain or nginx's TLS
                   // settings otherwise, or the handshake fails otherwise
};

struct ServedPairDetail {
  KeyFileDetail key;  // the key text's rounds (KeyPairOfTexts)
  // kKeyTooSmall, kNoSignature, kNotServed: why, a clause for an operator's line
  // after the files' names ("the certificate's RSA key of 1024 bits ...").
  std::string why;
};

// The pair of texts (as ReadKeyFileText reads the files), the key loaded with
// password as nginx loads it with a line of its password file, served under tls.
// 0 with kind set; -1 (errno as KeyPairOfTexts: EFBIG, kKeyFileTooManyObjects,
// kKeyFileCostlyKey; ENOMEM) when the pair is not judged. Safe on any input.
int ServedPairOfTexts(const std::string& certText, const std::string& keyText, const std::string& password,
                      const NginxTls& tls, ServedPairKind& kind, ServedPairDetail* detail = nullptr);

}  // namespace CorvGuard

#endif  // CORVGUARD_SERVED_PAIR_H_
