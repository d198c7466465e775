// The encrypted-key check against its oracles: the openssl tool given a wrong
// password, and nginx's own check of a configuration that names the key file.
#include "corvguard/key_file.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "corvbase/test_util.h"
#include "corvguard/key_file_test_util.h"

namespace {

// pem with the first DER run from in its body replaced by to (of the same length):
// a key whose parameters libcrypto's writer would never put out. "" when in is
// not there.
std::string PatchedPem(const std::string& pem, const std::string& in, const std::string& to) {
  BIO* read = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::string out;
  if (read != nullptr && PEM_read_bio(read, &name, &header, &data, &length) == 1) {
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    const size_t at = der.find(in);
    BIO* write = BIO_new(BIO_s_mem());
    if (at != std::string::npos && write != nullptr) {
      der.replace(at, in.size(), to);
      if (PEM_write_bio(write, name, header, reinterpret_cast<const unsigned char*>(der.data()),
                        static_cast<long>(der.size())) > 0) {
        char* text = nullptr;
        const long size = BIO_get_mem_data(write, &text);
        out.assign(text, static_cast<size_t>(size));
      }
    }
    BIO_free(write);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(read);
  return out;
}

// Whether nginx's check of a configuration whose key file is key and whose
// password file holds password loads a key from it: its check passes, or fails
// only because the key is not the certificate's.
bool NginxLoadsKey(const std::string& dir, const std::string& cert, const std::string& key,
                   const std::string& password) {
  corvtest::WriteText(dir + "/key.pass", password + "\n");
  const std::string log = dir + "/error.log";
  ::unlink(log.c_str());
  // Every file it opens lies in dir: without access_log nginx opens its built-in
  // log (/var/log/nginx/access.log), which only root and nginx's workers' user may.
  corvtest::WriteText(dir + "/nginx.conf",
                      "pid \"" + dir + "/nginx.pid\";\nevents {}\nhttp {\n  access_log \"" + dir +
                          "/access.log\";\n  server {\n    listen 127.0.0.1:" +
                          std::to_string(corvtest::FreeLoopbackPort()) + " ssl;\n    ssl_certificate \"" + cert +
                          "\";\n    ssl_certificate_key \"" + key + "\";\n    ssl_password_file \"" + dir +
                          "/key.pass\";\n  }\n}\n");
  ExecOptions options;
  options.discardStdout = true;
  options.discardStderr = true;
  options.timeout = std::chrono::minutes(2);
  const int code = CSystemExec::Exec(
      {corvtest::SystemProgram("nginx"), "-t", "-q", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", log}, options);
  const std::string said = corvtest::ReadText(log);
  // Anything else that fails the check fails the row, rather than passing for a key.
  EXPECT_TRUE(code == 0 || said.find("key values mismatch") != std::string::npos ||
              said.find("PEM_read_bio_PrivateKey() failed") != std::string::npos)
      << said;
  return code == 0 || said.find("key values mismatch") != std::string::npos;
}

// Every kind of key file, as the check, the openssl tool and nginx read it: where
// the tool opens the file with a wrong password or the empty one, or nginx loads a
// key from it with one of them, the check says "not encrypted"; where the check
// says "encrypted", neither opens anything without the password, and both open it
// with the password (but for the row that only the password could tell holds no
// key); where it says "no key", nginx loads nothing whatever the password.
TEST(KeyFileCheckTest, EncryptedOnlyWhereNoKeyOpensWithoutThePassword) {
  corvtest::TempDir dir;
  const std::string source = dir.Sub("source.pem");
  ASSERT_EQ(0, keytest::Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", source}));
  const std::string cert = dir.Sub("source.crt");
  ASSERT_EQ(0, keytest::Openssl(
                   {"req", "-x509", "-new", "-key", source, "-subj", "/CN=localhost", "-days", "2", "-out", cert}));
  const std::vector<keytest::KeyText> rows = keytest::KeyTexts(dir.path(), source, "");
  ASSERT_FALSE(rows.empty());
  const std::string key = dir.Sub("server.key");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    corvtest::WriteText(key, row.text);
    CorvGuard::KeyFileKind kind = CorvGuard::KeyFileKind::kMissing;
    CorvGuard::KeyFileDetail detail;
    EXPECT_EQ(0, CorvGuard::KeyFileKindAt(key, kind, &detail));
    EXPECT_EQ(row.kind, kind);
    EXPECT_EQ(row.emptyPassword, detail.emptyPassword);
    EXPECT_EQ(row.legacyCipher, detail.legacyCipher);
    const int encrypted = CorvGuard::IsEncryptedKeyFile(key);
    EXPECT_EQ(row.encrypted, encrypted);
    EXPECT_EQ(row.encrypted, CorvGuard::IsEncryptedKeyText(row.text));
    const bool toolOpens = keytest::OpensWith(key, keytest::kWrongPassword) == 0;
    const bool nginxLoads = NginxLoadsKey(dir.path(), cert, key, keytest::kWrongPassword);
    const bool toolOpensEmpty = keytest::OpensWith(key, "") == 0;
    const bool nginxLoadsEmpty = NginxLoadsKey(dir.path(), cert, key, "");
    SCOPED_TRACE(std::string("openssl ") + (toolOpens ? "opens" : "does not open") + " it and nginx " +
                 (nginxLoads ? "loads" : "does not load") + " it with a wrong password; with the empty one, openssl " +
                 (toolOpensEmpty ? "opens" : "does not open") + " it and nginx " +
                 (nginxLoadsEmpty ? "loads" : "does not load") + " it");
    const bool opensWithout = toolOpens || nginxLoads || toolOpensEmpty || nginxLoadsEmpty;
    if (opensWithout) {
      EXPECT_EQ(0, encrypted);
    }
    if (row.kind == CorvGuard::KeyFileKind::kPlain) {
      EXPECT_TRUE(opensWithout);
    }
    if (encrypted == 1) {
      EXPECT_FALSE(opensWithout);
      EXPECT_EQ(row.opens, keytest::OpensWith(key, row.password) == 0);
      EXPECT_EQ(row.opens, NginxLoadsKey(dir.path(), cert, key, row.password));
    }
    if (row.kind == CorvGuard::KeyFileKind::kNoKey) {
      EXPECT_FALSE(nginxLoads || nginxLoadsEmpty || NginxLoadsKey(dir.path(), cert, key, row.password));
    }
    if (row.legacyCipher) {
      // A key all the same: the tool opens it with the legacy provider loaded.
      const auto legacyOpens = [&](const std::string& password) {
        return keytest::Openssl({"pkey", "-provider", "legacy", "-provider", "default", "-in", key, "-passin",
                                 "stdin", "-noout"},
                                password + "\n") == 0;
      };
      EXPECT_TRUE(legacyOpens(row.password) || legacyOpens(""));
    }
  }
}

// What is no key file is refused, without waiting on it and without reading more
// than a key file's bound; a text past the bound of PEM objects or key derivation
// rounds is refused with an error of its own, before any round is run. The rounds
// a text asks for are its keys' own counts (PBES2's PBKDF2 iterations, PKCS#12's
// iterations), said beside the bound in the same terms.
TEST(KeyFileCheckTest, WhatIsNoKeyFileIsRefusedWithoutWaiting) {
  corvtest::TempDir dir;
  const std::string key = dir.Sub("server.key");
  const std::string input = std::string(keytest::kPassword) + "\n";
  ASSERT_EQ(0, keytest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
                                 "-pass", "stdin", "-out", key},
                                input));
  const std::string encrypted = corvtest::ReadText(key);
  const std::string cert = dir.Sub("server.crt");
  ASSERT_EQ(0, keytest::Openssl({"req", "-x509", "-new", "-key", key, "-passin", "stdin", "-subj", "/CN=localhost",
                                 "-days", "2", "-out", cert},
                                input));
  std::string certs;
  for (int i = 1; i < CorvGuard::kMaxKeyFileObjects; ++i) certs += corvtest::ReadText(cert);
  // The key re-encrypted asking for rounds around the bound: the empty password
  // is tried up to it.
  const auto reEncrypted = [&](const std::vector<std::string>& how, const std::string& passout) {
    std::vector<std::string> args = {"pkcs8", "-topk8", "-in", key, "-passin", "stdin", "-passout", passout};
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.end(), {"-out", dir.Sub("rounds.pem")});
    EXPECT_EQ(0, keytest::Openssl(args, input + keytest::kPassword + "\n"));
    return corvtest::ReadText(dir.Sub("rounds.pem"));
  };
  const unsigned long long bound = CorvGuard::kMaxKeyDerivationRounds;
  const std::string pastBound = reEncrypted({"-v2", "aes-256-cbc", "-iter", std::to_string(bound + 1)}, "stdin");
  const std::string atBound = reEncrypted({"-v2", "aes-256-cbc", "-iter", std::to_string(bound)}, "pass:");
  // PKCS#12's PBE (what "-v1" writes), whose count libcrypto runs for key and IV.
  const std::string pkcs12Past = reEncrypted({"-v1", "PBE-SHA1-3DES", "-iter", std::to_string(bound + 1)}, "stdin");
  const std::string pkcs12At = reEncrypted({"-v1", "PBE-SHA1-3DES", "-iter", std::to_string(bound)}, "pass:");
  // scrypt's cost: 2 * N * r * p rounds.
  const std::string scryptPast = reEncrypted({"-scrypt", "-scrypt_N", "16384", "-scrypt_r", "8", "-scrypt_p", "16"},
                                             "stdin");
  // PBKDF2's count of 2048 (INTEGER 0x0800) made negative (0xF800): libcrypto reads
  // it into an int, and may run 2^31 - 1 rounds for such a count.
  const std::string negative = PatchedPem(reEncrypted({"-v2", "aes-256-cbc", "-iter", "2048"}, "stdin"),
                                          std::string("\x02\x02\x08\x00", 4), std::string("\x02\x02\xF8\x00", 4));
  ASSERT_NE("", negative);
  // The same count of 2048 written as a count of 8 with a leading zero byte
  // (0x0008), which DER forbids: libcrypto does not decode it, so no password
  // decrypts the key.
  const std::string nonMinimal = PatchedPem(reEncrypted({"-v2", "aes-256-cbc", "-iter", "2048"}, "stdin"),
                                            std::string("\x02\x02\x08\x00", 4), std::string("\x02\x02\x00\x08", 4));
  ASSERT_NE("", nonMinimal);
  corvtest::WriteText(dir.Sub("nonminimal.pem"), nonMinimal);
  EXPECT_NE(0, keytest::OpensWith(dir.Sub("nonminimal.pem"), keytest::kPassword));
  enum Kind { kText, kMissing, kFolder, kFifo, kSparse, kDangling, kLoop };
  using CorvGuard::KeyFileKind;
  const struct {
    const char* name;
    Kind kind;
    std::string text;
    int result;
    int error;         // errno with -1
    KeyFileKind what;  // else, what the file holds
    unsigned long long rounds = 0;  // kText: the rounds it asks for
  } cases[] = {
      {"not there", kMissing, "", 0, 0, KeyFileKind::kMissing},
      {"a symbolic link that leads nowhere", kDangling, "", 0, 0, KeyFileKind::kMissing},
      {"a loop of symbolic links", kLoop, "", -1, ELOOP, KeyFileKind::kMissing},
      {"a folder", kFolder, "", -1, EISDIR, KeyFileKind::kMissing},
      {"a FIFO", kFifo, "", -1, EINVAL, KeyFileKind::kMissing},
      {"a file larger than a key", kSparse, "", -1, EFBIG, KeyFileKind::kMissing},
      {"as many objects as a key file may hold", kText, certs + encrypted, 1, 0, KeyFileKind::kEncrypted, 2048},
      {"one object more", kText, certs + encrypted + encrypted, -1, CorvGuard::kKeyFileTooManyObjects,
       KeyFileKind::kMissing},
      {"a key asking for one PBKDF2 round more than the bound", kText, pastBound, -1, CorvGuard::kKeyFileCostlyKey,
       KeyFileKind::kMissing, bound + 1},
      {"a key under the empty password asking for as many rounds as the bound", kText, atBound, 0, 0,
       KeyFileKind::kPlain, bound},
      {"a PKCS#12 key asking for one round more than the bound", kText, pkcs12Past, -1, CorvGuard::kKeyFileCostlyKey,
       KeyFileKind::kMissing, bound + 1},
      {"a PKCS#12 key under the empty password asking for as many rounds as the bound", kText, pkcs12At, 0, 0,
       KeyFileKind::kPlain, bound},
      {"a key asking for more scrypt rounds than the bound", kText, scryptPast, -1, CorvGuard::kKeyFileCostlyKey,
       KeyFileKind::kMissing, 2ull * 16384 * 8 * 16},
      {"past the bound only with both keys", kText, atBound + atBound, -1, CorvGuard::kKeyFileCostlyKey,
       KeyFileKind::kMissing, 2 * bound},
      {"a key asking for a negative count of rounds", kText, negative, -1, CorvGuard::kKeyFileCostlyKey,
       KeyFileKind::kMissing, ULLONG_MAX},
      {"a key whose iteration count is encoded non-minimally", kText, nonMinimal, 0, 0, KeyFileKind::kNoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub(std::string("case-") + std::to_string(static_cast<int>(&c - cases)));
    switch (c.kind) {
      case kText:
        corvtest::WriteText(path, c.text);
        break;
      case kMissing:
        break;
      case kFolder:
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        break;
      case kFifo:
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        break;
      case kSparse:
        corvtest::WriteText(path, "");
        ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(CorvGuard::kMaxKeyFileBytes) + 1));
        break;
      case kDangling:
        ASSERT_EQ(0, ::symlink("nowhere.key", path.c_str()));
        break;
      case kLoop:
        ASSERT_EQ(0, ::symlink(path.c_str(), path.c_str()));
        break;
    }
    errno = 0;
    EXPECT_EQ(c.result, CorvGuard::IsEncryptedKeyFile(path));
    if (c.result < 0) {
      EXPECT_EQ(c.error, errno);
    }
    KeyFileKind kind = KeyFileKind::kMissing;
    CorvGuard::KeyFileDetail detail;
    errno = 0;
    EXPECT_EQ(c.result < 0 ? -1 : 0, CorvGuard::KeyFileKindAt(path, kind, &detail));
    if (c.result < 0) {
      EXPECT_EQ(c.error, errno);
    } else {
      EXPECT_EQ(c.what, kind);
    }
    if (c.kind == kText) {
      EXPECT_EQ(c.rounds, detail.rounds);
    }
    if (c.error == CorvGuard::kKeyFileCostlyKey) {
      // The file's own count and the bound, in the same terms.
      const std::string asked = c.rounds == ULLONG_MAX ? "asks for more key derivation rounds than can be counted, past"
                                                       : "asks for " + std::to_string(c.rounds) +
                                                             " key derivation rounds, more than";
      EXPECT_EQ(asked + " the 2000000 a key file may ask for (a key of openssl's default asks for 2048)",
                CorvGuard::KeyFileErrorText(errno, detail));
    }
    if (c.kind == kText) {
      EXPECT_EQ(c.result, CorvGuard::IsEncryptedKeyText(c.text));
    }
  }
  EXPECT_EQ(-1, CorvGuard::IsEncryptedKeyText(std::string(CorvGuard::kMaxKeyFileBytes + 1, '\n')));
}

}  // namespace

