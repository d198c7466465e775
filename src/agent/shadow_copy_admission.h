// What the clients' shadow-copy calls may hold of the shadow-copy worker, and
// the answer a client gets when its call is refused.
//
// The shadow-copy worker serves its calls (the clients' shadow-copy freezes,
// thaws and ends of backup, and the freeze monitor's thaws of SQL Server,
// Exchange, file systems and applications) one at a time; a call it has had in
// hand for the hung-call time keeps its thread, and a stand-in serves the queue
// behind it (task_worker.h). Unbounded, one client that sends a call that hangs
// again and again would fill that queue faster than the worker gets past it,
// each queued call holding one of the intake's request slots until it is
// answered, and would use up the stand-ins, after which the newest hung call
// keeps the worker for good. So what the clients' calls hold is bounded, per
// client and in all, and a call beyond the bound is refused at once with an
// answer the client can act on:
//   - waiting (queued, or in hand and not hung yet): kWaitingPerClient of one
//     client, kWaiting of all clients;
//   - hung (in their plug-ins past the hung-call time, each on a stand-in thread
//     of its own): kHungPerClient of one client, kHung of all clients. These
//     stand-ins are the clients' own: the freeze monitor's come from the task
//     pool's bound, which no client call takes from.
// A client's call is refused
//   - when it comes, while its client or all clients have the most waiting or
//     hung;
//   - while it waits: once it has waited twice the hung-call time without
//     starting (GetWaitLimitMs: the worker then answers every client within that
//     time, the call itself or the refusal), once its client or all clients have
//     the most hung (were it started and hung, no stand-in would be left for it,
//     and it would keep the worker), and while the call in hand keeps the worker
//     with no stand-in left (a call of the monitor's past the pool's bound).
// So one client holds at most kWaitingPerClient + kHungPerClient request slots
// and kHungPerClient threads, all clients kWaiting + kHung slots and kHung
// threads; the monitor's thaws there wait behind calls that start within that
// time and then leave the worker within the hung-call time; and calls that answer
// keep their order, one at a time. The monitor's requests are never refused here.
//
// A client is the address nginx names for the request (REMOTE_ADDR, in its
// canonical form, as the lock-out counts it). Every request reaches the agent from
// nginx on the loopback address, and every client logs in as the one agent user;
// the address is the only thing that tells clients apart, and it is nginx's peer,
// which a client cannot choose for another. Clients behind one address (a proxy,
// a NAT) count as one.
//
// No lock, no clock, no state: the worker (or a model of it) counts the load and
// gives the times.
#ifndef AGENT_SHADOW_COPY_ADMISSION_H_
#define AGENT_SHADOW_COPY_ADMISSION_H_

#include <cstdint>
#include <string>

class CRequestMsg;
class CResponseMsg;

// What the clients' calls hold of the shadow-copy worker now, in all and of the
// client of the call judged.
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
    kClientWaiting,  // its client has kWaitingPerClient waiting
    kAllWaiting,     // the clients have kWaiting waiting
    kClientHung,     // its client has kHungPerClient hung
    kAllHung,        // the clients have kHung hung
    kWaitedTooLong,  // it waited GetWaitLimitMs without starting
    kWorkerHeld,     // the call in hand keeps the worker, no stand-in left
  };

  // The client of a request: its REMOTE_ADDR in canonical form (the text as it
  // stands when it is no address).
  static std::string ClientOf(const CRequestMsg& request);
  // How long a client's call may wait in the queue before it starts.
  static uint64_t GetWaitLimitMs(uint64_t hungMs) { return 2 * hungMs; }

  // A client's call comes; load does not count it yet.
  static Verdict OnArrival(const ShadowCopyLoad& load);
  // A client's call waits (at the front of the queue, or anywhere in it), since
  // waitedMs; workerHeld: the call in hand keeps the worker with no stand-in left.
  static Verdict WhileWaiting(const ShadowCopyLoad& load, uint64_t waitedMs, uint64_t hungMs, bool workerHeld);
  // Why a call is refused, for the client and the log ("this client has 4
  // shadow-copy calls waiting (4 at most); send it again once one of them has
  // been answered").
  static std::string Describe(Verdict verdict, const ShadowCopyLoad& load, uint64_t waitedMs, uint64_t hungMs);
  // Fills the refused call's response: the busy code (ERR_SYSTEM_BUSY, which a
  // client sends again on) with "Shadow-copy call refused: <why>." as its
  // message; the status becomes 406 when it is sent.
  static void Refuse(const std::string& why, CResponseMsg& response);
};

#endif  // AGENT_SHADOW_COPY_ADMISSION_H_
