#pragma once
// The serial line of a simulated device: a pseudo-terminal, raw on the
// simulator's side too, so that nothing the host sends before it sets the
// line up is echoed or translated by the terminal itself. The master is
// non-blocking; both ends are closed on exec; the slave stays open with the
// simulator so that the line does not hang up between hosts. Header only:
// each simulator is a program of its own.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace simsupport {

// Opens the line and, when linkPath is not empty, links it there (replacing
// what was there). False with the reason in `error`; master and slave are
// set as soon as they are open, for the caller to close.
inline bool openRawPty(const std::string& linkPath, int& master, int& slave, std::string& path, std::string& error) {
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  path = name;
  if (linkPath.empty()) return true;
  unlink(linkPath.c_str());
  if (symlink(path.c_str(), linkPath.c_str()) != 0) {
    error = "cannot link " + linkPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace simsupport
