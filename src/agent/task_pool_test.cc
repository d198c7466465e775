#include "agent/task_pool.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>

#include "agent/shadow_copy_admission.h"
#include "agent/startup_gate.h"
#include "agent/task_test_util.h"
#include "corvbase/config_parser.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "message/rest/error_code.h"
#include "message/tcp/memory_request.h"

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

// The "hang" service's calls hang while the marker "hold" lies in the root's
// folder for the freeze test plug-in; removing it lets them return.
class HangMarker : public agenttest::FreezeScript {
 public:
  explicit HangMarker(const PoolRoot& root)
      : FreezeScript(root.Dir().MakeDir("tp"), R"({"/hang/x":[{"holdWhile":"hold"}]})") {
    Hold("hold");
  }
  void Release() { FreezeScript::Release("hold"); }
};

// A request of the freeze monitor's own (its answer marked internal).
MsgPair InternalPair(const std::string& procURL) {
  MsgPair pair = MakePair(procURL);
  pair.pRspMsg->m_internal = 1;
  return pair;
}

// A client's request (its answer goes to a client).
MsgPair ClientPair(const std::string& procURL) {
  MsgPair pair = MakePair(procURL);
  delete pair.pRspMsg;
  pair.pRspMsg = new CResponseMsg(static_cast<FCGX_Request*>(nullptr));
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

// The pool stops without waiting for calls that hang, in their plug-in or in its
// load: its destruction ends while they still hang; when they return, their
// answers are released (never handed to the queues the pool used), their threads
// end, and the plug-in library is unloaded only then, by the last of them (a
// thread returning into an unloaded library would crash). A call replaced in its
// load goes on into the manager and the manifest reader after the pool is gone:
// the share keeps both.
struct HangCase {
  const char* label;
  const char* path;
  const char* script;
  const char* library;
};

const HangCase kHangCases[] = {
    {"in its plug-in", "/hang/x", R"({"/hang/x":[{"holdWhile":"hold"}]})", "tp_hang-1.0.so"},
    {"in its plug-in's load", "/hangload/x", R"({"load:tp_hangload":[{"holdWhile":"hold"}]})", "tp_hangload-1.0.so"},
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.label; }

// One process a case under CTest: a library unloaded by a thread that hung is
// not loaded again in the same process.
class StopsWhileCallsHang : public ::testing::TestWithParam<HangCase> {};

TEST_P(StopsWhileCallsHang, AndReleasesTheirAnswersWhenTheyReturn) {
  const HangCase& c = GetParam();
  {
    PoolRoot root("2");
    agenttest::FreezeScript script(root.Dir().MakeDir("tp"), c.script);
    script.Hold("hold");
    FakeQueues queues;
    const int before = agenttest::SettledThreadCount();
    std::vector<MsgPair> hung = {InternalPair(c.path), InternalPair(c.path)};
    {
      CStartupGate gate;
      TaskPool pool(&queues, &gate);
      ASSERT_EQ(0, pool.Init());
      gate.Open();
      for (const MsgPair& pair : hung) {
        queues.AddRequest(pair);
        const bool given = WaitFor([&] { return pool.ReplaceHungCall(pair.pReqMsg) == kStandInGiven; });
        // Without a stand-in the pool's stop would wait for the hung call.
        if (!given) script.Release("hold");
        ASSERT_TRUE(given);
      }
      EXPECT_EQ(2, pool.GetStandIns());
    }
    const std::string library = root.Dir().Sub("bin/plugins/") + c.library;
    EXPECT_EQ(before + 2, ThreadCount()) << "only the two hung calls' threads run on";
    void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, loaded) << "still loaded while calls run in it";
    if (loaded != nullptr) dlclose(loaded);

    script.Release("hold");
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount();
    EXPECT_TRUE(WaitFor([&] {
      void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (handle != nullptr) dlclose(handle);
      return handle == nullptr;
    })) << "unloaded once the last call has left it";
    EXPECT_TRUE(queues.Answers().empty()) << "late answers are released, not handed on";
  }
}

INSTANTIATE_TEST_SUITE_P(TaskPool, StopsWhileCallsHang, ::testing::ValuesIn(kHangCases), corvtest::LabelName());

