#include "corvguard/served_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "corvbase/nginx_conf.h"

namespace CorvGuard {

const char kNginxDefaultProtocols[] = "TLSv1 TLSv1.1 TLSv1.2 TLSv1.3";
const char kNginxDefaultCiphers[] = "HIGH:!aNULL:!MD5";

namespace {

const char kProtocolsDirective[] = "ssl_protocols";
const char kCiphersDirective[] = "ssl_ciphers";

// The turns of the in-memory handshake: a TLS 1.2 or 1.3 handshake takes two to
// four; one that takes more has stalled.
const int kHandshakeTurns = 32;

// The protocol versions nginx knows in ssl_protocols, with the option that leaves
// each out of a context (nginx sets it for every version not named).
const struct {
  const char* word;
  uint64_t without;
} kProtocols[] = {
    {"SSLv3", SSL_OP_NO_SSLv3},     {"TLSv1", SSL_OP_NO_TLSv1},     {"TLSv1.1", SSL_OP_NO_TLSv1_1},
    {"TLSv1.2", SSL_OP_NO_TLSv1_2}, {"TLSv1.3", SSL_OP_NO_TLSv1_3},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string::size_type at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    std::string::size_type end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The words of the directive's line after its name, up to ";" (a "#" ends a line's
// words), over further lines until one holds the ";". false when there is no line.
bool DirectiveWords(const std::vector<std::string>& lines, const char* directive, std::vector<std::string>& words) {
  const int index = FindNginxDirectiveLine(lines, directive);
  if (index < 0) return false;
  words.clear();
  std::string::size_type from = NginxDirectiveEnd(lines[static_cast<size_t>(index)], directive);
  for (size_t i = static_cast<size_t>(index); i < lines.size(); ++i, from = 0) {
    std::string text = lines[i].substr(from);
    text = text.substr(0, text.find('#'));
    const std::string::size_type semicolon = text.find(';');
    for (const std::string& word : Words(text.substr(0, semicolon))) words.push_back(word);
    if (semicolon != std::string::npos) break;
  }
  return true;
}

// The options that leave out of a context every version nginx is not given.
uint64_t WithoutOthers(const std::vector<std::string>& protocols) {
  uint64_t without = 0;
  for (const auto& protocol : kProtocols) {
    bool named = false;
    for (const std::string& word : protocols) named = named || word == protocol.word;
    if (!named) without |= protocol.without;
  }
  return without;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The library's reason for the first error queued ("ee key too small"); "" for none.
std::string QueuedReason(unsigned long* code = nullptr) {
  const unsigned long error = ERR_peek_error();
  if (code != nullptr) *code = error;
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return reason != nullptr ? reason : (error != 0 ? "error " + std::to_string(ERR_GET_REASON(error)) : "");
}

// A public key in an operator's words, after "the certificate's": "RSA key of 1024
// bits", "EC key on curve secp256k1", "ED25519 key".
std::string KeyWords(const EVP_PKEY* key) {
  if (key == nullptr) return "key";
  const char* type = EVP_PKEY_get0_type_name(key);
  const std::string name = type != nullptr ? type : "unknown";
  char group[80] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), &length) == 1 && length > 0 && length < sizeof(group)) {
    return name + " key on curve " + std::string(group, length);
  }
  if (name == "RSA" || name == "RSA-PSS" || name == "DSA") {
    return name + " key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
  }
  return name + " key";
}

// The least security bits a key must give at a security level of the library, and
// the smallest RSA and EC keys that give them.
struct LevelBound {
  int securityBits;
  int rsaBits;
  int ecBits;
};
LevelBound BoundOfLevel(int level) {
  static const LevelBound kBounds[] = {{0, 0, 0}, {80, 1024, 160}, {112, 2048, 224}, {128, 3072, 256},
                                       {192, 7680, 384}, {256, 15360, 512}};
  const int last = static_cast<int>(sizeof(kBounds) / sizeof(kBounds[0])) - 1;
  return kBounds[level < 0 ? 0 : (level > last ? last : level)];
}

// A password callback that hands over the text it is given (a std::string), as
// nginx hands over a line of its password file.
int GivePassword(char* buf, int size, int /*rwflag*/, void* password) {
  const std::string& text = *static_cast<const std::string*>(password);
  if (size < 0 || text.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, text.data(), text.size());
  return static_cast<int>(text.size());
}
int RefusePassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*unused*/) { return -1; }

// The outcome of the library's steps below: kind and, where it is not served, why.
struct Verdict {
  ServedPairKind kind = ServedPairKind::kServed;
  std::string why;
};

