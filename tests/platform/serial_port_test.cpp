// The one serial-port set-up: raw mode at a rate of the list, breaks and
// modem lines ignored, reads that never wait, stale bytes discarded; bad
// arguments leave the port as it was.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/aProtocol.h"
#include "platform/aSerialPort.h"
#include "support/PtyPair.h"

namespace {

// A cooked line at 9600 baud, as another program might leave a port.
void makeCooked(int fd) {
  struct termios t {};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_oflag |= OPOST;
  t.c_iflag |= ICRNL | IXON;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

TEST(SerialPort, RawAtEveryRateOfTheList) {
  const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  ASSERT_EQ(sizeof speeds / sizeof speeds[0], aSERIAL_BAUD_COUNT);
  for (size_t i = 0; i < aSERIAL_BAUD_COUNT; ++i) {
    SCOPED_TRACE(aSERIAL_BAUD_RATES[i]);
    tstest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    makeCooked(pty.slave());
    ASSERT_EQ(aSerialPort_SetRaw(pty.slave(), aSERIAL_BAUD_RATES[i], 0, 0, 0), aErrNone);
    struct termios t {};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speeds[i]);
    EXPECT_EQ(cfgetospeed(&t), speeds[i]);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INLCR | IGNPAR), 0u);
    EXPECT_NE(t.c_iflag & IGNBRK, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(SerialPort, DiscardsWhatArrivedBefore) {
  tstest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.send("stale"));
  ASSERT_EQ(aSerialPort_SetRaw(pty.slave(), 115200, 0, 0, 0), aErrNone);
  char byte = 0;
  // Reads never wait now, and nothing from before the set-up is left.
  EXPECT_LE(read(pty.slave(), &byte, 1), 0);
  ASSERT_TRUE(pty.send("x"));
  ssize_t n = 0;
  for (int i = 0; i < 200 && n <= 0; ++i) {
    n = read(pty.slave(), &byte, 1);
    if (n <= 0) usleep(10000);
  }
  ASSERT_EQ(n, 1);
  EXPECT_EQ(byte, 'x');
}

// What an earlier opener wrote has left the port (its write waited for
// that): it is the far end's to read. On a pseudo-terminal, discarding the
// output side also discards what the far end has not taken in yet, so a
// link made again at once lost what it sent on its way out (its route
// release). Repeated, because the loss needs the far end to be a moment late.
TEST(SerialPort, KeepsWhatWasSentForTheFarEnd) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    tstest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(write(pty.slave(), "sent", 4), 4);
    ASSERT_EQ(aSerialPort_SetRaw(pty.slave(), 115200, 0, 0, 0), aErrNone);
    ASSERT_EQ(pty.receive(4, 2000), "sent");
  }
}

TEST(SerialPort, RefusesBadArgumentsAndLeavesThePortAlone) {
  struct Case {
    const char* name;
    uint32_t baud;
    uint8_t charSize, stopBits;
  } cases[] = {
      {"rate below the list", 1200, 0, 0},
      {"rate above the list", 460800, 0, 0},
      {"rate 0 (would hang the line up)", 0, 0, 0},
      {"rate between two of the list", 100000, 0, 0},
      {"character size", 115200, 2, 0},
      {"stop bits", 115200, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    makeCooked(pty.slave());
    EXPECT_EQ(aSerialPort_SetRaw(pty.slave(), c.baud, 0, c.charSize, c.stopBits), aErrParam);
    struct termios t {};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
  }
  EXPECT_EQ(aSerialPort_SetRaw(-1, 115200, 0, 0, 0), aErrParam);
}

TEST(SerialPort, ADescriptorThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  errno = 0;
  EXPECT_EQ(aSerialPort_SetRaw(fds[0], 115200, 0, 0, 0), aErrIO);
  EXPECT_EQ(errno, ENOTTY);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
