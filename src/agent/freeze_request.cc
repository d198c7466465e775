// The request templates of the watches and the agent's own freeze-state queries
// and thaws built from them.
//
// A template's FastCGI record is the agent's own: no connection stands behind it,
// only its parameter list is filled, and it holds exactly the two database
// parameters in plain text for as long as the watch lives. Each internal request
// gets a copy of that record, so it stays readable by a worker and its plug-in
// whatever happens to the watch meanwhile; the copy is wiped and freed with the
// answer (FreeInternalPair).
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "agent/ftexceptionhandle.h"
#include "agent/task_pool.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/path.h"
#include "corvbase/sensitive_mask.h"
#include "corvguard/crypto_facade.h"
#include "include/corv_freeze_keys.h"
#include "include/corv_general.h"
#include "include/corv_rest.h"
#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

// Entries of a template's parameter list, the null entry included.
constexpr int kParamEntries = 3;

// "NAME=value" on the heap, built without a temporary copy of the value; null
// when memory runs out.
char* NewParamEntry(const std::string& name, const std::string& value) {
  const size_t length = name.size() + 1 + value.size();
  char* entry = new (std::nothrow) char[length + 1];
  if (entry == nullptr) return nullptr;
  std::memcpy(entry, name.data(), name.size());
  entry[name.size()] = '=';
  std::memcpy(entry + name.size() + 1, value.data(), value.size());
  entry[length] = '\0';
  return entry;
}

// Wipes and frees every text of a null-terminated parameter list, then the list.
void FreeParamList(char** env) {
  if (env == nullptr) return;
  for (char** p = env; *p != nullptr; ++p) {
    ClearString(*p, std::strlen(*p));
    delete[] *p;
  }
  delete[] env;
}

// A FastCGI record of the agent's own over env (taken over; freed when the record
// cannot be had). Null when memory runs out.
FCGX_Request* NewParamRecord(char** env) {
  FCGX_Request* record = new (std::nothrow) FCGX_Request();  // zeroed: no streams, no connection
  if (record == nullptr) {
    FreeParamList(env);
    return nullptr;
  }
  record->envp = env;
  return record;
}

// Wipes and frees a record made by NewParamRecord.
void FreeParamRecord(FCGX_Request*& record) {
  if (record == nullptr) return;
  FreeParamList(record->envp);
  delete record;
  record = nullptr;
}

// A record of the agent's own holding copies of every parameter of source; null
// when source has no parameter list or memory runs out.
FCGX_Request* CopyParamRecord(const FCGX_Request* source) {
  if (source == nullptr || source->envp == nullptr) return nullptr;
  size_t count = 0;
  while (source->envp[count] != nullptr) ++count;
  char** env = new (std::nothrow) char*[count + 1]();
  if (env == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = std::strlen(source->envp[i]);
    env[i] = new (std::nothrow) char[length + 1];
    if (env[i] == nullptr) {
      FreeParamList(env);
      return nullptr;
    }
    std::memcpy(env[i], source->envp[i], length + 1);
  }
  return NewParamRecord(env);
}

}  // namespace

std::string FTExceptionHandle::ServiceOf(const std::string& url) {
  CRequestURL path;
  path.SetProcURL(url);
  return path.GetServiceName();
}

// ---------------------------------------------------------------------------
// Templates

char** FTExceptionHandle::DuplicateHead(std::string user, std::string password) {
  COMMLOG(LOG_DEBUG, "Begin duplicate head.");
  char** env = new (std::nothrow) char*[kParamEntries]();
  if (env == nullptr) {
    COMMLOG(LOG_ERROR, "New env failed");
    ClearString(password);
    return nullptr;
  }
  env[0] = NewParamEntry(FCGI_PARAM_HTTP_DBUSERNAME, user);
  if (env[0] == nullptr) {
    COMMLOG(LOG_ERROR, "New env[0] failed");
    FreeParamList(env);
    ClearString(password);
    return nullptr;
  }
  env[1] = NewParamEntry(FCGI_PARAM_HTTP_DBPASSWORD, password);
  ClearString(password);
  if (env[1] == nullptr) {
    COMMLOG(LOG_ERROR, "New env[1] failed");
    FreeParamList(env);
    return nullptr;
  }
  env[2] = nullptr;
  COMMLOG(LOG_DEBUG, "Duplicate head succ.");
  return env;
}

