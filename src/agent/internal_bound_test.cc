// The bound of the freeze monitor's internal requests, on its own: pushes and
// answers at given times, and what it lets go. Each rule has its rows; taking a
// rule out of the bound fails them.
#include "agent/internal_bound.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const int kServices = 9;       // the freeze-state and thaw paths' services
const uint64_t kHung = 60;     // seconds
const char* const kNine[kServices] = {"db2", "oracle", "sqlserver", "exchange", "device",
                                      "host", "app",    "sybase",    "hana"};

enum Op {
  kPush,     // want: the verdict; a request goes out when it is kGo
  kAnswer,   // the answer of the request'th push (counted from 1) comes back; want: its service's window after
  kWindow,   // want: the service's window
  kOut,      // want: requests out in all
  kHungOut,  // want: requests out that are hung
  kUnlist,   // the service has no watch listed any more
};

// A request: "<service> GET|PUT <watch>" (the watch's name); the path is the
// service's freeze-state query (GET) or its thaw (PUT).
struct Step {
  uint64_t at;  // seconds
  Op op;
  const char* request;  // kPush; the service for kWindow and kUnlist
  int want;
  int number = 0;  // kAnswer: which push
};

CInternalBound::Call CallOf(const std::string& request) {
  const size_t first = request.find(' ');
  const size_t second = request.find(' ', first + 1);
  const std::string service = request.substr(0, first);
  const std::string method = request.substr(first + 1, second - first - 1);
  return CInternalBound::Call{service, "/" + service + (method == "GET" ? "/freezestate" : "/unfreeze"),
                              service + "/" + request.substr(second + 1)};
}

// Request identities: the addresses of these slots.
char g_requests[64];

const CInternalBound::Verdict kGo = CInternalBound::kGo;
const CInternalBound::Verdict kCeiling = CInternalBound::kWaitCeiling;
const CInternalBound::Verdict kWatch = CInternalBound::kWaitWatch;
const CInternalBound::Verdict kCall = CInternalBound::kWaitCall;
const CInternalBound::Verdict kWindowFull = CInternalBound::kWaitWindow;
const CInternalBound::Verdict kPromised = CInternalBound::kWaitPromised;

