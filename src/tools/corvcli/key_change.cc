#include "tools/corvcli/key_change.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/nginx_conf.h"
#include "corvbase/nginx_conf_lock.h"
#include "corvbase/path.h"
#include "corvbase/system_exec.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/key_file.h"
#include "include/corv_general.h"

namespace {

const char kNewKeyFileName[] = "server_new.key";
const char kOpensslConfName[] = "openssl.cnf";

std::chrono::milliseconds g_opensslBound = kOpensslBound;

bool Missing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The file that directive names in nginx.conf. 0 or -1 (logged).
int ConfFileName(const char* directive, std::string& name) {
  std::vector<std::string> lines;
  const int ret = CMpFile::ReadFile(NginxConfFilePath(), lines);
  if (ret != 0 || lines.empty()) {
    COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet = %d, size of vecResult is %d.", ret,
            static_cast<int>(lines.size()));
    return -1;
  }
  if (!NginxDirectiveArgument(lines, directive, name)) {
    COMMLOG(LOG_ERROR, "nginx.conf has no %s line with a file name.", directive);
    return -1;
  }
  return 0;
}

// Whether the file at path may go to the tool (KeyChange::UnfitFileKind, links
// followed); logged when not.
bool FitForTool(const std::string& path) {
  const std::string unfit = KeyChange::UnfitFileKind(path, true);
  if (unfit.empty()) return true;
  COMMLOG(LOG_ERROR, "%s is %s: it is not handed to openssl.", LogField(path).c_str(), unfit.c_str());
  return false;
}

// Opens the key file at path with password (on the tool's standard input) and
// does what outputFlag asks ("-noout", or "-pubout" for the public key's PEM lines
// into output). 0, or the tool's code (also when the key does not open), or -1
// for a file that is not handed to it.
int RunPkey(const std::string& path, const std::string& password, const char* outputFlag,
            std::vector<std::string>* output) {
  if (!FitForTool(path)) return -1;
  std::string input;
  input.reserve(password.size() + 1);
  input.append(password).append(CHAR_LINE_FEED);
  return KeyChange::RunOpenssl({CMpString::BlankComma(KeyChange::OpensslProgram()), "pkey", "-in",
                                CMpString::BlankComma(path), "-passin", "stdin", outputFlag},
                               input, output);
}

// The public key (PEM lines) of the certificate file at path. 0, the tool's code,
// or -1 for a file that is not handed to it.
int PublicKeyOfCertificate(const std::string& path, std::vector<std::string>& pem) {
  if (!FitForTool(path)) return -1;
  std::string none;
  return KeyChange::RunOpenssl({CMpString::BlankComma(KeyChange::OpensslProgram()), "x509", "-in",
                                CMpString::BlankComma(path), "-pubkey", "-noout"},
                               none, &pem);
}

