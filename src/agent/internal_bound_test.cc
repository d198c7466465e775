// The bound of the freeze monitor's internal requests, on its own: pushes,
// answers and stand-ins at given times, and what it lets go. Each rule has its
// rows; taking a rule out of the bound fails them.
#include "agent/internal_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const uint64_t kHung = 60;  // seconds
const int kStandIns = 64;   // the task pool's

enum Op {
  kPush,     // want: the verdict; a request goes out when it is kGo
  kAnswer,   // the answer of the number'th push (counted from 1) comes back
  kStandIn,  // the worker of the number'th push gets a stand-in
  kQueued,   // the number'th push is found waiting in a worker's queue
  kStarted,  // the number'th push is found in the shadow-copy worker's plug-in, not there the hung time yet
  kWaiting,  // the requests that wait now, ";"-separated (the turn rule's list)
  kLive,     // want: requests in the workers in all
  kOut,      // want: requests out in all (live and with a stand-in)
  kHungNow,  // want: requests hung now
};

// A request: "<service> GET|PUT <watch>" (the watch's name); the path is the
// service's freeze-state query (GET) or its thaw (PUT). The thaws of sqlserver,
// exchange, device and app go to the shadow-copy worker.
struct Step {
  uint64_t at;  // seconds
  Op op;
  const char* request;  // kPush, kWaiting
  int want = 0;
  int number = 0;  // kAnswer, kStandIn: which push
};

CInternalBound::Call CallOf(const std::string& request) {
  const size_t first = request.find(' ');
  const size_t second = request.find(' ', first + 1);
  const std::string service = request.substr(0, first);
  const std::string method = request.substr(first + 1, second - first - 1);
  const bool shadowCopy =
      method == "PUT" && (service == "sqlserver" || service == "exchange" || service == "device" || service == "app");
  return CInternalBound::Call{service, "/" + service + (method == "GET" ? "/freezestate" : "/unfreeze"),
                              service + "/" + request.substr(second + 1), shadowCopy};
}

std::vector<CInternalBound::Call> CallsOf(const std::string& list) {
  std::vector<CInternalBound::Call> calls;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    calls.push_back(CallOf(list.substr(start, end - start)));
    start = end + 1;
  }
  return calls;
}

// Request identities: the addresses of these slots.
char g_requests[64];

const CInternalBound::Verdict kGo = CInternalBound::kGo;
const CInternalBound::Verdict kCeiling = CInternalBound::kWaitCeiling;
const CInternalBound::Verdict kService = CInternalBound::kWaitService;
const CInternalBound::Verdict kCall = CInternalBound::kWaitCall;
const CInternalBound::Verdict kProbes = CInternalBound::kWaitProbes;
const CInternalBound::Verdict kShadow = CInternalBound::kWaitShadowCopy;
const CInternalBound::Verdict kWatch = CInternalBound::kWaitWatch;
const CInternalBound::Verdict kTurn = CInternalBound::kWaitTurn;

struct RulesCase {
  const char* name;
  int workers;
  std::vector<Step> steps;
  int standIns = kStandIns;
};

void RunSteps(const RulesCase& c) {
  SCOPED_TRACE(c.name);
  CInternalBound bound(kHung);
  bound.SetWorkers(c.workers, c.standIns);
  std::vector<const void*> pushed;  // the request of each push, from #1
  std::vector<CInternalBound::Call> waiting;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (s.op) {
      case kPush: {
        const CInternalBound::Call call = CallOf(s.request);
        const CInternalBound::Verdict verdict = bound.Judge(call, waiting, s.at);
        ASSERT_EQ(s.want, verdict) << s.request << ": " << CInternalBound::Describe(verdict);
        if (verdict != kGo) break;
        pushed.push_back(&g_requests[pushed.size()]);
        bound.Pushed(pushed.back(), call, s.at);
        break;
      }
      case kAnswer:
        // #0 names a request that never went out: nothing changes.
        bound.Answered(s.number == 0 ? &g_requests[63] : pushed.at(static_cast<size_t>(s.number - 1)));
        break;
      case kStandIn:
        bound.Located(pushed.at(static_cast<size_t>(s.number - 1)), kStandInGiven, s.at);
        break;
      case kQueued:
        bound.Located(pushed.at(static_cast<size_t>(s.number - 1)), kStandInQueued, s.at);
        break;
      case kStarted:
        bound.Located(pushed.at(static_cast<size_t>(s.number - 1)), kStandInNotHungYet, s.at);
        break;
      case kWaiting:
        waiting = CallsOf(s.request);
        break;
      case kLive:
        EXPECT_EQ(s.want, bound.GetLive());
        break;
      case kOut:
        EXPECT_EQ(s.want, bound.GetOutstanding());
        break;
      case kHungNow:
        EXPECT_EQ(s.want, bound.GetHung(s.at));
        break;
    }
  }
}

