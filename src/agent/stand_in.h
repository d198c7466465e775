// The one answer along the stand-in path (the freeze monitor's channel, the task
// pool, its workers) when a stand-in is asked for a request that hangs: where
// that request is, and whether it now costs a thread rather than a worker.
#ifndef AGENT_STAND_IN_H_
#define AGENT_STAND_IN_H_

#include <cstdint>

// A call unanswered this long counts as hung: the freeze monitor asks a stand-in
// for its own requests, and the shadow-copy worker, whose queue is served one call
// at a time, takes one for any call it has had in hand this long.
constexpr uint64_t kHungCallSec = 60;

// The hung-call time the monitor and the task pool both use: kHungCallSec; a
// build with CORV_TEST_SETTINGS takes CORV_TEST_HUNG_CALL_SEC (1 to 60) from the
// environment instead when it is set, so that end-to-end tests see in seconds
// what takes a minute. Read once.
uint64_t GetHungCallSec();

enum StandInResult {
  // The thread that runs it has a stand-in (now or before): it costs that thread,
  // no longer a worker.
  kStandInGiven = 0,
  // It waits in a worker's queue behind another call and is in no plug-in yet.
  kStandInQueued = 1,
  // It is in a plug-in, but no stand-in can be had (all are in use, or no thread
  // can be started): it keeps its worker.
  kStandInNoneLeft = 2,
  // No worker holds it (not handed to one yet, answered already, or the pool
  // stops).
  kStandInNotFound = 3,
  // It is in the shadow-copy worker's plug-in, but for less than the hung-call
  // time (it waited in that queue first): that worker gives its calls their
  // stand-ins itself, by its own clock, so that a call that answers never runs
  // beside the next one.
  kStandInNotHungYet = 4,
};

#endif  // AGENT_STAND_IN_H_
