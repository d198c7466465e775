// Password policy and the stored passwords.
#include "corvguard/password.h"

#include <openssl/crypto.h>

#include <utility>

#include "corvbase/config_parser.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/nginx_conf_lock.h"
#include "corvbase/path.h"
#include "corvguard/console_keys.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/guard_text.h"
#include "corvguard/password_hash.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"

// Listed in the order the policy text names them. IsSpecial scans this string up to its
// terminator, so the terminator itself never counts as a special character.
const char CPassword::kSpecialChars[] = "`~!@#$%^&*()-_=+\\|[{}];:'\",<.>/?";
const char CPassword::kPolicyText[] =
    "The password must contain 8 to 16 characters, at least two kinds of uppercase letters(A-Z), lowercase "
    "letters(a-z), digits(0-9), and special characters (`~!@#$%^&*()-_=+\\|[{}];:'\",<.>/?).\n";

using CorvGuard::ConsoleWrite;

// Lengths are compared first because CRYPTO_memcmp compares a fixed number of bytes. With equal
// sizes, its time depends only on the length, not on where the bytes differ. Unequal lengths
// return at once, so the length is not hidden.
bool CPassword::SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Each failing check prints this text and returns at once, so one rejected password shows it once.
void PrintPolicy() { ConsoleWrite("%s", CPassword::kPolicyText); }

// A linear scan of the 32 special characters. These are every printable ASCII byte that is neither
// a letter nor a digit, so any byte that passes CalComplexity's range test and is not alphanumeric
// is counted here.
bool IsSpecial(char c) {
  for (const char* p = CPassword::kSpecialChars; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

// The SNMP key of a password type; nullptr for the other types.
const std::string* SnmpKeyOf(CPassword::PASSWOD_TYPE type) {
  // CheckOtherOldPwd and SaveOtherPwd use this key. A nullptr keeps both away from the SNMP
  // section.
  if (type == CPassword::PWD_TYPE_SNMP_AUTH) return &CFG_KEY_AUTH_PASSWORD;
  if (type == CPassword::PWD_TYPE_SNMP_PRIV) return &CFG_KEY_PRIVATE_PASSWORD;
  return nullptr;
}

// Whether nginx.conf is at path; false after the console text and the log line.
bool NginxConfExists(const std::string& path) {
  // Only an answer of 1 counts as present. The messages name the file, not the full path.
  if (CMpFile::FileExist(path) == 1) return true;
  ConsoleWrite("Nginx config file does not exist, path is \"%s\".\n", NGINX_CONF_FILE_NAME.c_str());
  COMMLOG(LOG_ERROR, "Nginx config file does not exist, path is \"%s\".", NGINX_CONF_FILE_NAME.c_str());
  return false;
}

// The lines of nginx.conf, or false after the console text and the log line.
bool ReadNginxConf(std::string& path, std::vector<std::string>& lines) {
  // path is set before the existence check, so the caller gets it even when the read then fails.
  path = CPath::GetInstance().GetNginxConfFilePath(NGINX_CONF_FILE_NAME);
  if (!NginxConfExists(path)) return false;
  int ret = CMpFile::ReadFile(path, lines);
  // An empty file also fails, since it can hold no key line.
  if (ret != 0 || lines.empty()) {
    COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet = %d, size of vecResult is %d.", ret,
            static_cast<int>(lines.size()));
    return false;
  }
  return true;
}

}  // namespace

// The counters are added to, not set, so the caller must zero them. The loop stops at the first
// byte outside 0x21-0x7E (space, control or high-bit byte), leaving partial counts. Example:
// "Abc12#xy" gives digits 2, upper 1, lower 4, special 1 and returns 0.
int CPassword::CalComplexity(const std::string& pwd, int& digits, int& upper, int& lower, int& special) {
  for (char c : pwd) {
    if (c < 0x21 || c > 0x7E) {
      PrintPolicy();
      return -1;
    }
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c >= 'A' && c <= 'Z') {
      ++upper;
    } else if (c >= 'a' && c <= 'z') {
      ++lower;
    } else if (IsSpecial(c)) {
      ++special;
    }
  }
  // A password without any special character fails here, whatever its other classes. For example,
  // "Abcdefg1" is refused.
  if (special > 0) return 0;
  PrintPolicy();
  return -1;
}

