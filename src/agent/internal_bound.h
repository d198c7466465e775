// The bound of the freeze monitor's internal requests: which of them may go out
// now. It serves, in this order:
//   1. a watch whose plug-in answers never waits on a request that hangs;
//   2. requests that hang hold at most half the workers, however many hang;
//   3. a plug-in that answers slowly keeps several requests in flight.
// This header is the one statement of its rules; the monitor only asks.
//
// Terms. A request counts from its push (Pushed) until its answer is taken back
// (Answered); one whose answer never comes counts for good, as it holds its
// worker for good. Each request names:
// - its service: the first segment of its path, by which the workers pick the
//   plug-in;
// - its call: the path itself (a service's freeze-state query, or its thaw);
// - its watch: the identity of the watch it asks about.
// A request out for hungSec or longer is hung, a younger one live. A call with
// a hung request out is proven again by an answer to one of its requests pushed
// after its newest hung one: that plug-in still works through what it gets, and
// what hangs is one instance of it.
//
// Rules, with W ordinary workers, C = max(1, W / 2) and S = max(0, C - services),
// where services is the number of services that have a slot of their own (nine).
// A request goes when every rule lets it:
// - ceiling: fewer than C are out in all, live and hung. So hung requests never
//   hold more than half the workers, and the clients keep the other half.
// - watch: no earlier request of its watch hangs. A watch frozen again by a
//   client while its request hangs would only hang a second worker.
// - call: a call with a hung request out that is not proven again goes only while
//   its service has fewer than two out. The second tells a hung instance (it is
//   answered) from a hung plug-in (it hangs as well, and the service then holds
//   two for good).
// - own slot: a service with no live request out may send one.
// - window: beyond its first live request, a service may have as many live ones
//   out as its window. The window starts at 1 (the second request, which finds
//   out early whether a hang is the plug-in's or one instance's), grows by one
//   with each of its answers taken back, is capped at S (the part of the ceiling
//   above one request for each service) and drops to 0 when one of its requests
//   becomes hung.
// - promise: every service with a watch listed is promised two requests of the
//   ceiling. A request that would give its service a third or more out goes only
//   while the ceiling keeps room for what the other listed services still lack
//   of their two.
// A hung request holds neither its service's own slot nor its window, only its
// place under the ceiling, for as long as it holds its worker. A service whose
// calls all hang holds two requests for good, a hung instance one; the promise
// keeps what the other listed services need from a service that hangs after it
// has answered, with what its window had out then.
//
// What that gives with the default 30 workers (C = 15, S = 6): beside up to four
// services whose calls all hang and a hung instance in each of the other five,
// 13 are held and two stay free, and every watch whose plug-in answers is asked
// and thawed; its service's first hang costs it no minute, as the second request
// goes at once. A slow plug-in then has one request out at a time. With fewer
// workers, with h services hung wholly and i hung instances, the answering
// watches go on while 2h + i < C, at the pace the free requests allow. Below 20
// workers the window stays 0 (S = 0): each service has one live request out at
// most, and a service whose first request hangs sends its second after hungSec.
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
#include <set>
#include <string>
#include <vector>

class CInternalBound {
 public:
  static constexpr int kUnbounded = 0;

  // What a request asks of the bound.
  struct Call {
    std::string service;  // the first segment of the path
    std::string path;     // the call
    std::string watch;    // the identity of the watch
  };

  // The bound's answer to a request: it goes, or the first rule that keeps it
  // back (it then waits: nothing failed).
  enum Verdict {
    kGo = 0,
    kWaitCeiling,   // C out in all
    kWaitWatch,     // an earlier request of its watch hangs
    kWaitCall,      // its call hangs, not proven again, and its service holds two
    kWaitWindow,    // beyond its first live one: its window is full
    kWaitPromised,  // a third or more would take room promised to other services
  };
  // The verdict in words, for the log.
  static const char* Describe(Verdict verdict);

  // services: how many services have a slot of their own; hungSec: how long a
  // request may stay unanswered before it counts as hung (and GetOverdue names
  // its service). Unbounded until SetWorkers.
  CInternalBound(int services, uint64_t hungSec);

  // The ordinary workers the requests share (kUnbounded: no bound). Windows above
  // the new shared part are cut to it.
  void SetWorkers(int workers);
  bool IsBounded() const { return m_bounded; }
  // C and S as above; 0 while unbounded.
  int GetCeiling() const { return m_ceiling; }
  int GetShared() const { return m_shared; }

  // Whether one more request of call may go out now. listed: the services that
  // have a watch listed now (those the promise is made to).
  Verdict Judge(const Call& call, const std::set<std::string>& listed, uint64_t now);
  // A request of call went out at now. request identifies it until its answer is
  // taken back (the message's address); a request already counted is left as it
  // is.
  void Pushed(const void* request, const Call& call, uint64_t now);
  // The answer of request was taken back at now: it no longer counts, its
  // service's window grows and its call is proven again when it was pushed after
  // the call's newest hung request. A request not counted (answered twice, or
  // never pushed) changes nothing.
  void Answered(const void* request, uint64_t now);

  // Requests out: in all, of service; and those of them hung at now.
  int GetOutstanding() const { return static_cast<int>(m_out.size()); }
  int GetOutstanding(const std::string& service) const;
  int GetHung(uint64_t now) const;
  // The window of service (its start for a service never seen).
  int GetWindow(const std::string& service) const;

  // A service with a request out for hungSec or longer.
  struct Overdue {
    std::string service;
    int out;              // its requests out, overdue or not
    uint64_t oldestAge;   // seconds its oldest request has been out
  };
  // Every such service at now, by name.
  std::vector<Overdue> GetOverdue(uint64_t now);

 private:
  struct Request {
    Call call;
    uint64_t pushedAt;
    uint64_t order;     // pushes counted from 1, in push order
    bool hangSeen;      // has become hung; its drop of the window is done
  };
  bool IsHung(const Request& request, uint64_t now) const;
  // Drops the window of every service whose request has become hung by now, once
  // for each such request.
  void MarkHung(uint64_t now);
  // 1 when path has a hung request out and no answer to a request pushed after
  // the newest of them, else 0.
  int IsCallUnproven(const std::string& path, uint64_t now) const;
  int GetLive(const std::string& service, uint64_t now) const;
  int StartWindow() const { return m_shared < 1 ? m_shared : 1; }

  const int m_services;
  const uint64_t m_hungSec;
  bool m_bounded;
  int m_ceiling;
  int m_shared;
  uint64_t m_pushes;                              // the order the next push gets, less one
  std::map<const void*, Request> m_out;           // every request out
  std::map<std::string, int> m_windows;           // services seen; absent: StartWindow()
  std::map<std::string, uint64_t> m_lastAnswered;  // by call: the latest push order answered
};

#endif  // AGENT_INTERNAL_BOUND_H_
