// Helpers of the freeze supervision's tests: an installation root with a real key
// store and the agent's real database file (FreezeObjTable created by the
// product's own statement), client freeze requests parsed the way the intake
// parses them, a clock the test sets, and channels that keep what is pushed or
// play the plug-ins behind the intake.
#ifndef AGENT_FREEZE_TEST_UTIL_H_
#define AGENT_FREEZE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/communication.h"
#include "agent/ftexceptionhandle.h"
#include "agent/shadow_copy_admission.h"
#include "agent/shadow_copy_queue.h"
#include "agent/task_dispatch_worker.h"
#include "corvbase/db.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvbase/test_util.h"
#include "corvguard/crypto_facade.h"
#include "include/corv_db_schema.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "message/tcp/memory_request.h"

namespace freezetest {

// A clock that stands still until the test moves it; a pause moves it on (after
// the test's pause action, when one is set, has run on the pausing thread).
class FakeClock : public IFreezeClock {
 public:
  explicit FakeClock(uint64_t now = 1700000000) : m_now(now) {}
  uint64_t GetTimeSec() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_now;
  }
  void Sleep(uint32_t ms) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      action = m_onPause;
      ++m_pauses;
    }
    if (action) action();
    std::lock_guard<std::mutex> lock(m_lock);
    m_now += ms / 1000;
  }
  void Set(uint64_t now) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_now = now;
  }
  void OnPause(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_onPause = std::move(action);
  }
  int Pauses() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pauses;
  }

 private:
  std::mutex m_lock;
  uint64_t m_now;
  std::function<void()> m_onPause;
  int m_pauses = 0;
};

// A channel that keeps every pushed pair. A pair stays readable in Pushed() until the end; once handed back as an
// answer (AnswerAll) and taken, it belongs to the supervision that took it, else
// it is released at the end.
class CaptureChannel : public IFreezeChannel {
 public:
  ~CaptureChannel() override {
    for (size_t i = 0; i < m_pushed.size(); ++i) {
      if (!m_taken[i]) FTExceptionHandle::FreeInternalPair(m_pushed[i]);
    }
  }
  void PushRequest(const MsgPair& pair) override {
    m_pushed.push_back(pair);
    m_taken.push_back(false);
  }
  int PopInternalResponse(MsgPair& pair) override {
    if (m_ready.empty()) return -1;
    pair = m_pushed[m_ready.front()];
    m_taken[m_ready.front()] = true;
    m_ready.pop_front();
    return 0;
  }
  // No workers stand behind it: no stand-ins.
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }

  // Every pair pushed so far and not answered yet comes back as answered (as it is).
  void AnswerAll() {
    for (; m_answered < m_pushed.size(); ++m_answered) m_ready.push_back(m_answered);
  }
  std::vector<MsgPair>& Pushed() { return m_pushed; }

 private:
  std::vector<MsgPair> m_pushed;
  std::vector<bool> m_taken;
  std::deque<size_t> m_ready;
  size_t m_answered = 0;
};

// One request the supervision queued, as a plug-in would read it.
struct PushedCall {
  std::string path;
  std::string method;
  std::map<std::string, std::string> query;
  std::string user;      // HTTP_DBUSERNAME
  std::string password;  // HTTP_DBPASSWORD
  Json::Value body;
};

inline PushedCall CallOf(const CRequestMsg& req) {
  PushedCall c;
  c.path = req.m_requestURL.m_procURL;
  c.method = req.GetHttpRequest().GetMethod();
  c.query = req.m_requestURL.m_queryParams;
  c.user = req.GetHttpRequest().GetHead("HTTP_DBUSERNAME");
  c.password = req.GetHttpRequest().GetHead("HTTP_DBPASSWORD");
  c.body = req.GetMsgBody().GetJsonValueRef();
  return c;
}

// Plays the workers and plug-ins behind the intake for one thread: every pushed
// pair waits until the test answers it (or, with a plug-in set, until that
// plug-in answers it), then comes back as an internal answer. Each waiting pair
// holds a worker until the supervision asks for a stand-in for it (StandInFor),
// given while fewer than the limit are in use; from then on it costs a thread.
// The most pairs holding workers at once, per service and in all, and the most
// stand-ins at once are kept. Everything still held is released at the end.
class PluginChannel : public IFreezeChannel {
 public:
  using Plugin = std::function<bool(const CRequestMsg&, CResponseMsg&)>;

