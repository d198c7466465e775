// The watches in FreezeObjTable of a real database file, with a real key store:
// rows written, read back after a restart and deleted; the cap; rows that cannot
// become watches; the stored credentials; and the table used from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/freeze_test_util.h"
#include "agent/ftexceptionhandle.h"
#include "message/rest/error_code.h"

namespace {

using freezetest::CaptureChannel;
using freezetest::ClientRequest;
using freezetest::EnvOf;
using freezetest::FakeClock;
using freezetest::ParseJson;

using Row = std::vector<std::string>;

const char kSelectAll[] =
    "select InstanceName, DBName, BeginStatus, LoopTime, User, MP, JsonData, AppType, BeginTime from FreezeObjTable "
    "order by rowid";

class FreezePersistTest : public freezetest::FreezeStoreTest {
 protected:
  // A record made of a freeze request, as the intake makes it.
  MonitorObj Create(FTExceptionHandle& h, const std::string& path, const std::string& body,
                    const std::string& user = "dbadmin", const std::string& password = "Db-Secret#1") {
    auto req = ClientRequest::WithCredentials(path, body, user, password);
    EXPECT_EQ(0, req->Parsed()) << body;
    MonitorObj obj;
    EXPECT_EQ(0, h.CreateMonitorObj(req->Msg(), obj)) << body;
    return obj;
  }
  // Writes count rows of other pairs with sqlite3 itself.
  void FillRows(int count) {
    std::string sql = "begin;";
    for (int i = 0; i < count; ++i) {
      sql += "insert into FreezeObjTable values('filler" + std::to_string(i) + "','db',0,60,'','','{}',0,1);";
    }
    Exec(sql + "commit;");
  }
  std::string Decrypt(const std::string& cipher) {
    std::string plain;
    DecryptStr(cipher, plain);
    return plain;
  }

  FakeClock m_clock{1700000000};
  CaptureChannel m_channel;
};

TEST_F(FreezePersistTest, SaveLoadAfterRestartRemove) {
  const struct {
    const char* path;
    const char* body;
    const char* user;
    const char* password;
    uint64_t beginTime;
  } cases[] = {
      {"/db2/databases/action/freeze", R"({"instName":"inst1","dbName":"db1","loop_time":120})", "db2inst1",
       "Pa55-word", 1700000000},
      {"/hana/databases/action/freeze", R"({"instNum":"00","dbName":"HDB"})", "SYSTEM", "h@na", 4294967301ull},
      {"/device/filesystems/action/freeze", R"({"diskNames":["disk1"]})", "Unknown", "Unknown", 1},
      {"/host/thirdparty/action/freeze",
       R"({"freezeFile":"f.sh","freezeParams":{"a":1},"freezeTimeOut":-1,"queryFile":"q.sh"})", "u", "", 0},
      {"/app/action/freeze", R"({"loop_time":0,"password":"body"})", "", "p", 9223372036854775815ull},
  };
  {
    FTExceptionHandle h(&m_clock, &m_channel);
    for (const auto& c : cases) {
      MonitorObj obj = Create(h, c.path, c.body, c.user, c.password);
      obj.beginTime = c.beginTime;
      EXPECT_EQ(0, h.SaveToDB(obj)) << c.body;
    }
  }
  EXPECT_TRUE(Logged("Save monitor obj succ, app type 8, isntance name 00, status 0, begin time 4294967301."));

  // The rows as sqlite3 reads them: every value in its column, the credentials
  // encrypted (never the plain text) and the body compact with one line feed.
  auto rows = Rows(kSelectAll);
  ASSERT_EQ(5u, rows.size());
  EXPECT_EQ((Row{"inst1", "db1", "0", "120"}), Row(rows[0].begin(), rows[0].begin() + 4));
  EXPECT_EQ("{\"dbName\":\"db1\",\"instName\":\"inst1\",\"loop_time\":120}\n", rows[0][6]);
  EXPECT_EQ((Row{"0", "1700000000"}), Row(rows[0].begin() + 7, rows[0].end()));
  EXPECT_EQ("4294967301", rows[1][8]);
  EXPECT_EQ((Row{"disk1:", "FiledbName", "0", "60"}), Row(rows[2].begin(), rows[2].begin() + 4));
  EXPECT_EQ("4294967295", rows[3][3]) << "a negative time-out is stored in its unsigned form";
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    const std::string& user = rows[i][4];
    const std::string& mp = rows[i][5];
    for (const auto& pair : {std::make_pair(user, std::string(cases[i].user)),
                             std::make_pair(mp, std::string(cases[i].password))}) {
      if (pair.second.empty()) {
        EXPECT_EQ("", pair.first) << "an empty value has nothing to hide";
        continue;
      }
      EXPECT_NE(pair.second, pair.first);
      EXPECT_EQ(std::string::npos, pair.first.find(pair.second));
      EXPECT_EQ(std::string::npos, pair.first.find_first_not_of("0123456789abcdef")) << pair.first;
      EXPECT_EQ(pair.second, Decrypt(pair.first));
    }
  }
  EXPECT_FALSE(Logged("Pa55-word"));

