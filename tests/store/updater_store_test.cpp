// UpdaterStore and UpdaterStoreItem on real folders: creation, lookups,
// build listing, reading and writing files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "StoreTestUtil.h"
#include "store/UpdaterStore.h"
#include "support/BirdFixture.h"
#include "support/NamedPipe.h"
#include "support/Process.h"

using storetest::LogCapture;
using tstest::makeBird;
using tstest::readFile;
using tstest::TempDir;
using tstest::writeFile;
namespace fs = std::filesystem;

namespace {

// Runs f and returns the message of the std::runtime_error it throws, or "(no exception)" when it
// returns normally. Exceptions of other types pass through to the test framework.
std::string runtimeErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// Entry names of a folder in the order the system lists them.
std::vector<std::string> listed(const std::string& dir) {
  std::vector<std::string> out;
  // The order of directory_iterator is unspecified. Tests that depend on how the store walks a
  // folder compare against this listing, not a sorted one. It throws if dir does not exist.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(UpdaterStore, CreatesItsBaseFolderWithMissingParents) {
  TempDir dir;
  // Two levels below the temporary folder do not exist yet, so the constructor must create the
  // whole chain.
  std::string base = dir.file("home/.corvanex/updater");
  // The capture starts before the first store, so both the "Created" and the "already exists"
  // messages land in it.
  LogCapture log(DEBUG_Updater);
  UpdaterStore store(base);
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(store.BasePath(), base);
  EXPECT_EQ(store.BasePath(), base);
  // The created folder is expected to have mode 0755: owner all, group and others read and search.
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // A second store on the same path must not throw, and it logs that the folder already exists.
  UpdaterStore again(base);
  std::string text = log.text();
  EXPECT_NE(text.find("UpdaterStore: Created directory [" + base + "].\n"), std::string::npos);
  EXPECT_NE(text.find("UpdaterStore: [" + base + "] already exists.\n"), std::string::npos);
}

TEST(UpdaterStore, BasePathThatIsAFileOrCannotBeMadeThrows) {
  TempDir dir;
  writeFile(dir.file("plain"), "x");
  // A regular file at the base path is refused with a message that names it.
  EXPECT_EQ(runtimeErrorOf([&] { UpdaterStore s(dir.file("plain")); }),
            "UpdaterStore: " + dir.file("plain") + " exists and is a file");
  // A folder below a regular file cannot be created. Only the start of the message is checked,
  // because rfind at 0 is a prefix test and the trailing error text comes from the system.
  std::string below = dir.file("plain/updater");
  EXPECT_EQ(runtimeErrorOf([&] { UpdaterStore s(below); }).rfind("UpdaterStore: Could not create directory " + below +
                                                                     " error ",
                                                                 0),
            0u);
}

TEST(UpdaterStore, AddDeviceMakesAPaddedFolderWithSettings) {
  TempDir dir;
  UpdaterStore store(dir.path());
  // 0xABC becomes the folder name "00000ABC": eight uppercase hexadecimal digits, padded with
  // zeros.
  UpdaterStoreItem item = store.AddDevice(0xABC);
  // BasePath is the store's folder, not the device folder; Name holds the device part.
  EXPECT_EQ(item.BasePath(), dir.path());
  EXPECT_EQ(item.Name(), "00000ABC");
  EXPECT_EQ(item.Kind(), STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  EXPECT_TRUE(fs::is_directory(dir.file("00000ABC")));
  KeyValueStore onDisk(dir.file("00000ABC/.settings").c_str());
  // A new device folder gets a .settings file with exactly two entries, the creation time and the
  // update time.
  EXPECT_EQ(onDisk.Entries().size(), 2u);
  EXPECT_NE(onDisk["CREATED_TIME"], nullptr);
  EXPECT_NE(onDisk["UPDATED_TIME"], nullptr);

  // Adding it again gives the same folder with the settings kept.
  item.Settings().Add("LATEST_DOWNLOAD", "1200.bird");
  // Save writes the added key to disk, so the second AddDevice reads it back from .settings.
  item.Settings().Save();
  UpdaterStoreItem again = store.AddDevice(0xABC);
  EXPECT_EQ(again.Settings().GetString("LATEST_DOWNLOAD"), "1200.bird");
  // The value "1200.bird" is expected to read as the integer 1200.
  EXPECT_EQ(again.Settings().GetInt("LATEST_DOWNLOAD", 0), 1200);

  // A file where the folder should be is an error.
  writeFile(dir.file("0000000F"), "x");
  // 0xF pads to "0000000F", and a regular file already has that name.
  EXPECT_EQ(runtimeErrorOf([&] { store.AddDevice(0xF); }),
            "UpdaterStore: " + dir.file("0000000F") + " exists and is a file");
}

TEST(UpdaterStore, FindDeviceMatchesTheSerialWithinTheEntryName) {
  TempDir dir;
  UpdaterStore store(dir.path());
  // The serial only needs to occur inside the name; the surrounding 'x' and 'y' do not stop the
  // match.
  fs::create_directory(dir.file("x0000ABCDy"));
  LogCapture log(DEBUG_Updater);
  // A default item. Its Name is checked later to show that a failed lookup leaves it as it is.
  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(0xABCD, &item));
  EXPECT_EQ(item.BasePath(), dir.path());
  EXPECT_EQ(item.Name(), "x0000ABCDy");
  EXPECT_EQ(item.Kind(), STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(fs::exists(dir.file("x0000ABCDy/.settings")));  // its settings were loaded (and created)
  // The item pointer is optional; without one only the result is given.
  EXPECT_TRUE(store.FindDevice(0xABCD));                       // no item to fill
  EXPECT_FALSE(store.FindDevice(0xABCE, &item));
  EXPECT_EQ(item.Name(), "x0000ABCDy");  // untouched when not found
  std::string text = log.text();
  EXPECT_NE(text.find("UpdaterStore: FindDevice Found 0000ABCD.\n"), std::string::npos);
  EXPECT_NE(text.find("UpdaterStore: FindDevice Not Found 0000ABCE.\n"), std::string::npos);
  // The debug log shows the item lookup on the full device-folder path. Only the start of the call
  // text is matched.
  EXPECT_NE(text.find("_find_item([" + dir.file("x0000ABCDy") + "], 1, "), std::string::npos);
}

TEST(UpdaterStore, FindDeviceTakesTheFirstEntryListed) {
  TempDir dir;
  UpdaterStore store(dir.path());
  // Four names hold the padded serial at different positions, so more than one of them matches.
  for (const char* n : {"a0000ABCD", "0000ABCD", "0000ABCDz", "b0000ABCD"}) fs::create_directory(dir.file(n));
  std::string first;
  // The expected winner is the first match in the system's own listing order, not the
  // alphabetically first.
  for (const auto& n : listed(dir.path())) {
    if (n.find("0000ABCD") != std::string::npos) {
      first = n;
      break;
    }
  }
  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(0xABCD, &item));
  EXPECT_EQ(item.Name(), first);
}

TEST(UpdaterStore, FindDeviceIgnoresTheDigitsOfTheBasePath) {
  // A home folder whose path holds eight hexadecimal digits must not make
  // every device folder match.
  TempDir dir;
  // The base path itself contains "0000ABCD". Matching must look at entry names only, never at
  // full paths.
  UpdaterStore store(dir.file("0000ABCD/updater"));
  store.AddDevice(0x11111111);
  EXPECT_FALSE(store.FindDevice(0xABCD));
  // FindDevice also takes a name. "updater", the last part of the base path, is not an entry of
  // it.
  EXPECT_FALSE(store.FindDevice("updater"));
  // The device added through AddDevice is still found.
  EXPECT_TRUE(store.FindDevice(0x11111111));
}

TEST(UpdaterStore, FindDeviceInAVanishedBaseFolderIsFalse) {
  TempDir dir;
  UpdaterStore store(dir.file("gone"));
  // The store was built (creating "gone"), and then the folder was removed under it.
  fs::remove(dir.file("gone"));
  UpdaterStoreItem item;
  // A lookup in a missing folder reports not found instead of throwing, and the default item stays
  // invalid.
  EXPECT_FALSE(store.FindDevice(0x1, &item));
  EXPECT_FALSE(item.IsValid());
  std::vector<UpdaterStoreItem> items;
  // Listing the builds of a device in a missing folder still returns true and appends nothing.
  EXPECT_TRUE(store.FindLocalBuilds(0x1, items));
  EXPECT_TRUE(items.empty());
}

TEST(UpdaterStore, FindLocalBuildsListsEveryNonDotEntryInFolderOrder) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem device = store.AddDevice(0x12345678);
  // AddDevice created .settings. It is a dot entry, so it must not appear among the builds.
  ASSERT_TRUE(fs::exists(dir.file("12345678/.settings")));
  writeFile(dir.file("12345678/1200.bird"), "a");
  writeFile(dir.file("12345678/1201.bird"), "b");
  writeFile(dir.file("12345678/.hidden"), "c");
  std::vector<std::string> expected;
  for (const auto& n : listed(device.Path())) {
    // Dot entries (.settings and .hidden) are left out; expected keeps the listing order of the
    // other two.
    if (n[0] != '.') expected.push_back(n);
  }
  ASSERT_EQ(expected.size(), 2u);

