/*
 * Presents sdp-sim's ROM as a hidraw device inside a umockdev testbed. plug builds the ROM with
 * makeRom and connects a umockdev handler's ioctl, read and write signals to this object. It then
 * attaches the handler at /dev/hidraw0, makes a FIFO ready node there and adds udev records for
 * the hidraw, HID, interface and USB device levels. A host write passes the report payload to the
 * ROM, and queueAnswer splits the ROM's answer into reports 3 and 4 held in reports_, each
 * mirrored by one byte in the ready node until a read takes it. The request handlers and unplug
 * share plugged_, jumped_ and reports_ under lock_, and a jump only sets jumped_ and wakes the
 * main loop.
 */
#include "HidRom.h"

#include <CLI/CLI.hpp>

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "EventLog.h"
#include "Identity.h"
#include "support/Numbers.h"

namespace usbsim {

namespace {

constexpr std::uint16_t kVendor = 0x1FC9;
constexpr std::uint16_t kProduct = 0x0130;
// Reports 1 and 2 only come from the host and 3 and 4 only go to it; write refuses every other id
// and every id and length pair that the fits test below does not list.
constexpr std::uint8_t kReportCommand = 1, kReportData = 2, kReportSecurity = 3, kReportStatus = 4;
// Payload of each status report, padded with zeros; answer bytes after the first 4 + 64 are
// dropped by queueAnswer.
constexpr std::size_t kStatusReportBytes = 64;
// The host's reports as the report descriptor below declares them, report id
// included: a command of 16 bytes, data of up to 1024.
constexpr std::size_t kCommandReportLength = 1 + 16;
constexpr std::size_t kDataReportMax = 1 + 1024;
// Reports the ROM holds for a host that does not read, at most.
constexpr std::size_t kMaxReports = 64;

// Vendor page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in, 4: 64 bytes in.
const std::vector<std::uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                                  //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,  //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91,
    0x02,                                                                                       //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,  //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,  //
    0xC0};


// Finishes a client's request with a result and an errno value; the handlers below return through
// it so each path ends by completing the request.
void complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

}  // namespace

// Stores into s, so s must outlive parsing: both the options and the --imx-hab callback hold
// references to it.
void addHidRomOptions(CLI::App& app, HidRomSettings& s) {
  app.add_option("--imx-fuse0", s.fuse0, "Boot ROM: unique-id fuse word 0 (OCOTP 0x401F4410), hexadecimal");
  app.add_option("--imx-fuse1", s.fuse1, "Boot ROM: unique-id fuse word 1 (OCOTP 0x401F4420), hexadecimal");
  app.add_option("--imx-unique-id", s.uniqueId,
                 "The live loader's unique identifier (system option 39), W0,W1,W2,W3 in hexadecimal "
                 "(default: fuse word 0, fuse word 1, 0, 0)");
  // --imx-hab and --imx-hab-closed both write habClosed; excludes makes giving both an error, and
  // the check rejects any --imx-hab value other than open or closed.
  auto* hab = app.add_option_function<std::string>(
                     "--imx-hab", [&s](const std::string& mode) { s.habClosed = mode == "closed"; },
                     "Boot ROM: the security mode answered, open or closed (sdp-sim's --hab)")
                 ->check(CLI::IsMember({"open", "closed"}));
  app.add_flag("--imx-hab-closed", s.habClosed, "Boot ROM: the same as --imx-hab closed")->excludes(hab);
  app.add_option("--imx-write-status", s.writeStatus, "Boot ROM fault: the status after an image write (hexadecimal)");
  app.add_option("--imx-loader-model", s.loaderModel, "The model code the live loader reports");
  app.add_option("--imx-loader-state", s.loaderState, "The live loader's state file (as a module's state=)");
}

// Only stores the settings and the wake descriptor; nothing is checked or created until plug.
HidRom::HidRom(const HidRomSettings& settings, int wakeFd) : settings_(settings), wakeFd_(wakeFd) {}

// Disconnecting the signal handlers before the unref means no request reaches this object once it
// is gone; handler_ stays null if plug failed before making it.
HidRom::~HidRom() {
  if (handler_) {
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
  }
}

// uniqueId_ is filled by makeRom during plug; before that it holds its zero-initialized value.
void HidRom::prepareLiveLoader(tsim::ModuleIdentity& id) const {
  id.uniqueId = uniqueId_;
}

