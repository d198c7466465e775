#include "tools/corvcli/chgcrtpwd.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corvbase/nginx_conf_lock.h"
#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvbase/mp_string.h"
#include "corvbase/nginx_conf.h"
#include "corvguard/console_keys.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/password.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "tools/corvcli/corvcli.h"
#include "tools/corvcli/key_change.h"

using CorvGuard::ConsoleWrite;

namespace {

const int kTries = 3;
const char kMismatch[] = "Password does not match, please input again.";
const char kOverThreeTimes[] = "Input invalid password over 3 times.\n";

// Shows a refusal of the change and puts it in the log; then the failure line.
void Refuse(const std::string& line) {
  COMMLOG(LOG_ERROR, "%s", line.c_str());
  ConsoleWrite("%s\n%s\n", line.c_str(), CorvCli::kOperationFailed);
}

// The folder of path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The user name of uid, or its number when it has none.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "the user of uid " + std::to_string(uid);
}

// What the operator can do about a folder that access() refused to this process
// for writing (error its errno), by what stands in the way: a file system mounted
// read-only, a mark or policy no mode lifts, or the folder's owner and modes.
std::string UnwritableFolderAdvice(const std::string& folder, int error) {
  if (error == EROFS) {
    return "The file system it is on is mounted read-only: mount it writable, or keep the files this command "
           "changes on one that is";
  }
  if (error == EPERM) {
    return "No mode lifts this (an immutable folder, which chattr -i " + folder + " lifts, or a security policy): "
           "lift it";
  }
  struct stat st;
  if (error != EACCES || ::stat(folder.c_str(), &st) != 0) {
    return "Make it, and the folders on the way to it, reachable and writable for the user who runs chgcrtpwd";
  }
  // The bits the owner lacks to write in the folder: it must be searched and written.
  std::string lacks;
  if ((st.st_mode & S_IWUSR) == 0) lacks += "w";
  if ((st.st_mode & S_IXUSR) == 0) lacks += "x";
  const std::string chmod = lacks.empty() ? "" : "chmod u+" + lacks + " " + folder;
  if (st.st_uid == ::geteuid()) {
    return lacks.empty() ? "Its modes let its owner, the user who runs this command, write in it, so something else "
                           "refuses it (a security policy, say): lift that"
                         : "Give its owner, the user who runs this command, write access to it again (" + chmod + ")";
  }
  const std::string owner = UserName(st.st_uid);
  return "Run chgcrtpwd as " + owner + ", the folder's owner" +
         (lacks.empty() ? "" : ", after giving that user write access to it again (" + chmod + ")");
}

