// The calls waiting in the shadow-copy worker's queue, and which of them it
// serves next: what ends a hold goes before what starts one.
//
// Order: the freeze monitor's calls (its thaws) first, then the clients' thaws
// and ends of backup, then the clients' freezes, each kind in arrival order. So:
//   - a thaw of the monitor's waits behind the call in hand alone (it has one
//     request at a time there): at most the hung-call time, after which the call
//     in hand leaves the worker on a stand-in; whatever the clients send, from
//     however many addresses;
//   - a client's thaw or end of backup waits behind the call in hand, the
//     monitor's one thaw and the thaws and ends of backup that came before it,
//     never behind a waiting freeze; each of those leaves the worker within the
//     hung-call time, and a client's that hang are bounded (of one client 2, of
//     all 8: shadow_copy_admission.h), the rest of them refused while those hang;
//   - a client's freeze starts, or is refused, within twice the hung-call time
//     of its arrival.
// A client's thaw may thus go before a freeze the same client sent earlier and
// that still waits: the freeze supervision keeps the watch of such a freeze until
// its answer, and thaws it after its time-out should it run afterwards.
//
// Each call comes once (Arrive) and leaves once: started (Next), refused
// (Arrive, Next, TakeRefusals) or taken out by its owner (Remove). The clients'
// calls held outside the queue, in hand or hung on stand-ins, are given at every
// step: the worker counts them from its threads.
//
// No lock, no clock: the caller serialises every call and gives the times, in
// milliseconds.
#ifndef AGENT_SHADOW_COPY_QUEUE_H_
#define AGENT_SHADOW_COPY_QUEUE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/shadow_copy_admission.h"

class CShadowCopyQueue {
 public:
  // A waiting call; id identifies its pair (not read).
  struct Entry {
    const void* id = nullptr;
    ShadowCopyKind kind = kSupervisionCall;
    std::string client;  // empty for the monitor's
    uint64_t sinceMs = 0;
  };
  // A client's call outside the queue: in the worker's hand (not hung yet) or
  // hung in its plug-in on a stand-in of the clients'.
  struct Held {
    ShadowCopyKind kind;
    std::string client;
    bool hung;
  };
  // A call answered with the refusal instead of being run: why, for the client.
  struct Refused {
    Entry entry;
    std::string why;
  };

  // A call comes: queued (true), or refused at once (false, why filled).
  bool Arrive(const Entry& entry, const std::vector<Held>& held, std::string* why);
  // The call to start now: out of the queue into next, the first of the best
  // ranked kind that may start (true); false when none waits. Calls that may
  // start no more, met before it, are taken out into refused.
  bool Next(uint64_t nowMs, uint64_t hungMs, const std::vector<Held>& held, Entry* next,
            std::vector<Refused>* refused);
  // Takes out the waiting calls that may wait no longer; workerHeld: the call in
  // hand keeps the worker with no stand-in left.
  std::vector<Refused> TakeRefusals(uint64_t nowMs, uint64_t hungMs, const std::vector<Held>& held,
                                    bool workerHeld);
  // Takes a call out without a verdict; false when it does not wait here.
  bool Remove(const void* id);
  bool Contains(const void* id) const;
  bool Empty() const { return m_waiting.empty(); }
  size_t Size() const { return m_waiting.size(); }

  // What the clients' calls of kind hold, in all and of client: waiting here, in
  // hand and hung.
  ShadowCopyLoad LoadOf(ShadowCopyKind kind, const std::string& client, const std::vector<Held>& held) const;

 private:
  // The admission's verdict on a waiting call (already out of the queue, or not).
  CShadowCopyAdmission::Verdict Judge(const Entry& entry, uint64_t nowMs, uint64_t hungMs,
                                      const std::vector<Held>& held, bool workerHeld) const;
  static std::string Why(const Entry& entry, CShadowCopyAdmission::Verdict verdict, const ShadowCopyLoad& load,
                         uint64_t nowMs, uint64_t hungMs);

  std::deque<Entry> m_waiting;  // arrival order
};

#endif  // AGENT_SHADOW_COPY_QUEUE_H_
