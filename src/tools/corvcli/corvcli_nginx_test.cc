// corvcli's commands for nginx's certificate and key, as the operator runs them:
// the staged program on a pseudo-terminal in a temporary installation in the
// product's form (the certificate key encrypted under a stored key password, the
// product scripts signed), with the real openssl tool (behind a wrapper that
// records its command lines) and the real nginx, started through the signed
// start script and checked over HTTPS with curl. The installation's root has
// blanks in its path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/test_util.h"
#include "corvguard/key_file_test_util.h"
#include "corvguard/password.h"
#include "tools/corvcli/chgcrtpwd.h"
#include "tools/corvcli/cli_test_site.h"
#include "tools/corvcli/startnginx.h"

namespace {

using clitest::CliSite;
using clitest::ConsoleRun;
using clitest::ExpectShown;
using clitest::Shown;
using clitest::Step;

const char kStartFailed[] = "Process nginx of Marlstone Keepwell was started failed.\n";
const char kPasswordFile[] = "bin/nginx/conf/key.pass";
const char kAgentPrompt[] = "Enter password of admin:";

// Every command line on the host that holds text.
std::vector<std::string> CommandLinesHolding(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string cmdline = corvtest::ReadText(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(text) != std::string::npos) found.push_back(cmdline);
  }
  ::closedir(proc);
  return found;
}

class NginxCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    m_site.Protect();
    ASSERT_FALSE(m_site.KeyPassword().empty());
  }
  std::string Agent() const { return m_site.Password() + "\r"; }
  // Replaces the stored key password (the configuration's copy) with cipher.
  void StoreCipher(const std::string& cipher) {
    const std::string config = m_site.Read("conf/agent_cfg.xml");
    m_site.Write("conf/agent_cfg.xml", std::regex_replace(config, std::regex("<ssl_key_password>[^<]*<"),
                                                          "<ssl_key_password>" + cipher + "<"));
  }
  std::string Encrypt(const std::string& text) const {
    std::vector<std::string> out;
    guardtest::Run({guardtest::BuildDir() + "/tests/crypt_probe", m_site.Root(), "enc", text}, &out);
    return out.empty() ? "" : out[0];
  }

  CliSite m_site{"root with blanks"};
};

// ---- startnginx ----

TEST_F(NginxCommandTest, StartnginxRunsOnlyTheSignedScriptWithThePasswordOnItsInput) {
  // A start script that records what it gets, signed as the product's is.
  const std::string recorder =
      "#!/bin/sh\n"
      "d=$(dirname \"$0\")/../tmp\n"
      "printf '%s\\n' \"$0\" \"$@\" > \"$d/launch.args\"\n"
      "cat > \"$d/launch.stdin\"\n"
      "env > \"$d/launch.env\"\n"
      "if [ -f \"$d/launch.rc\" ]; then exit $(cat \"$d/launch.rc\"); fi\n"
      "exit 0\n";
  const std::string config = m_site.Read("conf/agent_cfg.xml");
  const std::string cipher = m_site.StoredCipher();
  std::string broken = cipher;
  broken[broken.size() / 2] = broken[broken.size() / 2] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::function<void()> setup;
    int code;
    std::string shown;
    const char* logged;
    bool ran;
  } cases[] = {
      {"the signed script", [] {}, 0, "", nullptr, true},
      {"the script fails", [&] { m_site.Write("tmp/launch.rc", "3\n"); }, 255, Shown(kStartFailed),
       "NginxStartHandle failed, ret is 3", true},
      {"a changed script", [&] { m_site.Write("bin/svc_launch.sh", recorder + "# changed\n"); }, 255,
       Shown(kStartFailed), "Script sign check failed, script name is \"svc_launch.sh\"", false},
      {"no signature file", [&] { ::unlink(m_site.Path("conf/script.sig").c_str()); }, 255, Shown(kStartFailed),
       "Script sign check failed", false},
      {"no script", [&] { ::unlink(m_site.Path("bin/svc_launch.sh").c_str()); }, 255, Shown(kStartFailed),
       "Script sign check failed", false},
      {"no stored password",
       [&] {
         m_site.Write("conf/agent_cfg.xml", std::regex_replace(config, std::regex("<Monitor>[\\s\\S]*</Monitor>"), ""));
       },
       255, Shown(kStartFailed), "get encryptStr failed", false},
      {"a stored password that does not decrypt", [&] { StoreCipher(broken); }, 255, "",
       "DecryptStr nginx password failed.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_site.Write("bin/svc_launch.sh", recorder);
    ASSERT_EQ(0, ::chmod(m_site.Path("bin/svc_launch.sh").c_str(), 0755));
    ASSERT_EQ(0, m_site.Sign());
    m_site.Write("conf/agent_cfg.xml", config);
    for (const char* f : {"tmp/launch.args", "tmp/launch.stdin", "tmp/launch.env", "tmp/launch.rc"}) {
      ::unlink(m_site.Path(f).c_str());
    }
    ::unlink(m_site.Path("log/corvcli.log").c_str());
    c.setup();
    ConsoleRun run = m_site.Run({"startnginx"});
    EXPECT_EQ(c.code, run.code);
    EXPECT_EQ(c.shown, run.shown);
    if (c.logged != nullptr) {
      EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(c.logged)) << m_site.Read("log/corvcli.log");
    }
    EXPECT_EQ(c.ran, m_site.Exists("tmp/launch.args"));
    if (c.ran) {
      // One word for the script's path, blanks and all; the password on standard input only.
      EXPECT_EQ(m_site.Path("bin/svc_launch.sh") + "\nnginx\n", m_site.Read("tmp/launch.args"));
      EXPECT_EQ(m_site.KeyPassword() + "\n", m_site.Read("tmp/launch.stdin"));
      EXPECT_EQ(std::string::npos, m_site.Read("tmp/launch.env").find(m_site.KeyPassword()));
    }
    EXPECT_EQ(std::string::npos, m_site.AllLogs().find(m_site.KeyPassword()));
  }
}

TEST_F(NginxCommandTest, StartnginxServesHttpsWithTheEncryptedKey) {
  // The key opens with the stored password only.
  EXPECT_NE(0, m_site.OpenKey("bin/nginx/conf/server.key", ""));
  EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", m_site.KeyPassword()));
  EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("bin/nginx/conf/server.key")));

  ConsoleRun run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, run.code);
  EXPECT_EQ("", run.shown);
  EXPECT_EQ(404, m_site.HttpsStatus());
  EXPECT_TRUE(m_site.Gone(kPasswordFile));
  EXPECT_EQ(std::vector<std::string>{}, CommandLinesHolding(m_site.KeyPassword()));
  m_site.StopNginx();
  EXPECT_EQ(0, m_site.HttpsStatus());

  // What a server_new.key that startnginx finds may be: never put in place, never
  // waited on; nginx starts with the key in use, which stays as it was, encrypted,
  // and the log says what the copy was.
  const std::string key = m_site.Read("bin/nginx/conf/server.key");
  const std::string newKey = m_site.Path("bin/nginx/conf/server_new.key");
  const std::string input = m_site.KeyPassword() + "\n";
  std::vector<std::string> plainLines;
  ASSERT_EQ(0, guardtest::Run({"openssl", "pkey", "-in", m_site.Path("bin/nginx/conf/server.key"), "-passin", "stdin"},
                              &plainLines, &input));
  std::string plain;
  for (const std::string& line : plainLines) plain += line + "\n";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* logged;
    std::string shown = "";  // on the console; "": nothing
  } copies[] = {
      // A copy older than the key in use.
      {"another key under the stored password",
       [&] {
         ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-aes256", "-pass", "stdin", "-out", newKey},
                                     nullptr, &input));
       },
       "server_new.key does not hold the key of certificate server.crt: it is stale and left alone"},
      {"a plain copy of the certificate's own key", [&] { corvtest::WriteText(newKey, plain); },
       "server_new.key holds no encrypted key: it is stale and left alone"},
      {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(newKey.c_str(), 0600)); }, "server_new.key is a FIFO"},
      {"a sparse file of 70 MB",
       [&] {
         corvtest::WriteText(newKey, "");
         ASSERT_EQ(0, ::truncate(newKey.c_str(), 70 * 1024 * 1024));
       },
       "server_new.key is a file of 73400320 bytes, more than a key or certificate file may hold"},
      {"a folder", [&] { ASSERT_EQ(0, ::mkdir(newKey.c_str(), 0700)); }, "server_new.key is a folder"},
      // The key in use, asking for more key derivation rounds than the check takes:
      // never handed to the tool (which would read it and put it in place), and the
      // console says how many it asks for, which file to remove, and what a start
      // that goes on leaves to do (running it again is no advice).
      {"a copy asking for more key derivation rounds than the check takes",
       [&] {
         const std::string twice = input + input;
         ASSERT_EQ(0, guardtest::Run({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter", "2000001", "-in",
                                      m_site.Path("bin/nginx/conf/server.key"), "-passin", "stdin", "-passout",
                                      "stdin", "-out", newKey},
                                     nullptr, &twice));
       },
       "server_new.key asks for 2000001 key derivation rounds, more than the 2000000",
       "corvcli: server_new.key asks for 2000001 key derivation rounds, more than the 2000000 a key file may ask for "
       "(a key of openssl's default asks for 2048): it is not read, and startnginx goes on with the key in use. A "
       "copy that chgcrtpwd writes never asks for so many: remove " +
           newKey + " before the next chgcrtpwd.\r\n"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    c.make();
    struct stat before;
    ASSERT_EQ(0, ::lstat(newKey.c_str(), &before));
    const std::string copy =
        S_ISREG(before.st_mode) && before.st_size < 65536 ? m_site.Read("bin/nginx/conf/server_new.key") : "";
    ::unlink(m_site.Path("log/corvcli.log").c_str());
    // Returns within seconds (the console run's own bound is 20 s), nginx serving.
    run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
    EXPECT_EQ(0, run.code) << run.shown;
    EXPECT_EQ(c.shown, run.shown);
    EXPECT_EQ(404, m_site.HttpsStatus());
    m_site.StopNginx();
    EXPECT_EQ(key, m_site.Read("bin/nginx/conf/server.key"));
    EXPECT_NE(0, m_site.OpenKey("bin/nginx/conf/server.key", ""));
    struct stat after;
    ASSERT_EQ(0, ::lstat(newKey.c_str(), &after));
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_size, after.st_size);
    if (!copy.empty()) {
      EXPECT_EQ(copy, m_site.Read("bin/nginx/conf/server_new.key"));
    }
    EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(c.logged)) << m_site.Read("log/corvcli.log");
    EXPECT_TRUE(m_site.Gone(kPasswordFile));
    if (S_ISDIR(after.st_mode)) {
      ::rmdir(newKey.c_str());
    } else {
      ::unlink(newKey.c_str());
    }
  }

  // A stored password that decrypts but does not open the key: nginx refuses to
  // start, and no password file stays behind.
  StoreCipher(Encrypt("Other@Pass12"));
  run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(255, run.code);
  EXPECT_NE(std::string::npos, run.shown.find(Shown(kStartFailed))) << run.shown;
  EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("NginxStartHandle failed, ret is 1"));
  EXPECT_TRUE(m_site.Gone(kPasswordFile));
  EXPECT_EQ(0, m_site.HttpsStatus());
}

