// KeyValueStore: the file syntax, the typed getters and setters, change
// tracking, ordering, saving and creating files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <cctype>

#include "StoreTestUtil.h"
#include "store/KeyValueStore.h"
#include "support/NamedPipe.h"
#include "support/Process.h"

using storetest::LogCapture;
using tstest::readFile;
using tstest::TempDir;
using tstest::writeFile;

namespace {

// The 24-character ctime() text without its line end: "Thu Jan  1 00:00:00 1970".
bool isTimeText(const std::string& s) {
  // The lookups below rely on each name being exactly three letters, so a real name is found only
  // at an offset that is a multiple of three.
  static const std::string days = "MonTueWedThuFriSatSun", months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() != 24) return false;
  // Gives true only when every listed position of s holds a decimal digit; the cast keeps isdigit
  // defined for bytes above 127.
  auto digits = [&](std::initializer_list<size_t> at) {
    for (size_t i : at) {
      if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  // The % 3 test rejects a match that straddles two names, such as "onT" found at offset 1. The
  // npos test is still needed because npos, 2^64 - 1 on a 64-bit size_t, is itself a multiple of
  // three and would pass the % 3 test.
  return days.find(s.substr(0, 3)) % 3 == 0 && days.find(s.substr(0, 3)) != std::string::npos &&
         months.find(s.substr(4, 3)) % 3 == 0 && months.find(s.substr(4, 3)) != std::string::npos && s[3] == ' ' &&
         s[7] == ' ' && (s[8] == ' ' || (s[8] >= '1' && s[8] <= '3')) && digits({9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23}) &&
         s[10] == ' ' && s[13] == ':' && s[16] == ':' && s[19] == ' ';
}

// The text between a prefix and a suffix of whole, or "?" when they do not frame it.
std::string between(const std::string& whole, const std::string& prefix, const std::string& suffix) {
  // The size test runs first, so whole.size() - suffix.size() below cannot wrap around. It also
  // returns "?" when the prefix and suffix would overlap.
  if (whole.size() < prefix.size() + suffix.size() || whole.compare(0, prefix.size(), prefix) != 0 ||
      whole.compare(whole.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "?";
  }
  return whole.substr(prefix.size(), whole.size() - prefix.size() - suffix.size());
}

// Sorted, so the result can be compared with a fixed vector whatever order the directory iteration
// yields.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(KeyValueStore, LoadFollowsTheLineSyntax) {
  TempDir dir;
  // Each case pairs file text with the exact map the load must produce, so any extra or missing
  // key fails the comparison.
  struct Case { const char* name; std::string file; std::map<std::string, std::string> entries; };
  const Case cases[] = {
      {"FourLines", "# comment\na = 1 \nb=x=y\nz\n", {{"a", "1"}, {"b", "x=y"}, {"z", ""}}},
      {"BlanksBeforeHashMakeAKey", "  #x\n  #y = 2\n", {{"#x", ""}, {"#y", "2"}}},
      {"TabsAndCarriageReturns", "\tkey\t=\tvalue with  blanks\t\r\n", {{"key", "value with  blanks"}}},
      {"LaterLineReplaces", "k=1\nk=2\n", {{"k", "2"}}},
      // Fewer than three characters (line feed counted): skipped unless a bare key.
      {"ShortLinesWithoutAKeySkipped", "\n\r\n \n=\n#\n=", {}},
      {"ShortBareKeysKept", "y\r\nz", {{"y", ""}, {"z", ""}}},
      // Three characters or more: an empty key is a key like any other.
      {"EmptyKeyWithAValue", "a=1\n=novalue\n", {{"", "novalue"}, {"a", "1"}}},
      {"BlankLineOfThreeCharacters", "  \n", {{"", ""}}},
      {"LastLineWithoutLineFeed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"LastLineOfThreeWithoutLineFeed", "a=1\nb=2\nc=", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {"EmptyValue", "CREATED_TIME=\n", {{"CREATED_TIME", ""}}},
  };
  // Every case rewrites the same file. SCOPED_TRACE labels a failure with the case's name. The
  // fresh store must come out unchanged and keep the path it was given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("s"), c.file);
    KeyValueStore kv(dir.file("s").c_str());
    EXPECT_EQ(kv.Entries(), c.entries);
    EXPECT_FALSE(kv.IsDirty());
    EXPECT_EQ(kv.Filename(), dir.file("s"));
  }
}

TEST(KeyValueStore, LongLastLinesWithoutALineFeedAreKept) {
  TempDir dir;
  // 2047 characters fill the read buffer exactly; the others span pieces.
  for (size_t length : {2046u, 2047u, 2048u, 4094u, 4095u, 5000u}) {
    SCOPED_TRACE(length);
    // Two characters fewer, because "k=" makes up the rest of the last line, so the line is
    // exactly length characters long.
    std::string value(length - 2, 'v');
    writeFile(dir.file("s"), "a=1\nk=" + value);
    KeyValueStore kv(dir.file("s").c_str());
    EXPECT_EQ(kv.GetString("a"), "1");
    EXPECT_EQ(kv.GetString("k"), value);
  }
}

// The 5000-character value spans several buffer reads. The line after it must still parse as its
// own entry.
TEST(KeyValueStore, LinesLongerThanTheReadBufferAreKeptWithWhatFollows) {
  TempDir dir;
  std::string longValue(5000, 'v');
  writeFile(dir.file("s"), "a=1\nlong=" + longValue + "\nz=26\n");
  KeyValueStore kv(dir.file("s").c_str());
  EXPECT_EQ(kv.GetString("long"), longValue);
  EXPECT_EQ(kv.GetString("z"), "26");
  // The change makes Save rewrite the file, so the reload checks that the long line also survives
  // a write.
  kv.Add("z", 27);
  kv.Save();
  KeyValueStore again(dir.file("s").c_str());
  EXPECT_EQ(again.GetString("long"), longValue);
  EXPECT_EQ(again.GetInt("z", 0), 27);
}

TEST(KeyValueStore, NumericGettersReadTheirNotation) {
  KeyValueStore kv;
  kv.Add("hex", "0x10");
  kv.Add("two", "2");
  kv.Add("word", "abc");
  kv.Add("neg", "-42junk");
  kv.Add("big", "99999999999");
  kv.Add("pi", "3.25");
  kv.Add("plainhex", "ff");
  // GetInt reads decimal only, so "0x10" stops after the leading "0" and gives 0, not the default.
  // GetHex takes "0x10" as 16 and "ff" with no prefix as 255.
  EXPECT_EQ(kv.GetInt("hex", 7), 0);
  EXPECT_EQ(kv.GetHex("hex", 7), 16u);
  EXPECT_EQ(kv.GetHex("plainhex", 0), 255u);
  // Booleans follow the numeric value: "2" is true and unparsable "abc" is false, overriding the
  // default.
  EXPECT_TRUE(kv.GetBOOL("two", false));
  EXPECT_FALSE(kv.GetBOOL("word", true));
  EXPECT_EQ(kv.GetInt("word", 7), 0);
  // Parsing stops at the first non-digit, so "-42junk" gives -42. The 11-digit value clamps to
  // INT32_MAX.
  EXPECT_EQ(kv.GetInt("neg", 0), -42);
  EXPECT_EQ(kv.GetInt("big", 0), INT32_MAX);
  EXPECT_DOUBLE_EQ(kv.GetDouble("pi", 0), 3.25);
  // Here "1200.bird" is a key that has no entry, so the default comes back. Stored as a value
  // instead, its leading digits give 1200.
  EXPECT_EQ(kv.GetInt("1200.bird", 0), 0);
  kv.Add("latest", "1200.bird");
  EXPECT_EQ(kv.GetInt("latest", 0), 1200);  // a stored file name yields its build
}

TEST(KeyValueStore, MissingKeysGiveDefaultsAndNumericGettersInsertThem) {
  TempDir dir;
  KeyValueStore kv;
  EXPECT_EQ(kv.GetString("s", "dflt"), "dflt");
  EXPECT_EQ(kv.GetString("s"), "");
  EXPECT_EQ(kv["s"], nullptr);
  EXPECT_TRUE(kv.Entries().empty());  // GetString and [] do not insert

  // Each numeric getter returns the default but inserts the key with an empty value, not the
  // default's text, as the later [] and the saved file show.
  EXPECT_EQ(kv.GetInt("missing", 5), 5);
  EXPECT_EQ(kv.GetHex("h", 0xAB), 0xABu);
  EXPECT_EQ(kv.GetBOOL("b", true), true);
  EXPECT_DOUBLE_EQ(kv.GetDouble("d", 1.5), 1.5);
  ASSERT_NE(kv["missing"], nullptr);
  EXPECT_STREQ(kv["missing"], "");
  EXPECT_EQ(kv.GetString("missing", "x"), "");  // present, though empty
  // Inserting keys this way does not count as a change.
  EXPECT_FALSE(kv.IsDirty());
  kv.Save(dir.file("s").c_str());
  // Only the four inserted keys appear, in byte order with empty values. No UPDATED_TIME is
  // written, because the store was never marked changed.
  EXPECT_EQ(readFile(dir.file("s")), "b=\nd=\nh=\nmissing=\n");
}

TEST(KeyValueStore, SettersFormatAndTrackChanges) {
  TempDir dir;
  KeyValueStore kv;
  // Add returns true whether or not the value differs. Only a different value sets the changed
  // flag.
  EXPECT_TRUE(kv.Add("n", 42));
  EXPECT_TRUE(kv.IsDirty());
  // Saving to a name clears the flag and makes that name the store's Filename.
  kv.Save(dir.file("s").c_str());
  EXPECT_FALSE(kv.IsDirty());
  // 42 formats to "42", the text already stored, so the flag stays clear. The same holds for the
  // string form.
  EXPECT_TRUE(kv.Add("n", 42));  // same value: no change
  EXPECT_FALSE(kv.IsDirty());
  EXPECT_TRUE(kv.Add("n", std::string("42")));
  EXPECT_FALSE(kv.IsDirty());
  EXPECT_TRUE(kv.Add("n", -7));
  EXPECT_TRUE(kv.IsDirty());
  EXPECT_TRUE(kv.IsDirty());
  EXPECT_EQ(kv.Entries().at("n"), "-7");
  EXPECT_EQ(kv.Filename(), dir.file("s"));

  EXPECT_TRUE(kv.Add("d", 1.5));
  EXPECT_TRUE(kv.AddHex("h", 0xABCD));
  EXPECT_TRUE(kv.Add("t", "text"));
  EXPECT_TRUE(kv.Add("s", std::string("string")));
  EXPECT_STREQ(kv["n"], "-7");
  // Doubles are written with six decimals. AddHex writes "0x" and eight upper-case hex digits,
  // which GetHex reads back.
  EXPECT_STREQ(kv["d"], "1.500000");
  EXPECT_STREQ(kv["h"], "0x0000ABCD");
  EXPECT_EQ(kv.GetHex("h", 0), 0xABCDu);
  EXPECT_STREQ(kv["t"], "text");
  EXPECT_STREQ(kv["s"], "string");

  // Wider and unsigned integers go as their decimal text.
  EXPECT_TRUE(kv.Add("u", std::to_string(4000000000u)));
  EXPECT_TRUE(kv.Add("l", std::to_string(int64_t{-5000000000})));
  EXPECT_STREQ(kv["u"], "4000000000");
  EXPECT_STREQ(kv["l"], "-5000000000");
  // The default is a pointer into a temporary string; the returned value is compared before that
  // temporary ends.
  EXPECT_EQ(kv.GetString("t", std::string("d").c_str()), "text");
  EXPECT_EQ(kv.GetString("absent", std::string("d").c_str()), "d");
}

// A key containing '=' or a line end, a value containing a line end or carriage return, and a null
// value are each refused with false. None of them is stored or marks a change, because the file
// could not read it back as the same entry.
TEST(KeyValueStore, RefusesEntriesTheFileCannotCarry) {
  KeyValueStore kv;
  EXPECT_FALSE(kv.Add("a=b", "1"));
  EXPECT_FALSE(kv.Add("k\n", "1"));
  EXPECT_FALSE(kv.Add("k", "line\nINJECTED=1"));
  EXPECT_FALSE(kv.Add("k", "cr\r"));
  EXPECT_FALSE(kv.Add("k", static_cast<const char*>(nullptr)));
  EXPECT_TRUE(kv.Entries().empty());
  EXPECT_FALSE(kv.IsDirty());
}

TEST(KeyValueStore, AnEmptyKeyWithAValueIsSavedAndReadBack) {
  TempDir dir;
  KeyValueStore kv;
  // The empty key is accepted and saved as "=v". That line is three characters long, so the loader
  // keeps it as an entry, as the line-syntax cases show.
  EXPECT_TRUE(kv.Add("", "v"));  // "=v" reads back as the empty key
  EXPECT_TRUE(kv.IsDirty());
  kv.Save(dir.file("s").c_str());
  KeyValueStore back(dir.file("s").c_str());
  ASSERT_NE(back[""], nullptr);
  EXPECT_STREQ(back[""], "v");
}

// Keys are written sorted by byte value, not in the order they were added.
TEST(KeyValueStore, SaveWritesEveryEntryInByteOrder) {
  TempDir dir;
  KeyValueStore kv;
  kv.Add("b", 1);
  kv.Add("A", 2);
  kv.Add("a", 3);
  kv.Save(dir.file("s").c_str());
  std::string text = readFile(dir.file("s"));
  // The change stamps UPDATED_TIME, which sorts between the capital and the small letters.
  EXPECT_TRUE(isTimeText(between(text, "A=2\nUPDATED_TIME=", "\na=3\nb=1\n"))) << text;
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"s"});  // no temporary file left
}

