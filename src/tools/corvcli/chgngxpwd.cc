#include "tools/corvcli/chgngxpwd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/nginx_conf.h"
#include "corvbase/nginx_conf_lock.h"
#include "corvbase/path.h"
#include "corvguard/console_keys.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/key_file.h"
#include "corvguard/password.h"
#include "corvguard/served_pair.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "tools/corvcli/cli_text.h"
#include "tools/corvcli/corvcli.h"
#include "tools/corvcli/key_change.h"

using CorvGuard::ConsoleWrite;

namespace {

const int kTries = 3;
const int kNameMax = 260;
// Printed as text: the "%" they hold is no format.
const char kCertPrompt[] = "Change certificate file name:";
const char kCertMissing[] =
    "Change certificate file failed, certificate file must be location at %AGENT_INSTALL_PATH%\\bin\\nginx\\conf "
    "directory, please check certificate file exists.";
const char kKeyPrompt[] = "Change certificate key file name:";
const char kKeyMissing[] =
    "Change certificate key file failed, certificate key file must be location at "
    "%AGENT_INSTALL_PATH%\\bin\\nginx\\conf directory, please check certificate file exists.";
const char kKeyNotEncrypted[] =
    "Change certificate key file failed, the certificate key file holds no encrypted key: the key must be "
    "encrypted with its password.";
// A key under the empty password is no secret: taken as one that is not encrypted.
const char kKeyUnderEmptyPassword[] =
    "Change certificate key file failed, the certificate key file opens with the empty password: the key must be "
    "encrypted with a password that is not empty.";
// Encrypted with what nginx cannot decrypt under any password: taken as no key.
const char kKeyOfLegacyCipher[] =
    "Change certificate key file failed, the certificate key file's key is encrypted with a cipher of openssl's "
    "legacy provider (such as RC2 or single DES), which nginx does not read: encrypt it again with AES-256 "
    "(openssl pkey -provider legacy -provider default -in OLD -aes256 -out NEW asks for both passwords).";
const char kPasswordShut[] = "Change certificate key file failed, the password does not open the certificate key file.";
const char kKeyOfOther[] =
    "Change certificate key file failed, the certificate key file does not hold the key of the certificate.";
const char kNoCertificate[] =
    "Change certificate file failed, the certificate file holds no certificate nginx reads (a PEM certificate).";
const char kNginxConfUnread[] = "Change certificate file failed, nginx.conf cannot be read (";

const char kKeyOfCopy[] =
    "Change certificate key file failed, the certificate key file is, or leads to, server_new.key, the file "
    "chgcrtpwd writes a new key into and then removes: keep the key under another name.";
// Before the name in a line that says what a typed name is, when it is no file.
const char kCertFailed[] = "Change certificate file failed, ";
const char kKeyFailed[] = "Change certificate key file failed, ";

// Shows a refusal on the console and puts it in the log: never a secret (a typed
// name that names no file is left out: it could be a password typed too early).
void Refuse(const std::string& line) {
  ConsoleWrite("%s\n", line.c_str());
  COMMLOG(LOG_ERROR, "%s", line.c_str());
}

// What the typed name names in the nginx configuration folder, for a line after
// the name and "is": "" for a file that may go to the tool, else what the
// settling's check of such a file says (KeyChange::UnfitFileKind: nothing is
// opened, so a FIFO is never waited on); kUnfitMissing for a name that is no plain
// file name of the folder, or names nothing there (the missing-file line says so).
std::string NotAFile(const std::string& name) {
  if (!CorvCli::IsConfFolderFileName(name)) return kUnfitMissing;
  return KeyChange::UnfitFileKind(CPath::GetInstance().GetNginxConfFilePath(name), true);
}

// Up to three names until one names a file of the folder that may go to the tool.
// true with name set. A name of nothing uses a try with the missing line; a name of
// something else with a line that says what it is (after failed).
bool AskFileName(const char* prompt, const char* missing, const char* failed, std::string& name) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    ConsoleWrite("%s\n", prompt);
    CPassword::GetInput("", name, kNameMax);
    if (CPassword::InputEnded()) return false;
    const std::string kind = NotAFile(name);
    if (kind.empty()) return true;
    if (kind == kUnfitMissing) {
      Refuse(missing);
      continue;
    }
    // A name of something the folder holds is a plain file name of the folder:
    // nothing in it is printed as more, and it is no secret. One the check could not
    // look at (too long, a folder that cannot be searched) may name nothing: it goes
    // to the console alone.
    const std::string line = failed + name + " is " + kind + ".";
    struct stat st;
    if (::lstat(CPath::GetInstance().GetNginxConfFilePath(name).c_str(), &st) == 0) {
      Refuse(line);
    } else {
      ConsoleWrite("%s\n", line.c_str());
      COMMLOG(LOG_ERROR, "%sa typed name is %s.", failed, kind.c_str());
    }
  }
  ConsoleWrite("%s\n", CorvCli::kOperationFailed);
  COMMLOG(LOG_ERROR, "%d names refused: chgkey ends.", kTries);
  return false;
}