// A key file that is a symbolic link, as startnginx meets it: a link to
// server_new.key (the key kept under the copy's name) is the key itself, left
// alone; a link to a key kept elsewhere, with a change of its password cut short
// after the new password was stored, is finished where the key is. nginx starts
// with the stored password either way; the link stays a link and the key is never
// gone.
TEST_F(NginxCommandTest, StartnginxKeepsAKeyFileThatIsALink) {
  const std::string keyFile = m_site.Path("bin/nginx/conf/server.key");
  const std::string copyFile = m_site.Path("bin/nginx/conf/server_new.key");
  ASSERT_EQ(0, ::mkdir(m_site.Path("elsewhere").c_str(), 0700));
  const std::string elsewhere = m_site.Path("elsewhere/server.key");
  const std::string key = m_site.Read("bin/nginx/conf/server.key");
  const std::string cipher = m_site.StoredCipher();
  const std::string fresh = "New@Pass34";
  const std::string input = m_site.KeyPassword() + "\n" + fresh + "\n";
  std::vector<std::string> lines;
  ASSERT_EQ(0, guardtest::Run({"openssl", "pkey", "-in", keyFile, "-aes256", "-passin", "stdin", "-passout", "stdin"},
                              &lines, &input));
  std::string underFresh;
  for (const std::string& line : lines) underFresh += line + "\n";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string target;      // of the link server.key
    std::string keyAfter;    // what the link leads to afterwards
    bool copyStays;
    std::string password;    // stored, and opening the key afterwards
    const char* logged;
  } cases[] = {
      {"a link to server_new.key",
       [&] {
         m_site.Write("bin/nginx/conf/server_new.key", key);
         ASSERT_EQ(0, ::chmod(copyFile.c_str(), 0600));
       },
       "server_new.key", key, true, m_site.KeyPassword(),
       "server_new.key is the key file server.key itself (the same file): nothing is unfinished; it is left alone."},
      {"a link to a key kept elsewhere, the new password stored, the key not yet replaced",
       [&] {
         corvtest::WriteText(elsewhere, key);
         ASSERT_EQ(0, ::chmod(elsewhere.c_str(), 0600));
         m_site.Write("bin/nginx/conf/server_new.key", underFresh);
         StoreCipher(Encrypt(fresh));
       },
       elsewhere, underFresh, false, fresh, "The unfinished change of the cert file password is completed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : {keyFile, copyFile, elsewhere}) ::unlink(f.c_str());
    StoreCipher(cipher);
    c.make();
    ASSERT_EQ(0, ::symlink(c.target.c_str(), keyFile.c_str()));
    ::unlink(m_site.Path("log/corvcli.log").c_str());
    const ConsoleRun run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
    EXPECT_EQ(0, run.code) << run.shown;
    EXPECT_EQ("", run.shown);
    EXPECT_EQ(404, m_site.HttpsStatus());
    m_site.StopNginx();
    EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(c.logged)) << m_site.Read("log/corvcli.log");
    char target[4096];
    const ssize_t n = ::readlink(keyFile.c_str(), target, sizeof(target));
    EXPECT_EQ(c.target, n > 0 ? std::string(target, static_cast<size_t>(n)) : "");
    EXPECT_EQ(c.keyAfter, m_site.Read("bin/nginx/conf/server.key"));
    EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", c.password));
    EXPECT_EQ(0600u, corvtest::FileMode(keyFile));
    EXPECT_EQ(c.copyStays, m_site.Exists("bin/nginx/conf/server_new.key"));
  }
}