// The pair as nginx takes it, against the openssl tool's public keys of the
// certificate and of the key opened with the password: the check matches the pair
// exactly where both are the same; a key of another type (Ed25519 beside an RSA
// certificate, which nginx takes without a word and then fails every handshake) is
// another key; a key the password does not open, or a file with no certificate,
// is said as such; a key asking for more rounds than the check takes, or a file
// that is no file, is not judged.
TEST(KeyFileCheckTest, KeyPairIsDecidedAsNginxTakesIt) {
  corvtest::TempDir dir;
  const std::string input = std::string(keytest::kPassword) + "\n";
  const auto key = [&](const char* name, const std::vector<std::string>& args, const std::string& in = "") {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-out", dir.Sub(name)});
    EXPECT_EQ(0, keytest::Openssl(all, in)) << name;
    return dir.Sub(name);
  };
  const std::string rsa = key("rsa.pem", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  const std::string cert = key("rsa.crt", {"req", "-x509", "-new", "-key", rsa, "-subj", "/CN=localhost", "-days", "2"});
  const std::string encrypted = key("enc.pem", {"pkey", "-in", rsa, "-aes256", "-passout", "stdin"}, input);
  const std::string empty =
      key("empty.pem", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", rsa, "-passout", "pass:"});
  const std::string otherRsa =
      key("other.pem", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  const std::string ed25519 = key("ed.pem", {"genpkey", "-algorithm", "ED25519"});
  const std::string ec = key("ec.pem", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const std::string ecCert = key("ec.crt", {"req", "-x509", "-new", "-key", ec, "-subj", "/CN=localhost", "-days", "2"});
  const std::string costly = key("costly.pem", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter",
                                                std::to_string(CorvGuard::kMaxKeyDerivationRounds + 1), "-in", rsa,
                                                "-passout", "stdin"},
                                 input);
  const std::string folder = dir.Sub("folder");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  using CorvGuard::KeyPairKind;
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string password;
    int result;
    int error;  // errno with -1
    KeyPairKind pair;
  } cases[] = {
      {"the certificate's key, plain", cert, rsa, "", 0, 0, KeyPairKind::kMatches},
      {"the certificate's key, encrypted, with its password", cert, encrypted, keytest::kPassword, 0, 0,
       KeyPairKind::kMatches},
      {"the certificate's key under the empty password", cert, empty, "", 0, 0, KeyPairKind::kMatches},
      {"an EC certificate and its key", ecCert, ec, "", 0, 0, KeyPairKind::kMatches},
      {"another RSA key", cert, otherRsa, "", 0, 0, KeyPairKind::kOtherKey},
      {"an Ed25519 key beside an RSA certificate", cert, ed25519, "", 0, 0, KeyPairKind::kOtherKey},
      {"an RSA key beside an EC certificate", ecCert, rsa, "", 0, 0, KeyPairKind::kOtherKey},
      {"the certificate's key with a wrong password", cert, encrypted, keytest::kWrongPassword, 0, 0,
       KeyPairKind::kKeyShut},
      {"no certificate in the certificate file", rsa, rsa, "", 0, 0, KeyPairKind::kNoCertificate},
      {"a key asking for more rounds than the check takes", cert, costly, keytest::kPassword, -1,
       CorvGuard::kKeyFileCostlyKey, KeyPairKind::kMatches},
      {"a certificate file that is not there", dir.Sub("missing.crt"), rsa, "", -1, ENOENT, KeyPairKind::kMatches},
      {"a key file that is a folder", cert, folder, "", -1, EISDIR, KeyPairKind::kMatches},
  };
  // The tool's public key of a certificate or of a key opened with a password.
  const auto publicKey = [&](const std::vector<std::string>& args, const std::string& in) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-out", dir.Sub("public.pem")});
    ::unlink(dir.Sub("public.pem").c_str());
    return keytest::Openssl(all, in) == 0 ? corvtest::ReadText(dir.Sub("public.pem")) : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPairKind pair = KeyPairKind::kMatches;
    errno = 0;
    std::string certText;
    std::string keyText;
    EXPECT_EQ(c.result, CorvGuard::ReadKeyFileText(c.cert, certText) == 0 &&
                                CorvGuard::ReadKeyFileText(c.key, keyText) == 0
                            ? CorvGuard::KeyPairOfTexts(certText, keyText, c.password, pair)
                            : -1);
    if (c.result < 0) {
      EXPECT_EQ(c.error, errno);
      continue;
    }
    EXPECT_EQ(c.pair, pair);
    const std::string certPublic = publicKey({"x509", "-in", c.cert, "-pubkey", "-noout"}, "");
    const std::string keyPublic = publicKey({"pkey", "-in", c.key, "-passin", "stdin", "-pubout"}, c.password + "\n");
    EXPECT_EQ(c.pair == KeyPairKind::kMatches, !certPublic.empty() && certPublic == keyPublic);
    EXPECT_EQ(c.pair == KeyPairKind::kKeyShut, keyPublic.empty());
    EXPECT_EQ(c.pair == KeyPairKind::kNoCertificate, certPublic.empty());
  }
}