int FTExceptionHandle::CreateReqMsg(MonitorObj& obj, const std::string& user, const std::string& password,
                                    const Json::Value& body) {
  COMMLOG(LOG_DEBUG, "Begin create request msg.");
  FreeReqMsg(obj);
  std::unique_ptr<CRequestMsg> msg(new (std::nothrow) CRequestMsg());
  if (!msg) {
    COMMLOG(LOG_ERROR, "New %s failed", "CRequestMsg");
    COMMLOG(LOG_ERROR, "Create request msg for monitor obj failed.");
    return ERR_INVALID_PARAM;
  }
  try {
    msg->SetMsgBody(body);
  } catch (const std::exception&) {
    COMMLOG(LOG_ERROR, "JsonData is invalid.");
    return ERR_INVALID_PARAM;
  }
  char** env = DuplicateHead(user, password);
  if (env == nullptr) return ERR_INVALID_PARAM;
  FCGX_Request* record = NewParamRecord(env);
  if (record == nullptr) {
    COMMLOG(LOG_ERROR, "New %s failed", "FCGX_Request");
    COMMLOG(LOG_ERROR, "New fcgx request failed.");
    return ERR_INVALID_PARAM;
  }
  msg->m_httpRequest.m_fcgxRequest = record;
  obj.reqMsg = msg.release();
  COMMLOG(LOG_DEBUG, "Create request msg succ.");
  return 0;
}

int FTExceptionHandle::CreateReqMsg(MonitorObj& obj, const std::string& encUser, const std::string& encPassword,
                                    const std::string& jsonText) {
  Json::Value body;
  if (CJsonUtils::ParseJson(jsonText, body) != 0) {
    // Stored bodies can carry credentials: the text is never logged as it stands,
    // and text that is not JSON cannot be masked.
    COMMLOG(LOG_ERROR, "JsonData is invalid, jsonValue %s.", kMaskedValue);
    return ERR_INVALID_PARAM;
  }
  std::string user;
  std::string password;
  DecryptStr(encUser, user);
  DecryptStr(encPassword, password);
  const int rc = CreateReqMsg(obj, user, password, body);
  if (rc != 0) COMMLOG(LOG_ERROR, "Create request message failed, iRet %d.", rc);
  ClearString(password);
  return rc;
}

void FTExceptionHandle::FreeReqMsg(CRequestMsg*& msg) {
  if (msg == nullptr) return;
  FreeParamRecord(msg->m_httpRequest.m_fcgxRequest);
  delete msg;
  msg = nullptr;
}

// ---------------------------------------------------------------------------
// Internal requests