// startnginx lets go within its bound, whatever keeps nginx from reading its key:
// the lock of bin/nginx/conf is free (another process takes it at once), the
// password file is gone, the command has failed with its console line, and no
// nginx of the site runs. The bounds are shortened for the test: the start
// script's through CORV_NGINX_LOAD_SECONDS, corvcli's own in its process.
TEST_F(NginxCommandTest, StartnginxLetsGoWithinItsBound) {
  const std::string conf = m_site.Read("bin/nginx/conf/nginx.conf");
  const std::string script = m_site.Read("bin/svc_launch.sh");
  const std::string prefix = m_site.Path("bin/nginx/");
  // nginx reads its configuration from a FIFO that nobody writes.
  ASSERT_EQ(0, ::mkfifo(m_site.Path("bin/nginx/conf/hang.conf").c_str(), 0600));
  const struct {
    const char* name;
    std::function<void()> setup;
    std::function<int()> start;  // the command's exit code
    const char* logged;
  } cases[] = {
      {"nginx blocked while loading its configuration",
       [&] { m_site.Write("bin/nginx/conf/nginx.conf", "include hang.conf;\n" + conf); },
       [&] {
         std::vector<std::string> env = CliSite::NginxEnv();
         env.push_back("CORV_NGINX_LOAD_SECONDS=2");
         const ConsoleRun run = m_site.Run({"startnginx"}, {}, env);
         ExpectShown(run, {"nginx did not load its configuration within 2 s: it is ended\r\n", Shown(kStartFailed)});
         return run.code;
       },
       "NginxStartHandle failed, ret is 5"},
      // corvcli's own bound, for a script that never says nginx has read its key
      // and does not end on SIGTERM.
      {"a start script that never lets go",
       [&] {
         m_site.Write("bin/svc_launch.sh", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
         ASSERT_EQ(0, m_site.Sign());
       },
       [&] {
         // The console (standard output) of the command, in a file.
         const std::string console = m_site.Path("../startnginx.console");
         const clitest::CrashRun run = clitest::RunCrashingAt(m_site, 0, "", [&console] {
           StartNginx::SetReadyBound(std::chrono::milliseconds(1000));
           const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
           if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return -2;
           ::close(fd);
           return StartNginx::Handle();
         });
         // Why, before the failure line, as the script says it at its own bound.
         EXPECT_EQ("corvcli: nginx did not read its key within 1 s: its start script is ended\n" +
                       std::string(kStartFailed),
                   corvtest::ReadText(console));
         return run.result == -1 ? 255 : run.result;
       },
       "its start script is ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_site.Write("bin/nginx/conf/nginx.conf", conf);
    m_site.Write("bin/svc_launch.sh", script);
    ASSERT_EQ(0, ::chmod(m_site.Path("bin/svc_launch.sh").c_str(), 0755));
    ASSERT_EQ(0, m_site.Sign());
    ::unlink(m_site.Path("log/corvcli.log").c_str());
    c.setup();
    EXPECT_EQ(255, c.start());
    EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(c.logged)) << m_site.Read("log/corvcli.log");
    EXPECT_EQ(0, guardtest::Run({"flock", "-n", "-x", m_site.Path("bin/nginx/conf"), "true"}));
    EXPECT_FALSE(m_site.Exists(kPasswordFile));
    // Gone at once, or within a few seconds when the kernel reaps it late.
    for (int i = 0; i < 100 && !CommandLinesHolding(prefix).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(std::vector<std::string>{}, CommandLinesHolding(prefix));
  }
  // The site as it was starts nginx.
  m_site.Write("bin/nginx/conf/nginx.conf", conf);
  m_site.Write("bin/svc_launch.sh", script);
  ASSERT_EQ(0, m_site.Sign());
  EXPECT_EQ(0, m_site.Run({"startnginx"}, {}, CliSite::NginxEnv()).code);
  EXPECT_EQ(404, m_site.HttpsStatus());
}

// ---- chgcrtpwd ----

TEST_F(NginxCommandTest, ChgcrtpwdReEncryptsTheKeyUnderTheNewPassword) {
  const std::string keyPw = m_site.KeyPassword() + "\r";
  const std::string fresh = "New@Pass34";
  const std::string wrapper = m_site.Path("../openssl-wrapper");
  const std::string calls = m_site.Path("../openssl.calls");
  corvtest::WriteText(wrapper,
                      "#!/bin/sh\n"
                      "d=$(dirname \"$0\")\n"
                      "printf '%s\\n' \"$@\" \"OPENSSL_CONF=$OPENSSL_CONF\" -- >> \"$d/openssl.calls\"\n"
                      "if [ -f \"$d/openssl.fail\" ]; then exit 1; fi\n"
                      "exec openssl \"$@\"\n");
  ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0755));
  const std::vector<std::string> env = {"CORV_OPENSSL=" + wrapper};
  const std::string key = m_site.Read("bin/nginx/conf/server.key");
  const std::string config = m_site.Read("conf/agent_cfg.xml");
  const std::string conf = m_site.Read("bin/nginx/conf/nginx.conf");
  const std::string pkt = m_site.Read("bin/nginx/conf/pkt_en.dat");
  const std::string cipher = m_site.StoredCipher();
  std::string broken = cipher;
  broken[broken.size() / 2] = broken[broken.size() / 2] == '0' ? '1' : '0';
  const std::string oldAsk = "Enter old password:";
  const std::string newAsk = "Enter new password:";
  const std::string againAsk = "Enter the new password again:";
  const std::string mismatch = "Password does not match, please input again.\r\n";
  const std::string overThree = "Input invalid password over 3 times.\r\n";
  const std::string failed = "Operation processed failed.\r\n";
  const std::string done =
      "Operation processed successfully.\r\nnginx reads the key with the new password at its next start; the running "
      "nginx keeps the key it loaded.\r\n";
  const std::vector<Step> full = {
      {kAgentPrompt, Agent()}, {oldAsk, keyPw}, {newAsk, fresh + "\r"}, {againAsk, fresh + "\r"}};
  // A key kept elsewhere, which the key file may lead to, and server_new.key
  // holding the key, asking for more key derivation rounds than the check takes.
  ASSERT_EQ(0, ::mkdir(m_site.Path("elsewhere").c_str(), 0700));
  const std::string elsewhere = m_site.Path("elsewhere/server.key");
  const std::string keyFile = m_site.Path("bin/nginx/conf/server.key");
  const std::string copyFile = m_site.Path("bin/nginx/conf/server_new.key");
  const std::string keyInput = m_site.KeyPassword() + "\n" + m_site.KeyPassword() + "\n";
  std::vector<std::string> costlyLines;
  ASSERT_EQ(0, guardtest::Run({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter", "2000001", "-in", keyFile,
                               "-passin", "stdin", "-passout", "stdin"},
                              &costlyLines, &keyInput));
  std::string costly;
  for (const std::string& line : costlyLines) costly += line + "\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void()> setup;
    int code;
    std::vector<std::string> shown;  // texts shown, in this order
    std::vector<std::string> absent;
    std::function<void()> after = nullptr;  // more checks
    bool copyStays = false;                 // server_new.key is there afterwards
  };
  const auto isLink = [&](const std::string& path, const std::string& target) {
    char to[4096];
    const ssize_t n = ::readlink(path.c_str(), to, sizeof(to));
    EXPECT_EQ(target, n > 0 ? std::string(to, static_cast<size_t>(n)) : "") << path;
  };
  const std::vector<Case> cases = {
      {"right at the third try",
       {{kAgentPrompt, Agent()},
        {oldAsk, "Wrong@Pass1\r"},
        {oldAsk, "\r"},
        {oldAsk, keyPw},
        {newAsk, fresh + "\r"},
        {againAsk, fresh + "\r"}},
       [] {},
       0,
       {mismatch, mismatch, done},
       {overThree}},
      {"three wrong current passwords",
       {{kAgentPrompt, Agent()}, {oldAsk, "Wrong@Pass1\r"}, {oldAsk, "\r"}, {oldAsk, "Wrong@Pass3\r"}},
       [] {},
       255,
       {mismatch, mismatch, mismatch, overThree + failed},
       {newAsk}},
      {"new passwords refused three times",
       {{kAgentPrompt, Agent()}, {oldAsk, keyPw}, {newAsk, keyPw}, {newAsk, "Ab@1\r"}, {newAsk, "abcdefgh12\r"}},
       [] {},
       255,
       {"The new password cann't be same as old password.\r\n", Shown(CPassword::kPolicyText),
        Shown(CPassword::kPolicyText), overThree + failed},
       {againAsk}},
      {"confirmation differs three times",
       {{kAgentPrompt, Agent()},
        {oldAsk, keyPw},
        {newAsk, fresh + "\r"},
        {againAsk, "Other@Pass1\r"},
        {newAsk, fresh + "\r"},
        {againAsk, "Other@Pass1\r"},
        {newAsk, fresh + "\r"},
        {againAsk, "\r"}},
       [] {},
       255,
       {mismatch, mismatch, mismatch, overThree},
       {failed}},
      {"confirmation differs once",
       {{kAgentPrompt, Agent()},
        {oldAsk, keyPw},
        {newAsk, fresh + "\r"},
        {againAsk, "Other@Pass1\r"},
        {newAsk, fresh + "\r"},
        {againAsk, fresh + "\r"}},
       [] {},
       0,
       {mismatch, done},
       {}},
      {"wrong agent password",
       {{kAgentPrompt, "Wrong@Pass1\r"}, {kAgentPrompt, "Wrong@Pass1\r"}, {kAgentPrompt, "Wrong@Pass1\r"}},
       [] {},
       255,
       {"corvcli will be locked"},
       {oldAsk}},
      {"the tool fails", full, [&] { corvtest::WriteText(m_site.Path("../openssl.fail"), ""); }, 255, {failed}, {done}},
      {"no stored password",
       {{kAgentPrompt, Agent()}},
       [&] {
         m_site.Write("conf/agent_cfg.xml", std::regex_replace(config, std::regex("<Monitor>[\\s\\S]*</Monitor>"), ""));
       },
       255,
       {},
       {oldAsk, failed}},
      {"a stored password that does not decrypt",
       {{kAgentPrompt, Agent()}},
       [&] { StoreCipher(broken); },
       255,
       {},
       {oldAsk, failed}},
      {"a key name the command line check refuses",
       full,
       [&] {
         m_site.Write("bin/nginx/conf/nginx.conf",
                      std::regex_replace(conf, std::regex("server\\.key;"), "server$(id).key;"));
       },
       255,
       {failed},
       {done}},
      // The key kept under the name of the change's own copy: refused before any
      // password, the agent's included, the key where it was (a change would remove
      // that name).
      {"the key file a symbolic link to server_new.key",
       {},
       [&] {
         ASSERT_EQ(0, ::rename(keyFile.c_str(), copyFile.c_str()));
         ASSERT_EQ(0, ::symlink("server_new.key", keyFile.c_str()));
       },
       255,
       {"The certificate key file server.key is, or leads to, server_new.key, the file this command writes the new "
        "key into and then removes: nothing is changed. Keep the key under another name in that folder and point "
        "nginx.conf, or the link, at it; then run chgcrtpwd again.\r\n" +
        failed},
       {kAgentPrompt, oldAsk},
       [&] {
         isLink(keyFile, "server_new.key");
         EXPECT_EQ(key, m_site.Read("bin/nginx/conf/server_new.key"));
         EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", m_site.KeyPassword()));
       },
       true},
      // A key kept elsewhere is re-encrypted where it is; the link stays.
      {"the key file a symbolic link to a key kept elsewhere",
       full,
       [&] {
         ASSERT_EQ(0, ::rename(keyFile.c_str(), elsewhere.c_str()));
         ASSERT_EQ(0, ::symlink(elsewhere.c_str(), keyFile.c_str()));
       },
       0,
       {done},
       {failed},
       [&] {
         isLink(keyFile, elsewhere);
         EXPECT_EQ(0, m_site.OpenKey("elsewhere/server.key", fresh));
         EXPECT_EQ(0600u, corvtest::FileMode(elsewhere));
       }},
      // Not handed to the tool (which would read it and put it in place): the line
      // says what it is and which file to remove.
      {"a server_new.key asking for more key derivation rounds than the check takes",
       {{kAgentPrompt, Agent()}},
       [&] { m_site.Write("bin/nginx/conf/server_new.key", costly); },
       255,
       {"server_new.key asks for 2000001 key derivation rounds, more than the 2000000 a key file may ask for (a key "
        "of openssl's default asks for 2048): it is not read, and nothing is changed. A copy that chgcrtpwd writes "
        "never asks for so many: remove " +
        copyFile + ", then run the command again.\r\n" + failed},
       {oldAsk},
       [&] {
         EXPECT_EQ(costly, m_site.Read("bin/nginx/conf/server_new.key"));
         EXPECT_FALSE(m_site.Exists("../openssl.calls"));
         EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("remove " + copyFile));
       },
       true},
      // A folder by the copy's name, which the change could not remove to write the
      // copy: refused before any password, the agent's included, saying what to
      // remove; the folder stays.
      {"a server_new.key that is a folder",
       {},
       [&] { ASSERT_EQ(0, ::mkdir(copyFile.c_str(), 0700)); },
       255,
       {copyFile + " is a folder, and this command writes the new key under that name: nothing is changed. Remove "
                   "that folder, then run chgcrtpwd again.\r\n" + failed},
       {kAgentPrompt, oldAsk},
       [&] {
         struct stat st;
         EXPECT_TRUE(::lstat(copyFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
         EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(copyFile + " is a folder"));
         ::rmdir(copyFile.c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : {keyFile, copyFile, elsewhere}) ::unlink(f.c_str());
    ::rmdir(copyFile.c_str());
    m_site.Write("bin/nginx/conf/server.key", key);
    ASSERT_EQ(0, ::chmod(m_site.Path("bin/nginx/conf/server.key").c_str(), 0600));
    m_site.Write("conf/agent_cfg.xml", config);
    m_site.Write("bin/nginx/conf/nginx.conf", conf);
    for (const std::string& f : {m_site.Path("tmp/corvadmin"), calls, m_site.Path("../openssl.fail"),
                                 m_site.Path("log/corvcli.log")}) {
      ::unlink(f.c_str());
    }
    c.setup();
    const std::string storedBefore = m_site.StoredCipher();
    ConsoleRun run = m_site.Run({"chgcrtpwd"}, c.steps, env);
    EXPECT_EQ(c.code, run.code) << run.shown;
    ExpectShown(run, c.shown, c.absent);
    if (HasFatalFailure()) return;
    EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("bin/nginx/conf/server.key")));
    // The key-password file is not this command's.
    EXPECT_EQ(pkt, m_site.Read("bin/nginx/conf/pkt_en.dat"));
    if (c.code == 0) {
      EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", fresh));
      EXPECT_NE(0, m_site.OpenKey("bin/nginx/conf/server.key", m_site.KeyPassword()));
      EXPECT_EQ(fresh, m_site.Decrypt(m_site.StoredCipher()));
      // Both passwords reached the tool on its standard input only.
      const std::string recorded = corvtest::ReadText(calls);
      EXPECT_NE(std::string::npos, recorded.find("pkey\n-in\n" + m_site.Path("bin/nginx/conf/server.key") + "\n-out\n" +
                                                 m_site.Path("bin/nginx/conf/server_new.key") +
                                                 "\n-aes256\n-passin\nstdin\n-passout\nstdin\n"))
          << recorded;
      EXPECT_NE(std::string::npos, recorded.find("OPENSSL_CONF=" + m_site.Path("conf/openssl.cnf") + "\n"));
      EXPECT_EQ(std::string::npos, recorded.find(fresh));
      EXPECT_EQ(std::string::npos, recorded.find(m_site.KeyPassword()));
    } else {
      EXPECT_EQ(key, m_site.Read("bin/nginx/conf/server.key"));
      EXPECT_EQ(storedBefore, m_site.StoredCipher());
    }
    // The re-encrypted copy does not outlive the command, whichever way it ended.
    EXPECT_EQ(c.copyStays, m_site.Exists("bin/nginx/conf/server_new.key"));
    const std::string logs = m_site.AllLogs();
    EXPECT_EQ(std::string::npos, logs.find(fresh));
    EXPECT_EQ(std::string::npos, logs.find(m_site.KeyPassword()));
    if (c.after) c.after();
    // nginx starts with the key file as the command left it, and the stored password.
    if (c.after) {
      const ConsoleRun started = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
      EXPECT_EQ(0, started.code) << started.shown;
      EXPECT_EQ(404, m_site.HttpsStatus());
      m_site.StopNginx();
    }
  }

  // nginx starts with the new password, through the stored one.
  for (const std::string& f : {keyFile, copyFile, elsewhere}) ::unlink(f.c_str());
  m_site.Write("bin/nginx/conf/server.key", key);
  ASSERT_EQ(0, ::chmod(keyFile.c_str(), 0600));
  m_site.Write("conf/agent_cfg.xml", config);
  m_site.Write("bin/nginx/conf/nginx.conf", conf);
  ::unlink(m_site.Path("tmp/corvadmin").c_str());
  ConsoleRun run = m_site.Run({"chgcrtpwd"}, full, env);
  ASSERT_EQ(0, run.code) << run.shown;
  run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, run.code) << run.shown;
  EXPECT_EQ(404, m_site.HttpsStatus());
}

