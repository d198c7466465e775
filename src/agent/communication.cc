#include "agent/communication.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "agent/agent_thread.h"
#include "agent/authentication.h"
#include "agent/ftexceptionhandle.h"
#include "agent/startup_gate.h"
#include "agent/test_settings.h"
#include "corvbase/config_parser.h"
#include "corvbase/listen_socket.h"
#include "corvbase/log_limit.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "include/corv_config_names.h"
#include "include/corv_general.h"
#include "include/corv_rest.h"
#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

Communication g_communication;

namespace {

constexpr int kHttpUnauthorized = 401;
constexpr int kHttpNotAcceptable = 406;
// The parameter libfcgi puts into every environment itself.
const char kFcgiRoleParam[] = "FCGI_ROLE=";

// The port of the configuration: decimal digits (blanks around them allowed) for a
// number from 1 to 65535; 0 for anything else.
int ParsePort(const std::string& text) {
  const std::string digits = CMpString::Trim(text);
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return (port >= 1 && port <= 65535) ? port : 0;
}

// Writing to a client that has gone must fail the write, not end the process.
void IgnoreSigpipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// true when the web server passed at least one parameter: the library's own role
// entry alone is no environment.
bool HasServerEnvironment(char** envp) {
  if (envp == nullptr) return false;
  for (char** p = envp; *p != nullptr; ++p) {
    if (std::strncmp(*p, kFcgiRoleParam, sizeof(kFcgiRoleParam) - 1) != 0) return true;
  }
  return false;
}

#ifdef CORV_TEST_SETTINGS
// The end-to-end tests of floods shorten the interval of the limit on peers' log
// lines (CORV_TEST_LOG_LIMIT_MS, 1 ms to an hour) and let the log rotate early
// (CORV_TEST_LOG_ROTATE_BYTES, from 4096), so that a flood shows within seconds
// what it would do to the log's history; a test whose flood must fall within one
// interval however slow the host's password checks lengthens it. Any other value
// changes nothing.
void ApplyTestLogSettings() {
  const unsigned long long limitMs = GetTestSetting("CORV_TEST_LOG_LIMIT_MS", 1, 3600000);
  if (limitMs != 0) {
    PeerLogLimiter().SetLimits(kPeerLogBurst, limitMs);
    COMMLOG(LOG_INFO, "Test build: peers' log lines are limited per %llu ms.", limitMs);
  }
  const unsigned long long rotateBytes = GetTestSetting("CORV_TEST_LOG_ROTATE_BYTES", 4096, 10ULL * 1024 * 1024);
  if (rotateBytes != 0) {
    CLogger::GetInstance().SetRotation(static_cast<long long>(rotateBytes), 5);
    COMMLOG(LOG_INFO, "Test build: the log rotates at %llu bytes.", rotateBytes);
  }
}
#endif

// Wipes a secret when the scope ends, whichever way it ends.
struct SecretWiper {
  std::string& secret;
  ~SecretWiper() { ClearString(secret); }
};

}  // namespace

