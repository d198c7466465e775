// The bound of the freeze monitor's internal requests: which of them may go out
// now. It serves, in this order:
//   1. a watch whose plug-in answers never waits on a request that hangs;
//   2. the clients always keep half the workers;
//   3. what hung plug-ins cost is bounded, and a slow plug-in keeps several
//      requests in flight.
// This header is the one statement of its rules; the monitor only asks.
//
// Terms. A request counts from its push (Pushed) until its answer is taken back
// (Answered). Each request names:
// - its service: the first segment of its path, by which the workers pick the
//   plug-in;
// - its call: the path itself (a service's freeze-state query, or its thaw);
// - its watch: the identity of the watch it asks about.
// A request out for hungSec or longer is hung. The monitor then asks the task
// pool to give the worker that runs it a stand-in (TaskPool::ReplaceHungCall):
// the hung call keeps its thread until its plug-in returns, and a new thread
// serves the worker's queue. Once the pool has done so (StoodIn), the request
// costs a thread, not a worker. Every other request out holds a worker: it is
// live. A request that the pool could not give a stand-in (its extra threads
// are all in use) stays live however long it hangs.
// A call is proven when one of its requests has been answered and, if it has a
// hung request out, an answer has come to one of its requests pushed after the
// newest hung one: that plug-in still works through what it gets, and what hangs
// is one instance of it. A service is proven when one of its calls is.
//
// Rules, with W ordinary workers, C = max(1, W / 2), M = max(kProbes, C / 2) and
// P = max(1, C / 4). A request goes when every rule lets it:
// - ceiling: fewer than C are live in all. So the monitor never holds more than
//   half the workers, and the clients keep the other half.
// - service: fewer than M of its service are live. So a plug-in that hangs with
//   its requests out costs at most M threads (and the probes of a call that had
//   fewer than kProbes out), and no plug-in takes the whole ceiling.
// - call: a call not proven goes only while fewer than kProbes (3) of its
//   requests are out, live and hung. Two hung instances of a service are then
//   passed by its third request, and a plug-in whose calls all hang costs three
//   threads and gets nothing more until it answers.
// - watch: no request of its watch hangs. A watch frozen again by a client while
//   its request hangs would only cost another thread, and take a probe of its
//   call from the watches that answer.
// - turn: the monitor sends the requests that wait in the order Order gives, and
//   a request goes only while the ceiling keeps the places that proven work waits
//   for. The order: requests of a proven call; then of the other call of a proven
//   service; then of a service that has answered but hangs since (one hung
//   instance may keep a service from being proven while its other watches
//   answer); then the first request of a service with nothing out; then the rest
//   (probes); within each, the one whose service has fewer requests out (live and
//   hung) first, then the one whose service has more waiting (proving it lets the
//   most go). Requests of services not proven have P places while they wait:
//   proven work leaves them those. Beyond them, a request of a service not proven
//   leaves, for each proven service, the places its waiting requests could take
//   under the service rule (the waiting list includes the thaws that answers
//   taken back have asked for, due at the next pass). So the probes of hung
//   plug-ins, which hold places for a minute each, take only what the plug-ins
//   that answer leave, no plug-in waits long for its first request, and none gets
//   its next probe before the others have had theirs.
//
// What that gives: with no request hung, exactly W workers and nothing else. A
// hung request frees its place under the ceiling once its worker has a stand-in,
// so the watches of plug-ins that answer go on at full pace beside any number of
// hung plug-ins, while the pool has stand-ins to give. Past that, hung requests
// keep their workers and count under the ceiling as live ones do: the clients
// still keep half the workers, and the watches of answering plug-ins go on only
// while the ceiling has room (docs/operating.md).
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

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CInternalBound {
 public:
  static constexpr int kUnbounded = 0;
  // Requests an unproven call may have out.
  static constexpr int kProbes = 3;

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
    kWaitCeiling,  // C live in all
    kWaitService,  // M live of its service
    kWaitCall,     // its call is not proven and has kProbes out
    kWaitWatch,    // a request of its watch hangs
    kWaitTurn,     // the places left are kept for waiting requests
  };
  // The verdict in words, for the log.
  static const char* Describe(Verdict verdict);

  // hungSec: how long a request may stay unanswered before it counts as hung.
  // Unbounded until SetWorkers.
  explicit CInternalBound(uint64_t hungSec);

  // The ordinary workers the requests share (kUnbounded: no bound).
  void SetWorkers(int workers);
  bool IsBounded() const { return m_bounded; }
  // C and M as above; 0 while unbounded.
  int GetCeiling() const { return m_ceiling; }
  int GetServiceLimit() const { return m_serviceLimit; }

  // Whether one more request of call may go out now. waiting: the requests that
  // wait to go now (the monitor's due queries, its waiting thaws and the thaws due
  // at the next pass), whose places the turn rule keeps.
  Verdict Judge(const Call& call, const std::vector<Call>& waiting, uint64_t now) const;
  // The turn rule's order over waiting requests: their positions in waiting, the
  // request that ranks first first (those alike keep their order).
  std::vector<size_t> Order(const std::vector<Call>& waiting, uint64_t now) const;
  // A request of call went out at now. request identifies it until its answer is
  // taken back (the message's address); a request already counted is left as it
  // is.
  void Pushed(const void* request, const Call& call, uint64_t now);
  // The answer of request was taken back: it no longer counts, and its call is
  // proven when it was pushed after the call's newest hung request. A request not
  // counted (answered twice, or never pushed) changes nothing.
  void Answered(const void* request);
  // The requests hung at now whose workers have no stand-in yet, oldest first:
  // the monitor asks the task pool for one for each.
  std::vector<const void*> GetHungWithoutStandIn(uint64_t now) const;
  // The pool has given the worker of request a stand-in: it no longer counts as
  // live. A request not counted changes nothing.
  void StoodIn(const void* request);

  // Requests out: in all, of service; live in all and of service; hung; and
  // those with a stand-in.
  int GetOutstanding() const { return static_cast<int>(m_out.size()); }
  int GetOutstanding(const std::string& service) const;
  int GetLive() const;
  int GetLive(const std::string& service) const;
  int GetHung(uint64_t now) const;
  int GetStandIns() const;

  // A service with a request out for hungSec or longer.
  struct Overdue {
    std::string service;
    int out;              // its requests out, overdue or not
    int hung;             // of them hung
    int standIns;         // of them with a stand-in
    uint64_t oldestAge;   // seconds its oldest request has been out
  };
  // Every such service at now, by name.
  std::vector<Overdue> GetOverdue(uint64_t now) const;

 private:
  struct Request {
    Call call;
    uint64_t pushedAt;
    uint64_t order;   // pushes counted from 1, in push order
    bool standIn;     // its worker has a stand-in: it costs a thread, not a worker
  };
  // The turn rule's rank: (class, requests of its service out, fewer waiting);
  // the lower ranks first.
  enum RankClass { kProvenCall = 0, kProvenService = 1, kAnswered = 2, kFirst = 3, kProbe = 4 };
  struct Rank {
    int rankClass;
    int out;
    int lessWaiting;
    bool operator<(const Rank& o) const;
  };
  // What one judgement reads of the requests out, gathered once.
  struct View {
    int live = 0;
    int unprovenLive = 0;                      // live requests of services not proven
    std::map<std::string, int> out;            // by service
    std::map<std::string, int> liveOf;         // by service
    std::map<std::string, int> callOut;        // by call
    std::map<std::string, bool> callUnproven;  // by call, for every call seen
    std::map<std::string, bool> proven;        // by service, for every service seen
    std::map<std::string, bool> hungWatch;     // watches with a hung request
    int Of(const std::map<std::string, int>& counts, const std::string& key) const;
    bool IsUnproven(const std::string& path) const;
    bool IsProven(const std::string& service) const;
  };
  // The view at now, made again only after a change of the requests out or of now.
  const View& GetView(uint64_t now) const;
  bool IsHung(const Request& request, uint64_t now) const;
  // The call and watch rules alone: kGo, kWaitCall or kWaitWatch.
  static Verdict JudgeCallAndWatch(const View& view, const Call& call);
  static Rank RankOf(const View& view, const Call& call, int waitingOfService);
  // Requests waiting of each service.
  static std::map<std::string, int> CountByService(const std::vector<Call>& waiting);
  // What the turn rule reads of the waiting requests, by service: the best rank of
  // its waiting requests that the call and watch rules let go, how many of them
  // are proven, and how many wait in all.
  struct Waiter {
    Rank best;
    int proven;
    int count;
  };
  typedef std::map<std::string, Waiter> Waiters;
  static Waiters GetWaiters(const View& view, const std::vector<Call>& waiting);
  // The places the turn rule keeps from a request of call.
  int GetKeptPlaces(const View& view, const Call& call, const Waiters& waiters) const;
  // The part of the ceiling kept for services not proven while they wait: a
  // quarter, one at least.
  int GetUnprovenShare() const { return std::max(1, m_ceiling / 4); }

  const uint64_t m_hungSec;
  bool m_bounded;
  int m_ceiling;
  int m_serviceLimit;
  uint64_t m_pushes;                     // the order the next push gets, less one
  std::map<const void*, Request> m_out;  // every request out
  struct Answer {
    std::string service;
    uint64_t order = 0;  // the latest push order answered
  };
  std::map<std::string, Answer> m_lastAnswered;  // by call
  // Judgements read the same view many times between changes: it is kept until
  // the requests out change (m_changes counts the changes) or now moves on.
  uint64_t m_changes = 0;
  mutable View m_view;
  mutable bool m_viewValid = false;
  mutable uint64_t m_viewChanges = 0;
  mutable uint64_t m_viewNow = 0;
};

#endif  // AGENT_INTERNAL_BOUND_H_
