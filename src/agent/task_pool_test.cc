#include "agent/task_pool.h"

#include <gtest/gtest.h>

#include "agent/startup_gate.h"
#include "agent/task_test_util.h"
#include "corvbase/config_parser.h"
#include "corvbase/path.h"
#include "message/rest/error_code.h"

namespace {

using agenttest::FakeQueues;
using agenttest::MakePair;

// An installation root with the configuration given (worker count text, or none)
// and, unless told otherwise, the test manifest and plug-ins.
class PoolRoot {
 public:
  PoolRoot(const char* workerCount, bool withManifest = true) {
    m_dir.MakeDir("conf");
    std::string plugins = m_dir.MakeDir("bin/plugins");
    std::string cfg = "<Config><System><port>1</port>";
    if (workerCount != nullptr) cfg += std::string("<taskpoll_worker_count>") + workerCount + "</taskpoll_worker_count>";
    cfg += "</System></Config>";
    corvtest::WriteText(m_dir.Sub("conf/agent_cfg.xml"), cfg);
    if (withManifest) {
      corvtest::WriteText(m_dir.Sub("conf/pluginmgr.xml"), agenttest::TestManifest());
      agenttest::InstallTestPlugins(plugins);
    }
    CPath::GetInstance().SetRootPath(m_dir.path());
    EXPECT_EQ(0, CConfigXmlParser::GetInstance().Init(m_dir.Sub("conf/agent_cfg.xml")));
  }

 private:
  corvtest::TempDir m_dir;
};

TEST(TaskPool, MissingManifestFailsBeforeAnyWorker) {
  PoolRoot root("2", false);
  FakeQueues queues;
  CStartupGate gate;
  TaskPool pool(&queues, &gate);
  EXPECT_EQ(ERR_INTERNAL, pool.Init());
  std::string version = "kept";
  EXPECT_EQ("", pool.GetReleaseVersion("tp_echo", version));
  EXPECT_EQ("kept", version);
}

TEST(TaskPool, WorkerCountFromConfigClamped) {
  struct {
    const char* text;
    int count;
  } cases[] = {{nullptr, 30}, {"abc", 30}, {"4", 4}, {"1", 1}, {"0", 1}, {"-5", 1}, {"5000", 1024}};
  for (const auto& c : cases) {
    PoolRoot root(c.text);
    FakeQueues queues;
    CStartupGate gate;
    TaskPool pool(&queues, &gate);
    ASSERT_EQ(0, pool.Init()) << (c.text ? c.text : "none");
    EXPECT_EQ(c.count, pool.GetWorkerCount()) << (c.text ? c.text : "none");
  }
}

TEST(TaskPool, ServesRequestsAndAnswersItsCallback) {
  PoolRoot root("2");
  FakeQueues queues;
  CStartupGate gate;
  TaskPool pool(&queues, &gate);
  ASSERT_EQ(0, pool.Init());
  gate.Open();

  std::string version = "kept";
  EXPECT_EQ("1.0", pool.GetReleaseVersion("tp_echo", version));
  EXPECT_EQ("1.0", version);
  version = "kept";
  EXPECT_EQ("", pool.GetReleaseVersion("unlisted", version));
  EXPECT_EQ("kept", version);

  // Worker 1 sleeps inside tp_sleep while worker 2 loads tp_echo: the change count
  // moves on under worker 1, so tp_sleep may not be unloaded until it is done.
  MsgPair slow = MakePair("/sleep/x");
  slow.pReqMsg->m_requestURL.m_queryParams["ms"] = "5000";
  queues.AddRequest(slow);
  for (int i = 0; i < 500 && pool.GetPluginManager()->GetPlugin("tp_sleep") == nullptr; ++i) DoSleep(10);
  IPlugin* sleeper = pool.GetPluginManager()->GetPlugin("tp_sleep");
  ASSERT_NE(nullptr, sleeper);
  queues.AddRequest(MakePair("/echo/x"));
  ASSERT_TRUE(queues.WaitAnswers(1));
  EXPECT_EQ(0, queues.Answers()[0].pRspMsg->m_errorCode);
  EXPECT_EQ("/echo/x", queues.Answers()[0].pRspMsg->m_msgJsonData["url"].asString());
  EXPECT_FALSE(pool.CanUnload(sleeper));
  ASSERT_TRUE(queues.WaitAnswers(2));
  bool canUnload = false;
  for (int i = 0; i < 500 && !(canUnload = pool.CanUnload(sleeper)); ++i) DoSleep(10);
  EXPECT_TRUE(canUnload);

  // A shadow-copy path runs on the shadow-copy worker.
  queues.AddRequest(MakePair("/app/action/freeze"));
  ASSERT_TRUE(queues.WaitAnswers(3));
  EXPECT_EQ(0, queues.Answers()[2].pRspMsg->m_errorCode);
}

}  // namespace
