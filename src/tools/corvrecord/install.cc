#include "tools/corvrecord/install.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tools/corvrecord/carry.h"
#include "tools/corvrecord/layout.h"
#include "tools/corvrecord/record.h"
#include "tools/corvrecord/root_lock.h"
#include "tools/corvrecord/tree.h"

namespace CorvRecord {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (!Contains(list, item)) list.push_back(item);
}

std::string At(const std::string& root, const std::string& rel) { return rel == "." ? root : root + "/" + rel; }

// What the run command (scripts/run.sh) marks its root with before it installs into it.
const char kRunMark[] = ".corvagent-run-root";

// What an install's checks look at, as it is now.
struct Observed {
  std::string real;                   // the root as its record names it
  CFolder root;                       // open when the root is there
  std::map<std::string, Kind> seen;   // each folder of the layout and each planned file
  std::vector<std::string> inRoot;    // the root's entries (the run command's marks left out)
  std::vector<std::string> inLib;     // lib/'s, as "lib/NAME"
  std::vector<std::string> inRecordFolder;  // lib/corvagent/'s, the lock and a record not renamed yet left out
  bool earlier = false;               // laid out by an install before there were records
  bool recordFound = false;
  Record record;
  std::string damage;
  int carried = 0;  // the script's carry: 1 one, 0 none, -1 lines no removal writes (carryDamage says which)
  Carry carry;
  std::string carryDamage;
};

// What is at rel below the root: a component on its way that is a link or no folder leaves it behind that
// (counted absent here; the layout's check refuses that component itself).
Kind Seen(const CFolder& root, const std::string& rel) {
  if (!root.IsOpen()) return Kind::kAbsent;
  CFolder parent;
  if (OpenBelow(root, ParentOf(rel), parent) != 0) return Kind::kAbsent;
  return KindAt(parent, NameOf(rel));
}

std::vector<std::string> EntriesBelow(const CFolder& root, const std::string& rel) {
  std::vector<std::string> names;
  CFolder folder;
  if (root.IsOpen() && OpenBelow(root, rel, folder) == 0) Entries(folder, names);
  return names;
}

void Observe(const InstallSetup& setup, Observed& o) {
  o = Observed();
  std::string real;
  const bool there = RealPath(setup.root, real);
  o.real = setup.staged ? setup.prefix : there ? real : LexicalAbsolute(setup.root);
  struct stat st;
  if (there && ::stat(real.c_str(), &st) == 0) {
    o.seen["."] = S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
    if (S_ISDIR(st.st_mode)) OpenPath(real, o.root);
  } else {
    o.seen["."] = Kind::kAbsent;
  }
  for (const LayoutFolder& f : Layout()) {
    if (std::strcmp(f.path, ".") != 0) o.seen[f.path] = Seen(o.root, f.path);
  }
  for (const std::string& p : setup.planned) o.seen[p] = Seen(o.root, p);
  for (const std::string& name : EntriesBelow(o.root, ".")) {
    if (name.compare(0, std::strlen(kRunMark), kRunMark) != 0) o.inRoot.push_back(name);
  }
  if (o.seen["lib"] == Kind::kFolder) {
    for (const std::string& name : EntriesBelow(o.root, "lib")) o.inLib.push_back("lib/" + name);
  }
  if (o.seen[kRecordFolder] == Kind::kFolder) {
    for (const std::string& name : EntriesBelow(o.root, kRecordFolder)) {
      if (name != kLockName && name != kRecordNewName) o.inRecordFolder.push_back(name);
    }
  }
  o.earlier = Seen(o.root, "bin/corvagent") != Kind::kAbsent && Seen(o.root, kScript) != Kind::kAbsent &&
              Seen(o.root, "bin/nginx/conf") == Kind::kFolder;

  // The record, and what the script carries. Looked at after what the root holds: an install writes its record
  // before it makes a folder or writes a file, so whatever another install made meanwhile is in the record.
  CFolder folder, bin;
  const std::string recordPath = std::string(kRecordFolder) + "/" + kRecordName;
  const Kind kind = Seen(o.root, recordPath);
  if (kind == Kind::kLink || kind == Kind::kFolder || kind == Kind::kOther) {
    o.recordFound = true;
    o.damage = "it is not a file";
  } else if (kind == Kind::kFile && OpenBelow(o.root, kRecordFolder, folder) == 0) {
    o.recordFound = true;
    std::string text;
    struct stat rs;
    const int err = ReadFileAt(folder, kRecordName, kMaxRecordBytes, text, rs);
    if (err != 0) {
      o.damage = err == EFBIG ? "it is larger than any record" : std::string("it cannot be read: ") + std::strerror(err);
    } else {
      if (ReadRecord(text, o.record, o.damage) == RecordForm::kEarlier) o.record.root = o.real;
    }
  }
  std::string script;
  struct stat ss;
  if (Seen(o.root, kScript) == Kind::kFile && OpenBelow(o.root, "bin", bin) == 0 &&
      ReadFileAt(bin, NameOf(kScript), kMaxRecordBytes, script, ss) == 0) {
    o.carried = ReadCarry(script, o.carry, o.carryDamage);
  }
}

