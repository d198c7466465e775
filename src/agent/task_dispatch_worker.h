// The dispatcher: the one thread that takes requests out of the request queues
// and hands each to a worker. The ten shadow-copy paths go to the shadow-copy
// worker, which runs them one at a time, what ends a hold first (the monitor's
// thaws, then the clients' thaws and ends of backup, then their freezes, each in
// arrival order: shadow_copy_queue.h); every other request goes
// to the next idle ordinary worker in round-robin order. When no worker becomes
// idle within 30 pauses of 100 ms the request is answered with ERR_SYSTEM_BUSY.
// While one request waits for a worker, no other request is handed out.
//
// The dispatcher also keeps the shadow-copy worker's rules on calls that hang: at
// every turn of its loop, and at every pause of a busy search, it asks that
// worker to give its call in hand a stand-in once that call has been there the
// hung-call time (TaskVssWorker::StandInForLongCall), and to answer the clients'
// calls waiting there that may wait no longer (RefuseWaitingCalls), all of them
// while the call in hand keeps the worker with no stand-in left.
#ifndef AGENT_TASK_DISPATCH_WORKER_H_
#define AGENT_TASK_DISPATCH_WORKER_H_

#include <atomic>
#include <cstdint>

#include "agent/task_queues.h"
#include "agent/task_worker.h"
#include "corvbase/mp_thread.h"

class CStartupGate;

class TaskDispatchWorker {
 public:
  TaskDispatchWorker();
  ~TaskDispatchWorker() = default;
  TaskDispatchWorker(const TaskDispatchWorker&) = delete;
  TaskDispatchWorker& operator=(const TaskDispatchWorker&) = delete;

  // Starts the dispatcher thread. The workers are not owned. queues null: the
  // process's queues; gate null: the process's start-up gate, which the thread
  // waits for before it takes the first request. 0, or the thread library's code.
  int Init(TaskWorker** workers, int workerCount, TaskVssWorker* vssWorker, ITaskQueues* queues = nullptr,
           CStartupGate* gate = nullptr);
  static uint32_t DispacthProc(void* arg);

  // 1 when the request's path is one of the shadow-copy paths, else 0.
  int IsVSSRequst(const MsgPair& pair);
  // Hands the pair to a worker, or answers it with ERR_SYSTEM_BUSY.
  void PushMsgToWorker(MsgPair& pair);
  void HandleAllTaskBusy(MsgPair& pair);
  // The shadow-copy worker's stand-in for a call it has had in hand too long,
  // and its refusals of the clients' calls that may wait no longer.
  void WatchVssWorker();

  void SetStop() { m_stop.store(1); }
  int GetThreadState() const { return m_threadState.load(); }
  thread_id_t* GetThread() { return &m_thread; }

  // Pauses of a busy search before the busy answer.
  static constexpr int kMaxBusyPauses = 30;
  static constexpr uint32_t kBusyPauseMs = 100;

 protected:
  // Keeps the workers, queues and gate without starting the thread.
  void Bind(TaskWorker** workers, int workerCount, TaskVssWorker* vssWorker, ITaskQueues* queues,
            CStartupGate* gate = nullptr);

 private:
  void Run();

  thread_id_t m_thread;
  int m_workerCount;
  int m_rrIndex;  // round-robin counter, kept from one request to the next
  std::atomic<int> m_stop;
  std::atomic<int> m_threadState;  // 0 before the thread runs, 1 while it runs, 2 when it has ended
  TaskWorker** m_workers;          // not owned
  TaskVssWorker* m_vssWorker;      // not owned
  ITaskQueues* m_queues;           // not owned
  CStartupGate* m_gate;            // not owned
};

#endif  // AGENT_TASK_DISPATCH_WORKER_H_
