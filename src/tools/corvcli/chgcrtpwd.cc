#include "tools/corvcli/chgcrtpwd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/path.h"
#include "corvbase/system_exec.h"
#include "corvguard/console_keys.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/password.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "tools/corvcli/cli_text.h"
#include "tools/corvcli/corvcli.h"

using CorvGuard::ConsoleWrite;

namespace {

const int kTries = 3;
const char kNewKeyFileName[] = "server_new.key";
const char kOpensslConfName[] = "openssl.cnf";
const char kMismatch[] = "Password does not match, please input again.";
const char kOverThreeTimes[] = "Input invalid password over 3 times.\n";

// Wipes every text given.
void Wipe(std::initializer_list<std::string*> secrets) {
  for (std::string* secret : secrets) ClearString(*secret);
}

std::string NewKeyPath() { return CPath::GetInstance().GetNginxConfFilePath(kNewKeyFileName); }

// Runs the openssl tool (argv[0]) with OPENSSL_CONF set and input on its standard
// input, then wipes input; what it creates is owner-only. Its exit code.
int RunOpenssl(const std::vector<std::string>& argv, std::string& input) {
  ExecOptions options;
  options.input = &input;
  options.discardStdout = true;
  options.discardStderr = true;
  options.env = {"OPENSSL_CONF=" + CPath::GetInstance().GetConfFilePath(kOpensslConfName)};
  const mode_t oldMask = ::umask(077);
  const int ret = CSystemExec::Exec(argv, options);
  ::umask(oldMask);
  ClearString(input);
  return ret;
}

// Whether the key file at path opens with password (the tool reads it on its
// standard input).
bool OpensWith(const std::string& path, const std::string& password) {
  std::string input;
  input.reserve(password.size() + 1);
  input.append(password).append(CHAR_LINE_FEED);
  return RunOpenssl({CMpString::BlankComma(ChgCrtPwd::OpensslProgram()), "pkey", "-in", CMpString::BlankComma(path),
                     "-passin", "stdin", "-noout"},
                    input) == 0;
}

// Whether the file at path holds data. A write that failed after its rename has
// still put its content in place.
bool FileHolds(const std::string& path, const std::string& data) {
  std::string held;
  const bool same = ReadWholeFile(path, held) == 0 && held == data;
  ClearString(held);
  return same;
}

// Stores cipher as the key password: true when it is the stored one afterwards.
bool StoredAs(const std::string& cipher) {
  if (SetNginxSSLKey(cipher) == 0) return true;
  std::string stored;
  return !GetNginxSSLKey(stored) && stored == cipher;
}

// Removes server_new.key; a failure is logged (the next settling removes it).
int RemoveNewKey() {
  if (FileStepFault(kOtherFileStep) || CMpFile::DelFile(NewKeyPath()) != 0) {
    COMMLOG(LOG_ERROR, "Remove cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  return 0;
}

// 0 with the stored key password decrypted into plain; -1 (logged) when it is
// missing or does not decrypt.
int StoredKeyPassword(std::string& plain) {
  std::string cipher;
  if (GetNginxSSLKey(cipher)) {
    COMMLOG(LOG_ERROR, "Get GetValueString of ssl_key_password failed");
    return -1;
  }
  DecryptStr(cipher, plain);
  // An empty result is a failed decryption, never a password.
  if (plain.empty()) {
    COMMLOG(LOG_ERROR, "Decrypt ssl_key_password failed.");
    return -1;
  }
  return 0;
}

// SettleKeyChange with the nginx configuration folder's lock held.
int SettleHeld() {
  const std::string newKeyPath = NewKeyPath();
  struct stat st;
  if (::lstat(newKeyPath.c_str(), &st) != 0 && errno == ENOENT) return 0;
  std::string stored;
  std::string name;
  if (StoredKeyPassword(stored) != 0 || ChgCrtPwd::GetCertFileName(name) != 0) {
    COMMLOG(LOG_ERROR, "Settle the unfinished change of the cert file password failed.");
    ClearString(stored);
    return -1;
  }
  int ret = 0;
  if (OpensWith(newKeyPath, stored)) {
    // The new password was stored: the change is finished.
    std::string key;
    ret = ReadWholeFile(newKeyPath, key);
    if (ret != 0) COMMLOG(LOG_ERROR, "Read cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    if (ret == 0) ret = ChgCrtPwd::BuildCertFile(name, key);
    ClearString(key);
    if (ret == 0) {
      RemoveNewKey();
      COMMLOG(LOG_INFO, "The unfinished change of the cert file password is completed.");
    }
  } else if (OpensWith(CPath::GetInstance().GetNginxConfFilePath(name), stored)) {
    // The stored password is still the old one: the new key is an unfinished copy.
    RemoveNewKey();
    COMMLOG(LOG_INFO, "The unfinished change of the cert file password is undone.");
  } else {
    COMMLOG(LOG_ERROR, "Neither %s nor %s opens with the stored password; both are kept.", LogField(name).c_str(),
            kNewKeyFileName);
    ret = -1;
  }
  ClearString(stored);
  return ret != 0 ? -1 : 0;
}

}  // namespace

ChgCrtPwd::NewKey::~NewKey() { ClearString(content); }

std::string ChgCrtPwd::OpensslProgram() {
  const char* program = std::getenv(kOpensslEnv);
  return program != nullptr && program[0] != '\0' ? program : kDefaultOpenssl;
}

int ChgCrtPwd::Handle() {
  std::string user;
  int ret = CPassword::VerifyAgentUser(user);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Verify user(%s) failed.", LogField(user).c_str());
    return ret;
  }
  // A change that an earlier run left unfinished is settled first, so that the
  // stored password is the one that opens the key.
  if (SettleKeyChange() != 0) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  std::string current;
  ret = InputCrtOldPwd(current, user);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Get input old password failed");
    return ret;
  }
  std::string fresh;
  for (int mismatches = 0;;) {
    ret = InputCrtNewPwd(fresh, current);
    if (ret == 0) break;
    if (ret == 3) {
      ConsoleWrite("%s%s\n", kOverThreeTimes, CorvCli::kOperationFailed);
      Wipe({&current, &fresh});
      return -1;
    }
    if (CPassword::InputEnded()) {
      Wipe({&current, &fresh});
      return -1;
    }
    COMMLOG(LOG_ERROR, "Get input new password failed");
    if (++mismatches == kTries) {
      ConsoleWrite("%s", kOverThreeTimes);
      Wipe({&current, &fresh});
      return -1;
    }
  }
  // Encrypted before anything changes: a password that cannot be stored never
  // gets as far as the key.
  std::string cipher;
  EncryptStr(fresh, cipher);
  if (cipher.empty()) {
    COMMLOG(LOG_ERROR, "Encrypt the new ssl_key_password failed.");
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    Wipe({&current, &fresh});
    return -1;
  }
  // The stored cipher text, put back when the key file cannot be replaced.
  std::string previous;
  GetNginxSSLKey(previous);
  CFolderLock lock(NewKeyPath());
  if (!lock.Held()) {
    COMMLOG(LOG_ERROR, "Lock the nginx configuration folder failed, errno[%d]:%s.", errno, std::strerror(errno));
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    Wipe({&current, &fresh});
    return -1;
  }
  NewKey newKey;
  ret = ChangeCrtPwd(fresh, current, newKey);
  Wipe({&current, &fresh});
  if (ret != 0) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return ret;
  }
  if (!StoredAs(cipher)) {
    COMMLOG(LOG_ERROR, "set value of ssl_key_password failed");
    SettleHeld();  // the stored password decides which key stays
    return -1;
  }
  if (BuildCertFile(newKey.name, newKey.content) != 0 &&
      !FileHolds(CPath::GetInstance().GetNginxConfFilePath(newKey.name), newKey.content)) {
    COMMLOG(LOG_ERROR, "Rebuild cert file failed");
    // The key file is the old one: so is the stored password again.
    if (!StoredAs(previous)) COMMLOG(LOG_ERROR, "Restore ssl_key_password failed.");
    SettleHeld();
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  COMMLOG(LOG_INFO, "Change cert file password success");
  RemoveNewKey();
  ConsoleWrite("%s\nPlease restart agent to enable the new password.\n", CorvCli::kOperationSucceeded);
  COMMLOG(LOG_INFO, "Nginx information of certificate is modified successfully.");
  return 0;
}

int ChgCrtPwd::InputCrtOldPwd(std::string& current, const std::string& user) {
  std::string stored;
  // A stored password that does not decrypt never passes: pressing Enter must not.
  if (StoredKeyPassword(stored) != 0) return -1;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string typed;
    CPassword::InputUserPwd(user, typed, CPassword::INPUT_TYPE_OLD_PWD, -1);
    if (CPassword::InputEnded()) {
      ClearString(stored);
      return -1;
    }
    const bool same = CPassword::SecretEquals(typed, stored);
    ClearString(typed);
    if (same) {
      COMMLOG(LOG_INFO, "Input old Password success.");
      ClearString(current);
      current.swap(stored);
      return 0;
    }
    COMMLOG(LOG_ERROR, "Input old Password is wrong.");
    ConsoleWrite("%s\n", kMismatch);
  }
  ClearString(stored);
  ConsoleWrite("%s", kOverThreeTimes);
  ConsoleWrite("%s\n", CorvCli::kOperationFailed);
  return -1;
}

