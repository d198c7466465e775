#include "agent/freeze_seams.h"

#include "agent/communication.h"
#include "agent/task_pool.h"
#include "corvbase/mp_time.h"

namespace {

class SystemFreezeClock : public IFreezeClock {
 public:
  uint64_t GetTimeSec() override { return CMpTime::GetTimeSec(); }
  void Sleep(uint32_t ms) override { DoSleep(ms); }
  void SleepOrWake(uint32_t ms, CWakeSignal& wake, uint64_t seen) override { (void)wake.WaitChange(seen, ms); }
};

class AgentFreezeChannel : public IFreezeChannel {
 public:
  void PushRequest(const MsgPair& pair) override { g_communication.PushReqMsgQueue(pair); }
  int PopInternalResponse(MsgPair& pair) override { return g_communication.PopRspInternalMsgQueue(pair); }
  StandInResult StandInFor(const CRequestMsg* request) override { return ReplaceAgentHungCall(request); }
};

}  // namespace

// Both objects are built on first use and never destroyed: threads that are never
// stopped use them until the process ends.
IFreezeClock* GetSystemFreezeClock() {
  static SystemFreezeClock* clock = new SystemFreezeClock();
  return clock;
}

IFreezeChannel* GetAgentFreezeChannel() {
  static AgentFreezeChannel* channel = new AgentFreezeChannel();
  return channel;
}