// A monitor's request whose plug-in hangs in its load costs a thread, as one that
// hangs in its plug-in does: it gets a stand-in, and the one worker goes on at
// once, loading another plug-in meanwhile (no load waits on another plug-in's).
// A second request of the same plug-in waits for that load and gets a stand-in
// too. When the load ends, both calls go on alone and are answered, one load for
// both, and their threads end.
TEST(TaskPool, AHungLoadCostsAThreadNotAWorker) {
  PoolRoot root("1");
  FakeQueues queues;
  CStartupGate gate;
  const int before = agenttest::SettledThreadCount();
  TaskPool pool(&queues, &gate);
  // Made after the pool, so that it lets the load go on before the pool stops.
  agenttest::FreezeScript script(root.Dir().MakeDir("tp"), R"({"load:tp_hangload":[{"holdWhile":"load"}]})");
  script.Hold("load");
  ASSERT_EQ(0, pool.Init());
  gate.Open();
  const int running = before + 3;

  std::vector<MsgPair> hung = {InternalPair("/hangload/a"), InternalPair("/hangload/b")};
  size_t answered = 0;
  for (size_t i = 0; i < hung.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    queues.AddRequest(hung[i]);
    ASSERT_TRUE(WaitFor([&] { return pool.ReplaceHungCall(hung[i].pReqMsg) == kStandInGiven; }));
    ASSERT_TRUE(WaitFor([&] { return script.Held("load:tp_hangload") == 1; }));
    EXPECT_EQ(static_cast<int>(i + 1), pool.GetStandIns());
    EXPECT_EQ(running + static_cast<int>(i + 1), ThreadCount());
    // The worker serves the next request at once, its plug-in's first load included.
    MsgPair echo = MakePair("/echo/x");
    queues.AddRequest(echo);
    ASSERT_TRUE(queues.WaitAnswers(++answered));
    EXPECT_EQ(echo.pReqMsg, queues.Answers().back().pReqMsg);
    EXPECT_EQ(0, queues.Answers().back().pRspMsg->m_errorCode);
  }

  script.Release("load");
  ASSERT_TRUE(queues.WaitAnswers(answered + hung.size()));
  for (const MsgPair& pair : hung) {
    int found = 0;
    for (const MsgPair& answer : queues.Answers()) found += answer.pReqMsg == pair.pReqMsg ? 1 : 0;
    EXPECT_EQ(1, found);
  }
  EXPECT_EQ(1, script.Loads("tp_hangload")) << "the second request shared the first one's load";
  EXPECT_EQ(0, pool.GetStandIns());
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == running; })) << ThreadCount();
}

// ---------------------------------------------------------------------------
// The shadow-copy worker: its calls run one at a time, and one it has had in
// hand for the hung-call time gets a stand-in, whoever sent it.

// A pool of one worker on a clock the test moves, with the freeze test plug-in
// scripted as given, and the log in the root's log folder.
class VssPool {
 public:
  explicit VssPool(const char* script) : m_root("1"), m_script(m_root.Dir().MakeDir("tp"), script) {
    CLogger::GetInstance().Init("corvagent.log", m_root.Dir().MakeDir("log"));
    EXPECT_EQ(0, m_pool.Init());
    m_gate.Open();
  }
  // A pair of the path, the freeze monitor's or a client's, queued.
  MsgPair Send(const std::string& path, bool monitor) {
    MsgPair pair = monitor ? InternalPair(path) : ClientPair(path);
    m_queues.AddRequest(pair);
    return pair;
  }
  // A client's pair of the path from the address (its REMOTE_ADDR), queued.
  MsgPair SendFrom(const std::string& path, const std::string& address) {
    m_env.emplace_back(new CMemoryFcgxRequest({"REMOTE_ADDR=" + address}, ""));
    MsgPair pair = ClientPair(path);
    pair.pReqMsg->m_httpRequest.m_fcgxRequest = m_env.back()->Get();
    m_queues.AddRequest(pair);
    return pair;
  }
  // The answer of the request so far, or null.
  const CResponseMsg* AnswerOf(const MsgPair& pair) {
    for (const MsgPair& answer : m_queues.Answers()) {
      if (answer.pReqMsg == pair.pReqMsg) return answer.pRspMsg;
    }
    return nullptr;
  }
  // The message of a refused call's answer ("" when it is none).
  std::string RefusalOf(const MsgPair& pair) {
    const CResponseMsg* answer = AnswerOf(pair);
    if (answer == nullptr || answer->m_errorCode != ERR_SYSTEM_BUSY) return "";
    return answer->m_msgJsonData.asString();
  }
  // Lines of the log that hold fragment.
  size_t Logged(const std::string& fragment) {
    return corvtest::LinesHolding(corvtest::ReadText(CLogger::GetInstance().GetLogFilePath()), fragment).size();
  }
  // A few turns of the dispatcher, which asks the worker after each.
  static void LetTheDispatcherTurn() { DoSleep(300); }

