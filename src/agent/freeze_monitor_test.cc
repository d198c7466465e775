// The freeze monitor driven one pass at a time: the clock and the channel to the
// intake are the test's (the channel plays the workers and plug-ins), everything
// else is real: the hooks, the agent's database file, the key store, the alarm
// tables and a real snmptrapd receiving the alarms.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/freeze_test_util.h"
#include "agent/ftexceptionhandle.h"
#include "alarm/alarmdb.h"
#include "alarm/testing/snmptrapd_harness.h"
#include "alarm/trap.h"
#include "corvbase/config_parser.h"
#include "include/corv_freeze_keys.h"
#include "message/rest/error_code.h"

namespace {

using freezetest::ClientRequest;
using freezetest::FakeClock;
using freezetest::ParseJson;
using freezetest::PluginChannel;
using freezetest::PushedCall;
using freezetest::TimedPluginChannel;

const uint64_t kT0 = 1700000000;  // the intake time of the cases
const char kUser[] = "db2inst1";
const char kPassword[] = "Db2-Secret#1";
const char kCommunity[] = "corvcomm";
const char kDb2Freeze[] = "/db2/databases/action/freeze";
const char kDb2Thaw[] = "/db2/databases/action/unfreeze";
const int kWaitMs = 5000;

std::string SerialOid() { return "." + kEnterpriseArc + ".2.91.10.3.1.1.9"; }
std::string ParamOid() { return "." + kEnterpriseArc + ".2.91.10.3.1.1.10"; }

// A freeze body of the Db2 instance inst1 and database db (extra members appended).
std::string Db2Body(const std::string& db = "db1", const std::string& extra = "") {
  return R"({"instName":"inst1","dbName":")" + db + "\"" + extra + "}";
}

// How a plug-in answers the monitor's requests for a group of watches: after 1 s
// (before the next visit), after 6 to 12 s, never, or after 6 to 12 s until a
// time and never from then on (a plug-in that hangs after it has answered).
enum Pace { kFast, kSlow, kHangs, kHangsAfterAnswering };

// Watches of one service, each a database (a disk for device, a script parameter
// for host) named "g<group>d<i>"; sqlserver, exchange and app have one watch
// each, whatever the count. A group of one kHangs watch beside answering groups
// of its service is a hung instance; a service whose groups all hang is hung
// wholly.
struct WatchGroup {
  std::string service;
  int count;
  Pace pace = kFast;
  uint64_t frozenAt = 0;   // seconds after the run's start when its watches are frozen
  uint32_t loopTime = 60;  // their time-out
  uint64_t hangsAt = 0;    // kHangsAfterAnswering: its calls pushed from then on hang
};

// Whether the plug-in of a group's watches answers (every call it is given).
bool Answers(const WatchGroup& group) { return group.pace == kFast || group.pace == kSlow; }

// The group and number of the watch an internal request asks about, from the
// watch's body it carries.
std::pair<size_t, int> WatchNumberOf(const CRequestMsg& req) {
  const Json::Value& body = req.GetMsgBody().GetJsonValueRef();
  std::string name;
  if (body.isMember("dbName")) {
    name = body["dbName"].asString();
  } else if (body.isMember("freezeParams")) {
    name = body["freezeParams"].asString();
  } else {
    name = body["diskNames"][0].asString();
  }
  const size_t d = name.find('d');
  return {std::stoul(name.substr(1, d - 1)), std::stoi(name.substr(d + 1))};
}

std::string ServiceOfPath(const std::string& path) {
  CRequestURL url;
  url.SetProcURL(path);
  return url.GetServiceName();
}

