// The bound of the freeze monitor's internal requests (see the header).
#include "agent/internal_bound.h"

#include <algorithm>
#include <set>

CInternalBound::CInternalBound(int services, uint64_t overdueSec)
    : m_services(services),
      m_overdueSec(overdueSec),
      m_bounded(false),
      m_ceiling(0),
      m_shared(0),
      m_probeOut(false) {}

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

int CInternalBound::GetOutstanding(const std::string& service) const {
  int count = 0;
  for (const auto& out : m_out) count += out.second.service == service ? 1 : 0;
  return count;
}

int CInternalBound::GetWindow(const std::string& service) const {
  auto it = m_windows.find(service);
  return it == m_windows.end() ? 0 : it->second;
}

int CInternalBound::GetExtras() const {
  std::set<std::string> services;
  for (const auto& out : m_out) services.insert(out.second.service);
  return static_cast<int>(m_out.size() - services.size());
}

void CInternalBound::MarkOverdue(uint64_t now) {
  for (auto& out : m_out) {
    Request& request = out.second;
    if (request.overdue || AgeOf(request, now) < m_overdueSec) continue;
    request.overdue = true;
    m_windows[request.service] = 0;
  }
}

int CInternalBound::MayPush(const std::string& service, uint64_t now) {
  MarkOverdue(now);
  if (!m_bounded) return 1;
  if (GetOutstanding() >= m_ceiling) return 0;
  const int ofService = GetOutstanding(service);
  if (ofService == 0) return 1;  // its own slot
  if (GetExtras() >= m_shared) return 0;
  const int window = GetWindow(service);
  if (ofService - 1 < window) return 1;
  return window == 0 && !m_probeOut ? 1 : 0;
}

void CInternalBound::Pushed(const void* request, const std::string& service, uint64_t now) {
  if (m_out.count(request) != 0) return;
  MarkOverdue(now);
  const int ofService = GetOutstanding(service);
  // Beyond its own slot and its window: only the probe lets such a request go.
  const bool probe = m_bounded && ofService > 0 && ofService - 1 >= GetWindow(service);
  m_out[request] = Request{service, now, false, probe};
  if (probe) m_probeOut = true;
}

void CInternalBound::Answered(const void* request, uint64_t now) {
  auto it = m_out.find(request);
  if (it == m_out.end()) return;
  const std::string service = it->second.service;
  if (it->second.probe) m_probeOut = false;
  m_out.erase(it);
  // Others that have become overdue meanwhile drop the window before this answer
  // counts.
  MarkOverdue(now);
  int& window = m_windows[service];
  if (m_bounded) window = std::min(window + 1, m_shared);
}

std::vector<CInternalBound::Overdue> CInternalBound::GetOverdue(uint64_t now) {
  MarkOverdue(now);
  std::map<std::string, Overdue> overdue;
  for (const auto& out : m_out) {
    const Request& request = out.second;
    auto it = overdue.find(request.service);
    if (it == overdue.end()) it = overdue.emplace(request.service, Overdue{request.service, 0, 0}).first;
    ++it->second.out;
    it->second.oldestAge = std::max(it->second.oldestAge, AgeOf(request, now));
  }
  std::vector<Overdue> result;
  for (const auto& o : overdue) {
    if (o.second.oldestAge >= m_overdueSec) result.push_back(o.second);
  }
  return result;
}
