/*
 * Exercises the aFile layer against real files: opening in each mode and the inputs it refuses,
 * closing, reading and writing with counts, formatted output, seeking, size and position, reading
 * lines into a bounded buffer, deleting, and exclusive lock files with the folder they are kept
 * in. The FileTest fixture gives each test a fresh temporary folder, and openWith writes known
 * bytes before opening them, so every read starts at position zero of a known content. Closer,
 * built right after a handle is opened, closes it when the test leaves scope, also after a failed
 * ASSERT. Error codes are compared exactly, so the tests also pin down which check wins when
 * several inputs are wrong at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/aFile.h"
#include "support/Process.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder and a file in it holding `content`.
class FileTest : public testing::Test {
 protected:
  tstest::TempDir tmp;
  std::string path(const char* name = "f") const { return tmp.file(name); }
  // Always rewrites the same file "f", so a loop that calls it once per case starts each case from
  // that case's content alone.
  aFileRef openWith(const std::string& content, aFileMode mode) {
    tstest::writeFile(path(), content);
    return aFile_Open(path().c_str(), mode);
  }
};

// Closes a handle whatever the test's outcome.
struct Closer {
  // A reference to the caller's variable, not a copy: it sees the null that aFile_Close stores and
  // any handle assigned later, as with second in the lock test, which is still null when its
  // Closer is built.
  aFileRef& f;
  ~Closer() {
    // Skips handles the test has already closed, since a close, even a failed one, leaves the
    // variable null; the result is ignored here.
    if (f) aFile_Close(&f);
  }
};

}  // namespace

TEST_F(FileTest, ExistsIsForFilesOnly) {
  tstest::writeFile(path(), "x");
  EXPECT_TRUE(aFile_Exists(path().c_str()));
  EXPECT_FALSE(aFile_Exists(tmp.path().c_str()));
  EXPECT_FALSE(aFile_Exists(path("missing").c_str()));
  EXPECT_FALSE(aFile_Exists(nullptr));
  // A name one character over aFILE_NAMEMAXCHARS is reported as absent rather than as an error.
  EXPECT_FALSE(aFile_Exists(std::string(aFILE_NAMEMAXCHARS + 1, 'a').c_str()));
}

TEST_F(FileTest, OpenRefusals) {
  tstest::writeFile(path(), "x");
  struct {
    const char* path;
    int mode;
  } const cases[] = {
      {nullptr, aFileModeReadOnly},
      {"", aFileModeReadOnly},
      {"/no/such/dir/file", aFileModeWriteOnly},
      {"/no/such/file", aFileModeReadOnly},
      {"/no/such/file", aFileModeAppend},
      {tmp.path().c_str(), aFileModeReadOnly},  // a directory
      {tmp.path().c_str(), aFileModeAppend},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aFile_Open(c.path, static_cast<aFileMode>(c.mode)), nullptr)
        << (c.path ? c.path : "(null)") << " mode " << c.mode;
  }
  EXPECT_EQ(aFile_Open(path().c_str(), aFileModeUnknown), nullptr);
  EXPECT_EQ(aFile_Open(path().c_str(), static_cast<aFileMode>(99)), nullptr);
  // One slash plus aFILE_NAMEMAXCHARS letters makes a name one character past the limit.
  const std::string tooLong = "/" + std::string(aFILE_NAMEMAXCHARS, 'a');
  EXPECT_EQ(aFile_Open(tooLong.c_str(), aFileModeWriteOnly), nullptr);
}

TEST_F(FileTest, CloseClearsTheHandleAndRefusesTwice) {
  aFileRef f = openWith("x", aFileModeReadOnly);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(aVALIDFILE(f));
  EXPECT_EQ(aFile_Close(&f), aErrNone);
  EXPECT_EQ(f, nullptr);
  // The variable is null after the first close, so the second close fails as a null argument.
  EXPECT_EQ(aFile_Close(&f), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);
  EXPECT_FALSE(aVALIDFILE(nullptr));
}

TEST_F(FileTest, WriteThenReadBack) {
  aFileRef f = aFile_Open(path().c_str(), aFileModeWriteOnly);
  ASSERT_NE(f, nullptr);
  // Counts start at 99 so the checks prove the call stored a value rather than leaving one that
  // happened to match.
  size_t n = 99;
  EXPECT_EQ(aFile_Write(f, "hello ", 6, &n), aErrNone);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(aFile_Printf(f, "%s %d\n", "world", 42), aErrNone);
  // A zero-length write succeeds and reports zero bytes.
  EXPECT_EQ(aFile_Write(f, "x", 0, &n), aErrNone);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(aFile_Close(&f), aErrNone);
  EXPECT_EQ(tstest::readFile(path()), "hello world 42\n");

  // Reopening for writing empties the file, so the earlier text is gone even though nothing new is
  // written.
  f = aFile_Open(path().c_str(), aFileModeWriteOnly);  // truncates
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(aFile_Close(&f), aErrNone);
  EXPECT_EQ(tstest::readFile(path()), "");
}

TEST_F(FileTest, ReadCountsAndEnd) {
  aFileRef f = openWith("0123456789abc", aFileModeReadOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  char buffer[16];
  size_t n = 0;
  EXPECT_EQ(aFile_Read(f, buffer, 10, &n), aErrNone);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buffer, n), "0123456789");
  // Thirteen bytes read ten at a time: ten, then the three left with aErrNone, and only the next
  // read reports aErrEOF with a count of 0.
  EXPECT_EQ(aFile_Read(f, buffer, 10, &n), aErrNone);  // 3 remain: a short read
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(aFile_Read(f, buffer, 10, &n), aErrEOF);
  EXPECT_EQ(n, 0u);
  // Asking for zero bytes at the end is not an end-of-file result.
  EXPECT_EQ(aFile_Read(f, buffer, 0, &n), aErrNone);
  // The count pointer may be null; the end is still reported.
  EXPECT_EQ(aFile_Read(f, buffer, 10, nullptr), aErrEOF);
}

TEST_F(FileTest, ModesAndArgumentChecks) {
  char buffer[4];
  size_t n;
  aFileRef r = openWith("abc", aFileModeReadOnly);
  Closer cr{r};
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(aFile_Write(r, "x", 1, &n), aErrMode);
  EXPECT_EQ(aFile_Printf(r, "x"), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(r), aErrMode);
  EXPECT_EQ(aFile_Read(r, nullptr, 1, &n), aErrParam);

  aFileRef w = aFile_Open(path("w").c_str(), aFileModeWriteOnly);
  Closer cw{w};
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(aFile_Read(w, buffer, 1, &n), aErrMode);
  EXPECT_EQ(aFile_ReadLine(w, buffer, sizeof buffer, &n), aErrMode);
  // Both the buffer and the size are bad here, yet aErrMode comes back, so the mode check runs
  // before the argument checks.
  EXPECT_EQ(aFile_ReadLine(w, nullptr, 0, &n), aErrMode);  // the mode is judged first
  // A size of 0 leaves no room even for the terminator, so it is refused on a readable handle.
  EXPECT_EQ(aFile_ReadLine(r, buffer, 0, &n), aErrParam);
  EXPECT_EQ(aFile_Write(w, nullptr, 1, &n), aErrParam);

  // Every operation refuses a null handle.
  size_t value;
  EXPECT_EQ(aFile_Read(nullptr, buffer, 1, &n), aErrParam);
  EXPECT_EQ(aFile_Write(nullptr, "x", 1, &n), aErrParam);
  EXPECT_EQ(aFile_Seek(nullptr, 0, aSeekStart), aErrParam);
  EXPECT_EQ(aFile_GetSize(nullptr, &value), aErrParam);
  EXPECT_EQ(aFile_GetSize(r, nullptr), aErrParam);
  EXPECT_EQ(aFile_ReadLine(nullptr, buffer, sizeof buffer, &n), aErrParam);
  EXPECT_EQ(aFile_Printf(nullptr, "x"), aErrParam);
  EXPECT_EQ(aFile_SetUnbuffered(nullptr), aErrParam);
  EXPECT_EQ(aFile_GetPosition(nullptr, &value), aErrParam);
  EXPECT_EQ(aFile_GetPosition(r, nullptr), aErrParam);
}

TEST_F(FileTest, AppendWritesAtTheEndAndReads) {
  aFileRef f = openWith("abc", aFileModeAppend);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  size_t at = 99;
  ASSERT_EQ(aFile_GetPosition(f, &at), aErrNone);
  // Opening for append puts the position at the end of the existing three bytes.
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(aFile_Write(f, "de", 2, nullptr), aErrNone);
  // Read after write on the same stream, then write again: each lands right.
  ASSERT_EQ(aFile_Seek(f, 0, aSeekStart), aErrNone);
  char buffer[8] = {};
  size_t n = 0;
  ASSERT_EQ(aFile_Read(f, buffer, 2, &n), aErrNone);
  EXPECT_EQ(std::string(buffer, n), "ab");
  EXPECT_EQ(aFile_Write(f, "f", 1, nullptr), aErrNone);
  // In append mode the write of "f" lands at the end whatever the position was, and leaves the
  // position there, so the next read finds nothing; the file becomes "abcdef".
  ASSERT_EQ(aFile_Read(f, buffer, 8, &n), aErrEOF);  // writing moved to the end
  ASSERT_EQ(aFile_Close(&f), aErrNone);
  EXPECT_EQ(tstest::readFile(path()), "abcdef");
}

TEST_F(FileTest, SeekTargets) {
  aFileRef f = openWith("0123456789", aFileModeReadOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  struct {
    long offset;
    aFileSeekMode origin;
    aErr result;
    size_t position;  // afterwards
  } const cases[] = {
      {4, aSeekStart, aErrNone, 4},    {2, aSeekCurrent, aErrNone, 6},
      {-6, aSeekCurrent, aErrNone, 0}, {-1, aSeekCurrent, aErrRange, 0},
      {0, aSeekEnd, aErrNone, 10},     {1, aSeekEnd, aErrRange, 10},
      {-10, aSeekEnd, aErrNone, 0},    {-11, aSeekEnd, aErrRange, 0},
      {10, aSeekStart, aErrNone, 10},  {11, aSeekStart, aErrRange, 10},
      {3, static_cast<aFileSeekMode>(7), aErrNone, 3},  // any other origin counts from the start
      {LONG_MAX, aSeekEnd, aErrRange, 3},
  };
  // Rows run in order on one handle, each from where the last left off, and a refused seek leaves
  // the position unchanged. Traced: 4, 6, 0, still 0, 10, still 10, 0, still 0, 10 (the end itself
  // is allowed), still 10, 3 from an unknown origin, and still 3 after LONG_MAX from the end.
  for (const auto& k : cases) {
    EXPECT_EQ(aFile_Seek(f, k.offset, k.origin), k.result) << k.offset << " from " << k.origin;
    size_t at = 99;
    ASSERT_EQ(aFile_GetPosition(f, &at), aErrNone);
    EXPECT_EQ(at, k.position) << k.offset << " from " << k.origin;
  }
  char ch;
  size_t n;
  ASSERT_EQ(aFile_Read(f, &ch, 1, &n), aErrNone);
  // Reading '3' confirms the reported position matches where the next read actually starts.
  EXPECT_EQ(ch, '3');
}

TEST_F(FileTest, SizeKeepsThePositionAndCountsUnflushedData) {
  aFileRef f = aFile_Open(path().c_str(), aFileModeWriteOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  size_t size = 99, at = 99;
  ASSERT_EQ(aFile_GetSize(f, &size), aErrNone);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(aFile_GetPosition(f, &at), aErrNone);
  EXPECT_EQ(at, 0u);  // position 0 is reported, not left stale
  ASSERT_EQ(aFile_Write(f, "12345", 5, nullptr), aErrNone);
  ASSERT_EQ(aFile_Seek(f, 2, aSeekStart), aErrNone);
  ASSERT_EQ(aFile_GetSize(f, &size), aErrNone);
  // The five written bytes may still be buffered, yet the size counts them, and asking for it
  // leaves the position at 2.
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(aFile_GetPosition(f, &at), aErrNone);
  EXPECT_EQ(at, 2u);
}

TEST_F(FileTest, ReadLineCases) {
  struct {
    const char* content;
    size_t size;
    aErr result;
    const char* line;
  } const cases[] = {
      {"abcd\n", 5, aErrOverrun, "abcd"},
      {"abc\n", 5, aErrNone, "abc\n"},
      {"abcd", 5, aErrNone, "abcd"},  // last line without line end that just fits
      {"ab", 5, aErrNone, "ab"},
      {"abcdef", 5, aErrOverrun, "abcd"},
      {"\n", 5, aErrNone, "\n"},
      {"", 5, aErrEOF, ""},
      {"", 1, aErrEOF, ""},
  };
  // A size of 5 holds four characters and the terminator, so "abcd\n" loses its newline and gives
  // aErrOverrun, while "abcd" at the end of the file fits exactly and gives aErrNone.
  for (const auto& k : cases) {
    aFileRef f = openWith(k.content, aFileModeReadOnly);
    Closer c{f};
    ASSERT_NE(f, nullptr);
    char buffer[16];
    // Filling with 'x' makes EXPECT_STREQ prove a terminator was written, and the check at
    // buffer[k.size] prove nothing went past the given size.
    memset(buffer, 'x', sizeof buffer);
    size_t length = 99;
    EXPECT_EQ(aFile_ReadLine(f, buffer, k.size, &length), k.result) << k.content;
    EXPECT_STREQ(buffer, k.line) << k.content;
    EXPECT_EQ(length, strlen(k.line));
    EXPECT_EQ(buffer[k.size], 'x') << "wrote past the given size";
  }
}

TEST_F(FileTest, ReadLineWalksAFileAndLeavesTheRestOfALongLine) {
  aFileRef f = openWith("first\nsecond line is long\nlast", aFileModeReadOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  char buffer[8];
  size_t length;
  // Eight bytes hold seven characters per call: "second line is long\n" comes back as "second ",
  // "line is" and " long\n", each overrun leaving the rest of the line for the next call.
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, "first\n");
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrOverrun);
  EXPECT_STREQ(buffer, "second ");
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrOverrun);
  EXPECT_STREQ(buffer, "line is");
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, " long\n");
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, "last");
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrEOF);
  EXPECT_EQ(aFile_ReadLine(f, buffer, 0, &length), aErrParam);
  EXPECT_EQ(aFile_ReadLine(f, nullptr, 8, &length), aErrParam);
}

TEST_F(FileTest, UnbufferedWritesReachTheFileAtOnce) {
  aFileRef f = aFile_Open(path().c_str(), aFileModeWriteOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(aFile_SetUnbuffered(f), aErrNone);
  ASSERT_EQ(aFile_Printf(f, "now"), aErrNone);
  // readFile opens the file on its own, so it sees only bytes already written out, without any
  // close or flush.
  EXPECT_EQ(tstest::readFile(path()), "now");
}

TEST_F(FileTest, ModesOutsideTheListAreRefusedAndOriginsMove) {
  tstest::writeFile(path(), "0123");
  struct {
    int mode;
    bool opens;
  } const modes[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
  // Modes 0 to 2 open and the values just outside that range are refused; the file is rewritten
  // after each case because a write-mode open empties it.
  for (const auto& m : modes) {
    aFileRef f = aFile_Open(path().c_str(), static_cast<aFileMode>(m.mode));
    EXPECT_EQ(f != nullptr, m.opens) << m.mode;
    if (f) aFile_Close(&f);
    tstest::writeFile(path(), "0123");
  }
  aFileRef f = aFile_Open(path().c_str(), aFileModeReadOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  size_t at = 99;
  // On "0123", one back from the end is 3; one past the end is refused, and two back from 3 gives
  // 1.
  EXPECT_EQ(aFile_Seek(f, -1, aSeekEnd), aErrNone);
  ASSERT_EQ(aFile_GetPosition(f, &at), aErrNone);
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(aFile_Seek(f, 1, aSeekEnd), aErrRange);
  EXPECT_EQ(aFile_Seek(f, -2, aSeekCurrent), aErrNone);
  ASSERT_EQ(aFile_GetPosition(f, &at), aErrNone);
  EXPECT_EQ(at, 1u);
}

TEST_F(FileTest, ReadErrorsAreNotTakenForTheEnd) {
  // Reading this process's memory at address 0 fails with an I/O error.
  aFileRef f = aFile_Open("/proc/self/mem", aFileModeReadOnly);
  if (f == nullptr) GTEST_SKIP() << "no /proc/self/mem";
  Closer c{f};
  char buffer[8];
  size_t n = 99;
  // A failing read must report aErrIO with a zero count, not aErrEOF.
  EXPECT_EQ(aFile_Read(f, buffer, sizeof buffer, &n), aErrIO);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &n), aErrIO);
  EXPECT_EQ(n, 0u);
}

TEST_F(FileTest, FailedWritesAreReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Writes to /dev/full fail with ENOSPC.
  aFileRef f = aFile_Open("/dev/full", aFileModeWriteOnly);
  ASSERT_NE(f, nullptr);
  // Buffered data that cannot be written out makes the close fail.
  EXPECT_EQ(aFile_Write(f, "abc", 3, nullptr), aErrNone);
  EXPECT_EQ(aFile_Close(&f), aErrIO);
  EXPECT_EQ(f, nullptr);

  f = aFile_Open("/dev/full", aFileModeWriteOnly);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(aFile_SetUnbuffered(f), aErrNone);
  size_t n = 99;
  // Unbuffered, the failure comes back from the write itself with a count of 0, and from Printf
  // too.
  EXPECT_EQ(aFile_Write(f, "abc", 3, &n), aErrIO);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(aFile_Printf(f, "abc"), aErrIO);
  aFile_Close(&f);
}

TEST_F(FileTest, DeleteResults) {
  tstest::writeFile(path(), "x");
  EXPECT_EQ(aFile_Delete(path().c_str()), aErrNone);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(aFile_Delete(path().c_str()), aErrNotFound);
  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
  EXPECT_EQ(aFile_Delete(std::string(aFILE_NAMEMAXCHARS + 1, 'a').c_str()), aErrFileNameLength);
  fs::create_directory(path("dir"));
  // A folder is not deleted and the call reports aErrIO, not aErrNotFound.
  EXPECT_EQ(aFile_Delete(path("dir").c_str()), aErrIO);
  EXPECT_TRUE(fs::is_directory(path("dir")));
  // Root ignores folder permissions, so the permission case can only be shown for other users.
  if (geteuid() != 0) {
    tstest::writeFile(path("dir/locked"), "x");
    // Without write permission on the folder its entries cannot be removed, which is reported as
    // aErrPermission.
    ASSERT_EQ(chmod(path("dir").c_str(), 0500), 0);
    EXPECT_EQ(aFile_Delete(path("dir/locked").c_str()), aErrPermission);
    // Write permission is restored so the temporary folder can be removed afterwards.
    chmod(path("dir").c_str(), 0700);
  }
}

TEST_F(FileTest, CountsSizesAndPositionsAlongTheWay) {
  aFileRef f = openWith("0123456789\nab", aFileModeReadOnly);
  Closer c{f};
  ASSERT_NE(f, nullptr);
  size_t size = 99;
  EXPECT_EQ(aFile_GetSize(f, &size), aErrNone);
  EXPECT_EQ(size, 13u);
  char buffer[16];
  size_t got = 99;
  EXPECT_EQ(aFile_Read(f, buffer, 4, &got), aErrNone);
  EXPECT_EQ(got, 4u);
  size_t at = 99;
  EXPECT_EQ(aFile_GetPosition(f, &at), aErrNone);
  EXPECT_EQ(at, 4u);
  size_t length = 99;
  // After four bytes read, the line holds the rest up to and including the newline: "456789\n",
  // seven characters.
  EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(buffer, "456789\n");
  size_t left = 9;
  // Two bytes are left; the short read succeeds, and only the read after it reports the end.
  EXPECT_EQ(aFile_Read(f, buffer, sizeof buffer, &left), aErrNone);
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(aFile_Read(f, buffer, sizeof buffer, &left), aErrEOF);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(aFile_GetSize(f, nullptr), aErrParam);

  aFileRef w = aFile_Open(path("w").c_str(), aFileModeWriteOnly);
  Closer cw{w};
  ASSERT_NE(w, nullptr);
  size_t written = 0;
  EXPECT_EQ(aFile_Write(w, "xyz", 3, &written), aErrNone);
  EXPECT_EQ(written, 3u);
}

// One lock file, two holders: the second is refused while the first holds
// it, also within one process, and takes it once the first closed.
TEST_F(FileTest, LockIsExclusiveUntilClosed) {
  const std::string lockPath = path("module.lock");
  // A 077 umask alone would make the file 0600; the 0644 check shows aFile_Lock sets its mode
  // itself. The umask is restored right after so other files are not affected.
  const mode_t old = umask(077);
  aFileRef first = nullptr, second = nullptr;
  ASSERT_EQ(aFile_Lock(lockPath.c_str(), &first), aErrNone);
  umask(old);
  Closer c1{first}, c2{second};
  struct stat st {};
  ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "other users can open it whatever the umask";
  // The second holder is refused even from the same process, and its handle stays null.
  EXPECT_EQ(aFile_Lock(lockPath.c_str(), &second), aErrBusy);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(aFile_Close(&first), aErrNone);
  EXPECT_EQ(aFile_Lock(lockPath.c_str(), &second), aErrNone);
  EXPECT_TRUE(aFile_IsValid(second));

  aFileRef none = nullptr;
  EXPECT_EQ(aFile_Lock(nullptr, &none), aErrParam);
  EXPECT_EQ(aFile_Lock("", &none), aErrParam);
  EXPECT_EQ(aFile_Lock(lockPath.c_str(), nullptr), aErrParam);
  EXPECT_EQ(aFile_Lock(path("no/such/folder.lock").c_str(), &none), aErrIO);
  fs::create_symlink(lockPath, path("link.lock"));
  // A link to the lock file is refused rather than followed.
  EXPECT_EQ(aFile_Lock(path("link.lock").c_str(), &none), aErrIO) << "a link is not followed";
  fs::create_directory(path("dir.lock"));
  EXPECT_EQ(aFile_Lock(path("dir.lock").c_str(), &none), aErrIO);
  // None of the failing calls stored a handle.
  EXPECT_EQ(none, nullptr);
}

// A holder that is killed leaves nothing held: the kernel drops its lock.
TEST_F(FileTest, LockOfAKilledProcessIsFree) {
  const std::string lockPath = path("module.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the lock, reports whether it got it through the pipe, and waits in pause()
  // until killed.
  const pid_t child = fork();
  if (child == 0) {
    aFileRef held = nullptr;
    const char result = aFile_Lock(lockPath.c_str(), &held) == aErrNone ? 'y' : 'n';
    // _exit leaves the forked copy without running the test framework's exit handlers or flushing
    // its buffers a second time.
    if (write(ready[1], &result, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  char result = 0;
  // Waiting for the byte guarantees the child holds the lock before the parent tries, so the
  // aErrBusy below is not a race.
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  EXPECT_EQ(result, 'y');
  aFileRef mine = nullptr;
  Closer c{mine};
  EXPECT_EQ(aFile_Lock(lockPath.c_str(), &mine), aErrBusy);
  kill(child, SIGKILL);
  // Reaping the child makes sure its descriptors are closed, and its lock dropped, before the
  // retry.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(aFile_Lock(lockPath.c_str(), &mine), aErrNone);
}

// The user's runtime folder when it names one, unless the lock is one all
// users share; else /run/lock, else /tmp.
TEST_F(FileTest, LockFolderPrefersTheUsersRuntimeFolder) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::string keep = saved ? saved : "";
  // The shared folder the code is expected to fall back to, worked out the same way: /run/lock
  // when it is a folder, else /tmp.
  const std::string shared = fs::is_directory("/run/lock") ? "/run/lock" : "/tmp";
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  EXPECT_EQ(std::string(aFile_LockFolder(false)), tmp.path());
  // A lock shared by all users ignores XDG_RUNTIME_DIR even when it names a folder.
  EXPECT_EQ(std::string(aFile_LockFolder(true)), shared);
  // A relative path, a path that does not exist and an empty value each fall back to the shared
  // folder.
  for (const char* notAFolder : {"relative/run", "/no/such/folder", ""}) {
    setenv("XDG_RUNTIME_DIR", notAFolder, 1);
    EXPECT_EQ(std::string(aFile_LockFolder(false)), shared) << notAFolder;
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(std::string(aFile_LockFolder(false)), shared);
  // Restores the original value; when there was none the variable stays unset.
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}