// Counts classes present, not characters. For example, (3, 0, 5) gives 2.
int CPassword::CalculateComplexity(int a, int b, int c) { return (a > 0 ? 1 : 0) + (b > 0 ? 1 : 0) + (c > 0 ? 1 : 0); }

int CPassword::CheckCommon(const std::string& pwd) {
  // Length is in bytes and both bounds are inclusive, so 8 and 16 pass.
  if (pwd.size() < kMinPwdLen || pwd.size() > kMaxPwdLen) {
    PrintPolicy();
    return 0;
  }
  int digits = 0, upper = 0, lower = 0, special = 0;
  if (CalComplexity(pwd, digits, upper, lower, special) != 0) return 0;
  // Only digits, upper and lower are counted, because CalComplexity already demanded a special
  // character. "abcdefg#" scores 1 and fails; "abcdef1#" scores 2 and passes.
  if (CalculateComplexity(digits, upper, lower) < 2) {
    PrintPolicy();
    return 0;
  }
  return 1;
}

int CPassword::CheckPasswordOverlap(const std::string& pwd) {
  size_t len = pwd.size();
  // An empty or one-character string cannot be a repetition.
  if (len < 2) return 0;
  bool repeated = false;
  // Only block sizes that divide the length are tried, up to half of it. Each byte is compared
  // with the byte at the same offset in the first block. "abcabcabc" (9) fails with block 1, then
  // matches with block 3. "abcdabce" matches no block.
  for (size_t block = 1; block <= len / 2 && !repeated; ++block) {
    if (len % block != 0) continue;
    repeated = true;
    for (size_t i = block; i < len; ++i) {
      if (pwd[i] != pwd[i % block]) {
        repeated = false;
        break;
      }
    }
  }
  if (!repeated) return 0;
  ConsoleWrite("The Password you entered is not safe.");
  ConsoleWrite("Continue? (y/n):");
  // The answer is a line; its first character decides, and the line end is
  // consumed with it so that it is not taken for the next prompt's Enter.
  std::string answer;
  GetInput("", answer, kPromptPwdLen);
  // Any answer other than y or Y refuses the password with 1, including an empty line or the end
  // of input. Callers tell the end of input apart by InputEnded.
  return (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) ? 0 : 1;
}

int CPassword::CheckNewPwd(PASSWOD_TYPE type, const std::string& pwd) {
  std::string name;
  // If the name cannot be read, the password is refused, since it cannot be compared with the
  // name.
  if (CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_NAME, name) != 0) {
    ConsoleWrite("Get name value from xml configuration file failed.\n");
    COMMLOG(LOG_ERROR, "Get name value from xml configuration file failed.");
    return 0;
  }
  // The reversal is byte by byte, so the name "admin" also rules out "nimda". The comparison is
  // exact, so a change of case is not caught.
  std::string reversed(name.rbegin(), name.rend());
  if (pwd == name || pwd == reversed) {
    ConsoleWrite("Can't use username or reversed username as password.\n");
    return 0;
  }
  // The repeated-block question comes last, so the operator is asked only about a password that
  // passed every other check.
  int same = (type == PWD_TYPE_ADMIN) ? CheckAdminOldPwd(pwd) : CheckOtherOldPwd(type, pwd);
  if (same == 1) {
    ConsoleWrite("New password is equal to old password.\n");
    return 0;
  }
  if (CheckCommon(pwd) != 1) return 0;
  // Only the two SNMP types get the repeated-block question.
  if ((type == PWD_TYPE_SNMP_AUTH || type == PWD_TYPE_SNMP_PRIV) && CheckPasswordOverlap(pwd) != 0) return 0;
  return 1;
}