  LogCapture log(DEBUG_Updater);
  std::vector<UpdaterStoreItem> items;
  // FindLocalBuilds appends, so the builds start at index 1 after this placeholder.
  items.emplace_back();  // the list is appended to
  EXPECT_TRUE(store.FindLocalBuilds(0x12345678, items));
  ASSERT_EQ(items.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(items[i + 1].Name(), expected[i]);
    // A build's BasePath is the device folder, and its Name is the file name.
    EXPECT_EQ(items[i + 1].BasePath(), dir.file("12345678"));
    EXPECT_EQ(items[i + 1].Kind(), STORE_ITEM_FILE);
    EXPECT_TRUE(items[i + 1].IsValid());
  }
  // The debug log shows the lookup of a file item at its full path, with the arguments 0 and 1.
  EXPECT_NE(log.text().find("_find_items([" + dir.file("12345678/1200.bird") + "], 0, 1)\n"), std::string::npos);
  // A file item's settings cannot live below a file: nothing is created there.
  EXPECT_TRUE(fs::is_regular_file(dir.file("12345678/1200.bird")));
  EXPECT_EQ(readFile(dir.file("12345678/1200.bird")), "a");

  std::vector<UpdaterStoreItem> none;
  // An unknown device returns true with no entries.
  EXPECT_TRUE(store.FindLocalBuilds(0x9, none));
  EXPECT_TRUE(none.empty());

