// corvsetup's text functions, and its commands called in the test's own process on
// scratch installation roots (nginx.conf from the shipped template), with the
// atomic writer failed at every step of every write; the staged program for what it
// prints and for runs of it at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/ip.h"
#include "corvbase/ipc_file.h"
#include "corvbase/system_exec.h"
#include "corvbase/test_util.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/guard_test_util.h"
#include "corvguard/guard_text.h"
#include "corvguard/key_file.h"
#include "corvguard/key_file_test_util.h"
#include "corvguard/password.h"
#include "corvguard/served_pair.h"
#include "corvguard/vlt_domain.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "tools/corvcli/chgcrtpwd.h"
#include "tools/corvcli/cli_text.h"
#include "tools/corvsetup/setup.h"
#include "tools/corvsetup/setup_text.h"

namespace {

// ---- text ----

TEST(SetupTextTest, PortLaidIntoEveryListenLineChgbindipWrites) {
  // chgbindip's own writer gives the lines: any address, IPv6 in brackets, with or
  // without the directive's parameters after the port.
  const struct {
    const char* old;
    const char* ip;
  } written[] = {
      {"        listen 127.0.0.1:8443 ssl;", "0.0.0.0"},
      {"        listen 127.0.0.1:8443 ssl;", "192.0.2.7"},
      {"        listen 127.0.0.1:8443 ssl;", "::1"},
      {"        listen 127.0.0.1:8443 ssl;", "fe80::1"},
      {"listen 127.0.0.1:8443;", "10.1.2.3"},
      {"listen 127.0.0.1:8443 ssl http2 default_server;  # front end", "2001:db8::5"},
  };
  for (const auto& w : written) {
    std::string line;
    ASSERT_TRUE(CorvCli::ListenLineWith(w.old, w.ip, line));
    SCOPED_TRACE(line);
    std::string out = "untouched";
    ASSERT_TRUE(CorvSetup::NginxLineWithPort(line, "listen", "9443", out));
    std::string expected = line;
    expected.replace(expected.find(":8443") + 1, 4, "9443");
    EXPECT_EQ(expected, out);
  }
  const struct {
    const char* name;
    const char* line;
    const char* directive;
    const char* port;
    const char* out;  // nullptr: refused, out untouched
  } cases[] = {
      {"bare port", "\tlisten\t443;", "listen", "9443", "\tlisten\t9443;"},
      {"fastcgi_pass", "            fastcgi_pass  127.0.0.1:8091;", "fastcgi_pass", "9000",
       "            fastcgi_pass  127.0.0.1:9000;"},
      {"host name", "fastcgi_pass localhost:8091;", "fastcgi_pass", "1", "fastcgi_pass localhost:1;"},
      {"unix socket", "fastcgi_pass unix:/run/agent.sock;", "fastcgi_pass", "9000", nullptr},
      {"upstream name", "fastcgi_pass backend;", "fastcgi_pass", "9000", nullptr},
      {"address without port", "listen 10.0.0.5;", "listen", "9443", nullptr},
      {"comment", "# listen 127.0.0.1:8443;", "listen", "9443", nullptr},
      {"other directive", "listen_x 127.0.0.1:8443;", "listen", "9443", nullptr},
      {"port 0", "listen 127.0.0.1:8443;", "listen", "0", nullptr},
      {"port too big", "listen 127.0.0.1:8443;", "listen", "65536", nullptr},
      {"port with sign", "listen 127.0.0.1:8443;", "listen", "+80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(c.out != nullptr, CorvSetup::NginxLineWithPort(c.line, c.directive, c.port, out));
    EXPECT_EQ(c.out != nullptr ? c.out : "untouched", out);
  }
}

TEST(SetupTextTest, PortsNeedBothLines) {
  const std::vector<std::string> both = {"server {", "    listen [::1]:8443 ssl;", "    # fastcgi_pass 1.2.3.4:5;",
                                         "    fastcgi_pass 127.0.0.1:8091;", "}"};
  std::vector<std::string> lines = both;
  ASSERT_TRUE(CorvSetup::NginxConfWithPorts(lines, "443", "9000"));
  EXPECT_EQ((std::vector<std::string>{"server {", "    listen [::1]:443 ssl;", "    # fastcgi_pass 1.2.3.4:5;",
                                      "    fastcgi_pass 127.0.0.1:9000;", "}"}),
            lines);
  for (size_t drop : {1u, 3u}) {
    lines = both;
    lines.erase(lines.begin() + static_cast<long>(drop));
    const std::vector<std::string> before = lines;
    EXPECT_FALSE(CorvSetup::NginxConfWithPorts(lines, "443", "9000"));
    EXPECT_EQ(before, lines);
  }
}

TEST(SetupTextTest, PasswordFileNamedOnceAfterEveryKeyLine) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    Lines in;
    int added;
    Lines out;
  } cases[] = {
      {"template", {"    server {", "        ssl_certificate_key  server.key;", "    }"}, 1,
       {"    server {", "        ssl_certificate_key  server.key;", "        ssl_password_file  key.pass;", "    }"}},
      {"two servers", {"ssl_certificate_key a.key;", "\tssl_certificate_key\tb.key;"}, 2,
       {"ssl_certificate_key a.key;", "ssl_password_file  key.pass;", "\tssl_certificate_key\tb.key;",
        "\tssl_password_file  key.pass;"}},
      {"named already", {"ssl_certificate_key a.key;", "  ssl_password_file other.pass;"}, 0,
       {"ssl_certificate_key a.key;", "  ssl_password_file other.pass;"}},
      {"comments and longer names", {"# ssl_certificate_key a.key;", "ssl_certificate_key_password x;"}, -1,
       {"# ssl_certificate_key a.key;", "ssl_certificate_key_password x;"}},
      {"no key line", {"events {}"}, -1, {"events {}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = c.in;
    EXPECT_EQ(c.added, CorvSetup::NamePasswordFile(lines));
    EXPECT_EQ(c.out, lines);
  }
}

// What nginx is given of TLS, as keypair reads nginx.conf: the words of the first
// ssl_protocols line up to its ";" (a directive may go on over lines; comments
// never count), nginx's own defaults where a line is missing.
TEST(SetupTextTest, TlsSettingsAsNginxReadsThem) {
  using Lines = std::vector<std::string>;
  const Lines all = {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  const struct {
    const char* name;
    Lines lines;
    Lines protocols;
    std::string ciphers;
  } cases[] = {
      {"the template's", {"    server {", "        ssl_protocols  TLSv1.2 TLSv1.3;", "    }"}, {"TLSv1.2", "TLSv1.3"},
       "HIGH:!aNULL:!MD5"},
      {"none: nginx's defaults", {"events {}"}, all, "HIGH:!aNULL:!MD5"},
      {"a comment line first, over two lines",
       {"# ssl_protocols SSLv3;", "\tssl_protocols TLSv1.2 # the old clients", "   TLSv1.3; ssl_ciphers x;"},
       {"TLSv1.2", "TLSv1.3"}, "HIGH:!aNULL:!MD5"},
      {"ciphers in quotes", {"ssl_protocols TLSv1.3;", "ssl_ciphers \"ECDHE+AESGCM:!aNULL\";"}, {"TLSv1.3"},
       "ECDHE+AESGCM:!aNULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CorvGuard::NginxTls tls = CorvGuard::NginxTlsOf(c.lines);
    EXPECT_EQ(c.protocols, tls.protocols);
    EXPECT_EQ(c.ciphers, tls.ciphers);
  }
}

TEST(SetupTextTest, CommandLineNumbersAndUserNames) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } numbers[] = {{"1", true, 1},     {"1024", true, 1024}, {"030", true, 30},  {"0", false, 0},
                 {"1025", false, 0}, {"", false, 0},       {"+5", false, 0},   {" 5", false, 0},
                 {"5x", false, 0},   {"-1", false, 0},     {"99999999999", false, 0}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    int value = -7;
    EXPECT_EQ(n.ok, CorvSetup::ParseBoundedNumber(n.text, 1, 1024, value));
    EXPECT_EQ(n.ok ? n.value : -7, value);
  }
  const struct {
    std::string name;
    bool ok;
  } names[] = {{"admin", true},         {"a", true},      {std::string(64, 'u'), true}, {std::string(65, 'u'), false},
               {"", false},             {"two words", false}, {"tab\there", false},       {"\xc3\xa9", false},
               {"line\nend", false},    {"<x&y>", true}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.ok, CorvSetup::IsUserNameText(n.name));
  }
}

// ---- commands ----

// A scratch root with the shipped nginx.conf; no configuration unless a test makes one.
class SetupTest : public guardtest::GuardRootTest {
 protected:
  void SetUp() override {
    GuardRootTest::SetUp();
    // The process's current domain outlives a root; each test starts in domain 0.
    SetCurrentDomainForTest(kVltDefaultDomain);
    ::unlink(Path("conf/agent_cfg.xml").c_str());
    m_template = corvtest::ReadText(guardtest::SourceDir() + "/packaging/nginx/nginx.conf");
    ASSERT_FALSE(m_template.empty());
    corvtest::WriteText(NginxConf(), m_template);
  }
  void TearDown() override {
    SetAtomicWriteFaultHook(nullptr);
    GuardRootTest::TearDown();
  }

