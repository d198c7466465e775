#include "agent/task_worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "agent/agent_thread.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "corvbase/mp_time.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "pluginfx/plugin_call.h"
#include "pluginfx/plugin_cfg_parse.h"
#include "pluginfx/plugin_manager.h"
#include "pluginfx/pluginfx_errors.h"

namespace {

const uint32_t kIdleWaitMs = 100;
const uint32_t kNoPluginPauseMs = 100;

class SteadyTaskClock : public ITaskClock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

unsigned long long Seconds(uint64_t ms) { return static_cast<unsigned long long>(ms / 1000); }

}  // namespace

ITaskClock* GetSteadyTaskClock() {
  static SteadyTaskClock* clock = new SteadyTaskClock();  // used by threads that are never stopped
  return clock;
}

// ---------------------------------------------------------------------------
// The share

CWorkerShare::CWorkerShare(ITaskQueues* queues, int standInLimit, std::shared_ptr<void> keepAlive,
                           LateAnswerRelease release, ITaskClock* clock)
    : m_queues(queues),
      m_release(release),
      m_clock(clock != nullptr ? clock : GetSteadyTaskClock()),
      m_hungMs(GetHungCallSec() * 1000),
      m_standInLimit(standInLimit),
      m_closed(false),
      m_standIns(0),
      m_refusalLogged(false),
      m_keepAlive(std::move(keepAlive)) {}

void CWorkerShare::Deliver(const MsgPair& pair) {
  CMutexLock lock(&m_lock);
  if (!m_closed) {
    m_queues->PushReply(pair);
    return;
  }
  // A call that returned after its pool stopped: nobody takes its answer.
  MsgPair released = pair;
  if (m_release != nullptr) {
    m_release(released);
  } else {
    delete released.pReqMsg;
    delete released.pRspMsg;
  }
  COMMLOG(LOG_WARN, "A call that hung returned after the task pool stopped: its answer is dropped.");
}

void CWorkerShare::Close() {
  CMutexLock lock(&m_lock);
  m_closed = true;
}

bool CWorkerShare::TakeStandIn() {
  CMutexLock lock(&m_lock);
  if (m_standIns < m_standInLimit) {
    ++m_standIns;
    return true;
  }
  if (!m_refusalLogged) {
    m_refusalLogged = true;
    COMMLOG(LOG_ERROR, "No stand-in thread left for a hung call: all %d are in use by calls that still hang; the "
            "call keeps its worker until one of them returns.", m_standInLimit);
  }
  return false;
}

void CWorkerShare::ReturnStandIn() {
  CMutexLock lock(&m_lock);
  if (m_standIns > 0) --m_standIns;
  m_refusalLogged = false;
}

int CWorkerShare::GetStandIns() {
  CMutexLock lock(&m_lock);
  return m_standIns;
}

// ---------------------------------------------------------------------------
// Runs

struct TaskWorker::Run {
  Run(std::shared_ptr<CWorkerShare> s, PluginCfgParse* m, CPluginManager* p)
      : share(std::move(s)), manifest(m), manager(p) {}