  ~PluginChannel() override {
    for (MsgPair& p : m_queued) FTExceptionHandle::FreeInternalPair(p);
    for (MsgPair& p : m_answered) FTExceptionHandle::FreeInternalPair(p);
  }
  void PushRequest(const MsgPair& pair) override {
    m_calls.push_back(CallOf(*pair.pReqMsg));
    m_queued.push_back(pair);
    std::map<std::string, size_t> held;
    size_t inAll = 0;
    for (const MsgPair& p : m_queued) {
      if (m_standIns.count(p.pReqMsg) != 0) continue;
      ++held[p.pReqMsg->m_requestURL.GetServiceName()];
      ++inAll;
    }
    for (const auto& h : held) m_mostHeld[h.first] = std::max(m_mostHeld[h.first], h.second);
    m_mostHeldInAll = std::max(m_mostHeldInAll, inAll);
    if (m_plugin) Answer(m_plugin);
  }
  int PopInternalResponse(MsgPair& pair) override {
    if (m_answered.empty()) return -1;
    pair = m_answered.front();
    m_answered.pop_front();
    return 0;
  }
  StandInResult StandInFor(const CRequestMsg* request) override {
    bool waiting = false;
    for (const MsgPair& p : m_queued) waiting = waiting || p.pReqMsg == request;
    if (!waiting) return kStandInNotFound;
    if (m_standIns.count(request) != 0) return kStandInGiven;
    if (m_standIns.size() >= m_standInLimit) return kStandInNoneLeft;
    m_standIns.insert(request);
    m_mostStandIns = std::max(m_mostStandIns, m_standIns.size());
    return kStandInGiven;
  }

  // Offers every waiting request, in queue order, to answer: those it answers
  // (true) come back as internal answers, and a stand-in they had ends; the others
  // keep waiting.
  void Answer(const std::function<bool(const CRequestMsg&, CResponseMsg&)>& answer) {
    std::vector<MsgPair> waiting;
    for (MsgPair& p : m_queued) {
      if (answer(*p.pReqMsg, *p.pRspMsg)) {
        m_standIns.erase(p.pReqMsg);
        m_answered.push_back(p);
      } else {
        waiting.push_back(p);
      }
    }
    m_queued.swap(waiting);
  }
  size_t Waiting() const { return m_queued.size(); }
  void SetStandInLimit(size_t limit) { m_standInLimit = limit; }
  // A plug-in that is offered every pair at its push (and the waiting ones with
  // it), as workers that answer at once would; null: the test answers.
  void SetPlugin(Plugin plugin) { m_plugin = std::move(plugin); }
  std::vector<PushedCall>& Calls() { return m_calls; }
  // The most pairs that held workers at once, of the service / in all.
  size_t MostHeld(const std::string& service) const {
    auto it = m_mostHeld.find(service);
    return it == m_mostHeld.end() ? 0 : it->second;
  }
  size_t MostHeldInAll() const { return m_mostHeldInAll; }
  // Stand-ins: in use now, and the most at once.
  size_t StandIns() const { return m_standIns.size(); }
  size_t MostStandIns() const { return m_mostStandIns; }

 private:
  std::vector<MsgPair> m_queued;
  std::deque<MsgPair> m_answered;
  std::vector<PushedCall> m_calls;
  Plugin m_plugin;
  std::map<std::string, size_t> m_mostHeld;
  size_t m_mostHeldInAll = 0;
  std::set<const void*> m_standIns;  // waiting requests that cost a thread, not a worker
  size_t m_standInLimit = SIZE_MAX;
  size_t m_mostStandIns = 0;
};

