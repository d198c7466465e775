// The agent's FastCGI responder towards the local nginx.
//
// It owns the listening socket on the loopback address and the configured port, a
// table of 100 request slots, the request queue and the response queue, and two
// threads. The receive thread takes a free slot and waits, reading connections, until
// a connection has delivered a complete request (CFcgiPreReader: every connection is
// read without blocking and its FastCGI records are checked before the library sees
// them, so no peer can hold the intake or feed the library a stream it would choke
// on). It then hands that request to the FastCGI library on the slot, checks its
// environment and credentials, reads and parses its body and queues it with a fresh
// response. The dispatcher pops the request queue; workers (and the dispatcher's busy
// reply) push the response queue; the send thread writes the client responses back,
// frees the slot and deletes both messages. The freeze supervision pushes internal
// requests (no slot) and collects their internal responses with
// PopRspInternalMsgQueue.
//
// A slot is busy from the moment the receive thread takes it (before it waits for the
// next complete request) until its request's reply is written, or until the library
// refuses the request or an error reply is sent; no path loses a slot. The library
// reads a slot's request from an in-memory copy; the client's connection takes the
// copy's place (ConnectClient) before anything is written to it: before an error
// reply, or once the body has been read and before the request is queued.
//
// Log lines that a peer can provoke without credentials (dropped and refused
// connections, failed logins, refused addresses, the trace of each accept) go through
// the process-wide limiter of peers' lines (PEERLOG, corvbase/log_limit.h), whose due
// summaries the receive thread writes in its loop; the lines of authenticated requests
// are written as they come.
//
// Locks: the slot lock and the two queue locks each guard only their structure and
// are leaves: no other lock is ever taken while one is held. The freeze supervision
// may hold its freeze-list lock while it calls in here (freeze_seams.h).
//
// There is one Communication in the process (g_communication), never destroyed
// while the agent runs; its threads are never stopped by the agent.
#ifndef AGENT_COMMUNICATION_H_
#define AGENT_COMMUNICATION_H_

#include <fcgiapp.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/msg_queue.h"
#include "corvbase/mp_thread.h"
#include "corvbase/thread_annotations.h"
#include "message/rest/message.h"
#include "message/tcp/fcgi_pre_reader.h"

class CRequestMsg;

// Sizes and pauses of the intake.
constexpr int kListenBacklog = 100;
constexpr int kRequestSlotCount = 100;
constexpr uint32_t kNoSlotWaitMs = 2000;     // receive thread, when every slot is busy
constexpr uint32_t kAcceptRetryMs = 20;      // receive thread, after a failed accept
constexpr uint32_t kSendIdleWaitMs = 20;     // send thread, when there is nothing to write
// Reading time a connection may take to deliver its whole request, from its accept to
// the end of its body. nginx sends each request at once, taking milliseconds.
constexpr uint32_t kRequestTimeLimitMs = 10000;
// Connections being read (or complete and waiting for a slot) at once; room for many
// more than the slots, so that connections held open by peers do not keep nginx out.
constexpr size_t kMaxIntakeConnections = 256;
// The parameter block of a request (nginx sends it as one record of at most 65535 bytes).
constexpr size_t kMaxFcgiParamsBytes = 65536;
// The longest the receive thread waits in one poll without anything happening, so
// that a stop flag set without a wake-up is still seen.
constexpr int kIntakeIdlePollMs = 1000;

// One request slot.
struct FcgxReqHandler {
  FCGX_Request* pRequest;  // owned
  int busy;                // 1 while the slot serves a request, 0 when free
  int clientFd;            // the client's connection while the library still reads the request's
                           // copy (see ConnectClient); -1 otherwise
};

class Communication {
 public:
  // Empty thread identities, flags 0, locks ready; nothing is opened.
  Communication();
  // Runs only when neither thread is alive: frees the slots' FastCGI requests and
  // the locks. Pairs still queued are not deleted.
  ~Communication();
  Communication(const Communication&) = delete;
  Communication& operator=(const Communication&) = delete;

  // Starts the FastCGI library, listens on 127.0.0.1 and the port of
  // "System"/"port" (1 to 65535), creates the slots and both threads and starts the
  // authentication. 0, ERR_FCGI_FAILED, ERR_INTERNAL (port missing or not a port),
  // or the code of InitThread.
  int Init();
  // The receive thread's wake-up event, InitRequest, receive thread, send thread,
  // Authentication::Init; on a failure the socket is closed and the step's code
  // returned (threads started keep running).
  int InitThread(int listenSock);
  // Creates the 100 free slots bound to the socket (the library never accepts on it:
  // each request is set up afresh when a complete request is handed to its slot).
  // 0 or ERR_FCGI_FAILED.
  int InitRequest(int listenSock) EXCLUDES(m_reqHandlerLock);
  // Replaces the reading time a connection may take to deliver its request
  // (kRequestTimeLimitMs until then); for tests.
  void SetRequestTimeLimit(uint32_t ms) { m_requestTimeLimitMs.store(ms); }

  static uint32_t ReceiveThreadFunc(void* arg);
  static uint32_t SendThreadFunc(void* arg);

  // The FastCGI request of the first free slot, now marked busy; null when every
  // slot is busy.
  FCGX_Request* GetFcgxReq() EXCLUDES(m_reqHandlerLock);
  // Frees the slot whose request this is; an unknown request changes nothing.
  void ReleaseRequest(FCGX_Request* request) EXCLUDES(m_reqHandlerLock);
  // Free slots now (a slot waiting in accept is busy).
  int GetFreeFcgxReqCount() EXCLUDES(m_reqHandlerLock);