  // The call in hand, from before its plug-in is looked up until it is handed
  // on: from here on the thread may be replaced.
  void BeginCall(const CRequestMsg* request, const std::string& service, bool internal) EXCLUDES(m_lock) {
    const uint64_t now = share->NowMs();
    CMutexLock lock(&m_lock);
    m_inHand = request;
    m_service = service;
    m_internal = internal;
    m_inHandSinceMs = now;
  }
  // The plug-in the call goes into; whileOwn runs under the run's lock while the
  // thread has not been replaced (so it cannot be replaced meanwhile).
  template <class WhileOwn>
  void EnterPlugin(const std::string& plugin, WhileOwn whileOwn) EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    m_plugin = plugin;
    if (!m_hasStandIn) whileOwn();
  }
  // The call leaves the hand; true when the thread was replaced meanwhile (from
  // then on it stays replaced: nothing is in its hand to replace). heldMs gets
  // how long it was in hand, fromShare whether its stand-in counts against the
  // share's bound.
  bool EndCall(uint64_t* heldMs, std::string* service, bool* fromShare) EXCLUDES(m_lock) {
    const uint64_t now = share->NowMs();
    CMutexLock lock(&m_lock);
    *heldMs = m_inHand != nullptr && now > m_inHandSinceMs ? now - m_inHandSinceMs : 0;
    *service = m_service;
    *fromShare = m_standInFromShare;
    m_inHand = nullptr;
    m_plugin.clear();
    m_client.clear();
    return m_hasStandIn;
  }
  bool Holds(const CRequestMsg* request) EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    return request != nullptr && m_inHand == request;
  }
  // May be inside the named plug-in: a call that has not returned, in that
  // plug-in or not in one yet (its plug-in still being looked up or loaded).
  bool IsIn(const std::string& plugin) EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    return m_inHand != nullptr && (m_plugin.empty() || m_plugin == plugin);
  }
  // How long the call has been in hand (0 with none).
  uint64_t HeldMs(uint64_t now) REQUIRES(m_lock) {
    return m_inHand != nullptr && now > m_inHandSinceMs ? now - m_inHandSinceMs : 0;
  }
  // "service app (a client's request)" for the log.
  std::string Describe() REQUIRES(m_lock) {
    return "service " + LogField(m_service) + (m_internal ? " (the freeze monitor's request)" : " (a client's request)");
  }
  void MarkEnded() { m_ended.store(true); }
  bool HasEnded() const { return m_ended.load(); }

  // Where its answers go; kept by the run, so that a replaced thread reaches it
  // without its worker. The manifest reader and the plug-in manager, which the
  // share keeps alive, are taken from the worker when the run is made.
  const std::shared_ptr<CWorkerShare> share;
  PluginCfgParse* const manifest;
  CPluginManager* const manager;

  CMutex m_lock;
  const CRequestMsg* m_inHand GUARDED_BY(m_lock) = nullptr;
  std::string m_service GUARDED_BY(m_lock);
  std::string m_plugin GUARDED_BY(m_lock);  // empty until its plug-in is found
  bool m_internal GUARDED_BY(m_lock) = false;
  uint64_t m_inHandSinceMs GUARDED_BY(m_lock) = 0;
  // The client whose shadow-copy call it has (or is about to have) in hand, and
  // the call's kind, set by the shadow-copy worker; empty for any other call.
  std::string m_client GUARDED_BY(m_lock);
  ShadowCopyKind m_kind GUARDED_BY(m_lock) = kSupervisionCall;
  // A stand-in serves the worker in this thread's place; it counts against the
  // share's bound unless it is a client's shadow-copy call's.
  bool m_hasStandIn GUARDED_BY(m_lock) = false;
  bool m_standInFromShare GUARDED_BY(m_lock) = false;
  // The shadow-copy worker has logged that no stand-in is left for this call.
  bool m_noneLeftLogged GUARDED_BY(m_lock) = false;

 private:
  std::atomic<bool> m_ended{false};
};

namespace {

// What a new thread of a worker is handed.
struct ThreadStart {
  TaskWorker* worker;
  std::shared_ptr<TaskWorker::Run> run;
};

// The run of the worker thread running here; null on any other thread.
thread_local TaskWorker::Run* t_run = nullptr;

}  // namespace

TaskWorker::TaskWorker()
    : m_thread(), m_scn(0), m_plgConfParse(nullptr), m_pluginMgr(nullptr), m_busy(0), m_stop(0), m_threadState(0) {}

TaskWorker::~TaskWorker() {
  // Pairs still queued are not freed: a worker stops only when the process ends.
  // Replaced threads keep their own runs and the share.
}