// Lines of the log holding part (and also, when given).
size_t LinesWith(const std::string& log, const std::string& part, const std::string& also = "") {
  size_t count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(part) != std::string::npos && line.find(also) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// A run of the monitor over groups of watches (RunMix).
struct MixRun {
  // Of every watch whose plug-in answers: seconds from its due time until its
  // plug-in answered the agent's thaw, in the order of the groups; -1 when the
  // watch was not thawed and ended within the run.
  std::vector<int64_t> waited;
  // Seconds from the first due time until the last of them had ended (0: not
  // within the run).
  uint64_t thawedAfter = 0;
  size_t mostHeld = 0;    // the most requests that were in the plug-ins at once
  size_t mostListed = 0;  // the most watches listed at once
};

class FreezeMonitorTest : public freezetest::FreezeStoreTest {
 protected:
  void SetUp() override {
    FreezeStoreTest::SetUp();
    for (const char* sql : {CORV_SQL_CREATE_ALARM_TABLE, CORV_SQL_CREATE_ALARM_TYPE_TABLE,
                            CORV_SQL_CREATE_TRAP_INFO_TABLE}) {
      ASSERT_EQ(0, CDB::GetInstance().ExecSql(sql, DbParamStream())) << sql;
    }
    // SNMPv2c receivers get the security name as community.
    const std::string conf = m_dir.Sub("conf/agent_cfg.xml");
    corvtest::WriteText(conf, std::string("<Config><System></System><SNMP><security_name>") + kCommunity +
                                  "</security_name><security_model>3</security_model></SNMP></Config>\n");
    ASSERT_EQ(0, CConfigXmlParser::GetInstance().Init(conf));
    m_clock.Set(kT0);
  }

  // A real receiver, registered as the only trap receiver (SNMPv2c).
  void StartReceiver() {
    ASSERT_TRUE(m_trapd.Start(m_dir.MakeDir("trapd"), {}, {kCommunity})) << m_trapd.Error();
    TrapInfo t;
    t.serverIp = "127.0.0.1";
    t.serverPort = m_trapd.Port();
    t.snmpVersion = 1;
    t.agentIp = "Unknown";
    ASSERT_EQ(0, AlarmDB::InsertTrapServer(t));
  }
  // The alarms the receiver logged since the last call (after a marker has shown
  // that everything sent before reached it).
  std::vector<corvtest::ReceivedTrap> NewTraps() {
    EXPECT_TRUE(m_trapd.SendMarkerAndWait(kWaitMs)) << m_trapd.Output();
    std::vector<corvtest::ReceivedTrap> all;
    for (const auto& t : m_trapd.Traps()) {
      if (!corvtest::CSnmpTrapd::IsMarker(t)) all.push_back(t);
    }
    std::vector<corvtest::ReceivedTrap> fresh(all.begin() + static_cast<long>(std::min(m_trapsSeen, all.size())),
                                              all.end());
    m_trapsSeen = all.size();
    return fresh;
  }

  // A client request through the intake hook and, with reply, its reply (the
  // error code given) through the reply hook, as the receive and send threads do.
  void Client(FTExceptionHandle& h, const std::string& path, const std::string& body, bool reply = true,
              int64_t code = 0) {
    auto req = ClientRequest::WithCredentials(path, body, kUser, kPassword);
    ASSERT_EQ(0, req->Parsed()) << body;
    h.MonitorFreezeOper(&req->Msg());
    if (!reply) return;
    CResponseMsg rsp;
    rsp.m_internal = 0;
    rsp.m_errorCode = code;
    h.UpdateFreezeOper(&req->Msg(), &rsp);
  }

  // A fresh supervision over channel with the Db2 watch inst1/db1 frozen and
  // answered at kT0, and the clock at its time-out (60 s later).
  std::unique_ptr<FTExceptionHandle> DueWatch(PluginChannel& channel) {
    Exec("delete from FreezeObjTable; delete from AlarmTable;");
    m_clock.Set(kT0);
    std::unique_ptr<FTExceptionHandle> h(new FTExceptionHandle(&m_clock, &channel));
    Client(*h, kDb2Freeze, Db2Body());
    m_clock.Set(kT0 + 60);
    return h;
  }

  MonitorObj* Listed(FTExceptionHandle& h, const std::string& inst = "inst1", const std::string& db = "db1") {
    return h.FindMonitorObj(APP_TYPE_DB2, inst, db);
  }
  int AlarmRows() const { return std::stoi(Rows("select count(*) from AlarmTable")[0][0]); }

  // The freeze of one watch of a group, answered at once.
  void Freeze(FTExceptionHandle& h, const WatchGroup& group, size_t g, int i) {
    const std::string name = "g" + std::to_string(g) + "d" + std::to_string(i);
    const std::string loop = R"(,"loop_time":)" + std::to_string(group.loopTime);
    const std::string& service = group.service;
    if (service == "device") {
      Client(h, "/device/filesystems/action/freeze", R"({"diskNames":[")" + name + "\"]}");
    } else if (service == "host") {
      corvtest::WriteText(m_dir.Sub("bin/thirdparty/query.sh"), "#!/bin/sh\n");
      Client(h, "/host/thirdparty/action/freeze",
             R"({"freezeFile":"f.sh","freezeParams":")" + name +
                 R"(","queryFile":"query.sh","isUserDefined":"1","queryParam":"x","freezeTimeOut":)" +
                 std::to_string(group.loopTime) + "}");
    } else if (service == "app") {
      Client(h, "/app/action/freeze", Db2Body(name, loop));
    } else {
      Client(h, "/" + service + "/databases/action/freeze", Db2Body(name, loop));
    }
  }
  // Freezes, each answered at once, for the watches of the groups, in order.
  void ListGroups(FTExceptionHandle& h, const std::vector<WatchGroup>& groups) {
    for (size_t g = 0; g < groups.size(); ++g) {
      for (int i = 0; i < groups[g].count; ++i) Freeze(h, groups[g], g, i);
    }
  }
  // The listed watch of a group's i'th, or null. Caller holds the list lock.
  static MonitorObj* WatchOf(FTExceptionHandle& h, const WatchGroup& group, size_t g, int i) {
    const std::string name = "g" + std::to_string(g) + "d" + std::to_string(i);
    const std::string& service = group.service;
    if (service == "device") return h.FindMonitorObj(APP_TYPE_FILESYSTEM, name + ":", FREEZE_KEY_FILE_DB_NAME);
    if (service == "host") return h.FindMonitorObj(APP_TYPE_THIRDPARTY, "f.sh", name);
    if (service == "app") return h.FindMonitorObj(APP_TYPE_APP, FREEZE_KEY_APP_INST_NAME, FREEZE_KEY_APP_DB_NAME);
    if (service == "sqlserver" || service == "exchange") {
      return h.FindMonitorObj(service == "sqlserver" ? APP_TYPE_SQLSERVER : APP_TYPE_EXCHANGE,
                              FREEZE_KEY_VSS_INST_NAME, FREEZE_KEY_VSS_DB_NAME);
    }
    const std::map<std::string, int> databases = {
        {"db2", APP_TYPE_DB2}, {"oracle", APP_TYPE_ORACLE}, {"sybase", APP_TYPE_SYBASE}, {"hana", APP_TYPE_HANA}};
    return h.FindMonitorObj(databases.at(service), "inst1", name);
  }

  // The monitor with workers workers over the groups' watches, each group frozen
  // at its time (answered at once), pass after pass with its pauses, from the
  // first due time until every watch whose plug-in answers is thawed (by the agent's
  // thaw, after the answer still frozen) or limit seconds have passed. The
  // plug-ins answer as their group's pace says: queries still frozen, thaws
  // succeed.
  MixRun RunMix(const std::vector<WatchGroup>& groups, int workers, uint64_t limit = 3000) {
    // What the monitor does at each visit is not read here: the log keeps its steps only.
    CLogger::GetInstance().SetLevel(LOG_INFO);
    Exec("delete from FreezeObjTable;");
    const uint64_t start = kT0;
    m_clock.Set(start);
    uint64_t slowAnswers = 0;
    auto slow = [&] { return 6 + (slowAnswers++ * 5) % 7; };
    std::map<std::pair<size_t, int>, uint64_t> thawedAt;  // by watch: when its first thaw was answered
    TimedPluginChannel channel(
        m_clock,
        [&](const CRequestMsg& req) -> uint64_t {
          const std::pair<size_t, int> number = WatchNumberOf(req);
          const WatchGroup& group = groups[number.first];
          const uint64_t now = m_clock.GetTimeSec();
          uint64_t delay = TimedPluginChannel::kNever;
          if (group.pace == kFast) delay = 1;
          if (group.pace == kSlow || (group.pace == kHangsAfterAnswering && now < start + group.hangsAt)) {
            delay = slow();
          }
          // The application is thawed once its thaw is answered.
          if (delay != TimedPluginChannel::kNever && req.GetHttpRequest().GetMethod() == "PUT") {
            thawedAt.emplace(number, now + delay);
          }
          return delay;
        },
        [](const CRequestMsg& req, CResponseMsg& rsp) {
          if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
        });
    FTExceptionHandle h(&m_clock, &channel);
    h.SetWorkerCount(workers);

    // Every watch of the run: its group and number, due time, whether it answers,
    // whether it is frozen yet, and when it was seen gone (0: not yet).
    struct Tracked {
      size_t group;
      int index;
      uint64_t due;
      bool answers;
      bool listed;
      uint64_t goneAt;
    };
    std::vector<Tracked> watches;
    for (size_t g = 0; g < groups.size(); ++g) {
      const bool single = groups[g].service == "sqlserver" || groups[g].service == "exchange" ||
                          groups[g].service == "app";
      for (int i = 0; i < (single ? 1 : groups[g].count); ++i) {
        // Asked once its age has reached the time-out and its begin time has passed;
        // set when it is frozen.
        watches.push_back({g, i, 0, Answers(groups[g]), false, 0});
      }
    }
    MixRun run;
    size_t left = 0;
    for (const Tracked& w : watches) left += w.answers ? 1 : 0;
    size_t listedBefore = 0;  // watches listed when last looked at
    // Freezes due by now are made, thawed watches are seen gone: between visits,
    // where the clients' requests come in.
    auto between = [&] {
      const uint64_t now = m_clock.GetTimeSec();
      size_t frozen = 0;
      for (Tracked& w : watches) {
        if (w.listed || now < start + groups[w.group].frozenAt) continue;
        Freeze(h, groups[w.group], w.group, w.index);
        w.listed = true;
        w.due = now + std::max<uint32_t>(1, groups[w.group].loopTime);
        ++frozen;
      }
      CThreadAutoLock lock(h.GetListLock());
      const size_t listed = h.GetMonitorObjCount();
      run.mostListed = std::max(run.mostListed, listed);
      // None has gone since the last look (each freeze lists a watch of its own).
      const bool none = listed == listedBefore + frozen;
      listedBefore = listed;
      if (none) return;
      for (Tracked& w : watches) {
        if (!w.answers || !w.listed || w.goneAt != 0) continue;
        if (WatchOf(h, groups[w.group], w.group, w.index) != nullptr) continue;
        w.goneAt = now;
        if (--left == 0) {
          uint64_t firstDue = UINT64_MAX;
          for (const Tracked& t : watches) firstDue = std::min(firstDue, t.answers ? t.due : UINT64_MAX);
          run.thawedAfter = now - firstDue;
        }
      }
    };
    between();
    // The first pass starts when the first watch comes due, or a later freeze is
    // made.
    uint64_t first = UINT64_MAX;
    for (const Tracked& w : watches) first = std::min(first, w.listed ? w.due : start + groups[w.group].frozenAt);
    if (first > start) m_clock.Set(first);
    between();
    m_clock.OnPause(between);
    while (left > 0 && m_clock.GetTimeSec() < start + limit) {
      h.HandleMonitorObjs();
      m_clock.Sleep(kFreezeMonitorPauseMs);  // between passes
    }
    m_clock.OnPause(nullptr);
    for (const Tracked& w : watches) {
      if (!w.answers) continue;
      auto thawed = thawedAt.find({w.group, w.index});
      run.waited.push_back(w.goneAt == 0 || thawed == thawedAt.end()
                               ? -1
                               : static_cast<int64_t>(thawed->second) - static_cast<int64_t>(w.due));
    }
    run.mostHeld = channel.MostHeld();
    return run;
  }

  FakeClock m_clock;
  PluginChannel m_channel;
  corvtest::CSnmpTrapd m_trapd;
  size_t m_trapsSeen = 0;
};

