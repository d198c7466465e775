// The limiter of the lines peers can provoke, with a driven clock.
#include "corvbase/log_limit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/test_util.h"

namespace {

uint64_t g_nowMs = 0;
uint64_t TestClock() { return g_nowMs; }

// One step of a sequence: the clock moves to `at`, then either a line of `kind` is
// admitted (expecting write and the summary count it carries) or, with kind null,
// the summaries due are taken (expecting "kind=count" texts in order).
struct Step {
  uint64_t at;
  const char* kind;
  bool write;
  uint64_t leftOut;
  std::vector<std::string> due;
};

struct LimitCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LogLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Burst 3 per 1000 ms throughout.
TEST_P(LogLimitTest, Decisions) {
  g_nowMs = 5000;
  CLogLimiter limiter(3, 1000, &TestClock);
  const LimitCase& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    g_nowMs = s.at;
    if (s.kind != nullptr) {
      const CLogLimiter::Verdict v = limiter.Admit(s.kind);
      EXPECT_EQ(s.write, v.write) << "step " << i;
      EXPECT_EQ(s.leftOut, v.leftOut) << "step " << i;
    } else {
      std::vector<std::string> due;
      for (const CLogLimiter::Summary& d : limiter.TakeDue()) due.push_back(d.kind + "=" + std::to_string(d.leftOut));
      EXPECT_EQ(s.due, due) << "step " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLimitTest,
    ::testing::Values(
        LimitCase{"BurstThenCounted",
                  {{5000, "a", true, 0, {}}, {5001, "a", true, 0, {}}, {5002, "a", true, 0, {}},
                   {5003, "a", false, 0, {}}, {5999, "a", false, 0, {}}, {5999, nullptr, false, 0, {}}}},
        // The next line after the interval carries the count of the one before.
        LimitCase{"NextIntervalCarriesSummary",
                  {{5000, "a", true, 0, {}}, {5000, "a", true, 0, {}}, {5000, "a", true, 0, {}},
                   {5000, "a", false, 0, {}}, {5500, "a", false, 0, {}}, {6000, "a", true, 2, {}},
                   {6000, "a", true, 0, {}}, {6000, "a", true, 0, {}}, {6000, "a", false, 0, {}},
                   {7000, "a", true, 1, {}}}},
        // Without a further line the summary is taken once the interval is over, once.
        LimitCase{"SummaryDueAfterInterval",
                  {{5000, "a", true, 0, {}}, {5000, "a", true, 0, {}}, {5000, "a", true, 0, {}},
                   {5000, "a", false, 0, {}}, {5000, "a", false, 0, {}}, {5999, nullptr, false, 0, {}},
                   {6000, nullptr, false, 0, {"a=2"}}, {6000, nullptr, false, 0, {}},
                   {9000, nullptr, false, 0, {}}, {9000, "a", true, 0, {}}}},
        // A quiet interval ends with nothing to summarise, and the burst is whole again.
        LimitCase{"QuietIntervalHasNoSummary",
                  {{5000, "a", true, 0, {}}, {5000, "a", true, 0, {}}, {6000, nullptr, false, 0, {}},
                   {6500, "a", true, 0, {}}, {6500, "a", true, 0, {}}, {6500, "a", true, 0, {}},
                   {6500, "a", false, 0, {}}}},
        // Each kind has a burst and a count of its own: the first line of every kind
        // is written however many others were left out.
        LimitCase{"KindsAreSeparate",
                  {{5000, "a", true, 0, {}}, {5000, "a", true, 0, {}}, {5000, "a", true, 0, {}},
                   {5000, "a", false, 0, {}}, {5100, "b", true, 0, {}}, {5100, "b", true, 0, {}},
                   {5100, "b", true, 0, {}}, {5100, "b", false, 0, {}}, {5100, "b", false, 0, {}},
                   {6000, nullptr, false, 0, {"a=1"}}, {6100, nullptr, false, 0, {"b=2"}}}},
        // A clock that goes back keeps the interval running.
        LimitCase{"ClockBackKeepsInterval",
                  {{5000, "a", true, 0, {}}, {5000, "a", true, 0, {}}, {5000, "a", true, 0, {}},
                   {4000, "a", false, 0, {}}, {4000, nullptr, false, 0, {}}, {6000, "a", true, 1, {}}}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(LogLimitLogTest, LinesAndSummariesReachTheLog) {
  corvtest::TempDir dir;
  CLogger& logger = CLogger::GetInstance();
  ASSERT_EQ(0, logger.Init("limit.log", dir.path()));
  g_nowMs = 1000;
  CLogLimiter limiter(2, 60000, &TestClock);
  for (int i = 0; i < 50; ++i) limiter.Log("dropped", LOG_ERROR, 7, "intake.cc", "Intake()", "Dropped %d.", i);
  limiter.Log("other", LOG_WARN, 9, "intake.cc", "Intake()", "Other %s.", "line");
  limiter.WriteDue();  // nothing due yet
  g_nowMs = 61000;
  limiter.WriteDue();
  limiter.Log("dropped", LOG_ERROR, 7, "intake.cc", "Intake()", "Dropped %d.", 50);
  std::vector<std::string> lines;
  ASSERT_EQ(0, ReadFileLines(dir.Sub("limit.log"), lines));
  const std::vector<std::string> tails = {
      "[ERROR]|intake.cc:7 Intake(): Dropped 0.",
      "[ERROR]|intake.cc:7 Intake(): Dropped 1.",
      "[WARN]|intake.cc:9 Intake(): Other line.",
      "[ERROR]|intake.cc:7 Intake(): 48 similar lines left out in 60 s (dropped).",
      "[ERROR]|intake.cc:7 Intake(): Dropped 50.",
  };
  ASSERT_EQ(tails.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& t = tails[i];
    const std::string level = t.substr(0, t.find('|'));
    const std::string rest = t.substr(t.find('|') + 1);
    EXPECT_NE(std::string::npos, lines[i].find(level)) << lines[i];
    EXPECT_EQ(rest, lines[i].substr(lines[i].size() - std::min(lines[i].size(), rest.size()))) << lines[i];
  }
  logger.Init("unused.log", dir.path());
}

}  // namespace