// Builds umockdev record text for four sysfs nodes, child first: hidraw, HID device, interface and
// USB device, all under usb<bus>/<bus>-<address>. That path, with /sys in front, is what plug
// keeps in sysPath_, so unplug's removal takes the whole tree.
std::string HidRom::records(int bus, int address) const {
  char text[512];
  const std::string usb = "/devices/usb-sim/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" +
                          std::to_string(address);
  const std::string interface = usb + "/" + std::to_string(bus) + "-" + std::to_string(address) + ":1.0";
  const std::string hid = interface + "/0003:1FC9:0130.0001";
  // hidapi finds the HID device through the hidraw node's "device" link.
  std::string r = "P: " + hid + "/hidraw/hidraw0\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n"
                  "E: MAJOR=243\nE: MINOR=0\nA: dev=243:0\\n\nL: device=../..\n\n";
  r += "P: " + hid +
       "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:00001FC9:00000130\n"
       "E: HID_NAME=i.MX RT1050 boot ROM (simulated)\nE: HID_PHYS=usb-sim/input0\nE: HID_UNIQ=\n"
       "E: MODALIAS=hid:b0003g0001v00001FC9p00000130\n";
  r += "H: report_descriptor=" + recordHex(kReportDescriptor) + "\n\n";
  r += "P: " + interface +
       "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\n\n";
  // The device itself, with descriptors, as libusb expects of every USB device.
  std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xC9, 0x1F, 0x30, 0x01, 0x01, 0x00, 1, 2, 0, 1};
  // The HID class descriptor carries the report descriptor's length low byte first, so it follows
  // kReportDescriptor if that changes; a 300-byte descriptor would give 0x2C, 0x01.
  const std::uint16_t reportLength = static_cast<std::uint16_t>(kReportDescriptor.size());
  const std::vector<std::uint8_t> config = {9, 2, 34, 0, 1, 1, 0, 0xC0, 50,                        //
                                            9, 4, 0, 0, 1, 3, 0, 0, 0,                             //
                                            9, 0x21, 0x10, 0x01, 0, 1, 0x22,
                                            static_cast<std::uint8_t>(reportLength & 0xFF),
                                            static_cast<std::uint8_t>(reportLength >> 8),          //
                                            7, 5, 0x81, 0x03, 64, 0, 1};
  d.insert(d.end(), config.begin(), config.end());
  // The minor number is (bus - 1) * 128 + address - 1: bus 1, address 2 gives 1; bus 2, address 3
  // gives 130.
  std::snprintf(text, sizeof text,
                "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/%03d/%03d\n"
                "E: BUSNUM=%03d\nE: DEVNUM=%03d\nA: busnum=%d\\n\nA: devnum=%d\\n\nA: dev=189:%d\\n\n"
                "A: speed=480\\n\nA: idVendor=1fc9\\n\nA: idProduct=0130\\n\nA: bcdDevice=0001\\n\n"
                "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
                "A: manufacturer=NXP\\n\nA: product=i.MX RT1050 boot ROM (simulated)\\n\n",
                usb.c_str(), bus, address, bus, address, bus, address, (bus - 1) * 128 + address - 1);
  r += text;
  // The device descriptor and the configuration set go in as one hex string.
  r += "H: descriptors=" + recordHex(d) + "\n";
  return r;
}

std::unique_ptr<sdpsim::Rom> makeRom(const HidRomSettings& settings, std::array<std::uint32_t, 4>& uniqueId,
                                     sdpsim::Rom::Jump jump, std::string& error) {
  // status stays STATUS_WRITE_COMPLETE unless --imx-write-status is given.
  std::uint32_t fuse0 = 0, fuse1 = 0, status = sdpsim::STATUS_WRITE_COMPLETE;
  // Fuse words are checked first, then the write status, then the unique identifier; the first
  // failure sets error and returns null.
  if (!simsupport::parseHexWord(settings.fuse0, fuse0) || !simsupport::parseHexWord(settings.fuse1, fuse1)) {
    error = "the fuse words are 1 to 8 hexadecimal digits";
    return nullptr;
  }
  if (!settings.writeStatus.empty() && !simsupport::parseHexWord(settings.writeStatus, status)) {
    error = "--imx-write-status wants a hexadecimal word";
    return nullptr;
  }
  // The default identifier is the two fuse words and two zero words; an --imx-unique-id value
  // replaces all four.
  uniqueId = {fuse0, fuse1, 0, 0};
  if (!settings.uniqueId.empty() && !simsupport::parseHexWords(settings.uniqueId, uniqueId.data(), uniqueId.size())) {
    error = "--imx-unique-id wants four hexadecimal words W0,W1,W2,W3";
    return nullptr;
  }
  sdpsim::Faults faults;
  faults.writeStatus = status;
  // jump is handed to the ROM unchanged, so each caller decides what a jump does.
  auto rom = std::make_unique<sdpsim::Rom>(
      settings.habClosed ? sdpsim::HAB_CLOSED : sdpsim::HAB_OPEN, faults,
      [](const std::string& line) { tsim::event("rom: %s", line.c_str()); }, std::move(jump));
  // The fuse words are also readable through the ROM's OCOTP registers, matching the words the
  // unique identifier defaults to.
  rom->setRegister(sdpsim::OCOTP_CFG0, fuse0);
  rom->setRegister(sdpsim::OCOTP_CFG1, fuse1);
  return rom;
}