  std::string NginxConf() const { return Path("bin/nginx/conf/nginx.conf"); }
  std::string Config() const { return Path("conf/agent_cfg.xml"); }
  std::string Pkt() const { return Path("bin/nginx/conf/pkt_en.dat"); }

  int RunSetup(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
    std::string o, e;
    testing::internal::CaptureStdout();
    const int rc = CorvSetup::Run(
        args,
        [&](const std::string& text) {
          o += text;
          return 0;
        },
        e);
    m_console = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = o;
    if (err != nullptr) *err = e;
    return rc;
  }
  // The one line a command printed, without its line end.
  static std::string Line(const std::string& out) {
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
    return out.substr(0, out.find('\n'));
  }
  std::string Value(const std::string& section, const std::string& key) {
    std::string value = "missing";
    CConfigXmlParser::GetInstance().GetValueString(section, key, value);
    return value;
  }
  std::string StoredKeyCipher() {
    std::string value = "missing";
    CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_MONITOR, CFG_SUBSECTION_NGINX,
                                                   CFG_KEY_SSL_KEY_PASSWORD, value);
    return value;
  }
  // The template with its listen and fastcgi_pass ports replaced.
  std::string TemplateWith(const std::string& https, const std::string& agent) const {
    std::string text = m_template;
    text.replace(text.find("127.0.0.1:8443"), 14, "127.0.0.1:" + https);
    text.replace(text.find("127.0.0.1:8091"), 14, "127.0.0.1:" + agent);
    return text;
  }
  int Mode(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  void Configure() {
    std::string out;
    ASSERT_EQ(0, RunSetup({"init", "8443", "8091", "admin"}, &out));
    m_password = Line(out);
  }

  std::string m_template;
  std::string m_console;
  std::string m_password;
};

TEST_F(SetupTest, InitCreatesTheConfigurationWithAPasswordThePolicyAccepts) {
  std::string out, err;
  ASSERT_EQ(0, RunSetup({"init", "18443", "18091", "operator"}, &out, &err)) << err;
  const std::string password = Line(out);
  EXPECT_EQ("", m_console);  // nothing but the password, which the caller prints
  EXPECT_EQ(16u, password.size());
  EXPECT_EQ(1, CPassword::CheckCommon(password));
  EXPECT_EQ(TemplateWith("18443", "18091"), corvtest::ReadText(NginxConf()));
  EXPECT_EQ(0600, Mode(Config()));
  EXPECT_EQ(std::string::npos, corvtest::ReadText(Config()).find(password));
  EXPECT_EQ("18091", Value(CFG_SECTION_SYSTEM, CFG_KEY_PORT));
  EXPECT_EQ("operator", Value(CFG_SECTION_SYSTEM, CFG_KEY_NAME));
  // The task pool's default count, so that the agent starts without a warning.
  EXPECT_EQ("30", Value(CFG_SECTION_SYSTEM, CFG_KEY_TASKPOLL_WORKER_COUNT));
  EXPECT_EQ(1, CPassword::CheckAdminOldPwd(password));
  EXPECT_EQ(0, CPassword::CheckAdminOldPwd(password + "x"));
  ASSERT_EQ(0, RunSetup({"show"}, &out));
  EXPECT_EQ("https_port=18443\nagent_port=18091\nuser=operator\nkey_password=none\ncertificate=" + Path("bin/nginx/conf/server.crt") +
                "\nkey=" + Path("bin/nginx/conf/server.key") + "\n", out);

  // A configured root keeps its configuration.
  const std::string before = corvtest::ReadText(Config());
  EXPECT_EQ(1, RunSetup({"init", "1", "2", "admin"}, &out, &err));
  EXPECT_EQ("", out);
  EXPECT_NE(std::string::npos, err.find("configured already")) << err;
  EXPECT_EQ(before, corvtest::ReadText(Config()));
  EXPECT_EQ(TemplateWith("18443", "18091"), corvtest::ReadText(NginxConf()));

  ::unlink(Config().c_str());
  ASSERT_EQ(0, RunSetup({"init", "18443", "18091", "admin", "5"}, &out));
  EXPECT_EQ("5", Value(CFG_SECTION_SYSTEM, CFG_KEY_TASKPOLL_WORKER_COUNT));
}

TEST_F(SetupTest, GeneratedPasswordsAreFreshAndThePolicyAcceptsEach) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string password;
    ASSERT_EQ(0, CorvSetup::GenPassword(password));
    EXPECT_EQ(16u, password.size());
    EXPECT_EQ(1, CPassword::CheckCommon(password)) << password;
    seen.insert(password);
  }
  EXPECT_EQ(200u, seen.size());
}

