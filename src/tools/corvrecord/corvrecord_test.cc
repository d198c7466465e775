// corvrecord: the record's form (each kind of damage), the install rules it reads
// from cmake's scripts, the install's checks and the removal on scratch roots laid
// out by the library as `cmake --install` lays them out (a root of its own, a
// prefix shared with other programs, files another program put into the folders
// the install made, links in the layout, damaged records), a removal stopped after
// each of its file steps and run again (through the library, or through the
// packaging's script once the program has removed itself), the lock between
// installs and removals, and the staged program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvbase/system_exec.h"
#include "corvbase/test_util.h"
#include "tools/corvrecord/carry.h"
#include "tools/corvrecord/install.h"
#include "tools/corvrecord/record.h"
#include "tools/corvrecord/removal.h"
#include "tools/corvrecord/root_lock.h"
#include "tools/corvrecord/tree.h"

namespace {

using CorvRecord::Record;
using CorvRecord::RecordForm;

const char kRecordRel[] = "lib/corvagent/install_manifest.txt";
const char kLockRel[] = "lib/corvagent/install.lock";

int64_t NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string RealPathOf(const std::string& path) {
  std::string real;
  return CorvRecord::RealPath(path, real) ? real : "";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every entry below folder, and folder itself ("."): a folder's mode and owner, a file's mode and content, a
// link's target. Empty when there is none.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const std::string path = rel == "." ? folder : folder + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::string mode = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {0};
      ::readlink(path.c_str(), target, sizeof target - 1);
      out[rel] = std::string("-> ") + target;
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "folder " + mode;
      for (const std::string& name : corvtest::ListDir(path)) walk(rel == "." ? name : rel + "/" + name);
    } else {
      out[rel] = "file " + mode + " " + corvtest::ReadText(path);
    }
  };
  walk(".");
  return out;
}

// Writes files ({relative path: content}) below folder, making their folders.
void LayFiles(const corvtest::TempDir& tmp, const std::string& folder, const std::map<std::string, std::string>& files) {
  for (const auto& f : files) {
    const std::string path = folder + "/" + f.first;
    tmp.MakeDir(path.substr(tmp.path().size() + 1, path.rfind('/') - tmp.path().size() - 1));
    corvtest::WriteText(path, f.second);
  }
}

// Another process holding the root's lock (as cmake holds it for an install): taken when made, let go when it
// goes, or by LetGo.
class CLockHolder {
 public:
  explicit CLockHolder(const std::string& path) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLKW, &lock) == 0 ? 1 : 0;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    char ok = 0;
    m_held = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~CLockHolder() { LetGo(); }
  void LetGo() {
    if (m_hold >= 0) ::close(m_hold);
    m_hold = -1;
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  pid_t Pid() const { return m_pid; }
  bool Held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  int m_hold = -1;
  bool m_held = false;
};

// ---- the record's form ----

