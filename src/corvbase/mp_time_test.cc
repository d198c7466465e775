#include "corvbase/mp_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>

namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }
std::atomic<uint32_t> g_slept{0};
// A sleeper that only moves the fake clock: a test of minutes runs in no time.
void FakeSleep(uint32_t ms) {
  g_slept += ms;
  g_now += ms / 1000;
}

// The bounds come from the clock the code reads: time() may read a coarser clock
// that lags it by a tick, which near a second's end put "after" before "now".
int64_t RealtimeSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

TEST(MpTimeTest, RealClock) {
  int64_t before = RealtimeSeconds();
  int64_t now = CMpTime::Now();
  uint64_t sec = CMpTime::GetTimeSec();
  int64_t after = RealtimeSeconds();
  EXPECT_LE(before, now);
  EXPECT_GE(after, now);
  EXPECT_GE(static_cast<uint64_t>(after), sec);
  double g = CMpTime::GenSeconds();
  EXPECT_GE(g, static_cast<double>(before));
  EXPECT_LT(g, static_cast<double>(after) + 1.0);
}

TEST(MpTimeTest, ClockAndSleepCanBeDriven) {
  g_now = 1000;
  g_slept = 0;
  CMpTime::SetClockHook(FakeClock);
  CMpTime::SetSleepHook(FakeSleep);
  EXPECT_EQ(1000u, CMpTime::GetTimeSec());
  EXPECT_EQ(1000, CMpTime::Now());
  EXPECT_EQ(1000.0, CMpTime::GenSeconds());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) DoSleep(3000);  // fifteen minutes of pauses
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(900000u, g_slept.load());
  EXPECT_EQ(1900u, CMpTime::GetTimeSec());
  CMpTime::SetClockHook(nullptr);
  CMpTime::SetSleepHook(nullptr);
  EXPECT_GT(CMpTime::GetTimeSec(), 1600000000u) << "the real clock is back";
}

TEST(MpTimeTest, RealSleepPausesAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  DoSleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(MpTimeTest, TimeString) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ("1970-01-01 00:00:00", CMpTime::GetTimeString(0));
  EXPECT_EQ("2024-03-05 14:07:09", CMpTime::GetTimeString(1709647629));
  EXPECT_EQ("2038-01-19 03:14:08", CMpTime::GetTimeString(2147483648LL));
}

}  // namespace