// Adding a value equal to the stored one leaves the file byte for byte as it was, including the
// old UPDATED_TIME.
TEST(KeyValueStore, SaveStampsTheUpdateTimeOnlyAfterAChange) {
  TempDir dir;
  writeFile(dir.file("s"), "CREATED_TIME=Thu Jan  1 00:00:00 1970\nUPDATED_TIME=Thu Jan  1 00:00:00 1970\nk=1\n");
  KeyValueStore kv(dir.file("s").c_str());
  kv.Add("k", 1);
  kv.Save();
  EXPECT_EQ(readFile(dir.file("s")),
            "CREATED_TIME=Thu Jan  1 00:00:00 1970\nUPDATED_TIME=Thu Jan  1 00:00:00 1970\nk=1\n");
  kv.Add("k", 2);
  kv.Save();
  // After a real change CREATED_TIME is kept, while UPDATED_TIME gets a fresh current time in
  // ctime form.
  KeyValueStore after(dir.file("s").c_str());
  EXPECT_EQ(after.GetString("CREATED_TIME"), "Thu Jan  1 00:00:00 1970");
  EXPECT_NE(after.GetString("UPDATED_TIME"), "Thu Jan  1 00:00:00 1970");
  EXPECT_TRUE(isTimeText(after.GetString("UPDATED_TIME")));
  EXPECT_EQ(after.GetInt("k", 0), 2);
}

