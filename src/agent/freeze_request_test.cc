// The agent's own freeze-state queries and thaws: what each application kind's
// request carries, the free-slot rule, the third party status script, the
// templates, and requests that outlive their watch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication.h"
#include "agent/freeze_test_util.h"
#include "agent/ftexceptionhandle.h"
#include "message/rest/error_code.h"

namespace {

using freezetest::CaptureChannel;
using freezetest::ClientRequest;
using freezetest::EnvOf;
using freezetest::FakeClock;
using freezetest::ParseJson;
using freezetest::QueueChannel;

using Params = std::map<std::string, std::string>;

// The credentials every test request carries; each query and thaw made from a template must show
// exactly these in its HTTP_DBUSERNAME and HTTP_DBPASSWORD heads.
const char kUser[] = "dbadmin";
const char kPassword[] = "Db-Secret#1";

// RowCount, Logged, Log, ClearLog, Exec and m_dir come from the base fixture; every handle here is
// given m_clock, and a channel that records what is pushed.
class FreezeRequestTest : public freezetest::FreezeStoreTest {
 protected:
  // Lists the watch CreateMonitorObj makes of a freeze request with the database
  // heads; the listed record, or null.
  MonitorObj* Watch(FTExceptionHandle& h, const std::string& path, const std::string& body)
      REQUIRES(h.GetListLock()) {
    // The parse must succeed (0) before a watch can be made; the body is printed if it does not.
    auto req = ClientRequest::WithCredentials(path, body, kUser, kPassword);
    EXPECT_EQ(0, req->Parsed()) << body;
    MonitorObj obj;
    // A rejected request yields null, so callers ASSERT on the pointer before using it.
    if (h.CreateMonitorObj(req->Msg(), obj) != 0) return nullptr;
    // The key is copied out before the record is passed to SaveToDB and AddMonitorObj, so the
    // lookup does not depend on what those calls leave in obj.
    const int appType = obj.appType;
    const std::string inst = obj.instanceName;
    const std::string db = obj.dbName;
    EXPECT_EQ(0, h.SaveToDB(obj));
    EXPECT_EQ(0, h.AddMonitorObj(obj));
    // The pointer is into the list, so it is only used while the caller still holds the list lock.
    return h.FindMonitorObj(appType, inst, db);
  }
  // Writes a bare shell script under bin/thirdparty so that a third-party status query finds a
  // file to name.
  void Script(const std::string& rel) { corvtest::WriteText(m_dir.Sub("bin/thirdparty/" + rel), "#!/bin/sh\n"); }