// Plays the workers and plug-ins on the test's clock. A call (a pushed pair, or a
// client's call added by the test) takes its plug-in the time delay names for it
// from the moment it starts there (kNever: it hangs), after which its answer comes
// back, in the order of the answers. An ordinary call starts at its push, on a
// worker of its own. The shadow-copy paths (as the dispatcher routes them) go to
// the one shadow-copy worker, which serves one call at a time, the clients'
// shadow-copy calls among them: a call there starts when the call before it has
// left the worker, by its answer, or by a stand-in, which the worker takes itself
// for any call it has had in hand for kHungCallSec, and the next call then
// starts. Which call starts next, and which of the clients' calls are refused
// (at their arrival, at the front of the queue and while they wait), the agent's
// own queue decides (CShadowCopyQueue), as the worker and the dispatcher ask it.
// The monitor's calls take their stand-ins from the limit (past it the hung call
// keeps the worker until one is free); the clients' calls have their own. A
// pushed call holds a place from its push until its answer, or until it has a
// stand-in: the worker of a call in its plug-in takes one when the supervision
// asks (StandInFor), while fewer than the limit are in use; a call still queued
// is in no plug-in (kStandInQueued). The most pairs holding places at once, the
// most stand-ins at once, every shadow-copy call's course and the most the
// clients' calls held at once are kept. Everything still held is released at the
// end.
class TimedPluginChannel : public IFreezeChannel {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  // The seconds a call's plug-in takes when the call starts there at start.
  using Delay = std::function<uint64_t(const CRequestMsg&, uint64_t start)>;
  using Plugin = std::function<void(const CRequestMsg&, CResponseMsg&)>;

  // The course of a call through the shadow-copy worker (times in seconds).
  struct ShadowCall {
    bool client;         // a client's call, else the supervision's
    ShadowCopyKind kind;  // what it does to a hold
    std::string path;    // the supervision's call's path
    uint64_t arrived;    // pushed, or the client's call came
    uint64_t started;    // in its plug-in from (kNever: still queued, or refused)
    uint64_t left;       // the worker went on to the next call (kNever: not yet)
    uint64_t answered;   // its plug-in returned (kNever: not yet)
    uint64_t refused;    // a client's call answered with the refusal then (kNever: not)
    std::string from;    // a client's call's client
  };
  // The course of a pushed call (times in seconds).
  struct Pushed {
    std::string path;
    uint64_t arrived;   // pushed
    uint64_t started;   // in its plug-in from (kNever: still queued)
    uint64_t answered;  // its plug-in returned (kNever: not yet, or never)
  };

  TimedPluginChannel(IFreezeClock& clock, Delay delay, Plugin plugin)
      : m_clock(clock), m_delay(std::move(delay)), m_plugin(std::move(plugin)) {}
  ~TimedPluginChannel() override {
    for (Call& c : m_all) {
      if (c.pair.pReqMsg != nullptr && !c.taken) FTExceptionHandle::FreeInternalPair(c.pair);
    }
  }
  void PushRequest(const MsgPair& pair) override {
    const uint64_t now = m_clock.GetTimeSec();
    Serve(now);
    size_t held = 1;
    for (const Call& c : m_all) held += c.pair.pReqMsg != nullptr && !c.taken && c.answerAt > now && !c.standIn ? 1 : 0;
    m_mostHeld = std::max(m_mostHeld, held);
    m_calls.push_back(CallOf(*pair.pReqMsg));
    Call call;
    call.pair = pair;
    call.path = pair.pReqMsg->m_requestURL.m_procURL;
    call.arrived = now;
    call.seq = m_all.size();
    call.shadow = m_router.IsVSSRequst(pair) == 1;
    if (!call.shadow) Start(call, now);
    m_all.push_back(call);
    Serve(now);
  }
  int PopInternalResponse(MsgPair& pair) override {
    const uint64_t now = m_clock.GetTimeSec();
    Serve(now);
    Call* first = nullptr;
    for (Call& c : m_all) {
      if (c.pair.pReqMsg == nullptr || c.taken || c.answerAt > now) continue;
      if (first == nullptr || c.answerAt < first->answerAt) first = &c;
    }
    if (first == nullptr) return -1;
    first->taken = true;
    pair = first->pair;
    m_plugin(*pair.pReqMsg, *pair.pRspMsg);
    return 0;
  }
  StandInResult StandInFor(const CRequestMsg* request) override {
    const uint64_t now = m_clock.GetTimeSec();
    Serve(now);
    Call* found = nullptr;
    for (Call& c : m_all) {
      if (c.pair.pReqMsg == request && !c.taken && c.answerAt > now) found = &c;
    }
    if (found == nullptr) return kStandInNotFound;
    if (found->standIn) return kStandInGiven;
    if (found->started == kNever) return kStandInQueued;
    // The shadow-copy worker gives its calls their stand-ins by its own clock.
    if (found->shadow && now < found->started + kHungCallSec) return kStandInNotHungYet;
    if (!TakeStandIn(*found, now)) return kStandInNoneLeft;
    Serve(now);
    return kStandInGiven;
  }

