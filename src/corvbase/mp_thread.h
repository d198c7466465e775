// Threads with the stack size asked, recursive critical sections, the scoped
// lock that every queue and list of the product takes, and the wake-up signal
// with which a thread waits for new work.
#ifndef CORVBASE_MP_THREAD_H_
#define CORVBASE_MP_THREAD_H_

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "corvbase/mp_time.h"  // DoSleep, used beside the thread calls everywhere

// Identity of a started thread. Zero bytes mean "no thread".
struct tag_thread_id {
  pthread_t handle;
  int valid;  // 1 once Create has started the thread, 0 again after WaitForEnd
};
typedef tag_thread_id thread_id_t;

// Entry of a thread: its argument in, its exit code out.
typedef uint32_t (*thread_proc_t)(void* arg);

// A critical section: recursive, so the thread holding it may enter again.
typedef pthread_mutex_t thread_lock_t;

class CMpThread {
 public:
  // Starts proc(arg) on a new thread. stackSize 0 keeps the system's default;
  // any other size is used (raised to the system minimum and to whole pages).
  // 0 on success (id filled), else the pthread error code.
  static int Create(thread_id_t* id, thread_proc_t proc, void* arg, uint32_t stackSize);
  // Waits until the thread has ended; its exit code goes to *exitCode when given.
  static int WaitForEnd(thread_id_t* id, uint32_t* exitCode = nullptr);
  // Lets the thread end on its own: nobody waits for it, and what it holds is
  // freed when it ends. id is no thread afterwards. 0, or the pthread error code.
  static int Detach(thread_id_t* id);

  static int InitLock(thread_lock_t* lock);
  static int DestroyLock(thread_lock_t* lock);
  static int Lock(thread_lock_t* lock);
  static int Unlock(thread_lock_t* lock);
};

// Enters the critical section for the life of the object.
class CThreadAutoLock {
 public:
  explicit CThreadAutoLock(thread_lock_t* lock);
  ~CThreadAutoLock();
  CThreadAutoLock(const CThreadAutoLock&) = delete;
  CThreadAutoLock& operator=(const CThreadAutoLock&) = delete;

 private:
  thread_lock_t* m_lock;
};

// A wake-up for a thread that waits for new work or for a state to change, with a
// bound on every wait. A counter of notifications: Snapshot before looking for
// work, WaitChange(snapshot, bound) when there was none; a Notify after the
// snapshot ends the wait at once, so no wake-up is lost between the look and the
// wait. Its mutex is a leaf: no other lock is taken while it is held, and a
// Notify may come from under any other lock.
class CWakeSignal {
 public:
  CWakeSignal() = default;
  CWakeSignal(const CWakeSignal&) = delete;
  CWakeSignal& operator=(const CWakeSignal&) = delete;

  uint64_t Snapshot();
  // Ends the waits of every thread waiting now.
  void Notify();
  // Returns at the first Notify after the snapshot `seen` (at once when there was
  // one already), or after maxMs. true when notified.
  bool WaitChange(uint64_t seen, uint32_t maxMs);
  // Waits until ready() holds, at most maxMs; true when it holds. ready is called
  // without the signal's mutex and tested after each snapshot, so a change that
  // makes it true followed by a Notify is never missed.
  template <class Ready>
  bool WaitUntil(uint32_t maxMs, Ready ready);

 private:
  bool WaitChangeUntil(uint64_t seen, std::chrono::steady_clock::time_point end);

  std::mutex m_mutex;
  std::condition_variable m_cond;
  uint64_t m_generation = 0;
};

template <class Ready>
bool CWakeSignal::WaitUntil(uint32_t maxMs, Ready ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  for (;;) {
    const uint64_t seen = Snapshot();
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    WaitChangeUntil(seen, end);
  }
}

#endif  // CORVBASE_MP_THREAD_H_
