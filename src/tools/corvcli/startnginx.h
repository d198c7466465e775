// "startnginx": starts the product's nginx front end with its encrypted
// certificate key. The stored key password (Monitor/nginx/ssl_key_password of
// agent_cfg.xml) is decrypted; the signature of the start script bin/svc_launch.sh
// is checked against conf/script.sig (a changed script is never run); then the
// script runs with the component "nginx" as its only argument and the password as
// one line on its standard input. The password never stands on a command line, in
// the environment or in a log line, and is wiped once the script has ended. What
// the script does with it (the password file nginx reads while it loads its
// configuration) is described in the script.
//
// The key and its stored password stay together: the command holds the nginx
// configuration folder's lock (CNginxConfLock, the one "chgcrtpwd" changes them
// under) from before it settles what a "chgcrtpwd" run left unfinished
// (KeyChange::SettleHeld, key_change.h; a settling that fails where the operator
// can mend it says how on the console, in the words of a start that goes on, and
// nginx starts with the key in use all the same) until nginx has read its key. The script gets descriptor 3
// (kReadyFd), the write end of a pipe, and closes it at that moment, or ends;
// nginx never gets it. Then the lock is released, while the
// script may still run (with nginx in the foreground, as long as nginx does).
// Lock order: the nginx configuration folder's lock before the configuration
// folder's.
//
// The hold is bounded by the clock: kReadyBound from the moment the lock is
// taken (the settling's openssl runs, each bounded, count). The script bounds
// nginx's load itself (50 s: it removes the password file, ends nginx and exits
// with 5); should it not have closed descriptor 3 by kReadyBound all the same, the
// script is ended (SIGTERM, which makes it remove the password file and end a
// loading nginx; SIGKILL 2 s later) and the start has failed. Either way the lock
// is free, the password file gone and the failure line shown within a minute,
// after a line that says which bound ended the start: the script's own ("nginx did
// not load its configuration within 50 s"), or this command's ("corvcli: nginx did
// not read its key within 55 s: its start script is ended").
//
// The script's exit code is nginx's start result: once nginx runs in the
// background, or, with "daemon off;" among the global directives that
// CORV_NGINX_GLOBALS hands to nginx, once that nginx has ended. Asks for no
// password; the exit code is 0 or -1, the details are in the log.
#ifndef CORVCLI_STARTNGINX_H_
#define CORVCLI_STARTNGINX_H_

#include <chrono>
#include <functional>
#include <string>

// The longest "startnginx" holds the lock before nginx has read its key.
constexpr std::chrono::milliseconds kReadyBound{55000};

class StartNginx {
 public:
  // The command. 0 or -1.
  static int Handle();
  // Checks the start script's signature and runs it with password on its standard
  // input. keyRead, when set, runs once nginx has read its key (the script closed
  // descriptor 3, or ended) while the script may run on; it does not run when the
  // script is not started. readyBound, when above zero, is the longest the script
  // may take to get there (it is ended then: ExecOptions::timeout). 0; the
  // signature check's or the library's code; else the script's exit code (-1 when
  // it cannot be started, kExecTimedOut when it was ended at readyBound).
  static int ExecNginxStart(const std::string& password, const std::function<void()>& keyRead = nullptr,
                            std::chrono::milliseconds readyBound = std::chrono::milliseconds(0));
  // Sets the bound of Handle's hold (kReadyBound unless set; tests shorten it).
  static void SetReadyBound(std::chrono::milliseconds bound);

 private:
  StartNginx() = delete;
};

#endif  // CORVCLI_STARTNGINX_H_