TEST(InternalBoundTest, Rules) {
  const struct {
    const char* name;
    int workers;
    std::vector<Step> steps;
  } cases[] = {
      {"own slot and a second at once; the window keeps a third back",
       30,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kWindowFull},
        {0, kWindow, "db2", 1}, {0, kOut, "", 2}}},
      {"the window grows with each answer up to the shared part",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 2, 1}, {1, kPush, "db2 GET b", kGo},
        {1, kPush, "db2 GET c", kGo}, {1, kPush, "db2 GET d", kGo}, {1, kPush, "db2 GET e", kWindowFull},
        {2, kAnswer, "", 3, 2}, {2, kAnswer, "", 4, 3}, {2, kAnswer, "", 5, 4}, {2, kPush, "db2 GET f", kGo},
        {2, kPush, "db2 GET g", kGo}, {3, kAnswer, "", 6, 5}, {3, kAnswer, "", 6, 6}}},
      {"20 workers: the window stops at the one shared",
       20,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 1, 1}, {1, kPush, "db2 GET b", kGo},
        {1, kPush, "db2 GET c", kGo}, {1, kPush, "db2 GET d", kWindowFull}}},
      {"a hung request drops the window and no longer holds its own slot",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 2, 1}, {2, kPush, "db2 GET b", kGo},
        {59, kHungOut, "", 0}, {59, kWindow, "db2", 2},
        // #2 reaches 60 s: hung. The own slot is free again, the window is 0, and
        // the call, not proven again, may have one more out.
        {62, kHungOut, "", 1}, {62, kPush, "db2 GET c", kGo}, {62, kWindow, "db2", 0}, {62, kOut, "", 2},
        {62, kPush, "db2 GET d", kCall},
        // #3 is answered: a later request of the call, so db2 answers again.
        {63, kAnswer, "", 1, 3}, {63, kPush, "db2 GET d", kGo}, {63, kPush, "db2 GET e", kGo},
        {63, kPush, "db2 GET f", kWindowFull}}},
      {"a call that hangs, not proven again, stops at two of its service",
       30,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {60, kHungOut, "", 2},
        {60, kPush, "db2 GET c", kCall}, {600, kPush, "db2 GET c", kCall}, {600, kPush, "oracle GET a", kGo}}},
      {"a hung first request: one more to tell the hung instance from a hung plug-in",
       18,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kWindowFull}, {60, kPush, "db2 GET b", kGo},
        {60, kPush, "db2 GET c", kCall},
        // It hangs as well: the service holds two for good.
        {120, kHungOut, "", 2}, {120, kPush, "db2 GET c", kCall}, {1000, kPush, "db2 GET c", kCall}}},
      {"an answer to a request sent before the hung one proves nothing",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kPush, "db2 GET b", kGo}, {62, kAnswer, "", 1, 1},
        {62, kHungOut, "", 1}, {62, kPush, "db2 GET c", kGo}, {63, kPush, "db2 GET d", kCall}}},
      {"thaws that hang stop at two while the queries are answered",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 2, 1}, {1, kPush, "db2 PUT a", kGo},
        {1, kPush, "db2 PUT b", kGo}, {61, kHungOut, "", 2}, {61, kPush, "db2 GET c", kGo},
        {62, kAnswer, "", 1, 4}, {62, kPush, "db2 PUT c", kCall}, {62, kPush, "db2 GET d", kGo}}},
      {"a watch whose request hangs gets no other",
       30,
       {{0, kPush, "db2 GET a", kGo}, {60, kPush, "db2 GET a", kWatch}, {60, kPush, "db2 PUT a", kWatch},
        {60, kPush, "db2 GET b", kGo}, {61, kAnswer, "", 1, 2}, {61, kPush, "db2 GET a", kWatch},
        {61, kPush, "db2 GET c", kGo}}},
      {"at most half the workers in all, hung or live",
       4,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "oracle GET a", kGo}, {0, kPush, "hana GET a", kCeiling},
        {100, kHungOut, "", 2}, {100, kPush, "hana GET a", kCeiling}, {101, kAnswer, "", 0, 2},
        {101, kPush, "hana GET a", kGo}}},
      {"a third waits while other listed services lack their two; one no longer listed frees its part",
       30,
       // Seven services listed: db2 may have three out while the six others hold
       // nothing (3 + 12 = 15).
       {{0, kPush, "db2 GET a", kGo}, {0, kAnswer, "", 2, 1}, {0, kPush, "db2 GET b", kGo},
        {0, kAnswer, "", 3, 2}, {0, kPush, "db2 GET c", kGo}, {0, kAnswer, "", 4, 3}, {0, kPush, "db2 GET d", kGo},
        {0, kAnswer, "", 5, 4}, {1, kPush, "db2 GET e", kGo}, {1, kPush, "db2 GET f", kGo},
        {1, kPush, "db2 GET g", kGo}, {1, kPush, "db2 GET h", kPromised},
        // Oracle takes one of its two: the room and the part promised shrink alike.
        {1, kPush, "oracle GET a", kGo}, {1, kPush, "db2 GET h", kPromised}, {1, kUnlist, "hana", 0},
        {1, kPush, "db2 GET h", kGo}, {1, kPush, "db2 GET i", kGo}, {1, kPush, "db2 GET j", kPromised}}},
      {"an answer the bound does not know changes nothing",
       30,
       {{0, kPush, "db2 GET a", kGo}, {1, kAnswer, "", 1, 0}, {1, kOut, "", 1}}},
      {"without a bound every request goes",
       CInternalBound::kUnbounded,
       {{0, kPush, "db2 GET a", kGo}, {0, kPush, "db2 GET b", kGo}, {0, kPush, "db2 GET c", kGo},
        {100, kPush, "db2 GET a", kGo}, {100, kPush, "db2 GET d", kGo}, {100, kOut, "", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CInternalBound bound(kServices, kHung);
    bound.SetWorkers(c.workers);
    std::set<std::string> listed = {"db2", "oracle", "sybase", "hana", "device", "host", "app"};
    std::vector<const void*> pushed;  // the request of each push, from #1
    std::vector<std::string> pushedServices;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      switch (s.op) {
        case kPush: {
          const CInternalBound::Call call = CallOf(s.request);
          const CInternalBound::Verdict verdict = bound.Judge(call, listed, s.at);
          ASSERT_EQ(s.want, verdict) << CInternalBound::Describe(verdict);
          if (verdict != kGo) break;
          pushed.push_back(&g_requests[pushed.size()]);
          pushedServices.push_back(call.service);
          bound.Pushed(pushed.back(), call, s.at);
          break;
        }
        case kAnswer: {
          // #0 names a request that never went out.
          const size_t n = static_cast<size_t>(s.number - 1);
          const void* request = s.number == 0 ? &g_requests[63] : pushed.at(n);
          const std::string service = s.number == 0 ? "db2" : pushedServices.at(n);
          bound.Answered(request, s.at);
          if (s.number != 0) {
            EXPECT_EQ(s.want, bound.GetWindow(service));
          }
          break;
        }
        case kWindow:
          EXPECT_EQ(s.want, bound.GetWindow(s.request));
          break;
        case kOut:
          EXPECT_EQ(s.want, bound.GetOutstanding());
          break;
        case kHungOut:
          EXPECT_EQ(s.want, bound.GetHung(s.at));
          break;
        case kUnlist:
          listed.erase(s.request);
          break;
      }
    }
  }
}

