/*
 * Exercises CConfigXmlParser against a small XML configuration written into a fresh temporary
 * folder before each test. It covers reads of two- and three-level keys, integer parsing that
 * keeps the caller's default, single and multi-key writes, and creation of new files. A fault hook
 * in the atomic writer is switched on for one step at a time, to check that a failed write changes
 * neither the file nor the parser's view and leaves no temporary file. Forked child processes
 * check that another process's writes are seen, that concurrent writers lose no keys, and that of
 * two simultaneous creators exactly one succeeds. Results are judged by return codes and by what a
 * second, freshly initialised parser reads back.
 */
#include "corvbase/config_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/logger.h"
#include "corvbase/test_util.h"

namespace {

// Each System key probes one reading case below: empty, spaced, negative, word, trailing and huge
// test integer parsing, and text holds entity escapes. Monitor/nginx is a subsection, reachable
// only through the three-level form.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Config>\n"
    "  <System>\n"
    "    <port>8091</port>\n"
    "    <name>admin</name>\n"
    "    <empty></empty>\n"
    "    <spaced> 42 </spaced>\n"
    "    <negative>-5</negative>\n"
    "    <word>abc</word>\n"
    "    <trailing>12abc</trailing>\n"
    "    <huge>2147483648</huge>\n"
    "    <text>a &amp; b &lt;c&gt;</text>\n"
    "  </System>\n"
    "  <Monitor>\n"
    "    <nginx>\n"
    "      <ssl_key_password>00aabb</ssl_key_password>\n"
    "    </nginx>\n"
    "  </Monitor>\n"
    "</Config>\n";

class ConfigTest : public ::testing::Test {
 protected:
  // Every test gets its own copy of the file. The ASSERT stops the test when Init fails, so no
  // test body runs against an uninitialised parser.
  void SetUp() override {
    m_file = m_dir.Sub("agent_cfg.xml");
    corvtest::WriteText(m_file, kConfig);
    ASSERT_EQ(0, m_parser.Init(m_file));
  }
  // Files in the folder other than the configuration file (temporary leftovers).
  std::vector<std::string> Strays() {
    // Used after writes to prove that temporary files were renamed or removed.
    std::vector<std::string> out;
    for (const std::string& n : corvtest::ListDir(m_dir.path())) {
      if (n != "agent_cfg.xml") out.push_back(n);
    }
    return out;
  }