  std::vector<UpdaterStoreItem> fresh;  // an empty list gets exactly the builds
  EXPECT_TRUE(store.FindLocalBuilds(0x12345678, fresh));
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.front().Name(), expected[0]);
  EXPECT_EQ(fresh.back().Name(), expected[1]);
}

TEST(UpdaterStoreItem, DefaultItemIsEmptyAndInvalid) {
  UpdaterStoreItem item;
  EXPECT_EQ(item.Kind(), STORE_ITEM_NONE);
  EXPECT_FALSE(item.IsValid());
  // A default item's settings hold no entries.
  EXPECT_TRUE(item.Settings().Entries().empty());
  // An empty base path makes an item invalid, even with a name and a kind.
  EXPECT_FALSE(UpdaterStoreItem("", "x", STORE_ITEM_FILE).IsValid());
  // The kind is kept as given.
  TempDir dir;
  // The kind is stored as passed. None of "f", "d" or "n" exists in the fresh folder.
  EXPECT_EQ(UpdaterStoreItem(dir.path(), "f", STORE_ITEM_FILE).Kind(), STORE_ITEM_FILE);
  EXPECT_EQ(UpdaterStoreItem(dir.path(), "d", STORE_ITEM_DIRECTORY).Kind(), STORE_ITEM_DIRECTORY);
  EXPECT_EQ(UpdaterStoreItem(dir.path(), "n", STORE_ITEM_NONE).Kind(), STORE_ITEM_NONE);
}

