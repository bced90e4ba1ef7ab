// Discovery and listing: which modules can be reached (USB, the network, or
// the I2C bus behind a routing module), each asked briefly for its build,
// version and addresses. Nothing is written into the store.
#include <cstdio>
#include <cstring>

#include "app/CLI_Display.h"
#include "app/Updater.h"
#include "common/Log.h"
#include "common/aDefs.h"
#include "common/aPacket.h"
#include "common/aVersion.h"
#include "module/I2CClass.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "platform/tsusb_driver.h"

using namespace Corvanex::Tessarion;

namespace {

// Discovery is asked on the loopback interface (127.0.0.1, network order).
constexpr uint32_t DISCOVERY_INTERFACE = 0x0100007F;

// Enumeration callback that appends a copy of each found link spec to the vector passed as
// `reference`. The other DeviceInfo fields stay 0 until Discover_Devices reads the module. It
// accepts each module and returns true for every one.
bool _discovered_device(const linkSpec* spec, bool* accepted, void* reference) {
  auto* list = static_cast<std::vector<DeviceInfo>*>(reference);
  DeviceInfo info;
  info.spec = *spec;
  list->push_back(info);
  *accepted = true;
  return true;
}

// State shared with _discovered_link. `found` stays 0 until a module with `serial` is met, and
// _discover_link_type relies on that 0 to mean "not found".
struct LinkTypeSearch {
  uint32_t serial;
  linkType found;
};

// Each module is accepted. A module with another serial number returns true. The match records its
// link type and returns false, unlike _discovered_device, which returns true for every module.
bool _discovered_link(const linkSpec* spec, bool* accepted, void* reference) {
  auto* search = static_cast<LinkTypeSearch*>(reference);
  *accepted = true;
  if (spec->serialNumber != search->serial) return true;
  Log::log(DEBUG_Network2, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber, spec->type);
  search->found = spec->type;
  return false;
}

// 0 when no module answers with that serial number over USB or TCPIP.
uint32_t _discover_link_type(uint32_t serial) {
  // `found` starts at 0, so TCPIP is searched only when USB gave no match. A module reachable both
  // ways is therefore reported as USB.
  LinkTypeSearch search{serial, linkType(0)};
  aDiscovery_EnumerateModules(USB, _discovered_link, &search, DISCOVERY_INTERFACE);
  if (search.found == 0) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, DISCOVERY_INTERFACE);
  return search.found;
}

// Copies everything after the common fields: the IP address and port, the
// USB id or the serial port of the router's own record.
void _copy_transport(linkSpec& to, const linkSpec& from) {
  // The routed module has no transport of its own. It takes the router's whole transport block, so
  // connecting from its spec reaches it through the router's IP address, USB id or serial port.
  std::memcpy(to.transport, from.transport, sizeof to.transport);
}

// One routed module at bus address `address`: false when nothing usable
// answers there (no connect, or no serial number).
bool _read_routed_module(Module& router, uint32_t routerSerial, linkType type, uint8_t address,
                         UpdaterDisplayInterface& display, DeviceInfo& entry) {
  Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
  // The routed module is addressed by its bus `address` and is reached only through `router`.
  Module routed(address, false, 0);
  // Networking is turned off before connecting. A failure is reported by _disableEther, but the
  // connect is still tried.
  _disableEther(routed, display);
  if (routed.connectThroughLinkModule(&router) != aErrNone) return false;
  SystemClass system;
  system.init(&routed, 0);
  uint32_t serial = 0;
  // A module that gives no serial number is not listed, and it is disconnected before returning.
  if (system.getSerialNumber(&serial) != aErrNone) {
    routed.disconnect();
    return false;
  }
  Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
  linkSpec routerSpec{};
  router.getLinkSpecifier(&routerSpec);
  // The entry's spec describes the path through the router. It uses the router's link type, its
  // module address and serial number, and then its transport.
  entry.spec.type = type;
  entry.spec.serialNumber = serial;
  entry.spec.router = router.getModuleAddress();
  entry.spec.routerSerialNumber = routerSerial;
  _copy_transport(entry.spec, routerSpec);
  entry.address = address;
  entry.build = _get_build_number(routed);
  // The build is 0 when it cannot be read. `error` takes the first failure from the version,
  // module and router queries, and is 0 when all three succeed.
  entry.error = _get_version(routed, entry);
  uint8_t model = 0;
  aErr err = system.getModel(&model);
  // A failed model query overwrites any earlier error. In that case spec.model stays 0 and
  // modelName stays empty.
  if (err != aErrNone) {
    entry.error = err;
  } else {
    entry.spec.model = model;
    entry.modelName = aDefs_GetModelName(model);
  }
  routed.disconnect();
  // The module is listed even when its version or model could not be read; entry.error shows that.
  return true;
}

}  // namespace

aErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
  // The module is set to networking off, no fallback and local only. Callers apply this before
  // connectFromSpec or connectThroughLinkModule.
  QuonetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
  return err;
}

uint32_t _get_build_number(Module& module) {
  // The module's information query; 0 when it is not answered as it should.
  uint32_t build = 0;
  return module.getBuild(&build) == aErrNone ? build : 0;
}

