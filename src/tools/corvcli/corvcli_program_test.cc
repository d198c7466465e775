// corvcli as the operator runs it: the staged program on a console (a real
// pseudo-terminal) in a temporary installation laid out by scripts/lay_root.py,
// with the real nginx (-t), the openssl tool (through the layout), a fake
// systemctl, libfaketime to drive the clock of the lock-out gate, and a real
// corvagent behind nginx for the changed agent password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <json/json.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvbase/fake_systemctl.h"
#include "corvbase/system_exec.h"
#include "corvbase/test_pty.h"
#include "corvbase/test_util.h"
#include "corvguard/guard_test_util.h"
#include "corvguard/password.h"
#include "tools/corvcli/cli_test_site.h"

namespace {

using corvtest::PtyChild;
using clitest::ClockAt;
using clitest::ConsoleRun;
using clitest::CorvCliProgram;
using clitest::CliSite;
using clitest::FakeTimeLibrary;
using clitest::Shown;
using clitest::Step;

// Builds the exact usage text the program prints: one "[path]corvcli <word>" line for each of the
// fourteen plain commands, in this order, then the secrandom line with its three arguments. Tests
// pass it through Shown before comparing, as they do with every text the program prints on the
// console.
std::string UsageText() {
  std::string text = "usage:\n";
  for (const char* word : {"show", "chgpwd", "chgkey", "collectlog", "chgbindip", "genseconds", "chghostsn",
                           "chgcrtpwd", "startnginx", "enccapass", "encworkpass", "regmk", "getwwn", "reportlun"}) {
    text += std::string("[path]corvcli ") + word + "\n";
  }
  return text + "[path]corvcli secrandom <randnum_length> <randnum_lower> <randnum_higher>\n";
}


// gtest builds a new fixture object, and so a new m_site, for each TEST_F. Every test therefore
// starts from the layout CliSite gives it.
class CorvCliProgramTest : public testing::Test {
 protected:
  CliSite m_site;
};

// ---- command line ----

TEST_F(CorvCliProgramTest, RefusedCommandLinesPrintTheUsageAndTouchNothing) {
  // Each line is refused for a different reason: no word, a word in the wrong case, an unknown or
  // empty word, or a known word with the wrong number of arguments. UnixTimestamp is listed only
  // with counts that the command line check itself turns away.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"SHOW"},
      {"Chgpwd"},
      {"unknown"},
      {""},
      {"show", "x"},
      {"genseconds", "1"},
      {"chgbindip", "a", "b"},
      {"secrandom", "1", "2"},
      {"secrandom", "1", "2", "3", "4"},
      {"enccapass", "Key@Pass12", "x"},
      {"encworkpass", "a", "b", "c"},
      {"getwwn"},
      {"getwwn", "x"},
      {"reportlun"},
      {"reportlun", "a", "b", "c"},
      {"UnixTimestamp"},
      {"UnixTimestamp", "1"},
      {"UnixTimestamp", "1", "2", "3"},
  };
  for (const auto& args : cases) {
    std::string name;
    // Each argument goes in brackets so the trace can tell cases apart: no arguments gives an
    // empty name, and {""} gives "[]".
    for (const std::string& a : args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    ConsoleRun run = m_site.Run(args);
    EXPECT_EQ(255, run.code);
    EXPECT_EQ(Shown(UsageText()), run.shown);
    // No log and no key store means the refusal came before start-up, which is what creates both.
    EXPECT_FALSE(m_site.Exists("log/corvcli.log"));
    EXPECT_FALSE(m_site.Exists("conf/vlt_store.txt"));
  }
}

// UnixTimestamp with two arguments passes the command line check but reaches no handler. Start-up
// runs in full first, so the log and key store exist even though the usage text ends the run.
TEST_F(CorvCliProgramTest, AWordWithoutHandlerStartsUpAndEndsInTheUsage) {
  ConsoleRun run = m_site.Run({"UnixTimestamp", "1", "2"});
  EXPECT_EQ(255, run.code);
  EXPECT_EQ(Shown(UsageText()), run.shown);
  // Everything before the dispatch ran: the log, the gate, the key store.
  EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("Current Oper User: "));
  EXPECT_TRUE(m_site.Exists("conf/vlt_store.txt"));
}

// The console turns the program's "\n" into "\r\n", so the whole output must be digits followed by
// that pair.
TEST_F(CorvCliProgramTest, GensecondsPrintsTheClockInWholeSeconds) {
  const time_t before = ::time(nullptr);
  ConsoleRun run = m_site.Run({"genseconds"});
  const time_t after = ::time(nullptr);
  EXPECT_EQ(0, run.code);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.shown, m, std::regex("([0-9]+)\r\n"))) << run.shown;
  const long long printed = std::stoll(m[1]);
  EXPECT_GE(printed, static_cast<long long>(before));
  // One second of slack: a clock at 100.6 s rounds to 101, while the test's own time() after the
  // run may still read 100.
  EXPECT_LE(printed, static_cast<long long>(after) + 1);  // rounded to the nearest second
}

