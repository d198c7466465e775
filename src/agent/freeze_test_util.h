// Helpers of the freeze supervision's tests: an installation root with a real key
// store and the agent's real database file (FreezeObjTable created by the
// product's own statement), client freeze requests parsed the way the intake
// parses them, a clock the test sets, and channels that keep what is pushed or
// play the plug-ins behind the intake.
#ifndef AGENT_FREEZE_TEST_UTIL_H_
#define AGENT_FREEZE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/communication.h"
#include "agent/ftexceptionhandle.h"
#include "corvbase/db.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvbase/test_util.h"
#include "corvguard/crypto_facade.h"
#include "include/corv_db_schema.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "message/tcp/memory_request.h"

namespace freezetest {

// A clock that stands still until the test moves it; a pause moves it on (after
// the test's pause action, when one is set, has run on the pausing thread).
class FakeClock : public IFreezeClock {
 public:
  explicit FakeClock(uint64_t now = 1700000000) : m_now(now) {}
  uint64_t GetTimeSec() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_now;
  }
  void Sleep(uint32_t ms) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      action = m_onPause;
      ++m_pauses;
    }
    if (action) action();
    std::lock_guard<std::mutex> lock(m_lock);
    m_now += ms / 1000;
  }
  void Set(uint64_t now) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_now = now;
  }
  void OnPause(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_onPause = std::move(action);
  }
  int Pauses() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pauses;
  }

 private:
  std::mutex m_lock;
  uint64_t m_now;
  std::function<void()> m_onPause;
  int m_pauses = 0;
};

// A channel that keeps every pushed pair and reports the free slot count the test
// sets. A pair stays readable in Pushed() until the end; once handed back as an
// answer (AnswerAll) and taken, it belongs to the supervision that took it, else
// it is released at the end.
class CaptureChannel : public IFreezeChannel {
 public:
  ~CaptureChannel() override {
    for (size_t i = 0; i < m_pushed.size(); ++i) {
      if (!m_taken[i]) FTExceptionHandle::FreeInternalPair(m_pushed[i]);
    }
  }
  int GetFreeSlotCount() override { return m_free; }
  void PushRequest(const MsgPair& pair) override {
    m_pushed.push_back(pair);
    m_taken.push_back(false);
  }
  int PopInternalResponse(MsgPair& pair) override {
    if (m_ready.empty()) return -1;
    pair = m_pushed[m_ready.front()];
    m_taken[m_ready.front()] = true;
    m_ready.pop_front();
    return 0;
  }
  // No workers stand behind it: no stand-ins.
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }

  // Every pair pushed so far and not answered yet comes back as answered (as it is).
  void AnswerAll() {
    for (; m_answered < m_pushed.size(); ++m_answered) m_ready.push_back(m_answered);
  }
  void SetFree(int free) { m_free = free; }
  std::vector<MsgPair>& Pushed() { return m_pushed; }

 private:
  int m_free = 100;
  std::vector<MsgPair> m_pushed;
  std::vector<bool> m_taken;
  std::deque<size_t> m_ready;
  size_t m_answered = 0;
};

// One request the supervision queued, as a plug-in would read it.
struct PushedCall {
  std::string path;
  std::string method;
  std::map<std::string, std::string> query;
  std::string user;      // HTTP_DBUSERNAME
  std::string password;  // HTTP_DBPASSWORD
  Json::Value body;
};

inline PushedCall CallOf(const CRequestMsg& req) {
  PushedCall c;
  c.path = req.m_requestURL.m_procURL;
  c.method = req.GetHttpRequest().GetMethod();
  c.query = req.m_requestURL.m_queryParams;
  c.user = req.GetHttpRequest().GetHead("HTTP_DBUSERNAME");
  c.password = req.GetHttpRequest().GetHead("HTTP_DBPASSWORD");
  c.body = req.GetMsgBody().GetJsonValueRef();
  return c;
}

// Plays the workers and plug-ins behind the intake for one thread: every pushed
// pair waits until the test answers it (or, with a plug-in set, until that
// plug-in answers it), then comes back as an internal answer. Each waiting pair
// holds a worker until the supervision asks for a stand-in for it (StandInFor),
// given while fewer than the limit are in use; from then on it costs a thread.
// The most pairs holding workers at once, per service and in all, and the most
// stand-ins at once are kept. Everything still held is released at the end.
class PluginChannel : public IFreezeChannel {
 public:
  using Plugin = std::function<bool(const CRequestMsg&, CResponseMsg&)>;