// Why the key file at keyPath cannot be nginx's key, whatever its password (a
// console line); "" when it can: it holds an encrypted key (a regular file of a
// key's size first: nothing else is read), and is not the name, nor leads to the
// name, that "chgcrtpwd" writes its copy under and removes.
std::string KeyFileRefusal(const std::string& keyPath) {
  if (KeyChange::PassesThroughCopy(keyPath)) return kKeyOfCopy;
  const std::string unfit = KeyChange::UnfitFileKind(keyPath, true);
  if (!unfit.empty()) return std::string(kKeyFailed) + "the certificate key file is " + unfit + ".";
  CorvGuard::KeyFileKind kind = CorvGuard::KeyFileKind::kNoKey;
  CorvGuard::KeyFileDetail detail;
  if (CorvGuard::KeyFileKindAt(keyPath, kind, &detail) != 0) {
    return std::string(kKeyFailed) + "the certificate key file " + CorvGuard::KeyFileErrorText(errno, detail) + ".";
  }
  if (kind == CorvGuard::KeyFileKind::kEncrypted) return "";
  if (detail.legacyCipher) return kKeyOfLegacyCipher;
  return detail.emptyPassword ? kKeyUnderEmptyPassword : kKeyNotEncrypted;
}

// Why nginx would not serve HTTPS with the certificate at certPath and the key
// file at keyPath opened with password (a console line); "" when it would. nginx
// is judged by the one check of a pair (CorvGuard::ServedPairOfTexts) under the TLS
// settings nginx.conf gives it: the key opens, is the certificate's, and a
// handshake with the pair completes.
std::string PairRefusal(const std::string& keyPath, const std::string& certPath, const std::string& password) {
  const std::string refusal = KeyFileRefusal(keyPath);
  if (!refusal.empty()) return refusal;
  const std::string unfit = KeyChange::UnfitFileKind(certPath, true);
  if (!unfit.empty()) return std::string(kCertFailed) + "the certificate file is " + unfit + ".";
  std::string cert;
  CSecretString key;
  std::vector<std::string> conf;
  if (CorvGuard::ReadKeyFileText(certPath, cert) != 0) {
    return std::string(kCertFailed) + "the certificate file " + CorvGuard::KeyFileErrorText(errno) + ".";
  }
  if (CorvGuard::ReadKeyFileText(keyPath, key.Text()) != 0) {
    return std::string(kKeyFailed) + "the certificate key file " + CorvGuard::KeyFileErrorText(errno) + ".";
  }
  if (ReadFileLines(NginxConfFilePath(), conf) != 0) return std::string(kNginxConfUnread) + std::strerror(errno) + ").";
  CorvGuard::ServedPairKind served = CorvGuard::ServedPairKind::kKeyShut;
  CorvGuard::ServedPairDetail detail;
  if (CorvGuard::ServedPairOfTexts(cert, key.Text(), password, CorvGuard::NginxTlsOf(conf), served, &detail) != 0) {
    return std::string(kKeyFailed) + "the certificate key file " + CorvGuard::KeyFileErrorText(errno, detail.key) +
           ".";
  }
  switch (served) {
    case CorvGuard::ServedPairKind::kServed:
      return "";
    case CorvGuard::ServedPairKind::kKeyShut:
      return kPasswordShut;
    case CorvGuard::ServedPairKind::kOtherKey:
      return kKeyOfOther;
    case CorvGuard::ServedPairKind::kNoCertificate:
      return kNoCertificate;
    default:
      return std::string(kCertFailed) + detail.why + ".";
  }
}

}  // namespace

int ChgNgxPwd::Handle() {
  std::string user;
  int ret = CPassword::VerifyAgentUser(user);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Verify user(%s) failed.", LogField(user).c_str());
    return ret;
  }
  std::string cert, key, cipher;
  ret = InputNginxInfo(cert, key, cipher);
  if (ret != 0) return ret;
  ret = ChgNginxInfo(cert, key, cipher);
  if (ret != 0) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return ret;
  }
  ConsoleWrite("%s\n", CorvCli::kOperationSucceeded);
  // nginx reads the pair and its password only when it starts: it, not the agent, needs the restart.
  ConsoleWrite("%s\n", "Please restart nginx (the corvnginx service) to enable the new certificate and key: the "
                       "running nginx keeps the pair it loaded.");
  COMMLOG(LOG_INFO, "Nginx information of certificate is modified successfully.");
  return 0;
}

