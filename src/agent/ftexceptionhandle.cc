// Watch records, the application table and the list operations of the freeze
// supervision.
#include "agent/ftexceptionhandle.h"

#include <cstring>
#include <exception>
#include <utility>

#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "include/corv_freeze_keys.h"
#include "include/corv_general.h"
#include "include/corv_rest.h"
#include "message/rest/request_msg.h"

namespace {

// How the identity of a request is read.
enum FreezeKind { kKindDB, kKindVSS, kKindFS, kKindThirdParty, kKindApp, kKindNone };

// One row of the application table: the paths of one app type.
struct AppPaths {
  int appType;
  FreezeKind kind;
  std::string freeze;
  std::vector<std::string> thaws;  // the client thaws the reply hook recognises
  std::string agentThaw;           // the agent's own thaw
  std::string freezeState;
};

// Whether the dispatcher sends the agent's own thaw of a row to the shadow-copy
// worker: those of SQL Server, Exchange, file systems and applications (the
// freeze-state queries go to the ordinary workers).
bool ThawsOnShadowCopyWorker(const AppPaths& row) {
  // Decided by kind alone: every VSS, FS or App row qualifies, and a DB or third-party row never
  // does.
  return row.kind == kKindVSS || row.kind == kKindFS || row.kind == kKindApp;
}

// Built on the first call as a function-local static and never changed afterwards. Row order
// matters, because KindOf and the path scans stop at the first row that matches.
const std::vector<AppPaths>& AppTable() {
  static const std::vector<AppPaths> table = {
      {APP_TYPE_DB2, kKindDB, REST_PATH_DB2_DATABASES_ACTION_FREEZE, {REST_PATH_DB2_DATABASES_ACTION_UNFREEZE},
       REST_PATH_DB2_DATABASES_ACTION_UNFREEZE, REST_PATH_DB2_DATABASES_FREEZESTATE},
      {APP_TYPE_ORACLE, kKindDB, REST_PATH_ORACLE_DATABASES_ACTION_FREEZE, {REST_PATH_ORACLE_DATABASES_ACTION_UNFREEZE},
       REST_PATH_ORACLE_DATABASES_ACTION_UNFREEZE, REST_PATH_ORACLE_DATABASES_FREEZESTATE},
      {APP_TYPE_SQLSERVER, kKindVSS, REST_PATH_SQLSERVER_DATABASES_ACTION_FREEZE,
       {REST_PATH_SQLSERVER_DATABASES_ACTION_UNFREEZE}, REST_PATH_SQLSERVER_DATABASES_ACTION_UNFREEZE,
       REST_PATH_SQLSERVER_DATABASES_FREEZESTATE},
      {APP_TYPE_EXCHANGE, kKindVSS, REST_PATH_EXCHANGE_DATABASES_ACTION_FREEZE,
       {REST_PATH_EXCHANGE_DATABASES_ACTION_UNFREEZE}, REST_PATH_EXCHANGE_DATABASES_ACTION_UNFREEZE,
       REST_PATH_EXCHANGE_DATABASES_FREEZESTATE},
      {APP_TYPE_FILESYSTEM, kKindFS, REST_PATH_DEVICE_FILESYSTEMS_ACTION_FREEZE,
       {REST_PATH_DEVICE_FILESYSTEMS_ACTION_UNFREEZE}, REST_PATH_DEVICE_FILESYSTEMS_ACTION_UNFREEZE,
       REST_PATH_DEVICE_FILESYSTEMS_FREEZESTATE},
      {APP_TYPE_THIRDPARTY, kKindThirdParty, REST_PATH_HOST_THIRDPARTY_ACTION_FREEZE,
       {REST_PATH_HOST_THIRDPARTY_ACTION_UNFREEZE}, REST_PATH_HOST_THIRDPARTY_ACTION_UNFREEZE,
       REST_PATH_HOST_THIRDPARTY_FREEZESTATE},
      {APP_TYPE_APP, kKindApp, REST_PATH_APP_ACTION_FREEZE, {REST_PATH_APP_ACTION_UNFREEZE, REST_PATH_APP_ACTION_UNFREEZEEX},
       REST_PATH_APP_ACTION_UNFREEZEEX, REST_PATH_APP_FREEZESTATE},
      {APP_TYPE_SYBASE, kKindDB, REST_PATH_SYBASE_DATABASES_ACTION_FREEZE, {REST_PATH_SYBASE_DATABASES_ACTION_UNFREEZE},
       REST_PATH_SYBASE_DATABASES_ACTION_UNFREEZE, REST_PATH_SYBASE_DATABASES_FREEZESTATE},
      {APP_TYPE_HANA, kKindDB, REST_PATH_HANA_DATABASES_ACTION_FREEZE, {REST_PATH_HANA_DATABASES_ACTION_UNFREEZE},
       REST_PATH_HANA_DATABASES_ACTION_UNFREEZE, REST_PATH_HANA_DATABASES_FREEZESTATE},
  };
  return table;
}

// True when url equals any of the row's client thaw paths. For the APP row both UNFREEZE and
// UNFREEZEEX are recognised, while the agent itself sends only UNFREEZEEX.
bool IsThaw(const AppPaths& row, const std::string& url) {
  for (const std::string& t : row.thaws) {
    if (t == url) return true;
  }
  return false;
}

// The kind of a freeze, thaw or freeze-state path; kKindNone for any other path.
FreezeKind KindOf(const CRequestMsg& request) {
  const std::string& url = request.m_requestURL.m_procURL;
  for (const AppPaths& row : AppTable()) {
    // The first matching row wins. A path equal to a row's freeze path, its freeze-state path or
    // any of its thaws gives that row's kind; for example, the Oracle thaw path yields kKindDB.
    if (row.freeze == url || row.freezeState == url || IsThaw(row, url)) return row.kind;
  }
  // Callers treat kKindNone as an unsupported path and return -1.
  return kKindNone;
}

const Json::Value& BodyOf(const CRequestMsg& request) { return request.GetMsgBody().GetJsonValueRef(); }

// The instance of a database body: "instName", else "instNum". 0, or the code of
// the "instName" read when neither can be read.
int ReadDbInstance(const Json::Value& body, std::string& name) {
  std::string instName;
  std::string instNum;
  // Both keys are read before one is chosen. The result fails only when both reads fail, and then
  // rcName is returned, so the error code is that of the instName read.
  const int rcName = CJsonUtils::GetJsonString(body, FREEZE_KEY_INST_NAME, instName);
  const int rcNum = CJsonUtils::GetJsonString(body, FREEZE_KEY_INST_NUM, instNum);
  if (rcName != 0 && rcNum != 0) return rcName;
  // instName wins when both are present: instName "A" with instNum "00" gives "A". On failure,
  // name is left untouched.
  name = (rcName == 0) ? instName : instNum;
  return 0;
}

// The disks of a file-system body, each followed by ":", joined. 0 or the read's code.
int ReadDiskInstance(const Json::Value& body, std::string& name) {
  std::vector<std::string> disks;
  // A missing or non-array member fails here and leaves name unchanged.
  const int rc = CJsonUtils::GetJsonArrayString(body, FREEZE_KEY_DISK_NAMES, disks);
  if (rc != 0) return rc;
  std::string joined;
  // Each disk is followed by the colon, so disks d1 and d2 give "d1:d2:". An empty array gives an
  // empty name with result 0.
  for (const std::string& d : disks) joined += d + CHAR_COLON;
  // The swap hands over the built text without copying it, and name's old content ends in the
  // discarded local.
  name.swap(joined);
  return 0;
}

// C-string comparison: the texts up to their first zero byte.
bool SameText(const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) == 0; }

