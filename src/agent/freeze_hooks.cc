// Start-up of the freeze supervision and its two hooks on the request road: the
// intake hook lists a watch for every freeze request (one per disk for file
// systems), the reply hook restarts or ends a watch from the client's reply.
//
// Both hooks hand the messages back as they came. They take the list lock only
// around the list (the intake hook after its database write, the reply hook from
// the search to the end, its row delete included); the monitor never holds it
// across a pause, so a hook waits at most one visit of the monitor.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "agent/ftexceptionhandle.h"
#include "agent/test_settings.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "include/corv_freeze_keys.h"
#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

#ifdef CORV_TEST_SETTINGS
// The end-to-end tests shorten the monitor's pauses with this setting (1 to 3000
// ms); any other value keeps them as they are.
uint32_t TestPauseMs(uint32_t pauseMs) {
  const unsigned long long value = GetTestSetting("CORV_TEST_FREEZE_PAUSE_MS", 1, kFreezeMonitorPauseMs);
  if (value == 0) return pauseMs;
  COMMLOG(LOG_INFO, "Test build: the monitor pauses %llu ms.", value);
  return static_cast<uint32_t>(value);
}
#endif

}  // namespace

int FTExceptionHandle::Init() {
  CMutexLock lock(&m_lock);
  int rc = LoadFromDB();
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Load monitor obj from database failed, iRet %d.", rc);
    return rc;
  }
#ifdef CORV_TEST_SETTINGS
  m_pauseMs = TestPauseMs(m_pauseMs);
#endif
  // Against a stop asked meanwhile (the agent ending during its start-up): the stop
  // either comes first, and no monitor starts, or finds it running and joins it.
  CMutexLock stopLock(&m_stopLock);
  if (m_stop.load() != 0) {
    COMMLOG(LOG_INFO, "The agent is stopping, the monitor does not start.");
    return 0;
  }
  m_threadState.store(1);
  rc = CMpThread::Create(&m_thread, &FTExceptionHandle::MonitorThreadProc, this, kFreezeMonitorStackSize);
  if (rc != 0) {
    m_threadState.store(0);
    COMMLOG(LOG_ERROR, "Create ftexception handle thread failed, iRet %d.", rc);
    return rc;
  }
  // The first pass begins once the lock is released here.
  return 0;
}

template <class Each>
void FTExceptionHandle::ForEachDiskBody(CRequestMsg& request, Each each) {
  Json::Value& body = request.GetMsgBody().GetJsonValueRef();
  std::vector<std::string> disks;
  if (CJsonUtils::GetJsonArrayString(body, FREEZE_KEY_DISK_NAMES, disks) != 0) {
    COMMLOG(LOG_ERROR, "Get json array value failed, key %s.", FREEZE_KEY_DISK_NAMES.c_str());
    return;
  }
  // The request's own body waits here and goes back on every way out, so the
  // request reaches its plug-in (or its reply goes out) with the body it came with.
  struct Restore {
    Json::Value& body;
    Json::Value kept;
    ~Restore() { body.swap(kept); }
  } restore{body, Json::Value()};
  restore.kept.swap(body);
  for (const std::string& disk : disks) {
    Json::Value one(Json::objectValue);
    one[FREEZE_KEY_DISK_NAMES] = Json::Value(Json::arrayValue);
    one[FREEZE_KEY_DISK_NAMES].append(Json::Value(disk));
    body.swap(one);
    each();
  }
}

void FTExceptionHandle::MonitorFreezeOper(CRequestMsg* request) {
  if (request == nullptr) return;
  // Whatever happens here, the request goes on to its plug-in.
  try {
    if (IsFSRequest(*request) == 0) {
      MonitorSingleFreezeOper(*request);
      return;
    }
    ForEachDiskBody(*request, [this, request] { MonitorSingleFreezeOper(*request); });
  } catch (const std::exception& e) {
    COMMLOG(LOG_ERROR, "Monitor freeze oper failed, exception %s.", e.what());
  }
}