  // Restart: a new supervisor on the database file opened again.
  ReopenDb();
  FTExceptionHandle h(&m_clock, &m_channel);
  CMutexLock lock(h.GetListLock());
  ASSERT_EQ(0, h.LoadFromDB());
  ASSERT_EQ(5u, h.GetMonitorObjCount());
  const struct {
    int appType;
    const char* inst;
    const char* db;
    uint32_t loopTime;
  } loaded[] = {
      {0, "inst1", "db1", 120}, {8, "00", "HDB", 60}, {4, "disk1:", "FiledbName", 60},
      {5, "f.sh", R"({"a":1})", 4294967295u}, {6, "AppInstName", "AppdbName", 0},
  };
  for (size_t i = 0; i < 5; ++i) {
    MonitorObj* w = h.FindMonitorObj(loaded[i].appType, loaded[i].inst, loaded[i].db);
    ASSERT_NE(nullptr, w) << loaded[i].inst;
    EXPECT_EQ(kWatchStatusWatched, w->status);
    EXPECT_EQ(loaded[i].loopTime, w->loopTime);
    EXPECT_EQ(cases[i].beginTime, w->beginTime) << "no grace added, 64 bits kept";
    ASSERT_NE(nullptr, w->reqMsg);
    EXPECT_EQ(ParseJson(cases[i].body), w->reqMsg->GetMsgBody().GetJsonValueRef());
    EXPECT_EQ((std::vector<std::string>{std::string("HTTP_DBUSERNAME=") + cases[i].user,
                                        std::string("HTTP_DBPASSWORD=") + cases[i].password}),
              EnvOf(*w->reqMsg));
  }

  // Loading again lists no second watch of a listed identity.
  ASSERT_EQ(0, h.LoadFromDB());
  EXPECT_EQ(5u, h.GetMonitorObjCount());

  // Removal deletes the pair's row, and only it; a second removal finds nothing.
  MonitorObj* w = h.FindMonitorObj(0, "inst1", "db1");
  EXPECT_EQ(0, h.RemoveFromDB(*w));
  h.DelMonitorObj(*w);
  EXPECT_EQ(4, RowCount());
  EXPECT_TRUE(Rows("select 1 from FreezeObjTable where InstanceName = 'inst1'").empty());
  MonitorObj gone;
  gone.instanceName = "inst1";
  gone.dbName = "db1";
  EXPECT_EQ(0, h.RemoveFromDB(gone));
  EXPECT_EQ(4, RowCount());
}

