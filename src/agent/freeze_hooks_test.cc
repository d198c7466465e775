// The intake and reply hooks on client requests parsed the way the intake parses
// them, the start-up, and the whole supervision on threads: the monitor thread
// over the intake's real queues, a worker playing the plug-ins, and clients
// freezing and thawing on the receive and send threads' behalf meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication.h"
#include "agent/freeze_test_util.h"
#include "agent/ftexceptionhandle.h"
#include "corvbase/config_parser.h"
#include "message/rest/error_code.h"

namespace {

using freezetest::ClientRequest;
using freezetest::EnvOf;
using freezetest::FakeClock;
using freezetest::ListedCount;
using freezetest::ParseJson;
using freezetest::PluginChannel;
using freezetest::QueueChannel;

const uint64_t kT0 = 1700000000;
const char kUser[] = "dbadmin";
const char kPassword[] = "Db-Secret#1";
const int64_t kNoReply = -1;  // the step's reply is not sent (yet)

// One client request: its intake at `at` (seconds after kT0) and, unless kNoReply,
// its reply with the code given at the same time; with replyOnly, only the reply
// (of a request taken in at an earlier step).
struct Step {
  uint64_t at;
  const char* path;
  std::string body;
  int64_t code;
  const char* user;
  bool replyOnly = false;
};

// A listed watch as the case expects it.
struct WantWatch {
  int appType;
  std::string instanceName;
  std::string dbName;
  uint64_t beginTime;  // seconds after kT0
  uint32_t loopTime;
  std::string body;  // the template's body, as JSON text
  std::string user;  // the template's user
};

struct HookCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<WantWatch> watches;
  std::vector<std::pair<std::string, std::string>> rows;  // (InstanceName, DBName), in table order
  const char* logged;  // "" for none checked
};

class FreezeHooksTest : public freezetest::FreezeStoreTest {
 protected:
  // Runs the steps on h; false when a request was changed by a hook.
  void Run(FTExceptionHandle& h, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      m_clock.Set(kT0 + s.at);
      auto req = ClientRequest::WithCredentials(s.path, s.body, s.user, kPassword);
      ASSERT_EQ(0, req->Parsed()) << s.body;
      const Json::Value came = req->Msg().GetMsgBody().GetJsonValueRef();
      if (!s.replyOnly) h.MonitorFreezeOper(&req->Msg());
      EXPECT_EQ(came, req->Msg().GetMsgBody().GetJsonValueRef()) << "the request goes on as it came";
      if (s.code == kNoReply) continue;
      CResponseMsg rsp;
      rsp.m_internal = 0;
      rsp.m_errorCode = s.code;
      h.UpdateFreezeOper(&req->Msg(), &rsp);
      EXPECT_EQ(came, req->Msg().GetMsgBody().GetJsonValueRef()) << "the reply goes out with the request as it came";
      EXPECT_EQ(s.code, rsp.m_errorCode);
    }
  }

  FakeClock m_clock;
  PluginChannel m_channel;
};

Step Freeze(uint64_t at, const char* path, const std::string& body, int64_t code = 0, const char* user = kUser) {
  return {at, path, body, code, user};
}

// The reply alone of a request taken in before.
Step Reply(uint64_t at, const char* path, const std::string& body, int64_t code) {
  return {at, path, body, code, kUser, true};
}

