// Reads each FastCGI connection's whole request before the FastCGI library sees any
// of it, and hands complete, checked requests to the library.
//
// Why: the library reads a request with blocking reads on the connection and trusts
// what it reads. A peer that sends nothing, or stops in the middle, would hold the
// thread that reads; a peer that declares absurd lengths would make the library abort
// the process. So the intake never lets the library near a connection until the whole
// request is in memory and has passed CFcgiRecordCheck.
//
// The intake's receive thread owns one CFcgiPreReader and calls Poll in its loop. Poll
// accepts new connections from the non-blocking listening socket, closes those whose
// peer is not a loopback address before reading a byte, and reads every open
// connection without blocking, feeding its bytes through its own CFcgiRecordCheck. A
// connection is dropped, with a log line naming the peer (limited as every line a
// peer provokes without credentials: PEERLOG), when its stream is refused,
// when it closes before its request is complete, or when it has not delivered its
// whole request within the time limit. TakeComplete hands out complete requests in the
// order they completed; their connections are read no further.
//
// The time limit counts reading time only: the time spent inside Poll. A pause of the
// receive thread between two polls (serving a request, waiting for start-up) never
// counts against a connection, so a web server that sends each request at once is
// never cut, however long the intake was busy elsewhere.
//
// At most maxConnections connections are held (reading or complete). When that many
// are held and another peer waits to be accepted, the connection that has been reading
// longest is dropped to make room, so that peers holding connections open cannot keep
// new ones out.
//
// Not thread-safe: one thread uses a pre-reader. Its destructor closes every
// connection it still holds.
#ifndef MESSAGE_TCP_FCGI_PRE_READER_H_
#define MESSAGE_TCP_FCGI_PRE_READER_H_

#include <fcgiapp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// An accepted connection with its complete, checked request. Owns the descriptor
// (closed on destruction unless released). Move-only.
class CFcgiConnection {
 public:
  CFcgiConnection() = default;
  ~CFcgiConnection();
  CFcgiConnection(CFcgiConnection&& other) noexcept;
  CFcgiConnection& operator=(CFcgiConnection&& other) noexcept;
  CFcgiConnection(const CFcgiConnection&) = delete;
  CFcgiConnection& operator=(const CFcgiConnection&) = delete;

  // The descriptor, now owned by the caller; -1 afterwards.
  int Release();

  int fd = -1;
  std::string peer;  // the peer's address and port, for the log: "127.0.0.1:40312"
  std::string wire;  // the request's records as checked (CFcgiRecordCheck::Wire)
};

struct CFcgiPreReadLimits {
  size_t maxConnections;    // connections held at once
  uint32_t requestTimeMs;   // reading time a connection may take to deliver its request
  uint32_t acceptPauseMs;   // no accept for this long after a failed accept
  size_t maxParamsBytes;    // CFcgiRecordCheck bounds
  size_t keepStdinBytes;
};

class CFcgiPreReader {
 public:
  explicit CFcgiPreReader(const CFcgiPreReadLimits& limits);
  ~CFcgiPreReader();
  CFcgiPreReader(const CFcgiPreReader&) = delete;
  CFcgiPreReader& operator=(const CFcgiPreReader&) = delete;

  // Replaces the time limit; it applies to the connections already reading too.
  void SetRequestTimeLimit(uint32_t ms);

  // Waits at most waitMs (0: not at all; never past the moment the first reading
  // connection runs out of time) until a peer waits on listenFd (looked at only when
  // acceptNew), a connection has bytes or wakeFd (an eventfd, -1 for none; drained
  // here) is signalled. Then accepts, reads and drops as described above.
  void Poll(int listenFd, bool acceptNew, int wakeFd, int waitMs);

  // The oldest complete request. false when there is none.
  bool TakeComplete(CFcgiConnection& out);

  // Connections held: still reading, or complete and not yet taken.
  size_t ConnectionCount() const { return m_reading.size() + m_complete.size(); }

 private:
  struct Reading;

  void AcceptWaiting(int listenFd);
  // Reads what the connection has (up to a budget per poll); false when it is done
  // with (complete, refused or closed), true while it reads on.
  bool ReadFrom(Reading& conn);
  void DropOverdue();
  // Milliseconds until the first reading connection runs out of time; -1 for none.
  int MsToNextLimit() const;

  CFcgiPreReadLimits m_limits;
  uint64_t m_clockUs = 0;  // reading time so far: the time spent inside Poll
  std::vector<std::unique_ptr<Reading>> m_reading;  // in the order they were accepted
  std::deque<CFcgiConnection> m_complete;           // in the order they completed
  std::chrono::steady_clock::time_point m_acceptPausedUntil;
};

// 1 when the address is a loopback address (127.0.0.0/8, ::1, or an IPv4 loopback
// address mapped into IPv6) or a local socket; 0 otherwise.
int IsLoopbackAddress(const struct sockaddr* addr, socklen_t len);
// "a.b.c.d:port", "[v6]:port", "local" for a local socket, "unknown" for anything else.
std::string PeerAddressText(const struct sockaddr* addr, socklen_t len);

// Handing a checked request to the library.
//
// FcgiReadFromCopy makes the library accept the request from an in-memory copy of
// wire, which it reads like a connection: request is reset (it must hold no request:
// new or finished), the copy becomes its connection and FCGX_Accept_r reads the
// BEGIN_REQUEST record and the parameters from it; the body is read from it on demand
// too, so the library never waits for a peer. The request is marked to close its
// connection at its end, at once and without waiting for the peer to close first.
// 0, a negative errno when the copy cannot be made, or FCGX_Accept_r's negative result
// when the library refuses the copy (then the request holds nothing).
//
// Nothing may be written to the request until FcgiReplyTo has put the client's
// connection in the copy's place, and nothing may be read from it afterwards: replace
// only once the body is read to its end or will not be read at all.
int FcgiReadFromCopy(FCGX_Request* request, const std::string& wire);
// Puts clientFd in the place of the request's connection (the copy is closed) and
// closes clientFd itself. 0, or a negative errno (clientFd is closed all the same).
//
// The reply is written with blocking writes, each bounded by kReplyWriteTimeoutMs:
// a reader that is slower than the socket buffers is waited for, and one that stops
// reading fails the write (the library then ends the request) instead of holding the
// single thread that writes every reply. The library writes a buffer again after a
// part of it went out, so a reader that stops holds that thread for about twice the
// bound; nginx reads a reply as it comes (into files when its buffers are full).
constexpr int kReplyWriteTimeoutMs = 5000;
int FcgiReplyTo(FCGX_Request* request, int clientFd);

#endif  // MESSAGE_TCP_FCGI_PRE_READER_H_
