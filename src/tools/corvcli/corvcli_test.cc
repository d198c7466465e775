// corvcli's commands and readers called in the test's own process, where the
// random source and the network interfaces are driven by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/fake_systemctl.h"
#include "corvbase/nginx_conf.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/guard_test_util.h"
#include "corvguard/key_file.h"
#include "corvguard/key_file_test_util.h"
#include "corvguard/password.h"
#include "corvguard/vlt_domain.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "tools/corvcli/changeip.h"
#include "tools/corvcli/chgcrtpwd.h"
#include "tools/corvcli/chgngxpwd.h"
#include "tools/corvcli/cli_text.h"
#include "tools/corvcli/corvcli.h"
#include "tools/corvcli/key_change.h"
#include "tools/corvcli/regextmk.h"
#include "tools/corvcli/showstatus.h"

namespace {

using CorvCli::NumberText;

TEST(CliTextTest, NumbersAsStoiReadsThem) {
  const struct {
    const char* text;
    NumberText result;
    int value;
  } cases[] = {
      {"0", NumberText::kNumber, 0},
      {"256", NumberText::kNumber, 256},
      {"  \t\n+17", NumberText::kNumber, 17},
      {"-1", NumberText::kNumber, -1},
      {"12ab", NumberText::kNumber, 12},    // the leading digits
      {"7 8", NumberText::kNumber, 7},
      {"007", NumberText::kNumber, 7},
      {"2147483647", NumberText::kNumber, INT_MAX},
      {"-2147483648", NumberText::kNumber, INT_MIN},
      {"2147483648", NumberText::kOutOfRange, 0},
      {"-2147483649", NumberText::kOutOfRange, 0},
      {"99999999999", NumberText::kOutOfRange, 0},
      {"000000000000000000000000000001", NumberText::kNumber, 1},  // long, yet in range
      {"99999999999999999999999999999999999999", NumberText::kOutOfRange, 0},
      {"", NumberText::kNotNumber, 0},
      {"abc", NumberText::kNotNumber, 0},
      {"+", NumberText::kNotNumber, 0},
      {"- 1", NumberText::kNotNumber, 0},
      {"+-1", NumberText::kNotNumber, 0},
      {"0x10", NumberText::kNumber, 0},
      {".5", NumberText::kNotNumber, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int value = 12345;
    EXPECT_EQ(c.result, CorvCli::ParseIntText(c.text, value));
    EXPECT_EQ(c.result == NumberText::kNumber ? c.value : 12345, value);
  }
}

TEST(CliTextTest, ListenLineKeepsPortAndParameters) {
  const std::string eight(8, ' ');
  const struct {
    const char* name;
    std::string line;
    const char* ip;
    bool ok;
    std::string out;
  } cases[] = {
      {"blanks after the word", eight + "listen       10.0.0.5:443 ssl;", "10.0.0.9", true, eight + "listen 10.0.0.9:443 ssl;"},
      {"IPv6 address gets brackets", "    listen 127.0.0.1:8443 ssl;", "fd00::2", true, eight + "listen [fd00::2]:8443 ssl;"},
      {"IPv6 to IPv4", "listen [::]:443 ipv6only=on;", "0.0.0.0", true, eight + "listen 0.0.0.0:443 ipv6only=on;"},
      {"a bare port", "listen 443;", "10.0.0.9", true, eight + "listen 10.0.0.9:443;"},
      {"tabs", "\tlisten\t10.0.0.5:80\tdefault_server;", "10.0.0.9", true, eight + "listen 10.0.0.9:80\tdefault_server;"},
      {"no semicolon", "listen 10.0.0.5:80", "10.0.0.9", true, eight + "listen 10.0.0.9:80"},
      {"a colon later in the line stays", "listen 443 ssl; # was 10.0.0.1:80", "10.0.0.9", true,
       eight + "listen 10.0.0.9:443 ssl; # was 10.0.0.1:80"},
      {"no digit", "listen;", "10.0.0.9", false, "keep"},
      {"no port", "listen 10.0.0.5;", "10.0.0.9", false, "keep"},
      {"port out of range", "listen 10.0.0.5:65536;", "10.0.0.9", false, "keep"},
      {"a socket path", "listen unix:/run/x.sock;", "10.0.0.9", false, "keep"},
      {"comment", "# listen 10.0.0.5:443;", "10.0.0.9", false, "keep"},
      {"another word", "listen_backlog 10.0.0.5:443;", "10.0.0.9", false, "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "keep";
    EXPECT_EQ(c.ok, CorvCli::ListenLineWith(c.line, c.ip, out));
    EXPECT_EQ(c.out, out);
  }
}

TEST(CliTextTest, ValidityPeriodsAsStreamExtractionReadsThem) {
  const struct {
    const char* text;
    unsigned value;
  } cases[] = {
      {"30", 30},    {"3650", 3650}, {" 45", 45},   {"\t7x", 7},  {"0030", 30},        {"", 0},
      {"abcd", 0},   {"-5", 0},      {"+5", 0},     {"x12", 0},    {"99999999999", UINT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, CorvCli::LeadingUnsigned(c.text)) << c.text;
}

TEST(CliTextTest, CertificateAndKeyLinesAreRewrittenWherePresent) {
  const std::string eight(8, ' ');
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int marks;
    std::vector<std::string> after;
  } cases[] = {
      {"one server block",
       {"server {", eight + "ssl_certificate      server.crt;", eight + "ssl_certificate_key  server.key;", "}"},
       3,
       {"server {", eight + "ssl_certificate   new.crt;", eight + "ssl_certificate_key   new.key;", "}"}},
      {"two server blocks: all four lines",
       {"ssl_certificate a.crt;", "ssl_certificate_key a.key;", "ssl_certificate b.crt;", "ssl_certificate_key b.key;"},
       3,
       {"ssl_certificate   new.crt;", "ssl_certificate_key   new.key;", "ssl_certificate   new.crt;",
        "ssl_certificate_key   new.key;"}},
      {"certificate only", {"x;", "    ssl_certificate  s.crt;"}, 1, {"x;", "    ssl_certificate   new.crt;"}},
      {"key only", {"ssl_certificate_key s.key; # key"}, 2, {"ssl_certificate_key   new.key;"}},
      {"the password line and a tab stay",
       {"ssl_certificate_key_password  abc;", "ssl_certificate\ts.crt;", "ssl_password_file key.pass;"},
       0,
       {"ssl_certificate_key_password  abc;", "ssl_certificate\ts.crt;", "ssl_password_file key.pass;"}},
      {"a commented line is rewritten too", {"#  ssl_certificate_key old.key;"}, 2,
       {"#  ssl_certificate_key   new.key;"}},
      {"both markers on one line: the key", {"ssl_certificate a; ssl_certificate_key b;"}, 3,
       {"ssl_certificate a; ssl_certificate_key   new.key;"}},
      {"nothing", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    EXPECT_EQ(c.marks, CorvCli::RewriteCertLines(lines, "new.crt", "new.key"));
    EXPECT_EQ(c.after, lines);
  }
}

// The certificate and key lines as every program reads them (NginxDirectiveArgument):
// the first line whose first word is the directive, its first argument.
TEST(CliTextTest, KeyAndCertificateFileNamesFromTheDirectiveLines) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* key;   // nullptr: none found
    const char* cert;  // nullptr: none found
  } cases[] = {
      {"the usual lines", {"ssl_certificate s.crt;", "        ssl_certificate_key  server.key;"}, "server.key",
       "s.crt"},
      {"a commented line never counts", {"# ssl_certificate_key old.key;", "ssl_certificate_key new.key;"}, "new.key",
       nullptr},
      {"a commented line after blanks", {"  #ssl_certificate  old.crt;", "\tssl_certificate\tnew.crt;"}, nullptr,
       "new.crt"},
      {"the first word after the name", {"ssl_certificate_key a.key b.key ; c.key;"}, "a.key", nullptr},
      {"double quotes dropped", {"ssl_certificate_key \"my key.key\";", "ssl_certificate \"c.crt\";"}, "my key.key",
       "c.crt"},
      {"single quotes dropped", {"ssl_certificate_key 'k.key';"}, "k.key", nullptr},
      {"a quote that is not closed", {"ssl_certificate_key \"k.key;"}, nullptr, nullptr},
      {"empty quotes", {"ssl_certificate_key \"\";"}, nullptr, nullptr},
      {"an absolute path", {"ssl_certificate_key /etc/ssl/a.key;"}, "/etc/ssl/a.key", nullptr},
      {"tabs and no \";\"", {"ssl_certificate_key \t k.key\t", "ssl_certificate\t \tc.crt"}, "k.key", "c.crt"},
      {"the first line without a name ends the search", {"ssl_certificate_key ;", "ssl_certificate_key z.key;"},
       nullptr, nullptr},
      {"the key line is no certificate line", {"ssl_certificate_key k.key;", "ssl_certificate  c.crt;"}, "k.key",
       "c.crt"},
      {"after another directive's end", {"a; ssl_certificate_key z.key;", "a; ssl_certificate c.crt;"}, nullptr,
       nullptr},
      {"the password directive is no key line", {"ssl_certificate_key_password abc;"}, nullptr, nullptr},
      {"the name alone", {"ssl_certificate_key", "ssl_certificate"}, nullptr, nullptr},
      {"nothing", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "untouched";
    EXPECT_EQ(c.key != nullptr, NginxDirectiveArgument(c.lines, kNginxCertificateKeyDirective, name));
    EXPECT_EQ(c.key != nullptr ? c.key : "untouched", name);
    name = "untouched";
    EXPECT_EQ(c.cert != nullptr, NginxDirectiveArgument(c.lines, kNginxCertificateDirective, name));
    EXPECT_EQ(c.cert != nullptr ? c.cert : "untouched", name);
  }
}

TEST(CliTextTest, PlainNamesAndArchiveNames) {
  const struct {
    const char* name;
    bool ok;
  } names[] = {
      {"second.crt", true}, {"a-b_c.key", true}, {".hidden", true}, {"", false},         {".", false},
      {"..", false},        {"a/b", false},      {"a b", false},    {"a;b", false},      {"a\"b", false},
      {"{x}", false},       {"#x", false},       {"a'b", false},    {"\xc3\xa4", false}, {"/etc/x", false},
  };
  for (const auto& n : names) EXPECT_EQ(n.ok, CorvCli::IsConfFolderFileName(n.name)) << n.name;
  EXPECT_EQ("sysinfo20240305140709.zip", CorvCli::ArchiveNameOf("2024-03-05 14:07:09"));
  EXPECT_EQ("sysinfo.zip", CorvCli::ArchiveNameOf(""));
}

// ---- status display ----

TEST(ShowStatusTest, RowsOutsideTheTableAskNothing) {
  corvtest::TempDir dir;
  corvtest::FakeSystemctl systemctl(dir.path());
  systemctl.Answer("loaded", "active");
  ASSERT_EQ(0, ::setenv("CORV_SYSTEMCTL", systemctl.Path().c_str(), 1));
  EXPECT_FALSE(ShowStatus::IsStartted(3));
  EXPECT_FALSE(ShowStatus::IsStartted(-1));
  EXPECT_EQ("", systemctl.Calls());
  EXPECT_TRUE(ShowStatus::IsStartted(2));
  EXPECT_EQ("show\n--property=LoadState\n--property=ActiveState\ncorvmonitor.service\n--\n", systemctl.Calls());
  ::unsetenv("CORV_SYSTEMCTL");
}

// ---- writes that fail, driven through the atomic writer's fault seam ----

// Counts the atomic writes from when it is armed; fails the step g_failStep
// (the rename unless told) of the writes whose numbers (from 1) are in g_failWrites.
int g_writes = 0;
std::set<int> g_failWrites;
AtomicWriteStep g_failStep = kAtomicRename;
bool CountedWriteFault(AtomicWriteStep step) {
  if (step == kAtomicOpenTemp) ++g_writes;
  return step == g_failStep && g_failWrites.count(g_writes) != 0;
}
void ArmWrites(const std::set<int>& failing, AtomicWriteStep step = kAtomicRename) {
  g_writes = 0;
  g_failWrites = failing;
  g_failStep = step;
  SetAtomicWriteFaultHook(CountedWriteFault);
}

// A root whose crypto is running, whose agent password is kAdminPassword and
// whose stored nginx key password is kKeyPassword.
class KeyPasswordStoreTest : public guardtest::GuardRootTest {
 protected:
  static constexpr const char* kAdminPassword = "Admin@Pass1";
  static constexpr const char* kKeyPassword = "Key@Pass123";
  void SetUp() override {
    GuardRootTest::SetUp();
    // The process's current domain outlives a root; each test starts in domain 0.
    SetCurrentDomainForTest(kVltDefaultDomain);
    ASSERT_EQ(0, InitCrypt(1));
    ASSERT_EQ(1, CPassword::SaveAdminPwd(kAdminPassword));
    EncryptStr(kKeyPassword, m_cipher);
    ASSERT_FALSE(m_cipher.empty());
    ASSERT_EQ(0, CConfigXmlParser::GetInstance().SetValue(CFG_SECTION_MONITOR, CFG_SUBSECTION_NGINX,
                                                          CFG_KEY_SSL_KEY_PASSWORD, m_cipher));
  }
  void TearDown() override {
    SetAtomicWriteFaultHook(nullptr);
    GuardRootTest::TearDown();
    SetCurrentDomainForTest(kVltDefaultDomain);
  }
  std::string StoredCipher() {
    std::string cipher;
    CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_MONITOR, CFG_SUBSECTION_NGINX,
                                                   CFG_KEY_SSL_KEY_PASSWORD, cipher);
    return cipher;
  }
  std::string m_cipher;  // the stored key password as set up
};

// The domain and key id a new encrypted string carries (blob bytes 8 and 16, big-endian).
std::pair<unsigned long, unsigned long> ActiveKey() {
  std::string cipher;
  EncryptStr("probe", cipher);
  if (cipher.size() < 40) return {~0ul, ~0ul};
  return {std::stoul(cipher.substr(16, 8), nullptr, 16), std::stoul(cipher.substr(32, 8), nullptr, 16)};
}

TEST_F(KeyPasswordStoreTest, RegmkPutsTheOldCipherTextBackWhenStoringFails) {
  const std::string pkt = Path("bin/nginx/conf/pkt_en.dat");
  const std::string plaintext(40, 'k');
  const std::string input = std::string(kAdminPassword) + "\n" + plaintext + "\n100\n";
  const std::string failed = "Registering the external key failed.\n";
  // Atomic writes of a run: 1 script.sig, 2 the configuration, 3 pkt_en.dat, then
  // the rollback's (configuration up to three times, then pkt_en.dat).
  const struct {
    const char* name;
    std::set<int> failing;
    const char* shown;  // after the dialogue's prompts
    bool stored;        // the new cipher text in both stores
    const char* pktAfter;  // "old": the old cipher text; "earlier": untouched
  } cases[] = {
      {"configuration and every rollback try fail", {2, 3, 4, 5},
       "Setting the nginx ssl key password failed.\nRolling back the nginx ssl key password failed.\n"
       "Rolling back the nginx ssl key password failed.\nRolling back the nginx ssl key password failed.\n",
       false, "old"},
      {"pkt_en.dat fails, the rollback's own write too", {3, 5},
       "Rolling back the nginx ssl key password successful.\n", false, "earlier"},
      {"signing fails", {1}, "", false, "earlier"},
      {"nothing fails", {}, "", true, nullptr},
  };
  unsigned long keyId = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, CConfigXmlParser::GetInstance().SetValue(CFG_SECTION_MONITOR, CFG_SUBSECTION_NGINX,
                                                          CFG_KEY_SSL_KEY_PASSWORD, m_cipher));
    corvtest::WriteText(pkt, "earlier\n");
    int result = 99;
    ArmWrites(c.failing);
    std::string out = guardtest::Dialogue(input, [&] { result = RegExtMk::Handle(); });
    SetAtomicWriteFaultHook(nullptr);
    const std::string tail = std::string(c.shown) + (c.stored ? "Registering the external key is successful. The key "
                                                                "will take effect immediately.\n"
                                                              : failed);
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
    EXPECT_EQ(c.stored ? 0 : -1, result);
    // Every row registered a key: it is the active one, whatever came after.
    EXPECT_EQ(std::make_pair(2ul, keyId++), ActiveKey());
    if (c.stored) {
      EXPECT_EQ(3, g_writes);
      const std::string cipher = StoredCipher();
      EXPECT_NE(m_cipher, cipher);
      EXPECT_EQ(cipher + "\n", corvtest::ReadText(pkt));
      std::string plain;
      DecryptStr(cipher, plain);
      EXPECT_EQ(kKeyPassword, plain);
    } else {
      EXPECT_EQ(m_cipher, StoredCipher());
      EXPECT_EQ(std::string(c.pktAfter) == "old" ? m_cipher + "\n" : "earlier\n", corvtest::ReadText(pkt));
    }
  }
  EXPECT_FALSE(Logged(plaintext));
  EXPECT_FALSE(Logged(kKeyPassword));
}