int TaskWorker::Init(PluginCfgParse* plgConfParse, CPluginManager* pluginMgr, ITaskQueues* queues,
                     std::shared_ptr<CWorkerShare> share) {
  COMMLOG(LOG_DEBUG, "Begin init task worker.");
  m_plgConfParse = plgConfParse;
  m_pluginMgr = pluginMgr;
  m_share = share != nullptr ? std::move(share)
                             : std::make_shared<CWorkerShare>(queues != nullptr ? queues : GetAgentTaskQueues(), 0);
  m_scn.store(m_pluginMgr != nullptr ? m_pluginMgr->GetScn() : 0);
  CMutexLock lock(&m_runLock);
  m_run = std::make_shared<Run>(m_share, m_plgConfParse, m_pluginMgr);
  int ret = StartThread(m_run, &m_thread);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init task worker failed, ret %d.", ret);
    return ret;
  }
  COMMLOG(LOG_DEBUG, "Init task worker succ.");
  return 0;
}

int TaskWorker::StartThread(const std::shared_ptr<Run>& run, thread_id_t* thread) {
  ThreadStart* start = new ThreadStart{this, run};
  const int ret = CMpThread::Create(thread, &TaskWorker::WorkProc, start, kAgentThreadStackSize);
  if (ret != 0) delete start;
  return ret;
}

uint32_t TaskWorker::WorkProc(void* arg) {
  // The thread keeps its run (and through it the share) to its end.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  COMMLOG(LOG_DEBUG, "Begin request process.");
  t_run = start->run.get();
  start->worker->ReqProc();
  t_run = nullptr;
  COMMLOG(LOG_DEBUG, "End request process.");
  return 0;
}

unsigned long TaskWorker::ReqProc() {
  COMMLOG(LOG_DEBUG, "Begin process request.");
  Run* run = t_run;
  m_threadState.store(1);
  while (m_stop.load() == 0) {
    if (m_pluginMgr != nullptr) m_scn.store(m_pluginMgr->GetScn());
    const uint64_t seen = m_msgQueue.Snapshot();
    MsgPair pair;
    if (!TakeNext(pair)) {
      m_busy.store(0, std::memory_order_release);
      // Idle: wait for a new pair (or SetStop), at most one pause long. A stop
      // asked before the snapshot is seen here, one asked after it ends the wait.
      if (m_stop.load() == 0) m_msgQueue.WaitForPush(seen, kIdleWaitMs);
      continue;
    }
    m_busy.store(1, std::memory_order_release);
    COMMLOG(LOG_DEBUG, "Get request succ.");
    const int ret = DispatchMsg(pair);
    if (ret != 0) COMMLOG(LOG_ERROR, "DispatchMsg failed.");
    // Replaced while the call hung: a stand-in serves the queue, and this thread,
    // its call handed on, ends here without reading the worker (which may be
    // gone).
    if (run != nullptr && run->HasEnded()) return 0;
  }
  m_threadState.store(2);
  COMMLOG(LOG_INFO, "Process request succ.");
  return 0;
}

void TaskWorker::Reply(TaskWorker* self, const MsgPair& pair) {
  Run* run = t_run;
  if (run == nullptr) {
    // Called on another thread (a test's): the worker is alive.
    self->m_share->Deliver(pair);
    return;
  }
  // From here on this thread may be a replaced one: it reaches only its run. A
  // replaced thread's stand-in is free and its run ended before its answer is
  // handed on, so whoever sees the answer sees the thread out of its plug-in.
  const std::shared_ptr<CWorkerShare> share = run->share;
  uint64_t heldMs = 0;
  std::string service;
  bool fromShare = false;
  if (run->EndCall(&heldMs, &service, &fromShare)) {
    if (fromShare) share->ReturnStandIn();
    COMMLOG(LOG_INFO, "A call of service %s that hung has returned after %llu s; its thread ends.",
            LogField(service).c_str(), Seconds(heldMs));
    run->MarkEnded();
  }
  share->Deliver(pair);
}