int IsLoopbackPeer(int sockFd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getpeername(sockFd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
  return IsLoopbackAddress(reinterpret_cast<struct sockaddr*>(&ss), len);
}

// ---------------------------------------------------------------------------
// Life cycle

Communication::Communication()
    : m_stop(0),
      m_recvThreadState(0),
      m_sendThreadState(0),
      m_listenSock(-1),
      m_wakeFd(-1),
      m_requestTimeLimitMs(kRequestTimeLimitMs) {
  std::memset(&m_recvThread, 0, sizeof(m_recvThread));
  std::memset(&m_sendThread, 0, sizeof(m_sendThread));
}

Communication::~Communication() {
  try {
    ClearRequests();
  } catch (...) {
    COMMLOG(LOG_ERROR, "Communication destructor have exception.");
  }
  int sock = m_listenSock.exchange(-1);
  if (sock >= 0) ::close(sock);
  int wake = m_wakeFd.exchange(-1);
  if (wake >= 0) ::close(wake);
}

int Communication::Init() {
  LOGGUARD();
#ifdef CORV_TEST_SETTINGS
  ApplyTestLogSettings();
  // The end-to-end test of held connections gives a peer minutes to deliver its
  // request (CORV_TEST_REQUEST_TIME_LIMIT_MS, 1 s to an hour), so that the requests
  // answered meanwhile are answered while every held one is still held, however
  // busy the host; any other value changes nothing.
  const unsigned long long requestMs = GetTestSetting("CORV_TEST_REQUEST_TIME_LIMIT_MS", 1000, 3600000);
  if (requestMs != 0) {
    SetRequestTimeLimit(static_cast<uint32_t>(requestMs));
    COMMLOG(LOG_INFO, "Test build: a peer has %llu ms to deliver its request.", requestMs);
  }
#endif
  IgnoreSigpipe();
  int rc = FCGX_Init();
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "FCGX_Init error! iRet=%d.", rc);
    return ERR_FCGI_FAILED;
  }
  std::string portText;
  if (CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_PORT, portText) != 0) {
    COMMLOG(LOG_ERROR, "Get port number from xml config failed.");
    return ERR_INTERNAL;
  }
  const int port = ParsePort(portText);
  if (port == 0) {
    COMMLOG(LOG_ERROR, "Port \"%s\" in xml config is not a number from 1 to 65535.", portText.c_str());
    return ERR_INTERNAL;
  }
  // A listener of our own: the FastCGI library's ends the process when the port is
  // taken and makes a Unix socket file of a port it cannot read.
  const int sock = OpenTcpListenSocket(LOOPBACK_IPV4_ADDR, port, kListenBacklog);
  if (sock < 0) {
    COMMLOG(LOG_ERROR, "FCGX_OpenSocket failed! handler = %d\n.", sock);
    COMMLOG(LOG_ERROR, "Listen on localhost:%d failed: %s.", port, std::strerror(-sock));
    return ERR_FCGI_FAILED;
  }
  m_listenSock.store(sock);
  return InitThread(sock);
}

int Communication::InitThread(int listenSock) {
  int rc = 0;
  const char* failure = "Create wake-up event failed! iRet = %d\n.";
  if (m_wakeFd.load() < 0) {
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      rc = ERR_FCGI_FAILED;
    } else {
      m_wakeFd.store(wake);
    }
  }
  if (rc == 0) {
    rc = InitRequest(listenSock);
    failure = "Init request failed! iRet = %d\n.";
  }
  if (rc == 0) {
    rc = CMpThread::Create(&m_recvThread, &Communication::ReceiveThreadFunc, this, kAgentThreadStackSize);
    failure = "Create receive thread failed! iRet = %d\n.";
  }
  if (rc == 0) {
    rc = CMpThread::Create(&m_sendThread, &Communication::SendThreadFunc, this, kAgentThreadStackSize);
    failure = "Create send thread failed! iRet = %d\n.";
  }
  if (rc == 0) {
    rc = g_authentication.Init();
    failure = "Init authentication failed! iRet = %d\n.";
  }
  if (rc == 0) return 0;

  COMMLOG(LOG_ERROR, failure, rc);
  // No connection is taken from here on. A receive thread already started may still
  // poll the socket, so the descriptor is only given back once no thread can use it
  // any more (Stop, or the end of the process).
  ::shutdown(listenSock, SHUT_RDWR);
  if (m_recvThread.valid == 0 && m_sendThread.valid == 0) {
    int expected = listenSock;
    if (m_listenSock.compare_exchange_strong(expected, -1)) ::close(listenSock);
  }
  return rc;
}