void FTExceptionHandle::MonitorSingleFreezeOper(CRequestMsg& request) {
  const bool freeze = IsFreezeRequest(request) != 0;
  if (!freeze && IsUnfreezeRequest(request) == 0) return;
  COMMLOG(LOG_DEBUG, "Begin monitor freeze oper.");
  if (!freeze) {
    // A thaw ends its watch on its reply.
    COMMLOG(LOG_DEBUG, "Monitor freeze oper succ.");
    return;
  }
  MonitorObj obj;
  int rc = CreateMonitorObj(request, obj);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Create monitor obj failed, iRet = %d", rc);
    return;
  }
  // The row keeps the time of creation; the list adds the 600 s until the reply.
  // Nothing is frozen until a run freeze has answered.
  obj.unansweredFreezes = 1;
  obj.mayBeFrozen = false;
  rc = SaveToDB(obj, &obj.ownsRow);
  if (rc != 0) COMMLOG(LOG_ERROR, "Save monitor obj to database failed, iRet = %d", rc);
  COMMLOG(LOG_DEBUG, "Begin add monitor obj to list.");
  {
    CMutexLock lock(&m_lock);
    // A watch of the same identity takes the new times and state and keeps its own
    // template; the new one is released with obj.
    (void)AddMonitorObj(obj);
    COMMLOG(LOG_INFO, "Add monitor obj succ.");
  }
  COMMLOG(LOG_DEBUG, "Monitor freeze oper succ.");
}

void FTExceptionHandle::UpdateFreezeOper(CRequestMsg* request, CResponseMsg* response) {
  if (request == nullptr || response == nullptr) return;
  // Whatever happens here, the response goes out.
  try {
    if (IsFSRequest(*request) == 0) {
      UpdateSingleFreezeOper(*request, *response);
      return;
    }
    ForEachDiskBody(*request, [this, request, response] { UpdateSingleFreezeOper(*request, *response); });
  } catch (const std::exception& e) {
    COMMLOG(LOG_ERROR, "Update freeze oper failed, exception %s.", e.what());
  }
}

void FTExceptionHandle::UpdateSingleFreezeOper(CRequestMsg& request, CResponseMsg& response) {
  const bool freeze = IsFreezeRequest(request) != 0;
  if (!freeze && IsUnfreezeRequest(request) == 0) return;
  // A record of the request's identity (with a template of its own, released with it).
  MonitorObj probe;
  const int rc = CreateMonitorObj(request, probe);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Create montior obj failed, iRet = %d.", rc);
    return;
  }
  CMutexLock lock(&m_lock);
  MonitorObj* obj = FindMonitorObj(probe);
  if (obj == nullptr) {
    COMMLOG(LOG_INFO, "Monitor obj dosen't exist.");
    return;
  }
  COMMLOG(LOG_DEBUG, "Begin update freeze operation monitor obj.");
  // The whole 64-bit code counts.
  const int64_t code = response.m_errorCode;
  if (freeze && obj->unansweredFreezes > 0) --obj->unansweredFreezes;
  if (freeze && code == ERR_SYSTEM_BUSY) {
    // Refused (by the agent's bounds, or by its plug-in): it froze nothing.
    if (!obj->mayBeFrozen && obj->unansweredFreezes == 0) {
      COMMLOG(LOG_INFO, "A freeze of app type %d, instance name %s was not run (answered busy); nothing of it is "
              "frozen: its watch ends.", obj->appType, LogField(obj->instanceName).c_str());
      EndUnfrozenMonitorObj(*obj);
    } else if (obj->unansweredFreezes == 0) {
      // Frozen by an earlier freeze: watched from now on, as after a failure.
      obj->beginTime = m_clock->GetTimeSec();
      COMMLOG(LOG_INFO, "Update monitor obj freeze begin time to %llu.", Ull(obj->beginTime));
    }
  } else if (freeze && code != ERR_DB_AUTH_FAILED) {
    obj->mayBeFrozen = true;
    obj->beginTime = m_clock->GetTimeSec();
    COMMLOG(LOG_INFO, "Update monitor obj freeze begin time to %llu.", Ull(obj->beginTime));
  } else if (freeze) {
    COMMLOG(LOG_DEBUG, "User or password wrong, begin free monitor obj resource.");
    EndMonitorObj(*obj);
  } else if (code == 0 && obj->unansweredFreezes > 0) {
    // The thaw went before a freeze of it that came earlier: that freeze may
    // still freeze it, and is watched until its answer.
    obj->mayBeFrozen = false;
    COMMLOG(LOG_INFO, "A thaw of app type %d, instance name %s succeeded while %u freeze(s) of it sent before are "
            "unanswered: the watch stays for them.", obj->appType, LogField(obj->instanceName).c_str(),
            obj->unansweredFreezes);
  } else if (code == 0) {
    COMMLOG(LOG_DEBUG, "Begin free monitor obj resource.");
    EndMonitorObj(*obj);
  }
  COMMLOG(LOG_DEBUG, "Update freeze operation monitor obj succ.");
}
