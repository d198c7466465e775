// The agent's FastCGI responder towards the local nginx.
//
// It owns the listening socket on the loopback address and the configured port, a
// table of 100 request slots, the request queue and the response queue, and two
// threads. The receive thread takes a free slot, accepts a request on it, checks
// its FastCGI environment and credentials, reads and parses its body and queues it
// with a fresh response. The dispatcher pops the request queue; workers (and the
// dispatcher's busy reply) push the response queue; the send thread writes the
// client responses back, frees the slot and deletes both messages. The freeze
// supervision pushes internal requests (no slot) and collects their internal
// responses with PopRspInternalMsgQueue.
//
// A slot is busy from the moment the receive thread takes it (before the accept)
// until its request's reply is written, or until an accept failure or an error
// reply; no path loses a slot.
//
// Locks: the slot lock and the two queue locks each guard only their structure and
// are leaves: no other lock is ever taken while one is held. The freeze supervision
// may hold its freeze-list lock while it calls in here.
//
// There is one Communication in the process (g_communication), never destroyed
// while the agent runs; its threads are never stopped by the agent.
#ifndef AGENT_COMMUNICATION_H_
#define AGENT_COMMUNICATION_H_

#include <fcgiapp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "corvbase/mp_thread.h"
#include "message/rest/message.h"

class CRequestMsg;

// Sizes and pauses of the intake.
constexpr int kListenBacklog = 100;
constexpr int kRequestSlotCount = 100;
constexpr uint32_t kNoSlotWaitMs = 2000;     // receive thread, when every slot is busy
constexpr uint32_t kAcceptRetryMs = 20;      // receive thread, after a failed accept
constexpr uint32_t kSendIdleWaitMs = 20;     // send thread, when there is nothing to write
constexpr uint32_t kIntakeThreadStack = 0x80000;

// The peer addresses the listening socket serves: the loopback addresses only.
// FastCGI's own filter is set to this list before the library starts.
constexpr const char kFcgiWebServerAddrs[] = "127.0.0.1,::1";

// One request slot.
struct FcgxReqHandler {
  FCGX_Request* pRequest;  // owned; bound to the listening socket
  int busy;                // 1 while the slot serves a request, 0 when free; under the slot lock
};

// A wake-up for a loop that waits for new work, with the loop's old pause as the
// bound: Snapshot before looking for work, WaitChange(snapshot, bound) when there
// was none. A Notify after the snapshot ends the wait at once. Its mutex is a leaf.
class CWorkSignal {
 public:
  uint64_t Snapshot();
  void Notify();
  void WaitChange(uint64_t seen, uint32_t maxMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  uint64_t m_generation = 0;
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
  // InitRequest, receive thread, send thread, Authentication::Init; on a failure the
  // socket is closed and the step's code returned (threads started keep running).
  int InitThread(int listenSock);
  // Creates the 100 free slots bound to the socket. 0 or ERR_FCGI_FAILED.
  int InitRequest(int listenSock);

  static uint32_t ReceiveThreadFunc(void* arg);
  static uint32_t SendThreadFunc(void* arg);

  // The FastCGI request of the first free slot, now marked busy; null when every
  // slot is busy.
  FCGX_Request* GetFcgxReq();
  // Frees the slot whose request this is; an unknown request changes nothing.
  void ReleaseRequest(FCGX_Request* request);
  // Free slots now (a slot waiting in accept is busy).
  int GetFreeFcgxReqCount();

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
  void ClearRequests();

  int GetStop() const { return m_stop.load(); }
  void SetStop(int stop) { m_stop.store(stop); }
  int GetRecvThreadState() const { return m_recvThreadState.load(); }
  void SetRecvThreadState(int state) { m_recvThreadState.store(state); }
  int GetSendThreadState() const { return m_sendThreadState.load(); }
  void SetSendThreadState(int state) { m_sendThreadState.store(state); }

  // Ends both threads and closes the listening socket: sets the stop flag, shuts
  // the socket down so that the accept returns, and waits for the threads. Not
  // called by the agent (its threads run until the process ends); for tests.
  void Stop();

 private:
  void ReceiveLoop();
  void SendLoop();
  // Everything after a successful accept: loopback check, header and credential
  // checks, body. The slot is handed on (queued) or freed on every path.
  void ServeAccepted(FCGX_Request* request);
  // Writes one popped client pair, frees its slot and deletes both messages.
  void DeliverResponse(const MsgPair& pair);
  // Finishes what a pair with a missing message leaves behind, so that no slot and
  // no message is lost: the response alone is still written, the request alone
  // gets an error reply.
  void DisposeBrokenPair(const MsgPair& pair);
  int PopRsp(MsgPair& pair, bool internal);

  std::vector<FcgxReqHandler> m_reqHandlers;  // the request slots, in creation order
  thread_lock_t m_reqHandlerLock;             // guards the slots
  std::vector<MsgPair> m_reqMsgQueue;         // request queue, arrival order
  thread_lock_t m_reqQueueLock;
  std::vector<MsgPair> m_rspMsgQueue;         // response queue, arrival order
  thread_lock_t m_rspQueueLock;
  thread_id_t m_recvThread;
  thread_id_t m_sendThread;
  std::atomic<int> m_stop;             // stop request read by both loops; never set by the agent
  std::atomic<int> m_recvThreadState;  // 1 while the receive thread runs, 2 after its loop ended
  std::atomic<int> m_sendThreadState;  // 1 while the send thread runs, 2 after its loop ended
  std::atomic<int> m_listenSock;       // -1 before Init and after Stop
  CWorkSignal m_slotSignal;            // a slot was freed
  CWorkSignal m_reqSignal;             // a request was queued
  CWorkSignal m_rspSignal;             // a response was queued
};

// 1 when the connected socket's peer is a loopback address (127.0.0.0/8, ::1, or
// an IPv4 loopback address mapped into IPv6) or a local socket; 0 otherwise.
int IsLoopbackPeer(int sockFd);

extern Communication g_communication;

#endif  // AGENT_COMMUNICATION_H_