  PoolRoot m_root;
  // The clients' FastCGI environments, which outlive their messages.
  std::vector<std::unique_ptr<CMemoryFcgxRequest>> m_env;
  FakeQueues m_queues;
  CStartupGate m_gate;
  agenttest::FakeTaskClock m_clock;
  TaskPool m_pool{&m_queues, &m_gate, nullptr, &m_clock};
  // Made after the pool, so that it lets held calls go on before the pool stops.
  agenttest::FreezeScript m_script;
};

const char kStoodInLine[] = "The shadow-copy worker has had a call of ";

struct VssCall {
  const char* path;
  bool monitor;
};

struct VssCase {
  const char* label;
  VssCall hung;     // its call hangs
  VssCall waiting;  // queued behind it
};

const VssCase kVssCases[] = {
    {"a client's freeze hangs, the monitor's thaw waits", {"/device/filesystems/action/freeze", false},
     {"/sqlserver/databases/action/unfreeze", true}},
    {"the monitor's thaw hangs, a client's freeze waits", {"/sqlserver/databases/action/unfreeze", true},
     {"/device/filesystems/action/freeze", false}},
};

void PrintTo(const VssCase& c, std::ostream* os) { *os << c.label; }

class ShadowCopyQueue : public ::testing::TestWithParam<VssCase> {};

