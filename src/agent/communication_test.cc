// The intake driven over real FastCGI connections: a Communication listening on a
// free loopback port of a scratch installation, a FastCGI client of our own playing
// nginx, and the test playing dispatcher and worker on the queues.
#include "agent/communication.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "agent/authentication.h"
#include "corvbase/log_limit.h"
#include "fcgi_client.h"
#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

const char kKey[] = "Intake-Key#31";
const char kLoopback[] = "127.0.0.1";

using corvtest::FcgiCall;
using corvtest::FcgiReply;
using corvtest::FcgiRequest;

// Waits up to limitMs for cond, polling.
template <typename Cond>
bool PollFor(Cond cond, int limitMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Plays dispatcher and worker: pops the request queue and answers by the service
// path, the way a plug-in fills a response.
//   /test/echo     the body as the reply data
//   /test/error    error code and status from the query ("code", "status")
//   /test/attach   an attachment reply whose data is the body; "code" as above
//   /test/broken   a pair whose response has gone missing
//   /test/orphan   a pair whose request has gone missing
// Anything else gets ERR_PLUGIN_NOT_FOUND. Internal requests get the data {"state":1}.
class TestWorker {
 public:
  explicit TestWorker(Communication* comm) : m_comm(comm), m_thread([this] { Run(); }) {}
  ~TestWorker() {
    m_stop = true;
    m_thread.join();
  }
  void Pause(bool paused) { m_paused = paused; }

 private:
  void Run() {
    while (!m_stop) {
      if (m_paused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      m_comm->WaitReqMsgQueue(20);
      MsgPair pair;
      while (!m_paused && !m_stop && m_comm->PopReqMsgQueue(pair) == 0) Answer(pair);
    }
  }

  static std::string Query(CRequestMsg* req, const char* name) {
    auto it = req->m_requestURL.m_queryParams.find(name);
    return it == req->m_requestURL.m_queryParams.end() ? std::string() : it->second;
  }

  void Answer(MsgPair pair) {
    CRequestMsg* req = pair.pReqMsg;
    CResponseMsg* rsp = pair.pRspMsg;
    const std::string path = req->m_requestURL.m_procURL;
    if (rsp->m_internal != 0) {
      rsp->m_msgJsonData["state"] = 1;
    } else if (path == "/test/echo") {
      rsp->m_msgJsonData = req->GetMsgBody().GetJsonValueRef();
    } else if (path == "/test/error" || path == "/test/attach") {
      if (path == "/test/attach") {
        rsp->m_httpType = HTTP_TYPE_ATTACHMENT;
        rsp->m_msgJsonData = req->GetMsgBody().GetJsonValueRef();
      }
      if (!Query(req, "code").empty()) rsp->m_errorCode = std::strtoll(Query(req, "code").c_str(), nullptr, 10);
      if (!Query(req, "status").empty()) rsp->m_httpStatus = std::atoi(Query(req, "status").c_str());
    } else if (path == "/test/broken") {
      delete rsp;
      pair.pRspMsg = nullptr;
    } else if (path == "/test/orphan") {
      rsp->m_msgJsonData["orphan"] = true;
      delete req;
      pair.pReqMsg = nullptr;
    } else {
      rsp->m_errorCode = ERR_PLUGIN_NOT_FOUND;
    }
    m_comm->PushRspMsgQueue(pair);
  }

  Communication* m_comm;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_paused{false};
  std::thread m_thread;
};

class IntakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These tests look for single log lines of peers; how many of them are written
    // is the limiter's matter (log_limit_test, and e2e_intake against the agent).
    PeerLogLimiter().SetLimits(1u << 30, kPeerLogIntervalMs);
    s_root = new agenttest::AgentRoot();
    s_keys = agenttest::UserKeys(kKey);
    // Another process may take the free port first: try a few.
    int rc = -1;
    for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
      delete s_comm;
      s_port = agenttest::FreeLoopbackPort();
      s_keys["port"] = std::to_string(s_port);
      s_root->WriteSystem(s_keys);
      s_comm = new Communication();
      rc = s_comm->Init();
    }
    ASSERT_EQ(0, rc);
    s_worker = new TestWorker(s_comm);
  }

  static void TearDownTestSuite() {
    delete s_worker;
    if (s_comm == nullptr) return;
    s_comm->Stop();
    MsgPair pair;
    while (s_comm->PopReqMsgQueue(pair) == 0 || s_comm->PopRspMsgQueue(pair) == 0 ||
           s_comm->PopRspInternalMsgQueue(pair) == 0) {
      delete pair.pReqMsg;
      delete pair.pRspMsg;
    }
    delete s_comm;
    delete s_root;
    PeerLogLimiter().SetLimits(kPeerLogBurst, kPeerLogIntervalMs);
    s_worker = nullptr;
    s_comm = nullptr;
    s_root = nullptr;
  }

  // The parameters nginx passes for an authenticated request.
  static std::vector<std::pair<std::string, std::string>> Params(const std::string& uri, const std::string& ip,
                                                                 const std::string& body,
                                                                 const std::string& key = kKey) {
    return {{"REQUEST_METHOD", "PUT"},      {"REQUEST_URI", uri},
            {"REMOTE_ADDR", ip},            {"CONTENT_TYPE", "application/json"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"HTTP_X_AUTH_USER", "admin"},  {"HTTP_X_AUTH_KEY", key}};
  }

  static FcgiReply Call(const FcgiRequest& request) { return FcgiCall(kLoopback, s_port, request); }

  static FcgiReply Good(const std::string& uri, const std::string& body, const std::string& ip = "10.20.0.1") {
    FcgiRequest request;
    request.params = Params(uri, ip, body);
    request.body = body;
    return Call(request);
  }

  // Every slot is free again but the one the receive thread waits in accept with.
  static bool SlotsSettle() {
    return PollFor([] { return s_comm->GetFreeFcgxReqCount() == kRequestSlotCount - 1; });
  }

  // Waits until one line of the agent's log holds every part.
  static bool LogShows(const std::vector<std::string>& parts);

  static agenttest::AgentRoot* s_root;
  static std::map<std::string, std::string> s_keys;
  static int s_port;
  static Communication* s_comm;
  static TestWorker* s_worker;
};