// A key file encrypted under a password with its certificate, and the same key
// re-encrypted under another (the openssl tool).
class KeyFileTest : public KeyPasswordStoreTest {
 protected:
  void SetUp() override {
    KeyPasswordStoreTest::SetUp();
    corvtest::WriteText(Path("bin/nginx/conf/nginx.conf"),
                        "ssl_certificate  server.crt;\nssl_certificate_key  server.key;\n");
    ASSERT_EQ(0, GenerateKey(Key(), kKeyPassword));
    ASSERT_EQ(0, ::chmod(Key().c_str(), 0600));
    const std::string keyInput = std::string(kKeyPassword) + "\n";
    ASSERT_EQ(0, guardtest::Run({"openssl", "req", "-x509", "-new", "-key", Key(), "-passin", "stdin", "-subj",
                                 "/CN=localhost", "-days", "2", "-out", Cert()},
                                nullptr, &keyInput));
    m_original = corvtest::ReadText(Key());
  }
  // A new key at path, encrypted under password.
  static int GenerateKey(const std::string& path, const std::string& password) {
    const std::string input = password + "\n";
    return guardtest::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
                           "-pass", "stdin", "-out", path},
                          nullptr, &input);
  }
  std::string Key() const { return Path("bin/nginx/conf/server.key"); }
  std::string Cert() const { return Path("bin/nginx/conf/server.crt"); }
  std::string NewKey() const { return Path("bin/nginx/conf/server_new.key"); }
  // The key file's key encrypted under to (the key opens with from).
  std::string ReEncrypted(const std::string& from, const std::string& to) {
    const std::string input = from + "\n" + to + "\n";
    std::vector<std::string> out;
    guardtest::Run({"openssl", "pkey", "-in", Key(), "-aes256", "-passin", "stdin", "-passout", "stdin"}, &out, &input);
    std::string pem;
    for (const std::string& line : out) pem += line + "\n";
    return pem;
  }
  // 0 when the key file at path opens with password.
  int Opens(const std::string& path, const std::string& password) {
    const std::string input = password + "\n";
    return guardtest::Run({"openssl", "pkey", "-in", path, "-passin", "stdin", "-noout"}, nullptr, &input);
  }
  void Store(const std::string& password) {
    std::string cipher;
    EncryptStr(password, cipher);
    ASSERT_EQ(0, CConfigXmlParser::GetInstance().SetValue(CFG_SECTION_MONITOR, CFG_SUBSECTION_NGINX,
                                                          CFG_KEY_SSL_KEY_PASSWORD, cipher));
  }
  // The key file's key under kKeyPassword, asking for rounds key derivation rounds:
  // by default so many that the tool takes far longer to open it than
  // kSlowKeyBound, yet the encrypted-key check still judges it (its bound); one
  // more, the check does not judge it at all.
  std::string SlowKey(unsigned long long rounds = CorvGuard::kMaxKeyDerivationRounds) {
    const std::string input = std::string(kKeyPassword) + "\n" + kKeyPassword + "\n";
    EXPECT_EQ(0, keytest::Openssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter", std::to_string(rounds), "-in",
                                   Key(), "-passin", "stdin", "-passout", "stdin", "-out", Path("slow.pem")},
                                  input));
    return corvtest::ReadText(Path("slow.pem"));
  }
  static constexpr unsigned long long kCostlyRounds = CorvGuard::kMaxKeyDerivationRounds + 1;
  static constexpr std::chrono::milliseconds kSlowKeyBound{100};
  std::string m_original;  // the key file under kKeyPassword
};

