// The bound of the freeze monitor's internal requests (see the header).
#include "agent/internal_bound.h"

#include <algorithm>

const char* CInternalBound::Describe(Verdict verdict) {
  switch (verdict) {
    case kGo:
      return "it goes";
    case kWaitCeiling:
      return "the most requests the monitor may have in the workers are there";
    case kWaitService:
      return "its service has as many in the workers as one service may";
    case kWaitShadowCopy:
      return "another of its requests is in the shadow-copy worker, which serves one call at a time";
    case kWaitCall:
      return "its call has not answered since it hung and has three requests out, not all of them hung on stand-ins";
    case kWaitProbes:
      return "its calls have not answered since they hung and have the most hung requests such calls may have out";
    case kWaitWatch:
      return "an earlier request of its watch hangs";
    case kWaitTurn:
      return "the places left are kept for requests that wait";
  }
  return "unknown";
}

CInternalBound::CInternalBound(uint64_t hungSec)
    : m_hungSec(hungSec),
      m_bounded(false),
      m_ceiling(0),
      m_serviceLimit(0),
      m_serviceProbes(0),
      m_probes(0),
      m_pushes(0) {}

void CInternalBound::SetWorkers(int workers, int standIns) {
  ++m_changes;
  m_bounded = workers != kUnbounded;
  if (!m_bounded) {
    m_ceiling = 0;
    m_serviceLimit = 0;
    m_serviceProbes = 0;
    m_probes = 0;
    return;
  }
  // Half the workers, but one at least: with a single worker the supervision still
  // goes on.
  m_ceiling = std::max(1, workers / 2);
  m_serviceLimit = std::max(kProbes, m_ceiling / 2);
  m_serviceProbes = std::max(kProbes, standIns / 8);
  m_probes = std::max(0, standIns / 2);
}

bool CInternalBound::IsHung(const Request& request, uint64_t now) const {
  return now > request.hungFrom && now - request.hungFrom >= m_hungSec;
}

int CInternalBound::GetOutstanding(const std::string& service) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.call.service == service ? 1 : 0;
  return count;
}

int CInternalBound::GetLive() const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.StandIn() ? 0 : 1;
  return count;
}

int CInternalBound::GetLive(const std::string& service) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.call.service == service && !out.second.StandIn() ? 1 : 0;
  return count;
}

int CInternalBound::GetHung(uint64_t now) const {
  int count = 0;
  for (const auto& out : m_out) count += IsHung(out.second, now) ? 1 : 0;
  return count;
}

int CInternalBound::GetStandIns() const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.StandIn() ? 1 : 0;
  return count;
}

bool CInternalBound::Rank::operator<(const Rank& o) const {
  // The requests of services that have answered first, the service with fewer out
  // first whatever its class (so that a plug-in whose calls hang now and then
  // never crowds out one with less out), then the class; then first requests, then
  // probes.
  const int group = std::max(rankClass, static_cast<int>(kAnswered));
  const int otherGroup = std::max(o.rankClass, static_cast<int>(kAnswered));
  if (group != otherGroup) return group < otherGroup;
  if (out != o.out) return out < o.out;
  if (rankClass != o.rankClass) return rankClass < o.rankClass;
  return lessWaiting < o.lessWaiting;
}

