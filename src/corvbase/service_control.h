// Service control: query, stop and start a service of the product through
// systemd's command-line tool, with the answers of a service control manager
// (the result codes below), which is what the callers test for.
//
// The tool runs from an argument vector (never a shell). Its path comes from the
// constructor, else from the environment variable CORV_SYSTEMCTL, else
// /usr/bin/systemctl; tests point it at a fake program.
//
// A service name maps to the systemd unit of the same name in lower case with
// ".service" ("CorvAgent" -> "corvagent.service"). Names holding anything but
// letters, digits, "_", "-", "." and "@", or starting with "-", are refused.
//
// Results: 0 success; kSvcErrNotExist when the unit is unknown or the name
// unusable; kSvcErrNotActive from Stop when the service was not running;
// kSvcErrAlreadyRunning from Start when it was running; otherwise the tool's own
// non-zero exit code, or -1 when the tool could not be run or answered nothing
// usable.
#ifndef CORVBASE_SERVICE_CONTROL_H_
#define CORVBASE_SERVICE_CONTROL_H_

#include <cstdint>
#include <string>

namespace corv {

constexpr int kSvcErrAlreadyRunning = 1056;
constexpr int kSvcErrNotExist = 1060;
constexpr int kSvcErrNotActive = 1062;

constexpr char kSystemctlEnv[] = "CORV_SYSTEMCTL";
constexpr char kDefaultSystemctl[] = "/usr/bin/systemctl";

// Service states, with the values of the service design.
enum SvcState : uint32_t {
  SVC_STATE_STOPPED = 1,
  SVC_STATE_START_PENDING = 2,
  SVC_STATE_STOP_PENDING = 3,
  SVC_STATE_RUNNING = 4,
};

// "corvagent.service" for "CorvAgent"; "" for an unusable name.
std::string ServiceUnitName(const std::string& service);

// "RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING", or "UNKNOWN".
const char* ServiceStateName(uint32_t state);

class CServiceControl {
 public:
  // program: the tool's path; "" takes CORV_SYSTEMCTL, else the default.
  explicit CServiceControl(const std::string& program = "");

  // state: one of SvcState when 0 is returned. kSvcErrNotExist when the manager
  // does not know the unit. Any other result leaves the state unknown: the tool
  // could not be run or failed (its exit code; a manager that is not running or
  // cannot be reached), or answered no usable state (-1); why, when given, then
  // says so in a few words, the tool's own first line of output included
  // (bounded, printable), e.g. "the service manager cannot be asked: System has
  // not been booted with systemd as init system (PID 1). Can't operate.".
  int Query(const std::string& service, uint32_t& state, std::string* why = nullptr) const;
  // Stops the service and waits for the tool to finish.
  int Stop(const std::string& service) const;
  // Starts the service and waits for the tool to finish.
  int Start(const std::string& service) const;

  const std::string& Program() const { return m_program; }

 private:
  std::string m_program;
};

}  // namespace corv

#endif  // CORVBASE_SERVICE_CONTROL_H_
