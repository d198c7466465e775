// IP address texts and the listen address of the nginx front end.
#ifndef CORVBASE_IP_H_
#define CORVBASE_IP_H_

#include <string>

class CIP {
 public:
  // 1 when text is an IPv4 address in dotted form or an IPv6 address (as inet_pton
  // reads them; no zone suffix, no brackets), else 0.
  static int CheckIsIPv6OrIPv4(const std::string& text);
  // The one spelling of an address that CheckIsIPv6OrIPv4 accepts, so that texts
  // naming the same host compare equal: dotted decimal for IPv4 and for an IPv4
  // address mapped into IPv6 ("::ffff:10.0.0.1" gives "10.0.0.1"), the shortest
  // lower-case form for any other IPv6 address ("FE80:0::01" gives "fe80::1").
  // 0, or -1 when the text is no address (canonical then untouched).
  static int CanonicalIP(const std::string& text, std::string& canonical);
  // The address as nginx's listen directive wants it: an IPv6 address in brackets
  // when bracket is true; anything else unchanged.
  static std::string ParseIPv6(const std::string& ip, bool bracket);
  // The address and port of nginx's listen directive in the installation's
  // nginx.conf (CPath::GetNginxConfFilePath). The directive is the first line whose
  // first word is "listen" (the line the listen-address change rewrites; see
  // nginx_conf.h): after the word, "ADDR:PORT", "[IPV6]:PORT" (ip without brackets)
  // or a bare "PORT" (ip "0.0.0.0"). 0, or -1 when the file cannot be read, holds no
  // such line or that line is malformed (ip and port then untouched).
  static int GetListenIPAndPort(std::string& ip, std::string& port);
  static int GetListenIPAndPort(const std::string& confPath, std::string& ip, std::string& port);
};

#endif  // CORVBASE_IP_H_
