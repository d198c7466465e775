// The pre-reader on a real listening socket: what counts against a connection's time
// limit, and what a complete request looks like when it comes out.
#include "message/tcp/fcgi_pre_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fcgi_client.h"

namespace {

// A non-blocking socket listening on a free loopback port.
int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string LocalName(int fd) {
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Polls until a complete request comes out or limitMs of polling pass.
bool PollForComplete(CFcgiPreReader& reader, int listenFd, CFcgiConnection& out, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (reader.TakeComplete(out)) return true;
    reader.Poll(listenFd, true, -1, 20);
  }
  return reader.TakeComplete(out);
}

// true once the peer sees the connection closed, polling the reader meanwhile.
bool PollUntilClosed(CFcgiPreReader& reader, int listenFd, int client, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    reader.Poll(listenFd, true, -1, 20);
    char c;
    const ssize_t n = ::recv(client, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

std::string GoodWire() {
  corvtest::FcgiRequest request;
  request.params = {{"REQUEST_METHOD", "PUT"}, {"REQUEST_URI", "/agent/echo/x"}, {"CONTENT_LENGTH", "7"}};
  request.body = "{\"a\":1}";
  return corvtest::FcgiEncode(request);
}

TEST(FcgiPreReaderTest, TimeLimitCountsReadingTimeOnly) {
  int port = 0;
  const int listenFd = ListenLoopback(&port);
  ASSERT_GE(listenFd, 0);
  CFcgiPreReader reader(CFcgiPreReadLimits{8, 200, 20, 65536, 204800});
  const std::string wire = GoodWire();

  // Half a request, then a pause of the reader three times the limit (the intake busy
  // elsewhere), then the rest: the request comes out whole.
  const int slow = corvtest::FcgiOpen("127.0.0.1", port);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(30, ::send(slow, wire.data(), 30, MSG_NOSIGNAL));
  for (int i = 0; i < 5 && reader.ConnectionCount() == 0; ++i) reader.Poll(listenFd, true, -1, 20);
  ASSERT_EQ(1u, reader.ConnectionCount());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  reader.Poll(listenFd, true, -1, 0);  // nothing new: the pause has not counted
  ASSERT_EQ(1u, reader.ConnectionCount());
  ASSERT_EQ(static_cast<ssize_t>(wire.size() - 30), ::send(slow, wire.data() + 30, wire.size() - 30, MSG_NOSIGNAL));
  CFcgiConnection conn;
  ASSERT_TRUE(PollForComplete(reader, listenFd, conn, 5000));
  EXPECT_EQ(LocalName(slow), conn.peer);
  EXPECT_NE(std::string::npos, conn.wire.find("{\"a\":1}"));
  EXPECT_GE(conn.fd, 0);
  EXPECT_EQ(0u, reader.ConnectionCount());

  // Half a request and nothing more, with the reader polling: dropped at the limit.
  const int stopped = corvtest::FcgiOpen("127.0.0.1", port);
  ASSERT_GE(stopped, 0);
  ASSERT_EQ(30, ::send(stopped, wire.data(), 30, MSG_NOSIGNAL));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PollUntilClosed(reader, listenFd, stopped, 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(0u, reader.ConnectionCount());

  ::close(slow);
  ::close(stopped);
  ::close(listenFd);
}

TEST(FcgiPreReaderTest, CompleteRequestsComeOutInTheOrderTheyCompleted) {
  int port = 0;
  const int listenFd = ListenLoopback(&port);
  ASSERT_GE(listenFd, 0);
  CFcgiPreReader reader(CFcgiPreReadLimits{8, 10000, 20, 65536, 204800});
  const std::string wire = GoodWire();
  const int first = corvtest::FcgiOpen("127.0.0.1", port);
  const int second = corvtest::FcgiOpen("127.0.0.1", port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(10, ::send(first, wire.data(), 10, MSG_NOSIGNAL));
  for (int i = 0; i < 5 && reader.ConnectionCount() < 2; ++i) reader.Poll(listenFd, true, -1, 20);
  ASSERT_EQ(static_cast<ssize_t>(wire.size()), ::send(second, wire.data(), wire.size(), MSG_NOSIGNAL));
  CFcgiConnection conn;
  ASSERT_TRUE(PollForComplete(reader, listenFd, conn, 5000));
  EXPECT_EQ(LocalName(second), conn.peer);
  ASSERT_EQ(static_cast<ssize_t>(wire.size() - 10), ::send(first, wire.data() + 10, wire.size() - 10, MSG_NOSIGNAL));
  ASSERT_TRUE(PollForComplete(reader, listenFd, conn, 5000));
  EXPECT_EQ(LocalName(first), conn.peer);
  ::close(first);
  ::close(second);
  ::close(listenFd);
}

// With every place held, a connection is dropped only for a peer that has come, and
// then the one that has been reading longest.
TEST(FcgiPreReaderTest, FullTableDropsOnlyForAPeerThatCame) {
  int port = 0;
  const int listenFd = ListenLoopback(&port);
  ASSERT_GE(listenFd, 0);
  CFcgiPreReader reader(CFcgiPreReadLimits{4, 10000, 20, 65536, 204800});
  int held[4];
  for (int& fd : held) {
    fd = corvtest::FcgiOpen("127.0.0.1", port);
    ASSERT_GE(fd, 0);
  }
  for (int i = 0; i < 50 && reader.ConnectionCount() < 4; ++i) reader.Poll(listenFd, true, -1, 20);
  for (int i = 0; i < 5; ++i) reader.Poll(listenFd, true, -1, 20);  // nobody else comes
  EXPECT_EQ(4u, reader.ConnectionCount());
  for (int fd : held) {
    char c;
    EXPECT_EQ(-1, ::recv(fd, &c, 1, MSG_DONTWAIT)) << "dropped although no peer came";
  }
  const int late = corvtest::FcgiOpen("127.0.0.1", port);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(PollUntilClosed(reader, listenFd, held[0], 5000));
  EXPECT_EQ(4u, reader.ConnectionCount());
  for (int fd : held) ::close(fd);
  ::close(late);
  ::close(listenFd);
}

}  // namespace
