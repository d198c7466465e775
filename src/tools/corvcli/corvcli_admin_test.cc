// corvcli's operator master key, log collection and status display, as the
// operator runs them: the staged program on a pseudo-terminal in a temporary
// installation, with the real key store (read back through crypt_probe), the
// product's log-bundling script with zip (checked with unzip), nginx started
// through the re-signed start script, a fake systemctl, and libfaketime for the
// archive's time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/test_pty.h"
#include "corvbase/test_util.h"
#include "corvguard/script_exec.h"
#include "tools/corvcli/cli_test_site.h"
#include "tools/corvcli/regextmk.h"

namespace {

using clitest::CliSite;
using clitest::ClockAt;
using clitest::ConsoleRun;
using clitest::ExpectShown;
using clitest::FakeTimeLibrary;
using clitest::Shown;
using clitest::Step;

const char kAgentPrompt[] = "Enter password of admin:";

// The domain and key id an encrypted string was made under (blob bytes 8 and 16).
std::pair<unsigned long, unsigned long> KeyOf(const std::string& cipher) {
  if (cipher.size() < 40) return {~0ul, ~0ul};
  return {std::stoul(cipher.substr(16, 8), nullptr, 16), std::stoul(cipher.substr(32, 8), nullptr, 16)};
}

// ---- regmk ----

class RegmkTest : public testing::Test {
 protected:
  void SetUp() override { m_site.Protect(); }
  // The key a new encrypted string of the installation is made under.
  std::pair<unsigned long, unsigned long> ActiveKey() const {
    std::vector<std::string> out;
    guardtest::Run({guardtest::BuildDir() + "/tests/crypt_probe", m_site.Root(), "enc", "probe"}, &out);
    return KeyOf(out.empty() ? "" : out[0]);
  }
  CliSite m_site;
};

TEST_F(RegmkTest, RegistersTheOperatorKeyAndReEncryptsTheKeyPassword) {
  const std::string agent = m_site.Password() + "\r";
  const std::string plainAsk = "Input the plaintext of the external key (32 to 112 characters):";
  const std::string daysAsk = "Input a key validity period whose range is [30, 3650] (days):";
  const std::string badPlain = "The input plaintext length is invalid. Try again.\r\n";
  const std::string badDays = "The key validity period is invalid. Try again.\r\n";
  const std::string failed = "Registering the external key failed.\r\n";
  const std::string done = "Registering the external key is successful. The key will take effect immediately.\r\n";
  const std::string k31(31, 'a'), k32(32, 'b'), k40(40, 'c'), k150(150, 'd');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void()> setup;
    bool registers;
    bool stores;  // the key password stored anew under the new key
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"plaintexts too short three times",
       {{kAgentPrompt, agent}, {plainAsk, k31 + "\r"}, {plainAsk, "\r"}, {plainAsk, k31 + "\r"}},
       [] {},
       false,
       false,
       {badPlain, badPlain, badPlain,
        "You have input the invalid plaintext for 3 times. The program exits.\r\n" + failed}},
      {"periods refused three times",
       {{kAgentPrompt, agent}, {plainAsk, k32 + "\r"}, {daysAsk, "29\r"}, {daysAsk, "3651\r"}, {daysAsk, "abcd\r"}},
       [] {},
       false,
       false,
       {std::string(32, '*') + "\r\n", daysAsk + "29\r\n" + badDays, "3651\r\n" + badDays, "abcd\r\n" + badDays,
        "You have input the key validity period for 3 times. The program exits.\r\n" + failed}},
      {"32 characters for 30 days",
       {{kAgentPrompt, agent}, {plainAsk, k32 + "\r"}, {daysAsk, "30\r"}},
       [] {},
       true,
       true,
       {done}},
      {"150 characters: the first 112, for 3650 days",
       {{kAgentPrompt, agent}, {plainAsk, k150 + "\r"}, {daysAsk, "3650\r"}},
       [] {},
       true,
       true,
       {std::string(112, '*') + "\r\n", done}},
      {"a short one first; 36500 read as 3650",
       {{kAgentPrompt, agent}, {plainAsk, k31 + "\r"}, {plainAsk, k40 + "\r"}, {daysAsk, "36500\r"}},
       [] {},
       true,
       true,
       {badPlain, daysAsk + "3650\r\n", done}},
      {"wrong agent password",
       {{kAgentPrompt, "Wrong@Pass1\r"}, {kAgentPrompt, "Wrong@Pass1\r"}, {kAgentPrompt, "Wrong@Pass1\r"}},
       [] {},
       false,
       false,
       {"corvcli will be locked"}},
      {"no stored key password",
       {{kAgentPrompt, agent}, {plainAsk, k40 + "\r"}, {daysAsk, "100\r"}},
       [&] {
         m_site.Write("conf/agent_cfg.xml", std::regex_replace(m_site.Read("conf/agent_cfg.xml"),
                                                               std::regex("<Monitor>[\\s\\S]*</Monitor>"), ""));
       },
       false,
       false,
       {"Getting the nginx ssl key password failed.\r\n" + failed}},
      {"signing fails: the key stays registered, the key password as it was",
       {{kAgentPrompt, agent}, {plainAsk, k40 + "\r"}, {daysAsk, "100\r"}},
       [&] {
         ::unlink(m_site.Path("conf/script.sig").c_str());
         ::mkdir(m_site.Path("conf/script.sig").c_str(), 0700);
       },
       true,
       false,
       {failed}},
  };
  std::pair<unsigned long, unsigned long> active = ActiveKey();
  EXPECT_EQ(0ul, active.first);
  unsigned long nextKeyId = 0;  // the first key of the operator's domain
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(m_site.Path("tmp/corvadmin").c_str());
    const std::string configBefore = m_site.Read("conf/agent_cfg.xml");
    const std::string cipher = m_site.StoredCipher();
    const std::string pkt = m_site.Read("bin/nginx/conf/pkt_en.dat");
    const std::string sig = m_site.Read("conf/script.sig");
    c.setup();
    const std::string stored = m_site.StoredCipher();
    ConsoleRun run = m_site.Run({"regmk"}, c.steps);
    EXPECT_EQ(c.stores ? 0 : 255, run.code) << run.shown;
    ExpectShown(run, c.shown);
    if (HasFatalFailure()) return;
    if (c.registers) active = {2ul, nextKeyId++};
    EXPECT_EQ(active, ActiveKey());
    if (c.stores) {
      // Both stores hold the key password anew, under the new key; the scripts are signed again.
      EXPECT_EQ(active, KeyOf(m_site.StoredCipher()));
      EXPECT_EQ(m_site.StoredCipher(), m_site.CipherFile("bin/nginx/conf/pkt_en.dat"));
      EXPECT_EQ(m_site.KeyPassword(), m_site.Decrypt(m_site.StoredCipher()));
      EXPECT_NE(sig, m_site.Read("conf/script.sig"));
      // Strings stored before the key still decrypt.
      EXPECT_EQ(m_site.KeyPassword(), m_site.Decrypt(cipher));
    } else {
      EXPECT_EQ(stored, m_site.StoredCipher());
      EXPECT_EQ(pkt, m_site.Read("bin/nginx/conf/pkt_en.dat"));
    }
    m_site.Write("conf/agent_cfg.xml", configBefore);
    ::rmdir(m_site.Path("conf/script.sig").c_str());
    if (!m_site.Exists("conf/script.sig")) {
      ASSERT_EQ(0, m_site.Sign());
    }
  }
  const std::string logs = m_site.AllLogs();
  for (const std::string& typed : {k31, k32, k40, std::string(112, 'd')})
    EXPECT_EQ(std::string::npos, logs.find(typed));
  EXPECT_EQ(std::string::npos, logs.find(m_site.KeyPassword()));

  // The start script's signature made under the newest key passes; nginx starts
  // with the key password re-encrypted under it.
  ConsoleRun run = m_site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, run.code) << run.shown;
  EXPECT_EQ(404, m_site.HttpsStatus());
}

