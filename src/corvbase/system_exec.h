// Child processes, always started from an argument vector without a shell: every
// element reaches the child as one argument, byte for byte (";", blanks and quotes
// included). argv[0] is the program: a path, or a name looked up in PATH when it
// holds no "/".
//
// Results: the child's exit code (0..255); 128 + the signal number when a signal
// ended it; -1 when it could not be started (nothing to run, program missing,
// no pipe, or an argument holding a NUL byte), and when its output was asked for
// as lines and held more than kMaxLineFileLines of them (file_lines.h; output
// stays empty); kExecTimedOut when ExecOptions::timeout ended it.
//
// The child gets no descriptor of the caller but standard input, output and error
// (and kReadyFd when ExecOptions::ready asks for it) and runs with default signal
// dispositions and an empty signal mask.
//
// Ownership: Exec owns every descriptor it opens for a child and has closed each
// by the time it returns, whichever way; a child it started has been reaped by
// then (also one that its time limit ended).
#ifndef CORVBASE_SYSTEM_EXEC_H_
#define CORVBASE_SYSTEM_EXEC_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The child's descriptor of ExecOptions::ready.
constexpr int kReadyFd = 3;
// The result of a child that ExecOptions::timeout ended.
constexpr int kExecTimedOut = -2;
// How long a child that its timeout ended with SIGTERM has to end before SIGKILL.
constexpr std::chrono::milliseconds kExecEndGrace{2000};

// How one child runs (CSystemExec::Exec).
struct ExecOptions {
  // Written to the child's standard input, which is then closed; when null the
  // child reads /dev/null.
  const std::string* input = nullptr;
  // The child's standard output, line by line without line ends; when null the
  // output goes where discardStdout says.
  std::vector<std::string>* output = nullptr;
  bool discardStdout = false;  // /dev/null instead of the caller's standard output
  bool discardStderr = false;  // /dev/null instead of the caller's standard error
  // The child's error output joins output (when output is set), so that what a
  // tool says on failure reaches the caller; lines keep the order written.
  bool stderrToOutput = false;
  // "NAME=value" entries added to the caller's environment (replacing a NAME it has).
  std::vector<std::string> env;
  // When set, the child gets the write end of a pipe as descriptor kReadyFd, and
  // ready runs once, on the caller's thread, as soon as the child has closed it
  // (with every process it handed it on to) or has ended, whichever comes first;
  // Exec then goes on waiting for the child. So a child that lives on says that the
  // part its caller waits for is done. Not run when the child cannot be started.
  std::function<void()> ready;
  // When above zero, the longest the caller waits, by the monotonic clock from the
  // start: for the child's end, or, when ready is set, for ready's moment (after
  // it, the child may run on without a bound). When it is up the caller stops
  // feeding and reading the child (output keeps what came) and ends it: SIGTERM,
  // then SIGKILL when it has not ended kExecEndGrace later. Once it is reaped,
  // ready runs if it has not, and Exec returns kExecTimedOut. Processes the child
  // started get no signal from here.
  std::chrono::milliseconds timeout{0};
};

class CSystemExec {
 public:
  // Runs the command and waits for it. flag 1: the child's output and error output
  // are discarded; flag 0: they go to the caller's.
  static int ExecSystemWithoutEcho(const std::vector<std::string>& argv, int flag = 1);
  // Runs the command and collects its standard output as lines (output is emptied
  // first). flag 1: its error output is discarded; flag 0: it goes to the caller's.
  static int ExecSystemWithEcho(const std::vector<std::string>& argv, std::vector<std::string>& output,
                                int flag = 1);
  // Runs the command with input on its standard input (for example a password, which
  // so never stands on a command line).
  static int ExecSystemWithStdWin(const std::vector<std::string>& argv, const std::string& input);
  // The general form.
  static int Exec(const std::vector<std::string>& argv, const ExecOptions& options);
};

#endif  // CORVBASE_SYSTEM_EXEC_H_
