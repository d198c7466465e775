// Console password dialogues and the operator lock-out.
#include <cstring>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/mp_time.h"
#include "corvbase/path.h"
#include "corvguard/console_keys.h"
#include "corvguard/guard_text.h"
#include "corvguard/password.h"
#include "corvguard/tmp_folder.h"
#include "include/corv_config_names.h"
#include "include/corv_password_names.h"

using CorvGuard::ConsoleWrite;

namespace {

const int kTries = 3;
const char kOverThreeTimes[] = "Input invalid password over 3 times.\n";
const char kLockedText[] =
    "Input invalid password over 3 times and corvcli will be locked, please try again after 15 minutes.\n";
const char kMismatchText[] = "Password does not match, please input again.\n";

enum class Echo { kKey, kStar, kBlank };

// Set by every reader for the line it returns: the end of input came before
// anything was held on it (CPassword::InputEnded). Main thread only, like the
// console.
bool g_inputEnded = false;

// Reads keys until Enter (or the end of input) into out. The 512-byte buffer is
// zeroed before it is released. endAfterMax: the key that goes past maxLen is
// kept and ends the input (InputUserPwd); otherwise keys past the limit are
// ignored until Enter. The end of input ends a line that holds keys as Enter
// does (a password piped without a line end still counts); on a line that holds
// none it is no answer: kNoMoreInputText is shown and InputEnded answers true.
void ReadLine(std::string& out, int maxLen, Echo echo, bool endAfterMax) {
  CorvGuard::ConsoleKeyScope keys;
  char buffer[CPassword::kInputBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  const size_t room = sizeof(buffer) - 1;
  const bool bounded = maxLen > 0;
  const size_t limit = (bounded && static_cast<size_t>(maxLen) < room) ? static_cast<size_t>(maxLen) : room;
  size_t count = 0;
  g_inputEnded = false;
  for (;;) {
    int key = CorvGuard::ReadConsoleKey();
    if (key < 0 && count == 0) {
      g_inputEnded = true;
      ConsoleWrite("\n%s", CPassword::kNoMoreInputText);
      break;
    }
    if (key < 0 || key == '\r' || key == '\n') {
      ConsoleWrite("\n");
      break;
    }
    if (key == '\b' || key == 0x7F) {
      if (count > 0) {
        buffer[--count] = '\0';
        ConsoleWrite("\b \b");
      }
      continue;
    }
    bool ending = false;
    if (endAfterMax && bounded) {
      if (count >= room) continue;
      ending = count >= static_cast<size_t>(maxLen);
    } else if (count >= limit) {
      continue;
    }
    buffer[count++] = static_cast<char>(key);
    if (echo == Echo::kKey) {
      ConsoleWrite("%c", static_cast<char>(key));
    } else {
      ConsoleWrite("%s", echo == Echo::kStar ? "*" : " ");
    }
    if (ending) {
      ConsoleWrite("\n");
      break;
    }
  }
  out.assign(buffer, ::strnlen(buffer, count));
  ClearString(buffer, sizeof(buffer));
}

// Reads "System"/"name"; prints and logs the failure.
bool ReadAdminName(std::string& user) {
  user.clear();
  if (CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_NAME, user) == 0) return true;
  ConsoleWrite("Get user name from xml configuration file failed.\n");
  COMMLOG(LOG_ERROR, "Get user name from xml configuration file failed.");
  return false;
}

// The helpers below stop at the first line that is no answer (InputEnded) and
// return false; their callers tell it from a refusal by InputEnded.

// Up to three new passwords until CheckNewPwd of type accepts one (always
// accepted when check is 0). true with pwd set.
bool InputAcceptedNewPwd(CPassword::PASSWOD_TYPE type, int check, std::string& pwd) {
  for (int i = 0; i < kTries; ++i) {
    CPassword::InputUserPwd("", pwd, CPassword::INPUT_TYPE_NEW_PWD, CPassword::kPromptPwdLen);
    if (CPassword::InputEnded()) return false;
    if (check == 0 || CPassword::CheckNewPwd(type, pwd) == 1) return true;
    ClearString(pwd);
    if (CPassword::InputEnded()) return false;  // CheckNewPwd's question got no answer
  }
  return false;
}

// Up to three confirmations of pwd; the mismatch text after the first and the
// second, and after the third only when lastText is given.
bool ConfirmPwd(const std::string& user, const std::string& pwd, const char* lastText) {
  for (int i = 0; i < kTries; ++i) {
    std::string again;
    CPassword::InputUserPwd(user, again, CPassword::INPUT_TYPE_CONFIRM_PWD, CPassword::kPromptPwdLen);
    if (CPassword::InputEnded()) return false;
    bool same = again == pwd;
    ClearString(again);
    if (same) return true;
    if (i < kTries - 1) {
      ConsoleWrite("%s", kMismatchText);
    } else if (lastText != nullptr) {
      ConsoleWrite("%s", lastText);
    }
  }
  return false;
}

// Up to three admin passwords until one is the stored one.
bool AskAdminPwd(const std::string& user) {
  for (int i = 0; i < kTries; ++i) {
    std::string pwd;
    CPassword::InputUserPwd(user, pwd, CPassword::INPUT_TYPE_USER_PWD, CPassword::kPromptPwdLen);
    if (CPassword::InputEnded()) return false;
    int ok = CPassword::CheckAdminOldPwd(pwd);
    ClearString(pwd);
    if (ok == 1) return true;
  }
  return false;
}

}  // namespace