TEST_F(FreezePersistTest, OneRowPerPair) {
  FTExceptionHandle h(&m_clock, &m_channel);
  MonitorObj first = Create(h, "/db2/databases/action/freeze", R"({"instName":"i","dbName":"d","loop_time":5})");
  ASSERT_EQ(0, h.SaveToDB(first));
  // A new freeze of the stored pair leaves the row as the first freeze wrote it.
  m_clock.Set(1800000000);
  MonitorObj second = Create(h, "/db2/databases/action/freeze", R"({"instName":"i","dbName":"d","loop_time":9})",
                             "other", "other-pw");
  EXPECT_EQ(0, h.SaveToDB(second));
  EXPECT_TRUE(Logged("Monitor obj is aleady in db, instanceName is i"));
  // Another app type of the same names shares the row too.
  MonitorObj oracle = Create(h, "/oracle/databases/action/freeze", R"({"instName":"i","dbName":"d"})");
  EXPECT_EQ(0, h.SaveToDB(oracle));
  auto rows = Rows(kSelectAll);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((Row{"5", "1700000000"}), (Row{rows[0][3], rows[0][8]}));
  EXPECT_EQ("dbadmin", Decrypt(rows[0][4]));

  // SQL Server and Exchange watches share one row; ending either deletes it.
  MonitorObj sql = Create(h, "/sqlserver/databases/action/freeze", "[]");
  MonitorObj exchange = Create(h, "/exchange/databases/action/freeze", "{}");
  EXPECT_EQ(0, h.SaveToDB(sql));
  EXPECT_EQ(0, h.SaveToDB(exchange));
  EXPECT_EQ(1u, Rows("select 1 from FreezeObjTable where InstanceName = 'VSSinstName'").size());
  EXPECT_EQ(0, h.RemoveFromDB(exchange));
  EXPECT_TRUE(Rows("select 1 from FreezeObjTable where InstanceName = 'VSSinstName'").empty());
}

TEST_F(FreezePersistTest, AtMost256Rows) {
  FTExceptionHandle h(&m_clock, &m_channel);
  FillRows(255);
  MonitorObj last = Create(h, "/db2/databases/action/freeze", R"({"instName":"last","dbName":"d"})");
  EXPECT_EQ(0, h.SaveToDB(last));
  EXPECT_EQ(256, RowCount());
  MonitorObj over = Create(h, "/db2/databases/action/freeze", R"({"instName":"over","dbName":"d"})");
  EXPECT_EQ(-1, h.SaveToDB(over));
  EXPECT_TRUE(Logged("obj is over 256."));
  EXPECT_EQ(256, RowCount());
  EXPECT_TRUE(Rows("select 1 from FreezeObjTable where InstanceName = 'over'").empty());
  // A stored pair is still answered as stored at the cap.
  EXPECT_EQ(0, h.SaveToDB(last));
  // A removed row frees a place.
  EXPECT_EQ(0, h.RemoveFromDB(last));
  EXPECT_EQ(0, h.SaveToDB(over));
  EXPECT_EQ(256, RowCount());
}

TEST_F(FreezePersistTest, RowsThatCannotBecomeWatches) {
  FTExceptionHandle writer(&m_clock, &m_channel);
  MonitorObj good = Create(writer, "/db2/databases/action/freeze", R"({"instName":"good","dbName":"d"})");
  ASSERT_EQ(0, writer.SaveToDB(good));
  std::string encUser;
  EncryptStr("u", encUser);
  // Written behind the agent's back: a body that is not JSON (and holds a secret),
  // a password that cannot be decrypted, a duplicate of the good row, texts where
  // numbers belong.
  Exec("insert into FreezeObjTable values('bad','d',0,60,'" + encUser +
       "','','{\"password\":\"row-secret\"',0,1);"
       "insert into FreezeObjTable values('undecryptable','d',0,60,'" +
       encUser +
       "','00ff00','{}',1,2);"
       "insert into FreezeObjTable select * from FreezeObjTable where InstanceName = 'good';"
       "insert into FreezeObjTable values('texts','d','x','y','','','[]','z','w');");
  ClearLog();
  FTExceptionHandle h(&m_clock, &m_channel);
  CMutexLock lock(h.GetListLock());
  ASSERT_EQ(0, h.LoadFromDB());
  EXPECT_EQ(3u, h.GetMonitorObjCount());
  EXPECT_NE(nullptr, h.FindMonitorObj(0, "good", "d"));
  EXPECT_EQ(nullptr, h.FindMonitorObj(0, "bad", "d"));
  EXPECT_TRUE(Logged("JsonData is invalid, jsonValue ******."));
  EXPECT_TRUE(Logged("Generate request msg failed, iRet = " + std::to_string(ERR_INVALID_PARAM)));
  EXPECT_FALSE(Logged("row-secret"));
  EXPECT_EQ(5, RowCount()) << "rows that cannot be loaded stay";

  MonitorObj* u = h.FindMonitorObj(1, "undecryptable", "d");
  ASSERT_NE(nullptr, u);
  EXPECT_EQ((std::vector<std::string>{"HTTP_DBUSERNAME=u", "HTTP_DBPASSWORD="}), EnvOf(*u->reqMsg));
  MonitorObj* t = h.FindMonitorObj(0, "texts", "d");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(0, t->status);
  EXPECT_EQ(0u, t->loopTime);
  EXPECT_EQ(0u, t->beginTime);
}

