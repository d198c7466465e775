// Test helpers of the corvcli program tests: the staged program run on a console
// (a real pseudo-terminal) in a temporary installation laid out by the e2e
// harness (scripts/lay_root.py), a fake systemctl beside it, and what the tests
// ask of such an installation afterwards (files, the openssl tool, nginx).
#ifndef CORVCLI_CLI_TEST_SITE_H_
#define CORVCLI_CLI_TEST_SITE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/fake_systemctl.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvbase/system_exec.h"
#include "corvbase/test_pty.h"
#include "corvbase/test_util.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/crypto_thread.h"
#include "corvguard/guard_test_util.h"

namespace clitest {

using corvtest::PtyChild;

// Where the program under test is. The one place to change when the tests move
// to an installed prefix.
// The environment entry that tells the end-to-end harness (tests/e2e/corv_e2e.py) the
// build folder, from which it takes the build's programs.
inline std::string HarnessEnv() {
  char* build = ::realpath(guardtest::BuildDir().c_str(), nullptr);
  const std::string buildDir = build != nullptr ? build : guardtest::BuildDir();
  std::free(build);
  return "CORV_BUILD_DIR=" + buildDir;
}

inline std::string CorvCliProgram() { return guardtest::BuildDir() + "/stage/bin/corvcli"; }

// What a terminal shows for text written with "\n" line ends.
inline std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One prompt of a dialogue and the keys typed at it.
struct Step {
  std::string prompt;
  std::string keys;
};

struct ConsoleRun {
  int code = -2;  // exit code; -1 when the program did not end by itself
  std::string shown;
};

// Checks that the run showed each text of inOrder, in that order, and none of absent.
inline void ExpectShown(const ConsoleRun& run, const std::vector<std::string>& inOrder,
                        const std::vector<std::string>& absent = {}) {
  size_t at = 0;
  for (const std::string& text : inOrder) {
    at = run.shown.find(text, at);
    ASSERT_NE(std::string::npos, at) << "\"" << text << "\" in: " << run.shown;
    at += text.size();
  }
  for (const std::string& text : absent) EXPECT_EQ(std::string::npos, run.shown.find(text)) << text;
}

// One installation root with its agent user and password, nginx.conf on a free
// port, a certificate and the test plug-in behind "echo"; a fake systemctl beside it.
// An nginx that the site's start script left running ends with the site.
class CliSite {
 public:
  // rootName: the root's folder in the scratch folder (it may hold blanks).
  explicit CliSite(const std::string& rootName = "root")
      : m_root(m_dir.Sub(rootName)), m_systemctl(m_dir.MakeDir("systemctl")) {
    m_httpsPort = guardtest::FreePort();
    do {
      m_agentPort = guardtest::FreePort();
    } while (m_agentPort == m_httpsPort);
    std::vector<std::string> out;
    int rc = guardtest::Run(
        {"python3", guardtest::SourceDir() + "/tests/e2e/corv_e2e.py", "lay", m_root, std::to_string(m_httpsPort),
         std::to_string(m_agentPort), guardtest::BuildDir() + "/tests/plugins/tp_rest-1.0.so", "tp_rest:1.0:echo"},
        &out, nullptr, {HarnessEnv()});
    Json::Value info;
    std::istringstream in(out.empty() ? "" : out[0]);
    if (rc != 0 || !Json::parseFromStream(Json::CharReaderBuilder(), in, &info, nullptr)) {
      ADD_FAILURE() << "lay_root.py failed: " << rc;
      return;
    }
    m_password = info["password"].asString();
  }

  ~CliSite() { StopNginx(); }
  CliSite(const CliSite&) = delete;
  CliSite& operator=(const CliSite&) = delete;

  // The site in the product's form (corv_e2e.py protect): the product scripts in
  // bin, signed under the site's key store; the certificate key encrypted under a
  // fresh key password, stored encrypted (agent_cfg.xml and pkt_en.dat); nginx.conf
  // naming the password file. The key password.
  const std::string& Protect() {
    std::vector<std::string> out;
    int rc = guardtest::Run({"python3", guardtest::SourceDir() + "/tests/e2e/corv_e2e.py", "protect", m_root}, &out,
                            nullptr, {HarnessEnv()});
    Json::Value info;
    std::istringstream in(out.empty() ? "" : out[0]);
    if (rc != 0 || !Json::parseFromStream(Json::CharReaderBuilder(), in, &info, nullptr)) {
      ADD_FAILURE() << "corv_e2e.py protect failed: " << rc;
    }
    m_keyPassword = info["key_password"].asString();
    return m_keyPassword;
  }
  const std::string& KeyPassword() const { return m_keyPassword; }

