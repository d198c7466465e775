#include "tools/corvsetup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/file_lines.h"
#include "corvbase/ipc_file.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "corvbase/nginx_conf.h"
#include "corvbase/nginx_conf_lock.h"
#include "corvbase/path.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/key_file.h"
#include "corvguard/password.h"
#include "corvguard/password_hash.h"
#include "corvguard/served_pair.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "tools/corvsetup/setup_text.h"

namespace CorvSetup {

const char kLogFileName[] = "corvsetup.log";

namespace {

const char kUsage[] =
    "usage: corvsetup show\n"
    "       corvsetup ports HTTPS_PORT AGENT_PORT\n"
    "       corvsetup init HTTPS_PORT AGENT_PORT USER [WORKERS]\n"
    "       corvsetup keypass\n"
    "       corvsetup keyfile FILE\n"
    "       corvsetup keypair CERT KEY\n";

// Generated passwords: the longest the policy takes, letters and digits with one
// special character that needs no quoting on a command line or in a request head.
const size_t kPasswordLength = CPassword::kMaxPwdLen;
const char kAlphanumerics[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char kPasswordSpecials[] = "#%+=_";
const int kPasswordTries = 100;

// Random indexes below a bound from the kernel's random bytes, without the bias
// of a plain remainder: bytes at or above the largest multiple of the bound are
// drawn again.
class RandomIndexes {
 public:
  ~RandomIndexes() { ClearString(reinterpret_cast<char*>(m_bytes), sizeof(m_bytes)); }
  // 0 with index set, or -1 when no random bytes could be had.
  int Next(unsigned bound, unsigned& index) {
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
      if (m_used == sizeof(m_bytes)) {
        if (GetRandom(m_bytes, static_cast<int>(sizeof(m_bytes))) != 0) return -1;
        m_used = 0;
      }
      const unsigned byte = m_bytes[m_used++];
      if (byte < limit) {
        index = byte % bound;
        return 0;
      }
    }
  }

 private:
  unsigned char m_bytes[64] = {};
  size_t m_used = sizeof(m_bytes);
};

bool HasEveryClass(const std::string& pwd) {
  bool lower = false, upper = false, digit = false;
  for (char c : pwd) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return lower && upper && digit;
}

std::string ConfPath() { return CPath::GetInstance().GetConfFilePath(AGENT_CFG_FILE_NAME); }
std::string LogPath() { return CPath::GetInstance().GetLogFilePath(kLogFileName); }

// err for a failure whose details are in the log.
void Failed(std::string& err, const std::string& what) { err = what + "; see " + LogPath() + "\n"; }

// Loads the root's agent_cfg.xml into the process-wide parser. 0 or -1 (err set).
int LoadConfig(std::string& err) {
  if (CConfigXmlParser::GetInstance().Init(ConfPath()) != 0) {
    Failed(err, ConfPath() + " cannot be read");
    return -1;
  }
  return 0;
}

// Changes nginx.conf with change under nginxLock, the lock of its folder. 0 or -1
// (err set; what is the refusal of change).
int ChangeNginxConf(const CNginxConfLock& nginxLock, const NginxConfChange& change, const char* what,
                    std::string& err) {
  const std::string path = NginxConfFilePath();
  switch (RewriteNginxConfHeld(nginxLock, change)) {
    case kNginxConfDone:
      return 0;
    case kNginxConfRefused:
      COMMLOG(LOG_ERROR, "Nginx config file %s has no %s.", path.c_str(), what);
      err = path + " has no " + what + "\n";
      return -1;
    case kNginxConfUnreadable:
      COMMLOG(LOG_ERROR, "Read nginx config file %s failed, errno %d.", path.c_str(), errno);
      Failed(err, path + " cannot be read");
      return -1;
    default:
      COMMLOG(LOG_ERROR, "Write nginx config file %s failed, errno %d.", path.c_str(), errno);
      Failed(err, path + " cannot be written");
      return -1;
  }
}

int SetNginxPorts(const CNginxConfLock& nginxLock, const std::string& https, const std::string& agent,
                  std::string& err) {
  return ChangeNginxConf(
      nginxLock, [&](std::vector<std::string>& lines) { return NginxConfWithPorts(lines, https, agent); },
      "listen and fastcgi_pass lines with a port", err);
}

// Whether nginxLock, the nginx configuration folder's lock, is held. false with err set.
bool NginxFolderHeld(const CNginxConfLock& nginxLock, std::string& err) {
  if (nginxLock.Held()) return true;
  Failed(err, "The folder of " + NginxConfFilePath() + " cannot be locked");
  return false;
}

// Puts text on standard output. 0 or -1 (err set).
int Print(const PrintFn& print, const std::string& text, std::string& err) {
  if (print(text) == 0) return 0;
  err = "corvsetup: standard output cannot be written\n";
  return -1;
}

// Puts a password on standard output as its own line; the copy with the line end is wiped.
int PrintPassword(const PrintFn& print, const std::string& password, std::string& err) {
  std::string line = password + "\n";
  const int ret = Print(print, line, err);
  ClearString(line);
  return ret;
}

// "PORT" arguments. 0 or -1 (err set).
int PortArguments(const std::string& httpsText, const std::string& agentText, std::string& https,
                  std::string& agent, std::string& err) {
  for (const std::string* text : {&httpsText, &agentText}) {
    if (!IsNginxPortText(*text)) {
      err = "corvsetup: \"" + *text + "\" is no port (1 to 65535)\n";
      return -1;
    }
  }
  https = httpsText;
  agent = agentText;
  return 0;
}

int Show(const PrintFn& print, std::string& err) {
  if (LoadConfig(err) != 0) return kExitFailed;
  // Both files as one snapshot: the writers change them together under this lock.
  CNginxConfLock nginxLock(CFolderLock::kShared);
  if (!NginxFolderHeld(nginxLock, err)) return kExitFailed;
  CConfigXmlParser& config = CConfigXmlParser::GetInstance();
  // Read here, not through CIP::GetListenIPAndPort, whose -1 does not tell a file
  // that cannot be read from one without a listen line; the certificate line too.
  std::vector<std::string> lines;
  if (ReadFileLines(NginxConfFilePath(), lines) != 0) {
    const int error = errno;
    COMMLOG(LOG_ERROR, "Read nginx config file %s failed, errno %d.", NginxConfFilePath().c_str(), error);
    Failed(err, NginxConfFilePath() + " cannot be read" + (error == EFBIG ? " (too long)" : ""));
    return kExitFailed;
  }
  std::string ip;
  std::string https;
  if (!NginxListenOf(lines, ip, https)) {
    COMMLOG(LOG_ERROR, "Nginx config file %s has no readable listen line.", NginxConfFilePath().c_str());
    err = NginxConfFilePath() + " has no listen line with a port\n";
    return kExitFailed;
  }
  std::string agent;
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_PORT, agent) != 0 || !IsNginxPortText(agent)) {
    err = ConfPath() + " has no FastCGI port (System/port)\n";
    return kExitFailed;
  }
  std::string user;
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_NAME, user) != 0 || user.empty()) {
    err = ConfPath() + " has no agent user (System/name)\n";
    return kExitFailed;
  }
  std::string cipher;
  const bool keyStored = !GetNginxSSLKey(cipher);
  // The certificate clients are to trust: the one nginx serves.
  std::string cert;
  const bool certNamed = NginxDirectiveArgument(lines, kNginxCertificateDirective, cert);
  std::string key;
  const bool keyNamed = NginxDirectiveArgument(lines, kNginxCertificateKeyDirective, key);
  const std::string text = "https_port=" + https + "\nagent_port=" + agent + "\nuser=" + user +
                           "\nkey_password=" + (keyStored ? "stored" : "none") +
                           "\ncertificate=" + (certNamed ? NginxConfNamedFilePath(cert) : "none") +
                           "\nkey=" + (keyNamed ? NginxConfNamedFilePath(key) : "none") + "\n";
  return Print(print, text, err) == 0 ? kExitDone : kExitFailed;
}

