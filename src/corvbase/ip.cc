#include "corvbase/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/nginx_conf.h"
#include "corvbase/path.h"

namespace {

bool IsIPv6(const std::string& text) {
  struct in6_addr a6;
  return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

// The address's family (AF_INET or AF_INET6) with its bytes in out (room for an
// in6_addr), or 0 when the text is no address. A text longer than the longest
// address text, or holding a NUL byte, is refused before it is parsed.
int ParseIP(const std::string& text, void* out) {
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string::npos) return 0;
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) return AF_INET6;
  return 0;
}

}  // namespace

int CIP::CheckIsIPv6OrIPv4(const std::string& text) {
  struct in6_addr addr;
  return ParseIP(text, &addr) != 0 ? 1 : 0;
}

int CIP::CanonicalIP(const std::string& text, std::string& canonical) {
  struct in6_addr addr;
  int family = ParseIP(text, &addr);
  if (family == 0) return -1;
  const void* bytes = &addr;
  if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&addr)) {
    family = AF_INET;
    bytes = &addr.s6_addr[12];
  }
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(family, bytes, out, sizeof(out)) == nullptr) return -1;
  canonical = out;
  return 0;
}

std::string CIP::ParseIPv6(const std::string& ip, bool bracket) {
  if (bracket && IsIPv6(ip)) return "[" + ip + "]";
  return ip;
}

int CIP::GetListenIPAndPort(std::string& ip, std::string& port) {
  return GetListenIPAndPort(CPath::GetInstance().GetNginxConfFilePath("nginx.conf"), ip, port);
}

int CIP::GetListenIPAndPort(const std::string& confPath, std::string& ip, std::string& port) {
  std::vector<std::string> lines;
  if (ReadFileLines(confPath, lines) != 0) return -1;
  return NginxListenOf(lines, ip, port) ? 0 : -1;
}
