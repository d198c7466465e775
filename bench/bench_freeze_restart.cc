// What the freeze monitor's own steps cost when 100 watches answer at once after
// a restart: 100 Db2 watches stored, listed again from the database (as at the
// agent's start), all due, their plug-in answering every query ("still frozen")
// and every thaw at once. The clock is the benchmark's: a pause costs no time,
// so what is measured is the monitor's work per visit (the waiting requests'
// order and judgement, the pushes, the answers, the database), pass after pass
// until every watch is thawed. The counter sim_s is the monitor's time on its own
// clock (3 s a visit), which the steps' cost does not change.
//
//   build/<tree>/bench/bench_freeze_restart   (a Release tree gives the real figures;
//   its scratch root lies in TMPDIR, /tmp without it: on a disk, the database's
//   flushes take most of the real time, so compare the CPU times)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "agent/ftexceptionhandle.h"
#include "corvbase/db.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvguard/crypto_facade.h"
#include "include/corv_db_schema.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "message/tcp/memory_request.h"

namespace {

constexpr int kWatches = 100;
constexpr uint64_t kFrozenAt = 1700000000;

// Stands still until a pause moves it on.
class StepClock : public IFreezeClock {
 public:
  uint64_t GetTimeSec() override { return m_now; }
  void Sleep(uint32_t ms) override { m_now += ms / 1000; }
  void Set(uint64_t now) { m_now = now; }

 private:
  uint64_t m_now = kFrozenAt;
};

// A plug-in that answers every request at once: still frozen, and thawed.
class AnsweringChannel : public IFreezeChannel {
 public:
  ~AnsweringChannel() override {
    for (MsgPair& p : m_answers) FTExceptionHandle::FreeInternalPair(p);
  }
  void PushRequest(const MsgPair& pair) override {
    if (pair.pReqMsg->GetHttpRequest().GetMethod() == "GET") {
      (void)CJsonUtils::ParseJson(R"({"state":0})", pair.pRspMsg->m_msgJsonData);
    }
    m_answers.push_back(pair);
  }
  int PopInternalResponse(MsgPair& pair) override {
    if (m_answers.empty()) return -1;
    pair = m_answers.front();
    m_answers.pop_front();
    return 0;
  }
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }

 private:
  std::deque<MsgPair> m_answers;
};

// A scratch installation with a key store and the agent's database, holding the
// 100 stored watches in a table of their own, from which each run lists them
// again.
class Root {
 public:
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench_freeze_restart.XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) std::abort();
    m_dir = dir;
    for (const char* d : {"/conf", "/log", "/db", "/tmp", "/bin", "/bin/nginx", "/bin/nginx/conf"}) {
      (void)mkdir((m_dir + d).c_str(), 0700);
    }
    CPath::GetInstance().SetRootPath(m_dir);
    CLogger::GetInstance().Init("corvagent.log", m_dir + "/log");
    CLogger::GetInstance().SetLevel(LOG_ERROR);
    if (InitCrypt(1) != 0 || CDB::GetInstance().Open(m_dir + "/db/corvagent.db") != 0 ||
        CDB::GetInstance().ExecSql(CORV_SQL_CREATE_FREEZE_OBJ_TABLE, DbParamStream()) != 0) {
      std::abort();
    }
    StepClock clock;
    AnsweringChannel channel;
    FTExceptionHandle h(&clock, &channel);
    for (int i = 0; i < kWatches; ++i) {
      const std::string body = R"({"instName":"inst1","dbName":"db)" + std::to_string(i) + R"("})";
      CMemoryFcgxRequest fcgx({"REQUEST_METHOD=PUT", "REQUEST_URI=/agent/db2/databases/action/freeze",
                               "CONTENT_LENGTH=" + std::to_string(body.size()), "HTTP_DBUSERNAME=db2inst1",
                               "HTTP_DBPASSWORD=Db2-Secret#1"},
                              body);
      CRequestMsg request(fcgx.Get());
      if (request.Parse() != 0) std::abort();
      h.MonitorFreezeOper(&request);
    }
    if (CDB::GetInstance().ExecSql("create table Kept as select * from FreezeObjTable", DbParamStream()) != 0) {
      std::abort();
    }
  }
  ~Root() {
    CDB::GetInstance().Close();
    FinalizeCrypt();
    const std::string rm = "rm -rf '" + m_dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "%s failed\n", rm.c_str());
  }
  // The stored watches as before the run.
  void Restore() {
    if (CDB::GetInstance().ExecSql("delete from FreezeObjTable", DbParamStream()) != 0 ||
        CDB::GetInstance().ExecSql("insert into FreezeObjTable select * from Kept", DbParamStream()) != 0) {
      std::abort();
    }
  }

 private:
  std::string m_dir;
};

// The agent restarts an hour after the freezes: every watch is listed again, due,
// and the monitor runs pass after pass until none is left.
void BM_HundredWatchesAnsweringAfterARestart(benchmark::State& state) {
  static Root root;
  uint64_t simulated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root.Restore();
    StepClock clock;
    AnsweringChannel channel;
    FTExceptionHandle h(&clock, &channel);
    clock.Set(kFrozenAt + 3600);
    {
      CMutexLock lock(h.GetListLock());
      if (h.LoadFromDB() != 0 || h.GetMonitorObjCount() != kWatches) std::abort();
    }
    state.ResumeTiming();
    for (;;) {
      {
        CMutexLock lock(h.GetListLock());
        if (h.GetMonitorObjCount() == 0) break;
      }
      h.HandleMonitorObjs();
      clock.Sleep(kFreezeMonitorPauseMs);
    }
    simulated = clock.GetTimeSec() - (kFrozenAt + 3600);
  }
  state.counters["sim_s"] = static_cast<double>(simulated);
}
BENCHMARK(BM_HundredWatchesAnsweringAfterARestart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