int Ports(const std::string& httpsText, const std::string& agentText, std::string& err) {
  std::string https, agent;
  if (PortArguments(httpsText, agentText, https, agent, err) != 0) return kExitUsage;
  if (LoadConfig(err) != 0) return kExitFailed;
  // Both files under one hold, so that two runs leave them on the same ports.
  CNginxConfLock nginxLock;
  if (!NginxFolderHeld(nginxLock, err) || SetNginxPorts(nginxLock, https, agent, err) != 0) return kExitFailed;
  if (CConfigXmlParser::GetInstance().SetValue(CFG_SECTION_SYSTEM, CFG_KEY_PORT, agent) != 0) {
    Failed(err, ConfPath() + " cannot be written");
    return kExitFailed;
  }
  COMMLOG(LOG_INFO, "Ports laid down: HTTPS %s, FastCGI %s.", https.c_str(), agent.c_str());
  return kExitDone;
}

// Under the nginx configuration folder's lock: the ports into nginx.conf, then the
// configuration created, its password printed just before the file is written.
int CreateConfiguration(const CNginxConfLock& nginxLock, const std::string& https, const std::string& agent,
                        const std::string& password, const std::vector<std::pair<std::string, std::string>>& values,
                        const PrintFn& print, std::string& err) {
  const std::string configured = ConfPath() + " exists: the root is configured already\n";
  // Checked here first so that a configured root keeps its nginx.conf; the creation
  // decides again under the lock of the configuration's own folder.
  struct stat st;
  if (::lstat(ConfPath().c_str(), &st) == 0) {
    err = configured;
    return -1;
  }
  if (SetNginxPorts(nginxLock, https, agent, err) != 0) return -1;
  bool printFailed = false;
  const int created = CConfigXmlParser::GetInstance().Create(ConfPath(), CFG_SECTION_SYSTEM, values, [&] {
    printFailed = PrintPassword(print, password, err) != 0;
    return printFailed ? -1 : 0;
  });
  if (created == CConfigXmlParser::kFileExists) {
    err = configured;
  } else if (created != 0 && !printFailed) {
    Failed(err, ConfPath() + " cannot be created");
  }
  return created == 0 ? 0 : -1;
}

