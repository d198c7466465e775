// "show": the product's version and build number, then whether each service of
// the product runs, asked of the service-control layer (systemd here): the agent
// (CorvAgent), nginx (CorvNginx) and the monitor (CorvMonitor), in this order. A
// service the manager does not know shows as stopped; when the manager cannot be
// asked (no systemd running, systemctl missing or failing) or gives no usable
// state, the row says that the state is unknown and why, instead of "Stopped".
// Each failed query is logged. Asks for no password, changes nothing, never fails.
#ifndef CORVCLI_SHOWSTATUS_H_
#define CORVCLI_SHOWSTATUS_H_

#include <string>

class ShowStatus {
 public:
  enum RowState { ROW_RUNNING, ROW_STOPPED, ROW_UNKNOWN };

  // Prints the status; always 0.
  static int Handle();
  // true when the service of row index (0 agent, 1 nginx, 2 monitor) runs; false
  // for any other index, without asking anything.
  static bool IsStartted(int index);
  // The state of the service of row index. ROW_UNKNOWN comes with why, a few
  // printable words; any other index gives ROW_STOPPED without asking anything.
  static RowState StateOf(int index, std::string& why);

 private:
  ShowStatus() = delete;
};

#endif  // CORVCLI_SHOWSTATUS_H_