// The server context of nginx's server block, the pair in it. Its verdict is
// kServed when the library took everything.
class CServerContext {
 public:
  explicit CServerContext(const NginxTls& tls) : m_ctx(SSL_CTX_new(TLS_server_method())) {
    if (m_ctx == nullptr) return;
    SSL_CTX_set_options(m_ctx, WithoutOthers(tls.protocols));
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(m_ctx, tls.ciphers.c_str()) != 1) {
      m_verdict = {ServedPairKind::kNotServed, "the TLS library nginx uses takes no cipher of nginx's ssl_ciphers \"" +
                                                   tls.ciphers + "\" (" + QueuedReason() + "): nginx would not start"};
    }
  }
  ~CServerContext() { SSL_CTX_free(m_ctx); }
  CServerContext(const CServerContext&) = delete;
  CServerContext& operator=(const CServerContext&) = delete;

  SSL_CTX* Get() const { return m_ctx; }
  const Verdict& Result() const { return m_verdict; }

  // The certificate file's certificates, as nginx loads them: the first as the
  // server's, every further one as its chain.
  void UseCertificates(const std::string& certText) {
    if (m_verdict.kind != ServedPairKind::kServed) return;
    BIO* bio = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509_AUX(bio, nullptr, RefusePassword, nullptr) : nullptr;
    ERR_clear_error();
    if (cert != nullptr && SSL_CTX_use_certificate(m_ctx, cert) != 1) {
      unsigned long code = 0;
      const std::string reason = QueuedReason(&code);
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_EE_KEY_TOO_SMALL) {
        m_verdict = {ServedPairKind::kKeyTooSmall, TooSmall(X509_get0_pubkey(cert))};
      } else {
        m_verdict = {ServedPairKind::kNotServed,
                     "the TLS library nginx uses refuses the certificate (" + reason + "): nginx would not start"};
      }
    }
    X509_free(cert);
    for (int at = 2; bio != nullptr && m_verdict.kind == ServedPairKind::kServed; ++at) {
      ERR_clear_error();
      X509* chained = PEM_read_bio_X509(bio, nullptr, RefusePassword, nullptr);
      if (chained == nullptr) break;  // the end of the file, or what nginx would stop at too
      if (SSL_CTX_add0_chain_cert(m_ctx, chained) != 1) {
        X509_free(chained);
        m_verdict = {ServedPairKind::kNotServed, "the TLS library nginx uses refuses certificate " +
                                                     std::to_string(at) + " of the certificate file, of its chain (" +
                                                     QueuedReason() + "): nginx would not start"};
      }
    }
    ERR_clear_error();
    BIO_free(bio);
  }

  // The key, loaded with password.
  void UseKey(const std::string& keyText, const std::string& password) {
    if (m_verdict.kind != ServedPairKind::kServed) return;
    BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, GivePassword,
                                                             const_cast<std::string*>(&password))
                                   : nullptr;
    ERR_clear_error();
    if (key == nullptr) {
      m_verdict = {ServedPairKind::kKeyShut, ""};
    } else if (SSL_CTX_use_PrivateKey(m_ctx, key) != 1 || SSL_CTX_check_private_key(m_ctx) != 1) {
      m_verdict = {ServedPairKind::kNotServed, "the TLS library nginx uses refuses the key (" + QueuedReason() +
                                                   "): nginx would not start"};
    }
    ERR_clear_error();
    EVP_PKEY_free(key);
    BIO_free(bio);
  }

 private:
  // Why the certificate's key is too small at the context's security level.
  std::string TooSmall(const EVP_PKEY* key) const {
    const int level = SSL_CTX_get_security_level(m_ctx);
    const LevelBound bound = BoundOfLevel(level);
    return "the certificate's " + KeyWords(key) + " (" +
           std::to_string(EVP_PKEY_get_security_bits(key)) +
           " security bits) is too small for security level " + std::to_string(level) +
           " of the TLS library nginx uses, which takes keys of " + std::to_string(bound.securityBits) +
           " security bits at least (an RSA key of " + std::to_string(bound.rsaBits) + " bits, an EC key of " +
           std::to_string(bound.ecBits) + " bits): nginx would not start";
  }

  SSL_CTX* m_ctx;
  Verdict m_verdict;
};

