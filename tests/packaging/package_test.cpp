// The Debian package and what it installs: the package is made from this
// build with cpack, unpacked with dpkg -x into a scratch folder, and the
// unpacked program, man page, shell completion and udev rules are tried
// there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Parameters.h"
#include "e2e/cli_usage_texts.h"
#include "platform/tsusb_driver.h"
#include "support/Process.h"
#include "support/TextLines.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)\n";
const std::string COPYRIGHT = "(Copyright (c) 2025 Corvanex. All rights reserved.)\n";
const std::vector<std::string> PROGRAMS = {"updater",       "tessarion-sim", "isp-sim",  "sdp-sim",
                                           "usb-sim",       "update-server", "birdtool", "link-server"};
const std::string RULES = "packaging/udev/70-tessarion.rules";
const std::string COMPLETION = "packaging/bash-completion/updater";

std::string source(const std::string& path) { return std::string(TS_SOURCE_DIR) + "/" + path; }

// The first of the program's names on PATH; "" when there is none.
std::string onPath(const std::string& name) {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// Runs a program; a bare name is looked up on PATH.
tstest::RunResult run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  if (argv[0].find('/') == std::string::npos) argv[0] = onPath(argv[0]);
  tstest::RunOptions opts;
  opts.env = std::move(env);
  opts.timeout = 180s;
  return tstest::run(argv, opts);
}

// One package, made and unpacked once for the tests below.
class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "file", "man", "groff"})
      if (onPath(tool).empty()) {
        missing_ = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
        return;
      }
    scratch_ = new tstest::TempDir;
    tstest::RunResult r = run({TS_CPACK, "--config", std::string(TS_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB",
                               "-B", scratch_->file("out")});
    cpackLog_ = r.out + r.err;
    for (const auto& e : fs::directory_iterator(scratch_->file("out")))
      if (e.path().extension() == ".deb") deb_ = e.path().string();
    if (!deb_.empty()) unpacked_ = run({"dpkg", "-x", deb_, scratch_->file("root")}).status == 0;
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
    ASSERT_FALSE(deb_.empty()) << "cpack made no package:\n" << cpackLog_;
    ASSERT_TRUE(unpacked_) << deb_;
  }
  static std::string root(const std::string& path) { return scratch_->file("root") + path; }

  static inline tstest::TempDir* scratch_ = nullptr;
  static inline std::string missing_, deb_, cpackLog_;
  static inline bool unpacked_ = false;
};