bool SameIdentity(int appType, const std::string& instanceName, const std::string& dbName, const MonitorObj& obj) {
  // strcmp stops at the first zero byte, so two names that differ only after an embedded zero
  // count as the same identity.
  return obj.appType == appType && SameText(obj.instanceName, instanceName) && SameText(obj.dbName, dbName);
}

}  // namespace

// The process-wide object. Its default constructor takes the system clock and the agent channel,
// and fills the path maps from AppTable.
FTExceptionHandle g_ftExceptionHandle;

// ---------------------------------------------------------------------------
// MonitorObj

MonitorObj::~MonitorObj() { FTExceptionHandle::FreeReqMsg(reqMsg); }

// Takes over the template pointer; every other field is copied or moved.
MonitorObj::MonitorObj(MonitorObj&& other) noexcept
    : reqMsg(other.reqMsg),
      status(other.status),
      beginTime(other.beginTime),
      instanceName(std::move(other.instanceName)),
      dbName(std::move(other.dbName)),
      appType(other.appType),
      loopTime(other.loopTime),
      listingNo(other.listingNo),
      waitLogged(other.waitLogged),
      unansweredFreezes(other.unansweredFreezes),
      mayBeFrozen(other.mayBeFrozen),
      ownsRow(other.ownsRow) {
  // Clearing the source's pointer stops its destructor from releasing the template that this
  // record now owns.
  other.reqMsg = nullptr;
}

