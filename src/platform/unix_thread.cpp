// Joinable POSIX threads with default attributes.
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/aThread.h"
#include "platform/aTime.h"

namespace {
constexpr uint32_t THREAD_CHECK = 0x7EAD;
}

struct aThread {
  pthread_t id;
  uint32_t check;
};

aThreadRef aThread_Create(aThreadProc proc, void* arg) {
  if (proc == nullptr) return nullptr;
  aThread* t = new (std::nothrow) aThread;
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->id, nullptr, proc, arg) != 0) {
    delete t;
    return nullptr;
  }
  t->check = THREAD_CHECK;
  return t;
}

int aThread_Destroy(aThreadRef* thread) {
  if (thread == nullptr) return EINVAL;
  aThread* t = *thread;
  *thread = nullptr;
  if (t == nullptr || t->check != THREAD_CHECK) return EINVAL;
  int rc;
  if (pthread_equal(t->id, pthread_self())) {
    // A thread cannot join itself; detach it so its resources still go when it ends.
    pthread_detach(t->id);
    rc = EDEADLK;
  } else {
    rc = pthread_join(t->id, nullptr);
  }
  t->check = 0;
  delete t;
  return rc;
}

aErr aThread_Yield(void) {
  struct timespec pause = {0, 5000};
  nanosleep(&pause, nullptr);
  return aErrNone;
}

namespace {

constexpr uint64_t kIdleCoreLookMs = 20;
std::atomic<uint64_t> gIdleCoreLooked{0};
std::atomic<bool> gIdleCore{false};

// The count of threads ready to run now, from the fourth field of
// /proc/loadavg ("running/total"); -1 when it cannot be read.
long sRunnable() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  long running = -1;
  if (std::sscanf(text, "%*s %*s %*s %ld/", &running) != 1) return -1;
  return running;
}

}  // namespace

bool aThread_IdleCore(void) {
  const uint64_t now = aTime_GetMSTicks();
  const uint64_t looked = gIdleCoreLooked.load(std::memory_order_relaxed);
  if (looked != 0 && now - looked < kIdleCoreLookMs) return gIdleCore.load(std::memory_order_relaxed);
  // One caller looks; the others take the last answer meanwhile.
  uint64_t expected = looked;
  if (!gIdleCoreLooked.compare_exchange_strong(expected, now ? now : 1)) return gIdleCore.load();
  static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const long running = sRunnable();
  const bool idle = running > 0 && cores > 0 && running <= cores;
  gIdleCore.store(idle);
  return idle;
}
