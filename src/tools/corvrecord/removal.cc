#include "tools/corvrecord/removal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tools/corvrecord/carry.h"
#include "tools/corvrecord/layout.h"
#include "tools/corvrecord/record.h"
#include "tools/corvrecord/root_lock.h"
#include "tools/corvrecord/tree.h"

namespace CorvRecord {

namespace {

const int kMaxAttempts = 100;
const char kCarryNew[] = ".svc_remove.sh.new";  // the script with the carry, written beside it, renamed over it
const int kGone = -2;                            // the root is gone: removed meanwhile

// The folders a removal takes in its last steps only: those of the script and of the record.
bool KeptToTheEnd(const std::string& folder) {
  return folder == "." || folder == "bin" || folder == "lib" || folder == kRecordFolder;
}

bool DirectlyInBin(const std::string& rel) { return rel.compare(0, 4, "bin/") == 0 && rel.find('/', 4) == std::string::npos; }

size_t Depth(const std::string& rel) { return rel == "." ? 0 : 1 + std::count(rel.begin(), rel.end(), '/'); }

// Folders, deepest first (the root last).
std::vector<std::string> DeepestFirst(std::vector<std::string> folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  return folders;
}

std::string Holds(const std::vector<std::string>& names) {
  std::string holds;
  for (size_t i = 0; i < names.size() && i < 5; ++i) holds += (i > 0 ? ", " : "") + Printable(names[i]);
  if (names.size() > 5) holds += " and " + std::to_string(names.size() - 5) + " more";
  return holds;
}

class CRemoval {
 public:
  explicit CRemoval(const RemovalSetup& setup) : m_setup(setup) {}

  int Run() {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      int ret = OpenRoot();
      if (ret == kGone) {
        m_setup.say("the installation in " + Where() + " was removed meanwhile, by another run of this script");
        return 0;
      }
      if (ret != 0) return ret;
      Carry carry;
      ret = ReadScriptCarry(carry);
      if (ret < 0) return 1;
      if (ret == 1 && carry.pid != m_self.pid && ProcessRuns(carry.pid, carry.start)) {
        // Another removal at its last steps, which hold no lock: once it has ended, the root is looked at again.
        if (WaitFor(carry) != 0) return 1;
        continue;
      }
      ret = TakeLock(ret == 1);
      if (ret == ESTALE) continue;
      if (ret != 0) return 1;
      // Under the lock: another run may have carried the steps meanwhile.
      ret = ReadScriptCarry(carry);
      if (ret < 0) return 1;
      if (ret == 1) return Finish(carry);
      Record record;
      if (TakeRecord(record) != 0 || m_setup.stop() != 0) return 1;
      return RemoveRecorded(record);
    }
    m_setup.fail(m_setup.root + " not removed: its lock was taken from a file that was removed meanwhile, " +
                 std::to_string(kMaxAttempts) + " times over");
    return 1;
  }

  int64_t Steps() const { return m_steps; }

 private:
  struct Self {
    int64_t pid = 0;
    uint64_t start = 0;
  };

  std::string At(const std::string& rel) const { return rel == "." ? m_setup.root : m_setup.root + "/" + rel; }
  std::string Where() const {
    return m_setup.named == m_setup.root || m_setup.named.empty()
               ? m_setup.root
               : m_setup.root + " (the real path of " + m_setup.named + ")";
  }
  std::string RecordPath() const { return At(std::string(kRecordFolder) + "/" + kRecordName); }

  // The root, its bin/ and the script in it (its owner: beside root, the root's own user). kGone when one of them
  // is gone.
  int OpenRoot() {
    ThisProcess(m_self.pid, m_self.start);
    int err = OpenPath(m_setup.root, m_root);
    if (err == 0) err = OpenBelow(m_root, "bin", m_bin);
    if (err == ENOENT) return kGone;
    if (err == ELOOP || err == ENOTDIR) {
      m_setup.fail(At("bin") + " is no folder of the root's own (a symbolic link?): " + m_setup.root +
                   " is not an installation root, and nothing was removed");
      return 1;
    }
    if (err != 0) {
      m_setup.fail(m_setup.root + " cannot be opened: " + std::strerror(err) + "; nothing was removed");
      return 1;
    }
    struct stat st;
    const Kind script = KindAt(m_bin, NameOf(kScript), &st);
    if (script == Kind::kAbsent) return kGone;
    if (script != Kind::kFile) {
      m_setup.fail(At(kScript) + " is no file (a symbolic link?): " + m_setup.root +
                   " is not a whole installation root, and nothing was removed");
      return 1;
    }
    m_owner = st.st_uid;
    m_scriptGroup = st.st_gid;
    return 0;
  }