TEST_F(KeyFileTest, ChgcrtpwdLeavesTheStoredPasswordOpeningTheKeyWhenAWriteFails) {
  const std::string input = std::string(kAdminPassword) + "\n" + kKeyPassword + "\nNew@Pass34\nNew@Pass34\n";
  // Atomic writes of a run: 1 the configuration, 2 the key file, 3 the
  // configuration put back, 4 the key file once more (settling a failed put-back).
  const struct {
    const char* name;
    std::set<int> failing;
    AtomicWriteStep step;
    int result;
    bool changed;
    int writes;
  } cases[] = {
      {"the password cannot be stored", {1}, kAtomicRename, -1, false, 1},
      {"the key cannot be replaced", {2}, kAtomicRename, -1, false, 3},
      {"the key cannot be replaced, nor the password put back", {2, 3}, kAtomicRename, -1, true, 4},
      {"the key's folder is not flushed after the rename", {2}, kAtomicSyncDir, 0, true, 2},
      {"the configuration's folder is not flushed after the rename", {1}, kAtomicSyncDir, 0, true, 2},
      {"nothing fails", {}, kAtomicRename, 0, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(kKeyPassword);
    corvtest::WriteText(Key(), m_original);
    int result = 99;
    ArmWrites(c.failing, c.step);
    std::string out = guardtest::Dialogue(input, [&] { result = ChgCrtPwd::Handle(); });
    SetAtomicWriteFaultHook(nullptr);
    EXPECT_EQ(c.result, result) << out;
    EXPECT_EQ(c.writes, g_writes);
    std::string plain;
    DecryptStr(StoredCipher(), plain);
    const std::string expected = c.changed ? "New@Pass34" : kKeyPassword;
    EXPECT_EQ(expected, plain);
    EXPECT_EQ(0600u, corvtest::FileMode(Key()));
    EXPECT_EQ(0, Opens(Key(), expected));
    if (!c.changed) {
      EXPECT_EQ(m_original, corvtest::ReadText(Key()));
    }
    EXPECT_FALSE(Exists("bin/nginx/conf/server_new.key"));
  }
}

// What a change left behind in server_new.key, settled: only an encrypted key in a
// regular file of a key's size is ever handed to the tool or put in place; anything
// else is left alone at once, and the log says what it was. A copy that is the key
// file itself, or holds its bytes, has nothing to finish; one the tool does not
// read within its bound, or whose key asks for more derivation rounds than the
// check takes, is left alone, and the settling's line says which file to remove,
// and what to do, in the words of the caller: a change that stops, or a start that
// goes on with the key in use. A key file that is a symbolic link stays one: the
// key is written where it leads. The key in use stays encrypted throughout.
TEST_F(KeyFileTest, SettlingFinishesOrUndoesWhatAnEndedChangeLeft) {
  const std::string fresh = "New@Pass34";
  const std::string underFresh = ReEncrypted(kKeyPassword, fresh);
  ASSERT_NE("", underFresh);
  // Another key under the stored password: a copy older than the key in use.
  const std::string other = Path("other.key");
  ASSERT_EQ(0, GenerateKey(other, kKeyPassword));
  // The certificate's own key, not encrypted.
  std::vector<std::string> plainLines;
  const std::string keyInput = std::string(kKeyPassword) + "\n";
  ASSERT_EQ(0, guardtest::Run({"openssl", "pkey", "-in", Key(), "-passin", "stdin"}, &plainLines, &keyInput));
  std::string plain;
  for (const std::string& line : plainLines) plain += line + "\n";
  ASSERT_NE(std::string::npos, plain.find("-----BEGIN PRIVATE KEY-----"));
  const std::string certificate = corvtest::ReadText(Cert());
  // A copy that fits, if only the tool finished reading it; one the check does not
  // judge, which the tool would read within its usual bound.
  const std::string slow = SlowKey();
  ASSERT_NE("", slow);
  const std::string costly = SlowKey(kCostlyRounds);
  ASSERT_NE("", costly);
  std::string manyObjects;
  for (int i = 0; i < CorvGuard::kMaxKeyFileObjects; ++i) manyObjects += certificate;
  manyObjects += underFresh;
  // A key kept elsewhere, which the key file may lead to.
  m_dir.MakeDir("elsewhere");
  const std::string elsewhere = Path("elsewhere/server.key");
  enum Kind { kNone, kText, kFifo, kFolder, kSparse, kHardLink };
  enum KeyAs { kKeyItself, kKeyLinkToCopy, kKeyLinkElsewhere };  // what server.key is
  const struct {
    const char* name;
    const char* stored;   // the stored password
    std::string key;      // the key file; "" the original (under kKeyPassword)
    Kind kind;            // what server_new.key is
    std::string copy;     // kText: its content
    bool certificate;     // the certificate is there
    int result;
    bool installed;       // the key file holds the copy afterwards
    bool newKeyKept;
    const char* logged;   // in this row's log lines; nullptr: nothing asked
    bool removalFails = false;
    std::chrono::milliseconds opensslBound{0};  // each run of the tool; 0: kOpensslBound
    KeyAs keyAs = kKeyItself;
    std::string shown = "";  // the settling's line for the operator; "": none
    KeyChange::IfUnsettled then = KeyChange::IfUnsettled::kStop;  // what the caller does if it fails
  } cases[] = {
      {"nothing left", kKeyPassword, "", kNone, "", true, 0, false, false, nullptr},
      {"a copy, the old password stored", kKeyPassword, "", kText, underFresh, true, 0, false, false,
       "The unfinished change of the cert file password is undone."},
      // A PEM block without its end: nginx reads no key from it, so it is no encrypted key.
      {"half a copy, the old password stored", kKeyPassword, "", kText, underFresh.substr(0, underFresh.size() / 2),
       true, 0, false, true, "server_new.key holds no encrypted key: it is stale and left alone"},
      {"the new password stored, the key file not yet replaced", "New@Pass34", "", kText, underFresh, true, 0, true,
       false, "The unfinished change of the cert file password is completed."},
      // The key file holds the copy already: only the copy's removal is left.
      {"the key file replaced, the copy not yet removed", "New@Pass34", underFresh, kText, underFresh, true, 0, false,
       false, "server_new.key held the bytes of the key file server.key, which is that key already: the copy is "
              "removed."},
      {"neither opens with the stored password", "Other@Pass56", "", kText, underFresh, true, -1, false, true,
       "Neither server.key nor server_new.key opens with the stored password; both are kept."},
      {"another key under the stored password", kKeyPassword, "", kText, corvtest::ReadText(other), true, 0, false, true,
       "server_new.key does not hold the key of certificate server.crt: it is stale and left alone; the key file "
       "server.key stays in use."},
      {"the new password stored, no certificate to check the copy against", "New@Pass34", "", kText, underFresh, false,
       -1, false, true, "Read the public key of certificate server.crt failed; server.key and server_new.key are kept."},
      // Opens with any password and is the certificate's: never the key in use.
      {"a plain copy of the certificate's own key", kKeyPassword, "", kText, plain, true, 0, false, true,
       "server_new.key holds no encrypted key: it is stale and left alone; the key in use stays encrypted."},
      {"a plain copy after a line that says ENCRYPTED", kKeyPassword, "", kText,
       "Proc-Type: 4,ENCRYPTED\n-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + plain, true, 0, false, true,
       "server_new.key holds no encrypted key"},
      {"a FIFO", kKeyPassword, "", kFifo, "", true, 0, false, true, "server_new.key is a FIFO: it is stale and left alone."},
      {"a sparse file of 70 MB", kKeyPassword, "", kSparse, "", true, 0, false, true,
       "server_new.key is a file of 73400320 bytes, more than a key or certificate file may hold: it is stale and "
       "left alone."},
      // A key file's size, but more objects than one "chgcrtpwd" writes, or a key file holds.
      {"a copy of more PEM objects than a key file may hold", kKeyPassword, "", kText, manyObjects, true, 0, false,
       true,
       "server_new.key holds more than 64 PEM objects, the most a key file may hold: it is stale and left alone."},
      {"a folder", kKeyPassword, "", kFolder, "", true, 0, false, true,
       "server_new.key is a folder: it is stale and left alone."},
      {"a copy, the old password stored, its removal fails", kKeyPassword, "", kText, underFresh, true, -1, false, true,
       "The unfinished copy server_new.key of the cert file could not be removed; it stays.", true},
      // Nothing is unfinished: the key file is never replaced by itself, nor removed
      // through another name.
      {"a hard link to the key file", kKeyPassword, "", kHardLink, "", true, 0, false, true,
       "server_new.key is the key file server.key itself (the same file): nothing is unfinished; it is left alone."},
      {"the key file a symbolic link to server_new.key, which holds the key", kKeyPassword, "", kText, "", true, 0,
       false, true,
       "server_new.key is the key file server.key itself (the same file): nothing is unfinished; it is left alone.",
       false, std::chrono::milliseconds(0), kKeyLinkToCopy},
      {"a copy of the key file, byte for byte", kKeyPassword, "", kText, "", true, 0, false, false,
       "server_new.key held the bytes of the key file server.key, which is that key already: the copy is removed."},
      // A key kept elsewhere is finished or kept where it is; the link stays.
      {"the key file a link elsewhere, the new password stored, the key not yet replaced", "New@Pass34", "", kText,
       underFresh, true, 0, true, false, "The unfinished change of the cert file password is completed.", false,
       std::chrono::milliseconds(0), kKeyLinkElsewhere},
      {"the key file a link elsewhere, the old password stored", kKeyPassword, "", kText, underFresh, true, 0, false,
       false, "The unfinished change of the cert file password is undone.", false, std::chrono::milliseconds(0),
       kKeyLinkElsewhere},
      {"the key file a link elsewhere, replaced there, the copy not yet removed", "New@Pass34", underFresh, kText,
       underFresh, true, 0, false, false, "which is that key already: the copy is removed.", false,
       std::chrono::milliseconds(0), kKeyLinkElsewhere},
      // The settling ends with the tool's bound, knowing nothing of the copy.
      {"a copy the tool does not open within its bound", kKeyPassword, "", kText, slow, true, -1, false, true,
       "openssl did not finish reading server_new.key within 100 ms: it is left alone; the key file server.key stays "
       "in use.",
       false, kSlowKeyBound, kKeyItself,
       "openssl did not finish reading server_new.key within 100 ms: nothing is changed. A copy that chgcrtpwd "
       "writes opens at once: on a busy host run the command again later, else remove " +
           NewKey() + ", then run the command again."},
      // For a start, which goes on with the key in use: running it again is no advice.
      {"a copy the tool does not open within its bound, met by a start", kKeyPassword, "", kText, slow, true, -1,
       false, true, "openssl did not finish reading server_new.key within 100 ms: it is left alone", false,
       kSlowKeyBound, kKeyItself,
       "openssl did not finish reading server_new.key within 100 ms: it is left as it is, and startnginx goes on "
       "with the key in use. A copy that chgcrtpwd writes opens at once: on a busy host the next startnginx or "
       "chgcrtpwd settles it, else remove " +
           NewKey() + ".",
       KeyChange::IfUnsettled::kGoOn},
      // Not even handed to the tool, which would read it within its usual bound (and
      // put it in place: it is the certificate's key under the stored password). The
      // line says the rounds it asks for beside the bound, in the same terms.
      {"a copy asking for more key derivation rounds than the check takes", kKeyPassword, "", kText, costly, true, -1,
       false, true, "server_new.key asks for 2000001 key derivation rounds, more than the 2000000", false,
       std::chrono::milliseconds(0), kKeyItself,
       "server_new.key asks for 2000001 key derivation rounds, more than the 2000000 a key file may ask for (a key "
       "of openssl's default asks for 2048): it is not read, and nothing is changed. A copy that chgcrtpwd writes "
       "never asks for so many: remove " +
           NewKey() + ", then run the command again."},
      {"a copy asking for more key derivation rounds than the check takes, met by a start", kKeyPassword, "", kText,
       costly, true, -1, false, true, "server_new.key asks for 2000001 key derivation rounds", false,
       std::chrono::milliseconds(0), kKeyItself,
       "server_new.key asks for 2000001 key derivation rounds, more than the 2000000 a key file may ask for (a key "
       "of openssl's default asks for 2048): it is not read, and startnginx goes on with the key in use. A copy "
       "that chgcrtpwd writes never asks for so many: remove " +
           NewKey() + " before the next chgcrtpwd.",
       KeyChange::IfUnsettled::kGoOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    ::unlink(Key().c_str());
    ::unlink(elsewhere.c_str());
    ::unlink(NewKey().c_str());
    ::rmdir(NewKey().c_str());
    const std::string keyText = c.key.empty() ? m_original : c.key;
    switch (c.keyAs) {
      case kKeyItself:
        corvtest::WriteText(Key(), keyText);
        break;
      case kKeyLinkToCopy:
        // The key kept under the copy's name: the copy below is the key.
        ASSERT_EQ(0, ::symlink("server_new.key", Key().c_str()));
        break;
      case kKeyLinkElsewhere:
        corvtest::WriteText(elsewhere, keyText);
        ASSERT_EQ(0, ::chmod(elsewhere.c_str(), 0600));
        ASSERT_EQ(0, ::symlink(elsewhere.c_str(), Key().c_str()));
        break;
    }
    switch (c.kind) {
      case kNone:
        break;
      case kText:
        corvtest::WriteText(NewKey(), !c.copy.empty() ? c.copy : c.keyAs == kKeyLinkToCopy ? keyText
                                                                                           : corvtest::ReadText(Key()));
        break;
      case kHardLink:
        ASSERT_EQ(0, ::link(Key().c_str(), NewKey().c_str()));
        break;
      case kFifo:
        ASSERT_EQ(0, ::mkfifo(NewKey().c_str(), 0600));
        break;
      case kFolder:
        ASSERT_EQ(0, ::mkdir(NewKey().c_str(), 0700));
        break;
      case kSparse:
        corvtest::WriteText(NewKey(), "");
        ASSERT_EQ(0, ::truncate(NewKey().c_str(), 70 * 1024 * 1024));
        break;
    }
    if (c.certificate) {
      corvtest::WriteText(Cert(), certificate);
    } else {
      ::unlink(Cert().c_str());
    }
    struct stat before;
    const bool hadCopy = ::lstat(NewKey().c_str(), &before) == 0;
    const std::string copyBefore = c.kind == kText || c.kind == kHardLink ? corvtest::ReadText(NewKey()) : "";
    const std::string keyBefore = corvtest::ReadText(Key());
    struct stat keyFileBefore;
    ASSERT_EQ(0, ::stat(Key().c_str(), &keyFileBefore));
    const size_t logAt = Log().size();
    int result = 99;
    std::string line = "untouched";
    const auto start = std::chrono::steady_clock::now();
    if (c.removalFails) SetAtomicWriteFaultHook([](AtomicWriteStep step) { return step == kOtherFileStep; });
    if (c.opensslBound.count() > 0) KeyChange::SetOpensslBound(c.opensslBound);
    std::string out = guardtest::Dialogue("", [&] { result = KeyChange::Settle(&line, c.then); });
    KeyChange::SetOpensslBound(kOpensslBound);
    SetAtomicWriteFaultHook(nullptr);
    // A generous bound: the point is that settling never waits on what it finds. Beside its tool's one bound it
    // may spend what the encrypted-key check of the copy costs: that derives what the copy's key asks for, seconds
    // for a key at the bound of rounds and far more on a busy host. So past 30 s the check is timed once more on
    // the same copy, under the same load, and settling may have taken three times that more.
    const auto took = std::chrono::steady_clock::now() - start;
    auto checkCost = std::chrono::steady_clock::duration::zero();
    if (took >= std::chrono::seconds(30) && !copyBefore.empty()) {
      CorvGuard::KeyFileKind copyKind;
      const auto checkStart = std::chrono::steady_clock::now();
      CorvGuard::KeyTextKind(copyBefore, copyKind);
      checkCost = std::chrono::steady_clock::now() - checkStart;
    }
    EXPECT_LT(took, std::chrono::seconds(30) + 3 * checkCost);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ("", out);
    EXPECT_EQ(c.shown, line);
    EXPECT_EQ(c.installed ? underFresh : keyBefore, corvtest::ReadText(Key()));
    if (!c.installed) {
      // Not even replaced by the same bytes.
      struct stat keyFileAfter;
      ASSERT_EQ(0, ::stat(Key().c_str(), &keyFileAfter));
      EXPECT_EQ(keyFileBefore.st_ino, keyFileAfter.st_ino);
    }
    struct stat keyAfter;
    ASSERT_EQ(0, ::lstat(Key().c_str(), &keyAfter));
    EXPECT_EQ(c.keyAs != kKeyItself, S_ISLNK(keyAfter.st_mode));
    if (c.keyAs == kKeyLinkElsewhere) {
      EXPECT_EQ(c.installed ? underFresh : keyText, corvtest::ReadText(elsewhere));
      EXPECT_EQ(0600u, corvtest::FileMode(elsewhere));
    }
    struct stat after;
    EXPECT_EQ(c.newKeyKept, ::lstat(NewKey().c_str(), &after) == 0);
    if (c.newKeyKept && hadCopy) {
      EXPECT_EQ(before.st_mode, after.st_mode);
      EXPECT_EQ(before.st_size, after.st_size);
      if (c.kind == kText || c.kind == kHardLink) {
        EXPECT_EQ(copyBefore, corvtest::ReadText(NewKey()));
      }
    }
    if (c.result == 0) {
      EXPECT_EQ(0, Opens(Key(), c.stored));
      EXPECT_EQ(1, CorvGuard::IsEncryptedKeyFile(Key()));
    }
    const std::string logged = Log().substr(logAt);
    if (c.logged != nullptr) {
      EXPECT_NE(std::string::npos, logged.find(c.logged)) << logged;
    }
    // A line that says a change was undone or completed stands only where it was.
    if (c.installed || c.newKeyKept) {
      EXPECT_EQ(std::string::npos, logged.find("undone")) << logged;
    }
    if (!c.installed) {
      EXPECT_EQ(std::string::npos, logged.find("completed")) << logged;
    }
  }
  ::rmdir(NewKey().c_str());
  EXPECT_FALSE(Logged(kKeyPassword));
  EXPECT_FALSE(Logged(fresh));
}

// Every kind of key file as server_new.key, made from the certificate's own key:
// one nginx reads as encrypted is settled by the stored password (put in place
// when it opens, removed when it does not); any other is left alone as stale, since
// a plain key opens with any password. The key in use never opens with a wrong one.
TEST_F(KeyFileTest, SettlingPutsInPlaceOnlyAKeyNginxReadsAsEncrypted) {
  const std::vector<keytest::KeyText> rows = keytest::KeyTexts(Path("tmp"), Key(), kKeyPassword);
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store(kKeyPassword);
    corvtest::WriteText(Key(), m_original);
    corvtest::WriteText(NewKey(), row.text);
    const bool opens = row.encrypted == 1 && Opens(NewKey(), kKeyPassword) == 0;
    const size_t logAt = Log().size();
    EXPECT_EQ(0, KeyChange::Settle());
    const std::string logged = Log().substr(logAt);
    EXPECT_EQ(opens ? row.text : m_original, corvtest::ReadText(Key()));
    if (row.encrypted == 0) {
      EXPECT_EQ(row.text, corvtest::ReadText(NewKey()));
      EXPECT_NE(std::string::npos,
                logged.find("server_new.key holds no encrypted key: it is stale and left alone; the key in use stays "
                            "encrypted."))
          << logged;
    } else {
      EXPECT_FALSE(Exists("bin/nginx/conf/server_new.key"));
      EXPECT_NE(std::string::npos, logged.find(opens ? "is completed." : "is undone.")) << logged;
    }
    EXPECT_EQ(0, Opens(Key(), kKeyPassword));
    EXPECT_NE(0, Opens(Key(), keytest::kWrongPassword));
    EXPECT_EQ(1, CorvGuard::IsEncryptedKeyFile(Key()));
  }
  ::unlink(NewKey().c_str());
}

// chgkey's check of its pair under the lock reads the key in this process, as nginx
// will, bounded by the key derivation rounds the key asks for, never by the openssl
// tool's time bound: a key asking for the most rounds the check takes is judged
// (and taken: it is the certificate's, and nginx serves with it) however short the
// tool's bound; one asking for more is refused without being decrypted, with a line
// that says how many it asks for, and nothing is written.
TEST_F(KeyFileTest, ChgkeyJudgesAKeyByTheRoundsItAsksFor) {
  const struct {
    const char* name;
    unsigned long long rounds;
    int result;
    const char* shown;
  } cases[] = {
      {"more rounds than the check takes", kCostlyRounds, -1,
       "Change certificate key file failed, the certificate key file asks for 2000001 key derivation rounds, more "
       "than the 2000000 a key file may ask for (a key of openssl's default asks for 2048).\n"},
      {"the most rounds the check takes, the tool's bound short", CorvGuard::kMaxKeyDerivationRounds, 0, ""},
  };
  const std::string conf = corvtest::ReadText(Path("bin/nginx/conf/nginx.conf"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slow = SlowKey(c.rounds);
    ASSERT_NE("", slow);
    corvtest::WriteText(Path("bin/nginx/conf/slow.key"), slow);
    int result = 99;
    KeyChange::SetOpensslBound(kSlowKeyBound);
    const std::string out =
        guardtest::Dialogue("", [&] { result = ChgNgxPwd::ChgNginxInfo("server.crt", "slow.key", m_cipher); });
    KeyChange::SetOpensslBound(kOpensslBound);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.shown, out);
    EXPECT_EQ(c.result == 0, conf != corvtest::ReadText(Path("bin/nginx/conf/nginx.conf")));
    EXPECT_EQ(c.result == 0, Exists("bin/nginx/conf/pkt_en.dat"));
    EXPECT_EQ(m_cipher, StoredCipher());
  }
}

// ---- random numbers from a driven source ----

std::vector<int> g_bytes;  // the bytes the source hands out in turn; a negative one fails with its errno
size_t g_next = 0;
int DrivenByte(uint8_t* byte) {
  if (g_next >= g_bytes.size()) return EIO;
  int b = g_bytes[g_next++];
  if (b < 0) return -b;
  *byte = static_cast<uint8_t>(b);
  return 0;
}

class SecRandomTest : public guardtest::GuardRootTest {
 protected:
  void SetUp() override {
    GuardRootTest::SetUp();
    CorvCli::SetRandomByteSource(DrivenByte);
  }
  void TearDown() override {
    CorvCli::SetRandomByteSource(nullptr);
    GuardRootTest::TearDown();
  }
};

TEST_F(SecRandomTest, DrawsAgainOutsideTheRangeAndFailsCleanly) {
  const struct {
    const char* name;
    std::vector<int> bytes;
    const char* length;
    const char* lower;
    const char* upper;
    int result;
    std::string out;
    size_t draws;
    const char* logged;
  } cases[] = {
      {"redrawn until in range", {200, 3, 7, 255, 0, 9}, "3", "3", "9", 0, "3 7 9 \n", 6, nullptr},
      {"full range, never redrawn", {0, 255, 128}, "3", "0", "255", 0, "0 255 128 \n", 3, nullptr},
      {"one value", {42}, "1", "42", "42", 0, "42 \n", 1, nullptr},
      {"source fails at once", {-EIO}, "2", "0", "255", -1, "", 1, "Error: getrandom failed with status 0x00000005"},
      {"source fails midway", {1, 2, 250, -ENOSYS}, "4", "0", "10", -1, "", 4,
       "Error: getrandom failed with status 0x00000026"},
      {"bad arguments draw nothing", {1}, "0", "0", "1", -1, "", 0, "Param invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_bytes = c.bytes;
    g_next = 0;
    int result = 99;
    std::string out = guardtest::Dialogue("", [&] { result = CorvCli::GetSecRandNum(c.length, c.lower, c.upper); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.draws, g_next);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
  }
}

// ---- local addresses from driven interfaces ----

struct FakeInterface {
  const char* name;
  unsigned flags;
  int family;  // AF_INET, AF_INET6, AF_PACKET, or 0 for an entry without address
  const char* address;
};

struct FakeList {
  std::vector<ifaddrs> entries;
  std::vector<sockaddr_storage> addresses;
};
FakeList g_list;
bool g_listFails = false;

int FakeGetIfAddrs(struct ifaddrs** list) {
  if (g_listFails) return -1;
  *list = g_list.entries.empty() ? nullptr : &g_list.entries[0];
  return 0;
}
void FakeFreeIfAddrs(struct ifaddrs*) {}

void SetInterfaces(const std::vector<FakeInterface>& interfaces) {
  g_list.entries.assign(interfaces.size(), ifaddrs{});
  g_list.addresses.assign(interfaces.size(), sockaddr_storage{});
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const FakeInterface& f = interfaces[i];
    ifaddrs& e = g_list.entries[i];
    sockaddr_storage& a = g_list.addresses[i];
    e.ifa_name = const_cast<char*>(f.name);
    e.ifa_flags = f.flags;
    e.ifa_next = i + 1 < interfaces.size() ? &g_list.entries[i + 1] : nullptr;
    e.ifa_addr = f.family == 0 ? nullptr : reinterpret_cast<sockaddr*>(&a);
    a.ss_family = static_cast<sa_family_t>(f.family);
    if (f.family == AF_INET) {
      ASSERT_EQ(1, inet_pton(AF_INET, f.address, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr));
    } else if (f.family == AF_INET6) {
      ASSERT_EQ(1, inet_pton(AF_INET6, f.address, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr));
    }
  }
}

class LocalAddressTest : public guardtest::GuardRootTest {
 protected:
  void SetUp() override {
    GuardRootTest::SetUp();
    ChangeIP::SetIfAddrsSource(FakeGetIfAddrs, FakeFreeIfAddrs);
    const unsigned up = IFF_UP | IFF_RUNNING;
    SetInterfaces({
        {"lo", up | IFF_LOOPBACK, AF_PACKET, nullptr},
        {"lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1"},
        {"lo", up | IFF_LOOPBACK, AF_INET6, "::1"},
        {"eth0", up, AF_INET, "10.1.2.3"},
        {"eth0", up, AF_INET6, "fe80::1"},
        {"eth1", IFF_UP, AF_INET, "10.9.9.9"},  // no carrier
        {"eth2", 0, AF_INET, "10.8.8.8"},       // down
        {"eth3", up, 0, nullptr},
        {"eth4", up, AF_INET6, "2001:db8:0:0:a:0:0:1"},
        {"eth5", up, AF_INET, "127.0.0.2"},  // a loopback address that is not 127.0.0.1
    });
    g_listFails = false;
  }
  void TearDown() override {
    ChangeIP::SetIfAddrsSource(nullptr, nullptr);
    GuardRootTest::TearDown();
  }
};

TEST_F(LocalAddressTest, RunningInterfacesLessLoopbackPlusAnyAddress) {
  std::vector<std::string> ips;
  ASSERT_EQ(0, ChangeIP::GetLocalIPs(ips));
  EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "fe80::1", "2001:db8::a:0:0:1", "127.0.0.2", "0.0.0.0"}), ips);

  const struct {
    const char* ip;
    int local;
  } cases[] = {
      {"10.1.2.3", 1},          {"0.0.0.0", 1},           {"fe80::1", 1},       {"2001:db8::a:0:0:1", 1},
      {"10.9.9.9", 0},          {"10.8.8.8", 0},          {"127.0.0.1", 0},     {"::1", 0},
      {"FE80::1", 0},           {"fe80:0:0:0:0:0:0:1", 0}, {"fe80::1%eth0", 0}, {"2001:0db8::a:0:0:1", 0},
      {"10.1.2.3 ", 0},         {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.local, ChangeIP::IsLocalIP(c.ip)) << c.ip;

  g_listFails = true;
  EXPECT_EQ(-1, ChangeIP::GetLocalIPs(ips));
  EXPECT_EQ(0, ChangeIP::IsLocalIP("0.0.0.0"));
  EXPECT_TRUE(Logged("GetLocalIPs failed, iRet = -1"));
}

