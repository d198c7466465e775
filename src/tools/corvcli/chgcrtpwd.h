// "chgcrtpwd": the password of nginx's certificate key. After the agent user's
// password, the operator types the key's current password (it must equal the
// stored one, Monitor/nginx/ssl_key_password of agent_cfg.xml) and a new one
// twice. The openssl tool writes the key encrypted (AES-256) under the new
// password into bin/nginx/conf/server_new.key; the new password is stored,
// encrypted; the key file named by nginx.conf's first ssl_certificate_key line
// (KeyChange::KeyFileName, the reader corvsetup "keypass" uses too) is replaced
// with the new key; server_new.key is removed. nginx reads the key with
// the new password at its next start, as the success line says; nothing else
// reads it, so nothing needs a restart.
//
// Crash safety. The files change in this order, each step atomic:
//   1. server_new.key written by the tool and flushed (the key file and the
//      stored password untouched);
//   2. the stored password replaced by the new one;
//   3. the key file replaced by server_new.key's content;
//   4. server_new.key removed.
// So server_new.key, while it exists, opens with the stored password exactly when
// step 2 was reached. A run that ends between the steps (killed) is settled by the
// next "chgcrtpwd" or "startnginx" (KeyChange::Settle, key_change.h): it finishes
// the change when the copy opens with the stored password and holds the
// certificate's key, and undoes it when only the key file opens with the stored
// password. A failed step settles the same way before the command returns (a
// failed key replacement first puts the previous stored password back), so
// server_new.key does not outlive the command; it stays only when settling itself
// cannot write, for the next run to finish. A stale copy that settling leaves
// alone (another key under the stored password) does not stop this command: its
// own step 1 removes it before the tool writes the new copy.
// The steps and the settling run under the lock of the nginx configuration folder
// (CNginxConfLock), which "startnginx" holds from its settling until nginx has read
// the key, so that two runs never interleave them and nginx never gets the key of
// one password with the other.
//
// Secrets: both passwords reach the tool on its standard input only ("-passin
// stdin -passout stdin": the first line opens the key, the second encrypts it),
// never on its command line; the typed and decrypted passwords are wiped. The key
// files are owner-only from the moment they exist. A stored password that does not
// decrypt never passes the check of the current password. The new password is
// encrypted before any file changes.
//
// A key file that is a symbolic link is replaced where it leads (step 3,
// KeyChange::InstallKey): a key kept elsewhere keeps its place and the link stays.
// Refused before any password is asked, the agent's included (and again under the
// lock, before the first step), with a line on the console and in the log that says
// what stands in the way and what to do: a key file that is, or leads to,
// server_new.key (server.key a link to it: the copy's steps would write over that
// name and remove it, taking the key in use along); a server_new.key that is a
// folder (which name to remove); a folder the change writes in that cannot be
// written (which one: bin/nginx/conf, the folder the key file leads to, conf; and
// what stands in the way, by what is so: a file system mounted read-only, a mark no
// mode lifts, the folder's owner to run the command as when it is another user, the
// mode bits its owner lacks, named in a chmod). A
// settling that fails says on the console, before the failure line, what the
// operator can do where the operator can mend it (a copy that is not read: which
// file to remove).
//
// Handle runs in named steps (chgcrtpwd.cc): refuse, the agent password, settle,
// the key's passwords (held in CSecretString, wiped on every way out), then the
// change under the lock.
//
// The tool: KeyChange::OpensslProgram (the system's openssl, or CORV_OPENSSL's),
// each run bounded in time; the key file is handed to it only when it is a
// regular file of a key's size (KeyChange::UnfitFileKind).
#ifndef CORVCLI_CHGCRTPWD_H_
#define CORVCLI_CHGCRTPWD_H_

#include <string>

class ChgCrtPwd {
 public:
  // The re-encrypted key: the key file's name (as nginx.conf names it) and the
  // content of server_new.key (wiped when the object goes).
  struct NewKey {
    std::string name;
    std::string content;
    ~NewKey();
  };

  // The command: 0, or the failing step's code (the agent password check's, -1,
  // or ChangeCrtPwd's).
  static int Handle();
  // Up to three tries until the typed password is the stored one. 0 with current
  // set, or -1 (also when the stored password is missing or does not decrypt).
  static int InputCrtOldPwd(std::string& current, const std::string& user);
  // One new password: up to three tries until one differs from current and meets
  // the password policy, then its confirmation. 0 with fresh set; -1 the
  // confirmation differed; 3 three refused tries.
  static int InputCrtNewPwd(std::string& fresh, const std::string& current);
  // ChangeCrtPwd's code for a change refused before its first step (see above):
  // nothing is changed, and the refusal and the failure line are shown.
  static constexpr int kRefused = 2;
  // Step 1: re-encrypts the key under fresh into server_new.key, flushes it and
  // reads it into newKey. 0; -1 (server_new.key removed); kRefused; or
  // CheckCmdDelimiter's code for a refused path. The caller holds the nginx
  // configuration folder's lock.
  static int ChangeCrtPwd(const std::string& fresh, const std::string& current, NewKey& newKey);

 private:
  ChgCrtPwd() = delete;
};

#endif  // CORVCLI_CHGCRTPWD_H_