agenttest::AgentRoot* IntakeTest::s_root = nullptr;
std::map<std::string, std::string> IntakeTest::s_keys;
int IntakeTest::s_port = 0;
Communication* IntakeTest::s_comm = nullptr;
TestWorker* IntakeTest::s_worker = nullptr;

bool HasLine(const std::string& text, const std::vector<std::string>& parts);

bool IntakeTest::LogShows(const std::vector<std::string>& parts) {
  return PollFor([&] { return HasLine(s_root->LogText(), parts); }, 10000);
}

Json::Value ParseBody(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

std::vector<std::string> HeadNames(const FcgiReply& reply) {
  std::vector<std::string> names;
  for (const auto& h : reply.heads) names.push_back(h.first);
  return names;
}

std::string Nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

// ---------------------------------------------------------------------------
// Replies by request, in one table.

enum class Shape {
  kAuthenticated,  // the parameters of Params()
  kNoParams,       // no parameter at all
  kNoAuthHeads,    // Params() without the two authentication heads
  kWrongUser,
  kWrongKey,
  kLength,         // Params() with CONTENT_LENGTH replaced by `length`
  kAddress,        // Params() with REMOTE_ADDR replaced by `body`, and no body
};

struct IntakeCase {
  const char* name;
  Shape shape;
  const char* uri;
  std::string body;
  int length;  // for kLength
  int status;
  const char* errorCode;  // the error body's "errorCode"; nullptr: the reply is `reply`
  const char* reply;      // exact body when errorCode is nullptr
};

void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

class IntakeTableTest : public IntakeTest, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(IntakeTableTest, Reply) {
  const IntakeCase& c = GetParam();
  const std::string ip = std::string("10.30.0.") + std::to_string(std::hash<std::string>()(c.name) % 250);
  FcgiRequest request;
  request.body = c.body;
  request.params = Params(c.uri, ip, c.body);
  switch (c.shape) {
    case Shape::kNoParams:
      request.params.clear();
      break;
    case Shape::kNoAuthHeads:
      request.params.resize(request.params.size() - 2);
      break;
    case Shape::kWrongUser:
      request.params[5].second = "root";
      break;
    case Shape::kWrongKey:
      request.params[6].second = "Intake-Key#32";
      break;
    case Shape::kLength:
      request.params[4].second = std::to_string(c.length);
      break;
    case Shape::kAddress:
      request.body.clear();
      request.params = Params(c.uri, c.body, "");
      break;
    case Shape::kAuthenticated:
      break;
  }
  const FcgiReply reply = Call(request);
  ASSERT_TRUE(reply.ended) << "no complete reply";
  EXPECT_EQ(c.status, reply.Status());
  EXPECT_EQ(std::to_string(reply.body.size()), reply.Head("CONTENT_LENGTH"));
  EXPECT_EQ((std::vector<std::string>{"CONTENT_LENGTH", "Cache-Control", "Content-Encoding", "Content-Type", "Status"}),
            HeadNames(reply));
  EXPECT_EQ("no-cache", reply.Head("Cache-Control"));
  EXPECT_EQ("application/json; charset=utf-8", reply.Head("Content-Type"));
  if (c.errorCode != nullptr) {
    const Json::Value body = ParseBody(reply.body);
    EXPECT_EQ(c.errorCode, body["errorCode"].asString()) << reply.body;
    EXPECT_TRUE(body.isMember("errorMessage") && body["errorMessage"].isNull()) << reply.body;
  } else {
    EXPECT_EQ(c.reply, reply.body);
  }
  g_authentication.Unlock(ip);
}

const char kAuthFailed[] = "1073948972";  // ERR_AUTH_FAILED

std::string Padded(size_t n) { return "[" + std::string(n - 2, ' ') + "]"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeTableTest,
    ::testing::Values(
        IntakeCase{"NoFastCgiEnvironment", Shape::kNoParams, "/agent/test/echo", "", 0, 401, "-1", nullptr},
        IntakeCase{"NoAuthenticationHeads", Shape::kNoAuthHeads, "/agent/test/echo", "", 0, 401, kAuthFailed, nullptr},
        IntakeCase{"WrongUser", Shape::kWrongUser, "/agent/test/echo", "", 0, 401, kAuthFailed, nullptr},
        IntakeCase{"WrongKey", Shape::kWrongKey, "/agent/test/echo", "", 0, 401, kAuthFailed, nullptr},
        // The right user and key from what is no client address.
        IntakeCase{"AddressOversized", Shape::kAddress, "/agent/test/echo", std::string(60000, 'a'), 0, 401,
                   kAuthFailed, nullptr},
        IntakeCase{"AddressWithPort", Shape::kAddress, "/agent/test/echo", "10.30.1.1:443", 0, 401, kAuthFailed,
                   nullptr},
        IntakeCase{"AddressAbsent", Shape::kAddress, "/agent/test/echo", "Unknown", 0, 401, kAuthFailed, nullptr},
        IntakeCase{"AddressIPv6", Shape::kAddress, "/agent/test/echo", "2001:DB8::30:1", 0, 200, nullptr, "null\n"},
        IntakeCase{"BadJson", Shape::kAuthenticated, "/agent/test/echo", "{\"a\":", 0, 406, "-1", nullptr},
        IntakeCase{"BareJsonString", Shape::kAuthenticated, "/agent/test/echo", "\"text\"", 0, 406, "-1", nullptr},
        IntakeCase{"BodyTrailingText", Shape::kAuthenticated, "/agent/test/echo", "{\"a\":1}&nope", 0, 406, "-1",
                   nullptr},
        IntakeCase{"BodyOverLimit", Shape::kAuthenticated, "/agent/test/echo", Padded(204801), 0, 406, "-1", nullptr},
        IntakeCase{"BodyShorterThanLength", Shape::kLength, "/agent/test/echo", "{}", 3, 406, "-1", nullptr},
        IntakeCase{"BodyLongerThanLength", Shape::kLength, "/agent/test/echo", "{\"a\":1}", 2, 406, "-1", nullptr},
        IntakeCase{"BodyNestedTooDeep", Shape::kAuthenticated, "/agent/test/echo", Nested(300), 0, 406, "-1", nullptr},
        IntakeCase{"GoodRequest", Shape::kAuthenticated, "/Agent/Test/Echo?x=1", "{\"name\":\"d\",\"n\":[1,2]}", 0,
                   200, nullptr, "{\"n\":[1,2],\"name\":\"d\"}\n"},
        IntakeCase{"BodyAtLimit", Shape::kAuthenticated, "/agent/test/echo", Padded(204800), 0, 200, nullptr, "[]\n"},
        IntakeCase{"NoBody", Shape::kAuthenticated, "/agent/test/echo", "", 0, 200, nullptr, "null\n"},
        IntakeCase{"PluginError", Shape::kAuthenticated, "/agent/test/error?code=1073948969", "", 0, 406,
                   "1073948969", nullptr},
        IntakeCase{"PluginErrorKeepsStatus", Shape::kAuthenticated, "/agent/test/error?code=-5&status=500", "", 0,
                   500, "-5", nullptr},
        IntakeCase{"NoServicePlugin", Shape::kAuthenticated, "/other/path", "", 0, 406, "1073948969", nullptr},
        IntakeCase{"PairMissingResponse", Shape::kAuthenticated, "/agent/test/broken", "", 0, 406, "-1", nullptr},
        IntakeCase{"PairMissingRequest", Shape::kAuthenticated, "/agent/test/orphan", "", 0, 200, nullptr,
                   "{\"orphan\":true}\n"}),
    [](const ::testing::TestParamInfo<IntakeCase>& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, ThreeFailuresLockOneAddressOnly) {
  const std::string locked = "10.40.0.1";
  const std::string other = "10.40.0.2";
  for (int i = 0; i < 3; ++i) {
    FcgiRequest request;
    request.params = Params("/agent/test/echo", locked, "", "wrong-key");
    const FcgiReply reply = Call(request);
    EXPECT_EQ(401, reply.Status());
    EXPECT_EQ(kAuthFailed, ParseBody(reply.body)["errorCode"].asString());
  }
  FcgiRequest right;
  right.params = Params("/agent/test/echo", locked, "");
  FcgiReply reply = Call(right);
  EXPECT_EQ(401, reply.Status());
  EXPECT_EQ("1073948966", ParseBody(reply.body)["errorCode"].asString());  // ERR_CLIENT_IP_LOCKED
  EXPECT_EQ(200, Good("/agent/test/echo", "{}", other).Status());
  g_authentication.Unlock(locked);
  EXPECT_EQ(200, Good("/agent/test/echo", "{}", locked).Status());
}

// ---------------------------------------------------------------------------
// Attachments

std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

std::string AttachmentBody(const std::string& name, const std::string& path) {
  Json::Value data;
  data["attachmentName"] = name;
  data["attachmentPath"] = path;
  return Json::writeString(Json::StreamWriterBuilder(), data);
}

TEST_F(IntakeTest, AttachmentArrivesByteIdentical) {
  struct {
    const char* name;
    size_t size;
    const char* fileName;
    const char* disposition;
  } cases[] = {
      {"Large", 200000, "data.bin", "attachment;filename=\"data.bin\""},
      {"Empty", 0, "empty.bin", "attachment;filename=\"empty.bin\""},
      {"ExactBlock", 32768, "block.bin", "attachment;filename=\"block.bin\""},
      {"NameWithLineBreakAndQuote", 10, "a\r\nX-Injected: 1\"b\\", "attachment;filename=\"aX-Injected: 1\\\"b\\\\\""},
  };
  for (const auto& c : cases) {
    const std::string content = RandomBytes(c.size);
    const std::string path = s_root->Path(std::string("tmp-") + c.name);
    corvtest::WriteText(path, content);
    const FcgiReply reply = Good("/agent/test/attach", AttachmentBody(c.fileName, path));
    ASSERT_TRUE(reply.ended) << c.name;
    EXPECT_EQ(200, reply.Status()) << c.name;
    EXPECT_EQ((std::vector<std::string>{"Cache-Control", "Content-Disposition", "Content-Length", "Content-type",
                                        "Pragma", "Status"}),
              HeadNames(reply))
        << c.name;
    EXPECT_EQ(c.disposition, reply.Head("Content-Disposition")) << c.name;
    EXPECT_EQ("application/octet-stream", reply.Head("Content-type")) << c.name;
    EXPECT_EQ(std::to_string(c.size), reply.Head("Content-Length")) << c.name;
    EXPECT_TRUE(reply.body == content) << c.name;
  }
}

TEST_F(IntakeTest, AttachmentThatCannotBeSentGetsFailedReply) {
  const std::string file = s_root->Path("tmp-present");
  corvtest::WriteText(file, "x");
  // A FIFO without a writer: opening it to read would hold the send thread.
  const std::string fifo = s_root->Path("tmp-fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct {
    const char* name;
    const char* uri;
    std::string body;
    const char* errorCode;
  } cases[] = {
      {"MissingFile", "/agent/test/attach", AttachmentBody("f", s_root->Path("no-such-file")), "0"},
      {"Directory", "/agent/test/attach", AttachmentBody("f", s_root->Path("log")), "0"},
      {"Fifo", "/agent/test/attach", AttachmentBody("f", fifo), "0"},
      {"NoMembers", "/agent/test/attach", "{}", "0"},
      {"PathNotText", "/agent/test/attach", "{\"attachmentName\":\"f\",\"attachmentPath\":5}", "0"},
      {"NameNotText", "/agent/test/attach", "{\"attachmentName\":[],\"attachmentPath\":\"" + file + "\"}", "0"},
      {"PluginError", "/agent/test/attach?code=1073948961", AttachmentBody("f", file), "1073948961"},
  };
  for (const auto& c : cases) {
    const FcgiReply reply = Good(c.uri, c.body);
    ASSERT_TRUE(reply.ended) << c.name;
    EXPECT_EQ(406, reply.Status()) << c.name;
    EXPECT_EQ((std::vector<std::string>{"Cache-Control", "Status"}), HeadNames(reply)) << c.name;
    const Json::Value body = ParseBody(reply.body);
    EXPECT_EQ(c.errorCode, body["errorCode"].asString()) << c.name;
    EXPECT_EQ(1u, body.size()) << c.name;
  }
}

TEST_F(IntakeTest, ClientLeavingDuringAttachmentLeavesAgentRunning) {
  const std::string path = s_root->Path("tmp-big");
  corvtest::WriteText(path, RandomBytes(4 * 1024 * 1024));
  FcgiRequest request;
  request.body = AttachmentBody("big.bin", path);
  request.params = Params("/agent/test/attach", "10.50.0.1", request.body);
  request.closeAfterReplyBytes = 65536;
  const FcgiReply partial = Call(request);
  EXPECT_FALSE(partial.ended);
  EXPECT_GE(partial.out.size(), 65536u);
  EXPECT_TRUE(SlotsSettle());
  EXPECT_EQ(200, Good("/agent/test/echo", "{}").Status());
}

TEST_F(IntakeTest, ClientThatReadsLateStillGetsTheWholeAttachment) {
  // Far more than the socket buffers hold: the agent must wait for the reader, not
  // give up on the first full buffer.
  const std::string path = s_root->Path("tmp-late");
  const std::string data = RandomBytes(4 * 1024 * 1024);
  corvtest::WriteText(path, data);
  FcgiRequest request;
  request.body = AttachmentBody("late.bin", path);
  request.params = Params("/agent/test/attach", "10.50.0.2", request.body);
  request.readAfterMs = 1500;
  request.timeoutMs = 60000;
  const FcgiReply reply = Call(request);
  ASSERT_TRUE(reply.ended);
  EXPECT_EQ(200, reply.Status());
  EXPECT_TRUE(reply.body == data) << "got " << reply.body.size() << " of " << data.size() << " bytes";
}

TEST_F(IntakeTest, ClientThatStopsReadingReleasesTheRepliesOfOthers) {
  // A reader that never reads what it asked for: once the socket buffers are full
  // the write to it fails within its bound, and the replies of others go out again.
  const std::string path = s_root->Path("tmp-stalled");
  corvtest::WriteText(path, RandomBytes(16 * 1024 * 1024));
  FcgiRequest stalled;
  stalled.body = AttachmentBody("stalled.bin", path);
  stalled.params = Params("/agent/test/attach", "10.50.0.3", stalled.body);
  stalled.readAfterMs = 10 * kReplyWriteTimeoutMs;  // never, within its own time-out
  stalled.timeoutMs = 10 * kReplyWriteTimeoutMs;
  std::atomic<bool> leave{false};
  stalled.giveUp = &leave;
  FcgiReply stalledReply;
  std::thread reader([&] { stalledReply = Call(stalled); });
  // A request whose reply waits behind the stalled one on the single writer.
  ::usleep(300 * 1000);
  FcgiRequest good;
  good.body = "{}";
  good.params = Params("/agent/test/echo", "10.50.0.4", good.body);
  // The writer is held for up to about twice the bound (a part of a buffer, then the
  // rest), and far less than the stalled client would hold it without the bound.
  good.timeoutMs = 5 * kReplyWriteTimeoutMs;
  const FcgiReply reply = Call(good);
  leave = true;
  reader.join();
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(200, reply.Status());
  EXPECT_FALSE(stalledReply.ended);
  EXPECT_TRUE(SlotsSettle());
}

// ---------------------------------------------------------------------------
// Slots

TEST_F(IntakeTest, EverySlotFreeAfterMixedGoodBadAndAbandonedRequests) {
  const std::string path = s_root->Path("tmp-small");
  corvtest::WriteText(path, RandomBytes(100000));
  const std::string lockedIP = "10.60.9.9";
  for (int i = 0; i < 3; ++i) g_authentication.Lock(lockedIP);
  constexpr int kClients = 8;
  constexpr int kEach = 30;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int kind = (t + i) % 8;
        const std::string ip = "10.60." + std::to_string(t) + "." + std::to_string(i % 5);
        FcgiRequest r;
        r.body = "{\"i\":" + std::to_string(i) + "}";
        r.params = Params("/agent/test/echo", ip, r.body);
        // The intake checks the good ones' passwords one after another: on a loaded
        // host a request may wait long behind them, and must still get its answer.
        r.timeoutMs = 120000;
        switch (kind) {
          case 0:  // good
            break;
          case 1:  // no environment
            r.params.clear();
            break;
          case 2:  // from a locked address
            r.params[2].second = lockedIP;
            break;
          case 3:  // not JSON
            r.body = "{{{{";
            r.params[4].second = "4";
            break;
          case 4:  // gone in the middle of the parameters
            r.endParams = false;
            r.closeAfterSend = true;
            break;
          case 5:  // gone in the middle of the body
            r.body = "{\"i\":";
            r.params[4].second = "100";
            r.endStdin = false;
            r.closeAfterSend = true;
            break;
          case 6:  // gone before the reply
            r.closeAfterSend = true;
            break;
          case 7:  // gone after the first byte of an attachment
            r.body = AttachmentBody("s.bin", path);
            r.params = Params("/agent/test/attach", ip, r.body);
            r.closeAfterReplyBytes = 1;
            break;
        }
        if (Call(r).ended) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(kClients * kEach * 4 / 8, answered.load());  // the four kinds that wait for their reply
  EXPECT_TRUE(SlotsSettle());
  EXPECT_EQ(200, Good("/agent/test/echo", "{}").Status());
}

// Waits until count() reaches want, or until it has not changed for a minute: the pace
// of what it counts is the host's, which the machine's load sets, so only a count that
// stands still says that something is stuck. Returns the last count.
template <typename Count>
int WaitForCount(Count count, int want) {
  int last = count();
  auto stalled = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (last != want && std::chrono::steady_clock::now() < stalled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = count();
    if (now != last) stalled = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    last = now;
  }
  return last;
}

TEST_F(IntakeTest, AllSlotsBusyHoldsTheNextRequestUntilOneIsFree) {
  s_worker->Pause(true);
  constexpr int kRequests = kRequestSlotCount + 1;
  std::atomic<int> ok{0};
  // The clients wait as long as the requests make progress, and leave once they stop.
  std::atomic<bool> leave{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&ok, &leave] {
      FcgiRequest request;
      request.body = "{}";
      request.params = Params("/agent/test/echo", "10.70.0.1", request.body);
      request.giveUp = &leave;
      request.timeoutMs = 3600000;
      if (Call(request).Status() == 200) ++ok;
    });
  }
  // Every slot holds a queued request; the last one waits in the listen backlog. The
  // slots fill one after another at the pace of the intake's password checks.
  EXPECT_EQ(0, WaitForCount([] { return s_comm->GetFreeFcgxReqCount(); }, 0));
  EXPECT_EQ(0, ok.load());
  s_worker->Pause(false);
  EXPECT_EQ(kRequests, WaitForCount([&ok] { return ok.load(); }, kRequests));
  leave = true;
  for (auto& c : clients) c.join();
  EXPECT_TRUE(SlotsSettle());
}