// Why a change of the key file named name (from nginx.conf; "" when unknown)
// cannot be made, for the console; "" when nothing known stands in its way.
// Checked before any password is asked, and again under the lock:
//   - the key file is, or leads to, server_new.key, which the change writes and
//     then removes, taking the key in use along;
//   - server_new.key is a folder: the change cannot remove that name to write
//     the copy there (anything else by that name is removed; a settled copy that
//     is stale, too);
//   - a folder the change writes in cannot be written: bin/nginx/conf (the
//     copy), the folder the key file leads to (the key, replaced there), conf
//     (the stored password).
std::string ChangeRefusal(const std::string& name) {
  const std::string copyPath = KeyChange::NewKeyPath();
  const std::string keyPath = name.empty() ? "" : NginxConfNamedFilePath(name);
  if (!keyPath.empty() && KeyChange::PassesThroughCopy(keyPath)) {
    return "The certificate key file " + LogField(name) +
           " is, or leads to, server_new.key, the file this command writes the new key into and then removes: "
           "nothing is changed. Keep the key under another name in that folder and point nginx.conf, or the link, "
           "at it; then run chgcrtpwd again.";
  }
  struct stat st;
  if (::lstat(copyPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return copyPath + " is a folder, and this command writes the new key under that name: nothing is changed. "
           "Remove that folder, then run chgcrtpwd again.";
  }
  std::vector<std::pair<std::string, std::string>> folders = {
      {FolderOf(copyPath), "writes the new key into server_new.key"}};
  char* real = keyPath.empty() ? nullptr : ::realpath(keyPath.c_str(), nullptr);
  if (real != nullptr) {
    folders.push_back({FolderOf(real), "replaces the key file " + LogField(name)});
    std::free(real);
  }
  folders.push_back({CPath::GetInstance().GetConfPath(), "stores the new password in agent_cfg.xml"});
  for (const auto& folder : folders) {
    if (::access(folder.first.c_str(), W_OK | X_OK) == 0) continue;
    const int error = errno;
    return "The folder " + folder.first + " cannot be written (" + std::strerror(error) + "), and this command " +
           folder.second + " there: nothing is changed. " + UnwritableFolderAdvice(folder.first, error) +
           "; then run chgcrtpwd again.";
  }
  return "";
}

// Stores cipher as the key password: true when the configuration holds it
// afterwards (also when only the flush of its folder failed).
bool StoredAs(const std::string& cipher) {
  bool placed = false;
  return SetNginxSSLKey(cipher, &placed) == 0 || placed;
}

// Handle's steps, each ending with what the operator is shown: 0 to go on, else
// the command's result.

// Before any password is asked, the agent's included: refuses a change that could
// not be made (ChangeRefusal; a settling would not get far either). Nothing is
// changed, and what it says is the operator's own files.
int RefuseUnmakeable() {
  std::string name;
  if (KeyChange::KeyFileName(name) != 0) name.clear();
  const std::string refusal = ChangeRefusal(name);
  if (refusal.empty()) return 0;
  Refuse(refusal);
  return -1;
}

// After the agent password, before the key's: settles what an earlier run left
// unfinished, so that the stored password is the one that opens the key.
int Prepare() {
  std::string why;
  if (KeyChange::Settle(&why) != 0) {
    if (!why.empty()) ConsoleWrite("%s\n", why.c_str());
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  return 0;
}

// The current password (the stored one, three tries) and a new one, confirmed (up
// to three rounds of InputCrtNewPwd).
int InputPasswords(const std::string& user, CSecretString& current, CSecretString& fresh) {
  int ret = ChgCrtPwd::InputCrtOldPwd(current.Text(), user);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Get input old password failed");
    return ret;
  }
  for (int mismatches = 0;;) {
    ret = ChgCrtPwd::InputCrtNewPwd(fresh.Text(), current.Text());
    if (ret == 0) return 0;
    if (ret == 3) {
      ConsoleWrite("%s%s\n", kOverThreeTimes, CorvCli::kOperationFailed);
      return -1;
    }
    if (CPassword::InputEnded()) return -1;
    COMMLOG(LOG_ERROR, "Get input new password failed");
    if (++mismatches == kTries) {
      ConsoleWrite("%s", kOverThreeTimes);
      return -1;
    }
  }
}

// After the copy (ChangeCrtPwd): the new password stored (cipher), then the key
// file replaced with the copy and the copy removed. A failed step settles the
// change again (a failed replacement first puts previous, the stored cipher text
// before, back).
int StoreAndInstall(const ChgCrtPwd::NewKey& newKey, const std::string& cipher, const std::string& previous) {
  if (!StoredAs(cipher)) {
    COMMLOG(LOG_ERROR, "set value of ssl_key_password failed");
    KeyChange::SettleHeld();  // the stored password decides which key stays
    return -1;
  }
  bool placed = false;
  if (KeyChange::InstallKey(newKey.name, newKey.content, &placed) != 0 && !placed) {
    COMMLOG(LOG_ERROR, "Rebuild cert file failed");
    // The key file is the old one: so is the stored password again.
    if (!StoredAs(previous)) COMMLOG(LOG_ERROR, "Restore ssl_key_password failed.");
    KeyChange::SettleHeld();
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  COMMLOG(LOG_INFO, "Change cert file password success");
  KeyChange::RemoveNewKey();
  return 0;
}

// The change itself, under the nginx configuration folder's lock: the new password
// encrypted first (one that cannot be stored never gets as far as the key), the
// copy written, then stored and installed.
int Change(const CSecretString& current, const CSecretString& fresh) {
  std::string cipher;
  EncryptStr(fresh.Text(), cipher);
  if (cipher.empty()) {
    COMMLOG(LOG_ERROR, "Encrypt the new ssl_key_password failed.");
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  CNginxConfLock lock;
  if (!lock.Held()) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  // The stored cipher text, put back when the key file cannot be replaced.
  std::string previous;
  GetNginxSSLKey(previous);
  ChgCrtPwd::NewKey newKey;
  const int ret = ChgCrtPwd::ChangeCrtPwd(fresh.Text(), current.Text(), newKey);
  if (ret == ChgCrtPwd::kRefused) return -1;
  if (ret != 0) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return ret;
  }
  return StoreAndInstall(newKey, cipher, previous);
}

}  // namespace

ChgCrtPwd::NewKey::~NewKey() { ClearString(content); }

int ChgCrtPwd::Handle() {
  if (RefuseUnmakeable() != 0) return -1;
  std::string user;
  int ret = CPassword::VerifyAgentUser(user);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Verify user(%s) failed.", LogField(user).c_str());
    return ret;
  }
  if (Prepare() != 0) return -1;
  // Both passwords are wiped on every way out.
  CSecretString current;
  CSecretString fresh;
  ret = InputPasswords(user, current, fresh);
  if (ret != 0) return ret;
  ret = Change(current, fresh);
  if (ret != 0) return ret;
  // nginx alone reads the key and its password, at its start; nothing else needs a restart.
  ConsoleWrite("%s\nnginx reads the key with the new password at its next start; the running nginx keeps the key it "
               "loaded.\n",
               CorvCli::kOperationSucceeded);
  COMMLOG(LOG_INFO, "Nginx information of certificate is modified successfully.");
  return 0;
}