MonitorObj& MonitorObj::operator=(MonitorObj&& other) noexcept {
  if (this != &other) {
    // The template this record held is released first, since the incoming one replaces it. The
    // self-check above stops a self-move from freeing the template it would keep.
    FTExceptionHandle::FreeReqMsg(reqMsg);
    reqMsg = other.reqMsg;
    other.reqMsg = nullptr;
    status = other.status;
    beginTime = other.beginTime;
    instanceName = std::move(other.instanceName);
    dbName = std::move(other.dbName);
    appType = other.appType;
    loopTime = other.loopTime;
    listingNo = other.listingNo;
    waitLogged = other.waitLogged;
    unansweredFreezes = other.unansweredFreezes;
    mayBeFrozen = other.mayBeFrozen;
    ownsRow = other.ownsRow;
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Life

FTExceptionHandle::FTExceptionHandle() : FTExceptionHandle(nullptr, nullptr) {}

// Null seams fall back to the process defaults, so a test can pass its own clock and channel while
// the global object uses the real ones.
FTExceptionHandle::FTExceptionHandle(IFreezeClock* clock, IFreezeChannel* channel)
    : m_index(0),
      m_threadState(0),
      m_stop(0),
      m_clock(clock != nullptr ? clock : GetSystemFreezeClock()),
      m_channel(channel != nullptr ? channel : GetAgentFreezeChannel()),
      m_lastListingNo(0),
      m_pauseMs(kFreezeMonitorPauseMs),
      m_bound(GetHungCallSec()) {
  // Zero bytes mark that no monitor thread has been started yet.
  std::memset(&m_thread, 0, sizeof(m_thread));
  // Both maps are keyed by app type and hold one entry per table row. These two loops are their
  // only writers, which is why the lookups take no lock.
  for (const AppPaths& row : AppTable()) m_queryStatusURLs[row.appType] = row.freezeState;
  for (const AppPaths& row : AppTable()) m_unfreezeURLs[row.appType] = row.agentThaw;
  // The bound starts from the task pool's default worker count until SetWorkerCount gives the real
  // one.
  BoundWorkers(kFreezeDefaultWorkerCount);
}

FTExceptionHandle::~FTExceptionHandle() {
  // The agent's own object is never destroyed while its monitor runs (the process
  // ends with _exit); an object of a test's own stops its monitor first.
  StopMonitorThread();
  // The lock is taken because the records and the taken answers are guarded by m_lock. The monitor
  // has already been stopped, so it cannot be holding the lock.
  CMutexLock lock(&m_lock);
  m_monitorObjs.clear();  // each record releases its template
  // Taken answers own their request and response pair, which no record owns, so each is released
  // here on its own.
  for (TakenAnswer& taken : m_takenAnswers) FreeInternalPair(taken.pair);
}

// ---------------------------------------------------------------------------
// Creators

int FTExceptionHandle::CreateMonitorObj(CRequestMsg& request, MonitorObj& obj) {
  // The kind comes from the exact request path, so only a freeze, thaw or freeze-state path of a
  // table row reaches a creator.
  switch (KindOf(request)) {
    case kKindDB:
      return CreateDBMonitorObj(request, obj);
    case kKindVSS:
      return CreateVSSMonitorObj(request, obj);
    case kKindFS:
      return CreateFSMonitorObj(request, obj);
    case kKindThirdParty:
      return CreateThirdPartyMonitorObj(request, obj);
    case kKindApp:
      return CreateAppMonitorObj(request, obj);
    case kKindNone:
      break;
  }
  COMMLOG(LOG_ERROR, "Unsupported monitor obj, url %s.", LogField(request.m_requestURL.m_procURL).c_str());
  // On this path obj is left untouched.
  return -1;
}

int FTExceptionHandle::CreateDBMonitorObj(CRequestMsg& request, MonitorObj& obj) {
  COMMLOG(LOG_DEBUG, "Begin create db monitor obj.");
  const Json::Value& body = BodyOf(request);
  // Reads instName, else instNum, straight into the record. A failure returns before any template
  // is built.
  int rc = ReadDbInstance(body, obj.instanceName);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Get json string value failed, key1(%s) for sap hana, key2(%s) for other database.",
            FREEZE_KEY_INST_NUM.c_str(), FREEZE_KEY_INST_NAME.c_str());
    return rc;
  }
  // dbName has no fallback. A body without it fails even though the instance was read, leaving
  // instanceName set but no template.
  rc = CJsonUtils::GetJsonString(body, FREEZE_KEY_DB_NAME, obj.dbName);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Get json string value failed, key %s.", FREEZE_KEY_DB_NAME.c_str());
    return rc;
  }
  // Without a usable integer under FREEZE_KEY_LOOP_TIME, the time-out is 60 s.
  rc = InitMonitorObj(obj, request, FREEZE_KEY_LOOP_TIME);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Init db2 or oracle monitor obj failed, iRet = %d", rc);
    return rc;
  }
  COMMLOG(LOG_DEBUG, "Create db monitor obj succ.");
  return 0;
}