TEST(KeyValueStore, LoadingAMissingFileCreatesItWithBothTimes) {
  TempDir dir;
  KeyValueStore kv(dir.file(".settings").c_str());
  std::string text = readFile(dir.file(".settings"));
  // Both "CREATED_TIME=" and "UPDATED_TIME=" are 13 characters. With a 24-character time and the
  // line feed, each line is 38 characters and the file is 76.
  ASSERT_EQ(text.size(), 2u * (13 + 24 + 1)) << text;  // two lines: key, "=", 24 characters, line end
  // text.substr(38) is the whole second line, so framing by it pulls out the first line's time.
  // Both lines must carry the same time.
  std::string created = between(text, "CREATED_TIME=", "\n" + text.substr(38));
  EXPECT_TRUE(isTimeText(created)) << text;
  EXPECT_EQ(text.substr(38), "UPDATED_TIME=" + created + "\n");
  EXPECT_EQ(kv.Entries().size(), 2u);
  EXPECT_FALSE(kv.IsDirty());
  EXPECT_EQ(kv.Filename(), dir.file(".settings"));
}

// The store first fails to open the file for reading, then fails to create it, and logs each
// failure. The folder is not created.
TEST(KeyValueStore, AFileInAMissingFolderLogsBothFailuresAndStaysChanged) {
  TempDir dir;
  LogCapture log(DEBUG_Attributes);
  std::string path = dir.file("nofolder/.settings");
  KeyValueStore kv(path.c_str());
  std::string text = log.text();
  EXPECT_NE(text.find("Attibutes: Error - cannot open attributes file: '" + path + "' ("), std::string::npos) << text;
  EXPECT_NE(text.find("Attibutes: Error - cannot open attributes file for writting: '" + path + "' ("),
            std::string::npos)
      << text;
  // The two time keys are held in memory.
  EXPECT_EQ(kv.Entries().size(), 2u);  // the time keys stay in memory
  EXPECT_TRUE(kv.IsDirty());           // so the next save tries again
  EXPECT_FALSE(std::filesystem::exists(dir.file("nofolder")));
}