TEST_F(Package, ControlNamesTheLibrariesThePrograms) {
  tstest::RunResult depends = run({"dpkg-deb", "-f", deb_, "Package", "Version", "Architecture", "Depends", "Recommends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  const std::string& c = depends.out;
  EXPECT_NE(c.find("Package: updater\n"), std::string::npos) << c;
  EXPECT_NE(c.find("Version: 2.11.2\n"), std::string::npos) << c;
  // The libraries the programs are linked with, found by dpkg-shlibdeps.
  for (const char* lib : {"libc6", "libstdc++6", "libusb-1.0-0", "libhidapi-hidraw0", "libczmq4", "libzmq5",
                          "libcurl4", "zlib1g", "libumockdev0"})
    EXPECT_NE(c.find(std::string(lib) + " ("), std::string::npos) << lib << " missing in\n" << c;
  EXPECT_NE(c.find("Recommends: umockdev"), std::string::npos) << c;
  // The maintainer script that applies the rules: valid shell.
  tstest::RunResult control = run({"dpkg-deb", "-e", deb_, scratch_->file("control")});
  ASSERT_EQ(control.status, 0) << control.err;
  EXPECT_EQ(run({"sh", "-n", scratch_->file("control/postinst")}).status, 0);
}

TEST_F(Package, InstallsEveryProgramThatRuns) {
  for (const std::string& p : PROGRAMS) EXPECT_EQ(access(root("/usr/bin/" + p).c_str(), X_OK), 0) << p;
  tstest::RunResult r = run({root("/usr/bin/updater"), "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VERSION + COPYRIGHT);
  EXPECT_EQ(r.err, cli_usage::HEADER + cli_usage::PARAMETERS + cli_usage::SAMPLES);
}

TEST_F(Package, InstallsTheFilesInTheirPlaces) {
  struct Placed {
    std::string installed, from;
  };
  const std::vector<Placed> files = {
      {"/usr/lib/udev/rules.d/70-tessarion.rules", RULES},
      {"/usr/share/bash-completion/completions/updater", COMPLETION},
      {"/usr/share/doc/updater/fleet/update-modules.yml", "docs/fleet/update-modules.yml"},
      {"/usr/share/doc/updater/fleet.md", "docs/fleet.md"},
      {"/usr/share/doc/updater/usb-sim.md", "docs/usb-sim.md"},
      {"/usr/share/doc/updater/tessarion-sim.md", "sim/tessarion-sim/README.md"},
  };
  for (const Placed& f : files)
    EXPECT_EQ(tstest::readFile(root(f.installed)), tstest::readFile(source(f.from))) << f.installed;
  struct stat st;
  ASSERT_EQ(stat(root("/usr/share/man/man1/updater.1.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The man page renders without a warning, and its synopsis and sections are there.
TEST_F(Package, ManPageRendersWithoutWarnings) {
  tstest::RunResult man =
      run({"man", "-l", "--warnings=all", root("/usr/share/man/man1/updater.1.gz")}, {"MANWIDTH=80", "MANPAGER=cat",
                                                                                        "PAGER=cat"});
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.err, "");
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "JSON OUTPUT", "EXIT STATUS",
                              "FILES", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"})
    EXPECT_TRUE(tstest::hasLine(man.out, heading)) << heading;
  EXPECT_NE(man.out.find("updater - keep the firmware of Tessarion instrument modules current"), std::string::npos);
  // groff's own check, every warning on, of the page source.
  tstest::RunResult groff = run({"groff", "-ww", "-t", "-man", "-Tutf8", "-z", source("docs/updater.1")});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
}

// Every option the program knows is named in the page (as the page writes
// it, \-X) as a word of its own.
TEST(ManPage, NamesEveryOption) {
  const std::string page = tstest::readFile(source("docs/updater.1"));
  for (const OptionRow* table : {g_rgOptions, g_rgExtraOptions})
    for (const OptionRow* row = table; row->id != OPT_END; ++row) {
      std::string roff;
      for (const char* c = row->text; *c; ++c) roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
      bool named = false;
      for (size_t at = page.find(roff); at != std::string::npos && !named; at = page.find(roff, at + 1)) {
        const char next = at + roff.size() < page.size() ? page[at + roff.size()] : '\n';
        named = next == ' ' || next == '\n' || next == '"' || next == ',';
      }
      EXPECT_TRUE(named) << row->text;
    }
}

// Each rule gives the device to the seat's user and to plugdev, and between
// them they name the modules' vendor id (the one the program looks for) and
// the i.MX boot ROM, as a USB device and as a HID node.
TEST(UdevRules, NameTheModulesAndTheBootRom) {
  std::vector<std::string> rules;
  for (const std::string& l : tstest::lines(tstest::readFile(source(RULES))))
    if (!l.empty() && l[0] != '#') rules.push_back(l);
  ASSERT_FALSE(rules.empty());
  for (const std::string& r : rules)
    for (const char* part : {"MODE=\"0660\"", "GROUP=\"plugdev\"", "TAG+=\"uaccess\""})
      EXPECT_NE(r.find(part), std::string::npos) << part << " missing in " << r;
  char vendor[64];
  std::snprintf(vendor, sizeof vendor, "ATTR{idVendor}==\"%04x\"", MODULE_USB_VENDOR_ID);
  auto has = [&](const std::vector<std::string>& parts) {
    for (const std::string& r : rules) {
      bool all = true;
      for (const std::string& p : parts) all = all && r.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  EXPECT_TRUE(has({"SUBSYSTEM==\"usb\"", vendor})) << vendor;
  EXPECT_TRUE(has({"SUBSYSTEM==\"usb\"", "ATTR{idVendor}==\"1fc9\"", "ATTR{idProduct}==\"0130\""}));
  EXPECT_TRUE(has({"SUBSYSTEM==\"hidraw\"", "ATTRS{idVendor}==\"1fc9\"", "ATTRS{idProduct}==\"0130\""}));
}

// The completion, run as bash runs it: the words offered after what is typed.
TEST(Completion, OffersTheOptionsAndTheirWords) {
  tstest::TempDir home;
  fs::create_directories(home.file(".corvanex/updater/40F5849A"));
  fs::create_directories(home.file(".corvanex/updater/not-a-device"));
  tstest::writeFile(home.file(".corvanex/updater/40F5849A/1200.bird"), "");
  tstest::writeFile(home.file(".corvanex/updater/40F5849A/1201.bird"), "");
  fs::create_directories(home.file("other/updater/0BADC0DE"));
  struct Case {
    std::string line;  // what is typed, the cursor at its end
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"updater -t T", {"TCP", "TCPIP"}},
      {"updater -t ", {"USB", "TCP", "TCPIP", "RECOVER"}},
      {"updater -D --j", {"--json"}},
      {"updater -O", {"-OVERRIDE"}},
      {"updater -G -d ", {"40F5849A"}},
      {"updater -i @/other -d ", {"0BADC0DE"}},
      {"updater -U -d 40F5849A -b ", {"1200", "1201"}},
      {"updater -U -d 40F5849A -b 120", {"1200", "1201"}},
      {"updater -N -s U", {"USB"}},
      {"updater -o 11", {"115200"}},
      {"updater -u ", {}},
  };
  for (Case c : cases) {
    if (auto at = c.line.find('@'); at != std::string::npos) c.line.replace(at, 1, home.path());
    const std::string script = "source '" + source(COMPLETION) + "'; COMP_LINE='" + c.line +
                               "'; read -ra COMP_WORDS <<< \"$COMP_LINE\"; "
                               "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                               "_updater; printf '%s\\n' \"${COMPREPLY[@]}\"";
    tstest::RunResult r = run({"/bin/bash", "--norc", "-c", script}, {"HOME=" + home.path()});
    EXPECT_EQ(r.err, "") << c.line;
    std::vector<std::string> got = tstest::lines(r.out);
    if (got.size() == 1 && got[0].empty()) got.clear();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(c.offered.begin(), c.offered.end()))
        << c.line;
  }
  // After a dash: only options the program knows, and every command among them.
  tstest::RunResult r = run({"/bin/bash", "--norc", "-c",
                             "source '" + source(COMPLETION) +
                                 "'; COMP_WORDS=(updater -); COMP_CWORD=1; _updater; printf '%s\\n' \"${COMPREPLY[@]}\""});
  std::set<std::string> known;
  for (const OptionRow* table : {g_rgOptions, g_rgExtraOptions})
    for (const OptionRow* row = table; row->id != OPT_END; ++row) known.insert(row->text);
  std::set<std::string> offered;
  for (const std::string& o : tstest::lines(r.out)) {
    EXPECT_TRUE(known.count(o)) << o << " is not an option of the program";
    offered.insert(o);
  }
  for (const char* command : {"-D", "-B", "-L", "-G", "-U", "-N", "-J", "--json", "--help"})
    EXPECT_TRUE(offered.count(command)) << command;
}

}  // namespace