  const std::string& Root() const { return m_root; }
  std::string Path(const std::string& rel) const { return m_root + "/" + rel; }
  const std::string& Password() const { return m_password; }
  int HttpsPort() const { return m_httpsPort; }
  const corvtest::FakeSystemctl& Systemctl() const { return m_systemctl; }
  bool Exists(const std::string& rel) const { return ::access(Path(rel).c_str(), F_OK) == 0; }
  std::string Read(const std::string& rel) const { return corvtest::ReadText(Path(rel)); }
  void Write(const std::string& rel, const std::string& text) const { corvtest::WriteText(Path(rel), text); }
  // Every log file of the installation, one after the other.
  std::string AllLogs() const {
    std::string text;
    for (const std::string& name : corvtest::ListDir(Path("log"))) text += Read("log/" + name);
    return text;
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"CORV_ROOT=" + m_root, "CORV_SYSTEMCTL=" + m_systemctl.Path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // corvcli ARGS on a console, answering each step's prompt with its keys; run
  // through the command line wrapper when given (a program that runs the rest).
  ConsoleRun Run(const std::vector<std::string>& args, const std::vector<Step>& steps = {},
                 const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {}) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(CorvCliProgram());
    argv.insert(argv.end(), args.begin(), args.end());
    PtyChild child;
    ConsoleRun run;
    if (!child.Start(argv, Env(env))) {
      ADD_FAILURE() << "cannot start corvcli";
      return run;
    }
    std::map<std::string, int> seen;
    for (const Step& step : steps) {
      if (!child.WaitForText(step.prompt, ++seen[step.prompt]) || !child.WaitKeysMode()) {
        ADD_FAILURE() << "no prompt \"" << step.prompt << "\" in: " << child.Transcript();
        break;
      }
      child.Send(step.keys);
    }
    int status = child.Finish();
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.shown = child.Transcript();
    return run;
  }

