/*
 * Prints the version and build number, then one status line for each entry of kRows, in table
 * order. Handle and IsStartted both go through StateOf, which queries the service-control layer
 * for the row's service and reduces the answer to running, stopped or unknown; Handle always
 * returns 0.
 */
#include "tools/corvcli/showstatus.h"

#include <cstdint>
#include <string>

#include "corvbase/logger.h"
#include "corvbase/service_control.h"
#include "corvguard/console_keys.h"
#include "include/corv_general.h"
#include "include/corv_version.h"

using CorvGuard::ConsoleWrite;

namespace {

struct ServiceRow {
  const std::string* service;
  const char* label;  // padded to 12 columns, then ": "
};
// In display order.
const ServiceRow kRows[] = {
    {&SERVICE_NAME_AGENT, "corvagent   : "},
    {&SERVICE_NAME_NGINX, "nginx       : "},
    {&SERVICE_NAME_MONITOR, "monitor     : "},
};
// The number of entries in kRows (3 here); StateOf's bounds check and Handle's loop both depend on
// it.
const int kRowCount = static_cast<int>(sizeof(kRows) / sizeof(kRows[0]));

}  // namespace

int ShowStatus::Handle() {
  ConsoleWrite("Version     : %s\n", VERSION_DISPLAY.c_str());
  ConsoleWrite("Build Number: %s\n", VERSION_BUILD_NUMBER.c_str());
  for (int index = 0; index < kRowCount; ++index) {
    std::string why;
    // A fresh why for each row, so an unknown row never shows text left over from an earlier
    // query.
    switch (StateOf(index, why)) {
      case ROW_RUNNING:
        ConsoleWrite("%sRunning\n", kRows[index].label);
        break;
      case ROW_STOPPED:
        ConsoleWrite("%sStopped\n", kRows[index].label);
        break;
      case ROW_UNKNOWN:
        ConsoleWrite("%sUnknown (%s)\n", kRows[index].label, why.c_str());
        break;
    }
  }
  return 0;
}

bool ShowStatus::IsStartted(int index) {
  std::string why;
  return StateOf(index, why) == ROW_RUNNING;
}

ShowStatus::RowState ShowStatus::StateOf(int index, std::string& why) {
  // An out-of-range index, such as 3 or -1, reports stopped without any query.
  if (index < 0 || index >= kRowCount) return ROW_STOPPED;
  const std::string& service = *kRows[index].service;
  uint32_t state = 0;
  int ret = corv::CServiceControl().Query(service, state, &why);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "sc query %s failed.", service.c_str());
    // A service the manager does not know is not running; any other failure
    // leaves its state unknown.
    return ret == corv::kSvcErrNotExist ? ROW_STOPPED : ROW_UNKNOWN;
  }
  // After a successful query, every state other than running counts as stopped.
  return state == corv::SVC_STATE_RUNNING ? ROW_RUNNING : ROW_STOPPED;
}
