// The bound of the freeze monitor's internal requests, on its own: pushes and
// answers at given times, and what it lets go.
#include "agent/internal_bound.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const int kServices = 9;         // the freeze-state and thaw paths' services
const uint64_t kOverdue = 60;    // seconds

enum Op {
  kPush,     // want: MayPush's answer; a request goes out when it is 1
  kAnswer,   // the answer of the request'th push (counted from 1) comes back; want: its service's window after
  kWindow,   // want: the service's window
  kOut,      // want: requests out in all
  kProbe,    // want: IsProbeOut
};

struct Step {
  uint64_t at;  // seconds
  Op op;
  const char* service;
  int want;
  int request = 0;
};

// Request identities: the addresses of these slots.
char g_requests[64];

TEST(InternalBoundTest, Rules) {
  const struct {
    const char* name;
    int workers;
    std::vector<Step> steps;
  } cases[] = {
      {"own slot, then one probe, then the service waits",
       30,
       {{0, kPush, "db2", 1}, {0, kProbe, "", 0}, {0, kPush, "db2", 1}, {0, kProbe, "", 1}, {0, kPush, "db2", 0},
        {0, kWindow, "db2", 0}, {0, kOut, "", 2}}},
      {"one probe in all: another service keeps its own slot only",
       30,
       {{0, kPush, "db2", 1}, {0, kPush, "db2", 1}, {0, kPush, "oracle", 1}, {0, kPush, "oracle", 0},
        // The probe's answer frees the probe and opens db2's window by one.
        {1, kAnswer, "", 1, 2}, {1, kProbe, "", 0}, {1, kPush, "oracle", 1}, {1, kPush, "db2", 1},
        {1, kPush, "db2", 0}}},
      {"the own slot's answers open the window without a probe",
       30,
       {{0, kPush, "db2", 1}, {0, kPush, "db2", 1}, {0, kPush, "hana", 1}, {0, kPush, "hana", 0},
        {2, kAnswer, "", 1, 3}, {2, kPush, "hana", 1}, {2, kPush, "hana", 1}, {2, kPush, "hana", 0},
        {2, kProbe, "", 1}}},
      {"the window grows with each answer up to the shared part",
       30,
       {{0, kPush, "db2", 1}, {1, kAnswer, "", 1, 1}, {1, kPush, "db2", 1}, {1, kPush, "db2", 1},
        {1, kPush, "db2", 0}, {2, kAnswer, "", 2, 2}, {2, kAnswer, "", 3, 3}, {2, kPush, "db2", 1},
        {2, kPush, "db2", 1}, {2, kPush, "db2", 1}, {2, kPush, "db2", 1}, {2, kPush, "db2", 0},
        {3, kAnswer, "", 4, 4}, {3, kAnswer, "", 5, 5}, {3, kAnswer, "", 6, 6}, {3, kAnswer, "", 6, 7}}},
      {"20 workers: the window stops at the one shared",
       20,
       {{0, kPush, "db2", 1}, {1, kAnswer, "", 1, 1}, {1, kPush, "db2", 1}, {2, kAnswer, "", 1, 2},
        {2, kPush, "db2", 1}, {2, kPush, "db2", 1}, {2, kPush, "db2", 0}}},
      {"the shared part in all: the extras of every service together",
       20,
       {{0, kPush, "db2", 1}, {1, kAnswer, "", 1, 1}, {1, kPush, "oracle", 1}, {2, kAnswer, "", 1, 2},
        {2, kPush, "db2", 1}, {2, kPush, "oracle", 1}, {2, kPush, "db2", 1}, {2, kPush, "oracle", 0},
        {2, kOut, "", 3}}},
      {"a request unanswered for the limit drops the window; it stays counted",
       30,
       {{0, kPush, "db2", 1}, {1, kAnswer, "", 1, 1}, {1, kPush, "db2", 1}, {1, kPush, "db2", 1},
        {5, kAnswer, "", 2, 3}, {60, kPush, "db2", 1}, {60, kWindow, "db2", 2},
        // #2, out since 1, reaches 60 s: no extra but the probe.
        {61, kPush, "db2", 1}, {61, kWindow, "db2", 0}, {61, kProbe, "", 1}, {61, kPush, "db2", 0},
        {61, kOut, "", 3},
        // Answers open it again while #2 still hangs; its drop came once.
        {62, kAnswer, "", 1, 4}, {62, kAnswer, "", 2, 5}, {62, kProbe, "", 0}, {63, kPush, "db2", 1},
        {63, kPush, "db2", 1}, {63, kPush, "db2", 0}, {63, kWindow, "db2", 2}}},
      {"a hung probe holds the probe slot for good",
       30,
       {{0, kPush, "db2", 1}, {0, kPush, "db2", 1}, {0, kPush, "hana", 1}, {500, kPush, "hana", 0},
        {500, kPush, "db2", 0}, {500, kProbe, "", 1}, {500, kPush, "oracle", 1}}},
      {"an answer the bound does not know changes nothing",
       30,
       {{0, kPush, "db2", 1}, {1, kAnswer, "", 0, 0}, {1, kOut, "", 1}}},
      {"below 20 workers nothing is shared: no probe, no extra",
       18,
       {{0, kPush, "db2", 1}, {0, kPush, "db2", 0}, {1, kAnswer, "", 0, 1}, {1, kPush, "db2", 1},
        {1, kPush, "db2", 0}}},
      {"without a bound every request goes",
       CInternalBound::kUnbounded,
       {{0, kPush, "db2", 1}, {0, kPush, "db2", 1}, {0, kPush, "db2", 1}, {0, kPush, "db2", 1},
        {100, kPush, "db2", 1}, {100, kProbe, "", 0}, {100, kOut, "", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CInternalBound bound(kServices, kOverdue);
    bound.SetWorkers(c.workers);
    std::vector<const void*> pushed;  // the request of each push, from #1
    std::vector<std::string> pushedServices;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      switch (s.op) {
        case kPush:
          ASSERT_EQ(s.want, bound.MayPush(s.service, s.at));
          if (s.want == 0) break;
          pushed.push_back(&g_requests[pushed.size()]);
          pushedServices.push_back(s.service);
          bound.Pushed(pushed.back(), s.service, s.at);
          break;
        case kAnswer: {
          // #0 names a request that never went out.
          const size_t n = static_cast<size_t>(s.request - 1);
          const void* request = s.request == 0 ? &g_requests[63] : pushed.at(n);
          const std::string service = s.request == 0 ? "db2" : pushedServices.at(n);
          bound.Answered(request, s.at);
          EXPECT_EQ(s.want, bound.GetWindow(service));
          break;
        }
        case kWindow:
          EXPECT_EQ(s.want, bound.GetWindow(s.service));
          break;
        case kOut:
          EXPECT_EQ(s.want, bound.GetOutstanding());
          break;
        case kProbe:
          EXPECT_EQ(s.want, bound.IsProbeOut());
          break;
      }
    }
  }
}

// The ceiling in all and the shared part for a worker count, and what they let
// go: one request of each of the nine services while the ceiling has room, and
// with a service whose window is open, requests up to the ceiling.
TEST(InternalBoundTest, CeilingForWorkerCounts) {
  const char* services[kServices] = {"db2", "oracle", "sqlserver", "exchange", "device",
                                     "host", "app", "sybase", "hana"};
  const struct {
    int workers;
    int ceiling;
    int shared;
    int ownSlots;  // services that get their first request out
  } cases[] = {
      {30, 15, 6, 9}, {20, 10, 1, 9}, {18, 9, 0, 9}, {17, 8, 0, 8}, {8, 4, 0, 4}, {2, 1, 0, 1}, {1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    CInternalBound bound(kServices, kOverdue);
    bound.SetWorkers(c.workers);
    EXPECT_TRUE(bound.IsBounded());
    EXPECT_EQ(c.ceiling, bound.GetCeiling());
    EXPECT_EQ(c.shared, bound.GetShared());
    // db2's window opened to the full shared part by answers.
    for (int i = 0; i < c.shared; ++i) {
      ASSERT_EQ(1, bound.MayPush("db2", 0));
      bound.Pushed(&g_requests[0], "db2", 0);
      bound.Answered(&g_requests[0], 0);
    }
    EXPECT_EQ(c.shared, bound.GetWindow("db2"));
    int own = 0;
    for (int s = 0; s < kServices; ++s) {
      if (bound.MayPush(services[s], 0) == 0) continue;
      bound.Pushed(&g_requests[s], services[s], 0);
      ++own;
    }
    EXPECT_EQ(c.ownSlots, own);
    for (int i = 0; i < 40 && bound.MayPush("db2", 0) != 0; ++i) bound.Pushed(&g_requests[10 + i], "db2", 0);
    EXPECT_EQ(c.ceiling, bound.GetOutstanding()) << "requests up to the ceiling in all";
    EXPECT_EQ(0, bound.MayPush("oracle", 1000)) << "nothing beyond it, whatever has become overdue";
  }
}

// Which services have a request out for the limit, with their requests out and
// the age of their oldest; judged at the time given.
TEST(InternalBoundTest, OverdueServices) {
  CInternalBound bound(kServices, kOverdue);
  bound.SetWorkers(30);
  bound.Pushed(&g_requests[0], "db2", 100);
  bound.Pushed(&g_requests[1], "db2", 110);
  bound.Pushed(&g_requests[2], "oracle", 130);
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