  // Whether st may have been written by another user than the root's own: owned by another, or writable by group
  // or others.
  bool ForeignWritable(const struct stat& st) const {
    return (st.st_uid != 0 && st.st_uid != m_owner) || (st.st_mode & 022) != 0;
  }

  // The script's carry: 1 (into carry), 0 none, -1 one that is not taken (said why).
  int ReadScriptCarry(Carry& carry) {
    std::string text, why;
    struct stat st;
    const int err = ReadFileAt(m_bin, NameOf(kScript), kMaxRecordBytes, text, st);
    if (err != 0) {
      m_setup.fail(At(kScript) + " cannot be read: " + std::strerror(err) + "; nothing was removed");
      return -1;
    }
    m_script = text;
    m_scriptMode = st.st_mode & 07777;
    const int carried = ReadCarry(text, carry, why);
    if (carried == 0) return 0;
    if (carried < 0 || ForeignWritable(st) || carry.root != m_setup.root) {
      m_setup.fail(At(kScript) + " carries the steps of a removal that are not taken: " +
                   (carried < 0             ? why
                    : ForeignWritable(st)   ? "another user may have written it"
                                            : "they are another root's (" + Printable(carry.root) + ")") +
                   "; nothing was removed");
      return -1;
    }
    return 1;
  }

  int WaitFor(const Carry& carry) {
    if (WaitWhileRuns(carry.pid, carry.start, m_setup.clock, m_setup.clock() + m_setup.waitMs)) return 0;
    m_setup.fail(m_setup.root + " not removed: another removal of it (process " + std::to_string(carry.pid) +
                 ") has been at its last steps for " + std::to_string(m_setup.waitMs / 1000) + " s");
    return 1;
  }

  // The root's lock. Where there is no lock file, the record is judged before one is made (so that a refusal
  // changes nothing); a removal whose steps are carried had removed it (nothing left to lock).
  int TakeLock(bool carried) {
    CFolder folder;
    bool create = false;
    if (OpenBelow(m_root, kRecordFolder, folder) != 0 || KindAt(folder, kLockName) == Kind::kAbsent) {
      if (carried) return 0;
      Record record;
      if (TakeRecord(record) != 0) return 1;
      create = true;
    }
    const int err = m_lock.Take(folder, kLockName, create, m_setup.clock, m_setup.clock() + m_setup.waitMs);
    if (err == ETIMEDOUT) {
      m_setup.fail("another install or removal of " + m_setup.root + " has held its lock (" + At(kRecordFolder) +
                   "/" + kLockName + ") for " + std::to_string(m_setup.waitMs / 1000) + " s: nothing was removed");
    } else if (err == ENOENT) {
      return ESTALE;  // removed meanwhile: look again
    } else if (err != 0 && err != ESTALE) {
      m_setup.fail(m_setup.root + " not removed: its lock cannot be taken: " + std::strerror(err));
    }
    return err;
  }

  // The record, judged: 0, or 1 with a line that says why it is not taken.
  int TakeRecord(Record& record) {
    const std::string path = RecordPath();
    CFolder lib, folder;
    struct stat st;
    std::string text, why;
    if (OpenBelow(m_root, "lib", lib) != 0 || OpenBelow(m_root, kRecordFolder, folder) != 0 ||
        KindAt(folder, kRecordName, &st) != Kind::kFile) {
      m_setup.fail(m_setup.root + " has no record of what its install laid out (" + path +
                   "): nothing was removed. Install it again (cmake --install BUILD --prefix " + m_setup.named +
                   "), which writes the record and keeps what the root holds, then run this again");
      return 1;
    }
    struct stat fs;
    const bool folderForeign = ::fstat(folder.Fd(), &fs) != 0 || ForeignWritable(fs);
    if (folderForeign || ForeignWritable(st)) {
      m_setup.fail((folderForeign ? At(kRecordFolder) : path) +
                   " may have been written by another user: its record is not taken, and nothing was removed");
      return 1;
    }
    const int err = ReadFileAt(folder, kRecordName, kMaxRecordBytes, text, st);
    const RecordForm form = err == 0 ? ReadRecord(text, record, why) : RecordForm::kDamaged;
    if (err != 0) why = err == EFBIG ? "it is larger than any record" : std::string("it cannot be read: ") + std::strerror(err);
    if (form == RecordForm::kDamaged) {
      m_setup.fail(path + " is damaged: " + why +
                   ". It is not taken, and nothing was removed: without a whole record the installation's files "
                   "cannot be told from other programs'");
      return 1;
    }
    if (form == RecordForm::kEarlier) {
      m_setup.fail(path + " is the record of an earlier version, which does not tell a record cut short from a "
                          "whole one: nothing was removed. Install the root again (cmake --install BUILD --prefix " +
                   m_setup.named + "), which writes the record anew and keeps what the root holds, then run this again");
      return 1;
    }
    struct stat recorded, root;
    if (record.root != m_setup.root &&
        !(::stat(record.root.c_str(), &recorded) == 0 && ::fstat(m_root.Fd(), &root) == 0 &&
          recorded.st_dev == root.st_dev && recorded.st_ino == root.st_ino)) {
      m_setup.fail(path + " is the record of another root (" + Printable(record.root) + "), not of " +
                   m_setup.root + ": it was copied or moved from there, and it does not tell what is the "
                   "installation's here, so nothing was removed");
      return 1;
    }
    return 0;
  }

