// The generic stream: reads with put-back, the put-back ring, writes through
// put or write, records and strings, flush, destroy, wait, and file streams.
// A scripted transport stands in where an exact sequence of transport
// answers (bytes, not-ready, end, failure) has to be produced.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/aStream.h"

namespace {

// Answers get from a script of bytes and codes; records puts and writes.
struct Script {
  // Each get call takes one entry from the front. The byte counts only when the code is aErrNone,
  // so entries added by code carry a zero byte that is never delivered.
  std::deque<std::pair<aErr, uint8_t>> answers;  // empty script: aErrNotReady
  std::string put;                               // bytes given to put
  std::vector<std::string> writes;               // one entry per write call
  // When set to anything but aErrNone, putFn returns it without recording the byte, so a failed
  // put leaves put unchanged.
  aErr putResult = aErrNone;
  int deletes = 0;
  // Returned by del, so a test can check that aStream_Destroy hands back the delete callback's
  // code.
  aErr deleteResult = aErrNone;

  // Queues one successful answer per character, in order. Calls to bytes and code interleave to
  // script a sequence such as "yz", aErrIO, "w".
  void bytes(const std::string& s) {
    for (char c : s) answers.emplace_back(aErrNone, static_cast<uint8_t>(c));
  }
  void code(aErr e) { answers.emplace_back(e, 0); }