// A folder chgcrtpwd writes in that it may not write: refused before any password
// is asked, the agent's included, with a line on the console and in the log that
// names the folder, what the command writes there and what to do; nothing changes,
// and nginx starts as before. As
// root the command runs without the capabilities that let root write anywhere
// (setpriv), so that the folder's mode binds it as it binds anyone else.
// Each line says what stands in the way of the folder, as it is: its owner's
// missing mode bits when the owner runs the command, the owner to run it as when
// another user owns it (a folder outside the root included, never called the
// root's own).
TEST_F(NginxCommandTest, ChgcrtpwdNamesTheFolderItCannotWrite) {
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    // The console run starts its program by path.
    std::vector<std::string> where;
    guardtest::Run({"sh", "-c", "command -v setpriv"}, &where);
    if (where.empty()) GTEST_SKIP() << "no setpriv here: root cannot give up its override of file modes";
    wrapper = {where[0], "--bounding-set=-dac_override,-dac_read_search", "--"};
    // The program and the site, reached and run without those capabilities.
    const ConsoleRun probe = m_site.Run({"genseconds"}, {}, {}, wrapper);
    if (probe.code != 0) {
      GTEST_SKIP() << "corvcli cannot run here without root's override of file modes (setpriv): " << probe.shown;
    }
  }
  const std::string keyFile = m_site.Path("bin/nginx/conf/server.key");
  const std::string elsewhere = m_site.Path("elsewhere");
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
  // Another user's folder outside the root: root's run (without its override)
  // meets one it gave to nobody; another user's, the host's /etc.
  corvtest::TempDir outsideDir;
  std::string outside = "/etc";
  std::string outsideKey = "/etc/hostname";
  std::string owner = "root";
  if (::geteuid() == 0) {
    outside = outsideDir.MakeDir("theirs");
    outsideKey = outside + "/server.key";
    corvtest::WriteText(outsideKey, "");
    ASSERT_EQ(0, ::chmod(outside.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(outsideDir.path().c_str(), 0755));
    ASSERT_EQ(0, ::chown(outside.c_str(), 65534, 65534));
    std::vector<std::string> name;
    guardtest::Run({"id", "-nu", "65534"}, &name);
    ASSERT_FALSE(name.empty());
    owner = name[0];
  }
  const std::string key = m_site.Read("bin/nginx/conf/server.key");
  const std::string cipher = m_site.StoredCipher();
  const std::string failed = "Operation processed failed.\r\n";
  // What to do, after the line that names the folder.
  const auto chmod = [&](const std::string& folder) {
    return " Give its owner, the user who runs this command, write access to it again (chmod u+w " + folder +
           "); then run chgcrtpwd again.\r\n" + failed;
  };
  const struct {
    const char* name;
    std::string folder;  // made read-only for the run ("" to leave as it is)
    std::string keyAt;   // where the key file leads ("" for the key file itself)
    std::string named;   // the folder the line names
    std::string shown;
  } cases[] = {
      {"the nginx configuration folder", m_site.Path("bin/nginx/conf"), "", m_site.Path("bin/nginx/conf"),
       "The folder " + m_site.Path("bin/nginx/conf") +
           " cannot be written (Permission denied), and this command writes the new key into server_new.key there: "
           "nothing is changed." + chmod(m_site.Path("bin/nginx/conf"))},
      {"the folder of a key kept elsewhere", elsewhere, elsewhere + "/server.key", elsewhere,
       "The folder " + elsewhere +
           " cannot be written (Permission denied), and this command replaces the key file server.key there: nothing "
           "is changed." + chmod(elsewhere)},
      {"the configuration folder", m_site.Path("conf"), "", m_site.Path("conf"),
       "The folder " + m_site.Path("conf") +
           " cannot be written (Permission denied), and this command stores the new password in agent_cfg.xml "
           "there: nothing is changed." + chmod(m_site.Path("conf"))},
      {"another user's folder outside the root", "", outsideKey, outside,
       "The folder " + outside +
           " cannot be written (Permission denied), and this command replaces the key file server.key there: nothing "
           "is changed. Run chgcrtpwd as " + owner + ", the folder's owner; then run chgcrtpwd again.\r\n" + failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(keyFile.c_str());
    ::unlink((elsewhere + "/server.key").c_str());
    if (c.keyAt == elsewhere + "/server.key") {
      corvtest::WriteText(c.keyAt, key);
      ASSERT_EQ(0, ::chmod(c.keyAt.c_str(), 0600));
    }
    if (!c.keyAt.empty()) {
      ASSERT_EQ(0, ::symlink(c.keyAt.c_str(), keyFile.c_str()));
    } else {
      m_site.Write("bin/nginx/conf/server.key", key);
      ASSERT_EQ(0, ::chmod(keyFile.c_str(), 0600));
    }
    ::unlink(m_site.Path("log/corvcli.log").c_str());
    struct stat before;
    if (!c.folder.empty()) {
      ASSERT_EQ(0, ::stat(c.folder.c_str(), &before));
      ASSERT_EQ(0, ::chmod(c.folder.c_str(), 0500));
    }
    const ConsoleRun run = m_site.Run({"chgcrtpwd"}, {}, {}, wrapper);
    if (!c.folder.empty()) {
      ASSERT_EQ(0, ::chmod(c.folder.c_str(), before.st_mode & 07777));
    }
    EXPECT_EQ(255, run.code) << run.shown;
    ExpectShown(run, {c.shown}, {kAgentPrompt, "Enter old password:", "the root's own"});
    EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("The folder " + c.named + " cannot be written"))
        << m_site.Read("log/corvcli.log");
    EXPECT_EQ(cipher, m_site.StoredCipher());
    EXPECT_FALSE(m_site.Exists("bin/nginx/conf/server_new.key"));
  }
  ::unlink(keyFile.c_str());
  m_site.Write("bin/nginx/conf/server.key", key);
  ASSERT_EQ(0, ::chmod(keyFile.c_str(), 0600));
  const ConsoleRun started = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, started.code) << started.shown;
  EXPECT_EQ(404, m_site.HttpsStatus());
}

