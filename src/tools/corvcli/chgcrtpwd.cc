#include "tools/corvcli/chgcrtpwd.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "corvbase/nginx_conf_lock.h"
#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/logger.h"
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

// Wipes every text given.
void Wipe(std::initializer_list<std::string*> secrets) {
  for (std::string* secret : secrets) ClearString(*secret);
}

// Says on the console and in the log that the key file name is, or leads to,
// server_new.key, which a change writes and removes; then the failure line.
void RefuseKeyFileOfCopy(const std::string& name) {
  const std::string line = "The certificate key file " + LogField(name) +
                           " is, or leads to, server_new.key, the file this command writes the new key into and "
                           "then removes: nothing is changed. Keep the key under another name in that folder and "
                           "point nginx.conf, or the link, at it; then run chgcrtpwd again.";
  COMMLOG(LOG_ERROR, "%s", line.c_str());
  ConsoleWrite("%s\n%s\n", line.c_str(), CorvCli::kOperationFailed);
}

// Stores cipher as the key password: true when the configuration holds it
// afterwards (also when only the flush of its folder failed).
bool StoredAs(const std::string& cipher) {
  bool placed = false;
  return SetNginxSSLKey(cipher, &placed) == 0 || placed;
}

}  // namespace

ChgCrtPwd::NewKey::~NewKey() { ClearString(content); }

int ChgCrtPwd::Handle() {
  std::string user;
  int ret = CPassword::VerifyAgentUser(user);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Verify user(%s) failed.", LogField(user).c_str());
    return ret;
  }
  // A change that an earlier run left unfinished is settled first, so that the
  // stored password is the one that opens the key.
  std::string why;
  if (KeyChange::Settle(&why) != 0) {
    if (!why.empty()) ConsoleWrite("%s\n", why.c_str());
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return -1;
  }
  // A key file that the change's own copy would take with it is refused before any
  // password is asked (and again under the lock, in ChangeCrtPwd).
  std::string name;
  if (KeyChange::KeyFileName(name) == 0 && KeyChange::PassesThroughCopy(NginxConfNamedFilePath(name))) {
    RefuseKeyFileOfCopy(name);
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
  CNginxConfLock lock;
  if (!lock.Held()) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    Wipe({&current, &fresh});
    return -1;
  }
  // The stored cipher text, put back when the key file cannot be replaced.
  std::string previous;
  GetNginxSSLKey(previous);
  NewKey newKey;
  ret = ChangeCrtPwd(fresh, current, newKey);
  Wipe({&current, &fresh});
  if (ret == kKeyFileOfCopy) {
    RefuseKeyFileOfCopy(newKey.name);
    return -1;
  }
  if (ret != 0) {
    ConsoleWrite("%s\n", CorvCli::kOperationFailed);
    return ret;
  }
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
  ConsoleWrite("%s\nPlease restart agent to enable the new password.\n", CorvCli::kOperationSucceeded);
  COMMLOG(LOG_INFO, "Nginx information of certificate is modified successfully.");
  return 0;
}

int ChgCrtPwd::InputCrtOldPwd(std::string& current, const std::string& user) {
  std::string stored;
  // A stored password that does not decrypt never passes: pressing Enter must not.
  if (KeyChange::StoredKeyPassword(stored) != 0) return -1;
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
  // The copy is removed and written anew below: never the key file's own name.
  if (KeyChange::PassesThroughCopy(keyPath)) {
    COMMLOG(LOG_ERROR, "The key file %s is, or leads to, %s: nothing is changed.", LogField(newKey.name).c_str(),
            KeyChange::NewKeyPath().c_str());
    return kKeyFileOfCopy;
  }
  // A file left from an earlier run (or a link put there) is never written
  // through: the tool creates the file anew, owner-only.
  if (KeyChange::RemoveNewKey() != 0) return -1;
  std::string input;
  input.reserve(current.size() + fresh.size() + 2);
  input.append(current).append(CHAR_LINE_FEED).append(fresh).append(CHAR_LINE_FEED);
  ret = FileStepFault(kOtherFileStep) ? -1 : KeyChange::RunOpenssl(argv, input);
  ClearString(input);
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