  // A client's shadow-copy call of kind from client that comes at `at` and
  // takes its plug-in takes seconds (kNever: it hangs).
  void AddClientCall(uint64_t at, uint64_t takes, const std::string& client = "10.0.0.1",
                     ShadowCopyKind kind = kStartsAHold) {
    Call call;
    call.arrived = at;
    call.seq = m_all.size();
    call.shadow = true;
    call.takes = takes;
    call.client = client;
    call.kind = kind;
    m_all.push_back(call);
  }
  void SetStandInLimit(size_t limit) { m_standInLimit = limit; }
  // The most pairs that held places at once, the most stand-ins of the monitor's
  // calls at once, and every call made.
  size_t MostHeld() const { return m_mostHeld; }
  size_t MostStandIns() const { return m_mostStandIns; }
  const std::vector<PushedCall>& Calls() const { return m_calls; }
  // The most the clients' shadow-copy freezes held at once (waiting, or hung on
  // stand-ins: each a request slot), of one client and of all clients; and the
  // most of them hung at once, of one client and of all; and the most of their
  // thaws and ends of backup hung at once, of one client and of all.
  size_t MostClientHeld() const { return m_mostClientHeld; }
  size_t MostClientsHeld() const { return m_mostClientsHeld; }
  size_t MostClientHung() const { return m_mostClientHung; }
  size_t MostClientsHung() const { return m_mostClientsHung; }
  size_t MostClientEndsHung() const { return m_mostClientEndsHung; }
  size_t MostClientsEndsHung() const { return m_mostClientsEndsHung; }
  // Every call pushed by now, in push order.
  std::vector<Pushed> PushedCalls() {
    Serve(m_clock.GetTimeSec());
    std::vector<Pushed> out;
    for (const Call& c : m_all) {
      if (c.client.empty()) out.push_back({c.path, c.arrived, c.started, c.started == kNever ? kNever : c.answerAt});
    }
    return out;
  }
  // Every call that came to the shadow-copy worker by now, in arrival order.
  std::vector<ShadowCall> ShadowCalls() {
    Serve(m_clock.GetTimeSec());
    std::vector<const Call*> shadow;
    for (const Call& c : m_all) {
      if (c.shadow && c.arrived <= m_clock.GetTimeSec()) shadow.push_back(&c);
    }
    std::stable_sort(shadow.begin(), shadow.end(), [](const Call* a, const Call* b) { return a->arrived < b->arrived; });
    std::vector<ShadowCall> out;
    for (const Call* c : shadow) {
      out.push_back({!c->client.empty(), c->kind, c->path, c->arrived, c->started, c->Left(),
                     c->started == kNever ? kNever : c->answerAt, c->refusedAt, c->client});
    }
    return out;
  }

 private:
  struct Call {
    MsgPair pair;               // null for a client's call; read only until its answer is taken
    std::string path;           // its path, kept
    std::string client;         // a client's call's client; empty for a pushed call
    ShadowCopyKind kind = kSupervisionCall;  // a client's call's kind
    bool shadow = false;        // served by the shadow-copy worker
    uint64_t arrived = 0;
    size_t seq = 0;
    uint64_t takes = kNever;    // a client's call: what its plug-in takes
    bool seen = false;          // a shadow-copy call: its arrival has been handled
    uint64_t refusedAt = kNever;  // a client's call: refused then
    uint64_t started = kNever;  // in its plug-in from
    uint64_t answerAt = kNever; // its plug-in returns (kNever: not started, or hangs)
    bool standIn = false;
    uint64_t standInAt = kNever;
    bool taken = false;         // its answer was taken back
    // When it stopped holding its worker.
    uint64_t Left() const { return std::min(answerAt, standInAt); }
    // A shadow-copy call let into the queue, at t not started yet.
    bool Waits(uint64_t t) const { return seen && refusedAt > t && started > t; }
  };

