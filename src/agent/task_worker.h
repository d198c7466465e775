// Task workers: a thread with its own queue of request pairs. For each pair the
// worker finds the plug-in serving the request's service, loads it on first use,
// lets it fill the response and hands the pair to the response queue.
//
// The shadow-copy worker behaves the same, but for its own rules on calls that
// hang, on the order it serves its calls in and on what the clients' calls may
// hold (TaskVssWorker); the dispatcher gives it the shadow-copy paths, queued
// without a busy test, run one at a time, what ends a hold first.
//
// Stand-ins. A worker is a queue served by one thread at a time. When one of the
// freeze monitor's requests hangs, in its plug-in's load or in its Invoke, the
// pool gives the worker a stand-in (ReplaceThreadOf): a new thread serves the
// queue from then on, and the replaced thread finishes the hung call alone (the
// load, then the call), hands its answer on and ends. So a hung call costs a
// thread and no longer a worker. The shadow-copy worker also takes a stand-in by
// itself for any call it has had in hand for the hung-call time, so that no call
// waits in its queue behind a hung one longer than that (StandInForLongCall).
// The stand-ins a pool may have at once for the freeze monitor's requests are
// bounded (CWorkerShare); past that bound a hung call keeps its worker, as any
// other call does. The clients' shadow-copy calls have stand-ins of their own,
// bounded with what else they may hold (shadow_copy_admission.h).
//
// Lifetimes. A replaced thread may still be inside its plug-in, or its load,
// when the pool is destroyed. What it touches once its call returns is held by
// its own run (TaskWorker::Run) and the pool's CWorkerShare, both shared: the
// queues are reached only through the share, which its pool closes at its stop
// (a late answer is then released, never handed on), and the share keeps the
// manifest reader and the plug-in manager alive, whose libraries stay loaded
// until the last such thread has left them. A call can be replaced from the
// moment it is in its thread's hand (before its plug-in is looked up): from then
// on the thread reads nothing of its TaskWorker but under its run's lock while it
// is not replaced.
//
// Locks: m_runLock guards m_run, m_replacedRuns and m_thread (and the shadow-copy
// worker's list of the calls waiting); a run's own lock guards its call
// in hand. Order: m_runLock, then a run's lock, then the share's lock (and a
// queue's, a leaf); m_pluginLock is a leaf (taken under a run's lock). No lock is
// held while a plug-in runs.
#ifndef AGENT_TASK_WORKER_H_
#define AGENT_TASK_WORKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/msg_queue.h"
#include "agent/shadow_copy_admission.h"
#include "agent/shadow_copy_queue.h"
#include "agent/stand_in.h"
#include "agent/task_queues.h"
#include "corvbase/mp_thread.h"
#include "corvbase/thread_annotations.h"
#include "pluginfx/plugin.h"

class PluginCfgParse;
class CPluginManager;
class CRequestMsg;
class CResponseMsg;

// The time calls in hand are measured by: milliseconds of a steady clock. Behind
// an interface so that tests move time.
class ITaskClock {
 public:
  virtual ~ITaskClock() = default;
  virtual uint64_t NowMs() = 0;
};

// The process's steady clock (never destroyed).
ITaskClock* GetSteadyTaskClock();

// Frees a pair whose answer nobody takes any more (a call that returned after its
// pool stopped). Its owner knows what the messages hold.
using LateAnswerRelease = void (*)(MsgPair& pair);

// What the workers of one pool share with the pool and with their replaced
// threads: where answers go, the stand-ins in use, the clock and what must
// outlive every replaced thread. Owned jointly by the pool, its workers and every
// replaced thread still running.
class CWorkerShare {
 public:
  // queues: where answers go (not owned; they outlive the share until Close).
  // standInLimit: stand-ins at once. keepAlive: what must outlive every replaced
  // thread (the manifest reader and the plug-in manager, whose libraries such a
  // thread may still run in); may be null. release: how a late answer is freed
  // once the share is closed; null deletes both messages. clock: null for the
  // steady clock; it must outlive every replaced thread.
  CWorkerShare(ITaskQueues* queues, int standInLimit, std::shared_ptr<void> keepAlive = nullptr,
               LateAnswerRelease release = nullptr, ITaskClock* clock = nullptr);
  CWorkerShare(const CWorkerShare&) = delete;
  CWorkerShare& operator=(const CWorkerShare&) = delete;

  // Hands a finished pair to the queues (ITaskQueues::PushReply). Once closed,
  // the pair is released instead.
  void Deliver(const MsgPair& pair) EXCLUDES(m_lock);
  // The pool stops: no answer goes to the queues from now on. Waits for a
  // delivery in progress.
  void Close() EXCLUDES(m_lock);
  // Takes a stand-in: false when all are in use (logged once until one returns).
  bool TakeStandIn() EXCLUDES(m_lock);
  // A replaced thread's call has returned.
  void ReturnStandIn() EXCLUDES(m_lock);
  int GetStandIns() EXCLUDES(m_lock);
  int GetStandInLimit() const { return m_standInLimit; }
  uint64_t NowMs() { return m_clock->NowMs(); }
  // How long a call stays unanswered before it counts as hung (GetHungCallSec).
  uint64_t GetHungMs() const { return m_hungMs; }

