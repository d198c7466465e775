#include "agent/shadow_copy_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Held = CShadowCopyQueue::Held;

const uint64_t kHungMs = 60000;

// A call of the table: its name (also its id), kind, client and arrival (ms).
struct Call {
  const char* name;
  ShadowCopyKind kind;
  const char* client;
  uint64_t atMs;
};

// Calls come in the order given, beside what is held; then the worker takes
// them one by one at nowMs. What started, in order, and what was refused, each
// as "name" or "name: why".
struct Course {
  std::vector<std::string> arrivals;  // refused at their arrival
  std::vector<std::string> started;
  std::vector<std::string> refused;   // at the front, or by the turns' refusals
};

Course Play(const std::vector<Call>& calls, const std::vector<Held>& held, uint64_t nowMs, bool turns = false) {
  CShadowCopyQueue queue;
  Course course;
  for (const Call& c : calls) {
    CShadowCopyQueue::Entry e;
    e.id = c.name;
    e.kind = c.kind;
    e.client = c.client;
    e.sinceMs = c.atMs;
    std::string why;
    if (!queue.Arrive(e, held, &why)) course.arrivals.push_back(std::string(c.name) + ": " + why);
  }
  if (turns) {
    for (const CShadowCopyQueue::Refused& r : queue.TakeRefusals(nowMs, kHungMs, held, false)) {
      course.refused.push_back(std::string(static_cast<const char*>(r.entry.id)) + ": " + r.why);
    }
  }
  CShadowCopyQueue::Entry next;
  std::vector<CShadowCopyQueue::Refused> refused;
  while (queue.Next(nowMs, kHungMs, held, &next, &refused)) {
    course.started.push_back(static_cast<const char*>(next.id));
  }
  for (const CShadowCopyQueue::Refused& r : refused) {
    course.refused.push_back(std::string(static_cast<const char*>(r.entry.id)) + ": " + r.why);
  }
  EXPECT_TRUE(queue.Empty());
  return course;
}