  void Start(Call& call, uint64_t at) {
    call.started = at;
    const uint64_t takes = call.pair.pReqMsg != nullptr ? m_delay(*call.pair.pReqMsg, at) : call.takes;
    call.answerAt = takes == kNever ? kNever : at + takes;
  }
  // Stand-ins of the monitor's calls in use at t.
  size_t InUse(uint64_t t) const {
    size_t inUse = 0;
    for (const Call& c : m_all) inUse += c.client.empty() && c.standIn && c.standInAt <= t && c.answerAt > t ? 1 : 0;
    return inUse;
  }
  bool TakeStandIn(Call& call, uint64_t at) {
    if (!call.client.empty()) {
      // A client's call started with a stand-in left for it.
      call.standIn = true;
      call.standInAt = at;
      return true;
    }
    const size_t inUse = InUse(at);
    if (inUse >= m_standInLimit) return false;
    call.standIn = true;
    call.standInAt = at;
    m_mostStandIns = std::max(m_mostStandIns, inUse + 1);
    return true;
  }
  // How the queue knows a call.
  static const void* IdOf(const Call& c) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(c.seq + 1)); }
  Call& CallById(const void* id) { return m_all[reinterpret_cast<uintptr_t>(id) - 1]; }
  // A client's call in hand at t (not hung yet), or hung on its stand-in.
  static bool InHandAt(const Call& c, uint64_t t) {
    return c.started <= t && c.Left() > t && !(c.standIn && c.standInAt <= t);
  }
  static bool HungAt(const Call& c, uint64_t t) { return c.standIn && c.standInAt <= t && c.answerAt > t; }
  // The clients' calls held outside the queue at t, as the worker counts them.
  std::vector<CShadowCopyQueue::Held> HeldAt(uint64_t t) const {
    std::vector<CShadowCopyQueue::Held> held;
    for (size_t i : m_shadow) {
      const Call& c = m_all[i];
      if (c.client.empty()) continue;
      if (HungAt(c, t)) {
        held.push_back({c.kind, c.client, true});
      } else if (InHandAt(c, t)) {
        held.push_back({c.kind, c.client, false});
      }
    }
    return held;
  }
  void MarkRefused(const std::vector<CShadowCopyQueue::Refused>& refused, uint64_t t) {
    for (const CShadowCopyQueue::Refused& r : refused) CallById(r.entry.id).refusedAt = t;
  }
  // The shadow-copy worker's (and the dispatcher's) steps at t, until nothing
  // more changes at t: arrivals, the call in hand's stand-in or leaving, the
  // refusals of waiting clients' calls, the next call's start.
  void Step(uint64_t t) {
    const uint64_t hungMs = kHungCallSec * 1000;
    const uint64_t nowMs = t * 1000;
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i : m_shadow) {
        Call& c = m_all[i];
        if (c.seen || c.arrived > t) continue;
        c.seen = true;
        changed = true;
        CShadowCopyQueue::Entry entry;
        entry.id = IdOf(c);
        entry.kind = c.client.empty() ? kSupervisionCall : c.kind;
        entry.client = c.client;
        entry.sinceMs = c.arrived * 1000;
        if (!m_queue.Arrive(entry, HeldAt(t), nullptr)) c.refusedAt = t;
      }
      Call* inHand = nullptr;
      for (size_t i : m_shadow) {
        Call& c = m_all[i];
        if (c.started <= t && c.Left() > t) inHand = &c;
      }
      bool held = false;
      if (inHand != nullptr) {
        const uint64_t hungAt = inHand->started + kHungCallSec;
        if (inHand->answerAt > hungAt && hungAt <= t && !inHand->standIn) {
          held = !TakeStandIn(*inHand, t);
          changed = changed || !held;
        }
      }
      const std::vector<CShadowCopyQueue::Refused> refused = m_queue.TakeRefusals(nowMs, hungMs, HeldAt(t), held);
      MarkRefused(refused, t);
      changed = changed || !refused.empty();
      if (inHand != nullptr && inHand->Left() > t) continue;
      CShadowCopyQueue::Entry next;
      std::vector<CShadowCopyQueue::Refused> passed;
      const bool found = m_queue.Next(nowMs, hungMs, HeldAt(t), &next, &passed);
      MarkRefused(passed, t);
      changed = changed || !passed.empty();
      if (!found) continue;
      changed = true;
      Start(CallById(next.id), t);
    }
    struct Of {
      size_t waiting = 0;
      size_t hung = 0;
      size_t endsHung = 0;
    };
    std::map<std::string, Of> loads;  // by client
    Of all;
    for (size_t i : m_shadow) {
      const Call& c = m_all[i];
      if (c.client.empty() || !c.seen || c.refusedAt <= t) continue;
      Of& of = loads[c.client];
      const bool hung = HungAt(c, t);
      const bool waiting = !hung && (c.started > t || c.Left() > t);
      if (c.kind == kEndsAHold) {
        of.endsHung += hung ? 1 : 0;
        all.endsHung += hung ? 1 : 0;
        continue;
      }
      of.waiting += waiting ? 1 : 0;
      of.hung += hung ? 1 : 0;
      all.waiting += waiting ? 1 : 0;
      all.hung += hung ? 1 : 0;
    }
    for (const auto& of : loads) {
      m_mostClientHeld = std::max(m_mostClientHeld, of.second.waiting + of.second.hung);
      m_mostClientHung = std::max(m_mostClientHung, of.second.hung);
      m_mostClientEndsHung = std::max(m_mostClientEndsHung, of.second.endsHung);
    }
    m_mostClientsHeld = std::max(m_mostClientsHeld, all.waiting + all.hung);
    m_mostClientsHung = std::max(m_mostClientsHung, all.hung);
    m_mostClientsEndsHung = std::max(m_mostClientsEndsHung, all.endsHung);
  }
  // The first time after t at which a step may change something: an arrival,
  // the call in hand's answer or hung time, a waiting client's call's wait limit,
  // and, while a call of the monitor's keeps the worker, a stand-in's return.
  uint64_t NextEvent(uint64_t t) const {
    uint64_t next = kNever;
    auto at = [&](uint64_t when) {
      if (when > t) next = std::min(next, when);
    };
    bool held = false;
    for (size_t i : m_shadow) {
      const Call& c = m_all[i];
      if (!c.seen) at(c.arrived);
      if (c.started <= t && c.Left() > t) {
        at(c.answerAt);
        at(c.started + kHungCallSec);
        held = c.started + kHungCallSec <= t && !c.standIn;
      }
      if (!c.client.empty() && c.kind == kStartsAHold && c.Waits(t)) at(c.arrived + 2 * kHungCallSec);
    }
    if (held) {
      for (const Call& c : m_all) {
        if (c.standIn) at(c.answerAt);
      }
    }
    return next;
  }
  // The shadow-copy worker's course up to now, step by step.
  void Serve(uint64_t now) {
    if (m_servedTo == kNever) {
      m_servedTo = now;
      for (const Call& c : m_all) m_servedTo = std::min(m_servedTo, c.arrived);
    }
    // The calls a step still looks at: come by now, not refused before, not
    // answered before.
    m_shadow.clear();
    for (size_t i = 0; i < m_all.size(); ++i) {
      const Call& c = m_all[i];
      if (c.shadow && c.arrived <= now && (c.refusedAt == kNever || c.refusedAt >= m_servedTo) &&
          (c.started == kNever || c.answerAt > m_servedTo)) {
        m_shadow.push_back(i);
      }
    }
    for (uint64_t t = m_servedTo; t <= now;) {
      Step(t);
      m_servedTo = t;
      const uint64_t next = NextEvent(t);
      if (next > now) break;
      t = next;
    }
  }

  IFreezeClock& m_clock;
  Delay m_delay;
  Plugin m_plugin;
  TaskDispatchWorker m_router;  // routes the paths as the agent's dispatcher does
  std::vector<Call> m_all;      // every call, in the order made
  std::vector<size_t> m_shadow;  // the shadow-copy calls a step looks at
  uint64_t m_servedTo = kNever;  // the worker's course is known up to this time
  std::vector<PushedCall> m_calls;
  size_t m_mostHeld = 0;
  size_t m_standInLimit = SIZE_MAX;
  size_t m_mostStandIns = 0;
  size_t m_mostClientHeld = 0;
  size_t m_mostClientsHeld = 0;
  size_t m_mostClientHung = 0;
  size_t m_mostClientsHung = 0;
  size_t m_mostClientEndsHung = 0;
  size_t m_mostClientsEndsHung = 0;
  CShadowCopyQueue m_queue;  // the shadow-copy worker's waiting calls
};