TEST(RecordTest, WholeRecordsAndEachKindOfDamage) {
  const std::string head = std::string(CorvRecord::kRecordFirstLine) + "\n# a comment\n";
  const std::string whole = head + "root\t/opt/corv\nprefix\t/opt/corv\nfolder\t.\nfolder\tbin\nfile\tbin/corvcli\nend\t5\n";
  const struct {
    const char* label;
    std::string text;
    RecordForm form;
    const char* why;  // what the reason holds
  } cases[] = {
      {"whole", whole, RecordForm::kWhole, ""},
      {"the first version", std::string(CorvRecord::kEarlierFirstLine) + "\nprefix\t/p\ntree\tconf\nfile\tbin/x\nx\n",
       RecordForm::kEarlier, ""},
      {"cut within a line", whole.substr(0, whole.size() - 3), RecordForm::kDamaged, "its last line is cut short"},
      {"cut after a whole line", whole.substr(0, whole.rfind("end")), RecordForm::kDamaged,
       "it has no end line: it was cut short"},
      {"empty", "", RecordForm::kDamaged, "its last line is cut short"},
      {"CRLF line ends", head + "root\t/r\r\nend\t1\r\n", RecordForm::kDamaged, "it has CRLF line ends"},
      {"a line no record holds", head + "root\t/r\nfolders\tx\nend\t1\n", RecordForm::kDamaged,
       "it holds a line that no record holds (\"folders?x\")"},
      {"a line after its end", whole + "file\tbin/y\n", RecordForm::kDamaged, "it goes on after its end line"},
      {"a comment after its end", whole + "# more\n", RecordForm::kDamaged, "it goes on after its end line"},
      {"an end line that counts wrong", head + "root\t/r\nfile\ta\nend\t3\n", RecordForm::kDamaged,
       "its end line counts 3 lines, but it holds 2"},
      {"an end line of a huge count", head + "root\t/r\nend\t99999999999999999999999\n", RecordForm::kDamaged,
       "its end line counts 99999999999999999999999 lines"},
      {"no root", head + "file\ta\nend\t1\n", RecordForm::kDamaged, "it names 0 roots, where a record names one"},
      {"two roots", head + "root\t/r\nroot\t/s\nend\t2\n", RecordForm::kDamaged, "it names 2 roots"},
      {"an empty path", head + "root\t/r\nfile\t\nend\t1\n", RecordForm::kDamaged, "no record holds"},
      {"a NUL in a line", head + "root\t/r\nfile\ta" + std::string(1, '\0') + "b\nend\t2\n", RecordForm::kDamaged,
       "no record holds"},
      {"a path up out of the root", head + "root\t/r\nfolder\t../etc\nend\t2\n", RecordForm::kDamaged,
       "it names a path that leads out of the root (\"../etc\")"},
      {"an absolute path", head + "root\t/r\nfile\t/etc/passwd\nend\t2\n", RecordForm::kDamaged, "leads out"},
      {"a path with an empty component", head + "root\t/r\nfile\tbin//x\nend\t2\n", RecordForm::kDamaged, "leads out"},
      {"a path with a dot component", head + "root\t/r\nfile\tbin/./x\nend\t2\n", RecordForm::kDamaged, "leads out"},
      {"another first line", "# something else\nroot\t/r\nend\t1\n", RecordForm::kDamaged,
       "it does not begin as a record of this installation does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Record record;
    std::string why;
    ASSERT_EQ(c.form, CorvRecord::ReadRecord(c.text, record, why)) << why;
    EXPECT_TRUE(Has(why, c.why)) << why;
    if (c.form == RecordForm::kDamaged) {
      EXPECT_TRUE(record.folders.empty() && record.files.empty());
    }
  }
  Record record;
  std::string why;
  ASSERT_EQ(RecordForm::kWhole, CorvRecord::ReadRecord(whole, record, why));
  EXPECT_EQ("/opt/corv", record.root);
  EXPECT_EQ((std::vector<std::string>{".", "bin"}), record.folders);
  EXPECT_EQ((std::vector<std::string>{"bin/corvcli"}), record.files);
  Record again;
  ASSERT_EQ(RecordForm::kWhole, CorvRecord::ReadRecord(CorvRecord::WriteRecord(record), again, why)) << why;
  EXPECT_EQ(record.prefixes, again.prefixes);
  EXPECT_EQ(record.folders, again.folders);
  EXPECT_EQ(record.files, again.files);
  ASSERT_EQ(RecordForm::kEarlier, CorvRecord::ReadRecord(cases[1].text, record, why));
  EXPECT_EQ((std::vector<std::string>{"conf"}), record.folders) << "a tree line is a folder";
}

// ---- the install rules, as cmake's scripts state them ----

TEST(PlanTest, FilesOfTheInstallRules) {
  corvtest::TempDir tmp;
  const std::string top = tmp.Sub("cmake_install.cmake"), sub = tmp.Sub("sub dir/cmake_install.cmake");
  tmp.MakeDir("sub dir");
  const std::string rule = "  file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/";
  corvtest::WriteText(top, "if(x)\n  include(\"" + sub + "\")\nendif()\n" + rule +
                               "bin\" TYPE EXECUTABLE FILES \"/b/stage/bin/corvagent\")\n" + rule +
                               "bin/plugins\" TYPE MODULE FILES \"/b/a.so\" \"/b/b.so\")\n");
  corvtest::WriteText(sub, rule + "bin\" TYPE PROGRAM RENAME \"svc_x.sh\" FILES \"/s/x.sh\")\n" + rule +
                               "bin\" TYPE EXECUTABLE FILES \"/b/stage/bin/corvagent\")\n");
  std::vector<std::string> planned;
  std::string why;
  ASSERT_EQ(0, CorvRecord::PlanFromScripts(top, planned, why)) << why;
  EXPECT_EQ((std::vector<std::string>{"bin/corvagent", "bin/plugins/a.so", "bin/plugins/b.so", "bin/svc_x.sh"}),
            planned);

  const struct {
    const char* label;
    std::string line;
    const char* why;
  } refused[] = {
      {"a folder installed whole", rule + "share\" TYPE DIRECTORY FILES \"/s/docs\")", "not one whose files"},
      {"a rule of another form", "file(INSTALL FILES x DESTINATION y)", "not one whose files"},
      {"a file outside the layout", rule + "share/doc\" TYPE FILE FILES \"/s/README\")",
       "writes share/doc/README, outside the folders"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    corvtest::WriteText(top, c.line + "\n");
    EXPECT_EQ(CorvRecord::kRefused, CorvRecord::PlanFromScripts(top, planned, why));
    EXPECT_TRUE(Has(why, c.why)) << why;
  }
}

// ---- scratch roots ----

// What an install writes here (the packaging's script among them, which the removal's last steps need), and what
// it writes only where missing.
const std::vector<std::string> kPlanned = {
    "bin/corvagent",   "bin/corvcli",   "bin/corvprocs",  "bin/corvrecord", "bin/svc_halt.sh",
    "bin/svc_remove.sh", "bin/plugins/echo-1.0.so", "lib/systemd/system/corvagent.service",
    "lib/logrotate.d/corvnginx"};
const std::vector<std::string> kKept = {"bin/nginx/conf/nginx.conf", "conf/pluginmgr.xml"};

// What the root's programs make once it is configured and has run: secrets, the database, logs, scratch files
// (a log bundle in the making is a folder), nginx's temporary folders.
const std::map<std::string, std::string> kRuntime = {
    {"conf/agent_cfg.xml", "hash"},         {"conf/vlt_store.txt", "keys"},
    {"conf/.vlt_store.txt.tmpAb12Cd", "x"}, {"bin/nginx/conf/server.key", "key"},
    {"bin/nginx/conf/pkt_en.dat", "pw"},    {"db/corvagent.db", "db"},
    {"db/corvagent.db-wal", "wal"},         {"log/corvagent.log", "log"},
    {"log/corvcli.log.1", "old"},           {"bin/nginx/logs/access.log.2.gz", "gz"},
    {"tmp/logbundle.Xy12Zw/part", "x"},     {"bin/nginx/client_body_temp/0", "x"}};

// Files another program writes into the folders the install made, after it.
const std::map<std::string, std::string> kIntoItsFolders = {
    {"conf/other.conf", "its configuration"}, {"log/otherd.log", "its log"},
    {"db/other.db", "its data"},              {"tmp/other.sock", "its scratch"},
    {"bin/nginx/other.txt", "its note"},      {"bin/nginx/conf/other.pem", "its certificate"},
    {"bin/nginx/logs/other.log", "its log"},  {"bin/plugins/libother.so", "its plug-in"},
    {"bin/thirdparty/freeze.sh", "#!/bin/sh"}, {"lib/corvagent/other.txt", "its note"},
    {"lib/systemd/system/other.service", "[Service]"}, {"lib/logrotate.d/other", "its rotation"}};

class ScratchRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_tmp.path().empty());
    ASSERT_EQ(0, ::chmod(m_tmp.path().c_str(), 0755));
    m_tmpReal = RealPathOf(m_tmp.path());
    m_script = corvtest::ReadText(corvtest::SourceDir() + "/packaging/scripts/svc_remove.sh");
    ASSERT_FALSE(m_script.empty());
  }

  std::string Path(const std::string& name) const { return m_tmpReal + "/" + name; }

  CorvRecord::InstallSetup SetupOf(const std::string& root) const {
    CorvRecord::InstallSetup s;
    s.root = s.prefix = root;
    s.planned = kPlanned;
    s.kept = kKept;
    s.clock = NowMs;
    s.waitMs = 2000;
    return s;
  }

  // Lays out root as `cmake --install` does: the checks, the lock (held by another process, as cmake holds it),
  // the record and the folders, the files, the record completed. 0, or what refused it (said: why).
  int Install(const std::string& root, std::string* said = nullptr) {
    CorvRecord::InstallSetup s = SetupOf(root);
    CorvRecord::InstallResult r;
    int ret = CorvRecord::Prepare(s, r);
    if (ret == 0) {
      s.madeForLock = r.made;
      CLockHolder holder(root + "/" + kLockRel);
      s.lockHolder = holder.Pid();
      ret = CorvRecord::Begin(s, r);
      std::vector<std::string> installed;
      for (const std::string& rel : kPlanned) {
        if (ret != 0) break;
        corvtest::WriteText(root + "/" + rel, rel == "bin/svc_remove.sh" ? m_script : "an install's " + rel);
        ::chmod((root + "/" + rel).c_str(), rel.compare(0, 4, "bin/") == 0 ? 0755 : 0644);
        installed.push_back(root + "/" + rel);
      }
      for (const std::string& rel : kKept) {
        if (ret == 0 && ::access((root + "/" + rel).c_str(), F_OK) != 0) {
          corvtest::WriteText(root + "/" + rel, "an install's " + rel);
        }
      }
      if (ret == 0) ret = CorvRecord::End(s, installed, r);
    }
    if (said != nullptr) *said = CorvRecord::RefusalText(s, r.refusals) + r.error;
    return ret;
  }

  // Installs root and lays out what its programs make.
  void Configured(const std::string& root) {
    ASSERT_EQ(0, Install(root));
    LayFiles(m_tmp, root, kRuntime);
  }

  // The removal of root run by named (root by default): its result, what it said ("svc_remove.sh: " lines, in
  // the order said), and whether it stopped the root's programs.
  int Remove(const std::string& root, std::string& said, int64_t fault = -1, const std::string& named = "",
             bool* stopped = nullptr, int64_t waitMs = 2000) {
    CorvRecord::RemovalSetup s;
    s.root = root;
    s.named = named.empty() ? root : named;
    said.clear();
    s.say = s.fail = [&said](const std::string& line) { said += "svc_remove.sh: " + line + "\n"; };
    s.stop = [stopped] {
      if (stopped != nullptr) *stopped = true;
      return 0;
    };
    s.clock = NowMs;
    s.waitMs = waitMs;
    s.fault = fault;
    int64_t steps = 0;
    return CorvRecord::Remove(s, steps);
  }

  // The packaging's script in root run as the README runs it (what it said on both outputs).
  int RunScript(const std::string& root, std::string& said) {
    std::vector<std::string> lines;
    ExecOptions options;
    options.output = &lines;
    options.stderrToOutput = true;
    const int ret = CSystemExec::Exec({root + "/bin/svc_remove.sh"}, options);
    said.clear();
    for (const std::string& line : lines) said += line + "\n";
    return ret;
  }

  corvtest::TempDir m_tmp;
  std::string m_tmpReal;
  std::string m_script;
};