// ---------------------------------------------------------------------------
// Internal requests, peers, log

TEST_F(IntakeTest, InternalResponsesAreCollectedNotWritten) {
  MsgPair pair;
  pair.pReqMsg = new CRequestMsg();
  pair.pReqMsg->m_requestURL.SetProcURL("/db2/databases/freezestate");
  pair.pRspMsg = new CResponseMsg();
  s_comm->PushReqMsgQueue(pair);
  MsgPair back;
  ASSERT_TRUE(PollFor([&] { return s_comm->PopRspInternalMsgQueue(back) == 0; }));
  EXPECT_EQ(pair.pReqMsg, back.pReqMsg);
  EXPECT_EQ(1, back.pRspMsg->m_msgJsonData["state"].asInt());
  delete back.pReqMsg;
  delete back.pRspMsg;
  // An internal request holds no slot: only the one waiting in accept is busy, once
  // the send thread has finished with the previous test's requests.
  EXPECT_TRUE(SlotsSettle());
}

// A local IPv4 address that is not a loopback address, or "".
std::string NonLoopbackAddress() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (struct ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    const in_addr addr = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr, text, sizeof(text)) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(IntakeTest, ConnectionFromNonLoopbackAddressIsDropped) {
  const std::string local = NonLoopbackAddress();
  if (local.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  FcgiRequest request;
  request.body = "{}";
  request.params = Params("/agent/test/echo", "10.80.0.1", request.body);
  request.bindAddress = local;
  const FcgiReply reply = Call(request);
  ASSERT_TRUE(reply.connected) << "cannot connect from " << local;
  EXPECT_FALSE(reply.ended);
  EXPECT_TRUE(reply.out.empty());
  EXPECT_TRUE(SlotsSettle());
  EXPECT_EQ(200, Good("/agent/test/echo", "{}").Status());
}

TEST(LoopbackPeerTest, TellsLoopbackFromOtherPeers) {
  const std::string local = NonLoopbackAddress();
  struct {
    std::string from;
    int loopback;
  } cases[] = {{"127.0.0.1", 1}, {"127.3.4.5", 1}, {local, 0}};
  for (const auto& c : cases) {
    if (c.from.empty()) continue;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = agenttest::LoopbackAnyPort();
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(listener, 1));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len));
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, c.from.c_str(), &from.sin_addr);
    ASSERT_EQ(0, ::bind(client, reinterpret_cast<struct sockaddr*>(&from), sizeof(from))) << c.from;
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr))) << c.from;
    int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_EQ(c.loopback, IsLoopbackPeer(accepted)) << c.from;
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
  EXPECT_EQ(0, IsLoopbackPeer(-1));
}