// A folder no mode makes writable: on a file system mounted read-only, and marked
// immutable. The line says so, and no chmod. Root's alone to set up (a bind mount,
// chattr).
TEST_F(NginxCommandTest, ChgcrtpwdSaysWhatNoModeLifts) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount and an immutable folder are root's to make";
  const std::string keyFile = m_site.Path("bin/nginx/conf/server.key");
  const std::string key = m_site.Read("bin/nginx/conf/server.key");
  const std::string cipher = m_site.StoredCipher();
  const std::string readOnly = m_site.Path("readonly");
  const std::string immutable = m_site.Path("immutable");
  for (const std::string& folder : {readOnly, immutable}) {
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    corvtest::WriteText(folder + "/server.key", key);
  }
  if (guardtest::Run({"mount", "--bind", readOnly, readOnly}) != 0) GTEST_SKIP() << "no bind mount here";
  // Undone however the test ends: the site's folder is removed after it.
  struct Undo {
    std::string readOnly, immutable;
    ~Undo() {
      guardtest::Run({"chattr", "-i", immutable});
      guardtest::Run({"umount", "-l", readOnly});
    }
  } undo{readOnly, immutable};
  if (guardtest::Run({"mount", "-o", "remount,ro,bind", readOnly}) != 0 ||
      guardtest::Run({"chattr", "+i", immutable}) != 0) {
    GTEST_SKIP() << "no read-only bind mount or immutable mark here";
  }
  const struct {
    const char* name;
    std::string folder;
    std::string shown;
  } cases[] = {
      {"a read-only file system", readOnly,
       "The folder " + readOnly +
           " cannot be written (Read-only file system), and this command replaces the key file server.key there: "
           "nothing is changed. The file system it is on is mounted read-only: mount it writable, or keep the files "
           "this command changes on one that is; then run chgcrtpwd again.\r\n"},
      {"an immutable folder", immutable,
       "The folder " + immutable +
           " cannot be written (Operation not permitted), and this command replaces the key file server.key there: "
           "nothing is changed. No mode lifts this (an immutable folder, which chattr -i " + immutable +
           " lifts, or a security policy): lift it; then run chgcrtpwd again.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(keyFile.c_str());
    ASSERT_EQ(0, ::symlink((c.folder + "/server.key").c_str(), keyFile.c_str()));
    const ConsoleRun run = m_site.Run({"chgcrtpwd"}, {});
    EXPECT_EQ(255, run.code) << run.shown;
    ExpectShown(run, {c.shown}, {kAgentPrompt, "chmod"});
    EXPECT_EQ(cipher, m_site.StoredCipher());
  }
}

// The end of input at any of chgcrtpwd's prompts ends the command there: one text,
// nothing counted, the key and its stored password as they were.
TEST_F(NginxCommandTest, ChgcrtpwdEndsAtTheEndOfInput) {
  const std::string agent = m_site.Password() + "\n";
  const std::string keyPw = m_site.KeyPassword() + "\n";
  const std::string fresh = "New@Pass34\n";
  const struct {
    const char* name;
    std::string input;
    const char* prompt;  // the prompt left without an answer
    int prompts;         // how often it was shown
  } cases[] = {
      {"the current password", agent, "Enter old password:", 1},
      {"the current password after a wrong one", agent + "Wrong@Pass1\n", "Enter old password:", 2},
      {"the new password", agent + keyPw, "Enter new password:", 1},
      {"the confirmation", agent + keyPw + fresh, "Enter the new password again:", 1},
      {"the new password after a mismatch", agent + keyPw + fresh + "Other@Pass1\n", "Enter new password:", 2},
  };
  const std::string key = m_site.Read("bin/nginx/conf/server.key");
  const std::string cipher = m_site.StoredCipher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out;
    EXPECT_EQ(255, m_site.RunPiped({"chgcrtpwd"}, c.input, &out));
    std::string shown;
    for (const std::string& line : out) shown += line + "\n";
    EXPECT_EQ(c.prompts, corvtest::Count(shown, c.prompt)) << shown;
    EXPECT_EQ(1, corvtest::Count(shown, "No more input: the command is ended.\n")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("over 3 times")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Operation processed failed.")) << shown;
    EXPECT_EQ(key, m_site.Read("bin/nginx/conf/server.key"));
    EXPECT_EQ(cipher, m_site.StoredCipher());
    EXPECT_FALSE(m_site.Exists("tmp/corvadmin"));
  }
}

// chgcrtpwd beside startnginx, round after round: whichever takes the nginx
// configuration folder first, nginx reads the key with the password that opens
// it, starts every time and serves HTTPS. chgcrtpwd waits at its last prompt
// until startnginx's script runs (startnginx has read the stored password by
// then), so that it changes key and password while nginx starts.
TEST_F(NginxCommandTest, StartnginxBesideChgcrtpwdStartsNginxEveryTime) {
  const int kRounds = 10;
  const std::string passwords[] = {"New@Pass34", "Other@Pass56"};
  const std::string script = m_site.Path("bin/svc_launch.sh");
  std::string current = m_site.KeyPassword();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string& fresh = passwords[round % 2];
    corvtest::PtyChild chgcrtpwd;
    ASSERT_TRUE(chgcrtpwd.Start({clitest::CorvCliProgram(), "chgcrtpwd"}, m_site.Env()));
    for (const Step& step : std::vector<Step>{{kAgentPrompt, Agent()},
                                              {"Enter old password:", current + "\r"},
                                              {"Enter new password:", fresh + "\r"},
                                              {"Enter the new password again:", ""}}) {
      ASSERT_TRUE(chgcrtpwd.WaitForText(step.prompt) && chgcrtpwd.WaitKeysMode()) << chgcrtpwd.Transcript();
      chgcrtpwd.Send(step.keys);
    }
    std::atomic<bool> ended{false};
    int started = -99;
    std::thread startnginx([&] {
      started = m_site.RunPiped({"startnginx"}, "", nullptr, CliSite::NginxEnv());
      ended = true;
    });
    while (!ended && CommandLinesHolding(script).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    chgcrtpwd.Send(fresh + "\r");
    startnginx.join();
    const int status = m_site.HttpsStatus();
    const int changed = chgcrtpwd.Finish();
    m_site.StopNginx();
    ASSERT_TRUE(WIFEXITED(changed) && WEXITSTATUS(changed) == 0) << chgcrtpwd.Transcript();
    current = fresh;
    EXPECT_EQ(0, started) << m_site.Read("bin/nginx/logs/error.log");
    EXPECT_EQ(404, status);
    if (HasFailure()) return;
  }
  EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", current));
  EXPECT_FALSE(m_site.Exists("bin/nginx/conf/server_new.key"));
}

// ---- ended at every file step ----