int FTExceptionHandle::CreateVSSMonitorObj(CRequestMsg& request, MonitorObj& obj) {
  // Every shadow-copy watch of one app type gets these fixed names, so all its freezes share one
  // watch. The real database names are read from the template only for the alarm text
  // (GetDBNameFromObj).
  obj.instanceName = FREEZE_KEY_VSS_INST_NAME;
  obj.dbName = FREEZE_KEY_VSS_DB_NAME;
  COMMLOG(LOG_DEBUG, "Begin create vss monitor obj.");
  int rc = InitMonitorObj(obj, request, FREEZE_KEY_LOOP_TIME);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Init vss monitor obj failed, iRet = %d", rc);
    return rc;
  }
  COMMLOG(LOG_DEBUG, "Create vss monitor obj succ.");
  return 0;
}

int FTExceptionHandle::CreateFSMonitorObj(CRequestMsg& request, MonitorObj& obj) {
  COMMLOG(LOG_DEBUG, "Begin create file system monitor obj.");
  // The joined disk names become the instance name. MonitorFreezeOper runs this once per disk with
  // a one-disk body, so disk d gives "d:".
  int rc = ReadDiskInstance(BodyOf(request), obj.instanceName);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Get json array value failed, key %s.", FREEZE_KEY_DISK_NAMES.c_str());
    return rc;
  }
  // File-system watches share one fixed dbName, so the disk text alone tells them apart.
  obj.dbName = FREEZE_KEY_FILE_DB_NAME;
  rc = InitMonitorObj(obj, request, FREEZE_KEY_LOOP_TIME);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Init file system monitor obj failed, iRet = %d", rc);
    return rc;
  }
  COMMLOG(LOG_DEBUG, "Create file system monitor obj succ.");
  return 0;
}

int FTExceptionHandle::CreateThirdPartyMonitorObj(CRequestMsg& request, MonitorObj& obj) {
  const Json::Value& body = BodyOf(request);
  std::string script;
  // The script file name is required and becomes the instance name.
  int rc = CJsonUtils::GetJsonString(body, REST_PARAM_HOST_FREEZE_SCRIPT_FILENAME, script);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Get json string value failed, key %s.", REST_PARAM_HOST_FREEZE_SCRIPT_FILENAME.c_str());
    return rc;
  }
  std::string param;
  rc = CJsonUtils::GetJsonKeyString(body, REST_PARAM_HOST_FREEZE_SCRIPT_PARAM, param);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.",
            "CJsonUtils::GetJsonKeyString(pReqMsg.GetMsgBody().GetJsonValueRef(), "
            "REST_PARAM_HOST_FREEZE_SCRIPT_PARAM, strParam)",
            rc);
    return rc;
  }
  // The script parameter becomes dbName, so two watches of one script with different parameters
  // are distinct watches.
  obj.instanceName = script;
  obj.dbName = param;
  COMMLOG(LOG_DEBUG, "Begin create third-party monitor obj.");
  // Third-party bodies carry their time-out under the freeze-timeout key, not the loop-time key.
  rc = InitMonitorObj(obj, request, REST_PARAM_HOST_FREEZE_TIMEOUT);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Init thirdparty monitor obj failed, iRet = %d", rc);
    return rc;
  }
  COMMLOG(LOG_DEBUG, "Create thirdparty monitor obj succ.");
  return 0;
}