int Communication::InitRequest(int listenSock) {
  LOGGUARD();
  CMutexLock lock(&m_reqHandlerLock);
  m_reqHandlers.assign(kRequestSlotCount, FcgxReqHandler{nullptr, 0, -1});
  for (FcgxReqHandler& slot : m_reqHandlers) {
    FCGX_Request* request = new (std::nothrow) FCGX_Request;
    if (request == nullptr) {
      COMMLOG(LOG_ERROR, "New %s failed", "FCGX_Request");
      COMMLOG(LOG_ERROR, "new FCGX_Request failed!");
      COMMLOG(LOG_ERROR, "Allocate request handler failed!");
      for (FcgxReqHandler& s : m_reqHandlers) {
        delete s.pRequest;
        s.pRequest = nullptr;
      }
      return ERR_FCGI_FAILED;
    }
    FCGX_InitRequest(request, listenSock, 0);
    slot.pRequest = request;
  }
  return 0;
}

void Communication::ClearRequests() {
  CMutexLock lock(&m_reqHandlerLock);
  for (FcgxReqHandler& slot : m_reqHandlers) {
    if (slot.clientFd >= 0) ::close(slot.clientFd);
    slot.clientFd = -1;
    if (slot.pRequest == nullptr) continue;
    const int fd = slot.pRequest->ipcFd;
    FCGX_Free(slot.pRequest, 0);  // streams and parameters of an unfinished request
    if (fd >= 0) ::close(fd);
    delete slot.pRequest;
    slot.pRequest = nullptr;
  }
}

void Communication::Stop() {
  m_stop.store(1);
  const int sock = m_listenSock.exchange(-1);
  WakeReceiver();
  m_slotSignal.Notify();
  m_reqQueue.Wake();
  m_rspQueue.Wake();
  if (m_recvThread.valid != 0) CMpThread::WaitForEnd(&m_recvThread);
  if (m_sendThread.valid != 0) CMpThread::WaitForEnd(&m_sendThread);
  if (sock >= 0) ::close(sock);
}

// ---------------------------------------------------------------------------
// Slots

FCGX_Request* Communication::GetFcgxReq() {
  CMutexLock lock(&m_reqHandlerLock);
  for (FcgxReqHandler& slot : m_reqHandlers) {
    if (slot.busy == 0 && slot.pRequest != nullptr) {
      slot.busy = 1;
      return slot.pRequest;
    }
  }
  COMMLOG(LOG_ERROR, "All Request handlers have been used");
  return nullptr;
}

void Communication::ReleaseRequest(FCGX_Request* request) {
  LOGGUARD();
  if (request == nullptr) return;
  bool freed = false;
  {
    CMutexLock lock(&m_reqHandlerLock);
    for (FcgxReqHandler& slot : m_reqHandlers) {
      if (slot.pRequest == request) {
        slot.busy = 0;
        freed = true;
        break;
      }
    }
  }
  if (freed) {
    m_slotSignal.Notify();
    WakeReceiver();
  }
}

void Communication::WakeReceiver() {
  const int wake = m_wakeFd.load();
  if (wake < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake, &one, sizeof(one));  // a full counter already wakes the poll
}

int Communication::GetFreeFcgxReqCount() {
  int count = 0;
  {
    CMutexLock lock(&m_reqHandlerLock);
    for (const FcgxReqHandler& slot : m_reqHandlers) {
      if (slot.busy == 0) ++count;
    }
  }
  COMMLOG(LOG_INFO, "Free Request handlers: %d.", count);
  return count;
}

// ---------------------------------------------------------------------------
// Receive thread

uint32_t Communication::ReceiveThreadFunc(void* arg) {
  LOGGUARD();
  static_cast<Communication*>(arg)->ReceiveLoop();
  return 0;
}