TEST_F(SetupTest, ShowAndPortsReadEveryListenLineChgbindipWrites) {
  Configure();
  for (const char* ip : {"0.0.0.0", "192.0.2.7", "::1", "2001:db8::5"}) {
    SCOPED_TRACE(ip);
    // The template's listen line as chgbindip rewrites it.
    std::vector<std::string> lines;
    ASSERT_EQ(0, CIPCFile::ReadFile(NginxConf(), lines));
    for (std::string& line : lines) {
      std::string rewritten;
      if (line.find("listen ") != std::string::npos && CorvCli::ListenLineWith(line, ip, rewritten)) line = rewritten;
    }
    ASSERT_EQ(0, CIPCFile::WriteFile(NginxConf(), lines));
    std::string out, err;
    ASSERT_EQ(0, RunSetup({"show"}, &out, &err)) << err;
    EXPECT_EQ("https_port=8443\nagent_port=8091\nuser=admin\nkey_password=none\ncertificate=" + Path("bin/nginx/conf/server.crt") +
                "\nkey=" + Path("bin/nginx/conf/server.key") + "\n", out);
    ASSERT_EQ(0, RunSetup({"ports", "9443", "9091"}, &out, &err)) << err;
    ASSERT_EQ(0, RunSetup({"show"}, &out));
    EXPECT_EQ("https_port=9443\nagent_port=9091\nuser=admin\nkey_password=none\ncertificate=" + Path("bin/nginx/conf/server.crt") +
                "\nkey=" + Path("bin/nginx/conf/server.key") + "\n", out);
    // The address chgbindip wrote stays.
    std::string address, port;
    ASSERT_EQ(0, CIP::GetListenIPAndPort(NginxConf(), address, port));
    EXPECT_EQ(ip, address);
    ASSERT_EQ(0, RunSetup({"ports", "8443", "8091"}));
  }
}

TEST_F(SetupTest, RefusalsSayWhy) {
  Configure();
  const std::string conf = corvtest::ReadText(NginxConf());
  // Its listen line first, then more lines than any file read as lines may hold.
  const std::string tooLong = conf + std::string(kMaxLineFileLines, '\n');
  // A key file of a key file's size holding more PEM objects than one may.
  const std::string key = Path("bin/nginx/conf/server.key");
  const std::string plain = Path("plain.key");
  ASSERT_EQ(0, guardtest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-subj", "/CN=localhost", "-days", "2", "-keyout", plain, "-out",
                               Path("plain.crt")}));
  std::string manyObjects;
  for (int i = 0; i < CorvGuard::kMaxKeyFileObjects; ++i) manyObjects += corvtest::ReadText(Path("plain.crt"));
  manyObjects += corvtest::ReadText(plain);
  ASSERT_LT(manyObjects.size(), CorvGuard::kMaxKeyFileBytes);
  corvtest::WriteText(Path("many.key"), manyObjects);
  corvtest::WriteText(Path("large.key"), "");
  ASSERT_EQ(0, ::truncate(Path("large.key").c_str(), static_cast<off_t>(CorvGuard::kMaxKeyFileBytes) + 1));
  ASSERT_EQ(0, ::symlink("nowhere.key", Path("dangling.key").c_str()));
  // A key asking for one key derivation round more than the check takes.
  ASSERT_EQ(0, guardtest::Run({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter",
                               std::to_string(CorvGuard::kMaxKeyDerivationRounds + 1), "-in", plain, "-passout",
                               "pass:Key@Pass123", "-out", Path("costly.key")}));
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* nginxConf;  // nullptr: as configured
    int rc;
    std::string err;
    const std::string* keyText = nullptr;  // the key file nginx.conf names; nullptr: none
  } cases[] = {
      {"no command", {}, nullptr, 2, "usage: corvsetup show"},
      {"unknown command", {"start"}, nullptr, 2, "usage:"},
      {"show with an argument", {"show", "x"}, nullptr, 2, "usage:"},
      {"port 0", {"ports", "0", "8091"}, nullptr, 2, "\"0\" is no port"},
      {"port text", {"ports", "8443", "80a"}, nullptr, 2, "\"80a\" is no port"},
      {"user with a blank", {"init", "8443", "8091", "a b"}, nullptr, 2, "user name"},
      {"no workers", {"init", "8443", "8091", "admin", "0"}, nullptr, 2, "worker count"},
      {"too many workers", {"init", "8443", "8091", "admin", "1025"}, nullptr, 2, "worker count"},
      {"listen line without a port", {"show"}, "server {\n  listen 10.0.0.5 ssl;\n}\n", 1,
       "has no listen line with a port"},
      {"nginx.conf past the line bound", {"show"}, tooLong.c_str(), 1, "nginx.conf cannot be read (too long); see "},
      {"no fastcgi_pass line", {"ports", "1", "2"}, "listen 127.0.0.1:8443;\n", 1,
       "has no listen and fastcgi_pass lines with a port"},
      {"no key line", {"keypass"}, "listen 127.0.0.1:8443;\n", 1, "has no ssl_certificate_key line"},
      {"keyfile without a file", {"keyfile"}, nullptr, 2, "usage:"},
      {"keyfile on a folder", {"keyfile", Path("bin")}, nullptr, 1,
       Path("bin") + " is a folder, not a file: it is not read as a key file\n"},
      // Told apart from a file that is there and holds no encrypted key.
      {"keyfile on a file that is not there", {"keyfile", Path("mistyped.key")}, nullptr, 3,
       Path("mistyped.key") + " is not there\n"},
      // Missing all the same, but what is there is said.
      {"keyfile on a symbolic link to a file that is not there", {"keyfile", Path("dangling.key")}, nullptr, 3,
       Path("dangling.key") + " is a symbolic link to nowhere.key, which is not there\n"},
      // The rounds it asks for beside the bound, in the same terms.
      {"keyfile on a key asking for more key derivation rounds than the check takes", {"keyfile", Path("costly.key")},
       nullptr, 1,
       Path("costly.key") + " asks for 2000001 key derivation rounds, more than the 2000000 a key file may ask for (a "
                            "key of openssl's default asks for 2048): it is not read as a key file\n"},
      {"keyfile on more PEM objects than a key file may hold", {"keyfile", Path("many.key")}, nullptr, 1,
       Path("many.key") + " holds more than 64 PEM objects, the most a key file may hold: it is not read as a key "
                          "file\n"},
      {"keyfile on a file larger than a key file may be", {"keyfile", Path("large.key")}, nullptr, 1,
       Path("large.key") + " is larger than 1048576 bytes, the most a key file may hold: it is not read as a key "
                           "file\n"},
      {"keypair without a key file", {"keypair", Path("plain.crt")}, nullptr, 2, "usage:"},
      {"keypair on a certificate file that is not there", {"keypair", Path("mistyped.crt"), plain}, nullptr, 3,
       Path("mistyped.crt") + " is not there\n"},
      {"keypair on a key file that is a symbolic link to nothing", {"keypair", Path("plain.crt"), Path("dangling.key")},
       nullptr, 3, Path("dangling.key") + " is a symbolic link to nowhere.key, which is not there\n"},
      {"keypair on a certificate file that is a folder", {"keypair", Path("bin"), plain}, nullptr, 1,
       Path("bin") + " is a folder, not a file: it is not read as a certificate file\n"},
      {"keypair on a key asking for more key derivation rounds than the check takes",
       {"keypair", Path("plain.crt"), Path("costly.key")}, nullptr, 1,
       Path("costly.key") + " asks for 2000001 key derivation rounds, more than the 2000000 a key file may ask for (a "
                            "key of openssl's default asks for 2048): it is not read as a key file\n"},
      {"keypass on a key file of more PEM objects than one may hold", {"keypass"}, nullptr, 1,
       key + " holds more than 64 PEM objects, the most a key file may hold: it is not read, and no key password is "
             "stored\n",
       &manyObjects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(key.c_str());
    if (c.keyText != nullptr) corvtest::WriteText(key, *c.keyText);
    corvtest::WriteText(NginxConf(), c.nginxConf != nullptr ? c.nginxConf : conf);
    const std::string config = corvtest::ReadText(Config());
    const std::string pkt = corvtest::ReadText(Pkt());
    std::string out = "x", err;
    EXPECT_EQ(c.rc, RunSetup(c.args, &out, &err));
    EXPECT_EQ("", out);
    EXPECT_NE(std::string::npos, err.find(c.err)) << err;
    EXPECT_EQ(pkt, corvtest::ReadText(Pkt()));
    EXPECT_EQ(c.nginxConf != nullptr ? c.nginxConf : conf, corvtest::ReadText(NginxConf()));
    EXPECT_EQ(config, corvtest::ReadText(Config()));
  }
  // A root without configuration: nothing to show.
  corvtest::WriteText(NginxConf(), conf);
  ::unlink(Config().c_str());
  std::string err;
  EXPECT_EQ(1, RunSetup({"show"}, nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("agent_cfg.xml cannot be read")) << err;
}

TEST_F(SetupTest, KeyPassStoresTheKeyPasswordOnlyEncrypted) {
  Configure();
  std::string out, err;
  ASSERT_EQ(0, RunSetup({"keypass"}, &out, &err)) << err;
  const std::string password = Line(out);
  EXPECT_EQ(1, CPassword::CheckCommon(password));
  const std::string cipher = StoredKeyCipher();
  EXPECT_EQ(cipher + "\n", corvtest::ReadText(Pkt()));
  EXPECT_EQ(0600, Mode(Pkt()));
  ASSERT_EQ(0, InitCrypt(1));
  std::string plain;
  DecryptStr(cipher, plain);
  EXPECT_EQ(password, plain);
  FinalizeCrypt();
  std::string named = m_template;
  const std::string keyLine = "        ssl_certificate_key  server.key;\n";
  named.insert(named.find(keyLine) + keyLine.size(), "        ssl_password_file  key.pass;\n");
  EXPECT_EQ(named, corvtest::ReadText(NginxConf()));
  ASSERT_EQ(0, RunSetup({"show"}, &out));
  EXPECT_NE(std::string::npos, out.find("key_password=stored\n"));

  // Again: a new password replaces it; the password file stays named once.
  ASSERT_EQ(0, RunSetup({"keypass"}, &out));
  EXPECT_NE(password, Line(out));
  EXPECT_NE(cipher, StoredKeyCipher());
  EXPECT_EQ(named, corvtest::ReadText(NginxConf()));
}

// ---- crash safety, through the atomic writer's fault seam ----

// Counts the atomic writes from when it is armed; fails step g_failStep of write
// number g_failWrite (from 1).
int g_writes = 0;
int g_failWrite = 0;
AtomicWriteStep g_failStep = kAtomicOpenTemp;
bool CountedWriteFault(AtomicWriteStep step) {
  if (step == kAtomicOpenTemp) ++g_writes;
  return g_writes == g_failWrite && step == g_failStep;
}
void ArmWrites(int failWrite, AtomicWriteStep step) {
  g_writes = 0;
  g_failWrite = failWrite;
  g_failStep = step;
  SetAtomicWriteFaultHook(CountedWriteFault);
}

// Entries of a folder the atomic writer left as its temporary files.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> left;
  for (const std::string& name : corvtest::ListDir(folder)) {
    if (name.find(".tmp") != std::string::npos) left.push_back(name);
  }
  return left;
}