const char CPassword::kNoMoreInputText[] = "No more input: the command is ended.\n";

void CPassword::GetInput(std::string prompt, std::string& out, int maxLen) {
  (void)prompt;
  ReadLine(out, maxLen, Echo::kKey, false);
}

void CPassword::GetInputEchoWithStar(std::string prompt, std::string& out, int maxLen) {
  (void)prompt;
  ReadLine(out, maxLen, Echo::kStar, false);
}

bool CPassword::InputEnded() { return g_inputEnded; }

void CPassword::InputUserPwd(std::string user, std::string& out, INPUT_TYPE type, int maxLen) {
  // The terminal stays without echo from the prompt on, so that keys typed while
  // the prompt is printed are not shown either.
  CorvGuard::ConsoleKeyScope keys;
  unsigned int index = 0;
  GetIndexByType(user, type, index);
  ReadLine(out, maxLen, Echo::kBlank, true);
}

void CPassword::GetIndexByType(std::string user, INPUT_TYPE type, unsigned int& index) {
  std::string prompt;
  switch (type) {
    case INPUT_TYPE_USER_PWD:
      prompt = "Enter password of " + user + ":";
      index = static_cast<unsigned int>(prompt.size() - 1);
      break;
    case INPUT_TYPE_CONFIRM_PWD:
      prompt = "Enter the new password again:";
      break;
    case INPUT_TYPE_OLD_PWD:
      prompt = "Enter old password:";
      break;
    case INPUT_TYPE_PWD:
      prompt = "Enter password:";
      break;
    default:
      prompt = "Enter new password:";
      break;
  }
  if (type != INPUT_TYPE_USER_PWD) index = static_cast<unsigned int>(prompt.size());
  ConsoleWrite("%s", prompt.c_str());
}

int CPassword::VerifyAgentUser(std::string& user) {
  if (!ReadAdminName(user)) return -1;
  CorvGuard::ConsoleKeyScope keys;
  if (AskAdminPwd(user)) {
    COMMLOG(LOG_INFO, "The user(%s) auth success.", user.c_str());
    return 0;
  }
  if (InputEnded()) {
    // No password was given: nothing to count, nothing to lock.
    COMMLOG(LOG_WARN, "The user(%s) auth ended at the end of input.", user.c_str());
    return -1;
  }
  ConsoleWrite("%s", kLockedText);
  COMMLOG(LOG_ERROR, "The user(%s) auth failed.", user.c_str());
  LockAdmin();
  return -1;
}

int CPassword::VerifyOldUserPwd(const std::string& user) {
  CorvGuard::ConsoleKeyScope keys;
  return AskAdminPwd(user) ? 0 : -1;
}

int CPassword::InputNewUserPwd(const std::string& user, std::string& pwd) {
  (void)user;
  CorvGuard::ConsoleKeyScope keys;
  return InputAcceptedNewPwd(PWD_TYPE_ADMIN, 1, pwd) ? 0 : -1;
}

int CPassword::ConfirmNewUserPwd(const std::string& user, const std::string& pwd) {
  CorvGuard::ConsoleKeyScope keys;
  return ConfirmPwd(user, pwd, nullptr) ? 0 : -1;
}