// The ROM is made first, so bad settings fail before anything is attached. A later failure returns
// false with the handler left in place, and the destructor releases it.
bool HidRom::plug(Bus& bus, std::string& error) {
  rom_ = makeRom(settings_, uniqueId_,
                 [this](std::uint32_t address) {
                   // On the worker thread, inside a write: the main loop does the rest.
                   tsim::event("rom: jump to 0x%08X", address);
                   // No lock here: the jump runs inside rom_->input, called only from write, which
                   // already holds lock_, and a std::mutex is not recursive.
                   jumped_ = true;
                   // The 8-byte value written to wakeFd_ wakes the main loop, which learns of the
                   // jump through takeJump.
                   const std::uint64_t one = 1;
                   (void)!::write(wakeFd_, &one, sizeof one);
                 },
                 error);
  if (!rom_) return false;

  // Kept for unplug's removal of the device.
  testbed_ = &bus.testbed();
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(onRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(onWrite), this);
  if (!testbed_->attach("/dev/hidraw0", handler_, error)) return false;
  if (!node_.create(testbed_->root() + "/dev/hidraw0", error)) return false;
  int busNumber = 0, address = 0;
  // bus.next hands out the bus number and address that both sysPath_ and the records use.
  bus.next(busNumber, address);
  sysPath_ = "/sys/devices/usb-sim/usb" + std::to_string(busNumber) + "/" + std::to_string(busNumber) + "-" +
             std::to_string(address);
  {
    // plugged_ is set before the records go into the testbed, so requests arriving once the device
    // is announced are not refused with ENODEV.
    std::lock_guard<std::mutex> hold(lock_);
    plugged_ = true;
  }
  if (!testbed_->add(records(busNumber, address), error)) return false;
  tsim::event("plugged boot ROM 1FC9:0130 at /dev/hidraw0");
  return true;
}

void HidRom::unplug() {
  {
    // Does nothing unless plugged. Each queued report is dropped with one takeReport, so the ready
    // node's byte count returns to zero; the testbed removal runs after lock_ is released.
    std::lock_guard<std::mutex> hold(lock_);
    if (!plugged_) return;
    plugged_ = false;
    while (!reports_.empty()) {
      reports_.pop_front();
      node_.takeReport();
    }
  }
  // The whole tree goes with the USB device at its top.
  testbed_->remove(sysPath_);
  tsim::event("unplugged boot ROM");
}

bool HidRom::takeJump() {
  // Reads and clears jumped_ under lock_, so each jump is reported once even though write sets it
  // on another thread.
  std::lock_guard<std::mutex> hold(lock_);
  const bool jumped = jumped_;
  jumped_ = false;
  return jumped;
}

// The static trampolines turn the gpointer back into the HidRom given to g_signal_connect;
// returning TRUE marks the request as handled.
gboolean HidRom::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<HidRom*>(self)->ioctl(client);
  return TRUE;
}

gboolean HidRom::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<HidRom*>(self)->read(client);
  return TRUE;
}

gboolean HidRom::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<HidRom*>(self)->write(client);
  return TRUE;
}

