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
// - its watch: the identity of the watch it asks about;
// - whether it goes to the shadow-copy worker, the one worker that serves the
//   shadow-copy paths (the thaws of SQL Server, Exchange, file systems and
//   applications, beside the clients' shadow-copy calls) one call at a time.
// A request in its plug-in for hungSec or longer is hung. The monitor then asks
// the task pool to give the worker that runs it a stand-in
// (TaskPool::ReplaceHungCall), and the pool says where the request is (Located):
// - a stand-in was given: the hung call keeps its thread until its plug-in
//   returns, and a new thread serves the worker's queue; the request costs a
//   thread, not a worker;
// - it waits in a worker's queue behind another call (the shadow-copy worker's,
//   as a rule), or no worker holds it yet: it is in no plug-in, so it is not hung;
//   it counts as hung only hungSec after it was last found so;
// - no stand-in can be had (the pool's are all in use): it keeps its worker
//   however long it hangs.
// A request out without a stand-in holds a worker (or its place in a worker's
// queue): it is live.
// A call is proven when one of its requests has been answered and, if it has a
// hung request out, an answer has come to one of its requests pushed after the
// newest hung one: that plug-in still works through what it gets, and what hangs
// is one instance of it. A service is proven when one of its calls is. The
// probes of a call are its requests out pushed after its newest answered one (all
// of them while it has never answered).
//
// Rules, with W ordinary workers, S stand-ins in the task pool, C = max(1, W / 2),
// M = max(kProbes, C / 2), P = max(1, C / 4), H = max(kProbes, S / 8) and
// G = S / 2. A request goes when every rule lets it:
// - ceiling: fewer than C are live in all. So the monitor never holds more than
//   half the workers, and the clients keep the other half.
// - service: fewer than M of its service are live. So a plug-in that hangs with
//   its requests out while the stand-ins last costs the threads of what it had
//   out then (at most M) and of its call's probes below; past the stand-ins it
//   holds at most M workers, and no plug-in takes the whole ceiling.
// - shadow copy: no other request of the monitor to the shadow-copy worker is
//   live. The worker serves one call at a time, the monitor's first, and gives a
//   call hung there a stand-in after hungSec: so the monitor's thaws wait behind
//   the call in hand alone, hungSec at most, and after each of the monitor's
//   calls that hangs a client's call that waits goes next (the monitor sends
//   its next one only once it knows the last has left the worker).
// - call: a call not proven goes while it has fewer than kProbes (3) probes out;
//   beyond them only once all its probes out hang on stand-ins (at most one more
//   a minute), while its service's probes are fewer than H and the probes of all
//   calls not proven fewer than G. So hung instances of a service sent before its
//   answering watches are passed, a minute for each past the first two, up to H - 1
//   of them; a plug-in that never answers costs at most H threads (three in its
//   first minute, one more each minute), and such plug-ins together at most G
//   threads, or three each while more of them hang than that leaves room for:
//   they cannot take all the stand-ins from the plug-ins that answer and the
//   clients' shadow-copy calls. Past that, a service's answering watches behind
//   its hung requests wait until one of them returns.
// - watch: no request of its watch hangs. A watch frozen again by a client while
//   its request hangs would only cost another thread, and take a probe of its
//   call from the watches that answer.
// - turn: the monitor sends the requests that wait in the order Order gives, and
//   a request goes only while the ceiling keeps the places that answering work
//   waits for. Answering work: the requests of services that have answered, of a
//   proven call, of the other call of a proven service, or of a service that has
//   answered but hangs since (one hung instance may keep a service from being
//   proven while its other watches answer). The order: answering work, the one
//   whose service has fewer requests out (live and hung) first whatever its class
//   (so a plug-in whose calls hang now and then never crowds out one with less
//   out), then by class in that order; then the first request of a service with
//   nothing out; then the rest (probes: the requests of services that have never
//   answered, and of a call not proven beyond its first kProbes probes), fewer
//   out first; then the one whose service has more waiting (proving it lets the
//   most go). Services that have never answered have P places while they wait:
//   the rest leaves them those. Beyond them, a request of such a service leaves,
//   for each service with answering work waiting, the places its waiting
//   requests could take under the service rule (the waiting list includes the
//   thaws that answers taken back have asked for, due at the next pass). So the
//   probes of hung plug-ins, which hold places for a minute each, take only what
//   the plug-ins that answer leave, no plug-in waits long for its first request,
//   and none gets its next probe before the others have had theirs. Only waiting
//   requests that their own rules (shadow copy, call, watch) let go keep places.
//   Below 16 workers P is one place: a service's first request then waits for
//   the probes of the services that never answered ahead of it, a minute each.
//
// What that gives: with no request hung, exactly W workers and nothing else. A
// hung request frees its place under the ceiling once its worker has a stand-in,
// so the watches of plug-ins that answer go on at full pace beside any number of
// hung plug-ins, while the pool has stand-ins to give. Past that, hung requests
// keep their workers and count under the ceiling as live ones do: the clients
// still keep half the workers, each service holds at most M of the monitor's
// places, and the watches of answering plug-ins go on in the places the hung
// requests leave (docs/operating.md).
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/stand_in.h"

class CInternalBound {
 public:
  static constexpr int kUnbounded = 0;
  // Probes a call not proven may have out at once while any of them is live.
  static constexpr int kProbes = 3;

  // What a request asks of the bound.
  struct Call {
    std::string service;      // the first segment of the path
    std::string path;         // the call
    std::string watch;        // the identity of the watch
    bool shadowCopy = false;  // it goes to the shadow-copy worker
  };