int FTExceptionHandle::CreateAppMonitorObj(CRequestMsg& request, MonitorObj& obj) {
  obj.instanceName = FREEZE_KEY_APP_INST_NAME;
  obj.dbName = FREEZE_KEY_APP_DB_NAME;
  COMMLOG(LOG_DEBUG, "Begin create app monitor obj.");
  int rc = InitMonitorObj(obj, request, FREEZE_KEY_LOOP_TIME);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Init app monitor obj failed, iRet = %d", rc);
    return rc;
  }
  COMMLOG(LOG_DEBUG, "Create app monitor obj succ.");
  return 0;
}

uint32_t FTExceptionHandle::ReadLoopTime(const Json::Value& body, const std::string& key) {
  int32_t value = 0;
  // A missing or non-integer member yields the 60 s default instead of an error, so a body without
  // a time-out still creates a watch. For example, -1 becomes 4294967295 s.
  if (CJsonUtils::GetJsonInt32(body, key, value) != 0) return kFreezeDefaultLoopTime;
  // A negative time-out keeps its bits: the monitor then sees a very long one.
  return static_cast<uint32_t>(value);
}

int FTExceptionHandle::InitMonitorObj(MonitorObj& obj, CRequestMsg& request, const std::string& timeoutKey) {
  COMMLOG(LOG_DEBUG, "Begin init monitor obj.");
  // The app type comes from the words in the path, separately from the kind that chose the
  // creator.
  obj.appType = GetAppType(request);
  // The begin time is now. AddMonitorObj later adds kFreezeAnswerGrace, so a record created at
  // 1000 is listed with 1600 and cannot fall due before then.
  obj.beginTime = m_clock->GetTimeSec();
  obj.status = kWatchStatusWatched;
  obj.loopTime = ReadLoopTime(BodyOf(request), timeoutKey);
  // The credentials come from the HTTP headers, not the body, and CreateReqMsg puts them into the
  // template's own record.
  const std::string user = request.GetHttpRequest().GetHead(FCGI_PARAM_HTTP_DBUSERNAME);
  std::string password = request.GetHttpRequest().GetHead(FCGI_PARAM_HTTP_DBPASSWORD);
  const int rc = CreateReqMsg(obj, user, password, BodyOf(request));
  // The local copy of the password is wiped as soon as CreateReqMsg returns, on success and on
  // failure alike.
  ClearString(password);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Create request msg for new monitor obj failed.");
    return rc;
  }
  COMMLOG(LOG_DEBUG, "Init monitor obj succ.");
  return 0;
}

// ---------------------------------------------------------------------------
// Identity

int FTExceptionHandle::GetAppType(const CRequestMsg& request) const {
  // Order matters here: the first word of this array that occurs anywhere in the path decides the
  // type.
  static const struct {
    const std::string* word;
    int appType;
  } kWords[] = {
      {&FREEZE_APP_KIND_ORACLE, APP_TYPE_ORACLE},         {&FREEZE_APP_KIND_DB2, APP_TYPE_DB2},
      {&FREEZE_APP_KIND_SQL, APP_TYPE_SQLSERVER},         {&FREEZE_APP_KIND_EXCHANGE, APP_TYPE_EXCHANGE},
      {&FREEZE_APP_KIND_FILESYSTEMS, APP_TYPE_FILESYSTEM}, {&FREEZE_APP_KIND_THIRDPARTY, APP_TYPE_THIRDPARTY},
      {&FREEZE_APP_KIND_APP, APP_TYPE_APP},               {&FREEZE_APP_KIND_SYBASE, APP_TYPE_SYBASE},
      {&FREEZE_APP_KIND_HANA, APP_TYPE_HANA},
  };
  const std::string& url = request.m_requestURL.m_procURL;
  for (const auto& w : kWords) {
    // This is a substring search, not an exact match, so a freeze, thaw or freeze-state path that
    // contains the word maps to the type.
    if (url.find(*w.word) != std::string::npos) return w.appType;
  }
  return APP_TYPE_NONE;
}