int CPassword::ChgAdminPwd() {
  std::string user;
  if (!ReadAdminName(user)) return -1;
  CorvGuard::ConsoleKeyScope keys;
  if (VerifyOldUserPwd(user) != 0) {
    if (InputEnded()) return -1;
    ConsoleWrite("%s", kLockedText);
    LockAdmin();
    return -1;
  }
  std::string pwd;
  if (!InputAcceptedNewPwd(PWD_TYPE_ADMIN, 1, pwd)) {
    if (!InputEnded()) ConsoleWrite("%s", kOverThreeTimes);
    return -1;
  }
  if (ConfirmNewUserPwd(user, pwd) != 0) {
    ClearString(pwd);
    if (!InputEnded()) ConsoleWrite("%s", kOverThreeTimes);
    return -1;
  }
  int saved = SaveAdminPwd(pwd);
  ClearString(pwd);
  if (saved != 1) {
    ConsoleWrite("Save password failed.\n");
    COMMLOG(LOG_ERROR, "Save password failed.");
    return -1;
  }
  ConsoleWrite("Password of %s is modified successfully.\n", user.c_str());
  COMMLOG(LOG_INFO, "Password of %s is modified successfully.", user.c_str());
  return 0;
}

int CPassword::ChgPwd(PASSWOD_TYPE type) {
  std::string pwd;
  if (ChgPwd(type, pwd, 1) != 0) return -1;
  int saved = SaveOtherPwd(type, pwd);
  ClearString(pwd);
  if (saved != 1) {
    ConsoleWrite("Save password failed.\n");
    COMMLOG(LOG_ERROR, "Save password failed.");
    return -1;
  }
  return 0;
}

int CPassword::ChgPwd(PASSWOD_TYPE type, std::string& pwd, int check) {
  std::string user;
  if (!ReadAdminName(user)) return -1;
  CorvGuard::ConsoleKeyScope keys;
  std::string fresh;
  if (!InputAcceptedNewPwd(type, check, fresh)) {
    if (!InputEnded()) ConsoleWrite("%s", kOverThreeTimes);
    return -1;
  }
  if (!ConfirmPwd(user, fresh, kOverThreeTimes)) {
    ClearString(fresh);
    return -1;
  }
  ClearString(pwd);
  pwd.swap(fresh);
  return 0;
}

int CPassword::ChgPwdNoCheck(std::string& pwd) {
  CorvGuard::ConsoleKeyScope keys;
  std::string fresh;
  InputUserPwd("", fresh, INPUT_TYPE_NEW_PWD, 0);
  if (InputEnded()) return -1;
  for (int i = 0; i < kTries; ++i) {
    std::string again;
    InputUserPwd("", again, INPUT_TYPE_CONFIRM_PWD, 0);
    if (InputEnded()) {
      ClearString(fresh);
      return -1;
    }
    bool same = again == fresh;
    ClearString(again);
    if (!same) {
      if (i < kTries - 1) ConsoleWrite("%s", kMismatchText);
      continue;
    }
    if (CheckCommon(fresh) == 1) {
      ClearString(pwd);
      pwd.swap(fresh);
      return 0;
    }
    // The policy text is printed; a refused password can never be confirmed, so
    // the next try starts with a new password.
    ClearString(fresh);
    if (i < kTries - 1) {
      InputUserPwd("", fresh, INPUT_TYPE_NEW_PWD, 0);
      if (InputEnded()) return -1;
    }
  }
  ClearString(fresh);
  ConsoleWrite("%s", kOverThreeTimes);
  return -1;
}

void CPassword::LockAdmin() {
  std::string path = CPath::GetInstance().GetTmpFilePath(ADMIN_LOCK_FILE_NAME);
  int ret = CorvGuard::PrepareTmpFolder();
  if (ret == 0) {
    // Owner-only whatever an earlier file had.
    ret = AtomicWriteFile(path, std::to_string(CMpTime::GetTimeSec()) + "\n", 0600);
  }
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "WriteFile failed, iRet = %d", ret);
    return;
  }
  COMMLOG(LOG_INFO, "corvcli is locked.");
}

uint64_t CPassword::GetLockTime() {
  std::vector<std::string> lines;
  int ret = CMpFile::ReadFile(CPath::GetInstance().GetTmpFilePath(ADMIN_LOCK_FILE_NAME), lines);
  if (ret != 0 || lines.empty()) {
    COMMLOG(LOG_INFO, "iRet = %d, vecOutput.size = %d", ret, static_cast<int>(lines.size()));
    return 0;
  }
  return CorvGuard::ParseLockTime(lines[0]);
}

void CPassword::ClearLock() {
  std::string path = CPath::GetInstance().GetTmpFilePath(ADMIN_LOCK_FILE_NAME);
  if (CMpFile::FileExist(path) == 1) COMMLOG(LOG_INFO, "corvcli is unlocked.");
  int ret = CMpFile::DelFile(path);
  if (ret != 0) COMMLOG(LOG_ERROR, "DelFile failed, iRet = %d", ret);
}
