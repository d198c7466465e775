// What an installation root is made of: its folders (those only an install of the
// root makes, and those it may share with other programs) and the names the
// root's programs give the files they make in the folders the installation made.
#ifndef CORVRECORD_LAYOUT_H_
#define CORVRECORD_LAYOUT_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace CorvRecord {

// A folder of the layout.
struct LayoutFolder {
  const char* path;  // relative to the root, "." the root itself; parents come before their folders
  // The root's own: only an install of this root makes it, and a folder there before that its record does not
  // name is another program's (the install refuses it). Else a folder the root may share with other programs
  // (a prefix as /usr/local): used as found, its mode never changed.
  bool own;
  mode_t mode;       // an own folder's: 0700 set on every install (the owner, the service's user, only); 0 as made
  const char* what;  // what the root keeps in an own folder, for the line that refuses another program's
};

const std::vector<LayoutFolder>& Layout();

// The programs a removal keeps to its last steps, so that a removal stopped before them is
// completed by its line run again: the script itself, the program that removes, and what
// the script stops the root's programs with.
extern const char kScript[];     // "bin/svc_remove.sh"
extern const char kRemover[];    // "bin/corvrecord"
extern const char kStopTool[];   // "bin/svc_halt.sh"
extern const char kProcsTool[];  // "bin/corvprocs"

// The names the root's programs give what they make, by the folder the
// installation made for them, in the order a removal takes them (the secrets
// first). Each a glob with bash's extended forms (fnmatch FNM_EXTMATCH).
struct RuntimeNames {
  const char* folder;
  const char* names;
};
const std::vector<RuntimeNames>& Runtime();

// Whether name is one the programs make in folder: a name of its table, or one in
// the temporary forms of the programs' whole-file writes (".NAME.tmpXXXXXX", and
// the key store's "NAME.tmp").
bool IsRuntimeName(const RuntimeNames& runtime, const std::string& name);

}  // namespace CorvRecord

#endif  // CORVRECORD_LAYOUT_H_