  // On an error code *byte is left alone. An empty queue consumes nothing, so every further call
  // keeps answering not ready until more is scripted.
  static aErr get(uint8_t* byte, void* ref) {
    auto* self = static_cast<Script*>(ref);
    if (self->answers.empty()) return aErrNotReady;
    auto [err, b] = self->answers.front();
    self->answers.pop_front();
    if (err == aErrNone) *byte = b;
    return err;
  }
  static aErr putFn(const uint8_t* byte, void* ref) {
    auto* self = static_cast<Script*>(ref);
    if (self->putResult != aErrNone) return self->putResult;
    self->put.push_back(static_cast<char>(*byte));
    return aErrNone;
  }
  // Records one string of exactly count bytes per call, so a single two-byte write can be told
  // apart from two puts. It never fails.
  static aErr writeFn(const uint8_t* bytes, uint64_t count, void* ref) {
    static_cast<Script*>(ref)->writes.emplace_back(reinterpret_cast<const char*>(bytes), count);
    return aErrNone;
  }
  // Counts calls, so a test can see that destroying runs delete exactly once.
  static aErr del(void* ref) {
    auto* self = static_cast<Script*>(ref);
    self->deletes++;
    return self->deleteResult;
  }
};

// script is declared before s, so it is built before aStream_Create receives its address. The
// destructor body runs before the members are destroyed, so the stream's delete callback still
// finds a live Script.
struct ScriptedStream {
  Script script;
  aStreamRef s;
  // With withWrite false the transport has get, put and delete but no write, which forces
  // multi-byte writes through put.
  explicit ScriptedStream(bool withWrite = true)
      : s(aStream_Create(Script::get, Script::putFn, withWrite ? Script::writeFn : nullptr,
                         Script::del, &script)) {}
  // The null check skips streams already destroyed, since aStream_Destroy clears the reference.
  ~ScriptedStream() {
    if (s) aStream_Destroy(&s);
  }
};

// Takes exactly n bytes, so embedded zeros survive the comparison.
std::string sText(const uint8_t* bytes, size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

TEST(Stream, PartialReadIsPutBackAndNeverReachesTheDestination) {
  ScriptedStream t;
  t.script.bytes("ab");  // then not ready
  uint8_t dest[4] = {'-', '-', '-', '-'};
  // The script gives "ab" and then not ready. The read fails as a whole: nothing reaches dest and
  // both bytes go into the put-back ring.
  EXPECT_EQ(aStream_Read(t.s, dest, 4), aErrNotReady);
  EXPECT_EQ(sText(dest, 4), "----");
  // bufferCount is the number of bytes held in the put-back ring.
  EXPECT_EQ(t.s->bufferCount, 2u);
  t.script.bytes("cdef");
  // The held "ab" comes first, then "cd" from the transport; "ef" stays in the script for the next
  // read.
  ASSERT_EQ(aStream_Read(t.s, dest, 4), aErrNone);
  EXPECT_EQ(sText(dest, 4), "abcd");
  ASSERT_EQ(aStream_Read(t.s, dest, 2), aErrNone);
  EXPECT_EQ(sText(dest, 2), "ef");
}

TEST(Stream, ReadEndAndFailure) {
  ScriptedStream t;
  t.script.bytes("x");
  t.script.code(aErrEOF);
  uint8_t dest[3] = {'-', '-', '-'};
  // Unlike not ready, an end after some bytes delivers those bytes. The rest of dest is untouched.
  EXPECT_EQ(aStream_Read(t.s, dest, 3), aErrEOF);
  EXPECT_EQ(dest[0], 'x');  // the bytes before the end
  EXPECT_EQ(dest[1], '-');

  // A transport failure part way keeps the bytes taken for the next read.
  t.script.bytes("yz");
  t.script.code(aErrIO);
  t.script.bytes("w");
  dest[0] = '-';
  // The failure arrives after "yz" was taken. The read returns aErrIO with dest untouched and
  // holds "yz"; the following 'w' stays in the script.
  EXPECT_EQ(aStream_Read(t.s, dest, 3), aErrIO);
  EXPECT_EQ(dest[0], '-');
  ASSERT_EQ(aStream_Read(t.s, dest, 3), aErrNone);
  EXPECT_EQ(sText(dest, 3), "yzw");
}

TEST(Stream, ReadAndWriteRefuseBadArguments) {
  ScriptedStream t;
  uint8_t b = 0;
  EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
  EXPECT_EQ(aStream_Read(t.s, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_Write(nullptr, &b, 1), aErrParam);
  EXPECT_EQ(aStream_Write(t.s, nullptr, 1), aErrParam);
  // A stream with no get and no delete. Reading it is refused with aErrMode before the destination
  // is checked, as the null-dest read shows.
  aStreamRef writeOnly = aStream_Create(nullptr, Script::putFn, nullptr, nullptr, &t.script);
  EXPECT_EQ(aStream_Read(writeOnly, &b, 1), aErrMode);
  EXPECT_EQ(aStream_Read(writeOnly, nullptr, 1), aErrMode);  // not readable comes first
  EXPECT_EQ(aStream_ReadRecord(writeOnly, &b, nullptr, 1, &b, 1), aErrMode);
  EXPECT_EQ(aStream_Wait(writeOnly, 0), aErrMode);
  aStream_Destroy(&writeOnly);
  aStreamRef readOnly = aStream_Create(Script::get, nullptr, nullptr, nullptr, &t.script);
  EXPECT_EQ(aStream_Write(readOnly, &b, 1), aErrMode);
  aStream_Destroy(&readOnly);
}

TEST(Stream, WriteUsesPutForOneByteAndWriteForMore) {
  ScriptedStream t;
  const uint8_t bytes[] = {1, 2, 3};
  // One byte with a put callback available goes through put, not write.
  ASSERT_EQ(aStream_Write(t.s, bytes, 1), aErrNone);
  EXPECT_EQ(t.script.put, "\x01");
  EXPECT_TRUE(t.script.writes.empty());
  ASSERT_EQ(aStream_Write(t.s, bytes, 2), aErrNone);
  ASSERT_EQ(t.script.writes.size(), 1u);
  EXPECT_EQ(t.script.writes[0], "\x01\x02");
  // A zero count succeeds.
  EXPECT_EQ(aStream_Write(t.s, bytes, 0), aErrNone);

  ScriptedStream putOnly(false);
  // With no write callback, three bytes go out as three puts. A failing put's code is returned.
  ASSERT_EQ(aStream_Write(putOnly.s, bytes, 3), aErrNone);
  EXPECT_EQ(putOnly.script.put, "\x01\x02\x03");
  putOnly.script.putResult = aErrIO;
  EXPECT_EQ(aStream_Write(putOnly.s, bytes, 3), aErrIO);

  Script script;
  // With no put, a single byte goes through write as a one-byte call.
  aStreamRef writeOnly = aStream_Create(nullptr, nullptr, Script::writeFn, nullptr, &script);
  ASSERT_EQ(aStream_Write(writeOnly, bytes, 1), aErrNone);  // no put: one byte by write
  ASSERT_EQ(script.writes.size(), 1u);
  aStream_Destroy(&writeOnly);
}

TEST(Stream, PutBackRingGrowsAndKeepsOrder) {
  ScriptedStream t;
  // 511 bytes fit in a ring of 512. The 512th byte grows it to 1024, so a ring of size n holds at
  // most n - 1 bytes.
  for (int i = 0; i < 511; i++) ASSERT_EQ(aStreamBufferChar(t.s, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_EQ(t.s->bufferSize, 512u);
  EXPECT_EQ(t.s->bufferCount, 511u);
  ASSERT_EQ(aStreamBufferChar(t.s, static_cast<uint8_t>(511)), aErrNone);
  EXPECT_EQ(t.s->bufferSize, 1024u);
  std::vector<uint8_t> all(512);
  // Bytes come back in the order they were buffered, first in first out, across the growth.
  ASSERT_EQ(aStream_Read(t.s, all.data(), all.size()), aErrNone);
  for (int i = 0; i < 512; i++) ASSERT_EQ(all[i], static_cast<uint8_t>(i)) << i;

  // Growth while the held bytes wrap around the end of the ring.
  ScriptedStream w;
  // Buffering 400 and reading them back leaves the ring empty but no longer starting at its first
  // slot. The next 600 bytes then wrap around the end of the 512-byte ring before it grows to
  // 1024.
  for (int i = 0; i < 400; i++) aStreamBufferChar(w.s, 0);
  std::vector<uint8_t> skip(400);
  ASSERT_EQ(aStream_Read(w.s, skip.data(), skip.size()), aErrNone);
  // Values i % 251 differ within any run of 251, so a misplaced block after growth would show.
  for (int i = 0; i < 600; i++) ASSERT_EQ(aStreamBufferChar(w.s, static_cast<uint8_t>(i % 251)), aErrNone);
  EXPECT_EQ(w.s->bufferSize, 1024u);
  std::vector<uint8_t> back(600);
  ASSERT_EQ(aStream_Read(w.s, back.data(), back.size()), aErrNone);
  for (int i = 0; i < 600; i++) ASSERT_EQ(back[i], static_cast<uint8_t>(i % 251)) << i;
  EXPECT_EQ(aStreamBufferChar(nullptr, 1), aErrParam);
}

// capacity is the most record bytes stored. result and record are the expected code and stored
// bytes.
struct RecordCase {
  const char* name;
  std::string input;       // bytes, then the end of input
  std::string delimiter;
  uint64_t capacity;
  aErr result;
  std::string record;
  std::string rest;        // what a following read finds before the end
};

class StreamRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StreamRecord, Reads) {
  const RecordCase& c = GetParam();
  ScriptedStream t;
  t.script.bytes(c.input);
  t.script.code(aErrEOF);
  // stored starts at 99 so an unset count is caught.
  std::vector<uint8_t> dest(c.capacity + 1, '-');
  uint64_t stored = 99;
  EXPECT_EQ(aStream_ReadRecord(t.s, dest.data(), &stored, c.capacity,
                               reinterpret_cast<const uint8_t*>(c.delimiter.data()),
                               c.delimiter.size()),
            c.result);
  EXPECT_EQ(stored, c.record.size());
  EXPECT_EQ(sText(dest.data(), stored), c.record);
  std::string rest;
  uint8_t b;
  while (aStream_Read(t.s, &b, 1) == aErrNone) rest.push_back(static_cast<char>(b));
  EXPECT_EQ(rest, c.rest);
}

// Worked cases. Reaching capacity ends the record with the delimiter unread: "abcd" is stored and
// "ef\n" remains. An end with bytes gives aErrNone, an end with nothing gives aErrEOF. With "aab"
// in "aaab", the third 'a' breaks the match, so the first 'a' becomes data and matching restarts
// at the second. With capacity 3, "ab\r" is stored once 'x' shows the '\r' was data.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRecord,
    ::testing::Values(
        RecordCase{"line", "abc\ndef", "\n", 16, aErrNone, "abc", "def"},
        RecordCase{"capacity_reached", "abcdef\n", "\n", 4, aErrNone, "abcd", "ef\n"},
        RecordCase{"end_after_bytes", "abc", "\n", 16, aErrNone, "abc", ""},
        RecordCase{"end_with_nothing", "", "\n", 16, aErrEOF, "", ""},
        RecordCase{"two_byte_delimiter", "ab\r\ncd", "\r\n", 16, aErrNone, "ab", "cd"},
        RecordCase{"broken_delimiter_is_data", "a\rb\r\nc", "\r\n", 16, aErrNone, "a\rb", "c"},
        RecordCase{"delimiter_restarts_inside_a_break", "xaab", "aab", 16, aErrNone, "x", ""},
        RecordCase{"overlapping_start", "aaab", "aab", 16, aErrNone, "a", ""},
        RecordCase{"partial_delimiter_at_end", "ab\r", "\r\n", 16, aErrNone, "ab\r", ""},
        RecordCase{"capacity_inside_a_broken_delimiter", "ab\rx", "\r\n", 3, aErrNone, "ab\r",
                   "x"}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// Whatever the cut, the destination and count are untouched. Every byte, including the
// half-matched '\r', is held so the next call completes "ab".
TEST(Stream, RecordCutShortKeepsEveryByte) {
  // Not ready is the normal case; a transport failure part way loses nothing
  // either. The destination is untouched and no count is given.
  for (aErr cut : {aErrNotReady, aErrIO}) {
    SCOPED_TRACE(aError_GetErrorText(cut));
    ScriptedStream t;
    t.script.bytes("ab\r");  // then cut short, inside the delimiter
    t.script.code(cut);
    // Only dest[0] is set to '-'; the rest are zero, and only dest[0] is checked.
    uint8_t dest[16] = {'-'};
    uint64_t stored = 99;
    const uint8_t crlf[] = {'\r', '\n'};
    EXPECT_EQ(aStream_ReadRecord(t.s, dest, &stored, 16, crlf, 2), cut);
    EXPECT_EQ(stored, 99u);
    EXPECT_EQ(dest[0], '-');
    t.script.bytes("\nnext");
    ASSERT_EQ(aStream_ReadRecord(t.s, dest, &stored, 16, crlf, 2), aErrNone);
    EXPECT_EQ(sText(dest, stored), "ab");
  }
}

namespace {
const uint8_t* sBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
}  // namespace

TEST(Stream, RecordsAroundLeadingDelimitersAndTheEnd) {
  ScriptedStream t;
  ASSERT_EQ(aStream_Write(t.s, sBytes("abc"), 3), aErrNone);
  // The record and its delimiter are two separate write calls, giving three writes counting "abc";
  // writes[1] is "de".
  ASSERT_EQ(aStream_WriteRecord(t.s, sBytes("de"), 2, sBytes("\r\n"), 2), aErrNone);
  ASSERT_EQ(t.script.writes.size(), 3u);
  EXPECT_EQ(t.script.writes[0], "abc");
  EXPECT_EQ(t.script.writes[2], "\r\n");

  t.script.bytes("xy;rest");
  t.script.code(aErrEOF);
  uint8_t two[2];
  // Leaves ";rest" and then the end in the script.
  ASSERT_EQ(aStream_Read(t.s, two, 2), aErrNone);
  EXPECT_EQ(sText(two, 2), "xy");
  uint8_t record[8];
  uint64_t stored = 99;
  const uint8_t semicolon = ';';
  // A record that meets its delimiter first succeeds with a count of 0, unlike an end with
  // nothing.
  ASSERT_EQ(aStream_ReadRecord(t.s, record, &stored, sizeof record, &semicolon, 1), aErrNone);
  EXPECT_EQ(stored, 0u);  // the delimiter came first
  // "rest" is ended by the end of input and returned with aErrNone. That call consumed the
  // scripted aErrEOF answer.
  ASSERT_EQ(aStream_ReadRecord(t.s, record, &stored, sizeof record, &semicolon, 1), aErrNone);
  EXPECT_EQ(sText(record, stored), "rest");
  t.script.code(aErrEOF);  // the first end was taken by the record before
  // At the end with nothing read the count is set to 0, whereas a record cut short by not ready or
  // failure leaves it untouched.
  EXPECT_EQ(aStream_ReadRecord(t.s, record, &stored, sizeof record, &semicolon, 1), aErrEOF);
  EXPECT_EQ(stored, 0u);
}

// A transport that records what its put and write callbacks are given.
struct Sink {
  std::string put;
  std::vector<std::string> writes;
  static aErr putFn(const uint8_t* byte, void* ref) {
    static_cast<Sink*>(ref)->put.push_back(static_cast<char>(*byte));
    return aErrNone;
  }
  static aErr writeFn(const uint8_t* bytes, uint64_t count, void* ref) {
    static_cast<Sink*>(ref)->writes.emplace_back(reinterpret_cast<const char*>(bytes), count);
    return aErrNone;
  }
};

// "a" goes by put when there is one. "bc" goes as one write, or as two puts when only put exists.
// With only write, each call becomes its own write, giving two.
TEST(Stream, TransportsWithPutWriteOrBoth) {
  struct Case {
    const char* what;
    bool put, write;
    std::string puts;
    size_t writes;
  } cases[] = {
      {"put and write", true, true, "a", 1},
      {"put only", true, false, "abc", 0},
      {"write only", false, true, "", 2},
  };
  for (const Case& c : cases) {
    Sink sink;
    // No get and no delete; the sink only sees output.
    aStreamRef s = aStream_Create(nullptr, c.put ? Sink::putFn : nullptr, c.write ? Sink::writeFn : nullptr,
                                  nullptr, &sink);
    ASSERT_NE(s, nullptr) << c.what;
    ASSERT_EQ(aStream_Write(s, sBytes("a"), 1), aErrNone) << c.what;
    ASSERT_EQ(aStream_Write(s, sBytes("bc"), 2), aErrNone) << c.what;
    EXPECT_EQ(sink.put, c.puts) << c.what;
    EXPECT_EQ(sink.writes.size(), c.writes) << c.what;
    // The input's script gives "xy" then the end, so a successful flush appends exactly "xy" to
    // the sink's puts.
    ScriptedStream in;
    in.script.bytes("xy");
    in.script.code(aErrEOF);
    // Flush copies byte by byte through put; without one it is refused.
    EXPECT_EQ(aStream_Flush(in.s, s), c.put ? aErrNone : aErrMode) << c.what;
    if (c.put) {
      EXPECT_EQ(sink.put, c.puts + "xy") << c.what;
    }
    aStream_Destroy(&s);
  }
}

// Each of these is refused: null stream, null destination, null or empty delimiter, and zero
// capacity.
TEST(Stream, RecordRefusesBadArguments) {
  ScriptedStream t;
  uint8_t dest[4];
  const uint8_t nl = '\n';
  EXPECT_EQ(aStream_ReadRecord(nullptr, dest, nullptr, 4, &nl, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(t.s, nullptr, nullptr, 4, &nl, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(t.s, dest, nullptr, 4, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(t.s, dest, nullptr, 4, &nl, 0), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(t.s, dest, nullptr, 0, &nl, 1), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(t.s, dest, 1, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(t.s, dest, 1, &nl, 0), aErrParam);
}

TEST(Stream, CStrings) {
  ScriptedStream t;
  char dest[8];
  // A size of 1 leaves room for the zero only, so both readers refuse it.
  EXPECT_EQ(aStream_ReadCString(t.s, dest, 1), aErrParam);
  EXPECT_EQ(aStream_ReadCStringRecord(t.s, dest, 1, "\n"), aErrParam);

  t.script.bytes(std::string("hello\0world", 11));
  // Reading stops at the zero byte, which is consumed; "world" stays.
  ASSERT_EQ(aStream_ReadCString(t.s, dest, sizeof dest), aErrNone);
  EXPECT_STREQ(dest, "hello");
  // A size of n holds at most n - 1 characters and the zero.
  ASSERT_EQ(aStream_ReadCString(t.s, dest, 4), aErrNone);
  EXPECT_STREQ(dest, "wor");

  ScriptedStream r;
  r.script.bytes("key=value;;rest");
  // Capacity runs out before the ";;" delimiter: seven characters plus the zero fit in eight.
  ASSERT_EQ(aStream_ReadCStringRecord(r.s, dest, sizeof dest, ";;"), aErrNone);
  EXPECT_STREQ(dest, "key=val");

  ScriptedStream w;
  ASSERT_EQ(aStream_WriteCString(w.s, "hi"), aErrNone);
  ASSERT_EQ(aStream_WriteCStringRecord(w.s, "ab", "\r\n"), aErrNone);
  const uint8_t data[] = {'x', 'y'};
  const uint8_t delim[] = {'|'};
  ASSERT_EQ(aStream_WriteRecord(w.s, data, 2, delim, 1), aErrNone);
  // The text, then its zero; the record, then its delimiter. Writes of more
  // than one byte go through write, single bytes through put.
  ASSERT_EQ(w.script.writes.size(), 4u);
  EXPECT_EQ(w.script.writes[0], "hi");
  EXPECT_EQ(w.script.writes[1], "ab");
  EXPECT_EQ(w.script.writes[2], std::string("\r\n\0", 3));
  EXPECT_EQ(w.script.writes[3], "xy");
  EXPECT_EQ(w.script.put, std::string("\0|", 2));
  EXPECT_EQ(aStream_WriteCString(w.s, ""), aErrNone);  // the zero alone
  EXPECT_EQ(w.script.put, std::string("\0|\0", 3));
}

// Flush copies only what the transport gives, until the end. Bytes in the input's put-back ring
// are skipped and stay held.
TEST(Stream, FlushCopiesTheTransportUntilTheEnd) {
  ScriptedStream in, out;
  aStreamBufferChar(in.s, '>');  // put back: not part of the copy
  in.script.bytes("abc");
  in.script.code(aErrEOF);
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrNone);
  EXPECT_EQ(out.script.put, "abc");
  EXPECT_TRUE(out.script.writes.empty());  // byte by byte through put
  // The put-back byte is still the input's next byte.
  uint8_t b = 0;
  ASSERT_EQ(aStream_Read(in.s, &b, 1), aErrNone);
  EXPECT_EQ(b, '>');

  in.script.bytes("d");  // then not ready
  // A not-ready answer stops the copy after the bytes already taken ('d') and is returned.
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrNotReady);
  EXPECT_EQ(out.script.put, "abcd");
  in.script.code(aErrIO);
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrIO);
  in.script.bytes("e");
  // A failing put on the output is returned as its own code.
  out.script.putResult = aErrWrite;
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrWrite);
  EXPECT_EQ(aStream_Flush(nullptr, out.s), aErrParam);
  // noPut shares in's script but is only used as a flush target without put, which flush refuses
  // with aErrMode.
  aStreamRef noPut = aStream_Create(Script::get, nullptr, nullptr, nullptr, &in.script);
  EXPECT_EQ(aStream_Flush(in.s, noPut), aErrMode);
  aStream_Destroy(&noPut);
}

TEST(Stream, DestroyRunsDeleteAndClearsTheReference) {
  Script script;
  script.deleteResult = aErrIO;
  // Only get and delete are given. The held byte from aStreamBufferChar does not stop destruction.
  aStreamRef s = aStream_Create(Script::get, nullptr, nullptr, Script::del, &script);
  aStreamBufferChar(s, 1);
  // The delete callback's failure is returned, yet the reference is still cleared and delete runs
  // only once.
  EXPECT_EQ(aStream_Destroy(&s), aErrIO);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(script.deletes, 1);
  // A reference already cleared, or a null pointer to one, is refused with aErrParam.
  EXPECT_EQ(aStream_Destroy(&s), aErrParam);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
}

// Records the requested milliseconds in the uint64_t that ref points at and always answers a
// timeout.
aErr sWaitAnswer(uint64_t ms, void* ref) {
  *static_cast<uint64_t*>(ref) = ms;
  return aErrTimeout;
}

TEST(Stream, WaitAsksTheTransportUnlessBytesAreHeld) {
  ScriptedStream t;
  // With no wait procedure set, Wait answers aErrUnimplemented.
  EXPECT_EQ(aStream_Wait(t.s, 10), aErrUnimplemented);
  EXPECT_EQ(aStream_Wait(nullptr, 10), aErrParam);
  uint64_t asked = 0;
  // ref points at asked for the wait procedure; this stream is never read.
  aStreamRef s = aStream_Create(Script::get, nullptr, nullptr, nullptr, &asked);
  ASSERT_EQ(aStream_SetWaitProc(s, sWaitAnswer), aErrNone);
  EXPECT_EQ(aStream_Wait(s, 25), aErrTimeout);
  EXPECT_EQ(asked, 25u);
  aStreamBufferChar(s, 7);
  asked = 0;
  // A held put-back byte makes Wait succeed at once without asking the procedure, so asked stays
  // 0.
  EXPECT_EQ(aStream_Wait(s, 25), aErrNone);
  EXPECT_EQ(asked, 0u);
  aStream_Destroy(&s);
}

class FileStream : public ::testing::Test {
 protected:
  // The directory name joins the process id and test name, so concurrent runs and separate tests
  // never share files. TearDown removes it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("stream_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(FileStream, WritesThenReadsBack) {
  aStreamRef out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path("data.bin").c_str(), &out), aErrNone);
  const uint8_t bytes[] = {0, 1, 2, 0xFF, '\n'};
  // The file gets 0, 1, 2, 0xFF, '\n', then 0xFF, then "line", '\n' and a zero from the record
  // call.
  ASSERT_EQ(aStream_Write(out, bytes, sizeof bytes), aErrNone);
  ASSERT_EQ(aStream_Write(out, bytes + 3, 1), aErrNone);
  ASSERT_EQ(aStream_WriteCStringRecord(out, "line", "\n"), aErrNone);
  uint8_t b;
  // An output file stream has no get, so reading is refused.
  EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode);
  ASSERT_EQ(aStream_Destroy(&out), aErrNone);

  aStreamRef in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path("data.bin").c_str(), &in), aErrNone);
  uint8_t back[6];
  ASSERT_EQ(aStream_Read(in, back, 6), aErrNone);
  EXPECT_EQ(sText(back, 6), sText(bytes, 5) + "\xFF");
  char text[16];
  // Reads "line" and consumes the '\n'. The zero written after the delimiter stays next in the
  // file.
  ASSERT_EQ(aStream_ReadCStringRecord(in, text, sizeof text, "\n"), aErrNone);
  EXPECT_STREQ(text, "line");
  ASSERT_EQ(aStream_Read(in, &b, 1), aErrNone);  // the delimiter's zero
  EXPECT_EQ(b, 0);
  EXPECT_EQ(aStream_Read(in, &b, 1), aErrEOF);
  EXPECT_EQ(aStream_Write(in, &b, 1), aErrMode);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST_F(FileStream, OutputTruncatesAndFlushCopiesAFile) {
  {
    // Each temporary ofstream is flushed and closed at the end of its statement, before the
    // streams open the files.
    std::ofstream(path("src.txt")) << "copy me";
    std::ofstream(path("dst.txt")) << "old contents that are longer";
  }
  aStreamRef in = nullptr, out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path("src.txt").c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput(path("dst.txt").c_str(), &out), aErrNone);
  // The output file was truncated on open, so after copying seven bytes none of the longer old
  // contents remain.
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  aStream_Destroy(&in);
  aStream_Destroy(&out);
  std::ifstream f(path("dst.txt"));
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "copy me");
}

TEST_F(FileStream, OpenFailures) {
  aStreamRef s = nullptr;
  // Every open failure reports aErrResource and leaves s null: a missing file, a null path, a null
  // result pointer, a path in a missing folder, or a directory.
  EXPECT_EQ(aStream_CreateFileInput(path("missing").c_str(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(path("missing").c_str(), nullptr), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput(path("no/such/folder/x").c_str(), &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput(dir_.string().c_str(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