  // One file step: change (an errno value, 0 done), named what. Before it, the fault seam.
  int Step(const std::string& what, int err) {
    if (err == 0) {
      ++m_steps;
      return 0;
    }
    m_setup.fail(m_setup.root + " was not wholly removed: " + what + ": " + std::strerror(err) +
                 "; run this again once the cause is mended");
    return 1;
  }
  bool AtFault() const { return m_setup.fault >= 0 && m_steps >= m_setup.fault; }

#define CORV_STEP(what, change)                \
  do {                                         \
    if (AtFault()) return kStoppedAtFault;     \
    if (Step((what), (change)) != 0) return 1; \
  } while (0)

  int Unlink(const CFolder& folder, const std::string& name, int flags) {
    return ::unlinkat(folder.Fd(), name.c_str(), flags) == 0 || errno == ENOENT ? 0 : errno;
  }

  // Removes the file or link rel when it is there, below folders that are no links.
  int RemoveFile(const std::string& rel) {
    CFolder parent;
    if (OpenBelow(m_root, ParentOf(rel), parent) != 0) return 0;
    const Kind kind = KindAt(parent, NameOf(rel));
    if (kind == Kind::kFile || kind == Kind::kLink) CORV_STEP(At(rel), Unlink(parent, NameOf(rel), 0));
    return 0;
  }

  // Removes the folder rel when it is there and empty.
  int RemoveFolderIfEmpty(const std::string& rel) {
    CFolder folder, parent;
    std::vector<std::string> names;
    if (OpenBelow(m_root, rel, folder) != 0 || Entries(folder, names) != 0 || !names.empty() ||
        OpenBelow(m_root, ParentOf(rel), parent) != 0) {
      return 0;
    }
    CORV_STEP(At(rel), Unlink(parent, NameOf(rel), AT_REMOVEDIR));
    return 0;
  }

  int RemoveRecorded(const Record& record) {
    const std::set<std::string> made(record.folders.begin(), record.folders.end());
    // 1. What the programs made (the secrets first), the installed files outside bin/ itself, and the folders
    // that leaves empty.
    for (const RuntimeNames& runtime : Runtime()) {
      CFolder folder;
      std::vector<std::string> names;
      if (made.count(runtime.folder) == 0 || OpenBelow(m_root, runtime.folder, folder) != 0) continue;
      Entries(folder, names);
      for (const std::string& name : names) {
        if (IsRuntimeName(runtime, name)) {
          CORV_STEP(At(std::string(runtime.folder) + "/" + name), RemoveTree(folder, name));
        }
      }
    }
    for (const std::string& file : record.files) {
      if (DirectlyInBin(file)) continue;
      const int ret = RemoveFile(file);
      if (ret != 0) return ret;
    }
    for (const std::string& folder : DeepestFirst(record.folders)) {
      if (KeptToTheEnd(folder)) continue;
      const int ret = RemoveFolderIfEmpty(folder);
      if (ret != 0) return ret;
    }
    // 2. The programs of bin/, but those of the last steps.
    for (const std::string& file : record.files) {
      if (!DirectlyInBin(file) || file == kScript || file == kRemover || file == kStopTool || file == kProcsTool) {
        continue;
      }
      const int ret = RemoveFile(file);
      if (ret != 0) return ret;
    }
    // 3. The last steps, carried into the script first.
    Carry carry = LastSteps(record);
    const std::string text = ScriptWithoutCarry(m_script) + FormatCarry(carry);
    CORV_STEP(At(std::string("bin/") + kCarryNew), WriteCarry(text));
    CORV_STEP(At(kScript), ::renameat(m_bin.Fd(), kCarryNew, m_bin.Fd(), NameOf(kScript).c_str()) == 0 ? 0 : errno);
    return Finish(carry);
  }

