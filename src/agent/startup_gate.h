// Start-up gate: requests that arrive while the agent is still starting wait here
// until every start-up step has succeeded, so that none is served before the
// security library and the freeze supervision are ready.
#ifndef AGENT_STARTUP_GATE_H_
#define AGENT_STARTUP_GATE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CStartupGate {
 public:
  // Lets every waiting and later caller through.
  void Open();
  bool IsOpen();
  // true once open; false when ms passed first.
  bool Wait(uint32_t ms);

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_open = false;
};

// The process's gate; main opens it when start-up has finished.
CStartupGate& AgentStartupGate();

#endif  // AGENT_STARTUP_GATE_H_