// Observes the root, waiting (bounded) while a removal at its last steps runs.
void ObserveSettled(const InstallSetup& setup, Observed& o) {
  Observe(setup, o);
  if (o.carried == 1 && WaitWhileRuns(o.carry.pid, o.carry.start, setup.clock, setup.clock() + setup.waitMs)) {
    Observe(setup, o);
  }
}

// The install's checks of what o saw (see install.h): the reasons to refuse, into refusals; the record's folders
// and files with what this install makes and writes, into folders and files.
void Check(const InstallSetup& setup, const Observed& o, std::vector<std::string>& refusals,
           std::vector<std::string>& folders, std::vector<std::string>& files) {
  const std::string record = setup.root + "/" + kRecordFolder + "/" + kRecordName;
  if (o.carried != 0) {
    const std::string script = At(setup.root, kScript);
    if (o.carried == -1) {
      refusals.push_back(script + " is not the script an install writes: " + o.carryDamage);
    } else if (ProcessRuns(o.carry.pid, o.carry.start)) {
      refusals.push_back(script + " carries the last steps of a removal that runs (process " +
                         std::to_string(o.carry.pid) + ") and has not ended within " +
                         std::to_string(setup.waitMs / 1000) + " s");
    } else {
      refusals.push_back(script + " carries the last steps of a removal that was stopped: run it again (" +
                         At(setup.prefix, kScript) + "), which completes the removal");
    }
    return;
  }
  if (o.recordFound && !o.damage.empty()) {
    refusals.push_back(record + " is damaged: " + o.damage +
                       ". Without a whole record the installation's files cannot be told from other programs': "
                       "restore a whole copy, or remove the installation by hand");
    return;
  }
  if (o.recordFound) {
    std::string recorded;
    if (o.record.root != o.real && !(RealPath(o.record.root, recorded) && recorded == o.real)) {
      refusals.push_back(record + " is the record of another root (" + Printable(o.record.root) +
                         "): this root was copied or moved from there, and the record does not tell what is the "
                         "installation's here");
      return;
    }
  }
  folders = o.record.folders;
  for (const std::string& f : setup.madeForLock) AddOnce(folders, f);
  files = o.record.files;
  auto seen = [&o](const std::string& rel) {
    const auto it = o.seen.find(rel);
    return it == o.seen.end() ? Kind::kAbsent : it->second;
  };

  if (!o.recordFound && seen(".") == Kind::kFolder) {
    // No record: the root itself is the installation's when it is empty or holds only the run command's marks;
    // so is what an install made for its lock before its first record (the record's folder with the lock and a
    // new record not renamed yet, and lib/ holding only that): this install's, another's at once with it (which
    // may have made lib/ when this one made the record's folder), or one stopped. A root laid out before there
    // were records (its programs there, nothing beside the root's own folders) is the installation's as it is.
    if (seen(kRecordFolder) == Kind::kFolder && o.inRecordFolder.empty()) AddOnce(folders, kRecordFolder);
    if (Contains(folders, kRecordFolder) && o.inLib == std::vector<std::string>{kRecordFolder}) {
      AddOnce(folders, "lib");
    }
    std::vector<std::string> others;
    for (const std::string& entry : o.inRoot) {
      if (!Contains(folders, entry)) others.push_back(entry);
    }
    if (others.empty()) {
      AddOnce(folders, ".");
    } else if (o.earlier && std::all_of(others.begin(), others.end(), [](const std::string& e) {
                 return e == "bin" || e == "conf" || e == "db" || e == "lib" || e == "log" || e == "tmp";
               })) {
      for (const LayoutFolder& f : Layout()) {
        if (seen(f.path) == Kind::kFolder) AddOnce(folders, f.path);
      }
      for (const std::string& p : setup.planned) {
        if (seen(p) == Kind::kFile || seen(p) == Kind::kOther) AddOnce(files, p);
      }
    }
  }
  for (const LayoutFolder& f : Layout()) {
    const std::string at = At(setup.root, f.path);
    switch (seen(f.path)) {
      case Kind::kLink:
        refusals.push_back(at + " is a symbolic link: installing would write through it into another folder");
        break;
      case Kind::kFile:
      case Kind::kOther:
        refusals.push_back(at + " is there, but it is no folder");
        break;
      case Kind::kAbsent:
        AddOnce(folders, f.path);
        break;
      case Kind::kFolder:
        if (f.own && !Contains(folders, f.path)) {
          refusals.push_back(at + " is there already and is not this installation's (its record does not name it): "
                                  "the root keeps " +
                             f.what + " in a folder of its own, which no other program shares");
        }
        break;
    }
  }
  for (const std::string& p : setup.planned) {
    const std::string at = At(setup.root, p);
    const Kind kind = seen(p);
    if (kind == Kind::kFolder) {
      refusals.push_back(at + " is a folder, where the installation puts a file");
    } else if (kind == Kind::kLink) {
      refusals.push_back(at + " is a symbolic link: installing would write through it");
    } else if (kind != Kind::kAbsent && !Contains(files, p)) {
      refusals.push_back(at + " is there already and is not this installation's (its record does not name it): "
                              "installing would overwrite it");
    }
  }
  for (const std::string& p : setup.planned) AddOnce(files, p);
  for (const std::string& p : setup.kept) AddOnce(files, p);
}

