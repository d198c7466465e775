// Rate limit of the log lines that a peer can provoke without credentials.
//
// Why: such a line costs the peer nothing, and the log rotates by size, so a peer
// that provokes lines without end (connections opened and dropped, failed logins)
// would push the log's whole history out of its last rotated file. These lines go
// through a limiter instead of straight to the log: per kind, the first `burst`
// lines of an interval are written and the rest counted; once the interval is over,
// one summary line says how many were left out, and the next interval starts. The
// first line of every kind is always written. Lines that an authenticated client
// causes do not go through a limiter.
//
// A kind is a fixed text of the call site ("connection dropped to make room"),
// never text from the peer, so the limiter's state stays as small as the set of
// call sites. A summary is written by the next line of its kind, or by WriteDue,
// which the thread that reads the peers calls in its loop.
//
// Thread-safe. Its lock is a leaf: it is never held while a line is written.
#ifndef CORVBASE_LOG_LIMIT_H_
#define CORVBASE_LOG_LIMIT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvbase/logger.h"

class CLogLimiter {
 public:
  // Milliseconds of a monotonic clock.
  using ClockFn = uint64_t (*)();

  // burst: lines of a kind written per interval (at least 1); clock: null for the
  // system's monotonic clock.
  CLogLimiter(size_t burst, uint64_t intervalMs, ClockFn clock = nullptr);
  CLogLimiter(const CLogLimiter&) = delete;
  CLogLimiter& operator=(const CLogLimiter&) = delete;

  // The decision for one line of a kind, now.
  struct Verdict {
    bool write;         // the line is written
    uint64_t leftOut;   // lines of the kind left out in its interval that has just
                        // ended: when not 0, their summary is written first
    uint64_t spanMs;    // the length of that interval
  };
  Verdict Admit(const std::string& kind);

  // Where a kind's lines are written from: its summary is written from there too.
  struct Site {
    int level = LOG_INFO;
    int line = 0;
    const char* file = "";
    std::string func;
  };
  struct Summary {
    std::string kind;
    uint64_t leftOut;
    uint64_t spanMs;
    Site site;
  };
  // The kinds whose interval has ended with lines left out, each with its count;
  // their next interval starts now.
  std::vector<Summary> TakeDue();

  // Replaces burst and interval; the intervals already running keep their start.
  void SetLimits(size_t burst, uint64_t intervalMs);

  // Writes the line (a printf format and its arguments, as CLogger::Log) when Admit
  // lets it, after the summary that is due for its kind.
  void Log(const char* kind, int level, int line, const char* file, const std::string& func, const char* fmt, ...)
      __attribute__((format(printf, 7, 8)));
  // Writes the summaries that are due (TakeDue), each from its kind's site.
  void WriteDue();

  // The summary line's text: "N similar lines left out in S s (kind)."
  static std::string SummaryText(const std::string& kind, uint64_t leftOut, uint64_t spanMs);

 private:
  struct KindState {
    uint64_t start;     // start of the current interval
    size_t written;     // lines written in it
    uint64_t leftOut;   // lines left out in it
    Site site;          // of the kind's last line
  };
  // true when the kind's interval is over at now. REQUIRES: m_mu held.
  bool IntervalOver(const KindState& state, uint64_t now) const;
  // Ends the kind's interval at now and starts the next: the count of lines left out
  // in it, its length in *spanMs. REQUIRES: m_mu held.
  static uint64_t EndInterval(KindState& state, uint64_t now, uint64_t* spanMs);
  // Admit at now; site, when given, becomes the kind's site.
  Verdict AdmitAt(const std::string& kind, uint64_t now, const Site* site);

  std::mutex m_mu;  // guards everything below
  size_t m_burst;
  uint64_t m_intervalMs;
  ClockFn m_clock;
  std::map<std::string, KindState> m_kinds;
};

// Lines of a kind written per interval by the process-wide limiter, and its interval.
constexpr size_t kPeerLogBurst = 10;
constexpr uint64_t kPeerLogIntervalMs = 60000;

// The process-wide limiter of the lines that peers can provoke without credentials.
CLogLimiter& PeerLogLimiter();

// The way code logs a line that a peer can provoke without credentials:
// PEERLOG("failed login", LOG_ERROR, "Check user failed.");
// A line below the log's threshold is not counted.
#define PEERLOG(kind, level, ...)                                                                     \
  do {                                                                                                \
    if (CLogger::GetInstance().IsEnabled(level)) {                                                    \
      PeerLogLimiter().Log((kind), (level), __LINE__, __FILE__, GetLogFuncName(__PRETTY_FUNCTION__), \
                           __VA_ARGS__);                                                              \
    }                                                                                                 \
  } while (0)

#endif  // CORVBASE_LOG_LIMIT_H_