TEST_F(CorvCliProgramTest, MissingConfigurationEndsBeforeTheLog) {
  // Without agent_cfg.xml, start-up stops before the log is opened, so no log file may appear.
  ASSERT_EQ(0, ::unlink(m_site.Path("conf/agent_cfg.xml").c_str()));
  ConsoleRun run = m_site.Run({"genseconds"});
  EXPECT_EQ(255, run.code);
  // (The utility library also reports the failed load on standard error, since no log is set up yet.)
  const std::string expected = Shown("Init conf file agent_cfg.xml failed.\nInit module failed.");
  // Only the tail is compared, because standard error may carry other text before the two failure
  // lines.
  ASSERT_GE(run.shown.size(), expected.size());
  EXPECT_EQ(expected, run.shown.substr(run.shown.size() - expected.size())) << run.shown;
  EXPECT_FALSE(m_site.Exists("log/corvcli.log"));
}

// ---- lock-out gate, with the program's clock fixed by libfaketime ----

TEST_F(CorvCliProgramTest, GateLocksForNineHundredSecondsFromTheLockTime) {
  // ClockAt needs libfaketime. Without it the program's clock could not be set, and every case
  // below would be meaningless.
  ASSERT_NE("", FakeTimeLibrary()) << "libfaketime is missing (scripts/deps.sh installs it)";
  const long long now = static_cast<long long>(::time(nullptr));
  // 2^31 + 30 days = 2150075648, a clock past the signed 32-bit limit. It shows the 900 s
  // comparison still holds there.
  const long long after2038 = (1LL << 31) + 30LL * 86400;
  const std::string locked = Shown("corvcli is locked, please try again later.\nInit module failed.");
  const std::string tampered =
      Shown("The login lockout duration has been tampered with. Login failed.\nInit module failed.");
  // kRunsAndUnlocks differs from kRuns only in the check after the switch: the expired lock file
  // must have been removed.
  enum Outcome { kRuns, kRunsAndUnlocks, kLocked, kTampered };
  const struct {
    const char* name;
    const char* lockFile;  // nullptr: none
    // With "OFFSET" the lock file holds clock + lockOffset. For example, now - 899 is one second
    // short of the 900 s lock-out and must still lock.
    long long lockOffset;  // added to clock when lockFile is "OFFSET"
    long long clock;
    Outcome outcome;
  } cases[] = {
      {"no lock file", nullptr, 0, now, kRuns},
      {"lock time 0", "0\n", 0, now, kRuns},
      {"locked 899 s ago", "OFFSET", -899, now, kLocked},
      {"locked 900 s ago", "OFFSET", -900, now, kRunsAndUnlocks},
      {"locked a day ago", "OFFSET", -86400, now, kRunsAndUnlocks},
      {"lock time now", "OFFSET", 0, now, kLocked},
      {"lock time in the future", "OFFSET", 3600, now, kLocked},
      {"lock time far in the future", "1099511627776\n", 0, now, kLocked},
      {"lock time beyond 64 bits", "99999999999999999999999\n", 0, now, kLocked},
      {"negative lock time", "-5\n", 0, now, kTampered},
      {"lock time past 2^63 as unsigned", "9223372036854775809\n", 0, now, kLocked},  // saturated, stays a future time
      {"junk", "junk\n", 0, now, kRuns},
      {"empty lock file", "", 0, now, kRuns},
      {"clock before 1970", nullptr, 0, -60, kTampered},
      {"after 2038: 899 s", "OFFSET", -899, after2038, kLocked},
      {"after 2038: 1000 s", "OFFSET", -1000, after2038, kRunsAndUnlocks},
  };
  // The lock file is removed first, so a case without a lock file really runs without one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(m_site.Path("tmp/corvadmin").c_str());
    std::string lockText;
    if (c.lockFile != nullptr) {
      lockText = std::string(c.lockFile) == "OFFSET" ? std::to_string(c.clock + c.lockOffset) + "\n" : c.lockFile;
      m_site.Write("tmp/corvadmin", lockText);
    }
    ConsoleRun run = m_site.Run({"genseconds"}, {}, ClockAt(c.clock));
    switch (c.outcome) {
      case kRuns:
      case kRunsAndUnlocks:
        EXPECT_EQ(0, run.code);
        EXPECT_EQ(std::to_string(c.clock) + "\r\n", run.shown);
        break;
      case kLocked:
        EXPECT_EQ(255, run.code);
        EXPECT_EQ(locked, run.shown);
        break;
      case kTampered:
        EXPECT_EQ(255, run.code);
        EXPECT_EQ(tampered, run.shown);
        break;
    }
    // Only an expired lock is lifted; every other lock file stays as it was.
    if (c.outcome == kRunsAndUnlocks || c.lockFile == nullptr) {
      EXPECT_FALSE(m_site.Exists("tmp/corvadmin"));
    } else {
      EXPECT_EQ(lockText, m_site.Read("tmp/corvadmin"));
    }
  }
  // The gate stands before every command.
  m_site.Write("tmp/corvadmin", std::to_string(now - 10) + "\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"secrandom", "1", "0", "0"},
                                        std::vector<std::string>{"enccapass", "Key@Pass12"},
                                        std::vector<std::string>{"chgbindip"},
                                        std::vector<std::string>{"startnginx"}}) {
    SCOPED_TRACE(args[0]);
    ConsoleRun run = m_site.Run(args, {}, ClockAt(now));
    EXPECT_EQ(255, run.code);
    EXPECT_EQ(locked, run.shown);
  }
  // enccapass would have written conf/cakey, so its absence shows the gate ran before the command.
  EXPECT_FALSE(m_site.Exists("conf/cakey"));
  // The folder that holds the lock file ends up owner-only.
  EXPECT_EQ(0700u, corvtest::FileMode(m_site.Path("tmp")));
}

