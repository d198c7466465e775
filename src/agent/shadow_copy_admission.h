// What the clients' shadow-copy calls may hold of the shadow-copy worker, and
// the answer a client gets when its call is refused.
//
// The shadow-copy worker serves its calls (the clients' shadow-copy freezes,
// thaws and ends of backup, and the freeze monitor's thaws of SQL Server,
// Exchange, file systems and applications) one at a time; a call it has had in
// hand for the hung-call time keeps its thread, and a stand-in serves the queue
// behind it (task_worker.h). What ends a hold goes first (shadow_copy_queue.h):
// the monitor's thaws, then the clients' thaws and ends of backup, then the
// clients' freezes, each kind in arrival order. Unbounded, a client that sends a
// call that hangs again and again would fill that queue faster than the worker
// gets past it, each queued call holding one of the intake's request slots until
// it is answered, and would use up the stand-ins, after which the newest hung
// call keeps the worker for good. So what the clients' calls hold is bounded,
// per client and in all, each kind apart, so that the freezes that hang take
// nothing from the thaws:
//   - freezes waiting (queued, or in hand and not hung yet): kWaitingPerClient of
//     one client, kWaiting of all clients. The thaws and ends of backup that
//     wait are not bounded here: each is served before every waiting freeze, so
//     it waits behind the call in hand, the monitor's one thaw and the thaws
//     that came before it, and is never refused for waiting;
//   - hung (in their plug-ins past the hung-call time, each on a stand-in thread
//     of its own): kHungPerClient of one client and kHung of all clients, for
//     the freezes and for the thaws and ends of backup apart. These stand-ins
//     are the clients' own: the freeze monitor's come from the task pool's
//     bound, which no client call takes from.
// A client's call is refused
//   - when it comes: a freeze while its client or all clients have the most
//     freezes waiting or hung; a thaw or end of backup while its client or all
//     clients have the most of those hung;
//   - while it waits: a freeze once it has waited twice the hung-call time
//     without starting (GetWaitLimitMs: the worker then answers every freeze
//     within that time, the call itself or the refusal); any call once its
//     client or all clients have the most of its kind hung (were it started and
//     hung, no stand-in would be left for it, and it would keep the worker); and
//     any call while the call in hand keeps the worker with no stand-in left (a
//     call of the monitor's past the pool's bound).
// So one client holds at most kWaitingPerClient + kHungPerClient request slots
// and kHungPerClient threads with its freezes, and kHungPerClient threads (and
// the slots of its thaws that wait) with its thaws; all clients kWaiting + kHung
// slots and kHung threads with freezes, and kHung threads with thaws. The
// monitor's requests are never refused here.
//
// A client is the address nginx names for the request (REMOTE_ADDR, in its
// canonical form, as the lock-out counts it). Every request reaches the agent from
// nginx on the loopback address, and every client logs in as the one agent user;
// the address is the only thing that tells clients apart, and it is nginx's peer,
// which a client cannot choose for another. Clients behind one address (a proxy,
// a NAT) count as one; one party that sends from many addresses (any local
// process may use any loopback address) counts as many, and holds at most what
// all clients together may hold.
//
// No lock, no clock, no state: the worker (or a model of it) counts the load and
// gives the times.
#ifndef AGENT_SHADOW_COPY_ADMISSION_H_
#define AGENT_SHADOW_COPY_ADMISSION_H_

#include <cstdint>
#include <string>

class CRequestMsg;
class CResponseMsg;

// What a shadow-copy call does to a hold, in the order the worker serves them.
enum ShadowCopyKind {
  kSupervisionCall = 0,  // the freeze monitor's (its thaws): never refused
  kEndsAHold = 1,        // a client's thaw or end of backup
  kStartsAHold = 2,      // a client's freeze
};

// What the clients' calls of one kind hold of the shadow-copy worker now, in all
// and of the client of the call judged.
struct ShadowCopyLoad {
  int waiting = 0;  // queued, or in hand and not hung
  int waitingOfClient = 0;
  int hung = 0;  // on stand-ins of their own, their plug-ins not returned yet
  int hungOfClient = 0;
};

class CShadowCopyAdmission {
 public:
  static constexpr int kWaitingPerClient = 4;
  static constexpr int kWaiting = 16;
  static constexpr int kHungPerClient = 2;
  static constexpr int kHung = 8;

  enum Verdict {
    kGoes = 0,
    kClientWaiting,  // its client has kWaitingPerClient freezes waiting
    kAllWaiting,     // the clients have kWaiting freezes waiting
    kClientHung,     // its client has kHungPerClient of its kind hung
    kAllHung,        // the clients have kHung of its kind hung
    kWaitedTooLong,  // a freeze waited GetWaitLimitMs without starting
    kWorkerHeld,     // the call in hand keeps the worker, no stand-in left
  };

  // The client of a request: its REMOTE_ADDR in canonical form (the text as it
  // stands when it is no address).
  static std::string ClientOf(const CRequestMsg& request);
  // The kind of a client's call to a shadow-copy path: a freeze path starts a
  // hold, every other (a thaw, an end of backup) ends one.
  static ShadowCopyKind KindOf(const std::string& path);
  // A call for the log: "the freeze monitor's thaw", "a thaw or end of backup
  // from client 10.0.0.7", "a freeze from client 10.0.0.7".
  static std::string Name(ShadowCopyKind kind, const std::string& client);
  // How long a client's freeze may wait in the queue before it starts.
  static uint64_t GetWaitLimitMs(uint64_t hungMs) { return 2 * hungMs; }

  // A call of kind comes; load (of its kind) does not count it yet.
  static Verdict OnArrival(ShadowCopyKind kind, const ShadowCopyLoad& load);
  // A call of kind waits (at the front of the queue, or anywhere in it), since
  // waitedMs; workerHeld: the call in hand keeps the worker with no stand-in left.
  static Verdict WhileWaiting(ShadowCopyKind kind, const ShadowCopyLoad& load, uint64_t waitedMs, uint64_t hungMs,
                              bool workerHeld);
  // Why a call of kind is refused, for the client and the log ("this client has 4
  // shadow-copy freezes waiting (4 at most); send it again once one of them has
  // been answered").
  static std::string Describe(ShadowCopyKind kind, Verdict verdict, const ShadowCopyLoad& load, uint64_t waitedMs,
                              uint64_t hungMs);
  // Fills the refused call's response: the busy code (ERR_SYSTEM_BUSY, which a
  // client sends again on) with "Shadow-copy call refused: <why>." as its
  // message; the status becomes 406 when it is sent. The call never reached its
  // plug-in: a freeze refused so froze nothing (the freeze supervision keeps no
  // watch of it).
  static void Refuse(const std::string& why, CResponseMsg& response);
};

#endif  // AGENT_SHADOW_COPY_ADMISSION_H_
