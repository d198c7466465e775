// corvagent: process entry, start-up chain and life as a service.
//
// No argument: console mode, runs until ended from outside. "-s" (exactly, as
// first argument; further ones are ignored): a systemd service of Type=notify,
// which reports READY=1 after start-up and takes SIGTERM as its stop control. Any
// other first argument ends the process with -1 at once. In both modes SIGTERM
// ends the process at any moment of start-up, and a failed start-up shows its
// error lines on standard error as well as in the log.
//
// Once start-up has begun, every way out ends the process with _exit: the intake,
// dispatcher and worker threads are never stopped or waited for, and the objects
// they use are never torn down under them. The freeze monitor is the exception on
// the two ways a stop is asked (SIGTERM in console mode, the stop control in
// service mode): it is stopped first and finishes the visit it is in, so that no
// alarm record or row change of it is cut off halfway.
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
#include "agent/agent_thread.h"
#include "agent/communication.h"
#include "agent/ftexceptionhandle.h"
#include "agent/startup_gate.h"
#include "agent/task_pool.h"
#include "corvbase/common.h"
#include "corvbase/logger.h"
#include "corvbase/mp_thread.h"
#include "corvbase/mp_time.h"
#include "corvbase/service_status.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/crypto_thread.h"
#include "include/corv_general.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

const uint32_t kServiceWaitHintMs = 60000;
const uint32_t kExitPollMs = 1000;
// What the service control dispatcher reports when the process was not started by
// a service manager.
const int kErrorNoServiceManager = 1063;
// Logged on both ways a stop is asked (SIGTERM in console mode, the stop control in service mode).
const char kStopLine[] = "Stop signal received, the agent ends.";

// Frees the answer of a call that returned after the task pool stopped: the
// freeze monitor's own pairs as the monitor frees them (the request's parameters
// wiped), a client's by deleting both messages.
void ReleaseLateAnswer(MsgPair& pair) {
  if (pair.pRspMsg != nullptr && pair.pRspMsg->m_internal == 1) {
    FTExceptionHandle::FreeInternalPair(pair);
    return;
  }
  delete pair.pReqMsg;
  delete pair.pRspMsg;
  pair.pReqMsg = nullptr;
  pair.pRspMsg = nullptr;
}

// Set by the service main on its thread, read by the stop control on the main thread.
std::atomic<service_status_handle_t> g_serviceStatusHandle{nullptr};

// SIGTERM is blocked in every thread from the first moment of main on (threads
// inherit the mask of the thread that starts them) and taken by one thread of its
// own with sigwait. So no handler ever sees it, the FastCGI library's included,
// which would catch it for a shutdown of its own and leave the agent running.
// Until the service loop takes over, SIGTERM ends the process as its default
// action does, at whatever point start-up is. In service mode, once start-up has
// succeeded, it is the stop control: one byte into a pipe, which the main thread's
// service loop reads and handles on its own thread.
int g_controlPipe[2] = {-1, -1};
std::atomic<bool> g_stopGoesToServiceLoop{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// The disposition SIGTERM keeps while the agent runs: a handler that is never
// called (the signal is blocked everywhere and taken by sigwait). It is there
// because the FastCGI library installs a handler of its own when it finds the
// default action, which would turn a SIGTERM raised to end the process into a
// flag the library sets and the process lives on.
void StopSignalPlaceholder(int) {}

// Ends the process as SIGTERM's default action does (killed by the signal). The
// FastCGI library may be setting itself up on another thread at this moment and
// install its handler after the default action was put back: the signal then
// reaches that handler, returns, and is raised again; the library installs its
// handler only once.
[[noreturn]] void EndByStopSignal() {
  sigset_t set = StopSignals();
  for (int attempt = 0; attempt < 3; ++attempt) {
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTERM);
  }
  _exit(128 + SIGTERM);  // not reached: the signal ends the process
}