int ChgCrtPwd::InputCrtOldPwd(std::string& current, const std::string& user) {
  CSecretString stored;
  // A stored password that does not decrypt never passes: pressing Enter must not.
  if (KeyChange::StoredKeyPassword(stored.Text()) != 0) return -1;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    CSecretString typed;
    CPassword::InputUserPwd(user, typed.Text(), CPassword::INPUT_TYPE_OLD_PWD, -1);
    if (CPassword::InputEnded()) return -1;
    if (CPassword::SecretEquals(typed.Text(), stored.Text())) {
      COMMLOG(LOG_INFO, "Input old Password success.");
      ClearString(current);
      current.swap(stored.Text());
      return 0;
    }
    COMMLOG(LOG_ERROR, "Input old Password is wrong.");
    ConsoleWrite("%s\n", kMismatch);
  }
  ConsoleWrite("%s", kOverThreeTimes);
  ConsoleWrite("%s\n", CorvCli::kOperationFailed);
  return -1;
}

int ChgCrtPwd::InputCrtNewPwd(std::string& fresh, const std::string& current) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    CSecretString typed;
    CPassword::InputUserPwd("", typed.Text(), CPassword::INPUT_TYPE_NEW_PWD, -1);
    if (CPassword::InputEnded()) return -1;
    if (CPassword::SecretEquals(typed.Text(), current)) {
      COMMLOG(LOG_ERROR, "Input new Password is wrong.");
      ConsoleWrite("The new password cann't be same as old password.\n");
      continue;
    }
    if (CPassword::CheckCommon(typed.Text()) != 1) {
      COMMLOG(LOG_ERROR, "Input new Password is irregular.");
      continue;
    }
    CSecretString again;
    CPassword::InputUserPwd("", again.Text(), CPassword::INPUT_TYPE_CONFIRM_PWD, -1);
    if (CPassword::InputEnded()) return -1;
    if (!CPassword::SecretEquals(again.Text(), typed.Text())) {
      ConsoleWrite("%s\n", kMismatch);
      return -1;
    }
    ClearString(fresh);
    fresh.swap(typed.Text());
    return 0;
  }
  COMMLOG(LOG_ERROR, "Input invalid password over 3 times.");
  return 3;
}

int ChgCrtPwd::ChangeCrtPwd(const std::string& fresh, const std::string& current, NewKey& newKey) {
  const std::string tool = CMpString::BlankComma(KeyChange::OpensslProgram());
  const std::string newKeyPath = CMpString::BlankComma(KeyChange::NewKeyPath());
  if (KeyChange::KeyFileName(newKey.name) != 0) return -1;
  const std::string keyPath = CMpString::BlankComma(NginxConfNamedFilePath(newKey.name));
  // Any key type (RSA, EC, ...) is written as PKCS#8, encrypted with AES-256.
  const std::vector<std::string> argv = {tool,      "pkey",    "-in",   keyPath,    "-out", newKeyPath,
                                         "-aes256", "-passin", "stdin", "-passout", "stdin"};
  const std::string commandLine = CMpString::StrJoin(argv, CHAR_SPACE);
  int ret = CheckCmdDelimiter(commandLine);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "CheckCmdDelimiter(strCmd)", ret);
    return ret;
  }
  const std::string unfit = KeyChange::UnfitFileKind(keyPath, true);
  if (!unfit.empty()) {
    COMMLOG(LOG_ERROR, "The key file %s is %s: it is not handed to openssl.", LogField(newKey.name).c_str(),
            unfit.c_str());
    return -1;
  }
  // As before any password was asked: the copy is removed and written anew below,
  // never the key file's own name, in folders that can be written.
  const std::string refusal = ChangeRefusal(newKey.name);
  if (!refusal.empty()) {
    Refuse(refusal);
    return kRefused;
  }
  // A file left from an earlier run (or a link put there) is never written
  // through: the tool creates the file anew, owner-only.
  if (KeyChange::RemoveNewKey() != 0) return -1;
  CSecretString input;
  input.Text().reserve(current.size() + fresh.size() + 2);
  input.Text().append(current).append(CHAR_LINE_FEED).append(fresh).append(CHAR_LINE_FEED);
  ret = FileStepFault(kOtherFileStep) ? -1 : KeyChange::RunOpenssl(argv, input.Text());
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "openssl pkey", ret);
  } else if (SyncFileAndFolder(newKeyPath) != 0 || ReadWholeFile(newKeyPath, newKey.content) != 0) {
    // On disk before the new password is stored, which makes it the key to keep.
    COMMLOG(LOG_ERROR, "Read cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    ret = -1;
  }
  if (ret != 0) {
    KeyChange::RemoveNewKey();
    return -1;
  }
  return 0;
}