  FakeClock m_clock;
  // Used by tests that never look at what was pushed; tests that count pushes make their own
  // channel.
  CaptureChannel m_channel;
};

TEST_F(FreezeRequestTest, InternalRequestOfEveryKind) {
  // The third-party case names query.sh with the user-defined flag; without the file,
  // PushQueryStatusReq fails with ERR_FILE_NOT_EXIST (see ThirdPartyStatusScript).
  Script("query.sh");
  // Per kind: the freeze path and body, the state path and parameters the query must carry, and
  // the thaw path. SQL Server and Exchange query with fixed VSS names whatever their body holds;
  // one disk gives "disk1:"; third party prefixes its parameter with the folder flag, "1:x"; the
  // application has no parameters and thaws on unfreezeex; reserved characters stay unchanged in
  // the decoded parameter map.
  const struct {
    const char* name;
    const char* freezePath;
    const char* body;
    const char* statePath;
    Params query;
    const char* thawPath;
  } cases[] = {
      {"db2", "/db2/databases/action/freeze", R"({"instName":"inst1","dbName":"db1"})",
       "/db2/databases/freezestate", {{"instName", "inst1"}, {"dbName", "db1"}}, "/db2/databases/action/unfreeze"},
      {"oracle", "/oracle/databases/action/freeze", R"({"instName":"orcl","dbName":"ORCL","loop_time":10})",
       "/oracle/databases/freezestate", {{"instName", "orcl"}, {"dbName", "ORCL"}},
       "/oracle/databases/action/unfreeze"},
      {"sybase", "/sybase/databases/action/freeze", R"({"instName":"syb","dbName":"master"})",
       "/sybase/databases/freezestate", {{"instName", "syb"}, {"dbName", "master"}},
       "/sybase/databases/action/unfreeze"},
      {"hana by instance number", "/hana/databases/action/freeze", R"({"instNum":"00","dbName":"HDB"})",
       "/hana/databases/freezestate", {{"instNum", "00"}, {"dbName", "HDB"}}, "/hana/databases/action/unfreeze"},
      {"sql server", "/sqlserver/databases/action/freeze", R"([{"dbName":"a"}])", "/sqlserver/databases/freezestate",
       {{"instName", "VSSinstName"}, {"dbName", "VSSdbName"}}, "/sqlserver/databases/action/unfreeze"},
      {"exchange", "/exchange/databases/action/freeze", R"({"loop_time":5})", "/exchange/databases/freezestate",
       {{"instName", "VSSinstName"}, {"dbName", "VSSdbName"}}, "/exchange/databases/action/unfreeze"},
      {"file system of one disk", "/device/filesystems/action/freeze", R"({"diskNames":["disk1"]})",
       "/device/filesystems/freezestate", {{"diskNames", "disk1:"}}, "/device/filesystems/action/unfreeze"},
      {"third party, user-defined script", "/host/thirdparty/action/freeze",
       R"({"freezeFile":"f.sh","freezeParams":"p","queryFile":"query.sh","isUserDefined":"1","queryParam":"x"})",
       "/host/thirdparty/freezestate", {{"queryFile", "query.sh"}, {"queryParam", "1:x"}},
       "/host/thirdparty/action/unfreeze"},
      {"application, without a query", "/app/action/freeze", R"({"loop_time":30})", "/app/freezestate", {},
       "/app/action/unfreezeex"},
      {"values that a query would cut", "/db2/databases/action/freeze",
       R"({"instName":"a&b=c+d%e","dbName":"x y/\u00e9?#"})", "/db2/databases/freezestate",
       {{"instName", "a&b=c+d%e"}, {"dbName", "x y/\xC3\xA9?#"}}, "/db2/databases/action/unfreeze"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A channel per case, so Pushed() holds only this case's query and thaw.
    CaptureChannel channel;
    FTExceptionHandle h(&m_clock, &channel);
    // Watch and the push calls require the list lock.
    CMutexLock lock(h.GetListLock());
    MonitorObj* w = Watch(h, c.freezePath, c.body);
    ASSERT_NE(nullptr, w);
    // A copy of the template's body, so it can be compared later with each request and with the
    // template itself.
    const Json::Value body = w->reqMsg->GetMsgBody().GetJsonValueRef();

    ASSERT_EQ(0, h.PushQueryStatusReq(*w));
    channel.AnswerAll();  // the query is back: its service may take the thaw
    ASSERT_EQ(0, h.PushUnFreezeReq(*w));
    // One request for each call; a failed push would leave fewer than two.
    ASSERT_EQ(2u, channel.Pushed().size());
    const MsgPair& query = channel.Pushed()[0];
    const MsgPair& thaw = channel.Pushed()[1];
    EXPECT_EQ(c.statePath, query.pReqMsg->m_requestURL.m_procURL);
    EXPECT_EQ("GET", query.pReqMsg->GetHttpRequest().GetMethod());
    EXPECT_EQ(c.query, query.pReqMsg->m_requestURL.m_queryParams);
    EXPECT_EQ(c.thawPath, thaw.pReqMsg->m_requestURL.m_procURL);
    EXPECT_EQ("PUT", thaw.pReqMsg->GetHttpRequest().GetMethod());
    EXPECT_TRUE(thaw.pReqMsg->m_requestURL.m_queryParams.empty());
    // Both requests share the REST type, the template's body, the two credential heads, an unknown
    // remote address and an internal response.
    for (const MsgPair* p : {&query, &thaw}) {
      EXPECT_EQ(MSG_TYPE_REST, p->pReqMsg->GetType());
      EXPECT_EQ(body, p->pReqMsg->GetMsgBody().GetJsonValueRef());
      EXPECT_EQ(kUser, p->pReqMsg->GetHttpRequest().GetHead("HTTP_DBUSERNAME"));
      EXPECT_EQ(kPassword, p->pReqMsg->GetHttpRequest().GetHead("HTTP_DBPASSWORD"));
      EXPECT_EQ("Unknown", p->pReqMsg->GetHttpRequest().GetHead("REMOTE_ADDR"));
      // Exactly two entries: the user and password heads, nothing more.
      EXPECT_EQ(2u, EnvOf(*p->pReqMsg).size());
      // Its own parameters, not the template's.
      EXPECT_NE(w->reqMsg->GetHttpRequest().GetFcgxRequest(), p->pReqMsg->GetHttpRequest().GetFcgxRequest());
      // The response is marked internal, so its answer comes back to the monitor and not to a
      // client.
      EXPECT_EQ(1, p->pRspMsg->m_internal);
      EXPECT_EQ(0, p->pRspMsg->m_errorCode);
    }
    // The thaw goes to the same service that answered the query.
    EXPECT_EQ(query.pReqMsg->m_requestURL.GetServiceName(), thaw.pReqMsg->m_requestURL.GetServiceName());
    // The template itself is unchanged by the requests made of it.
    EXPECT_EQ("", w->reqMsg->m_requestURL.m_procURL);
    EXPECT_EQ(body, w->reqMsg->GetMsgBody().GetJsonValueRef());
  }
  // Both lines come from different cases; the log is not cleared inside the loop, so each case's
  // lines accumulate.
  EXPECT_TRUE(Logged("Push query status request succ, url /db2/databases/freezestate."));
  EXPECT_TRUE(Logged("Push unfreeze request succ, url /app/action/unfreezeex."));
}

// InitPushParam builds the query string from the record's kind, instance and database,
// percent-encoding reserved characters: "a&b=c+d%e" becomes "a%26b%3Dc%2Bd%25e" and "db 1" becomes
// "db%201". HANA uses the instNum key, and a file system sends only diskNames ("C:\" becomes
// "C%3A%5C").
TEST_F(FreezeRequestTest, QueryStringsArePercentEncoded) {
  const struct {
    int appType;
    const char* inst;
    const char* db;
    const char* query;
  } cases[] = {
      {APP_TYPE_DB2, "a&b=c+d%e", "db 1", "instName=a%26b%3Dc%2Bd%25e&dbName=db%201"},
      {APP_TYPE_HANA, "00", "H=DB", "instNum=00&dbName=H%3DDB"},
      {APP_TYPE_FILESYSTEM, "C:\\", "FiledbName", "diskNames=C%3A%5C"},
      {APP_TYPE_APP, "AppInstName", "AppdbName", "instName=AppInstName&dbName=AppdbName"},
      {APP_TYPE_EXCHANGE, "VSSinstName", "VSSdbName", "instName=VSSinstName&dbName=VSSdbName"},
  };
  // The records are never listed, so one handle serves every case.
  FTExceptionHandle h(&m_clock, &m_channel);
  CMutexLock lock(h.GetListLock());
  for (const auto& c : cases) {
    MonitorObj obj;
    obj.appType = c.appType;
    obj.instanceName = c.inst;
    obj.dbName = c.db;
    std::string query;
    EXPECT_EQ(0, h.InitPushParam(obj, query)) << c.inst;
    EXPECT_EQ(c.query, query) << c.inst;
  }
}

// The line the agent logs with its worker count says what the bound of the
// monitor's requests is for it; with three workers or fewer the monitor has one
// place, which any one service may take.
TEST_F(FreezeRequestTest, StartUpLineSaysTheBound) {
  // The part shared by every line with at least one worker; only the bound in front of it changes.
  const char tail[] = "; a request unanswered in its plug-in for 60 s hangs and no longer counts: its worker gets a "
                      "stand-in thread (64 at most; past them a hung request keeps its worker and counts); a call "
                      "that hangs or has never answered has 3 requests out, then one more each minute while all it "
                      "has out hang, up to 8 of one service and 32 of all services, until it answers; one request "
                      "at a time in the shadow-copy worker.";
  // Worked bounds: 30 workers allow 15 at once and 7 of one service; 8 allow 4 and 3; with 7 the
  // bound is 3, with no separate cap per service; 3 and 1 both allow 1; 0 workers gives no bound
  // and no tail.
  const struct {
    int workers;
    std::string line;
  } cases[] = {
      {30, std::string("at most 15 of the 30 workers at once, 7 of one service") + tail},
      {8, std::string("at most 4 of the 8 workers at once, 3 of one service") + tail},
      {7, std::string("at most 3 of the 7 workers at once, of any one service") + tail},
      {3, std::string("at most 1 of the 3 workers at once, of any one service") + tail},
      {1, std::string("at most 1 of the 1 workers at once, of any one service") + tail},
      {0, "no bound (0 workers)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    // A fresh handle per case, and a cleared log, so Logged sees only this count's line.
    FTExceptionHandle h(&m_clock, &m_channel);
    ClearLog();
    // Setting the count is what writes the line checked below.
    h.SetWorkerCount(c.workers);
    EXPECT_TRUE(Logged("Internal requests of the freeze monitor: " + c.line)) << Log();
  }
}

TEST_F(FreezeRequestTest, WatchWithoutPathsOrTemplate) {
  CaptureChannel channel;
  FTExceptionHandle h(&m_clock, &channel);
  CMutexLock lock(h.GetListLock());
  MonitorObj none;
  none.appType = APP_TYPE_NONE;
  // A kind with no state path fails with -1 before anything is built.
  EXPECT_EQ(-1, h.PushQueryStatusReq(none));
  EXPECT_TRUE(Logged("Get query status url failed."));
  EXPECT_EQ(-1, h.PushUnFreezeReq(none));
  EXPECT_TRUE(Logged("Get unfreeze url failed."));
  MonitorObj bare;  // a record whose template was never built
  bare.appType = APP_TYPE_DB2;
  // A known kind still fails with -1 when the record has no template to copy from.
  EXPECT_EQ(-1, h.PushQueryStatusReq(bare));
  EXPECT_EQ(-1, h.PushUnFreezeReq(bare));
  // A failed push sends nothing in any of these cases.
  EXPECT_TRUE(channel.Pushed().empty());
}

TEST_F(FreezeRequestTest, ThirdPartyStatusScript) {
  Script("query.sh");
  // Flag "0" resolves under corv_user and flag "1" directly under bin/thirdparty, as the cases
  // below show.
  Script("corv_user/product.sh");
  // A real script outside the thirdparty folder; "../escape.sh" must still be reported missing.
  corvtest::WriteText(m_dir.Sub("bin/escape.sh"), "#!/bin/sh\n");
  // The nested script exists too, yet the name "sub/nested.sh" is refused: only a plain name in
  // the folder counts.
  m_dir.MakeDir("bin/thirdparty/sub");
  Script("sub/nested.sh");
  const std::string readFile = "Call CJsonUtils::GetJsonString(jv, REST_PARAM_HOST_QUERY_SCRIPT_FILENAME, "
                               "strStatusScript) failed, ret -1.";
  // Three outcomes: 0 pushes one query; ERR_FILE_NOT_EXIST drops the watch and its stored row
  // without pushing; -1 from a missing member keeps both and pushes nothing. A JSON object as the
  // parameter is sent as compact text after the flag, "0:{"k":[1]}".
  const struct {
    const char* name;
    const char* queryPart;  // members of the freeze body besides the freeze script's
    int rc;
    Params query;
    bool watchStays;
    const char* logged;
  } cases[] = {
      {"user-defined script present", R"("queryFile":"query.sh","isUserDefined":"1","queryParam":"x")", 0,
       {{"queryFile", "query.sh"}, {"queryParam", "1:x"}}, true, ""},
      {"product script present", R"("queryFile":"product.sh","isUserDefined":"0","queryParam":{"k":[1]})", 0,
       {{"queryFile", "product.sh"}, {"queryParam", R"(0:{"k":[1]})"}}, true, ""},
      {"script missing", R"("queryFile":"gone.sh","isUserDefined":"1","queryParam":"x")", ERR_FILE_NOT_EXIST, {},
       false, "is not exists, delete monitor obj."},
      {"product flag, script only in the user folder", R"("queryFile":"query.sh","isUserDefined":"0","queryParam":"")",
       ERR_FILE_NOT_EXIST, {}, false, "corv_user/query.sh is not exists"},
      {"a name leading out of the folder", R"("queryFile":"../escape.sh","isUserDefined":"1","queryParam":"x")",
       ERR_FILE_NOT_EXIST, {}, false, "QueryStatus file ../escape.sh is not exists, delete monitor obj."},
      {"a name into a subfolder", R"("queryFile":"sub/nested.sh","isUserDefined":"1","queryParam":"x")",
       ERR_FILE_NOT_EXIST, {}, false, "QueryStatus file sub/nested.sh is not exists"},
      {"the folder itself", R"("queryFile":"","isUserDefined":"1","queryParam":"x")", ERR_FILE_NOT_EXIST, {}, false,
       ""},
      {"an unknown folder flag", R"("queryFile":"query.sh","isUserDefined":"2","queryParam":"x")",
       ERR_FILE_NOT_EXIST, {}, false, ""},
      {"no status script named", R"("isUserDefined":"1","queryParam":"x")", -1, {}, true, readFile.c_str()},
      {"no folder flag", R"("queryFile":"query.sh","queryParam":"x")", -1, {}, true,
       "Call CJsonUtils::GetJsonString(jv, REST_ISUSERDEFINED_SCRIPT, isUserDefined) failed, ret -1."},
      {"no script parameter", R"("queryFile":"query.sh","isUserDefined":"1")", -1, {}, true,
       "Call CJsonUtils::GetJsonKeyString(jv, REST_PARAM_HOST_QUERY_SCRIPT_PARAM, tempParm) failed, ret -1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    CaptureChannel channel;
    FTExceptionHandle h(&m_clock, &channel);
    CMutexLock lock(h.GetListLock());
    // The freeze script's members are the same in every case; only the status-script members vary.
    const std::string body = std::string(R"({"freezeFile":"f.sh","freezeParams":"p",)") + c.queryPart + "}";
    MonitorObj* w = Watch(h, "/host/thirdparty/action/freeze", body);
    ASSERT_NE(nullptr, w);
    // Watch has stored exactly one row before the query is tried.
    ASSERT_EQ(1, RowCount());
    EXPECT_EQ(c.rc, h.PushQueryStatusReq(*w));
    EXPECT_EQ(c.watchStays ? 1u : 0u, h.GetMonitorObjCount());
    EXPECT_EQ(c.watchStays ? 1 : 0, RowCount()) << "the row goes with the watch";
    EXPECT_EQ(c.rc == 0 ? 1u : 0u, channel.Pushed().size());
    if (c.rc == 0) {
      EXPECT_EQ(c.query, channel.Pushed()[0].pReqMsg->m_requestURL.m_queryParams);
    }
    // An empty expected text skips the log check.
    if (*c.logged != '\0') {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
    // The store outlives each handle, so rows left by watches that stay are cleared before the
    // next case.
    Exec("delete from FreezeObjTable");
  }
}

TEST_F(FreezeRequestTest, TemplateParameterList) {
  const struct {
    std::string user;
    std::string password;
  } cases[] = {{"u", "p"}, {"", ""}, {"Unknown", "Unknown"}, {"sa", std::string(300, 'x') + "=&;"}};
  for (const auto& c : cases) {
    // DuplicateHead returns a null-terminated array of two "NAME=value" strings; values are kept
    // as given, even when empty, 300 characters long, or holding "=", "&" or ";".
    char** env = FTExceptionHandle::DuplicateHead(c.user, c.password);
    ASSERT_NE(nullptr, env);
    EXPECT_EQ("HTTP_DBUSERNAME=" + c.user, std::string(env[0]));
    EXPECT_EQ("HTTP_DBPASSWORD=" + c.password, std::string(env[1]));
    EXPECT_EQ(nullptr, env[2]);
    // Released the way templates release it: as the record of a message.
    CRequestMsg* msg = new CRequestMsg();
    // The array is hung on the FCGX request, where GetHead reads it.
    msg->m_httpRequest.m_fcgxRequest = new FCGX_Request();
    msg->m_httpRequest.m_fcgxRequest->envp = env;
    EXPECT_EQ(c.password, msg->GetHttpRequest().GetHead("HTTP_DBPASSWORD"));
    // FreeReqMsg takes the pointer by reference and sets it to null after releasing the message.
    FTExceptionHandle::FreeReqMsg(msg);
    EXPECT_EQ(nullptr, msg);
  }
}

// CreateReqMsg rebuilds a template from stored texts: the encrypted user and password and the
// body's JSON text.
TEST_F(FreezeRequestTest, TemplateFromStoredTexts) {
  std::string encUser;
  std::string encPassword;
  // EncryptStr gives the stored form that CreateReqMsg must decrypt.
  EncryptStr(kUser, encUser);
  EncryptStr(kPassword, encPassword);
  ASSERT_FALSE(encUser.empty());
  const std::string secretBody = R"({"dbName":"d","password":"in-body-secret")";  // not JSON: no closing brace
  const struct {
    const char* name;
    std::string user;
    std::string password;
    std::string json;
    int rc;
    const char* plainUser;
    // A password that fails to decrypt still builds the template, with an empty password head; a
    // trailing newline or an empty array is accepted as a body; an empty or unparsable body gives
    // ERR_INVALID_PARAM and no template.
    const char* plainPassword;
  } cases[] = {
      {"both encrypted", encUser, encPassword, "{\"instName\":\"i\"}\n", 0, kUser, kPassword},
      {"password that cannot be decrypted", encUser, "00ff", "{}", 0, kUser, ""},
      {"empty values", "", "", "[]", 0, "", ""},
      {"body that is not JSON", encUser, encPassword, secretBody, ERR_INVALID_PARAM, "", ""},
      {"empty body", encUser, encPassword, "", ERR_INVALID_PARAM, "", ""},
  };
  // One handle for all cases; each case starts from a fresh record.
  FTExceptionHandle h(&m_clock, &m_channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    MonitorObj obj;
    EXPECT_EQ(c.rc, h.CreateReqMsg(obj, c.user, c.password, c.json));
    if (c.rc != 0) {
      EXPECT_EQ(nullptr, obj.reqMsg);
      EXPECT_TRUE(Logged("JsonData is invalid, jsonValue ******."));
      EXPECT_FALSE(Logged("in-body-secret")) << "a stored body is never logged as it stands";
      continue;
    }
    ASSERT_NE(nullptr, obj.reqMsg);
    EXPECT_EQ(ParseJson(c.json), obj.reqMsg->GetMsgBody().GetJsonValueRef());
    EXPECT_EQ((std::vector<std::string>{std::string("HTTP_DBUSERNAME=") + c.plainUser,
                                        std::string("HTTP_DBPASSWORD=") + c.plainPassword}),
              EnvOf(*obj.reqMsg));
  }
  // Across all cases, the plain password never reaches the log.
  EXPECT_FALSE(Logged(kPassword));
}

// A watch ends (a client's thaw, a give-up) while its query waits in the intake's
// request queue and while a plug-in reads it on a worker: the request keeps its own
// parameters, and taking the answer releases everything exactly once.
TEST_F(FreezeRequestTest, RequestsOutliveTheirWatch) {
  Communication comm;  // the intake's queues, not listening
  QueueChannel channel(&comm);
  FTExceptionHandle h(&m_clock, &channel);
  const std::string body = R"({"instName":"inst1","dbName":"db1"})";

  // reading counts requests taken by the worker; watchGone is set by the main thread once a watch
  // is ended and cleared by the worker once it has answered; reads and wrong count checks and
  // mismatches.
  std::atomic<int> reading{0};
  std::atomic<bool> watchGone{false};
  std::atomic<int> reads{0};
  std::atomic<int> wrong{0};
  // Plays a worker and its plug-in: takes each request, reads its parameters and
  // body until the watch is gone (and some more), answers it as internal.
  std::thread worker([&] {
    // Exactly two requests arrive: the query of part 1, then the thaw of part 2.
    for (int handled = 0; handled < 2;) {
      MsgPair pair;
      // A non-zero return means the queue is empty, so the worker polls again.
      if (comm.PopReqMsgQueue(pair) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++handled;
      // Tells the main thread which request is now being read.
      reading.store(handled);
      int after = 0;
      // Keeps reading for 200 more passes after the watch is gone, so any reads of released
      // parameters would show up in wrong; two requests give at least 400 reads.
      while (after < 200) {
        const CRequestMsg& req = *pair.pReqMsg;
        const CHttpRequest& head = req.GetHttpRequest();
        if (head.GetHead("HTTP_DBUSERNAME") != kUser || head.GetHead("HTTP_DBPASSWORD") != kPassword ||
            req.GetMsgBody().GetJsonValueRef()["dbName"].asString() != "db1") {
          ++wrong;
        }
        ++reads;
        if (watchGone.load()) ++after;
      }
      // Answers as a plug-in would, with state 0.
      pair.pRspMsg->m_msgJsonData["state"] = 0;
      comm.PushRspMsgQueue(pair);
      // Clearing the flag tells the main thread this request is answered, which part 2 waits for.
      watchGone.store(false);
    }
  });

  // 1. Ended while a plug-in reads the query.
  {
    CMutexLock lock(h.GetListLock());
    MonitorObj* w = Watch(h, "/db2/databases/action/freeze", body);
    ASSERT_NE(nullptr, w);
    // The query is pushed while the watch is listed; the lock is released before waiting on the
    // worker.
    ASSERT_EQ(0, h.PushQueryStatusReq(*w));
  }
  while (reading.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    CMutexLock lock(h.GetListLock());
    MonitorObj* w = h.FindMonitorObj(APP_TYPE_DB2, "inst1", "db1");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0, h.RemoveFromDB(*w));
    // Removes the row and delists the watch while the worker still reads the query's parameters.
    h.DelMonitorObj(*w);
    EXPECT_EQ(0u, h.GetMonitorObjCount());
  }
  watchGone.store(true);

  // 2. Ended, and its identity frozen again, while the thaw still waits in the queue.
  while (watchGone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    CMutexLock lock(h.GetListLock());
    MonitorObj* w = Watch(h, "/db2/databases/action/freeze", body);
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(0, h.PushUnFreezeReq(*w));
    // The watch is delisted with its thaw still queued, then the same identity is frozen again as
    // a new watch.
    h.DelMonitorObj(*w);
    w = Watch(h, "/db2/databases/action/freeze", body);
    ASSERT_NE(nullptr, w);
  }
  // Releases the worker from its second read loop.
  watchGone.store(true);
  worker.join();
  EXPECT_EQ(0, wrong.load());
  // At least 200 reads per request, counted after each watch was gone.
  EXPECT_GE(reads.load(), 400);

  // The answers come back as internal pairs (the query's was taken back already,
  // when the thaw was queued) and are released with their requests; the watch
  // listed again is not the one they were sent for.
  CMutexLock lock(h.GetListLock());
  EXPECT_EQ(1, h.GetOutstandingCount()) << "the thaw's answer is not taken back yet";
  ClearLog();
  // Handles both answers against the watch listed now; both log that the identity was frozen
  // again, since neither matches the watch it was sent for.
  EXPECT_EQ(0, h.ProcessInternalRsps());
  EXPECT_EQ(0, h.GetOutstandingCount());
  const std::string log = Log();
  const std::string again = "The monitor obj was freezed again.";
  const size_t first = log.find(again);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find(again, first + 1)) << "both answers handled: " << log;
  MsgPair pair;
  // A non-zero return shows no internal response is left after processing.
  EXPECT_NE(0, channel.PopInternalResponse(pair));
}

}  // namespace