int Init(const std::vector<std::string>& args, const PrintFn& print, std::string& err) {
  std::string https, agent;
  if (PortArguments(args[1], args[2], https, agent, err) != 0) return kExitUsage;
  const std::string& user = args[3];
  if (!IsUserNameText(user)) {
    err = "corvsetup: the user name must be 1 to 64 printable characters without blanks\n";
    return kExitUsage;
  }
  int workers = kDefaultWorkers;
  if (args.size() > 4 && !ParseBoundedNumber(args[4], kMinWorkers, kMaxWorkers, workers)) {
    err = "corvsetup: the worker count must be a number from " + std::to_string(kMinWorkers) + " to " +
          std::to_string(kMaxWorkers) + "\n";
    return kExitUsage;
  }
  std::string password;
  if (GenPassword(password) != 0) {
    Failed(err, "No password could be generated");
    return kExitFailed;
  }
  std::vector<std::pair<std::string, std::string>> values = {
      {CFG_KEY_PORT, agent}, {CFG_KEY_NAME, user}, {CFG_KEY_TASKPOLL_WORKER_COUNT, std::to_string(workers)}};
  int ret = kExitFailed;
  if (CPassword::AdminPwdValues(password, values) == 0) {
    Failed(err, "The password could not be hashed");
  } else {
    // One init at a time: the check, nginx.conf and the creation under one hold.
    CNginxConfLock nginxLock;
    if (NginxFolderHeld(nginxLock, err) &&
        CreateConfiguration(nginxLock, https, agent, password, values, print, err) == 0) {
      COMMLOG(LOG_INFO, "Configuration created: HTTPS %s, FastCGI %s, user %s, %d task workers.", https.c_str(),
              agent.c_str(), LogField(user).c_str(), workers);
      ret = kExitDone;
    }
  }
  for (auto& kv : values) ClearString(kv.second);
  ClearString(password);
  return ret;
}

