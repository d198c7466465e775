#include "tools/corvcli/key_change.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corvbase/nginx_conf_lock.h"
#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/path.h"
#include "corvbase/system_exec.h"
#include "corvguard/crypto_facade.h"
#include "include/corv_general.h"
#include "tools/corvcli/chgcrtpwd.h"
#include "tools/corvcli/cli_text.h"

namespace {

const char kNewKeyFileName[] = "server_new.key";
const char kOpensslConfName[] = "openssl.cnf";

bool Missing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The certificate file's name from nginx.conf. 0 or -1 (logged).
int GetCertificateName(std::string& name) {
  std::vector<std::string> lines;
  const int ret = CMpFile::ReadFile(CPath::GetInstance().GetNginxConfFilePath(NGINX_CONF_FILE_NAME), lines);
  if (ret != 0 || !CorvCli::CertFileNameOf(lines, name) || name.empty()) {
    COMMLOG(LOG_ERROR, "Get certificate file name failed, iRet = %d.", ret);
    return -1;
  }
  return 0;
}

// Opens the key file at path with password (on the tool's standard input) and
// does what outputFlag asks ("-noout", or "-pubout" for the public key's PEM lines
// into output). 0, or the tool's code (also when the key does not open).
int RunPkey(const std::string& path, const std::string& password, const char* outputFlag,
            std::vector<std::string>* output) {
  std::string input;
  input.reserve(password.size() + 1);
  input.append(password).append(CHAR_LINE_FEED);
  return KeyChange::RunOpenssl({CMpString::BlankComma(KeyChange::OpensslProgram()), "pkey", "-in",
                                CMpString::BlankComma(path), "-passin", "stdin", outputFlag},
                               input, output);
}

// The public key (PEM lines) of the key file at path, opened with password. 0, or
// the tool's code (also when the key does not open with password).
int PublicKeyOfKey(const std::string& path, const std::string& password, std::vector<std::string>& pem) {
  return RunPkey(path, password, "-pubout", &pem);
}

// The public key (PEM lines) of the certificate file at path. 0 or the tool's code.
int PublicKeyOfCertificate(const std::string& path, std::vector<std::string>& pem) {
  std::string none;
  return KeyChange::RunOpenssl({CMpString::BlankComma(KeyChange::OpensslProgram()), "x509", "-in",
                                CMpString::BlankComma(path), "-pubkey", "-noout"},
                               none, &pem);
}

// The copy opens with the stored password: it is put in place only when it holds
// the certificate's key. 0 finished or stale (left alone), -1 (logged).
int FinishWithCopy(const std::string& name, const std::vector<std::string>& copyKey) {
  std::string cert;
  if (GetCertificateName(cert) != 0) {
    COMMLOG(LOG_ERROR, "The certificate that nginx.conf names is unknown; %s and %s are kept.",
            LogField(name).c_str(), kNewKeyFileName);
    return -1;
  }
  std::vector<std::string> certKey;
  if (PublicKeyOfCertificate(CPath::GetInstance().GetNginxConfFilePath(cert), certKey) != 0 || certKey.empty()) {
    COMMLOG(LOG_ERROR, "Read the public key of certificate %s failed; %s and %s are kept.", LogField(cert).c_str(),
            LogField(name).c_str(), kNewKeyFileName);
    return -1;
  }
  if (copyKey != certKey) {
    // Left from before the key in use (a renewal, or "chgkey", that kept the
    // password): putting it in place would part the key from its certificate.
    COMMLOG(LOG_ERROR,
            "%s does not hold the key of certificate %s: it is stale and left alone; the key file %s stays in use.",
            kNewKeyFileName, LogField(cert).c_str(), LogField(name).c_str());
    return 0;
  }
  // The new password was stored: the change is finished.
  const std::string newKeyPath = KeyChange::NewKeyPath();
  std::string key;
  int ret = ReadWholeFile(newKeyPath, key);
  if (ret != 0) COMMLOG(LOG_ERROR, "Read cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
  if (ret == 0) ret = ChgCrtPwd::BuildCertFile(name, key);
  ClearString(key);
  if (ret != 0) return -1;
  KeyChange::RemoveNewKey();
  COMMLOG(LOG_INFO, "The unfinished change of the cert file password is completed.");
  return 0;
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
  const mode_t oldMask = ::umask(077);
  const int ret = CSystemExec::Exec(argv, options);
  ::umask(oldMask);
  ClearString(input);
  return ret;
}

bool KeyChange::OpensWith(const std::string& path, const std::string& password) {
  return RunPkey(path, password, "-noout", nullptr) == 0;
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
  std::string stored;
  std::string name;
  if (StoredKeyPassword(stored) != 0 || ChgCrtPwd::GetCertFileName(name) != 0) {
    COMMLOG(LOG_ERROR, "Settle the unfinished change of the cert file password failed.");
    ClearString(stored);
    return -1;
  }
  int ret = 0;
  std::vector<std::string> copyKey;
  if (PublicKeyOfKey(newKeyPath, stored, copyKey) == 0) {
    ret = FinishWithCopy(name, copyKey);
  } else if (OpensWith(CPath::GetInstance().GetNginxConfFilePath(name), stored)) {
    // The stored password is still the old one: the copy is an unfinished one.
    RemoveNewKey();
    COMMLOG(LOG_INFO, "The unfinished change of the cert file password is undone.");
  } else {
    COMMLOG(LOG_ERROR, "Neither %s nor %s opens with the stored password; both are kept.", LogField(name).c_str(),
            kNewKeyFileName);
    ret = -1;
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
