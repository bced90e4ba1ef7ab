/* Preloaded by usb-sim into the command it runs, in front of umockdev's
 * preload. That preload binds each process's hot-plug listener (the
 * netlink socket of a libudev monitor, which it emulates with a unix
 * socket) at "<testbed>/event<fd number>", replacing what is there: of two
 * processes whose listeners have the same number, only the later one would
 * hear of devices coming and going, where a kernel tells every listener.
 * So the bind of a netlink socket is passed on, and the name it made is
 * moved at once to "event<fd>-<pid>", which the testbed's event sender still
 * finds (it sends to every "event[0-9]*"); a lock in the testbed folder
 * keeps another process from binding the same name in between. Every other
 * bind passes as is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  static bind_fn next;
  if (!next) next = (bind_fn)dlsym(RTLD_NEXT, "bind");
  if (!next) return -1;
  const char* dir = getenv("UMOCKDEV_DIR");
  if (address == NULL || address->sa_family != AF_NETLINK || dir == NULL) return next(fd, address, length);
  char lock[4096], made[4096], kept[4096];
  if (snprintf(lock, sizeof lock, "%s/listeners.lock", dir) >= (int)sizeof lock ||
      snprintf(made, sizeof made, "%s/event%d", dir, fd) >= (int)sizeof made ||
      snprintf(kept, sizeof kept, "%s/event%d-%ld", dir, fd, (long)getpid()) >= (int)sizeof kept)
    return next(fd, address, length);
  const int held = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held >= 0) flock(held, LOCK_EX);
  const int result = next(fd, address, length);
  if (result == 0) rename(made, kept);
  if (held >= 0) close(held);
  return result;
}
