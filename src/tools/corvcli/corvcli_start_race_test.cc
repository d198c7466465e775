// startnginx beside the commands that change nginx's key and its password, as an
// operator may run them at one time, and nginx started again after each stop: the
// staged programs on consoles in a temporary installation in the product's form,
// the real nginx on a free port, stopped between rounds by the site's stop (its
// pid file's master), as the other nginx tests stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/test_util.h"
#include "tools/corvcli/cli_test_site.h"

namespace {

using clitest::CliSite;
using clitest::Step;

const char kAgentPrompt[] = "Enter password of admin:";
const char kAgainPrompt[] = "Enter the new password again:";
const char kPidFile[] = "bin/nginx/logs/nginx.pid";

class StartRaceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_site.Protect().empty()); }

  // The pid in the site's pid file when it names a running nginx; else 0.
  pid_t RunningMaster() const {
    const pid_t pid = static_cast<pid_t>(std::atol(m_site.Read(kPidFile).c_str()));
    if (pid <= 0 || corvtest::ReadText("/proc/" + std::to_string(pid) + "/comm") != "nginx\n") return 0;
    return CliSite::Running(pid) ? pid : 0;
  }
  // Whether nginx serves the site's port: its own 404 over HTTPS.
  bool Serves() const { return m_site.HttpsStatus() == 404; }

  CliSite m_site{"root with blanks"};
};

// chgcrtpwd, chgkey and startnginx started together, round after round, each
// round's nginx stopped before the next: startnginx starts nginx every time, and
// when it has said so the pid file names the running master, so that the stop
// finds it and the next start finds the port free. chgcrtpwd changes the key's
// password to fresh; chgkey names the same pair with fresh, which it takes when
// chgcrtpwd came first and refuses otherwise: either way the key opens with fresh
// and fresh is stored afterwards.
TEST_F(StartRaceTest, ChgkeyChgcrtpwdAndStartnginxTogetherStartNginxEveryRound) {
  const int kRounds = 10;
  const std::string passwords[] = {"New@Pass34", "Other@Pass56"};
  std::string current = m_site.KeyPassword();
  const std::string agent = m_site.Password() + "\r";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string& fresh = passwords[round % 2];
    corvtest::PtyChild chgcrtpwd;
    ASSERT_TRUE(chgcrtpwd.Start({clitest::CorvCliProgram(), "chgcrtpwd"}, m_site.Env()));
    for (const Step& step : std::vector<Step>{{kAgentPrompt, agent},
                                              {"Enter old password:", current + "\r"},
                                              {"Enter new password:", fresh + "\r"},
                                              {kAgainPrompt, ""}}) {
      ASSERT_TRUE(chgcrtpwd.WaitForText(step.prompt) && chgcrtpwd.WaitKeysMode()) << chgcrtpwd.Transcript();
      chgcrtpwd.Send(step.keys);
    }
    corvtest::PtyChild chgkey;
    ASSERT_TRUE(chgkey.Start({clitest::CorvCliProgram(), "chgkey"}, m_site.Env()));
    for (const Step& step : std::vector<Step>{{kAgentPrompt, agent},
                                              {"Change certificate file name:", "server.crt\r"},
                                              {"Change certificate key file name:", "server.key\r"},
                                              {"Enter new password:", fresh + "\r"},
                                              {kAgainPrompt, ""}}) {
      ASSERT_TRUE(chgkey.WaitForText(step.prompt) && chgkey.WaitKeysMode()) << chgkey.Transcript();
      chgkey.Send(step.keys);
    }
    int started = -99;
    pid_t master = 0;
    std::thread startnginx([&] {
      started = m_site.RunPiped({"startnginx"}, "", nullptr, CliSite::NginxEnv());
      master = RunningMaster();  // the moment it has said
    });
    chgcrtpwd.Send(fresh + "\r");
    chgkey.Send(fresh + "\r");
    startnginx.join();
    const int status = m_site.HttpsStatus();
    const int changed = chgcrtpwd.Finish();
    const int keyed = chgkey.Finish();
    m_site.StopNginx();
    ASSERT_TRUE(WIFEXITED(changed) && WEXITSTATUS(changed) == 0) << chgcrtpwd.Transcript();
    ASSERT_TRUE(WIFEXITED(keyed)) << chgkey.Transcript();
    current = fresh;
    EXPECT_EQ(0, started) << m_site.Read("bin/nginx/logs/error.log");
    EXPECT_NE(0, master) << "startnginx has said, and the pid file names no running nginx";
    EXPECT_EQ(404, status);
    EXPECT_FALSE(CliSite::Running(master)) << "the stop left the master running";
    EXPECT_EQ(0, m_site.OpenKey("bin/nginx/conf/server.key", fresh));
    EXPECT_EQ(fresh, m_site.Decrypt(m_site.StoredCipher()));
    if (HasFailure()) return;
  }
}

// A master that does not end on SIGTERM within the stop's bound (held stopped
// here, as a host too busy to run it in time would hold it) is killed with its
// workers, and the stop returns once none of them runs: a worker left behind would
// keep serving the port, and every later start would fail to bind it.
TEST_F(StartRaceTest, AStopThatKillsTheMasterLeavesNoWorkerOnThePort) {
  ASSERT_EQ(0, m_site.RunPiped({"startnginx"}, "", nullptr, CliSite::NginxEnv()));
  const pid_t master = RunningMaster();
  ASSERT_NE(0, master);
  ASSERT_TRUE(Serves());
  ASSERT_EQ(0, ::kill(master, SIGSTOP));
  m_site.StopNginx();
  EXPECT_FALSE(CliSite::Running(master));
  // Started again on the same port.
  EXPECT_EQ(0, m_site.RunPiped({"startnginx"}, "", nullptr, CliSite::NginxEnv()))
      << m_site.Read("bin/nginx/logs/error.log");
  EXPECT_TRUE(Serves());
  const pid_t again = RunningMaster();
  EXPECT_NE(0, again);
  EXPECT_NE(master, again);
  m_site.StopNginx();
  EXPECT_FALSE(Serves());
}

}  // namespace
