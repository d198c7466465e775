// Task workers: a thread with its own queue of request pairs. For each pair the
// worker finds the plug-in serving the request's service, loads it on first use,
// lets it fill the response and hands the pair to the response queue.
//
// The shadow-copy worker behaves the same; only the dispatcher treats it apart
// (it gets the shadow-copy paths, queued without a busy test, run one at a time).
//
// Stand-ins. A worker is a queue served by one thread at a time. When one of the
// freeze monitor's requests hangs in a plug-in, the pool gives the worker a
// stand-in (ReplaceThreadOf): a new thread serves the queue from then on, and the
// replaced thread finishes the hung call alone, hands its answer on and ends. So
// a hung call costs a thread and no longer a worker. The stand-ins a pool may
// have at once are bounded (CWorkerShare); past that bound a hung call keeps its
// worker, as any other call does.
//
// Lifetimes. A replaced thread may still be inside its plug-in when the pool is
// destroyed. What it touches once its call returns is held by its own run
// (TaskWorker::Run) and the pool's CWorkerShare, both shared: the queues are
// reached only through the share, which its pool closes at its stop (a late
// answer is then released, never handed on), and the share keeps the plug-in
// manager, whose libraries stay loaded until the last such thread has left them.
// A call can be replaced only once its thread is inside the plug-in's Invoke: it
// has read all it reads of its TaskWorker before, and reads nothing of it after.
//
// Locks: m_runLock guards m_run, m_replaced and m_thread; a run's own lock guards
// its call in hand. Order: m_runLock, then a run's lock, then the share's lock;
// m_pluginLock is a leaf. No lock is held while a plug-in runs.
#ifndef AGENT_TASK_WORKER_H_
#define AGENT_TASK_WORKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/msg_queue.h"
#include "agent/stand_in.h"
#include "agent/task_queues.h"
#include "corvbase/mp_thread.h"
#include "pluginfx/plugin.h"

class PluginCfgParse;
class CPluginManager;
class CRequestMsg;
class CResponseMsg;

// What the workers of one pool share with the pool and with their replaced
// threads: where answers go, and the stand-ins in use. Owned jointly by the pool,
// its workers and every replaced thread still running.
class CWorkerShare {
 public:
  // queues: where answers go (not owned; they outlive the share until Close).
  // standInLimit: stand-ins at once. keepLoaded: what must outlive every replaced
  // thread (the plug-in manager, whose libraries such a thread may still run in);
  // may be null.
  CWorkerShare(ITaskQueues* queues, int standInLimit, std::shared_ptr<void> keepLoaded = nullptr);
  CWorkerShare(const CWorkerShare&) = delete;
  CWorkerShare& operator=(const CWorkerShare&) = delete;

  // Hands a finished pair to the queues (ITaskQueues::PushReply). Once closed,
  // the pair is released here instead: both messages, the request as the freeze
  // monitor's own (its parameters wiped), since only the monitor's calls outlive
  // a pool.
  void Deliver(const MsgPair& pair);
  // The pool stops: no answer goes to the queues from now on. Waits for a
  // delivery in progress.
  void Close();
  // Takes a stand-in: false when all are in use (logged once until one returns).
  bool TakeStandIn();
  // A replaced thread has handed its answer on and ends.
  void ReturnStandIn();
  int GetStandIns();
  int GetStandInLimit() const { return m_standInLimit; }

 private:
  std::mutex m_lock;  // guards all below
  ITaskQueues* m_queues;
  bool m_closed;
  const int m_standInLimit;
  int m_standIns;
  bool m_refusalLogged;
  std::shared_ptr<void> m_keepLoaded;
};

