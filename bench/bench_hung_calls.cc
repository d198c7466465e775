// What calls that hang cost the agent: a task pool of 30 workers (the default)
// whose plug-in calls hang, each given a stand-in thread as the freeze monitor
// asks for it. Prints the process's threads and memory (resident and mapped)
// with the pool idle, with 30 and with 64 calls hung (the pool's stand-ins for 30
// workers), and once they have returned. The plug-in is the tests' freeze
// plug-in, whose calls hang while a marker file lies in its folder.
//
//   build/<tree>/bench/bench_hung_calls   (a Release tree gives the real figures)
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/startup_gate.h"
#include "agent/task_pool.h"
#include "agent/task_queues.h"
#include "corvbase/config_parser.h"
#include "corvbase/path.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

// Queues that keep every answer; the requests come in through AddRequest.
class Queues : public ITaskQueues {
 public:
  int PopHandlerReq(MsgPair&) override { return -1; }
  int PopReqMsgQueue(MsgPair& pair) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_requests.empty()) return -1;
    pair = m_requests.front();
    m_requests.erase(m_requests.begin());
    return 0;
  }
  void PushRspMsgQueue(const MsgPair& pair) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answers.push_back(pair);
  }
  int PushHandlerRsp(const MsgPair& pair) override {
    PushRspMsgQueue(pair);
    return 0;
  }
  void WaitForRequest(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void AddRequest(const MsgPair& pair) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_requests.push_back(pair);
  }
  size_t Answers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_answers.size();
  }
  ~Queues() override {
    for (MsgPair& p : m_answers) {
      delete p.pReqMsg;
      delete p.pRspMsg;
    }
  }

 private:
  std::mutex m_lock;
  std::vector<MsgPair> m_requests;
  std::vector<MsgPair> m_answers;
};

// A field of /proc/self/status ("Threads", "VmRSS", "VmSize"), as its number.
long Status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void Report(const char* what) {
  std::printf("%-34s threads %4ld   resident %7ld KiB   mapped %9ld KiB\n", what, Status("Threads"), Status("VmRSS"),
              Status("VmSize"));
}

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

}  // namespace

int main() {
  char folder[] = "/tmp/bench_hung_calls.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string root = folder;
  for (const char* dir : {"/conf", "/bin", "/bin/plugins", "/log", "/tp"}) (void)mkdir((root + dir).c_str(), 0700);
  std::ofstream(root + "/conf/agent_cfg.xml")
      << "<Config><System><taskpoll_worker_count>30</taskpoll_worker_count></System></Config>";
  std::ofstream(root + "/conf/pluginmgr.xml")
      << "<Config><PluginList><Plugin name='tp_hang' version='1.0' service='hang' lazyload='1'/></PluginList></Config>";
  if (!Copy(std::string(CORV_TEST_PLUGIN_DIR) + "/tp_freeze-1.0.so", root + "/bin/plugins/tp_hang-1.0.so")) {
    std::fprintf(stderr, "bench_hung_calls: the test plug-ins are not built (%s)\n", CORV_TEST_PLUGIN_DIR);
    return 1;
  }
  std::ofstream(root + "/tp/script.json") << R"({"/hang/x":[{"holdWhile":"hold"}]})";
  std::ofstream(root + "/tp/hold");
  setenv("CORV_TP_FREEZE_DIR", (root + "/tp").c_str(), 1);
  CPath::GetInstance().SetRootPath(root);
  if (CConfigXmlParser::GetInstance().Init(root + "/conf/agent_cfg.xml") != 0) return 1;

  Report("before the pool");
  int rc = 0;
  {
    Queues queues;
    CStartupGate gate;
    TaskPool pool(&queues, &gate);
    if (pool.Init() != 0) return 1;
    gate.Open();
    Report("pool of 30 workers, idle");
    const int limit = TaskPool::GetStandInLimit(pool.GetWorkerCount());
    std::vector<CRequestMsg*> hung;
    for (int target : {30, limit}) {
      while (static_cast<int>(hung.size()) < target) {
        MsgPair pair;
        pair.pReqMsg = new CRequestMsg();
        pair.pReqMsg->m_requestURL.m_procURL = "/hang/x";
        pair.pRspMsg = new CResponseMsg();
        pair.pRspMsg->m_internal = 1;
        queues.AddRequest(pair);
        // As the monitor does, a minute later: asked until the call is in a worker.
        if (!WaitFor([&] { return pool.ReplaceHungCall(pair.pReqMsg) == kStandInGiven; })) return 1;
        hung.push_back(pair.pReqMsg);
      }
      Report((std::to_string(target) + " calls hung, on stand-ins").c_str());
    }
    (void)unlink((root + "/tp/hold").c_str());
    if (!WaitFor([&] { return queues.Answers() == hung.size() && pool.GetStandIns() == 0; })) rc = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last threads' exit
    Report("all returned");
  }
  Report("pool stopped");
  return rc;
}
