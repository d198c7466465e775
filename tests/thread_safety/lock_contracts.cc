// Fixture of the lock-contract check (check.sh): compiled with the clang build's
// thread-safety flags and -Werror once per case. Case 0 keeps every contract and
// must compile; each other case breaks one and must be refused.
#include <cstddef>

#include "agent/task_worker.h"
#include "corvbase/thread_annotations.h"

#ifndef CASE
#define CASE 0
#endif

class Counter {
 public:
  void Bump() EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    BumpLocked();
  }
  void WaitForOne() EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    while (m_count == 0) m_changed.Wait(m_lock);
  }
  int Peek() EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    return m_count;
  }
  // Both locks, in their order.
  void BumpAndNote() EXCLUDES(m_lock, m_log) {
    CMutexLock lock(&m_lock);
    CMutexLock log(&m_log);
    BumpLocked();
    ++m_notes;
  }
#if CASE == 1
  int PeekUnlocked() { return m_count; }
#elif CASE == 2
  void SetUnlocked() { m_count = 1; }
#elif CASE == 3
  void BumpUnlocked() { BumpLocked(); }
#elif CASE == 4
  void BumpTwice() {
    CMutexLock lock(&m_lock);
    Bump();
  }
#elif CASE == 6
  void WaitUnlocked() { m_changed.Wait(m_lock); }
#elif CASE == 7
  void NoteAndBump() {
    CMutexLock log(&m_log);
    CMutexLock lock(&m_lock);
    BumpLocked();
    ++m_notes;
  }
#endif

 private:
  void BumpLocked() REQUIRES(m_lock) {
    ++m_count;
    m_changed.NotifyAll();
  }

  CMutex m_lock;
  CMutex m_log ACQUIRED_AFTER(m_lock);
  CCondVar m_changed;
  int m_count GUARDED_BY(m_lock) = 0;
  int m_notes GUARDED_BY(m_log) = 0;
};

// The workers' own contracts, as their header states them.
class WorkerProbe : public TaskWorker {
 public:
  size_t Replaced() EXCLUDES(m_runLock) {
    CMutexLock lock(&m_runLock);
    return m_replacedRuns.size();
  }
#if CASE == 5
  size_t ReplacedUnlocked() { return m_replacedRuns.size(); }
#elif CASE == 8
  size_t ReplacedUnderPluginLock() {
    CMutexLock plugin(&m_pluginLock);
    CMutexLock lock(&m_runLock);
    return m_replacedRuns.size();
  }
#endif
};