// The checks that come before any look at the root: a root whose path cannot be recorded.
bool PathRefused(const InstallSetup& setup, InstallResult& result) {
  if ((setup.prefix + setup.root).find_first_of("\t\r\n") == std::string::npos) return false;
  result.refusals.push_back("a root whose path holds a tab or a line end cannot be recorded");
  return true;
}

// Makes the folder rel below root where it is missing (its parent there), no link followed. made: whether it made
// it. 0, or an errno value.
int MakeBelow(const CFolder& root, const std::string& rel, bool& made) {
  made = false;
  CFolder parent;
  int err = OpenBelow(root, ParentOf(rel), parent);
  if (err != 0) return err;
  if (::mkdirat(parent.Fd(), NameOf(rel).c_str(), 0777) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return errno;
  }
  return KindAt(parent, NameOf(rel)) == Kind::kFolder ? 0 : ENOTDIR;
}

// Makes the folder at the absolute path and its parents where missing. made: whether the folder itself was made.
int MakePath(const std::string& path, bool& made) {
  made = false;
  const std::string full = LexicalAbsolute(path);
  for (size_t slash = full.find('/', 1); ; slash = full.find('/', slash + 1)) {
    const std::string at = full.substr(0, slash);
    if (::mkdir(at.c_str(), 0777) == 0) {
      made = slash == std::string::npos;
    } else if (errno != EEXIST) {
      return errno;
    }
    if (slash == std::string::npos) return 0;
  }
}

int OpenRoot(const InstallSetup& setup, CFolder& root) {
  std::string real;
  if (!RealPath(setup.root, real)) return errno != 0 ? errno : ENOENT;
  return OpenPath(real, root);
}

