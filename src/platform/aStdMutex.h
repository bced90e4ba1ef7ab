#pragma once
// A std::mutex the compiler can check: clang's -Wthread-safety knows which
// lock guards which field (aGUARDED_BY), which functions need a lock held
// (aREQUIRES) and where a lock is taken and let go, and reports an access
// without its lock at compile time. libstdc++'s std::mutex carries no such
// marks, hence this thin wrapper. Under another compiler the marks expand to
// nothing and the wrapper is a plain std::mutex.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define aTHREAD_ANNOTATION(x) __attribute__((x))
#else
#define aTHREAD_ANNOTATION(x)
#endif

#define aCAPABILITY(name) aTHREAD_ANNOTATION(capability(name))
#define aSCOPED_CAPABILITY aTHREAD_ANNOTATION(scoped_lockable)
#define aGUARDED_BY(lock) aTHREAD_ANNOTATION(guarded_by(lock))
#define aREQUIRES(...) aTHREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define aEXCLUDES(...) aTHREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define aACQUIRE(...) aTHREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define aTRY_ACQUIRE(...) aTHREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define aRELEASE(...) aTHREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define aNO_THREAD_SAFETY_ANALYSIS aTHREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex with the capability mark.
class aCAPABILITY("mutex") aStdMutex {
 public:
  void lock() aACQUIRE() { mutex_.lock(); }
  bool try_lock() aTRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() aRELEASE() { mutex_.unlock(); }
  // For a condition variable's wait, through aStdLock only.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds an aStdMutex for the life of a scope. A condition variable waits on
// native(): the wait lets the mutex go and takes it again before it returns,
// so to the analysis the mutex stays held throughout. A wait's predicate runs
// under the lock but is analysed as a function of its own, so it may read
// only what needs no lock; a loop around a plain wait reads guarded fields.
class aSCOPED_CAPABILITY aStdLock {
 public:
  explicit aStdLock(aStdMutex& mutex) aACQUIRE(mutex) : lock_(mutex.native()) {}
  ~aStdLock() aRELEASE() {}
  aStdLock(const aStdLock&) = delete;
  aStdLock& operator=(const aStdLock&) = delete;
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