// Follows the creators' identity rules, so a thaw or freeze-state request yields the same names
// its watch was created with and FindMonitorObj can match them.
int FTExceptionHandle::GetRequestInstanceName(const CRequestMsg& request, std::string& name) {
  switch (KindOf(request)) {
    case kKindDB:
      return GetRequestInstanceNameDB(request, name);
    case kKindVSS:
      name = FREEZE_KEY_VSS_INST_NAME;
      return 0;
    case kKindFS:
      return GetRequestInstanceNameFS(request, name);
    case kKindThirdParty: {
      int rc = CJsonUtils::GetJsonString(BodyOf(request), REST_PARAM_HOST_FREEZE_SCRIPT_FILENAME, name);
      if (rc != 0) {
        COMMLOG(LOG_ERROR, "Get json string value failed, key %s.", REST_PARAM_HOST_FREEZE_SCRIPT_FILENAME.c_str());
      }
      return rc;
    }
    case kKindApp:
      name = FREEZE_KEY_APP_INST_NAME;
      return 0;
    case kKindNone:
      break;
  }
  COMMLOG(LOG_ERROR, "Unsupported monitor obj, url %s.", LogField(request.m_requestURL.m_procURL).c_str());
  return -1;
}

int FTExceptionHandle::GetRequestDbName(const CRequestMsg& request, std::string& name) {
  const Json::Value& body = BodyOf(request);
  switch (KindOf(request)) {
    case kKindDB: {
      int rc = CJsonUtils::GetJsonString(body, FREEZE_KEY_DB_NAME, name);
      if (rc != 0) COMMLOG(LOG_ERROR, "Get json string value failed, key %s.", FREEZE_KEY_DB_NAME.c_str());
      return rc;
    }
    case kKindVSS:
      name = FREEZE_KEY_VSS_DB_NAME;
      return 0;
    case kKindFS:
      name = FREEZE_KEY_FILE_DB_NAME;
      return 0;
    case kKindThirdParty: {
      // A third-party request without the parameter member gives an empty dbName and success.
      if (!body.isObject() || !body.isMember(REST_PARAM_HOST_FREEZE_SCRIPT_PARAM)) {
        name.clear();
        return 0;
      }
      int rc = CJsonUtils::GetJsonKeyString(body, REST_PARAM_HOST_FREEZE_SCRIPT_PARAM, name);
      if (rc != 0) {
        COMMLOG(LOG_ERROR, "Call %s failed, ret %d.",
                "CJsonUtils::GetJsonKeyString(pReqMsg.GetMsgBody().GetJsonValueRef(), "
                "REST_PARAM_HOST_FREEZE_SCRIPT_PARAM, strDbName)",
                rc);
      }
      return rc;
    }
    case kKindApp:
      name = FREEZE_KEY_APP_DB_NAME;
      return 0;
    case kKindNone:
      break;
  }
  COMMLOG(LOG_ERROR, "Unsupported monitor obj, url %s.", LogField(request.m_requestURL.m_procURL).c_str());
  return -1;
}

int FTExceptionHandle::GetRequestInstanceNameDB(const CRequestMsg& request, std::string& name) {
  int rc = ReadDbInstance(BodyOf(request), name);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Get json string value failed, key1(%s) for hana, key2(%s) for other db.",
            FREEZE_KEY_INST_NUM.c_str(), FREEZE_KEY_INST_NAME.c_str());
  }
  return rc;
}

int FTExceptionHandle::GetRequestInstanceNameFS(const CRequestMsg& request, std::string& name) {
  int rc = ReadDiskInstance(BodyOf(request), name);
  if (rc != 0) COMMLOG(LOG_ERROR, "Get json array value failed, key %s.", FREEZE_KEY_DISK_NAMES.c_str());
  return rc;
}

