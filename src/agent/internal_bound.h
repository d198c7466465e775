// The bound of the freeze monitor's internal requests: how many of them may be
// out at once, so that plug-ins whose calls hang hold at most half the workers,
// while services whose plug-ins answer keep several requests in flight.
//
// A request counts from its push (Pushed) until its answer is taken back
// (Answered); one whose answer never comes counts for good. Its service is the
// first segment of its path, by which the workers pick the plug-in. With W
// ordinary workers, C = max(1, W / 2) and S = max(0, C - services), where
// services is the number of services that have a slot of their own (nine):
// - in all at most C requests are out;
// - own slot: a service with none out may send one;
// - beyond its first, a service draws on the shared part: the extras of all
//   services together (each service's requests beyond its first) stay below S,
//   and its own extras stay below its window;
// - the window of a service starts at 0, grows by one with each of its answers
//   taken back (capped at S) and drops to 0 when one of its requests has been
//   out for overdueSec: it has shown that it does not work through what it gets.
//   Requests already out stay counted;
// - probe: a service whose window is 0 and that has a request out may send one
//   more (drawn from the shared part) while no other probe is out in all. Its
//   answer counts like any other (the window grows, the probe slot is free).
// So a service whose calls all hang holds its own slot and at most the one probe
// in all, while services that answer share the rest as their answers come back.
// Below 20 workers nothing is shared, and each service has at most one out.
//
// A worker count of 0 (kUnbounded) takes the bound away: every push may go. Only
// tests use it, as the pace of a run without any bound; the task pool always has
// one worker at least.
//
// No lock inside: the caller serialises every call (the freeze supervision's list
// lock). No clock inside: every call that judges time is given now (whole
// seconds); a now before a push counts as no time passed.
#ifndef AGENT_INTERNAL_BOUND_H_
#define AGENT_INTERNAL_BOUND_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CInternalBound {
 public:
  static constexpr int kUnbounded = 0;

  // services: how many services have a slot of their own; overdueSec: how long a
  // request may stay unanswered before its service's window drops to 0 (and
  // before GetOverdue names the service). Unbounded until SetWorkers.
  CInternalBound(int services, uint64_t overdueSec);

  // The ordinary workers the requests share (kUnbounded: no bound). Windows above
  // the new shared part are cut to it.
  void SetWorkers(int workers);
  bool IsBounded() const { return m_bounded; }
  // C and S as above; 0 while unbounded.
  int GetCeiling() const { return m_ceiling; }
  int GetShared() const { return m_shared; }

  // 1 when one more request of service may go out now, else 0.
  int MayPush(const std::string& service, uint64_t now);
  // A request of service went out at now. request identifies it until its answer
  // is taken back (the message's address); a request already counted is left as
  // it is. Counted as the probe when it lies beyond its service's window.
  void Pushed(const void* request, const std::string& service, uint64_t now);
  // The answer of request was taken back at now: it no longer counts, its
  // service's window grows. A request not counted (pushed before the bound knew
  // of it, or answered twice) changes nothing.
  void Answered(const void* request, uint64_t now);

  // Requests out: in all, and of service.
  int GetOutstanding() const { return static_cast<int>(m_out.size()); }
  int GetOutstanding(const std::string& service) const;
  // The window of service (0 for a service never seen).
  int GetWindow(const std::string& service) const;
  // 1 while the probe is out, else 0.
  int IsProbeOut() const { return m_probeOut ? 1 : 0; }

  // A service with a request out for overdueSec or longer.
  struct Overdue {
    std::string service;
    int out;              // its requests out, overdue or not
    uint64_t oldestAge;   // seconds its oldest request has been out
  };
  // Every such service at now, by name.
  std::vector<Overdue> GetOverdue(uint64_t now);

 private:
  struct Request {
    std::string service;
    uint64_t pushedAt;
    bool overdue;  // has been out for overdueSec; its drop of the window is done
    bool probe;
  };
  // Seconds request has been out at now.
  static uint64_t AgeOf(const Request& request, uint64_t now) {
    return now > request.pushedAt ? now - request.pushedAt : 0;
  }
  // Drops the window of every service whose request has become overdue by now,
  // once for each such request.
  void MarkOverdue(uint64_t now);
  // Requests beyond each service's first, of all services together.
  int GetExtras() const;

  const int m_services;
  const uint64_t m_overdueSec;
  bool m_bounded;
  int m_ceiling;
  int m_shared;
  std::map<const void*, Request> m_out;    // every request out
  std::map<std::string, int> m_windows;    // services seen; absent: 0
  bool m_probeOut;                         // one of m_out is the probe
};

#endif  // AGENT_INTERNAL_BOUND_H_