// Leading blanks make "#x" a key, while "# real comment" is dropped. The key must still read back
// as "#x" after Save rewrites the file.
TEST(KeyValueStore, KeysThatLookLikeCommentsSurviveASave) {
  TempDir dir;
  writeFile(dir.file("s"), "  #x = 1\n# real comment\n");
  KeyValueStore kv(dir.file("s").c_str());
  kv.Add("y", 2);
  kv.Save();
  KeyValueStore again(dir.file("s").c_str());
  EXPECT_EQ(again.GetString("#x"), "1");
  EXPECT_EQ(again.GetInt("y", 0), 2);
}

// A second Load keeps x, replaces y with the later file's value, adds z, and moves Filename to the
// last file loaded.
TEST(KeyValueStore, LoadMergesIntoExistingEntries) {
  TempDir dir;
  writeFile(dir.file("a"), "x=1\ny=1\n");
  writeFile(dir.file("b"), "y=2\nz=2\n");
  KeyValueStore kv(dir.file("a").c_str());
  kv.Load(dir.file("b").c_str());
  EXPECT_EQ(kv.Entries(), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}, {"z", "2"}}));
  EXPECT_EQ(kv.Filename(), dir.file("b"));
}

TEST(KeyValueStore, AddStoreClearAndCopy) {
  KeyValueStore a, b, empty;
  a.Add("k", 1);
  a.Add("shared", "a");
  b.Add("shared", "b");
  b.Add("only", "b");
  // A copy takes over the changed flag along with the entries.
  KeyValueStore c(a);
  EXPECT_EQ(c.Entries(), a.Entries());
  EXPECT_TRUE(c.IsDirty());

  KeyValueStore target;
  // Adding a store with no entries returns true and changes nothing, even when that store is the
  // target itself.
  EXPECT_TRUE(target.Add(empty));
  EXPECT_FALSE(target.IsDirty());
  EXPECT_TRUE(target.Add(target));  // itself, with no entry: no change
  EXPECT_FALSE(target.IsDirty());
  EXPECT_TRUE(target.Add(a));
  EXPECT_TRUE(target.IsDirty());
  // Where keys clash, the added store's value wins: "shared" becomes "b".
  EXPECT_TRUE(target.Add(b));
  EXPECT_EQ(target.Entries(), (std::map<std::string, std::string>{{"k", "1"}, {"only", "b"}, {"shared", "b"}}));
  TempDir dir;
  KeyValueStore self(target);
  self.Save(dir.file("s").c_str());
  ASSERT_FALSE(self.IsDirty());
  // Adding itself rewrites each entry with its own value, yet the flag is set, because a non-empty
  // added store always counts as a change.
  EXPECT_TRUE(self.Add(self));  // an added store with entries marks the change, itself too
  EXPECT_TRUE(self.IsDirty());
  // The three keys plus the UPDATED_TIME stamped by the save, since the copy was still changed
  // when saved.
  EXPECT_EQ(self.Entries().size(), 4u);  // the three and the save's UPDATED_TIME

  KeyValueStore d;
  // Assignment copies the entries, so clearing d leaves target with its three.
  d = target;
  EXPECT_EQ(d.Entries(), target.Entries());
  EXPECT_TRUE(d.Clear());
  EXPECT_TRUE(d.Entries().empty());
  EXPECT_TRUE(d.IsDirty());
  EXPECT_EQ(target.Entries().size(), 3u);
}