TEST(UpdaterStoreItem, WriteFileReplacesWholeFilesOnly) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem item = store.AddDevice(0x1);
  // Eight arbitrary bytes, some of them not printable, used as file contents.
  const uint8_t bytes[] = {'b', 'i', 'r', 'd', 1, 1, 0, 9};

  // A null buffer with a nonzero count is refused with aErrNotFound, and no file appears.
  EXPECT_EQ(item.WriteFile("null.bird", nullptr, 8), aErrNotFound);
  EXPECT_FALSE(fs::exists(dir.file("00000001/null.bird")));

  EXPECT_EQ(item.WriteFile("1200.bird", bytes, sizeof bytes), aErrNone);
  EXPECT_EQ(readFile(dir.file("00000001/1200.bird")), std::string(reinterpret_cast<const char*>(bytes), 8));
  // Writing three bytes over the eight-byte file leaves only those three: the file is replaced,
  // not overwritten in place.
  EXPECT_EQ(item.WriteFile("1200.bird", bytes, 3), aErrNone);
  EXPECT_EQ(readFile(dir.file("00000001/1200.bird")), "bir");
  // A zero count creates an empty file.
  EXPECT_EQ(item.WriteFile("empty.bird", bytes, 0), aErrNone);
  const std::string text = "text bytes";
  // Character data is accepted through the same call, with the string's pointer and size.
  EXPECT_EQ(item.WriteFile("text.bird", text.data(), text.size()), aErrNone);
  EXPECT_EQ(readFile(dir.file("00000001/text.bird")), text);
  // Removed so that the final listing holds only .settings, 1200.bird and empty.bird.
  fs::remove(dir.file("00000001/text.bird"));
  EXPECT_EQ(readFile(dir.file("00000001/empty.bird")), "");

  // Only plain names of this folder; anything else cannot be opened.
  for (const char* bad : {"../escape.bird", "", ".", "..", "sub/x.bird", "/abs.bird"}) {
    SCOPED_TRACE(bad);
    // SCOPED_TRACE labels any failure with the name being tried.
    EXPECT_EQ(item.WriteFile(bad, bytes, 8), aErrNotFound);
  }
  fs::create_directory(dir.file("00000001/sub"));
  // Even when the subfolder exists, a name with a slash is refused.
  EXPECT_EQ(item.WriteFile("sub/x.bird", bytes, 8), aErrNotFound);
  EXPECT_FALSE(fs::exists(dir.file("00000001/sub/x.bird")));
  fs::remove(dir.file("00000001/sub"));
  // The "../" name did not create a file beside the device folders.
  EXPECT_FALSE(fs::exists(dir.file("escape.bird")));

  std::vector<std::string> names = listed(item.Path());
  // Sorted because the listing order is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "1200.bird", "empty.bird"}));  // no temporary left

  UpdaterStoreItem gone(dir.path(), "nofolder", STORE_ITEM_DIRECTORY);
  // An item whose folder does not exist cannot be written to.
  EXPECT_EQ(gone.WriteFile("1.bird", bytes, 8), aErrNotFound);
}

TEST(UpdaterStoreItem, FileExistsSearchesTheItemsFolder) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem item = store.AddDevice(0x2);
  writeFile(dir.file("00000002/1200.bird"), "x");
  EXPECT_TRUE(item.FileExists("1200.bird"));
  // Matching is by substring of the entry names.
  EXPECT_TRUE(item.FileExists("1200"));  // a part of the name is enough
  EXPECT_FALSE(item.FileExists("1201.bird"));
  EXPECT_FALSE(item.FileExists("00000002"));  // the folder's own name is not one of its entries
  // An item on a missing folder finds nothing instead of throwing.
  EXPECT_FALSE(UpdaterStoreItem(dir.path(), "absent", STORE_ITEM_DIRECTORY).FileExists("x"));
}

TEST(UpdaterStoreItem, NamedPipesInADeviceFolderNeverHoldTheStoreUp) {
  // A pipe named like a build, and one in place of the settings file: every
  // reader refuses them at once instead of waiting for a writer.
  TempDir dir;
  UpdaterStore store(dir.path());
  const std::string folder = dir.file("0000FEED");
  fs::create_directory(folder);
  const std::string build = folder + "/1300.bird", settings = folder + "/.settings";
  // Both entries are FIFOs with no writer. A blocking open for reading on one would wait for a
  // writer.
  ASSERT_TRUE(tstest::makeNamedPipe(build));
  ASSERT_TRUE(tstest::makeNamedPipe(settings));
  LogCapture log(DEBUG_BirdFile);
  // The whole body must finish within five seconds; the two pipe paths are handed to the helper as
  // well.
  ASSERT_TRUE(tstest::finishesWithin(std::chrono::seconds(5), {build, settings}, [&] {
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0xFEED, &item));
    // A pipe named like a build still counts as an existing entry.
    EXPECT_TRUE(item.FileExists("1300.bird"));
    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0xFEED, items));
    // The build listing includes the pipe as a file item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name(), "1300.bird");
    EXPECT_EQ(items[0].Kind(), STORE_ITEM_FILE);
    // VerifyFile, Load and ReadBirdFile each fail on the pipe without waiting.
    EXPECT_FALSE(BirdFile::VerifyFile(build));
    BirdFile bird;
    bird.filename = build;
    EXPECT_FALSE(bird.Load());
    EXPECT_EQ(runtimeErrorOf([&] { item.ReadBirdFile("1300.bird"); }), "Invalid bird " + build);
  }));
  // Load's failure is logged as an open error that names the path.
  EXPECT_NE(log.text().find("BIRDFILE: Error - cannot open bird file: '" + build + "'\n"), std::string::npos);
  // The build pipe is still a FIFO afterwards.
  EXPECT_EQ(fs::status(build).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(settings).type(), fs::file_type::fifo);  // not replaced by a load
}