int ChgCrtPwd::InputCrtNewPwd(std::string& fresh, const std::string& current) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string typed;
    CPassword::InputUserPwd("", typed, CPassword::INPUT_TYPE_NEW_PWD, -1);
    if (CPassword::InputEnded()) return -1;
    if (CPassword::SecretEquals(typed, current)) {
      ClearString(typed);
      COMMLOG(LOG_ERROR, "Input new Password is wrong.");
      ConsoleWrite("The new password cann't be same as old password.\n");
      continue;
    }
    if (CPassword::CheckCommon(typed) != 1) {
      ClearString(typed);
      COMMLOG(LOG_ERROR, "Input new Password is irregular.");
      continue;
    }
    std::string again;
    CPassword::InputUserPwd("", again, CPassword::INPUT_TYPE_CONFIRM_PWD, -1);
    if (CPassword::InputEnded()) {
      ClearString(typed);
      return -1;
    }
    const bool same = CPassword::SecretEquals(again, typed);
    ClearString(again);
    if (!same) {
      ClearString(typed);
      ConsoleWrite("%s\n", kMismatch);
      return -1;
    }
    ClearString(fresh);
    fresh.swap(typed);
    return 0;
  }
  COMMLOG(LOG_ERROR, "Input invalid password over 3 times.");
  return 3;
}