int CPassword::CheckAdminOldPwd(const std::string& pwd) {
  CConfigXmlParser& config = CConfigXmlParser::GetInstance();
  std::string salt;
  // The same salt is appended to the password for the older SHA-256 form and passed to PBKDF2 for
  // the current form, so both can be compared with the one stored hash.
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_SL, salt) != 0) {
    ConsoleWrite("Get salt value from xml configuration file failed.\n");
    COMMLOG(LOG_INFO, "Get salt value from xml configuration file failed.");
    return 0;
  }
  std::string joined = pwd + salt;
  std::string olderForm;
  int ret = GetSha256Hash(joined, joined.size(), olderForm, 65);
  // joined holds the plain password, so it is wiped as soon as the hash is made, before the result
  // is checked.
  ClearString(joined);
  if (ret != 0) {
    ConsoleWrite("Get sha256 hash value failed.\n");
    COMMLOG(LOG_ERROR, "Get sha256 hash value failed.");
    return 0;
  }
  std::string pbkdf2Form;
  ret = PBKDF2Hash(pwd, salt, pbkdf2Form);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "PBKDF2Hash failed, iRet = %d.", ret);
    // Each early return wipes the hash forms made so far.
    ClearString(olderForm);
    return 0;
  }
  std::string stored;
  int result = 0;
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_HASH, stored) != 0) {
    ConsoleWrite("Parse xml config failed, key is hash.\n");
    COMMLOG(LOG_ERROR, "Parse xml config failed, key is hash.");
  } else {
    // Both compared, so the time does not tell which form is stored.
    bool older = SecretEquals(stored, olderForm);
    bool current = SecretEquals(stored, pbkdf2Form);
    // result stays 0 when the stored hash cannot be read.
    result = (older || current) ? 1 : 0;
  }
  ClearString(olderForm);
  ClearString(pbkdf2Form);
  return result;
}

int CPassword::CheckOtherOldPwd(PASSWOD_TYPE type, const std::string& pwd) {
  // The nginx key is read from nginx.conf rather than from the XML configuration.
  if (type == PWD_TYPE_NGINX_KEY) return CheckNginxOldPwd(pwd);
  const std::string* key = SnmpKeyOf(type);
  // Admin and other types reach here and answer 0.
  if (key == nullptr) return 0;
  std::string cipher;
  if (CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_SNMP, *key, cipher) != 0) {
    ConsoleWrite("Get password value from xml config failed.\n");
    COMMLOG(LOG_ERROR, "Get password value from xml config failed.");
    return 0;
  }
  std::string plain;
  DecryptStr(cipher, plain);
  // An empty decrypted value never matches, so a stored value that decrypts to nothing cannot
  // equal any typed password.
  int result = (!plain.empty() && SecretEquals(plain, pwd)) ? 1 : 0;
  ClearString(plain);
  return result;
}

int CPassword::CheckNginxOldPwd(const std::string& pwd) {
  std::string path;
  std::vector<std::string> lines;
  if (!ReadNginxConf(path, lines)) return 0;
  std::string cipher;
  // cipher stays empty when nginx.conf has no key line, and decryption is then skipped.
  GetNginxKey(cipher, lines);
  std::string plain;
  if (!cipher.empty()) DecryptStr(cipher, plain);
  int result = (!plain.empty() && SecretEquals(plain, pwd)) ? 1 : 0;
  ClearString(plain);
  return result;
}

void CPassword::GetNginxKey(std::string& out, const std::vector<std::string>& lines) {
  // A negative index means no key line, and out is left as it was.
  int index = CorvGuard::FindNginxKeyLine(lines);
  if (index < 0) return;
  CorvGuard::NginxKeyLineValue(lines[static_cast<size_t>(index)], out);
}

int CPassword::AdminPwdValues(const std::string& pwd, std::vector<std::pair<std::string, std::string>>& values) {
  std::string salt;
  // A new salt on each save means the same password stored twice gives different hashes.
  if (GenRandomSalt(salt) != 0) {
    ConsoleWrite("Get Random salt string failed.\n");
    COMMLOG(LOG_ERROR, "Get Random salt string failed.");
    return 0;
  }
  std::string hash;
  int ret = PBKDF2Hash(pwd, salt, hash);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "PBKDF2Hash failed, iRet=%d.", ret);
    return 0;
  }
  // The pairs are appended only after both steps succeed, so a failure leaves values untouched.
  // The local hash is wiped once copied; the caller wipes the copies in values.
  values.emplace_back(CFG_KEY_SL, salt);
  values.emplace_back(CFG_KEY_HASH, hash);
  ClearString(hash);
  return 1;
}