// Writes record into the root's record (a new file renamed over it), stopping at the fault step named step.
int WriteRecordFile(const InstallSetup& setup, const CFolder& folder, const Record& record, const std::string& step,
                    InstallResult& result) {
  int err = WriteFileAt(folder, kRecordNewName, WriteRecord(record), 0644);
  if (err == 0 && setup.fault == step) return kStopped;
  if (err == 0 && ::renameat(folder.Fd(), kRecordNewName, folder.Fd(), kRecordName) != 0) err = errno;
  if (err == 0) ::fsync(folder.Fd());
  if (err != 0) {
    result.error = "the record " + setup.root + "/" + kRecordFolder + "/" + kRecordName + " was not written: " +
                   std::strerror(err);
    return kRefused;
  }
  return 0;
}

// Takes back what Prepare made for the lock (an install refused under it).
void TakeBack(const InstallSetup& setup) {
  CFolder root, parent;
  if (OpenRoot(setup, root) != 0) return;
  if (Contains(setup.madeForLock, kRecordFolder) && OpenBelow(root, kRecordFolder, parent) == 0) {
    ::unlinkat(parent.Fd(), kLockName, 0);
  }
  for (const char* rel : {kRecordFolder, "lib"}) {
    if (Contains(setup.madeForLock, rel) && OpenBelow(root, ParentOf(rel), parent) == 0) {
      ::unlinkat(parent.Fd(), NameOf(rel).c_str(), AT_REMOVEDIR);
    }
  }
  if (Contains(setup.madeForLock, ".")) ::rmdir(LexicalAbsolute(setup.root).c_str());
}

bool LockHeld(const InstallSetup& setup) {
  CFolder root, folder;
  return OpenRoot(setup, root) == 0 && OpenBelow(root, kRecordFolder, folder) == 0 &&
         LockedBy(folder, kLockName, setup.lockHolder);
}

}  // namespace