// What ends a hold goes before what starts one: the monitor's thaws first, then
// the clients' thaws and ends of backup, then their freezes, each kind in
// arrival order. The clients' freezes, however many and from however many
// addresses, hold up neither; a thaw is refused only for what the thaws hang.
TEST(ShadowCopyQueueTest, OrderAndRefusals) {
  const std::vector<Held> none;
  // A re-sender's hung freezes from many addresses hold the clients' freeze
  // stand-ins; one of them is in hand.
  std::vector<Held> eightFreezesHung(8, Held{kStartsAHold, "127.0.0.9", true});
  for (int i = 0; i < 8; ++i) eightFreezesHung[static_cast<size_t>(i)].client = "127.0.1." + std::to_string(i);
  eightFreezesHung.push_back(Held{kStartsAHold, "127.0.2.1", false});
  const std::vector<Held> twoThawsHungOfA = {{kEndsAHold, "10.0.0.1", true}, {kEndsAHold, "10.0.0.1", true}};

  const struct {
    const char* name;
    std::vector<Call> calls;
    std::vector<Held> held;
    uint64_t nowMs;
    bool turns;  // the dispatcher's refusals of waiting calls first
    Course course;
  } cases[] = {
      {"each kind in arrival order, what ends a hold first",
       {{"f1", kStartsAHold, "10.0.0.1", 0},
        {"t1", kEndsAHold, "10.0.0.2", 1},
        {"m1", kSupervisionCall, "", 2},
        {"f2", kStartsAHold, "10.0.0.3", 3},
        {"e1", kEndsAHold, "10.0.0.3", 4},
        {"m2", kSupervisionCall, "", 5}},
       none, 10, false, {{}, {"m1", "m2", "t1", "e1", "f1", "f2"}, {}}},
      {"a client's thaw goes before its own freeze sent earlier",
       {{"f1", kStartsAHold, "10.0.0.1", 0}, {"t1", kEndsAHold, "10.0.0.1", 1}}, none, 10, false,
       {{}, {"t1", "f1"}, {}}},
      {"16 freezes of four addresses wait: a thaw comes and goes first, the 17th freeze is refused",
       {{"f1", kStartsAHold, "127.0.0.1", 0}, {"f2", kStartsAHold, "127.0.0.1", 0},
        {"f3", kStartsAHold, "127.0.0.1", 0}, {"f4", kStartsAHold, "127.0.0.1", 0},
        {"f5", kStartsAHold, "127.0.0.2", 0}, {"f6", kStartsAHold, "127.0.0.2", 0},
        {"f7", kStartsAHold, "127.0.0.2", 0}, {"f8", kStartsAHold, "127.0.0.2", 0},
        {"f9", kStartsAHold, "127.0.0.3", 0}, {"f10", kStartsAHold, "127.0.0.3", 0},
        {"f11", kStartsAHold, "127.0.0.3", 0}, {"f12", kStartsAHold, "127.0.0.3", 0},
        {"f13", kStartsAHold, "127.0.0.4", 0}, {"f14", kStartsAHold, "127.0.0.4", 0},
        {"f15", kStartsAHold, "127.0.0.4", 0}, {"f16", kStartsAHold, "127.0.0.4", 0},
        {"f17", kStartsAHold, "127.0.0.5", 0}, {"t1", kEndsAHold, "127.0.0.6", 1}},
       none, 10, false,
       {{"f17: 16 shadow-copy freezes of clients wait (16 at most); send it again once one of them has been "
         "answered"},
        {"t1", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13", "f14", "f15", "f16"},
        {}}},
      {"8 freezes hang: the freezes waiting are refused, the thaws and the monitor's go",
       {{"f1", kStartsAHold, "127.0.3.1", 0}, {"t1", kEndsAHold, "127.0.3.2", 0}, {"m1", kSupervisionCall, "", 0}},
       eightFreezesHung, 10, false,
       {{"f1: 8 shadow-copy freezes of clients hang in their plug-in (8 at most); send it again once one of them "
         "has returned"},
        {"m1", "t1"},
        {}}},
      {"a thaw waits 10 minutes and still goes; a freeze that waited 120 s is refused",
       {{"f1", kStartsAHold, "10.0.0.1", 0}, {"t1", kEndsAHold, "10.0.0.2", 0}}, none, 600000, true,
       {{},
        {"t1"},
        {"f1: it waited 600 s in the shadow-copy worker's queue without starting (120 s at most); send it again"}}},
      {"a client with 2 thaws hung: its next thaw is refused, another client's goes",
       {{"t1", kEndsAHold, "10.0.0.1", 0}, {"t2", kEndsAHold, "10.0.0.2", 0}}, twoThawsHungOfA, 10, false,
       {{"t1: 2 shadow-copy thaws or ends of backup of this client hang in their plug-in (2 at most); send it "
         "again once one of them has returned"},
        {"t2"},
        {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Course got = Play(c.calls, c.held, c.nowMs, c.turns);
    EXPECT_EQ(c.course.arrivals, got.arrivals);
    EXPECT_EQ(c.course.started, got.started);
    EXPECT_EQ(c.course.refused, got.refused);
  }
}

// A call taken out by its owner leaves no trace; one never queued is not found.
TEST(ShadowCopyQueueTest, RemoveAndContains) {
  CShadowCopyQueue queue;
  CShadowCopyQueue::Entry e;
  e.id = "a";
  e.kind = kStartsAHold;
  e.client = "10.0.0.1";
  ASSERT_TRUE(queue.Arrive(e, {}, nullptr));
  EXPECT_TRUE(queue.Contains("a"));
  EXPECT_EQ(1, queue.LoadOf(kStartsAHold, "10.0.0.1", {}).waitingOfClient);
  EXPECT_FALSE(queue.Remove("b"));
  EXPECT_TRUE(queue.Remove("a"));
  EXPECT_FALSE(queue.Contains("a"));
  EXPECT_EQ(0, queue.LoadOf(kStartsAHold, "10.0.0.1", {}).waiting);
}

}  // namespace