// A call queued behind a hung one on the shadow-copy worker waits in no plug-in
// (the monitor is told so); it goes once the hung call has been in hand for the
// hung-call time, and not before, on the stand-in that call's thread gets.
TEST_P(ShadowCopyQueue, ACallWaitsBehindAHungOneAtMostTheHungCallTime) {
  const VssCase& c = GetParam();
  VssPool p((std::string(R"({")") + c.hung.path + R"(":[{"holdWhile":"vss"}]})").c_str());
  p.m_script.Hold("vss");
  MsgPair hung = p.Send(c.hung.path, c.hung.monitor);
  ASSERT_TRUE(WaitFor([&] { return p.m_script.Held(c.hung.path) == 1; }));
  MsgPair waiting = p.Send(c.waiting.path, c.waiting.monitor);
  ASSERT_TRUE(WaitFor([&] { return p.m_pool.ReplaceHungCall(waiting.pReqMsg) == kStandInQueued; }))
      << "it waits in the shadow-copy worker's queue";

  p.m_clock.Advance(kHungCallSec - 1);
  VssPool::LetTheDispatcherTurn();
  EXPECT_TRUE(p.m_queues.Answers().empty()) << "gone before the hung call counts as hung";
  EXPECT_EQ(kStandInQueued, p.m_pool.ReplaceHungCall(waiting.pReqMsg));
  EXPECT_EQ(kStandInNotHungYet, p.m_pool.ReplaceHungCall(hung.pReqMsg))
      << "asked early, the worker keeps to its own clock: a call that answers never runs beside the next one";
  EXPECT_EQ(0, p.m_pool.GetStandIns());

  p.m_clock.Advance(1);
  ASSERT_TRUE(p.m_queues.WaitAnswers(1));
  EXPECT_EQ(waiting.pReqMsg, p.m_queues.Answers()[0].pReqMsg);
  EXPECT_EQ(0, p.m_queues.Answers()[0].pRspMsg->m_errorCode);
  // The monitor's call takes its stand-in from the pool's bound, a client's from
  // the clients' own.
  EXPECT_EQ(c.hung.monitor ? 1 : 0, p.m_pool.GetStandIns());
  EXPECT_EQ(c.hung.monitor ? 0 : 1, p.m_pool.GetClientStandIns());
  EXPECT_EQ(kStandInGiven, p.m_pool.ReplaceHungCall(hung.pReqMsg));
  // The stand-in is logged once it runs: after the answers it lets through, may be.
  EXPECT_TRUE(WaitFor([&] { return p.Logged(kStoodInLine) == 1u; }));
  EXPECT_EQ(1u, p.Logged(c.hung.monitor ? "(the freeze monitor's request) in hand for 60 s"
                                        : "(a client's request) in hand for 60 s"));

  // The hung call returns: its answer is handed on, its stand-in free.
  p.m_script.Release("vss");
  ASSERT_TRUE(p.m_queues.WaitAnswers(2));
  EXPECT_EQ(hung.pReqMsg, p.m_queues.Answers()[1].pReqMsg);
  EXPECT_EQ(0, p.m_pool.GetStandIns());
  EXPECT_EQ(0, p.m_pool.GetClientStandIns());
}

INSTANTIATE_TEST_SUITE_P(TaskPool, ShadowCopyQueue, ::testing::ValuesIn(kVssCases), corvtest::LabelName());

// Shadow-copy calls that answer run one at a time, what ends a hold first: the
// monitor's thaws, then the clients' thaws and ends of backup, then the clients'
// freezes, each kind in the order it came; behind a call in hand that answers
// and on the stand-in behind one that hangs alike. Each begins only once the
// one before has returned (each takes 100 ms).
TEST(TaskPool, ShadowCopyCallsThatAnswerRunOneAtATimeWhatEndsAHoldFirst) {
  // The front call of each round (a client's file-system freeze) is held; the
  // calls queued behind it answer.
  VssPool p(R"({"/device/filesystems/action/freeze":[{"holdWhile":"front"},{"sleepMs":100},{"holdWhile":"vss"},
                                                     {"sleepMs":100}],
                "/sqlserver/databases/action/unfreeze":[{"sleepMs":100}],
                "/sqlserver/databases/action/freeze":[{"sleepMs":100}],
                "/device/filesystems/action/unfreeze":[{"sleepMs":100}]})");
  struct Sent {
    VssCall call;
    int servedAs;  // its place in the order of service
  };
  const Sent sent[] = {{{"/device/filesystems/action/freeze", false}, 4},
                       {{"/sqlserver/databases/action/unfreeze", true}, 0},
                       {{"/sqlserver/databases/action/freeze", false}, 5},
                       {{"/device/filesystems/action/unfreeze", false}, 2},
                       {{"/sqlserver/databases/action/unfreeze", false}, 3},
                       {{"/device/filesystems/action/unfreeze", true}, 1}};
  const size_t n = sizeof(sent) / sizeof(sent[0]);
  std::vector<MsgPair> fronts;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "behind a call in hand that answers" : "behind a hung call");
    p.m_script.Hold(round == 0 ? "front" : "vss");
    const size_t before = p.m_queues.Answers().size();
    fronts.push_back(p.Send("/device/filesystems/action/freeze", false));
    ASSERT_TRUE(WaitFor([&] { return p.m_script.Held("/device/filesystems/action/freeze") == round + 1; }));
    std::vector<MsgPair> pairs;
    for (const Sent& s : sent) {
      pairs.push_back(p.Send(s.call.path, s.call.monitor));
      ASSERT_TRUE(WaitFor([&] { return p.m_pool.ReplaceHungCall(pairs.back().pReqMsg) == kStandInQueued; }))
          << s.call.path;
    }
    if (round == 0) {
      p.m_script.Release("front");
    } else {
      p.m_clock.Advance(kHungCallSec);
    }
    ASSERT_TRUE(p.m_queues.WaitAnswers(before + n + (round == 0 ? 1 : 0)));
    std::vector<const CRequestMsg*> served;
    for (size_t i = before; i < p.m_queues.Answers().size(); ++i) {
      const CRequestMsg* req = p.m_queues.Answers()[i].pReqMsg;
      if (req != fronts.back().pReqMsg) served.push_back(req);
    }
    ASSERT_EQ(n, served.size());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(pairs[i].pReqMsg, served[static_cast<size_t>(sent[i].servedAs)]) << sent[i].call.path;
      EXPECT_EQ(0, p.AnswerOf(pairs[i])->m_errorCode) << sent[i].call.path;
    }
    const auto calls = p.m_script.Calls();
    ASSERT_GE(calls.size(), n);
    for (size_t i = calls.size() - n + 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i].second - calls[i - 1].second, 0.09) << calls[i].first << " began before "
                                                             << calls[i - 1].first << " had returned";
    }
  }
  p.m_script.Release("vss");
  ASSERT_TRUE(p.m_queues.WaitAnswers(2 * n + 2));
  EXPECT_EQ(fronts.back().pReqMsg, p.m_queues.Answers().back().pReqMsg);
}

