// The bound of the freeze monitor's internal requests (see the header).
#include "agent/internal_bound.h"

#include <algorithm>

const char* CInternalBound::Describe(Verdict verdict) {
  switch (verdict) {
    case kGo:
      return "it goes";
    case kWaitCeiling:
      return "the most the monitor may have out in all are out";
    case kWaitWatch:
      return "an earlier request of its watch hangs";
    case kWaitCall:
      return "its call hangs and its service holds two requests";
    case kWaitWindow:
      return "its service has as many out as its answers allow";
    case kWaitPromised:
      return "the room left is kept for the other services' first two";
  }
  return "unknown";
}

CInternalBound::CInternalBound(int services, uint64_t hungSec)
    : m_services(services), m_hungSec(hungSec), m_bounded(false), m_ceiling(0), m_shared(0), m_pushes(0) {}

void CInternalBound::SetWorkers(int workers) {
  m_bounded = workers != kUnbounded;
  if (!m_bounded) {
    m_ceiling = 0;
    m_shared = 0;
    return;
  }
  // Half the workers, but one at least: with a single worker the supervision still
  // goes on, and a hung plug-in may then hold that worker.
  m_ceiling = std::max(1, workers / 2);
  m_shared = std::max(0, m_ceiling - m_services);
  for (auto& window : m_windows) window.second = std::min(window.second, m_shared);
}

bool CInternalBound::IsHung(const Request& request, uint64_t now) const {
  return now > request.pushedAt && now - request.pushedAt >= m_hungSec;
}

int CInternalBound::GetOutstanding(const std::string& service) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.call.service == service ? 1 : 0;
  return count;
}

int CInternalBound::GetHung(uint64_t now) const {
  int count = 0;
  for (const auto& out : m_out) count += IsHung(out.second, now) ? 1 : 0;
  return count;
}

int CInternalBound::GetLive(const std::string& service, uint64_t now) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.call.service == service && !IsHung(out.second, now) ? 1 : 0;
  return count;
}

int CInternalBound::GetWindow(const std::string& service) const {
  auto it = m_windows.find(service);
  return it == m_windows.end() ? StartWindow() : it->second;
}

int CInternalBound::IsCallUnproven(const std::string& path, uint64_t now) const {
  uint64_t newestHung = 0;
  for (const auto& out : m_out) {
    const Request& request = out.second;
    if (request.call.path == path && IsHung(request, now)) newestHung = std::max(newestHung, request.order);
  }
  if (newestHung == 0) return 0;
  auto it = m_lastAnswered.find(path);
  return it == m_lastAnswered.end() || it->second < newestHung ? 1 : 0;
}

void CInternalBound::MarkHung(uint64_t now) {
  for (auto& out : m_out) {
    Request& request = out.second;
    if (request.hangSeen || !IsHung(request, now)) continue;
    request.hangSeen = true;
    m_windows[request.call.service] = 0;
  }
}

CInternalBound::Verdict CInternalBound::Judge(const Call& call, const std::set<std::string>& listed, uint64_t now) {
  MarkHung(now);
  if (!m_bounded) return kGo;
  if (GetOutstanding() >= m_ceiling) return kWaitCeiling;
  for (const auto& out : m_out) {
    if (out.second.call.watch == call.watch && IsHung(out.second, now)) return kWaitWatch;
  }
  if (IsCallUnproven(call.path, now) != 0 && GetOutstanding(call.service) >= 2) return kWaitCall;
  const int live = GetLive(call.service, now);
  if (live > 0 && live - 1 >= GetWindow(call.service)) return kWaitWindow;
  if (GetOutstanding(call.service) < 2) return kGo;
  // A third or more: only with room left for what the others lack of their two.
  int lacking = 0;
  for (const std::string& service : listed) {
    if (service != call.service) lacking += std::max(0, 2 - GetOutstanding(service));
  }
  return GetOutstanding() + 1 + lacking <= m_ceiling ? kGo : kWaitPromised;
}

void CInternalBound::Pushed(const void* request, const Call& call, uint64_t now) {
  if (m_out.count(request) != 0) return;
  MarkHung(now);
  m_out[request] = Request{call, now, ++m_pushes, false};
}

void CInternalBound::Answered(const void* request, uint64_t now) {
  auto it = m_out.find(request);
  if (it == m_out.end()) return;
  const Request answered = it->second;
  m_out.erase(it);
  // Others that have become hung meanwhile drop the window before this answer
  // counts.
  MarkHung(now);
  uint64_t& last = m_lastAnswered[answered.call.path];
  last = std::max(last, answered.order);
  if (!m_bounded) return;
  auto window = m_windows.find(answered.call.service);
  if (window == m_windows.end()) window = m_windows.emplace(answered.call.service, StartWindow()).first;
  window->second = std::min(window->second + 1, m_shared);
}

std::vector<CInternalBound::Overdue> CInternalBound::GetOverdue(uint64_t now) {
  MarkHung(now);
  std::map<std::string, Overdue> overdue;
  for (const auto& out : m_out) {
    const Request& request = out.second;
    auto it = overdue.find(request.call.service);
    if (it == overdue.end()) {
      it = overdue.emplace(request.call.service, Overdue{request.call.service, 0, 0}).first;
    }
    ++it->second.out;
    const uint64_t age = now > request.pushedAt ? now - request.pushedAt : 0;
    it->second.oldestAge = std::max(it->second.oldestAge, age);
  }
  std::vector<Overdue> result;
  for (const auto& o : overdue) {
    if (o.second.oldestAge >= m_hungSec) result.push_back(o.second);
  }
  return result;
}