// ---- agent password ----

TEST_F(CorvCliProgramTest, ChgpwdChangesThePasswordTheAgentChecks) {
  const std::string before = m_site.Read("conf/agent_cfg.xml");
  const std::string newPassword = "New@Pass12";
  // Each step waits for its prompt, then types the answer ending in "\r", as a console user would.
  ConsoleRun run = m_site.Run({"chgpwd"}, {{"Enter password of admin:", m_site.Password() + "\r"},
                                           {"Enter new password:", newPassword + "\r"},
                                           {"Enter the new password again:", newPassword + "\r"}});
  EXPECT_EQ(0, run.code);
  EXPECT_NE(std::string::npos, run.shown.find("Password of admin is modified successfully.\r\n")) << run.shown;
  // The new password must never be echoed to the console.
  EXPECT_EQ(std::string::npos, run.shown.find(newPassword));
  const std::string after = m_site.Read("conf/agent_cfg.xml");
  // A new hash and a new salt, in whichever order the file holds them.
  for (const std::regex& stored : {std::regex("<hash>([^<]+)</hash>"), std::regex("<sl>([^<]+)</sl>")}) {
    std::smatch was, now;
    ASSERT_TRUE(std::regex_search(before, was, stored)) << before;
    ASSERT_TRUE(std::regex_search(after, now, stored)) << after;
    EXPECT_NE(was[1], now[1]);
  }
  EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("conf/agent_cfg.xml")));
  // The new password must appear in no log.
  EXPECT_EQ(std::string::npos, m_site.AllLogs().find(newPassword));

  // A real agent behind nginx takes the new password over HTTPS and refuses the old one.
  std::vector<std::string> out;
  ExecOptions options;
  // Lines the helper script prints are collected in out, so a failure to bring the site up can be
  // read from the test's output.
  options.output = &out;  // its error output (why the site did not come up) goes to the test's
  // The harness finds corvagent below the build folder, which it must be told.
  options.env = {clitest::HarnessEnv()};
  // The script logs in over HTTPS on the site's port, first with the new password and then with
  // the old one. It prints both status codes on one line.
  int rc = CSystemExec::Exec({"python3", guardtest::SourceDir() + "/tests/e2e/corv_e2e.py", "login", m_site.Root(),
                              std::to_string(m_site.HttpsPort()), newPassword, m_site.Password()},
                             options);
  ASSERT_EQ(0, rc);
  // "200 401": the new password is accepted and the old one is refused.
  EXPECT_EQ(std::vector<std::string>{"200 401"}, out);
}

TEST_F(CorvCliProgramTest, ThreeWrongPasswordsLockTheTool) {
  const std::string config = m_site.Read("conf/agent_cfg.xml");
  // The third wrong answer is empty; an empty answer still counts as a try.
  ConsoleRun run = m_site.Run({"chgpwd"}, {{"Enter password of admin:", "Wrong@Pass1\r"},
                                           {"Enter password of admin:", "Wrong@Pass2\r"},
                                           {"Enter password of admin:", "\r"}});
  EXPECT_EQ(255, run.code);
  EXPECT_NE(std::string::npos,
            run.shown.find("Input invalid password over 3 times and corvcli will be locked, please try again after 15 "
                           "minutes.\r\n"))
      << run.shown;
  // The refused run must leave the agent configuration exactly as it was.
  EXPECT_EQ(config, m_site.Read("conf/agent_cfg.xml"));
  ASSERT_TRUE(m_site.Exists("tmp/corvadmin"));
  EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("tmp/corvadmin")));
  // The lock file holds the lock time in seconds. It must be within five seconds of the test's
  // clock, since no fake clock is in use here.
  const long long lockTime = std::stoll(m_site.Read("tmp/corvadmin"));
  EXPECT_LE(std::llabs(lockTime - static_cast<long long>(::time(nullptr))), 5);

  // Any command, even genseconds, is now turned away at start-up.
  run = m_site.Run({"genseconds"});
  EXPECT_EQ(255, run.code);
  EXPECT_EQ(Shown("corvcli is locked, please try again later.\nInit module failed."), run.shown);
}