// chgcrtpwd ended (as by a kill) at each of its file steps in turn, then the
// next command: it finds the stored password opening the key, or settles it so,
// and server_new.key is gone afterwards. next runs that command and returns the
// password that opens the key after it, given the one stored after the end.
class ChgcrtpwdEndedTest : public NginxCommandTest {
 protected:
  void EndAtEveryStepThen(const std::function<std::string(const std::string&)>& next) {
    const std::string key = m_site.Read("bin/nginx/conf/server.key");
    const std::string config = m_site.Read("conf/agent_cfg.xml");
    const std::string input = m_site.Password() + "\n" + m_site.KeyPassword() + "\n" + kFresh + "\n" + kFresh + "\n";
    const auto chgcrtpwd = [] { return ChgCrtPwd::Handle(); };
    // The steps of a whole run.
    const clitest::CrashRun whole = clitest::RunCrashingAt(m_site, 0, input, chgcrtpwd);
    ASSERT_EQ(0, whole.result);
    ASSERT_GT(whole.steps, 0);
    EXPECT_FALSE(m_site.Exists("bin/nginx/conf/server_new.key"));
    for (int step = 1; step <= whole.steps; ++step) {
      SCOPED_TRACE("ended at step " + std::to_string(step));
      m_site.Write("bin/nginx/conf/server.key", key);
      ASSERT_EQ(0, ::chmod(m_site.Path("bin/nginx/conf/server.key").c_str(), 0600));
      m_site.Write("conf/agent_cfg.xml", config);
      ASSERT_TRUE(clitest::RunCrashingAt(m_site, step, input, chgcrtpwd).crashed);
      const std::string stored = m_site.Decrypt(m_site.StoredCipher());
      ASSERT_TRUE(stored == m_site.KeyPassword() || stored == kFresh) << stored;
      const std::string opens = next(stored);
      EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", opens));
      EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("bin/nginx/conf/server.key")));
      EXPECT_FALSE(m_site.Exists("bin/nginx/conf/server_new.key"));
    }
    const std::string logs = m_site.AllLogs();
    for (const std::string& secret : {m_site.KeyPassword(), std::string(kFresh), std::string(kThird)}) {
      EXPECT_EQ(std::string::npos, logs.find(secret));
    }
  }
  static constexpr const char* kFresh = "New@Pass34";
  static constexpr const char* kThird = "Third@Pass56";
};

TEST_F(ChgcrtpwdEndedTest, StartnginxSettlesItAndServesHttps) {
  EndAtEveryStepThen([&](const std::string& stored) {
    ConsoleRun run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
    EXPECT_EQ(0, run.code) << run.shown;
    EXPECT_EQ(404, m_site.HttpsStatus());
    m_site.StopNginx();
    return stored;
  });
}

TEST_F(ChgcrtpwdEndedTest, TheNextChgcrtpwdSettlesItAndChangesThePassword) {
  EndAtEveryStepThen([&](const std::string& stored) {
    ConsoleRun run = m_site.Run({"chgcrtpwd"}, {{kAgentPrompt, Agent()},
                                                {"Enter old password:", stored + "\r"},
                                                {"Enter new password:", std::string(kThird) + "\r"},
                                                {"Enter the new password again:", std::string(kThird) + "\r"}});
    EXPECT_EQ(0, run.code) << run.shown;
    EXPECT_EQ(kThird, m_site.Decrypt(m_site.StoredCipher()));
    // nginx's own check loads the key with the stored password.
    m_site.Write(kPasswordFile, std::string(kThird) + "\n");
    EXPECT_EQ(0, m_site.NginxCheck());
    ::unlink(m_site.Path(kPasswordFile).c_str());
    // The writes of this run removed what the ended one left in both folders.
    for (const char* folder : {"conf", "bin/nginx/conf"}) {
      for (const std::string& name : corvtest::ListDir(m_site.Path(folder))) {
        EXPECT_EQ(std::string::npos, name.find(".tmp")) << folder << "/" << name;
      }
    }
    return std::string(kThird);
  });
}

