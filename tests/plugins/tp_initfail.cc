// A plug-in whose Initialize holds while the file named by CORV_TP_INITHOLD_FILE
// exists (having made "<that name>.held" when it began to hold), then fails with
// 7 while the file named by CORV_TP_INITFAIL_FILE exists and succeeds once it is
// gone. With CORV_TP_INITHOLD_FILE set, each Initialize appends a line to
// "<that name>.loads".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "test_plugin_base.h"

namespace {

bool Exists(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0;
}

void AppendLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::write(fd, "x\n", 2);
  ::close(fd);
}

class InitFailPlugin : public TestPluginBase {
 public:
  int Initialize(std::vector<unsigned int>& cmds) override {
    const char* hold = std::getenv("CORV_TP_INITHOLD_FILE");
    if (hold != nullptr) {
      AppendLine(std::string(hold) + ".loads");
      if (Exists(hold)) AppendLine(std::string(hold) + ".held");
      while (Exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Exists(std::getenv("CORV_TP_INITFAIL_FILE")) ? 7 : 0;
  }
};
InitFailPlugin g_plugin;

}  // namespace

TP_EXPORT IPlugin* QueryInterface() { return &g_plugin; }