  // The script with the carry beside it, as the script was: its mode, and its owner (when this is root).
  int WriteCarry(const std::string& text) {
    int err = WriteFileAt(m_bin, kCarryNew, text, m_scriptMode);
    if (err == 0 && ::geteuid() == 0 && ::fchownat(m_bin.Fd(), kCarryNew, m_owner, m_scriptGroup, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
    }
    return err;
  }

  // Whether the link at path (an absolute path) leads to the root now.
  bool LeadsToRoot(const std::string& path) const {
    struct stat link, at, root;
    return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path.c_str(), &at) == 0 &&
           ::fstat(m_root.Fd(), &root) == 0 && at.st_dev == root.st_dev && at.st_ino == root.st_ino;
  }

  // The steps left once the programs are gone, and the lines they end with: what would be there after them,
  // taken from what is there now.
  Carry LastSteps(const Record& record) {
    const std::set<std::string> made(record.folders.begin(), record.folders.end());
    const std::string inRecordFolder = std::string(kRecordFolder) + "/";
    std::vector<std::string> files;
    for (const char* file : {kStopTool, kProcsTool}) {
      if (std::find(record.files.begin(), record.files.end(), file) != record.files.end()) files.push_back(file);
    }
    files.push_back(inRecordFolder + kRecordName);
    files.push_back(inRecordFolder + kRecordNewName);
    const std::vector<std::string> closing = {inRecordFolder + kLockName, kRemover, kScript,
                                              std::string("bin/") + kCarryNew};
    const std::set<std::string> removed(closing.begin(), closing.end());

    // What each folder that may stay holds once those files are gone and the folders the installation made
    // that are left empty with them.
    std::vector<std::string> candidates = {".", "bin", "lib", "lib/systemd", "lib/systemd/system", "lib/logrotate.d"};
    for (const std::string& folder : record.folders) {
      if (std::find(candidates.begin(), candidates.end(), folder) == candidates.end()) candidates.push_back(folder);
    }
    std::map<std::string, std::vector<std::string>> holds;
    for (const std::string& folder : candidates) {
      CFolder at;
      std::vector<std::string> names;
      if (OpenBelow(m_root, folder, at) != 0 || Entries(at, names) != 0) continue;
      std::vector<std::string>& left = holds[folder];
      for (const std::string& name : names) {
        const std::string rel = folder == "." ? name : folder + "/" + name;
        if (removed.count(rel) == 0 && std::find(files.begin(), files.end(), rel) == files.end()) {
          left.push_back(name);
        }
      }
    }
    std::set<std::string> gone;
    for (const std::string& folder : DeepestFirst(record.folders)) {
      const auto it = holds.find(folder);
      if (made.count(folder) == 0 || it == holds.end() || !it->second.empty()) continue;
      gone.insert(folder);
      if (folder == ".") continue;
      auto parent = holds.find(ParentOf(folder));
      if (parent != holds.end()) {
        parent->second.erase(std::remove(parent->second.begin(), parent->second.end(), NameOf(folder)),
                             parent->second.end());
      }
    }
    const bool whole = gone.count(".") != 0;

    Carry carry;
    carry.root = m_setup.root;
    carry.pid = m_self.pid;
    carry.start = m_self.start;
    for (const std::string& file : files) carry.steps.push_back({CarriedStep::Kind::kFile, file});
    // The links that led to the root, when it goes whole: those it was installed by while they lead there, the
    // one it was run by once it has gone (a removal stopped before then is run again by that path).
    if (whole) {
      for (const std::string& prefix : record.prefixes) {
        if (prefix != m_setup.named && prefix != m_setup.root && LeadsToRoot(prefix)) {
          carry.steps.push_back({CarriedStep::Kind::kLink, prefix});
        }
      }
    }
    carry.steps.push_back({CarriedStep::Kind::kFile, inRecordFolder + kLockName});
    for (const std::string& folder : DeepestFirst(record.folders)) {
      if (gone.count(folder) != 0 && folder != "bin" && folder != ".") {
        carry.steps.push_back({CarriedStep::Kind::kFolder, folder});
      }
    }
    carry.steps.push_back({CarriedStep::Kind::kFile, kRemover});
    carry.steps.push_back({CarriedStep::Kind::kFile, kScript});
    for (const char* folder : {"bin", "."}) {
      if (gone.count(folder) != 0) carry.steps.push_back({CarriedStep::Kind::kFolder, folder});
    }
    if (whole && m_setup.named != m_setup.root && LeadsToRoot(m_setup.named)) {
      carry.steps.push_back({CarriedStep::Kind::kRunBy, m_setup.named});
    }

    if (whole) {
      carry.lines.push_back("removed " + Where() + ": the installation's own folder, with all it held");
      return carry;
    }
    carry.lines.push_back("removed from " + Where() + " what the installation laid out and its programs made there");
    std::sort(candidates.begin(), candidates.end());
    for (const std::string& folder : candidates) {
      const auto it = holds.find(folder);
      if (it == holds.end() || gone.count(folder) != 0) continue;
      const std::string list = Holds(it->second);
      carry.lines.push_back(made.count(folder) != 0
                                ? "left " + At(folder) + ": the installation made it, but it is not empty: it holds " + list
                                : "left " + At(folder) + ": it was there before the installation" +
                                      (list.empty() ? "" : "; it holds " + list));
    }
    return carry;
  }