int FTExceptionHandle::InitPushParam(MonitorObj& obj, std::string& query) {
  const std::string instance = CMpString::UrlEncode(obj.instanceName);
  const std::string db = CMpString::UrlEncode(obj.dbName);
  switch (obj.appType) {
    case APP_TYPE_FILESYSTEM:
      query = FREEZE_KEY_DISK_NAMES + "=" + instance;
      return 0;
    case APP_TYPE_HANA:
      query = FREEZE_KEY_INST_NUM + "=" + instance + "&" + FREEZE_KEY_DB_NAME + "=" + db;
      return 0;
    case APP_TYPE_THIRDPARTY:
      break;
    default:
      query = FREEZE_KEY_INST_NAME + "=" + instance + "&" + FREEZE_KEY_DB_NAME + "=" + db;
      return 0;
  }

  const Json::Value jv = (obj.reqMsg != nullptr) ? obj.reqMsg->GetMsgBody().GetJsonValueRef() : Json::Value();
  std::string statusScript;
  int rc = CJsonUtils::GetJsonString(jv, REST_PARAM_HOST_QUERY_SCRIPT_FILENAME, statusScript);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.",
            "CJsonUtils::GetJsonString(jv, REST_PARAM_HOST_QUERY_SCRIPT_FILENAME, strStatusScript)", rc);
    return rc;
  }
  std::string isUserDefined;
  rc = CJsonUtils::GetJsonString(jv, REST_ISUSERDEFINED_SCRIPT, isUserDefined);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.",
            "CJsonUtils::GetJsonString(jv, REST_ISUSERDEFINED_SCRIPT, isUserDefined)", rc);
    return rc;
  }
  std::string tempParm;
  rc = CJsonUtils::GetJsonKeyString(jv, REST_PARAM_HOST_QUERY_SCRIPT_PARAM, tempParm);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.",
            "CJsonUtils::GetJsonKeyString(jv, REST_PARAM_HOST_QUERY_SCRIPT_PARAM, tempParm)", rc);
    return rc;
  }
  const std::string scriptParam = isUserDefined + CHAR_COLON + tempParm;

  // The status script is looked for only inside its folder: a name that could lead
  // elsewhere names no script.
  std::string path;
  if (IsPlainFileName(statusScript) != 0) {
    path = CPath::GetInstance().GetThirdPartyFilePath(statusScript, isUserDefined);
  }
  if (!path.empty() && CMpFile::FileExist(path) != 0) {
    query = REST_PARAM_HOST_QUERY_SCRIPT_FILENAME + "=" + CMpString::UrlEncode(statusScript) + "&" +
            REST_PARAM_HOST_QUERY_SCRIPT_PARAM + "=" + CMpString::UrlEncode(scriptParam);
    return 0;
  }

  // The watch cannot be asked about any more: it ends here, row and record (obj
  // refers to the listed record, which is gone afterwards).
  // The name comes from the freeze request: shown escaped, and bounded at the
  // length of a path so that the folder looked in still shows.
  const std::string shown = LogField(path.empty() ? statusScript : path, PATH_MAX);
  EndMonitorObj(obj);
  COMMLOG(LOG_INFO, "QueryStatus file %s is not exists, delete monitor obj.", shown.c_str());
  return ERR_FILE_NOT_EXIST;
}

int FTExceptionHandle::NewInternalPair(MonitorObj& obj, const std::string& url, const std::string& method,
                                       const char* noRequestText, const char* noResponseText, MsgPair& pair) {
  std::unique_ptr<CRequestMsg> request(new (std::nothrow) CRequestMsg());
  if (!request) {
    COMMLOG(LOG_ERROR, "New %s failed", "CRequestMsg");
    COMMLOG(LOG_ERROR, "%s", noRequestText);
    return -1;
  }
  std::unique_ptr<CResponseMsg> response(new (std::nothrow) CResponseMsg());
  if (!response) {
    COMMLOG(LOG_ERROR, "New %s failed", "CResponseMsg");
    COMMLOG(LOG_ERROR, "%s", noResponseText);
    return -1;
  }
  if (obj.reqMsg == nullptr) {
    COMMLOG(LOG_ERROR, "Monitor obj has no request template.");
    return -1;
  }
  *request = *obj.reqMsg;
  // The request's own copy of the parameters, in place of the template's record.
  request->m_httpRequest.m_fcgxRequest = CopyParamRecord(obj.reqMsg->m_httpRequest.m_fcgxRequest);
  if (request->m_httpRequest.m_fcgxRequest == nullptr) {
    COMMLOG(LOG_ERROR, "New %s failed", "FCGX_Request");
    return -1;
  }
  request->m_requestURL.SetProcURL(url);
  request->m_httpRequest.SetMethod(method);
  pair.pReqMsg = request.release();
  pair.pRspMsg = response.release();
  return 0;
}

int FTExceptionHandle::CheckInternalPush(MonitorObj& obj, const std::string& url, const char* noUrlText,
                                         const std::vector<CInternalBound::Call>* waiting) {
  if (url.empty()) {
    COMMLOG(LOG_ERROR, "%s", noUrlText);
    return -1;
  }
  return JudgeInternalPush(obj, url, waiting) == CInternalBound::kGo ? 0 : kFreezePushWaits;
}

// ---------------------------------------------------------------------------
// The bound of internal requests