  corvtest::TempDir m_dir;
  std::string m_file;
  CConfigXmlParser m_parser;
};

// One row of the table-driven read test. The output string is seeded with "keep", so a failing
// read is also checked to leave the caller's string untouched.
struct ReadCase {
  const char* section;
  const char* subsection;  // nullptr: the two-level form
  const char* key;
  int rc;
  const char* value;  // value after the call ("keep" when unchanged)
};

// Entities decode ("a &amp; b &lt;c&gt;" reads as "a & b <c>"). An element with children is no
// value in the two-level form, and a three-level read whose middle name is a leaf ("System",
// "port", "x") fails.
TEST_F(ConfigTest, ReadStrings) {
  const ReadCase cases[] = {
      {"System", nullptr, "name", 0, "admin"},
      {"System", nullptr, "port", 0, "8091"},
      {"System", nullptr, "empty", 0, ""},
      {"System", nullptr, "text", 0, "a & b <c>"},
      {"System", nullptr, "missing", -1, "keep"},
      {"Missing", nullptr, "name", -1, "keep"},
      {"Monitor", nullptr, "nginx", -1, "keep"},  // a subsection is not a value
      {"Monitor", "nginx", "ssl_key_password", 0, "00aabb"},
      {"Monitor", "nginx", "missing", -1, "keep"},
      {"Monitor", "apache", "ssl_key_password", -1, "keep"},
      {"System", "port", "x", -1, "keep"},
  };
  for (const ReadCase& c : cases) {
    std::string value = "keep";
    // The overload is chosen by whether the row names a subsection.
    int rc = c.subsection == nullptr ? m_parser.GetValueString(c.section, c.key, value)
                                     : m_parser.GetValueString(c.section, c.subsection, c.key, value);
    EXPECT_EQ(c.rc, rc) << c.section << "/" << (c.subsection ? c.subsection : "") << "/" << c.key;
    EXPECT_EQ(c.value, value) << c.key;
  }
}

// Integer reads accept surrounding blanks (" 42 " gives 42) and a sign. They refuse letters,
// digits followed by letters ("12abc"), an empty element and 2147483648, one above INT32_MAX.
// Every refusal leaves the default 30 in place.
TEST_F(ConfigTest, ReadIntegersKeepDefaultWhenMissingOrUnreadable) {
  const struct {
    const char* key;
    int rc;
    int32_t value;
  } cases[] = {
      {"port", 0, 8091},     {"spaced", 0, 42},     {"negative", 0, -5},   {"word", -1, 30},
      {"trailing", -1, 30},  {"empty", -1, 30},     {"huge", -1, 30},      {"missing", -1, 30},
      {"name", -1, 30},
  };
  for (const auto& c : cases) {
    // Reseeded every row, so a value left by the previous row cannot pass for a result.
    int32_t value = 30;
    EXPECT_EQ(c.rc, m_parser.GetValueInt32("System", c.key, value)) << c.key;
    EXPECT_EQ(c.value, value) << c.key;
  }
}

// The four writes change an existing key, add a section, change a subsection key and add a
// subsection. The file must end owner-only (0600), with no stray file.
TEST_F(ConfigTest, WritesAreOwnerOnlyAndSeenByASecondParser) {
  ASSERT_EQ(0, m_parser.SetValue("System", "port", "9000"));
  ASSERT_EQ(0, m_parser.SetValue("SNMP", "auth_password", "cafe"));  // new section and key
  ASSERT_EQ(0, m_parser.SetValue("Monitor", "nginx", "ssl_key_password", "beef"));
  ASSERT_EQ(0, m_parser.SetValue("Monitor", "apache", "user", "www"));  // new subsection
  EXPECT_EQ(0600u, corvtest::FileMode(m_file));
  EXPECT_TRUE(Strays().empty());

  // Initialised only after the writes, so what it reads proves they reached the file and not just
  // the first parser's memory.
  CConfigXmlParser second;
  ASSERT_EQ(0, second.Init(m_file));
  std::string v;
  int32_t port = 0;
  EXPECT_EQ(0, second.GetValueInt32("System", "port", port));
  EXPECT_EQ(9000, port);
  EXPECT_EQ(0, second.GetValueString("SNMP", "auth_password", v));
  EXPECT_EQ("cafe", v);
  EXPECT_EQ(0, second.GetValueString("Monitor", "nginx", "ssl_key_password", v));
  EXPECT_EQ("beef", v);
  EXPECT_EQ(0, second.GetValueString("Monitor", "apache", "user", v));
  EXPECT_EQ("www", v);
  EXPECT_EQ(0, second.GetValueString("System", "name", v));  // untouched keys stay
  EXPECT_EQ("admin", v);
}

// Here the second parser loads before the write. It then sees both new keys without a new Init, so
// a reader picks up a change another parser made.
TEST_F(ConfigTest, MultiKeyWriteIsSeenWhole) {
  CConfigXmlParser second;
  ASSERT_EQ(0, second.Init(m_file));
  std::string v;
  // Confirms hash is absent at first, so the later reads show a reload.
  EXPECT_NE(0, second.GetValueString("System", "hash", v));

  ASSERT_EQ(0, m_parser.SetValues("System", {{"sl", "salt-2"}, {"hash", "hash-2"}}));
  std::string salt, hash;
  EXPECT_EQ(0, second.GetValueString("System", "sl", salt));
  EXPECT_EQ(0, second.GetValueString("System", "hash", hash));
  EXPECT_EQ("salt-2", salt);
  EXPECT_EQ("hash-2", hash);
}

// FailAt takes only the step, so the step to fail is passed through this global, set before the
// hook is installed.
AtomicWriteStep g_failStep;
bool FailAt(AtomicWriteStep step) { return step == g_failStep; }

// salt-1/hash-1 are written first. Then each step of the atomic write fails in turn. Both the
// writing parser's own view and a fresh parser must still read the old pair, never one new key
// beside one old.
TEST_F(ConfigTest, FailedWriteLeavesOldContentAndNoStrayFile) {
  ASSERT_EQ(0, m_parser.SetValues("System", {{"sl", "salt-1"}, {"hash", "hash-1"}}));
  for (AtomicWriteStep step : {kAtomicOpenTemp, kAtomicWrite, kAtomicSyncFile, kAtomicRename}) {
    g_failStep = step;
    SetAtomicWriteFaultHook(FailAt);
    EXPECT_NE(0, m_parser.SetValues("System", {{"sl", "salt-2"}, {"hash", "hash-2"}})) << "step " << step;
    // Cleared at once, so only the one call above meets the fault.
    SetAtomicWriteFaultHook(nullptr);

    // Neither this parser nor a fresh one sees half a change.
    CConfigXmlParser fresh;
    ASSERT_EQ(0, fresh.Init(m_file));
    for (CConfigXmlParser* p : {&m_parser, &fresh}) {
      std::string salt, hash;
      EXPECT_EQ(0, p->GetValueString("System", "sl", salt));
      EXPECT_EQ(0, p->GetValueString("System", "hash", hash));
      EXPECT_EQ("salt-1", salt) << "step " << step;
      EXPECT_EQ("hash-1", hash) << "step " << step;
    }
    EXPECT_TRUE(Strays().empty()) << "step " << step;
  }
}

// A failed write says whether the file holds the new value: not when it failed
// before the rename; yes when only the folder's flush failed afterwards.
TEST_F(ConfigTest, AFailedWriteSaysWhetherTheFileHoldsTheNewValue) {
  // Failing the rename leaves the old value (placed false). Failing the folder sync comes after
  // the rename, so the new value "ccdd" is read even though the call returned nonzero (placed
  // true).
  const struct {
    AtomicWriteStep step;
    bool placed;
    const char* value;
  } cases[] = {
      {kAtomicRename, false, "00aabb"},
      {kAtomicSyncDir, true, "ccdd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Resets the value each round, so the second case starts from a known value whatever the first
    // left.
    ASSERT_EQ(0, m_parser.SetValue("Monitor", "nginx", "ssl_key_password", "00aabb"));
    g_failStep = c.step;
    SetAtomicWriteFaultHook(FailAt);
    // Seeded to the opposite of the expected answer, so the check below proves the call set it.
    bool placed = !c.placed;
    EXPECT_NE(0, m_parser.SetValue("Monitor", "nginx", "ssl_key_password", "ccdd", &placed));
    SetAtomicWriteFaultHook(nullptr);
    EXPECT_EQ(c.placed, placed);
    CConfigXmlParser fresh;
    ASSERT_EQ(0, fresh.Init(m_file));
    for (CConfigXmlParser* p : {&m_parser, &fresh}) {
      std::string value;
      EXPECT_EQ(0, p->GetValueString("Monitor", "nginx", "ssl_key_password", value));
      EXPECT_EQ(c.value, value);
    }
  }
  // A successful write also reports placed as true.
  bool placed = false;
  EXPECT_EQ(0, m_parser.SetValue("Monitor", "nginx", "ssl_key_password", "eeff", &placed));
  EXPECT_TRUE(placed);
}

// The parser has already loaded the file when a forked child writes three keys through its own
// parser. Afterwards the cached parser must see them. Its own next write must build on the child's
// file, not on its stale copy; "sl", written only by the child, shows this.
TEST_F(ConfigTest, ChangeByAnotherProcessIsSeen) {
  std::string v;
  ASSERT_EQ(0, m_parser.GetValueString("System", "name", v));  // loaded and cached
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CConfigXmlParser other;
    int rc = other.Init(m_file);
    // The child ends with _exit, which runs no exit handlers copied from the parent; its status
    // carries only success (0) or failure (1).
    if (rc == 0) rc = other.SetValues("System", {{"name", "operator"}, {"hash", "h"}, {"sl", "s"}});
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // A child that crashed or was killed fails here instead of passing as a nonzero status.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(0, m_parser.GetValueString("System", "name", v));
  EXPECT_EQ("operator", v);
  EXPECT_EQ(0, m_parser.GetValueString("System", "hash", v));
  EXPECT_EQ("h", v);
  // Our next write keeps what the other process wrote.
  ASSERT_EQ(0, m_parser.SetValue("System", "port", "1"));
  CConfigXmlParser fresh;
  ASSERT_EQ(0, fresh.Init(m_file));
  EXPECT_EQ(0, fresh.GetValueString("System", "sl", v));
  EXPECT_EQ("s", v);
}

// Each process writes 15 distinct keys into its own section while the other runs. A fresh parser
// must find all 30, so neither writer's read-modify-write dropped the other's keys. How far the
// writes overlap depends on scheduling.
TEST_F(ConfigTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  const int kKeys = 15;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CConfigXmlParser other;
    int rc = other.Init(m_file);
    for (int i = 0; i < kKeys && rc == 0; ++i) rc = other.SetValue("Child", "k" + std::to_string(i), "v");
    ::_exit(rc == 0 ? 0 : 1);
  }
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(0, m_parser.SetValue("Parent", "k" + std::to_string(i), "v"));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CConfigXmlParser fresh;
  ASSERT_EQ(0, fresh.Init(m_file));
  for (const char* section : {"Parent", "Child"}) {
    for (int i = 0; i < kKeys; ++i) {
      std::string v;
      EXPECT_EQ(0, fresh.GetValueString(section, "k" + std::to_string(i), v)) << section << i;
    }
  }
}

// The file is replaced, by rename, with unclosed XML. The parser still answers "admin" from the
// last content it loaded instead of failing.
TEST_F(ConfigTest, UnreadableReplacementKeepsLastContent) {
  corvtest::WriteText(m_dir.Sub("new.xml"), "<Config><System><name>x</name>");  // not closed
  ASSERT_EQ(0, ::rename(m_dir.Sub("new.xml").c_str(), m_file.c_str()));
  std::string v;
  EXPECT_EQ(0, m_parser.GetValueString("System", "name", v));
  EXPECT_EQ("admin", v);
}

// Refused are a section name with a blank, a key starting with a digit, an empty key, a key with
// '<', a two-level write onto an element with children and an empty key list. The file's bytes
// must not change. A parser never initialised refuses both reads and writes.
TEST_F(ConfigTest, RefusedWrites) {
  std::string before = corvtest::ReadText(m_file);
  EXPECT_NE(0, m_parser.SetValue("Sys tem", "k", "v"));
  EXPECT_NE(0, m_parser.SetValue("System", "1key", "v"));
  EXPECT_NE(0, m_parser.SetValue("System", "", "v"));
  EXPECT_NE(0, m_parser.SetValue("System", "a<b", "v"));
  EXPECT_NE(0, m_parser.SetValue("Monitor", "nginx", "v"));  // would flatten a subsection
  EXPECT_NE(0, m_parser.SetValues("System", {}));
  EXPECT_EQ(before, corvtest::ReadText(m_file));

  CConfigXmlParser uninitialised;
  std::string v;
  EXPECT_NE(0, uninitialised.GetValueString("System", "name", v));
  EXPECT_NE(0, uninitialised.SetValue("System", "name", "v"));
}

// A new file in one write, owner-only; never over a file that is there, and a
// failed write leaves no file and the parser on the file it held.
TEST_F(ConfigTest, CreateMakesANewFileOnly) {
  const std::string fresh = m_dir.Sub("new_cfg.xml");
  const std::string held = corvtest::ReadText(m_file);
  std::string v;
  // kAtomicSyncDir: the file was renamed into place; a failed Create takes it back.
  for (AtomicWriteStep step : {kAtomicOpenTemp, kAtomicWrite, kAtomicSyncFile, kAtomicRename, kAtomicSyncDir}) {
    // Every failing step must leave no file at the new path and the parser still on m_file,
    // reading its port 8091.
    g_failStep = step;
    SetAtomicWriteFaultHook(FailAt);
    EXPECT_NE(0, m_parser.Create(fresh, "System", {{"port", "1"}})) << "step " << step;
    SetAtomicWriteFaultHook(nullptr);
    EXPECT_NE(0, ::access(fresh.c_str(), F_OK)) << "step " << step;
    EXPECT_EQ(m_file, m_parser.GetFilePath());
    EXPECT_EQ(0, m_parser.GetValueString("System", "port", v));
    EXPECT_EQ("8091", v);
  }
  // On success the parser moves to the new file. The value "a<b" shows that values may hold
  // characters refused in keys, and it reads back unchanged.
  ASSERT_EQ(0, m_parser.Create(fresh, "System", {{"port", "9000"}, {"name", "a<b"}}));
  EXPECT_EQ(fresh, m_parser.GetFilePath());
  struct stat st;
  ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
  // The 07777 mask drops the file-type bits and keeps the permission bits.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  CConfigXmlParser reader;
  ASSERT_EQ(0, reader.Init(fresh));
  EXPECT_EQ(0, reader.GetValueString("System", "name", v));
  EXPECT_EQ("a<b", v);
  // Refused: a file there (the old configuration stays, and so does the parser),
  // a symbolic link there, a name the writer refuses.
  const std::string link = m_dir.Sub("link_cfg.xml");
  // The link points to nothing, so Create must count a dangling link as an existing file rather
  // than follow it.
  ASSERT_EQ(0, ::symlink("nowhere", link.c_str()));
  for (const std::string& path : {m_file, link}) {
    EXPECT_EQ(CConfigXmlParser::kFileExists, reader.Create(path, "System", {{"port", "1"}})) << path;
    EXPECT_EQ(fresh, reader.GetFilePath());
  }
  // A refused key name leaves no file. The old configuration and the reader's loaded content (port
  // 9000) stay as they were.
  EXPECT_NE(0, reader.Create(m_dir.Sub("other.xml"), "System", {{"1bad", "x"}}));
  EXPECT_NE(0, ::access(m_dir.Sub("other.xml").c_str(), F_OK));
  EXPECT_EQ(held, corvtest::ReadText(m_file));
  EXPECT_EQ(0, reader.GetValueString("System", "port", v));
  EXPECT_EQ("9000", v);
}

// What runs before the write of a new file sees no file yet; when it answers
// nonzero no file is written.
TEST_F(ConfigTest, CreateWritesOnlyAfterWhatRunsBeforeTheWrite) {
  // The callback runs before the write and must see no file yet. fileBefore starts true, so the
  // check proves the callback ran. The order -1 then 0 matters: after the 0 round the file exists,
  // and a later Create would be refused as kFileExists.
  const std::string fresh = m_dir.Sub("new_cfg.xml");
  for (int answer : {-1, 0}) {
    SCOPED_TRACE(answer);
    bool fileBefore = true;
    const int rc = m_parser.Create(fresh, "System", {{"port", "1"}}, [&] {
      fileBefore = ::access(fresh.c_str(), F_OK) == 0;
      return answer;
    });
    EXPECT_EQ(answer == 0 ? 0 : -1, rc);
    EXPECT_FALSE(fileBefore);
    EXPECT_EQ(answer == 0, ::access(fresh.c_str(), F_OK) == 0);
  }
}

// Creators of one path at once, in two processes, round after round: exactly one
// creates the file; the other is told it exists, and the file is the winner's.
TEST_F(ConfigTest, OfTwoCreatorsAtOnceExactlyOneCreates) {
  const std::string fresh = m_dir.Sub("new_cfg.xml");
  // 40 rounds give the race many chances. Unlinking first removes the previous round's winning
  // file.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ::unlink(fresh.c_str());
    int gate[2];
    // A start gate: the child blocks in read until the parent closes both ends, then read returns
    // 0 and both processes call Create together. The loop retries only a read interrupted by a
    // signal.
    ASSERT_EQ(0, ::pipe(gate));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      CConfigXmlParser other;
      // Exit code 1 means kFileExists and 2 any other failure, so the parent can tell a lost race
      // from an error.
      const int rc = other.Create(fresh, "System", {{"port", "child"}});
      ::_exit(rc == 0 ? 0 : rc == CConfigXmlParser::kFileExists ? 1 : 2);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both go
    CConfigXmlParser mine;
    const int rc = mine.Create(fresh, "System", {{"port", "parent"}});
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    const int child = WEXITSTATUS(status);
    // Only two outcomes pass: the parent creates and the child is told the file exists, or the
    // reverse.
    ASSERT_TRUE((rc == 0 && child == 1) || (rc == CConfigXmlParser::kFileExists && child == 0))
        << "parent " << rc << ", child " << child;
    CConfigXmlParser reader;
    std::string port;
    ASSERT_EQ(0, reader.Init(fresh));
    EXPECT_EQ(0, reader.GetValueString("System", "port", port));
    // The file's port names the winner, so the loser wrote nothing over it.
    EXPECT_EQ(rc == 0 ? "parent" : "child", port);
  }
}