  // corvcli ARGS with input on a pipe; its exit code, output lines in out.
  int RunPiped(const std::vector<std::string>& args, const std::string& input, std::vector<std::string>* out,
               const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {CorvCliProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return guardtest::Run(argv, out, &input, Env(env));
  }

  // The plaintext of an encrypted string, through the installation's key store.
  std::string Decrypt(const std::string& cipher) const {
    std::vector<std::string> out;
    int rc = guardtest::Run({guardtest::BuildDir() + "/tests/crypt_probe", m_root, "dec", cipher}, &out);
    return rc == 0 && out.size() == 1 ? out[0] : "<failed " + std::to_string(rc) + ">";
  }

  // The encrypted key password stored in agent_cfg.xml; "" when there is none.
  std::string StoredCipher() const {
    std::smatch m;
    const std::string config = Read("conf/agent_cfg.xml");
    return std::regex_search(config, m, std::regex("<ssl_key_password>([^<]*)</ssl_key_password>")) ? m[1].str() : "";
  }
  // The encrypted string on the first line of a key-password file.
  std::string CipherFile(const std::string& rel) const {
    const std::string text = Read(rel);
    return text.substr(0, text.find('\n'));
  }
  // Signs the site's product scripts again (the build's corvsign). Its exit code.
  int Sign() const {
    return guardtest::Run({guardtest::BuildDir() + "/stage/bin/corvsign"}, nullptr, nullptr, {"CORV_ROOT=" + m_root});
  }
  // 0 when the openssl tool opens the key file rel with password (on its standard input).
  int OpenKey(const std::string& rel, const std::string& password) const {
    const std::string input = password + "\n";
    return guardtest::Run({"openssl", "pkey", "-in", Path(rel), "-passin", "stdin", "-noout"}, nullptr, &input);
  }
  // The HTTPS status of "/" on the site's port to a client that trusts only the
  // certificate file rel; 0 when no TLS answer came.
  int HttpsStatus(const std::string& certRel = "bin/nginx/conf/server.crt") const {
    std::vector<std::string> out;
    guardtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert",
                    Path(certRel), "https://127.0.0.1:" + std::to_string(m_httpsPort) + "/"},
                   &out);
    return out.empty() ? 0 : std::atoi(out[0].c_str());
  }
  // What nginx gets from the start script here: its workers as root when the test
  // runs as root (a scratch folder is closed to other users).
  static std::vector<std::string> NginxEnv() {
    return ::geteuid() == 0 ? std::vector<std::string>{"CORV_NGINX_GLOBALS=user root;"} : std::vector<std::string>{};
  }
  // Ends the nginx of the site's pid file, if it runs: SIGTERM, and should it still
  // run 10 s later (by the clock), SIGKILL to the master's process group (which a
  // daemon's master leads and its workers share; else to the master alone). Returns
  // once none of them runs, or 10 s after the SIGKILL. A master killed alone would
  // leave its workers serving and holding the port: every later start would fail
  // to bind it.
  void StopNginx() const {
    const std::string text = Read("bin/nginx/logs/nginx.pid");
    const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid <= 0 || corvtest::ReadText("/proc/" + std::to_string(pid) + "/comm") != "nginx\n") return;
    const bool leader = ::getpgid(pid) == pid;
    const auto ended = [&] { return leader ? !GroupRuns(pid) : !Running(pid); };
    const auto waitUpTo10s = [&] {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ended() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    ::kill(pid, SIGTERM);
    waitUpTo10s();
    if (ended()) return;
    ::kill(leader ? -pid : pid, SIGKILL);
    waitUpTo10s();
  }
  // Whether a process of the process group pgid runs (see Running).
  static bool GroupRuns(pid_t pgid) {
    for (const std::string& name : corvtest::ListDir("/proc")) {
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (comm) state ppid pgrp ..."
      const std::string stat = corvtest::ReadText("/proc/" + name + "/stat");
      const std::string::size_type close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
  }
  // Whether pid runs: it exists and has not ended. A daemon's ended master stays a
  // zombie until whoever adopted it reaps it, which can take a while.
  static bool Running(pid_t pid) {
    const std::string stat = corvtest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  }
  // Waits up to 5 s for the file rel to be gone; true when it is.
  bool Gone(const std::string& rel) const {
    for (int i = 0; i < 100 && Exists(rel); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !Exists(rel);
  }

  // nginx's own check of the installation's nginx.conf.
  int NginxCheck() const {
    const std::string prefix = Path("bin/nginx/");
    return guardtest::Run({corvtest::SystemProgram("nginx"), "-t", "-q", "-p", prefix, "-c", "conf/nginx.conf", "-e",
                           prefix + "logs/error.log"});
  }

 private:
  corvtest::TempDir m_dir;
  std::string m_root;
  corvtest::FakeSystemctl m_systemctl;
  int m_httpsPort = 0;
  int m_agentPort = 0;
  std::string m_password;
  std::string m_keyPassword;
};

inline std::string FakeTimeLibrary() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/faketime/libfaketime.so.1"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return "";
}

// The environment that stops the program's clock at `seconds` since the epoch.
inline std::vector<std::string> ClockAt(long long seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The preloaded library comes before the sanitizer's runtime; tell it so.
  std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return {"LD_PRELOAD=" + FakeTimeLibrary(), std::string("FAKETIME=") + text, "TZ=UTC", "ASAN_OPTIONS=" + asanOptions};
}

// ---- a command ended at one of its file steps ----

// What a run of RunCrashingAt did.
struct CrashRun {
  bool crashed = false;  // it ended at the file step asked for
  int steps = -1;        // a run to its end: the number of file steps it took
  int result = -99;      // a run to its end: the command's result
};

// The file step at which the child ends, and the count so far (the child's own copies).
inline int g_crashAt = 0;
inline int g_fileSteps = 0;
constexpr int kCrashedCode = 86;
inline bool EndAtFileStep(AtomicWriteStep) {
  if (++g_fileSteps == g_crashAt) ::_exit(kCrashedCode);
  return false;
}

// Runs command in a child process of the test, set up on site as corvcli's main
// sets itself up (the root, agent_cfg.xml, corvcli.log, the key store), with
// standard input reading input and the console output discarded. The child ends
// at once, as a kill ends it, when it reaches file step crashAt: every step of
// AtomicWriteFile and every other step a writer passes to FileStepFault
// (atomic_file.h), counted from 1 in the order taken. crashAt 0 runs the command
// to its end and counts its steps, so that a test can end a run at each of them.
inline CrashRun RunCrashingAt(const CliSite& site, int crashAt, const std::string& input,
                              const std::function<int()>& command) {
  CrashRun run;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    guardtest::StdinFeed feed(input);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    CPath::GetInstance().SetRootPath(site.Root());
    CLogger::GetInstance().Init("corvcli.log", site.Path("log"));
    CorvGuard::CryptoThreadSetup();
    if (CConfigXmlParser::GetInstance().Init(site.Path("conf/agent_cfg.xml")) != 0 || InitCrypt(1) != 0) ::_exit(2);
    g_crashAt = crashAt;
    g_fileSteps = 0;
    SetAtomicWriteFaultHook(EndAtFileStep);
    const int result = command();
    const int done[2] = {g_fileSteps, result};
    ::_exit(::write(pipeFds[1], done, sizeof(done)) == static_cast<ssize_t>(sizeof(done)) ? 0 : 3);
  }
  ::close(pipeFds[1]);
  int done[2] = {-1, -99};
  const bool reported = pid > 0 && ::read(pipeFds[0], done, sizeof(done)) == static_cast<ssize_t>(sizeof(done));
  ::close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the command's process did not end by itself";
    return run;
  }
  run.crashed = WEXITSTATUS(status) == kCrashedCode;
  if (!run.crashed && (WEXITSTATUS(status) != 0 || !reported)) ADD_FAILURE() << "exit " << WEXITSTATUS(status);
  if (reported) {
    run.steps = done[0];
    run.result = done[1];
  }
  return run;
}

}  // namespace clitest

#endif  // CORVCLI_CLI_TEST_SITE_H_