// Past the bound of the monitor's stand-ins, a hung shadow-copy call of the
// monitor's keeps the worker (logged once): the monitor's call queued behind it
// waits until a stand-in is free again, and a client's call behind it is
// answered at once with the refusal, rather than left waiting for it.
TEST(TaskPool, PastTheBoundAHungShadowCopyCallKeepsTheWorker) {
  VssPool p(R"({"/hang/x":[{"holdWhile":"hold"}],
                "/sqlserver/databases/action/unfreeze":[{"holdWhile":"vss"}]})");
  p.m_script.Hold("hold");
  p.m_script.Hold("vss");
  const int limit = TaskPool::GetStandInLimit(1);
  for (int i = 0; i < limit; ++i) {
    MsgPair pair = p.Send("/hang/x", true);
    ASSERT_TRUE(WaitFor([&] { return p.m_pool.ReplaceHungCall(pair.pReqMsg) == kStandInGiven; })) << i;
  }
  ASSERT_EQ(limit, p.m_pool.GetStandIns());

  MsgPair hung = p.Send("/sqlserver/databases/action/unfreeze", true);
  ASSERT_TRUE(WaitFor([&] { return p.m_script.Held("/sqlserver/databases/action/unfreeze") == 1; }));
  MsgPair thaw = p.Send("/device/filesystems/action/unfreeze", true);
  ASSERT_TRUE(WaitFor([&] { return p.m_pool.ReplaceHungCall(thaw.pReqMsg) == kStandInQueued; }));
  const char noneLeft[] = "and no stand-in is left (64 of 64 in use by calls that still hang): it keeps the worker, "
                         "and the calls queued behind it (1) wait";
  for (int minute = 1; minute <= 2; ++minute) {
    p.m_clock.Advance(kHungCallSec);
    VssPool::LetTheDispatcherTurn();
    EXPECT_EQ(kStandInQueued, p.m_pool.ReplaceHungCall(thaw.pReqMsg)) << minute;
    if (minute == 1) {
      ASSERT_TRUE(WaitFor([&] { return p.Logged(noneLeft) == 1u; }));
      MsgPair freeze = p.SendFrom("/device/filesystems/action/freeze", "10.0.0.7");
      ASSERT_TRUE(p.m_queues.WaitAnswers(1));
      EXPECT_EQ("Shadow-copy call refused: a call that hangs keeps the shadow-copy worker, and no stand-in thread is "
                "left for it; send it again once it has returned.",
                p.RefusalOf(freeze));
    }
  }
  EXPECT_EQ(1u, p.m_queues.Answers().size());
  EXPECT_EQ(1u, p.Logged(noneLeft)) << "logged once";

  // The other hung calls return: their stand-ins are free, and the shadow-copy
  // call gets one; the thaw goes.
  p.m_script.Release("hold");
  ASSERT_TRUE(p.m_queues.WaitAnswers(static_cast<size_t>(limit) + 2));
  ASSERT_NE(nullptr, p.AnswerOf(thaw));
  EXPECT_EQ(0, p.AnswerOf(thaw)->m_errorCode);
  // The stand-in is logged once it runs: after the answers it lets through, may be.
  EXPECT_TRUE(WaitFor([&] {
    return p.Logged(std::string(kStoodInLine) + "service sqlserver (the freeze monitor's request) in hand for 120 s") ==
           1u;
  }));
  p.m_script.Release("vss");
  ASSERT_TRUE(p.m_queues.WaitAnswers(static_cast<size_t>(limit) + 3));
  EXPECT_EQ(hung.pReqMsg, p.m_queues.Answers().back().pReqMsg);
  EXPECT_EQ(0, p.m_pool.GetStandIns());
}

