// The freeze supervision: records every freeze request that the intake accepts,
// watches the frozen application and thaws it through internal requests when its
// time-out passes. The intake calls it at three points: start-up (Init), every
// accepted request before it is queued (MonitorFreezeOper) and every client reply
// before it is written (UpdateFreezeOper).
//
// This is the part the intake relies on; the watch list, its database records and
// the monitor thread come with the supervision itself. The freeze-list lock is
// taken before any lock of Communication, never after.
#ifndef AGENT_FTEXCEPTIONHANDLE_H_
#define AGENT_FTEXCEPTIONHANDLE_H_

class CRequestMsg;
class CResponseMsg;

class FTExceptionHandle {
 public:
  FTExceptionHandle();
  ~FTExceptionHandle();
  FTExceptionHandle(const FTExceptionHandle&) = delete;
  FTExceptionHandle& operator=(const FTExceptionHandle&) = delete;

  // Loads the recorded freezes and starts the monitor thread; the last step of the
  // agent's start-up. 0, or the code of the step that failed.
  int Init();
  // Records a watch when the request is a freeze. Reads the request only and never
  // takes it over; failures are logged only. Called by the receive thread with no
  // lock held.
  void MonitorFreezeOper(CRequestMsg* request);
  // Restarts or ends the matching watch from a client's freeze or thaw reply. Reads
  // the messages only; failures are logged only. Called by the send thread with no
  // lock held.
  void UpdateFreezeOper(CRequestMsg* request, CResponseMsg* response);
};

// The one freeze supervision object, alive for the whole process.
extern FTExceptionHandle g_ftExceptionHandle;

#endif  // AGENT_FTEXCEPTIONHANDLE_H_