TEST_F(IntakeTest, SecretsReachTheLogOnlyMasked) {
  const std::string body = "{\"user\":\"u\",\"password\":\"BodySecret-8812\"}";
  FcgiRequest request;
  request.body = body;
  request.params = Params("/agent/test/echo?pwd=QuerySecret-5521&x=1", "10.90.0.1", body);
  const FcgiReply reply = Call(request);
  ASSERT_EQ(200, reply.Status());
  EXPECT_NE(std::string::npos, reply.body.find("BodySecret-8812"));  // the reply itself is the plug-in's
  const std::string log = s_root->LogText();
  EXPECT_NE(std::string::npos, log.find("[Message Body Content]"));
  EXPECT_NE(std::string::npos, log.find("Write query param"));
  EXPECT_EQ(std::string::npos, log.find("BodySecret-8812"));
  EXPECT_EQ(std::string::npos, log.find("QuerySecret-5521"));
  EXPECT_EQ(std::string::npos, log.find(kKey));
}

// ---------------------------------------------------------------------------
// Connections the intake does not wait for, and streams it does not serve

// The client end's own address, as the agent names the peer in its log.
std::string PeerName(int fd) {
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the agent closes the connection or limitMs pass. true when it closed
// (or reset) the connection; whatever it sent before is added to `got`.
bool ClosedByAgent(int fd, int limitMs, std::string* got = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
    if (got != nullptr) got->append(buf, static_cast<size_t>(n));
  }
}