void Communication::ReceiveLoop() {
  m_recvThreadState.store(1);
  CFcgiPreReader reader(CFcgiPreReadLimits{kMaxIntakeConnections, m_requestTimeLimitMs.load(), kAcceptRetryMs,
                                           kMaxFcgiParamsBytes, static_cast<size_t>(kMaxBodyLength)});
  FCGX_Request* request = nullptr;  // the busy slot that waits for the next complete request
  while (m_stop.load() == 0) {
    PeerLogLimiter().WriteDue();
    reader.SetRequestTimeLimit(m_requestTimeLimitMs.load());
    if (request == nullptr) {
      const uint64_t seen = m_slotSignal.Snapshot();
      request = GetFcgxReq();
      if (request == nullptr) {
        COMMLOG(LOG_INFO, "Call GetFcgxReq failed!");
        WaitForSlot(reader, seen);
        continue;
      }
      // Written before the request is known, and for every request: limited like the
      // lines of requests without credentials, which a peer can send without end.
      PEERLOG("accept begins", LOG_INFO, "Begin accept fcgx");
    }
    CFcgiConnection conn;
    if (!reader.TakeComplete(conn)) {
      reader.Poll(m_listenSock.load(), true, m_wakeFd.load(), kIntakeIdlePollMs);
      continue;
    }
    PEERLOG("accept ends", LOG_INFO, "End accept fcgx");
    ServeAccepted(request, conn);
    request = nullptr;
  }
  if (request != nullptr) ReleaseRequest(request);
  m_recvThreadState.store(2);
}

void Communication::WaitForSlot(CFcgiPreReader& reader, uint64_t seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNoSlotWaitMs);
  while (m_stop.load() == 0 && m_slotSignal.Snapshot() == seen) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    // Connections already open keep being read; new ones wait in the listen backlog.
    reader.Poll(-1, false, m_wakeFd.load(), static_cast<int>(left));
  }
}

void Communication::ServeAccepted(FCGX_Request* request, CFcgiConnection& conn) {
  const int rc = FcgiReadFromCopy(request, conn.wire);
  if (rc != 0) {
    PEERLOG("request not handed over", LOG_ERROR, "FCGX accept failed! iRet = %d.", rc);
    PEERLOG("connection dropped, request not handed over", LOG_ERROR,
            "Dropped FastCGI connection from %s: its request could not be handed to FastCGI.", conn.peer.c_str());
    ReleaseRequest(request);
    return;  // conn closes the connection
  }
  {
    CMutexLock lock(&m_reqHandlerLock);
    for (FcgxReqHandler& slot : m_reqHandlers) {
      if (slot.pRequest == request) {
        slot.clientFd = conn.Release();
        break;
      }
    }
  }
  // Requests accepted while the agent still starts wait until start-up has
  // succeeded (the gate is open whenever no start-up runs).
  while (!AgentStartupGate().Wait(100)) {
  }
  try {
    CRequestMsg msg(request);
    if (CheckHeader(request, msg) != 0) return;
    if (CheckAuth(request, msg) != 0) return;
    HandleReceiveMsg(request);
  } catch (const std::exception& e) {
    COMMLOG(LOG_ERROR, "Handle request failed, exception %s.", e.what());
    ConnectClient(request);
    FCGX_Finish_r(request);
    ReleaseRequest(request);
  } catch (...) {
    COMMLOG(LOG_ERROR, "Handle request failed, unknown exception.");
    ConnectClient(request);
    FCGX_Finish_r(request);
    ReleaseRequest(request);
  }
}

void Communication::ConnectClient(FCGX_Request* request) {
  if (request == nullptr) return;
  int fd = -1;
  {
    CMutexLock lock(&m_reqHandlerLock);
    for (FcgxReqHandler& slot : m_reqHandlers) {
      if (slot.pRequest == request) {
        fd = slot.clientFd;
        slot.clientFd = -1;
        break;
      }
    }
  }
  if (fd < 0) return;
  const int rc = FcgiReplyTo(request, fd);
  if (rc != 0) COMMLOG(LOG_ERROR, "Connect the reply to its client failed: %s.", std::strerror(-rc));
}

int Communication::CheckHeader(FCGX_Request* request, CRequestMsg& msg) {
  if (!HasServerEnvironment(msg.m_httpRequest.GetEnv())) {
    PEERLOG("no FastCGI environment", LOG_ERROR, "Http head is null!");
    SendErrorRsp(request, kHttpUnauthorized, -1);
    return -1;
  }
  return 0;
}