int PlanFromScripts(const std::string& topScript, std::vector<std::string>& planned, std::string& why) {
  static const std::regex include(R"re(^[ \t]*include\("([^"]+/cmake_install\.cmake)"\)$)re");
  static const std::regex install(
      R"re(^[ \t]*file\(INSTALL DESTINATION "\$\{CMAKE_INSTALL_PREFIX\}/([^"]+)" TYPE ([A-Z_]+)([^"]*(RENAME "([^"]+)")?[^"]*) FILES ("[^"]+"( "[^"]+")*)\)$)re");
  static const std::regex quoted(R"re("([^"]+)")re");
  planned.clear();
  std::set<std::string> folders;
  for (const LayoutFolder& f : Layout()) folders.insert(f.path);
  std::deque<std::string> scripts = {topScript};
  while (!scripts.empty()) {
    const std::string script = scripts.front();
    scripts.pop_front();
    std::ifstream in(script);
    if (!in) {
      why = "the install script " + script + " cannot be read";
      return kRefused;
    }
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_match(line, m, include)) {
        scripts.push_back(m[1]);
      } else if (line.find("file(INSTALL") != std::string::npos) {
        if (!std::regex_match(line, m, install) || m[2] == "DIRECTORY") {
          why = "an install rule of " + script + " is not one whose files this install can check and record (" +
                line + ")";
          return kRefused;
        }
        const std::string dest = m[1], rename = m[5], sources = m[6];
        for (std::sregex_iterator s(sources.begin(), sources.end(), quoted), end; s != end; ++s) {
          const std::string source = (*s)[1];
          const std::string path = dest + "/" + (rename.empty() ? NameOf(source) : rename);
          if (folders.count(dest) == 0) {
            why = "an install rule writes " + path + ", outside the folders whose files this install checks and records";
            return kRefused;
          }
          AddOnce(planned, path);
        }
      }
    }
  }
  return 0;
}

std::string RefusalText(const InstallSetup& setup, const std::vector<std::string>& refusals) {
  std::string text = "Not installed into " + setup.prefix + ":\n";
  for (size_t i = 0; i < refusals.size(); ++i) text += "  " + refusals[i] + (i + 1 < refusals.size() ? ";\n" : ".\n");
  return text + "Nothing was changed. Install into a new folder of its own (as /opt/corv), or move what is in the "
                "way.\n";
}

int Prepare(const InstallSetup& setup, InstallResult& result) {
  result = InstallResult();
  if (PathRefused(setup, result)) return kRefused;
  Observed o;
  ObserveSettled(setup, o);
  std::vector<std::string> folders, files;
  Check(setup, o, result.refusals, folders, files);
  if (!result.refusals.empty()) return kRefused;

  // The lock's folders and file, where missing.
  bool made = false;
  CFolder root, folder;
  int err = MakePath(setup.root, made);
  if (made) result.made.push_back(".");
  if (err == 0) err = OpenRoot(setup, root);
  for (const char* rel : {"lib", kRecordFolder}) {
    if (err == 0) err = MakeBelow(root, rel, made);
    if (made) result.made.push_back(rel);
  }
  if (err == 0) err = OpenBelow(root, kRecordFolder, folder);
  if (err == 0) err = MakeLockFile(folder, kLockName);
  if (err != 0) {
    result.error = "the lock " + setup.root + "/" + kRecordFolder + "/" + kLockName + " cannot be made: " +
                   std::strerror(err);
    return kRefused;
  }
  return 0;
}

int Begin(const InstallSetup& setup, InstallResult& result) {
  result = InstallResult();
  if (!LockHeld(setup)) return kStaleLock;
  if (PathRefused(setup, result)) return kRefused;
  Observed o;
  ObserveSettled(setup, o);
  std::vector<std::string> folders, files;
  Check(setup, o, result.refusals, folders, files);
  if (!result.refusals.empty()) {
    TakeBack(setup);
    return kRefused;
  }

  Record record;
  record.root = o.real;
  record.prefixes = o.record.prefixes;
  AddOnce(record.prefixes, setup.prefix);
  record.folders = folders;
  record.files = files;
  CFolder root, folder;
  int err = OpenRoot(setup, root);
  if (err == 0) err = OpenBelow(root, kRecordFolder, folder);
  if (err != 0) {
    result.error = "the root's record folder " + setup.root + "/" + kRecordFolder + " cannot be opened: " +
                   std::strerror(err);
    return kRefused;
  }
  const int written = WriteRecordFile(setup, folder, record, "begin:written", result);
  if (written != 0) return written;

  // The folders, as recorded; the modes of the root's own set again.
  for (const LayoutFolder& f : Layout()) {
    bool made = false;
    CFolder at;
    err = std::strcmp(f.path, ".") == 0 ? 0 : MakeBelow(root, f.path, made);
    if (err == 0 && f.mode != 0) err = OpenBelow(root, f.path, at);
    if (err == 0 && f.mode != 0 && ::fchmod(at.Fd(), f.mode) != 0) err = errno;
    if (err != 0) {
      result.error = "the folder " + At(setup.root, f.path) + " cannot be made: " + std::strerror(err);
      return kRefused;
    }
  }
  return setup.fault == "begin:done" ? kStopped : 0;
}

int End(const InstallSetup& setup, const std::vector<std::string>& installed, InstallResult& result) {
  result = InstallResult();
  const std::string recordPath = setup.root + "/" + kRecordFolder + "/" + kRecordName;
  if (!LockHeld(setup)) {
    result.error = "the install no longer holds the lock of " + setup.root + ": the record was not completed";
    return kRefused;
  }
  CFolder root, folder;
  std::string text, damage;
  struct stat st;
  Record record;
  int err = OpenRoot(setup, root);
  if (err == 0) err = OpenBelow(root, kRecordFolder, folder);
  if (err == 0) err = ReadFileAt(folder, kRecordName, kMaxRecordBytes, text, st);
  if (err != 0) {
    result.error = recordPath + " cannot be read: " + std::strerror(err);
    return kRefused;
  }
  if (ReadRecord(text, record, damage) != RecordForm::kWhole) {
    result.error = recordPath + " is not whole: " + damage;
    return kRefused;
  }
  const std::string base = LexicalAbsolute(setup.root) + "/";
  for (const std::string& path : installed) {
    const std::string full = LexicalAbsolute(path);
    if (full.compare(0, base.size(), base) != 0) continue;
    const std::string rel = full.substr(base.size());
    if (!Contains(record.files, rel)) {
      result.warnings.push_back(At(setup.root, rel) + " was written by this install, but its checks before writing "
                                                      "did not know it: it was not checked for another program's "
                                                      "file of that name");
      record.files.push_back(rel);
    }
  }
  return WriteRecordFile(setup, folder, record, "end:written", result);
}

}  // namespace CorvRecord
