#include "ip.h"

#include <arpa/inet.h>

#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/path.h"

namespace {

bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int v = std::stoi(text);
  return v >= 1 && v <= 65535;
}

bool IsIPv6(const std::string& text) {
  struct in6_addr a6;
  return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

}  // namespace

int CIP::CheckIsIPv6OrIPv4(const std::string& text) {
  struct in_addr a4;
  if (text.find('\0') != std::string::npos) return 0;
  return (inet_pton(AF_INET, text.c_str(), &a4) == 1 || IsIPv6(text)) ? 1 : 0;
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
  for (const std::string& line : lines) {
    std::string::size_type at = line.find("listen");
    if (at == std::string::npos) continue;
    std::string::size_type start = line.find_first_not_of(" \t", at + 6);
    if (start == std::string::npos) return -1;
    std::string::size_type end = line.find_first_of(" \t;", start);
    std::string token = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string addr, portText;
    if (!token.empty() && token[0] == '[') {
      std::string::size_type close = token.find(']');
      if (close == std::string::npos || close + 1 >= token.size() || token[close + 1] != ':') return -1;
      addr = token.substr(1, close - 1);
      portText = token.substr(close + 2);
    } else if (token.find(':') != std::string::npos) {
      std::string::size_type colon = token.rfind(':');
      addr = token.substr(0, colon);
      portText = token.substr(colon + 1);
    } else {
      addr = "0.0.0.0";
      portText = token;
    }
    if (addr.empty() || !IsPort(portText)) return -1;
    ip = addr;
    port = portText;
    return 0;
  }
  return -1;
}
