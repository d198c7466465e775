// The request-processing side of the agent: the plug-in manifest reader, the
// plug-in manager, the ordinary workers, the shadow-copy worker and the
// dispatcher that feeds them. Also the plug-in manager's callback.
#ifndef AGENT_TASK_POOL_H_
#define AGENT_TASK_POOL_H_

#include <string>
#include <vector>

#include "agent/task_dispatch_worker.h"
#include "agent/task_worker.h"
#include "pluginfx/plugin.h"
#include "pluginfx/plugin_cfg_parse.h"
#include "pluginfx/plugin_manager.h"

class TaskPool : public IPluginCallback {
 public:
  // Worker count when the configuration gives none, and the accepted range.
  static constexpr int kDefaultWorkerCount = 30;
  static constexpr int kMinWorkerCount = 1;
  static constexpr int kMaxWorkerCount = 1024;

  // queues null: the process's queues (tests pass their own). Only empties the members.
  explicit TaskPool(ITaskQueues* queues = nullptr, CStartupGate* gate = nullptr);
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

 private:
  int CreatePlgConfParse();
  int CreatePlugMgr();
  int CreateWorkers();
  int CreateVssWorker();
  int CreateDispatchWorker();

  std::vector<TaskWorker*> m_workers;
  TaskDispatchWorker* m_dispatchWorker;
  PluginCfgParse* m_plgConfParse;
  CPluginManager* m_pluginMgr;
  TaskVssWorker* m_vssWorker;
  int m_workerCount;
  ITaskQueues* m_queues;  // not owned
  CStartupGate* m_gate;   // not owned
};

#endif  // AGENT_TASK_POOL_H_
