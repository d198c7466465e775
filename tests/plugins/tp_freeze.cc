// The freeze test plug-in: answers freeze, freeze-state and thaw requests (any
// path) as a script says and records every call it gets, credentials included.
// One library, installed under one name per service of the manifest. Both files
// live in the folder named by CORV_TP_FREEZE_DIR in the agent's environment:
//
//   script.json   {"<path>": [answer, ...], ...}: the n-th call of a path gets the
//                 n-th answer, the last one repeating; a path without answers
//                 gets error code 0 and no data. An answer is an object:
//                 "errorCode" (number, 0 by default; not 0: the plug-in fails
//                 with it), "state" (number, put into the answer's data),
//                 "sleepMs" (number: the call takes that long before it returns
//                 or holds, as a database that answers within a second) and
//                 "holdWhile" (a file name: once its sleep is over, the call does
//                 not return while a file of that name lies in the folder, as a
//                 hung application's call would not; the test removes it to let
//                 the call go on). So a file made while calls sleep holds them
//                 too: they were inside the plug-in when it stalled.
//                 Read afresh for every call (at its start), so a test may
//                 change it meanwhile.
//   calls.jsonl   one line per call, appended: {"path", "method", "query" (object),
//                 "body", "user" (HTTP_DBUSERNAME), "password" (HTTP_DBPASSWORD),
//                 "internal" (the response's mark: 1 for the agent's own
//                 requests), "at" (seconds since the epoch, fractional)}.
//   held.jsonl    one line per call that "holdWhile" holds, appended when it
//                 begins to wait: {"path", "query", "at"}, as in calls.jsonl.
//
// The plug-in's load (its Initialize) is scripted the same way under the path
// "load:<plug-in name>" (as the manifest names it): "sleepMs", "holdWhile" (a
// held load's line in held.jsonl has that path and an empty query) and
// "errorCode" (Initialize fails with it). Each Initialize appends {"name", "at"}
// to loads.jsonl.
//
// The credentials are test values of the test's own folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "test_plugin_base.h"

namespace {

const char kDirVariable[] = "CORV_TP_FREEZE_DIR";

std::string Folder() {
  const char* dir = std::getenv(kDirVariable);
  return dir != nullptr ? dir : "";
}

Json::Value ReadScript(const std::string& folder) {
  std::ifstream in(folder + "/script.json");
  Json::Value script;
  if (!in) return script;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &script, &errors)) return Json::Value();
  return script;
}

// Appends one line to a file of the folder under an exclusive lock of the file:
// every copy of the library (one per service) writes to it.
void AppendLine(const std::string& folder, const char* name, const std::string& line) {
  const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string OneLine(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value) + "\n";
}

// The n-th answer of the script for key (the last one repeating); an empty object
// when the script has none.
Json::Value AnswerFor(const std::string& folder, const std::string& key, int index) {
  const Json::Value answers = folder.empty() ? Json::Value() : ReadScript(folder)[key];
  if (!answers.isArray() || answers.size() == 0) return Json::Value(Json::objectValue);
  const Json::ArrayIndex last = answers.size() - 1;
  const Json::Value answer = answers[index < static_cast<int>(last) ? static_cast<Json::ArrayIndex>(index) : last];
  return answer.isObject() ? answer : Json::Value(Json::objectValue);
}

// The answer's sleep, then its hold while its marker lies in the folder.
void SleepAndHold(const std::string& folder, const Json::Value& answer, const std::string& path,
                  const Json::Value& query) {
  if (answer["sleepMs"].isNumeric()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(answer["sleepMs"].asInt64()));
  }
  if (!answer["holdWhile"].isString()) return;
  const std::string marker = folder + "/" + answer["holdWhile"].asString();
  if (::access(marker.c_str(), F_OK) == 0) {
    Json::Value held(Json::objectValue);
    held["path"] = path;
    held["query"] = query;
    held["at"] = Now();
    AppendLine(folder, "held.jsonl", OneLine(held));
  }
  while (::access(marker.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class FreezePlugin : public TestPluginBase {
 public:
  int Initialize(std::vector<unsigned int>& cmds) override {
    const std::string folder = Folder();
    if (folder.empty()) return 0;
    const std::string key = "load:" + GetName();
    Json::Value load(Json::objectValue);
    load["name"] = GetName();
    load["at"] = Now();
    AppendLine(folder, "loads.jsonl", OneLine(load));
    const Json::Value answer = AnswerFor(folder, key, NextIndex(key));
    SleepAndHold(folder, answer, key, Json::Value(Json::objectValue));
    return static_cast<int>(answer.get("errorCode", 0).asInt64());
  }

  int Invoke(CRequestMsg* req, CResponseMsg* rsp) override {
    const std::string folder = Folder();
    const std::string path = req->m_requestURL.m_procURL;
    const CHttpRequest& head = req->GetHttpRequest();

    Json::Value call(Json::objectValue);
    call["path"] = path;
    call["method"] = head.GetMethod();
    call["query"] = Json::Value(Json::objectValue);
    for (const auto& q : req->m_requestURL.GetQueryParams()) call["query"][q.first] = q.second;
    call["body"] = req->GetMsgBody().GetJsonValueRef();
    call["user"] = head.GetHead("HTTP_DBUSERNAME");
    call["password"] = head.GetHead("HTTP_DBPASSWORD");
    call["internal"] = rsp->m_internal;
    call["at"] = Now();

    const int index = NextIndex(path);
    if (!folder.empty()) AppendLine(folder, "calls.jsonl", OneLine(call));

    const Json::Value answer = AnswerFor(folder, path, index);
    SleepAndHold(folder, answer, path, call["query"]);
    if (answer.isMember("state")) {
      Json::Value data(Json::objectValue);
      data["state"] = answer["state"];
      rsp->m_msgJsonData = data;
    }
    const Json::Int64 code = answer.get("errorCode", 0).asInt64();
    if (code != 0) {
      rsp->m_errorCode = code;
      return -1;
    }
    return 0;
  }

 private:
  int NextIndex(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls[key]++;
  }

  std::mutex m_lock;
  std::map<std::string, int> m_calls;
};

FreezePlugin g_plugin;

}  // namespace

TP_EXPORT IPlugin* QueryInterface() { return &g_plugin; }