TEST_F(SetupTest, EveryFailedWriteLeavesEachFileOldOrWholeAndARunAgainCompletes) {
  const AtomicWriteStep steps[] = {kAtomicOpenTemp, kAtomicWrite, kAtomicSyncFile, kAtomicRename, kAtomicSyncDir};
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool configured;  // the root has its configuration before
    int writes;       // atomic writes of a run that fails none: nginx.conf, (pkt_en.dat,) agent_cfg.xml
    const char* shown;
  } commands[] = {
      {"init", {"init", "18443", "18091", "admin"}, false, 2, "https_port=18443\nagent_port=18091\n"},
      {"ports", {"ports", "18443", "18091"}, true, 2, "https_port=18443\nagent_port=18091\n"},
      {"keypass", {"keypass"}, true, 3, "key_password=stored\n"},
  };
  // The key store exists before: its creation is not one of the steps here.
  ASSERT_EQ(0, InitCrypt(1));
  FinalizeCrypt();
  for (const auto& c : commands) {
    for (int write = 0; write <= c.writes; ++write) {
      for (AtomicWriteStep step : steps) {
        if (write == 0 && step != kAtomicOpenTemp) continue;  // write 0: none fails
        SCOPED_TRACE(c.name + " write " + std::to_string(write) + " step " + std::to_string(step));
        ::unlink(Config().c_str());
        ::unlink(Pkt().c_str());
        corvtest::WriteText(NginxConf(), m_template);
        if (c.configured) Configure();
        const std::string nginxBefore = corvtest::ReadText(NginxConf());
        const std::string configBefore = corvtest::ReadText(Config());

        ArmWrites(write, step);
        std::string out, err;
        const int rc = RunSetup(c.args, &out, &err);
        SetAtomicWriteFaultHook(nullptr);
        if (write == 0) {
          EXPECT_EQ(0, rc) << err;
          EXPECT_EQ(c.writes, g_writes);
          continue;
        }
        EXPECT_EQ(1, rc);
        EXPECT_EQ(write, g_writes) << "a failed write ends the command";
        // init prints its password just before the configuration is written; no
        // configuration stays whose password was not printed.
        EXPECT_EQ(c.name == "init" && write == c.writes ? 1 : 0, std::count(out.begin(), out.end(), '\n')) << out;
        EXPECT_NE(std::string::npos, err.find("; see ")) << err;

        // Each file is as before or whole, and no temporary file stays.
        std::string address, port;
        if (corvtest::ReadText(NginxConf()) != nginxBefore) {
          EXPECT_EQ(0, CIP::GetListenIPAndPort(NginxConf(), address, port));
        }
        CConfigXmlParser reader;
        if (Exists("conf/agent_cfg.xml") && corvtest::ReadText(Config()) != configBefore) {
          EXPECT_EQ(0, reader.Init(Config()));
        }
        // A new configuration that did not report success is gone again: nobody saw its password.
        if (c.name == "init") {
          EXPECT_FALSE(Exists("conf/agent_cfg.xml"));
        }
        if (Exists("bin/nginx/conf/pkt_en.dat")) {
          const std::string pkt = corvtest::ReadText(Pkt());
          EXPECT_TRUE(!pkt.empty() && pkt.back() == '\n' && CorvGuard::IsLowerHexText(pkt.substr(0, pkt.size() - 1)));
        }
        EXPECT_EQ(std::vector<std::string>(), Leftovers(Path("conf")));
        EXPECT_EQ(std::vector<std::string>(), Leftovers(Path("bin/nginx/conf")));

        // The configure step runs the command again and completes.
        ASSERT_EQ(0, RunSetup(c.args, &out, &err)) << err;
        ASSERT_EQ(0, RunSetup({"show"}, &out, &err)) << err;
        EXPECT_NE(std::string::npos, out.find(c.shown)) << out;
      }
    }
  }
}

