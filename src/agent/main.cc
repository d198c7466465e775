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
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include "crypto_thread.h"

namespace {

const uint32_t kServiceWaitHintMs = 60000;
const uint32_t kExitPollMs = 1000;
// What the service control dispatcher reports when the process was not started by
// a service manager.
const int kErrorNoServiceManager = 1063;
const uint32_t kServiceMainStackSize = 0x80000;

// Set by the service main on its thread, read by the stop control on the main thread.
std::atomic<service_status_handle_t> g_serviceStatusHandle{nullptr};

// The stop control arrives as SIGTERM. It is blocked in every thread but the main
// thread's service loop; its handler only writes one byte into a pipe, which the
// loop reads to handle the control on its own thread. (No SA_RESTART: the read
// must return for the handler to run under sanitizers that defer signals.)
int g_controlPipe[2] = {-1, -1};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char control = static_cast<unsigned char>(SERVICE_CONTROL_STOP);
  (void)sig;
  ssize_t n = ::write(g_controlPipe[1], &control, 1);
  (void)n;
  errno = saved;
}

// Makes SIGTERM the stop control. 0 or -1.
int InstallStopControl() {
  if (::pipe2(g_controlPipe, O_CLOEXEC) != 0) return -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  // Threads started from here on inherit the blocked signal.
  sigset_t set = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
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
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  while (GetAgentExitFlag() == 0) {
    unsigned char control = 0;
    ssize_t n = ::read(g_controlPipe[0], &control, 1);
    if (n == 1) {
      AgentServiceHandler(control, 0, nullptr, nullptr);
    } else if (n == 0 || (n < 0 && errno != EINTR)) {
      COMMLOG(LOG_ERROR, "Read service control failed, errno %d.", errno);
      return -1;
    }
  }
  CMpThread::WaitForEnd(&serviceMain);
  return 0;
}

void AgentServiceMain(unsigned long argc, char** argv) {
  (void)argc;
  (void)argv;
  LOGGUARD();
  // systemd needs no handler registration: SIGTERM is the stop control.
  g_serviceStatusHandle.store(nullptr);
  if (CWinServiceHanlder::UpdateServiceStatus(g_serviceStatusHandle.load(), SERVICE_RUNNING, kServiceWaitHintMs) !=
      0) {
    COMMLOG(LOG_ERROR, "Report service running failed.");
  }
}

unsigned long AgentServiceHandler(unsigned long control, unsigned long eventType, void* eventData, void* context) {
  (void)eventType;
  (void)eventData;
  (void)context;
  LOGGUARD();
  if (control == SERVICE_CONTROL_STOP) {
    CWinServiceHanlder::UpdateServiceStatus(g_serviceStatusHandle.load(), SERVICE_STOPPED, kServiceWaitHintMs);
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
  if (serviceMode && InstallStopControl() != 0) return -1;

  // Requests accepted while start-up runs wait until it has succeeded.
  AgentStartupGate().Close();
  int ret = AgentInit(argv[0], *pool);
  if (ret != 0) _exit(ret);
  // The crypto set-up of the main thread; start-up goes on whatever it answers.
  (void)CorvGuard::CryptoThreadSetup();
  if (!serviceMode) {
    // The FastCGI library catches SIGTERM for its own shutdown, which the agent does
    // not use; a console agent ends on SIGTERM as any console program does.
    signal(SIGTERM, SIG_DFL);
  }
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
