// The freeze monitor driven one pass at a time: the clock and the channel to the
// intake are the test's (the channel plays the workers and plug-ins), everything
// else is real: the hooks, the agent's database file, the key store, the alarm
// tables and a real snmptrapd receiving the alarms.
#include <gtest/gtest.h>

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
#include "agent/shadow_copy_admission.h"
#include "agent/task_pool.h"
#include "alarm/alarmdb.h"
#include "alarm/testing/snmptrapd_harness.h"
#include "alarm/trap.h"
#include "corvbase/config_parser.h"
#include "include/corv_freeze_keys.h"
#include "message/rest/error_code.h"

namespace {

using freezetest::ClientRequest;
using freezetest::FakeClock;
using freezetest::ListedCount;
using freezetest::OutstandingCount;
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
// (before the next visit), after 6 to 12 s, never, its queries after 1 s and its
// thaws never, or every other call of its service after 1 s and the others never.
enum Pace { kFast, kSlow, kHangs, kThawsHang, kAlternates };

constexpr uint64_t kNoTime = UINT64_MAX;

// Watches of one service, each a database (a disk for device, a script parameter
// for host) named "g<group>d<i>"; sqlserver, exchange and app have one watch
// each, whatever the count. A group of one kHangs watch beside answering groups
// of its service is a hung instance; a service whose groups all hang is hung
// wholly. Built by Group and the named setters.
struct WatchGroup {
  std::string service;
  int count;
  Pace pace;
  uint64_t frozenAt = 0;          // seconds after the run's start when its watches are frozen
  uint32_t loopTime = 60;         // their time-out
  uint64_t hangsAt = kNoTime;     // from then on no answer of its plug-in comes, also none to
                                  // the requests it has out then (a plug-in that hangs after
                                  // it has answered, as a storage stall hangs a database)...
  uint64_t recoversAt = kNoTime;  // ...until then: they all come at that time (kNoTime: never);
                                  // for kThawsHang, when its thaws come
  uint64_t refrozenEvery = 0;     // its client freezes its watches again this often (0: never)
  bool pastTheBound = false;      // its plug-in answers, but its service's hung requests are past
                                  // what the bound passes: thawed within the run, not on time

  WatchGroup& FrozenAt(uint64_t at) {
    frozenAt = at;
    return *this;
  }
  WatchGroup& LoopTime(uint32_t seconds) {
    loopTime = seconds;
    return *this;
  }
  WatchGroup& HangsAt(uint64_t at, uint64_t recovers = kNoTime) {
    hangsAt = at;
    recoversAt = recovers;
    return *this;
  }
  WatchGroup& RefrozenEvery(uint64_t seconds) {
    refrozenEvery = seconds;
    return *this;
  }
  WatchGroup& PastTheBound() {
    pastTheBound = true;
    return *this;
  }
};

WatchGroup Group(const std::string& service, int count, Pace pace = kFast) { return WatchGroup{service, count, pace}; }

// times groups of one watch each like one (a hung instance, say), then the
// groups of more, in list order.
std::vector<WatchGroup> Times(int times, WatchGroup one, const std::vector<WatchGroup>& more = {}) {
  one.count = 1;
  std::vector<WatchGroup> groups(static_cast<size_t>(times), one);
  groups.insert(groups.end(), more.begin(), more.end());
  return groups;
}

// pairs pairs of groups of one watch each: one like first (a hung instance, say),
// one like second, in turn.
std::vector<WatchGroup> InTurn(int pairs, WatchGroup first, WatchGroup second) {
  first.count = 1;
  second.count = 1;
  std::vector<WatchGroup> groups;
  for (int i = 0; i < pairs; ++i) {
    groups.push_back(first);
    groups.push_back(second);
  }
  return groups;
}

// The groups in an order the seed gives.
std::vector<WatchGroup> Shuffled(std::vector<WatchGroup> groups, uint32_t seed) {
  std::mt19937 rng(seed);
  std::shuffle(groups.begin(), groups.end(), rng);
  return groups;
}

// The groups of a after those of b.
std::vector<WatchGroup> Plus(std::vector<WatchGroup> a, const std::vector<WatchGroup>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether the plug-in of a group's watches answers every call it is given, for
// good / after a while.
bool Answers(const WatchGroup& group) {
  return (group.pace == kFast || group.pace == kSlow) && group.hangsAt == kNoTime;
}
bool Recovers(const WatchGroup& group) {
  if (group.pace == kThawsHang) return group.recoversAt != kNoTime;
  return (group.pace == kFast || group.pace == kSlow) && group.hangsAt != kNoTime && group.recoversAt != kNoTime;
}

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
  // Of every watch whose plug-in answers (for good or after a while): seconds from
  // its due time until its plug-in answered the agent's thaw, in the order of the
  // groups; -1 when the watch was not thawed and ended within the run.
  std::vector<int64_t> waited;
  // The same by the watch's group and number.
  std::map<std::pair<size_t, int>, int64_t> waitedOf;
  // Seconds from the first due time of a watch whose plug-in answers for good
  // until the last of them had ended (0: not within the run).
  uint64_t thawedAfter = 0;
  size_t mostHeld = 0;    // the most requests that held workers at once
  size_t mostStandIns = 0;  // the most stand-in threads at once
  bool standInsRanOut = false;  // the pool had none left once
  size_t mostListed = 0;  // the most watches listed at once
  // Every watch's due time (seconds), by its group and number.
  std::map<std::pair<size_t, int>, uint64_t> dueOf;
  // Every call that came to the shadow-copy worker, in arrival order.
  std::vector<TimedPluginChannel::ShadowCall> shadowCalls;
  // Every request of the monitor, in push order.
  std::vector<TimedPluginChannel::Pushed> pushed;
  // The most the clients' shadow-copy freezes held at once (waiting or hung, each
  // a request slot), of one client and of all; the most of them hung; and the
  // most of the clients' thaws and ends of backup hung.
  size_t clientHeld = 0;
  size_t clientsHeld = 0;
  size_t clientHung = 0;
  size_t clientsHung = 0;
  size_t clientEndsHung = 0;
  size_t clientsEndsHung = 0;
  uint64_t endedAt = 0;  // the clock when the run ended
};

// A client's shadow-copy call in a run: it comes at `at` seconds after the run's
// start from the client of that address and takes its plug-in `takes` seconds
// (TimedPluginChannel::kNever: hangs); a freeze unless its kind says otherwise.
struct ClientCall {
  uint64_t at;
  uint64_t takes;
  std::string client = "10.0.0.1";
  ShadowCopyKind kind = kStartsAHold;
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