// regmk reads the stored key password and writes it back re-encrypted; a password
// that "chgcrtpwd" stores meanwhile must survive. regmk waits for the nginx
// configuration folder's lock that chgcrtpwd holds, and reads what is stored once
// it has it.
TEST_F(RegmkTest, WaitsForTheKeyChangeLockAndKeepsAPasswordStoredMeanwhile) {
  const std::string fresh = "Other@Pass56";
  std::vector<std::string> out;
  ASSERT_EQ(0, guardtest::Run({guardtest::BuildDir() + "/tests/crypt_probe", m_site.Root(), "enc", fresh}, &out));
  ASSERT_EQ(1u, out.size());
  const std::string freshCipher = out[0];
  const std::string folder = m_site.Path("bin/nginx/conf");
  auto held = std::make_unique<CFolderLock>(m_site.Path("bin/nginx/conf/nginx.conf"));
  ASSERT_TRUE(held->Held());
  corvtest::PtyChild regmk;
  ASSERT_TRUE(regmk.Start({clitest::CorvCliProgram(), "regmk"}, m_site.Env()));
  for (const Step& step : std::vector<Step>{{kAgentPrompt, m_site.Password() + "\r"},
                                            {"Input the plaintext of the external key", std::string(40, 'k') + "\r"},
                                            {"(days):", "100\r"}}) {
    ASSERT_TRUE(regmk.WaitForText(step.prompt) && regmk.WaitKeysMode()) << regmk.Transcript();
    regmk.Send(step.keys);
  }
  bool waited = false;
  while (!waited && CliSite::Running(regmk.Pid())) {
    waited = corvtest::WaitsForFlock(regmk.Pid(), folder);
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A new password stored while regmk waits, as chgcrtpwd stores it.
  m_site.Write("conf/agent_cfg.xml",
               std::regex_replace(m_site.Read("conf/agent_cfg.xml"),
                                  std::regex("<ssl_key_password>[^<]*</ssl_key_password>"),
                                  "<ssl_key_password>" + freshCipher + "</ssl_key_password>"));
  held.reset();
  const int status = regmk.Finish();
  EXPECT_TRUE(waited) << "regmk did not wait for the lock";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << regmk.Transcript();
  // The password stored meanwhile, re-encrypted under the new key, in both stores.
  EXPECT_EQ(ActiveKey(), KeyOf(m_site.StoredCipher()));
  EXPECT_EQ(fresh, m_site.Decrypt(m_site.StoredCipher()));
  EXPECT_EQ(m_site.StoredCipher(), m_site.CipherFile("bin/nginx/conf/pkt_en.dat"));
}

// ---- killed at every file step ----

// What must hold after a run that ended anywhere, given pkt_en.dat's cipher text
// before it: the signature file is there, owner-only; pkt_en.dat holds the text it
// held or the one stored now; and nginx starts through startnginx (which needs the
// signature of the start script and a stored key password that opens the key).
void ExpectNginxStarts(const CliSite& site, const std::string& pktBefore) {
  EXPECT_EQ(0600u, corvtest::FileMode(site.Path("conf/script.sig")));
  const std::string pkt = site.CipherFile("bin/nginx/conf/pkt_en.dat");
  EXPECT_TRUE(pkt == pktBefore || pkt == site.StoredCipher()) << pkt;
  ConsoleRun run = site.Run({"startnginx"}, {}, CliSite::NginxEnv());
  EXPECT_EQ(0, run.code) << run.shown;
  EXPECT_EQ(404, site.HttpsStatus());
  site.StopNginx();
}

TEST_F(RegmkTest, EndedAtAnyFileStepNginxStillStarts) {
  const std::string input = m_site.Password() + "\n" + std::string(40, 'k') + "\n100\n";
  const auto regmk = [] { return RegExtMk::Handle(); };
  const clitest::CrashRun whole = clitest::RunCrashingAt(m_site, 0, input, regmk);
  ASSERT_EQ(0, whole.result);
  ASSERT_GT(whole.steps, 0);
  for (int step = 1; step <= whole.steps; ++step) {
    SCOPED_TRACE("ended at step " + std::to_string(step));
    const std::string pkt = m_site.CipherFile("bin/nginx/conf/pkt_en.dat");
    ASSERT_TRUE(clitest::RunCrashingAt(m_site, step, input, regmk).crashed);
    ExpectNginxStarts(m_site, pkt);
  }
  // The next regmk runs to its end; the key password stays what it was.
  const std::string pkt = m_site.CipherFile("bin/nginx/conf/pkt_en.dat");
  ASSERT_EQ(0, clitest::RunCrashingAt(m_site, 0, input, regmk).result);
  ExpectNginxStarts(m_site, pkt);
  EXPECT_EQ(m_site.KeyPassword(), m_site.Decrypt(m_site.CipherFile("bin/nginx/conf/pkt_en.dat")));
}

// corvsign's signing (GenSignFile) ended at each of its file steps, with a product
// script changed since the last signing: the old signatures stay until the new
// ones replace them, so nginx starts; the next corvsign signs again.
TEST_F(RegmkTest, SigningEndedAtAnyFileStepKeepsTheOldSignatures) {
  const auto sign = [] { return CorvGuard::GenSignFile(); };
  const clitest::CrashRun whole = clitest::RunCrashingAt(m_site, 0, "", sign);
  ASSERT_EQ(0, whole.result);
  ASSERT_GT(whole.steps, 0);
  for (int step = 1; step <= whole.steps; ++step) {
    SCOPED_TRACE("ended at step " + std::to_string(step));
    m_site.Write("bin/svc_halt.sh", m_site.Read("bin/svc_halt.sh") + "# changed " + std::to_string(step) + "\n");
    const std::string sig = m_site.Read("conf/script.sig");
    ASSERT_TRUE(clitest::RunCrashingAt(m_site, step, "", sign).crashed);
    // The old file, or the whole new one: a line for each script.
    EXPECT_EQ(corvtest::Count(sig, "\n"), corvtest::Count(m_site.Read("conf/script.sig"), "\n"));
    ExpectNginxStarts(m_site, m_site.CipherFile("bin/nginx/conf/pkt_en.dat"));
    ASSERT_EQ(0, m_site.Sign());
    EXPECT_NE(sig, m_site.Read("conf/script.sig"));
  }
}

// ---- collectlog ----

class CollectlogTest : public testing::Test {
 protected:
  void SetUp() override {
    m_site.Write("bin/logbundle.sh", corvtest::ReadText(guardtest::BuildDir() + "/stage/bin/logbundle.sh"));
    ASSERT_EQ(0, ::chmod(m_site.Path("bin/logbundle.sh").c_str(), 0755));
  }
  CliSite m_site;
};

TEST_F(CollectlogTest, PacksTheLogsOnceConfirmed) {
  ASSERT_NE("", FakeTimeLibrary()) << "libfaketime is missing (scripts/deps.sh installs it)";
  const long long clock = 1741064767;  // 2025-03-04 05:06:07 UTC
  const std::string archive = "sysinfo20250304050607.zip";
  const std::string ask = "Continue? (y/n):";
  const std::string intro =
      "This operation allows you to collect debugging logs of Agent running on this host. The collected logs can be "
      "used to analyze the operating status of Agent.\r\n";
  const struct {
    const char* name;
    std::vector<std::string> answers;
    bool removeScript;
    int code;
    std::string tail;  // what the run shows after its last answer
  } cases[] = {
      {"y", {"y"}, false, 0, "Logs are collected in " + archive + "\r\n"},
      {"n ends at once", {"n"}, false, 255, ""},
      {"capital Y, yes and nothing are no answers",
       {"Y", "yes", ""},
       false,
       255,
       "Input invalid value over 3 times.\r\n"},
      {"an invalid answer, then n", {"Y", "n"}, false, 255, ""},
      {"y at the third try, in the same second",
       {"x", "N", "y"},
       false,
       0,
       "Logs are collected in " + archive + "\r\n"},
      {"no bundling script", {"y"}, true, 255, "Collect log failed.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(m_site.Path("log/" + archive).c_str());
    if (c.removeScript) ::unlink(m_site.Path("bin/logbundle.sh").c_str());
    std::vector<Step> steps;
    for (const std::string& a : c.answers) steps.push_back({ask, a + "\r"});
    ConsoleRun run = m_site.Run({"collectlog"}, steps, ClockAt(clock));
    EXPECT_EQ(c.code, run.code);
    std::string expected = intro;
    for (const std::string& a : c.answers) expected += ask + a + "\r\n";
    EXPECT_EQ(expected + c.tail, run.shown);
    EXPECT_EQ(c.code == 0, m_site.Exists("log/" + archive));
  }
  EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("Package log failed, iRet = -1."));

  // The archive holds the log folder's files; the name follows the real clock.
  SetUp();
  ConsoleRun run = m_site.Run({"collectlog"}, {{ask, "y\r"}});
  ASSERT_EQ(0, run.code);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.shown, m, std::regex("Logs are collected in (sysinfo[0-9]{14}\\.zip)\r\n")));
  std::vector<std::string> listing;
  ASSERT_EQ(0, guardtest::Run({"unzip", "-Z1", m_site.Path("log/" + m[1].str())}, &listing));
  EXPECT_NE(listing.end(), std::find(listing.begin(), listing.end(), "corvcli.log"));
  EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("log/" + m[1].str())));
}

