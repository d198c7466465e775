// The two ways the freeze supervision reaches outside itself, each behind a small
// interface so that tests can drive it one step at a time: the clock (time reads
// and pauses) and the channel to the intake and the workers (the request queue,
// the internal answers of the response queue, and stand-ins for the workers of
// hung requests). The channel offers nothing of the intake's request slots: the
// supervision's requests take none, and never wait for the slots the clients
// hold.
//
// The production objects are process-wide, never destroyed, and safe to use from
// any thread: the clock is CMpTime::GetTimeSec and DoSleep (a pause that a wake-up
// signal can end early), the channel is the intake's Communication object
// (g_communication) through its public operations and the agent's task pool.
//
// Locks, the one rule between the supervision and the two sides of this seam:
// the supervision calls the clock and the channel with its list lock held, so
// every lock they take is a leaf towards it. The channel takes the intake's queue
// locks, which are leaves (msg_queue.h: nothing is taken under them), and, for a
// stand-in, the task pool's locks, under none of which anything calls back into
// the supervision; neither side ever takes the supervision's locks. No thread
// therefore holds a lock of the channel's while it waits for the list lock.
#ifndef AGENT_FREEZE_SEAMS_H_
#define AGENT_FREEZE_SEAMS_H_

#include <cstdint>

#include "agent/stand_in.h"
#include "corvbase/mp_thread.h"
#include "message/rest/message.h"

class CRequestMsg;

class IFreezeClock {
 public:
  virtual ~IFreezeClock() = default;
  // Now, in whole seconds since the epoch.
  virtual uint64_t GetTimeSec() = 0;
  // Pauses the calling thread for ms milliseconds.
  virtual void Sleep(uint32_t ms) = 0;
  // The same pause, ended early by a Notify of wake after its snapshot seen was
  // taken (the monitor's pauses, which its stop request ends). By default the
  // whole pause is taken.
  virtual void SleepOrWake(uint32_t ms, CWakeSignal& wake, uint64_t seen) {
    (void)wake;
    (void)seen;
    Sleep(ms);
  }
};

class IFreezeChannel {
 public:
  virtual ~IFreezeChannel() = default;
  // Appends the pair to the request queue, which takes both messages over.
  virtual void PushRequest(const MsgPair& pair) = 0;
  // Takes the first answered internal pair out of the response queue: 0 with the
  // pair (and its ownership) handed over, -1 when none is waiting.
  virtual int PopInternalResponse(MsgPair& pair) = 0;
  // The request (a pushed pair's request, whose answer has not been taken back)
  // hangs: asks that the worker running it get a stand-in, so that the hung call
  // costs a thread and no longer a worker. Where the request is (stand_in.h);
  // anything but kStandInGiven is asked again later.
  virtual StandInResult StandInFor(const CRequestMsg* request) = 0;
};

// CMpTime::GetTimeSec and DoSleep.
IFreezeClock* GetSystemFreezeClock();
// Communication::PushReqMsgQueue and PopRspInternalMsgQueue of g_communication;
// stand-ins from the agent's task pool (ReplaceAgentHungCall).
IFreezeChannel* GetAgentFreezeChannel();

#endif  // AGENT_FREEZE_SEAMS_H_
