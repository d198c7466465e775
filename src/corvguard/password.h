// The product's passwords: the rules a new password must meet, where each kind
// is stored and how a typed password is compared with it, the console dialogues
// that read, check and change passwords, and the operator lock-out.
//
// Stored forms:
//   admin (agent user)  agent_cfg.xml System/sl (40-character salt) and System/hash:
//                       PBKDF2 of the password with the salt text; the older form,
//                       lowercase hex SHA-256 of password + salt text, is still
//                       accepted but never written. Salt and hash are written in
//                       one replacement of the file, never one without the other.
//   SNMP auth / priv    agent_cfg.xml SNMP/auth_password, SNMP/private_password,
//                       encrypted strings
//   nginx key           nginx.conf, the first line whose first word is
//                       "ssl_certificate_key_password": the encrypted string up to
//                       ";" (only lowercase hex is ever written; the file is
//                       replaced atomically, keeping its mode)
// Encryption needs InitCrypt first; the configuration is the process-wide
// CConfigXmlParser, which the program has pointed at its agent_cfg.xml.
//
// Policy (CheckCommon): 8 to 16 bytes, every byte one of the 94 printable ASCII
// characters 0x21-0x7E, at least one of the 32 special characters and at least
// two of the classes digits, upper case, lower case. A failed length or class
// check prints kPolicyText once.
//
// Console: texts go to standard output, prompts without a line feed; keys are read
// one at a time without the terminal's echo (console_keys.h); every reader keeps
// at most 511 characters. Backspace and DEL erase. The end of input (a pipe or
// file that ends, a terminal that hangs up) ends a line that holds keys as Enter
// does; a line that holds none is no answer: the reader shows kNoMoreInputText and
// returns an empty line, InputEnded answers true, and every dialogue ends at once
// with -1, counting no try and locking nothing. A line ended by Enter, even an
// empty one, is an answer. Typed passwords are wiped once compared or stored; the
// caller wipes what it gets back.
//
// Operator lock file: "corvadmin" in the installation's tmp folder, one line with
// the lock time in seconds since the epoch; owner-only, in an owner-only folder.
// Whether a lock still holds (900 seconds) is the administration tool's rule.
//
// Results: 1 yes / 0 no for the checks and Save members, 0 / -1 for CalComplexity,
// EncCertKey and the dialogue members. All members are static and run on the
// caller's thread; the console members belong to the program's main thread.
#ifndef CORVGUARD_PASSWORD_H_
#define CORVGUARD_PASSWORD_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CPassword {
 public:
  // Which stored password a member works on.
  enum PASSWOD_TYPE {
    PWD_TYPE_ADMIN = 0,
    PWD_TYPE_SNMP_AUTH = 1,
    PWD_TYPE_SNMP_PRIV = 2,
    PWD_TYPE_NGINX_KEY = 3,
    PWD_TYPE_OTHER = 4,  // stored nowhere: never equal, never saved
  };
  // Which prompt InputUserPwd prints.
  enum INPUT_TYPE {
    INPUT_TYPE_USER_PWD = 0,     // "Enter password of <user>:"
    INPUT_TYPE_CONFIRM_PWD = 1,  // "Enter the new password again:"
    INPUT_TYPE_OLD_PWD = 2,      // "Enter old password:"
    INPUT_TYPE_PWD = 3,          // "Enter password:"
    INPUT_TYPE_NEW_PWD = 4,      // "Enter new password:" (also every other value)
  };

  static constexpr size_t kMinPwdLen = 8;
  static constexpr size_t kMaxPwdLen = 16;
  // Longest password the change dialogues read (InputUserPwd takes one more key).
  static constexpr int kPromptPwdLen = 64;
  // Every console reader collects keys in a buffer of this size (511 characters).
  static constexpr int kInputBufferSize = 512;
  static const char kSpecialChars[];  // the 32 special characters, in policy order
  static const char kPolicyText[];    // printed when the length or class rule fails
  static const char kNoMoreInputText[];  // shown when a line gets no answer (InputEnded)

  // ---- policy ----
  // Adds each byte's class to the four counters (the caller zeroes them). 0 when
  // every byte is allowed and one at least is special; -1 (policy text) otherwise.
  static int CalComplexity(const std::string& pwd, int& digits, int& upper, int& lower, int& special);
  // How many of the three are above 0.
  static int CalculateComplexity(int a, int b, int c);
  // 1 when pwd meets the policy, 0 otherwise.
  static int CheckCommon(const std::string& pwd);
  // 1 when pwd is one block repeated and the operator does not confirm it with
  // "y" or "Y" at the question "Continue? (y/n):"; 0 otherwise.
  static int CheckPasswordOverlap(const std::string& pwd);
  // 1 when pwd may become the new password of type: not the user name or its
  // reverse, not the stored password of that type, the policy met, and for the
  // SNMP passwords no unconfirmed repeated block. 0 otherwise (reason printed).
  static int CheckNewPwd(PASSWOD_TYPE type, const std::string& pwd);

  // ---- stored passwords ----
  // true when a and b have the same length and bytes; the time taken does not
  // depend on where they differ (for comparing a typed secret with a stored one).
  static bool SecretEquals(const std::string& a, const std::string& b);
  // 1 when pwd is the stored admin password (either stored form), else 0; every
  // failure to check answers 0.
  static int CheckAdminOldPwd(const std::string& pwd);
  // 1 when pwd equals the stored password of type 1, 2 or 3, else 0.
  static int CheckOtherOldPwd(PASSWOD_TYPE type, const std::string& pwd);
  static int CheckNginxOldPwd(const std::string& pwd);
  // out = the encrypted value on nginx.conf's key line; untouched when there is none.
  static void GetNginxKey(std::string& out, const std::vector<std::string>& lines);
  // New salt and PBKDF2 hash, both written in one replacement of agent_cfg.xml.
  // 1 saved, 0 not (the old password then still holds).
  static int SaveAdminPwd(const std::string& pwd);
  // The System keys that store pwd as the admin password: "sl" with a new salt,
  // then "hash" (what SaveAdminPwd writes), appended to values for a caller that
  // writes them with other keys in one replacement. 1, or 0 with values untouched.
  static int AdminPwdValues(const std::string& pwd, std::vector<std::pair<std::string, std::string>>& values);
  // Encrypts and stores pwd for type 1, 2 or 3. 1 saved, 0 not (types 0 and 4 never).
  static int SaveOtherPwd(PASSWOD_TYPE type, const std::string& pwd);
  // Writes cipher (lowercase hex only) as the value of nginx.conf's key line, under
  // the nginx configuration folder's lock (RewriteNginxConf, corvbase/nginx_conf_lock.h).
  // 1 written (a file without a key line is written back unchanged), 0 not.
  static int SaveNginxPwd(const std::string& cipher);
  // out = encrypted plain when plain meets the policy. 0, or -1 (out empty).
  static int EncCertKey(std::string& out, const std::string& plain);

  // ---- console ----
  // Reads a line echoing each key (GetInput) or "*" (GetInputEchoWithStar). Keys
  // beyond maxLen (511 when maxLen <= 0) are ignored until Enter. prompt is unused.
  static void GetInput(std::string prompt, std::string& out, int maxLen);
  static void GetInputEchoWithStar(std::string prompt, std::string& out, int maxLen);
  // Prints the prompt of type, then reads a password echoing one blank per key.
  // With maxLen > 0 the key that goes past maxLen is kept and ends the input (so
  // up to maxLen + 1 characters); with maxLen <= 0 up to 511, the rest ignored.
  static void InputUserPwd(std::string user, std::string& out, INPUT_TYPE type, int maxLen);
  // Prints the prompt of type; index = its length (type 0: without the colon).
  static void GetIndexByType(std::string user, INPUT_TYPE type, unsigned int& index);
  // true when the line the last reader returned was no answer: the end of input
  // came before any key was held on it. A dialogue that gets it ends at once: -1,
  // nothing counted, nothing locked, no further text (the reader has shown
  // kNoMoreInputText).
  static bool InputEnded();

  // Reads the admin name into user and asks for the admin password up to three
  // times. 0 verified; -1 otherwise, and after three wrong passwords LockAdmin
  // (not when the input ended first).
  static int VerifyAgentUser(std::string& user);
  // As VerifyAgentUser for a known user, without locking. 0 or -1.
  static int VerifyOldUserPwd(const std::string& user);
  // Up to three new admin passwords until CheckNewPwd accepts one (into pwd). 0 or -1.
  static int InputNewUserPwd(const std::string& user, std::string& pwd);
  // Up to three confirmations of pwd. 0 matched, -1 not.
  static int ConfirmNewUserPwd(const std::string& user, const std::string& pwd);
  // The whole admin password change: old password (three wrong lock the tool),
  // new one, confirmation, SaveAdminPwd. 0 changed, -1 not.
  static int ChgAdminPwd();
  // New password of type, confirmed and stored with SaveOtherPwd. 0 or -1.
  static int ChgPwd(PASSWOD_TYPE type);
  // New password of type (CheckNewPwd only when check != 0), confirmed, into pwd;
  // nothing stored. 0 or -1.
  static int ChgPwd(PASSWOD_TYPE type, std::string& pwd, int check);
  // New password and its confirmation, which must meet the policy; into pwd,
  // nothing stored. Up to three tries in all. 0 or -1.
  static int ChgPwdNoCheck(std::string& pwd);

  // ---- operator lock-out ----
  // Writes the lock file with the current time.
  static void LockAdmin();
  // The lock file's time (ParseLockTime of its first line); 0 when there is none.
  static uint64_t GetLockTime();
  // Removes the lock file.
  static void ClearLock();

 private:
  CPassword() = delete;
};

#endif  // CORVGUARD_PASSWORD_H_
