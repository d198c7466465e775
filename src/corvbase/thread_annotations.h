// Lock contracts the compiler checks. Members name the lock that guards them
// (GUARDED_BY), locks the order they are taken in (ACQUIRED_AFTER), functions the
// locks they need held or free (REQUIRES, EXCLUDES). clang's -Wthread-safety
// reads them, and -Wthread-safety-beta the order of locks taken in one function
// (the clang build compiles with both as errors: a breach fails the build); other
// compilers see nothing.
//
// The analysis knows a lock only through a type marked as a capability: CMutex
// and its scoped holder CMutexLock below. std::mutex and std::lock_guard carry no
// marks in libstdc++, so a member guarded by one would not be checked.
#ifndef CORVBASE_THREAD_ANNOTATIONS_H_
#define CORVBASE_THREAD_ANNOTATIONS_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) CORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) CORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CORV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CORV_THREAD_ANNOTATION(no_thread_safety_analysis)

// A mutex the analysis knows. Not recursive.
class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // Tells the analysis the caller holds it (where the holding cannot be seen,
  // as inside a condition variable's wait).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // For a condition variable's wait only (std::condition_variable_any works on
  // CMutex itself through lock/unlock below).
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

// Holds a CMutex for its scope.
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
  ~CMutexLock() RELEASE() { m_mutex->Unlock(); }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex* const m_mutex;
};

// A condition variable over a CMutex. Each wait needs the mutex held: it releases
// it while it waits and holds it again when it returns (also on a spurious
// wake-up, so callers test their condition in a loop).
class CCondVar {
 public:
  CCondVar() = default;
  CCondVar(const CCondVar&) = delete;
  CCondVar& operator=(const CCondVar&) = delete;

  void Wait(CMutex& mutex) REQUIRES(mutex) { m_cond.wait(mutex); }
  void NotifyAll() { m_cond.notify_all(); }

 private:
  std::condition_variable_any m_cond;
};

#endif  // CORVBASE_THREAD_ANNOTATIONS_H_