  // The bound's answer to a request: it goes, or the first rule that keeps it
  // back (it then waits: nothing failed).
  enum Verdict {
    kGo = 0,
    kWaitCeiling,     // C live in all
    kWaitService,     // M live of its service
    kWaitShadowCopy,  // another request of the monitor is live in the shadow-copy worker
    kWaitCall,        // its call is not proven and has kProbes probes out, not all hung on stand-ins
    kWaitProbes,      // its call is not proven, and its service has H probes out, or all such calls G
    kWaitWatch,       // a request of its watch hangs
    kWaitTurn,        // the places left are kept for waiting requests
  };
  // The verdict in words, for the log.
  static const char* Describe(Verdict verdict);

  // hungSec: how long a request may stay in its plug-in unanswered before it
  // counts as hung. Unbounded until SetWorkers.
  explicit CInternalBound(uint64_t hungSec);

  // The ordinary workers the requests share (kUnbounded: no bound) and the task
  // pool's stand-ins.
  void SetWorkers(int workers, int standIns);
  bool IsBounded() const { return m_bounded; }
  // C, M, H and G as above; 0 while unbounded.
  uint64_t GetHungSec() const { return m_hungSec; }
  int GetCeiling() const { return m_ceiling; }
  int GetServiceLimit() const { return m_serviceLimit; }
  int GetServiceProbeLimit() const { return m_serviceProbes; }
  int GetProbeLimit() const { return m_probes; }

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
  // The requests hung at now whose workers have no stand-in yet, and those last
  // found in the shadow-copy worker's plug-in not hung yet by that worker's clock
  // (asked again at every look, so that the stand-in it gives is known at once),
  // oldest first: the monitor asks the task pool for one for each.
  std::vector<const void*> GetHungWithoutStandIn(uint64_t now) const;
  // Where the task pool found request at now when asked for its stand-in
  // (stand_in.h). A request not counted changes nothing.
  void Located(const void* request, StandInResult where, uint64_t now);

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
    int out = 0;            // its requests out, overdue or not
    int hung = 0;           // of them hung in their plug-ins (with a stand-in or not)
    int standIns = 0;       // of them with a stand-in
    int queued = 0;         // waiting in a worker's queue behind another call
    int shadowQueued = 0;   // of them in the shadow-copy worker's queue
    int unplaced = 0;       // in no worker yet
    int started = 0;        // in the shadow-copy worker's plug-in, not there for the hung time yet
    bool probesUsed = false;  // a call of it not proven gets no more probes until one answers
    uint64_t oldestAge = 0;   // seconds its oldest request has been out
  };
  // Every such service at now, by name.
  std::vector<Overdue> GetOverdue(uint64_t now) const;

 private:
  struct Request {
    Call call;
    uint64_t pushedAt;
    uint64_t hungFrom;  // it counts as hung hungSec after this: its push, or when it was last found in no plug-in
    uint64_t order;     // pushes counted from 1, in push order
    // Where the pool last said it is; empty until the monitor has asked (in its
    // worker, as far as the bound knows: it counts as live).
    std::optional<StandInResult> where;
    bool StandIn() const { return where == kStandInGiven; }
  };
  // The turn rule's rank: probes last, then (requests of its service out, class,
  // fewer waiting); the lower ranks first.
  enum RankClass { kProvenCall = 0, kProvenService = 1, kAnswered = 2, kFirst = 3, kProbe = 4 };
  struct Rank {
    int rankClass;
    int out;
    int lessWaiting;
    bool operator<(const Rank& o) const;
  };
  // The requests of services that have answered (proven, or answered before they
  // hung), which the turn rule serves before those of services that never have
  // beyond their share.
  static bool IsAnsweringWork(const Rank& rank) { return rank.rankClass <= kAnswered; }
  // What one judgement reads of the requests out, gathered once.
  struct View {
    int live = 0;
    int unprovenLive = 0;                      // live requests in the probes' share (Order)
    int shadowLive = 0;                        // live requests to the shadow-copy worker
    int probes = 0;                            // probes out of the calls not proven
    std::map<std::string, int> out;            // by service
    std::map<std::string, int> liveOf;         // by service
    std::map<std::string, int> probesOf;       // by service: probes out of its calls not proven
    std::map<std::string, int> callProbes;     // by call: its probes out
    std::map<std::string, int> callProbesLive; // by call: of them live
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
  // The rules of the request itself (shadow copy, call, watch): kGo or the first
  // that keeps it back; the call rule alone.
  Verdict JudgeOwnRules(const View& view, const Call& call) const;
  Verdict JudgeCall(const View& view, const Call& call) const;
  static Rank RankOf(const View& view, const Call& call, int waitingOfService);
  // Requests waiting of each service.
  static std::map<std::string, int> CountByService(const std::vector<Call>& waiting);
  // What the turn rule reads of the waiting requests, by service: the best rank of
  // its waiting requests that their own rules let go, how many of them are
  // answering work, and how many wait in all.
  struct Waiter {
    Rank best;
    int proven;
    int count;
  };
  typedef std::map<std::string, Waiter> Waiters;
  Waiters GetWaiters(const View& view, const std::vector<Call>& waiting) const;
  // The places the turn rule keeps from a request of call.
  int GetKeptPlaces(const View& view, const Call& call, const Waiters& waiters) const;
  // The part of the ceiling kept for services that never answered while they
  // wait: a quarter, one at least.
  int GetUnprovenShare() const { return std::max(1, m_ceiling / 4); }

  const uint64_t m_hungSec;
  bool m_bounded;
  int m_ceiling;
  int m_serviceLimit;
  int m_serviceProbes;  // H
  int m_probes;         // G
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