// ---- the program: what it prints, and its runs beside each other ----

const char kConfigured[] = "configured already";

std::string SetupProgram() { return guardtest::BuildDir() + "/stage/bin/corvsetup"; }

// One run of the program.
struct ProgramRun {
  int code = -1;  // exit code; -1 when it did not end by itself
  std::string out;
  std::string err;
};

// Everything a child needs, made before the fork.
struct PreparedRun {
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string outPath;
  std::string errPath;
  pid_t pid = -1;
};

// Starts the commands of the program on root at once: each child waits at a gate
// (a pipe) until every one has been forked and the gate is closed, then its
// standard output and error go to files of scratch (standard output to stdoutPath
// instead when given, which Finish does not read). Finish collects their runs.
class ProgramsAtOnce {
 public:
  ProgramsAtOnce(const std::string& root, const std::string& scratch,
                 const std::vector<std::vector<std::string>>& commands, const std::string& stdoutPath = "")
      : m_scratch(scratch + "/") {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "CORV_ROOT=", 10) != 0) m_env.push_back(*e);
    }
    m_env.push_back("CORV_ROOT=" + root);
    for (std::string& e : m_env) m_envp.push_back(&e[0]);
    m_envp.push_back(nullptr);
    m_runs.resize(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      PreparedRun& run = m_runs[i];
      run.args = commands[i];
      run.args.insert(run.args.begin(), SetupProgram());
      for (std::string& a : run.args) run.argv.push_back(&a[0]);
      run.argv.push_back(nullptr);
      run.outPath = stdoutPath.empty() ? m_scratch + "out" + std::to_string(i) : stdoutPath;
      run.errPath = m_scratch + "err" + std::to_string(i);
    }
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::fflush(nullptr);
    for (PreparedRun& run : m_runs) {
      run.pid = ::fork();
      if (run.pid != 0) continue;
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      const int out = ::open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
      ::execve(run.argv[0], run.argv.data(), m_envp.data());
      ::_exit(127);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate
  }
  pid_t Pid(size_t i) const { return m_runs[i].pid; }
  std::vector<ProgramRun> Finish() {
    std::vector<ProgramRun> runs(m_runs.size());
    for (size_t i = 0; i < m_runs.size(); ++i) {
      int status = 0;
      if (m_runs[i].pid > 0 && ::waitpid(m_runs[i].pid, &status, 0) == m_runs[i].pid && WIFEXITED(status)) {
        runs[i].code = WEXITSTATUS(status);
      }
      if (m_runs[i].outPath.compare(0, m_scratch.size(), m_scratch) == 0) {
        runs[i].out = corvtest::ReadText(m_runs[i].outPath);
      }
      runs[i].err = corvtest::ReadText(m_runs[i].errPath);
    }
    return runs;
  }

 private:
  std::string m_scratch;  // the outputs read back are those in it
  std::vector<std::string> m_env;
  std::vector<char*> m_envp;
  std::vector<PreparedRun> m_runs;
};

class SetupProgramTest : public SetupTest {
 protected:
  std::vector<ProgramRun> RunAtOnce(const std::vector<std::vector<std::string>>& commands) {
    ProgramsAtOnce programs(Root(), m_scratch.path(), commands);
    return programs.Finish();
  }
  // The configuration as a fresh reader sees it: "port" and whether password is its agent password.
  std::string ConfigPort() {
    CConfigXmlParser reader;
    std::string port = "missing";
    if (reader.Init(Config()) == 0) reader.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_PORT, port);
    return port;
  }
  bool IsAgentPassword(const std::string& password) {
    return CConfigXmlParser::GetInstance().Init(Config()) == 0 && CPassword::CheckAdminOldPwd(password) == 1;
  }

  corvtest::TempDir m_scratch;
};

// init prints the password first and puts the configuration in place after it: a
// print that fails (standard output on a full device) leaves no configuration, so
// that the next init is not refused.
TEST_F(SetupProgramTest, InitPutsTheConfigurationInPlaceOnlyAfterItsPasswordWasPrinted) {
  const struct {
    const char* name;
    int printResult;  // what the in-process print answers
    int code;
  } cases[] = {{"printed", 0, 0}, {"print failed", -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Config().c_str());
    std::string printed, err;
    bool configAtPrint = true;
    const int rc = CorvSetup::Run(
        {"init", "18443", "18091", "admin"},
        [&](const std::string& text) {
          configAtPrint = Exists("conf/agent_cfg.xml");
          printed = text;
          return c.printResult;
        },
        err);
    EXPECT_EQ(c.code, rc) << err;
    EXPECT_FALSE(configAtPrint);
    EXPECT_EQ(c.code == 0, Exists("conf/agent_cfg.xml"));
    if (c.code == 0) {
      EXPECT_TRUE(IsAgentPassword(Line(printed)));
    } else {
      EXPECT_NE(std::string::npos, err.find("standard output cannot be written")) << err;
    }
  }

  // The program with its standard output on a full device.
  ::unlink(Config().c_str());
  ProgramsAtOnce full(Root(), m_scratch.path(), {{"init", "18443", "18091", "admin"}}, "/dev/full");
  const ProgramRun run = full.Finish()[0];
  EXPECT_EQ(1, run.code);
  EXPECT_NE(std::string::npos, run.err.find("standard output cannot be written")) << run.err;
  EXPECT_FALSE(Exists("conf/agent_cfg.xml"));
  const ProgramRun again = RunAtOnce({{"init", "18443", "18091", "admin"}})[0];
  EXPECT_EQ(0, again.code) << again.err;
  EXPECT_TRUE(IsAgentPassword(Line(again.out)));
}

