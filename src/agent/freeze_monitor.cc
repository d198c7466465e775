// The freeze monitor: pass after pass over the watch list. A pass first takes the
// answers of the agent's own requests out of the response queue, then visits every
// watch in list order: a watch whose time-out has passed is asked for its freeze
// state, one still frozen is thawed, a failed thaw raises the alarm "0x3230019" and
// doubles the time-out, and a watch is given up 21600 s after its begin time.
//
// Pauses: 3 s after every watch visited and 3 s between passes, each taken with
// the list lock released, so that the receive and send threads never wait for a
// pause. What a pass decides and in which order is as if it held the lock
// throughout: after a pause it finds its place again by the listing number of the
// watch it would have visited next (watches listed meanwhile come after every
// watch of the pass; a watch removed meanwhile is simply not visited), and it
// keeps no reference into the list across a pause.
//
// Workers: internal requests are bounded (JudgeInternalPush, by a CInternalBound,
// whose header states the rules). A watch due to be asked waits for its query
// (kWatchStatusQueryWaiting), a watch answered still frozen for its thaw
// (kWatchStatusThawWaiting); after every visit and the answers of each pass the
// waiting requests go in the bound's order as far as it lets them. Answers that
// have come back are taken from the response queue before each push and each
// visit, so a plug-in that answers within a visit costs no pass and no request
// counts as unanswered once its answer is back. A service whose oldest request
// stays unanswered past the hung-call time is named in an error line, again
// when where its requests are changes, and when it answers.
#include <algorithm>
#include <exception>
#include <string>

#include "agent/ftexceptionhandle.h"
#include "alarm/trap.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "include/corv_freeze_keys.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

// The listing number that no watch reaches: the pass has visited its last watch.
constexpr uint64_t kPassEnd = UINT64_MAX;

// Releases an internal pair taken from the channel, whatever its handling did.
class InternalPairRelease {
 public:
  explicit InternalPairRelease(MsgPair& pair) : m_pair(pair) {}
  ~InternalPairRelease() { FTExceptionHandle::FreeInternalPair(m_pair); }
  InternalPairRelease(const InternalPairRelease&) = delete;
  InternalPairRelease& operator=(const InternalPairRelease&) = delete;

 private:
  MsgPair& m_pair;
};

}  // namespace

uint32_t FTExceptionHandle::MonitorThreadProc(void* arg) {
  FTExceptionHandle* self = static_cast<FTExceptionHandle*>(arg);
  self->m_threadState.store(1);
  while (self->m_stop.load() == 0) {
    // No failure ends the thread.
    try {
      self->HandleMonitorObjs();
    } catch (const std::exception& e) {
      COMMLOG(LOG_ERROR, "Monitor pass failed, exception %s.", e.what());
    } catch (...) {
      COMMLOG(LOG_ERROR, "Monitor pass failed, unknown exception.");
    }
    self->Pause();
  }
  self->m_threadState.store(2);
  return 0;
}

void FTExceptionHandle::Pause() {
  const uint64_t seen = m_stopWake.Snapshot();
  if (m_stop.load() != 0) return;
  m_clock->SleepOrWake(m_pauseMs, m_stopWake, seen);
}