int TaskWorker::DispatchMsg(MsgPair& pair) {
  if (pair.pReqMsg == nullptr || pair.pRspMsg == nullptr) {
    COMMLOG(LOG_ERROR, "convert messsage to CRequestMsg or CResponseMsg failed.");
    if (pair.pRspMsg != nullptr) pair.pRspMsg->m_errorCode = ERR_PLUGIN_NOT_FOUND;
    Reply(this, pair);
    return -1;
  }
  if (pair.pReqMsg->m_type != MSG_TYPE_REST) {
    COMMLOG(LOG_ERROR, "message type is invalid.");
    pair.pRspMsg->m_errorCode = ERR_PLUGIN_NOT_FOUND;
    Reply(this, pair);
    return -1;
  }
  return DispatchRestMsg(pair.pReqMsg, pair.pRspMsg);
}

int TaskWorker::DispatchRestMsg(CRequestMsg* request, CResponseMsg* response) {
  MsgPair pair;
  pair.pReqMsg = request;
  pair.pRspMsg = response;
  std::string service = request->m_requestURL.GetServiceName();
  COMMLOG(LOG_INFO, "Get service %s.", LogField(service).c_str());

  // Who receives the answer was settled when the pair was made: the plug-in fills
  // the response, it does not choose where it goes (a client left without its
  // reply would also keep its request slot forever).
  const int internal = response->m_internal;
  // The call is in hand from here on, and may be replaced: in its plug-in's load
  // as in its Invoke. What it reads afterwards comes through its run (the
  // manifest reader and the manager, which the share keeps alive) or under its
  // run's lock while it is still the worker's; by the time it returns, its worker
  // may be gone.
  Run* run = t_run;
  PluginCfgParse* manifest = run != nullptr ? run->manifest : m_plgConfParse;
  CPluginManager* manager = run != nullptr ? run->manager : m_pluginMgr;
  if (run != nullptr) run->BeginCall(request, service, internal == 1);

  // Every call into the plug-in is guarded: one that throws makes the plug-in
  // unusable for this request, never ends the worker.
  IPlugin* plugin = nullptr;
  std::string name;
  std::string version;
  bool usable = CallPlugin("GetPlugin", service, [&] { plugin = FindPlugin(manifest, manager, service); }) &&
                plugin != nullptr && CallPlugin("GetName or GetVersion", service, [&] {
                  version = plugin->GetVersion();
                  name = plugin->GetName();
                });
  if (!usable) {
    COMMLOG(LOG_ERROR, "Get plugin failed, type %s.", LogField(service).c_str());
    response->m_errorCode = ERR_PLUGIN_NOT_FOUND;
    Reply(this, pair);
    DoSleep(kNoPluginPauseMs);
    return -1;
  }
  RecordPlugin(this, run, name, version);

  int ret = 0;
  bool returned = CallPlugin("Invoke", service, [&] { ret = plugin->Invoke(request, response); });
  if (response->m_internal != internal) {
    COMMLOG(LOG_WARN, "Plugin of service %s changed the internal mark of its response, ignored.", LogField(service).c_str());
    response->m_internal = internal;
  }
  if (!returned) {
    response->m_errorCode = ERR_INTERNAL;
    Reply(this, pair);
    return -1;
  }
  if (ret != 0) {
    if (response->m_errorCode == 0) response->m_errorCode = static_cast<int64_t>(ret);
    COMMLOG(LOG_ERROR, "Invoke service plugin by rest channel failed, iRet %d.", ret);
    Reply(this, pair);
    return -1;
  }
  Reply(this, pair);
  return 0;
}

