#include "agent/startup_gate.h"

#include <chrono>

void CStartupGate::Open() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
  }
  m_cond.notify_all();
}

void CStartupGate::Close() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_open = false;
}

bool CStartupGate::IsOpen() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_open;
}

bool CStartupGate::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_open; });
}

CStartupGate& AgentStartupGate() {
  static CStartupGate* gate = new CStartupGate(true);  // never destroyed: threads may wait on it at exit
  return *gate;
}