// After InitCrypt, under the nginx configuration folder's lock: nginx.conf naming
// the password file first and the configuration last (its stored value marks the
// step done). A key that is encrypted already is refused: its password is the
// stored one, which a new password would replace without opening the key with it.
int StoreKeyPassword(const CNginxConfLock& nginxLock, const std::string& cipher, std::string& err) {
  std::vector<std::string> conf;
  std::string name;
  // The key file as every program reads it from nginx.conf (chgcrtpwd, startnginx).
  if (CIPCFile::ReadFile(NginxConfFilePath(), conf) == 0 &&
      NginxDirectiveArgument(conf, kNginxCertificateKeyDirective, name)) {
    const std::string keyPath = NginxConfNamedFilePath(name);
    CorvGuard::KeyFileKind kind = CorvGuard::KeyFileKind::kNoKey;
    CorvGuard::KeyFileDetail detail;
    if (CorvGuard::KeyFileKindAt(keyPath, kind, &detail) != 0) {
      const int error = errno;
      COMMLOG(LOG_ERROR, "Read the key file %s failed, errno %d.", keyPath.c_str(), error);
      err = keyPath + " " + CorvGuard::KeyFileErrorText(error, detail) +
            ": it is not read, and no key password is stored\n";
      return -1;
    }
    if (kind == CorvGuard::KeyFileKind::kEncrypted) {
      COMMLOG(LOG_ERROR, "The key file %s is encrypted already: keypass refused.", keyPath.c_str());
      err = keyPath + " is encrypted already: a new key password would not open it; change its password with "
            "\"corvcli chgcrtpwd\"\n";
      return -1;
    }
  }
  // (A file that cannot be read, or has no key line, is refused by the rewrite.)
  if (ChangeNginxConf(
          nginxLock, [](std::vector<std::string>& lines) { return NamePasswordFile(lines) >= 0; },
          "ssl_certificate_key line", err) != 0) {
    return -1;
  }
  const std::string pktPath = CPath::GetInstance().GetNginxConfFilePath(NGINX_KEY_PWD_FILE_NAME);
  if (WriteKeyPasswordFile(pktPath, cipher) != 0) {
    COMMLOG(LOG_ERROR, "Write %s failed, errno %d.", pktPath.c_str(), errno);
    Failed(err, pktPath + " cannot be written");
    return -1;
  }
  if (SetNginxSSLKey(cipher) != 0) {
    Failed(err, ConfPath() + " cannot be written");
    return -1;
  }
  return 0;
}

int KeyPass(const PrintFn& print, std::string& err) {
  if (LoadConfig(err) != 0) return kExitFailed;
  if (InitCrypt(1) != 0) {
    Failed(err, "The key store of " + CPath::GetInstance().GetRootPath() + " cannot be opened");
    return kExitFailed;
  }
  std::string password;
  std::string cipher;
  int ret = kExitFailed;
  if (GenPassword(password) != 0) {
    Failed(err, "No password could be generated");
  } else if (CPassword::EncCertKey(cipher, password) != 0) {
    Failed(err, "The key password could not be encrypted");
  } else {
    CNginxConfLock nginxLock;
    if (NginxFolderHeld(nginxLock, err) && StoreKeyPassword(nginxLock, cipher, err) == 0) {
      COMMLOG(LOG_INFO, "Key password stored encrypted.");
      ret = kExitDone;
    }
  }
  FinalizeCrypt();
  if (ret == kExitDone && PrintPassword(print, password, err) != 0) ret = kExitFailed;
  ClearString(password);
  return ret;
}

// What is at path when no file is there: "is not there", or, for a symbolic link
// that leads nowhere, where it leads.
std::string MissingText(const std::string& path) {
  struct stat st;
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t length = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                             ? ::readlink(path.c_str(), target.data(), target.size() - 1)
                             : -1;
  if (length <= 0) return "is not there";
  return "is a symbolic link to " + LogField(std::string(target.data(), static_cast<size_t>(length))) +
         ", which is not there";
}