  // Takes the carried steps (those done already are found done), then says its lines.
  int Finish(const Carry& carry) {
    std::vector<std::string> linksRemoved;
    for (const CarriedStep& step : carry.steps) {
      int ret = 0;
      switch (step.kind) {
        case CarriedStep::Kind::kFile:
          ret = RemoveFile(step.value);
          break;
        case CarriedStep::Kind::kFolder:
          ret = RemoveCarriedFolder(step.value);
          break;
        case CarriedStep::Kind::kLink:
        case CarriedStep::Kind::kRunBy:
          ret = RemoveLink(step, linksRemoved);
          break;
      }
      if (ret != 0) return ret;
    }
    m_lock.Release();
    for (const std::string& line : carry.lines) m_setup.say(line);
    for (const std::string& link : linksRemoved) m_setup.say("removed the link " + link + " that led to " + m_setup.root);
    return 0;
  }

  // A folder of the carried steps: it was empty when they were carried; one that holds something now had it put
  // there meanwhile, and stays with it.
  int RemoveCarriedFolder(const std::string& rel) {
    CFolder parent;
    std::string name = NameOf(rel);
    int err = 0;
    if (rel == ".") {
      // The root, by its entry in the folder above it, while that entry is still this root.
      const size_t slash = m_setup.root.rfind('/');
      struct stat entry, root;
      name = m_setup.root.substr(slash + 1);
      if (slash == std::string::npos || name.empty() ||
          OpenPath(slash == 0 ? "/" : m_setup.root.substr(0, slash), parent) != 0 ||
          KindAt(parent, name, &entry) != Kind::kFolder || ::fstat(m_root.Fd(), &root) != 0 ||
          entry.st_dev != root.st_dev || entry.st_ino != root.st_ino) {
        return 0;
      }
    } else if (OpenBelow(m_root, ParentOf(rel), parent) != 0 || KindAt(parent, name) != Kind::kFolder) {
      return 0;
    }
    if (AtFault()) return kStoppedAtFault;
    if (::unlinkat(parent.Fd(), name.c_str(), AT_REMOVEDIR) != 0) {
      err = errno;
      if (err == ENOENT) return 0;
      if (err == ENOTEMPTY || err == EEXIST) {
        m_setup.fail(At(rel) + " was to be removed with the installation, but something was put into it meanwhile: "
                               "it was left with what it holds");
        return 1;
      }
    }
    return Step(At(rel), err);
  }

  int RemoveLink(const CarriedStep& step, std::vector<std::string>& removed) {
    const std::string& path = step.value;
    struct stat st;
    // Once the root is gone, the link it was run by leads nowhere.
    const bool take = step.kind == CarriedStep::Kind::kLink
                          ? LeadsToRoot(path)
                          : ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0;
    // The folder that holds it, by its real path (the path given may lead there through links).
    const size_t slash = path.rfind('/');
    std::string folder;
    CFolder parent;
    if (!take || slash == std::string::npos || !RealPath(slash == 0 ? "/" : path.substr(0, slash), folder) ||
        OpenPath(folder, parent) != 0 || KindAt(parent, path.substr(slash + 1)) != Kind::kLink) {
      return 0;
    }
    CORV_STEP(path, Unlink(parent, path.substr(slash + 1), 0));
    removed.push_back(path);
    return 0;
  }

#undef CORV_STEP

  const RemovalSetup& m_setup;
  Self m_self;
  CFolder m_root, m_bin;
  uid_t m_owner = 0;  // the script's owner: beside root, the root's own user
  gid_t m_scriptGroup = 0;
  std::string m_script;
  mode_t m_scriptMode = 0755;
  CRootLock m_lock;
  int64_t m_steps = 0;
};

}  // namespace

int Remove(const RemovalSetup& setup, int64_t& steps) {
  CRemoval removal(setup);
  const int ret = removal.Run();
  steps = removal.Steps();
  return ret;
}

}  // namespace CorvRecord
