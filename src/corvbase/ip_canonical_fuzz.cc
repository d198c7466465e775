// Fuzz target of the client address check: any bytes as the address a peer names
// (REMOTE_ADDR). An accepted text has one canonical spelling, which is short,
// printable, accepted itself and its own canonical form; the check and the
// canonical form agree on what is an address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvbase/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string canonical = "untouched";
  const int rc = CIP::CanonicalIP(text, canonical);
  if ((rc == 0) != (CIP::CheckIsIPv6OrIPv4(text) == 1)) std::abort();
  if (rc != 0) {
    if (canonical != "untouched") std::abort();
    return 0;
  }
  if (canonical.empty() || canonical.size() > 45) std::abort();
  for (char c : canonical) {
    if (c < 0x21 || c > 0x7e) std::abort();
  }
  std::string again;
  if (CIP::CanonicalIP(canonical, again) != 0 || again != canonical) std::abort();
  return 0;
}