// One client that sends its shadow-copy call again and again while it hangs
// (here once a minute, 65 times: as many as the pool's stand-ins for the monitor,
// and one more) holds two hung calls at most, each on a stand-in of the clients'
// own, and every later call of it is refused at once: the monitor's thaw sent
// after them goes at once, the pool's stand-ins untouched, and another client's
// call is served. Before, each call took one of the pool's stand-ins a minute
// after it began, and the 65th kept the worker, the thaw queued behind it for
// good.
TEST(TaskPool, OneClientsRetriesOfAHungCallHoldTwoStandInsAndNoThaw) {
  VssPool p(R"({"/device/filesystems/action/freeze":[{"holdWhile":"vss"}]})");
  p.m_script.Hold("vss");
  const int retries = TaskPool::GetStandInLimit(1) + 1;
  std::vector<MsgPair> sent;
  for (int i = 0; i < retries; ++i) {
    sent.push_back(p.SendFrom("/device/filesystems/action/freeze", "10.0.0.9"));
    // In its plug-in, or answered.
    ASSERT_TRUE(WaitFor([&] {
      return static_cast<size_t>(p.m_script.Held("/device/filesystems/action/freeze")) + p.m_queues.Answers().size() ==
             static_cast<size_t>(i + 1);
    })) << i;
    p.m_clock.Advance(kHungCallSec);
  }
  EXPECT_EQ(2, p.m_script.Held("/device/filesystems/action/freeze"));
  ASSERT_EQ(static_cast<size_t>(retries - 2), p.m_queues.Answers().size());
  for (int i = 2; i < retries; ++i) {
    EXPECT_EQ("Shadow-copy call refused: 2 shadow-copy freezes of this client hang in their plug-in (2 at most); send "
              "it again once one of them has returned.",
              p.RefusalOf(sent[static_cast<size_t>(i)]))
        << i;
  }
  EXPECT_TRUE(WaitFor([&] { return p.m_pool.GetClientStandIns() == 2; })) << p.m_pool.GetClientStandIns();

  // The monitor's thaw, and another client's call, go at once.
  MsgPair thaw = p.Send("/sqlserver/databases/action/unfreeze", true);
  MsgPair other = p.SendFrom("/sqlserver/databases/action/freeze", "10.0.0.1");
  ASSERT_TRUE(p.m_queues.WaitAnswers(static_cast<size_t>(retries)));
  ASSERT_NE(nullptr, p.AnswerOf(thaw)) << "the monitor's thaw is still queued";
  EXPECT_EQ(0, p.AnswerOf(thaw)->m_errorCode);
  ASSERT_NE(nullptr, p.AnswerOf(other));
  EXPECT_EQ(0, p.AnswerOf(other)->m_errorCode);
  EXPECT_EQ(0, p.m_pool.GetStandIns()) << "none of the pool's stand-ins for the monitor";

  // The hung calls return: their answers are handed on, their stand-ins free.
  p.m_script.Release("vss");
  ASSERT_TRUE(p.m_queues.WaitAnswers(static_cast<size_t>(retries) + 2));
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(nullptr, p.AnswerOf(sent[static_cast<size_t>(i)]));
    EXPECT_EQ(0, p.AnswerOf(sent[static_cast<size_t>(i)])->m_errorCode);
  }
  EXPECT_TRUE(WaitFor([&] { return p.m_pool.GetClientStandIns() == 0; }));
}