// ---- key-password files ----

TEST_F(CorvCliProgramTest, KeyPasswordFilesHoldOneOwnerOnlyEncryptedLine) {
  const std::string password = "Key@Pass12";
  const struct {
    const char* word;
    const char* file;
  } files[] = {{"enccapass", "conf/cakey"}, {"encworkpass", "bin/nginx/conf/pkt_en.dat"}};
  // Each command runs twice with the same password. Both runs must succeed silently and write one
  // lowercase-hex line, owner-only, with the password absent from the logs.
  for (const auto& f : files) {
    SCOPED_TRACE(f.word);
    std::vector<std::string> ciphers;
    for (int i = 0; i < 2; ++i) {
      ConsoleRun run = m_site.Run({f.word, password});
      EXPECT_EQ(0, run.code);
      EXPECT_EQ("", run.shown);
      const std::string text = m_site.Read(f.file);
      EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]+\n"))) << text;
      EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path(f.file)));
      EXPECT_EQ(std::string::npos, m_site.AllLogs().find(password));
      // The trailing newline is cut off, leaving only the hex cipher for Decrypt.
      ciphers.push_back(text.substr(0, text.size() - 1));
    }
    // The same password gives two different ciphers, so the encryption is not deterministic. Yet
    // both must decrypt to the password.
    EXPECT_NE(ciphers[0], ciphers[1]);
    for (const std::string& cipher : ciphers) EXPECT_EQ(password, m_site.Decrypt(cipher));
  }
  // "-": the password comes on standard input, as an installer passes it.
  std::vector<std::string> out;
  // With "-" the password is read from standard input up to the newline. Nothing may be printed.
  EXPECT_EQ(0, m_site.RunPiped({"encworkpass", "-"}, "Other@Pass3\n", &out));
  EXPECT_TRUE(out.empty());
  const std::string text = m_site.Read("bin/nginx/conf/pkt_en.dat");
  EXPECT_EQ("Other@Pass3", m_site.Decrypt(text.substr(0, text.size() - 1)));
  EXPECT_EQ(std::string::npos, m_site.AllLogs().find("Other@Pass3"));
}

TEST_F(CorvCliProgramTest, RefusedKeyPasswordsLeaveTheFileAlone) {
  // The policy text is what a refused password prints on the console.
  const std::string policy = Shown(CPassword::kPolicyText);
  // cakey holds a known line and is owner-only. Each refused case must leave both unchanged.
  m_site.Write("conf/cakey", "earlier\n");
  ASSERT_EQ(0, ::chmod(m_site.Path("conf/cakey").c_str(), 0600));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // piped when not empty
    std::string shown;
  } cases[] = {
      {"no password", {"enccapass"}, "", policy},
      {"empty password", {"enccapass", ""}, "", policy},
      {"too short", {"enccapass", "Ab@1"}, "", policy},
      {"too long", {"enccapass", "Abcdefgh@12345678"}, "", policy},
      {"one kind of letters", {"enccapass", "abcdefgh@"}, "", policy},
      {"no special character", {"enccapass", "Abcdefgh12"}, "", policy},
      {"a blank", {"enccapass", "Key Pass@12"}, "", policy},
      {"empty standard input", {"enccapass", "-"}, "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.input.empty()) {
      ConsoleRun run = m_site.Run(c.args);
      EXPECT_EQ(255, run.code);
      EXPECT_EQ(c.shown, run.shown);
    } else {
      std::vector<std::string> out;
      EXPECT_EQ(255, m_site.RunPiped(c.args, c.input, &out));
    }
    EXPECT_EQ("earlier\n", m_site.Read("conf/cakey"));
    // The failure is logged for every refused case, including a missing argument.
    EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find("Enciyption failed."));
  }
  // No case uses encworkpass, so its file must never appear.
  EXPECT_FALSE(m_site.Exists("bin/nginx/conf/pkt_en.dat"));
}

