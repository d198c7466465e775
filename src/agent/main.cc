// corvagent: process entry, start-up chain and life as a service.
//
// No argument: console mode, runs until ended from outside. "-s" (exactly, as first
// argument; further ones are ignored): a systemd service of Type=notify, which
// reports READY=1 after start-up and takes SIGTERM as its stop control. Any other
// first argument ends the process with -1 at once.
//
// Once start-up has begun, every way out ends the process with _exit: the intake,
// dispatcher, worker and monitor threads are never stopped or waited for, and the
// objects they use are never torn down under them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/agent_main.h"
#include "agent/communication.h"
#include "agent/ftexceptionhandle.h"
#include "agent/startup_gate.h"
#include "agent/task_pool.h"
#include "corv_general.h"
#include "corvbase/common.h"
#include "corvbase/logger.h"
#include "corvbase/mp_thread.h"
#include "corvbase/mp_time.h"
#include "corvbase/service_status.h"
#include "crypto_facade.h"

namespace {

const uint32_t kServiceWaitHintMs = 60000;
const uint32_t kExitPollMs = 1000;
// What the service control dispatcher reports when the process was not started by
// a service manager.
const int kErrorNoServiceManager = 1063;
const uint32_t kServiceMainStackSize = 0x80000;

service_status_handle_t g_serviceStatusHandle = nullptr;

// The signals that control the service; blocked in every thread and taken by
// RunAgentService alone.
sigset_t ServiceControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

uint32_t ServiceMainThread(void* arg) {
  (void)arg;
  AgentServiceMain(0, nullptr);
  return 0;
}

}  // namespace

int& GetAgentExitFlag() {
  static int flag = 0;  // initialised once, thread-safe
  return flag;
}

int AgentInit(const std::string& programPath, TaskPool& pool) {
  int ret = InitCommonModules(programPath);
  if (ret != 0) return ret;
  ret = g_communication.Init();
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init Communication failed.");
    return ret;
  }
  ret = InitCrypt(1);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init VLT failed.");
    return ret;
  }
  ret = pool.Init();
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init task pool failed.");
    return ret;
  }
  ret = g_ftExceptionHandle.Init();
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init ftexception handle failed.");
    return ret;
  }
  return 0;
}

int RunAgentService() {
  LOGGUARD();
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (notifySocket == nullptr || notifySocket[0] == '\0') {
    COMMLOG(LOG_ERROR, "StartServiceCtrlDispatcher failed, errorno[%d].", kErrorNoServiceManager);
    return -1;
  }
  // The service main runs on a thread of its own, as a service manager starts it.
  thread_id_t serviceMain = {};
  int ret = CMpThread::Create(&serviceMain, &ServiceMainThread, nullptr, kServiceMainStackSize);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "StartServiceCtrlDispatcher failed, errorno[%d].", ret);
    return -1;
  }
  // Block here, as the dispatcher does, until the stop control has been handled.
  sigset_t set = ServiceControlSignals();
  while (GetAgentExitFlag() == 0) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM) AgentServiceHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  }
  CMpThread::WaitForEnd(&serviceMain);
  return 0;
}

void AgentServiceMain(unsigned long argc, char** argv) {
  (void)argc;
  (void)argv;
  LOGGUARD();
  // systemd needs no handler registration: SIGTERM is the stop control.
  g_serviceStatusHandle = nullptr;
  if (CWinServiceHanlder::UpdateServiceStatus(g_serviceStatusHandle, SERVICE_RUNNING, kServiceWaitHintMs) != 0) {
    COMMLOG(LOG_ERROR, "Report service running failed.");
  }
}

unsigned long AgentServiceHandler(unsigned long control, unsigned long eventType, void* eventData, void* context) {
  (void)eventType;
  (void)eventData;
  (void)context;
  LOGGUARD();
  if (control == SERVICE_CONTROL_STOP) {
    CWinServiceHanlder::UpdateServiceStatus(g_serviceStatusHandle, SERVICE_STOPPED, kServiceWaitHintMs);
    GetAgentExitFlag() = 1;
  }
  return 0;
}

int main(int argc, char* argv[]) {
  // Lives as long as the process: the threads that use it are never stopped.
  static TaskPool* pool = new TaskPool();

  bool serviceMode = false;
  if (argc > 1) {
    if (std::strcmp(argv[1], "-s") != 0) return -1;
    serviceMode = true;
  }

  signal(SIGPIPE, SIG_IGN);
  if (serviceMode) {
    // Blocked before any thread starts, so that every thread inherits the mask and
    // only the service loop takes the stop control.
    sigset_t set = ServiceControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // Requests accepted while start-up runs wait until it has succeeded.
  AgentStartupGate().Close();
  int ret = AgentInit(argv[0], *pool);
  if (ret != 0) _exit(ret);
  AgentStartupGate().Open();

  if (serviceMode) {
    ret = RunAgentService();
    if (ret != 0) {
      std::printf("Run agent windows service failed.\n");
      std::fflush(stdout);
      _exit(ret);
    }
  }
  for (;;) {
    if (GetAgentExitFlag() != 0) _exit(0);
    DoSleep(kExitPollMs);
  }
}