void FTExceptionHandle::BoundWorkers(int workers) { m_bound.SetWorkers(workers, TaskPool::GetStandInLimit(workers)); }

void FTExceptionHandle::SetWorkerCount(int workers) {
  CMutexLock lock(&m_lock);
  BoundWorkers(workers);
  if (!m_bound.IsBounded()) {
    COMMLOG(LOG_INFO, "Internal requests of the freeze monitor: no bound (%d workers).", workers);
    return;
  }
  // With few workers the ceiling is below the service limit: one service may
  // then have all of the monitor's places.
  const std::string ofOneService = m_bound.GetServiceLimit() < m_bound.GetCeiling()
                                       ? ", " + std::to_string(m_bound.GetServiceLimit()) + " of one service"
                                       : ", of any one service";
  COMMLOG(LOG_INFO, "Internal requests of the freeze monitor: at most %d of the %d workers at once%s; a request "
          "unanswered in its plug-in for %llu s hangs and no longer counts: its worker gets a stand-in thread (%d at "
          "most; past them a hung request keeps its worker and counts); a call that hangs or has never answered has "
          "%d requests out, then one more each minute while all it has out hang, up to %d of one service and %d of "
          "all services, until it answers; one request at a time in the shadow-copy worker.",
          m_bound.GetCeiling(), workers, ofOneService.c_str(), static_cast<unsigned long long>(m_bound.GetHungSec()),
          TaskPool::GetStandInLimit(workers), CInternalBound::kProbes, m_bound.GetServiceProbeLimit(),
          m_bound.GetProbeLimit());
}

int FTExceptionHandle::GetOutstandingCount(const std::string& url) const {
  return m_bound.GetOutstanding(ServiceOf(url));
}

CInternalBound::Call FTExceptionHandle::InternalCallOf(const MonitorObj& obj, const std::string& url) {
  // The identity as the list compares it (texts up to their first zero byte), each
  // text after its length, so that no two identities give one key.
  const std::string instance = obj.instanceName.c_str();
  const std::string db = obj.dbName.c_str();
  return CInternalBound::Call{ServiceOf(url), url,
                              std::to_string(obj.appType) + ":" + std::to_string(instance.size()) + ":" + instance +
                                  std::to_string(db.size()) + ":" + db,
                              IsShadowCopyURL(url)};
}

CInternalBound::Verdict FTExceptionHandle::JudgeInternalPush(MonitorObj& obj, const std::string& url,
                                                             const std::vector<CInternalBound::Call>* waiting) {
  RefreshBound();
  const CInternalBound::Call call = InternalCallOf(obj, url);
  const uint64_t now = m_clock->GetTimeSec();
  const CInternalBound::Verdict verdict =
      waiting != nullptr ? m_bound.Judge(call, *waiting, now) : m_bound.Judge(call, GetWaitingCalls(now), now);
  // A waiting request is tried after every visit: its line is written when it
  // starts to wait and when the reason changes, not at every try.
  const CInternalBound::Verdict logged = obj.waitLogged;
  obj.waitLogged = verdict;
  if (verdict == CInternalBound::kGo || verdict == logged) return verdict;
  COMMLOG(LOG_INFO, "Internal requests in the workers: %d of service %s, %d in all. PushReq waits: %s.",
          m_bound.GetLive(call.service), call.service.c_str(), m_bound.GetLive(), CInternalBound::Describe(verdict));
  return verdict;
}

std::vector<CInternalBound::Call> FTExceptionHandle::GetWaitingCalls(uint64_t now,
                                                                    std::vector<uint64_t>* listingNos) {
  std::vector<CInternalBound::Call> waiting;
  for (const MonitorObj& obj : m_monitorObjs) {
    const bool thaw = obj.status == kWatchStatusThawWaiting;
    const bool query = obj.status == kWatchStatusQueryWaiting && obj.AgeAt(now) < kFreezeGiveUpAge;
    if (!thaw && !query) continue;
    waiting.push_back(InternalCallOf(obj, thaw ? GetUnfreezeURL(obj.appType) : GetQueryStatusURL(obj.appType)));
    if (listingNos != nullptr) listingNos->push_back(obj.listingNo);
  }
  // The thaws that the answers taken back ask for, due at the next pass.
  for (const TakenAnswer& taken : m_takenAnswers) {
    if (taken.asksThaw) waiting.push_back(taken.thaw);
  }
  return waiting;
}