// A channel over the intake's real queues (a Communication of the test's own, not
// listening).
class QueueChannel : public IFreezeChannel {
 public:
  explicit QueueChannel(Communication* comm) : m_comm(comm) {}
  void PushRequest(const MsgPair& pair) override { m_comm->PushReqMsgQueue(pair); }
  int PopInternalResponse(MsgPair& pair) override { return m_comm->PopRspInternalMsgQueue(pair); }
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }

 private:
  Communication* m_comm;
};

// A client request as the intake hands it over: built from a FastCGI environment
// (path "/agent" + procPath, the two database heads when given) and a parsed body.
class ClientRequest {
 public:
  ClientRequest(const std::string& procPath, const std::string& body, const std::string* user = nullptr,
                const std::string* password = nullptr) {
    std::vector<std::string> env = {"REQUEST_METHOD=PUT", "REQUEST_URI=/agent" + procPath,
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
    if (user != nullptr) env.push_back("HTTP_DBUSERNAME=" + *user);
    if (password != nullptr) env.push_back("HTTP_DBPASSWORD=" + *password);
    m_fcgx.reset(new CMemoryFcgxRequest(env, body));
    m_msg.reset(new CRequestMsg(m_fcgx->Get()));
    m_parsed = m_msg->Parse();
  }
  // With the database user and password given.
  static std::unique_ptr<ClientRequest> WithCredentials(const std::string& procPath, const std::string& body,
                                                        const std::string& user, const std::string& password) {
    return std::unique_ptr<ClientRequest>(new ClientRequest(procPath, body, &user, &password));
  }

  CRequestMsg& Msg() { return *m_msg; }
  int Parsed() const { return m_parsed; }

 private:
  std::unique_ptr<CMemoryFcgxRequest> m_fcgx;  // outlives the message that points into it
  std::unique_ptr<CRequestMsg> m_msg;
  int m_parsed = -1;
};

// The parameter list of a message's FastCGI record, as texts.
inline std::vector<std::string> EnvOf(const CRequestMsg& msg) {
  std::vector<std::string> out;
  char** env = msg.GetHttpRequest().GetEnv();
  for (char** p = env; p != nullptr && *p != nullptr; ++p) out.push_back(*p);
  return out;
}

// The watches listed and the monitor's requests out, read under the list lock.
inline size_t ListedCount(FTExceptionHandle& h) EXCLUDES(h.GetListLock()) {
  CMutexLock lock(h.GetListLock());
  return h.GetMonitorObjCount();
}
inline int OutstandingCount(FTExceptionHandle& h) EXCLUDES(h.GetListLock()) {
  CMutexLock lock(h.GetListLock());
  return h.GetOutstandingCount();
}

inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  EXPECT_EQ(0, CJsonUtils::ParseJson(text, v)) << text;
  return v;
}

