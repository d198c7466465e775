// Threads with the stack size asked, recursive critical sections and the scoped
// lock that every queue and list of the product takes.
#ifndef CORVBASE_MP_THREAD_H_
#define CORVBASE_MP_THREAD_H_

#include <pthread.h>

#include <cstdint>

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

#endif  // CORVBASE_MP_THREAD_H_