// Stops at the first failing query, and fields filled before it keep their values. For example, if
// the version reads but getModule fails, major, minor and patch are set while spec.module and
// spec.router keep their earlier values.
aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  info.major = aVersion_ParseMajor(version);
  info.minor = aVersion_ParseMinor(version);
  info.patch = aVersion_ParsePatch(version);
  uint8_t value = 0;
  if ((err = system.getModule(&value)) != aErrNone) return err;
  info.spec.module = value;
  if ((err = system.getRouter(&value)) != aErrNone) return err;
  info.spec.router = value;
  return aErrNone;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> list;
  // Type 0 searches USB and then TCPIP; any other value searches only the matching entry of this
  // pair.
  const linkType both[] = {USB, TCPIP};
  for (linkType t : both) {
    if (type != 0 && t != type) continue;
    aDiscovery_EnumerateModules(t, _discovered_device, &list, DISCOVERY_INTERFACE);
  }
  for (DeviceInfo& entry : list) {
    // The model name comes from the discovery spec, so it is set even when the connect below
    // fails.
    entry.modelName = aDefs_GetModelName(entry.spec.model);
    Module module(2, 0);
    // If the network setting fails, the entry stays as discovered: build 0, version 0.0.0 and
    // error 0.
    if (_disableEther(module, display) != aErrNone) continue;
    aErr err = module.connectFromSpec(entry.spec);
    if (err != aErrNone) {
      entry.error = err;
      continue;
    }
    entry.build = _get_build_number(module);
    entry.error = _get_version(module, entry);
    module.disconnect();
  }
  return list;
}

std::vector<DeviceInfo> Updater::Discover_TSNetwork_Devices(uint32_t routerSerial, linkType type) {
  std::vector<DeviceInfo> list;
  // A type of 0 is resolved by asking USB and then TCPIP. It stays 0 when neither finds the
  // router.
  if (type == 0) type = linkType(_discover_link_type(routerSerial));
  linkSpec* found = aDiscovery_FindModule(type, routerSerial, DISCOVERY_INTERFACE);
  if (!found) return list;
  Log::log(DEBUG_Updater, "Found Link Module");
  Module router(2, 0);
  aErr err = _disableEther(router, display);
  if (err == aErrNone) {
    err = router.connectFromSpec(*found);
    if (err != aErrNone) display.message(UpdaterDisplayInterface::Error, "Error %d on connectFromSpec", err);
  }
  // The found spec is released whether or not the connect succeeded, before any early return.
  aLinkSpec_Destroy(&found);
  if (err != aErrNone) return list;

  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // Routing is turned on for the router. If it fails, the router is disconnected and nothing is
  // listed.
  if ((err = routerSystem.routeToMe(1)) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Error %d on route to me", err);
    router.disconnect();
    return list;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(3);
  // Two zero bytes are written to each even address from 2 to 252 (126 addresses), skipping the
  // router's own. A connection is attempted only where the write returns aErrNone.
  const uint8_t probe[2] = {0x00, 0x00};
  for (unsigned a = 2; a <= 252; a += 2) {
    uint8_t address = uint8_t(a);
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    if (bus.write(address, 2, probe) != aErrNone) continue;
    DeviceInfo entry;
    if (_read_routed_module(router, routerSerial, type, address, display, entry)) list.push_back(entry);
  }
  // Routing is turned off again before disconnecting. Its result is not checked.
  routerSystem.routeToMe(0);
  router.disconnect();
  return list;
}

int _report_refused_usb(UpdaterDisplayInterface& display) {
  // At most 16 refused modules are reported. If the query itself fails, nothing is said and 0 is
  // returned.
  tsusb_refused_module refused[16];
  size_t count = 0;
  if (tsusb_find_refused_modules(refused, sizeof refused / sizeof refused[0], &count) != aErrNone) return 0;
  for (size_t i = 0; i < count; ++i)
    display.message(UpdaterDisplayInterface::Error,
                    "USB module %04X:%04X at /dev/bus/usb/%03u/%03u may not be opened by this user (permission "
                    "denied): install the udev rules 70-tessarion.rules (see man updater, FILES), run udevadm control "
                    "--reload and udevadm trigger, and join the plugdev group",
                    MODULE_USB_VENDOR_ID, refused[i].product, refused[i].bus, refused[i].address);
  return int(count);
}

void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& list, linkType type) {
  const char* typeName = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
  display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (%s)", typeName);
  if (list.empty()) {
    display.message(UpdaterDisplayInterface::Info, "    No devices found.");
    return;
  }
  // Only a USB table omits the IP column. Any other type, including an unknown one, gets it.
  if (type == USB)
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Module   Router  Model          Firmware Version (Build)");
  else
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]");
  for (const DeviceInfo& entry : list) {
    const linkSpec& spec = entry.spec;
    const char* model = aDefs_GetModelName(spec.model);
    // The row layout follows each entry's own spec.type, not the table's type. A TCPIP row prints
    // its values even when entry.error is set.
    if (spec.type == TCPIP) {
      const auto* ip = reinterpret_cast<const uint8_t*>(&spec.ipAddress);
      char ipText[20];
      std::snprintf(ipText, sizeof ipText, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      display.message(UpdaterDisplayInterface::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) %s",
                      spec.serialNumber, spec.module, spec.router, model, entry.major, entry.minor, int(entry.patch),
                      entry.build, ipText);
    } else if (entry.error != 0) {
      // An error row shows only the serial number and the error code. Version fields may be partly
      // filled or zero there.
      display.message(UpdaterDisplayInterface::Info,
                      "    %08X  [Error (%d): Is someone else connected to this device?]", spec.serialNumber,
                      entry.error);
    } else {
      // The model name is looked up again from spec.model, so it matches what the TCPIP row
      // prints.
      display.message(UpdaterDisplayInterface::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)",
                      spec.serialNumber, spec.module, spec.router, model, entry.major, entry.minor, int(entry.patch),
                      entry.build);
    }
  }
}