  // 0 when the request has a FastCGI environment; otherwise the 401 reply with
  // error code -1 is sent (freeing the slot) and -1 returned.
  int CheckHeader(FCGX_Request* request, CRequestMsg& msg);
  // 0 when the request's user and key pass Authentication; otherwise the 401 reply
  // with its code is sent (freeing the slot) and -1 returned.
  int CheckAuth(FCGX_Request* request, CRequestMsg& msg);
  // Builds the request and response messages, parses the body (406 with -1 when it
  // cannot be), shows the request to the freeze supervision and queues the pair.
  void HandleReceiveMsg(FCGX_Request* request);
  // Sends an error reply (status, error body with "errorMessage" null) and frees the slot.
  void SendErrorRsp(FCGX_Request* request, int httpStatus, int errorCode);

  // Queue operations. The queues take over the pairs pushed; a pop hands its pair
  // (and its ownership) to the caller. Pushes cannot fail.
  void PushReqMsgQueue(const MsgPair& pair);
  // The first queued request. 0 taken, -1 empty.
  int PopReqMsgQueue(MsgPair& pair);
  // Waits until a request may have been queued, at most maxMs; for a loop that
  // would otherwise sleep between polls of PopReqMsgQueue.
  void WaitReqMsgQueue(uint32_t maxMs);
  void PushRspMsgQueue(const MsgPair& pair);
  // The first client response (internal flag 0), taken from wherever it is queued.
  // 0 taken, -1 nothing for the caller.
  int PopRspMsgQueue(MsgPair& pair);
  // The first internal response (internal flag set). 0 taken, -1 nothing.
  int PopRspInternalMsgQueue(MsgPair& pair);

  // Frees every slot's FastCGI request. Only when neither thread is alive.
  void ClearRequests() EXCLUDES(m_reqHandlerLock);

  int GetStop() const { return m_stop.load(); }
  void SetStop(int stop) { m_stop.store(stop); }
  int GetRecvThreadState() const { return m_recvThreadState.load(); }
  void SetRecvThreadState(int state) { m_recvThreadState.store(state); }
  int GetSendThreadState() const { return m_sendThreadState.load(); }
  void SetSendThreadState(int state) { m_sendThreadState.store(state); }

  // Ends both threads and closes the listening socket: sets the stop flag, wakes the
  // receive thread and waits for the threads; connections still being read are
  // closed. Not called by the agent (its threads run until the process ends); for
  // tests.
  void Stop();

 private:
  void ReceiveLoop();
  void SendLoop();
  // Everything after a connection has delivered a complete request: the library
  // accepts it on the slot's request, then header and credential checks, body. The
  // slot is handed on (queued) or freed on every path, and the connection closed.
  void ServeAccepted(FCGX_Request* request, CFcgiConnection& conn) EXCLUDES(m_reqHandlerLock);
  // Waits (reading connections, accepting none) until a slot may have been freed
  // since the slot signal showed `seen`, at most kNoSlotWaitMs.
  void WaitForSlot(CFcgiPreReader& reader, uint64_t seen);
  // Puts the client's connection in the place of the copy the library read the
  // request from, if that has not happened yet. Before anything is written to it.
  void ConnectClient(FCGX_Request* request) EXCLUDES(m_reqHandlerLock);
  // Wakes the receive thread's poll.
  void WakeReceiver();
  // Writes one popped client pair, frees its slot and deletes both messages.
  void DeliverResponse(const MsgPair& pair);
  // Finishes what a pair with a missing message leaves behind, so that no slot and
  // no message is lost: the response alone is still written, the request alone
  // gets an error reply.
  void DisposeBrokenPair(const MsgPair& pair);
  int PopRsp(MsgPair& pair, bool internal);

  CMutex m_reqHandlerLock;
  // The request slots, in creation order, with their fields.
  std::vector<FcgxReqHandler> m_reqHandlers GUARDED_BY(m_reqHandlerLock);
  CMsgQueue m_reqQueue;                       // request queue; a push wakes the dispatcher's wait
  CMsgQueue m_rspQueue;                       // response queue; a push wakes the send thread
  thread_id_t m_recvThread;
  thread_id_t m_sendThread;
  std::atomic<int> m_stop;             // stop request read by both loops; never set by the agent
  std::atomic<int> m_recvThreadState;  // 1 while the receive thread runs, 2 after its loop ended
  std::atomic<int> m_sendThreadState;  // 1 while the send thread runs, 2 after its loop ended
  std::atomic<int> m_listenSock;       // -1 before Init and after Stop
  std::atomic<int> m_wakeFd;           // eventfd that wakes the receive thread's poll; -1 before InitThread
  std::atomic<uint32_t> m_requestTimeLimitMs;
  CWakeSignal m_slotSignal;            // a slot was freed
};

// 1 when the connected socket's peer is a loopback address (127.0.0.0/8, ::1, or
// an IPv4 loopback address mapped into IPv6) or a local socket; 0 otherwise. The
// intake serves exactly these peers (IsLoopbackAddress of the accepted address).
int IsLoopbackPeer(int sockFd);

extern Communication g_communication;

#endif  // AGENT_COMMUNICATION_H_