int Communication::CheckAuth(FCGX_Request* request, CRequestMsg& msg) {
  const CHttpRequest& http = msg.m_httpRequest;
  const std::string user = http.GetHead(FCGI_PARAM_HTTP_X_AUTH_USER);
  std::string key = http.GetHead(FCGI_PARAM_HTTP_X_AUTH_KEY);
  SecretWiper wipeKey{key};
  const std::string clientIP = http.GetRemoteAddr();
  const std::string certDN = http.GetClientCertDN();
  const int rc = g_authentication.Auth(clientIP, user, key, certDN);
  if (rc != 0) {
    PEERLOG("authentication failed", LOG_ERROR, "Authenticate failed! IP = \"%s\", User name = \"%s\".",
            LogField(clientIP).c_str(), LogField(user).c_str());
    SendErrorRsp(request, kHttpUnauthorized, rc);
    return -1;
  }
  COMMLOG(LOG_DEBUG, "User \"%s\" from \"%s\" has been authenticated successfully!", LogField(user).c_str(),
          LogField(clientIP).c_str());
  return 0;
}

void Communication::HandleReceiveMsg(FCGX_Request* request) {
  std::unique_ptr<CRequestMsg> reqMsg(new (std::nothrow) CRequestMsg(request));
  if (!reqMsg) {
    COMMLOG(LOG_ERROR, "New %s failed", "CRequestMsg");
    COMMLOG(LOG_ERROR, "New CRequestMsg failed.");
    SendErrorRsp(request, kHttpNotAcceptable, -1);
    return;
  }
  std::unique_ptr<CResponseMsg> rspMsg(new (std::nothrow) CResponseMsg(request));
  if (!rspMsg) {
    reqMsg.reset();
    COMMLOG(LOG_ERROR, "New %s failed", "CResponseMsg");
    COMMLOG(LOG_ERROR, "New CResponseMsg failed.");
    SendErrorRsp(request, kHttpNotAcceptable, -1);
    return;
  }
  const int rc = reqMsg->Parse();
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Parse request failed! iRet = %d.", rc);
    SendErrorRsp(request, kHttpNotAcceptable, rc);
    return;
  }
  // The body has been read to its end: replies, from here on by workers and plug-ins
  // too, go to the client.
  ConnectClient(request);
  g_ftExceptionHandle.MonitorFreezeOper(reqMsg.get());
  MsgPair pair;
  pair.pReqMsg = reqMsg.get();
  pair.pRspMsg = rspMsg.get();
  PushReqMsgQueue(pair);
  // The queue owns the pair now.
  reqMsg.release();
  rspMsg.release();
}

void Communication::SendErrorRsp(FCGX_Request* request, int httpStatus, int errorCode) {
  ConnectClient(request);
  CResponseMsg rsp(request);
  rsp.m_httpStatus = httpStatus;
  rsp.m_errorCode = errorCode;
  (void)rsp.Send();
  ReleaseRequest(request);
}

// ---------------------------------------------------------------------------
// Send thread

uint32_t Communication::SendThreadFunc(void* arg) {
  LOGGUARD();
  static_cast<Communication*>(arg)->SendLoop();
  return 0;
}

void Communication::SendLoop() {
  m_sendThreadState.store(1);
  while (m_stop.load() == 0) {
    // Internal responses may stay queued: wait for the next push, not for a
    // queue that is not empty.
    const uint64_t seen = m_rspQueue.Snapshot();
    MsgPair pair;
    if (PopRspMsgQueue(pair) != 0) {
      m_rspQueue.WaitForPush(seen, kSendIdleWaitMs);
      continue;
    }
    DeliverResponse(pair);
  }
  m_sendThreadState.store(2);
}