// With 32 stand-ins (half of them 16, four for one service): four services hang
// with four probes each; a fifth gets its first three all the same, and no more.
std::vector<Step> HalfTheStandIns() {
  static const char* const services[] = {"db2", "oracle", "hana", "sybase", "host"};
  static const char* const watches[] = {"a", "b", "c", "d"};
  static std::vector<std::string> requests;  // the texts the steps point into
  requests.clear();
  requests.reserve(20);
  for (const char* service : services) {
    for (const char* watch : watches) requests.push_back(std::string(service) + " GET " + watch);
  }
  std::vector<Step> steps;
  int pushes = 0;
  for (size_t s = 0; s < 4; ++s) {
    for (size_t w = 0; w < 3; ++w) steps.push_back({0, kPush, requests[s * 4 + w].c_str(), kGo});
  }
  for (pushes = 1; pushes <= 12; ++pushes) steps.push_back({60, kStandIn, "", 0, pushes});
  for (size_t s = 0; s < 4; ++s) {
    steps.push_back({60, kPush, requests[s * 4 + 3].c_str(), kGo});
    steps.push_back({60, kStandIn, "", 0, pushes++});
  }
  for (size_t w = 0; w < 3; ++w) {
    steps.push_back({60, kPush, requests[16 + w].c_str(), kGo});
    steps.push_back({60, kStandIn, "", 0, pushes++});
  }
  steps.push_back({60, kPush, requests[19].c_str(), kProbes});
  return steps;
}