// The ceiling in all and the shared part for a worker count, and what they let
// go: the first request of each of the nine services while the ceiling has room,
// and with a service whose window is open, requests up to the ceiling.
TEST(InternalBoundTest, CeilingForWorkerCounts) {
  const struct {
    int workers;
    int ceiling;
    int shared;
    int firsts;  // services that get their first request out
  } cases[] = {
      {30, 15, 6, 9}, {20, 10, 1, 9}, {18, 9, 0, 9}, {17, 8, 0, 8}, {8, 4, 0, 4}, {2, 1, 0, 1}, {1, 1, 0, 1},
  };
  const std::set<std::string> none;  // no watch listed: nothing promised
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    CInternalBound bound(kServices, kHung);
    bound.SetWorkers(c.workers);
    EXPECT_TRUE(bound.IsBounded());
    EXPECT_EQ(c.ceiling, bound.GetCeiling());
    EXPECT_EQ(c.shared, bound.GetShared());
    // db2's window opened to the full shared part by answers.
    const CInternalBound::Call db2{"db2", "/db2/freezestate", "w"};
    for (int i = 0; i <= c.shared; ++i) {
      ASSERT_EQ(kGo, bound.Judge(db2, none, 0));
      bound.Pushed(&g_requests[0], db2, 0);
      bound.Answered(&g_requests[0], 0);
    }
    EXPECT_EQ(c.shared, bound.GetWindow("db2"));
    int firsts = 0;
    for (int s = 0; s < kServices; ++s) {
      const CInternalBound::Call call{kNine[s], std::string("/") + kNine[s] + "/freezestate", "w"};
      if (bound.Judge(call, none, 0) != kGo) continue;
      bound.Pushed(&g_requests[s], call, 0);
      ++firsts;
    }
    EXPECT_EQ(c.firsts, firsts);
    for (int i = 0; i < 40 && bound.Judge(db2, none, 0) == kGo; ++i) bound.Pushed(&g_requests[10 + i], db2, 0);
    EXPECT_EQ(std::min(c.ceiling, c.firsts + c.shared), bound.GetOutstanding());
    // Everything out hangs: hung requests keep their place under the ceiling.
    const CInternalBound::Call oracle{"oracle", "/oracle/freezestate", "x"};
    if (bound.GetOutstanding() == c.ceiling) {
      EXPECT_EQ(kCeiling, bound.Judge(oracle, none, 1000));
    }
    EXPECT_EQ(bound.GetOutstanding(), bound.GetHung(1000));
  }
}

// Which services have a request out for the limit, with their requests out and
// the age of their oldest; judged at the time given.
TEST(InternalBoundTest, OverdueServices) {
  CInternalBound bound(kServices, kHung);
  bound.SetWorkers(30);
  bound.Pushed(&g_requests[0], CallOf("db2 GET a"), 100);
  bound.Pushed(&g_requests[1], CallOf("db2 GET b"), 110);
  bound.Pushed(&g_requests[2], CallOf("oracle GET a"), 130);
  const struct {
    const char* name;
    uint64_t at;
    int answer;  // request answered first (-1 none)
    std::map<std::string, std::pair<int, uint64_t>> want;  // service -> (out, oldest age)
  } cases[] = {
      {"59 s: none", 159, -1, {}},
      {"a clock set back: none", 50, -1, {}},
      {"60 s: db2 with both of its requests", 160, -1, {{"db2", {2, 60}}}},
      {"both", 190, -1, {{"db2", {2, 90}}, {"oracle", {1, 60}}}},
      {"db2's oldest answered: its other one is 90 s old", 200, 0, {{"db2", {1, 90}}, {"oracle", {1, 70}}}},
      {"db2's other one answered: oracle alone", 300, 1, {{"oracle", {1, 170}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer >= 0) bound.Answered(&g_requests[c.answer], c.at);
    std::map<std::string, std::pair<int, uint64_t>> got;
    for (const CInternalBound::Overdue& o : bound.GetOverdue(c.at)) got[o.service] = {o.out, o.oldestAge};
    EXPECT_EQ(c.want, got);
  }
}

}  // namespace