// One side's step of the handshake: 1 done, 0 waiting for the other side, -1
// failed (reason set from the queue).
int Step(SSL* ssl, unsigned long& code, std::string& reason) {
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl);
  if (ret == 1) return 1;
  const int error = SSL_get_error(ssl, ret);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  reason = QueuedReason(&code);
  if (reason.empty()) reason = "the handshake ended";
  ERR_clear_error();
  return -1;
}

// A handshake in memory between server (nginx's context) and a client of the same
// library offering the same versions. kServed, or why not.
Verdict Handshake(SSL_CTX* serverCtx, const NginxTls& tls, const std::string& protocols, const EVP_PKEY* certKey) {
  Verdict verdict;
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  if (clientCtx != nullptr) SSL_CTX_set_options(clientCtx, WithoutOthers(tls.protocols));
  SSL* client = clientCtx != nullptr ? SSL_new(clientCtx) : nullptr;
  SSL* server = SSL_new(serverCtx);
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  if (client == nullptr || server == nullptr || BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) != 1) {
    verdict = {ServedPairKind::kNotServed, "the TLS library had no memory for a handshake"};
  } else {
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    int clientDone = 0;
    int serverDone = 0;
    unsigned long code = 0;
    std::string reason = "the handshake did not end";
    for (int turn = 0; turn < kHandshakeTurns && clientDone >= 0 && serverDone >= 0; ++turn) {
      // The sides take turns; the first to fail says why (the server, where the pair serves no offer).
      if (clientDone == 0) clientDone = Step(client, code, reason);
      if (clientDone >= 0 && serverDone == 0) serverDone = Step(server, code, reason);
      if (clientDone == 1 && serverDone == 1) break;
    }
    if (clientDone != 1 || serverDone != 1) {
      const int why = ERR_GET_LIB(code) == ERR_LIB_SSL ? ERR_GET_REASON(code) : 0;
      if (why == SSL_R_NO_SHARED_CIPHER || why == SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM ||
          why == SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS) {
        verdict = {ServedPairKind::kNoSignature,
                   "no TLS version nginx offers (" + protocols + ") can sign with the certificate's " +
                       KeyWords(certKey) + " for a client of its TLS library (which says \"" + reason +
                       "\"): every handshake would fail"};
      } else {
        verdict = {ServedPairKind::kNotServed, "no TLS handshake with the pair completes under the TLS versions "
                                               "nginx offers (" + protocols + "): the TLS library says \"" +
                                                   reason + "\": every handshake would fail"};
      }
    }
  }
  // The BIOs went to the SSL objects (SSL_set_bio), or were never made.
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientCtx);
  ERR_clear_error();
  return verdict;
}

}  // namespace

NginxTls NginxTlsOf(const std::vector<std::string>& nginxConfLines) {
  NginxTls tls;
  if (!DirectiveWords(nginxConfLines, kProtocolsDirective, tls.protocols)) {
    tls.protocols = Words(kNginxDefaultProtocols);
  }
  if (!NginxDirectiveArgument(nginxConfLines, kCiphersDirective, tls.ciphers)) tls.ciphers = kNginxDefaultCiphers;
  return tls;
}

int ServedPairOfTexts(const std::string& certText, const std::string& keyText, const std::string& password,
                      const NginxTls& tls, ServedPairKind& kind, ServedPairDetail* detail) {
  ServedPairDetail unused;
  ServedPairDetail& found = detail != nullptr ? *detail : unused;
  found = ServedPairDetail();
  KeyPairKind pair = KeyPairKind::kKeyShut;
  if (KeyPairOfTexts(certText, keyText, password, pair, &found.key) != 0) return -1;
  switch (pair) {
    case KeyPairKind::kNoCertificate:
      kind = ServedPairKind::kNoCertificate;
      return 0;
    case KeyPairKind::kKeyShut:
      kind = ServedPairKind::kKeyShut;
      return 0;
    case KeyPairKind::kOtherKey:
      kind = ServedPairKind::kOtherKey;
      return 0;
    case KeyPairKind::kMatches:
      break;
  }
  const std::string protocols = Joined(tls.protocols);
  CServerContext server(tls);
  if (server.Get() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  server.UseCertificates(certText);
  server.UseKey(keyText, password);
  Verdict verdict = server.Result();
  if (verdict.kind == ServedPairKind::kServed) {
    X509* cert = SSL_CTX_get0_certificate(server.Get());
    verdict = Handshake(server.Get(), tls, protocols, cert != nullptr ? X509_get0_pubkey(cert) : nullptr);
  }
  kind = verdict.kind;
  found.why = verdict.why;
  ERR_clear_error();
  return 0;
}

}  // namespace CorvGuard
