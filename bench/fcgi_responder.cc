// The transport's limit for the agent benchmark: the smallest FastCGI responder
// that answers every request with a fixed JSON body, one thread, libfcgi only.
// Usage: fcgi_responder PORT   (listens on 127.0.0.1:PORT)
#include <fcgiapp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (FCGX_Init() != 0) return 1;
  std::string path = std::string("127.0.0.1:") + argv[1];
  int sock = FCGX_OpenSocket(path.c_str(), 100);
  if (sock < 0) return 1;
  FCGX_Request req;
  if (FCGX_InitRequest(&req, sock, 0) != 0) return 1;
  static const char kBody[] = "{\"echo\":{},\"query\":{},\"url\":\"/bare\"}\n";
  while (FCGX_Accept_r(&req) >= 0) {
    char buf[4096];
    while (FCGX_GetStr(buf, sizeof(buf), req.in) > 0) {
    }
    FCGX_FPrintF(req.out, "Status: 200\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s",
                 static_cast<int>(sizeof(kBody) - 1), kBody);
    FCGX_Finish_r(&req);
  }
  return 0;
}