// The copy opens with the stored password and holds the certificate's key: the
// new password was stored, the change is finished. 0, or -1 (logged).
int FinishWithCopy(const std::string& name) {
  std::string key;
  int ret = ReadWholeFile(KeyChange::NewKeyPath(), key);
  if (ret != 0) COMMLOG(LOG_ERROR, "Read cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
  if (ret == 0) ret = KeyChange::InstallKey(name, key);
  ClearString(key);
  if (ret != 0) return -1;
  if (KeyChange::RemoveNewKey() != 0) {
    // Finished all the same: the copy is the key in use now, and settling it again
    // puts the same key in place.
    COMMLOG(LOG_ERROR, "The unfinished change of the cert file password is completed, but %s is not removed.",
            kNewKeyFileName);
    return 0;
  }
  COMMLOG(LOG_INFO, "The unfinished change of the cert file password is completed.");
  return 0;
}

// How the copy at copyPath (a regular file, not a link) stands to the key file at
// keyPath (links followed).
enum CopyOfKey {
  kAnotherFile,  // another file with other bytes, or one that could not be compared
  kTheKeyFile,   // the same file
  kSameBytes,    // another file holding the same bytes
};
CopyOfKey CompareWithKeyFile(const std::string& copyPath, const std::string& keyPath) {
  struct stat copy;
  struct stat key;
  if (::lstat(copyPath.c_str(), &copy) != 0 || ::stat(keyPath.c_str(), &key) != 0) return kAnotherFile;
  if (copy.st_dev == key.st_dev && copy.st_ino == key.st_ino) return kTheKeyFile;
  if (copy.st_size != key.st_size || !KeyChange::UnfitFileKind(keyPath, true).empty()) return kAnotherFile;
  std::string copyBytes;
  std::string keyBytes;
  const bool same =
      ReadWholeFile(copyPath, copyBytes) == 0 && ReadWholeFile(keyPath, keyBytes) == 0 && copyBytes == keyBytes;
  ClearString(copyBytes);
  ClearString(keyBytes);
  return same ? kSameBytes : kAnotherFile;
}

// The settling's first step: what the copy at copyPath is, before any password.
enum CopyKind {
  kCopyStale,      // no copy "chgcrtpwd" writes: left alone (logged)
  kCopyUnjudged,   // not read: left alone, settling fails (logged; a costly key's operator line set)
  kCopyEncrypted,  // an encrypted key in a regular file of a key's size
};
CopyKind JudgeCopy(const std::string& copyPath, KeyChange::IfUnsettled then, std::string& operatorLine) {
  // Only an encrypted key in a regular file of a key's size can be a copy that
  // "chgcrtpwd" wrote; anything else is neither handed to the tool nor put in place.
  const std::string unfit = KeyChange::UnfitFileKind(copyPath, false);
  if (!unfit.empty()) {
    COMMLOG(LOG_ERROR, "%s is %s: it is stale and left alone.", kNewKeyFileName, unfit.c_str());
    return kCopyStale;
  }
  CorvGuard::KeyFileKind kind = CorvGuard::KeyFileKind::kNoKey;
  CorvGuard::KeyFileDetail detail;
  if (CorvGuard::KeyFileKindAt(copyPath, kind, &detail) == 0) {
    if (kind == CorvGuard::KeyFileKind::kEncrypted) return kCopyEncrypted;
    COMMLOG(LOG_ERROR, "%s holds no encrypted key: it is stale and left alone; the key in use stays encrypted.",
            kNewKeyFileName);
    return kCopyStale;
  }
  const int error = errno;
  const std::string why = CorvGuard::KeyFileErrorText(error, detail);
  if (error == CorvGuard::kKeyFileTooManyObjects) {
    // "chgcrtpwd" writes one object.
    COMMLOG(LOG_ERROR, "%s %s: it is stale and left alone.", kNewKeyFileName, why.c_str());
    return kCopyStale;
  }
  if (error != CorvGuard::kKeyFileCostlyKey) {
    COMMLOG(LOG_ERROR, "Read %s failed, errno[%d]:%s; it is kept.", kNewKeyFileName, error, std::strerror(error));
    return kCopyUnjudged;
  }
  // Handed to the tool, it would not be read within the bound either.
  operatorLine = std::string(kNewKeyFileName) + " " + why +
                 (then == KeyChange::IfUnsettled::kStop
                      ? ": it is not read, and nothing is changed. A copy that chgcrtpwd writes never asks for so many: "
                        "remove " + copyPath + ", then run the command again."
                      : ": it is not read, and startnginx goes on with the key in use. A copy that chgcrtpwd writes "
                        "never asks for so many: remove " + copyPath + " before the next chgcrtpwd.");
  COMMLOG(LOG_ERROR, "%s", LogField(operatorLine, 1024).c_str());
  return kCopyUnjudged;
}

// The settling's second step: the copy beside the key file named name. true when
// that settles it (ret set): the copy is the key file itself, or holds its bytes.
bool SettledByKeyFile(const std::string& copyPath, const std::string& name, int& ret) {
  // A copy that is the key file itself has nothing to finish; one that holds its
  // bytes only its removal (a change ended after the key file was replaced, or a
  // copy made by hand).
  switch (CompareWithKeyFile(copyPath, NginxConfNamedFilePath(name))) {
    case kTheKeyFile:
      COMMLOG(LOG_WARN, "%s is the key file %s itself (the same file): nothing is unfinished; it is left alone.",
              kNewKeyFileName, LogField(name).c_str());
      ret = 0;
      return true;
    case kSameBytes:
      if (KeyChange::RemoveNewKey() != 0) {
        COMMLOG(LOG_ERROR, "%s holds the bytes of the key file %s, but it could not be removed; it stays.",
                kNewKeyFileName, LogField(name).c_str());
        ret = -1;
        return true;
      }
      COMMLOG(LOG_INFO, "%s held the bytes of the key file %s, which is that key already: the copy is removed.",
              kNewKeyFileName, LogField(name).c_str());
      ret = 0;
      return true;
    case kAnotherFile:
      break;
  }
  return false;
}

// The copy does not open with the stored password: the change is undone when the
// key file opens with it. 0, or -1 (logged).
int UndoUnlessNeitherOpens(const std::string& name, const std::string& stored) {
  if (!KeyChange::OpensWith(NginxConfNamedFilePath(name), stored)) {
    COMMLOG(LOG_ERROR, "Neither %s nor %s opens with the stored password; both are kept.", LogField(name).c_str(),
            kNewKeyFileName);
    return -1;
  }
  if (KeyChange::RemoveNewKey() != 0) {
    // The stored password is still the old one, but the unfinished copy stays.
    COMMLOG(LOG_ERROR, "The unfinished copy %s of the cert file could not be removed; it stays.", kNewKeyFileName);
    return -1;
  }
  COMMLOG(LOG_INFO, "The unfinished change of the cert file password is undone.");
  return 0;
}

// The settling's third step: the stored password decides between the copy at
// copyPath and the key file named name. 0, or -1 (logged; operatorLine set where
// the operator can mend it, worded for what the caller does then).
int SettleByPassword(const std::string& copyPath, const std::string& name, const std::string& stored,
                     KeyChange::IfUnsettled then, std::string& operatorLine) {
  std::string cert;
  const bool certKnown = KeyChange::CertificateFileName(cert) == 0;
  switch (KeyChange::CheckPair(copyPath, stored, certKnown ? NginxConfNamedFilePath(cert) : "")) {
    case KeyChange::kPairMatches:
      return FinishWithCopy(name);
    case KeyChange::kPairOtherKey:
      // Left from before the key in use (a renewal, or "chgkey", that kept the
      // password): putting it in place would part the key from its certificate.
      COMMLOG(LOG_ERROR,
              "%s does not hold the key of certificate %s: it is stale and left alone; the key file %s stays in use.",
              kNewKeyFileName, LogField(cert).c_str(), LogField(name).c_str());
      return 0;
    case KeyChange::kPairCertUnread:
      if (certKnown) {
        COMMLOG(LOG_ERROR, "Read the public key of certificate %s failed; %s and %s are kept.",
                LogField(cert).c_str(), LogField(name).c_str(), kNewKeyFileName);
      } else {
        COMMLOG(LOG_ERROR, "The certificate that nginx.conf names is unknown; %s and %s are kept.",
                LogField(name).c_str(), kNewKeyFileName);
      }
      return -1;
    case KeyChange::kPairUnchecked:
      // It may be the finished change's copy or another key: neither is known.
      COMMLOG(LOG_ERROR,
              "openssl did not finish reading %s within %lld ms: it is left alone; the key file %s stays in use.",
              kNewKeyFileName, static_cast<long long>(g_opensslBound.count()), LogField(name).c_str());
      operatorLine = "openssl did not finish reading " + std::string(kNewKeyFileName) + " within " +
                     std::to_string(static_cast<long long>(g_opensslBound.count())) +
                     (then == KeyChange::IfUnsettled::kStop
                          ? " ms: nothing is changed. A copy that chgcrtpwd writes opens at once: on a busy host run "
                            "the command again later, else remove " + copyPath + ", then run the command again."
                          : " ms: it is left as it is, and startnginx goes on with the key in use. A copy that "
                            "chgcrtpwd writes opens at once: on a busy host the next startnginx or chgcrtpwd settles "
                            "it, else remove " + copyPath + ".");
      COMMLOG(LOG_ERROR, "%s", LogField(operatorLine, 1024).c_str());
      return -1;
    case KeyChange::kPairKeyShut:
      break;
  }
  return UndoUnlessNeitherOpens(name, stored);
}

// The name of path's own entry with its folder's links resolved ("" when the
// folder cannot be), so that two spellings of one name compare equal.
std::string EntryName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string name(real);
  std::free(real);
  return (name == "/" ? "" : name) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

std::string KeyChange::NewKeyPath() { return CPath::GetInstance().GetNginxConfFilePath(kNewKeyFileName); }

int KeyChange::RemoveNewKey() {
  if (FileStepFault(kOtherFileStep) || CMpFile::DelFile(NewKeyPath()) != 0) {
    COMMLOG(LOG_ERROR, "Remove cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  return 0;
}

int KeyChange::KeyFileName(std::string& name) {
  if (ConfFileName(kNginxCertificateKeyDirective, name) != 0) {
    COMMLOG(LOG_ERROR, "Get cert file name failed");
    return -1;
  }
  COMMLOG(LOG_INFO, "Get cert file name success, name is %s.", LogField(name).c_str());
  return 0;
}

int KeyChange::CertificateFileName(std::string& name) {
  if (ConfFileName(kNginxCertificateDirective, name) != 0) {
    COMMLOG(LOG_ERROR, "Get certificate file name failed.");
    return -1;
  }
  return 0;
}

int KeyChange::InstallKey(const std::string& name, const std::string& key, bool* placed) {
  if (placed != nullptr) *placed = false;
  const std::string keyPath = NginxConfNamedFilePath(name);
  int ret = CheckCmdDelimiter(keyPath);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "CheckCmdDelimiter(strCrtFilePath)", ret);
    return ret;
  }
  // A key kept elsewhere is replaced where it is: the link stays a link.
  char* real = ::realpath(keyPath.c_str(), nullptr);
  if (real == nullptr) {
    COMMLOG(LOG_ERROR, "The key file %s leads to no file, errno[%d]:%s.", LogField(name).c_str(), errno,
            std::strerror(errno));
    return -1;
  }
  const std::string target(real);
  std::free(real);
  // One rename: the key is never missing and never readable by others.
  if (AtomicWriteFile(target, key, 0600, placed) != 0) {
    COMMLOG(LOG_ERROR, "write cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  COMMLOG(LOG_INFO, "Recover cert file name success");
  return 0;
}

std::string KeyChange::UnfitFileKind(const std::string& path, bool followLinks) {
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    const int error = errno;
    if (error == ELOOP) return "a loop of symbolic links";
    if (error != ENOENT) return "unreadable (errno " + std::to_string(error) + ")";
    return followLinks && ::lstat(path.c_str(), &st) == 0 ? "a symbolic link to a file that is not there"
                                                          : kUnfitMissing;
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device";
  if (st.st_size > kMaxKeyFileBytes) {
    return "a file of " + std::to_string(static_cast<long long>(st.st_size)) +
           " bytes, more than a key or certificate file may hold";
  }
  return "";
}

std::string KeyChange::OpensslProgram() {
  const char* program = std::getenv(kOpensslEnv);
  return program != nullptr && program[0] != '\0' ? program : kDefaultOpenssl;
}

int KeyChange::RunOpenssl(const std::vector<std::string>& argv, std::string& input,
                          std::vector<std::string>* output) {
  ExecOptions options;
  options.input = &input;
  options.output = output;
  options.discardStdout = output == nullptr;
  options.discardStderr = true;
  options.env = {"OPENSSL_CONF=" + CPath::GetInstance().GetConfFilePath(kOpensslConfName)};
  options.timeout = g_opensslBound;
  const mode_t oldMask = ::umask(077);
  const int ret = CSystemExec::Exec(argv, options);
  ::umask(oldMask);
  ClearString(input);
  return ret;
}

void KeyChange::SetOpensslBound(std::chrono::milliseconds bound) { g_opensslBound = bound; }

bool KeyChange::OpensWith(const std::string& path, const std::string& password) {
  return RunPkey(path, password, "-noout", nullptr) == 0;
}

KeyChange::PairCheck KeyChange::CheckPair(const std::string& keyPath, const std::string& password,
                                          const std::string& certPath) {
  std::vector<std::string> keyPublic;
  const int opened = RunPkey(keyPath, password, "-pubout", &keyPublic);
  if (opened == kExecTimedOut) return kPairUnchecked;
  if (opened != 0 || keyPublic.empty()) return kPairKeyShut;
  std::vector<std::string> certPublic;
  if (certPath.empty() || PublicKeyOfCertificate(certPath, certPublic) != 0 || certPublic.empty()) {
    return kPairCertUnread;
  }
  return keyPublic == certPublic ? kPairMatches : kPairOtherKey;
}

int KeyChange::StoredKeyPassword(std::string& plain) {
  std::string cipher;
  if (GetNginxSSLKey(cipher)) {
    COMMLOG(LOG_ERROR, "Get GetValueString of ssl_key_password failed");
    return -1;
  }
  DecryptStr(cipher, plain);
  if (plain.empty()) {
    COMMLOG(LOG_ERROR, "Decrypt ssl_key_password failed.");
    return -1;
  }
  return 0;
}

bool KeyChange::PassesThroughCopy(const std::string& path) {
  const std::string copy = EntryName(NewKeyPath());
  std::string at = path;
  // As many links as the system follows; a longer chain is a loop, which no
  // command hands on.
  for (int hop = 0; hop <= 40; ++hop) {
    if (!copy.empty() && EntryName(at) == copy) return true;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(at.c_str(), target, sizeof(target) - 1);
    if (length <= 0) return false;
    const std::string next(target, static_cast<size_t>(length));
    const std::string::size_type slash = at.rfind('/');
    at = next[0] == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
  }
  return false;
}

int KeyChange::Settle(std::string* operatorLine, IfUnsettled then) {
  if (operatorLine != nullptr) operatorLine->clear();
  if (Missing(NewKeyPath())) return 0;  // nothing was left
  CNginxConfLock lock;
  if (!lock.Held()) return -1;  // the lock has logged why
  return SettleHeld(operatorLine, then);
}

int KeyChange::SettleHeld(std::string* operatorLine, IfUnsettled then) {
  std::string unused;
  std::string& line = operatorLine != nullptr ? *operatorLine : unused;
  line.clear();
  const std::string copyPath = NewKeyPath();
  if (Missing(copyPath)) return 0;
  switch (JudgeCopy(copyPath, then, line)) {
    case kCopyStale:
      return 0;
    case kCopyUnjudged:
      return -1;
    case kCopyEncrypted:
      break;
  }
  CSecretString stored;
  std::string name;
  if (StoredKeyPassword(stored.Text()) != 0 || KeyFileName(name) != 0) {
    COMMLOG(LOG_ERROR, "Settle the unfinished change of the cert file password failed.");
    return -1;
  }
  int ret = 0;
  if (SettledByKeyFile(copyPath, name, ret)) return ret;
  return SettleByPassword(copyPath, name, stored.Text(), then, line);
}

int KeyChange::RemoveLeftoverHeld() {
  if (Missing(NewKeyPath())) return 0;
  std::string name;
  if (KeyFileName(name) == 0 && PassesThroughCopy(NginxConfNamedFilePath(name))) {
    COMMLOG(LOG_WARN, "The key file %s leads to %s: it is the key in use and stays.", LogField(name).c_str(),
            kNewKeyFileName);
    return 0;
  }
  if (RemoveNewKey() != 0) return -1;
  COMMLOG(LOG_INFO, "The copy %s of the earlier key is removed.", kNewKeyFileName);
  return 0;
}
