#include "corvbase/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/test_util.h"

namespace {

struct FuncNameCase {
  const char* in;
  const char* out;
};

TEST(GetLogFuncNameTest, Table) {
  const FuncNameCase cases[] = {
      // A bare qualified name comes back unchanged.
      {"Communication::CheckAuth", "Communication::CheckAuth"},
      {"main", "main"},
      // A full signature with return type and calling convention.
      {"int __stdcall Communication::CheckAuth(const char* user, int len)", "Communication::CheckAuth()"},
      {"unsigned int __cdecl TaskPool::Init(void)", "TaskPool::Init()"},
      // What GCC gives for members (const, reference and template return types).
      {"std::string CPath::GetBinPath() const", "CPath::GetBinPath()"},
      {"const std::vector<std::__cxx11::basic_string<char> >& A::B(int)", "A::B()"},
      // A name directly followed by its parameter list, no blank before it.
      {"CheckAuth(int)", "CheckAuth()"},
      {"Communication::CheckAuth(int a, int b)", "Communication::CheckAuth()"},
      // Empty text.
      {"", ""},
  };
  for (const FuncNameCase& c : cases) {
    EXPECT_EQ(c.out, GetLogFuncName(c.in)) << "input: " << c.in;
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLogger& logger = CLogger::GetInstance();
    m_oldLevel = logger.GetLevel();
    ASSERT_EQ(0, logger.Init("unit.log", m_dir.path()));
    logger.SetRotation(10LL * 1024 * 1024, 5);
  }
  void TearDown() override {
    CLogger& logger = CLogger::GetInstance();
    logger.SetLevel(m_oldLevel);
    logger.SetRotation(10LL * 1024 * 1024, 5);
  }
  std::vector<std::string> Lines(const std::string& name = "unit.log") {
    std::vector<std::string> lines;
    ReadFileLines(m_dir.Sub(name), lines);
    return lines;
  }

  corvtest::TempDir m_dir;
  int m_oldLevel = LOG_INFO;
};

int g_formatted = 0;
int CountFormatting() { return ++g_formatted; }

TEST_F(LoggerTest, ThresholdSkipsFormattingAndLineHasItsParts) {
  CLogger::GetInstance().SetLevel(LOG_WARN);
  g_formatted = 0;
  COMMLOG(LOG_DEBUG, "debug %d", CountFormatting());
  COMMLOG(LOG_INFO, "info %d", CountFormatting());
  EXPECT_EQ(0, g_formatted) << "arguments of a line below the threshold were evaluated";
  COMMLOG(LOG_WARN, "warn %d", CountFormatting());
  int line = __LINE__ - 1;
  COMMLOG(LOG_CRIT, "crit %s", "x");
  EXPECT_EQ(1, g_formatted);

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  const std::string& l = lines[0];
  EXPECT_NE(std::string::npos, l.find("[WARN]")) << l;
  EXPECT_NE(std::string::npos, l.find("logger_test.cc:" + std::to_string(line))) << l;
  EXPECT_NE(std::string::npos, l.find("LoggerTest_ThresholdSkipsFormattingAndLineHasItsParts_Test::TestBody(): warn 1"))
      << l;
  EXPECT_EQ('2', l[0]) << "line starts with the date: " << l;  // 2xxx-..
  EXPECT_NE(std::string::npos, lines[1].find("[CRIT]"));
}

TEST_F(LoggerTest, LineBreaksInMessageStayOnOneLine) {
  COMMLOG(LOG_ERROR, "user \"%s\"", "evil\n2024-01-01 00:00:00.000 [INFO] forged\r");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("evil 2024-01-01"));
}

TEST_F(LoggerTest, RotatesBySizeAndKeepsCount) {
  CLogger& logger = CLogger::GetInstance();
  logger.SetRotation(400, 2);
  for (int i = 0; i < 100; ++i) COMMLOG(LOG_ERROR, "entry %03d", i);

  std::vector<std::string> current = Lines("unit.log");
  std::vector<std::string> first = Lines("unit.log.1");
  std::vector<std::string> second = Lines("unit.log.2");
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  struct stat st;
  EXPECT_NE(0, ::stat(m_dir.Sub("unit.log.3").c_str(), &st)) << "more rotated files kept than asked";
  for (const char* name : {"unit.log", "unit.log.1", "unit.log.2"}) {
    ASSERT_EQ(0, ::stat(m_dir.Sub(name).c_str(), &st));
    EXPECT_LE(st.st_size, 400) << name;
  }
  // The newest entry is in the current file; the kept files continue one another.
  EXPECT_NE(std::string::npos, current.back().find("entry 099"));
  auto number = [](const std::string& l) { return std::stoi(l.substr(l.find("entry ") + 6)); };
  EXPECT_EQ(number(second.back()) + 1, number(first.front()));
  EXPECT_EQ(number(first.back()) + 1, number(current.front()));
}

TEST_F(LoggerTest, ScopeGuardLogsEntryAndLeave) {
  CLogger::GetInstance().SetLevel(LOG_DEBUG);
  {
    LOGGUARD_FMT("id %d", 7);
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("Enter id 7"));
  EXPECT_NE(std::string::npos, lines[1].find("Leave"));
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
  const int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) COMMLOG(LOG_ERROR, "thread %d entry %d end", t, i);
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), lines.size());
  for (const std::string& l : lines) EXPECT_EQ("end", l.substr(l.size() - 3)) << l;
}

}  // namespace