size_t FTExceptionHandle::PlaceOf(uint64_t listingNo) const {
  size_t low = 0;
  size_t high = m_monitorObjs.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (m_monitorObjs[mid].listingNo < listingNo) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

void FTExceptionHandle::HandleMonitorObjs() {
  uint64_t next = 0;  // listing number of the watch to visit next
  bool first = true;
  for (;;) {
    {
      CMutexLock lock(&m_lock);
      if (first) {
        (void)ProcessInternalRsps();
        first = false;
      } else {
        m_index = static_cast<uint32_t>(PlaceOf(next));
      }
      ReportOverdueServices();
      const size_t count = m_monitorObjs.size();
      if (count == 0 || m_index >= count) {
        m_index = 0;
        return;
      }
      MonitorObj& obj = m_monitorObjs[m_index];
      ++m_index;
      // obj may be gone after its visit; only the list is read from here on.
      if (obj.status == kWatchStatusWatched) {
        (void)HandleFreezedMonitorObj(obj);
      } else if (obj.status == kWatchStatusQueryWaiting || obj.status == kWatchStatusThawWaiting) {
        (void)HandleWaitingMonitorObj(obj);
      } else {
        (void)HandleUnansweredMonitorObj(obj);
      }
      // A watch removed by its own visit lets the one behind it move into its
      // place, which this pass has passed already: it is first visited next pass.
      next = m_index < m_monitorObjs.size() ? m_monitorObjs[m_index].listingNo : kPassEnd;
      SendWaitingRequests();
    }
    Pause();
    COMMLOG(LOG_INFO, "wait 3s.");
    if (m_stop.load() != 0) {
      CMutexLock lock(&m_lock);
      m_index = 0;
      return;
    }
  }
}

int FTExceptionHandle::ProcessInternalRsps() {
  for (;;) {
    // The answers taken back during the last pass first: they came first.
    if (m_takenAnswers.empty()) TakeArrivedAnswers();
    if (m_takenAnswers.empty()) {
      // The thaws the answers asked for, and every request kept back before. The
      // answers that come back meanwhile are handled here too, not a pass later.
      SendWaitingRequests();
      if (m_takenAnswers.empty()) break;
      continue;
    }
    MsgPair pair = m_takenAnswers.front().pair;
    m_takenAnswers.pop_front();
    InternalPairRelease release(pair);
    if (pair.pReqMsg == nullptr || pair.pRspMsg == nullptr) {
      COMMLOG(LOG_ERROR, "convert message to request msg failed.");
      continue;
    }
    try {
      if (IsUnfreezeRequest(*pair.pReqMsg) != 0) {
        (void)ProccessUnFreezeRsp(pair.pReqMsg, pair.pRspMsg);
      } else if (IsQueryStatusRequest(*pair.pReqMsg) != 0) {
        (void)ProcessQueryStatusRsp(pair.pReqMsg, pair.pRspMsg);
      }
    } catch (const std::exception& e) {
      COMMLOG(LOG_ERROR, "Handle internal response failed, exception %s.", e.what());
    }
  }
  return 0;
}

int FTExceptionHandle::FindAnsweredMonitorObj(const CRequestMsg& request, const char* noInstanceText,
                                              const char* noDbText, MonitorObj*& obj) {
  obj = nullptr;
  // The internal request carries the watch's own body: its identity is the watch's.
  const int appType = GetAppType(request);
  std::string instanceName;
  int rc = GetRequestInstanceName(request, instanceName);
  if (rc != 0) {
    if (noInstanceText != nullptr) COMMLOG(LOG_ERROR, noInstanceText, rc);
    return rc;
  }
  std::string dbName;
  rc = GetRequestDbName(request, dbName);
  if (rc != 0) {
    if (noDbText != nullptr) COMMLOG(LOG_ERROR, noDbText, rc);
    return rc;
  }
  obj = FindMonitorObj(appType, instanceName, dbName);
  // Removed meanwhile: the answer is dropped.
  if (obj == nullptr && noInstanceText != nullptr) COMMLOG(LOG_INFO, "Monitor obj dosen't exist.");
  return 0;
}

int FTExceptionHandle::ProcessQueryStatusRsp(CRequestMsg* request, CResponseMsg* response) {
  COMMLOG(LOG_DEBUG, "Begin query status response.");
  MonitorObj* obj = nullptr;
  int rc = FindAnsweredMonitorObj(*request, "Get instance name failed, iRet %d.", "Get db name failed, iRet %d.", obj);
  if (obj == nullptr) return rc;
  int answered = kFreezeAnsweredUnknown;
  int32_t state = 0;
  if (response->m_errorCode == 0 && CJsonUtils::GetJsonInt32(response->m_msgJsonData, FREEZE_KEY_STATE, state) == 0) {
    answered = state;
  }
  rc = HandleQueryStatusMonitorObj(*obj, answered);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Handle query status monitor obj failed, iRet %d.", rc);
  } else {
    COMMLOG(LOG_DEBUG, "Process query status response succ.");
  }
  return rc;
}