int ChgCrtPwd::ChangeCrtPwd(const std::string& fresh, const std::string& current, NewKey& newKey) {
  CPath& path = CPath::GetInstance();
  const std::string tool = CMpString::BlankComma(OpensslProgram());
  const std::string newKeyPath = CMpString::BlankComma(NewKeyPath());
  if (GetCertFileName(newKey.name) != 0) {
    COMMLOG(LOG_ERROR, "Get cert file name failed");
    return -1;
  }
  const std::string keyPath = CMpString::BlankComma(path.GetNginxConfFilePath(newKey.name));
  // Any key type (RSA, EC, ...) is written as PKCS#8, encrypted with AES-256.
  const std::vector<std::string> argv = {tool,      "pkey",    "-in",   keyPath,    "-out", newKeyPath,
                                         "-aes256", "-passin", "stdin", "-passout", "stdin"};
  const std::string commandLine = CMpString::StrJoin(argv, CHAR_SPACE);
  int ret = CheckCmdDelimiter(commandLine);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "CheckCmdDelimiter(strCmd)", ret);
    return ret;
  }
  // A file left from an earlier run (or a link put there) is never written
  // through: the tool creates the file anew, owner-only.
  if (RemoveNewKey() != 0) return -1;
  std::string input;
  input.reserve(current.size() + fresh.size() + 2);
  input.append(current).append(CHAR_LINE_FEED).append(fresh).append(CHAR_LINE_FEED);
  ret = FileStepFault(kOtherFileStep) ? -1 : RunOpenssl(argv, input);
  ClearString(input);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "openssl pkey", ret);
  } else if (SyncFileAndFolder(newKeyPath) != 0 || ReadWholeFile(newKeyPath, newKey.content) != 0) {
    // On disk before the new password is stored, which makes it the key to keep.
    COMMLOG(LOG_ERROR, "Read cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    ret = -1;
  }
  if (ret != 0) {
    RemoveNewKey();
    return -1;
  }
  return 0;
}

int ChgCrtPwd::GetCertFileName(std::string& name) {
  std::vector<std::string> lines;
  int ret = CMpFile::ReadFile(CPath::GetInstance().GetNginxConfFilePath(NGINX_CONF_FILE_NAME), lines);
  if (ret != 0 || lines.empty()) {
    COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet = %d, size of vecResult is %d.", ret,
            static_cast<int>(lines.size()));
    return -1;
  }
  if (!CorvCli::KeyFileNameOf(lines, name) || name.empty()) {
    COMMLOG(LOG_ERROR, "Get cert file name failed");
    return -1;
  }
  COMMLOG(LOG_INFO, "Get cert file name success, name is %s.", LogField(name).c_str());
  return 0;
}

int ChgCrtPwd::BuildCertFile(const std::string& name, const std::string& key) {
  const std::string keyPath = CPath::GetInstance().GetNginxConfFilePath(name);
  int ret = CheckCmdDelimiter(keyPath);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "CheckCmdDelimiter(strCrtFilePath)", ret);
    return ret;
  }
  // One rename: the key is never missing and never readable by others.
  if (AtomicWriteFile(keyPath, key, 0600) != 0) {
    COMMLOG(LOG_ERROR, "write cert file failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  COMMLOG(LOG_INFO, "Recover cert file name success");
  return 0;
}

int ChgCrtPwd::SettleKeyChange() {
  struct stat st;
  if (::lstat(NewKeyPath().c_str(), &st) != 0 && errno == ENOENT) return 0;  // nothing was left
  CFolderLock lock(NewKeyPath());
  if (!lock.Held()) {
    COMMLOG(LOG_ERROR, "Lock the nginx configuration folder failed, errno[%d]:%s.", errno, std::strerror(errno));
    return -1;
  }
  return SettleHeld();
}
