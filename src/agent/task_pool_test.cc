#include "agent/task_pool.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "agent/startup_gate.h"
#include "agent/task_test_util.h"
#include "corvbase/config_parser.h"
#include "corvbase/path.h"
#include "message/rest/error_code.h"

namespace {

using agenttest::FakeQueues;
using agenttest::MakePair;
using agenttest::ThreadCount;
using agenttest::WaitFor;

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
  const corvtest::TempDir& Dir() const { return m_dir; }

 private:
  corvtest::TempDir m_dir;
};

// The "hang" service's calls hang while the marker lies in the root's folder for
// the freeze test plug-in; removing it lets them return.
class HangMarker {
 public:
  explicit HangMarker(const PoolRoot& root) : m_folder(root.Dir().MakeDir("tp")) {
    corvtest::WriteText(m_folder + "/script.json", R"({"/hang/x":[{"holdWhile":"hold"}]})");
    corvtest::WriteText(m_folder + "/hold", "");
    setenv("CORV_TP_FREEZE_DIR", m_folder.c_str(), 1);
  }
  ~HangMarker() {
    Release();
    unsetenv("CORV_TP_FREEZE_DIR");
  }
  void Release() { (void)unlink((m_folder + "/hold").c_str()); }

 private:
  std::string m_folder;
};

// A request of the freeze monitor's own (its answer marked internal).
MsgPair InternalPair(const std::string& procURL) {
  MsgPair pair = MakePair(procURL);
  pair.pRspMsg->m_internal = 1;
  return pair;
}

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

// A hung call of the monitor costs a thread, not a worker: once the pool gives its
// worker a stand-in, the one worker serves the next request at once (without it,
// the busy answer after 3 s), one thread more runs; the late answer is handed on
// when the plug-in returns, and its thread ends. With nothing hung, the pool runs
// its workers, the shadow-copy worker and the dispatcher, and nothing else.
TEST(TaskPool, AHungCallCostsAThreadNotAWorker) {
  PoolRoot root("1");
  HangMarker hang(root);
  FakeQueues queues;
  CStartupGate gate;
  const int before = agenttest::SettledThreadCount();
  TaskPool pool(&queues, &gate);
  ASSERT_EQ(0, pool.Init());
  gate.Open();
  const int running = before + 3;
  EXPECT_EQ(running, ThreadCount());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MsgPair hung = InternalPair("/hang/x");
    queues.AddRequest(hung);
    // The monitor asks until the request is in a worker's hand.
    ASSERT_TRUE(WaitFor([&] { return pool.ReplaceHungCall(hung.pReqMsg) == kStandInGiven; }));
    EXPECT_EQ(kStandInGiven, pool.ReplaceHungCall(hung.pReqMsg)) << "asked again: replaced already";
    EXPECT_EQ(1, pool.GetStandIns());
    EXPECT_EQ(running + 1, ThreadCount());

    queues.AddRequest(MakePair("/echo/x"));
    const size_t answered = static_cast<size_t>(2 * round - 1);
    ASSERT_TRUE(queues.WaitAnswers(answered));
    EXPECT_EQ(0, queues.Answers()[answered - 1].pRspMsg->m_errorCode) << "the stand-in serves the worker's queue";
    EXPECT_EQ("/echo/x", queues.Answers()[answered - 1].pReqMsg->m_requestURL.m_procURL);

    // The plug-in returns: its answer is handed on, its thread ends.
    hang.Release();
    ASSERT_TRUE(queues.WaitAnswers(answered + 1));
    EXPECT_EQ(hung.pReqMsg, queues.Answers()[answered].pReqMsg);
    EXPECT_EQ(1, queues.Answers()[answered].pRspMsg->m_internal);
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == running; })) << ThreadCount();
    EXPECT_EQ(0, pool.GetStandIns());
    corvtest::WriteText(root.Dir().Sub("tp/hold"), "");
  }
  // A request no worker has in hand gets no stand-in.
  MsgPair never = InternalPair("/echo/x");
  EXPECT_EQ(kStandInNotFound, pool.ReplaceHungCall(never.pReqMsg));
  EXPECT_EQ(kStandInNotFound, pool.ReplaceHungCall(nullptr));
  FakeQueues::Free(never);
}

// The pool stops without waiting for calls that hang: its destruction ends while
// they still hang; when they return, their answers are released (never handed to
// the queues the pool used), their threads end, and the plug-in library is
// unloaded only then, by the last of them (a thread returning into an unloaded
// library would crash).
TEST(TaskPool, StopsWhileCallsHang) {
  PoolRoot root("2");
  HangMarker hang(root);
  FakeQueues queues;
  const int before = agenttest::SettledThreadCount();
  std::vector<MsgPair> hung = {InternalPair("/hang/x"), InternalPair("/hang/x")};
  {
    CStartupGate gate;
    TaskPool pool(&queues, &gate);
    ASSERT_EQ(0, pool.Init());
    gate.Open();
    for (const MsgPair& pair : hung) {
      queues.AddRequest(pair);
      ASSERT_TRUE(WaitFor([&] { return pool.ReplaceHungCall(pair.pReqMsg) == kStandInGiven; }));
    }
    EXPECT_EQ(2, pool.GetStandIns());
  }
  const std::string library = root.Dir().Sub("bin/plugins/tp_hang-1.0.so");
  EXPECT_EQ(before + 2, ThreadCount()) << "only the two hung calls' threads run on";
  void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(nullptr, loaded) << "still loaded while calls run in it";
  if (loaded != nullptr) dlclose(loaded);

  hang.Release();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount();
  EXPECT_TRUE(WaitFor([&] {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle == nullptr;
  })) << "unloaded once the last call has left it";
  EXPECT_TRUE(queues.Answers().empty()) << "late answers are released, not handed on";
}

}  // namespace
