#include "tools/corvcli/startnginx.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "corvbase/nginx_conf_lock.h"
#include "corvbase/atomic_file.h"
#include "corvbase/config_parser.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "corvbase/path.h"
#include "corvbase/system_exec.h"
#include "corvguard/console_keys.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/script_exec.h"
#include "include/corv_general.h"
#include "tools/corvcli/key_change.h"

using CorvGuard::ConsoleWrite;

namespace {

using Clock = std::chrono::steady_clock;

const char kStartFailed[] = "Process nginx of Marlstone Keepwell was started failed.\n";
// Left to the script when the settling took (nearly) all of the bound.
const std::chrono::milliseconds kLeastScriptBound{1000};

std::chrono::milliseconds g_readyBound = kReadyBound;

}  // namespace

void StartNginx::SetReadyBound(std::chrono::milliseconds bound) { g_readyBound = bound; }

int StartNginx::Handle() {
  // Held until nginx has read its key: no "chgcrtpwd" changes key or stored
  // password between the read of the password below and nginx's read of the key.
  CNginxConfLock lock;
  if (!lock.Held()) {
    ConsoleWrite("%s", kStartFailed);
    return -1;
  }
  const Clock::time_point readyBy = Clock::now() + g_readyBound;
  // A change of the key's password that a run left unfinished is settled before
  // nginx reads the key, so that the stored password opens it.
  std::string why;
  if (KeyChange::SettleHeld(&why, KeyChange::IfUnsettled::kGoOn) != 0) {
    COMMLOG(LOG_WARN, "The unfinished cert file change is not settled.");
    // What the operator can mend; nginx starts with the key in use all the same.
    if (!why.empty()) ConsoleWrite("corvcli: %s\n", why.c_str());
  }
  std::string cipher;
  if (GetNginxSSLKey(cipher)) {
    COMMLOG(LOG_ERROR, "get encryptStr failed");
    ConsoleWrite("%s", kStartFailed);
    return -1;
  }
  std::string password;
  DecryptStr(cipher, password);
  if (password.empty()) {
    COMMLOG(LOG_ERROR, "DecryptStr nginx password failed.");
    ClearString(password);
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(readyBy - Clock::now());
  int ret = ExecNginxStart(password, [&lock] { lock.Release(); }, std::max(left, kLeastScriptBound));
  ClearString(password);
  if (ret == kExecTimedOut) {
    COMMLOG(LOG_ERROR, "nginx did not read its key within %lld ms: its start script is ended.",
            static_cast<long long>(g_readyBound.count()));
    // Said on the console too, as the script says why at its own bound.
    ConsoleWrite("corvcli: nginx did not read its key within %lld s: its start script is ended\n",
                 static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(g_readyBound).count()));
  }
  if (ret != 0) {
    COMMLOG(LOG_INFO, "NginxStartHandle failed, ret is %d", ret);
    ConsoleWrite("%s", kStartFailed);
    return -1;
  }
  return 0;
}

int StartNginx::ExecNginxStart(const std::string& password, const std::function<void()>& keyRead,
                               std::chrono::milliseconds readyBound) {
  const std::string script = CPath::GetInstance().GetBinFilePath(SCRIPT_COMPONENT_START);
  int ret = InitCrypt(1);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Init crypt failed, ret = %d.", ret);
    return ret;
  }
  const int sign = CheckScriptSign(SCRIPT_COMPONENT_START);
  // The key-management component is released here, before the script runs, for
  // the rest of the run.
  FinalizeCrypt();
  if (sign != 0) {
    COMMLOG(LOG_INFO, "Script sign check failed, script name is \"%s\", iRet = %d.", SCRIPT_COMPONENT_START.c_str(),
            sign);
    return sign;
  }
  std::string input;
  input.reserve(password.size() + 1);
  input.append(password).append(CHAR_LINE_FEED);
  ExecOptions options;
  options.input = &input;
  options.ready = keyRead;
  options.timeout = readyBound;
  ret = CSystemExec::Exec({CMpString::BlankComma(script), COMPONENT_NAME_NGINX}, options);
  ClearString(input);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", "CSystemExec::ExecSystemWithStdWin(strCmd, strParam)", ret);
  }
  return ret;
}
