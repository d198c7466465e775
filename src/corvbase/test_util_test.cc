// The tests' port drawing: a port one test process drew is passed over by every
// other test process of the host while the first lives, whichever language drew
// it, and is free to draw again once that process has ended.
#include "corvbase/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs argv (no shell); its exit code, or -1.
int RunArgv(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PortReservationTest, APortAnotherProcessDrewIsPassedOverWhileItLives) {
  const uint16_t mine = corvtest::FreeLoopbackPort();
  ASSERT_NE(0, mine);
  // Another process (the end-to-end tests' helper, in Python) reserving the same
  // port is refused while this one lives; a port nobody drew it takes.
  const std::string reserve =
      "import sys; sys.path.insert(0, sys.argv[1]); import corv_e2e; "
      "sys.exit(0 if corv_e2e._reserve_port(int(sys.argv[2])) else 3)";
  const std::string e2e = corvtest::SourceDir() + "/tests/e2e";
  EXPECT_EQ(3, RunArgv({"python3", "-c", reserve, e2e, std::to_string(mine)})) << "the port this process drew";

  // A port drawn by a child that has ended is free to draw again.
  int drawn[2];
  int looked[2];
  ASSERT_EQ(0, ::pipe(drawn));
  ASSERT_EQ(0, ::pipe(looked));
  const pid_t child = ::fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    const uint16_t theirs = corvtest::FreeLoopbackPort();
    (void)!::write(drawn[1], &theirs, sizeof(theirs));
    char done;
    (void)!::read(looked[0], &done, 1);  // until the parent has looked
    ::_exit(0);
  }
  uint16_t theirs = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(theirs)), ::read(drawn[0], &theirs, sizeof(theirs)));
  ASSERT_NE(0, theirs);
  EXPECT_FALSE(corvtest::ReserveTestPort(theirs)) << "while the child lives";
  ASSERT_EQ(1, ::write(looked[1], "x", 1));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  for (int fd : {drawn[0], drawn[1], looked[0], looked[1]}) ::close(fd);
  EXPECT_TRUE(corvtest::ReserveTestPort(theirs)) << "once it has ended";
}

}  // namespace