TEST(InternalBoundTest, Rules) {
  const RulesCase cases[] = {
      {"ceiling: 15 live of 30 workers; a request with a stand-in frees its place",
       30,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kGo},
        {1, kAnswer, "", 0, 1}, {1, kAnswer, "", 0, 2}, {1, kAnswer, "", 0, 3},
        {2, kPush, "db2 GET d", kGo}, {2, kPush, "db2 GET e", kGo}, {2, kPush, "db2 GET f", kGo},
        {2, kPush, "db2 GET g", kGo}, {2, kPush, "db2 GET h", kGo}, {2, kPush, "db2 GET i", kGo},
        {2, kPush, "db2 GET j", kGo}, {2, kPush, "oracle GET a", kGo}, {2, kPush, "oracle GET b", kGo},
        {2, kPush, "oracle GET c", kGo}, {3, kAnswer, "", 0, 11}, {3, kPush, "oracle GET d", kGo},
        {3, kPush, "oracle GET e", kGo}, {3, kPush, "oracle GET f", kGo}, {3, kPush, "oracle GET g", kGo},
        {3, kPush, "oracle GET h", kGo}, {3, kPush, "hana GET a", kGo},
        {3, kLive, "", 15}, {3, kPush, "sybase GET a", kCeiling},
        // Hung requests whose workers got stand-ins no longer hold places.
        {62, kStandIn, "", 0, 4}, {62, kStandIn, "", 0, 5}, {62, kLive, "", 13}, {62, kOut, "", 15},
        {62, kPush, "sybase GET a", kGo}, {62, kPush, "device GET a", kGo}, {62, kPush, "host GET a", kCeiling}}},
      {"service: 7 of one service live with 30 workers, 3 with 8",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1}, {1, kPush, "db2 GET b", kGo},
        {1, kPush, "db2 GET c", kGo}, {1, kPush, "db2 GET d", kGo}, {1, kPush, "db2 GET e", kGo},
        {1, kPush, "db2 GET f", kGo}, {1, kPush, "db2 GET g", kGo}, {1, kPush, "db2 GET h", kGo},
        {1, kPush, "db2 PUT i", kService}, {2, kAnswer, "", 0, 2}, {2, kPush, "db2 PUT i", kGo},
        {2, kPush, "db2 GET j", kService}, {2, kPush, "oracle GET a", kGo}}},
      {"service, 8 workers: 3 live",
       8,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1}, {1, kPush, "db2 GET b", kGo},
        {1, kPush, "db2 GET c", kGo}, {1, kPush, "db2 GET d", kGo}, {1, kPush, "db2 GET e", kService},
        {1, kPush, "oracle GET a", kGo}, {1, kPush, "oracle GET b", kCeiling}}},
      {"call: one never answered has three out until it answers",
       30,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kGo},
        {0, kPush, "db2 GET d", kCall}, {0, kPush, "db2 PUT d", kGo}, {5, kAnswer, "", 0, 2},
        {5, kPush, "db2 GET d", kGo}, {5, kPush, "db2 GET e", kGo}}},
      {"call: hung since its last answer, three out until a later request is answered",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1}, {2, kPush, "db2 GET b", kGo},
        {3, kPush, "db2 GET c", kGo}, {62, kStandIn, "", 0, 2},
        // b hangs; c, pushed after it, is out and live: three would be out.
        {62, kPush, "db2 GET d", kGo}, {62, kPush, "db2 GET e", kCall}, {63, kStandIn, "", 0, 3},
        // Proof only by a request pushed after the newest hung one: a's answer, older,
        // proves nothing; d's does.
        {70, kPush, "db2 GET e", kCall}, {70, kAnswer, "", 0, 0}, {70, kPush, "db2 GET e", kCall},
        {71, kAnswer, "", 0, 4}, {71, kPush, "db2 GET e", kGo}, {71, kPush, "db2 GET f", kGo}}},
      {"call: beyond three probes, one more once all it has out hang on stand-ins",
       30,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kGo},
        {0, kPush, "db2 GET d", kCall}, {62, kStandIn, "", 0, 1}, {62, kStandIn, "", 0, 2},
        {62, kPush, "db2 GET d", kCall}, {62, kStandIn, "", 0, 3}, {62, kPush, "db2 GET d", kGo},
        {62, kPush, "db2 GET e", kCall}, {122, kStandIn, "", 0, 4}, {122, kPush, "db2 GET e", kGo},
        // Its answer proves the call: the rest go.
        {123, kAnswer, "", 0, 5}, {123, kPush, "db2 GET f", kGo}, {123, kPush, "db2 GET g", kGo},
        {123, kPush, "db2 GET h", kGo}, {123, kPush, "db2 GET i", kGo}}},
      {"call: a call proven before whose newest requests hang probes on the same way",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1}, {2, kPush, "db2 GET b", kGo},
        {2, kPush, "db2 GET c", kGo}, {2, kPush, "db2 GET d", kGo}, {2, kPush, "db2 GET e", kGo},
        {62, kStandIn, "", 0, 2}, {62, kStandIn, "", 0, 3}, {62, kStandIn, "", 0, 4}, {62, kPush, "db2 GET f", kCall},
        {62, kStandIn, "", 0, 5}, {62, kPush, "db2 GET f", kGo}}},
      // With 32 stand-ins a service has four probes out at most, beyond the first
      // three of each of its calls.
      {"call: a service's probes stop at an eighth of the stand-ins",
       30,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kGo},
        {60, kStandIn, "", 0, 1}, {60, kStandIn, "", 0, 2}, {60, kStandIn, "", 0, 3},
        {60, kPush, "db2 GET d", kGo}, {120, kStandIn, "", 0, 4}, {120, kPush, "db2 GET e", kProbes},
        // Its other call has its first three all the same.
        {120, kPush, "db2 PUT p", kGo}, {120, kPush, "db2 PUT q", kGo}, {120, kPush, "db2 PUT r", kGo},
        {120, kPush, "db2 PUT s", kCall}},
       32},
      {"call: the probes of all calls not proven stop at half the stand-ins", 30, HalfTheStandIns(), 32},
      {"shadow copy: one request at a time in the shadow-copy worker; a stand-in frees it",
       30,
       {{0, kPush, "device GET a", kGo}, {0, kPush, "device GET b", kGo}, {1, kAnswer, "", 0, 1},
        {1, kAnswer, "", 0, 2}, {2, kPush, "device PUT a", kGo}, {2, kPush, "device PUT b", kShadow},
        {2, kPush, "app PUT a", kShadow}, {2, kPush, "db2 PUT a", kGo}, {62, kStandIn, "", 0, 3},
        {62, kPush, "app PUT a", kGo}, {63, kAnswer, "", 0, 5}, {63, kPush, "device PUT b", kGo}}},
      {"located: a request waiting in a queue is not hung, and counts as hung a minute after",
       30,
       {{0, kPush, "sqlserver PUT a", kGo}, {60, kHungNow, "", 1}, {60, kQueued, "", 0, 1}, {60, kHungNow, "", 0},
        {60, kLive, "", 1}, {119, kHungNow, "", 0}, {120, kHungNow, "", 1}}},
      {"located: a shadow-copy call that started late is not hung until the worker's own time",
       30,
       {{0, kPush, "sqlserver PUT a", kGo}, {60, kQueued, "", 0, 1}, {90, kHungNow, "", 0}, {120, kStarted, "", 0, 1},
        {120, kHungNow, "", 0}, {120, kLive, "", 1}, {179, kHungNow, "", 0}, {180, kHungNow, "", 1},
        {180, kStandIn, "", 0, 1}, {180, kLive, "", 0}}},
      {"call: the thaw call apart from the query call",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1}, {1, kPush, "db2 PUT a", kGo},
        {1, kPush, "db2 PUT b", kGo}, {1, kPush, "db2 PUT c", kGo}, {1, kPush, "db2 PUT d", kCall},
        {1, kPush, "db2 GET e", kGo}}},
      {"watch: a watch whose request hangs gets no other, the others go",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1}, {2, kPush, "db2 GET b", kGo},
        {3, kPush, "db2 GET c", kGo}, {4, kAnswer, "", 0, 3},
        // Frozen again by its client before its request hangs, b may ask again.
        {40, kPush, "db2 GET b", kGo}, {62, kPush, "db2 GET b", kWatch}, {62, kStandIn, "", 0, 2},
        {62, kPush, "db2 GET b", kWatch}, {62, kPush, "db2 GET d", kGo}, {70, kAnswer, "", 0, 2},
        {101, kPush, "db2 GET b", kWatch}, {102, kAnswer, "", 0, 4}, {102, kPush, "db2 GET b", kGo}}},
      {"turn: a probe leaves what proven work waits for, beyond the probes' share",
       8,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 1},
        // Never answered: the first within the probes' share (one of four).
        {2, kWaiting, "db2 GET b;db2 GET c;db2 GET d"}, {2, kPush, "hana GET a", kGo},
        {2, kPush, "sybase GET a", kTurn}, {2, kWaiting, "db2 GET b;db2 GET c"},
        {2, kPush, "sybase GET a", kGo}}},
      {"turn: proven work leaves the probes their share while they wait",
       8,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "oracle GET a", kGo}, {1, kAnswer, "", 0, 1},
        {1, kAnswer, "", 0, 2}, {1, kWaiting, "hana GET a"}, {2, kPush, "db2 GET b", kGo},
        {2, kPush, "db2 GET c", kGo}, {2, kPush, "db2 GET d", kGo}, {2, kPush, "oracle GET b", kTurn},
        {2, kPush, "hana GET a", kGo}, {2, kWaiting, ""}, {2, kLive, "", 4}}},
      {"an answer the bound does not know changes nothing",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 0, 0}, {1, kOut, "", 1}}},
      {"without a bound every request goes",
       CInternalBound::kUnbounded,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kGo},
        {0, kPush, "db2 GET d", kGo}, {100, kPush, "db2 GET a", kGo}, {100, kOut, "", 5}}},
  };
  for (const RulesCase& c : cases) RunSteps(c);
}