// The plug-in's answer to a freeze-state query: error code and JSON data (null:
// none).
struct StateAnswer {
  int64_t code;
  const char* data;
};

struct CourseCase {
  const char* name;
  std::string body;
  bool reply;                       // the client's freeze reply came at the intake time
  uint64_t clientThawAt;            // age at which the client thaws it (0: never)
  std::vector<StateAnswer> states;  // answers to the queries in turn, the last repeating; none: never answered
  std::vector<int64_t> thaws;       // error codes of the thaws in turn, the last repeating; none: never answered
  std::vector<std::pair<uint64_t, std::string>> want;  // (age from intake, method) of every request queued
  uint64_t removedAt;               // age of the pass after which no watch is listed
  int alarms;
};

// The whole schedule of a watch whose thaws keep failing, time-out 60 s: attempts
// at 60, 120, ... 15360 s, each a query and, 3 s later, a thaw.
std::vector<std::pair<uint64_t, std::string>> DefaultSchedule() {
  std::vector<std::pair<uint64_t, std::string>> want;
  for (uint64_t loop = 60; loop <= 15360; loop *= 2) {
    want.push_back({loop, "GET"});
    want.push_back({loop + 3, "PUT"});
  }
  return want;
}

TEST_F(FreezeMonitorTest, CourseOfAWatch) {
  StartReceiver();
  const StateAnswer frozen{0, R"({"state":0})"};
  const StateAnswer thawed{0, R"({"state":1})"};
  const int64_t ok = 0;
  const int64_t failed = 0x40032921;
  const std::vector<std::pair<uint64_t, std::string>> retried = {{60, "GET"}, {63, "GET"}, {66, "PUT"}};
  const CourseCase cases[] = {
      {"thawed by the client before the time-out", Db2Body(), true, 30, {frozen}, {ok}, {}, 30, 0},
      {"still frozen: queried, then thawed once", Db2Body(), true, 0, {frozen}, {ok}, {{60, "GET"}, {63, "PUT"}},
       66, 0},
      {"thawed meanwhile: queried only", Db2Body(), true, 0, {thawed}, {ok}, {{60, "GET"}}, 63, 0},
      {"freeze never answered: 600 s more", Db2Body(), false, 0, {frozen}, {ok}, {{660, "GET"}, {663, "PUT"}}, 666,
       0},
      {"two failed thaws double the time-out twice", Db2Body(), true, 0, {frozen}, {failed, failed, ok},
       {{60, "GET"}, {63, "PUT"}, {120, "GET"}, {123, "PUT"}, {240, "GET"}, {243, "PUT"}}, 246, 2},
      {"thaws keep failing: the whole schedule", Db2Body(), true, 0, {frozen}, {failed}, DefaultSchedule(), 21600, 9},
      {"time-out 15000: one attempt, then given up", Db2Body("db1", R"(,"loop_time":15000)"), true, 0, {frozen},
       {failed}, {{15000, "GET"}, {15003, "PUT"}}, 21600, 1},
      {"time-out 21600: given up without a query", Db2Body("db1", R"(,"loop_time":21600)"), true, 0, {frozen}, {ok},
       {}, 21600, 0},
      {"time-out 0: the first visit after the reply", Db2Body("db1", R"(,"loop_time":0)"), true, 0, {frozen}, {ok},
       {{3, "GET"}, {6, "PUT"}}, 9, 0},
      {"state 5: asked again", Db2Body(), true, 0, {{0, R"({"state":5})"}, frozen}, {ok}, retried, 69, 0},
      {"no state: asked again", Db2Body(), true, 0, {{0, R"({"other":0})"}, frozen}, {ok}, retried, 69, 0},
      {"state that is no int: asked again", Db2Body(), true, 0, {{0, R"({"state":"0"})"}, frozen}, {ok}, retried, 69,
       0},
      {"data that is no object: asked again", Db2Body(), true, 0, {{0, "[0]"}, frozen}, {ok}, retried, 69, 0},
      {"failed query: asked again", Db2Body(), true, 0, {{failed, R"({"state":0})"}, frozen}, {ok}, retried, 69, 0},
      {"query code failing only above 32 bits: asked again", Db2Body(), true, 0,
       {{0x100000000LL, R"({"state":0})"}, frozen}, {ok}, retried, 69, 0},
      {"thaw code failing only above 32 bits: thawed", Db2Body(), true, 0, {frozen}, {0x100000000LL},
       {{60, "GET"}, {63, "PUT"}}, 66, 0},
      {"query never answered: given up all the same", Db2Body(), true, 0, {}, {ok}, {{60, "GET"}}, 21600, 0},
      {"thaw never answered: given up all the same", Db2Body(), true, 0, {frozen}, {}, {{60, "GET"}, {63, "PUT"}},
       21600, 0},
  };
  for (const CourseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable; delete from AlarmTable; delete from AlarmTypeTable;");
    m_clock.Set(kT0);
    PluginChannel channel;
    FTExceptionHandle h(&m_clock, &channel);
    Client(h, kDb2Freeze, c.body, c.reply);
    ASSERT_EQ(1, RowCount());

    std::vector<std::pair<uint64_t, std::string>> got;
    uint64_t removedAt = 0;
    size_t queries = 0;
    size_t thaws = 0;
    while (m_clock.GetTimeSec() - kT0 <= 22000) {
      const uint64_t age = m_clock.GetTimeSec() - kT0;
      if (c.clientThawAt != 0 && age == c.clientThawAt) Client(h, kDb2Thaw, Db2Body());
      const size_t before = channel.Calls().size();
      h.HandleMonitorObjs();
      for (size_t i = before; i < channel.Calls().size(); ++i) {
        const PushedCall& call = channel.Calls()[i];
        got.push_back({age, call.method});
        // Every request carries the watch's identity and credentials.
        EXPECT_EQ(kPassword, call.password);
        EXPECT_EQ(kUser, call.user);
        if (call.method == "GET") {
          EXPECT_EQ("/db2/databases/freezestate", call.path);
          EXPECT_EQ((std::map<std::string, std::string>{{"instName", "inst1"}, {"dbName", "db1"}}), call.query);
        } else {
          EXPECT_EQ(kDb2Thaw, call.path);
        }
      }
      if (h.GetMonitorObjCount() == 0) {
        removedAt = age;
        break;
      }
      // A plug-in that never answers keeps what it got.
      channel.Answer([&](const CRequestMsg& req, CResponseMsg& rsp) {
        if (req.GetHttpRequest().GetMethod() == "GET") {
          if (c.states.empty()) return false;
          const StateAnswer& a = c.states[std::min(queries++, c.states.size() - 1)];
          rsp.m_errorCode = a.code;
          if (a.data != nullptr) rsp.m_msgJsonData = ParseJson(a.data);
          return true;
        }
        if (c.thaws.empty()) return false;
        rsp.m_errorCode = c.thaws[std::min(thaws++, c.thaws.size() - 1)];
        return true;
      });
    }
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.removedAt, removedAt);
    EXPECT_EQ(0, RowCount()) << "the row goes with the watch";

    // Each failed thaw raised the alarm once more; it is recorded once and every
    // notification carries the serial number of that record.
    const std::vector<corvtest::ReceivedTrap> traps = NewTraps();
    ASSERT_EQ(static_cast<size_t>(c.alarms), traps.size());
    if (c.alarms > 0) {
      const auto rows = Rows("select AlarmSerialNo, AlarmID, AlarmParam from AlarmTable");
      ASSERT_EQ(1u, rows.size());
      EXPECT_EQ("0x3230019", rows[0][1]);
      EXPECT_EQ("0,db1", rows[0][2]);
      for (const auto& t : traps) {
        EXPECT_EQ(corvtest::PrintedInteger(std::stol(rows[0][0])), t.Value(SerialOid()));
        EXPECT_EQ(corvtest::PrintedString("0,db1"), t.Value(ParamOid()));
      }
    } else {
      EXPECT_EQ(0, AlarmRows());
    }
  }
}


