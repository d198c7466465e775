// The request-processing side of the agent: the plug-in manifest reader, the
// plug-in manager, the ordinary workers, the shadow-copy worker and the
// dispatcher that feeds them. Also the plug-in manager's callback.
//
// Stand-ins: when one of the freeze monitor's requests hangs in a plug-in (its
// load or its Invoke), the monitor asks the pool (ReplaceHungCall) to give its
// worker a stand-in thread, so that the W workers doing live work stay W
// (task_worker.h). The shadow-copy worker takes one by itself for any call it has
// had in hand the hung-call time, so that the calls queued behind it go on; the
// dispatcher asks it at every turn. At most GetStandInLimit(W) stand-ins run at
// once for the monitor's calls, on any worker; past that a hung call keeps its
// worker. The clients' shadow-copy calls have at most CShadowCopyAdmission::kHung
// of their own for their freezes and as many for their thaws and ends of backup,
// which no call of the monitor's takes. With nothing hung the pool runs exactly W
// ordinary workers' threads, the shadow-copy worker's and the dispatcher's.
//
// Stop: the destructor stops the dispatcher and every worker's serving thread
// (each after the pair in hand), but never waits for a replaced thread: such a
// thread may hang for good. Its late answer is then released (as the pool was
// told at its construction), not handed on, and the manifest reader and the
// plug-in manager stay until the last such thread has left its plug-in.
#ifndef AGENT_TASK_POOL_H_
#define AGENT_TASK_POOL_H_

#include <memory>
#include <string>
#include <vector>

#include "agent/task_dispatch_worker.h"
#include "agent/task_worker.h"
#include "corvbase/thread_annotations.h"
#include "pluginfx/plugin.h"
#include "pluginfx/plugin_cfg_parse.h"
#include "pluginfx/plugin_manager.h"

class TaskPool : public IPluginCallback {
 public:
  // Worker count when the configuration gives none, and the accepted range.
  static constexpr int kDefaultWorkerCount = 30;
  static constexpr int kMinWorkerCount = 1;
  static constexpr int kMaxWorkerCount = 1024;
  // Stand-ins at once: twice the workers, and never fewer than this.
  static constexpr int kMinStandIns = 64;
  static int GetStandInLimit(int workers);

  // queues null: the process's queues (tests pass their own). release: how the
  // answer of a call that returns after the pool stopped is freed (null: both
  // messages deleted). clock: what calls in hand are timed by (null: the steady
  // clock; tests pass their own, which must outlive every call that hangs). Only
  // empties the members.
  explicit TaskPool(ITaskQueues* queues = nullptr, CStartupGate* gate = nullptr, LateAnswerRelease release = nullptr,
                    ITaskClock* clock = nullptr);
  // Stops the dispatcher, then the workers, then frees what the pool owns.
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Reads the worker count, then creates in order the manifest reader, the
  // manager, the workers, the shadow-copy worker and the dispatcher. 0, or the
  // code of the first step that failed.
  int Init();

  bool CanUnload(IPlugin* plugin) override;
  void OnReload(IPlugin* oldPlugin, IPlugin* newPlugin) override;
  void OnLoad(IPlugin* plugin) override;
  std::string GetReleaseVersion(std::string name, std::string& version) override;

  int GetWorkerCount() const { return m_workerCount; }
  CPluginManager* GetPluginManager() { return m_pluginMgr; }

  // Gives the worker whose thread has the monitor's request in hand a stand-in
  // (TaskWorker::ReplaceThreadOf); kStandInQueued while it waits in a worker's
  // queue; kStandInNotFound when no worker has it or the pool stops.
  StandInResult ReplaceHungCall(const CRequestMsg* request) EXCLUDES(m_standInLock);
  // Stand-ins in use by the freeze monitor's calls (the shared bound), and by
  // the clients' shadow-copy calls (their own): replaced threads whose calls
  // have not returned yet.
  int GetStandIns() const;
  int GetClientStandIns() const;

 private:
  int CreatePlgConfParse();
  int CreatePlugMgr();
  int CreateWorkers();
  int CreateVssWorker();
  int CreateDispatchWorker();

  std::vector<TaskWorker*> m_workers;
  TaskDispatchWorker* m_dispatchWorker;
  PluginCfgParse* m_plgConfParse;  // owned through m_plgConfParseOwner
  CPluginManager* m_pluginMgr;     // owned through m_pluginMgrOwner
  TaskVssWorker* m_vssWorker;
  int m_workerCount;
  ITaskQueues* m_queues;  // not owned
  CStartupGate* m_gate;   // not owned
  const LateAnswerRelease m_release;
  ITaskClock* const m_clock;  // not owned
  // The owners of the manifest reader and the manager, shared with m_share:
  // replaced threads keep them (and the plug-ins' libraries) as long as they run.
  std::shared_ptr<PluginCfgParse> m_plgConfParseOwner;
  std::shared_ptr<CPluginManager> m_pluginMgrOwner;
  std::shared_ptr<CWorkerShare> m_share;  // made with the workers
  CMutex m_standInLock;  // serialises ReplaceHungCall and the stop
  bool m_stopping GUARDED_BY(m_standInLock);
};

// The process's pool (the one built on the process's queues), for the freeze
// monitor's channel: its ReplaceHungCall, or kStandInNotFound while there is none.
StandInResult ReplaceAgentHungCall(const CRequestMsg* request);

#endif  // AGENT_TASK_POOL_H_