// The order in which the waiting requests go: those of services that have
// answered, the service with fewer out first (db2's thaw before oracle's query),
// then a proven call's, a proven service's other call's, a service's that has
// answered but hangs since (oracle's query before exchange's, both with one out);
// then the first request of a service with nothing out; then probes, fewer out
// first; then the service with more waiting, then the order given.
TEST(InternalBoundTest, OrderOfWaitingRequests) {
  CInternalBound bound(kHung);
  bound.SetWorkers(30, kStandIns);
  int pushes = 0;
  auto push = [&](const char* request, uint64_t at) { bound.Pushed(&g_requests[pushes++], CallOf(request), at); };
  push("db2 GET proof", 0);
  bound.Answered(&g_requests[0]);
  push("hana GET h1", 0);      // hangs, never answered: hana has one out
  push("sybase GET s1", 0);    // sybase has two out, never answered
  push("sybase GET s2", 0);
  push("exchange GET x1", 0);  // answered, then x2 hangs: answered before, not proven now
  bound.Answered(&g_requests[4]);
  push("exchange GET x2", 2);
  push("oracle GET o1", 50);   // oracle proven, with one out
  bound.Answered(&g_requests[6]);
  push("oracle GET o2", 52);
  const std::vector<CInternalBound::Call> waiting =
      CallsOf("sybase GET s3;hana GET h2;device GET d1;app GET a1;oracle GET o3;exchange GET x3;app GET a2;"
              "db2 PUT t1;db2 GET q1;app GET a3");
  std::vector<std::string> got;
  for (size_t i : bound.Order(waiting, 100)) got.push_back(waiting[i].watch);
  EXPECT_EQ((std::vector<std::string>{"db2/q1", "db2/t1", "oracle/o3", "exchange/x3", "app/a1", "app/a2", "app/a3",
                                      "device/d1", "hana/h2", "sybase/s3"}),
            got);
}