class TaskWorker {
 public:
  TaskWorker();
  virtual ~TaskWorker();
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Starts the worker thread. queues null: the process's queues. share null: one
  // of the worker's own over those queues, without stand-ins. 0, or the thread
  // library's code.
  int Init(PluginCfgParse* plgConfParse, CPluginManager* pluginMgr, ITaskQueues* queues = nullptr,
           std::shared_ptr<CWorkerShare> share = nullptr);
  // Entry of every thread of the worker; arg is its start (internal).
  static uint32_t WorkProc(void* arg);
  // The worker loop; ends when the stop flag is set, after the pair in hand, or,
  // on a replaced thread, once its call has been handed on.
  virtual unsigned long ReqProc();

  // Handles one pair and hands it on. 0 when the plug-in succeeded, else -1.
  int DispatchMsg(MsgPair& pair);
  int DispatchRestMsg(CRequestMsg* request, CResponseMsg* response);
  // The usable plug-in serving the service; null when none.
  IPlugin* GetPlugin(const std::string& serviceName);
  void SetPlugin(IPlugin* plugin);

  // Appends a pair to the worker's queue (dispatcher thread); the worker owns it.
  void PushMsg(const MsgPair& pair);
  // 0 when the worker last called the named plug-in under another change count
  // than scn, or a replaced thread of it is still inside that plug-in; else 1.
  int IsPluginIdle(uint64_t scn, const std::string& name);

  // Gives the thread that has request in hand a stand-in: a new thread serves the
  // queue, the old one finishes the call alone and ends. kStandInGiven when that
  // thread is replaced (now or before); kStandInNotFound when no thread of this
  // worker has request in hand; kStandInNoneLeft when it has but no stand-in can
  // be had (the share's limit, or no thread can be started).
  StandInResult ReplaceThreadOf(const CRequestMsg* request);
  // Replaced threads of this worker that have not ended yet.
  int GetReplacedRunning();

  // 1 while the worker handles pairs, 0 once it found its queue empty.
  int IsBusy() const { return m_busy.load(std::memory_order_acquire); }
  void SetStop();
  int GetThreadState() const { return m_threadState.load(std::memory_order_acquire); }
  // The thread serving the queue now (the pool waits for it at its stop). Only
  // while no stand-in can be given (the pool's stop, or a worker without a pool).
  thread_id_t* GetThread() { return &m_thread; }
  size_t GetQueueSize() { return m_msgQueue.Size(); }

  // One thread of the worker and the call it has in hand. Shared by the thread
  // and the worker.
  struct Run;

 protected:
  thread_lock_t m_pluginLock;  // guards m_pluginName, m_pluginVersion
  std::mutex m_runLock;        // guards m_run, m_replaced, m_thread
  thread_id_t m_thread;        // the thread serving the queue
  std::shared_ptr<Run> m_run;  // its run
  std::vector<std::shared_ptr<Run>> m_replaced;  // replaced threads, until they have ended
  // The worker's pairs, in the order given; a push (or SetStop) ends the idle wait.
  CMsgQueue m_msgQueue;
  std::atomic<uint64_t> m_scn;
  std::string m_pluginName;
  std::string m_pluginVersion;
  PluginCfgParse* m_plgConfParse;  // not owned
  CPluginManager* m_pluginMgr;     // not owned
  std::atomic<int> m_busy;
  std::atomic<int> m_stop;
  std::atomic<int> m_threadState;  // 0 before the thread runs, 1 while it runs, 2 when it has ended
  std::shared_ptr<CWorkerShare> m_share;

 private:
  // Starts a thread for run; 0 or the thread library's code.
  int StartThread(const std::shared_ptr<Run>& run, thread_id_t* thread);
  // Hands a finished pair on through the share; on a worker thread the call
  // leaves its hand first, so that no stand-in is given for it any more. Static:
  // on a replaced thread self may be gone, and nothing of it is read then.
  static void Reply(TaskWorker* self, const MsgPair& pair);
};

// The one worker that runs the shadow-copy freeze, thaw and end-of-backup requests.
class TaskVssWorker : public TaskWorker {
 public:
  TaskVssWorker() = default;
  ~TaskVssWorker() override = default;
};

#endif  // AGENT_TASK_WORKER_H_