// Internal requests wait for more than 30 free request slots; the watch is asked
// at a later visit, and a thaw that cannot be queued puts it back to be asked again.
TEST_F(FreezeMonitorTest, FreeSlotsRule) {
  const struct {
    int free;
    std::vector<std::string> want;  // methods queued by the pass that finds the query due and the next
    int statusAfter;
  } cases[] = {
      {30, {}, kWatchStatusWatched},
      {31, {"GET", "PUT"}, kWatchStatusThawing},
      {100, {"GET", "PUT"}, kWatchStatusThawing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    PluginChannel channel;
    std::unique_ptr<FTExceptionHandle> due = DueWatch(channel);
    FTExceptionHandle& h = *due;
    channel.SetFree(c.free);
    ClearLog();
    h.HandleMonitorObjs();
    channel.Answer([](const CRequestMsg&, CResponseMsg& rsp) {
      rsp.m_msgJsonData = ParseJson(R"({"state":0})");
      return true;
    });
    h.HandleMonitorObjs();
    std::vector<std::string> got;
    for (const PushedCall& call : channel.Calls()) got.push_back(call.method);
    EXPECT_EQ(c.want, got);
    ASSERT_NE(nullptr, Listed(h));
    EXPECT_EQ(c.statusAfter, Listed(h)->status);
    EXPECT_EQ(c.free <= 30, Logged("No enough Handler, PushReq failed."));
    EXPECT_EQ(c.free <= 30, Logged("Push query status request failed, iRet -1."));
  }

  // The query went out with 31 free slots, the thaw finds only 30: the watch is
  // asked again at the next visit.
  PluginChannel channel;
  std::unique_ptr<FTExceptionHandle> due = DueWatch(channel);
  FTExceptionHandle& h = *due;
  channel.SetFree(31);
  h.HandleMonitorObjs();
  channel.Answer([](const CRequestMsg&, CResponseMsg& rsp) {
    rsp.m_msgJsonData = ParseJson(R"({"state":0})");
    return true;
  });
  channel.SetFree(30);
  ClearLog();
  h.HandleMonitorObjs();
  EXPECT_TRUE(Logged("Push unfreeze request failed, iRet = -1.")) << Log();
  ASSERT_NE(nullptr, Listed(h));
  EXPECT_EQ(kWatchStatusWatched, Listed(h)->status);
  channel.SetFree(31);
  h.HandleMonitorObjs();
  ASSERT_EQ(2u, channel.Calls().size());
  EXPECT_EQ("GET", channel.Calls()[1].method);
}

// Plug-in services whose calls never return keep their internal requests, and
// with them their workers, for as long as they hang: at most half the workers in
// all, fewer with fewer workers. A service whose calls all hang holds two (one
// with a single watch, one); one whose queries answer while its thaws hang has
// opened its window by those answers and holds the thaws it let out then.
// The watches they hold back wait in their places, the watches of every other
// service are served meanwhile, and once the answers come every watch is asked
// and thawed.
TEST_F(FreezeMonitorTest, HungPluginsHoldAtMostHalfTheWorkers) {
  const std::vector<WatchGroup> eight = {{"db2", 3},    {"oracle", 3},    {"sybase", 3},   {"hana", 3},
                                         {"device", 3}, {"sqlserver", 1}, {"exchange", 1}, {"app", 1}};
  const std::vector<std::string> eightHung = {"db2",    "oracle",    "sybase",   "hana",
                                              "device", "sqlserver", "exchange", "app"};
  const struct {
    const char* name;
    int workers;
    std::vector<WatchGroup> watches;  // due watches of each service
    std::vector<std::string> hung;    // services whose calls of the method do not return while hung
    const char* method;
    size_t heldWhileHung;             // requests the hung calls hold, in all
    size_t listedWhileHung;           // watches left after the passes while hung
  } cases[] = {
      {"freeze-state calls hang, 40 due watches: two", 30, {{"db2", 40}}, {"db2"}, "GET", 2, 40},
      {"a hung service beside a healthy one: two", 30, {{"db2", 40}, {"oracle", 5}}, {"db2"}, "GET", 2, 40},
      {"thaw calls hang after answered queries: its own and the 6 of its window", 30, {{"db2", 40}}, {"db2"}, "PUT",
       7, 40},
      {"eight services hang: two each, one of those with one watch", 30, eight, eightHung, "GET", 13, 18},
      {"20 workers: 10 in all, a window of 1", 20, {{"db2", 40}, {"oracle", 5}}, {"db2"}, "GET", 2, 40},
      {"17 workers: 8 in all, none shared", 17, eight, eightHung, "GET", 8, 18},
      {"8 workers: 4 in all", 8, eight, eightHung, "GET", 4, 18},
      {"2 workers: 1 in all", 2, eight, eightHung, "GET", 1, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable;");
    m_clock.Set(kT0);
    PluginChannel channel;
    bool hanging = true;
    auto hangs = [&](const CRequestMsg& req) {
      return hanging && req.GetHttpRequest().GetMethod() == c.method &&
             std::find(c.hung.begin(), c.hung.end(), req.m_requestURL.GetServiceName()) != c.hung.end();
    };
    // Still frozen, and thawed by the agent's thaw; a hung call answers nothing.
    auto plugin = [&](const CRequestMsg& req, CResponseMsg& rsp) {
      if (hangs(req)) return false;
      if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
      return true;
    };
    channel.SetPlugin(plugin);
    FTExceptionHandle h(&m_clock, &channel);
    h.SetWorkerCount(c.workers);
    ListGroups(h, c.watches);
    m_clock.Set(kT0 + 60);

    for (int pass = 0; pass < 4; ++pass) h.HandleMonitorObjs();
    size_t hungCalls = 0;
    for (const PushedCall& call : channel.Calls()) {
      if (call.method == c.method &&
          std::find(c.hung.begin(), c.hung.end(), ServiceOfPath(call.path)) != c.hung.end()) {
        ++hungCalls;
      }
    }
    EXPECT_EQ(c.heldWhileHung, hungCalls);
    EXPECT_EQ(c.heldWhileHung, channel.Waiting());
    EXPECT_EQ(static_cast<int>(hungCalls), h.GetOutstandingCount());
    EXPECT_LE(channel.MostHeldInAll(), static_cast<size_t>(std::max(1, c.workers / 2)));
    EXPECT_EQ(c.listedWhileHung, h.GetMonitorObjCount()) << "the healthy service's watches are thawed";

    // The answers come: every watch left is asked and thawed.
    hanging = false;
    channel.Answer(plugin);
    for (int pass = 0; pass < 30 && h.GetMonitorObjCount() > 0; ++pass) h.HandleMonitorObjs();
    EXPECT_EQ(0u, h.GetMonitorObjCount());
    EXPECT_EQ(0, h.GetOutstandingCount());
    EXPECT_EQ(0, RowCount());
    EXPECT_EQ(0u, channel.Waiting());
    EXPECT_EQ(0, AlarmRows());
    EXPECT_LE(channel.MostHeldInAll(), static_cast<size_t>(std::max(1, c.workers / 2)));
  }
}

// How fast the watches of plug-ins that answer are thawed beside plug-ins that
// hang, and those of a slow plug-in, against the pace without any bound
// (CInternalBound::kUnbounded), on the test's clock: 3 s per visit and between
// passes, answers after the time each plug-in takes.
TEST_F(FreezeMonitorTest, PaceBesideHungAndSlowPlugins) {
  const struct {
    const char* name;
    std::vector<WatchGroup> watches;  // in list order
    double within;                    // the watches that answer are thawed within this times the unbounded time
  } cases[] = {
      {"one hung Db2 instance beside 10 due Db2 watches", {{"db2", 1, kHangs}, {"db2", 10, kFast}}, 1.0},
      {"four hung services beside a healthy one",
       {{"db2", 5, kHangs}, {"sybase", 5, kHangs}, {"hana", 5, kHangs}, {"device", 5, kHangs}, {"oracle", 10, kFast}},
       1.0},
      {"the healthy one listed first", {{"oracle", 10, kFast}, {"db2", 5, kHangs}, {"sybase", 5, kHangs},
                                        {"hana", 5, kHangs}, {"device", 5, kHangs}}, 1.0},
      {"a slow plug-in: 40 due watches answered in 6 to 12 s", {{"db2", 40, kSlow}}, 1.25},
      {"a slow plug-in beside one hung service", {{"db2", 40, kSlow}, {"sybase", 7, kHangs}}, 1.25},
      {"a slow plug-in beside one hung service listed first", {{"hana", 7, kHangs}, {"db2", 40, kSlow}}, 1.25},
      {"a slow plug-in beside four hung services",
       {{"db2", 40, kSlow}, {"sybase", 7, kHangs}, {"hana", 7, kHangs}, {"device", 7, kHangs}, {"oracle", 7, kHangs}},
       1.25},
      // Sybase answers its queries and then hangs, holding the thaws its answers let
      // out (due at 60 s, it hangs at 90 s; the slow watches are due at 60 or 120 s).
      {"a slow plug-in beside one that hangs after answering for 30 s",
       {{"sybase", 7, kHangsAfterAnswering, 0, 60, 90}, {"db2", 40, kSlow}}, 1.3},
      {"the same, listed after the slow one",
       {{"db2", 40, kSlow, 0, 120}, {"sybase", 7, kHangsAfterAnswering, 0, 60, 250}}, 1.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MixRun unbounded = RunMix(c.watches, CInternalBound::kUnbounded);
    const MixRun bounded = RunMix(c.watches, kFreezeDefaultWorkerCount);
    ASSERT_NE(0u, unbounded.thawedAfter) << "the reference never thawed them";
    EXPECT_NE(0u, bounded.thawedAfter) << "never thawed while the others hang";
    EXPECT_LE(static_cast<double>(bounded.thawedAfter), c.within * static_cast<double>(unbounded.thawedAfter))
        << "thawed after " << bounded.thawedAfter << " s, without the bound after " << unbounded.thawedAfter << " s";
    EXPECT_LE(bounded.mostHeld, static_cast<size_t>(kFreezeDefaultWorkerCount / 2)) << "half the workers at most";
  }
}

// The time within which a watch whose plug-in answers is asked and thawed after
// it comes due: a minute (in which a hung request is told from a slow one), two
// passes over the most watches the run listed, and the plug-in's answers to the
// query and the thaw, with a visit to spare. A slow plug-in's window opens only
// as its answers come back, which may keep a request of it back one pass more.
int64_t OnTime(const MixRun& run, const std::vector<WatchGroup>& groups) {
  bool slow = false;
  for (const WatchGroup& g : groups) slow = slow || g.pace == kSlow;
  const int64_t pass = 3 * static_cast<int64_t>(run.mostListed + 1);
  return 60 + (slow ? 3 : 2) * pass + (slow ? 2 * 12 : 2 * 1) + 3;
}

// Checks that every watch whose plug-in answers was thawed within the run, and
// with onTime within OnTime after it came due.
void ExpectAnsweringWatchesThawed(const MixRun& run, const std::vector<WatchGroup>& groups, bool onTime) {
  const int64_t limit = OnTime(run, groups);
  size_t i = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!Answers(groups[g])) continue;
    const bool single = groups[g].service == "sqlserver" || groups[g].service == "exchange" ||
                        groups[g].service == "app";
    for (int n = 0; n < (single ? 1 : groups[g].count); ++n, ++i) {
      ASSERT_LT(i, run.waited.size());
      EXPECT_GE(run.waited[i], 0) << "g" << g << "d" << n << " (" << groups[g].service << ") was never thawed";
      if (!onTime) continue;
      EXPECT_LE(run.waited[i], limit) << "g" << g << "d" << n << " (" << groups[g].service << ") thawed "
                                      << run.waited[i] << " s after it came due";
    }
  }
}

// No watch whose plug-in answers waits on a request that hangs: beside services
// whose calls all hang and hung instances of its own service or of others,
// whichever is listed first and whenever they come due, it is asked and thawed
// within a minute and two passes of its list after it comes due. The default 30
// workers.
TEST_F(FreezeMonitorTest, AnsweringWatchesNeverWaitOnHungRequests) {
  const uint64_t later = 90;  // frozen while the others hang
  const struct {
    const char* name;
    std::vector<WatchGroup> watches;  // in list order
    bool onTime = true;               // else thawed within the run
  } cases[] = {
      {"a hung Db2 instance and 10 Db2 watches beside a wholly hung Sybase listed first, 2 due",
       {{"sybase", 2, kHangs}, {"db2", 1, kHangs}, {"db2", 10, kFast}}},
      {"the same with 7 Sybase watches", {{"sybase", 7, kHangs}, {"db2", 1, kHangs}, {"db2", 10, kFast}}},
      {"Db2 listed first, 5 more Db2 watches frozen while Sybase hangs",
       {{"db2", 1, kHangs}, {"db2", 10, kFast}, {"sybase", 7, kHangs}, {"db2", 5, kFast, later}}},
      {"no other hung service: a slow Db2 watch, a hung instance, 10 fast ones, beside 30 Oracle watches",
       {{"db2", 1, kSlow}, {"db2", 1, kHangs}, {"db2", 10, kFast}, {"oracle", 30, kFast}}},
      {"a hung instance in each of two services, Db2's after a slow answer",
       {{"db2", 1, kSlow}, {"db2", 1, kHangs}, {"db2", 5, kFast}, {"oracle", 1, kHangs}, {"oracle", 5, kFast}}},
      {"a hung Db2 instance first, the hung services asked before anything of Db2 answers",
       {{"db2", 1, kHangs, 0, 0}, {"hana", 2, kHangs, 0, 3}, {"sybase", 2, kHangs, 0, 3}, {"app", 1, kHangs, 0, 3},
        {"db2", 10, kFast, 0, 3}, {"oracle", 3, kFast, 0, 3}}},
      {"the same, the hung services frozen once Db2 has answered",
       {{"db2", 1, kHangs, 0, 0}, {"db2", 10, kFast, 0, 0}, {"oracle", 3, kFast, 0, 0},
        {"hana", 2, kHangs, 30, 0}, {"sybase", 2, kHangs, 30, 0}, {"app", 1, kHangs, 30, 0}}},
      {"four wholly hung services and a hung instance in each of the others",
       {{"sybase", 3, kHangs}, {"hana", 3, kHangs}, {"sqlserver", 1, kHangs}, {"exchange", 1, kHangs},
        {"db2", 1, kHangs}, {"db2", 5, kFast}, {"oracle", 1, kHangs}, {"oracle", 5, kFast},
        {"device", 1, kHangs}, {"device", 5, kFast}, {"host", 1, kHangs}, {"host", 5, kFast}, {"app", 1, kFast}}},
      // The hung requests hold 13 of the 15: the two left go to the slow plug-ins one
      // at a time each, and their watches take more passes.
      {"four wholly hung services and a hung instance in each of the others, these slow",
       {{"sybase", 3, kHangs}, {"hana", 3, kHangs}, {"sqlserver", 1, kHangs}, {"exchange", 1, kHangs},
        {"db2", 1, kHangs}, {"db2", 6, kSlow}, {"oracle", 1, kHangs}, {"oracle", 6, kSlow},
        {"device", 1, kHangs}, {"device", 6, kSlow}, {"host", 1, kHangs}, {"host", 6, kSlow}, {"app", 1, kSlow}},
       false},
      {"four services that hang after answering while the others' watches are not due yet",
       {{"sybase", 6, kHangsAfterAnswering, 0, 0, 40}, {"hana", 6, kHangsAfterAnswering, 0, 0, 40},
        {"device", 6, kHangsAfterAnswering, 0, 0, 40}, {"host", 6, kHangsAfterAnswering, 0, 0, 40},
        {"db2", 1, kHangs, 0, 120}, {"db2", 5, kFast, 0, 120}, {"oracle", 1, kHangs, 0, 120},
        {"oracle", 5, kFast, 0, 120}, {"exchange", 1, kFast, 0, 120}, {"app", 1, kFast, 0, 120},
        {"sqlserver", 1, kHangs, 0, 120}}},
      {"four services that hang after answering, hung instances frozen while they hang",
       {{"sybase", 6, kHangsAfterAnswering, 0, 60, 20}, {"hana", 6, kHangsAfterAnswering, 0, 60, 40},
        {"sqlserver", 1, kHangs}, {"device", 6, kHangsAfterAnswering, 0, 60, 30},
        {"db2", 1, kHangs, later}, {"db2", 5, kFast, later}, {"oracle", 1, kHangs, later},
        {"oracle", 5, kFast, later}, {"host", 1, kHangs, later}, {"host", 5, kFast, later},
        {"exchange", 1, kFast, later}, {"app", 1, kFast, later}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MixRun run = RunMix(c.watches, kFreezeDefaultWorkerCount);
    ExpectAnsweringWatchesThawed(run, c.watches, c.onTime);
    EXPECT_LE(run.mostHeld, static_cast<size_t>(kFreezeDefaultWorkerCount / 2)) << "half the workers at most";
  }
}

// The rules over a seeded sweep of mixes (1 to 9 services, each healthy, slow,
// with a hung instance, hung wholly or hanging after it has answered), list
// orders, due times and freezes made while others hang, with 8, 20 and 30
// workers. On every run the requests in the plug-ins stay within half the
// workers. Where the hung services (two requests each) and the hung instances
// (one each) leave a request free, with at most four services hung, every watch
// whose plug-in answers is asked and thawed: on time with the default 30
// workers; with fewer, the requests left free set the pace.
TEST_F(FreezeMonitorTest, SweepOfMixesAndOrders) {
  const std::vector<std::string> nine = {"db2",  "oracle", "sqlserver", "exchange", "device",
                                         "host", "app",    "sybase",    "hana"};
  enum Kind { kHealthy, kSlowKind, kHungInstance, kHungWholly, kHangsLater, kKinds };
  const int workerCounts[] = {8, 20, 30};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
    const int workers = workerCounts[seed % 3];
    std::vector<std::string> services = nine;
    std::shuffle(services.begin(), services.end(), rng);
    services.resize(static_cast<size_t>(1 + pick(9)));
    std::vector<WatchGroup> groups;
    int hungServices = 0;
    int hungInstances = 0;
    std::string mix;
    for (const std::string& service : services) {
      const bool single = service == "sqlserver" || service == "exchange" || service == "app";
      int kind = pick(kKinds);
      if (single && kind == kHungInstance) kind = kHealthy;  // one watch: no instance beside it
      auto group = [&](Pace pace, int count) {
        WatchGroup g{service, count, pace};
        g.frozenAt = pick(3) == 0 ? static_cast<uint64_t>(60 + pick(340)) : 0;
        const uint32_t loops[] = {0, 30, 60, 120};
        g.loopTime = service == "device" ? 60 : loops[pick(4)];
        return g;
      };
      mix += service + ":" + std::to_string(kind) + " ";
      switch (kind) {
        case kHealthy:
          groups.push_back(group(kFast, 1 + pick(6)));
          break;
        case kSlowKind:
          groups.push_back(group(kSlow, 1 + pick(6)));
          break;
        case kHungInstance:
          groups.push_back(group(kHangs, 1));
          groups.push_back(group(kFast, 1 + pick(6)));
          ++hungInstances;
          break;
        case kHungWholly:
          groups.push_back(group(kHangs, 1 + pick(5)));
          ++hungServices;
          break;
        default: {
          WatchGroup g = group(kHangsAfterAnswering, 2 + pick(5));
          g.hangsAt = static_cast<uint64_t>(pick(200));
          groups.push_back(g);
          ++hungServices;
          break;
        }
      }
    }
    std::shuffle(groups.begin(), groups.end(), rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(workers) + " workers: " + mix);
    const MixRun run = RunMix(groups, workers, 2000);
    const int ceiling = std::max(1, workers / 2);
    EXPECT_LE(run.mostHeld, static_cast<size_t>(ceiling)) << "half the workers at most";
    if (hungServices <= 4 && 2 * hungServices + hungInstances < ceiling) {
      ExpectAnsweringWatchesThawed(run, groups, workers == kFreezeDefaultWorkerCount);
    }
  }
}

// A service that leaves a request of the monitor unanswered past the limit is
// named in one error line, with its requests out and its watches that wait, and
// in one more line once it answers again; a slow answer below the limit in none,
// nor an answer that has come back but waits for the next pass. Three Db2 watches:
// the first two requests go out at once (its own and the probe), the third once
// answers have come back.
TEST_F(FreezeMonitorTest, OverdueServiceLines) {
  const uint64_t never = TimedPluginChannel::kNever;
  const char overdue[] = "Service db2 has left a request of the monitor unanswered for ";
  const char again[] = "Service db2 answers the monitor's requests again.";
  const struct {
    const char* name;
    uint64_t queryAfter;  // seconds the Db2 plug-in takes for a freeze-state query
    uint64_t thawAfter;   // and for a thaw
    std::vector<std::string> overdueLines;  // what follows overdue in each line, in order
    size_t againLines;
    int notDue;           // Oracle watches not due, listed after the Db2 ones (3 s per visit)
  } cases[] = {
      {"answered after 50 s: no line", 50, 1, {}, 0, 0},
      {"queries answered after 200 s: the third, sent later, is a second episode", 200, 1,
       {"60 s (2 out); 3 of its watches wait.", "60 s (1 out); 1 of its watches wait."}, 2, 0},
      {"queries and thaws answered after 200 s: three episodes", 200, 200,
       {"60 s (2 out); 3 of its watches wait.", "60 s (3 out); 3 of its watches wait.",
        "60 s (1 out); 1 of its watches wait."}, 3, 0},
      {"never answered", never, 1, {"60 s (2 out); 3 of its watches wait."}, 0, 0},
      {"answered within 1 s, in a pass of 75 s: no line", 1, 1, {}, 0, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable;");
    m_clock.Set(kT0);
    TimedPluginChannel channel(
        m_clock,
        [&](const CRequestMsg& req) -> uint64_t {
          if (req.m_requestURL.GetServiceName() != "db2") return 1;
          return req.GetHttpRequest().GetMethod() == "GET" ? c.queryAfter : c.thawAfter;
        },
        [](const CRequestMsg& req, CResponseMsg& rsp) {
          if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
        });
    FTExceptionHandle h(&m_clock, &channel);
    ListGroups(h, {{"db2", 3}, {"oracle", 1}});
    for (int i = 0; i < c.notDue; ++i) {
      Client(h, "/oracle/databases/action/freeze", Db2Body("n" + std::to_string(i), R"(,"loop_time":3600)"));
    }
    m_clock.Set(kT0 + 60);
    ClearLog();
    while (m_clock.GetTimeSec() < kT0 + 1000) {
      h.HandleMonitorObjs();
      m_clock.Sleep(kFreezeMonitorPauseMs);
    }
    const std::string log = Log();
    std::vector<std::string> got;
    for (size_t at = log.find(overdue); at != std::string::npos; at = log.find(overdue, at + 1)) {
      const size_t from = at + std::strlen(overdue);
      got.push_back(log.substr(from, log.find('\n', from) - from));
    }
    EXPECT_EQ(c.overdueLines, got) << log;
    EXPECT_EQ(c.overdueLines.size(), LinesWith(log, std::string("[ERROR]"), overdue)) << "at error level";
    EXPECT_EQ(c.againLines, LinesWith(log, again));
    EXPECT_EQ(0u, LinesWith(log, "Service oracle")) << "the healthy service is never named";
    EXPECT_EQ((c.queryAfter == never ? 3u : 0u) + static_cast<size_t>(c.notDue), h.GetMonitorObjCount());
  }
}

// A watch given up while its query hangs in a plug-in: the request still holds a
// worker, so it counts against the bound until it returns (one request in all
// with two workers).
TEST_F(FreezeMonitorTest, GivenUpWhileItsRequestHangs) {
  const uint64_t oldFreeze = kT0 - 21000;
  PluginChannel channel;
  FTExceptionHandle h(&m_clock, &channel);
  h.SetWorkerCount(2);
  m_clock.Set(oldFreeze);
  Client(h, kDb2Freeze, Db2Body("old"));
  m_clock.Set(kT0);
  Client(h, kDb2Freeze, Db2Body("d1"));
  Client(h, kDb2Freeze, Db2Body("d2"));
  m_clock.Set(kT0 + 60);
  h.HandleMonitorObjs();
  ASSERT_EQ(1u, channel.Calls().size());
  EXPECT_EQ("old", channel.Calls()[0].query["dbName"]);

  // Six hours after its freeze, the old watch is given up; its query still hangs.
  m_clock.Set(oldFreeze + kFreezeGiveUpAge);
  ClearLog();
  h.HandleMonitorObjs();
  EXPECT_TRUE(Logged("Monitor obj got no answer, give it up, app type 0, instance name inst1, status 2.")) << Log();
  EXPECT_EQ(nullptr, Listed(h, "inst1", "old"));
  EXPECT_EQ(2u, h.GetMonitorObjCount());
  h.HandleMonitorObjs();
  EXPECT_EQ(1u, channel.Calls().size()) << "the hung request still holds its worker";
  EXPECT_EQ(1, h.GetOutstandingCount());

  // It returns at last: its answer finds no watch, and the others are asked.
  channel.Answer([](const CRequestMsg&, CResponseMsg& rsp) {
    rsp.m_msgJsonData = ParseJson(R"({"state":0})");
    return true;
  });
  ClearLog();
  h.HandleMonitorObjs();
  EXPECT_TRUE(Logged("Monitor obj dosen't exist.")) << Log();
  ASSERT_EQ(2u, channel.Calls().size());
  EXPECT_EQ("d1", channel.Calls()[1].query["dbName"]);
}

// A freeze whose credentials cannot be encrypted (no key store) is stored with
// empty credential cells and comes back after a restart: it is asked, its thaw
// fails without a password, and the alarm is raised.
TEST_F(FreezeMonitorTest, UnencryptedCredentialsSurviveARestart) {
  StartReceiver();
  {
    PluginChannel channel;
    FTExceptionHandle before(&m_clock, &channel);
    FinalizeCrypt();
    Client(before, kDb2Freeze, Db2Body());
    ASSERT_EQ(0, InitCrypt(1));
  }
  EXPECT_TRUE(Logged("Encrypt user or password of monitor obj failed, instanceName is inst1.")) << Log();
  const auto rows = Rows("select User, MP from FreezeObjTable");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((std::vector<std::string>{"", ""}), rows[0]);

  ReopenDb();
  m_clock.Set(kT0 + 60);
  PluginChannel channel;
  // Still frozen; a thaw without the database password fails.
  channel.SetPlugin([](const CRequestMsg& req, CResponseMsg& rsp) {
    if (req.GetHttpRequest().GetMethod() == "GET") {
      rsp.m_msgJsonData = ParseJson(R"({"state":0})");
    } else if (req.GetHttpRequest().GetHead("HTTP_DBPASSWORD").empty()) {
      rsp.m_errorCode = ERR_DB_AUTH_FAILED;
    }
    return true;
  });
  FTExceptionHandle h(&m_clock, &channel);
  {
    CThreadAutoLock lock(h.GetListLock());
    ASSERT_EQ(0, h.LoadFromDB());
  }
  ASSERT_NE(nullptr, Listed(h));
  for (int pass = 0; pass < 3; ++pass) h.HandleMonitorObjs();
  std::vector<std::pair<std::string, std::string>> got;
  for (const PushedCall& call : channel.Calls()) {
    got.push_back({call.method, call.user + "/" + call.password});
  }
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"GET", "/"}, {"PUT", "/"}}), got);
  ASSERT_EQ(1u, NewTraps().size());
  EXPECT_EQ(1, AlarmRows());
  ASSERT_NE(nullptr, Listed(h));
  EXPECT_EQ(120u, Listed(h)->loopTime);
}