// The ceiling and the service limit for a worker count: each service's first
// request goes while the ceiling has room, and requests with stand-ins free it.
TEST(InternalBoundTest, CeilingForWorkerCounts) {
  const char* const nine[] = {"db2", "oracle", "sqlserver", "exchange", "device", "host", "app", "sybase", "hana"};
  // The stand-ins are the task pool's: max(64, 2W).
  const struct {
    int workers;
    int ceiling;
    int serviceLimit;
    int serviceProbes;  // of one service not proven
    int probes;         // of all such
  } cases[] = {{30, 15, 7, 8, 32}, {21, 10, 5, 8, 32}, {20, 10, 5, 8, 32}, {17, 8, 4, 8, 32}, {8, 4, 3, 8, 32},
               {2, 1, 3, 8, 32},   {1, 1, 3, 8, 32},   {100, 50, 25, 25, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    CInternalBound bound(kHung);
    bound.SetWorkers(c.workers, std::max(kStandIns, 2 * c.workers));
    EXPECT_TRUE(bound.IsBounded());
    EXPECT_EQ(c.ceiling, bound.GetCeiling());
    EXPECT_EQ(c.serviceLimit, bound.GetServiceLimit());
    EXPECT_EQ(c.serviceProbes, bound.GetServiceProbeLimit());
    EXPECT_EQ(c.probes, bound.GetProbeLimit());
    int pushes = 0;
    for (int round = 0; round < 3; ++round) {
      for (const char* service : nine) {
        const CInternalBound::Call call{service, std::string("/") + service + "/freezestate",
                                        std::string(service) + std::to_string(round)};
        if (bound.Judge(call, {}, 0) != kGo) continue;
        bound.Pushed(&g_requests[pushes++], call, 0);
      }
    }
    EXPECT_EQ(std::min(c.ceiling, 27), bound.GetLive());
    ASSERT_LE(pushes, 27);
    // All of them hang and get stand-ins: the ceiling is free again.
    for (int i = 0; i < pushes; ++i) bound.Located(&g_requests[i], kStandInGiven, 100);
    EXPECT_EQ(0, bound.GetLive());
    EXPECT_EQ(pushes, bound.GetStandIns());
    EXPECT_EQ(pushes, bound.GetHung(100));
    EXPECT_EQ(kGo, bound.Judge(CInternalBound::Call{"db2", "/db2/freezestate", "new"}, {}, 100));
  }
}

// Which services have a request out for the limit, with their requests out, how
// many hang and have stand-ins, and the age of their oldest; judged at the time
// given.
TEST(InternalBoundTest, OverdueServices) {
  CInternalBound bound(kHung);
  bound.SetWorkers(30, kStandIns);
  bound.Pushed(&g_requests[0], CallOf("db2 GET a"), 100);
  bound.Pushed(&g_requests[1], CallOf("db2 GET b"), 110);
  bound.Pushed(&g_requests[2], CallOf("oracle GET a"), 130);
  struct Seen {
    int out;
    int hung;
    int standIns;
    uint64_t oldest;
    bool operator==(const Seen& o) const {
      return out == o.out && hung == o.hung && standIns == o.standIns && oldest == o.oldest;
    }
  };
  const struct {
    const char* name;
    uint64_t at;
    int answer;   // request answered first (-1 none)
    int standIn;  // request stood in first (-1 none)
    std::map<std::string, Seen> want;
  } cases[] = {
      {"59 s: none", 159, -1, -1, {}},
      {"a clock set back: none", 50, -1, -1, {}},
      {"60 s: db2 with both of its requests, one hung", 160, -1, -1, {{"db2", {2, 1, 0, 60}}}},
      {"its worker has a stand-in", 165, -1, 0, {{"db2", {2, 1, 1, 65}}}},
      {"both", 190, -1, -1, {{"db2", {2, 2, 1, 90}}, {"oracle", {1, 1, 0, 60}}}},
      {"db2's oldest answered: its other one is 90 s old", 200, 0, -1,
       {{"db2", {1, 1, 0, 90}}, {"oracle", {1, 1, 0, 70}}}},
      {"db2's other one answered: oracle alone", 300, 1, -1, {{"oracle", {1, 1, 0, 170}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer >= 0) bound.Answered(&g_requests[c.answer]);
    if (c.standIn >= 0) bound.Located(&g_requests[c.standIn], kStandInGiven, c.at);
    std::map<std::string, Seen> got;
    for (const CInternalBound::Overdue& o : bound.GetOverdue(c.at)) {
      got[o.service] = Seen{o.out, o.hung, o.standIns, o.oldestAge};
    }
    EXPECT_TRUE(c.want == got);
    std::vector<const void*> hung = bound.GetHungWithoutStandIn(c.at);
    for (const void* h : hung) EXPECT_NE(nullptr, h);
  }
}

// A request in the shadow-copy worker's plug-in that the worker does not count as
// hung yet (it waited in that queue first) is asked about again at every look,
// so that the stand-in the worker gives it by its own clock is known at once and
// the monitor's next call there goes; before, it was asked again only a whole
// hung-call time later, and the monitor's next thaw there waited up to that long
// more. A request found still queued counts its time afresh.
TEST(InternalBoundTest, AskedAgainWhileNotHungYetInTheShadowCopyWorker) {
  CInternalBound bound(kHung);
  bound.SetWorkers(30, kStandIns);
  const void* thaw = &g_requests[0];
  bound.Pushed(thaw, CallOf("device PUT a"), 0);
  EXPECT_TRUE(bound.GetHungWithoutStandIn(59).empty());
  ASSERT_EQ(std::vector<const void*>{thaw}, bound.GetHungWithoutStandIn(60));
  bound.Located(thaw, kStandInNotHungYet, 60);
  EXPECT_EQ(std::vector<const void*>{thaw}, bound.GetHungWithoutStandIn(63)) << "asked again at the next look";
  bound.Located(thaw, kStandInQueued, 63);
  EXPECT_TRUE(bound.GetHungWithoutStandIn(70).empty()) << "queued: its time starts again";
  EXPECT_EQ(std::vector<const void*>{thaw}, bound.GetHungWithoutStandIn(123));
  bound.Located(thaw, kStandInGiven, 123);
  EXPECT_TRUE(bound.GetHungWithoutStandIn(200).empty());
}

}  // namespace