 private:
  CMutex m_lock;
  ITaskQueues* const m_queues;
  const LateAnswerRelease m_release;
  ITaskClock* const m_clock;
  const uint64_t m_hungMs;
  const int m_standInLimit;
  bool m_closed GUARDED_BY(m_lock);
  int m_standIns GUARDED_BY(m_lock);
  bool m_refusalLogged GUARDED_BY(m_lock);
  const std::shared_ptr<void> m_keepAlive;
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
           std::shared_ptr<CWorkerShare> share = nullptr) EXCLUDES(m_runLock);
  // Entry of every thread of the worker; arg is its start (internal).
  static uint32_t WorkProc(void* arg);
  // The worker loop; ends when the stop flag is set, after the pair in hand, or,
  // on a replaced thread, once its call has been handed on.
  virtual unsigned long ReqProc();

  // Handles one pair and hands it on. 0 when the plug-in succeeded, else -1.
  int DispatchMsg(MsgPair& pair);
  int DispatchRestMsg(CRequestMsg* request, CResponseMsg* response);

  // Appends a pair to the worker's queue (dispatcher thread); the worker owns it.
  void PushMsg(const MsgPair& pair);
  // 0 when the worker last called the named plug-in under another change count
  // than scn, or a replaced thread of it may still be inside that plug-in (its
  // call has not returned, and is in that plug-in or not in one yet); else 1.
  int IsPluginIdle(uint64_t scn, const std::string& name) EXCLUDES(m_runLock, m_pluginLock);

  // Gives the thread that has request in hand a stand-in: a new thread serves the
  // queue, the old one finishes the call alone and ends. kStandInGiven when that
  // thread is replaced (now or before); kStandInQueued when the request waits in
  // this worker's queue; kStandInNotFound when this worker has it neither in hand
  // nor queued (or stops); kStandInNoneLeft when it has it in hand but no
  // stand-in can be had (the share's limit, or no thread can be started);
  // kStandInNotHungYet on the shadow-copy worker when the call has been in hand
  // for less than the hung-call time.
  StandInResult ReplaceThreadOf(const CRequestMsg* request) EXCLUDES(m_runLock);
  // Replaced threads of this worker that have not ended yet.
  int GetReplacedRunning() EXCLUDES(m_runLock);

  // 1 while the worker handles pairs, 0 once it found its queue empty.
  int IsBusy() const { return m_busy.load(std::memory_order_acquire); }
  void SetStop();
  int GetThreadState() const { return m_threadState.load(std::memory_order_acquire); }
  // The thread serving the queue now (the pool waits for it at its stop). Only
  // while no stand-in can be given (the pool's stop, or a worker without a pool).
  thread_id_t* GetThread() NO_THREAD_SAFETY_ANALYSIS { return &m_thread; }
  size_t GetQueueSize() { return m_msgQueue.Size(); }

  // One thread of the worker and the call it has in hand. Shared by the thread
  // and the worker.
  struct Run;

 protected:
  // Takes the pair the thread serving the queue handles next (false: none). The
  // front one, but on the shadow-copy worker, which also answers the calls that
  // may start no more.
  virtual bool TakeNext(MsgPair& pair) { return m_msgQueue.Pop(pair); }
  // Gives run, the serving thread's, a stand-in: a new thread serves the queue,
  // run's thread keeps its call (the caller, holding run's lock, marks it
  // replaced). fromShare: the stand-in counts against the share's bound (the
  // monitor's requests; a client's shadow-copy call has one of its own, bounded
  // before it started). kStandInGiven, or kStandInNoneLeft.
  StandInResult GiveStandIn(const std::shared_ptr<Run>& run, bool fromShare) REQUIRES(m_runLock);
  // Set by the shadow-copy worker: asked for a call in hand for less than the
  // hung-call time, ReplaceThreadOf answers kStandInNotHungYet.
  bool m_timesItsCalls = false;

  CMutex m_runLock;
  CMutex m_pluginLock ACQUIRED_AFTER(m_runLock);  // a leaf
  thread_id_t m_thread GUARDED_BY(m_runLock);     // the thread serving the queue
  std::shared_ptr<Run> m_run GUARDED_BY(m_runLock);  // its run
  // Runs of replaced threads, until they have ended.
  std::vector<std::shared_ptr<Run>> m_replacedRuns GUARDED_BY(m_runLock);
  // The worker's pairs, in the order given; a push (or SetStop) ends the idle wait.
  CMsgQueue m_msgQueue;
  std::atomic<uint64_t> m_scn;
  std::string m_pluginName GUARDED_BY(m_pluginLock);
  std::string m_pluginVersion GUARDED_BY(m_pluginLock);
  PluginCfgParse* m_plgConfParse;  // not owned
  CPluginManager* m_pluginMgr;     // not owned
  std::atomic<int> m_busy;
  std::atomic<int> m_stop;
  std::atomic<int> m_threadState;  // 0 before the thread runs, 1 while it runs, 2 when it has ended
  std::shared_ptr<CWorkerShare> m_share;

 private:
  // Starts a thread for run; 0 or the thread library's code.
  int StartThread(const std::shared_ptr<Run>& run, thread_id_t* thread);
  void DropEndedRuns() REQUIRES(m_runLock);
  // Whether request waits in the queue.
  bool IsQueued(const CRequestMsg* request);
  // The usable plug-in serving the service; null when none.
  static IPlugin* FindPlugin(PluginCfgParse* manifest, CPluginManager* manager, const std::string& service);
  // Records the plug-in a call goes into (the worker's, for IsPluginIdle, only
  // while the thread is still the worker's). Static, as Reply.
  static void RecordPlugin(TaskWorker* self, Run* run, const std::string& name, const std::string& version);
  void SetPluginInfo(const std::string& name, const std::string& version) EXCLUDES(m_pluginLock);
  // Hands a finished pair on through the share; on a worker thread the call
  // leaves its hand first, so that no stand-in is given for it any more. Static:
  // on a replaced thread self may be gone, and nothing of it is read then.
  static void Reply(TaskWorker* self, const MsgPair& pair);
};