// The same with the key kept elsewhere, the key file a symbolic link to it: at
// every step the key is where it was, under the password that opens it, and the
// link stays a link.
TEST_F(ChgcrtpwdEndedTest, WithTheKeyKeptElsewhereStartnginxSettlesItAndServesHttps) {
  const std::string keyFile = m_site.Path("bin/nginx/conf/server.key");
  ASSERT_EQ(0, ::mkdir(m_site.Path("elsewhere").c_str(), 0700));
  const std::string elsewhere = m_site.Path("elsewhere/server.key");
  ASSERT_EQ(0, ::rename(keyFile.c_str(), elsewhere.c_str()));
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), keyFile.c_str()));
  EndAtEveryStepThen([&](const std::string& stored) {
    ConsoleRun run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
    EXPECT_EQ(0, run.code) << run.shown;
    EXPECT_EQ(404, m_site.HttpsStatus());
    m_site.StopNginx();
    struct stat st;
    EXPECT_TRUE(::lstat(keyFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_EQ(0, m_site.OpenKey("elsewhere/server.key", stored));
    return stored;
  });
}

// ---- chgkey ----

TEST_F(NginxCommandTest, ChgkeySwitchesNginxToAnotherCertificateAndKey) {
  const std::string second = "Second@Pass5";
  const std::string input = second + "\n";
  ASSERT_EQ(
      0, guardtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-passout", "stdin", "-sha256", "-days", "2",
                         "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                         m_site.Path("bin/nginx/conf/second.key"), "-out", m_site.Path("bin/nginx/conf/second.crt")},
                        nullptr, &input));
  // Keys that do not fit second.crt: another key under the same password, and
  // second.key's own key stored plain.
  ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-aes256", "-pass", "stdin", "-out", m_site.Path("bin/nginx/conf/other.key")},
                              nullptr, &input));
  ASSERT_EQ(0, guardtest::Run({"openssl", "pkey", "-in", m_site.Path("bin/nginx/conf/second.key"), "-passin", "stdin",
                               "-out", m_site.Path("bin/nginx/conf/plain.key")},
                              nullptr, &input));
  // Another RSA key (nginx refuses to start: "key values mismatch"), and an Ed25519
  // key (nginx starts, and fails every handshake), both under the same password.
  ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                               "-aes256", "-pass", "stdin", "-out", m_site.Path("bin/nginx/conf/otherrsa.key")},
                              nullptr, &input));
  ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "ED25519", "-aes256", "-pass", "stdin", "-out",
                               m_site.Path("bin/nginx/conf/ed25519.key")},
                              nullptr, &input));
  // Names of what is no regular file: a folder, a FIFO (never opened, so never
  // waited on), a loop of links, a link to nothing, a device.
  ASSERT_EQ(0, ::mkdir(m_site.Path("bin/nginx/conf/adir.crt").c_str(), 0700));
  ASSERT_EQ(0, ::mkfifo(m_site.Path("bin/nginx/conf/afifo.crt").c_str(), 0600));
  ASSERT_EQ(0, ::symlink("loop.crt", m_site.Path("bin/nginx/conf/loop.crt").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere.key", m_site.Path("bin/nginx/conf/dangling.key").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/null", m_site.Path("bin/nginx/conf/device.key").c_str()));
  // A key file name that leads to the copy a password change writes and removes.
  ASSERT_EQ(0, ::symlink("server_new.key", m_site.Path("bin/nginx/conf/tocopy.key").c_str()));
  // Files that exist, reached by names that are no plain name of the folder.
  m_site.Write("bin/nginx/conf/odd name.crt", m_site.Read("bin/nginx/conf/second.crt"));
  ASSERT_EQ(0, ::mkdir(m_site.Path("bin/nginx/conf/sub").c_str(), 0700));
  m_site.Write("bin/nginx/conf/sub/second.crt", m_site.Read("bin/nginx/conf/second.crt"));
  const std::string certAsk = "Change certificate file name:\r\n";
  const std::string keyAsk = "Change certificate key file name:\r\n";
  const std::string certMissing =
      "Change certificate file failed, certificate file must be location at %AGENT_INSTALL_PATH%\\bin\\nginx\\conf "
      "directory, please check certificate file exists.\r\n";
  const std::string keyMissing =
      "Change certificate key file failed, certificate key file must be location at "
      "%AGENT_INSTALL_PATH%\\bin\\nginx\\conf directory, please check certificate file exists.\r\n";
  const std::string failed = "Operation processed failed.\r\n";
  const std::string newAsk = "Enter new password:";
  const std::string againAsk = "Enter the new password again:";
  const std::string conf = m_site.Read("bin/nginx/conf/nginx.conf");
  const std::string config = m_site.Read("conf/agent_cfg.xml");
  const std::string pkt = m_site.Read("bin/nginx/conf/pkt_en.dat");
  // A copy of the current key that a password change left: stale once the pair is
  // switched, so the command that switches it removes it.
  const std::string leftover = m_site.Read("bin/nginx/conf/server.key");
  m_site.Write("bin/nginx/conf/server_new.key", leftover);
  const std::string refused = "Change certificate key file failed, ";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string conf;  // nginx.conf before; "" for the site's
    int code;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    bool startsNginx = false;  // nginx starts afterwards with the site's pair
    std::vector<std::string> logged = {};  // in the lines the run adds to corvcli.log
    std::vector<std::string> unlogged = {};  // nowhere in them
  };
  const std::string longName = std::string(256, 'n');
  // A key file, under the password that opens it, that does not hold second.crt's key.
  const auto notTheCertificates = [&](const char* name, const std::string& file) {
    return Case{name,
                {{kAgentPrompt, Agent()},
                 {certAsk, "second.crt\r"},
                 {keyAsk, file + "\r"},
                 {newAsk, second + "\r"},
                 {againAsk, second + "\r"}},
                "",
                255,
                {refused + "the certificate key file does not hold the key of the certificate.\r\n" + failed},
                {"successfully"}};
  };
  // A refusal as the log holds it: the line shown, without its line end.
  const auto line = [](const std::string& shown) { return shown.substr(0, shown.find('\r')); };
  std::vector<Case> cases = {
      // Every refusal is logged; a name that names no file is not (it could be a
      // password typed too early).
      {"names refused like missing files",
       {{kAgentPrompt, Agent()},
        {certAsk, "../conf/second.crt\r"},
        {certAsk, "odd name.crt\r"},
        {certAsk, "sub/second.crt\r"}},
       "",
       255,
       {certMissing, certMissing, certMissing + failed},
       {keyAsk},
       false,
       {line(certMissing), "3 names refused: chgkey ends."}},
      {"more refused names",
       {{kAgentPrompt, Agent()}, {certAsk, "..\r"}, {certAsk, "second.crt;\r"}, {certAsk, "/etc/hostname\r"}},
       "",
       255,
       {certMissing, certMissing, certMissing + failed},
       {keyAsk}},
      {"missing key files",
       {{kAgentPrompt, Agent()},
        {certAsk, "second.crt\r"},
        {keyAsk, "missing.key\r"},
        {keyAsk, ".\r"},
        {keyAsk, "second.key{\r"}},
       "",
       255,
       {keyMissing, keyMissing, keyMissing + failed},
       {newAsk}},
      // What the name is, not that it is missing: each uses a try.
      {"certificate names of what is no regular file",
       {{kAgentPrompt, Agent()}, {certAsk, "adir.crt\r"}, {certAsk, "afifo.crt\r"}, {certAsk, "loop.crt\r"}},
       "",
       255,
       {"Change certificate file failed, adir.crt is a folder.\r\n",
        "Change certificate file failed, afifo.crt is a FIFO.\r\n",
        "Change certificate file failed, loop.crt is a loop of symbolic links.\r\n" + failed},
       {keyAsk, certMissing},
       false,
       {"Change certificate file failed, adir.crt is a folder.", "Change certificate file failed, afifo.crt is a FIFO.",
        "Change certificate file failed, loop.crt is a loop of symbolic links."}},
      // One the check cannot look at (longer than a file name may be) may name nothing:
      // shown, but left out of the log.
      {"a name too long to look at",
       {{kAgentPrompt, Agent()}, {certAsk, longName + "\r"}, {certAsk, longName + "\r"}, {certAsk, longName + "\r"}},
       "",
       255,
       {"Change certificate file failed, " + longName + " is unreadable (errno 36).\r\n", failed},
       {keyAsk},
       false,
       {"Change certificate file failed, a typed name is unreadable (errno 36)."},
       {longName}},
      {"key names of what is no regular file",
       {{kAgentPrompt, Agent()},
        {certAsk, "second.crt\r"},
        {keyAsk, "dangling.key\r"},
        {keyAsk, "device.key\r"},
        {keyAsk, "missing.key\r"}},
       "",
       255,
       {refused + "dangling.key is a symbolic link to a file that is not there.\r\n",
        refused + "device.key is a device.\r\n", keyMissing + failed},
       {newAsk},
       false,
       {refused + "dangling.key is a symbolic link to a file that is not there.", refused + "device.key is a device.",
        line(keyMissing)}},
      // Refused before any password: the copy stays, and so does the key it holds.
      {"a key file that is a link to server_new.key",
       {{kAgentPrompt, Agent()}, {certAsk, "server.crt\r"}, {keyAsk, "tocopy.key\r"}},
       "",
       255,
       {refused + "the certificate key file is, or leads to, server_new.key, the file chgcrtpwd writes a new key "
                  "into and then removes: keep the key under another name.\r\n" + failed},
       {newAsk}},
      {"server_new.key as the key file",
       {{kAgentPrompt, Agent()}, {certAsk, "server.crt\r"}, {keyAsk, "server_new.key\r"}},
       "",
       255,
       {refused + "the certificate key file is, or leads to, server_new.key"},
       {newAsk}},
      {"passwords that do not match",
       {{kAgentPrompt, Agent()},
        {certAsk, "second.crt\r"},
        {keyAsk, "second.key\r"},
        {newAsk, second + "\r"},
        {againAsk, "Other@Pass1\r"},
        {againAsk, "Other@Pass1\r"},
        {againAsk, "\r"}},
       "",
       255,
       {"Input invalid password over 3 times.\r\n" + failed},
       {},
       false,
       {"No key password was taken (refused, or not confirmed): chgkey ends."}},
      {"wrong agent password",
       {{kAgentPrompt, "Wrong@Pass1\r"}, {kAgentPrompt, "Wrong@Pass1\r"}, {kAgentPrompt, "Wrong@Pass1\r"}},
       "",
       255,
       {"corvcli will be locked"},
       {certAsk}},
      {"a certificate line without a key line",
       {{kAgentPrompt, Agent()},
        {certAsk, "second.crt\r"},
        {keyAsk, "second.key\r"},
        {newAsk, second + "\r"},
        {againAsk, second + "\r"}},
       "events {}\nhttp { server {\n    ssl_certificate  server.crt;\n} }\n",
       255,
       {failed},
       {}},
      // The pair is checked before anything is written; a refusal ends the command.
      {"a password that does not open the key",
       {{kAgentPrompt, Agent()},
        {certAsk, "second.crt\r"},
        {keyAsk, "second.key\r"},
        {newAsk, "Wrong@Pass9\r"},
        {againAsk, "Wrong@Pass9\r"}},
       "",
       255,
       {refused + "the password does not open the certificate key file.\r\n" + failed},
       {"successfully"},
       false,
       {refused + "the password does not open the certificate key file."}},
      notTheCertificates("a key that is not the certificate's (EC)", "other.key"),
      notTheCertificates("another RSA key", "otherrsa.key"),
      notTheCertificates("an Ed25519 key beside an RSA certificate", "ed25519.key"),
      {"a plain key", {{kAgentPrompt, Agent()}, {certAsk, "second.crt\r"}, {keyAsk, "plain.key\r"}}, "", 255,
       {refused + "the certificate key file holds no encrypted key: the key must be encrypted with its "
                  "password.\r\n" + failed},
       {newAsk, "successfully"}, true},
      {"both files and a password",
       {{kAgentPrompt, Agent()},
        {certAsk, "second.crt\r"},
        {keyAsk, "second.key\r"},
        {newAsk, second + "\r"},
        {againAsk, second + "\r"}},
       "",
       0,
       {"Operation processed successfully.\r\nPlease restart nginx (the corvnginx service) to enable the new "
        "certificate and key: the running nginx keeps the pair it loaded.\r\n"},
       {failed, "restart agent"}},
  };
  // Every kind of key file, made from second.key's key, before the last row: one
  // nginx reads as encrypted gets as far as the password (a wrong one, so that
  // nothing is written); any other is refused before it is asked.
  const std::vector<keytest::KeyText> kinds =
      keytest::KeyTexts(m_site.Path("tmp"), m_site.Path("bin/nginx/conf/second.key"), second);
  ASSERT_FALSE(kinds.empty());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string name = "kind-" + std::to_string(i) + ".key";
    m_site.Write("bin/nginx/conf/" + name, kinds[i].text);
    Case row{kinds[i].name.c_str(),
             {{kAgentPrompt, Agent()}, {certAsk, "second.crt\r"}, {keyAsk, name + "\r"}},
             "",
             255,
             {},
             {}};
    if (kinds[i].encrypted == 1) {
      row.steps.insert(row.steps.end(), {{newAsk, "Wrong@Pass9\r"}, {againAsk, "Wrong@Pass9\r"}});
      row.shown = {refused + "the password does not open the certificate key file.\r\n" + failed};
      row.absent = {"successfully"};
    } else if (kinds[i].legacyCipher) {
      // No key nginx reads, and said how to make one it does.
      row.shown = {refused + "the certificate key file's key is encrypted with a cipher of openssl's legacy provider "
                             "(such as RC2 or single DES), which nginx does not read: encrypt it again with AES-256 "
                             "(openssl pkey -provider legacy -provider default -in OLD -aes256 -out NEW asks for both "
                             "passwords).\r\n" + failed};
      row.absent = {newAsk, "successfully", "holds no encrypted key"};
    } else if (kinds[i].emptyPassword) {
      // Counted as not encrypted, and said as it is.
      row.shown = {refused + "the certificate key file opens with the empty password: the key must be encrypted "
                             "with a password that is not empty.\r\n" + failed};
      row.absent = {newAsk, "successfully", "holds no encrypted key"};
    } else {
      row.shown = {refused + "the certificate key file holds no encrypted key: the key must be encrypted with its "
                             "password.\r\n" + failed};
      row.absent = {newAsk, "successfully"};
    }
    row.logged = {line(row.shown[0])};
    cases.insert(cases.end() - 1, row);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.conf.empty() ? conf : c.conf;
    m_site.Write("bin/nginx/conf/nginx.conf", before);
    ::unlink(m_site.Path("tmp/corvadmin").c_str());
    const size_t logAt = m_site.Read("log/corvcli.log").size();
    ConsoleRun run = m_site.Run({"chgkey"}, c.steps);
    EXPECT_EQ(c.code, run.code) << run.shown;
    ExpectShown(run, c.shown, c.absent);
    if (HasFatalFailure()) return;
    const std::string log = m_site.Read("log/corvcli.log");
    const std::string logged = log.substr(std::min(logAt, log.size()));
    for (const std::string& text : c.logged) EXPECT_NE(std::string::npos, logged.find(text)) << text << " in: " << logged;
    for (const std::string& text : c.unlogged) EXPECT_EQ(std::string::npos, logged.find(text)) << text << " in: " << logged;
    if (c.code != 0) {
      EXPECT_EQ(before, m_site.Read("bin/nginx/conf/nginx.conf"));
      EXPECT_EQ(config, m_site.Read("conf/agent_cfg.xml"));
      EXPECT_EQ(pkt, m_site.Read("bin/nginx/conf/pkt_en.dat"));
      EXPECT_EQ(leftover, m_site.Read("bin/nginx/conf/server_new.key"));
    }
    if (c.startsNginx) {
      ConsoleRun started = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
      EXPECT_EQ(0, started.code) << started.shown;
      EXPECT_EQ(404, m_site.HttpsStatus());
      m_site.StopNginx();
      // startnginx has settled the copy (it holds the key in use): back for the next rows.
      m_site.Write("bin/nginx/conf/server_new.key", leftover);
    }
  }
  EXPECT_FALSE(m_site.Exists("bin/nginx/conf/server_new.key"));
  EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("Replace nginx config file failed, iFlgReplace=1."));

  // The last row changed the certificate and key lines only, and stored the password twice.
  const std::string after = m_site.Read("bin/nginx/conf/nginx.conf");
  EXPECT_EQ(std::regex_replace(
                std::regex_replace(conf, std::regex("ssl_certificate +server\\.crt;"), "ssl_certificate   second.crt;"),
                std::regex("ssl_certificate_key +server\\.key;"), "ssl_certificate_key   second.key;"),
            after);
  EXPECT_EQ(second, m_site.Decrypt(m_site.StoredCipher()));
  EXPECT_EQ(second, m_site.Decrypt(m_site.CipherFile("bin/nginx/conf/pkt_en.dat")));
  EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("bin/nginx/conf/pkt_en.dat")));
  EXPECT_EQ(std::string::npos, m_site.AllLogs().find(second));
  // nginx takes the new pair with the new password: its own check, and a start
  // that serves the second certificate.
  m_site.Write(kPasswordFile, input);
  EXPECT_EQ(0, m_site.NginxCheck());
  ::unlink(m_site.Path(kPasswordFile).c_str());
  ConsoleRun run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, run.code) << run.shown;
  EXPECT_EQ(404, m_site.HttpsStatus("bin/nginx/conf/second.crt"));
  EXPECT_EQ(0, m_site.HttpsStatus("bin/nginx/conf/server.crt"));
  m_site.StopNginx();

  // A key kept elsewhere, named through a link: taken as nginx takes it. The
  // link and the key stay as they are; a copy left beside them is removed; nginx
  // starts with the pair.
  ASSERT_EQ(0, ::mkdir(m_site.Path("elsewhere").c_str(), 0700));
  const std::string kept = m_site.Path("elsewhere/second.key");
  m_site.Write("elsewhere/second.key", m_site.Read("bin/nginx/conf/second.key"));
  ASSERT_EQ(0, ::symlink(kept.c_str(), m_site.Path("bin/nginx/conf/away.key").c_str()));
  m_site.Write("bin/nginx/conf/server_new.key", leftover);
  ::unlink(m_site.Path("tmp/corvadmin").c_str());
  run = m_site.Run({"chgkey"}, {{kAgentPrompt, Agent()},
                                {certAsk, "second.crt\r"},
                                {keyAsk, "away.key\r"},
                                {newAsk, second + "\r"},
                                {againAsk, second + "\r"}});
  EXPECT_EQ(0, run.code) << run.shown;
  EXPECT_NE(std::string::npos, m_site.Read("bin/nginx/conf/nginx.conf").find("ssl_certificate_key   away.key;"));
  EXPECT_FALSE(m_site.Exists("bin/nginx/conf/server_new.key"));
  struct stat st;
  EXPECT_TRUE(::lstat(m_site.Path("bin/nginx/conf/away.key").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_EQ(m_site.Read("bin/nginx/conf/second.key"), m_site.Read("elsewhere/second.key"));
  run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, run.code) << run.shown;
  EXPECT_EQ(404, m_site.HttpsStatus("bin/nginx/conf/second.crt"));
}