// A key or certificate file that is not read: its line for err, logged. The exit
// code.
int NotRead(const std::string& path, int error, const CorvGuard::KeyFileDetail& detail, const char* what,
            std::string& err) {
  COMMLOG(LOG_ERROR, "Read the %s file %s failed, errno %d.", what, LogField(path).c_str(), error);
  err = path + " " + CorvGuard::KeyFileErrorText(error, detail) + ": it is not read as a " + what + " file\n";
  return kExitFailed;
}

// What FILE holds as nginx reads it: "encrypted", "not encrypted", "no key" or
// "legacy cipher" on standard output; a FILE that is not there has an exit code of
// its own.
int KeyFile(const std::string& path, const PrintFn& print, std::string& err) {
  CorvGuard::KeyFileKind kind = CorvGuard::KeyFileKind::kNoKey;
  CorvGuard::KeyFileDetail detail;
  if (CorvGuard::KeyFileKindAt(path, kind, &detail) != 0) return NotRead(path, errno, detail, "key", err);
  const char* answer = "no key\n";
  switch (kind) {
    case CorvGuard::KeyFileKind::kMissing:
      err = path + " " + MissingText(path) + "\n";
      return kExitMissing;
    case CorvGuard::KeyFileKind::kEncrypted:
      answer = "encrypted\n";
      break;
    case CorvGuard::KeyFileKind::kPlain:
      answer = "not encrypted\n";
      break;
    case CorvGuard::KeyFileKind::kNoKey:
      if (detail.legacyCipher) answer = "legacy cipher\n";
      break;
  }
  return Print(print, answer, err) == 0 ? kExitDone : kExitFailed;
}

// The password nginx loads the key text with here: none for a key that opens
// without one (or with the empty one), else the key password the root stores, when
// it stores one (stored set). 0, or -1 (err set) when the stored one cannot be had.
int PasswordForKey(const std::string& keyPath, const std::string& keyText, std::string& password, bool& stored,
                   std::string& err) {
  stored = false;
  CorvGuard::KeyFileKind kind = CorvGuard::KeyFileKind::kNoKey;
  CorvGuard::KeyFileDetail detail;
  if (CorvGuard::KeyTextKind(keyText, kind, &detail) != 0) {
    NotRead(keyPath, errno, detail, "key", err);
    return -1;
  }
  std::string cipher;
  struct stat st;
  if (kind != CorvGuard::KeyFileKind::kEncrypted || ::lstat(ConfPath().c_str(), &st) != 0) return 0;
  if (LoadConfig(err) != 0) return -1;
  if (GetNginxSSLKey(cipher)) return 0;  // none stored
  if (InitCrypt(1) != 0) {
    Failed(err, "The key store of " + CPath::GetInstance().GetRootPath() + " cannot be opened");
    return -1;
  }
  DecryptStr(cipher, password);
  FinalizeCrypt();
  if (password.empty()) {
    COMMLOG(LOG_ERROR, "Decrypt ssl_key_password failed.");
    Failed(err, "The key password stored in " + ConfPath() + " cannot be decrypted");
    return -1;
  }
  stored = true;
  return 0;
}

