// Helpers of the dispatcher, worker and pool tests: in-memory queues, messages and
// an installation's plug-ins folder with the test plug-ins.
#ifndef AGENT_TASK_TEST_UTIL_H_
#define AGENT_TASK_TEST_UTIL_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/task_queues.h"
#include "agent/task_worker.h"
#include "corvbase/test_util.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace agenttest {

// Queues of the test's own, with a bounded wait for answers.
class FakeQueues : public ITaskQueues {
 public:
  ~FakeQueues() override {
    for (auto* q : {&m_req, &m_handlerReq}) {
      for (MsgPair& p : *q) Free(p);
    }
    for (auto* q : {&m_rsp, &m_handlerRsp}) {
      for (MsgPair& p : *q) Free(p);
    }
  }
  int PopHandlerReq(MsgPair& pair) override { return Pop(m_handlerReq, pair); }
  int PopReqMsgQueue(MsgPair& pair) override { return Pop(m_req, pair); }
  void PushRspMsgQueue(const MsgPair& pair) override { Push(m_rsp, pair); }
  int PushHandlerRsp(const MsgPair& pair) override {
    Push(m_handlerRsp, pair);
    return 0;
  }
  void WaitForRequest(uint32_t ms) override {
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_req.empty() || !m_handlerReq.empty(); });
  }

  void AddRequest(const MsgPair& pair) { Push(m_req, pair); }
  void AddHandlerRequest(const MsgPair& pair) { Push(m_handlerReq, pair); }

  // Waits (bounded) until at least n answers are on the two response lists.
  bool WaitAnswers(size_t n, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return m_rsp.size() + m_handlerRsp.size() >= n; });
  }
  std::vector<MsgPair> Answers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::vector<MsgPair>(m_rsp.begin(), m_rsp.end());
  }
  std::vector<MsgPair> HandlerAnswers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::vector<MsgPair>(m_handlerRsp.begin(), m_handlerRsp.end());
  }

  static void Free(MsgPair& p) {
    delete p.pReqMsg;
    delete p.pRspMsg;
    p.pReqMsg = nullptr;
    p.pRspMsg = nullptr;
  }

 private:
  int Pop(std::deque<MsgPair>& q, MsgPair& pair) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (q.empty()) return -1;
    pair = q.front();
    q.pop_front();
    return 0;
  }
  void Push(std::deque<MsgPair>& q, const MsgPair& pair) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      q.push_back(pair);
    }
    m_cond.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_cond;
  std::deque<MsgPair> m_req, m_handlerReq, m_rsp, m_handlerRsp;
};

// A clock of the calls in hand that the test moves (it starts well above 0).
class FakeTaskClock : public ITaskClock {
 public:
  uint64_t NowMs() override { return m_ms.load(); }
  void Advance(uint64_t sec) { m_ms.fetch_add(sec * 1000); }

 private:
  std::atomic<uint64_t> m_ms{1000000};
};

// A request of the path (as the intake leaves it: lower case, after "/agent/") and
// a fresh response.

inline MsgPair MakePair(const std::string& procURL) {
  MsgPair p;
  p.pReqMsg = new CRequestMsg();
  p.pReqMsg->m_requestURL.m_procURL = procURL;
  p.pRspMsg = new CResponseMsg();
  return p;
}

// Copies a built test plug-in into folder under the name given.
inline void InstallPlugin(const std::string& folder, const std::string& built, const std::string& as) {
  corvtest::WriteText(folder + "/" + as, corvtest::ReadText(std::string(CORV_TEST_PLUGIN_DIR) + "/" + built));
}

// The services of tp_rest installed for the worker and pool tests (one library
// copy per service), and the broken plug-ins, each serving the service of its name.
inline const std::vector<std::string>& TestRestServices() {
  static const std::vector<std::string> kRest = {"echo", "fail", "nonzero", "codeok",
                                                 "throw", "sleep", "app", "internal"};
  return kRest;
}
inline const std::vector<std::string>& TestBrokenPlugins() {
  static const std::vector<std::string> kBroken = {
      "wrongtype",       "initfail",      "noexport",         "nullexport",    "throw_query",     "throw_setoption",
      "throw_initialize", "throw_getname", "throw_getversion", "throw_gettype", "throw_inituninit"};
  return kBroken;
}

