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

// A descriptor that becomes readable when the process pid ends; -1 when the
// system has none to give.
int ProcessEndFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The read end of the ready pipe: ready runs once, when the pipe reaches its end
// or the child (endFd) has ended, whichever comes first; a process the child
// left holding the descriptor keeps no one waiting.
struct ReadyWatch {
  int pipeFd = -1;
  int endFd = -1;
  const std::function<void()>* ready = nullptr;
  bool done = false;
  void Done() {
    CloseFd(pipeFd);
    CloseFd(endFd);
    done = true;
    (*ready)();
  }
};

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

// Feeds input to the child and collects its output until both are done, and
// watches the ready pipe, until deadline when it is set (for ready's moment only,
// when ready is). SIGPIPE is blocked on this thread meanwhile: a child that exits
// without reading its input must not end the caller. true when the deadline came
// first (ready has not run then).
bool Pump(int& inFd, const std::string* input, int& outFd, std::string& out, ReadyWatch& watch,
          const Deadline& deadline) {
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

  size_t written = 0;
  bool timedOut = false;
  if (inFd >= 0 && (input == nullptr || input->empty())) CloseFd(inFd);
  while (inFd >= 0 || outFd >= 0 || watch.pipeFd >= 0) {
    // The limit holds until ready has run, or throughout without ready.
    const bool bounded = watch.ready == nullptr || !watch.done;
    const int waitMs = bounded ? deadline.PollMs() : -1;
    if (waitMs == 0) {
      timedOut = true;
      break;
    }
    struct pollfd fds[4];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, readyIdx = -1, endIdx = -1;
    if (inFd >= 0) {
      fds[n] = {inFd, POLLOUT, 0};
      inIdx = static_cast<int>(n++);
    }
    if (outFd >= 0) {
      fds[n] = {outFd, POLLIN, 0};
      outIdx = static_cast<int>(n++);
    }
    if (watch.pipeFd >= 0) {
      fds[n] = {watch.pipeFd, POLLIN, 0};
      readyIdx = static_cast<int>(n++);
    }
    if (watch.endFd >= 0) {
      fds[n] = {watch.endFd, POLLIN, 0};
      endIdx = static_cast<int>(n++);
    }
    int rc = ::poll(fds, n, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;  // the deadline: checked above
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(inFd, input->data() + written, input->size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) CloseFd(inFd);
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      char buf[16384];
      ssize_t r = ::read(outFd, buf, sizeof(buf));
      if (r > 0) {
        if (out.size() < kMaxOutputBytes) out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(outFd);
      }
    }
    if (readyIdx >= 0 && fds[readyIdx].revents != 0) {
      char buf[64];  // anything written to it is no signal
      ssize_t r = ::read(watch.pipeFd, buf, sizeof(buf));
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) watch.Done();
    } else if (endIdx >= 0 && fds[endIdx].revents != 0) {
      watch.Done();
    }
  }
  CloseFd(inFd);
  CloseFd(outFd);
  // poll failed: the child is no longer watched.
  if (!timedOut && watch.pipeFd >= 0) watch.Done();

  if (!wasPending) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  return timedOut;
}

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

}  // namespace

int CSystemExec::Exec(const std::vector<std::string>& argv, const ExecOptions& options) {
  const Clock::time_point start = Clock::now();
  if (argv.empty() || argv[0].empty()) return -1;
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return -1;
  }
  for (const std::string& e : options.env) {
    if (e.find('=') == std::string::npos || e.find('=') == 0 || e.find('\0') != std::string::npos) return -1;
  }

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int readyPipe[2] = {-1, -1};
  const auto closeAll = [&] {
    for (int* fds : {inPipe, outPipe, readyPipe}) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
    }
  };
  if (options.input != nullptr) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return -1;
    // Our end never blocks: a child that stops reading must not stop us reading its output.
    ::fcntl(inPipe[1], F_SETFL, ::fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
  }
  if (options.output != nullptr && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    closeAll();
    return -1;
  }
  if (options.ready) {
    if (::pipe2(readyPipe, O_CLOEXEC) != 0) {
      closeAll();
      return -1;
    }
    // A write end that is kReadyFd already would keep its close-on-exec flag
    // through the dup2 onto itself: it moves first.
    if (readyPipe[1] == kReadyFd) {
      const int moved = ::fcntl(readyPipe[1], F_DUPFD_CLOEXEC, kReadyFd + 1);
      CloseFd(readyPipe[1]);
      readyPipe[1] = moved;
      if (moved < 0) {
        closeAll();
        return -1;
      }
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inPipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (outPipe[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  } else if (options.discardStdout) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.stderrToOutput && outPipe[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
  } else if (options.discardStderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (readyPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, readyPipe[1], kReadyFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, readyPipe[1] >= 0 ? kReadyFd + 1 : STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = ChildEnvironment(options.env);
  std::vector<char*> envp;
  for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = (argv[0].find('/') == std::string::npos)
               ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
               : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  CloseFd(readyPipe[1]);  // the child's copy is the one that counts
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Start process %s failed, errno %d.", argv[0].c_str(), rc);
    closeAll();
    return -1;
  }

  ReadyWatch watch;
  if (readyPipe[0] >= 0) {
    watch.pipeFd = readyPipe[0];
    watch.endFd = ProcessEndFd(pid);
    watch.ready = &options.ready;
  }
  Deadline deadline;
  if (options.timeout.count() > 0) {
    deadline.set = true;
    deadline.at = start + options.timeout;
  }
  std::string out;
  bool timedOut = Pump(inPipe[1], options.input, outPipe[0], out, watch, deadline);

  int status = 0;
  pid_t w = -1;
  bool waited = false;
  if (!timedOut && deadline.set && watch.ready == nullptr) {
    // Its pipes are done; its end is bounded too.
    w = ReapBy(pid, status, deadline.at);
    timedOut = w == 0;
    waited = true;
  }
  if (timedOut) {
    EndChild(pid);
    if (watch.pipeFd >= 0) watch.Done();
    COMMLOG(LOG_ERROR, "Process %s did not %s within %lld ms: ended.", argv[0].c_str(),
            options.ready ? "say it was ready" : "finish", static_cast<long long>(options.timeout.count()));
    if (options.output != nullptr) SplitLines(out, *options.output);
    return kExecTimedOut;
  }
  if (!waited) w = Reap(pid, status);
  if (options.output != nullptr && SplitLines(out, *options.output) != 0) {
    COMMLOG(LOG_ERROR, "Output of %s has more than %zu lines, refused.", argv[0].c_str(), kMaxLineFileLines);
    return -1;
  }
  if (w < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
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