int CInternalBound::View::Of(const std::map<std::string, int>& counts, const std::string& key) const {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

bool CInternalBound::View::IsUnproven(const std::string& path) const {
  auto it = callUnproven.find(path);
  return it == callUnproven.end() || it->second;  // never answered, never out: not proven
}

bool CInternalBound::View::IsProven(const std::string& service) const {
  auto it = proven.find(service);
  return it != proven.end() && it->second;
}

const CInternalBound::View& CInternalBound::GetView(uint64_t now) const {
  if (m_viewValid && m_viewChanges == m_changes && m_viewNow == now) return m_view;
  m_view = View();
  m_viewValid = true;
  m_viewChanges = m_changes;
  m_viewNow = now;
  View& view = m_view;
  std::map<std::string, uint64_t> newestHung;  // by call: the order of its newest hung request
  for (const auto& out : m_out) {
    const Request& request = out.second;
    ++view.out[request.call.service];
    if (!request.StandIn()) {
      ++view.live;
      ++view.liveOf[request.call.service];
      view.shadowLive += request.call.shadowCopy ? 1 : 0;
    }
    if (IsHung(request, now)) {
      uint64_t& newest = newestHung[request.call.path];
      newest = std::max(newest, request.order);
      view.hungWatch[request.call.watch] = true;
    }
  }
  // A call is proven once answered, and again by an answer to a request pushed
  // after its newest hung one; a service, when one of its calls is.
  std::map<std::string, uint64_t> answeredOrder;  // by call
  for (const auto& answered : m_lastAnswered) {
    auto hung = newestHung.find(answered.first);
    const bool unproven = hung != newestHung.end() && answered.second.order < hung->second;
    view.callUnproven[answered.first] = unproven;
    bool& proven = view.proven[answered.second.service];
    proven = proven || !unproven;
    answeredOrder[answered.first] = answered.second.order;
  }
  // The probes: requests out pushed after their call's newest answered one.
  for (const auto& out : m_out) {
    const Request& request = out.second;
    auto answered = answeredOrder.find(request.call.path);
    if (answered != answeredOrder.end() && request.order < answered->second) continue;
    ++view.callProbes[request.call.path];
    view.callProbesLive[request.call.path] += request.StandIn() ? 0 : 1;
    if (!view.IsUnproven(request.call.path)) continue;
    ++view.probesOf[request.call.service];
    ++view.probes;
  }
  // The share of services that never answered holds their live requests, and the
  // live probes of a call not proven beyond its first ones.
  for (const auto& out : m_out) {
    const Request& request = out.second;
    if (request.StandIn()) continue;
    const bool neverAnswered = view.proven.count(request.call.service) == 0;
    const bool probingOn = view.IsUnproven(request.call.path) && view.Of(view.callProbes, request.call.path) > kProbes;
    view.unprovenLive += neverAnswered || probingOn ? 1 : 0;
  }
  return view;
}

CInternalBound::Waiters CInternalBound::GetWaiters(const View& view, const std::vector<Call>& waiting) const {
  Waiters waiters;
  for (const Call& call : waiting) {
    auto it = waiters.find(call.service);
    if (it == waiters.end()) it = waiters.emplace(call.service, Waiter{Rank{kProbe + 1, 0, 0}, 0, 0}).first;
    ++it->second.count;
  }
  for (const Call& call : waiting) {
    if (JudgeOwnRules(view, call) != kGo) continue;
    Waiter& waiter = waiters.at(call.service);
    const Rank r = RankOf(view, call, waiter.count);
    if (r < waiter.best) waiter.best = r;
    waiter.proven += IsAnsweringWork(r) ? 1 : 0;
  }
  return waiters;
}

CInternalBound::Verdict CInternalBound::JudgeCall(const View& view, const Call& call) const {
  if (!view.IsUnproven(call.path) || view.Of(view.callProbes, call.path) < kProbes) return kGo;
  // Beyond its first probes, a call not proven gets one more once all it has out
  // hang on stand-ins, within its service's probes and those of all such calls.
  if (view.Of(view.callProbesLive, call.path) > 0) return kWaitCall;
  if (view.Of(view.probesOf, call.service) >= m_serviceProbes || view.probes >= m_probes) return kWaitProbes;
  return kGo;
}

CInternalBound::Verdict CInternalBound::JudgeOwnRules(const View& view, const Call& call) const {
  if (call.shadowCopy && view.shadowLive > 0) return kWaitShadowCopy;
  const Verdict byCall = JudgeCall(view, call);
  if (byCall != kGo) return byCall;
  if (view.hungWatch.count(call.watch) != 0) return kWaitWatch;
  return kGo;
}

CInternalBound::Rank CInternalBound::RankOf(const View& view, const Call& call, int waitingOfService) {
  const int out = view.Of(view.out, call.service);
  int rankClass = out == 0 ? kFirst : kProbe;
  auto answered = view.proven.find(call.service);
  // A call not proven with its first probes out probes on: in the probes' share,
  // whatever its service did before.
  const bool probingOn = view.IsUnproven(call.path) && view.Of(view.callProbes, call.path) >= kProbes;
  if (answered != view.proven.end() && !probingOn) {
    // Answered before: proven now, or hung since its last answer.
    rankClass = !answered->second ? kAnswered : (view.IsUnproven(call.path) ? kProvenService : kProvenCall);
  }
  return Rank{rankClass, out, -waitingOfService};
}

std::map<std::string, int> CInternalBound::CountByService(const std::vector<Call>& waiting) {
  std::map<std::string, int> counts;
  for (const Call& call : waiting) ++counts[call.service];
  return counts;
}

std::vector<size_t> CInternalBound::Order(const std::vector<Call>& waiting, uint64_t now) const {
  const View& view = GetView(now);
  const std::map<std::string, int> counts = CountByService(waiting);
  std::vector<std::pair<Rank, size_t>> ranked;
  for (size_t i = 0; i < waiting.size(); ++i) {
    ranked.emplace_back(RankOf(view, waiting[i], counts.at(waiting[i].service)), i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const std::pair<Rank, size_t>& a, const std::pair<Rank, size_t>& b) { return a.first < b.first; });
  std::vector<size_t> order;
  for (const auto& r : ranked) order.push_back(r.second);
  return order;
}

int CInternalBound::GetKeptPlaces(const View& view, const Call& call, const Waiters& waiters) const {
  auto own = waiters.find(call.service);
  const Rank rank = RankOf(view, call, own == waiters.end() ? 1 : own->second.count);
  const int unprovenShare = GetUnprovenShare();
  int kept = 0;
  bool unprovenWait = false;
  for (const auto& w : waiters) {
    // Its own service's waiting requests, and services with none the rules let go,
    // keep nothing.
    if (w.first == call.service || w.second.best.rankClass > kProbe) continue;
    const int live = view.Of(view.liveOf, w.first);
    const bool provenWaiter = IsAnsweringWork(w.second.best);
    unprovenWait = unprovenWait || !provenWaiter;
    // Beyond their share, the probes leave what answering work would take.
    if (!IsAnsweringWork(rank) && provenWaiter && view.unprovenLive >= unprovenShare) {
      kept += std::max(0, std::min(w.second.proven, m_serviceLimit - live));
    }
  }
  // Answering work leaves the probes their share while they wait.
  if (IsAnsweringWork(rank) && unprovenWait) kept += std::max(0, unprovenShare - view.unprovenLive);
  return kept;
}

CInternalBound::Verdict CInternalBound::Judge(const Call& call, const std::vector<Call>& waiting,
                                              uint64_t now) const {
  if (!m_bounded) return kGo;
  const View& view = GetView(now);
  if (view.live >= m_ceiling) return kWaitCeiling;
  if (view.Of(view.liveOf, call.service) >= m_serviceLimit) return kWaitService;
  const Verdict own = JudgeOwnRules(view, call);
  if (own != kGo) return own;
  return view.live + 1 + GetKeptPlaces(view, call, GetWaiters(view, waiting)) <= m_ceiling ? kGo : kWaitTurn;
}

void CInternalBound::Pushed(const void* request, const Call& call, uint64_t now) {
  if (m_out.count(request) != 0) return;
  ++m_changes;
  // Not asked about yet: in its worker, as far as the bound knows.
  m_out[request] = Request{call, now, now, ++m_pushes, std::nullopt};
}

void CInternalBound::Answered(const void* request) {
  auto it = m_out.find(request);
  if (it == m_out.end()) return;
  ++m_changes;
  Answer& last = m_lastAnswered[it->second.call.path];
  last.service = it->second.call.service;
  last.order = std::max(last.order, it->second.order);
  m_out.erase(it);
}

std::vector<const void*> CInternalBound::GetHungWithoutStandIn(uint64_t now) const {
  std::vector<std::pair<uint64_t, const void*>> hung;
  for (const auto& out : m_out) {
    // One in the shadow-copy worker's plug-in, not hung yet by that worker's
    // clock, is asked again at every look: that worker gives it its stand-in by
    // its own clock, and the monitor's next call there waits until it knows.
    const bool askAgain = out.second.where == kStandInNotHungYet;
    if (!out.second.StandIn() && (askAgain || IsHung(out.second, now))) hung.emplace_back(out.second.order, out.first);
  }
  std::sort(hung.begin(), hung.end());
  std::vector<const void*> result;
  for (const auto& h : hung) result.push_back(h.second);
  return result;
}

void CInternalBound::Located(const void* request, StandInResult where, uint64_t now) {
  auto it = m_out.find(request);
  if (it == m_out.end() || it->second.StandIn()) return;
  Request& located = it->second;
  // In no plug-in, or in the shadow-copy worker's for less than the hung time (it
  // waited in that queue first): it is not hung, and counts as hung only hungSec
  // after now.
  const bool notHung = where == kStandInQueued || where == kStandInNotFound || where == kStandInNotHungYet;
  const uint64_t hungFrom = notHung ? std::max(located.hungFrom, now) : located.hungFrom;
  if (located.where == where && located.hungFrom == hungFrom) return;  // as it was: the view stands
  ++m_changes;
  located.where = where;
  located.hungFrom = hungFrom;
}

std::vector<CInternalBound::Overdue> CInternalBound::GetOverdue(uint64_t now) const {
  const View& view = GetView(now);
  std::map<std::string, Overdue> overdue;
  for (const auto& out : m_out) {
    const Request& request = out.second;
    Overdue& o = overdue[request.call.service];
    o.service = request.call.service;
    ++o.out;
    if (IsHung(request, now)) {
      ++o.hung;
      o.standIns += request.StandIn() ? 1 : 0;
    } else if (request.where == kStandInQueued) {
      ++o.queued;
      o.shadowQueued += request.call.shadowCopy ? 1 : 0;
    } else if (request.where == kStandInNotFound) {
      ++o.unplaced;
    } else if (request.where == kStandInNotHungYet) {
      ++o.started;
    }
    o.probesUsed = o.probesUsed || JudgeCall(view, request.call) == kWaitProbes;
    const uint64_t age = now > request.pushedAt ? now - request.pushedAt : 0;
    o.oldestAge = std::max(o.oldestAge, age);
  }
  std::vector<Overdue> result;
  for (const auto& o : overdue) {
    if (o.second.oldestAge >= m_hungSec) result.push_back(o.second);
  }
  return result;
}