// ---- the install's checks ----

TEST_F(ScratchRootTest, InstallRefusesWhatWouldChangeAnotherProgramsFiles) {
  const std::string other = Path("other");
  ASSERT_EQ(0, Install(other));
  auto prefixWith = [&](std::vector<std::pair<const char*, mode_t>> folders, std::map<std::string, std::string> files,
                        std::vector<std::pair<const char*, const char*>> links) {
    return [=](const std::string& root) {
      for (const auto& f : folders) {
        m_tmp.MakeDir(root.substr(m_tmpReal.size() + 1) + "/" + f.first);
        ::chmod((root + "/" + f.first).c_str(), f.second);
      }
      LayFiles(m_tmp, root, files);
      for (const auto& l : links) ::symlink(l.second, (root + "/" + l.first).c_str());
    };
  };
  auto recordChanged = [&](std::function<std::string(const std::string&)> change) {
    return [=](const std::string& root) {
      ASSERT_EQ(0, Install(root));
      corvtest::WriteText(root + "/" + kRecordRel, change(corvtest::ReadText(root + "/" + kRecordRel)));
    };
  };
  const std::string theirs = " is there already and is not this installation's (its record does not name it): ";
  const struct {
    const char* label;
    std::function<void(const std::string&)> lay;
    std::vector<std::string> says;  // each with the root's path before it
  } rows[] = {
      {"log/ (0755), tmp/ (1777) and conf/ of other programs",
       prefixWith({{"log", 0755}, {"tmp", 01777}, {"conf", 0750}}, {{"log/otherd.log", "x"}, {"bin/otherd", "x"}}, {}),
       {"/log" + theirs + "the root keeps its logs in a folder of its own, which no other program shares",
        "/tmp" + theirs + "the root keeps its scratch files", "/conf" + theirs + "the root keeps its configuration"}},
      {"another program's bin/corvcli", prefixWith({}, {{"bin/corvcli", "theirs"}, {"share/a/data", "x"}}, {}),
       {"/bin/corvcli" + theirs + "installing would overwrite it"}},
      {"another program's unit", prefixWith({}, {{"lib/systemd/system/corvagent.service", "[Service]"}}, {}),
       {"/lib/systemd/system/corvagent.service" + theirs + "installing would overwrite it"}},
      {"another program's nginx files", prefixWith({}, {{"bin/nginx/conf/nginx.conf", "theirs"}}, {}),
       {"/bin/nginx" + theirs + "the root keeps nginx's files"}},
      {"bin/ a link to another folder", prefixWith({{"elsewhere", 0755}}, {}, {{"bin", "elsewhere"}}),
       {"/bin is a symbolic link: installing would write through it into another folder"}},
      {"a planned file that is a folder", prefixWith({{"bin/corvagent", 0755}}, {}, {}),
       {"/bin/corvagent is a folder, where the installation puts a file"}},
      {"a record cut short", recordChanged([](const std::string& t) { return t.substr(0, t.size() / 2); }),
       {"/lib/corvagent/install_manifest.txt is damaged: its last line is cut short"}},
      {"a record with CRLF line ends",
       recordChanged([](std::string t) {
         for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 2)) t.replace(at, 1, "\r\n");
         return t;
       }),
       {"/lib/corvagent/install_manifest.txt is damaged: it has CRLF line ends"}},
      {"another root's record",
       [&](const std::string& root) {
         ASSERT_EQ(0, Install(root));
         corvtest::WriteText(root + "/" + kRecordRel, corvtest::ReadText(other + "/" + kRecordRel));
       },
       {"/lib/corvagent/install_manifest.txt is the record of another root (" + other + ")"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string root = Path("prefix");
    corvtest::TempDir::RemoveTree(root);
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    row.lay(root);
    const auto before = Tree(m_tmpReal);
    std::string said;
    EXPECT_EQ(CorvRecord::kRefused, Install(root, &said));
    EXPECT_TRUE(Has(said, "Not installed into " + root + ":\n")) << said;
    for (const std::string& s : row.says) EXPECT_TRUE(Has(said, root + s)) << said;
    EXPECT_TRUE(Has(said, "Nothing was changed.")) << said;
    EXPECT_EQ(before, Tree(m_tmpReal));
  }
}