// A client's call starts within twice the hung-call time of its arrival, or is
// refused then: behind two calls of other clients that hang, the calls waiting
// there are refused when the second has hung for that time; and a client with
// four calls waiting has its fifth refused at once.
TEST(TaskPool, AClientsShadowCopyCallStartsOrIsRefusedWithinTwiceTheHungCallTime) {
  VssPool p(R"({"/device/filesystems/action/freeze":[{"holdWhile":"vss"}]})");
  p.m_script.Hold("vss");
  p.SendFrom("/device/filesystems/action/freeze", "10.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return p.m_script.Held("/device/filesystems/action/freeze") == 1; }));
  p.SendFrom("/device/filesystems/action/freeze", "10.0.0.2");
  std::vector<MsgPair> waiting;
  for (int i = 0; i < CShadowCopyAdmission::kWaitingPerClient; ++i) {
    waiting.push_back(p.SendFrom("/sqlserver/databases/action/freeze", "10.0.0.3"));
  }
  MsgPair fifth = p.SendFrom("/sqlserver/databases/action/freeze", "10.0.0.3");
  ASSERT_TRUE(p.m_queues.WaitAnswers(1));
  EXPECT_EQ("Shadow-copy call refused: this client has 4 shadow-copy freezes waiting (4 at most); send it again once "
            "one of them has been answered.",
            p.RefusalOf(fifth));

  p.m_clock.Advance(kHungCallSec);
  ASSERT_TRUE(WaitFor([&] { return p.m_script.Held("/device/filesystems/action/freeze") == 2; }));
  p.m_clock.Advance(kHungCallSec - 1);
  VssPool::LetTheDispatcherTurn();
  EXPECT_EQ(1u, p.m_queues.Answers().size()) << "refused before they had waited twice the hung-call time";
  p.m_clock.Advance(1);
  ASSERT_TRUE(p.m_queues.WaitAnswers(1 + waiting.size()));
  for (const MsgPair& pair : waiting) {
    EXPECT_EQ("Shadow-copy call refused: it waited 120 s in the shadow-copy worker's queue without starting (120 s at "
              "most); send it again.",
              p.RefusalOf(pair));
  }
  EXPECT_EQ(2, p.m_pool.GetClientStandIns());
  p.m_script.Release("vss");
  ASSERT_TRUE(p.m_queues.WaitAnswers(3 + waiting.size()));
  EXPECT_TRUE(WaitFor([&] { return p.m_pool.GetClientStandIns() == 0; }));
}

// One party that re-sends a file-system freeze that hangs, from many addresses
// (any local process may use any loopback address through nginx), has 14 of them
// waiting, one in hand: the monitor's file-system thaw that comes
// due meanwhile, and another client's thaw, wait behind the call in hand alone
// and go once it has been in hand the hung-call time, before every freeze
// waiting. Before, they waited behind each of those freezes, a hung-call time
// each, up to the eight the clients may have hung (7 minutes in a trial with 59
// addresses).
TEST(TaskPool, ThawsGoBeforeTheFreezesOfAPartyRetryingFromManyAddresses) {
  VssPool p(R"({"/device/filesystems/action/freeze":[{"holdWhile":"vss"}]})");
  p.m_script.Hold("vss");
  std::vector<MsgPair> freezes;
  freezes.push_back(p.SendFrom("/device/filesystems/action/freeze", "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return p.m_script.Held("/device/filesystems/action/freeze") == 1; }));
  // 14 waiting in all, so that the thaw of a client is let in even where it would
  // be counted with them.
  for (int i = 3; i < 3 + CShadowCopyAdmission::kWaiting - 3; ++i) {
    freezes.push_back(p.SendFrom("/device/filesystems/action/freeze", "127.0.0." + std::to_string(i)));
    ASSERT_TRUE(WaitFor([&] { return p.m_pool.ReplaceHungCall(freezes.back().pReqMsg) == kStandInQueued; })) << i;
  }
  MsgPair thaw = p.Send("/device/filesystems/action/unfreeze", true);
  MsgPair clientsThaw = p.SendFrom("/sqlserver/databases/action/unfreeze", "10.0.0.5");
  for (const MsgPair* pair : {&thaw, &clientsThaw}) {
    ASSERT_TRUE(WaitFor([&] { return p.m_pool.ReplaceHungCall(pair->pReqMsg) == kStandInQueued; }));
  }
  EXPECT_TRUE(p.m_queues.Answers().empty()) << "nothing refused: the thaws are not counted with the freezes";

  p.m_clock.Advance(kHungCallSec);
  ASSERT_TRUE(p.m_queues.WaitAnswers(2));
  ASSERT_NE(nullptr, p.AnswerOf(thaw)) << "the monitor's thaw still waits";
  EXPECT_EQ(0, p.AnswerOf(thaw)->m_errorCode);
  ASSERT_NE(nullptr, p.AnswerOf(clientsThaw)) << "the client's thaw still waits";
  EXPECT_EQ(0, p.AnswerOf(clientsThaw)->m_errorCode);
  const auto calls = p.m_script.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ("/device/filesystems/action/unfreeze", calls[1].first) << "the monitor's thaw first";
  EXPECT_EQ("/sqlserver/databases/action/unfreeze", calls[2].first) << "then the client's";

  p.m_script.Release("vss");
  ASSERT_TRUE(p.m_queues.WaitAnswers(freezes.size() + 2));
  for (const MsgPair& pair : freezes) EXPECT_EQ(0, p.AnswerOf(pair)->m_errorCode);
}

// 32 clients whose shadow-copy calls each take 300 ms: while one freeze keeps the
// worker, 15 more wait, as many as all clients may have waiting; the 16 other
// clients' thaws that come meanwhile wait as well, and when the freezes that
// waited twice the hung-call time are refused, the thaws are not: each runs, in
// the order they came. Before, every one of them was refused for the freezes
// waiting, and their disks stayed frozen until the thaw was sent again.
TEST(TaskPool, ThawsOfClientsAreNeverRefusedForWaiting) {
  VssPool p(R"({"/device/filesystems/action/freeze":[{"holdWhile":"vss"},{"sleepMs":300}],
                "/device/filesystems/action/unfreeze":[{"sleepMs":300}]})");
  p.m_script.Hold("vss");
  p.SendFrom("/device/filesystems/action/freeze", "10.0.1.1");
  ASSERT_TRUE(WaitFor([&] { return p.m_script.Held("/device/filesystems/action/freeze") == 1; }));
  std::vector<MsgPair> freezes;
  for (int i = 2; i <= CShadowCopyAdmission::kWaiting; ++i) {
    freezes.push_back(p.SendFrom("/device/filesystems/action/freeze", "10.0.1." + std::to_string(i)));
  }
  std::vector<MsgPair> thaws;
  for (int i = CShadowCopyAdmission::kWaiting + 1; i <= 32; ++i) {
    thaws.push_back(p.SendFrom("/device/filesystems/action/unfreeze", "10.0.1." + std::to_string(i)));
    ASSERT_TRUE(WaitFor([&] {
      return p.m_pool.ReplaceHungCall(thaws.back().pReqMsg) == kStandInQueued || p.AnswerOf(thaws.back()) != nullptr;
    })) << i;
  }
  for (const MsgPair& thaw : thaws) EXPECT_EQ("", p.RefusalOf(thaw));

  p.m_clock.Advance(2 * kHungCallSec);
  ASSERT_TRUE(p.m_queues.WaitAnswers(freezes.size() + thaws.size()));
  for (const MsgPair& freeze : freezes) {
    EXPECT_EQ("Shadow-copy call refused: it waited 120 s in the shadow-copy worker's queue without starting (120 s at "
              "most); send it again.",
              p.RefusalOf(freeze));
  }
  std::vector<const CRequestMsg*> thawed;
  for (const MsgPair& answer : p.m_queues.Answers()) {
    if (answer.pReqMsg->m_requestURL.m_procURL == "/device/filesystems/action/unfreeze") {
      EXPECT_EQ(0, answer.pRspMsg->m_errorCode) << answer.pRspMsg->m_msgJsonData.toStyledString();
      thawed.push_back(answer.pReqMsg);
    }
  }
  ASSERT_EQ(thaws.size(), thawed.size());
  for (size_t i = 0; i < thaws.size(); ++i) EXPECT_EQ(thaws[i].pReqMsg, thawed[i]) << "in the order they came";
  p.m_script.Release("vss");
}

}  // namespace
