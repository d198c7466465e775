// The watch records and the application table: app types and path sets of every
// path, the identity and time-out rules per kind on requests parsed the way the
// intake parses them, the alarm's database text, and the list operations.
#include "agent/ftexceptionhandle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/freeze_test_util.h"
#include "agent/task_dispatch_worker.h"

namespace {

using freezetest::ClientRequest;
using freezetest::EnvOf;
using freezetest::FakeClock;
using freezetest::CaptureChannel;

// Fixture built on FreezeRootTest, which supplies the ClearLog, Logged and Log calls used below.
// Each test hands the addresses of these two members to its FTExceptionHandle. Those handles are
// locals of the test bodies, so they go out of scope before the fixture does.
class FreezeTableTest : public freezetest::FreezeRootTest {
 protected:
  // CreateMonitorObj stamps a record's beginTime from this clock.
  // CreateMonitorObjIdentityAndTimeOutPerKind sets it before building each handle and expects the
  // stamped value unchanged.
  FakeClock m_clock;
  // Only passed to the handles; no test here inspects what it captures.
  CaptureChannel m_channel;
};

// A request that carries only a path (path tests read nothing else).
std::unique_ptr<ClientRequest> PathOnly(const std::string& path) {
  // An empty body is enough, because the classifiers below are expected to decide on m_procURL
  // alone.
  return std::unique_ptr<ClientRequest>(new ClientRequest(path, ""));
}

TEST_F(FreezeTableTest, AppTypeAndPathSetsOfEveryPath) {
  // Each set is its own bit, so a row's sets field is tested with & once per predicate. Every row
  // holds at most one bit, and "/app/action/unfreezeex" counts as a thaw just as unfreeze does.
  enum Set { kFreeze = 1, kThaw = 2, kState = 4 };
  // kNone marks a path of no kind. Such a row expects 0 from all five kind predicates, while each
  // other row expects 1 from exactly one of them.
  enum Kind { kDB, kVSS, kFS, kThird, kApp, kNone };
  const struct {
    const char* path;
    int appType;
    int sets;
    Kind kind;
  } cases[] = {
      {"/db2/databases/action/freeze", 0, kFreeze, kDB},
      {"/db2/databases/action/unfreeze", 0, kThaw, kDB},
      {"/db2/databases/freezestate", 0, kState, kDB},
      {"/oracle/databases/action/freeze", 1, kFreeze, kDB},
      {"/oracle/databases/action/unfreeze", 1, kThaw, kDB},
      {"/oracle/databases/freezestate", 1, kState, kDB},
      {"/sqlserver/databases/action/freeze", 2, kFreeze, kVSS},
      {"/sqlserver/databases/action/unfreeze", 2, kThaw, kVSS},
      {"/sqlserver/databases/freezestate", 2, kState, kVSS},
      {"/exchange/databases/action/freeze", 3, kFreeze, kVSS},
      {"/exchange/databases/action/unfreeze", 3, kThaw, kVSS},
      {"/exchange/databases/freezestate", 3, kState, kVSS},
      {"/device/filesystems/action/freeze", 4, kFreeze, kFS},
      {"/device/filesystems/action/unfreeze", 4, kThaw, kFS},
      {"/device/filesystems/freezestate", 4, kState, kFS},
      {"/host/thirdparty/action/freeze", 5, kFreeze, kThird},
      {"/host/thirdparty/action/unfreeze", 5, kThaw, kThird},
      {"/host/thirdparty/freezestate", 5, kState, kThird},
      {"/app/action/freeze", 6, kFreeze, kApp},
      {"/app/action/unfreeze", 6, kThaw, kApp},
      {"/app/action/unfreezeex", 6, kThaw, kApp},
      {"/app/freezestate", 6, kState, kApp},
      {"/sybase/databases/action/freeze", 7, kFreeze, kDB},
      {"/sybase/databases/action/unfreeze", 7, kThaw, kDB},
      {"/sybase/databases/freezestate", 7, kState, kDB},
      {"/hana/databases/action/freeze", 8, kFreeze, kDB},
      {"/hana/databases/action/unfreeze", 8, kThaw, kDB},
      {"/hana/databases/freezestate", 8, kState, kDB},
      // Other paths: the app type comes from the first path word found, the sets hold none.
      {"/app/action/endbackup", 6, 0, kNone},
      {"/db2/databases", 0, 0, kNone},
      {"/sqlserver/databases/action/freeze/", 2, 0, kNone},
      {"/host/trapserver/register", 9, 0, kNone},
      {"/echo/x", 9, 0, kNone},
      {"", 9, 0, kNone},
  };
  // One handle serves every row of the table.
  FTExceptionHandle h(&m_clock, &m_channel);
  for (const auto& c : cases) {
    auto req = PathOnly(c.path);
    // ASSERT stops the test if the helper altered the path, so a later mismatch can only come from
    // the classifiers and not from ClientRequest.
    ASSERT_EQ(c.path, req->Msg().m_requestURL.m_procURL) << "the intake's path of " << c.path;
    const CRequestMsg& m = req->Msg();
    // App type is read from path words, while the set predicates below need the exact path. So
    // "/db2/databases" gets 0 and "/sqlserver/databases/action/freeze/" gets 2, yet both belong to
    // no set.
    EXPECT_EQ(c.appType, h.GetAppType(m)) << c.path;
    // The predicates return int 1 or 0, hence the 1 : 0 on the expected side rather than a bool.
    EXPECT_EQ((c.sets & kFreeze) ? 1 : 0, h.IsFreezeRequest(m)) << c.path;
    EXPECT_EQ((c.sets & kThaw) ? 1 : 0, h.IsUnfreezeRequest(m)) << c.path;
    EXPECT_EQ((c.sets & kState) ? 1 : 0, h.IsQueryStatusRequest(m)) << c.path;
    // A kind needs both the app type and a set. "/app/action/endbackup" has app type 6 but is in
    // no set, so IsAppRequest must give 0 for it.
    EXPECT_EQ(c.kind == kDB ? 1 : 0, h.IsDBRequest(m)) << c.path;
    EXPECT_EQ(c.kind == kVSS ? 1 : 0, h.IsVSSRequest(m)) << c.path;
    EXPECT_EQ(c.kind == kFS ? 1 : 0, h.IsFSRequest(m)) << c.path;
    EXPECT_EQ(c.kind == kThird ? 1 : 0, h.IsThirdPartyRequest(m)) << c.path;
    EXPECT_EQ(c.kind == kApp ? 1 : 0, h.IsAppRequest(m)) << c.path;
  }
}

// Covers the reverse mapping, from app type to the paths the monitor itself calls. Type 6 thaws
// through unfreezeex, and 9, -1 and 100 all give empty paths for both state and thaw.
TEST_F(FreezeTableTest, AgentPathsPerAppType) {
  const struct {
    int appType;
    const char* state;
    const char* thaw;
  } cases[] = {
      {0, "/db2/databases/freezestate", "/db2/databases/action/unfreeze"},
      {1, "/oracle/databases/freezestate", "/oracle/databases/action/unfreeze"},
      {2, "/sqlserver/databases/freezestate", "/sqlserver/databases/action/unfreeze"},
      {3, "/exchange/databases/freezestate", "/exchange/databases/action/unfreeze"},
      {4, "/device/filesystems/freezestate", "/device/filesystems/action/unfreeze"},
      {5, "/host/thirdparty/freezestate", "/host/thirdparty/action/unfreeze"},
      {6, "/app/freezestate", "/app/action/unfreezeex"},
      {7, "/sybase/databases/freezestate", "/sybase/databases/action/unfreeze"},
      {8, "/hana/databases/freezestate", "/hana/databases/action/unfreeze"},
      {9, "", ""},
      {-1, "", ""},
      {100, "", ""},
  };
  FTExceptionHandle h(&m_clock, &m_channel);
  for (const auto& c : cases) {
    EXPECT_EQ(c.state, h.GetQueryStatusURL(c.appType)) << c.appType;
    EXPECT_EQ(c.thaw, h.GetUnfreezeURL(c.appType)) << c.appType;
  }
}

// The monitor counts its requests to the shadow-copy worker as the dispatcher
// routes them: the thaws of SQL Server, Exchange, file systems and applications,
// no freeze-state query.
TEST_F(FreezeTableTest, ShadowCopyPathsAsTheDispatcherRoutesThem) {
  // A real TaskDispatchWorker is the reference here. For each path the handle would issue, the
  // dispatcher's routing decision must match the static IsShadowCopyURL.
  FTExceptionHandle h(&m_clock, &m_channel);
  TaskDispatchWorker dispatcher;
  int shadowCopy = 0;
  // Visits each app type from APP_TYPE_DB2 up to, but not including, APP_TYPE_NONE. Per
  // AgentPathsPerAppType these are the types with non-empty paths.
  for (int appType = APP_TYPE_DB2; appType < APP_TYPE_NONE; ++appType) {
    for (const std::string& url : {h.GetQueryStatusURL(appType), h.GetUnfreezeURL(appType)}) {
      CRequestMsg request;
      // Only the processing path is set, so the dispatcher has nothing but the path to route on.
      request.m_requestURL.SetProcURL(url);
      MsgPair pair;
      // The pair points at the request on this iteration's stack, so it is valid only inside the
      // loop body.
      pair.pReqMsg = &request;
      // IsVSSRequst returns an int; comparing it with == 1 turns it into a bool to match
      // IsShadowCopyURL.
      EXPECT_EQ(dispatcher.IsVSSRequst(pair) == 1, FTExceptionHandle::IsShadowCopyURL(url)) << url;
      shadowCopy += FTExceptionHandle::IsShadowCopyURL(url) ? 1 : 0;
    }
  }
  // The count guards against a trivial pass in which both sides return false for every path.
  // Exactly four of the paths checked must count.
  EXPECT_EQ(4, shadowCopy);
}

// One freeze request, the record CreateMonitorObj makes of it.
struct CreateCase {
  const char* name;
  const char* path;
  const char* body;
  // 0 for success, -1 for failure. On -1 the test checks only the log line and the null template,
  // so the fields after this one are placeholders in failing rows.
  int rc;
  const char* instanceName;
  const char* dbName;
  int appType;
  // 60 in rows whose body gives no usable loop_time, as LoopTimeOfTheBody traces.
  uint32_t loopTime;
  const char* logged;  // a line the case must log ("" for none checked)
};

TEST_F(FreezeTableTest, CreateMonitorObjIdentityAndTimeOutPerKind) {
  // Rows show the per-kind rules. instName wins over instNum when both are present. File systems
  // join the disks with a ':' after each, so ["disk1","disk2"] becomes "disk1:disk2:" and []
  // becomes "". Third parties take their time-out from freezeTimeOut only, and store non-text
  // freezeParams as compact JSON text. SQL Server, Exchange and applications ignore the body for
  // their names.
  const CreateCase cases[] = {
      {"database with both instance keys takes instName", "/db2/databases/action/freeze",
       R"({"instName":"inst1","instNum":"00","dbName":"db1","loop_time":120})", 0, "inst1", "db1", 0, 120, ""},
      {"hana with instNum only", "/hana/databases/action/freeze", R"({"instNum":"00","dbName":"HDB"})", 0, "00",
       "HDB", 8, 60, ""},
      {"oracle", "/oracle/databases/action/freeze", R"({"instName":"orcl","dbName":"ORCL","loop_time":5})", 0,
       "orcl", "ORCL", 1, 5, ""},
      {"sybase", "/sybase/databases/action/freeze", R"({"instName":"syb","dbName":"master"})", 0, "syb", "master",
       7, 60, ""},
      {"database with neither instance key", "/oracle/databases/action/freeze", R"({"dbName":"db1"})", -1, "", "",
       9, 0, "Get json string value failed, key1(instNum) for sap hana, key2(instName) for other database."},
      {"instName that is not a string, no instNum", "/db2/databases/action/freeze",
       R"({"instName":5,"dbName":"db1"})", -1, "", "", 9, 0, "key1(instNum) for sap hana"},
      {"database without dbName", "/db2/databases/action/freeze", R"({"instName":"inst1"})", -1, "inst1", "", 9, 0,
       "Get json string value failed, key dbName."},
      {"sql server: fixed names", "/sqlserver/databases/action/freeze", R"([{"dbName":"a"},{"dbName":"b"}])", 0,
       "VSSinstName", "VSSdbName", 2, 60, ""},
      {"exchange: fixed names", "/exchange/databases/action/freeze", R"({"loop_time":30})", 0, "VSSinstName",
       "VSSdbName", 3, 30, ""},
      {"file system of two disks", "/device/filesystems/action/freeze", R"({"diskNames":["disk1","disk2"]})", 0,
       "disk1:disk2:", "FiledbName", 4, 60, ""},
      {"file system of one disk", "/device/filesystems/action/freeze", R"({"diskNames":["disk1"],"loop_time":7})",
       0, "disk1:", "FiledbName", 4, 7, ""},
      {"file system, empty array", "/device/filesystems/action/freeze", R"({"diskNames":[]})", 0, "", "FiledbName",
       4, 60, ""},
      {"file system without diskNames", "/device/filesystems/action/freeze", R"({"disks":["d"]})", -1, "", "", 9, 0,
       "Get json array value failed, key diskNames."},
      {"file system with a disk that is not a string", "/device/filesystems/action/freeze",
       R"({"diskNames":["d1",2]})", -1, "", "", 9, 0, "Get json array value failed, key diskNames."},
      {"third party: script and text parameters, freezeTimeOut", "/host/thirdparty/action/freeze",
       R"({"freezeFile":"freeze.sh","freezeParams":"p1 p2","freezeTimeOut":45,"loop_time":9})", 0, "freeze.sh",
       "p1 p2", 5, 45, ""},
      {"third party: parameters that are not text", "/host/thirdparty/action/freeze",
       R"({"freezeFile":"f.sh","freezeParams":{"a":[1,"x"]}})", 0, "f.sh", R"({"a":[1,"x"]})", 5, 60, ""},
      {"third party reads only freezeTimeOut", "/host/thirdparty/action/freeze",
       R"({"freezeFile":"f.sh","freezeParams":"","loop_time":9})", 0, "f.sh", "", 5, 60, ""},
      {"third party without freezeParams", "/host/thirdparty/action/freeze", R"({"freezeFile":"f.sh"})", -1, "", "",
       9, 0, "Call CJsonUtils::GetJsonKeyString(pReqMsg.GetMsgBody().GetJsonValueRef(), "
             "REST_PARAM_HOST_FREEZE_SCRIPT_PARAM, strParam) failed, ret -1."},
      {"third party without freezeFile", "/host/thirdparty/action/freeze", R"({"freezeParams":"x"})", -1, "", "", 9,
       0, "Get json string value failed, key freezeFile."},
      {"application: fixed names", "/app/action/freeze", R"({"loop_time":0})", 0, "AppInstName", "AppdbName", 6, 0,
       ""},
      {"a path of no watched kind", "/echo/x", R"({"instName":"i","dbName":"d"})", -1, "", "", 9, 0,
       "Unsupported monitor obj, url /echo/x."},
  };
  // Fed in through WithCredentials; the template's environment must carry exactly these two
  // values.
  const std::string user = "dbadmin";
  const std::string password = "Db-Secret#1";
  for (const auto& c : cases) {
    // Adds the case name to every failure reported in this iteration.
    SCOPED_TRACE(c.name);
    // Logged searches the captured log, so clearing it limits each check to the current case's
    // lines.
    ClearLog();
    // Set before the handle is built, so the record's beginTime must equal this value exactly. The
    // 600-second grace seen in ListOperations is added only on listing.
    m_clock.Set(1700000123);
    // A fresh handle per case keeps any state from carrying over between rows.
    FTExceptionHandle h(&m_clock, &m_channel);
    auto req = ClientRequest::WithCredentials(c.path, c.body, user, password);
    // Every body in the table, including the top-level arrays, must parse, so a failing row fails
    // in CreateMonitorObj and not in the intake.
    ASSERT_EQ(0, req->Parsed());
    MonitorObj obj;
    EXPECT_EQ(c.rc, h.CreateMonitorObj(req->Msg(), obj));
    if (*c.logged != '\0') {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
    if (c.rc != 0) {
      // A failed call must leave no template behind for the caller to release.
      EXPECT_EQ(nullptr, obj.reqMsg) << "a record that failed holds no template";
      continue;
    }
    EXPECT_EQ(c.instanceName, obj.instanceName);
    EXPECT_EQ(c.dbName, obj.dbName);
    EXPECT_EQ(c.appType, obj.appType);
    EXPECT_EQ(c.loopTime, obj.loopTime);
    EXPECT_EQ(1700000123u, obj.beginTime);
    // A new record starts in the watched state.
    EXPECT_EQ(kWatchStatusWatched, obj.status);
    ASSERT_NE(nullptr, obj.reqMsg);
    // The template: the body as received, exactly the two database parameters, and
    // nothing of the client request's path, query, method or record.
    EXPECT_EQ(req->Msg().GetMsgBody().GetJsonValueRef(), obj.reqMsg->GetMsgBody().GetJsonValueRef());
    // EnvOf must return exactly these two entries in this order; no other environment from the
    // client request is copied.
    EXPECT_EQ((std::vector<std::string>{"HTTP_DBUSERNAME=" + user, "HTTP_DBPASSWORD=" + password}),
              EnvOf(*obj.reqMsg));
    // Different FCGX request pointers show the template does not share the client's.
    EXPECT_NE(req->Msg().GetHttpRequest().GetFcgxRequest(), obj.reqMsg->GetHttpRequest().GetFcgxRequest());
    EXPECT_EQ("", obj.reqMsg->m_requestURL.m_procURL);
    EXPECT_EQ("", obj.reqMsg->GetHttpRequest().GetMethod());
    EXPECT_TRUE(obj.reqMsg->m_requestURL.m_queryParams.empty());
    // A head the template lacks reads back as "Unknown".
    EXPECT_EQ("Unknown", obj.reqMsg->GetHttpRequest().GetHead("REQUEST_URI"));
  }
}

// Worked values: absent gives 60, and 0 is kept. Negative integers wrap modulo 2^32, so -1 becomes
// 4294967295 and -30 becomes 4294967296 - 30 = 4294967266. 2147483647 is kept. 4294967296, text, a
// fraction and null all fall back to 60.
TEST_F(FreezeTableTest, LoopTimeOfTheBody) {
  const struct {
    const char* body;
    uint32_t loopTime;
  } cases[] = {
      {R"({"instName":"i","dbName":"d"})", 60},
      {R"({"instName":"i","dbName":"d","loop_time":0})", 0},
      {R"({"instName":"i","dbName":"d","loop_time":-1})", 4294967295u},
      {R"({"instName":"i","dbName":"d","loop_time":-30})", 4294967266u},
      {R"({"instName":"i","dbName":"d","loop_time":2147483647})", 2147483647u},
      {R"({"instName":"i","dbName":"d","loop_time":4294967296})", 60},
      {R"({"instName":"i","dbName":"d","loop_time":"120"})", 60},
      {R"({"instName":"i","dbName":"d","loop_time":1.5})", 60},
      {R"({"instName":"i","dbName":"d","loop_time":null})", 60},
  };
  FTExceptionHandle h(&m_clock, &m_channel);
  for (const auto& c : cases) {
    // Built without credentials; only the body changes between rows.
    ClientRequest req("/db2/databases/action/freeze", c.body);
    ASSERT_EQ(0, req.Parsed()) << c.body;
    MonitorObj obj;
    ASSERT_EQ(0, h.CreateMonitorObj(req.Msg(), obj)) << c.body;
    EXPECT_EQ(c.loopTime, obj.loopTime) << c.body;
  }
}

// The request carries no database user or password heads. The template is still built, with
// "Unknown" for both. Parsed is not checked because the application kind reads nothing of the
// body.
TEST_F(FreezeTableTest, MissingDatabaseHeadsGiveUnknown) {
  FTExceptionHandle h(&m_clock, &m_channel);
  ClientRequest req("/app/action/freeze", "{}");
  MonitorObj obj;
  ASSERT_EQ(0, h.CreateMonitorObj(req.Msg(), obj));
  ASSERT_NE(nullptr, obj.reqMsg);
  EXPECT_EQ((std::vector<std::string>{"HTTP_DBUSERNAME=Unknown", "HTTP_DBPASSWORD=Unknown"}), EnvOf(*obj.reqMsg));
}

// The two getters answer on freeze, thaw and state paths alike. They differ from CreateMonitorObj
// in places: a third-party thaw without freezeParams gives db name "" with rc 0, and a file system
// whose diskNames is not an array fails only the instance name.
TEST_F(FreezeTableTest, RequestIdentityOfFreezeThawAndStatePaths) {
  const struct {
    const char* path;
    const char* body;
    int instRc;
    const char* instanceName;
    int dbRc;
    const char* dbName;
  } cases[] = {
      {"/db2/databases/action/unfreeze", R"({"instName":"inst1","dbName":"db1"})", 0, "inst1", 0, "db1"},
      {"/hana/databases/freezestate", R"({"instNum":"02","dbName":"HDB"})", 0, "02", 0, "HDB"},
      {"/oracle/databases/freezestate", R"({"dbName":"db1"})", -1, "", 0, "db1"},
      {"/sybase/databases/action/freeze", R"({"instName":"s"})", 0, "s", -1, ""},
      {"/sqlserver/databases/freezestate", R"([1,2])", 0, "VSSinstName", 0, "VSSdbName"},
      {"/exchange/databases/action/unfreeze", "", 0, "VSSinstName", 0, "VSSdbName"},
      {"/device/filesystems/freezestate", R"({"diskNames":["disk1"]})", 0, "disk1:", 0, "FiledbName"},
      {"/device/filesystems/action/unfreeze", R"({"diskNames":"disk1"})", -1, "", 0, "FiledbName"},
      {"/host/thirdparty/freezestate", R"({"freezeFile":"f.sh","freezeParams":["a"]})", 0, "f.sh", 0, R"(["a"])"},
      {"/host/thirdparty/action/unfreeze", R"({"freezeFile":"f.sh"})", 0, "f.sh", 0, ""},
      {"/host/thirdparty/action/freeze", R"({"freezeParams":"p"})", -1, "", 0, "p"},
      {"/app/action/unfreezeex", "", 0, "AppInstName", 0, "AppdbName"},
      {"/app/action/endbackup", "{}", -1, "", -1, ""},
      {"/echo/x", R"({"instName":"i","dbName":"d"})", -1, "", -1, ""},
  };
  FTExceptionHandle h(&m_clock, &m_channel);
  for (const auto& c : cases) {
    ClientRequest req(c.path, c.body);
    ASSERT_EQ(0, req.Parsed()) << c.path;
    // Outputs start empty and are compared only when the getter returned 0.
    std::string inst = "";
    std::string db = "";
    EXPECT_EQ(c.instRc, h.GetRequestInstanceName(req.Msg(), inst)) << c.path;
    if (c.instRc == 0) {
      EXPECT_EQ(c.instanceName, inst) << c.path;
    }
    EXPECT_EQ(c.dbRc, h.GetRequestDbName(req.Msg(), db)) << c.path;
    if (c.dbRc == 0) {
      EXPECT_EQ(c.dbName, db) << c.path;
    }
  }
  // The log is never cleared in this test, so these lines are searched over all rows together. The
  // hana wording differs from the one CreateMonitorObj logs.
  EXPECT_TRUE(Logged("Get json string value failed, key1(instNum) for hana, key2(instName) for other db."));
  EXPECT_TRUE(Logged("Unsupported monitor obj, url /echo/x."));
}

// For SQL Server and Exchange the text is rebuilt from the template body, each element's dbName
// followed by ':'. The scan stops at the first element lacking a text dbName, so a, missing, c
// gives "a:". A body that is not an array falls back to the stored "VSSdbName". File systems give
// their disk list, and other kinds their stored db name.
TEST_F(FreezeTableTest, DatabaseTextOfTheAlarm) {
  const struct {
    const char* path;
    const char* body;
    const char* text;
    const char* logged;
  } cases[] = {
      {"/sqlserver/databases/action/freeze", R"([{"dbName":"a"},{"dbName":"b"}])", "a:b:", ""},
      {"/exchange/databases/action/freeze", R"([{"dbName":"mb1","x":1}])", "mb1:", ""},
      {"/sqlserver/databases/action/freeze", R"({"dbName":"a"})", "VSSdbName", "GetArrayJson failed, iRet = -1."},
      {"/sqlserver/databases/action/freeze", R"([{"dbName":"a"},{"name":"b"},{"dbName":"c"}])", "a:",
       "GetJsonString failed, iRet = -1."},
      {"/exchange/databases/action/freeze", R"([{"dbName":1}])", "", "GetJsonString failed, iRet = -1."},
      {"/sqlserver/databases/action/freeze", "[]", "", ""},
      {"/device/filesystems/action/freeze", R"({"diskNames":["disk1"]})", "disk1:", ""},
      {"/db2/databases/action/freeze", R"({"instName":"i","dbName":"db1"})", "db1", ""},
      {"/host/thirdparty/action/freeze", R"({"freezeFile":"f.sh","freezeParams":"p"})", "p", ""},
      {"/app/action/freeze", "{}", "AppdbName", ""},
  };
  FTExceptionHandle h(&m_clock, &m_channel);
  for (const auto& c : cases) {
    ClearLog();
    ClientRequest req(c.path, c.body);
    ASSERT_EQ(0, req.Parsed()) << c.body;
    MonitorObj obj;
    // Creation succeeds for every row because the shadow-copy kinds take fixed names and never
    // read the array here.
    ASSERT_EQ(0, h.CreateMonitorObj(req.Msg(), obj)) << c.body;
    EXPECT_EQ(c.text, h.GetDBNameFromObj(obj)) << c.body;
    if (*c.logged != '\0') {
      EXPECT_TRUE(Logged(c.logged)) << c.body;
    }
  }
  // A watch without a template falls back to its database name.
  MonitorObj bare;
  // A default record has a null reqMsg, so no body is read even though the type is SQL Server.
  bare.appType = APP_TYPE_SQLSERVER;
  bare.dbName = "VSSdbName";
  EXPECT_EQ("VSSdbName", h.GetDBNameFromObj(bare));
}

// A record of the identity given, holding a template of its own.
MonitorObj Record(FTExceptionHandle& h, int appType, const std::string& inst, const std::string& db,
                  const std::string& password = "pw") {
  // Uses EXPECT rather than ASSERT because ASSERT_* can only be used in functions returning void.
  // The identity is set directly, bypassing CreateMonitorObj's parsing; status and times keep
  // MonitorObj's defaults. Returning by value passes the template to the caller.
  MonitorObj obj;
  EXPECT_EQ(0, h.CreateReqMsg(obj, "user", password, Json::Value(Json::objectValue)));
  obj.appType = appType;
  obj.instanceName = inst;
  obj.dbName = db;
  return obj;
}

TEST_F(FreezeTableTest, ListOperations) {
  FTExceptionHandle h(&m_clock, &m_channel);
  // The list lock is taken before any list call in this test.
  CMutexLock lock(h.GetListLock());
  const struct {
    int appType;
    const char* inst;
    const char* db;
  } listed[] = {{0, "i1", "d1"}, {1, "i1", "d1"}, {0, "i2", "d1"}, {2, "VSSinstName", "VSSdbName"}};
  for (const auto& l : listed) {
    MonitorObj obj = Record(h, l.appType, l.inst, l.db);
    obj.beginTime = 100;
    // A new identity returns 0, and the list takes ownership of the template, leaving the caller's
    // record without one.
    EXPECT_EQ(0, h.AddMonitorObj(obj));
    EXPECT_EQ(nullptr, obj.reqMsg) << "the list took the template";
  }
  ASSERT_EQ(4u, h.GetMonitorObjCount());
  EXPECT_EQ(700u, h.FindMonitorObj(0, "i1", "d1")->beginTime) << "listing adds the answer's grace";

  const struct {
    int appType;
    std::string inst;
    std::string db;
    bool found;
  } finds[] = {
      {0, "i1", "d1", true},
      {1, "i1", "d1", true},
      {3, "VSSinstName", "VSSdbName", false},  // another app type is another watch
      {0, "I1", "d1", false},
      {0, "i1", "d1 ", false},
      {0, std::string("i1\0tail", 7), "d1", true},  // texts compare up to their first zero byte
  };
  for (const auto& f : finds) {
    // Returns a pointer into the list, or nullptr. Matching is case-sensitive and exact except for
    // the zero-byte cut-off shown in the last row.
    MonitorObj* p = h.FindMonitorObj(f.appType, f.inst, f.db);
    EXPECT_EQ(f.found, p != nullptr) << f.appType << " " << f.inst << " " << f.db;
    if (p != nullptr) {
      EXPECT_EQ(f.appType, p->appType);
    }
  }

  // A second freeze of a listed identity: the listed watch takes the new state and
  // times and keeps its template; the caller keeps (and releases) the new one.
  MonitorObj again = Record(h, 0, "i1", "d1", "second");
  again.beginTime = 5000;
  again.loopTime = 77;
  // Lookup by a record's identity, not by pointer equality.
  MonitorObj* first = h.FindMonitorObj(again);
  CRequestMsg* firstTemplate = first->reqMsg;
  // Moving the listed watch out of the watched state shows that a second add resets it.
  first->status = kWatchStatusQuerying;
  // -1 signals an identity already listed, yet the listed watch is updated: status back to
  // watched, beginTime 5000 + 600 = 5600, and loopTime 77. Its template stays the first one, built
  // with password "pw".
  EXPECT_EQ(-1, h.AddMonitorObj(again));
  EXPECT_NE(nullptr, again.reqMsg);
  first = h.FindMonitorObj(again);
  EXPECT_EQ(kWatchStatusWatched, first->status);
  EXPECT_EQ(5600u, first->beginTime);
  EXPECT_EQ(77u, first->loopTime);
  EXPECT_EQ(firstTemplate, first->reqMsg);
  // Returns 1 on matching identity even though the two templates differ.
  EXPECT_EQ(1, h.IsSameMonitorObj(again, *first));
  EXPECT_EQ(1, h.IsMonitorObjListed(again));
  // Releases the template the list declined and nulls the pointer.
  h.FreeReqMsg(again);
  EXPECT_EQ(nullptr, again.reqMsg);

  // Removal by the listed record itself: only that watch goes, the order is kept.
  h.DelMonitorObj(*h.FindMonitorObj(1, "i1", "d1"));
  EXPECT_EQ(nullptr, h.FindMonitorObj(1, "i1", "d1"));
  std::vector<std::string> order;
  while (MonitorObj* p = h.GetNextMonitorObj()) order.push_back(std::to_string(p->appType) + p->instanceName);
  EXPECT_EQ((std::vector<std::string>{"0i1", "0i2", "2VSSinstName"}), order);
  EXPECT_NE(nullptr, h.GetNextMonitorObj()) << "the cursor starts over after the end";

  // Removing an identity that is not listed changes nothing; the record keeps its own template,
  // released at scope end.
  MonitorObj absent = Record(h, 5, "x", "y");
  h.DelMonitorObj(absent);
  EXPECT_EQ(3u, h.GetMonitorObjCount());
  EXPECT_EQ(0, h.IsMonitorObjListed(absent));

  std::vector<MonitorObj> more;
  more.push_back(Record(h, 6, "AppInstName", "AppdbName"));
  more.push_back(Record(h, 4, "d:", "FiledbName"));
  // Every record is moved into the list, the vector is emptied, and each listed watch holds its
  // template.
  h.AddMonitorObjs(more);
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(5u, h.GetMonitorObjCount());
  EXPECT_NE(nullptr, h.FindMonitorObj(4, "d:", "FiledbName")->reqMsg);
}

// A moved-from record gives up its template pointer. Move assignment releases the target's own
// template before taking the source's.
TEST_F(FreezeTableTest, RecordsOwnTheirTemplate) {
  FTExceptionHandle h(&m_clock, &m_channel);
  MonitorObj a = Record(h, 0, "i", "d");
  CRequestMsg* t = a.reqMsg;
  MonitorObj b(std::move(a));
  // Reading a after the move is deliberate: it shows the pointer was nulled, so the template is
  // released only once.
  EXPECT_EQ(nullptr, a.reqMsg);
  EXPECT_EQ(t, b.reqMsg);
  MonitorObj c = Record(h, 0, "j", "d");
  c = std::move(b);  // c's own template is released, b's moves over
  EXPECT_EQ(t, c.reqMsg);
  EXPECT_EQ("i", c.instanceName);
  // Building a template again releases the one held before.
  EXPECT_EQ(0, h.CreateReqMsg(c, "u", "p", Json::Value(Json::arrayValue)));
  EXPECT_EQ((std::vector<std::string>{"HTTP_DBUSERNAME=u", "HTTP_DBPASSWORD=p"}), EnvOf(*c.reqMsg));
  // Everything left is released by the records' destructors: LeakSanitizer checks.
}

}  // namespace