// A file that cannot be loaded is refused with a log line naming it and why; a
// parser that had loaded a file keeps its content.
TEST_F(ConfigTest, InitRefusesMissingOrBrokenFileAndSaysWhy) {
  // reason is the text expected in the log line after the path.
  const struct {
    const char* label;
    const char* content;  // null: no file; "/": a folder
    const char* reason;
  } cases[] = {
      {"missing", nullptr, "No such file or directory"},
      {"folder", "/", "Is a directory"},
      {"plain text", "not xml at all", "not well-formed XML (XML_ERROR_PARSING_TEXT at line 1)"},
      {"empty", "", "not well-formed XML (XML_ERROR_EMPTY_DOCUMENT)"},
      {"mismatched element", "<Config>\n<System>\n</Config>\n",
       "not well-formed XML (XML_ERROR_MISMATCHED_ELEMENT at line 2)"},
      {"comment only", "<!-- nothing -->", "no root element"},
  };
  CLogger& logger = CLogger::GetInstance();
  // The logger writes into the temporary folder, so each case's log line can be read back.
  ASSERT_EQ(0, logger.Init("cfg.log", m_dir.path()));
  for (const auto& c : cases) {
    std::string path = m_dir.Sub(std::string("case-") + c.label + ".xml");
    // "/" stands for a folder made at the path, so Init meets a directory.
    if (c.content != nullptr && std::string(c.content) == "/") {
      ::mkdir(path.c_str(), 0700);
    } else if (c.content != nullptr) {
      corvtest::WriteText(path, c.content);
    }
    // m_parser still holds the file loaded in SetUp. Each failed Init must leave that content and
    // path in place.
    EXPECT_NE(0, m_parser.Init(path)) << c.label;
    std::string log = corvtest::ReadText(m_dir.Sub("cfg.log"));
    // The expected line is "Cannot load the configuration file <path>: <reason>."
    EXPECT_NE(std::string::npos, log.find("Cannot load the configuration file " + path + ": " + c.reason + "."))
        << c.label << "\n" << log;
    std::string v;
    EXPECT_EQ(0, m_parser.GetValueString("System", "name", v)) << c.label;
    EXPECT_EQ("admin", v) << c.label;
    EXPECT_EQ(m_file, m_parser.GetFilePath()) << c.label;
  }
  logger.Init("cfg.log", "");
}