// ---- show ----

// What systemctl says where the system was not booted with systemd.
const char kNoSystemd[] =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down\n";

// One unit's answer to "systemctl show": its ActiveState, "not-found" (LoadState),
// or the manager's failure (the words above, exit code 1).
struct UnitAnswer {
  std::string unit;
  std::string active;
};

TEST(ShowTest, VersionAndTheStateOfEachService) {
  CliSite site;
  const std::string head = "Version     : 8.5.1\nBuild Number: 1.10.1\n";
  const std::string unknown =
      "Unknown (the service manager cannot be asked: System has not been booted with systemd as init system (PID 1). "
      "Can't operate.)\n";
  const struct {
    const char* name;
    std::vector<UnitAnswer> answers;
    bool toolThere;
    std::string shown;
    int failures;  // "sc query ... failed." log lines
  } cases[] = {
      {"all running",
       {{"corvagent.service", "active"}, {"corvnginx.service", "active"}, {"corvmonitor.service", "reloading"}},
       true,
       "corvagent   : Running\nnginx       : Running\nmonitor     : Running\n",
       0},
      {"one stopped, one starting, one not installed",
       {{"corvagent.service", "inactive"}, {"corvnginx.service", "activating"}, {"corvmonitor.service", "not-found"}},
       true,
       "corvagent   : Stopped\nnginx       : Stopped\nmonitor     : Stopped\n",
       1},
      {"the service manager cannot be asked",
       {{"corvagent.service", "unreachable"}, {"corvnginx.service", "unreachable"},
        {"corvmonitor.service", "unreachable"}},
       true,
       "corvagent   : " + unknown + "nginx       : " + unknown + "monitor     : " + unknown,
       3},
      {"one answer cannot be had",
       {{"corvagent.service", "active"}, {"corvnginx.service", "unreachable"}, {"corvmonitor.service", "failed"}},
       true,
       "corvagent   : Running\nnginx       : " + unknown + "monitor     : Stopped\n",
       1},
      {"no state in the answer",
       {{"corvagent.service", "strange"}, {"corvnginx.service", "active"}, {"corvmonitor.service", "inactive"}},
       true,
       "corvagent   : Unknown (the service manager gave no usable state)\nnginx       : Running\n"
       "monitor     : Stopped\n",
       1},
      {"systemctl missing",
       {},
       false,
       "corvagent   : Unknown (the service manager cannot be asked: " + site.Systemctl().Path() +
           " cannot be run)\nnginx       : Unknown (the service manager cannot be asked: " + site.Systemctl().Path() +
           " cannot be run)\nmonitor     : Unknown (the service manager cannot be asked: " +
           site.Systemctl().Path() + " cannot be run)\n",
       3},
  };
  const std::string& tool = site.Systemctl().Path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(site.Path("log/corvcli.log").c_str());
    site.Systemctl().Clear();
    for (const UnitAnswer& a : c.answers) {
      if (a.active == "unreachable") {
        site.Systemctl().ErrorFor(a.unit, kNoSystemd);
        site.Systemctl().ShowCodeFor(a.unit, 1);
      } else if (a.active == "not-found") {
        site.Systemctl().AnswerFor(a.unit, "not-found", "inactive");
      } else {
        site.Systemctl().AnswerFor(a.unit, "loaded", a.active);
      }
    }
    if (!c.toolThere) {
      ASSERT_EQ(0, ::rename(tool.c_str(), (tool + ".away").c_str()));
    }
    ConsoleRun run = site.Run({"show"});
    if (!c.toolThere) {
      ASSERT_EQ(0, ::rename((tool + ".away").c_str(), tool.c_str()));
    }
    EXPECT_EQ(0, run.code);
    EXPECT_EQ(Shown(head + c.shown), run.shown);
    EXPECT_EQ(c.failures, corvtest::Count(site.Read("log/corvcli.log"), "sc query Corv"));
    std::string queried;
    for (const char* unit : {"corvagent.service", "corvnginx.service", "corvmonitor.service"}) {
      queried += std::string("show\n--property=LoadState\n--property=ActiveState\n") + unit + "\n--\n";
    }
    EXPECT_EQ(c.toolThere ? queried : "", site.Systemctl().Calls());
  }
}

// The systemctl of this machine where no systemd runs (a container, a build
// host): every service's state is unknown, none shown as stopped.
TEST(ShowTest, WithoutSystemdEveryStateIsUnknown) {
  struct stat st;
  if (::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) GTEST_SKIP() << "systemd runs here";
  CliSite site;
  const std::string& tool = site.Systemctl().Path();
  ASSERT_EQ(0, ::unlink(tool.c_str()));
  ASSERT_EQ(0, ::symlink("/usr/bin/systemctl", tool.c_str()));
  ConsoleRun run = site.Run({"show"});
  EXPECT_EQ(0, run.code);
  EXPECT_EQ(std::string::npos, run.shown.find("Stopped")) << run.shown;
  EXPECT_EQ(std::string::npos, run.shown.find("Running")) << run.shown;
  for (const char* label : {"corvagent   : ", "nginx       : ", "monitor     : "}) {
    EXPECT_TRUE(std::regex_search(run.shown, std::regex(std::string(label) +
                                                        "Unknown \\(the service manager cannot be asked: [^\r\n]+\\)\r\n")))
        << run.shown;
  }
}

}  // namespace