IPlugin* TaskWorker::FindPlugin(PluginCfgParse* manifest, CPluginManager* manager, const std::string& service) {
  COMMLOG(LOG_DEBUG, "Begin get plugin.");
  if (service.empty()) {
    COMMLOG(LOG_ERROR, "Input param is null.");
    return nullptr;
  }
  PluginDef def;
  if (manifest == nullptr || manager == nullptr || manifest->GetPluginByService(service, def) != 0) {
    COMMLOG(LOG_ERROR, "Get plugin failed.");
    return nullptr;
  }
  COMMLOG(LOG_DEBUG, "Get plugin %s.", def.name.c_str());
  IPlugin* plugin = manager->GetPlugin(def.name);
  if (plugin == nullptr) {
    COMMLOG(LOG_INFO, "Load new plugin %s.", def.name.c_str());
    plugin = manager->LoadPlugin(def.name);
    if (plugin == nullptr) {
      COMMLOG(LOG_DEBUG, "Load plugin failed, name %s.", def.name.c_str());
      return nullptr;
    }
  }
  int type = 0;
  if (!CallPlugin("GetType", def.name, [&] { type = plugin->GetType(); })) return nullptr;
  if (type != SERVICE_PLUGIN_TYPE) {
    COMMLOG(LOG_DEBUG, "Plugin's type is wrong. expect = %d, actual = %d.", SERVICE_PLUGIN_TYPE, type);
    return nullptr;
  }
  COMMLOG(LOG_DEBUG, "Get plugin succ.");
  return plugin;
}

void TaskWorker::RecordPlugin(TaskWorker* self, Run* run, const std::string& name, const std::string& version) {
  if (run == nullptr) {
    self->SetPluginInfo(name, version);
    return;
  }
  // Under the run's lock no stand-in can be given, so the worker is alive while
  // this thread, still its own, writes to it.
  run->EnterPlugin(name, [&] { self->SetPluginInfo(name, version); });
}

void TaskWorker::SetPluginInfo(const std::string& name, const std::string& version) {
  CMutexLock lock(&m_pluginLock);
  m_pluginVersion = version;
  m_pluginName = name;
  COMMLOG(LOG_DEBUG, "Set plugin info, scn %llu.", static_cast<unsigned long long>(m_scn.load()));
}

void TaskWorker::PushMsg(const MsgPair& pair) { (void)m_msgQueue.Push(pair); }  // unbounded

int TaskWorker::IsPluginIdle(uint64_t scn, const std::string& name) {
  {
    CMutexLock lock(&m_runLock);
    for (const std::shared_ptr<Run>& run : m_replacedRuns) {
      if (!run->HasEnded() && run->IsIn(name)) return 0;
    }
  }
  CMutexLock lock(&m_pluginLock);
  if (m_pluginName.empty() || std::strcmp(m_pluginName.c_str(), name.c_str()) != 0) return 1;
  return m_scn.load() == scn ? 1 : 0;
}

void TaskWorker::DropEndedRuns() {
  m_replacedRuns.erase(std::remove_if(m_replacedRuns.begin(), m_replacedRuns.end(),
                                      [](const std::shared_ptr<Run>& run) { return run->HasEnded(); }),
                       m_replacedRuns.end());
}

bool TaskWorker::IsQueued(const CRequestMsg* request) {
  // A look at every pair that takes none.
  bool found = false;
  MsgPair none;
  (void)m_msgQueue.PopIf(none, [&](const MsgPair& pair, size_t) {
    found = found || pair.pReqMsg == request;
    return false;
  });
  return found;
}