TEST(KeyValueStore, SaveWithoutAnyNameUsesTheDefaultInTheWorkingFolder) {
  TempDir dir;
  // The working folder is switched to the temporary directory, so the default name is created
  // there, and then restored before the file is read back by full path.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv;
    kv.Add("k", "v");
    kv.Save();
    EXPECT_NE(log.text().find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
              std::string::npos);
  }
  ASSERT_EQ(chdir(old), 0);
  KeyValueStore back(dir.file(".settings").c_str());
  EXPECT_EQ(back.GetString("k"), "v");
}

TEST(KeyValueStore, AnUnreadableExistingFileIsNotReplaced) {
  // A directory or a named pipe in place of the file: it cannot be read as
  // one, the load neither waits on it nor replaces it, and the store holds
  // the two time keys, marked changed, as after a failed save.
  struct Case { const char* name; std::function<void(const std::string&)> make; };
  const Case cases[] = {
      {"Directory",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         writeFile(p + "/inside", "keep");
       }},
      {"NamedPipe", [](const std::string& p) { ASSERT_TRUE(tstest::makeNamedPipe(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(".settings");
    c.make(path);
    // The file type is recorded so the test can check that the load left the object at the path as
    // it was.
    const auto type = std::filesystem::status(path).type();
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv;
    // The load must return within five seconds, so opening a pipe with no writer must not block
    // it.
    ASSERT_TRUE(tstest::finishesWithin(std::chrono::seconds(5), {path}, [&] { kv.Load(path.c_str()); }));
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" + path + "' ("), std::string::npos);
    EXPECT_EQ(std::filesystem::status(path).type(), type);
    // No replacement or temporary file appears beside the original object.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{".settings"});
    EXPECT_EQ(kv.Filename(), path);
    EXPECT_TRUE(isTimeText(kv.GetString("CREATED_TIME"))) << kv.GetString("CREATED_TIME");
    // Both time keys hold the same load-time stamp.
    EXPECT_EQ(kv.GetString("UPDATED_TIME"), kv.GetString("CREATED_TIME"));
    EXPECT_EQ(kv.Entries().size(), 2u);
    EXPECT_TRUE(kv.IsDirty());
  }
}

// An empty name passed to Save is used as given, not replaced by the default.
TEST(KeyValueStore, SaveToAnEmptyNameWritesNothing) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  KeyValueStore kv;
  kv.Add("k", "v");
  {
    LogCapture log(DEBUG_Attributes);
    kv.Save("");
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '' ("), std::string::npos)
        << log.text();
  }
  ASSERT_EQ(chdir(old), 0);
  // The open fails and is logged, nothing is written, Filename becomes empty, and the store stays
  // changed.
  EXPECT_TRUE(filesIn(dir.path()).empty());  // not the default name in the working folder
  EXPECT_EQ(kv.Filename(), "");
  EXPECT_TRUE(kv.IsDirty());
}

// A settings file beyond the size bound is no settings file: it is not read
// (however it is made up: here one endless line, which the reader would
// otherwise gather whole), and the store holds the two time keys, marked
// changed, as for a file that cannot be read. One of exactly the bound is read.
TEST(KeyValueStore, FileOverTheSizeBoundIsNotRead) {
  TempDir dir;
  const std::string path = dir.file(".settings");
  writeFile(path, "LATEST_DOWNLOAD=1300.bird\nX=");
  // Going by the logged count, MAX_FILE_SIZE + 1 is 1048577 bytes. The key before the padding must
  // not be read.
  std::filesystem::resize_file(path, KeyValueStore::MAX_FILE_SIZE + 1);  // the rest: NUL bytes, one line
  LogCapture log(DEBUG_Attributes);
  KeyValueStore kv(path.c_str());
  EXPECT_NE(log.text().find("Attibutes: Error - '" + path + "' is 1048577 bytes, more than a settings file may have"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(kv.GetString("LATEST_DOWNLOAD"), "");
  EXPECT_EQ(kv.Entries().size(), 2u);
  EXPECT_TRUE(kv.IsDirty());
  // The oversize file is neither read nor rewritten, and its size is unchanged.
  EXPECT_EQ(std::filesystem::file_size(path), KeyValueStore::MAX_FILE_SIZE + 1);  // left as it was

  // Cut to exactly the bound, the same file loads: its first line is read, and the store counts as
  // unchanged.
  std::filesystem::resize_file(path, KeyValueStore::MAX_FILE_SIZE);
  KeyValueStore atBound(path.c_str());
  EXPECT_EQ(atBound.GetString("LATEST_DOWNLOAD"), "1300.bird");
  EXPECT_FALSE(atBound.IsDirty());
}