int FTExceptionHandle::ProccessUnFreezeRsp(CRequestMsg* request, CResponseMsg* response) {
  COMMLOG(LOG_DEBUG, "Begin process unfreeze response.");
  MonitorObj* obj = nullptr;
  int rc = FindAnsweredMonitorObj(*request, "Get instance name failed, ret %d.", "Get db name failed, ret %d.", obj);
  if (obj == nullptr) return rc;
  // Only the low 32 bits of the code tell the thaw's outcome.
  const bool success = static_cast<uint32_t>(response->m_errorCode) == 0;
  rc = HandleUnFreezingMonitorObj(*obj, success);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Handle unfreeze monitor obj failed, ret %d.", rc);
  } else {
    COMMLOG(LOG_DEBUG, "Process unfreeze response succ.");
  }
  return rc;
}

int FTExceptionHandle::HandleFreezedMonitorObj(MonitorObj& obj) {
  const uint64_t now = m_clock->GetTimeSec();
  // Not answered yet: its begin time lies ahead.
  if (now <= obj.beginTime) return 0;
  if (obj.AgeAt(now) >= kFreezeGiveUpAge) {
    EndMonitorObj(obj);
    return 0;
  }
  if (!obj.IsDueAt(now)) return 0;
  const std::string url = GetQueryStatusURL(obj.appType);
  if (url.empty()) {
    COMMLOG(LOG_ERROR, "Get query status url failed.");
    return -1;
  }
  // Its query goes with the others that wait, best ranked first, right after this
  // visit (SendWaitingRequests), or when the bound lets it.
  obj.status = kWatchStatusQueryWaiting;
  return 0;
}

int FTExceptionHandle::HandleWaitingMonitorObj(MonitorObj& obj) {
  // Its request goes with the others that wait (SendWaitingRequests).
  if (obj.AgeAt(m_clock->GetTimeSec()) >= kFreezeGiveUpAge) EndMonitorObj(obj);
  return 0;
}

int FTExceptionHandle::SendWaitingRequest(MonitorObj& obj, const std::vector<CInternalBound::Call>& waiting) {
  if (obj.AgeAt(m_clock->GetTimeSec()) >= kFreezeGiveUpAge) {
    EndMonitorObj(obj);
    return 0;
  }
  const bool thaw = obj.status == kWatchStatusThawWaiting;
  const int rc = thaw ? PushUnFreezeReq(obj, &waiting) : PushQueryStatusReq(obj, &waiting);
  // Kept back by the bound: it waits on.
  if (rc == kFreezePushWaits) return 0;
  if (rc != 0) {
    // Asked again at the next visit; ERR_FILE_NOT_EXIST has removed the watch.
    if (thaw) {
      COMMLOG(LOG_ERROR, "Push unfreeze request failed, iRet = %d.", rc);
    } else {
      COMMLOG(LOG_ERROR, "Push query status request failed, iRet %d.", rc);
    }
    if (rc != ERR_FILE_NOT_EXIST) obj.status = kWatchStatusWatched;
    return rc;
  }
  obj.status = thaw ? kWatchStatusThawing : kWatchStatusQuerying;
  return 0;
}

int FTExceptionHandle::HandleUnansweredMonitorObj(MonitorObj& obj) {
  if (obj.AgeAt(m_clock->GetTimeSec()) < kFreezeGiveUpAge) return 0;
  // Its answer may still come; it then finds no watch and is dropped. Until then
  // its request still holds a worker and counts against the bound.
  COMMLOG(LOG_ERROR, "Monitor obj got no answer, give it up, app type %d, instance name %s, status %d.", obj.appType,
          LogField(obj.instanceName).c_str(), obj.status);
  EndMonitorObj(obj);
  return 0;
}

