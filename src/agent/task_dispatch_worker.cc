#include "agent/task_dispatch_worker.h"

#include <string>

#include "agent/agent_thread.h"
#include "agent/startup_gate.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "corvbase/mp_time.h"
#include "include/corv_rest.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "pluginfx/pluginfx_errors.h"

namespace {

const uint32_t kIdleWaitMs = 100;
const uint32_t kGateWaitMs = 100;
const int kRrIndexLimit = 0x7ffffff8;

}  // namespace

TaskDispatchWorker::TaskDispatchWorker()
    : m_thread(),
      m_workerCount(0),
      m_rrIndex(0),
      m_stop(0),
      m_threadState(0),
      m_workers(nullptr),
      m_vssWorker(nullptr),
      m_queues(nullptr),
      m_gate(nullptr) {}

int TaskDispatchWorker::Init(TaskWorker** workers, int workerCount, TaskVssWorker* vssWorker,
                             ITaskQueues* queues, CStartupGate* gate) {
  COMMLOG(LOG_DEBUG, "Begin init task dispatch worker.");
  Bind(workers, workerCount, vssWorker, queues, gate);
  int ret = CMpThread::Create(&m_thread, &TaskDispatchWorker::DispacthProc, this, kAgentThreadStackSize);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init task worker failed, ret %d.", ret);
    return ret;
  }
  COMMLOG(LOG_DEBUG, "Init task dispatch worker succ.");
  return 0;
}

void TaskDispatchWorker::Bind(TaskWorker** workers, int workerCount, TaskVssWorker* vssWorker,
                              ITaskQueues* queues, CStartupGate* gate) {
  m_workers = workers;
  m_workerCount = workerCount;
  m_vssWorker = vssWorker;
  m_queues = queues != nullptr ? queues : GetAgentTaskQueues();
  m_gate = gate != nullptr ? gate : &AgentStartupGate();
}

uint32_t TaskDispatchWorker::DispacthProc(void* arg) {
  static_cast<TaskDispatchWorker*>(arg)->Run();
  return 0;
}

void TaskDispatchWorker::Run() {
  COMMLOG(LOG_DEBUG, "Begin dispatch request.");
  m_threadState.store(1);
  // Requests that came in during start-up wait until it has finished.
  while (m_stop.load() == 0 && !m_gate->Wait(kGateWaitMs)) {
  }
  while (m_stop.load() == 0) {
    WatchVssWorker();
    bool any = false;
    MsgPair pair;
    if (m_queues->PopHandlerReq(pair) == 0) {
      PushMsgToWorker(pair);
      any = true;
    }
    if (m_queues->PopReqMsgQueue(pair) == 0) {
      PushMsgToWorker(pair);
      any = true;
    }
    if (!any) m_queues->WaitForRequest(kIdleWaitMs);
  }
  COMMLOG(LOG_DEBUG, "End dispatch request.");
  m_threadState.store(2);
}

int TaskDispatchWorker::IsVSSRequst(const MsgPair& pair) {
  static const std::string* const kVssPaths[] = {
      &REST_PATH_SQLSERVER_DATABASES_ACTION_FREEZE, &REST_PATH_SQLSERVER_DATABASES_ACTION_UNFREEZE,
      &REST_PATH_EXCHANGE_DATABASES_ACTION_FREEZE,  &REST_PATH_EXCHANGE_DATABASES_ACTION_UNFREEZE,
      &REST_PATH_DEVICE_FILESYSTEMS_ACTION_FREEZE,  &REST_PATH_DEVICE_FILESYSTEMS_ACTION_UNFREEZE,
      &REST_PATH_APP_ACTION_FREEZE,                 &REST_PATH_APP_ACTION_UNFREEZE,
      &REST_PATH_APP_ACTION_UNFREEZEEX,             &REST_PATH_APP_ACTION_ENDBACKUP,
  };
  if (pair.pReqMsg == nullptr) {
    COMMLOG(LOG_ERROR, "requestMsg is not CRequestMsg.");
    return 0;
  }
  const std::string& url = pair.pReqMsg->m_requestURL.m_procURL;
  COMMLOG(LOG_DEBUG, "Request url is %s.", LogField(url).c_str());
  for (const std::string* path : kVssPaths) {
    if (url == *path) return 1;
  }
  return 0;
}

void TaskDispatchWorker::PushMsgToWorker(MsgPair& pair) {
  if (IsVSSRequst(pair) == 1) {
    // Shadow-copy requests queue up behind each other, whatever the worker does,
    // the clients' within what they may hold there (refused beyond it).
    m_vssWorker->PushCall(pair);
    COMMLOG(LOG_DEBUG, "Push vss request to vss worker succ.");
    return;
  }
  if (m_workerCount <= 0 || m_workers == nullptr) {
    COMMLOG(LOG_ERROR, "Worker count is zero or worker pointer is null, can't dispatch request.");
    HandleAllTaskBusy(pair);
    return;
  }
  // One pass tests every worker once; then a pause alternates with a pass of
  // m_workerCount + 1 tests, the pause try itself testing one worker too.
  int pauses = 0;
  int triesSincePause = 0;
  for (;;) {
    int n = m_rrIndex;
    int k = n % m_workerCount;
    m_rrIndex = (n + 1 > kRrIndexLimit) ? 0 : n + 1;
    ++triesSincePause;
    bool pauseTry = triesSincePause == m_workerCount + 1;
    if (pauseTry) {
      triesSincePause = 0;
      if (pauses >= kMaxBusyPauses) {
        HandleAllTaskBusy(pair);
        return;
      }
      DoSleep(kBusyPauseMs);
      WatchVssWorker();
      ++pauses;
      COMMLOG(LOG_INFO, "Task workers are busy,the %d times try to find a idle worker", pauses);
    }
    TaskWorker* worker = m_workers[k];
    int busy = worker->IsBusy();
    if (!pauseTry) {
      if (busy != 0) {
        COMMLOG(LOG_DEBUG, "Task worker[%d] is busy.", k + 1);
      } else {
        COMMLOG(LOG_DEBUG, "Task worker[%d] is idle.", k + 1);
      }
    }
    if (busy == 0) {
      worker->PushMsg(pair);
      COMMLOG(LOG_INFO, "Push request to task worker[%d] succ.", k + 1);
      return;
    }
  }
}

void TaskDispatchWorker::WatchVssWorker() {
  if (m_vssWorker == nullptr) return;
  // Nothing in hand, a call not due yet, or one given its stand-in now: the
  // queue goes on. A call due with no stand-in left keeps the worker until it
  // returns: the clients' calls behind it are answered now (refused) rather than
  // left waiting for it.
  const StandInResult inHand = m_vssWorker->StandInForLongCall();
  m_vssWorker->RefuseWaitingCalls(inHand == kStandInNoneLeft);
}

void TaskDispatchWorker::HandleAllTaskBusy(MsgPair& pair) {
  if (pair.pRspMsg != nullptr) pair.pRspMsg->m_errorCode = ERR_SYSTEM_BUSY;
  m_queues->PushReply(pair);
  COMMLOG(LOG_ERROR, "All task workers are busy.");
}
