#include "corvbase/system_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "corvbase/file_lines.h"
#include "corvbase/logger.h"

extern char** environ;

namespace {

// Output kept per child; more is read and dropped so the child never blocks.
const size_t kMaxOutputBytes = 16u * 1024 * 1024;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pipe whose both ends are closed on exec. 0, or -1 with nothing opened.
int OpenPipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  readEnd = fds[0];
  writeEnd = fds[1];
  return 0;
}

// Whether the command can reach a child: a program, no NUL byte in an argument,
// and extra environment entries of the form NAME=value.
bool ValidCommand(const std::vector<std::string>& argv, const ExecOptions& options) {
  if (argv.empty() || argv[0].empty()) return false;
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return false;
  }
  for (const std::string& e : options.env) {
    if (e.find('=') == std::string::npos || e.find('=') == 0 || e.find('\0') != std::string::npos) return false;
  }
  return true;
}

// The environment of the child: the caller's, with the extra entries put in.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string::size_type eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& x : extra) env.push_back(x);
  return env;
}

// The NULL-terminated vector of C strings that posix_spawn takes; valid while
// strings is.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Puts fd into fds (when open) to wait for events; its index, or -1.
int PollEntry(struct pollfd* fds, nfds_t& n, int fd, short events) {
  if (fd < 0) return -1;
  fds[n] = {fd, events, 0};
  return static_cast<int>(n++);
}

// A descriptor that becomes readable when the process pid ends; -1 when the
// system has none to give.
int ProcessEndFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

using Clock = std::chrono::steady_clock;

// The child's time limit (ExecOptions::timeout): none, or a moment of Clock.
struct Deadline {
  bool set = false;
  Clock::time_point at;
  // Milliseconds left for poll: -1 without a limit, 0 once it is up.
  int PollMs() const {
    if (!set) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
  }
};

// Reaps pid (waits for its end), resumed after a signal. waitpid's result.
pid_t Reap(pid_t pid, int& status) {
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  return w;
}

// Reaps pid if it ends before until. pid when it was reaped (status set); 0 when
// it still runs then; -1 when it cannot be waited for (not, or no longer, a child).
pid_t ReapBy(pid_t pid, int& status, Clock::time_point until) {
  Deadline deadline;
  deadline.set = true;
  deadline.at = until;
  const int endFd = ProcessEndFd(pid);
  pid_t w = 0;
  for (;;) {
    w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w != 0) break;
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) break;
    if (endFd >= 0) {
      struct pollfd p = {endFd, POLLIN, 0};
      ::poll(&p, 1, waitMs);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(waitMs, 10) * 1000));
    }
  }
  if (endFd >= 0) ::close(endFd);
  return w;
}

// Ends pid, whose time is up: SIGTERM, then SIGKILL after kExecEndGrace; reaped.
// A pid that is no longer a child to wait for gets no further signal.
void EndChild(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (ReapBy(pid, status, Clock::now() + kExecEndGrace) != 0) return;
  ::kill(pid, SIGKILL);
  Reap(pid, status);
}