TEST_F(FreezeHooksTest, IntakeAndReply) {
  const char* db2 = "/db2/databases/action/freeze";
  const char* db2Thaw = "/db2/databases/action/unfreeze";
  const char* fs = "/device/filesystems/action/freeze";
  const char* fsThaw = "/device/filesystems/action/unfreeze";
  const std::string inst1 = R"({"instName":"inst1","dbName":"db1"})";
  const std::string inst1Loop = R"({"instName":"inst1","dbName":"db1","loop_time":300})";
  // An instance name with a forged line and of great length, as the log shows it.
  const std::string forged = "a\r\nFAKE ENTRY" + std::string(200, 'x');
  const std::string forgedBody = R"({"instName":"a\r\nFAKE ENTRY)" + std::string(200, 'x') + R"(","dbName":"db1"})";
  const std::string forgedLogged = "Monitor obj is aleady in db, instanceName is a\\x0d\\x0aFAKE ENTRY" +
                                   std::string(115, 'x') + "...(213 bytes)";
  const HookCase cases[] = {
      {"a freeze, its reply restarts the time-out", {Freeze(0, db2, inst1), }, {{0, "inst1", "db1", 0, 60, inst1, kUser}},
       {{"inst1", "db1"}}, "Update monitor obj freeze begin time to 1700000000."},
      {"a freeze without reply: 600 s ahead", {Freeze(5, db2, inst1, kNoReply)},
       {{0, "inst1", "db1", 605, 60, inst1, kUser}}, {{"inst1", "db1"}}, "Add monitor obj succ."},
      {"a failed freeze reply restarts it too", {Freeze(5, db2, inst1, kNoReply), Freeze(9, "/echo/x", "{}"),
                                                {9, db2, inst1, 0x40032921, kUser}},
       {{0, "inst1", "db1", 9, 60, inst1, kUser}}, {{"inst1", "db1"}}, ""},
      {"wrong database user or password ends it", {Freeze(0, db2, inst1, ERR_DB_AUTH_FAILED)}, {}, {},
       "User or password wrong, begin free monitor obj resource."},
      {"a code differing above 32 bits does not", {Freeze(0, db2, inst1, 0x100000000LL + ERR_DB_AUTH_FAILED)},
       {{0, "inst1", "db1", 0, 60, inst1, kUser}}, {{"inst1", "db1"}}, ""},
      {"a second freeze: new times, first template and row",
       {Freeze(0, db2, inst1), Freeze(50, db2, inst1Loop, kNoReply, "other")},
       {{0, "inst1", "db1", 650, 300, inst1, kUser}}, {{"inst1", "db1"}}, "Monitor obj is aleady in db"},
      {"a client thaw with code 0 ends it", {Freeze(0, db2, inst1), Freeze(10, db2Thaw, inst1)}, {}, {},
       "Begin free monitor obj resource."},
      {"a failed client thaw leaves it", {Freeze(0, db2, inst1), Freeze(10, db2Thaw, inst1, 0x40032921)},
       {{0, "inst1", "db1", 0, 60, inst1, kUser}}, {{"inst1", "db1"}}, ""},
      {"a thaw at intake changes nothing", {Freeze(0, db2, inst1), Freeze(10, db2Thaw, inst1, kNoReply)},
       {{0, "inst1", "db1", 0, 60, inst1, kUser}}, {{"inst1", "db1"}}, ""},
      {"a reply for a watch not listed", {Freeze(10, db2Thaw, inst1)}, {}, {}, "Monitor obj dosen't exist."},
      {"freeze-state queries are ignored", {Freeze(0, "/db2/databases/freezestate", inst1)}, {}, {}, ""},
      {"a file-system freeze: one watch per disk, 60 s",
       {Freeze(0, fs, R"({"diskNames":["d1","d2"],"loop_time":5})")},
       {{4, "d1:", "FiledbName", 0, 60, R"({"diskNames":["d1"]})", kUser},
        {4, "d2:", "FiledbName", 0, 60, R"({"diskNames":["d2"]})", kUser}},
       {{"d1:", "FiledbName"}, {"d2:", "FiledbName"}}, ""},
      {"disk names with a quote and a trailing backslash", {Freeze(0, fs, R"({"diskNames":["a\"b","C:\\"]})")},
       {{4, "a\"b:", "FiledbName", 0, 60, R"({"diskNames":["a\"b"]})", kUser},
        {4, "C:\\:", "FiledbName", 0, 60, R"({"diskNames":["C:\\"]})", kUser}},
       {{"a\"b:", "FiledbName"}, {"C:\\:", "FiledbName"}}, ""},
      {"a file-system thaw of one of two disks", {Freeze(0, fs, R"({"diskNames":["d1","d2"]})"),
                                                 Freeze(7, fsThaw, R"({"diskNames":["d2"]})")},
       {{4, "d1:", "FiledbName", 0, 60, R"({"diskNames":["d1"]})", kUser}}, {{"d1:", "FiledbName"}}, ""},
      {"an empty disk list", {Freeze(0, fs, R"({"diskNames":[]})")}, {}, {}, ""},
      {"no disk list", {Freeze(0, fs, R"({"disks":["d1"]})")}, {}, {}, "Get json array value failed, key diskNames."},
      {"sql server and exchange share one row",
       {Freeze(0, "/sqlserver/databases/action/freeze", "{}"), Freeze(1, "/exchange/databases/action/freeze", "{}")},
       {{2, "VSSinstName", "VSSdbName", 0, 60, "{}", kUser}, {3, "VSSinstName", "VSSdbName", 1, 60, "{}", kUser}},
       {{"VSSinstName", "VSSdbName"}}, ""},
      {"a thaw of either deletes the shared row",
       {Freeze(0, "/sqlserver/databases/action/freeze", "{}"), Freeze(1, "/exchange/databases/action/freeze", "{}"),
        Freeze(2, "/exchange/databases/action/unfreeze", "{}")},
       {{2, "VSSinstName", "VSSdbName", 0, 60, "{}", kUser}}, {}, ""},
      {"both application thaw paths end the watch",
       {Freeze(0, "/app/action/freeze", "{}"), Freeze(1, "/app/action/unfreeze", "{}"),
        Freeze(2, "/app/action/freeze", "{}"), Freeze(3, "/app/action/unfreezeex", "{}")},
       {}, {}, ""},
      {"a body the kind cannot use gives no watch", {Freeze(0, db2, R"({"dbName":"db1"})")}, {}, {},
       "Create monitor obj failed, iRet = "},
      // A freeze answered with the busy code (refused by the shadow-copy worker's
      // bounds, or every worker busy) was not run: it froze nothing, and leaves
      // neither watch nor row; before, the monitor later asked for the state and,
      // told "frozen", thawed what its client had never frozen.
      {"a refused file-system freeze leaves no watch and no row",
       {Freeze(0, fs, R"({"diskNames":["d1","d2"]})", ERR_SYSTEM_BUSY)}, {}, {},
       "A freeze of app type 4, instance name d2: was not run (answered busy); nothing of it is frozen: its watch "
       "ends."},
      {"a refused Db2 freeze leaves none", {Freeze(0, db2, inst1, ERR_SYSTEM_BUSY)}, {}, {}, ""},
      {"a refused freeze of a watch frozen before keeps it, watched from the refusal",
       {Freeze(0, db2, inst1), Freeze(20, db2, inst1, ERR_SYSTEM_BUSY)}, {{0, "inst1", "db1", 20, 60, inst1, kUser}},
       {{"inst1", "db1"}}, ""},
      {"a refused freeze while another of it is unanswered keeps it for that one",
       {Freeze(0, db2, inst1, kNoReply), Freeze(1, db2, inst1, ERR_SYSTEM_BUSY)},
       {{0, "inst1", "db1", 601, 60, inst1, kUser}}, {{"inst1", "db1"}}, ""},
      {"a refused freeze leaves the row another watch wrote",
       {Freeze(0, "/sqlserver/databases/action/freeze", "{}"),
        Freeze(1, "/exchange/databases/action/freeze", "{}", ERR_SYSTEM_BUSY)},
       {{2, "VSSinstName", "VSSdbName", 0, 60, "{}", kUser}}, {{"VSSinstName", "VSSdbName"}}, ""},
      // A client's thaw goes before its own freeze that still waits in the
      // shadow-copy worker's queue: the freeze may still freeze it, so its watch
      // stays until that freeze's answer; before, the thaw ended it, and what the
      // freeze then froze was watched by nobody.
      {"a thaw that went before an earlier freeze keeps the watch for that freeze",
       {Freeze(0, fs, R"({"diskNames":["d1"]})", kNoReply), Freeze(2, fsThaw, R"({"diskNames":["d1"]})"),
        Reply(5, fs, R"({"diskNames":["d1"]})", 0)},
       {{4, "d1:", "FiledbName", 5, 60, R"({"diskNames":["d1"]})", kUser}}, {{"d1:", "FiledbName"}},
       "A thaw of app type 4, instance name d1: succeeded while 1 freeze(s) of it sent before are unanswered: the "
       "watch stays for them."},
      {"and ends when that freeze is refused",
       {Freeze(0, fs, R"({"diskNames":["d1"]})", kNoReply), Freeze(2, fsThaw, R"({"diskNames":["d1"]})"),
        Reply(5, fs, R"({"diskNames":["d1"]})", ERR_SYSTEM_BUSY)},
       {}, {}, ""},
      {"an instance name from outside is logged bounded and escaped",
       {Freeze(0, db2, forgedBody), Freeze(0, db2, forgedBody)}, {{0, forged, "db1", 0, 60, forgedBody, kUser}},
       {{forged, "db1"}}, forgedLogged.c_str()},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable;");
    ClearLog();
    FTExceptionHandle h(&m_clock, &m_channel);
    Run(h, c.steps);
    CMutexLock lock(h.GetListLock());
    ASSERT_EQ(c.watches.size(), h.GetMonitorObjCount());
    for (const WantWatch& w : c.watches) {
      SCOPED_TRACE(w.instanceName);
      MonitorObj* got = h.FindMonitorObj(w.appType, w.instanceName, w.dbName);
      ASSERT_NE(nullptr, got);
      EXPECT_EQ(kT0 + w.beginTime, got->beginTime);
      EXPECT_EQ(w.loopTime, got->loopTime);
      EXPECT_EQ(kWatchStatusWatched, got->status);
      ASSERT_NE(nullptr, got->reqMsg);
      EXPECT_EQ(ParseJson(w.body), got->reqMsg->GetMsgBody().GetJsonValueRef());
      EXPECT_EQ((std::vector<std::string>{"HTTP_DBUSERNAME=" + w.user, std::string("HTTP_DBPASSWORD=") + kPassword}),
                EnvOf(*got->reqMsg));
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& r : Rows("select InstanceName, DBName, BeginTime from FreezeObjTable order by rowid")) {
      rows.push_back({r[0], r[1]});
    }
    EXPECT_EQ(c.rows, rows);
    if (*c.logged != '\0') {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
  }
  EXPECT_FALSE(Logged(kPassword));
}