// Commands at once on one root, round after round: whatever order their steps
// take, none loses what another wrote, and nginx.conf and agent_cfg.xml agree. A
// large nginx.conf (many comment lines) keeps each command reading and writing it
// long enough for the runs to overlap.
TEST_F(SetupProgramTest, CommandsAtOnceLoseNothing) {
  // The key store is there before (keypass would create it).
  ASSERT_EQ(0, InitCrypt(1));
  FinalizeCrypt();
  for (int i = 0; i < 100000; ++i) m_template += "# a comment line of a large configuration file\n";
  std::string named = m_template;
  const std::string keyLine = "        ssl_certificate_key  server.key;\n";
  named.insert(named.find(keyLine) + keyLine.size(), "        ssl_password_file  key.pass;\n");
  const int kRounds = 3;
  // Each row: what comes before a round, the commands for the ports of a round, the
  // check of what they left.
  using Ports = std::vector<std::string>;
  std::string cipher;  // the stored key password before a round
  // A root configured before a row's first round.
  const auto fresh = [&](int round) {
    if (round > 0) return;
    ::unlink(Config().c_str());
    corvtest::WriteText(NginxConf(), m_template);
    Configure();
  };
  const struct {
    const char* name;
    std::function<void(int round)> before;
    std::function<std::vector<std::vector<std::string>>(const Ports& https, const Ports& agent)> commands;
    std::function<void(const std::vector<ProgramRun>& runs, const Ports& https, const Ports& agent)> check;
  } cases[] = {
      {"two init",
       [&](int) {
         ::unlink(Config().c_str());
         corvtest::WriteText(NginxConf(), m_template);
       },
       [](const Ports& https, const Ports& agent) {
         return std::vector<std::vector<std::string>>{{"init", https[0], agent[0], "admin"},
                                                      {"init", https[1], agent[1], "admin"}};
       },
       [&](const std::vector<ProgramRun>& runs, const Ports& https, const Ports& agent) {
         // Exactly one configured the root, and only its password was printed; the
         // other said so and removed nothing.
         const size_t won = runs[0].code == 0 ? 0 : 1;
         const ProgramRun& lost = runs[1 - won];
         EXPECT_EQ(0, runs[won].code) << runs[won].err;
         EXPECT_EQ(1, lost.code);
         EXPECT_EQ("", lost.out);
         EXPECT_NE(std::string::npos, lost.err.find(kConfigured)) << lost.err;
         EXPECT_TRUE(IsAgentPassword(runs[won].out.substr(0, runs[won].out.find('\n'))));
         EXPECT_EQ(agent[won], ConfigPort());
         EXPECT_TRUE(TemplateWith(https[won], agent[won]) == corvtest::ReadText(NginxConf()))
             << "nginx.conf is not on the ports of the configuration";
       }},
      {"two ports", fresh,
       [](const Ports& https, const Ports& agent) {
         return std::vector<std::vector<std::string>>{{"ports", https[0], agent[0]}, {"ports", https[1], agent[1]}};
       },
       [&](const std::vector<ProgramRun>& runs, const Ports& https, const Ports& agent) {
         EXPECT_EQ(0, runs[0].code) << runs[0].err;
         EXPECT_EQ(0, runs[1].code) << runs[1].err;
         // Both files on the ports of the same run.
         const size_t last = ConfigPort() == agent[0] ? 0 : 1;
         EXPECT_EQ(agent[last], ConfigPort());
         EXPECT_TRUE(TemplateWith(https[last], agent[last]) == corvtest::ReadText(NginxConf()))
             << "nginx.conf is not on the ports of the configuration";
       }},
      {"ports beside keypass",
       [&](int round) {
         fresh(round);
         corvtest::WriteText(NginxConf(), m_template);
         cipher = StoredKeyCipher();
       },
       [](const Ports& https, const Ports& agent) {
         return std::vector<std::vector<std::string>>{{"keypass"}, {"ports", https[0], agent[0]}};
       },
       [&](const std::vector<ProgramRun>& runs, const Ports& https, const Ports& agent) {
         EXPECT_EQ(0, runs[0].code) << runs[0].err;
         EXPECT_EQ(0, runs[1].code) << runs[1].err;
         // The password file named and the new ports, both.
         std::string both = named;
         both.replace(both.find("127.0.0.1:8443"), 14, "127.0.0.1:" + https[0]);
         both.replace(both.find("127.0.0.1:8091"), 14, "127.0.0.1:" + agent[0]);
         EXPECT_TRUE(both == corvtest::ReadText(NginxConf())) << "nginx.conf lost a change";
         EXPECT_EQ(agent[0], ConfigPort());
         // A new password stored, the same in both places.
         EXPECT_EQ(1, std::count(runs[0].out.begin(), runs[0].out.end(), '\n'));
         EXPECT_NE(cipher, StoredKeyCipher());
         EXPECT_EQ(StoredKeyCipher() + "\n", corvtest::ReadText(Pkt()));
       }},
  };
  // A row ends at its first failed round.
  const auto failures = [] {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = failures();
    for (int round = 0; round < kRounds && failures() == before; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const Ports https = {std::to_string(11000 + round), std::to_string(12000 + round)};
      const Ports agent = {std::to_string(13000 + round), std::to_string(14000 + round)};
      c.before(round);
      c.check(RunAtOnce(c.commands(https, agent)), https, agent);
    }
  }
}

// Every command that changes nginx.conf waits while another holds the nginx
// configuration folder's lock, and then keeps what that other wrote meanwhile.
TEST_F(SetupProgramTest, EveryWriterWaitsForTheNginxFolderLock) {
  ASSERT_EQ(0, InitCrypt(1));
  FinalizeCrypt();
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool configured;
    const char* written;  // what the command puts into nginx.conf
  } cases[] = {
      {"init", {"init", "18443", "18091", "admin"}, false, "127.0.0.1:18443"},
      {"ports", {"ports", "18443", "18091"}, true, "127.0.0.1:18443"},
      {"keypass", {"keypass"}, true, "ssl_password_file"},
  };
  const std::string folder = Path("bin/nginx/conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Config().c_str());
    corvtest::WriteText(NginxConf(), m_template);
    if (c.configured) Configure();
    auto held = std::make_unique<CFolderLock>(NginxConf());
    ASSERT_TRUE(held->Held());
    ProgramsAtOnce program(Root(), m_scratch.path(), {c.args});
    bool waited = false;
    int status = 0;
    pid_t ended = 0;
    while (!waited && (ended = ::waitpid(program.Pid(0), &status, WNOHANG)) == 0) {
      waited = corvtest::WaitsForFlock(program.Pid(0), folder);
      if (!waited) std::this_thread::yield();
    }
    // A change of another writer while the command waits.
    corvtest::WriteText(NginxConf(), corvtest::ReadText(NginxConf()) + "# held\n");
    held.reset();
    EXPECT_TRUE(waited) << "the command did not wait for the lock";
    if (ended != 0) continue;
    const std::vector<ProgramRun> runs = program.Finish();
    EXPECT_EQ(0, runs[0].code) << runs[0].err;
    const std::string conf = corvtest::ReadText(NginxConf());
    EXPECT_NE(std::string::npos, conf.find("# held\n")) << conf;
    EXPECT_NE(std::string::npos, conf.find(c.written)) << conf;
  }
}