TEST_F(ScratchRootTest, InstallIntoASharedPrefixChangesNoneOfItsFolders) {
  const std::string root = Path("usr-local");
  LayFiles(m_tmp, root, {{"bin/otherd", "x"}, {"lib/systemd/system/other.service", "x"}, {"share/a/b", "x"}});
  ASSERT_EQ(0, ::chmod((root + "/bin").c_str(), 0775));
  ASSERT_EQ(0, ::chmod((root + "/lib/systemd/system").c_str(), 0750));
  const auto before = Tree(root);
  for (int again = 0; again < 2; ++again) {
    ASSERT_EQ(0, Install(root));
    const auto after = Tree(root);
    for (const auto& entry : before) EXPECT_EQ(entry.second, after.at(entry.first)) << entry.first;
    Record record;
    std::string why;
    ASSERT_EQ(RecordForm::kWhole, CorvRecord::ReadRecord(corvtest::ReadText(root + "/" + kRecordRel), record, why));
    for (const std::string& f : record.folders) EXPECT_EQ(0u, before.count(f)) << f << " was there before";
    EXPECT_EQ(root, record.root);
    EXPECT_EQ(0700u, corvtest::FileMode(root + "/conf"));
  }
}

// A root without a record: one that is empty, or holds only what an install stopped before its first record left,
// is the installation's; one laid out before there were records is the installation's as it is.
TEST_F(ScratchRootTest, RootsWithoutARecord) {
  const struct {
    const char* label;
    std::map<std::string, std::string> files;
    const char* folder;  // an empty folder beside them, or null
    bool rootIsItsOwn;
  } rows[] = {
      {"empty", {}, nullptr, true},
      {"the run command's marks", {{".corvagent-run-root", "x"}}, nullptr, true},
      {"what an install stopped before its first record left",
       {{"lib/corvagent/install.lock", ""}, {"lib/corvagent/install_manifest.txt.new", "half"}}, nullptr, true},
      {"lib/ that another install at once made for its lock (this one then makes the record's folder)", {}, "lib",
       true},
      {"laid out before there were records",
       {{"bin/corvagent", "x"}, {"bin/svc_remove.sh", "x"}, {"bin/nginx/conf/nginx.conf", "x"}, {"conf/x", "x"}},
       nullptr, true},
      {"another program's file beside it", {{"notes.txt", "x"}}, nullptr, false},
      {"another program's empty folder beside it", {}, "share", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string root = Path("unrecorded");
    corvtest::TempDir::RemoveTree(root);
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    LayFiles(m_tmp, root, row.files);
    if (row.folder != nullptr) {
      ASSERT_EQ(0, ::mkdir((root + "/" + row.folder).c_str(), 0755));
    }
    ASSERT_EQ(0, Install(root));
    Record record;
    std::string why;
    ASSERT_EQ(RecordForm::kWhole, CorvRecord::ReadRecord(corvtest::ReadText(root + "/" + kRecordRel), record, why));
    EXPECT_EQ(row.rootIsItsOwn, std::count(record.folders.begin(), record.folders.end(), ".") == 1);
    EXPECT_EQ(1, std::count(record.folders.begin(), record.folders.end(), "lib")) << "lib/ was not there before";
  }
}

// ---- the removal ----

TEST_F(ScratchRootTest, RemovalDeletesOnlyWhatTheInstallationLaidOut) {
  const std::map<std::string, std::string> foreign = {{"bin/otherd", "another program"},
                                                      {"lib/libother.so", "its library"},
                                                      {"share/otherapp/data.txt", "its data"}};
  const std::string elsewhere = Path("elsewhere");
  LayFiles(m_tmp, elsewhere, {{"server.key", "another program's key"}, {"important", "keep"}});
  // Each row: the root laid out, the path it is removed by, tree(root) before the install, the files another
  // program put into it afterwards (that stay), and the lines.
  struct Laid {
    std::string root, by;
    std::map<std::string, std::string> before, added;
    std::string says;
  };
  const std::function<Laid()> rows[] = {
      [&] {
        const std::string root = Path("own");
        Configured(root);
        EXPECT_EQ(0, Install(root));  // installed again: the record stays true
        return Laid{root, root, {}, {}, "svc_remove.sh: removed " + root + ": the installation's own folder, with all it held\n"};
      },
      [&] {
        const std::string root = Path("shared");
        LayFiles(m_tmp, root, foreign);
        auto before = Tree(root);
        Configured(root);
        return Laid{root, root, before, {},
                    "svc_remove.sh: removed from " + root + " what the installation laid out and its programs made there\n"
                    "svc_remove.sh: left " + root + ": it was there before the installation; it holds bin, lib, share\n"
                    "svc_remove.sh: left " + root + "/bin: it was there before the installation; it holds otherd\n"
                    "svc_remove.sh: left " + root + "/lib: it was there before the installation; it holds libother.so\n"};
      },
      [&] {
        const std::string root = Path("into-its-folders");
        Configured(root);
        LayFiles(m_tmp, root, kIntoItsFolders);
        return Laid{root, root, {}, kIntoItsFolders, ""};
      },
      [&] {
        // Folders of the layout replaced by links (to another program's folder), and a recorded file by a link to
        // another program's file: what they lead to stays; the links go as files the record names, or stay as
        // what the folders hold.
        const std::string root = Path("linked");
        Configured(root);
        corvtest::TempDir::RemoveTree(root + "/bin/nginx/conf");
        EXPECT_EQ(0, ::symlink(elsewhere.c_str(), (root + "/bin/nginx/conf").c_str()));
        EXPECT_EQ(0, ::unlink((root + "/bin/corvcli").c_str()));
        EXPECT_EQ(0, ::symlink((elsewhere + "/important").c_str(), (root + "/bin/corvcli").c_str()));
        return Laid{root, root, {}, {{"bin/nginx/conf", "-> " + elsewhere}},
                    "svc_remove.sh: removed from " + root + " what the installation laid out and its programs made there\n"
                    "svc_remove.sh: left " + root + ": the installation made it, but it is not empty: it holds bin\n"
                    "svc_remove.sh: left " + root + "/bin: the installation made it, but it is not empty: it holds nginx\n"
                    "svc_remove.sh: left " + root + "/bin/nginx: the installation made it, but it is not empty: it holds conf\n"};
      },
      [&] {
        // Installed by a link, removed by the real path: the link goes with it.
        const std::string root = Path("disk/corv");
        m_tmp.MakeDir("disk/corv");
        const std::string link = Path("corv-link");
        EXPECT_EQ(0, ::symlink(root.c_str(), link.c_str()));
        EXPECT_EQ(0, Install(link));
        return Laid{root, root, {}, {},
                    "svc_remove.sh: removed " + root + ": the installation's own folder, with all it held\n"
                    "svc_remove.sh: removed the link " + link + " that led to " + root + "\n"};
      },
  };
  for (const auto& lay : rows) {
    const Laid laid = lay();
    SCOPED_TRACE(laid.root);
    const auto elsewhereBefore = Tree(elsewhere);
    std::string said;
    bool stopped = false;
    EXPECT_EQ(0, Remove(laid.root, said, -1, laid.by, &stopped));
    EXPECT_TRUE(stopped);
    if (!laid.says.empty()) {
      EXPECT_EQ(laid.says, said);
    }
    // What stays is what was there before and what another program put there, unchanged, with their folders.
    const auto after = Tree(laid.root);
    for (const auto& entry : after) {
      if (entry.second.compare(0, 6, "folder") == 0) continue;
      const auto added = laid.added.find(entry.first);
      if (added != laid.added.end()) {
        EXPECT_TRUE(Has(entry.second, added->second)) << entry.first;
      } else {
        EXPECT_EQ(laid.before.count(entry.first) ? laid.before.at(entry.first) : "(not there)", entry.second)
            << entry.first;
      }
    }
    for (const auto& entry : laid.added) EXPECT_EQ(1u, after.count(entry.first)) << entry.first;
    // Each folder that stays and was not there before is named, as made by the installation.
    for (const auto& entry : after) {
      if (entry.second.compare(0, 6, "folder") != 0 || laid.before.count(entry.first) != 0) continue;
      const std::string at = entry.first == "." ? laid.root : laid.root + "/" + entry.first;
      EXPECT_TRUE(Has(said, "left " + at + ": the installation made it, but it is not empty: it holds ")) << at;
    }
    EXPECT_EQ(elsewhereBefore, Tree(elsewhere));
  }
}

TEST_F(ScratchRootTest, RemovalRefusesARecordItCannotTake) {
  const std::string other = Path("another");
  ASSERT_EQ(0, Install(other));
  auto changed = [](std::function<std::string(const std::string&)> change) {
    return [=](const std::string& root) {
      corvtest::WriteText(root + "/" + kRecordRel, change(corvtest::ReadText(root + "/" + kRecordRel)));
    };
  };
  const struct {
    const char* label;
    std::function<void(const std::string&)> change;
    std::string says;  // after the record's path
  } rows[] = {
      {"no record", [](const std::string& root) { ::unlink((root + "/" + kRecordRel).c_str()); },
       "): nothing was removed. Install it again"},
      {"cut within a line", changed([](const std::string& t) { return t.substr(0, t.size() - 2); }),
       " is damaged: its last line is cut short. It is not taken, and nothing was removed"},
      {"cut after a whole line", changed([](const std::string& t) { return t.substr(0, t.rfind("end")); }),
       " is damaged: it has no end line: it was cut short."},
      {"CRLF line ends", changed([](std::string t) { return t.insert(t.size() - 1, "\r"); }),
       " is damaged: it has CRLF line ends"},
      {"a line no record holds", changed([](std::string t) { return t.insert(t.rfind("end"), "files\tx\n"); }),
       " is damaged: it holds a line that no record holds"},
      {"another root's", [&](const std::string& root) {
         corvtest::WriteText(root + "/" + kRecordRel, corvtest::ReadText(other + "/" + kRecordRel));
       },
       " is the record of another root (" + other + ")"},
      {"the first version", changed([](const std::string& t) {
         return std::string(CorvRecord::kEarlierFirstLine) + "\nfolder\t.\n";
       }),
       " is the record of an earlier version"},
      {"writable by others", [](const std::string& root) { ::chmod((root + "/" + kRecordRel).c_str(), 0666); },
       " may have been written by another user: its record is not taken"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string root = Path("refused");
    corvtest::TempDir::RemoveTree(root);
    Configured(root);
    row.change(root);
    const auto before = Tree(root);
    std::string said;
    bool stopped = false;
    EXPECT_EQ(1, Remove(root, said, -1, "", &stopped));
    EXPECT_TRUE(Has(said, "svc_remove.sh: ")) << said;
    EXPECT_TRUE(Has(said, row.says)) << said;
    EXPECT_FALSE(stopped) << "nothing is stopped for a record that is not taken";
    EXPECT_EQ(before, Tree(root));
  }
}

// The record, or its folder, another user's: whoever wrote it may have named any file in it.
TEST_F(ScratchRootTest, RemovalRefusesARecordOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the record another owner";
  for (const char* rel : {kRecordRel, "lib/corvagent"}) {
    SCOPED_TRACE(rel);
    const std::string root = Path("theirs");
    corvtest::TempDir::RemoveTree(root);
    Configured(root);
    ASSERT_EQ(0, ::chown((root + "/" + rel).c_str(), 4242, 4242));
    const auto before = Tree(root);
    std::string said;
    EXPECT_EQ(1, Remove(root, said));
    EXPECT_EQ("svc_remove.sh: " + root + "/" + rel +
                  " may have been written by another user: its record is not taken, and nothing was removed\n",
              said);
    EXPECT_EQ(before, Tree(root));
  }
}

// A removal stopped after each of its file steps in turn (as a kill stops it), then run again: through the
// library while the program is there, else through the packaging's script (the program had removed itself); the
// run again ends where a removal never stopped ends, saying what that says; what the stopped run left is only
// what was there, or, once the script is gone, nothing but the root's empty folders (which the README's line
// removes).
TEST_F(ScratchRootTest, RemovalStoppedAtEachStepIsCompletedByARunAgain) {
  const struct {
    const char* label;
    std::function<void(const std::string&)> lay;
  } rows[] = {
      {"a root of its own", [&](const std::string& root) { Configured(root); }},
      {"a prefix shared with another program that wrote into the root's folders",
       [&](const std::string& root) {
         LayFiles(m_tmp, root, {{"bin/otherd", "x"}, {"share/a/data", "x"}});
         Configured(root);
         LayFiles(m_tmp, root, kIntoItsFolders);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string root = Path("stopped");
    auto fresh = [&] {
      corvtest::TempDir::RemoveTree(root);
      row.lay(root);
    };
    fresh();
    const auto laidOut = Tree(root);
    std::string whole;
    ASSERT_EQ(0, Remove(root, whole));
    const auto ended = Tree(root);
    bool scriptFinished = false;
    int64_t step = 0;
    for (;; ++step) {
      ASSERT_LT(step, 500) << "the removal did not end within 500 steps";
      SCOPED_TRACE("stopped after step " + std::to_string(step));
      fresh();
      std::string said;
      const int ret = Remove(root, said, step);
      if (ret == 0) {
        EXPECT_EQ(whole, said);
        break;
      }
      ASSERT_EQ(CorvRecord::kStoppedAtFault, ret) << said;
      const auto left = Tree(root);
      for (const auto& entry : left) {
        if (entry.first != "bin/.svc_remove.sh.new" && entry.first != "bin/svc_remove.sh") {
          EXPECT_EQ(laidOut.count(entry.first) ? laidOut.at(entry.first) : "(not there)", entry.second) << entry.first;
        }
      }
      if (left.count("bin/svc_remove.sh") == 0) {
        for (const auto& entry : left) {
          EXPECT_TRUE(ended.count(entry.first) != 0 || entry.first == "." || entry.first == "bin") << entry.first;
        }
        continue;
      }
      if (::access((root + "/bin/corvrecord").c_str(), F_OK) == 0) {
        EXPECT_EQ(0, Remove(root, said));
      } else {
        EXPECT_EQ(0, RunScript(root, said)) << said;
        scriptFinished = true;
      }
      EXPECT_EQ(whole, said);
      EXPECT_EQ(ended, Tree(root));
    }
    EXPECT_TRUE(scriptFinished) << "a stop after the program had removed itself was taken";
    EXPECT_GT(step, 20);
  }
}

// A script that carries another root's last steps (copied from there) is refused by the program and by the
// script alone, and nothing is removed.
TEST_F(ScratchRootTest, CarriedStepsOfAnotherRootAreRefused) {
  const std::string there = Path("there"), here = Path("here");
  std::string said;
  Configured(there);
  Configured(here);
  for (int64_t step = 1; !Has(corvtest::ReadText(there + "/bin/svc_remove.sh"), "\n#@say\t"); ++step) {
    corvtest::TempDir::RemoveTree(there);
    Configured(there);
    ASSERT_EQ(CorvRecord::kStoppedAtFault, Remove(there, said, step));
  }
  corvtest::WriteText(here + "/bin/svc_remove.sh", corvtest::ReadText(there + "/bin/svc_remove.sh"));
  auto before = Tree(here);
  EXPECT_EQ(1, Remove(here, said));
  EXPECT_TRUE(Has(said, here + "/bin/svc_remove.sh carries the steps of a removal that are not taken: they are "
                                "another root's (" + there + ")")) << said;
  EXPECT_EQ(before, Tree(here));
  ASSERT_EQ(0, ::unlink((here + "/bin/corvrecord").c_str()));
  before = Tree(here);
  EXPECT_EQ(1, RunScript(here, said));
  EXPECT_TRUE(Has(said, here + "/bin/svc_remove.sh carries the steps of another root's removal (" + there +
                            "): nothing was removed")) << said;
  EXPECT_EQ(before, Tree(here));
}

// ---- the lock between installs and removals ----

TEST_F(ScratchRootTest, ARemovalWaitsForTheInstallsLock) {
  const std::string root = Path("locked");
  Configured(root);
  std::string said;
  {
    CLockHolder install(root + "/" + kLockRel);
    ASSERT_TRUE(install.Held());
    const auto before = Tree(root);
    const int64_t began = NowMs();
    EXPECT_EQ(1, Remove(root, said, -1, "", nullptr, 1000));
    EXPECT_GE(NowMs() - began, 1000);
    EXPECT_EQ("svc_remove.sh: another install or removal of " + root + " has held its lock (" + root +
                  "/lib/corvagent/install.lock) for 1 s: nothing was removed\n",
              said);
    EXPECT_EQ(before, Tree(root));
  }
  EXPECT_EQ(0, Remove(root, said));
  EXPECT_FALSE(::access(root.c_str(), F_OK) == 0) << said;
}

// An install whose lock cmake took on a file that a removal has removed meanwhile holds a lock that keeps no one
// out: it takes it again; and one whose cmake does not hold it at all is refused.
TEST_F(ScratchRootTest, AnInstallChecksThatItHoldsTheLockOfTheFileNamedNow) {
  const std::string root = Path("stale");
  CorvRecord::InstallSetup s = SetupOf(root);
  CorvRecord::InstallResult r;
  ASSERT_EQ(0, CorvRecord::Prepare(s, r));
  s.madeForLock = r.made;
  {
    CLockHolder cmake(root + "/" + kLockRel);
    ASSERT_TRUE(cmake.Held());
    ASSERT_EQ(0, ::unlink((root + "/" + kLockRel).c_str()));
    corvtest::WriteText(root + "/" + kLockRel, "");
    s.lockHolder = cmake.Pid();
    EXPECT_EQ(CorvRecord::kStaleLock, CorvRecord::Begin(s, r));
    s.lockHolder = ::getppid();
    EXPECT_EQ(CorvRecord::kStaleLock, CorvRecord::Begin(s, r)) << "a process that holds no lock";
  }
  CLockHolder cmake(root + "/" + kLockRel);
  s.lockHolder = cmake.Pid();
  EXPECT_EQ(0, CorvRecord::Begin(s, r));
}

// A root whose removal was stopped at its last steps: an install refuses it (running the removal again completes
// it), and waits while that removal still runs.
TEST_F(ScratchRootTest, InstallWaitsForARemovalAtItsLastSteps) {
  const std::string root = Path("carried");
  Configured(root);
  std::string said;
  int64_t carryStep = -1;
  for (int64_t step = 1; carryStep < 0; ++step) {
    corvtest::TempDir::RemoveTree(root);
    Configured(root);
    ASSERT_EQ(CorvRecord::kStoppedAtFault, Remove(root, said, step));
    if (Has(corvtest::ReadText(root + "/bin/svc_remove.sh"), "\n#@say\t")) carryStep = step;
  }
  // The carrying process: one that has ended (a stopped removal), then this one (one that runs on).
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string script = corvtest::ReadText(root + "/bin/svc_remove.sh");
  CorvRecord::Carry carry;
  std::string why;
  ASSERT_EQ(1, CorvRecord::ReadCarry(script, carry, why)) << why;
  const auto retell = [&](int64_t pid) {
    carry.pid = pid;
    corvtest::WriteText(root + "/bin/svc_remove.sh", CorvRecord::ScriptWithoutCarry(script) + CorvRecord::FormatCarry(carry));
  };
  retell(ended);
  const auto before = Tree(root);
  EXPECT_EQ(CorvRecord::kRefused, Install(root, &said));
  EXPECT_TRUE(Has(said, root + "/bin/svc_remove.sh carries the last steps of a removal that was stopped: run it "
                                "again (" + root + "/bin/svc_remove.sh), which completes the removal")) << said;
  EXPECT_EQ(before, Tree(root));
  int64_t pid = 0;
  uint64_t start = 0;
  ASSERT_TRUE(CorvRecord::ThisProcess(pid, start));
  retell(pid);
  const int64_t began = NowMs();
  EXPECT_EQ(CorvRecord::kRefused, Install(root, &said));
  EXPECT_GE(NowMs() - began, 2000) << "waited for the removal that runs";
  EXPECT_TRUE(Has(said, "carries the last steps of a removal that runs (process " + std::to_string(pid))) << said;
  retell(ended);
  EXPECT_EQ(0, Remove(root, said));
  EXPECT_EQ(0, Install(root)) << "the root removed, laid out anew";
}

// ---- the program ----

TEST(ProgramTest, UsageErrors) {
  const std::string program = corvtest::BuildDir() + "/stage/bin/corvrecord";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"other"},
                                             {"install"},
                                             {"install", "later", "--root", "/r", "--prefix", "/r"},
                                             {"install", "end", "--root", "/r"},
                                             {"install", "begin", "--root", "/r", "--prefix", "/r"},
                                             {"remove", "--root", "/r"},
                                             {"remove", "--root", "/r", "--named", "/r", "--prefix", "/p"},
                                             {"remove", "--root"}}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    ExecOptions options;
    options.discardStdout = options.discardStderr = true;
    EXPECT_EQ(2, CSystemExec::Exec(argv, options)) << (args.empty() ? "" : args.back());
  }
}

}  // namespace