void FTExceptionHandle::SendWaitingRequests() {
  RefreshBound();
  const uint64_t now = m_clock->GetTimeSec();
  std::vector<uint64_t> listingNos;
  // The bound judges each of them against this list, as it stands now.
  const std::vector<CInternalBound::Call> waiting = GetWaitingCalls(now, &listingNos);
  for (const size_t i : m_bound.Order(waiting, now)) {
    if (i >= listingNos.size()) continue;  // a thaw due at the next pass
    // Nothing more goes while the ceiling is full.
    if (m_bound.IsBounded() && m_bound.GetLive() >= m_bound.GetCeiling()) break;
    const size_t place = PlaceOf(listingNos[i]);
    if (place >= m_monitorObjs.size() || m_monitorObjs[place].listingNo != listingNos[i]) continue;  // gone meanwhile
    MonitorObj& obj = m_monitorObjs[place];
    if (obj.status == kWatchStatusThawWaiting || obj.status == kWatchStatusQueryWaiting) {
      (void)SendWaitingRequest(obj, waiting);
    }
  }
}

int FTExceptionHandle::HandleQueryStatusMonitorObj(MonitorObj& obj, int answeredState) {
  COMMLOG(LOG_DEBUG, "Begin handle query status monitor obj.");
  if (obj.IsUnasked()) {
    // Frozen again by a client since the query was sent.
    COMMLOG(LOG_INFO, "The monitor obj was freezed again.");
    return 0;
  }
  if (answeredState == 1) {
    COMMLOG(LOG_INFO, "The monitor obj has been unfreezed, delete it.");
    EndMonitorObj(obj);
  } else if (answeredState == 0) {
    // Its thaw goes with the others that wait, best ranked first, once the answers
    // taken have all been handled (SendWaitingRequests).
    obj.status = kWatchStatusThawWaiting;
  } else {
    // Its age is still past the time-out: the next visit asks again.
    COMMLOG(LOG_INFO, "Get query status failed, monitor this obj again, iRet = %d.", 0);
    obj.status = kWatchStatusWatched;
  }
  COMMLOG(LOG_DEBUG, "Handle query status monitor obj succ.");
  return 0;
}

int FTExceptionHandle::HandleUnFreezingMonitorObj(MonitorObj& obj, bool success) {
  COMMLOG(LOG_DEBUG, "Begin handle unfreezing monitor obj.");
  if (obj.IsUnasked()) {
    COMMLOG(LOG_INFO, "The monitor obj was freezed again.");
    return 0;
  }
  if (success) {
    EndMonitorObj(obj);
    COMMLOG(LOG_DEBUG, "Handle unfreezing monitor obj succ.");
    return 0;
  }
  COMMLOG(LOG_ERROR, "Unfreeze monitor obj failed, send alarm.");
  SendHandleFailedAlarm(obj);
  // The begin time stays: the next query comes once the age reaches the doubled
  // time-out. The doubled value lives in memory only.
  if (obj.loopTime <= kFreezeMaxDoubledLoopTime) obj.loopTime *= 2;
  obj.status = kWatchStatusWatched;
  return -1;
}

void FTExceptionHandle::SendHandleFailedAlarm(const MonitorObj& obj) {
  COMMLOG(LOG_DEBUG, "Begin send handle failed alarm.");
  AlarmKey key;
  key.alarmId = kAlarmIdThawFailed;
  key.alarmParam = std::to_string(obj.appType) + "," + GetDBNameFromObj(obj);
  // Recording and sending failures are logged by the sender.
  (void)g_corvSender.SendAlarm(key);
  COMMLOG(LOG_DEBUG, "End send handle failed alarm.");
}

void FTExceptionHandle::StopMonitorThread() {
  // Init starts the thread only under this lock and only while no stop is asked.
  CMutexLock lock(&m_stopLock);
  m_stop.store(1);
  m_stopWake.Notify();
  while (m_threadState.load() == 1) DoSleep(kFreezeStopPollMs);
  // The ended thread is joined once, by whichever stop comes first.
  if (m_thread.valid != 0) (void)CMpThread::WaitForEnd(&m_thread);
}