// keypass gives a key its first password only: a key nginx.conf names that is
// encrypted already (in either form openssl writes) keeps the stored password
// that opens it, and the command points at chgcrtpwd. Every kind of key file is
// judged as nginx reads it, as "keyfile" tells: one that holds a plain key, or no
// key, is taken as not encrypted yet.
TEST_F(SetupTest, KeypassRefusesAKeyThatIsEncryptedAlready) {
  Configure();
  const std::string key = Path("bin/nginx/conf/server.key");
  const std::string plain = Path("plain.key");
  const std::string input = "Old@Pass12\n";
  ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-out", plain}));
  struct Case {
    std::string name;
    std::vector<std::string> make;  // the openssl command that writes the key file; empty: text, if any
    int code;
    std::string keyfile;                // what keyfile answers
    const std::string* text = nullptr;  // the key file's bytes
  };
  std::vector<Case> cases = {
      {"key not encrypted", {"openssl", "pkey", "-in", plain, "-out", key}, 0, "not encrypted\n"},
      {"encrypted key", {"openssl", "pkey", "-in", plain, "-aes256", "-passout", "stdin", "-out", key}, 1,
       "encrypted\n"},
      {"encrypted traditional key", {"openssl", "ec", "-in", plain, "-aes256", "-passout", "stdin", "-out", key}, 1,
       "encrypted\n"},
  };
  const std::vector<keytest::KeyText> kinds = keytest::KeyTexts(Path("tmp"), plain, "");
  ASSERT_FALSE(kinds.empty());
  for (const auto& kind : kinds) {
    const char* answer = kind.kind == CorvGuard::KeyFileKind::kEncrypted ? "encrypted\n"
                         : kind.kind == CorvGuard::KeyFileKind::kPlain   ? "not encrypted\n"
                         : kind.legacyCipher                             ? "legacy cipher\n"
                                                                         : "no key\n";
    cases.push_back({kind.name, {}, kind.encrypted, answer, &kind.text});
  }
  // keypass takes a key file that is not there yet; keyfile says so with a code of its own.
  {
    std::string out, err;
    EXPECT_EQ(CorvSetup::kExitMissing, RunSetup({"keyfile", key}, &out, &err));
    EXPECT_EQ("", out);
    EXPECT_EQ(key + " is not there\n", err);
    EXPECT_EQ(0, RunSetup({"keypass"}, &out, &err)) << err;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(key.c_str());
    if (!c.make.empty()) {
      ASSERT_EQ(0, guardtest::Run(c.make, nullptr, &input));
    }
    if (c.text != nullptr) corvtest::WriteText(key, *c.text);
    const std::string conf = corvtest::ReadText(NginxConf());
    const std::string config = corvtest::ReadText(Config());
    const std::string pkt = corvtest::ReadText(Pkt());
    const std::string made = corvtest::ReadText(key);
    std::string out, err;
    EXPECT_EQ(0, RunSetup({"keyfile", key}, &out, &err)) << err;
    EXPECT_EQ(c.keyfile, out);
    out.clear();
    EXPECT_EQ(c.code, RunSetup({"keypass"}, &out, &err)) << err;
    EXPECT_EQ(made, corvtest::ReadText(key));
    if (c.code == 0) {
      EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
      EXPECT_NE(config, corvtest::ReadText(Config()));
      continue;
    }
    EXPECT_EQ("", out);
    EXPECT_NE(std::string::npos, err.find("\"corvcli chgcrtpwd\"")) << err;
    EXPECT_EQ(conf, corvtest::ReadText(NginxConf()));
    EXPECT_EQ(config, corvtest::ReadText(Config()));
    EXPECT_EQ(pkt, corvtest::ReadText(Pkt()));
  }
}