uint32_t StopSignalThread(void* arg) {
  (void)arg;
  sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_stopGoesToServiceLoop.load()) {
      unsigned char control = static_cast<unsigned char>(SERVICE_CONTROL_STOP);
      ssize_t n;
      do {
        n = ::write(g_controlPipe[1], &control, 1);
      } while (n < 0 && errno == EINTR);
      continue;
    }
    COMMLOG(LOG_INFO, "%s", kStopLine);
    g_ftExceptionHandle.StopMonitorThread();
    EndByStopSignal();
  }
  return 0;
}

// Blocks SIGTERM for every thread to come and starts the thread that takes it.
// 0 or -1 (SIGTERM is then left as it was).
int InstallStopControl() {
  if (::pipe2(g_controlPipe, O_CLOEXEC) != 0) return -1;
  // Whatever the parent left (an ignored SIGTERM would never reach sigwait): a
  // handler of our own, so that no library installs one (see StopSignalPlaceholder).
  signal(SIGTERM, &StopSignalPlaceholder);
  sigset_t set = StopSignals();
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return -1;
  thread_id_t stopThread = {};
  if (CMpThread::Create(&stopThread, &StopSignalThread, nullptr, kAgentThreadStackSize / 2) != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return -1;
  }
  return 0;
}

// Standard input, output and error opened on /dev/null where the parent closed
// them, so that no file the agent opens takes their numbers (start-up errors
// are written to standard error).
void OpenStandardFiles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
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
  // Internal requests of the freeze monitor are bounded by the workers they share.
  g_ftExceptionHandle.SetWorkerCount(pool.GetWorkerCount());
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
  int ret = CMpThread::Create(&serviceMain, &ServiceMainThread, nullptr, kAgentThreadStackSize);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "StartServiceCtrlDispatcher failed, errorno[%d].", ret);
    return -1;
  }
  // Block here, as the dispatcher does, until the stop control has been handled.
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
    COMMLOG(LOG_INFO, "%s", kStopLine);
    g_ftExceptionHandle.StopMonitorThread();
    CWinServiceHanlder::UpdateServiceStatus(g_serviceStatusHandle.load(), SERVICE_STOPPED, kServiceWaitHintMs);
    GetAgentExitFlag() = 1;
  }
  return 0;
}

int main(int argc, char* argv[]) {
  // Lives as long as the process: the threads that use it are never stopped.
  static TaskPool* pool = new TaskPool(nullptr, nullptr, &ReleaseLateAnswer);

  bool serviceMode = false;
  if (argc > 1) {
    if (std::strcmp(argv[1], "-s") != 0) return -1;
    serviceMode = true;
  }

  OpenStandardFiles();
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit must fail the write (the log reports it), not end the agent.
  signal(SIGXFSZ, SIG_IGN);
  if (InstallStopControl() != 0) {
    std::fprintf(stderr, "corvagent: cannot set up the stop signal: %s.\n", std::strerror(errno));
    return -1;
  }

  // Requests accepted while start-up runs wait until it has succeeded. Error lines
  // of start-up are kept, to be shown on standard error when it fails.
  AgentStartupGate().Close();
  CLogger::GetInstance().BeginStartupReport();
  int ret = AgentInit(argv[0], *pool);
  if (ret != 0) {
    CLogger::GetInstance().EndStartupReport(true);
    std::string log = CLogger::GetInstance().GetLogFilePath();
    std::fprintf(stderr, "corvagent: start-up failed, exit code %d%s%s.\n", ret & 0xFF,
                 log.empty() ? "" : "; the log is ", log.c_str());
    std::fflush(stderr);
    _exit(ret);
  }
  CLogger::GetInstance().EndStartupReport(false);
  // The crypto set-up of the main thread; start-up goes on whatever it answers.
  (void)CorvGuard::CryptoThreadSetup();
  AgentStartupGate().Open();
  // From here on a SIGTERM in service mode is the service's stop control (a byte in
  // the control pipe waits there until the service loop reads it). Set before the
  // line that says the agent has started: a stop asked after that line is never
  // taken for a stop during start-up.
  if (serviceMode) g_stopGoesToServiceLoop.store(true);
  COMMLOG(LOG_INFO, "The agent has started in %s mode.", serviceMode ? "service" : "console");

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