// A scratch installation: conf/, the nginx conf folder, the third party folders,
// log/ and db/; the agent's log at debug level.
class FreezeRootTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "bin/nginx/conf", "bin/thirdparty/corv_user", "log", "db", "tmp"}) m_dir.MakeDir(d);
    CPath::GetInstance().SetRootPath(m_dir.path());
    CLogger::GetInstance().Init("corvagent.log", m_dir.Sub("log"));
    CLogger::GetInstance().SetLevel(LOG_DEBUG);
  }

  std::string Log() const { return corvtest::ReadText(CLogger::GetInstance().GetLogFilePath()); }
  bool Logged(const std::string& fragment) const { return Log().find(fragment) != std::string::npos; }
  void ClearLog() { corvtest::WriteText(CLogger::GetInstance().GetLogFilePath(), ""); }

  corvtest::TempDir m_dir;
};

// The same with a key store (InitCrypt) and the agent's database, db/corvagent.db,
// holding an empty FreezeObjTable.
class FreezeStoreTest : public FreezeRootTest {
 protected:
  void SetUp() override {
    FreezeRootTest::SetUp();
    ASSERT_EQ(0, InitCrypt(1));
    ASSERT_EQ(0, CDB::GetInstance().Open(DbPath()));
    ASSERT_EQ(0, CDB::GetInstance().ExecSql(CORV_SQL_CREATE_FREEZE_OBJ_TABLE, DbParamStream()));
  }
  void TearDown() override {
    CDB::GetInstance().Close();
    FinalizeCrypt();
  }

  std::string DbPath() const { return m_dir.Sub("db/corvagent.db"); }

  // The agent's restart as far as the database goes: the file is closed and opened again.
  void ReopenDb() {
    CDB::GetInstance().Close();
    ASSERT_EQ(0, CDB::GetInstance().Open(DbPath()));
  }

  // Rows of a query, read with sqlite3 itself on its own connection.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << DbPath();
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* t = sqlite3_column_text(stmt, i);
          row.push_back(t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                                   sqlite3_column_bytes(stmt, i)));
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  int RowCount() const {
    auto rows = Rows("select count(*) from FreezeObjTable");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }
  // Runs a statement with sqlite3 itself (rows written behind the agent's back).
  void Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

}  // namespace freezetest

#endif  // AGENT_FREEZE_TEST_UTIL_H_
