// "chgbindip": the address on which nginx accepts the management server's HTTPS
// requests. The operator types an address of one of the host's own running
// network interfaces (or "0.0.0.0"); the listen line of nginx.conf gets it (the
// port and the directive's parameters stay) and, when the operator agrees, the
// nginx service is stopped and started again through the service-control layer.
//
// nginx.conf's listen line is the first line whose first word is "listen"
// (corvbase/nginx_conf.h); the file is read, changed and replaced atomically,
// keeping its mode, under the nginx configuration folder's lock (RewriteNginxConf),
// so that no other writer's change of it is lost. The
// operator's input is read through the security library's console (at most 64
// characters). Results: 0, -1, or the failing step's code as stated.
#ifndef CORVCLI_CHANGEIP_H_
#define CORVCLI_CHANGEIP_H_

#include <ifaddrs.h>

#include <string>
#include <vector>

class ChangeIP {
 public:
  // The dialogue: up to three addresses (each refused one, whether malformed, not
  // local or the current one, uses a try). 0 changed; -1 after three refusals;
  // the code of GetIPAddress or ChangeIPAfter.
  static int Handle();
  // Rewrites the listen line and offers the restart ("y" or "Y" restarts). 0, or
  // the code of SetIPAddress or RestartNginx.
  static int ChangeIPAfter(const std::string& ip);
  // Rewrites the listen line of nginx.conf with ip. 0, or -1 with the file untouched
  // (missing, unreadable, no listen line, a listen line without a usable port, or
  // the write failed).
  static int SetIPAddress(const std::string& ip);
  // Stops (an nginx that was not running is fine) and starts the nginx service.
  // 0, or the failing service command's code.
  static int RestartNginx();
  // The address of nginx.conf's listen directive (CIP::GetListenIPAndPort). 0 or -1.
  static int GetIPAddress(std::string& ip);
  // 1 when ip is exactly (as text) one of GetLocalIPs, else 0.
  static int IsLocalIP(const std::string& ip);
  // The unicast addresses of every interface that is up and running, IPv4 and
  // IPv6, as inet_ntop writes them, less "127.0.0.1" and "::1", in interface
  // order; then "0.0.0.0". 0, or -1 when the interfaces cannot be listed.
  static int GetLocalIPs(std::vector<std::string>& ips);

  // Test seam: where the interfaces come from (getifaddrs and freeifaddrs by
  // default; nullptr restores them).
  using IfAddrsFn = int (*)(struct ifaddrs** list);
  using FreeIfAddrsFn = void (*)(struct ifaddrs* list);
  static void SetIfAddrsSource(IfAddrsFn get, FreeIfAddrsFn release);

 private:
  ChangeIP() = delete;
};

#endif  // CORVCLI_CHANGEIP_H_
