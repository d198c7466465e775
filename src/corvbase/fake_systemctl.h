// Test helper: a fake systemctl that the service-control layer runs in place of
// the real one (its path given to CServiceControl or in CORV_SYSTEMCTL). A shell
// script in a folder of the test's: it records every argument it gets and answers
// from files the test writes there.
//   "show ... UNIT"                  prints the file "show_UNIT", else "show" (when
//                                    there is one), and the file "show_err_UNIT"
//                                    on its error output, and ends with the code
//                                    in "show_rc_UNIT", else "show_rc"
//   "--no-ask-password VERB ..."     ends with the code in "VERB_rc"; a stop or
//                                    start that answers 0 leaves the unit
//                                    inactive or active for the next "show"
// A missing code file answers 0. Each call appends its arguments, one per line,
// and a line "--" to "calls".
#ifndef CORVBASE_FAKE_SYSTEMCTL_H_
#define CORVBASE_FAKE_SYSTEMCTL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "corvbase/test_util.h"

namespace corvtest {

class FakeSystemctl {
 public:
  // Writes the script into folder (which must exist) as "systemctl".
  explicit FakeSystemctl(const std::string& folder) : m_folder(folder), m_path(folder + "/systemctl") {
    WriteText(m_path,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/calls\"; done\n"
              "echo -- >> \"$d/calls\"\n"
              "code() { if [ -f \"$d/$1\" ]; then cat \"$d/$1\"; else echo 0; fi; }\n"
              "case \"$1\" in\n"
              "  show)\n"
              "    for a in \"$@\"; do unit=$a; done\n"
              "    if [ -f \"$d/show_$unit\" ]; then cat \"$d/show_$unit\"; elif [ -f \"$d/show\" ]; then cat \"$d/show\"; fi\n"
              "    if [ -f \"$d/show_err_$unit\" ]; then cat \"$d/show_err_$unit\" >&2; fi\n"
              "    if [ -f \"$d/show_rc_$unit\" ]; then exit $(cat \"$d/show_rc_$unit\"); fi\n"
              "    exit $(code show_rc) ;;\n"
              "  --no-ask-password)\n"
              "    rc=$(code \"$2\"_rc)\n"
              "    if [ \"$rc\" = 0 ] && [ -f \"$d/show\" ]; then\n"
              "      case \"$2\" in\n"
              "        stop) sed -i 's/^ActiveState=.*/ActiveState=inactive/' \"$d/show\" ;;\n"
              "        start) sed -i 's/^ActiveState=.*/ActiveState=active/' \"$d/show\" ;;\n"
              "      esac\n"
              "    fi\n"
              "    exit \"$rc\" ;;\n"
              "esac\n"
              "exit 99\n");
    ::chmod(m_path.c_str(), 0700);
  }

  const std::string& Path() const { return m_path; }
  // The unit's state as "show" reports it.
  void Answer(const std::string& loadState, const std::string& activeState) const {
    WriteText(m_folder + "/show", "LoadState=" + loadState + "\nActiveState=" + activeState + "\n");
  }
  // The state "show" reports for one unit ("corvagent.service"), before the common one.
  void AnswerFor(const std::string& unit, const std::string& loadState, const std::string& activeState) const {
    WriteText(m_folder + "/show_" + unit, "LoadState=" + loadState + "\nActiveState=" + activeState + "\n");
  }
  // The exit code of "show" for one unit.
  void ShowCodeFor(const std::string& unit, int code) const {
    WriteText(m_folder + "/show_rc_" + unit, std::to_string(code));
  }
  // What "show" prints on its error output for one unit (a manager that cannot be
  // asked: no state, this text and a code of ShowCodeFor).
  void ErrorFor(const std::string& unit, const std::string& text) const {
    WriteText(m_folder + "/show_err_" + unit, text);
  }
  // The exit code of "show", "stop" or "start".
  void Code(const std::string& verb, int code) const { WriteText(m_folder + "/" + verb + "_rc", std::to_string(code)); }
  // Forgets every answer, code and call (then "show" prints nothing and ends with 0).
  void Clear() const {
    for (const std::string& name : ListDir(m_folder)) {
      if (name != "systemctl") ::unlink((m_folder + "/" + name).c_str());
    }
  }
  std::string Calls() const { return ReadText(m_folder + "/calls"); }
  void ClearCalls() const { ::unlink((m_folder + "/calls").c_str()); }

 private:
  std::string m_folder;
  std::string m_path;
};

}  // namespace corvtest

#endif  // CORVBASE_FAKE_SYSTEMCTL_H_
