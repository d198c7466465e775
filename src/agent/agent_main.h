// Entry points of the agent process (main.cc).
#ifndef AGENT_AGENT_MAIN_H_
#define AGENT_AGENT_MAIN_H_

#include <string>

class TaskPool;

// The stop control of the service.
const unsigned long SERVICE_CONTROL_STOP = 1;

// Runs the start-up chain in order, stopping at the first failure: common modules,
// intake, security library, task pool, freeze supervision. 0, or that step's code.
int AgentInit(const std::string& programPath, TaskPool& pool);
// Service mode: reports readiness and blocks until the stop control was handled.
// 0, or -1 when there is no service manager.
int RunAgentService();
void AgentServiceMain(unsigned long argc, char** argv);
unsigned long AgentServiceHandler(unsigned long control, unsigned long eventType, void* eventData, void* context);
// The process's exit flag: set by the stop control, polled by main.
int& GetAgentExitFlag();

#endif  // AGENT_AGENT_MAIN_H_