  ~PluginChannel() override {
    for (MsgPair& p : m_queued) FTExceptionHandle::FreeInternalPair(p);
    for (MsgPair& p : m_answered) FTExceptionHandle::FreeInternalPair(p);
  }
  int GetFreeSlotCount() override { return m_free; }
  void PushRequest(const MsgPair& pair) override {
    m_calls.push_back(CallOf(*pair.pReqMsg));
    m_queued.push_back(pair);
    std::map<std::string, size_t> held;
    size_t inAll = 0;
    for (const MsgPair& p : m_queued) {
      if (m_standIns.count(p.pReqMsg) != 0) continue;
      ++held[p.pReqMsg->m_requestURL.GetServiceName()];
      ++inAll;
    }
    for (const auto& h : held) m_mostHeld[h.first] = std::max(m_mostHeld[h.first], h.second);
    m_mostHeldInAll = std::max(m_mostHeldInAll, inAll);
    if (m_plugin) Answer(m_plugin);
  }
  int PopInternalResponse(MsgPair& pair) override {
    if (m_answered.empty()) return -1;
    pair = m_answered.front();
    m_answered.pop_front();
    return 0;
  }
  StandInResult StandInFor(const CRequestMsg* request) override {
    bool waiting = false;
    for (const MsgPair& p : m_queued) waiting = waiting || p.pReqMsg == request;
    if (!waiting) return kStandInNotFound;
    if (m_standIns.count(request) != 0) return kStandInGiven;
    if (m_standIns.size() >= m_standInLimit) return kStandInNoneLeft;
    m_standIns.insert(request);
    m_mostStandIns = std::max(m_mostStandIns, m_standIns.size());
    return kStandInGiven;
  }

  // Offers every waiting request, in queue order, to answer: those it answers
  // (true) come back as internal answers, and a stand-in they had ends; the others
  // keep waiting.
  void Answer(const std::function<bool(const CRequestMsg&, CResponseMsg&)>& answer) {
    std::vector<MsgPair> waiting;
    for (MsgPair& p : m_queued) {
      if (answer(*p.pReqMsg, *p.pRspMsg)) {
        m_standIns.erase(p.pReqMsg);
        m_answered.push_back(p);
      } else {
        waiting.push_back(p);
      }
    }
    m_queued.swap(waiting);
  }
  size_t Waiting() const { return m_queued.size(); }
  void SetFree(int free) { m_free = free; }
  void SetStandInLimit(size_t limit) { m_standInLimit = limit; }
  // A plug-in that is offered every pair at its push (and the waiting ones with
  // it), as workers that answer at once would; null: the test answers.
  void SetPlugin(Plugin plugin) { m_plugin = std::move(plugin); }
  std::vector<PushedCall>& Calls() { return m_calls; }
  // The most pairs that held workers at once, of the service / in all.
  size_t MostHeld(const std::string& service) const {
    auto it = m_mostHeld.find(service);
    return it == m_mostHeld.end() ? 0 : it->second;
  }
  size_t MostHeldInAll() const { return m_mostHeldInAll; }
  // Stand-ins: in use now, and the most at once.
  size_t StandIns() const { return m_standIns.size(); }
  size_t MostStandIns() const { return m_mostStandIns; }

 private:
  int m_free = 100;
  std::vector<MsgPair> m_queued;
  std::deque<MsgPair> m_answered;
  std::vector<PushedCall> m_calls;
  Plugin m_plugin;
  std::map<std::string, size_t> m_mostHeld;
  size_t m_mostHeldInAll = 0;
  std::set<const void*> m_standIns;  // waiting requests that cost a thread, not a worker
  size_t m_standInLimit = SIZE_MAX;
  size_t m_mostStandIns = 0;
};