TEST(UpdaterStoreItem, ReadBirdFileLoadsOrThrowsWithThePath) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem item = store.AddDevice(0x3);
  // The --info values give the build 1200 and the version "2.0.1" checked below.
  makeBird(dir.file("00000003/1200.bird"), {"--firmware", "0:fill=32", "--info", "1200", "2.0.1", "3", "M"});
  // A different signature makes the header check fail.
  makeBird(dir.file("00000003/bad.bird"), {"--firmware", "0:fill=32", "--signature", "bard"});
  makeBird(dir.file("00000003/cut.bird"), {"--firmware", "0:pattern=400", "--truncate", "60"});

  BirdFile bird = item.ReadBirdFile("1200.bird");
  EXPECT_EQ(bird.GetBuild(), 1200u);
  EXPECT_EQ(bird.GetVersion(), "2.0.1");
  // The loaded bird records the full path of its file.
  EXPECT_EQ(bird.filename, dir.file("00000003/1200.bird"));

  // A failed header check and a missing file both give "Invalid bird" with the full path.
  EXPECT_EQ(runtimeErrorOf([&] { item.ReadBirdFile("bad.bird"); }), "Invalid bird " + dir.file("00000003/bad.bird"));
  EXPECT_EQ(runtimeErrorOf([&] { item.ReadBirdFile("none.bird"); }),
            "Invalid bird " + dir.file("00000003/none.bird"));
  // Passes the header check but does not unpack.
  EXPECT_EQ(runtimeErrorOf([&] { item.ReadBirdFile("cut.bird"); }), "Failed to load bird data");
}

// A file that passes the header check and unpacks, but whose container ends
// inside a firmware block, is no build to read.
TEST(UpdaterStoreItem, ReadBirdFileRefusesAContainerThatDoesNotAddUp) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem item = store.AddDevice(0x4);
  // Two 64-byte firmware blocks at different addresses, with a container size of 100. Per the
  // expected message, that size ends inside the second block.
  makeBird(dir.file("00000004/1300.bird"),
           {"--firmware", "0:fill=64", "--firmware", "0x8000:fill=64", "--container-size", "100"});
  // The message counts blocks from 1.
  EXPECT_EQ(runtimeErrorOf([&] { item.ReadBirdFile("1300.bird"); }),
            dir.file("00000004/1300.bird") + ": its block container ends inside block 2 (the file is cut short or "
                                              "damaged)");
}

// Temporary files of processes that ended (a download or save killed part
// way) go; those of running processes, and every other name, stay.
TEST(UpdaterStoreItem, RemoveLeftoversTakesOnlyFilesOfEndedProcesses) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem item = store.AddDevice(0x5);
  // A process that has ended: a child that exited and was waited for.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // The test's own PID stands for a running process.
  const std::string ended = std::to_string(gone), self = std::to_string(getpid());
  // These names have the form .tmp.<word>.<pid>.<number> with a pid that has ended, so they are
  // removed.
  const std::vector<std::string> leftovers = {".tmp.download." + ended + ".0", ".tmp.file." + ended + ".3",
                                              ".tmp.settings." + ended + ".12"};
  // These are kept: the own PID, PID 1, no word, no trailing number, a pid that is not a number, a
  // ".tmpfile" prefix, and a build.
  const std::vector<std::string> kept = {".tmp.download." + self + ".0", ".tmp.file.1.0", ".tmp." + ended + ".0",
                                         ".tmp.x." + ended, "1300.bird", ".tmp.x.y.0", ".tmpfile." + ended + ".0"};
  for (const auto& name : leftovers) writeFile(item.Path() + "/" + name, "part");
  for (const auto& name : kept) writeFile(item.Path() + "/" + name, "keep");

  item.RemoveLeftovers();

  std::vector<std::string> names = listed(item.Path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  // The .settings file made by AddDevice stays.
  expected.push_back(".settings");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}
