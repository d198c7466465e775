// The encrypted-key check against its oracles: the openssl tool given a wrong
// password, and nginx's own check of a configuration that names the key file.
#include "corvguard/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "corvbase/test_util.h"
#include "corvguard/key_file_test_util.h"

namespace {

// Whether nginx's check of a configuration whose key file is key and whose
// password file holds password loads a key from it: its check passes, or fails
// only because the key is not the certificate's.
bool NginxLoadsKey(const std::string& dir, const std::string& cert, const std::string& key,
                   const std::string& password) {
  corvtest::WriteText(dir + "/key.pass", password + "\n");
  const std::string log = dir + "/error.log";
  ::unlink(log.c_str());
  corvtest::WriteText(dir + "/nginx.conf",
                      "pid \"" + dir + "/nginx.pid\";\nevents {}\nhttp {\n  server {\n    listen 127.0.0.1:" +
                          std::to_string(corvtest::FreeLoopbackPort()) + " ssl;\n    ssl_certificate \"" + cert +
                          "\";\n    ssl_certificate_key \"" + key + "\";\n    ssl_password_file \"" + dir +
                          "/key.pass\";\n  }\n}\n");
  ExecOptions options;
  options.discardStdout = true;
  options.discardStderr = true;
  options.timeout = std::chrono::minutes(2);
  const int code = CSystemExec::Exec({"nginx", "-t", "-q", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", log},
                                     options);
  const std::string said = corvtest::ReadText(log);
  // Anything else that fails the check fails the row, rather than passing for a key.
  EXPECT_TRUE(code == 0 || said.find("key values mismatch") != std::string::npos ||
              said.find("PEM_read_bio_PrivateKey() failed") != std::string::npos)
      << said;
  return code == 0 || said.find("key values mismatch") != std::string::npos;
}

// Every kind of key file, as the check, the openssl tool and nginx read it: where
// the tool opens the file with a wrong password, or nginx loads a key from it with
// one, the check says "not encrypted"; where the check says "encrypted", neither
// opens anything without the password.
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
    const int encrypted = CorvGuard::IsEncryptedKeyFile(key);
    EXPECT_EQ(row.encrypted, encrypted);
    EXPECT_EQ(row.encrypted, CorvGuard::IsEncryptedKeyText(row.text));
    const bool toolOpens = keytest::OpensWith(key, keytest::kWrongPassword) == 0;
    const bool nginxLoads = NginxLoadsKey(dir.path(), cert, key, keytest::kWrongPassword);
    SCOPED_TRACE(std::string("openssl ") + (toolOpens ? "opens" : "does not open") + " it and nginx " +
                 (nginxLoads ? "loads" : "does not load") + " it with a wrong password");
    if (toolOpens || nginxLoads) {
      EXPECT_EQ(0, encrypted);
    }
    if (encrypted == 1) {
      EXPECT_FALSE(toolOpens);
      EXPECT_FALSE(nginxLoads);
    }
  }
}

// What is no key file is refused, without waiting on it and without reading more
// than a key file's bound.
TEST(KeyFileCheckTest, WhatIsNoKeyFileIsRefusedWithoutWaiting) {
  corvtest::TempDir dir;
  const std::string key = dir.Sub("server.key");
  ASSERT_EQ(0, keytest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
                                 "-pass", "stdin", "-out", key},
                                std::string(keytest::kPassword) + "\n"));
  const std::string encrypted = corvtest::ReadText(key);
  const std::string cert = dir.Sub("server.crt");
  ASSERT_EQ(0, keytest::Openssl({"req", "-x509", "-new", "-key", key, "-passin", "stdin", "-subj", "/CN=localhost",
                                 "-days", "2", "-out", cert},
                                std::string(keytest::kPassword) + "\n"));
  std::string certs;
  for (int i = 1; i < CorvGuard::kMaxKeyFileObjects; ++i) certs += corvtest::ReadText(cert);
  enum Kind { kText, kMissing, kFolder, kFifo, kSparse };
  const struct {
    const char* name;
    Kind kind;
    std::string text;
    int result;
    int error;  // errno with -1
  } cases[] = {
      {"not there", kMissing, "", 0, 0},
      {"a folder", kFolder, "", -1, EISDIR},
      {"a FIFO", kFifo, "", -1, EINVAL},
      {"a file larger than a key", kSparse, "", -1, EFBIG},
      {"as many objects as a key file may hold", kText, certs + encrypted, 1, 0},
      {"one object more", kText, certs + encrypted + encrypted, -1, EFBIG},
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
    }
    errno = 0;
    EXPECT_EQ(c.result, CorvGuard::IsEncryptedKeyFile(path));
    if (c.result < 0) {
      EXPECT_EQ(c.error, errno);
    }
    if (c.kind == kText) {
      EXPECT_EQ(c.result, CorvGuard::IsEncryptedKeyText(c.text));
    }
  }
  EXPECT_EQ(-1, CorvGuard::IsEncryptedKeyText(std::string(CorvGuard::kMaxKeyFileBytes + 1, '\n')));
}

}  // namespace