TEST_F(CorvCliProgramTest, ThePasswordLeavesTheCommandLineAtOnce) {
  // The log file is a FIFO: the program's first log line (written by the gate)
  // blocks until the test reads, which holds the program after the overwrite.
  const std::string password = "Key@Pass12";
  ASSERT_EQ(0, ::mkfifo(m_site.Path("log/corvcli.log").c_str(), 0600));
  PtyChild child;
  ASSERT_TRUE(child.Start({CorvCliProgram(), "enccapass", password}, m_site.Env()));
  int fifo = ::open(m_site.Path("log/corvcli.log").c_str(), O_RDONLY);
  ASSERT_GE(fifo, 0);
  // /proc/<pid>/cmdline shows the arguments as the running process now holds them.
  const std::string cmdline = corvtest::ReadText("/proc/" + std::to_string(child.Pid()) + "/cmdline");
  // The command word must still be there, which proves this is the right process. Neither the
  // password nor its first four characters may remain.
  EXPECT_NE(std::string::npos, cmdline.find("enccapass")) << "not the program's command line";
  EXPECT_EQ(std::string::npos, cmdline.find(password));
  EXPECT_EQ(std::string::npos, cmdline.find("Key@"));
  std::string log;
  char buf[4096];
  // read returns 0 only once the program has closed its log, so the whole log is collected before
  // Finish waits for it to exit.
  for (ssize_t n; (n = ::read(fifo, buf, sizeof(buf))) > 0;) log.append(buf, static_cast<size_t>(n));
  ::close(fifo);
  int status = child.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, log.find("EncryptStr succ."));
  EXPECT_EQ(std::string::npos, log.find(password));
}

// ---- random numbers ----

TEST_F(CorvCliProgramTest, SecrandomPrintsValuesInTheRangeOrNothing) {
  // count is the number of values expected, or -1 for a refused run. logged is the log message the
  // refusal must leave.
  const struct {
    std::vector<std::string> args;
    int count;  // values printed; -1: refused
    int lower;
    int upper;
    const char* logged;
  } cases[] = {
      {{"1", "0", "255"}, 1, 0, 255, nullptr},
      {{"256", "7", "7"}, 256, 7, 7, nullptr},
      {{"200", "250", "255"}, 200, 250, 255, nullptr},
      {{"5x", "0", "1"}, 5, 0, 1, nullptr},  // the leading digits
      {{" +3", "1", "2"}, 3, 1, 2, nullptr},
      {{"257", "0", "1"}, -1, 0, 0, "Param invalid."},
      {{"0", "0", "1"}, -1, 0, 0, "Param invalid."},
      {{"1", "10", "9"}, -1, 0, 0, "Param invalid."},
      {{"1", "-1", "5"}, -1, 0, 0, "Param invalid."},
      {{"1", "0", "256"}, -1, 0, 0, "Param invalid."},
      {{"99999999999", "0", "1"}, -1, 0, 0, "Param invalid."},
      {{"1", "0", "-99999999999"}, -1, 0, 0, "Param invalid."},
      {{"abc", "0", "1"}, -1, 0, 0, "Param is not a Number."},
      {{"1", "0", ""}, -1, 0, 0, "Param is not a Number."},
      {{"1", "x1", "5"}, -1, 0, 0, "Param is not a Number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + "|" + c.args[1] + "|" + c.args[2]);
    ::unlink(m_site.Path("log/corvcli.log").c_str());
    std::vector<std::string> args = {"secrandom"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ConsoleRun run = m_site.Run(args);
    if (c.count < 0) {
      EXPECT_EQ(255, run.code);
      EXPECT_EQ("", run.shown);
      EXPECT_NE(std::string::npos, m_site.Read("log/corvcli.log").find(c.logged));
      continue;
    }
    EXPECT_EQ(0, run.code);
    // Each value is printed followed by a blank, and the line ends with "\r\n".
    ASSERT_TRUE(std::regex_match(run.shown, std::regex("([0-9]+ )+\r\n"))) << run.shown;
    std::istringstream in(run.shown);
    std::vector<int> values;
    for (int v; in >> v;) values.push_back(v);
    EXPECT_EQ(static_cast<size_t>(c.count), values.size());
    for (int v : values) {
      EXPECT_GE(v, c.lower);
      EXPECT_LE(v, c.upper);
    }
  }
}

// ---- host serial number ----

TEST_F(CorvCliProgramTest, ChghostsnWritesTheNumberOwnerOnly) {
  const std::string pw = m_site.Password() + "\r";
  // 40 characters are typed, but only the first 32 are kept.
  const std::string k40(40, 'K');
  const struct {
    const char* name;
    std::vector<Step> steps;
    int code;
    std::string file;  // "" for: as before
    const char* shown;
  } cases[] = {
      {"a number with hyphens", {{"Enter password of admin:", pw}, {"Please Input HostSN:", "SN-0042-AB\r"}}, 0,
       "SN-0042-AB\n", "HostSN changed succ!\r\n"},
      {"32 characters at most", {{"Enter password of admin:", pw}, {"Please Input HostSN:", k40 + "\r"}}, 0,
       std::string(32, 'K') + "\n", "HostSN changed succ!\r\n"},
      {"backspace", {{"Enter password of admin:", pw}, {"Please Input HostSN:", "AB\x7f" "C\r"}}, 0, "AC\n",
       "HostSN changed succ!\r\n"},
      {"empty three times",
       {{"Enter password of admin:", pw},
        {"Please Input HostSN:", "\r"},
        {"Please Input HostSN:", "x\x7f\r"},
        {"Please Input HostSN:", "\r"}},
       255, "", "The input HostSN is empty, Retry! .\r\nInput incorrect HostSN more than 3 times, exit!.\r\n"},
      {"wrong agent password",
       {{"Enter password of admin:", "Wrong@Pass1\r"},
        {"Enter password of admin:", "Wrong@Pass1\r"},
        {"Enter password of admin:", "Wrong@Pass1\r"}},
       255, "", "corvcli will be locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(m_site.Path("tmp/corvadmin").c_str());
    // The file starts at 0644, so a successful write can be seen switching it to owner-only.
    m_site.Write("conf/HostSN", "OLD-1\n");
    ASSERT_EQ(0, ::chmod(m_site.Path("conf/HostSN").c_str(), 0644));
    ConsoleRun run = m_site.Run({"chghostsn"}, c.steps);
    EXPECT_EQ(c.code, run.code);
    EXPECT_NE(std::string::npos, run.shown.find(c.shown)) << run.shown;
    // Only the case of three empty serial numbers (four steps, failing) shows the retry message,
    // three times. The wrong-password case has three steps and shows it zero times, as does every
    // success.
    EXPECT_EQ(c.code == 0 || c.steps.size() < 4 ? 0 : 3,
              corvtest::Count(run.shown, "The input HostSN is empty, Retry! .\r\n"));
    // A failed run must keep both the old contents and the old 0644 mode. A successful one writes
    // the new number with 0600.
    if (c.file.empty()) {
      EXPECT_EQ("OLD-1\n", m_site.Read("conf/HostSN"));
      EXPECT_EQ(0644u, corvtest::FileMode(m_site.Path("conf/HostSN")));
    } else {
      EXPECT_EQ(c.file, m_site.Read("conf/HostSN"));
      EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("conf/HostSN")));
    }
  }
  // A new file is owner-only from the start.
  ::unlink(m_site.Path("tmp/corvadmin").c_str());
  // With no HostSN file at all, the file is created already owner-only.
  ASSERT_EQ(0, ::unlink(m_site.Path("conf/HostSN").c_str()));
  ConsoleRun run = m_site.Run({"chghostsn"}, {{"Enter password of admin:", pw}, {"Please Input HostSN:", "NEW\r"}});
  EXPECT_EQ(0, run.code);
  EXPECT_EQ("NEW\n", m_site.Read("conf/HostSN"));
  EXPECT_EQ(0600u, corvtest::FileMode(m_site.Path("conf/HostSN")));
}

// ---- listen address ----

// The host's own addresses of interfaces that are up and running, loopback left out.
void LocalAddresses(std::string& ipv4, std::string& ipv6) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || (e->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING) ||
        (e->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    // 100 bytes holds any text form inet_ntop writes for either family.
    char text[100] = {0};
    if (e->ifa_addr->sa_family == AF_INET && ipv4.empty()) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof(text));
      ipv4 = text;
    } else if (e->ifa_addr->sa_family == AF_INET6 && ipv6.empty()) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr, text, sizeof(text));
      ipv6 = text;
    }
  }
  ::freeifaddrs(list);
}