// Plays the workers and plug-ins on the test's clock: every pushed pair is answered
// (by the plug-in given, which fills the response) once the delay that delay
// names for it has passed on the clock, and comes back as an internal answer from
// then on, in the order of the answers; kNever keeps it for good, as a call that
// hangs. A pair holds a worker from its push until its answer, or until the
// supervision asks for a stand-in for it (StandInFor), given while fewer than the
// limit are in use: from then on it costs a thread until its answer. The most
// pairs holding workers at once and the most stand-ins at once are kept.
// Everything still held is released at the end.
class TimedPluginChannel : public IFreezeChannel {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  using Delay = std::function<uint64_t(const CRequestMsg&)>;
  using Plugin = std::function<void(const CRequestMsg&, CResponseMsg&)>;

  TimedPluginChannel(IFreezeClock& clock, Delay delay, Plugin plugin)
      : m_clock(clock), m_delay(std::move(delay)), m_plugin(std::move(plugin)) {}
  ~TimedPluginChannel() override {
    for (Held& h : m_held) FTExceptionHandle::FreeInternalPair(h.pair);
  }
  int GetFreeSlotCount() override { return 100; }
  void PushRequest(const MsgPair& pair) override {
    const uint64_t now = m_clock.GetTimeSec();
    const uint64_t delay = m_delay(*pair.pReqMsg);
    size_t held = 1;
    for (const Held& h : m_held) held += h.answerAt > now && !h.standIn ? 1 : 0;
    m_mostHeld = std::max(m_mostHeld, held);
    m_calls.push_back(CallOf(*pair.pReqMsg));
    m_held.push_back({pair, delay == kNever ? kNever : now + delay, m_pushes++, false});
  }
  int PopInternalResponse(MsgPair& pair) override {
    const uint64_t now = m_clock.GetTimeSec();
    auto first = m_held.end();
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
      if (it->answerAt > now) continue;
      if (first == m_held.end() || it->answerAt < first->answerAt ||
          (it->answerAt == first->answerAt && it->seq < first->seq)) {
        first = it;
      }
    }
    if (first == m_held.end()) return -1;
    pair = first->pair;
    m_held.erase(first);
    m_plugin(*pair.pReqMsg, *pair.pRspMsg);
    return 0;
  }
  StandInResult StandInFor(const CRequestMsg* request) override {
    const uint64_t now = m_clock.GetTimeSec();
    Held* found = nullptr;
    size_t inUse = 0;
    for (Held& h : m_held) {
      if (h.answerAt <= now) continue;  // answered: in no worker any more
      if (h.pair.pReqMsg == request) found = &h;
      inUse += h.standIn ? 1 : 0;
    }
    if (found == nullptr) return kStandInNotFound;
    if (found->standIn) return kStandInGiven;
    if (inUse >= m_standInLimit) return kStandInNoneLeft;
    found->standIn = true;
    m_mostStandIns = std::max(m_mostStandIns, inUse + 1);
    return kStandInGiven;
  }
  void SetStandInLimit(size_t limit) { m_standInLimit = limit; }
  // The most pairs that held workers at once, the most stand-ins at once, and
  // every call made.
  size_t MostHeld() const { return m_mostHeld; }
  size_t MostStandIns() const { return m_mostStandIns; }
  const std::vector<PushedCall>& Calls() const { return m_calls; }

 private:
  struct Held {
    MsgPair pair;
    uint64_t answerAt;
    uint64_t seq;
    bool standIn;
  };
  IFreezeClock& m_clock;
  Delay m_delay;
  Plugin m_plugin;
  std::vector<Held> m_held;
  std::vector<PushedCall> m_calls;
  uint64_t m_pushes = 0;
  size_t m_mostHeld = 0;
  size_t m_standInLimit = SIZE_MAX;
  size_t m_mostStandIns = 0;
};

// A channel over the intake's real queues (a Communication of the test's own, not
// listening, so without slots of its own): 100 free slots are reported.
class QueueChannel : public IFreezeChannel {
 public:
  explicit QueueChannel(Communication* comm) : m_comm(comm) {}
  int GetFreeSlotCount() override { return 100; }
  void PushRequest(const MsgPair& pair) override { m_comm->PushReqMsgQueue(pair); }
  int PopInternalResponse(MsgPair& pair) override { return m_comm->PopRspInternalMsgQueue(pair); }
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }

 private:
  Communication* m_comm;
};

