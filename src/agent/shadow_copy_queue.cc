// The shadow-copy worker's waiting calls and their order (see the header).
#include "agent/shadow_copy_queue.h"

#include <algorithm>

namespace {

// Clamped at zero, so a sinceMs later than nowMs gives a wait of 0. Unsigned subtraction would
// otherwise wrap to a huge wait and refuse a freeze at once.
uint64_t Waited(uint64_t nowMs, uint64_t sinceMs) { return nowMs > sinceMs ? nowMs - sinceMs : 0; }

}  // namespace

ShadowCopyLoad CShadowCopyQueue::LoadOf(ShadowCopyKind kind, const std::string& client,
                                        const std::vector<Held>& held) const {
  ShadowCopyLoad load;
  // The monitor's calls are never bounded, so their load stays all zeros.
  if (kind == kSupervisionCall) return load;
  for (const Entry& e : m_waiting) {
    // Only calls of the judged kind count, so freezes that wait or hang take nothing from the
    // thaws' bounds.
    if (e.kind != kind) continue;
    ++load.waiting;
    load.waitingOfClient += e.client == client ? 1 : 0;
  }
  for (const Held& h : held) {
    if (h.kind != kind) continue;
    const bool own = h.client == client;
    if (h.hung) {
      ++load.hung;
      load.hungOfClient += own ? 1 : 0;
    } else {
      ++load.waiting;
      load.waitingOfClient += own ? 1 : 0;
    }
  }
  return load;
}

bool CShadowCopyQueue::Arrive(const Entry& entry, const std::vector<Held>& held, std::string* why) {
  // The load is counted before push_back, so the arriving call is not in it, as OnArrival
  // requires.
  const ShadowCopyLoad load = LoadOf(entry.kind, entry.client, held);
  const CShadowCopyAdmission::Verdict verdict = CShadowCopyAdmission::OnArrival(entry.kind, load);
  if (verdict == CShadowCopyAdmission::kGoes) {
    m_waiting.push_back(entry);
    return true;
  }
  // Passing sinceMs as now gives a wait of 0; arrival verdicts never read the times.
  if (why != nullptr) *why = Why(entry, verdict, load, entry.sinceMs, 0);
  return false;
}

CShadowCopyAdmission::Verdict CShadowCopyQueue::Judge(const Entry& entry, uint64_t nowMs, uint64_t hungMs,
                                                      const std::vector<Held>& held, bool workerHeld) const {
  return CShadowCopyAdmission::WhileWaiting(entry.kind, LoadOf(entry.kind, entry.client, held),
                                            Waited(nowMs, entry.sinceMs), hungMs, workerHeld);
}

std::string CShadowCopyQueue::Why(const Entry& entry, CShadowCopyAdmission::Verdict verdict,
                                  const ShadowCopyLoad& load, uint64_t nowMs, uint64_t hungMs) {
  return CShadowCopyAdmission::Describe(entry.kind, verdict, load, Waited(nowMs, entry.sinceMs), hungMs);
}

bool CShadowCopyQueue::Next(uint64_t nowMs, uint64_t hungMs, const std::vector<Held>& held, Entry* next,
                            std::vector<Refused>* refused) {
  for (;;) {
    // The first waiting call of the best ranked kind.
    auto best = m_waiting.end();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
      // Lower enum value ranks first. The strict comparison keeps the earliest arrival among
      // equals, and a monitor's call ends the scan since nothing outranks it.
      if (best == m_waiting.end() || it->kind < best->kind) best = it;
      if (best->kind == kSupervisionCall) break;
    }
    if (best == m_waiting.end()) return false;
    const Entry entry = *best;
    m_waiting.erase(best);
    // Judged out of the queue: it no longer counts as one of those waiting.
    const CShadowCopyAdmission::Verdict verdict = Judge(entry, nowMs, hungMs, held, false);
    if (verdict == CShadowCopyAdmission::kGoes) {
      *next = entry;
      return true;
    }
    // A refused call is already erased, so the loop goes on to the next best-ranked call until one
    // goes or the queue is empty.
    refused->push_back(Refused{entry, Why(entry, verdict, LoadOf(entry.kind, entry.client, held), nowMs, hungMs)});
  }
}

std::vector<CShadowCopyQueue::Refused> CShadowCopyQueue::TakeRefusals(uint64_t nowMs, uint64_t hungMs,
                                                                      const std::vector<Held>& held,
                                                                      bool workerHeld) {
  std::vector<Refused> refused;
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    const CShadowCopyAdmission::Verdict verdict = Judge(*it, nowMs, hungMs, held, workerHeld);
    if (verdict == CShadowCopyAdmission::kGoes) {
      ++it;
      continue;
    }
    refused.push_back(Refused{*it, Why(*it, verdict, LoadOf(it->kind, it->client, held), nowMs, hungMs)});
    // erase returns the iterator to the following entry, so the scan continues without skipping or
    // revisiting one.
    it = m_waiting.erase(it);
  }
  return refused;
}

bool CShadowCopyQueue::Remove(const void* id) {
  // Ids are compared as pointers, not by what they point to, and only the first match leaves.
  auto it = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Entry& e) { return e.id == id; });
  if (it == m_waiting.end()) return false;
  m_waiting.erase(it);
  return true;
}

bool CShadowCopyQueue::Contains(const void* id) const {
  return std::any_of(m_waiting.begin(), m_waiting.end(), [id](const Entry& e) { return e.id == id; });
}
