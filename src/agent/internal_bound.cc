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
    case kWaitCall:
      return "its call has not answered since it hung and has its three requests out";
    case kWaitWatch:
      return "an earlier request of its watch hangs";
    case kWaitTurn:
      return "the places left are kept for requests that wait";
  }
  return "unknown";
}

CInternalBound::CInternalBound(uint64_t hungSec)
    : m_hungSec(hungSec), m_bounded(false), m_ceiling(0), m_serviceLimit(0), m_pushes(0) {}

void CInternalBound::SetWorkers(int workers) {
  m_bounded = workers != kUnbounded;
  if (!m_bounded) {
    m_ceiling = 0;
    m_serviceLimit = 0;
    return;
  }
  // Half the workers, but one at least: with a single worker the supervision still
  // goes on.
  m_ceiling = std::max(1, workers / 2);
  m_serviceLimit = std::max(kProbes, m_ceiling / 2);
  ++m_changes;
}

bool CInternalBound::IsHung(const Request& request, uint64_t now) const {
  return now > request.pushedAt && now - request.pushedAt >= m_hungSec;
}

int CInternalBound::GetOutstanding(const std::string& service) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.call.service == service ? 1 : 0;
  return count;
}

int CInternalBound::GetLive() const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.standIn ? 0 : 1;
  return count;
}

int CInternalBound::GetLive(const std::string& service) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.call.service == service && !out.second.standIn ? 1 : 0;
  return count;
}

int CInternalBound::GetHung(uint64_t now) const {
  int count = 0;
  for (const auto& out : m_out) count += IsHung(out.second, now) ? 1 : 0;
  return count;
}

int CInternalBound::GetStandIns() const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.standIn ? 1 : 0;
  return count;
}

bool CInternalBound::Rank::operator<(const Rank& o) const {
  if (rankClass != o.rankClass) return rankClass < o.rankClass;
  if (out != o.out) return out < o.out;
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
    ++view.callOut[request.call.path];
    if (!request.standIn) {
      ++view.live;
      ++view.liveOf[request.call.service];
    }
    if (IsHung(request, now)) {
      uint64_t& newest = newestHung[request.call.path];
      newest = std::max(newest, request.order);
      view.hungWatch[request.call.watch] = true;
    }
  }
  // A call is proven once answered, and again by an answer to a request pushed
  // after its newest hung one; a service, when one of its calls is.
  for (const auto& answered : m_lastAnswered) {
    auto hung = newestHung.find(answered.first);
    const bool unproven = hung != newestHung.end() && answered.second.order < hung->second;
    view.callUnproven[answered.first] = unproven;
    bool& proven = view.proven[answered.second.service];
    proven = proven || !unproven;
  }
  for (const auto& out : m_out) {
    if (!out.second.standIn && !view.IsProven(out.second.call.service)) ++view.unprovenLive;
  }
  return view;
}

CInternalBound::Waiters CInternalBound::GetWaiters(const View& view, const std::vector<Call>& waiting) {
  Waiters waiters;
  for (const Call& call : waiting) {
    auto it = waiters.find(call.service);
    if (it == waiters.end()) it = waiters.emplace(call.service, Waiter{Rank{kProbe + 1, 0, 0}, 0, 0}).first;
    ++it->second.count;
  }
  for (const Call& call : waiting) {
    if (JudgeCallAndWatch(view, call) != kGo) continue;
    Waiter& waiter = waiters.at(call.service);
    const Rank r = RankOf(view, call, waiter.count);
    if (r < waiter.best) waiter.best = r;
    waiter.proven += r.rankClass <= kProvenService ? 1 : 0;
  }
  return waiters;
}

CInternalBound::Verdict CInternalBound::JudgeCallAndWatch(const View& view, const Call& call) {
  if (view.IsUnproven(call.path) && view.Of(view.callOut, call.path) >= kProbes) return kWaitCall;
  if (view.hungWatch.count(call.watch) != 0) return kWaitWatch;
  return kGo;
}

CInternalBound::Rank CInternalBound::RankOf(const View& view, const Call& call, int waitingOfService) {
  const int out = view.Of(view.out, call.service);
  int rankClass = out == 0 ? kFirst : kProbe;
  auto answered = view.proven.find(call.service);
  if (answered != view.proven.end()) {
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
    const bool provenWaiter = w.second.best.rankClass <= kProvenService;
    unprovenWait = unprovenWait || !provenWaiter;
    // Beyond their share, services not proven leave what proven work would take.
    if (rank.rankClass > kProvenService && provenWaiter && view.unprovenLive >= unprovenShare) {
      kept += std::max(0, std::min(w.second.proven, m_serviceLimit - live));
    }
  }
  // Proven work leaves the services not proven their share while they wait.
  if (rank.rankClass <= kProvenService && unprovenWait) kept += std::max(0, unprovenShare - view.unprovenLive);
  return kept;
}

CInternalBound::Verdict CInternalBound::Judge(const Call& call, const std::vector<Call>& waiting,
                                              uint64_t now) const {
  if (!m_bounded) return kGo;
  const View& view = GetView(now);
  if (view.live >= m_ceiling) return kWaitCeiling;
  if (view.Of(view.liveOf, call.service) >= m_serviceLimit) return kWaitService;
  const Verdict callAndWatch = JudgeCallAndWatch(view, call);
  if (callAndWatch != kGo) return callAndWatch;
  return view.live + 1 + GetKeptPlaces(view, call, GetWaiters(view, waiting)) <= m_ceiling ? kGo : kWaitTurn;
}

void CInternalBound::Pushed(const void* request, const Call& call, uint64_t now) {
  if (m_out.count(request) != 0) return;
  ++m_changes;
  m_out[request] = Request{call, now, ++m_pushes, false};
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
    if (!out.second.standIn && IsHung(out.second, now)) hung.emplace_back(out.second.order, out.first);
  }
  std::sort(hung.begin(), hung.end());
  std::vector<const void*> result;
  for (const auto& h : hung) result.push_back(h.second);
  return result;
}

void CInternalBound::StoodIn(const void* request) {
  auto it = m_out.find(request);
  if (it != m_out.end() && !it->second.standIn) {
    it->second.standIn = true;
    ++m_changes;
  }
}

std::vector<CInternalBound::Overdue> CInternalBound::GetOverdue(uint64_t now) const {
  std::map<std::string, Overdue> overdue;
  for (const auto& out : m_out) {
    const Request& request = out.second;
    auto it = overdue.find(request.call.service);
    if (it == overdue.end()) {
      it = overdue.emplace(request.call.service, Overdue{request.call.service, 0, 0, 0, 0}).first;
    }
    ++it->second.out;
    it->second.hung += IsHung(request, now) ? 1 : 0;
    it->second.standIns += request.standIn ? 1 : 0;
    const uint64_t age = now > request.pushedAt ? now - request.pushedAt : 0;
    it->second.oldestAge = std::max(it->second.oldestAge, age);
  }
  std::vector<Overdue> result;
  for (const auto& o : overdue) {
    if (o.second.oldestAge >= m_hungSec) result.push_back(o.second);
  }
  return result;
}
