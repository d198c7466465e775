#include "agent/task_worker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "agent/agent_thread.h"
#include "agent/ftexceptionhandle.h"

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

}  // namespace

// ---------------------------------------------------------------------------
// The share

CWorkerShare::CWorkerShare(ITaskQueues* queues, int standInLimit, std::shared_ptr<void> keepLoaded)
    : m_queues(queues),
      m_closed(false),
      m_standInLimit(standInLimit),
      m_standIns(0),
      m_refusalLogged(false),
      m_keepLoaded(std::move(keepLoaded)) {}

void CWorkerShare::Deliver(const MsgPair& pair) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_closed) {
    m_queues->PushReply(pair);
    return;
  }
  // A call that returned after its pool stopped: nobody takes its answer.
  MsgPair released = pair;
  if (released.pRspMsg != nullptr && released.pRspMsg->m_internal == 1) {
    FTExceptionHandle::FreeInternalPair(released);
  } else {
    delete released.pReqMsg;
    delete released.pRspMsg;
  }
  COMMLOG(LOG_WARN, "A call that hung returned after the task pool stopped: its answer is dropped.");
}

void CWorkerShare::Close() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_closed = true;
}

bool CWorkerShare::TakeStandIn() {
  std::lock_guard<std::mutex> lock(m_lock);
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
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_standIns > 0) --m_standIns;
  m_refusalLogged = false;
}

int CWorkerShare::GetStandIns() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_standIns;
}

// ---------------------------------------------------------------------------
// Runs

struct TaskWorker::Run {
  explicit Run(std::shared_ptr<CWorkerShare> s) : share(std::move(s)) {}

  // The call in hand: from the entry into its plug-in until it is handed on.
  // Everything the thread reads of its worker it has read before: from here on
  // it may be replaced.
  void BeginCall(const CRequestMsg* request, const std::string& plugin) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_inHand = request;
    m_plugin = plugin;
  }
  // The call leaves the hand; true when the thread was replaced meanwhile (from
  // then on it stays replaced: nothing is in its hand to replace).
  bool EndCall() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_inHand = nullptr;
    m_plugin.clear();
    return m_replaced;
  }
  bool Holds(const CRequestMsg* request) {
    std::lock_guard<std::mutex> lock(m_lock);
    return request != nullptr && m_inHand == request;
  }
  // Inside the named plug-in (a replaced thread whose call has not returned).
  bool IsIn(const std::string& plugin) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_inHand != nullptr && m_plugin == plugin;
  }
  void MarkEnded() { m_ended.store(true); }
  bool HasEnded() const { return m_ended.load(); }

  // Where its answers go; kept by the run, so that a replaced thread reaches it
  // without its worker.
  const std::shared_ptr<CWorkerShare> share;

 private:
  friend class TaskWorker;
  std::mutex m_lock;  // guards the three below
  const CRequestMsg* m_inHand = nullptr;
  std::string m_plugin;
  bool m_replaced = false;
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
    : m_thread(),
      m_scn(0),
      m_plgConfParse(nullptr),
      m_pluginMgr(nullptr),
      m_busy(0),
      m_stop(0),
      m_threadState(0) {
  CMpThread::InitLock(&m_pluginLock);
}

TaskWorker::~TaskWorker() {
  // Pairs still queued are not freed: a worker stops only when the process ends.
  // Replaced threads keep their own runs and the share.
  CMpThread::DestroyLock(&m_pluginLock);
}

