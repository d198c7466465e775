#include "agent/task_worker.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "agent/task_test_util.h"
#include "message/rest/error_code.h"
#include "pluginfx/plugin_cfg_parse.h"
#include "pluginfx/plugin_manager.h"

namespace {

using agenttest::FakeQueues;
using agenttest::MakePair;

// The manager's callback: versions from the manifest.
class ManifestCallback : public IPluginCallback {
 public:
  explicit ManifestCallback(PluginCfgParse* parse) : m_parse(parse) {}
  bool CanUnload(IPlugin*) override { return false; }
  void OnReload(IPlugin*, IPlugin*) override {}
  void OnLoad(IPlugin*) override {}
  std::string GetReleaseVersion(std::string name, std::string& version) override {
    std::string v;
    if (m_parse->GetPluginVersion(name, v) != 0) return "";
    version = v;
    return v;
  }

 private:
  PluginCfgParse* m_parse;
};

class TaskWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string plugins = m_dir.MakeDir("plugins");
    agenttest::InstallTestPlugins(plugins);
    corvtest::WriteText(m_dir.Sub("pluginmgr.xml"), agenttest::TestManifest());
    ASSERT_EQ(0, m_parse.Init(m_dir.Sub("pluginmgr.xml")));
    ASSERT_EQ(0, m_mgr.Initialize(&m_callback));
    m_mgr.GetFileSearcher()->SetPath(plugins);
  }
  void TearDown() override {
    if (m_started) {
      m_worker.SetStop();
      CMpThread::WaitForEnd(m_worker.GetThread());
    }
  }
  void Start() {
    ASSERT_EQ(0, m_worker.Init(&m_parse, &m_mgr, &m_queues));
    m_started = true;
  }

  corvtest::TempDir m_dir;
  PluginCfgParse m_parse;
  ManifestCallback m_callback{&m_parse};
  CPluginManager m_mgr;
  FakeQueues m_queues;
  TaskWorker m_worker;
  bool m_started = false;
};

struct ReplyCase {
  const char* label;
  const char* url;
  const char* query;  // value of "code", or null
  int64_t code;
};