// A client request as the intake hands it over: built from a FastCGI environment
// (path "/agent" + procPath, the two database heads when given) and a parsed body.
class ClientRequest {
 public:
  ClientRequest(const std::string& procPath, const std::string& body, const std::string* user = nullptr,
                const std::string* password = nullptr) {
    std::vector<std::string> env = {"REQUEST_METHOD=PUT", "REQUEST_URI=/agent" + procPath,
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
    if (user != nullptr) env.push_back("HTTP_DBUSERNAME=" + *user);
    if (password != nullptr) env.push_back("HTTP_DBPASSWORD=" + *password);
    m_fcgx.reset(new CMemoryFcgxRequest(env, body));
    m_msg.reset(new CRequestMsg(m_fcgx->Get()));
    m_parsed = m_msg->Parse();
  }
  // With the database user and password given.
  static std::unique_ptr<ClientRequest> WithCredentials(const std::string& procPath, const std::string& body,
                                                        const std::string& user, const std::string& password) {
    return std::unique_ptr<ClientRequest>(new ClientRequest(procPath, body, &user, &password));
  }

  CRequestMsg& Msg() { return *m_msg; }
  int Parsed() const { return m_parsed; }

 private:
  std::unique_ptr<CMemoryFcgxRequest> m_fcgx;  // outlives the message that points into it
  std::unique_ptr<CRequestMsg> m_msg;
  int m_parsed = -1;
};

// The parameter list of a message's FastCGI record, as texts.
inline std::vector<std::string> EnvOf(const CRequestMsg& msg) {
  std::vector<std::string> out;
  char** env = msg.GetHttpRequest().GetEnv();
  for (char** p = env; p != nullptr && *p != nullptr; ++p) out.push_back(*p);
  return out;
}

inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  EXPECT_EQ(0, CJsonUtils::ParseJson(text, v)) << text;
  return v;
}

// A scratch installation: conf/, the nginx conf folder, the third party folders,
// log/ and db/; the agent's log at debug level.
class FreezeRootTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "bin/nginx/conf", "bin/thirdparty/corv_user", "log", "db", "tmp"}) m_dir.MakeDir(d);
    CPath::GetInstance().SetRootPath(m_dir.path());
    CLogger::GetInstance().Init("corvagent.log", m_dir.Sub("log"));
    CLogger::GetInstance().SetLevel(LOG_DEBUG);
  }

  std::string Log() const { return corvtest::ReadText(CLogger::GetInstance().GetLogFilePath()); }
  bool Logged(const std::string& fragment) const { return Log().find(fragment) != std::string::npos; }
  void ClearLog() { corvtest::WriteText(CLogger::GetInstance().GetLogFilePath(), ""); }

  corvtest::TempDir m_dir;
};

// The same with a key store (InitCrypt) and the agent's database, db/corvagent.db,
// holding an empty FreezeObjTable.
class FreezeStoreTest : public FreezeRootTest {
 protected:
  void SetUp() override {
    FreezeRootTest::SetUp();
    ASSERT_EQ(0, InitCrypt(1));
    ASSERT_EQ(0, CDB::GetInstance().Open(DbPath()));
    ASSERT_EQ(0, CDB::GetInstance().ExecSql(CORV_SQL_CREATE_FREEZE_OBJ_TABLE, DbParamStream()));
  }
  void TearDown() override {
    CDB::GetInstance().Close();
    FinalizeCrypt();
  }

  std::string DbPath() const { return m_dir.Sub("db/corvagent.db"); }

  // The agent's restart as far as the database goes: the file is closed and opened again.
  void ReopenDb() {
    CDB::GetInstance().Close();
    ASSERT_EQ(0, CDB::GetInstance().Open(DbPath()));
  }

  // Rows of a query, read with sqlite3 itself on its own connection.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << DbPath();
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* t = sqlite3_column_text(stmt, i);
          row.push_back(t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                                   sqlite3_column_bytes(stmt, i)));
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  int RowCount() const {
    auto rows = Rows("select count(*) from FreezeObjTable");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }
  // Runs a statement with sqlite3 itself (rows written behind the agent's back).
  void Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

}  // namespace freezetest

#endif  // AGENT_FREEZE_TEST_UTIL_H_