int TaskWorker::Init(PluginCfgParse* plgConfParse, CPluginManager* pluginMgr, ITaskQueues* queues,
                     std::shared_ptr<CWorkerShare> share) {
  COMMLOG(LOG_DEBUG, "Begin init task worker.");
  m_plgConfParse = plgConfParse;
  m_pluginMgr = pluginMgr;
  m_share = share != nullptr ? std::move(share)
                             : std::make_shared<CWorkerShare>(queues != nullptr ? queues : GetAgentTaskQueues(), 0);
  m_scn.store(m_pluginMgr != nullptr ? m_pluginMgr->GetScn() : 0);
  std::lock_guard<std::mutex> lock(m_runLock);
  m_run = std::make_shared<Run>(m_share);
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
    if (!m_msgQueue.Pop(pair)) {
      m_busy.store(0, std::memory_order_release);
      // Idle: wait for a new pair (or SetStop), at most one pause long. A stop
      // asked before the snapshot is seen here, one asked after it ends the wait.
      if (m_stop.load() == 0) m_msgQueue.WaitForPush(seen, kIdleWaitMs);
      continue;
    }
    m_busy.store(1, std::memory_order_release);
    COMMLOG(LOG_DEBUG, "Get request succ.");
    const int ret = DispatchMsg(pair);
    if (run != nullptr && run->HasEnded()) {
      // Replaced while the call hung: a stand-in serves the queue, and this
      // thread, its call handed on, ends here without reading the worker (which
      // may be gone).
      if (ret != 0) COMMLOG(LOG_ERROR, "DispatchMsg failed.");
      COMMLOG(LOG_INFO, "A call that hung has returned; its thread ends.");
      return 0;
    }
    if (ret != 0) COMMLOG(LOG_ERROR, "DispatchMsg failed.");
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
  // From here on this thread may be a replaced one: it reaches only its run.
  const std::shared_ptr<CWorkerShare> share = run->share;
  const bool replaced = run->EndCall();
  share->Deliver(pair);
  if (replaced) {
    share->ReturnStandIn();
    run->MarkEnded();
  }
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

  // Every call into the plug-in is guarded: one that throws makes the plug-in
  // unusable for this request, never ends the worker.
  IPlugin* plugin = nullptr;
  bool usable = CallPlugin("GetPlugin", service, [&] { plugin = GetPlugin(service); }) && plugin != nullptr &&
                CallPlugin("GetName or GetVersion", service, [&] { SetPlugin(plugin); });
  if (!usable) {
    COMMLOG(LOG_ERROR, "Get plugin failed, type %s.", LogField(service).c_str());
    response->m_errorCode = ERR_PLUGIN_NOT_FOUND;
    Reply(this, pair);
    DoSleep(kNoPluginPauseMs);
    return -1;
  }

  // Who receives the answer was settled when the pair was made: the plug-in fills
  // the response, it does not choose where it goes (a client left without its
  // reply would also keep its request slot forever).
  const int internal = response->m_internal;
  if (t_run != nullptr) {
    std::string name;
    {
      CThreadAutoLock lock(&m_pluginLock);
      name = m_pluginName;
    }
    t_run->BeginCall(request, name);
  }
  int ret = 0;
  bool returned = CallPlugin("Invoke", service, [&] { ret = plugin->Invoke(request, response); });
  if (response->m_internal != internal) {
    COMMLOG(LOG_WARN, "Plugin of service %s changed the internal mark of its response, ignored.", LogField(service).c_str());
    response->m_internal = internal;
  }
  // From here on nothing of the worker is read: a hung call's thread may have been
  // replaced, and its worker gone, by the time the plug-in returns.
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

IPlugin* TaskWorker::GetPlugin(const std::string& serviceName) {
  COMMLOG(LOG_DEBUG, "Begin get plugin.");
  if (serviceName.empty()) {
    COMMLOG(LOG_ERROR, "Input param is null.");
    return nullptr;
  }
  PluginDef def;
  if (m_plgConfParse == nullptr || m_pluginMgr == nullptr ||
      m_plgConfParse->GetPluginByService(serviceName, def) != 0) {
    COMMLOG(LOG_ERROR, "Get plugin failed.");
    return nullptr;
  }
  COMMLOG(LOG_DEBUG, "Get plugin %s.", def.name.c_str());
  IPlugin* plugin = m_pluginMgr->GetPlugin(def.name);
  if (plugin == nullptr) {
    COMMLOG(LOG_INFO, "Load new plugin %s.", def.name.c_str());
    plugin = m_pluginMgr->LoadPlugin(def.name);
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

void TaskWorker::SetPlugin(IPlugin* plugin) {
  std::string version = plugin->GetVersion();
  std::string name = plugin->GetName();
  CThreadAutoLock lock(&m_pluginLock);
  m_pluginVersion = version;
  m_pluginName = name;
  COMMLOG(LOG_DEBUG, "Set plugin info, scn %llu.", static_cast<unsigned long long>(m_scn.load()));
}

void TaskWorker::PushMsg(const MsgPair& pair) { (void)m_msgQueue.Push(pair); }  // unbounded

int TaskWorker::IsPluginIdle(uint64_t scn, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(m_runLock);
    for (const std::shared_ptr<Run>& run : m_replaced) {
      if (!run->HasEnded() && run->IsIn(name)) return 0;
    }
  }
  CThreadAutoLock lock(&m_pluginLock);
  if (m_pluginName.empty() || std::strcmp(m_pluginName.c_str(), name.c_str()) != 0) return 1;
  return m_scn.load() == scn ? 1 : 0;
}

StandInResult TaskWorker::ReplaceThreadOf(const CRequestMsg* request) {
  std::lock_guard<std::mutex> lock(m_runLock);
  m_replaced.erase(std::remove_if(m_replaced.begin(), m_replaced.end(),
                                  [](const std::shared_ptr<Run>& run) { return run->HasEnded(); }),
                   m_replaced.end());
  for (const std::shared_ptr<Run>& run : m_replaced) {
    if (run->Holds(request)) return kStandInGiven;
  }
  if (m_run == nullptr || m_stop.load() != 0) return kStandInNotFound;
  // The serving thread's call stays in its hand until the new thread runs: it
  // cannot hand the call on (EndCall) while this holds its run's lock.
  std::lock_guard<std::mutex> runLock(m_run->m_lock);
  if (request == nullptr || m_run->m_inHand != request) return kStandInNotFound;
  if (!m_share->TakeStandIn()) return kStandInNoneLeft;
  std::shared_ptr<Run> fresh = std::make_shared<Run>(m_share);
  thread_id_t thread = {};
  const int ret = StartThread(fresh, &thread);
  if (ret != 0) {
    m_share->ReturnStandIn();
    COMMLOG(LOG_ERROR, "No stand-in thread for a hung call: a thread cannot be started, ret %d; the call keeps its "
            "worker.", ret);
    return kStandInNoneLeft;
  }
  m_run->m_replaced = true;
  (void)CMpThread::Detach(&m_thread);
  m_replaced.push_back(m_run);
  m_run = fresh;
  m_thread = thread;
  COMMLOG(LOG_WARN, "A call of plug-in %s hangs: its thread finishes it alone, a stand-in serves the worker "
          "(stand-ins in use: %d of %d).", LogField(m_replaced.back()->m_plugin).c_str(), m_share->GetStandIns(),
          m_share->GetStandInLimit());
  return kStandInGiven;
}

int TaskWorker::GetReplacedRunning() {
  std::lock_guard<std::mutex> lock(m_runLock);
  int count = 0;
  for (const std::shared_ptr<Run>& run : m_replaced) count += run->HasEnded() ? 0 : 1;
  return count;
}

void TaskWorker::SetStop() {
  m_stop.store(1);
  m_msgQueue.Wake();
}