const ReplyCase kReplies[] = {
    {"echo", "/echo/x", nullptr, 0},
    {"service not in manifest", "/nosuch/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"empty service", "", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"library missing", "/absent/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"wrong plug-in type", "/wrongtype/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"no entry point", "/noexport/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"entry point gives null", "/nullexport/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"result only becomes the code", "/nonzero/x", nullptr, 5},
    {"code set and -1 returned keeps the code", "/fail/x", "1073948957", 0x4003291D},
    {"negative code", "/fail/x", "-7", -7},
    {"code set and 0 returned", "/codeok/x", nullptr, ERR_INTERNAL},
    {"exception", "/throw/x", nullptr, ERR_INTERNAL},
    // Plug-ins that throw outside Invoke: not usable for the request, and neither the
    // worker nor the process ends.
    {"entry point throws", "/throw_query/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"SetOption throws", "/throw_setoption/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"Initialize throws", "/throw_initialize/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"Initialize and Uninitialize throw", "/throw_inituninit/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"GetName throws", "/throw_getname/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"GetVersion throws a non-exception", "/throw_getversion/x", nullptr, ERR_PLUGIN_NOT_FOUND},
    {"GetType throws", "/throw_gettype/x", nullptr, ERR_PLUGIN_NOT_FOUND},
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

class WorkerReplies : public TaskWorkerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(WorkerReplies, AnswerCarriesTheCode) {
  const ReplyCase& c = GetParam();
  Start();
  MsgPair pair = MakePair(c.url);
  if (c.query != nullptr) pair.pReqMsg->m_requestURL.m_queryParams["code"] = c.query;
  m_worker.PushMsg(pair);
  ASSERT_TRUE(m_queues.WaitAnswers(1));
  std::vector<MsgPair> answers = m_queues.Answers();
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(pair.pReqMsg, answers[0].pReqMsg);
  EXPECT_EQ(c.code, answers[0].pRspMsg->m_errorCode) << c.label;
  // The worker lives on and serves the next request.
  m_worker.PushMsg(MakePair("/echo/next"));
  ASSERT_TRUE(m_queues.WaitAnswers(2));
  EXPECT_EQ(0, m_queues.Answers()[1].pRspMsg->m_errorCode);
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerReplies, ::testing::ValuesIn(kReplies), corvtest::LabelName());

// The plug-in of /internal/ turns the internal mark over; the answer still goes to
// whoever sent the request: a client (its reply and its slot depend on it) or the
// freeze supervision.
TEST_F(TaskWorkerTest, PluginCannotRedirectTheAnswer) {
  Start();
  struct {
    const char* label;
    bool client;
  } cases[] = {{"client request", true}, {"internal request", false}};
  size_t answered = 0;
  for (const auto& c : cases) {
    MsgPair pair = MakePair("/internal/x");
    if (c.client) {
      delete pair.pRspMsg;
      pair.pRspMsg = new CResponseMsg(static_cast<FCGX_Request*>(nullptr));
    }
    const int before = pair.pRspMsg->m_internal;
    m_worker.PushMsg(pair);
    ASSERT_TRUE(m_queues.WaitAnswers(++answered)) << c.label;
    const MsgPair got = m_queues.Answers().back();
    EXPECT_EQ(pair.pRspMsg, got.pRspMsg) << c.label;
    EXPECT_EQ(before, got.pRspMsg->m_internal) << c.label;
    EXPECT_EQ(c.client ? 0 : 1, got.pRspMsg->m_internal) << c.label;
    EXPECT_EQ(0, got.pRspMsg->m_errorCode) << c.label;
  }
}

// A plug-in whose load throws is tried again by the next request, and each failed
// try leaves nothing behind: no module (LeakSanitizer) and no library kept open.
TEST_F(TaskWorkerTest, ThrowingLoadLeavesNothingBehind) {
  Start();
  const char* const services[] = {"throw_query", "throw_setoption", "throw_initialize"};
  size_t answered = 0;
  for (const char* service : services) {
    for (int i = 0; i < 3; ++i) {
      m_worker.PushMsg(MakePair(std::string("/") + service + "/x"));
      ASSERT_TRUE(m_queues.WaitAnswers(++answered)) << service;
      EXPECT_EQ(ERR_PLUGIN_NOT_FOUND, m_queues.Answers().back().pRspMsg->m_errorCode) << service;
      std::string lib = m_dir.Sub("plugins/tp_") + service + "-1.0.so";
      EXPECT_EQ(nullptr, ::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD)) << service << " try " << i;
    }
    EXPECT_EQ(nullptr, m_mgr.GetPlugin(std::string("tp_") + service)) << service;
  }
}

TEST_F(TaskWorkerTest, QueuedPairsInOrder) {
  MsgPair pairs[3] = {MakePair("/echo/1"), MakePair("/echo/2"), MakePair("/echo/3")};
  for (MsgPair& p : pairs) m_worker.PushMsg(p);
  Start();
  ASSERT_TRUE(m_queues.WaitAnswers(3));
  std::vector<MsgPair> answers = m_queues.Answers();
  ASSERT_EQ(3u, answers.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pairs[i].pReqMsg, answers[i].pReqMsg);
    EXPECT_EQ("/echo/" + std::to_string(i + 1), answers[i].pRspMsg->m_msgJsonData["url"].asString());
  }
}

TEST_F(TaskWorkerTest, OtherMessageTypeAnsweredThroughHandlerList) {
  Start();
  MsgPair pair = MakePair("/echo/x");
  pair.pReqMsg->m_type = 7;
  m_worker.PushMsg(pair);
  ASSERT_TRUE(m_queues.WaitAnswers(1));
  ASSERT_EQ(1u, m_queues.HandlerAnswers().size());
  EXPECT_EQ(ERR_PLUGIN_NOT_FOUND, m_queues.HandlerAnswers()[0].pRspMsg->m_errorCode);
}

TEST_F(TaskWorkerTest, WrongTypeLoadedOnce) {
  Start();
  m_worker.PushMsg(MakePair("/wrongtype/a"));
  m_worker.PushMsg(MakePair("/wrongtype/b"));
  ASSERT_TRUE(m_queues.WaitAnswers(2));
  EXPECT_EQ(2u, m_mgr.GetScn());
  EXPECT_NE(nullptr, m_mgr.GetPlugin("tp_wrongtype"));
}

TEST_F(TaskWorkerTest, FailedInitializeRetriedByTheNextRequest) {
  std::string marker = m_dir.Sub("initfail");
  corvtest::WriteText(marker, "x");
  ASSERT_EQ(0, ::setenv("CORV_TP_INITFAIL_FILE", marker.c_str(), 1));
  Start();
  m_worker.PushMsg(MakePair("/initfail/a"));
  ASSERT_TRUE(m_queues.WaitAnswers(1));
  EXPECT_EQ(ERR_PLUGIN_NOT_FOUND, m_queues.Answers()[0].pRspMsg->m_errorCode);
  ::unlink(marker.c_str());
  m_worker.PushMsg(MakePair("/initfail/b"));
  ASSERT_TRUE(m_queues.WaitAnswers(2));
  EXPECT_EQ(0, m_queues.Answers()[1].pRspMsg->m_errorCode);
  ::unsetenv("CORV_TP_INITFAIL_FILE");
}

TEST_F(TaskWorkerTest, PluginIdleFollowsTheChangeCount) {
  EXPECT_EQ(1, m_worker.IsPluginIdle(0, "tp_echo"));  // never called a plug-in
  Start();
  m_worker.PushMsg(MakePair("/echo/x"));
  ASSERT_TRUE(m_queues.WaitAnswers(1));
  EXPECT_EQ(1, m_worker.IsPluginIdle(12345, "tp_other"));
  // Once idle, the worker has read the manager's current count.
  uint64_t scn = m_mgr.GetScn();
  for (int i = 0; i < 200 && m_worker.IsPluginIdle(scn, "tp_echo") == 0; ++i) DoSleep(10);
  EXPECT_EQ(1, m_worker.IsPluginIdle(scn, "tp_echo"));
  EXPECT_EQ(0, m_worker.IsPluginIdle(scn + 1, "tp_echo"));
}

// Stand-ins are bounded by what the workers share: past the bound a hung call
// keeps its worker (busy, its queue waiting) and is asked again later; once a
// replaced call has returned, its stand-in is free for the next. A replaced call
// keeps its plug-in from being unloaded while it runs.
TEST_F(TaskWorkerTest, StandInsStopAtTheSharedBound) {
  agenttest::FreezeScript script(m_dir.MakeDir("tp"), R"({"/hang/x":[{"holdWhile":"hold"}]})");
  script.Hold("hold");
  auto share = std::make_shared<CWorkerShare>(&m_queues, 1);
  TaskWorker first;
  TaskWorker second;
  ASSERT_EQ(0, first.Init(&m_parse, &m_mgr, &m_queues, share));
  ASSERT_EQ(0, second.Init(&m_parse, &m_mgr, &m_queues, share));
  MsgPair a = MakePair("/hang/x");
  MsgPair b = MakePair("/hang/x");
  a.pRspMsg->m_internal = 1;
  b.pRspMsg->m_internal = 1;
  first.PushMsg(a);
  second.PushMsg(b);
  ASSERT_TRUE(agenttest::WaitFor([&] { return first.ReplaceThreadOf(a.pReqMsg) == kStandInGiven; }));
  EXPECT_EQ(kStandInNotFound, first.ReplaceThreadOf(b.pReqMsg)) << "not this worker's";
  // Queued until its thread takes it in hand; then the one stand-in is in use.
  ASSERT_TRUE(agenttest::WaitFor([&] { return second.ReplaceThreadOf(b.pReqMsg) == kStandInNoneLeft; }));
  EXPECT_EQ(1, share->GetStandIns());
  EXPECT_EQ(1, first.GetReplacedRunning());
  EXPECT_EQ(0, second.GetReplacedRunning());
  EXPECT_EQ(1, second.IsBusy()) << "the call that got no stand-in holds its worker";
  EXPECT_EQ(0, first.IsPluginIdle(m_mgr.GetScn(), "tp_hang")) << "a replaced call runs in it";

  // Both return: the first's thread ends and frees the stand-in.
  script.Release("hold");
  ASSERT_TRUE(m_queues.WaitAnswers(2));
  EXPECT_TRUE(agenttest::WaitFor([&] { return share->GetStandIns() == 0 && first.GetReplacedRunning() == 0; }));
  EXPECT_EQ(1, first.IsPluginIdle(m_mgr.GetScn(), "tp_hang"));
  for (TaskWorker* w : {&first, &second}) {
    w->SetStop();
    CMpThread::WaitForEnd(w->GetThread());
  }
  // The replaced thread is detached and may still be inside its delivery after
  // the answer is seen: closed, the share hands nothing more to the queues,
  // which go with the fixture (as the pool closes it at its stop).
  share->Close();
}

// What the shadow-copy worker says of its call in hand, which the dispatcher
// reads at every turn: nothing in hand; a call in hand for less than the
// hung-call time, not hung yet (so the queue behind it is only waiting, and
// nobody takes it for gone); due with no stand-in left, it keeps the worker (the
// clients' calls behind it are refused); due with one left, given.
TEST_F(TaskWorkerTest, ShadowCopyWorkerSaysWhereItsCallInHandIs) {
  agenttest::FreezeScript script(m_dir.MakeDir("tp"), R"({"/sqlserver/databases/action/unfreeze":[{"holdWhile":"hold"}]})");
  const struct {
    const char* name;
    int standIns;          // the share's bound of the monitor's stand-ins
    bool call;             // a call of the monitor's in hand
    uint64_t heldSec;      // in hand that long when asked
    StandInResult answer;
  } cases[] = {
      {"nothing in hand", 1, false, 0, kStandInNotFound},
      {"in hand for the hung-call time less a second", 1, true, kHungCallSec - 1, kStandInNotHungYet},
      {"due, no stand-in left", 0, true, kHungCallSec, kStandInNoneLeft},
      {"due, a stand-in left", 1, true, kHungCallSec, kStandInGiven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.Hold("hold");
    agenttest::FakeTaskClock clock;
    FakeQueues queues;
    auto share = std::make_shared<CWorkerShare>(&queues, c.standIns, nullptr, nullptr, &clock);
    TaskVssWorker worker;
    ASSERT_EQ(0, worker.Init(&m_parse, &m_mgr, &queues, share));
    MsgPair pair = MakePair("/sqlserver/databases/action/unfreeze");
    pair.pRspMsg->m_internal = 1;
    if (c.call) {
      worker.PushCall(pair);
      ASSERT_TRUE(agenttest::WaitFor([&] { return script.Held("/sqlserver/databases/action/unfreeze") >= 1; }));
      clock.Advance(c.heldSec);
    }
    EXPECT_EQ(c.answer, worker.StandInForLongCall());
    script.Release("hold");
    if (c.call) {
      ASSERT_TRUE(queues.WaitAnswers(1));
    } else {
      FakeQueues::Free(pair);
    }
    worker.SetStop();
    CMpThread::WaitForEnd(worker.GetThread());
    share->Close();  // before this row's queues go: a replaced thread may still be delivering
    corvtest::WriteText(m_dir.Sub("tp/calls.jsonl"), "");
    corvtest::WriteText(m_dir.Sub("tp/held.jsonl"), "");
  }
}

}  // namespace