// ---- the listen line of nginx.conf ----

class ListenFileTest : public guardtest::GuardRootTest {
 protected:
  std::string Conf() const { return Path("bin/nginx/conf/nginx.conf"); }
};

TEST_F(ListenFileTest, RewritesOnlyTheDirectiveAndRefusesWhatItCannotRead) {
  const std::string eight(8, ' ');
  const struct {
    const char* name;
    std::string before;
    const char* ip;
    int result;
    std::string after;  // "" for: unchanged
    const char* logged;
  } cases[] = {
      {"the directive among others",
       "# listen 10.0.0.1:80;\nhttp {\n  server {\n" + eight + "listen       10.0.0.5:443 ssl;\n  }\n}\n", "10.0.0.9", 0,
       "# listen 10.0.0.1:80;\nhttp {\n  server {\n" + eight + "listen 10.0.0.9:443 ssl;\n  }\n}\n", nullptr},
      {"only the first directive", "listen 10.0.0.5:443;\nlisten 10.0.0.6:444;\n", "fe80::1", 0,
       eight + "listen [fe80::1]:443;\nlisten 10.0.0.6:444;\n", nullptr},
      {"CR LF line ends", "listen 10.0.0.5:443 ssl;\r\nx;\r\n", "10.0.0.9", 0, eight + "listen 10.0.0.9:443 ssl;\nx;\n",
       nullptr},
      {"no digit", "events {}\nlisten;\n", "10.0.0.9", -1, "", "Nginx config file is corrupt, strTmp = listen;."},
      {"no listen directive", "# listen 10.0.0.5:443;\nevents {}\n", "10.0.0.9", -1, "",
       "Nginx config file is corrupt"},
      {"empty file", "", "10.0.0.9", -1, "", "Read nginx config file failed, iRet = 0, size of vecResult is 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvtest::WriteText(Conf(), c.before);
    ASSERT_EQ(0, ::chmod(Conf().c_str(), 0644));
    int result = 99;
    std::string out = guardtest::Dialogue("", [&] { result = ChangeIP::SetIPAddress(c.ip); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ("", out);
    EXPECT_EQ(c.after.empty() ? c.before : c.after, corvtest::ReadText(Conf()));
    EXPECT_EQ(0644u, corvtest::FileMode(Conf()));
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
  }
  ::unlink(Conf().c_str());
  int result = 99;
  std::string out = guardtest::Dialogue("", [&] { result = ChangeIP::SetIPAddress("10.0.0.9"); });
  EXPECT_EQ(-1, result);
  EXPECT_EQ("Nginx config file does not exist, path is \"nginx.conf\".\n", out);
  EXPECT_FALSE(Exists("bin/nginx/conf/nginx.conf"));
}

// Every writer of nginx.conf reads, changes and writes it under the nginx
// configuration folder's lock: while another holds it, the writer waits, and then
// keeps what that other wrote meanwhile. The writer of pkt_en.dat, which changes
// with the key password stored under that lock, waits for it as well.
TEST_F(ListenFileTest, EveryWriterWaitsForTheFolderLockAndKeepsWhatWasWrittenMeanwhile) {
  // The process's current domain outlives a root; the key store of this one starts in domain 0.
  SetCurrentDomainForTest(kVltDefaultDomain);
  ASSERT_EQ(0, InitCrypt(1));
  // chgkey's pair, which it checks under the lock before it writes.
  const std::string keyPassword = "Key@Pass12";
  const std::string keyInput = keyPassword + "\n";
  ASSERT_EQ(0, guardtest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-passout", "stdin", "-subj", "/CN=localhost", "-days", "2", "-keyout",
                               Path("bin/nginx/conf/b.key"), "-out", Path("bin/nginx/conf/b.crt")},
                              nullptr, &keyInput));
  std::string keyCipher;
  EncryptStr(keyPassword, keyCipher);
  ASSERT_FALSE(keyCipher.empty());
  const struct {
    const char* name;
    const char* before;
    std::function<int()> write;  // 0 done
    const char* file;            // the file it writes, in the folder
    const char* written;         // what that file holds afterwards (a regular expression's match)
  } cases[] = {
      {"chgbindip", "listen 10.0.0.5:443 ssl;\n", [] { return ChangeIP::SetIPAddress("10.0.0.9"); }, "nginx.conf",
       "        listen 10\\.0\\.0\\.9:443 ssl;\n"},
      {"chgkey", "ssl_certificate  a.crt;\nssl_certificate_key  a.key;\n",
       [&] { return ChgNgxPwd::ChgNginxInfo("b.crt", "b.key", keyCipher); }, "nginx.conf",
       "ssl_certificate_key   b\\.key;\n"},
      {"the stored key password", "ssl_certificate_key_password 0011;\n",
       [] { return CPassword::SaveNginxPwd("00aa") == 1 ? 0 : -1; }, "nginx.conf",
       "ssl_certificate_key_password 00aa;\n"},
      {"encworkpass", "ssl_certificate  a.crt;\n",
       [] {
         std::string password = "Key@Pass12";
         return CorvCli::EncWorkPass(password);
       },
       "pkt_en.dat", "^[0-9a-f]+\n$"},
  };
  const std::string folder = Path("bin/nginx/conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvtest::WriteText(Conf(), c.before);
    auto held = std::make_unique<CFolderLock>(Conf());
    ASSERT_TRUE(held->Held());
    std::atomic<bool> done{false};
    int result = 99;
    std::thread writer([&] {
      result = c.write();
      done = true;
    });
    bool waited = false;
    while (!waited && !done) {
      waited = corvtest::WaitsForFlock(::getpid(), folder);
      if (!waited) std::this_thread::yield();
    }
    // Another writer's change while this one waits.
    corvtest::WriteText(Conf(), corvtest::ReadText(Conf()) + "# held\n");
    held.reset();
    writer.join();
    EXPECT_TRUE(waited) << "the writer did not wait for the lock";
    EXPECT_EQ(0, result);
    const std::string conf = corvtest::ReadText(Conf());
    EXPECT_NE(std::string::npos, conf.find("# held\n")) << conf;
    const std::string text = corvtest::ReadText(folder + "/" + c.file);
    EXPECT_TRUE(std::regex_search(text, std::regex(c.written))) << text;
  }
}

}  // namespace