int CPassword::SaveAdminPwd(const std::string& pwd) {
  // One replacement of the file: the stored pair is the old one or the new one.
  std::vector<std::pair<std::string, std::string>> values;
  if (AdminPwdValues(pwd, values) == 0) return 0;
  int ret = CConfigXmlParser::GetInstance().SetValues(CFG_SECTION_SYSTEM, values);
  // The stored copies are wiped whether or not the write succeeded.
  for (auto& kv : values) ClearString(kv.second);
  if (ret != 0) {
    ConsoleWrite("Save PBKDF2 hash value failed.\n");
    COMMLOG(LOG_ERROR, "Save PBKDF2 hash value failed, iRet = %d.", ret);
    return 0;
  }
  return 1;
}

int CPassword::SaveOtherPwd(PASSWOD_TYPE type, const std::string& pwd) {
  const std::string* key = SnmpKeyOf(type);
  // A null key is allowed only for the nginx type, whose path never dereferences key.
  if (key == nullptr && type != PWD_TYPE_NGINX_KEY) return 0;
  std::string cipher;
  EncryptStr(pwd, cipher);
  // An empty cipher is treated as a failed encryption, and nothing is written.
  if (cipher.empty()) return 0;
  if (type == PWD_TYPE_NGINX_KEY) return SaveNginxPwd(cipher);
  if (CConfigXmlParser::GetInstance().SetValue(CFG_SECTION_SNMP, *key, cipher) != 0) {
    ConsoleWrite("Set value into xml config failed.\n");
    COMMLOG(LOG_ERROR, "Set value into xml config failed.");
    return 0;
  }
  return 1;
}

int CPassword::SaveNginxPwd(const std::string& cipher) {
  // The value lands in a configuration file: anything but an encrypted string
  // could end the directive early or add one.
  if (!CorvGuard::IsLowerHexText(cipher)) {
    COMMLOG(LOG_ERROR, "The nginx key password to write is not an encrypted string.");
    return 0;
  }
  // The file's existence is checked before the rewrite starts.
  const std::string path = CPath::GetInstance().GetNginxConfFilePath(NGINX_CONF_FILE_NAME);
  if (!NginxConfExists(path)) return 0;
  // Read, changed and written under the nginx configuration folder's lock, so that
  // no other writer's change of the file is lost.
  int lineCount = 0;
  const int ret = RewriteNginxConf([&](std::vector<std::string>& lines) {
    // The count is kept for the write-failure log line below.
    lineCount = static_cast<int>(lines.size());
    if (lines.empty()) {
      COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet = %d, size of vecResult is %d.", 0, 0);
      return false;
    }
    int index = CorvGuard::FindNginxKeyLine(lines);
    // Without a key line nothing changes, but the rewrite still goes on and 1 is returned.
    if (index >= 0) {
      std::string& line = lines[static_cast<size_t>(index)];
      // Only the first key line is changed. Its new text is built from the old line and the
      // cipher.
      line = CorvGuard::NginxKeyLineWith(line, cipher);
    }
    return true;
  });
  if (ret == kNginxConfUnreadable) {
    COMMLOG(LOG_ERROR, "Read nginx config file failed, iRet = %d, size of vecResult is %d.", -1, 0);
  } else if (ret == kNginxConfUnwritable) {
    COMMLOG(LOG_ERROR, "Write nginx config file failed, iRet = %d, size of vecResult is %d.", -1, lineCount);
  }
  // Every result other than kNginxConfDone answers 0. Only the unreadable and unwritable cases are
  // logged here.
  return ret == kNginxConfDone ? 1 : 0;
}

int CPassword::EncCertKey(std::string& out, const std::string& plain) {
  COMMLOG(LOG_INFO, "Begin encryption cert pwd.");
  // out is cleared first, so every -1 leaves it empty.
  out.clear();
  // Only the policy is checked: no name, stored-password or repeated-block checks, and a refusal
  // prints the policy text.
  if (CheckCommon(plain) == 0) {
    COMMLOG(LOG_ERROR, "CertPrivateKey is notComplex enough.");
    return -1;
  }
  EncryptStr(plain, out);
  if (out.empty()) {
    COMMLOG(LOG_ERROR, "Encryption failed.");
    return -1;
  }
  return 0;
}
