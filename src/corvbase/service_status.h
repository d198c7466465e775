// Reports the service's state to the service manager (systemd, Type=notify).
#ifndef CORVBASE_SERVICE_STATUS_H_
#define CORVBASE_SERVICE_STATUS_H_

#include <cstdint>

// Service states, with the values the service design uses.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};

// What the service registration hands back; the service manager here needs none.
typedef void* service_status_handle_t;

class CWinServiceHanlder {
 public:
  // SERVICE_RUNNING sends "READY=1"; SERVICE_STOPPED and SERVICE_STOP_PENDING send
  // "STOPPING=1"; other states send nothing. waitHintMs is not passed on (the unit
  // file holds the time-outs). 0 when sent or when there is no service manager
  // (NOTIFY_SOCKET unset), -1 when the notification could not be sent.
  static int UpdateServiceStatus(service_status_handle_t handle, uint32_t state, uint32_t waitHintMs);
};

#endif  // CORVBASE_SERVICE_STATUS_H_