// The oracle of a pair: whether real nginx, given cert, key, a password file
// holding password and the protocols line, started on a free port in dir, completes
// a TLS handshake with the openssl tool's client. said gets nginx's error log.
bool NginxServes(const std::string& dir, const std::string& cert, const std::string& key,
                 const std::string& password, const std::string& protocolsLine, std::string& said) {
  corvtest::WriteText(dir + "/key.pass", password + "\n");
  const std::string log = dir + "/error.log";
  ::unlink(log.c_str());
  ::unlink((dir + "/nginx.pid").c_str());
  const std::string port = std::to_string(corvtest::FreeLoopbackPort());
  // One process in the background: nothing of it outlives the row.
  corvtest::WriteText(dir + "/nginx.conf",
                      "daemon on;\nmaster_process off;\npid \"" + dir + "/nginx.pid\";\nerror_log \"" + log +
                          "\";\nevents {}\nhttp {\n  access_log off;\n  server {\n    listen 127.0.0.1:" + port +
                          " ssl;\n    ssl_certificate \"" + cert + "\";\n    ssl_certificate_key \"" + key +
                          "\";\n    ssl_password_file \"" + dir + "/key.pass\";\n" + protocolsLine + "\n  }\n}\n");
  ExecOptions options;
  options.discardStdout = true;
  options.discardStderr = true;
  options.timeout = std::chrono::minutes(2);
  const int started =
      CSystemExec::Exec({corvtest::SystemProgram("nginx"), "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", log}, options);
  bool served = false;
  const pid_t pid = static_cast<pid_t>(std::atol(corvtest::ReadText(dir + "/nginx.pid").c_str()));
  if (started == 0 && pid > 0) {
    const std::string none;
    options.input = &none;
    served = CSystemExec::Exec({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "localhost"},
                               options) == 0;
    ::kill(pid, SIGKILL);
    // Not this process's child: gone once /proc no longer shows it running.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const std::string stat = corvtest::ReadText("/proc/" + std::to_string(pid) + "/stat");
      const std::string::size_type close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  said = corvtest::ReadText(log);
  return served;
}

// keypair says whether nginx serves HTTPS with a pair as it would load it on the
// root: the key opened without a password, or encrypted under the key password the
// root stores with that one, in the TLS library nginx uses with the protocols the
// root's nginx.conf gives it. Its oracle, for every row: real nginx, started with
// the pair and the password keypair uses, completes a handshake with the openssl
// tool's client exactly where keypair says "served". Pairs nginx loads and cannot
// serve are refused with a line that says why: a key too small for the library's
// security level (nginx does not start), and a key of a type or curve no offered
// version signs with (nginx starts and fails every handshake). Nothing is changed.
TEST_F(SetupTest, KeypairSaysWhetherNginxServesThePair) {
  Configure();
  m_dir.MakeDir("pairs");
  m_dir.MakeDir("oracle");
  const std::string other = "Other@Pass12";
  std::string keyPassword;  // the stored one, once keypass has stored it
  // The openssl tool writes Path(name) with args (and input on its standard input).
  const auto made = [&](const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-out", Path("pairs/" + name)});
    const std::string in = input + "\n";
    EXPECT_EQ(0, guardtest::Run(argv, nullptr, &in)) << name;
    return Path("pairs/" + name);
  };
  // A key of genpkey's args and a self-signed certificate of it.
  const auto pair = [&](const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> gen = {"genpkey"};
    gen.insert(gen.end(), args.begin(), args.end());
    const std::string key = made(name + ".key", gen);
    const std::string cert = made(name + ".crt", {"req", "-x509", "-new", "-key", key, "-subj", "/CN=localhost", "-days",
                                                  "2"});
    return std::make_pair(cert, key);
  };
  const auto rsa = pair("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  const auto rsa1024 = pair("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  const auto p256 = pair("p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const auto k256 = pair("k256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"});
  const auto brainpool = pair("bp256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:brainpoolP256r1"});
  const auto ed25519 = pair("ed25519", {"-algorithm", "ED25519"});
  const std::string dsaParams =
      made("dsa.param", {"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048"});
  const auto dsa = pair("dsa2048", {"-paramfile", dsaParams});
  const std::string otherRsa = made("other.key", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  // Encrypted under a password (after keypass: the stored one, or another).
  const auto encrypted = [&](const std::string& name, const std::string& key, const std::string& password) {
    return made(name, {"pkey", "-in", key, "-aes256", "-passout", "stdin"}, password);
  };
  const std::string protocolsLine = corvtest::LinesHolding(m_template, "ssl_protocols").at(0);
  const struct Row {
    const char* name;
    bool stored;  // run after keypass has stored a key password
    std::function<std::pair<std::string, std::string>()> files;  // certificate, key
    std::string answer;
    std::string why;  // in the second line
  } rows[] = {
      {"RSA-2048 and its key", false, [&] { return rsa; }, "served", ""},
      {"EC P-256 and its key", false, [&] { return p256; }, "served", ""},
      {"Ed25519 and its key", false, [&] { return ed25519; }, "served", ""},
      {"RSA-1024 and its key", false, [&] { return rsa1024; }, "key too small",
       "the certificate's RSA key of 1024 bits (80 security bits) is too small for security level 2 of the TLS "
       "library nginx uses, which takes keys of 112 security bits at least (an RSA key of 2048 bits, an EC key of 224 "
       "bits): nginx would not start"},
      {"EC secp256k1 and its key", false, [&] { return k256; }, "no signature",
       "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's EC key on curve secp256k1"},
      {"EC brainpoolP256r1 and its key", false, [&] { return brainpool; }, "no signature",
       "can sign with the certificate's EC key on curve brainpoolP256r1"},
      {"DSA-2048 and its key", false, [&] { return dsa; }, "no signature",
       "can sign with the certificate's DSA key of 2048 bits"},
      {"RSA-2048 and its key under the empty password", false,
       [&] {
         return std::make_pair(rsa.first, made("empty.key", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", rsa.second,
                                                             "-passout", "pass:"}));
       },
       "served", ""},
      {"RSA-2048 and another RSA key", false, [&] { return std::make_pair(rsa.first, otherRsa); },
       "not the certificate's", ""},
      {"RSA-2048 and an Ed25519 key", false, [&] { return std::make_pair(rsa.first, ed25519.second); },
       "not the certificate's", ""},
      {"RSA-2048 and its key encrypted, no password stored", false,
       [&] { return std::make_pair(rsa.first, encrypted("unstored.key", rsa.second, other)); }, "no key", ""},
      {"a key where the certificate should be", false, [&] { return std::make_pair(rsa.second, rsa.second); },
       "no certificate", ""},
      {"RSA-2048 and its key under the stored password", true,
       [&] { return std::make_pair(rsa.first, encrypted("stored.key", rsa.second, keyPassword)); }, "served", ""},
      {"RSA-2048 and its key under another password than the stored one", true,
       [&] { return std::make_pair(rsa.first, encrypted("another.key", rsa.second, other)); },
       "not opened by the stored password", ""},
      {"RSA-2048 and another key under the stored password", true,
       [&] { return std::make_pair(rsa.first, encrypted("otherstored.key", otherRsa, keyPassword)); },
       "not the certificate's", ""},
      {"RSA-1024 and its key under the stored password", true,
       [&] { return std::make_pair(rsa1024.first, encrypted("rsa1024stored.key", rsa1024.second, keyPassword)); },
       "key too small", "the certificate's RSA key of 1024 bits"},
      {"EC secp256k1 and its key under the stored password", true,
       [&] { return std::make_pair(k256.first, encrypted("k256stored.key", k256.second, keyPassword)); },
       "no signature", "the certificate's EC key on curve secp256k1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.stored && keyPassword.empty()) {
      std::string out;
      ASSERT_EQ(0, RunSetup({"keypass"}, &out));
      keyPassword = Line(out);
    }
    const auto files = row.files();
    const std::string key = corvtest::ReadText(files.second);
    const std::string conf = corvtest::ReadText(NginxConf());
    const std::string config = corvtest::ReadText(Config());
    std::string out, err;
    EXPECT_EQ(0, RunSetup({"keypair", files.first, files.second}, &out, &err)) << err;
    const std::vector<std::string> lines = corvtest::SplitKeepingEmpty(out, "\n");
    ASSERT_LE(2u, lines.size()) << out;
    EXPECT_EQ(row.answer, lines[0]);
    EXPECT_EQ(row.why.empty() ? 2u : 3u, lines.size()) << out;
    if (!row.why.empty()) {
      EXPECT_NE(std::string::npos, lines[1].find(row.why)) << lines[1];
    }
    // The password keypair opens it with: the stored one for an encrypted key, where there is one.
    const bool encryptedKey = CorvGuard::IsEncryptedKeyFile(files.second) == 1;
    std::string said;
    EXPECT_EQ(row.answer == "served",
              NginxServes(Path("oracle"), files.first, files.second, encryptedKey ? keyPassword : "", protocolsLine,
                          said))
        << said;
    EXPECT_EQ(key, corvtest::ReadText(files.second));
    EXPECT_EQ(conf, corvtest::ReadText(NginxConf()));
    EXPECT_EQ(config, corvtest::ReadText(Config()));
  }
}

// keypass and chgcrtpwd read nginx.conf's key line the same way, so they mean the
// same key file wherever their readers once parted: a commented key line before the
// real one, a second word, quotes, an absolute path. keypass gives that file its
// password, chgcrtpwd re-encrypts that file (the other stays as it was), and
// keypass then refuses it as encrypted already.
TEST_F(SetupTest, KeypassAndChgcrtpwdMeanTheSameKeyFile) {
  Configure();
  m_dir.MakeDir("elsewhere");
  const std::string real = Path("elsewhere/real.key");
  const std::string decoy = Path("bin/nginx/conf/decoy.key");
  const std::string keyLine = "        ssl_certificate_key  server.key;";
  ASSERT_NE(std::string::npos, m_template.find(keyLine));
  const struct {
    const char* name;
    std::string lines;  // in place of the template's key line
    std::string key;    // the key file the lines name
  } cases[] = {
      {"a commented key line first", "    # ssl_certificate_key decoy.key;\n    ssl_certificate_key real.key;",
       Path("bin/nginx/conf/real.key")},
      {"a second word", "    ssl_certificate_key real.key decoy.key;", Path("bin/nginx/conf/real.key")},
      {"quotes", "    ssl_certificate_key \"real.key\";", Path("bin/nginx/conf/real.key")},
      {"an absolute path in quotes", "    ssl_certificate_key \"" + real + "\";", real},
  };
  const std::string fresh = "New@Pass34";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conf = m_template;
    conf.replace(conf.find(keyLine), keyLine.size(), c.lines);
    corvtest::WriteText(NginxConf(), conf);
    for (const std::string& key : {c.key, decoy}) {
      ::unlink(key.c_str());
      ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-out", key}));
    }
    const std::string decoyBefore = corvtest::ReadText(decoy);
    std::string out, err;
    ASSERT_EQ(0, RunSetup({"keypass"}, &out, &err)) << err;
    const std::string keyPassword = Line(out);
    // chgcrtpwd, as the operator runs it, with the password keypass printed.
    ASSERT_EQ(0, InitCrypt(1));
    int result = 99;
    const std::string shown = guardtest::Dialogue(
        m_password + "\n" + keyPassword + "\n" + fresh + "\n" + fresh + "\n", [&] { result = ChgCrtPwd::Handle(); });
    FinalizeCrypt();
    EXPECT_EQ(0, result) << shown;
    EXPECT_EQ(1, CorvGuard::IsEncryptedKeyFile(c.key));
    const std::string input = fresh + "\n";
    EXPECT_EQ(0, guardtest::Run({"openssl", "pkey", "-in", c.key, "-passin", "stdin", "-noout"}, nullptr, &input));
    EXPECT_EQ(decoyBefore, corvtest::ReadText(decoy));
    // keypass now finds the file it names encrypted.
    EXPECT_EQ(1, RunSetup({"keypass"}, &out, &err));
    EXPECT_NE(std::string::npos, err.find(c.key + " is encrypted already")) << err;
  }
}

}  // namespace