// The agent has neither written to nor closed the connection.
bool StillOpen(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

// true when one line of the text holds every part.
bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
    start = end + 1;
  }
  return false;
}

// Opens a connection to the agent and sends the bytes; the descriptor, or -1.
int OpenAndSend(int port, const std::string& bytes) {
  const int fd = corvtest::FcgiOpen(kLoopback, port);
  if (fd >= 0 && !bytes.empty() && !SendAll(fd, bytes)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The four bytes of a pair length of 31 bits.
std::string FourByteLength(uint32_t n) {
  return {static_cast<char>(((n >> 24) & 0x7f) | 0x80), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

TEST_F(IntakeTest, StreamsTheAgentDoesNotServeAreDroppedAndServiceGoesOn) {
  // The 32 bytes that used to end the process: BEGIN_REQUEST, then a PARAMS record
  // whose one pair declares name and value lengths of 0x40000000.
  const std::string overflowing(
      "\x01\x01\x00\x01\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x01\x04\x00\x01\x00\x08\x00\x00\xc0\x00\x00\x00\xc0\x00\x00\x00",
      32);
  const std::string begin = corvtest::FcgiBegin();
  FcgiRequest longParams;
  longParams.params = Params("/agent/test/echo", "10.95.0.1", "");
  longParams.params.emplace_back("HTTP_X_LONG", std::string(70000, 'v'));
  const struct {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"PairLengthsOverflow", overflowing, "a parameter declares 1073741824 name and 1073741824 value bytes"},
      {"PairLengthsLargest",
       begin + corvtest::FcgiRecord(4, 1, FourByteLength(0x7FFFFFFE) + FourByteLength(0x7FFFFFFE)),
       "a parameter declares 2147483646 name and 2147483646 value bytes"},
      {"ParameterBlockTooLong", corvtest::FcgiEncode(longParams),
       "a parameter declares 11 name and 70000 value bytes, more than the parameter block may hold"},
      {"ManagementRecord", begin + corvtest::FcgiRecord(9, 0, corvtest::FcgiNameValue("FCGI_MAX_CONNS", "")),
       "GET_VALUES record where PARAMS was expected"},
      {"SecondRequestOnConnection", begin + corvtest::FcgiBegin(1, 2), "BEGIN_REQUEST record where PARAMS"},
      {"FilterRole", corvtest::FcgiBegin(3), "role 3 is not served"},
      {"NotFastCgi", "GET /agent/test/echo HTTP/1.1\r\nHost: x\r\n\r\n", "FastCGI version 71 is not served"},
  };
  for (const auto& c : cases) {
    const int fd = OpenAndSend(s_port, c.bytes);
    ASSERT_GE(fd, 0) << c.name;
    const std::string peer = PeerName(fd);
    std::string got;
    EXPECT_TRUE(ClosedByAgent(fd, 10000, &got)) << c.name;
    EXPECT_EQ("", got) << c.name;
    ::close(fd);
    EXPECT_TRUE(LogShows({"Dropped FastCGI connection from " + peer + ": ", c.logged})) << c.name;
    EXPECT_EQ(200, Good("/agent/test/echo", "{}").Status()) << c.name;
  }
  EXPECT_TRUE(SlotsSettle());
}

TEST_F(IntakeTest, ConnectionIsClosedAfterItsAnswerEvenWhenAskedToKeepIt) {
  const struct {
    const char* name;
    const char* key;
    int status;
  } cases[] = {{"Answered", kKey, 200}, {"Refused", "wrong-key", 401}};
  for (const auto& c : cases) {
    FcgiRequest request;
    request.body = "{}";
    request.params = Params("/agent/test/echo", "10.96.0.1", request.body, c.key);
    request.keepConn = true;
    request.waitForClose = true;
    request.timeoutMs = 10000;
    const FcgiReply reply = Call(request);
    EXPECT_TRUE(reply.ended) << c.name;
    EXPECT_EQ(c.status, reply.Status()) << c.name;
    EXPECT_TRUE(reply.peerClosed) << c.name;
    EXPECT_FALSE(reply.timedOut) << c.name;
  }
  g_authentication.Unlock("10.96.0.1");
  EXPECT_TRUE(SlotsSettle());
}

// Parts of a good request that leave it unfinished, as a peer that stops sending would.
struct Unfinished {
  const char* name;
  std::string bytes;
};

std::vector<Unfinished> UnfinishedParts(const FcgiRequest& good) {
  const std::string wire = corvtest::FcgiEncode(good);
  FcgiRequest paramsOnly = good;
  paramsOnly.body.clear();
  paramsOnly.endStdin = false;
  return {
      {"Idle", ""},
      {"InsideHeader", wire.substr(0, 11)},
      {"InsideParameters", wire.substr(0, 16 + 8 + 20)},
      {"ParametersWithoutBody", corvtest::FcgiEncode(paramsOnly)},
      {"BodyWithoutEnd", wire.substr(0, wire.size() - 8)},
  };
}

TEST_F(IntakeTest, HeldConnectionsDoNotHoldOtherRequests) {
  // Held connections are given ten minutes, far more than the good requests take
  // however busy the host: every good request is answered while they are all still
  // held, none dropped to let it through. An intake that waited for them would answer
  // only once they were dropped, after the good request's own time-out.
  s_comm->SetRequestTimeLimit(600000);
  FcgiRequest good;
  good.body = "{\"held\":1}";
  good.params = Params("/agent/test/echo", "10.97.0.1", good.body);
  std::vector<int> held;
  for (const Unfinished& u : UnfinishedParts(good)) {
    held.push_back(OpenAndSend(s_port, u.bytes));
    ASSERT_GE(held.back(), 0) << u.name;
  }
  // 200 connections opened at once and held.
  for (int i = 0; i < 200; ++i) {
    held.push_back(OpenAndSend(s_port, ""));
    ASSERT_GE(held.back(), 0) << i;
  }
  for (int i = 0; i < 10; ++i) {
    FcgiRequest request = good;
    request.timeoutMs = 120000;
    const FcgiReply reply = Call(request);
    EXPECT_EQ(200, reply.Status()) << i;
    EXPECT_EQ("{\"held\":1}\n", reply.body) << i;
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(StillOpen(held[i])) << i;
    ::close(held[i]);
  }
  s_comm->SetRequestTimeLimit(kRequestTimeLimitMs);
  EXPECT_TRUE(SlotsSettle());
}

TEST_F(IntakeTest, PeersThatDoNotDeliverTheirRequestInTimeAreDropped) {
  s_comm->SetRequestTimeLimit(300);
  FcgiRequest good;
  good.body = "{\"late\":1}";
  good.params = Params("/agent/test/echo", "10.98.0.1", good.body);
  const std::string wire = corvtest::FcgiEncode(good);
  for (const Unfinished& u : UnfinishedParts(good)) {
    const int fd = OpenAndSend(s_port, u.bytes);
    ASSERT_GE(fd, 0) << u.name;
    const std::string peer = PeerName(fd);
    std::string got;
    EXPECT_TRUE(ClosedByAgent(fd, 20000, &got)) << u.name;
    EXPECT_EQ("", got) << u.name;
    ::close(fd);
    EXPECT_TRUE(LogShows({"Dropped FastCGI connection from " + peer + ": no complete request within 300 ms, " +
                          std::to_string(u.bytes.size()) + " bytes received."}))
        << u.name;
  }
  // The limit holds for a peer that keeps sending, one byte at a time, too.
  const int fd = corvtest::FcgiOpen(kLoopback, s_port);
  ASSERT_GE(fd, 0);
  const std::string peer = PeerName(fd);
  bool closed = false;
  for (size_t i = 0; i < wire.size() - 8 && !closed; ++i) {
    closed = !SendAll(fd, wire.substr(i, 1)) || ClosedByAgent(fd, 50);
  }
  EXPECT_TRUE(closed || ClosedByAgent(fd, 20000));
  ::close(fd);
  EXPECT_TRUE(LogShows({"Dropped FastCGI connection from " + peer + ": no complete request within 300 ms"}));
  s_comm->SetRequestTimeLimit(kRequestTimeLimitMs);
  EXPECT_TRUE(SlotsSettle());
  EXPECT_EQ(200, Good("/agent/test/echo", "{}").Status());
}

TEST_F(IntakeTest, PeersThatLeaveEarlyAreLoggedForWhatTheyDid) {
  FcgiRequest good;
  good.body = "{\"gone\":1}";
  good.params = Params("/agent/test/echo", "10.99.0.1", good.body);
  const std::string wire = corvtest::FcgiEncode(good);
  const struct {
    const char* name;
    std::string bytes;
    bool reset;          // leave with a reset instead of a close
    const char* logged;  // nullptr: the request is served (the reply finds no one)
  } cases[] = {
      {"ClosedAtOnce", "", false, " closed without sending a request."},
      {"ResetAtOnce", "", true, " failed without sending a request: Connection reset by peer."},
      {"ClosedInsideRequest", wire.substr(0, 20), false,
       " closed before its request was complete, 20 bytes received."},
      {"WholeRequestThenReset", wire, true, nullptr},
  };
  for (const auto& c : cases) {
    const int fd = OpenAndSend(s_port, c.bytes);
    ASSERT_GE(fd, 0) << c.name;
    const std::string peer = PeerName(fd);
    if (c.reset) {
      struct linger now = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    }
    ::close(fd);
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogShows({"FastCGI connection from " + peer + c.logged})) << c.name;
    }
    EXPECT_EQ(200, Good("/agent/test/echo", "{}").Status()) << c.name;
  }
  EXPECT_TRUE(SlotsSettle());
  EXPECT_EQ(std::string::npos, s_root->LogText().find("from unknown"));
}

TEST_F(IntakeTest, WhenEveryConnectionPlaceIsHeldTheLongestReadingMakesRoom) {
  std::vector<int> held;
  for (size_t i = 0; i < kMaxIntakeConnections; ++i) {
    held.push_back(OpenAndSend(s_port, ""));
    ASSERT_GE(held.back(), 0) << i;
  }
  const std::string first = PeerName(held.front());
  FcgiRequest request;
  request.body = "{}";
  request.params = Params("/agent/test/echo", "10.94.0.1", request.body);
  request.timeoutMs = 5000;
  EXPECT_EQ(200, Call(request).Status());
  EXPECT_TRUE(ClosedByAgent(held.front(), 10000));
  EXPECT_TRUE(LogShows({"Dropped FastCGI connection from " + first + " to make room: "}));
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(SlotsSettle());
}

TEST_F(IntakeTest, LogLinesShowClientFieldsBoundedAndEscaped) {
  const std::string user = "evil\x1b[2J" + std::string(60000, 'u') + "\r\nFORGED ENTRY";
  const std::string badIP = "10.93.0.1\x1b[31m" + std::string(3000, 'a');
  // What is no address is refused before the lock-out looks at it.
  FcgiRequest noAddress;
  noAddress.params = Params("/agent/test/echo", badIP, "");
  noAddress.params[5].second = user;
  EXPECT_EQ(401, Call(noAddress).Status());
  for (int i = 0; i < 3; ++i) {  // the third failure locks the address and says so
    FcgiRequest request;
    request.params = Params("/agent/test/echo", "10.93.0.3", "", "wrong-key");
    request.params[5].second = user;
    EXPECT_EQ(401, Call(request).Status());
  }
  FcgiRequest noPrefix;
  noPrefix.params = Params("/x\x1b]0;" + std::string(5000, 'p'), "10.93.0.2", "");
  EXPECT_EQ(406, Call(noPrefix).Status());
  g_authentication.Unlock("10.93.0.3");

  const std::string log = s_root->LogText();
  EXPECT_TRUE(HasLine(log, {"Client IP address \"10.93.0.1\\x1b[31maaa", "...(3014 bytes)\" is not an IP address."}));
  EXPECT_TRUE(HasLine(log, {"Authenticate failed! IP = \"10.93.0.1\\x1b[31maaa", "...(3014 bytes)",
                            "User name = \"evil\\x1b[2Juuu", "...(60022 bytes)"}));
  EXPECT_TRUE(HasLine(log, {"Authenticate failed! IP = \"10.93.0.3\"", "User name = \"evil\\x1b[2Juuu",
                            "...(60022 bytes)"}));
  EXPECT_TRUE(HasLine(log, {"Failed trying times is over 3, 10.93.0.3 is locked."}));
  EXPECT_TRUE(HasLine(log, {"in url \"/x\\x1b]0;ppp", "...(5006 bytes)"}));
  EXPECT_EQ(std::string::npos, log.find('\x1b'));
  EXPECT_EQ(std::string::npos, log.find("FORGED ENTRY"));
  std::string::size_type start = 0;
  while (start < log.size()) {
    std::string::size_type end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find("uuuuuuuu") != std::string::npos || line.find("aaaaaaaa") != std::string::npos ||
        line.find("pppppppp") != std::string::npos) {
      EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
    }
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------
// Queues without connections

TEST(QueueTest, ClientAndInternalResponsesDoNotHoldEachOtherBack) {
  Communication comm;
  MsgPair internal{new CRequestMsg(), new CResponseMsg()};
  MsgPair client{new CRequestMsg(), new CResponseMsg(nullptr)};
  comm.PushRspMsgQueue(internal);
  comm.PushRspMsgQueue(client);
  MsgPair out;
  ASSERT_EQ(0, comm.PopRspMsgQueue(out));
  EXPECT_EQ(client.pRspMsg, out.pRspMsg);
  EXPECT_EQ(-1, comm.PopRspMsgQueue(out));
  ASSERT_EQ(0, comm.PopRspInternalMsgQueue(out));
  EXPECT_EQ(internal.pRspMsg, out.pRspMsg);
  EXPECT_EQ(-1, comm.PopRspInternalMsgQueue(out));
  for (MsgPair p : {internal, client}) {
    delete p.pReqMsg;
    delete p.pRspMsg;
  }
}

TEST(QueueTest, PairWithoutResponseAtFrontIsRemovedAlone) {
  Communication comm;
  MsgPair broken{new CRequestMsg(), nullptr};  // freed by the pop (leak checking shows it)
  MsgPair next{new CRequestMsg(), new CResponseMsg(nullptr)};
  comm.PushRspMsgQueue(broken);
  comm.PushRspMsgQueue(next);
  MsgPair out;
  EXPECT_EQ(-1, comm.PopRspInternalMsgQueue(out));
  ASSERT_EQ(0, comm.PopRspMsgQueue(out));
  EXPECT_EQ(next.pReqMsg, out.pReqMsg);
  delete out.pReqMsg;
  delete out.pRspMsg;
  EXPECT_EQ(-1, comm.PopRspMsgQueue(out));
}

TEST(QueueTest, RequestQueueIsFifoAcrossThreads) {
  Communication comm;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&comm] {
      for (int i = 0; i < kEach; ++i) comm.PushReqMsgQueue(MsgPair{new CRequestMsg(), new CResponseMsg()});
    });
  }
  int taken = 0;
  while (taken < 3 * kEach) {
    MsgPair out;
    if (comm.PopReqMsgQueue(out) == 0) {
      delete out.pReqMsg;
      delete out.pRspMsg;
      ++taken;
    } else {
      comm.WaitReqMsgQueue(20);
    }
  }
  for (auto& t : producers) t.join();
  MsgPair out;
  EXPECT_EQ(-1, comm.PopReqMsgQueue(out));
}