void Communication::DeliverResponse(const MsgPair& pair) {
  if (pair.pReqMsg == nullptr || pair.pRspMsg == nullptr) {
    COMMLOG(LOG_INFO, "NULL pointer, rspMsg.pReqMsg = %d, rspMsg.pRspMsg = %d", pair.pReqMsg != nullptr ? 1 : 0,
            pair.pRspMsg != nullptr ? 1 : 0);
    DisposeBrokenPair(pair);
    return;
  }
  std::unique_ptr<CRequestMsg> reqMsg(pair.pReqMsg);
  std::unique_ptr<CResponseMsg> rspMsg(pair.pRspMsg);
  FCGX_Request* request = reqMsg->m_httpRequest.GetFcgxRequest();
  if (request == nullptr) request = rspMsg->m_httpResponse.GetFcgxRequest();
  try {
    g_ftExceptionHandle.UpdateFreezeOper(reqMsg.get(), rspMsg.get());
  } catch (const std::exception& e) {
    COMMLOG(LOG_ERROR, "Update freeze operation failed, exception %s.", e.what());
  } catch (...) {
    COMMLOG(LOG_ERROR, "Update freeze operation failed, unknown exception.");
  }
  try {
    (void)rspMsg->Send();
  } catch (const std::exception& e) {
    COMMLOG(LOG_ERROR, "Send response failed, exception %s.", e.what());
    rspMsg->m_httpResponse.Finish();
  } catch (...) {
    COMMLOG(LOG_ERROR, "Send response failed, unknown exception.");
    rspMsg->m_httpResponse.Finish();
  }
  ReleaseRequest(request);
}

void Communication::DisposeBrokenPair(const MsgPair& pair) {
  try {
    if (pair.pReqMsg != nullptr) {
      // A request without its response: the client still gets an answer.
      FCGX_Request* request = pair.pReqMsg->m_httpRequest.GetFcgxRequest();
      delete pair.pReqMsg;
      if (request != nullptr) SendErrorRsp(request, kHttpNotAcceptable, -1);
    } else if (pair.pRspMsg != nullptr) {
      // A response without its request: it is still written when it is a client's.
      std::unique_ptr<CResponseMsg> rspMsg(pair.pRspMsg);
      FCGX_Request* request = rspMsg->m_httpResponse.GetFcgxRequest();
      if (request != nullptr && rspMsg->m_internal == 0) {
        (void)rspMsg->Send();
        ReleaseRequest(request);
      }
    }
  } catch (...) {
    COMMLOG(LOG_ERROR, "Dispose of a broken queue pair failed.");
  }
}

// ---------------------------------------------------------------------------
// Queues

void Communication::PushReqMsgQueue(const MsgPair& pair) {
  LOGGUARD();
  (void)m_reqQueue.Push(pair);  // unbounded
  COMMLOG(LOG_DEBUG, "push message to request queue success!");
}

int Communication::PopReqMsgQueue(MsgPair& pair) {
  if (!m_reqQueue.Pop(pair)) return -1;
  LOGGUARD();
  COMMLOG(LOG_DEBUG, "pop message from request queue success");
  return 0;
}

void Communication::WaitReqMsgQueue(uint32_t maxMs) { m_reqQueue.WaitNotEmpty(maxMs); }

void Communication::PushRspMsgQueue(const MsgPair& pair) {
  LOGGUARD();
  (void)m_rspQueue.Push(pair);  // unbounded
  COMMLOG(LOG_DEBUG, "push message to response queue success");
}

int Communication::PopRspMsgQueue(MsgPair& pair) { return PopRsp(pair, false); }

int Communication::PopRspInternalMsgQueue(MsgPair& pair) { return PopRsp(pair, true); }

int Communication::PopRsp(MsgPair& pair, bool internal) {
  // A pair without its response is taken only from the front; it is nobody's
  // answer, and the pop reports nothing.
  MsgPair taken;
  const bool got = m_rspQueue.PopIf(taken, [internal](const MsgPair& p, size_t position) {
    return p.pRspMsg == nullptr ? position == 0 : (p.pRspMsg->m_internal != 0) == internal;
  });
  if (!got) return -1;
  if (taken.pRspMsg == nullptr) {
    COMMLOG(LOG_ERROR, "responseMsg is not CResponseMsg.");
    DisposeBrokenPair(taken);
    return -1;
  }
  LOGGUARD();
  pair = taken;
  COMMLOG(LOG_DEBUG, "pop message from request queue success");
  return 0;
}