// The result of a reaped child (see the header); -1 when it could not be reaped.
int ExitResult(pid_t reaped, int status) {
  if (reaped < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// SIGPIPE blocked on this thread for the life of the object: a child that exits
// without reading its input must not end the caller. A SIGPIPE that became
// pending meanwhile (and was not before) is taken away before the old mask returns.
class CSigpipeBlock {
 public:
  CSigpipeBlock() {
    sigemptyset(&m_pipeSet);
    sigaddset(&m_pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipeSet, &m_oldSet);
  }
  ~CSigpipeBlock() {
    if (!m_wasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero = {0, 0};
        sigtimedwait(&m_pipeSet, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_oldSet, nullptr);
  }
  CSigpipeBlock(const CSigpipeBlock&) = delete;
  CSigpipeBlock& operator=(const CSigpipeBlock&) = delete;

 private:
  sigset_t m_pipeSet;
  sigset_t m_oldSet;
  bool m_wasPending = false;
};

// One child of Exec, run in steps: OpenPipes, Spawn, Pump, then Wait, or End when
// its time is up.
//
// Ownership: the object owns every descriptor it opens, as a file object owns its
// file, and closes each once its part is done; the destructor closes whatever it
// still holds, so no way out of Exec leaks one. Until Spawn, both ends of each
// pipe; from then on only the caller's ends (the child's are closed there, its
// copies being the ones that count): the write end of the child's standard input,
// the read ends of its standard output and of the ready pipe, and the descriptor
// of the process's end. The process is not owned: a started child is reaped by
// Wait or End before the object goes, never by the destructor, which must not wait.
//
// ExecOptions::ready runs at most once: when the ready pipe reaches its end or the
// child has ended, whichever comes first (a process the child left holding the
// descriptor keeps no one waiting); or when End has reaped it.
class CExecChild {
 public:
  CExecChild(const std::vector<std::string>& argv, const ExecOptions& options) : m_argv(argv), m_options(options) {}
  ~CExecChild() {
    for (int* fd : {&m_in, &m_out, &m_ready, &m_endFd, &m_childIn, &m_childOut, &m_childReady}) CloseFd(*fd);
  }
  CExecChild(const CExecChild&) = delete;
  CExecChild& operator=(const CExecChild&) = delete;

  // The pipes the options ask for. 0 or -1.
  int OpenPipes();
  // Starts the child on them. 0, or -1 (logged) when it could not be started.
  int Spawn();
  // Feeds the input to the child and collects its output into out until both are
  // done, and watches the ready pipe, until deadline when it is set (for ready's
  // moment only, when ready is). true when the deadline came first (ready has not
  // run then).
  bool Pump(const Deadline& deadline, std::string& out);
  // Reaps the child, by deadline when it is set. waitpid's result (ReapBy's: 0
  // when the deadline came first).
  pid_t Wait(const Deadline& deadline, int& status) {
    return deadline.set ? ReapBy(m_pid, status, deadline.at) : Reap(m_pid, status);
  }
  // Ends the child, whose time is up (EndChild), then runs ready if it has not.
  void End() {
    EndChild(m_pid);
    if (m_ready >= 0) ReadyNow();
  }

 private:
  void AddFileActions(posix_spawn_file_actions_t& actions) const;
  // One turn of Pump: waits up to waitMs, then takes a step on each descriptor
  // that has something. 0, or -1 when poll failed.
  int PollOnce(int waitMs, std::string& out);
  void FeedInput();
  void ReadOutput(std::string& out);
  void ReadReadyPipe();
  // Ready's moment: the watch ends and ready runs.
  void ReadyNow();

  const std::vector<std::string>& m_argv;
  const ExecOptions& m_options;
  pid_t m_pid = -1;
  int m_in = -1;     // the child's standard input, our end; non-blocking
  int m_out = -1;    // the child's standard output, our end
  int m_ready = -1;  // the ready pipe, our end
  int m_endFd = -1;  // readable once the child has ended; only while m_ready is open
  int m_childIn = -1;
  int m_childOut = -1;
  int m_childReady = -1;
  size_t m_written = 0;  // of the input
  bool m_readyDone = false;
};

int CExecChild::OpenPipes() {
  if (m_options.input != nullptr) {
    if (OpenPipe(m_childIn, m_in) != 0) return -1;
    // Our end never blocks: a child that stops reading must not stop us reading its output.
    ::fcntl(m_in, F_SETFL, ::fcntl(m_in, F_GETFL) | O_NONBLOCK);
  }
  if (m_options.output != nullptr && OpenPipe(m_out, m_childOut) != 0) return -1;
  if (m_options.ready) {
    if (OpenPipe(m_ready, m_childReady) != 0) return -1;
    // A write end that is kReadyFd already would keep its close-on-exec flag
    // through the dup2 onto itself: it moves first.
    if (m_childReady == kReadyFd) {
      const int moved = ::fcntl(m_childReady, F_DUPFD_CLOEXEC, kReadyFd + 1);
      CloseFd(m_childReady);
      m_childReady = moved;
      if (moved < 0) return -1;
    }
  }
  return 0;
}

void CExecChild::AddFileActions(posix_spawn_file_actions_t& actions) const {
  if (m_childIn >= 0) {
    posix_spawn_file_actions_adddup2(&actions, m_childIn, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (m_childOut >= 0) {
    posix_spawn_file_actions_adddup2(&actions, m_childOut, STDOUT_FILENO);
  } else if (m_options.discardStdout) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (m_options.stderrToOutput && m_childOut >= 0) {
    posix_spawn_file_actions_adddup2(&actions, m_childOut, STDERR_FILENO);
  } else if (m_options.discardStderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (m_childReady >= 0) posix_spawn_file_actions_adddup2(&actions, m_childReady, kReadyFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, m_childReady >= 0 ? kReadyFd + 1 : STDERR_FILENO + 1);
}

int CExecChild::Spawn() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  AddFileActions(actions);
  // Default dispositions and an empty mask, whatever the caller's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args = CStrings(m_argv);
  const std::vector<std::string> envStrings = ChildEnvironment(m_options.env);
  std::vector<char*> envp = CStrings(envStrings);
  pid_t pid = -1;
  const int rc = (m_argv[0].find('/') == std::string::npos)
                     ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                     : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's copies are the ones that count.
  for (int* fd : {&m_childIn, &m_childOut, &m_childReady}) CloseFd(*fd);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Start process %s failed, errno %d.", m_argv[0].c_str(), rc);
    return -1;
  }
  m_pid = pid;
  if (m_ready >= 0) m_endFd = ProcessEndFd(m_pid);
  return 0;
}

bool CExecChild::Pump(const Deadline& deadline, std::string& out) {
  CSigpipeBlock sigpipeBlocked;
  bool timedOut = false;
  if (m_in >= 0 && (m_options.input == nullptr || m_options.input->empty())) CloseFd(m_in);
  while (m_in >= 0 || m_out >= 0 || m_ready >= 0) {
    // The limit holds until ready has run, or throughout without ready.
    const bool bounded = !m_options.ready || !m_readyDone;
    const int waitMs = bounded ? deadline.PollMs() : -1;
    if (waitMs == 0) {
      timedOut = true;
      break;
    }
    if (PollOnce(waitMs, out) != 0) break;
  }
  CloseFd(m_in);
  CloseFd(m_out);
  // poll failed: the child is no longer watched.
  if (!timedOut && m_ready >= 0) ReadyNow();
  return timedOut;
}

int CExecChild::PollOnce(int waitMs, std::string& out) {
  struct pollfd fds[4];
  nfds_t n = 0;
  const int inIdx = PollEntry(fds, n, m_in, POLLOUT);
  const int outIdx = PollEntry(fds, n, m_out, POLLIN);
  const int readyIdx = PollEntry(fds, n, m_ready, POLLIN);
  const int endIdx = PollEntry(fds, n, m_endFd, POLLIN);
  const int rc = ::poll(fds, n, waitMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;  // the deadline: Pump checks it
  if (inIdx >= 0 && fds[inIdx].revents != 0) FeedInput();
  if (outIdx >= 0 && fds[outIdx].revents != 0) ReadOutput(out);
  if (readyIdx >= 0 && fds[readyIdx].revents != 0) {
    ReadReadyPipe();
  } else if (endIdx >= 0 && fds[endIdx].revents != 0) {
    ReadyNow();
  }
  return 0;
}

void CExecChild::FeedInput() {
  const std::string& input = *m_options.input;
  const ssize_t w = ::write(m_in, input.data() + m_written, input.size() - m_written);
  if (w > 0) m_written += static_cast<size_t>(w);
  if ((w < 0 && errno != EINTR && errno != EAGAIN) || m_written == input.size()) CloseFd(m_in);
}

void CExecChild::ReadOutput(std::string& out) {
  char buf[16384];
  const ssize_t r = ::read(m_out, buf, sizeof(buf));
  if (r > 0) {
    if (out.size() < kMaxOutputBytes) out.append(buf, static_cast<size_t>(r));
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    CloseFd(m_out);
  }
}

void CExecChild::ReadReadyPipe() {
  char buf[64];  // anything written to it is no signal
  const ssize_t r = ::read(m_ready, buf, sizeof(buf));
  if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) ReadyNow();
}

void CExecChild::ReadyNow() {
  CloseFd(m_ready);
  CloseFd(m_endFd);
  m_readyDone = true;
  m_options.ready();
}

}  // namespace

int CSystemExec::Exec(const std::vector<std::string>& argv, const ExecOptions& options) {
  const Clock::time_point start = Clock::now();
  if (!ValidCommand(argv, options)) return -1;
  CExecChild child(argv, options);
  if (child.OpenPipes() != 0 || child.Spawn() != 0) return -1;

  Deadline deadline;
  if (options.timeout.count() > 0) {
    deadline.set = true;
    deadline.at = start + options.timeout;
  }
  std::string out;
  bool timedOut = child.Pump(deadline, out);
  int status = 0;
  pid_t reaped = -1;
  if (!timedOut) {
    // Its pipes are done; its end is bounded too, unless ready has had its moment.
    reaped = child.Wait(options.ready ? Deadline() : deadline, status);
    timedOut = reaped == 0;
  }
  if (timedOut) {
    child.End();
    COMMLOG(LOG_ERROR, "Process %s did not %s within %lld ms: ended.", argv[0].c_str(),
            options.ready ? "say it was ready" : "finish", static_cast<long long>(options.timeout.count()));
    if (options.output != nullptr) SplitLines(out, *options.output);
    return kExecTimedOut;
  }
  if (options.output != nullptr && SplitLines(out, *options.output) != 0) {
    COMMLOG(LOG_ERROR, "Output of %s has more than %zu lines, refused.", argv[0].c_str(), kMaxLineFileLines);
    return -1;
  }
  return ExitResult(reaped, status);
}

int CSystemExec::ExecSystemWithoutEcho(const std::vector<std::string>& argv, int flag) {
  ExecOptions options;
  options.discardStdout = flag != 0;
  options.discardStderr = flag != 0;
  return Exec(argv, options);
}

int CSystemExec::ExecSystemWithEcho(const std::vector<std::string>& argv, std::vector<std::string>& output, int flag) {
  output.clear();
  ExecOptions options;
  options.output = &output;
  options.discardStderr = flag != 0;
  return Exec(argv, options);
}

int CSystemExec::ExecSystemWithStdWin(const std::vector<std::string>& argv, const std::string& input) {
  ExecOptions options;
  options.input = &input;
  return Exec(argv, options);
}