TEST_F(FreezePersistTest, EmptyAndMissingTable) {
  FTExceptionHandle h(&m_clock, &m_channel);
  CMutexLock lock(h.GetListLock());
  EXPECT_EQ(0, h.LoadFromDB());
  EXPECT_EQ(0u, h.GetMonitorObjCount());
  int count = -1;
  EXPECT_EQ(0, h.QueryCountFromObj(count));
  EXPECT_EQ(0, count);

  Exec("drop table FreezeObjTable");
  EXPECT_NE(0, h.LoadFromDB());
  EXPECT_TRUE(Logged("Query freeze monitor obj table failed, iRet = 1."));
  EXPECT_NE(0, h.QueryCountFromObj(count));
  MonitorObj obj = Create(h, "/app/action/freeze", "{}");
  EXPECT_EQ(-1, h.SaveToDB(obj));
  EXPECT_TRUE(Logged("Query monitor object failed, iRet = 1."));
  EXPECT_EQ(0, h.IsExistInDB(obj));
  EXPECT_NE(0, h.RemoveFromDB(obj));
  EXPECT_TRUE(Logged("db.ExecSql failed,iRet = 1."));
}

// A credential that cannot be encrypted is stored as an empty cell, never in
// plain, and the row is written all the same: after a restart the watch is back,
// its template with that credential empty.
TEST_F(FreezePersistTest, FailedEncryptionStoresEmptyCells) {
  const struct {
    const char* name;
    const char* user;
    const char* password;
    bool keyStore;  // else no key store: every encryption fails
    bool userStored;
    bool passwordStored;
    bool logged;
  } cases[] = {
      {"both fail", "dbadmin", "Db-Secret#1", false, false, false, true},
      {"the password fails, no user", "", "Db-Secret#1", false, false, false, true},
      {"the user fails, no password", "dbadmin", "", false, false, false, true},
      {"empty credentials need no key", "", "", false, false, false, false},
      {"both encrypted", "dbadmin", "Db-Secret#1", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable");
    ClearLog();
    {
      FTExceptionHandle h(&m_clock, &m_channel);
      MonitorObj obj = Create(h, "/db2/databases/action/freeze", R"({"instName":"i","dbName":"d"})", c.user,
                              c.password);
      if (!c.keyStore) FinalizeCrypt();
      EXPECT_EQ(0, h.SaveToDB(obj));
      if (!c.keyStore) {
        ASSERT_EQ(0, InitCrypt(1));
      }
    }
    EXPECT_EQ(c.logged, Logged("Encrypt user or password of monitor obj failed, instanceName is i.")) << Log();
    EXPECT_FALSE(Logged("Db-Secret#1"));
    const auto rows = Rows(kSelectAll);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ((Row{"i", "d", "0", "60"}), Row(rows[0].begin(), rows[0].begin() + 4));
    // A cell left empty holds nothing at all, the plain value least of all.
    EXPECT_EQ(c.userStored ? c.user : "", c.userStored ? Decrypt(rows[0][4]) : rows[0][4]);
    EXPECT_EQ(c.passwordStored ? c.password : "", c.passwordStored ? Decrypt(rows[0][5]) : rows[0][5]);

    // Restart: the watch is back.
    ReopenDb();
    FTExceptionHandle h(&m_clock, &m_channel);
    CMutexLock lock(h.GetListLock());
    ASSERT_EQ(0, h.LoadFromDB());
    MonitorObj* w = h.FindMonitorObj(APP_TYPE_DB2, "i", "d");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ((std::vector<std::string>{std::string("HTTP_DBUSERNAME=") + (c.userStored ? c.user : ""),
                                        std::string("HTTP_DBPASSWORD=") + (c.passwordStored ? c.password : "")}),
              EnvOf(*w->reqMsg));
  }
}

// The table and the list used from 8 threads at once. Every thread saves the one
// shared SQL Server watch, then 40 watches of its own (320 new pairs for the 255
// rows left) and lists them, then ends every second one of its own.
TEST_F(FreezePersistTest, EightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  FTExceptionHandle h(&m_clock, &m_channel);
  std::atomic<int> sharedSaved{0};
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::atomic<int> otherResult{0};
  std::atomic<int> storedThenRemoved{0};
  std::mutex phaseLock;
  std::condition_variable phaseCond;
  int arrived = 0;
  // Waits until every thread has reached the end of phase n (1, 2, ...).
  auto endPhase = [&](int n) {
    std::unique_lock<std::mutex> lock(phaseLock);
    if (++arrived == n * kThreads) phaseCond.notify_all();
    phaseCond.wait(lock, [&] { return arrived >= n * kThreads; });
  };

  auto run = [&](int t) {
    MonitorObj shared = Create(h, "/sqlserver/databases/action/freeze", "[]");
    if (h.SaveToDB(shared) == 0) ++sharedSaved;
    {
      CMutexLock lock(h.GetListLock());
      if (h.AddMonitorObj(shared) != 0) h.FreeReqMsg(shared);
    }
    endPhase(1);  // the shared row first
    std::vector<int> results;
    for (int i = 0; i < kPerThread; ++i) {
      const std::string body =
          "{\"instName\":\"t" + std::to_string(t) + "-" + std::to_string(i) + "\",\"dbName\":\"d\"}";
      MonitorObj obj = Create(h, "/db2/databases/action/freeze", body);
      const int rc = h.SaveToDB(obj);
      results.push_back(rc);
      if (rc == 0) {
        ++stored;
      } else if (rc == -1) {
        ++refused;
      } else {
        ++otherResult;
      }
      CMutexLock lock(h.GetListLock());
      EXPECT_EQ(0, h.AddMonitorObj(obj));
    }
    endPhase(2);  // every save before the first removal: the cap is reached exactly once
    for (int i = 0; i < kPerThread; i += 2) {
      CMutexLock lock(h.GetListLock());
      MonitorObj* w = h.FindMonitorObj(APP_TYPE_DB2, "t" + std::to_string(t) + "-" + std::to_string(i), "d");
      if (w == nullptr) {
        ADD_FAILURE() << "watch " << t << "-" << i << " is not listed";
        continue;
      }
      EXPECT_EQ(0, h.RemoveFromDB(*w));
      h.DelMonitorObj(*w);
      if (results[i] == 0) ++storedThenRemoved;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& th : threads) th.join();

  EXPECT_EQ(kThreads, sharedSaved.load()) << "the stored pair answers 0";
  EXPECT_EQ(0, otherResult.load());
  EXPECT_EQ(255, stored.load()) << "the shared row and 255 own rows fill the table";
  EXPECT_EQ(kThreads * kPerThread - 255, refused.load());
  EXPECT_EQ(1u, Rows("select 1 from FreezeObjTable where InstanceName = 'VSSinstName'").size());
  EXPECT_EQ(256 - storedThenRemoved.load(), RowCount());
  CMutexLock lock(h.GetListLock());
  EXPECT_EQ(static_cast<size_t>(1 + kThreads * kPerThread / 2), h.GetMonitorObjCount());
}

}  // namespace
