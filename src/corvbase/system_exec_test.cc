#include "corvbase/system_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/test_util.h"

namespace {

TEST(SystemExecTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "a;b", "two words", "\"double\"", "'single'", "$HOME", "`id`", "$(id)", "*", "back\\slash", "", "a|b&c>d<e",
      "-n",  "\xC3\xA9t\xC3\xA9",
  };
  std::vector<std::string> argv = {"printf", "%s\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> out;
  ASSERT_EQ(0, CSystemExec::ExecSystemWithEcho(argv, out, 1));
  EXPECT_EQ(args, out);
}

TEST(SystemExecTest, ExitCodes) {
  const struct {
    const char* what;
    std::vector<std::string> argv;
    int rc;
  } cases[] = {
      {"success", {"sh", "-c", "exit 0"}, 0},
      {"exit code", {"sh", "-c", "exit 7"}, 7},
      {"largest exit code", {"/bin/sh", "-c", "exit 255"}, 255},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, 128 + 15},
      {"missing program path", {"/nonexistent/prog"}, -1},
      {"missing program name", {"corv-no-such-program"}, -1},
      {"empty program", {""}, -1},
      {"nothing to run", {}, -1},
      {"NUL inside an argument", {"echo", std::string("a\0b", 3)}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, CSystemExec::ExecSystemWithoutEcho(c.argv, 1)) << c.what;
}

TEST(SystemExecTest, StandardInputReachesTheChild) {
  // Two lines, as a tool that reads an old and a new pass phrase from its input.
  std::vector<std::string> argv = {"sh", "-c", "read a; read b; [ \"$a\" = 'old pw;' ] && [ \"$b\" = new ] && exit 3"};
  EXPECT_EQ(3, CSystemExec::ExecSystemWithStdWin(argv, "old pw;\nnew\n"));
  EXPECT_EQ(1, CSystemExec::ExecSystemWithStdWin(argv, "other\nnew\n"));
  // Without input the child reads end of file at once instead of waiting on ours.
  EXPECT_EQ(0, CSystemExec::ExecSystemWithoutEcho({"sh", "-c", "read a; [ -z \"$a\" ]"}, 1));
}

TEST(SystemExecTest, ChildThatStopsReadingDoesNotHurtTheCaller) {
  std::string big(4 * 1024 * 1024, 'x');
  EXPECT_EQ(0, CSystemExec::ExecSystemWithStdWin({"head", "-c", "10"}, big));
  EXPECT_EQ(5, CSystemExec::ExecSystemWithStdWin({"sh", "-c", "exit 5"}, big));
}

TEST(SystemExecTest, LargeInputAndOutputTogether) {
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 100000; ++i) {
    expected.push_back("line " + std::to_string(i));
    input += expected.back() + "\n";
  }
  std::vector<std::string> out;
  ExecOptions options;
  options.input = &input;
  options.output = &out;
  ASSERT_EQ(0, CSystemExec::Exec({"cat"}, options));
  EXPECT_EQ(expected, out);
}

TEST(SystemExecTest, OutputLinesLoseTheirLineEnds) {
  std::vector<std::string> out = {"stale"};
  ASSERT_EQ(0, CSystemExec::ExecSystemWithEcho({"printf", "RUNNING\\r\\nsecond\\n\\nlast"}, out, 1));
  EXPECT_EQ((std::vector<std::string>{"RUNNING", "second", "", "last"}), out);
}