StandInResult TaskWorker::ReplaceThreadOf(const CRequestMsg* request) {
  if (request == nullptr) return kStandInNotFound;
  CMutexLock lock(&m_runLock);
  DropEndedRuns();
  for (const std::shared_ptr<Run>& run : m_replacedRuns) {
    if (run->Holds(request)) return kStandInGiven;
  }
  if (m_run == nullptr || m_stop.load() != 0) return kStandInNotFound;
  const std::shared_ptr<Run> run = m_run;
  {
    // The serving thread's call stays in its hand until the new thread runs: it
    // cannot hand the call on (EndCall) while this holds its run's lock.
    CMutexLock runLock(&run->m_lock);
    if (run->m_inHand == request) {
      const std::string plugin = run->m_plugin;
      const std::string what = run->Describe();
      const uint64_t heldMs = run->HeldMs(m_share->NowMs());
      if (m_timesItsCalls && heldMs < m_share->GetHungMs()) return kStandInNotHungYet;
      const StandInResult given = GiveStandIn(run, true);
      if (given != kStandInGiven) return given;
      run->m_hasStandIn = true;
      run->m_standInFromShare = true;
      if (!plugin.empty()) {
        COMMLOG(LOG_WARN, "A call of plug-in %s hangs: its thread finishes it alone, a stand-in serves the worker "
                "(in hand for %llu s; stand-ins in use: %d of %d).", LogField(plugin).c_str(), Seconds(heldMs),
                m_share->GetStandIns(), m_share->GetStandInLimit());
      } else {
        COMMLOG(LOG_WARN, "A call of %s hangs while its plug-in loads: its thread finishes the load and the call "
                "alone, a stand-in serves the worker (in hand for %llu s; stand-ins in use: %d of %d).",
                what.c_str(), Seconds(heldMs), m_share->GetStandIns(), m_share->GetStandInLimit());
      }
      return kStandInGiven;
    }
  }
  return IsQueued(request) ? kStandInQueued : kStandInNotFound;
}

StandInResult TaskWorker::GiveStandIn(const std::shared_ptr<Run>& run, bool fromShare) {
  if (fromShare && !m_share->TakeStandIn()) return kStandInNoneLeft;
  std::shared_ptr<Run> fresh = std::make_shared<Run>(m_share, m_plgConfParse, m_pluginMgr);
  thread_id_t thread = {};
  const int ret = StartThread(fresh, &thread);
  if (ret != 0) {
    if (fromShare) m_share->ReturnStandIn();
    COMMLOG(LOG_ERROR, "No stand-in thread for a hung call: a thread cannot be started, ret %d; the call keeps its "
            "worker.", ret);
    return kStandInNoneLeft;
  }
  (void)CMpThread::Detach(&m_thread);
  m_replacedRuns.push_back(run);
  m_run = fresh;
  m_thread = thread;
  // The serving thread is in no plug-in now: the replaced one is counted through
  // its run (IsPluginIdle), not through the count its thread last read.
  if (m_pluginMgr != nullptr) m_scn.store(m_pluginMgr->GetScn());
  return kStandInGiven;
}

int TaskWorker::GetReplacedRunning() {
  CMutexLock lock(&m_runLock);
  int count = 0;
  for (const std::shared_ptr<Run>& run : m_replacedRuns) count += run->HasEnded() ? 0 : 1;
  return count;
}

void TaskWorker::SetStop() {
  m_stop.store(1);
  m_msgQueue.Wake();
}

// ---------------------------------------------------------------------------
// The shadow-copy worker

bool TaskVssWorker::IsClientsCall(const MsgPair& pair) {
  return pair.pReqMsg != nullptr && pair.pRspMsg != nullptr && pair.pRspMsg->m_internal == 0;
}

std::vector<CShadowCopyQueue::Held> TaskVssWorker::HeldNow() {
  std::vector<CShadowCopyQueue::Held> held;
  if (m_run != nullptr) {
    CMutexLock lock(&m_run->m_lock);
    if (!m_run->m_client.empty()) held.push_back({m_run->m_kind, m_run->m_client, false});
  }
  for (const std::shared_ptr<Run>& run : m_replacedRuns) {
    if (run->HasEnded()) continue;
    CMutexLock lock(&run->m_lock);
    if (!run->m_client.empty()) held.push_back({run->m_kind, run->m_client, true});
  }
  return held;
}