std::string FTExceptionHandle::GetDBNameFromObj(const MonitorObj& obj) {
  // For file systems the instance name already lists the disks, for example "d:", and serves as
  // the alarm text.
  if (obj.appType == APP_TYPE_FILESYSTEM) return obj.instanceName;
  // Every type other than the two shadow-copy ones uses the stored dbName.
  if (obj.appType != APP_TYPE_SQLSERVER && obj.appType != APP_TYPE_EXCHANGE) return obj.dbName;

  // A shadow-copy body lists its databases: their names, each followed by ":".
  std::vector<Json::Value> elements;
  int rc = -1;
  if (obj.reqMsg == nullptr) {
    COMMLOG(LOG_ERROR, "pMonitorObj is NULL.");
  } else {
    try {
      // The template body is read as an array of database objects. An exception from the read is
      // caught, so the alarm still gets a text.
      rc = CJsonUtils::GetArrayJson(obj.reqMsg->GetMsgBody().GetJsonValueRef(), elements);
    } catch (const std::exception&) {
      COMMLOG(LOG_ERROR, "pMonitorObj is NULL.");
      rc = -1;
    }
  }
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "GetArrayJson failed, iRet = %d.", rc);
    // When the array cannot be read, the fixed shadow-copy dbName is used.
    return obj.dbName;
  }
  std::string names;
  for (const Json::Value& e : elements) {
    std::string name;
    rc = CJsonUtils::GetJsonString(e, FREEZE_KEY_DB_NAME, name);
    if (rc != 0) {
      COMMLOG(LOG_ERROR, "GetJsonString failed, iRet = %d.", rc);
      // A bad element stops the walk and returns the names gathered so far: [db1, bad, db3] gives
      // "db1:".
      return names;
    }
    // Each name is followed by the colon, so [a, b] gives "a:b:".
    names += name + CHAR_COLON;
  }
  return names;
}

// ---------------------------------------------------------------------------
// The list

MonitorObj* FTExceptionHandle::FindMonitorObj(int appType, const std::string& instanceName,
                                              const std::string& dbName) {
  // A linear scan in listing order that returns the first record of the same identity. The pointer
  // is invalid after the next insert or erase, since the vector may reallocate or shift.
  for (MonitorObj& obj : m_monitorObjs) {
    if (SameIdentity(appType, instanceName, dbName, obj)) return &obj;
  }
  return nullptr;
}

MonitorObj* FTExceptionHandle::FindMonitorObj(const MonitorObj& obj) {
  return FindMonitorObj(obj.appType, obj.instanceName, obj.dbName);
}

int FTExceptionHandle::IsSameMonitorObj(const MonitorObj& a, const MonitorObj& b) const {
  return SameIdentity(a.appType, a.instanceName, a.dbName, b) ? 1 : 0;
}

void FTExceptionHandle::DelMonitorObj(const MonitorObj& obj) {
  // obj may be the listed record itself: its identity is read before anything moves.
  const int appType = obj.appType;
  const std::string instanceName = obj.instanceName;
  const std::string dbName = obj.dbName;
  // Only the first match is removed. The function returns at once, because erase invalidates the
  // iterator and shifts later records, which invalidates pointers into the list, obj among them
  // when it was listed.
  for (auto it = m_monitorObjs.begin(); it != m_monitorObjs.end(); ++it) {
    if (SameIdentity(appType, instanceName, dbName, *it)) {
      FreeReqMsg(*it);
      m_monitorObjs.erase(it);
      return;
    }
  }
}

void FTExceptionHandle::EndMonitorObj(const MonitorObj& obj) {
  (void)RemoveFromDB(obj);
  DelMonitorObj(obj);
}

void FTExceptionHandle::EndUnfrozenMonitorObj(const MonitorObj& obj) {
  bool shared = false;
  // Another listed record with the same two names, necessarily of another app type, keeps the row,
  // because the table keys rows by those names alone.
  for (const MonitorObj& other : m_monitorObjs) {
    shared = shared || (&other != &obj && std::strcmp(other.instanceName.c_str(), obj.instanceName.c_str()) == 0 &&
                        std::strcmp(other.dbName.c_str(), obj.dbName.c_str()) == 0);
  }
  // A row that existed before this watch was listed (ownsRow false) is kept.
  if (obj.ownsRow && !shared) (void)RemoveFromDB(obj);
  DelMonitorObj(obj);
}

int FTExceptionHandle::AddMonitorObj(MonitorObj& obj) {
  // The grace is added before the merge, so a listed record that takes obj's values gets the
  // shifted begin time too.
  obj.beginTime += kFreezeAnswerGrace;
  MonitorObj* listed = FindMonitorObj(obj);
  if (listed != nullptr) {
    listed->status = obj.status;
    listed->beginTime = obj.beginTime;
    listed->loopTime = obj.loopTime;
    // Resetting this lets the next reason for waiting be logged anew.
    listed->waitLogged = CInternalBound::kGo;
    // The counts add up, so two unanswered freezes of one identity need two answers before the
    // watch can end as unfrozen.
    listed->unansweredFreezes += obj.unansweredFreezes;
    // -1 tells the caller that obj was not moved and still owns its template, which its destructor
    // releases.
    return -1;
  }
  ListMonitorObj(std::move(obj));
  return 0;
}

