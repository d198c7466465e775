// Time and sleep of every program, with one process-wide seam each so that tests
// can drive the clock and the pauses.
#ifndef CORVBASE_MP_TIME_H_
#define CORVBASE_MP_TIME_H_

#include <cstdint>
#include <string>

class CMpTime {
 public:
  // Now in whole seconds since the epoch (the test clock when one is set).
  static uint64_t GetTimeSec();
  // The same instant as a signed number of seconds since the epoch.
  static int64_t Now();
  // Local time of `seconds` as "YYYY-MM-DD HH:MM:SS"; "" when it cannot be shown.
  static std::string GetTimeString(int64_t seconds);
  // Now in seconds since the epoch, with the fraction of a second.
  static double GenSeconds();

  // Test seams, process-wide. A null function restores the real one.
  // The clock answers whole seconds since the epoch; GetTimeSec, Now and
  // GenSeconds all follow it.
  using ClockFn = int64_t (*)();
  static void SetClockHook(ClockFn fn);
  // The sleeper replaces the pause of DoSleep (it may, for example, advance a test clock).
  using SleepFn = void (*)(uint32_t ms);
  static void SetSleepHook(SleepFn fn);
};

// Pauses the calling thread for `ms` milliseconds.
void DoSleep(uint32_t ms);

#endif  // CORVBASE_MP_TIME_H_
