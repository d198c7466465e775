// "regmk": brings in the operator's own master key. After the agent user's
// password, the operator types the key's plaintext (32 to 112 characters, each
// echoed as "*"; keys past 112 are ignored) and its validity period in days (30 to
// 3650; at most 4 characters are read, as an unsigned number: "abcd" is 0). Three
// refusals of either end the command. Then, in this fixed order:
//   1. the stored nginx key password (Monitor/nginx/ssl_key_password) is
//      decrypted while the old master key is still the active one;
//   2. the key is registered through the security library: it becomes the active
//      master key of the operator's domain, under the next key id;
//   3. the product scripts are signed again under it (conf/script.sig, replaced
//      in one step: the old signatures stay until the new ones take their place);
//   4. the key password is encrypted under it and stored in agent_cfg.xml and
//      bin/nginx/conf/pkt_en.dat. When either write fails, the old cipher text
//      is put back in both (three tries for the configuration; the file is
//      written whatever they gave).
// A registered key is never removed again; strings encrypted before it stay
// readable. A failure of step 3 leaves the key registered, the signature file
// and the key password as they were; a failure of step 4 leaves the key
// registered and the scripts signed under it.
// Steps 1 to 4 run under the nginx configuration folder's lock (CNginxConfLock), the
// one that "chgcrtpwd", "chgkey" and "startnginx" hold while they change or read
// the key password, so that a password stored by one of them meanwhile is never
// overwritten with the re-encrypted old one.
//
// Secrets: the key's plaintext and the key password are never printed or logged
// and are wiped before the command returns.
#ifndef CORVCLI_REGEXTMK_H_
#define CORVCLI_REGEXTMK_H_

#include <string>

class RegExtMk {
 public:
  // The stored key password as read before the new key: its cipher text and its
  // plaintext (both wiped when the object goes).
  struct StoredPassword {
    std::string cipher;
    std::string plain;
    ~StoredPassword();
    void Clear();
  };

  // The command: 0, the agent password check's code, or -1
  // ("Registering the external key failed." printed).
  static int Handle();
  // Up to three plaintexts until one has 32 to 112 characters. 0 or -1.
  static int CheckPlainText(std::string& plaintext);
  // Up to three validity periods until one lies in 30 to 3650. 0 or -1.
  static int CheckMkLifeDays(unsigned& days);
  // Step 1. 0, or -1 (no stored password, or it does not decrypt).
  static int DecryptStoredPasswd(StoredPassword& stored);
  // Step 3. 0 or -1.
  static int SignAllScriptsWithNewMK();
  // Step 4, with the rollback on failure. 0 or -1.
  static int EncryptPasswdWithExtMk(StoredPassword& stored);
  // Puts the old cipher text back into the configuration and pkt_en.dat.
  static void RollbackCiphertext(const StoredPassword& stored);

 private:
  RegExtMk() = delete;
};

#endif  // CORVCLI_REGEXTMK_H_