TEST_F(CorvCliProgramTest, ChgbindipRewritesTheListenLineAndRestartsNginx) {
  std::string ipv4, ipv6;
  LocalAddresses(ipv4, ipv6);
  const std::string port = std::to_string(m_site.HttpsPort());
  // A commented listen line is placed at the top, so only the real listen line may be rewritten;
  // the comment must survive untouched.
  const std::string comment = "# listen 198.51.100.1:80;";
  const std::string original = comment + "\n" + m_site.Read("bin/nginx/conf/nginx.conf");
  const std::string listenLine = "        listen 127.0.0.1:" + port + " ssl;";
  ASSERT_NE(std::string::npos, original.find("\n" + listenLine + "\n"));
  const std::string ask = "Input new IP address:";
  const std::string confirm = "Continue? (y/n):";
  // The fake systemctl records each call as its arguments, one per line, ending with "--". These
  // are the status query, stop and start that a restart may issue.
  const std::string show = "show\n--property=LoadState\n--property=ActiveState\ncorvnginx.service\n--\n";
  const std::string stop = "--no-ask-password\nstop\ncorvnginx.service\n--\n";
  const std::string start = "--no-ask-password\nstart\ncorvnginx.service\n--\n";
  struct Case {
    const char* name;
    // "x" in the last two cases only keeps them from being skipped; they never type it.
    std::string ip;  // "" skips the case (no such local address here)
    std::vector<Step> steps;
    const char* nginxState;
    int stopCode;
    int startCode;
    int code;
    std::string listenAddress;  // the address on the listen line afterwards, as nginx wants it
    std::string calls;
    std::vector<std::string> shown;
  };
  // A restart always queries first. A running nginx is stopped, then queried and started again; a
  // stopped one is queried twice and then started.
  const std::vector<Case> cases = {
      {"a local IPv4 address, no restart", ipv4, {{ask, ipv4 + "\r"}, {confirm, "n\r"}}, "active", 0, 0, 0, ipv4, "",
       {"Ip address of Nginx changed successfully, and it will be taken effect after Agent was started.Restart the "
        "web service to reload the configuration file. Continue? (y/n):n\r\nIp will take effect after nginx "
        "restart.\r\n"}},
      {"any address, restart of a stopped nginx", "0.0.0.0", {{ask, "0.0.0.0\r"}, {confirm, "y\r"}}, "inactive", 0, 0,
       0, "0.0.0.0", show + show + start, {"Restart nginx successfully.\r\n"}},
      {"a local IPv6 address, restart of a running nginx", ipv6, {{ask, ipv6 + "\r"}, {confirm, "Y\r"}}, "active", 0,
       0, 0, "[" + ipv6 + "]", show + stop + show + start, {"Restart nginx successfully.\r\n"}},
      {"yes in full is no", "0.0.0.0", {{ask, "0.0.0.0\r"}, {confirm, "yes\r"}}, "active", 0, 0, 0, "0.0.0.0", "",
       {"Ip will take effect after nginx restart.\r\n"}},
      {"stop fails", "0.0.0.0", {{ask, "0.0.0.0\r"}, {confirm, "y\r"}}, "active", 5, 0, 5, "0.0.0.0", show + stop,
       {"Restart nginx failed.\r\n"}},
      {"start fails", "0.0.0.0", {{ask, "0.0.0.0\r"}, {confirm, "y\r"}}, "inactive", 0, 3, 3, "0.0.0.0",
       show + show + start, {"Restart nginx failed.\r\n"}},
      {"foreign addresses", "x",
       {{ask, "203.0.113.7\r"}, {ask, "127.0.0.1\r"}, {ask, "::1\r"}}, "active", 0, 0, 255, "127.0.0.1", "",
       {"Input IP address is not local.\r\n", "Input wrong IP address over 3 times.\r\n"}},
      {"malformed addresses", "x", {{ask, "10.0.0\r"}, {ask, "fe80::1%eth0\r"}, {ask, "\r"}}, "active", 0, 0, 255,
       "127.0.0.1", "", {"Invalid IP address.\r\n", "Input wrong IP address over 3 times.\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ip.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no such address on this host\n";
      continue;
    }
    // Every case starts from the same configuration and a cleared, newly configured fake
    // systemctl.
    m_site.Write("bin/nginx/conf/nginx.conf", original);
    m_site.Systemctl().ClearCalls();
    m_site.Systemctl().Answer("loaded", c.nginxState);
    m_site.Systemctl().Code("stop", c.stopCode);
    m_site.Systemctl().Code("start", c.startCode);
    ConsoleRun run = m_site.Run({"chgbindip"}, c.steps);
    EXPECT_EQ(c.code, run.code) << run.shown;
    for (const std::string& text : c.shown) EXPECT_NE(std::string::npos, run.shown.find(text)) << run.shown;
    EXPECT_EQ(c.calls, m_site.Systemctl().Calls());
    const std::string conf = m_site.Read("bin/nginx/conf/nginx.conf");
    if (c.listenAddress == "127.0.0.1") {
      EXPECT_EQ(original, conf);
      continue;
    }
    std::string expected = original;
    expected.replace(expected.find(listenLine), listenLine.size(),
                     "        listen " + c.listenAddress + ":" + port + " ssl;");
    EXPECT_EQ(expected, conf);
    // nginx -t must accept the rewritten configuration.
    EXPECT_EQ(0, m_site.NginxCheck()) << conf;
  }
}

TEST_F(CorvCliProgramTest, ChgbindipRefusesTheCurrentAddressAndAnUnreadableListenLine) {
  const std::string ask = "Input new IP address:";
  // The current address uses up a try, like any refused one.
  ConsoleRun run = m_site.Run({"chgbindip"}, {{ask, "0.0.0.0\r"}, {"Continue? (y/n):", "n\r"}});
  ASSERT_EQ(0, run.code) << run.shown;
  // Each of three same-address answers is refused and uses up a try.
  run = m_site.Run({"chgbindip"}, {{ask, "0.0.0.0\r"}, {ask, "0.0.0.0\r"}, {ask, "0.0.0.0\r"}});
  EXPECT_EQ(255, run.code);
  EXPECT_EQ(3, corvtest::Count(run.shown, "Input IP address is as same as current IP address.\r\n")) << run.shown;

  // A listen line without a port: the current address cannot be read, nothing is written.
  const std::string broken = "events {}\nhttp { server {\n    listen ssl;\n} }\n";
  m_site.Write("bin/nginx/conf/nginx.conf", broken);
  run = m_site.Run({"chgbindip"}, {{ask, "0.0.0.0\r"}});
  EXPECT_EQ(255, run.code);
  EXPECT_NE(std::string::npos, run.shown.find("Operation processed failed.\r\n")) << run.shown;
  EXPECT_EQ(broken, m_site.Read("bin/nginx/conf/nginx.conf"));
  // No calls were cleared in this test, so an empty record shows that no run here called
  // systemctl.
  EXPECT_EQ("", m_site.Systemctl().Calls());
}


// ---- the end of input ----

// The files a command may change, with their bytes; the log folder by names only
// (the command's own log grows).
std::map<std::string, std::string> SiteFiles(const CliSite& site) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"conf", "bin/nginx/conf", "db", "log"}) {
    for (const std::string& name : corvtest::ListDir(site.Path(folder))) {
      const std::string rel = std::string(folder) + "/" + name;
      files[rel] = std::string(folder) == "log" ? "" : site.Read(rel);
    }
  }
  return files;
}