void TaskVssWorker::PushCall(MsgPair& pair) {
  CShadowCopyQueue::Entry entry;
  entry.id = pair.pReqMsg;
  if (IsClientsCall(pair)) {
    entry.kind = CShadowCopyAdmission::KindOf(pair.pReqMsg->m_requestURL.m_procURL);
    entry.client = CShadowCopyAdmission::ClientOf(*pair.pReqMsg);
  }
  std::string why;
  {
    CMutexLock lock(&m_runLock);
    entry.sinceMs = m_share != nullptr ? m_share->NowMs() : 0;  // none before Init
    if (m_order.Arrive(entry, HeldNow(), &why)) {
      PushMsg(pair);
      return;
    }
  }
  RefuseCall(pair, entry, why);
}

void TaskVssWorker::TakeRefusedPairs(const std::vector<CShadowCopyQueue::Refused>& refused,
                                     std::vector<std::pair<MsgPair, CShadowCopyQueue::Refused>>* pairs) {
  for (const CShadowCopyQueue::Refused& r : refused) {
    MsgPair pair;
    const void* id = r.entry.id;
    // Every call listed waits in the queue: both change under m_runLock alone.
    if (m_msgQueue.PopIf(pair, [id](const MsgPair& p, size_t) { return p.pReqMsg == id; })) {
      pairs->emplace_back(pair, r);
    }
  }
}

void TaskVssWorker::RefuseCalls(std::vector<std::pair<MsgPair, CShadowCopyQueue::Refused>>& refused) {
  for (auto& r : refused) RefuseCall(r.first, r.second.entry, r.second.why);
}

bool TaskVssWorker::TakeNext(MsgPair& pair) {
  std::vector<std::pair<MsgPair, CShadowCopyQueue::Refused>> refused;
  bool taken = false;
  {
    CMutexLock lock(&m_runLock);
    if (m_order.Empty()) {
      taken = m_msgQueue.Pop(pair);  // a pair pushed past the order (PushMsg)
    } else {
      CShadowCopyQueue::Entry next;
      std::vector<CShadowCopyQueue::Refused> judged;
      const bool found = m_order.Next(m_share->NowMs(), m_share->GetHungMs(), HeldNow(), &next, &judged);
      TakeRefusedPairs(judged, &refused);
      const void* id = next.id;
      taken = found && m_msgQueue.PopIf(pair, [id](const MsgPair& p, size_t) { return p.pReqMsg == id; });
      if (taken && !next.client.empty()) {
        // In hand from here on, as far as what the clients hold goes; a stand-in
        // is left for it, should it hang.
        CMutexLock runLock(&m_run->m_lock);
        m_run->m_client = next.client;
        m_run->m_kind = next.kind;
      }
      if (taken) {
        const uint64_t now = m_share->NowMs();
        COMMLOG(LOG_INFO, "The shadow-copy worker starts %s of service %s, %llu ms after it came (%llu waiting).",
                CShadowCopyAdmission::Name(next.kind, next.client).c_str(),
                LogField(pair.pReqMsg->m_requestURL.GetServiceName()).c_str(),
                static_cast<unsigned long long>(now > next.sinceMs ? now - next.sinceMs : 0),
                static_cast<unsigned long long>(m_order.Size()));
      }
    }
  }
  RefuseCalls(refused);
  return taken;
}

void TaskVssWorker::RefuseWaitingCalls(bool workerHeld) {
  std::vector<std::pair<MsgPair, CShadowCopyQueue::Refused>> refused;
  {
    CMutexLock lock(&m_runLock);
    if (m_order.Empty()) return;
    TakeRefusedPairs(m_order.TakeRefusals(m_share->NowMs(), m_share->GetHungMs(), HeldNow(), workerHeld), &refused);
  }
  RefuseCalls(refused);
}