// The one worker that runs the shadow-copy freeze, thaw and end-of-backup
// requests, one at a time: what ends a hold before what starts one (the
// monitor's thaws, then the clients' thaws and ends of backup, then the clients'
// freezes, each kind in arrival order: shadow_copy_queue.h). Any call, a
// client's or the freeze monitor's, that it has had in hand for the hung-call
// time (GetHungCallSec, by the share's clock) gets a stand-in, and the next call
// starts on the stand-in: so a call waits behind a hung one at most that long.
// The monitor's calls take their stand-ins from the pool's shared bound; past it,
// the hung call keeps the worker (logged once) and the queue waits until it
// returns or a stand-in frees up. The clients' calls are admitted, started and
// given stand-ins within what they may hold (shadow_copy_admission.h), and
// refused beyond it. Calls that answer run one at a time.
//
// Every call waiting in the queue is listed in m_order with its kind, client and
// when it came; the dispatcher hands every shadow-copy call in through PushCall,
// and at every turn asks for the stand-in of a call in hand too long and refuses
// the waiting calls that may wait no longer.
class TaskVssWorker : public TaskWorker {
 public:
  TaskVssWorker() { m_timesItsCalls = true; }
  ~TaskVssWorker() override = default;

  // Queues a shadow-copy call (dispatcher thread): the monitor's at once, a
  // client's within what the clients' calls may hold, else it is answered now
  // with the refusal (CShadowCopyAdmission).
  void PushCall(MsgPair& pair) EXCLUDES(m_runLock);
  // Gives the call in hand a stand-in once it has been in hand the hung-call
  // time; the dispatcher asks at every turn. kStandInGiven when given now;
  // kStandInNoneLeft when due but none can be had (it keeps the worker);
  // kStandInNotHungYet while the call in hand is not due yet; kStandInNotFound
  // with no call in hand (or while the worker stops).
  StandInResult StandInForLongCall() EXCLUDES(m_runLock);
  // Answers the clients' waiting calls that may wait no longer (dispatcher
  // thread): freezes that waited too long, calls of a client or of all clients
  // with the most of their kind hung, or, with workerHeld (the call in hand
  // keeps the worker, StandInForLongCall said kStandInNoneLeft), all of them.
  void RefuseWaitingCalls(bool workerHeld) EXCLUDES(m_runLock);
  // The clients' calls hung on stand-ins of their own, their plug-ins not
  // returned yet (freezes, thaws and ends of backup).
  int GetClientStandIns() EXCLUDES(m_runLock);

 protected:
  // The best ranked waiting call that may start (m_order); those ahead of it
  // that may start no more are answered with the refusal.
  bool TakeNext(MsgPair& pair) override EXCLUDES(m_runLock);

 private:
  // Whether the pair is a client's call (its answer goes to a client).
  static bool IsClientsCall(const MsgPair& pair);
  // The clients' calls held outside the queue: in hand, and hung on stand-ins.
  std::vector<CShadowCopyQueue::Held> HeldNow() REQUIRES(m_runLock);
  // Takes the refused calls' pairs out of the queue (into pairs, with why).
  void TakeRefusedPairs(const std::vector<CShadowCopyQueue::Refused>& refused,
                        std::vector<std::pair<MsgPair, CShadowCopyQueue::Refused>>* pairs) REQUIRES(m_runLock);
  // Answers a client's call with the refusal why, and logs it with the time since
  // it came.
  void RefuseCall(MsgPair& pair, const CShadowCopyQueue::Entry& entry, const std::string& why) EXCLUDES(m_runLock);
  void RefuseCalls(std::vector<std::pair<MsgPair, CShadowCopyQueue::Refused>>& refused) EXCLUDES(m_runLock);

  CShadowCopyQueue m_order GUARDED_BY(m_runLock);  // every call in m_msgQueue, but those pushed by PushMsg
};

#endif  // AGENT_TASK_WORKER_H_