// Answers the descriptor size, descriptor and raw info requests; any other request fails with
// EINVAL, and every request fails with ENODEV once unplugged.
void HidRom::ioctl(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> hold(lock_);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (!plugged_) return complete(client, -1, ENODEV);
  if (request == HIDIOCGRDESCSIZE) {
    // resolve returns a block for the int the argument points to, or null when it cannot be
    // reached, which becomes EFAULT.
    UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
    if (!size) return complete(client, -1, EFAULT);
    const int n = static_cast<int>(kReportDescriptor.size());
    std::memcpy(size->data, &n, sizeof n);
    g_object_unref(size);
    return complete(client, 0, 0);
  }
  if (request == HIDIOCGRDESC) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
    if (!d) return complete(client, -1, EFAULT);
    auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(d->data);
    // The client's size field bounds the copy: a client asking for 10 bytes gets the first 10, and
    // one asking for more gets only the descriptor's length.
    const std::size_t n = std::min<std::size_t>(descriptor->size, kReportDescriptor.size());
    std::memcpy(descriptor->value, kReportDescriptor.data(), n);
    g_object_unref(d);
    return complete(client, 0, 0);
  }
  if (request == HIDIOCGRAWINFO) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
    if (!d) return complete(client, -1, EFAULT);
    hidraw_devinfo info{};
    info.bustype = 3;  // BUS_USB
    // Both ids fit in the signed 16-bit fields unchanged.
    info.vendor = static_cast<__s16>(kVendor);
    info.product = static_cast<__s16>(kProduct);
    std::memcpy(d->data, &info, sizeof info);
    g_object_unref(d);
    return complete(client, 0, 0);
  }
  complete(client, -1, EINVAL);
}

// Runs with lock_ held, from write. An empty answer queues nothing. Otherwise 8 answer bytes
// a0..a7 give {3, a0..a3} and {4, a4..a7} zero-padded to 65 bytes, while 2 bytes give {3, a0, a1,
// 0, 0} and a status report of zeros after its id.
void HidRom::queueAnswer(const std::vector<std::uint8_t>& answer) {
  if (answer.empty()) return;
  // The security mode comes as report 3, what follows it (a status, or the
  // words of a register read) as report 4.
  const std::size_t split = std::min<std::size_t>(4, answer.size());
  std::vector<std::uint8_t> security = {kReportSecurity};
  security.insert(security.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(split));
  security.resize(5, 0);
  std::vector<std::uint8_t> status = {kReportStatus};
  const std::size_t rest = std::min<std::size_t>(answer.size() - split, kStatusReportBytes);
  status.insert(status.end(), answer.begin() + static_cast<std::ptrdiff_t>(split),
                answer.begin() + static_cast<std::ptrdiff_t>(split + rest));
  status.resize(1 + kStatusReportBytes, 0);
  // Each queued report adds one byte to the ready node; at kMaxReports the rest is dropped, so
  // with 63 waiting only the security report goes in.
  for (auto* report : {&security, &status}) {
    if (reports_.size() >= kMaxReports) return;
    reports_.push_back(std::move(*report));
    node_.addReport();
  }
}

void HidRom::write(UMockdevIoctlClient* client) {
  // Runs on the worker thread with lock_ held throughout, including the ROM's input and any jump
  // it triggers.
  std::lock_guard<std::mutex> hold(lock_);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (!plugged_) return complete(client, -1, ENODEV);
  // A null argument or an empty buffer is EINVAL; otherwise the first byte is the report id.
  const std::size_t n = arg && arg->data_len > 0 ? static_cast<std::size_t>(arg->data_len) : 0;
  if (n == 0) return complete(client, -1, EINVAL);
  const std::uint8_t id = arg->data[0];
  // A report of a length its descriptor does not declare (or one the ROM
  // only sends) is refused: the request stalls, and the ROM takes nothing.
  const bool fits = (id == kReportCommand && n == kCommandReportLength) ||
                    (id == kReportData && n > 1 && n <= kDataReportMax);
  if (!fits) {
    tsim::event("rom: report %u of %zu bytes refused", id, n);
    return complete(client, -1, EPIPE);
  }
  // The ROM sees the payload without the id byte; success returns the full length written, id
  // included.
  queueAnswer(rom_->input(arg->data + 1, n - 1));
  complete(client, static_cast<long>(n), 0);
}

void HidRom::read(UMockdevIoctlClient* client) {
  // Hands out one queued report per read, oldest first, and takes its byte from the ready node.
  std::lock_guard<std::mutex> hold(lock_);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (!plugged_) return complete(client, -1, ENODEV);
  // Nothing waiting: a non-blocking read's answer (waiting here would hold
  // the client's descriptor lock in the preload).
  if (reports_.empty()) return complete(client, -1, EAGAIN);
  std::vector<std::uint8_t> report = std::move(reports_.front());
  reports_.pop_front();
  node_.takeReport();
  // A buffer shorter than the report gets a truncated copy and the rest of that report is lost; a
  // null argument reads 0 bytes and still uses up the report.
  const std::size_t n = std::min<std::size_t>(report.size(), arg ? static_cast<std::size_t>(arg->data_len) : 0);
  if (n > 0) std::memcpy(arg->data, report.data(), n);
  complete(client, static_cast<long>(n), 0);
}

}  // namespace usbsim