// chgkey takes only a pair nginx serves, decided as corvsetup keypair decides it
// for the configure step: pairs nginx loads and cannot serve are refused after the
// password, with a line that says why, before anything is written (a key too small
// for the TLS library's security level, with which nginx does not start; keys of a
// type or curve no offered version signs with, with which every handshake fails).
// A pair nginx serves (Ed25519) is taken, and nginx started with it serves HTTPS.
TEST_F(NginxCommandTest, ChgkeyRefusesPairsNginxCannotServe) {
  const std::string password = "Second@Pass5";
  const std::string input = password + "\n";
  // name.key, encrypted under password, and name.crt, self-signed, of genpkey's args.
  const auto pair = [&](const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> gen = {"openssl", "genpkey"};
    gen.insert(gen.end(), args.begin(), args.end());
    gen.insert(gen.end(), {"-aes256", "-pass", "stdin", "-out", m_site.Path("bin/nginx/conf/" + name + ".key")});
    ASSERT_EQ(0, guardtest::Run(gen, nullptr, &input)) << name;
    ASSERT_EQ(0, guardtest::Run({"openssl", "req", "-x509", "-new", "-key", m_site.Path("bin/nginx/conf/" + name + ".key"),
                                 "-passin", "stdin", "-subj", "/CN=localhost", "-addext",
                                 "subjectAltName=IP:127.0.0.1", "-days", "2", "-out",
                                 m_site.Path("bin/nginx/conf/" + name + ".crt")},
                                nullptr, &input))
        << name;
  };
  pair("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  pair("k256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"});
  pair("bp256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:brainpoolP256r1"});
  ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                               "dsa_paramgen_bits:2048", "-out", m_site.Path("tmp/dsa.param")}));
  pair("dsa2048", {"-paramfile", m_site.Path("tmp/dsa.param")});
  pair("ed25519", {"-algorithm", "ED25519"});
  const std::string refused = "Change certificate file failed, ";
  const std::string failed = "Operation processed failed.\r\n";
  const std::string done =
      "Operation processed successfully.\r\nPlease restart nginx (the corvnginx service) to enable the new "
      "certificate and key: the running nginx keeps the pair it loaded.\r\n";
  const struct {
    const char* name;
    std::string pair;
    std::string shown;
  } cases[] = {
      {"RSA-1024", "rsa1024",
       refused + "the certificate's RSA key of 1024 bits (80 security bits) is too small for security level 2 of the "
                 "TLS library nginx uses, which takes keys of 112 security bits at least (an RSA key of 2048 bits, an "
                 "EC key of 224 bits): nginx would not start.\r\n" + failed},
      {"EC secp256k1", "k256",
       refused + "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's EC key on curve "
                 "secp256k1 for a client of its TLS library (which says \""},
      {"EC brainpoolP256r1", "bp256",
       refused + "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's EC key on curve "
                 "brainpoolP256r1"},
      {"DSA-2048", "dsa2048",
       refused + "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's DSA key of 2048 bits"},
      {"Ed25519, which nginx serves", "ed25519", done},
  };
  const std::string config = m_site.Read("conf/agent_cfg.xml");
  const std::string pkt = m_site.Read("bin/nginx/conf/pkt_en.dat");
  const std::string conf = m_site.Read("bin/nginx/conf/nginx.conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(m_site.Path("tmp/corvadmin").c_str());
    const ConsoleRun run = m_site.Run({"chgkey"}, {{kAgentPrompt, Agent()},
                                                   {"Change certificate file name:", c.pair + ".crt\r"},
                                                   {"Change certificate key file name:", c.pair + ".key\r"},
                                                   {"Enter new password:", password + "\r"},
                                                   {"Enter the new password again:", password + "\r"}});
    ExpectShown(run, {c.shown}, {});
    if (c.shown != done) {
      EXPECT_EQ(255, run.code) << run.shown;
      EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(c.shown.substr(0, c.shown.find('\r'))));
      EXPECT_EQ(config, m_site.Read("conf/agent_cfg.xml"));
      EXPECT_EQ(pkt, m_site.Read("bin/nginx/conf/pkt_en.dat"));
      EXPECT_EQ(conf, m_site.Read("bin/nginx/conf/nginx.conf"));
      continue;
    }
    EXPECT_EQ(0, run.code) << run.shown;
    const ConsoleRun started = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
    EXPECT_EQ(0, started.code) << started.shown;
    EXPECT_EQ(404, m_site.HttpsStatus("bin/nginx/conf/" + c.pair + ".crt"));
    m_site.StopNginx();
  }
}

}  // namespace