// Beyond 256 stored rows a watch lives in memory only, and works all the same.
TEST_F(FreezeHooksTest, The257thWatchIsNotStored) {
  FTExceptionHandle h(&m_clock, &m_channel);
  for (int i = 0; i < 257; ++i) {
    Run(h, {Freeze(0, "/db2/databases/action/freeze", R"({"instName":"i","dbName":"d)" + std::to_string(i) + "\"}")});
  }
  EXPECT_EQ(256, RowCount());
  EXPECT_EQ(257u, ListedCount(h));
  EXPECT_TRUE(Logged("obj is over 256.")) << Log();
  EXPECT_TRUE(Logged("Save monitor obj to database failed, iRet = -1")) << Log();
  Run(h, {Freeze(1, "/db2/databases/action/unfreeze", R"({"instName":"i","dbName":"d256"})")});
  EXPECT_EQ(256u, ListedCount(h));
}

// Start-up lists the stored watches (a freeze accepted before it keeps its own
// watch) and starts the monitor, which a stop ends; a table that is missing stops
// the start-up with the database's code.
TEST_F(FreezeHooksTest, InitAndStop) {
  {
    FTExceptionHandle before(&m_clock, &m_channel);
    Run(before, {Freeze(0, "/db2/databases/action/freeze", R"({"instName":"a","dbName":"1"})"),
                 Freeze(0, "/oracle/databases/action/freeze", R"({"instName":"b","dbName":"2"})")});
  }
  m_clock.Set(kT0 + 30);
  FTExceptionHandle h(&m_clock, &m_channel);
  Run(h, {Freeze(30, "/db2/databases/action/freeze", R"({"instName":"a","dbName":"1","loop_time":7})", kNoReply)});
  EXPECT_EQ(0, h.GetThreadState());
  ASSERT_EQ(0, h.Init());
  {
    CMutexLock lock(h.GetListLock());
    EXPECT_EQ(2u, h.GetMonitorObjCount());
    MonitorObj* early = h.FindMonitorObj(APP_TYPE_DB2, "a", "1");
    ASSERT_NE(nullptr, early);
    EXPECT_EQ(7u, early->loopTime) << "the watch listed before start-up stays as it is";
    EXPECT_EQ(kT0 + 630, early->beginTime);
  }
  EXPECT_EQ(1, h.GetThreadState());
  h.StopMonitorThread();
  EXPECT_EQ(2, h.GetThreadState());
  EXPECT_EQ(1, h.NeedStop());

  Exec("drop table FreezeObjTable;");
  FTExceptionHandle missing(&m_clock, &m_channel);
  EXPECT_NE(0, missing.Init());
  EXPECT_EQ(0, missing.GetThreadState());
  EXPECT_TRUE(Logged("Load monitor obj from database failed, iRet 1.")) << Log();
  missing.StopMonitorThread();  // a monitor that never started: at once

  // A stop asked before the start-up's last step (the agent ending meanwhile): no
  // monitor starts.
  Exec(CORV_SQL_CREATE_FREEZE_OBJ_TABLE);
  FTExceptionHandle stopped(&m_clock, &m_channel);
  stopped.StopMonitorThread();
  EXPECT_EQ(0, stopped.Init());
  EXPECT_EQ(0, stopped.GetThreadState());
}