// Services served by copies of the freeze test plug-in, whose calls (and load)
// its script in the folder CORV_TP_FREEZE_DIR names answers, and holds while a
// marker the script names lies there (FreezeScript): "hang", "hangload" (whose
// load the tests hold) and two shadow-copy services.
inline const std::vector<std::string>& TestScriptedServices() {
  static const std::vector<std::string> kScripted = {"hang", "hangload", "sqlserver", "device"};
  return kScripted;
}

// The manifest the worker and pool tests use: every REST behaviour of tp_rest
// under its service name, the broken plug-ins, the scripted services, and one
// plug-in without library.
inline std::string TestManifest() {
  std::string xml = "<Config><PluginList>";
  for (const std::vector<std::string>* list : {&TestRestServices(), &TestBrokenPlugins(), &TestScriptedServices()}) {
    for (const std::string& s : *list) {
      xml += "<Plugin name='tp_" + s + "' version='1.0' service='" + s + "' lazyload='1'/>";
    }
  }
  xml += "<Plugin name='tp_absent' version='1.0' service='absent' lazyload='1'/>";
  return xml + "</PluginList></Config>";
}

inline void InstallTestPlugins(const std::string& folder) {
  for (const std::string& s : TestRestServices()) InstallPlugin(folder, "tp_rest-1.0.so", "tp_" + s + "-1.0.so");
  for (const std::string& s : TestScriptedServices()) InstallPlugin(folder, "tp_freeze-1.0.so", "tp_" + s + "-1.0.so");
  for (const std::string& s : TestBrokenPlugins()) {
    std::string file = "tp_" + s + "-1.0.so";
    InstallPlugin(folder, file, file);
  }
}

// The folder of the freeze test plug-in (CORV_TP_FREEZE_DIR, set while it
// lives): its script and the markers that hold the calls and loads the script
// says. The markers are removed at its end, so that held calls return.
class FreezeScript {
 public:
  FreezeScript(const std::string& folder, const std::string& script) : m_folder(folder) {
    corvtest::WriteText(m_folder + "/script.json", script);
    setenv("CORV_TP_FREEZE_DIR", m_folder.c_str(), 1);
  }
  ~FreezeScript() {
    for (const std::string& marker : m_markers) Release(marker);
    unsetenv("CORV_TP_FREEZE_DIR");
  }
  FreezeScript(const FreezeScript&) = delete;
  FreezeScript& operator=(const FreezeScript&) = delete;

  void Hold(const std::string& marker) {
    corvtest::WriteText(m_folder + "/" + marker, "");
    m_markers.push_back(marker);
  }
  void Release(const std::string& marker) { (void)unlink((m_folder + "/" + marker).c_str()); }
  // Calls (or loads, "load:<plug-in>") of the path that a marker has held so far.
  int Held(const std::string& path) const { return Count("held.jsonl", "\"path\":\"" + path + "\""); }
  // The calls so far, in the order they began: their paths and when they began
  // (seconds since the epoch).
  std::vector<std::pair<std::string, double>> Calls() const {
    std::vector<std::pair<std::string, double>> calls;
    for (const std::string& line : corvtest::LinesHolding(corvtest::ReadText(m_folder + "/calls.jsonl"), "\"path\":")) {
      calls.emplace_back(Field(line, "\"path\":\"", "\""), std::strtod(Field(line, "\"at\":", ",}").c_str(), nullptr));
    }
    return calls;
  }
  // Loads (Initialize calls) of the named plug-in so far.
  int Loads(const std::string& plugin) const { return Count("loads.jsonl", "\"name\":\"" + plugin + "\""); }

 private:
  // The text of line between key and the first of the end characters after it.
  static std::string Field(const std::string& line, const std::string& key, const char* end) {
    const size_t from = line.find(key);
    if (from == std::string::npos) return "";
    const size_t start = from + key.size();
    return line.substr(start, line.find_first_of(end, start) - start);
  }
  int Count(const std::string& file, const std::string& fragment) const {
    return static_cast<int>(corvtest::LinesHolding(corvtest::ReadText(m_folder + "/" + file), fragment).size());
  }

  std::string m_folder;
  std::vector<std::string> m_markers;
};

// Threads of this process now.
inline int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir)) count += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

// The threads of this process once a thread has been started and ended: a
// sanitizer starts a thread of its own with the first thread of the process. A
// joined thread may still be listed for a moment: counted once it is gone.
inline int SettledThreadCount() {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 3000 && access(entry.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ThreadCount();
}

// Waits (bounded by a clock, generously) until done() holds; whether it did.
template <class Done>
bool WaitFor(Done done, int timeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace agenttest

#endif  // AGENT_TASK_TEST_UTIL_H_
