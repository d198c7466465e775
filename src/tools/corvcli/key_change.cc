#include "tools/corvcli/key_change.h"

#include <sys/stat.h>

#include <cerrno>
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
  // One rename: the key is never missing and never readable by others.
  if (AtomicWriteFile(keyPath, key, 0600, placed) != 0) {
    COMMLOG(LOG_ERROR, "write cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  COMMLOG(LOG_INFO, "Recover cert file name success");
  return 0;
}

std::string KeyChange::UnfitFileKind(const std::string& path, bool followLinks) {
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return errno == ENOENT ? "missing" : "unreadable (errno " + std::to_string(errno) + ")";
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device";
  if (st.st_size > kMaxKeyFileBytes) {
    return "a file of " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, larger than a key";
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

int KeyChange::Settle() {
  if (Missing(NewKeyPath())) return 0;  // nothing was left
  CNginxConfLock lock;
  if (!lock.Held()) {
    COMMLOG(LOG_ERROR, "Lock the nginx configuration folder failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  return SettleHeld();
}

int KeyChange::SettleHeld() {
  const std::string newKeyPath = NewKeyPath();
  if (Missing(newKeyPath)) return 0;
  // Only an encrypted key in a regular file of a key's size can be a copy that
  // "chgcrtpwd" wrote; anything else is neither handed to the tool nor put in place.
  const std::string unfit = UnfitFileKind(newKeyPath, false);
  if (!unfit.empty()) {
    COMMLOG(LOG_ERROR, "%s is %s: it is stale and left alone.", kNewKeyFileName, unfit.c_str());
    return 0;
  }
  const int encrypted = CorvGuard::IsEncryptedKeyFile(newKeyPath);
  if (encrypted < 0) {
    COMMLOG(LOG_ERROR, "Read %s failed, errno[%d]:%s; it is kept.", kNewKeyFileName, errno, std::strerror(errno));
    return -1;
  }
  if (encrypted == 0) {
    COMMLOG(LOG_ERROR, "%s holds no encrypted key: it is stale and left alone; the key in use stays encrypted.",
            kNewKeyFileName);
    return 0;
  }
  std::string stored;
  std::string name;
  if (StoredKeyPassword(stored) != 0 || KeyFileName(name) != 0) {
    COMMLOG(LOG_ERROR, "Settle the unfinished change of the cert file password failed.");
    ClearString(stored);
    return -1;
  }
  // A copy that is the key file itself has nothing to finish; one that holds its
  // bytes only its removal (a change ended after the key file was replaced, or a
  // copy made by hand).
  switch (CompareWithKeyFile(newKeyPath, NginxConfNamedFilePath(name))) {
    case kTheKeyFile:
      COMMLOG(LOG_WARN, "%s is the key file %s itself (the same file): nothing is unfinished; it is left alone.",
              kNewKeyFileName, LogField(name).c_str());
      ClearString(stored);
      return 0;
    case kSameBytes:
      ClearString(stored);
      if (RemoveNewKey() != 0) {
        COMMLOG(LOG_ERROR, "%s holds the bytes of the key file %s, but it could not be removed; it stays.",
                kNewKeyFileName, LogField(name).c_str());
        return -1;
      }
      COMMLOG(LOG_INFO, "%s held the bytes of the key file %s, which is that key already: the copy is removed.",
              kNewKeyFileName, LogField(name).c_str());
      return 0;
    case kAnotherFile:
      break;
  }
  std::string cert;
  const bool certKnown = CertificateFileName(cert) == 0;
  int ret = 0;
  switch (CheckPair(newKeyPath, stored, certKnown ? NginxConfNamedFilePath(cert) : "")) {
    case kPairMatches:
      ret = FinishWithCopy(name);
      break;
    case kPairOtherKey:
      // Left from before the key in use (a renewal, or "chgkey", that kept the
      // password): putting it in place would part the key from its certificate.
      COMMLOG(LOG_ERROR,
              "%s does not hold the key of certificate %s: it is stale and left alone; the key file %s stays in use.",
              kNewKeyFileName, LogField(cert).c_str(), LogField(name).c_str());
      break;
    case kPairCertUnread:
      if (certKnown) {
        COMMLOG(LOG_ERROR, "Read the public key of certificate %s failed; %s and %s are kept.",
                LogField(cert).c_str(), LogField(name).c_str(), kNewKeyFileName);
      } else {
        COMMLOG(LOG_ERROR, "The certificate that nginx.conf names is unknown; %s and %s are kept.",
                LogField(name).c_str(), kNewKeyFileName);
      }
      ret = -1;
      break;
    case kPairUnchecked:
      // It may be the finished change's copy or another key: neither is known.
      COMMLOG(LOG_ERROR,
              "openssl did not finish reading %s within %lld ms: it is left alone; the key file %s stays in use.",
              kNewKeyFileName, static_cast<long long>(g_opensslBound.count()), LogField(name).c_str());
      ret = -1;
      break;
    case kPairKeyShut:
      if (!OpensWith(NginxConfNamedFilePath(name), stored)) {
        COMMLOG(LOG_ERROR, "Neither %s nor %s opens with the stored password; both are kept.", LogField(name).c_str(),
                kNewKeyFileName);
        ret = -1;
      } else if (RemoveNewKey() != 0) {
        // The stored password is still the old one, but the unfinished copy stays.
        COMMLOG(LOG_ERROR, "The unfinished copy %s of the cert file could not be removed; it stays.",
                kNewKeyFileName);
        ret = -1;
      } else {
        COMMLOG(LOG_INFO, "The unfinished change of the cert file password is undone.");
      }
      break;
  }
  ClearString(stored);
  return ret;
}

int KeyChange::RemoveLeftoverHeld() {
  if (Missing(NewKeyPath())) return 0;
  if (RemoveNewKey() != 0) return -1;
  COMMLOG(LOG_INFO, "The copy %s of the earlier key is removed.", kNewKeyFileName);
  return 0;
}