void FTExceptionHandle::AddMonitorObjs(std::vector<MonitorObj>& objs) {
  // Each record gets the next listing number in objs' order; no identity check is made here.
  for (MonitorObj& obj : objs) ListMonitorObj(std::move(obj));
  // The moved-from records hold no templates, so clearing them releases nothing.
  objs.clear();
}

void FTExceptionHandle::ListMonitorObj(MonitorObj&& obj) {
  // Pre-increment gives the first record 1 and keeps 0 for "not listed". The numbers only grow, so
  // the list stays sorted by them.
  obj.listingNo = ++m_lastListingNo;
  m_monitorObjs.push_back(std::move(obj));
}

int FTExceptionHandle::IsMonitorObjListed(const MonitorObj& obj) { return FindMonitorObj(obj) != nullptr ? 1 : 0; }

MonitorObj* FTExceptionHandle::GetNextMonitorObj() {
  // Returns the record at m_index and then advances; the pointer stays valid only until the list
  // changes.
  if (m_index < m_monitorObjs.size()) return &m_monitorObjs[m_index++];
  // Resetting at the end makes the next call start a fresh pass at the first record.
  m_index = 0;
  return nullptr;
}

void FTExceptionHandle::FreeReqMsg(MonitorObj& obj) { FreeReqMsg(obj.reqMsg); }

// ---------------------------------------------------------------------------
// Paths

std::string FTExceptionHandle::GetQueryStatusURL(int appType) const {
  // find is used instead of operator[], so looking up an unknown type inserts nothing into a map
  // that only the constructor writes.
  auto it = m_queryStatusURLs.find(appType);
  return it == m_queryStatusURLs.end() ? std::string() : it->second;
}

bool FTExceptionHandle::IsShadowCopyURL(const std::string& url) {
  for (const AppPaths& row : AppTable()) {
    // Only the agent's own thaw path counts, so the APP row's client UNFREEZE path is not a
    // shadow-copy path by this test.
    if (ThawsOnShadowCopyWorker(row) && row.agentThaw == url) return true;
  }
  return false;
}

std::string FTExceptionHandle::GetUnfreezeURL(int appType) const {
  auto it = m_unfreezeURLs.find(appType);
  return it == m_unfreezeURLs.end() ? std::string() : it->second;
}

int FTExceptionHandle::IsFreezeRequest(const CRequestMsg& request) const {
  for (const AppPaths& row : AppTable()) {
    // An exact comparison with each row's freeze path; any other spelling of the path is not a
    // freeze.
    if (row.freeze == request.m_requestURL.m_procURL) return 1;
  }
  return 0;
}

int FTExceptionHandle::IsUnfreezeRequest(const CRequestMsg& request) const {
  for (const AppPaths& row : AppTable()) {
    // Any of a row's client thaws counts, including both APP thaw paths.
    if (IsThaw(row, request.m_requestURL.m_procURL)) return 1;
  }
  return 0;
}

int FTExceptionHandle::IsQueryStatusRequest(const CRequestMsg& request) const {
  for (const AppPaths& row : AppTable()) {
    if (row.freezeState == request.m_requestURL.m_procURL) return 1;
  }
  return 0;
}

// The kind tests go through KindOf, so the freeze, thaw and freeze-state paths of a DB row all
// count as DB requests.
int FTExceptionHandle::IsDBRequest(const CRequestMsg& request) const { return KindOf(request) == kKindDB ? 1 : 0; }

int FTExceptionHandle::IsVSSRequest(const CRequestMsg& request) const { return KindOf(request) == kKindVSS ? 1 : 0; }

int FTExceptionHandle::IsFSRequest(const CRequestMsg& request) const { return KindOf(request) == kKindFS ? 1 : 0; }

int FTExceptionHandle::IsThirdPartyRequest(const CRequestMsg& request) const {
  return KindOf(request) == kKindThirdParty ? 1 : 0;
}

int FTExceptionHandle::IsAppRequest(const CRequestMsg& request) const { return KindOf(request) == kKindApp ? 1 : 0; }