void FTExceptionHandle::PushInternalPair(const MonitorObj& obj, const std::string& url, const MsgPair& pair) {
  // The pair belongs to the queue once pushed: it is only remembered, never read.
  m_bound.Pushed(pair.pReqMsg, InternalCallOf(obj, url), m_clock->GetTimeSec());
  m_channel->PushRequest(pair);
}

int FTExceptionHandle::GetWaitingWatchCount(const std::string& service, uint64_t now) const {
  int count = 0;
  for (const MonitorObj& obj : m_monitorObjs) {
    if (obj.status == kWatchStatusWatched && !obj.IsDueAt(now)) continue;
    if (ServiceOf(GetQueryStatusURL(obj.appType)) == service) ++count;
  }
  return count;
}

std::string FTExceptionHandle::DescribeOverdue(const CInternalBound::Overdue& o, uint64_t now) const {
  std::string text = std::to_string(o.out) + " out";
  const bool holding = o.hung > o.standIns;
  if (o.hung > 0 && !holding) {
    text += ", " + std::to_string(o.hung) + " hung, each on a thread of its own: it costs no worker";
  } else if (holding) {
    text += ", " + std::to_string(o.hung) + " hung, " + std::to_string(o.hung - o.standIns) +
            " of them still holding a worker: the task pool has no thread left to stand in; they count under the "
            "monitor's half of the workers, " + std::to_string(m_bound.GetServiceLimit()) + " at most of one service";
  }
  if (o.queued > 0) {
    text += ", " + std::to_string(o.queued) +
            (o.shadowQueued == o.queued ? " waiting in the shadow-copy worker's queue" : " waiting in a worker's queue") +
            " behind another call, in no plug-in yet";
  }
  if (o.unplaced > 0) text += ", " + std::to_string(o.unplaced) + " not handed to a worker yet";
  if (o.started > 0) {
    text += ", " + std::to_string(o.started) + " in the shadow-copy worker's plug-in after waiting in its queue, " +
            "given a stand-in by that worker once it has been there " + std::to_string(m_bound.GetHungSec()) + " s";
  }
  text += ")";
  const std::string waiting = std::to_string(GetWaitingWatchCount(o.service, now));
  if (o.probesUsed) {
    text += "; it has not answered since they hung, and they are the most a service that does not answer may have "
            "out (" + std::to_string(m_bound.GetServiceProbeLimit()) + " of one service, " +
            std::to_string(m_bound.GetProbeLimit()) + " of all): its " + waiting +
            " watches wait until one of them returns";
  } else {
    text += "; " + waiting + " of its watches wait";
  }
  text += holding ? ", the other services' watches go on in the places left." : ", the other services' watches go on.";
  return text;
}

void FTExceptionHandle::ReportOverdueServices() {
  // Judged on what is out now: an answer that has come back no longer counts.
  RefreshBound();
  const uint64_t now = m_clock->GetTimeSec();
  const std::vector<CInternalBound::Overdue> overdue = m_bound.GetOverdue(now);
  auto isOverdue = [&](const std::string& service) {
    return std::any_of(overdue.begin(), overdue.end(),
                       [&](const CInternalBound::Overdue& o) { return o.service == service; });
  };
  for (auto it = m_overdueServices.begin(); it != m_overdueServices.end();) {
    if (isOverdue(it->first)) {
      ++it;
      continue;
    }
    COMMLOG(LOG_WARN, "Service %s answers the monitor's requests again.", it->first.c_str());
    it = m_overdueServices.erase(it);
  }
  for (const CInternalBound::Overdue& o : overdue) {
    // Logged once, and again only when where its requests are, or what they cost,
    // changes (not their numbers).
    const std::string kind = std::string(o.hung > 0 && o.hung == o.standIns ? "t" : "") +
                             (o.hung > o.standIns ? "w" : "") + (o.queued > 0 ? "q" : "") +
                             (o.unplaced > 0 ? "u" : "") + (o.started > 0 ? "s" : "") + (o.probesUsed ? "p" : "");
    auto logged = m_overdueServices.find(o.service);
    if (logged != m_overdueServices.end() && logged->second == kind) continue;
    m_overdueServices[o.service] = kind;
    COMMLOG(LOG_ERROR, "Service %s has left a request of the monitor unanswered for %llu s (%s", o.service.c_str(),
            static_cast<unsigned long long>(o.oldestAge), DescribeOverdue(o, now).c_str());
  }
}