void TaskVssWorker::RefuseCall(MsgPair& pair, const CShadowCopyQueue::Entry& entry, const std::string& why) {
  CShadowCopyAdmission::Refuse(why, *pair.pRspMsg);
  const uint64_t now = m_share->NowMs();
  COMMLOG(LOG_WARN, "The shadow-copy worker refuses %s of service %s, %llu ms after it came: %s.",
          CShadowCopyAdmission::Name(entry.kind, entry.client).c_str(),
          LogField(pair.pReqMsg->m_requestURL.GetServiceName()).c_str(),
          static_cast<unsigned long long>(now > entry.sinceMs ? now - entry.sinceMs : 0), why.c_str());
  m_share->Deliver(pair);
}

int TaskVssWorker::GetClientStandIns() {
  CMutexLock lock(&m_runLock);
  int hung = 0;
  for (const CShadowCopyQueue::Held& h : HeldNow()) hung += h.hung ? 1 : 0;
  return hung;
}

StandInResult TaskVssWorker::StandInForLongCall() {
  CMutexLock lock(&m_runLock);
  if (m_run == nullptr || m_stop.load() != 0) return kStandInNotFound;
  const std::shared_ptr<Run> run = m_run;
  const CRequestMsg* inHand = nullptr;
  std::string client;
  ShadowCopyKind kind = kSupervisionCall;
  {
    CMutexLock runLock(&run->m_lock);
    inHand = run->m_inHand;
    if (inHand == nullptr) return kStandInNotFound;
    if (run->HeldMs(m_share->NowMs()) < m_share->GetHungMs()) return kStandInNotHungYet;
    client = run->m_client;
    kind = run->m_kind;
  }
  // A client's call started with a stand-in left for it (TakeNext); what the
  // clients' calls of its kind hold, this one as waiting, is counted before its
  // run is locked again.
  const ShadowCopyLoad load = m_order.LoadOf(kind, client, HeldNow());
  // The call stays in its hand until the new thread runs: it cannot hand the
  // call on (EndCall) while this holds its run's lock.
  CMutexLock runLock(&run->m_lock);
  if (run->m_inHand != inHand) return kStandInNotFound;  // returned meanwhile
  const uint64_t heldMs = run->HeldMs(m_share->NowMs());
  const std::string what = run->Describe();
  const unsigned long long queued = static_cast<unsigned long long>(m_msgQueue.Size());
  const bool fromShare = client.empty();
  const StandInResult given = GiveStandIn(run, fromShare);
  if (given == kStandInGiven) {
    run->m_hasStandIn = true;
    run->m_standInFromShare = fromShare;
    const std::string inUse =
        fromShare ? "stand-ins in use: " + std::to_string(m_share->GetStandIns()) + " of " +
                        std::to_string(m_share->GetStandInLimit())
                  : std::string(kind == kEndsAHold ? "clients' thaws and ends of backup" : "clients' freezes") +
                        " hung: " + std::to_string(load.hung + 1) + " of " +
                        std::to_string(CShadowCopyAdmission::kHung) + ", " + std::to_string(load.hungOfClient + 1) +
                        " of " + std::to_string(CShadowCopyAdmission::kHungPerClient) + " of client " +
                        LogField(client);
    COMMLOG(LOG_WARN, "The shadow-copy worker has had a call of %s in hand for %llu s: its thread finishes it "
            "alone, and a stand-in serves the calls queued behind it (%llu; %s).",
            what.c_str(), Seconds(heldMs), queued, inUse.c_str());
  } else if (!run->m_noneLeftLogged) {
    run->m_noneLeftLogged = true;
    COMMLOG(LOG_ERROR, "The shadow-copy worker has had a call of %s in hand for %llu s, and no stand-in is left "
            "(%d of %d in use by calls that still hang): it keeps the worker, and the calls queued behind it (%llu) "
            "wait until it returns or a stand-in is free; the clients' calls among them are refused.",
            what.c_str(), Seconds(heldMs), m_share->GetStandIns(), m_share->GetStandInLimit(), queued);
  }
  return given;
}