// A clock whose pauses take a moment of real time and move the time on by the
// pause: the monitor thread runs through its passes quickly. A pause that is
// held (Hold) waits until released (Release), or until its wake-up.
class SteppingClock : public IFreezeClock {
 public:
  uint64_t GetTimeSec() override { return m_now.load(); }
  void Sleep(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_now.fetch_add(ms / 1000);
  }
  void SleepOrWake(uint32_t ms, CWakeSignal& wake, uint64_t seen) override {
    {
      std::unique_lock<std::mutex> lock(m_holdLock);
      ++m_pausing;
      m_holdChanged.notify_all();
      m_holdChanged.wait(lock, [this] { return !m_hold; });
      --m_pausing;
    }
    (void)wake.WaitChange(seen, 1);
    m_now.fetch_add(ms / 1000);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(m_holdLock);
    m_hold = true;
  }
  // Waits until the monitor is held in a pause.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(m_holdLock);
    return m_holdChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_pausing > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_holdLock);
    m_hold = false;
    m_holdChanged.notify_all();
  }

 private:
  std::atomic<uint64_t> m_now{kT0};
  std::mutex m_holdLock;
  std::condition_variable m_holdChanged;
  bool m_hold = false;
  int m_pausing = 0;
};

// The whole supervision on threads, as in the agent: the monitor thread (Init)
// over the intake's real queues, a worker answering as the plug-ins do (still
// frozen; every other thaw fails), and clients on two threads freezing and
// thawing meanwhile, some thaws racing the agent's own outstanding requests. In
// the end every watch is gone, through the client or the agent, with its row, and
// no message is lost or released twice (AddressSanitizer, ThreadSanitizer).
TEST_F(FreezeHooksTest, WholeSupervisionOnThreads) {
  corvtest::WriteText(m_dir.Sub("conf/agent_cfg.xml"), "<Config><System></System></Config>\n");
  ASSERT_EQ(0, CConfigXmlParser::GetInstance().Init(m_dir.Sub("conf/agent_cfg.xml")));
  for (const char* sql : {CORV_SQL_CREATE_ALARM_TABLE, CORV_SQL_CREATE_ALARM_TYPE_TABLE,
                          CORV_SQL_CREATE_TRAP_INFO_TABLE}) {
    ASSERT_EQ(0, CDB::GetInstance().ExecSql(sql, DbParamStream())) << sql;
  }
  Communication comm;  // the intake's queues, not listening
  QueueChannel channel(&comm);
  SteppingClock clock;
  FTExceptionHandle h(&clock, &channel);
  ASSERT_EQ(0, h.Init());

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrongCredentials{0};
  std::thread worker([&] {
    int thaws = 0;
    while (!done.load()) {
      MsgPair pair;
      if (comm.PopReqMsgQueue(pair) != 0) {
        comm.WaitReqMsgQueue(5);
        continue;
      }
      const CHttpRequest& head = pair.pReqMsg->GetHttpRequest();
      if (head.GetHead("HTTP_DBUSERNAME") != kUser || head.GetHead("HTTP_DBPASSWORD") != kPassword) ++wrongCredentials;
      if (head.GetMethod() == "GET") {
        pair.pRspMsg->m_msgJsonData = ParseJson(R"({"state":0})");
      } else if (++thaws % 2 == 1) {
        pair.pRspMsg->m_errorCode = 0x40032921;
      }
      ++answered;
      comm.PushRspMsgQueue(pair);
    }
  });

  // Two clients, as the receive and send threads: 40 identities each, frozen
  // (time-out 0: asked at once), some thawed by the client at once, some later.
  const int kPerClient = 40;
  auto client = [&](const std::string& prefix) {
    for (int i = 0; i < kPerClient; ++i) {
      const std::string body = R"({"instName":")" + prefix + R"(","dbName":"d)" + std::to_string(i) +
                               R"(","loop_time":0})";
      auto req = ClientRequest::WithCredentials("/oracle/databases/action/freeze", body, kUser, kPassword);
      h.MonitorFreezeOper(&req->Msg());
      CResponseMsg rsp;
      h.UpdateFreezeOper(&req->Msg(), &rsp);
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (i % 4 == 0) {
        auto thaw = ClientRequest::WithCredentials("/oracle/databases/action/unfreeze", body, kUser, kPassword);
        h.MonitorFreezeOper(&thaw->Msg());
        CResponseMsg ok;
        h.UpdateFreezeOper(&thaw->Msg(), &ok);
      }
    }
  };
  std::thread receive(client, "recv");
  std::thread send(client, "send");
  receive.join();
  send.join();

  auto listed = [&] {
    CMutexLock lock(h.GetListLock());
    return h.GetMonitorObjCount();
  };
  for (int i = 0; i < 3000 && listed() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0u, listed());
  EXPECT_EQ(0, RowCount());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(0, wrongCredentials.load());

  // A freeze arriving while the monitor pauses in the middle of a pass is served
  // at once.
  for (const char* db : {"x1", "x2", "x3"}) {
    auto req = ClientRequest::WithCredentials("/oracle/databases/action/freeze",
                                              R"({"instName":"p","dbName":")" + std::string(db) + "\"}", kUser,
                                              kPassword);
    h.MonitorFreezeOper(&req->Msg());
  }
  clock.Hold();
  ASSERT_TRUE(clock.WaitHeld());
  auto served = std::async(std::launch::async, [&] {
    auto req = ClientRequest::WithCredentials("/oracle/databases/action/freeze", R"({"instName":"p","dbName":"x4"})",
                                              kUser, kPassword);
    h.MonitorFreezeOper(&req->Msg());
    CResponseMsg rsp;
    h.UpdateFreezeOper(&req->Msg(), &rsp);
  });
  const bool atOnce = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  clock.Release();
  EXPECT_TRUE(atOnce) << "a client's freeze waited for the monitor's pause";
  served.wait();

  h.StopMonitorThread();
  EXPECT_EQ(2, h.GetThreadState());
  done.store(true);
  worker.join();
  // Answers that came back after the stop are released here.
  MsgPair pair;
  while (comm.PopRspInternalMsgQueue(pair) == 0) FTExceptionHandle::FreeInternalPair(pair);
  while (comm.PopReqMsgQueue(pair) == 0) FTExceptionHandle::FreeInternalPair(pair);
}

}  // namespace