// Input that ends at a prompt, before anything is typed there, ends the command at
// once: its failure exit, the end-of-input text as the last thing shown, the
// prompt not asked again, no try counted (no lock file), nothing changed; the next
// command runs.
TEST_F(CorvCliProgramTest, EndOfInputEndsTheCommandAndLocksNothing) {
  // Piped answers end in "\n" rather than the console's "\r".
  const std::string agent = m_site.Password() + "\n";
  const std::string ask = "Enter password of admin:";
  const std::string fresh = "New@Pass34\n";
  // chgkey takes only an encrypted key: its password prompts come after such a key's name.
  const std::string names = agent + "server.crt\nsealed.key\n";
  const std::string external(40, 'k');
  const struct {
    const char* command;
    const char* name;
    std::string input;
    std::string prompt;  // the prompt left without an answer
    int prompts;         // how often it was shown
  } cases[] = {
      {"chghostsn", "agent password", "", ask, 1},
      {"chghostsn", "agent password after a wrong one", "Wrong@Pass1\n", ask, 2},
      {"chghostsn", "host serial number", agent, "Please Input HostSN:", 1},
      {"chgpwd", "current password", "", ask, 1},
      {"chgpwd", "new password", agent, "Enter new password:", 1},
      {"chgpwd", "confirmation", agent + fresh, "Enter the new password again:", 1},
      {"chgkey", "agent password", "", ask, 1},
      {"chgkey", "certificate file name", agent, "Change certificate file name:", 1},
      {"chgkey", "key file name", agent + "server.crt\n", "Change certificate key file name:", 1},
      {"chgkey", "new key password", names, "Enter new password:", 1},
      {"chgkey", "confirmation", names + fresh, "Enter the new password again:", 1},
      {"chgkey", "new key password after one the policy refused", names + "short\nshort\n", "Enter new password:", 2},
      {"regmk", "agent password", "", ask, 1},
      {"regmk", "external key", agent, "Input the plaintext of the external key", 1},
      {"regmk", "validity period", agent + external + "\n", "Input a key validity period", 1},
      {"collectlog", "the question", "", "Continue? (y/n):", 1},
      {"chgbindip", "new address", "", "Input new IP address:", 1},
  };
  // This text must appear exactly once and be the last thing shown.
  const std::string ended = "No more input: the command is ended.\n";
  const std::string sealedPassword = "Sealed@Pass7\n";
  // Creates an EC P-256 key encrypted with AES-256. Its password comes from standard input, so
  // nothing secret is on the command line.
  ASSERT_EQ(0, guardtest::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-aes256", "-pass", "stdin", "-out", m_site.Path("bin/nginx/conf/sealed.key")},
                              nullptr, &sealedPassword));
  // Started once before, so that what every start-up writes is there already.
  ASSERT_EQ(0, m_site.RunPiped({"genseconds"}, "", nullptr));
  const std::map<std::string, std::string> files = SiteFiles(m_site);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.name);
    std::vector<std::string> out;
    // Input runs out at the prompt under test. Each command must fail with 255.
    EXPECT_EQ(255, m_site.RunPiped({c.command}, c.input, &out));
    std::string shown;
    for (const std::string& line : out) shown += line + "\n";
    EXPECT_EQ(c.prompts, corvtest::Count(shown, c.prompt)) << shown;
    EXPECT_EQ(1, corvtest::Count(shown, ended)) << shown;
    ASSERT_GE(shown.size(), ended.size()) << shown;
    EXPECT_EQ(ended, shown.substr(shown.size() - ended.size())) << shown;
    // No lock file means the unanswered prompt was not counted as a wrong try.
    EXPECT_FALSE(m_site.Exists("tmp/corvadmin"));
    EXPECT_TRUE(files == SiteFiles(m_site)) << "the command changed a file";
    // The next command still runs, so nothing left behind blocks the tool.
    EXPECT_EQ(0, m_site.RunPiped({"genseconds"}, "", nullptr));
  }
}

}  // namespace