TEST_F(ConfigTest, ValuesSurviveSpecialCharacters) {
  // Leading and trailing blanks, the XML specials &, <, >, both quote marks and a two-byte UTF-8
  // sequence. All must come back byte for byte through a fresh parser, so string reads do not trim
  // as the integer reads do.
  const std::string value = "  a&b<c>\"d'e  \xC3\xA9 ";
  ASSERT_EQ(0, m_parser.SetValue("System", "text", value));
  CConfigXmlParser fresh;
  ASSERT_EQ(0, fresh.Init(m_file));
  std::string v;
  EXPECT_EQ(0, fresh.GetValueString("System", "text", v));
  EXPECT_EQ(value, v);
}

// GetNginxSSLKey reads through the process-wide parser. It returns false with the stored value
// filled in, and true for an empty stored value, leaving the caller's string untouched.
TEST_F(ConfigTest, NginxKeyFromTheProcessWideParser) {
  CConfigXmlParser& global = CConfigXmlParser::GetInstance();
  ASSERT_EQ(0, global.Init(m_file));
  std::string cipher;
  EXPECT_FALSE(GetNginxSSLKey(cipher));
  EXPECT_EQ("00aabb", cipher);
  ASSERT_EQ(0, global.SetValue("Monitor", "nginx", "ssl_key_password", ""));
  cipher = "keep";
  EXPECT_TRUE(GetNginxSSLKey(cipher)) << "an empty stored value is no key";
  EXPECT_EQ("keep", cipher);
}

}  // namespace