void FTExceptionHandle::RefreshBound() {
  TakeArrivedAnswers();
  const uint64_t now = m_clock->GetTimeSec();
  for (const void* request : m_bound.GetHungWithoutStandIn(now)) {
    m_bound.Located(request, m_channel->StandInFor(static_cast<const CRequestMsg*>(request)), now);
  }
}

void FTExceptionHandle::TakeArrivedAnswers() {
  MsgPair pair;
  while (m_channel->PopInternalResponse(pair) == 0) {
    m_bound.Answered(pair.pReqMsg);
    TakenAnswer taken{pair, false, CInternalBound::Call()};
    // A watch answered still frozen will ask for its thaw at the next pass: its
    // place is kept from now on.
    int32_t state = -1;
    MonitorObj* obj = nullptr;
    if (pair.pReqMsg != nullptr && pair.pRspMsg != nullptr && IsQueryStatusRequest(*pair.pReqMsg) != 0 &&
        pair.pRspMsg->m_errorCode == 0 &&
        CJsonUtils::GetJsonInt32(pair.pRspMsg->m_msgJsonData, FREEZE_KEY_STATE, state) == 0 && state == 0 &&
        FindAnsweredMonitorObj(*pair.pReqMsg, nullptr, nullptr, obj) == 0 && obj != nullptr) {
      taken.asksThaw = true;
      taken.thaw = InternalCallOf(*obj, GetUnfreezeURL(obj->appType));
    }
    m_takenAnswers.push_back(taken);
    pair = MsgPair();
  }
}

int FTExceptionHandle::PushQueryStatusReq(MonitorObj& obj, const std::vector<CInternalBound::Call>* waiting) {
  const std::string url = GetQueryStatusURL(obj.appType);
  int rc = CheckInternalPush(obj, url, "Get query status url failed.", waiting);
  if (rc != 0) return rc;  // kFreezePushWaits among them
  std::string query;
  rc = InitPushParam(obj, query);
  if (rc != 0) return rc;
  const int appType = obj.appType;
  MsgPair pair;
  rc = NewInternalPair(obj, url, REST_METHOD_GET, "New CRequestMsg failed", "New CResponseMsg failed", pair);
  if (rc != 0) return rc;
  // Applications are asked without parameters.
  if (appType != APP_TYPE_APP) pair.pReqMsg->m_requestURL.SetQueryParam(query, 0);
  PushInternalPair(obj, url, pair);
  COMMLOG(LOG_INFO, "Push query status request succ, url %s.", url.c_str());
  return 0;
}

int FTExceptionHandle::PushUnFreezeReq(MonitorObj& obj, const std::vector<CInternalBound::Call>* waiting) {
  const std::string url = GetUnfreezeURL(obj.appType);
  int rc = CheckInternalPush(obj, url, "Get unfreeze url failed.", waiting);
  if (rc != 0) return rc;
  MsgPair pair;
  rc = NewInternalPair(obj, url, REST_METHOD_PUT, "pObj is NULL.", "New response msg failed.", pair);
  if (rc != 0) return rc;
  PushInternalPair(obj, url, pair);
  COMMLOG(LOG_INFO, "Push unfreeze request succ, url %s.", url.c_str());
  return 0;
}

void FTExceptionHandle::FreeInternalPair(MsgPair& pair) {
  FreeReqMsg(pair.pReqMsg);
  delete pair.pRspMsg;
  pair.pRspMsg = nullptr;
}