// Output taken as lines is bounded as line files are: past kMaxLineFileLines the
// run fails with no lines.
TEST(SystemExecTest, OutputPastTheLineBoundIsRefused) {
  const struct {
    size_t lines;
    int result;
  } cases[] = {{kMaxLineFileLines, 0}, {kMaxLineFileLines + 1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(c.result, CSystemExec::ExecSystemWithEcho(
                            {"sh", "-c", "head -c " + std::to_string(c.lines) + " /dev/zero | tr '\\0' '\\n'"}, out, 1));
    EXPECT_EQ(c.result == 0 ? c.lines : 0u, out.size());
  }
}

TEST(SystemExecTest, ErrorOutputJoinsTheOutputWhenAsked) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3"};
  const struct {
    const char* what;
    bool join;
    std::vector<std::string> out;
  } cases[] = {
      {"joined, in the order written", true, {"out1", "err1", "out2", "err2"}},
      {"standard output only", false, {"out1", "out2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    ExecOptions options;
    options.output = &out;
    options.discardStderr = true;
    options.stderrToOutput = c.join;
    EXPECT_EQ(3, CSystemExec::Exec(argv, options)) << c.what;
    EXPECT_EQ(c.out, out) << c.what;
  }
}

TEST(SystemExecTest, EnvironmentEntriesAreAddedOrReplaced) {
  ASSERT_EQ(0, ::setenv("CORV_TEST_VAR", "from-parent", 1));
  std::vector<std::string> out;
  ExecOptions options;
  options.output = &out;
  options.env = {"OPENSSL_CONF=/opt/corv/conf/openssl.cnf", "CORV_TEST_VAR=from-options"};
  ASSERT_EQ(0, CSystemExec::Exec({"sh", "-c", "echo \"$OPENSSL_CONF\"; env | grep -c '^CORV_TEST_VAR='; "
                                              "echo \"$CORV_TEST_VAR\""},
                                 options));
  EXPECT_EQ((std::vector<std::string>{"/opt/corv/conf/openssl.cnf", "1", "from-options"}), out);
  ::unsetenv("CORV_TEST_VAR");

  options.env = {"NO_EQUALS_SIGN"};
  EXPECT_EQ(-1, CSystemExec::Exec({"true"}, options));
}

TEST(SystemExecTest, ChildGetsNoOtherDescriptor) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  std::vector<std::string> out;
  ASSERT_EQ(0, CSystemExec::ExecSystemWithEcho({"sh", "-c", "ls /proc/$$/fd"}, out, 1));
  ::close(leaked);
  for (const std::string& fd : out) EXPECT_NE(std::to_string(leaked), fd);
}

// The ready descriptor: the child's way to say "done" while it lives on.
TEST(SystemExecTest, ReadyRunsOnceTheChildHasClosedItsDescriptor) {
  corvtest::TempDir dir;
  const std::string released = dir.Sub("released");
  // Waits (up to 20 s) for the caller's ready to have run, then exits 0; 1 when it never did.
  const std::string waitReleased =
      "i=0; while [ ! -e \"$1\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; [ -e \"$1\" ]";
  const struct {
    const char* name;
    std::string script;
    int code;
  } cases[] = {
      {"closed while the child lives on", "exec 3>&-; " + waitReleased, 0},
      // A process it starts without the descriptor does not hold it.
      {"closed, a process started without it", "sleep 30 3>&- & p=$!; exec 3>&-; " + waitReleased + "; r=$?; "
       "kill $p; exit $r", 0},
      {"never closed: the child's end", "[ -e /proc/$$/fd/3 ] && ! [ -e /proc/$$/fd/4 ] && exit 5", 5},
      // It holds the descriptor until ready has run (for up to 20 s), then says so.
      {"held by a process the child left: the child's end",
       "(" + waitReleased + " && : > \"$1.seen\") & exit 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(released.c_str());
    int readies = 0;
    ExecOptions options;
    options.ready = [&] {
      ++readies;
      corvtest::WriteText(released, "");
    };
    EXPECT_EQ(c.code, CSystemExec::Exec({"sh", "-c", c.script, "sh", released}, options));
    EXPECT_EQ(1, readies);
  }
  // The process left behind saw ready run while it held the descriptor.
  for (int i = 0; i < 2000 && ::access((released + ".seen").c_str(), F_OK) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(0, ::access((released + ".seen").c_str(), F_OK));
  // Without ready the child gets no such descriptor.
  EXPECT_EQ(0, CSystemExec::ExecSystemWithoutEcho({"sh", "-c", "! [ -e /proc/$$/fd/3 ]"}));
}

// The time limit: a child that never ends, or never says it is ready, is ended
// (SIGKILL when it ignores SIGTERM) and the caller goes on.
TEST(SystemExecTest, TimeoutEndsAChildThatNeverEnds) {
  corvtest::TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::vector<std::string> argv;
    milliseconds timeout;
    bool ready;   // ExecOptions::ready set
    bool output;  // the output taken as lines
    int result;
  } cases[] = {
      {"never ends", {"sleep", "600"}, milliseconds(300), false, false, kExecTimedOut},
      // As a tool handed a FIFO where a file was expected.
      {"blocked opening a FIFO", {"cat", fifo}, milliseconds(300), false, true, kExecTimedOut},
      {"ignores SIGTERM", {"sh", "-c", "trap '' TERM; while :; do sleep 0.01; done"}, milliseconds(300), false, false,
       kExecTimedOut},
      {"closes its output and lives on", {"sh", "-c", "exec >&- <&-; exec sleep 600"}, milliseconds(300), false, true,
       kExecTimedOut},
      {"never says it is ready", {"sleep", "600"}, milliseconds(300), true, false, kExecTimedOut},
      // The limit is for ready's moment: the child may run on after it. Its limit is long enough for a shell
      // to start on a busy host (seconds when every core runs several loops), and the child runs on past it.
      {"ready in time, ends later", {"sh", "-c", "exec 3>&-; sleep 16; exit 4"}, milliseconds(15000), true, false, 4},
      {"ends in time", {"sh", "-c", "echo done; exit 3"}, milliseconds(20000), false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int readies = 0;
    std::vector<std::string> out;
    ExecOptions options;
    options.timeout = c.timeout;
    if (c.output) options.output = &out;
    if (c.ready) options.ready = [&] { ++readies; };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.result, CSystemExec::Exec(c.argv, options));
    // A generous bound: the point is that the call returns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
    EXPECT_EQ(c.ready ? 1 : 0, readies);
    if (c.result == 3) {
      EXPECT_EQ(std::vector<std::string>{"done"}, out);
    }
  }
}

}  // namespace