  // What the cases read of a listed Db2 watch, copied under the list lock; none
  // when it is not listed.
  struct WatchSeen {
    int status;
    uint32_t loopTime;
    uint64_t beginTime;
  };
  std::optional<WatchSeen> Listed(FTExceptionHandle& h, const std::string& inst = "inst1",
                                  const std::string& db = "db1") EXCLUDES(h.GetListLock()) {
    CMutexLock lock(h.GetListLock());
    const MonitorObj* w = h.FindMonitorObj(APP_TYPE_DB2, inst, db);
    if (w == nullptr) return std::nullopt;
    return WatchSeen{w->status, w->loopTime, w->beginTime};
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
  // The listed watch of a group's i'th, or null.
  static MonitorObj* WatchOf(FTExceptionHandle& h, const WatchGroup& group, size_t g, int i)
      REQUIRES(h.GetListLock()) {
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
  // at its time (answered at once, and again as often as its client does), pass
  // after pass with its pauses, from the first due time until every watch whose
  // plug-in answers (for good or after a while) is thawed (by the agent's thaw,
  // after the answer still frozen) or limit seconds have passed. The plug-ins
  // answer as their group says: queries still frozen, thaws succeed. The task
  // pool has the stand-ins it would have with that many workers.
  // standIns: the stand-ins the pool has (0: as many as the pool would have).
  // clientCalls: the clients' shadow-copy calls beside the monitor's.
  MixRun RunMix(const std::vector<WatchGroup>& groups, int workers, uint64_t limit = 3000, size_t standIns = 0,
                const std::vector<ClientCall>& clientCalls = {}) {
    // What the monitor does at each visit is not read here: the log keeps its steps only.
    CLogger::GetInstance().SetLevel(LOG_INFO);
    Exec("delete from FreezeObjTable;");
    const uint64_t start = kT0;
    m_clock.Set(start);
    uint64_t slowAnswers = 0;
    auto slow = [&] { return 6 + (slowAnswers++ * 5) % 7; };
    std::map<std::pair<size_t, int>, uint64_t> thawedAt;  // by watch: when its first thaw was answered
    std::map<std::string, uint64_t> callsOf;              // by service: calls made, for kAlternates
    TimedPluginChannel channel(
        m_clock,
        [&](const CRequestMsg& req, uint64_t now) -> uint64_t {
          const std::pair<size_t, int> number = WatchNumberOf(req);
          const WatchGroup& group = groups[number.first];
          const bool thaw = req.GetHttpRequest().GetMethod() == "PUT";
          uint64_t delay = TimedPluginChannel::kNever;
          if (group.pace == kFast || (group.pace == kThawsHang && !thaw)) delay = 1;
          if (group.pace == kSlow) delay = slow();
          if (group.pace == kAlternates && callsOf[group.service]++ % 2 == 1) delay = 1;
          // Thaws that hang come, if at all, when the plug-in recovers.
          if (group.pace == kThawsHang && thaw && group.recoversAt != kNoTime) {
            delay = std::max<uint64_t>(1, start + group.recoversAt > now ? start + group.recoversAt - now : 1);
          }
          if (delay != TimedPluginChannel::kNever && group.hangsAt != kNoTime && now + delay >= start + group.hangsAt) {
            if (group.recoversAt == kNoTime) {
              delay = TimedPluginChannel::kNever;
            } else if (now + delay < start + group.recoversAt) {
              delay = start + group.recoversAt - now;
            }
          }
          // The application is thawed once its thaw is answered.
          if (delay != TimedPluginChannel::kNever && thaw) thawedAt.emplace(number, now + delay);
          return delay;
        },
        [](const CRequestMsg& req, CResponseMsg& rsp) {
          if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
        });
    size_t standInLimit = standIns;
    if (standInLimit == 0) {
      standInLimit = workers == CInternalBound::kUnbounded ? SIZE_MAX
                                                           : static_cast<size_t>(TaskPool::GetStandInLimit(workers));
    }
    channel.SetStandInLimit(standInLimit);
    for (const ClientCall& c : clientCalls) channel.AddClientCall(start + c.at, c.takes, c.client, c.kind);
    FTExceptionHandle h(&m_clock, &channel);
    h.SetWorkerCount(workers);

    // Every watch of the run: its group and number, due time, whether it must be
    // thawed, whether it is frozen yet, when it was frozen last and when it was
    // seen gone (0: not yet).
    struct Tracked {
      size_t group;
      int index;
      uint64_t due;
      bool thawed;
      bool listed;
      uint64_t frozenLast;
      uint64_t goneAt;
    };
    std::vector<Tracked> watches;
    for (size_t g = 0; g < groups.size(); ++g) {
      const bool single = groups[g].service == "sqlserver" || groups[g].service == "exchange" ||
                          groups[g].service == "app";
      for (int i = 0; i < (single ? 1 : groups[g].count); ++i) {
        // Asked once its age has reached the time-out and its begin time has passed;
        // set when it is frozen.
        watches.push_back({g, i, 0, Answers(groups[g]) || Recovers(groups[g]), false, 0, 0});
      }
    }
    MixRun run;
    size_t left = 0;
    size_t answeringLeft = 0;
    for (const Tracked& w : watches) {
      left += w.thawed ? 1 : 0;
      answeringLeft += Answers(groups[w.group]) ? 1 : 0;
    }
    size_t listedBefore = 0;  // watches listed when last looked at
    // Freezes due by now are made, thawed watches are seen gone: between visits,
    // where the clients' requests come in.
    auto between = [&] {
      const uint64_t now = m_clock.GetTimeSec();
      size_t frozen = 0;
      for (Tracked& w : watches) {
        const WatchGroup& group = groups[w.group];
        const bool again = w.listed && w.goneAt == 0 && group.refrozenEvery != 0 &&
                           now >= w.frozenLast + group.refrozenEvery;
        if (again) {
          // Frozen again while listed: the watch is reset, no new one is listed.
          Freeze(h, group, w.group, w.index);
          w.frozenLast = now;
          continue;
        }
        if (w.listed || now < start + group.frozenAt) continue;
        Freeze(h, group, w.group, w.index);
        w.listed = true;
        w.frozenLast = now;
        w.due = now + std::max<uint32_t>(1, group.loopTime);
        ++frozen;
      }
      CMutexLock lock(h.GetListLock());
      const size_t listed = h.GetMonitorObjCount();
      run.mostListed = std::max(run.mostListed, listed);
      // None has gone since the last look (each freeze lists a watch of its own).
      const bool none = listed == listedBefore + frozen;
      listedBefore = listed;
      if (none) return;
      for (Tracked& w : watches) {
        if (!w.thawed || !w.listed || w.goneAt != 0) continue;
        if (WatchOf(h, groups[w.group], w.group, w.index) != nullptr) continue;
        w.goneAt = now;
        --left;
        if (Answers(groups[w.group]) && --answeringLeft == 0) {
          uint64_t firstDue = UINT64_MAX;
          for (const Tracked& t : watches) firstDue = std::min(firstDue, Answers(groups[t.group]) ? t.due : UINT64_MAX);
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
      if (!w.thawed) continue;
      auto thawed = thawedAt.find({w.group, w.index});
      run.waited.push_back(w.goneAt == 0 || thawed == thawedAt.end()
                               ? -1
                               : static_cast<int64_t>(thawed->second) - static_cast<int64_t>(w.due));
      run.waitedOf[{w.group, w.index}] = run.waited.back();
    }
    for (const Tracked& w : watches) run.dueOf[{w.group, w.index}] = w.due;
    run.shadowCalls = channel.ShadowCalls();
    run.pushed = channel.PushedCalls();
    run.mostHeld = channel.MostHeld();
    run.mostStandIns = channel.MostStandIns();
    run.standInsRanOut = run.mostStandIns >= standInLimit;
    run.endedAt = m_clock.GetTimeSec();
    run.clientHeld = channel.MostClientHeld();
    run.clientsHeld = channel.MostClientsHeld();
    run.clientHung = channel.MostClientHung();
    run.clientsHung = channel.MostClientsHung();
    run.clientEndsHung = channel.MostClientEndsHung();
    run.clientsEndsHung = channel.MostClientsEndsHung();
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
      if (ListedCount(h) == 0) {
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


// The time within which a watch whose plug-in answers is asked and thawed after
// it comes due: a minute (in which a hung request is told from a slow one), two
// passes over the most watches the run listed, and the plug-in's answers to the
// query and the thaw, with a visit to spare.
int64_t OnTime(const MixRun& run, const std::vector<WatchGroup>& groups) {
  bool slow = false;
  for (const WatchGroup& g : groups) slow = slow || g.pace == kSlow;
  const int64_t pass = 3 * static_cast<int64_t>(run.mostListed + 1);
  return 60 + 2 * pass + (slow ? 2 * 12 : 2 * 1) + 3;
}

// Whether a group's plug-in gives no answer to a call made at t seconds after the
// run's start.
bool HangsAtTime(const WatchGroup& group, uint64_t t) {
  if (group.pace == kHangs) return true;
  return group.hangsAt != kNoTime && t >= group.hangsAt && (group.recoversAt == kNoTime || t < group.recoversAt);
}

// Hung instances ahead of a watch: the watches of its service whose plug-in hangs
// when they come due, and come due before it is thawed (a call that has not
// answered probes its watches in list order, whenever each came due).
int HungAhead(const MixRun& run, const std::vector<WatchGroup>& groups, size_t g, int n) {
  auto waited = run.waitedOf.find({g, n});
  const uint64_t until = run.dueOf.at({g, n}) + (waited == run.waitedOf.end() ? 0 : std::max<int64_t>(0, waited->second));
  int ahead = 0;
  for (const auto& other : run.dueOf) {
    const WatchGroup& group = groups[other.first.first];
    if (other.first.first == g || group.service != groups[g].service || other.second == 0 ||
        other.second > until) {
      continue;
    }
    ahead += HangsAtTime(group, other.second - kT0) ? 1 : 0;
  }
  return ahead;
}

// Hung calls ahead of a watch's thaw in the shadow-copy worker, which started
// between its due time and the answer of its thaw: the monitor's own calls that
// hung there (the monitor sends its next one there only once the one before has
// left the worker), and the clients' calls that hung there, but no more of these
// than the monitor's calls that started in that time (its own thaw among them):
// each of them waited behind the call in hand alone, whatever the clients sent.
// None for a watch whose thaw goes to an ordinary worker.
int HungShadowCallsAhead(const MixRun& run, const std::vector<WatchGroup>& groups, size_t g, int n) {
  const std::string& service = groups[g].service;
  if (service != "sqlserver" && service != "exchange" && service != "device" && service != "app") return 0;
  const uint64_t due = run.dueOf.at({g, n});
  const int64_t waited = run.waitedOf.at({g, n});
  int monitorsHung = 0;
  int monitors = 0;
  int clientsHung = 0;
  for (const TimedPluginChannel::ShadowCall& c : run.shadowCalls) {
    if (c.started == TimedPluginChannel::kNever || c.started < due) continue;
    if (waited >= 0 && c.started > due + static_cast<uint64_t>(waited)) continue;
    const bool hung = c.answered > c.left;
    if (c.client) {
      clientsHung += hung ? 1 : 0;
    } else {
      ++monitors;
      monitorsHung += hung ? 1 : 0;
    }
  }
  return monitorsHung + std::min(clientsHung, std::max(monitors, 1));
}

// Hung requests of the other services that had not answered, ahead of a watch
// while its own service had not answered, as the channel saw them: requests that
// hung in their plug-ins (no answer within kHungCallSec of their start), whose
// service had not answered any request before they went, and that went from a
// minute before the watch came due (such a request still held its place then)
// until its service first answered, or its thaw was answered.
int HungUnansweredAhead(const MixRun& run, const std::vector<WatchGroup>& groups, size_t g, int n) {
  auto serviceOf = [](const std::string& path) { return path.substr(1, path.find('/', 1) - 1); };
  const uint64_t never = TimedPluginChannel::kNever;
  std::map<std::string, uint64_t> firstAnswer;  // by service
  for (const TimedPluginChannel::Pushed& p : run.pushed) {
    if (p.answered == never) continue;
    uint64_t& first = firstAnswer.emplace(serviceOf(p.path), never).first->second;
    first = std::min(first, p.answered);
  }
  const uint64_t due = run.dueOf.at({g, n});
  const int64_t waited = run.waitedOf.at({g, n});
  uint64_t until = waited < 0 ? never : due + static_cast<uint64_t>(waited);
  auto ownFirst = firstAnswer.find(groups[g].service);
  if (ownFirst != firstAnswer.end()) until = std::min(until, ownFirst->second);
  int ahead = 0;
  for (const TimedPluginChannel::Pushed& p : run.pushed) {
    const std::string service = serviceOf(p.path);
    if (service == groups[g].service) continue;
    const bool hung = p.started != never && (p.answered == never || p.answered - p.started >= kHungCallSec);
    auto first = firstAnswer.find(service);
    const bool answeredBefore = first != firstAnswer.end() && first->second < p.arrived;
    ahead += hung && !answeredBefore && p.arrived + kHungCallSec > due && p.arrived < until ? 1 : 0;
  }
  return ahead;
}

// The minutes a watch may wait beyond its time: one for each hung instance of its
// service ahead of it past the first two (each takes a minute to be told from a
// slow call), and one for each hung call ahead of its thaw in the shadow-copy
// worker (which serves one call at a time and goes on a minute after a call hung).
// With onePlace (the services not proven share one place, below 16 workers), one
// more for each hung request of another service that had not answered, ahead of
// it while its own service had not answered (HungUnansweredAhead): each such
// request holds that place a minute.
int64_t HungMinutesAhead(const MixRun& run, const std::vector<WatchGroup>& groups, size_t g, int n,
                         bool onePlace = false) {
  return std::max(0, HungAhead(run, groups, g, n) - 2) + HungShadowCallsAhead(run, groups, g, n) +
         (onePlace ? HungUnansweredAhead(run, groups, g, n) : 0);
}

// Checks that every watch whose plug-in answers was thawed within the run, and
// with onTime within OnTime after it came due, the minutes of hung calls ahead of
// it (HungMinutesAhead); every watch whose plug-in answers after
// a while, or whose service's hung requests are past the bound, within the run.
void ExpectAnsweringWatchesThawed(const MixRun& run, const std::vector<WatchGroup>& groups, bool onTime,
                                  bool onePlace = false) {
  const int64_t limit = OnTime(run, groups);
  size_t i = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!Answers(groups[g]) && !Recovers(groups[g])) continue;
    const bool single = groups[g].service == "sqlserver" || groups[g].service == "exchange" ||
                        groups[g].service == "app";
    for (int n = 0; n < (single ? 1 : groups[g].count); ++n, ++i) {
      ASSERT_LT(i, run.waited.size());
      EXPECT_GE(run.waited[i], 0) << "g" << g << "d" << n << " (" << groups[g].service << ") was never thawed";
      if (!onTime || !Answers(groups[g]) || groups[g].pastTheBound) continue;
      const int64_t allowed = limit + 60 * HungMinutesAhead(run, groups, g, n, onePlace);
      EXPECT_LE(run.waited[i], allowed) << "g" << g << "d" << n << " (" << groups[g].service << ") thawed "
                                        << run.waited[i] << " s after it came due";
    }
  }
}

// The most the monitor may have in the workers with that many.
size_t Ceiling(int workers) { return static_cast<size_t>(std::max(1, workers / 2)); }

// A hung call costs a thread, not a worker: the task pool gives its worker a
// stand-in, so the monitor's requests in the workers stay within half of them
// and the watches of plug-ins that answer go on beside it. What hung plug-ins
// cost, in threads: a plug-in whose calls all hang, eight, an eighth of the
// stand-ins (three at first, then one more each minute while all it has out
// hang, which passes up to seven hung instances sent before its answering
// watches); one whose thaws hang after its queries answered, eight; such plug-ins
// together, half the stand-ins; one that hangs after it has answered, what it
// had out then (at most its share of the workers), and the probes of a call that
// had fewer than three out; a hung instance, one, however often its client
// freezes it again. Each row's hung plug-ins answer at last (after 1500 s): every
// watch is then thawed and the stand-ins end. Each rule of the bound has a row
// that fails without it.
TEST_F(FreezeMonitorTest, HungCallsCostThreadsNotWorkers) {
  const uint64_t release = 1500;  // when the hung plug-ins answer
  auto hung = [&](const std::string& service, int count) {
    return Group(service, count).HangsAt(0, release);
  };
  const std::vector<WatchGroup> eight = {hung("db2", 3),    hung("oracle", 3),    hung("sybase", 3),
                                         hung("hana", 3),   hung("device", 3),    hung("sqlserver", 1),
                                         hung("exchange", 1), hung("app", 1),     Group("host", 5)};
  const struct {
    const char* name;
    int workers;
    std::vector<WatchGroup> groups;  // in list order
    size_t standIns;                 // the most stand-ins at once
    size_t standInLimit = 0;         // the pool's (0: as it has with that many workers)
    bool onTime = false;             // every watch not past the bound on time, also past the stand-ins
  } cases[] = {
      {"calls that all hang, 40 due watches: eight threads", 30, {hung("db2", 40)}, 8},
      {"the same beside a healthy plug-in", 30, {hung("db2", 40), Group("oracle", 5)}, 8},
      {"thaws that hang after answered queries: eight threads", 30,
       {Group("db2", 40, kThawsHang).HangsAt(kNoTime, release), Group("oracle", 5)}, 8},
      {"eight plug-ins hang: three each, one each with a single watch", 30, eight, 18},
      {"the same with 20 workers", 20, eight, 18},
      {"the same with 17 workers", 17, eight, 18},
      {"the same with 8 workers", 8, eight, 18},
      // Its share is 7 of the 15: what it has out when it hangs (queries and
      // thaws), and the probes of a call that had fewer than three out then.
      {"a slow plug-in that hangs after answering, 40 watches: its share and a call's probes", 30,
       {Group("db2", 40, kSlow).HangsAt(150, release), Group("oracle", 5).FrozenAt(300)}, 10},
      {"a hung instance frozen again by its client every 2 minutes: one thread", 30,
       {Group("db2", 1, kHangs).RefrozenEvery(120), Group("db2", 10).FrozenAt(900)}, 1},
      {"three slow plug-ins of 30 watches each: half the workers at most", 30,
       {Group("db2", 30, kSlow), Group("oracle", 30, kSlow), Group("sybase", 30, kSlow)}, 0},
      // Past the pool's stand-ins, hung calls keep their workers and count under
      // the ceiling: the clients still keep half the workers.
      {"stand-ins used up: hung calls hold workers within the ceiling", 30,
       {hung("db2", 5), hung("oracle", 5), hung("sybase", 5), hung("hana", 5), hung("device", 5), hung("host", 5),
        Group("app", 1)},
       4, 4},
      // Hung instances sent first are told from a hung plug-in only by an answer:
      // a call that has not answered gets one more request each minute once all it
      // has out hang, up to eight (an eighth of the stand-ins). Past them the
      // service's answering watches wait until a hung call returns; the others go on.
      {"eight hung Db2 instances sent first: eight threads, its answering watches wait for them", 30,
       Times(8, hung("db2", 1), {Group("db2", 10).PastTheBound(), Group("oracle", 5)}), 8, 0, true},
      {"the same with 8 workers", 8,
       Times(8, hung("db2", 1), {Group("db2", 10).PastTheBound(), Group("oracle", 5)}), 8, 0, true},
      // Calls that have not answered hold at most half the stand-ins in all (three
      // each when more of them hang): the other half stays for the hung instances of
      // plug-ins that answer and for the clients' shadow-copy calls.
      {"five wholly hung plug-ins of 20 watches: half the stand-ins", 30,
       {hung("db2", 20), hung("oracle", 20), hung("sybase", 20), hung("hana", 20), hung("host", 20),
        Group("device", 5)},
       32, 0, true},
      // Past the stand-ins, a service's hung instances keep their workers up to its
      // share; the other services' watches go on in the places left.
      {"72 hung Db2 instances among answering ones: the stand-ins used up, the others go on", 30,
       Plus(InTurn(72, hung("db2", 1), Group("db2", 1).PastTheBound()), {Group("oracle", 5).FrozenAt(1200)}), 64, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MixRun run = RunMix(c.groups, c.workers, 3000, c.standInLimit);
    EXPECT_EQ(c.standIns, run.mostStandIns);
    EXPECT_LE(run.mostHeld, Ceiling(c.workers)) << "half the workers at most";
    ExpectAnsweringWatchesThawed(run, c.groups, c.onTime || !run.standInsRanOut);
  }
}

// How fast the watches of a slow plug-in (40 due watches answered in 6 to 12 s)
// are thawed beside plug-ins that hang and plug-ins that answer at once, on the
// test's clock (3 s per visit and between passes): against the same 40 alone, the
// same run with nothing hung, and the same run without any bound
// (CInternalBound::kUnbounded).
TEST_F(FreezeMonitorTest, PaceBesideHungAndSlowPlugins) {
  const WatchGroup slow = Group("db2", 40, kSlow);
  // The eight other services, count watches each.
  auto others = [](int count, Pace pace, uint64_t hangsAt) {
    std::vector<WatchGroup> groups;
    for (const char* s : {"oracle", "sqlserver", "exchange", "device", "host", "app", "sybase", "hana"}) {
      groups.push_back(Group(s, count, pace).HangsAt(hangsAt));
    }
    return groups;
  };
  auto with = [&](std::vector<WatchGroup> groups, bool slowFirst) {
    groups.insert(slowFirst ? groups.begin() : groups.end(), slow);
    return groups;
  };
  const struct {
    const char* name;
    int workers;
    std::vector<WatchGroup> groups;  // in list order
    // Listed first, beside a watch of each other service at most: against the 40
    // alone too (the passes of a longer list are longer whatever the bound does).
    bool againstAlone;
  } cases[] = {
      {"all nine listed, the others answering at once", 30, with(others(1, kFast, kNoTime), true), true},
      {"all nine listed, listed last", 30, with(others(1, kFast, kNoTime), false), false},
      {"all nine listed, the others hung", 30, with(others(1, kHangs, kNoTime), true), true},
      {"all nine listed, the others hanging after answering for 40 s", 30, with(others(1, kSlow, 40), true), true},
      {"the same, listed last", 30, with(others(1, kSlow, 40), false), false},
      {"20 workers, all nine listed", 20, with(others(1, kFast, kNoTime), true), true},
      {"8 workers, all nine listed, the others hung", 8, with(others(1, kHangs, kNoTime), true), true},
      {"the same, listed last", 8, with(others(1, kHangs, kNoTime), false), false},
      {"beside one hung plug-in", 30, {slow, Group("sybase", 7, kHangs)}, false},
      {"beside one hung plug-in listed first", 30, {Group("hana", 7, kHangs), slow}, false},
      {"beside four hung plug-ins", 30,
       {slow, Group("sybase", 7, kHangs), Group("hana", 7, kHangs), Group("device", 7, kHangs),
        Group("oracle", 7, kHangs)},
       false},
      {"beside eight plug-ins of five watches that hang from the start", 30, with(others(5, kHangs, kNoTime), false),
       false},
      {"beside eight plug-ins of five watches that hang after answering for 40 s", 30,
       with(others(5, kSlow, 40), true), false},
      {"beside one that hangs after answering for 30 s", 30,
       {Group("sybase", 7, kSlow).LoopTime(60).HangsAt(90), slow}, false},
      {"the same, listed after the slow one", 30,
       {Group("db2", 40, kSlow).LoopTime(120), Group("sybase", 7, kSlow).LoopTime(60).HangsAt(250)}, false},
      {"20 workers, beside four hung plug-ins", 20,
       {slow, Group("sybase", 7, kHangs), Group("hana", 7, kHangs), Group("device", 7, kHangs),
        Group("oracle", 7, kHangs)},
       false},
      {"8 workers, beside four hung plug-ins", 8,
       {slow, Group("sybase", 7, kHangs), Group("hana", 7, kHangs), Group("device", 7, kHangs),
        Group("oracle", 7, kHangs)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WatchGroup> nothingHung = c.groups;
    for (WatchGroup& g : nothingHung) {
      if (g.pace == kHangs || g.pace == kThawsHang) g.pace = kFast;
      g.hangsAt = kNoTime;
    }
    const MixRun bounded = RunMix(c.groups, c.workers);
    ASSERT_NE(0u, bounded.thawedAfter) << "never thawed";
    std::vector<std::pair<const char*, MixRun>> refs = {{"with nothing hung", RunMix(nothingHung, c.workers)},
                                                        {"without the bound", RunMix(c.groups, CInternalBound::kUnbounded)}};
    if (c.againstAlone) refs.push_back({"alone", RunMix({slow}, c.workers)});
    for (const auto& ref : refs) {
      ASSERT_NE(0u, ref.second.thawedAfter) << ref.first;
      EXPECT_LE(static_cast<double>(bounded.thawedAfter), 1.25 * static_cast<double>(ref.second.thawedAfter))
          << "thawed after " << bounded.thawedAfter << " s, " << ref.first << " after " << ref.second.thawedAfter
          << " s";
    }
    EXPECT_LE(bounded.mostHeld, Ceiling(c.workers)) << "half the workers at most";
  }
}

// No watch whose plug-in answers waits on a request that hangs: beside plug-ins
// whose calls all hang, plug-ins that hang after they have answered (with their
// requests out), plug-ins that hang for a while, plug-ins whose thaws hang and up
// to two hung instances in each service, whichever is listed first and whenever
// they come due, it is asked and thawed within a minute and two passes of its
// list after it comes due.
TEST_F(FreezeMonitorTest, AnsweringWatchesNeverWaitOnHungRequests) {
  const uint64_t later = 90;  // frozen while the others hang
  auto stalls = [](const std::vector<const char*>& services, int count, Pace pace, uint32_t loop, uint64_t at) {
    std::vector<WatchGroup> groups;
    for (const char* s : services) groups.push_back(Group(s, count, pace).LoopTime(loop).HangsAt(at));
    return groups;
  };
  auto plus = [](std::vector<WatchGroup> a, const std::vector<WatchGroup>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<WatchGroup> fiveAnswering = {Group("oracle", 3), Group("device", 3), Group("exchange", 1),
                                                 Group("app", 1), Group("sybase", 3)};
  const std::vector<WatchGroup> fiveInTurn = {
      Group("oracle", 20, kAlternates), Group("device", 20, kAlternates), Group("host", 20, kAlternates),
      Group("sybase", 20, kAlternates), Group("hana", 20, kAlternates), Group("sqlserver", 1, kHangs),
      Group("exchange", 1, kHangs),     Group("app", 1, kHangs),          Group("db2", 10)};
  // The same groups, those whose calls hang and answer in turn with count watches.
  auto Resized = [](std::vector<WatchGroup> groups, int count) {
    for (WatchGroup& g : groups) g.count = g.pace == kAlternates ? count : g.count;
    return groups;
  };
  const struct {
    const char* name;
    int workers;
    std::vector<WatchGroup> groups;  // in list order
    bool pastStandIns = false;       // the stand-ins are used up at last
    // Below 16 workers, where the services that have not answered share one place:
    // also a minute for each hung request of those ahead (HungMinutesAhead).
    bool onePlace = false;
  } cases[] = {
      {"a hung Db2 instance and 10 Db2 watches beside a wholly hung Sybase listed first, 2 due", 30,
       {Group("sybase", 2, kHangs), Group("db2", 1, kHangs), Group("db2", 10)}},
      {"the same with 7 Sybase watches", 30, {Group("sybase", 7, kHangs), Group("db2", 1, kHangs), Group("db2", 10)}},
      {"Db2 listed first, 5 more Db2 watches frozen while Sybase hangs", 30,
       {Group("db2", 1, kHangs), Group("db2", 10), Group("sybase", 7, kHangs), Group("db2", 5).FrozenAt(later)}},
      {"no other hung plug-in: a slow Db2 watch, a hung instance, 10 fast ones, beside 30 Oracle watches", 30,
       {Group("db2", 1, kSlow), Group("db2", 1, kHangs), Group("db2", 10), Group("oracle", 30)}},
      {"a hung instance in each of two services, Db2's after a slow answer", 30,
       {Group("db2", 1, kSlow), Group("db2", 1, kHangs), Group("db2", 5), Group("oracle", 1, kHangs),
        Group("oracle", 5)}},
      {"a hung Db2 instance first, the hung plug-ins asked before anything of Db2 answers", 30,
       {Group("db2", 1, kHangs).LoopTime(0), Group("hana", 2, kHangs).LoopTime(3),
        Group("sybase", 2, kHangs).LoopTime(3), Group("app", 1, kHangs).LoopTime(3), Group("db2", 10).LoopTime(3),
        Group("oracle", 3).LoopTime(3)}},
      {"the same, the hung plug-ins frozen once Db2 has answered", 30,
       {Group("db2", 1, kHangs).LoopTime(0), Group("db2", 10).LoopTime(0), Group("oracle", 3).LoopTime(0),
        Group("hana", 2, kHangs).FrozenAt(30).LoopTime(0), Group("sybase", 2, kHangs).FrozenAt(30).LoopTime(0),
        Group("app", 1, kHangs).FrozenAt(30).LoopTime(0)}},
      {"two hung Db2 instances asked first, 10 Db2 watches", 30,
       {Group("db2", 1, kHangs), Group("db2", 1, kHangs), Group("db2", 10)}},
      {"the same with 8 workers", 8, {Group("db2", 1, kHangs), Group("db2", 1, kHangs), Group("db2", 10)}},
      {"two hung instances in each of four services, their answering watches after them", 30,
       {Group("db2", 1, kHangs), Group("db2", 1, kHangs), Group("oracle", 1, kHangs), Group("oracle", 1, kHangs),
        Group("device", 1, kHangs), Group("device", 1, kHangs), Group("host", 1, kHangs), Group("host", 1, kHangs),
        Group("db2", 5), Group("oracle", 5), Group("device", 5), Group("host", 5)}},
      {"four wholly hung plug-ins and a hung instance in each of the others", 30,
       {Group("sybase", 3, kHangs), Group("hana", 3, kHangs), Group("sqlserver", 1, kHangs),
        Group("exchange", 1, kHangs), Group("db2", 1, kHangs), Group("db2", 5), Group("oracle", 1, kHangs),
        Group("oracle", 5), Group("device", 1, kHangs), Group("device", 5), Group("host", 1, kHangs),
        Group("host", 5), Group("app", 1)}},
      {"the same, these slow", 30,
       {Group("sybase", 3, kHangs), Group("hana", 3, kHangs), Group("sqlserver", 1, kHangs),
        Group("exchange", 1, kHangs), Group("db2", 1, kHangs), Group("db2", 6, kSlow), Group("oracle", 1, kHangs),
        Group("oracle", 6, kSlow), Group("device", 1, kHangs), Group("device", 6, kSlow), Group("host", 1, kHangs),
        Group("host", 6, kSlow), Group("app", 1, kSlow)}},
      {"six wholly hung plug-ins listed first, three answering, 17 workers", 17,
       {Group("sybase", 4, kHangs), Group("hana", 4, kHangs), Group("sqlserver", 1, kHangs),
        Group("exchange", 1, kHangs), Group("device", 4, kHangs), Group("host", 4, kHangs), Group("db2", 5),
        Group("oracle", 5), Group("app", 1)}},
      {"the same, 21 workers", 21,
       {Group("sybase", 4, kHangs), Group("hana", 4, kHangs), Group("sqlserver", 1, kHangs),
        Group("exchange", 1, kHangs), Group("device", 4, kHangs), Group("host", 4, kHangs), Group("db2", 5),
        Group("oracle", 5), Group("app", 1)}},
      {"eight wholly hung plug-ins and Db2 listed last, 8 workers", 8,
       {Group("oracle", 3, kHangs), Group("sqlserver", 1, kHangs), Group("exchange", 1, kHangs),
        Group("device", 3, kHangs), Group("host", 3, kHangs), Group("app", 1, kHangs), Group("sybase", 3, kHangs),
        Group("hana", 3, kHangs), Group("db2", 10)}},
      {"four plug-ins that hang after answering while the others' watches are not due yet", 30,
       plus(stalls({"sybase", "hana", "device", "host"}, 6, kSlow, 0, 40),
            {Group("db2", 1, kHangs).LoopTime(120), Group("db2", 5).LoopTime(120),
             Group("oracle", 1, kHangs).LoopTime(120), Group("oracle", 5).LoopTime(120),
             Group("exchange", 1).LoopTime(120), Group("app", 1).LoopTime(120),
             Group("sqlserver", 1, kHangs).LoopTime(120)})},
      {"four plug-ins that hang after answering, hung instances frozen while they hang", 30,
       plus({Group("sybase", 6, kSlow).HangsAt(80), Group("hana", 6, kSlow).HangsAt(100),
             Group("sqlserver", 1, kHangs), Group("device", 6, kSlow).HangsAt(90)},
            {Group("db2", 1, kHangs).FrozenAt(later), Group("db2", 5).FrozenAt(later),
             Group("oracle", 1, kHangs).FrozenAt(later), Group("oracle", 5).FrozenAt(later),
             Group("host", 1, kHangs).FrozenAt(later), Group("host", 5).FrozenAt(later),
             Group("exchange", 1).FrozenAt(later), Group("app", 1).FrozenAt(later)})},
      // A storage stall: services whose watches answer within a second hang all at
      // once with their requests out, and Db2 watches are frozen during the stall.
      {"three plug-ins of 8 watches, due at 45 s, hang at 108 s; 10 Db2 watches frozen at 293 s", 30,
       plus(stalls({"oracle", "sybase", "hana"}, 8, kFast, 45, 108), {Group("db2", 10).FrozenAt(293)})},
      {"four slow plug-ins hang at once with their requests out; 10 Db2 watches frozen during the stall", 30,
       plus(stalls({"oracle", "sybase", "hana", "device"}, 10, kSlow, 45, 100), {Group("db2", 10).FrozenAt(180)})},
      {"the same with 20 workers", 20,
       plus(stalls({"oracle", "sybase", "hana", "device"}, 10, kSlow, 45, 100), {Group("db2", 10).FrozenAt(180)})},
      {"the same with 8 workers", 8,
       plus(stalls({"oracle", "sybase", "hana", "device"}, 10, kSlow, 45, 100), {Group("db2", 10).FrozenAt(180)})},
      {"8 workers: HANA hangs after answering at 108 s, a hung third-party instance at 293 s, its 4 others at 362 s",
       8,
       plus({Group("hana", 6, kSlow).LoopTime(45).HangsAt(108), Group("host", 1, kHangs).FrozenAt(293),
             Group("host", 4).FrozenAt(362)},
            fiveAnswering)},
      // A plug-in whose queries answered, then whose second instance hangs: its thaws
      // go before the first requests and probes of the plug-ins that never answered.
      {"8 workers: HANA's thaws after its second hung instance, beside plug-ins that never answer", 8,
       {Group("hana", 6).LoopTime(30), Group("oracle", 1, kHangs).LoopTime(120),
        Group("db2", 2).FrozenAt(388).LoopTime(120).HangsAt(113, 426), Group("hana", 1, kHangs).LoopTime(30),
        Group("oracle", 1, kHangs).LoopTime(30), Group("host", 5).HangsAt(265, 435),
        Group("oracle", 2, kSlow).FrozenAt(310), Group("device", 3).HangsAt(81), Group("hana", 1, kHangs).LoopTime(0),
        Group("sybase", 6, kSlow).LoopTime(0), Group("sqlserver", 5, kHangs).LoopTime(0),
        Group("app", 2, kHangs).LoopTime(120), Group("exchange", 2, kSlow).LoopTime(120)}},
      // The share of plug-ins not proven: the application's first request goes while the
      // plug-ins that answer again after their hang fill the workers.
      {"8 workers: slow plug-ins beside ones that recover from a hang and one that hangs after answering", 8,
       {Group("host", 5, kSlow).LoopTime(30).HangsAt(129, 571), Group("db2", 6).LoopTime(30).HangsAt(64, 388),
        Group("sybase", 6).LoopTime(120).HangsAt(88, 207), Group("oracle", 5, kSlow).LoopTime(0),
        Group("device", 4, kHangs).FrozenAt(183), Group("app", 6, kSlow).LoopTime(30),
        Group("exchange", 2, kSlow).HangsAt(136)}},
      {"plug-ins that hang for a while and recover beside answering ones", 30,
       {Group("oracle", 6, kSlow).HangsAt(100, 400), Group("sybase", 6).HangsAt(0, 300), Group("db2", 10).FrozenAt(150),
        Group("hana", 4).FrozenAt(250)}},
      {"plug-ins whose thaws hang beside answering ones", 30,
       {Group("oracle", 8, kThawsHang), Group("sybase", 8, kThawsHang), Group("db2", 10), Group("hana", 4)}},
      {"eight plug-ins hang after answering one after another, Db2 frozen after them", 30,
       {Group("oracle", 9, kSlow).HangsAt(60), Group("sqlserver", 1, kSlow).HangsAt(90),
        Group("exchange", 1, kSlow).HangsAt(120), Group("device", 9, kSlow).HangsAt(150),
        Group("host", 9, kSlow).HangsAt(180), Group("app", 1, kSlow).HangsAt(210), Group("sybase", 9, kSlow).HangsAt(240),
        Group("hana", 9, kSlow).HangsAt(270), Group("db2", 10).FrozenAt(300)}},
      // Hung instances sent first, more than a call that has not answered has at
      // once: each minute it gets one more request, once all it has out hang, so its
      // answering watches wait a minute more for each hung instance past the first two.
      {"three hung Db2 instances asked first, 10 Db2 watches", 30, Times(3, Group("db2", 1, kHangs), {Group("db2", 10)})},
      {"the same with 8 workers", 8, Times(3, Group("db2", 1, kHangs), {Group("db2", 10)})},
      {"seven hung Db2 instances asked first, 10 Db2 watches, Oracle beside them", 30,
       Times(7, Group("db2", 1, kHangs), {Group("db2", 10), Group("oracle", 5)})},
      {"the same with 8 workers", 8, Times(7, Group("db2", 1, kHangs), {Group("db2", 10), Group("oracle", 5)})},
      // A call proven by answers, then not since its newest requests hung: one more
      // request goes once all it has out hang, and its answer proves the call again.
      {"60 hung Db2 instances among 60 answering ones", 30,
       Plus(InTurn(60, Group("db2", 1, kHangs), Group("db2", 1)), {Group("oracle", 3)})},
      {"the same with 8 workers", 8, Plus(InTurn(60, Group("db2", 1, kHangs), Group("db2", 1)), {Group("oracle", 3)})},
      {"the same in a shuffled order", 30,
       Plus(Shuffled(InTurn(60, Group("db2", 1, kHangs), Group("db2", 1)), 1), {Group("oracle", 3)})},
      {"the same with 8 workers", 8,
       Plus(Shuffled(InTurn(60, Group("db2", 1, kHangs), Group("db2", 1)), 1), {Group("oracle", 3)})},
      {"40 hung Db2 instances among 40 slow ones in a shuffled order, 8 workers", 8,
       Shuffled(InTurn(40, Group("db2", 1, kHangs), Group("db2", 1, kSlow)), 3)},
      {"8 workers: plug-ins hanging at 104 s, one recovering at 360 s, HANA frozen at 336 s, a hung HANA instance", 8,
       {Group("exchange", 7), Group("device", 8, kSlow).HangsAt(104), Group("hana", 1, kSlow).LoopTime(30),
        Group("hana", 5, kSlow).FrozenAt(336), Group("sqlserver", 6, kSlow).HangsAt(104, 360),
        Group("app", 9, kSlow).HangsAt(104), Group("hana", 1, kHangs)}},
      // Their hung calls use up the stand-ins, at last: Db2's watches are thawed
      // on time all the same.
      {"five plug-ins whose calls hang and answer in turn, three wholly hung, Db2 answering", 30, fiveInTurn, true},
      {"the same with 8 workers", 8, fiveInTurn, true},
      {"the same with 12 watches each", 30, Resized(fiveInTurn, 12)},
      {"the same with 8 workers", 8, Resized(fiveInTurn, 12)},
      // Services that have not answered yet share one place at 8 workers: Oracle's
      // five fast watches wait behind its two hung instances and the hung first
      // requests of SQL Server and the third-party plug-in, which start to hang
      // only after they came due (232 s after due; the bound without those, 207 s).
      {"8 workers: Oracle's watches behind its hung instances and plug-ins that hang after they came due", 8,
       {Group("app", 6).LoopTime(30), Group("sqlserver", 3).FrozenAt(72).LoopTime(0).HangsAt(76, 358),
        Group("host", 6, kSlow).LoopTime(120).HangsAt(149, 321), Group("oracle", 1, kHangs).LoopTime(60),
        Group("oracle", 1, kHangs).LoopTime(30), Group("db2", 3, kThawsHang).LoopTime(60),
        Group("oracle", 5).LoopTime(30), Group("sybase", 1).LoopTime(30)},
       false, true},
      // The application's first request waits for six hung first requests of
      // plug-ins whose calls hang and answer in turn, or hang after they came due,
      // one place a minute each; then its thaw (542 s after due; 495 s counting only
      // the wholly hung Exchange).
      {"8 workers: the application's watch behind first requests that hang in turn or after they came due", 8,
       {Group("device", 16, kAlternates).FrozenAt(244).LoopTime(60), Group("db2", 6, kAlternates).LoopTime(30),
        Group("exchange", 4, kHangs).LoopTime(120), Group("host", 4).LoopTime(120),
        Group("oracle", 19, kAlternates).LoopTime(30), Group("sybase", 7, kSlow).LoopTime(120).HangsAt(158),
        Group("app", 6).LoopTime(120), Group("sqlserver", 3, kAlternates).LoopTime(30),
        Group("hana", 2, kSlow).LoopTime(0).HangsAt(187, 591)},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MixRun run = RunMix(c.groups, c.workers);
    EXPECT_EQ(c.pastStandIns, run.standInsRanOut);
    ExpectAnsweringWatchesThawed(run, c.groups, true, c.onePlace);
    EXPECT_LE(run.mostHeld, Ceiling(c.workers)) << "half the workers at most";
  }
}

// The shadow-copy worker's queue, one call at a time: each call starts once the
// call before it has left the worker, and a call that answers leaves before its
// answer only once it has been in hand for kHungCallSec (so calls that answer
// never overlap). What ends a hold goes first: no client's freeze starts while a
// thaw of the monitor's or a client's thaw or end of backup waits, and each kind
// starts in arrival order. A thaw of the monitor's starts within kHungCallSec of
// its arrival (it waits behind the call in hand alone). After a call of the
// monitor's that hung, a client's call that waited goes next. A client's freeze
// starts, or is refused, within twice kHungCallSec of its arrival.
void ExpectShadowQueueWaits(const MixRun& run) {
  const uint64_t never = TimedPluginChannel::kNever;
  using Call = TimedPluginChannel::ShadowCall;
  const auto& calls = run.shadowCalls;
  auto what = [](const Call& x) {
    return (x.client ? "a call of client " + x.from : x.path) + " that came at " + std::to_string(x.arrived - kT0);
  };
  auto rank = [](const Call& x) { return x.client ? x.kind : kSupervisionCall; };
  std::vector<const Call*> started;
  for (const Call& x : calls) {
    if (x.client && x.kind == kStartsAHold) {
      const uint64_t answeredAt = std::min(std::min(x.started, x.refused), run.endedAt);
      EXPECT_LE(answeredAt - x.arrived, 2 * kHungCallSec) << what(x) << " neither started nor was refused";
    }
    if (!x.client && x.started != never) {
      EXPECT_LE(x.started - x.arrived, kHungCallSec) << what(x) << " waited behind more than the call in hand";
    }
    if (x.started == never) continue;
    started.push_back(&x);
    if (x.left < x.answered && x.answered != never) {
      EXPECT_GE(x.left - x.started, kHungCallSec) << what(x) << " left the worker before its answer";
    }
  }
  // By start, and a call that left in the second it started before the one that
  // started after it in that second.
  std::stable_sort(started.begin(), started.end(), [](const Call* a, const Call* b) {
    return a->started != b->started ? a->started < b->started : a->left < b->left;
  });
  if (getenv("DBGQ")) for (const Call* xp : started) { const Call& x = *xp; fprintf(stderr, "%s %s kind %d arr %llu st %lld left %lld ans %lld\n", x.client ? x.from.c_str() : "M", x.path.c_str(), x.kind, (unsigned long long)(x.arrived-kT0), x.started==never?-1LL:(long long)(x.started-kT0), x.left==never?-1LL:(long long)(x.left-kT0), x.answered==never?-1LL:(long long)(x.answered-kT0)); }
  for (size_t i = 1; i < started.size(); ++i) {
    EXPECT_GE(started[i]->started, started[i - 1]->left) << what(*started[i]) << ": one call at a time";
  }
  for (const Call* x : started) {
    for (const Call& y : calls) {
      // y waited when x started: come before then (a call that comes in the second
      // another starts may come after it), neither started nor refused yet.
      if (&y == x || y.arrived >= x->started || y.started <= x->started || y.refused <= x->started) continue;
      EXPECT_FALSE(rank(y) < rank(*x)) << what(*x) << " started while " << what(y) << ", which ends a hold, waited";
      EXPECT_FALSE(rank(y) == rank(*x) && y.arrived < x->arrived)
          << what(*x) << " started before " << what(y) << " of its kind, which came before it";
    }
  }
  // The monitor sends its next call there only once its last has left the
  // worker: after a call of the monitor's that hung, a client's call that waited
  // starts next, so the clients' calls go on a call at least for each such minute.
  for (size_t i = 0; i + 1 < started.size(); ++i) {
    const Call& y = *started[i];
    if (y.client || y.answered <= y.left) continue;
    const bool clientWaited = std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
      return c.client && c.arrived <= y.left && c.started > y.left && c.refused > y.left;
    });
    if (clientWaited) {
      EXPECT_TRUE(started[i + 1]->client) << what(*started[i + 1]) << " went next after " << what(y)
                                          << ", which hung, while a client's call waited";
    }
  }
}

// Checks what the clients' shadow-copy calls held there, and that no client's
// thaw or end of backup was refused unless such calls hung (thawsMayHang).
void ExpectClientsHeldTheirShare(const MixRun& run, bool thawsMayHang) {
  // Freezes: request slots (waiting or hung) and stand-ins (hung), of one client
  // and of all; thaws and ends of backup: stand-ins.
  EXPECT_LE(run.clientHeld, static_cast<size_t>(CShadowCopyAdmission::kWaitingPerClient +
                                                CShadowCopyAdmission::kHungPerClient));
  EXPECT_LE(run.clientsHeld, static_cast<size_t>(CShadowCopyAdmission::kWaiting + CShadowCopyAdmission::kHung));
  EXPECT_LE(run.clientHung, static_cast<size_t>(CShadowCopyAdmission::kHungPerClient));
  EXPECT_LE(run.clientsHung, static_cast<size_t>(CShadowCopyAdmission::kHung));
  EXPECT_LE(run.clientEndsHung, static_cast<size_t>(CShadowCopyAdmission::kHungPerClient));
  EXPECT_LE(run.clientsEndsHung, static_cast<size_t>(CShadowCopyAdmission::kHung));
  if (thawsMayHang) return;
  for (const TimedPluginChannel::ShadowCall& c : run.shadowCalls) {
    EXPECT_FALSE(c.client && c.kind == kEndsAHold && c.refused != TimedPluginChannel::kNever)
        << "a thaw of client " << c.from << " that came at " << c.arrived - kT0 << " was refused at "
        << c.refused - kT0;
  }
}

// Calls of clients: every `every` seconds from `from` to `until`, a call of kind
// that takes `takes`, from the addresses prefix + 1 to prefix + addresses in turn.
std::vector<ClientCall> Sending(uint64_t from, uint64_t until, uint64_t every, uint64_t takes,
                                const std::string& prefix, int addresses, ShadowCopyKind kind = kStartsAHold,
                                std::vector<ClientCall> calls = {}) {
  int n = 0;
  for (uint64_t at = from; at < until; at += every, ++n) {
    calls.push_back({at, takes, prefix + std::to_string(1 + n % addresses), kind});
  }
  return calls;
}

// The shadow-copy worker serves the clients' shadow-copy calls and the monitor's
// thaws of SQL Server, Exchange, file systems and applications one at a time,
// what ends a hold first, and gives any call it has had in hand for a minute a
// stand-in. A thaw of the monitor's waits behind the call in hand alone: a minute
// at most, whatever the clients send, from however many addresses; a thaw of the
// monitor's that hangs holds the calls behind it a minute at most, and the
// monitor sends its next shadow-copy call only once the one before has left the
// worker, so a client's call waits behind the monitor's hung calls a minute at
// most in all. A client's thaw or end of backup goes before every waiting
// freeze and is never refused for waiting. Clients that send calls that hang
// again and again hold at most what the clients' calls may hold there
// (shadow_copy_admission.h), their own stand-ins among it, and every client's
// freeze starts, or is refused, within two minutes. Before what ends a hold went
// first, a thaw waited behind each client's hung call ahead of it, a minute each,
// up to the eight the clients may have hung (the row of 59 addresses: 7 minutes),
// and the clients' thaws were refused with their freezes for waiting (the row of
// 32 clients).
TEST_F(FreezeMonitorTest, ShadowCopyCallsWaitAMinuteAtMostBehindAHungCall) {
  const uint64_t never = TimedPluginChannel::kNever;
  const std::vector<WatchGroup> shadowAndDb2 = {Group("sqlserver", 1), Group("exchange", 1), Group("device", 3),
                                                Group("app", 1), Group("db2", 3)};
  // A client's shadow-copy call every 20 s for ten minutes, each answered in 2 s.
  std::vector<ClientCall> clients;
  for (uint64_t at = 40; at < 640; at += 20) clients.push_back({at, 2});
  // A client that sends a call that hangs every 5 s from 40 s for the minutes
  // given (its address: 10.0.0.<n>), beside the calls of another that answer.
  auto resending = [&](int minutes, int n, std::vector<ClientCall> calls) {
    for (uint64_t at = 40; at < 40 + 60 * static_cast<uint64_t>(minutes); at += 5) {
      calls.push_back({at, never, "10.0.0." + std::to_string(n)});
    }
    return calls;
  };
  std::vector<ClientCall> answeringLong;
  for (uint64_t at = 40; at < 4200; at += 20) answeringLong.push_back({at, 2});
  std::vector<ClientCall> fiveResending = clients;
  for (int n = 5; n <= 9; ++n) fiveResending = resending(20, n, fiveResending);
  // One party re-sends an application freeze that hangs every 2 s for 20 minutes
  // from 59 loopback addresses in turn.
  const std::vector<ClientCall> fiftyNine = Sending(40, 1240, 2, never, "127.0.0.", 59);
  // 32 clients, each freezing and, 16 s later, thawing every 32 s, each call 1 s:
  // twice what the worker serves.
  std::vector<ClientCall> thirtyTwo;
  for (uint64_t round = 40; round < 1240; round += 32) {
    for (int k = 0; k < 32; ++k) {
      const std::string client = "10.0.1." + std::to_string(k + 1);
      thirtyTwo.push_back({round + static_cast<uint64_t>(k), 1, client, kStartsAHold});
      thirtyTwo.push_back({round + static_cast<uint64_t>(k) + 16, 1, client, kEndsAHold});
    }
  }
  const struct {
    const char* name;
    int workers;
    std::vector<WatchGroup> groups;
    std::vector<ClientCall> clientCalls;
    uint64_t limit = 2000;
  } cases[] = {
      {"a client's call hangs before the thaws", 30, shadowAndDb2, {{70, never}}},
      {"the same with 8 workers", 8, shadowAndDb2, {{70, never}}},
      {"two clients' calls hang one after the other", 30, shadowAndDb2,
       {{70, never, "10.0.0.1"}, {75, never, "10.0.0.2"}}},
      {"the device's thaws hang, clients' calls beside them", 30,
       Plus({Group("device", 4, kThawsHang)}, {Group("sqlserver", 1), Group("exchange", 1), Group("app", 1)}), clients},
      {"the same with 8 workers", 8,
       Plus({Group("device", 4, kThawsHang)}, {Group("sqlserver", 1), Group("exchange", 1), Group("app", 1)}), clients},
      {"the application's thaw hangs, clients' calls beside it", 30,
       {Group("app", 1, kThawsHang), Group("device", 3), Group("exchange", 1), Group("sqlserver", 1, kSlow)}, clients},
      {"a client re-sends a call that hangs every 5 s for 70 minutes, another client's calls beside it", 30,
       {Group("device", 3), Group("db2", 3), Group("sqlserver", 1).FrozenAt(3900), Group("exchange", 1).FrozenAt(3900),
        Group("app", 1).FrozenAt(3900), Group("device", 3).FrozenAt(3900), Group("db2", 3).FrozenAt(3900)},
       resending(70, 9, answeringLong), 5000},
      {"five clients re-send calls that hang every 5 s for 20 minutes, another client's calls beside them", 30,
       Plus(shadowAndDb2, {Group("device", 3).FrozenAt(900), Group("db2", 3).FrozenAt(900)}), fiveResending},
      {"59 addresses re-send a freeze that hangs while the monitor's file-system thaws come due", 30,
       {Group("device", 2).FrozenAt(100), Group("device", 2).FrozenAt(400), Group("app", 1).FrozenAt(700),
        Group("device", 2).FrozenAt(1000)},
       fiftyNine},
      {"32 clients freeze and thaw, twice what the worker serves, beside the monitor's thaws", 30,
       {Group("device", 3).FrozenAt(100), Group("sqlserver", 1).FrozenAt(500), Group("device", 3).FrozenAt(900)},
       thirtyTwo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MixRun run = RunMix(c.groups, c.workers, c.limit, 0, c.clientCalls);
    EXPECT_FALSE(run.standInsRanOut);
    // On time, and a minute more for each hung call ahead of a thaw in the
    // shadow-copy worker.
    ExpectAnsweringWatchesThawed(run, c.groups, true);
    ExpectShadowQueueWaits(run);
    EXPECT_LE(run.mostHeld, Ceiling(c.workers)) << "half the workers at most";
    ExpectClientsHeldTheirShare(run, false);
  }
}

// The shadow-copy worker's rules over a seeded sweep of mixes, orders and
// timings: watches of the four shadow-copy services (answering fast or slow, or
// with thaws that hang) and of Db2, frozen at any time; beside them clients that
// re-send freezes that hang from 1 to 60 addresses at any pace, clients that
// freeze and then thaw or end their backup with calls that take 0 to 5 s, from
// up to 32 addresses, and now and then a client whose thaws hang; at 30 or 8
// workers. On every run the calls go one at a time, what ends a hold first and
// each kind in arrival order; the monitor's thaws wait behind the call in hand
// alone, so every watch whose plug-in answers is thawed on time but for the
// monitor's own hung calls and one client's hung call for each of its
// shadow-copy calls; no client's thaw is refused unless thaws hang; and what the
// clients' calls hold stays within their bounds.
TEST_F(FreezeMonitorTest, SweepOfShadowCopyMixes) {
  const uint64_t never = TimedPluginChannel::kNever;
  // CORV_SHADOW_SWEEP_SEEDS runs more seeds (by hand).
  const char* seedsText = std::getenv("CORV_SHADOW_SWEEP_SEEDS");
  const uint32_t seeds = seedsText != nullptr ? static_cast<uint32_t>(std::strtoul(seedsText, nullptr, 10)) : 60;
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    if (getenv("ONLY") && seed != (uint32_t)atoi(getenv("ONLY"))) continue;
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint64_t>(rng() % n); };
    const int workers = pick(3) == 0 ? 8 : 30;
    std::vector<WatchGroup> groups;
    std::string mix;
    for (const char* service : {"device", "app", "sqlserver", "exchange", "db2"}) {
      if (pick(4) == 0) continue;
      const bool single = std::string(service) != "device" && std::string(service) != "db2";
      const Pace paces[] = {kFast, kFast, kSlow, kThawsHang};
      Pace pace = paces[pick(4)];
      if (std::string(service) == "db2" && pace == kThawsHang) pace = kFast;
      WatchGroup g = Group(service, single ? 1 : static_cast<int>(1 + pick(4)), pace);
      g.FrozenAt(pick(400));
      groups.push_back(g);
      mix += std::string(service) + ":" + std::to_string(pace) + "@" + std::to_string(g.frozenAt) + " ";
    }
    if (groups.empty()) groups.push_back(Group("device", 2));
    std::vector<ClientCall> calls;
    const uint64_t resenders = pick(4);
    for (uint64_t r = 0; r < resenders; ++r) {
      const uint64_t from = pick(300);
      const int addresses = static_cast<int>(1 + pick(60));
      const uint64_t every = 1 + pick(10);
      calls = Sending(from, from + 60 * (5 + pick(16)), every, never, "127.0." + std::to_string(r) + ".",
                      addresses, kStartsAHold, calls);
      mix += "resender " + std::to_string(addresses) + "x/" + std::to_string(every) + "s ";
    }
    const uint64_t answering = pick(33);
    bool thawsMayHang = false;
    for (uint64_t k = 0; k < answering; ++k) {
      const std::string client = "10.0." + std::to_string(k / 250) + "." + std::to_string(1 + k % 250);
      const uint64_t every = 10 + pick(51);
      const bool thawsHang = pick(20) == 0;
      thawsMayHang = thawsMayHang || thawsHang;
      const ShadowCopyKind ends = kEndsAHold;
      for (uint64_t at = pick(200); at < 1500; at += every) {
        calls.push_back({at, pick(6), client, kStartsAHold});
        calls.push_back({at + 1 + pick(8), thawsHang ? never : pick(6), client, ends});
      }
    }
    mix += std::to_string(answering) + " freezing and thawing" + (thawsMayHang ? ", thaws hang" : "");
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(workers) + " workers: " + mix);
    const MixRun run = RunMix(groups, workers, 2500, 0, calls);
    EXPECT_LE(run.mostHeld, Ceiling(workers)) << "half the workers at most";
    ExpectAnsweringWatchesThawed(run, groups, !run.standInsRanOut);
    if (!run.standInsRanOut) ExpectShadowQueueWaits(run);
    ExpectClientsHeldTheirShare(run, thawsMayHang);
  }
}

// The rules over a seeded sweep of mixes: 1 to 9 services, each healthy, slow,
// with one, two or three to seven hung instances, hung wholly, hanging after it
// has answered (at any time, fast or slow, before or after the others are
// listed), hanging for a while and recovering, with thaws that hang, or whose
// calls hang and answer in turn; list orders, due times and freezes made while
// others hang; each mix at 8, 17, 20, 21 or 30 workers by its seed, and at 8
// workers too, where the places are fewest; the shadow-copy paths served one at
// a time. On every run the monitor's requests in the workers stay within half of
// them; while the pool has stand-ins left, every watch whose plug-in answers is
// asked and thawed within a minute and two passes after it comes due (and a
// minute more for each hung instance ahead of it past two, and for each hung call
// ahead of its thaw in the shadow-copy worker; below 16 workers, where the
// services not proven share one place, for each hung request of another service
// that had not answered, ahead of it while its own service had not answered),
// and every watch of a plug-in that recovers is thawed within the run; and the
// answering watches are thawed within 1.25 times the time they take in the same
// run with nothing hung, a pass and a minute (beside those minutes).
TEST_F(FreezeMonitorTest, SweepOfMixesAndOrders) {
  const std::vector<std::string> nine = {"db2",  "oracle", "sqlserver", "exchange", "device",
                                         "host", "app",    "sybase",    "hana"};
  enum Kind { kHealthy, kSlowKind, kHungInstance, kTwoHungInstances, kHungWholly, kHangsLater, kRecovers,
              kThawsHangKind, kManyHungInstances, kAlternatesKind, kKinds };
  const int workerCounts[] = {8, 17, 20, 21, 30};
  // CORV_SWEEP_SEEDS runs more seeds (by hand: the test command runs 200).
  const char* seedsText = std::getenv("CORV_SWEEP_SEEDS");
  const uint32_t seeds = seedsText != nullptr ? static_cast<uint32_t>(std::strtoul(seedsText, nullptr, 10)) : 200;
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
    const int workers = workerCounts[seed % 5];
    std::vector<std::string> services = nine;
    std::shuffle(services.begin(), services.end(), rng);
    services.resize(static_cast<size_t>(1 + pick(9)));
    std::vector<WatchGroup> groups;
    std::string mix;
    for (const std::string& service : services) {
      const bool single = service == "sqlserver" || service == "exchange" || service == "app";
      int kind = pick(kKinds);
      // One watch: no instance beside it.
      if (single && (kind == kHungInstance || kind == kTwoHungInstances || kind == kManyHungInstances)) kind = kHealthy;
      auto group = [&](Pace pace, int count) {
        WatchGroup g = Group(service, count, pace);
        if (pick(3) == 0) g.FrozenAt(static_cast<uint64_t>(60 + pick(340)));
        const uint32_t loops[] = {0, 30, 60, 120};
        g.LoopTime(service == "device" ? 60 : loops[pick(4)]);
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
        case kTwoHungInstances:
        case kManyHungInstances: {
          const int hung = kind == kHungInstance ? 1 : kind == kTwoHungInstances ? 2 : 3 + pick(5);
          for (int i = 0; i < hung; ++i) groups.push_back(group(kHangs, 1));
          groups.push_back(group(pick(2) == 0 ? kFast : kSlow, 1 + pick(6)));
          break;
        }
        case kAlternatesKind:
          groups.push_back(group(kAlternates, 2 + pick(19)));
          break;
        case kHungWholly:
          groups.push_back(group(kHangs, 1 + pick(5)));
          break;
        case kHangsLater:
          groups.push_back(group(pick(2) == 0 ? kFast : kSlow, 2 + pick(8)).HangsAt(static_cast<uint64_t>(pick(400))));
          break;
        case kRecovers: {
          const uint64_t at = static_cast<uint64_t>(pick(300));
          groups.push_back(group(pick(2) == 0 ? kFast : kSlow, 2 + pick(5)).HangsAt(at, at + 60 + pick(400)));
          break;
        }
        default:
          groups.push_back(group(kThawsHang, 1 + pick(5)));
          break;
      }
    }
    std::shuffle(groups.begin(), groups.end(), rng);
    // Each mix at its own worker count and at 8 workers, where the places are fewest.
    std::vector<int> counts = {workers};
    if (workers != 8) counts.push_back(8);
    for (const int played : counts) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(played) + " workers: " + mix);
      const MixRun run = RunMix(groups, played, 2000);
      EXPECT_LE(run.mostHeld, Ceiling(played)) << "half the workers at most";
      // Below 16 workers the services not proven share one place (see the header
      // comment).
      const bool onePlace = Ceiling(played) < 8;
      ExpectAnsweringWatchesThawed(run, groups, !run.standInsRanOut, onePlace);
      if (run.standInsRanOut) continue;
      // Pace: the watches whose plug-ins answer are thawed within 1.25 times the time
      // they take in the same run with nothing hung (every plug-in answering), a pass
      // (there, thawed watches leave the list, so its passes are shorter and a watch
      // that comes due just after its visit waits less for the next) and a minute
      // (the place a hung plug-in's request holds until it is known to hang: these
      // runs are short, and one such minute weighs more than a quarter of them).
      std::vector<WatchGroup> nothingHung = groups;
      for (WatchGroup& g : nothingHung) {
        if (g.pace == kHangs || g.pace == kThawsHang || g.pace == kAlternates) g.pace = kFast;
        g.hangsAt = kNoTime;
      }
      const MixRun healthy = RunMix(nothingHung, played, 2000);
      int64_t slowest = -1;
      int64_t healthySlowest = -1;
      for (const auto& w : run.waitedOf) {
        if (!Answers(groups[w.first.first])) continue;
        slowest =
            std::max(slowest, w.second - 60 * HungMinutesAhead(run, groups, w.first.first, w.first.second, onePlace));
        healthySlowest = std::max(healthySlowest, healthy.waitedOf.at(w.first));
      }
      if (slowest < 0) continue;
      const double pass = 3.0 * static_cast<double>(run.mostListed + 1);
      EXPECT_LE(static_cast<double>(slowest), 1.25 * static_cast<double>(healthySlowest) + pass + 60)
          << "the last answering watch thawed " << slowest << " s after it came due, with nothing hung "
          << healthySlowest << " s";
    }
  }
}

// A service that leaves a request of the monitor unanswered past the limit is
// named in one error line, with its requests out, how many hang and what they
// cost, and its watches that wait, and in one more line once it answers again; a
// slow answer below the limit in none, nor an answer that has come back but waits
// for the next pass. Three Db2 watches: a plug-in that has never answered gets
// three requests out at once.
TEST_F(FreezeMonitorTest, OverdueServiceLines) {
  const uint64_t never = TimedPluginChannel::kNever;
  const char overdue[] = "Service db2 has left a request of the monitor unanswered for ";
  const char again[] = "Service db2 answers the monitor's requests again.";
  const char kOneHung[] = "60 s (3 out, 1 hung, each on a thread of its own: it costs no worker); 3 of its watches "
                          "wait, the other services' watches go on.";
  const struct {
    const char* name;
    uint64_t queryAfter;  // seconds the Db2 plug-in takes for a freeze-state query
    uint64_t thawAfter;   // and for a thaw
    std::vector<std::string> overdueLines;  // what follows overdue in each line, in order
    size_t againLines;
    int notDue;           // Oracle watches not due, listed after the Db2 ones (3 s per visit)
    size_t standIns = SIZE_MAX;  // the task pool's stand-ins
  } cases[] = {
      {"answered after 50 s: no line", 50, 1, {}, 0, 0},
      {"queries answered after 200 s: one episode", 200, 1, {kOneHung}, 1, 0},
      {"queries and thaws answered after 200 s: two episodes", 200, 200,
       {kOneHung, "60 s (3 out, 3 hung, each on a thread of its own: it costs no worker); 3 of its watches wait, the "
                  "other services' watches go on."},
       2, 0},
      {"never answered", never, 1, {kOneHung}, 0, 0},
      {"never answered, no thread left to stand in", never, 1,
       {"60 s (3 out, 1 hung, 1 of them still holding a worker: the task pool has no thread left to stand in; they "
        "count under the monitor's half of the workers, 7 at most of one service); 3 of its watches wait, the other "
        "services' watches go on in the places left."},
       0, 0, 0},
      {"answered within 1 s, in a pass of 75 s: no line", 1, 1, {}, 0, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from FreezeObjTable;");
    m_clock.Set(kT0);
    TimedPluginChannel channel(
        m_clock,
        [&](const CRequestMsg& req, uint64_t) -> uint64_t {
          if (req.m_requestURL.GetServiceName() != "db2") return 1;
          return req.GetHttpRequest().GetMethod() == "GET" ? c.queryAfter : c.thawAfter;
        },
        [](const CRequestMsg& req, CResponseMsg& rsp) {
          if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
        });
    channel.SetStandInLimit(c.standIns);
    FTExceptionHandle h(&m_clock, &channel);
    ListGroups(h, {Group("db2", 3), Group("oracle", 1)});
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
    EXPECT_EQ((c.queryAfter == never ? 3u : 0u) + static_cast<size_t>(c.notDue), ListedCount(h));
  }
}

// The overdue line says where a service's requests are and what holds: hung on
// stand-ins, and hung as many as a service
// that does not answer may have out, whose other watches then wait until one
// returns. Each line is written when the service becomes overdue and again when
// where its requests are changes.
TEST_F(FreezeMonitorTest, OverdueLineSaysWhereTheRequestsAre) {
  const uint64_t never = TimedPluginChannel::kNever;
  const struct {
    const char* name;
    std::vector<WatchGroup> groups;
    std::vector<ClientCall> clientCalls;
    const char* service;
    std::vector<std::string> lines;  // what follows "unanswered for " in each of its lines
    size_t againLines;
  } cases[] = {
      // Before what ends a hold went first, it waited behind each of them and
      // its line said "1 waiting in the shadow-copy worker's queue behind another
      // call, in no plug-in yet".
      {"a SQL Server thaw beside clients' hung shadow-copy calls waits for the call in hand alone: never overdue",
       {Group("sqlserver", 1), Group("db2", 3)},
       {{0, never, "10.0.0.1"}, {30, never, "10.0.0.2"}, {61, never, "10.0.0.3"}},
       "sqlserver",
       {},
       0},
      {"eight hung Db2 instances sent first",
       Times(8, Group("db2", 1, kHangs), {Group("db2", 10), Group("oracle", 3)}),
       {},
       "db2",
       {"60 s (3 out, 1 hung, each on a thread of its own: it costs no worker); 18 of its watches wait, the other "
        "services' watches go on.",
        "369 s (8 out, 8 hung, each on a thread of its own: it costs no worker); it has not answered since they hung, "
        "and they are the most a service that does not answer may have out (8 of one service, 32 of all): its 18 "
        "watches wait until one of them returns, the other services' watches go on."},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    (void)RunMix(c.groups, 30, 900, 0, c.clientCalls);
    const std::string log = Log();
    const std::string overdue = std::string("Service ") + c.service + " has left a request of the monitor unanswered for ";
    std::vector<std::string> got;
    for (size_t at = log.find(overdue); at != std::string::npos; at = log.find(overdue, at + 1)) {
      const size_t from = at + overdue.size();
      got.push_back(log.substr(from, log.find('\n', from) - from));
    }
    EXPECT_EQ(c.lines, got);
    EXPECT_EQ(c.againLines, LinesWith(log, std::string("Service ") + c.service + " answers the monitor's requests again."));
  }
}

// A request the bound keeps back is tried again after every visit: its line says
// why when it starts to wait and when the reason changes, not at every try (a
// hung plug-in's 37 waiting watches wrote 3747 lines in five minutes, and the log
// rotates by size). Here each waits for one reason (Db2's call has its three
// probes out) or two (Oracle's call, then its service's limit).
TEST_F(FreezeMonitorTest, AWaitingRequestIsLoggedOncePerReason) {
  TimedPluginChannel channel(
      m_clock,
      [](const CRequestMsg& req, uint64_t) -> uint64_t {
        return req.m_requestURL.GetServiceName() == "db2" ? TimedPluginChannel::kNever : 1;
      },
      [](const CRequestMsg& req, CResponseMsg& rsp) {
        if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
      });
  FTExceptionHandle h(&m_clock, &channel);
  ListGroups(h, {Group("db2", 40), Group("oracle", 20)});
  m_clock.Set(kT0 + 60);
  ClearLog();
  while (m_clock.GetTimeSec() < kT0 + 360) {
    h.HandleMonitorObjs();
    m_clock.Sleep(kFreezeMonitorPauseMs);
  }
  const std::string log = Log();
  const size_t lines = LinesWith(log, "PushReq waits: ");
  EXPECT_EQ(37u, LinesWith(log, "PushReq waits: its call has not answered since it hung", "of service db2"));
  EXPECT_LE(lines, 37u + 2 * 20u) << log;
}

// A watch given up while its query hangs in a plug-in. With two workers the
// monitor has one request in the workers at a time: the hung query holds it for a
// minute, then its worker gets a stand-in and the other watches are asked. The
// request still counts as out (its thread) until it returns, after the watch is
// gone: its answer then finds no watch.
TEST_F(FreezeMonitorTest, GivenUpWhileItsRequestHangs) {
  const uint64_t oldFreeze = kT0 - 21000;
  PluginChannel channel;
  bool oldAnswers = false;
  channel.SetPlugin([&](const CRequestMsg& req, CResponseMsg& rsp) {
    if (!oldAnswers && req.m_requestURL.m_queryParams.count("dbName") != 0 &&
        req.m_requestURL.m_queryParams.at("dbName") == "old") {
      return false;
    }
    if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
    return true;
  });
  FTExceptionHandle h(&m_clock, &channel);
  h.SetWorkerCount(2);
  m_clock.Set(oldFreeze);
  Client(h, kDb2Freeze, Db2Body("old"));
  m_clock.Set(kT0);
  Client(h, kDb2Freeze, Db2Body("d1"));
  Client(h, kDb2Freeze, Db2Body("d2"));
  m_clock.Set(kT0 + 60);
  h.HandleMonitorObjs();
  ASSERT_EQ(1u, channel.Calls().size()) << "the one place is the old watch's";
  EXPECT_EQ("old", channel.Calls()[0].query["dbName"]);
  EXPECT_EQ(0u, channel.StandIns());

  // A minute later it hangs: its worker gets a stand-in, and the others are asked
  // and thawed, one at a time.
  while (ListedCount(h) > 1 && m_clock.GetTimeSec() < kT0 + 400) h.HandleMonitorObjs();
  EXPECT_EQ(1u, channel.StandIns());
  EXPECT_EQ(1u, ListedCount(h));
  EXPECT_EQ(1u, channel.MostHeldInAll()) << "one request in the workers at a time";
  EXPECT_EQ(1, OutstandingCount(h));

  // Six hours after its freeze, the old watch is given up; its query still hangs.
  m_clock.Set(oldFreeze + kFreezeGiveUpAge);
  ClearLog();
  h.HandleMonitorObjs();
  EXPECT_TRUE(Logged("Monitor obj got no answer, give it up, app type 0, instance name inst1, status 2.")) << Log();
  EXPECT_EQ(0u, ListedCount(h));
  EXPECT_EQ(1, OutstandingCount(h)) << "its thread still runs";

  // It returns at last: its answer finds no watch, and its thread ends.
  oldAnswers = true;
  channel.Answer([](const CRequestMsg&, CResponseMsg& rsp) {
    rsp.m_msgJsonData = ParseJson(R"({"state":0})");
    return true;
  });
  ClearLog();
  h.HandleMonitorObjs();
  EXPECT_TRUE(Logged("Monitor obj dosen't exist.")) << Log();
  EXPECT_EQ(0, OutstandingCount(h));
  EXPECT_EQ(0u, channel.StandIns());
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
    CMutexLock lock(h.GetListLock());
    ASSERT_EQ(0, h.LoadFromDB());
  }
  ASSERT_TRUE(Listed(h));
  for (int pass = 0; pass < 3; ++pass) h.HandleMonitorObjs();
  std::vector<std::pair<std::string, std::string>> got;
  for (const PushedCall& call : channel.Calls()) {
    got.push_back({call.method, call.user + "/" + call.password});
  }
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"GET", "/"}, {"PUT", "/"}}), got);
  ASSERT_EQ(1u, NewTraps().size());
  EXPECT_EQ(1, AlarmRows());
  ASSERT_TRUE(Listed(h));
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
    const std::optional<WatchSeen> w = Listed(h);
    ASSERT_EQ(c.listed, w.has_value());
    EXPECT_EQ(c.listed ? 1 : 0, RowCount());
    EXPECT_EQ(0, AlarmRows()) << "no alarm for a thaw the watch no longer waits for";
    if (!w) continue;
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
        if (!h.GetListLock()->TryLock()) return false;
        h.GetListLock()->Unlock();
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

// Answers that come back while the pass's first step sends the thaws they ask for
// are handled in that same step: 40 watches due at once after a restart, whose
// plug-in answers at once, are asked in one pass and thawed at the start of the
// next, not a pass later (with 100 watches, a pass of 300 s more).
TEST_F(FreezeMonitorTest, ThawsAnsweredAtThePassStartEndTheirWatchesThere) {
  for (int i = 0; i < 40; ++i) {
    m_clock.Set(kT0);
    auto req = ClientRequest::WithCredentials(kDb2Freeze, Db2Body("d" + std::to_string(i)), kUser, kPassword);
    PluginChannel before;
    FTExceptionHandle intake(&m_clock, &before);
    intake.MonitorFreezeOper(&req->Msg());
  }
  ASSERT_EQ(40, RowCount());
  m_clock.Set(kT0 + 3600);
  PluginChannel channel;
  channel.SetPlugin([](const CRequestMsg& req, CResponseMsg& rsp) {
    if (req.GetHttpRequest().GetMethod() == "GET") rsp.m_msgJsonData = ParseJson(R"({"state":0})");
    return true;
  });
  FTExceptionHandle h(&m_clock, &channel);
  {
    CMutexLock lock(h.GetListLock());
    ASSERT_EQ(0, h.LoadFromDB());
  }
  h.HandleMonitorObjs();
  EXPECT_EQ(40u, channel.Calls().size()) << "every watch asked in the first pass";
  const int pauses = m_clock.Pauses();
  h.HandleMonitorObjs();
  EXPECT_EQ(80u, channel.Calls().size());
  CMutexLock lock(h.GetListLock());
  EXPECT_EQ(0u, h.GetMonitorObjCount()) << "every watch thawed at the start of the second pass";
  EXPECT_EQ(pauses, m_clock.Pauses()) << "no visit in the second pass";
  EXPECT_EQ(0, RowCount());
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
    CMutexLock lock(h.GetListLock());
    ASSERT_EQ(0, h.LoadFromDB());
  }
  ASSERT_EQ(6u, ListedCount(h));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.db);
    const std::optional<WatchSeen> w = Listed(h, "inst1", r.db);
    ASSERT_TRUE(w);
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
    EXPECT_EQ(r.givenUp, !Listed(h, "inst1", r.db));
    EXPECT_EQ(r.givenUp ? 0u : 1u, Rows("select * from FreezeObjTable where DBName = '" + std::string(r.db) + "'").size());
  }
  for (const PushedCall& call : channel.Calls()) {
    EXPECT_EQ(kUser, call.user);
    EXPECT_EQ(kPassword, call.password) << "the stored credentials, decrypted";
  }
}

}  // namespace
