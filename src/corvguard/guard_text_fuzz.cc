// The readers of texts from files others can change: nginx.conf's key line (read
// and rewritten), the lock file's time, script.sig lines, certificate subjects
// and log archive names, taken as the file's lines; and the encrypted-key check
// (libcrypto's PEM reading of every object, with every password refused and with
// the empty one, the key derivation rounds each object asks for, and whether
// libcrypto could decrypt an object that asks, with and without openssl's legacy
// provider), taken as a key file's bytes; and the check of a key and certificate
// pair (the first certificate, the key with the empty password, compared), taken
// as both files' bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvguard/guard_text.h"
#include "corvguard/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  SplitLines(text, lines);

  int index = CorvGuard::FindNginxKeyLine(lines);
  if (index >= 0) {
    const std::string& line = lines[static_cast<size_t>(index)];
    std::string value = "untouched";
    CorvGuard::NginxKeyLineValue(line, value);
    // A rewritten key line is again the key line and carries exactly the new value.
    std::string rewritten = CorvGuard::NginxKeyLineWith(line, "0a1b");
    std::string again;
    if (!CorvGuard::NginxKeyLineValue(rewritten, again) || again != "0a1b") __builtin_trap();
    std::vector<std::string> one = {rewritten};
    if (CorvGuard::FindNginxKeyLine(one) != 0) __builtin_trap();
  }
  if (!lines.empty()) {
    uint64_t t = CorvGuard::ParseLockTime(lines[0]);
    (void)t;
    std::string hmac;
    CorvGuard::FindSignLine(lines, lines[0].substr(0, lines[0].find(' ')), hmac);
    std::string host;
    CorvGuard::HostFromSubject(lines[0], host);
    CorvGuard::IsLogArchiveBaseName(lines[0]);
    CorvGuard::IsLowerHexText(lines[0]);
  }
  // An answer for any text; a refusal only past the check's bounds (or without memory).
  errno = 0;
  const int encrypted = CorvGuard::IsEncryptedKeyText(text);
  if (encrypted < -1 || encrypted > 1 ||
      (encrypted == -1 && errno != EFBIG && errno != CorvGuard::kKeyFileTooManyObjects &&
       errno != CorvGuard::kKeyFileCostlyKey && errno != ENOMEM)) {
    __builtin_trap();
  }
  CorvGuard::KeyPairKind pair = CorvGuard::KeyPairKind::kMatches;
  errno = 0;
  const int paired = CorvGuard::KeyPairOfTexts(text, text, "", pair);
  if ((paired != 0 && paired != -1) ||
      (paired == -1 && errno != EFBIG && errno != CorvGuard::kKeyFileTooManyObjects &&
       errno != CorvGuard::kKeyFileCostlyKey && errno != ENOMEM)) {
    __builtin_trap();
  }
  return 0;
}