int ChgNgxPwd::InputNginxInfo(std::string& cert, std::string& key, std::string& cipher) {
  if (!AskFileName(kCertPrompt, kCertMissing, kCertFailed, cert)) return -1;
  if (!AskFileName(kKeyPrompt, kKeyMissing, kKeyFailed, key)) return -1;
  // The product keeps its key encrypted: a plain key is refused before any password
  // is asked (openssl would open it with any password), and so is a key file that
  // a password change would take with it. The whole pair is checked once the
  // password is typed, under the lock (ChgNginxInfo).
  const std::string refusal = KeyFileRefusal(CPath::GetInstance().GetNginxConfFilePath(key));
  if (!refusal.empty()) {
    Refuse(refusal);
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  std::string password;
  int ret = CPassword::ChgPwdNoCheck(password);
  if (ret != 0) {
    if (!CPassword::InputEnded()) {
      ConsoleWrite("%s\n", CorvCli::kOperationFailed);
      COMMLOG(LOG_ERROR, "No key password was taken (refused, or not confirmed): chgkey ends.");
    }
    return ret;
  }
  EncryptStr(password, cipher);
  ClearString(password);
  if (cipher.empty()) {
    COMMLOG(LOG_ERROR, "Encryption failed.");
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  return 0;
}

int ChgNgxPwd::ChgNginxInfo(const std::string& cert, const std::string& key, const std::string& cipher) {
  CPath& path = CPath::GetInstance();
  const std::string confPath = path.GetNginxConfFilePath(NGINX_CONF_FILE_NAME);
  if (CMpFile::FileExist(confPath) == 0) {
    ConsoleWrite("Nginx config file does not exist, path is \"%s\".\n", NGINX_CONF_FILE_NAME.c_str());
    COMMLOG(LOG_ERROR, "Nginx config file does not exist, path is \"%s\".", NGINX_CONF_FILE_NAME.c_str());
    return -1;
  }
  // nginx.conf, the stored password and pkt_en.dat under one hold of the nginx
  // configuration folder's lock: no other writer of nginx.conf loses its change or
  // comes between them.
  CNginxConfLock nginxLock;
  if (nginxLock.Held()) {
    // The password must open the key, and the key must be the certificate's: nginx
    // would not start with the pair otherwise. Checked under the hold under which
    // "chgcrtpwd" and the settling change a key file, so the pair written is the
    // pair checked.
    std::string password;
    DecryptStr(cipher, password);
    const std::string refusal =
        password.empty() ? kPasswordShut
                         : PairRefusal(path.GetNginxConfFilePath(key), path.GetNginxConfFilePath(cert), password);
    ClearString(password);
    if (!refusal.empty()) {
      Refuse(refusal);
      return -1;
    }
  }
  int lineCount = 0;
  const int ret = RewriteNginxConfHeld(nginxLock, [&](std::vector<std::string>& lines) {
    lineCount = static_cast<int>(lines.size());
    if (lines.empty()) {
      COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet %d, vecResult size %d.", 0, 0);
      return false;
    }
    const int marks = CorvCli::RewriteCertLines(lines, cert, key);
    if (marks != (CorvCli::kCertLineMark | CorvCli::kKeyLineMark)) {
      COMMLOG(LOG_ERROR, "Replace nginx config file failed, iFlgReplace=%x.", static_cast<unsigned>(marks));
      return false;
    }
    return true;
  });
  if (ret == kNginxConfUnreadable) {
    COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet %d, vecResult size %d.", -1, 0);
  } else if (ret == kNginxConfUnwritable) {
    COMMLOG(LOG_ERROR, "Write nginx config file failed, iRet %d, vecResult size %d.", -1, lineCount);
  }
  if (ret != kNginxConfDone) return -1;
  if (CConfigXmlParser::GetInstance().SetValue(CFG_SECTION_MONITOR, CFG_SUBSECTION_NGINX, CFG_KEY_SSL_KEY_PASSWORD,
                                               cipher) != 0) {
    COMMLOG(LOG_ERROR, "set value of ssl_key_password failed");
    return -1;
  }
  if (WriteKeyPasswordFile(path.GetNginxConfFilePath(NGINX_KEY_PWD_FILE_NAME), cipher) != 0) {
    COMMLOG(LOG_ERROR, "Write nginx cert private key failed, iRet %d.", -1);
    return -1;
  }
  // A copy of the earlier key that a password change left (server_new.key) is
  // stale now: it goes, so that it never stands beside the new pair. A failure is
  // only logged; settling leaves such a copy alone.
  KeyChange::RemoveLeftoverHeld();
  return 0;
}