// ---------------------------------------------------------------------------
// Start-up failures

TEST(IntakeInitTest, StartUpFailures) {
  agenttest::AgentRoot root;
  const int busyPort = agenttest::FreeLoopbackPort();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(busyPort));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, ::listen(holder, 1));

  const std::string freePort = std::to_string(agenttest::FreeLoopbackPort());
  struct {
    const char* name;
    const char* port;  // nullptr: no port key
    bool withUser;
    int result;
  } cases[] = {
      {"PortMissing", nullptr, true, ERR_INTERNAL},
      {"PortZero", "0", true, ERR_INTERNAL},
      {"PortTooLarge", "65536", true, ERR_INTERNAL},
      {"PortWrapsAround", "99999", true, ERR_INTERNAL},
      {"PortNotANumber", "http", true, ERR_INTERNAL},
      {"PortTrailingText", "80a", true, ERR_INTERNAL},
      {"PortNegative", "-80", true, ERR_INTERNAL},
      {"PortEmpty", "", true, ERR_INTERNAL},
      {"PortTaken", nullptr, true, ERR_FCGI_FAILED},
      {"UserMissing", freePort.c_str(), false, -1},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> keys = agenttest::UserKeys(kKey);
    if (!c.withUser) keys.erase("name");
    if (c.port != nullptr) keys["port"] = c.port;
    if (std::string(c.name) == "PortTaken") keys["port"] = std::to_string(busyPort);
    root.WriteSystem(keys);
    Communication comm;
    EXPECT_EQ(c.result, comm.Init()) << c.name;
    comm.Stop();
  }
  ::close(holder);
}

}  // namespace