// Whether nginx serves with CERT and KEY, as it would load them here (see setup.h):
// the answer on standard output, with a line that says why where the TLS library
// refuses the pair; a file that is not there has the exit code of keyfile's.
int KeyPair(const std::string& certPath, const std::string& keyPath, const PrintFn& print, std::string& err) {
  const CorvGuard::KeyFileDetail none;
  std::string cert;
  CSecretString key;
  for (const auto& file : {std::make_pair(&certPath, &cert), std::make_pair(&keyPath, &key.Text())}) {
    if (CorvGuard::ReadKeyFileText(*file.first, *file.second) == 0) continue;
    if (errno != ENOENT) return NotRead(*file.first, errno, none, file.first == &certPath ? "certificate" : "key", err);
    err = *file.first + " " + MissingText(*file.first) + "\n";
    return kExitMissing;
  }
  CSecretString password;
  bool stored = false;
  if (PasswordForKey(keyPath, key.Text(), password.Text(), stored, err) != 0) return kExitFailed;
  // What nginx is given of TLS: the root's nginx.conf, as nginx reads it.
  std::vector<std::string> conf;
  if (ReadFileLines(NginxConfFilePath(), conf) != 0) {
    COMMLOG(LOG_ERROR, "Read nginx config file %s failed, errno %d.", NginxConfFilePath().c_str(), errno);
    Failed(err, NginxConfFilePath() + " cannot be read");
    return kExitFailed;
  }
  CorvGuard::ServedPairKind served = CorvGuard::ServedPairKind::kKeyShut;
  CorvGuard::ServedPairDetail detail;
  if (CorvGuard::ServedPairOfTexts(cert, key.Text(), password.Text(), CorvGuard::NginxTlsOf(conf), served,
                                   &detail) != 0) {
    return NotRead(keyPath, errno, detail.key, "key", err);
  }
  std::string answer;
  switch (served) {
    case CorvGuard::ServedPairKind::kServed:
      answer = "served\n";
      break;
    case CorvGuard::ServedPairKind::kOtherKey:
      answer = "not the certificate's\n";
      break;
    case CorvGuard::ServedPairKind::kNoCertificate:
      answer = "no certificate\n";
      break;
    case CorvGuard::ServedPairKind::kKeyShut:
      answer = stored ? "not opened by the stored password\n" : "no key\n";
      break;
    case CorvGuard::ServedPairKind::kKeyTooSmall:
      answer = "key too small\n" + detail.why + "\n";
      break;
    case CorvGuard::ServedPairKind::kNoSignature:
      answer = "no signature\n" + detail.why + "\n";
      break;
    case CorvGuard::ServedPairKind::kNotServed:
      answer = "not served\n" + detail.why + "\n";
      break;
  }
  return Print(print, answer, err) == 0 ? kExitDone : kExitFailed;
}

}  // namespace

int GenPassword(std::string& pwd) {
  pwd.clear();
  RandomIndexes random;
  const unsigned alphanumerics = sizeof(kAlphanumerics) - 1;
  const unsigned specials = sizeof(kPasswordSpecials) - 1;
  for (int attempt = 0; attempt < kPasswordTries; ++attempt) {
    std::string candidate(kPasswordLength - 1, ' ');
    unsigned index = 0;
    bool drawn = true;
    for (char& c : candidate) {
      drawn = drawn && random.Next(alphanumerics, index) == 0;
      c = kAlphanumerics[index];
    }
    unsigned special = 0;
    unsigned at = 0;
    drawn = drawn && random.Next(specials, special) == 0 &&
            random.Next(static_cast<unsigned>(kPasswordLength), at) == 0;
    if (!drawn) {
      ClearString(candidate);
      COMMLOG(LOG_ERROR, "No random bytes for a password.");
      return -1;
    }
    candidate.insert(candidate.begin() + at, kPasswordSpecials[special]);
    // Every class, which the policy does not ask; the policy itself is the judge.
    if (HasEveryClass(candidate) && CPassword::CheckCommon(candidate) == 1) {
      pwd.swap(candidate);
      return 0;
    }
    ClearString(candidate);
  }
  COMMLOG(LOG_ERROR, "No password the policy accepts in %d tries.", kPasswordTries);
  return -1;
}

int Run(const std::vector<std::string>& args, const PrintFn& print, std::string& err) {
  err.clear();
  const std::string command = args.empty() ? "" : args[0];
  if (command == "show" && args.size() == 1) return Show(print, err);
  if (command == "ports" && args.size() == 3) return Ports(args[1], args[2], err);
  if (command == "init" && (args.size() == 4 || args.size() == 5)) return Init(args, print, err);
  if (command == "keypass" && args.size() == 1) return KeyPass(print, err);
  if (command == "keyfile" && args.size() == 2) return KeyFile(args[1], print, err);
  if (command == "keypair" && args.size() == 3) return KeyPair(args[1], args[2], print, err);
  err = kUsage;
  return kExitUsage;
}

}  // namespace CorvSetup