// An answer finds its watch changed by a client meanwhile: removed (its answer is
// dropped) or frozen again (its answer changes nothing). Either way both messages
// of the answer are released (AddressSanitizer would report a leak).
TEST_F(FreezeMonitorTest, AnswersForAWatchThatChanged) {
  enum Event { kClientThawOk, kClientThawFailed, kFrozenAgain, kFrozenAgainAndAnswered };
  const struct {
    const char* name;
    bool thawOutstanding;  // else the query is outstanding
    Event event;
    const char* logged;
    bool listed;
    int status;
  } cases[] = {
      {"query outstanding, client thaw succeeded", false, kClientThawOk, "Monitor obj dosen't exist.", false, 0},
      {"thaw outstanding, client thaw succeeded", true, kClientThawOk, "Monitor obj dosen't exist.", false, 0},
      {"query outstanding, client thaw failed", false, kClientThawFailed, "Handle query status monitor obj succ.",
       true, kWatchStatusThawing},
      {"query outstanding, frozen again", false, kFrozenAgain, "The monitor obj was freezed again.", true,
       kWatchStatusWatched},
      {"thaw outstanding, frozen again", true, kFrozenAgain, "The monitor obj was freezed again.", true,
       kWatchStatusWatched},
      {"thaw outstanding, frozen again and answered", true, kFrozenAgainAndAnswered,
       "The monitor obj was freezed again.", true, kWatchStatusWatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginChannel channel;
    std::unique_ptr<FTExceptionHandle> due = DueWatch(channel);
    FTExceptionHandle& h = *due;
    h.HandleMonitorObjs();  // the query
    auto answer = [&](const CRequestMsg& req, CResponseMsg& rsp) {
      // Still frozen; every thaw fails (an alarm would follow if the watch took it).
      if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
      if (req.GetHttpRequest().GetMethod() == "PUT") rsp.m_errorCode = 0x40032921;
      return true;
    };
    if (c.thawOutstanding) {
      channel.Answer(answer);
      h.HandleMonitorObjs();  // the thaw
      ASSERT_EQ(kWatchStatusThawing, Listed(h)->status);
    }
    switch (c.event) {
      case kClientThawOk:
        Client(h, kDb2Thaw, Db2Body());
        break;
      case kClientThawFailed:
        Client(h, kDb2Thaw, Db2Body(), true, 0x40032921);
        break;
      case kFrozenAgain:
        Client(h, kDb2Freeze, Db2Body("db1", R"(,"loop_time":300)"), false);
        break;
      case kFrozenAgainAndAnswered:
        Client(h, kDb2Freeze, Db2Body("db1", R"(,"loop_time":300)"));
        break;
    }
    const size_t calls = channel.Calls().size();
    ClearLog();
    channel.Answer(answer);
    h.HandleMonitorObjs();
    EXPECT_TRUE(Logged(c.logged)) << Log();
    MonitorObj* w = Listed(h);
    ASSERT_EQ(c.listed, w != nullptr);
    EXPECT_EQ(c.listed ? 1 : 0, RowCount());
    EXPECT_EQ(0, AlarmRows()) << "no alarm for a thaw the watch no longer waits for";
    if (w == nullptr) continue;
    EXPECT_EQ(c.status, w->status);
    if (c.event == kFrozenAgain || c.event == kFrozenAgainAndAnswered) {
      EXPECT_EQ(calls, channel.Calls().size()) << "nothing asked of a watch frozen again";
      EXPECT_EQ(300u, w->loopTime);
    }
  }
}

// The order of the visits within a pass, and the pauses between them taken
// without the list lock: a client's freeze or thaw during a pause is served at
// once, and the pass goes on from its place in the changed list.
TEST_F(FreezeMonitorTest, VisitOrderAndPausesWithoutTheLock) {
  enum Pause { kNothing, kThawVisited, kThawNext, kThawLast, kNewFreeze, kFrozenAgain };
  const struct {
    const char* name;
    bool firstGivenUp;  // the first watch is 21600 s old at the pass
    Pause during;       // what a client does during the first pause of the pass
    std::vector<std::string> pass1;  // databases asked in the pass, in order
    std::vector<std::string> pass2;  // and in the next one
  } cases[] = {
      {"every watch in list order", false, kNothing, {"d1", "d2", "d3", "d4"}, {}},
      {"the first given up: the second waits for the next pass", true, kNothing, {"d3", "d4"}, {"d2"}},
      {"the visited one thawed by the client meanwhile", false, kThawVisited, {"d1", "d2", "d3", "d4"}, {}},
      {"the next one thawed by the client meanwhile", false, kThawNext, {"d1", "d3", "d4"}, {}},
      {"the last one thawed by the client meanwhile", false, kThawLast, {"d1", "d2", "d3"}, {}},
      {"a new freeze meanwhile: listed after the pass's watches", false, kNewFreeze, {"d1", "d2", "d3", "d4"}, {}},
      {"the next one frozen again meanwhile", false, kFrozenAgain, {"d1", "d3", "d4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable;");
    PluginChannel channel;
    // A plug-in that answers at once: thawed meanwhile.
    channel.SetPlugin([](const CRequestMsg&, CResponseMsg& rsp) {
      rsp.m_msgJsonData = ParseJson(R"({"state":1})");
      return true;
    });
    FTExceptionHandle h(&m_clock, &channel);
    for (const char* db : {"d1", "d2", "d3", "d4"}) {
      m_clock.Set(c.firstGivenUp && std::string(db) == "d1" ? kT0 - 21500 : kT0);
      Client(h, kDb2Freeze, Db2Body(db));
    }
    m_clock.Set(kT0 + 100);
    bool paused = false;
    m_clock.OnPause([&] {
      if (paused) return;
      paused = true;
      // A client on another thread, as the receive and send threads are.
      auto client = std::async(std::launch::async, [&] {
        if (pthread_mutex_trylock(h.GetListLock()) != 0) return false;
        pthread_mutex_unlock(h.GetListLock());
        switch (c.during) {
          case kNothing:
            break;
          case kThawVisited:
            Client(h, kDb2Thaw, Db2Body("d1"));
            break;
          case kThawNext:
            Client(h, kDb2Thaw, Db2Body("d2"));
            break;
          case kThawLast:
            Client(h, kDb2Thaw, Db2Body("d4"));
            break;
          case kNewFreeze:
            Client(h, kDb2Freeze, Db2Body("d5", R"(,"loop_time":0)"), false);
            break;
          case kFrozenAgain:
            Client(h, kDb2Freeze, Db2Body("d2"), false);
            break;
        }
        return true;
      });
      ASSERT_EQ(std::future_status::ready, client.wait_for(std::chrono::seconds(10)));
      EXPECT_TRUE(client.get()) << "the list lock is held during a pause";
    });
    std::vector<std::string> asked[2];
    for (auto& pass : asked) {
      const size_t before = channel.Calls().size();
      h.HandleMonitorObjs();
      for (size_t i = before; i < channel.Calls().size(); ++i) pass.push_back(channel.Calls()[i].query["dbName"]);
    }
    m_clock.OnPause(nullptr);
    EXPECT_EQ(c.pass1, asked[0]);
    EXPECT_EQ(c.pass2, asked[1]);
  }
}

// A restart lists the stored watches with their stored times and time-outs: a
// watch whose time-out has passed is asked at its first visit, one 21600 s old is
// given up without a query, its row deleted.
TEST_F(FreezeMonitorTest, RestartResumesStoredWatches) {
  const uint64_t restart = kT0 + 50000;
  const struct {
    const char* db;
    uint64_t storedAge;  // age at the restart
    int loopTime;
    bool asked;
    bool givenUp;
  } rows[] = {
      {"due", 100, 60, true, false},
      {"not yet due", 30, 60, false, false},
      {"well below the give-up age", 21500, 60, true, false},
      {"at the give-up age", 21600, 60, false, true},
      {"seven hours old", 25200, 60, false, true},
      {"long time-out, due", 5000, 4000, true, false},
  };
  {
    // Before the restart: each freeze stored, every other one answered 5 s later
    // (the 600 s and the reset at the reply live in memory only).
    PluginChannel channel;
    FTExceptionHandle before(&m_clock, &channel);
    bool reply = false;
    for (const auto& r : rows) {
      m_clock.Set(restart - r.storedAge);
      auto req = ClientRequest::WithCredentials(
          kDb2Freeze, Db2Body(r.db, ",\"loop_time\":" + std::to_string(r.loopTime)), kUser, kPassword);
      before.MonitorFreezeOper(&req->Msg());
      reply = !reply;
      if (!reply) continue;
      m_clock.Set(restart - r.storedAge + 5);
      CResponseMsg rsp;
      before.UpdateFreezeOper(&req->Msg(), &rsp);
    }
  }
  ASSERT_EQ(6, RowCount());

  m_clock.Set(restart);
  PluginChannel channel;
  // A plug-in that answers at once, but cannot tell: asked again at the next visit.
  channel.SetPlugin([](const CRequestMsg&, CResponseMsg& rsp) {
    rsp.m_errorCode = 0x40032921;
    return true;
  });
  FTExceptionHandle h(&m_clock, &channel);
  {
    CThreadAutoLock lock(h.GetListLock());
    ASSERT_EQ(0, h.LoadFromDB());
  }
  ASSERT_EQ(6u, h.GetMonitorObjCount());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.db);
    MonitorObj* w = Listed(h, "inst1", r.db);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(restart - r.storedAge, w->beginTime) << "the intake time, without 600 s or the reply";
    EXPECT_EQ(static_cast<uint32_t>(r.loopTime), w->loopTime);
    EXPECT_EQ(kWatchStatusWatched, w->status);
  }
  // Two passes (3 s per visit): every watch visited once, the one behind a watch
  // given up in the next pass.
  h.HandleMonitorObjs();
  h.HandleMonitorObjs();
  std::vector<std::string> asked;
  for (const PushedCall& call : channel.Calls()) asked.push_back(call.query.at("dbName"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.db);
    EXPECT_EQ(r.asked, std::find(asked.begin(), asked.end(), r.db) != asked.end());
    EXPECT_EQ(r.givenUp, Listed(h, "inst1", r.db) == nullptr);
    EXPECT_EQ(r.givenUp ? 0u : 1u, Rows("select * from FreezeObjTable where DBName = '" + std::string(r.db) + "'").size());
  }
  for (const PushedCall& call : channel.Calls()) {
    EXPECT_EQ(kUser, call.user);
    EXPECT_EQ(kPassword, call.password) << "the stored credentials, decrypted";
  }
}

}  // namespace
