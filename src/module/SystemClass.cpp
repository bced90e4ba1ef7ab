/*
 * SystemClass maps each accessor onto one system option and one of the UEI helpers it inherits
 * from EntityClass. Those helpers cover byte and 32-bit gets and sets, calls without a value, and
 * byte-array transfers. The option numbers sit in a private enum, and two of them are taken from
 * protocol constants. Signed readings pass through getSigned. The behaviour-config accessors
 * convert between uint32 arrays and byte counts before handing them to the byte-array helpers.
 */
#include "module/SystemClass.h"

#include <cstdint>

namespace Corvanex::Tessarion {

namespace {

// An unscoped enum with a uint8_t base converts directly to the option argument; numbers not
// listed have no accessor here.
enum : uint8_t {
  OPT_MODULE = 1,
  OPT_ROUTER = 2,
  OPT_HB_INTERVAL = 3,
  OPT_LED = 4,
  OPT_BOOT_SLOT = 6,
  OPT_VERSION = 7,
  OPT_MODEL = aSYSTEM_OPTION_MODEL,
  OPT_SERIAL_NUMBER = 9,
  OPT_SAVE = 10,
  OPT_RESET = 11,
  OPT_INPUT_VOLTAGE = 12,
  OPT_HARDWARE_OFFSET = 13,
  OPT_BASE_ADDRESS = 14,
  OPT_SOFTWARE_OFFSET = 15,
  OPT_ROUTER_ADDRESS_SETTING = 16,
  OPT_ROUTE_TO_ME = 20,
  OPT_INPUT_CURRENT = 21,
  OPT_UPTIME = 22,
  OPT_MAXIMUM_TEMPERATURE = 23,
  OPT_LOG_EVENTS = 24,
  OPT_UNREGULATED_VOLTAGE = 25,
  OPT_UNREGULATED_CURRENT = 26,
  OPT_TEMPERATURE = 27,
  OPT_MINIMUM_TEMPERATURE = 28,
  OPT_INPUT_POWER_SOURCE = 29,
  OPT_INPUT_POWER_BEHAVIOR = 30,
  OPT_INPUT_POWER_BEHAVIOR_CONFIG = 31,
  OPT_NAME = 32,
  OPT_POWER_LIMIT = 33,
  OPT_POWER_LIMIT_MAX = 34,
  OPT_POWER_LIMIT_STATE = 35,
  OPT_RESET_ENTITY_DEFAULTS = 36,
  OPT_RESET_DEVICE_DEFAULTS = 37,
  OPT_LINK_INTERFACE = 38,
  OPT_HARDWARE_VERSION = 40,
  OPT_ERRORS = 41,
  OPT_LED_MAX_BRIGHTNESS = 42,
  OPT_BUILD = 43,
  OPT_PROTOCOL_FEATURES = aSYSTEM_OPTION_PROTOCOL_FEATURES,
};

}  // namespace

// Passing this class's COMMAND makes every UEI from this object address the system entity at the
// given index.
void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, COMMAND, index); }

aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  // The null check is needed here, because getUEI32 receives a local and not the caller's pointer.
  if (!value) return aErrParam;
  uint32_t raw = 0;
  aErr err = getUEI32(option, &raw);
  // The 32-bit word is reinterpreted, so 0xFFFFFFFF reads as -1; on failure *value is left
  // untouched.
  if (err == aErrNone) *value = static_cast<int32_t>(raw);
  return err;
}

aErr SystemClass::getModule(uint8_t* address) { return getUEI8(OPT_MODULE, address); }
aErr SystemClass::getRouter(uint8_t* address) { return getUEI8(OPT_ROUTER, address); }
aErr SystemClass::setRouter(uint8_t address) { return setUEI8(OPT_ROUTER, address); }
aErr SystemClass::getHBInterval(uint8_t* interval) { return getUEI8(OPT_HB_INTERVAL, interval); }
aErr SystemClass::setHBInterval(uint8_t interval) { return setUEI8(OPT_HB_INTERVAL, interval); }
aErr SystemClass::getLED(uint8_t* on) { return getUEI8(OPT_LED, on); }
aErr SystemClass::setLED(uint8_t on) { return setUEI8(OPT_LED, on ? 1 : 0); }
aErr SystemClass::getBootSlot(uint8_t* slot) { return getUEI8(OPT_BOOT_SLOT, slot); }
aErr SystemClass::setBootSlot(uint8_t slot) { return setUEI8(OPT_BOOT_SLOT, slot); }
aErr SystemClass::getVersion(uint32_t* version) { return getUEI32(OPT_VERSION, version); }
aErr SystemClass::getModel(uint8_t* model) { return getUEI8(OPT_MODEL, model); }
aErr SystemClass::getSerialNumber(uint32_t* serialNumber) { return getUEI32(OPT_SERIAL_NUMBER, serialNumber); }
// save, reset, logEvents and the two factory resets send no value: callUEI only names the option.
aErr SystemClass::save() { return callUEI(OPT_SAVE); }
aErr SystemClass::reset() { return callUEI(OPT_RESET); }
aErr SystemClass::getInputVoltage(uint32_t* voltage) { return getUEI32(OPT_INPUT_VOLTAGE, voltage); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) { return getUEI8(OPT_HARDWARE_OFFSET, offset); }
aErr SystemClass::getModuleBaseAddress(uint8_t* address) { return getUEI8(OPT_BASE_ADDRESS, address); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) { return getUEI8(OPT_SOFTWARE_OFFSET, offset); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) { return setUEI8(OPT_SOFTWARE_OFFSET, offset); }
aErr SystemClass::getRouterAddressSetting(uint8_t* setting) { return getUEI8(OPT_ROUTER_ADDRESS_SETTING, setting); }
// Unlike setLED, the argument is sent as given, without being turned into 0 or 1.
aErr SystemClass::routeToMe(uint8_t on) { return setUEI8(OPT_ROUTE_TO_ME, on); }
aErr SystemClass::getInputCurrent(uint32_t* current) { return getUEI32(OPT_INPUT_CURRENT, current); }
aErr SystemClass::getUptime(uint32_t* uptime) { return getUEI32(OPT_UPTIME, uptime); }
aErr SystemClass::getMaximumTemperature(int32_t* t) { return getSigned(OPT_MAXIMUM_TEMPERATURE, t); }
aErr SystemClass::logEvents() { return callUEI(OPT_LOG_EVENTS); }
aErr SystemClass::getUnregulatedVoltage(int32_t* voltage) { return getSigned(OPT_UNREGULATED_VOLTAGE, voltage); }
aErr SystemClass::getUnregulatedCurrent(int32_t* current) { return getSigned(OPT_UNREGULATED_CURRENT, current); }
aErr SystemClass::getTemperature(int32_t* t) { return getSigned(OPT_TEMPERATURE, t); }
aErr SystemClass::getMinimumTemperature(int32_t* t) { return getSigned(OPT_MINIMUM_TEMPERATURE, t); }
aErr SystemClass::getInputPowerSource(uint8_t* source) { return getUEI8(OPT_INPUT_POWER_SOURCE, source); }
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) { return getUEI8(OPT_INPUT_POWER_BEHAVIOR, behavior); }
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) { return setUEI8(OPT_INPUT_POWER_BEHAVIOR, behavior); }

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count) {
  // The capacity limit keeps capacity * 4 from overflowing size_t when it becomes a byte count.
  if (!values || !count || capacity > SIZE_MAX / sizeof(uint32_t)) return aErrParam;
  // bytes starts at 0, so *count is 0 if getUEIBytes fails without writing it. Example: a 10-byte
  // reply yields *count 2 and aErrSize.
  size_t bytes = 0;
  // Values travel as raw bytes in host byte order, and the byte capacity is four times the value
  // capacity: capacity 3 allows 12 bytes.
  aErr err = getUEIBytes(OPT_INPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<uint8_t*>(values),
                         capacity * sizeof(uint32_t), &bytes);
  *count = bytes / sizeof(uint32_t);
  // A partial value is no value: say so rather than count bytes as values.
  if (err == aErrNone && bytes % sizeof(uint32_t) != 0) return aErrSize;
  return err;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, size_t count) {
  // A null array is allowed only with count 0, which gives an empty transfer; the second test
  // keeps count * 4 from overflowing.
  if ((!values && count) || count > SIZE_MAX / sizeof(uint32_t)) return aErrParam;
  return setUEIBytes(OPT_INPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<const uint8_t*>(values),
                     count * sizeof(uint32_t));
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* count) {
  // No checks here: buffer, capacity and count go straight to getUEIBytes, and setName likewise
  // hands its bytes through unchanged.
  return getUEIBytes(OPT_NAME, buffer, capacity, count);
}

aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(OPT_NAME, name, length); }
// The power limit maximum has a setter, while the power limit and its state can only be read here.
aErr SystemClass::getPowerLimit(uint32_t* limit) { return getUEI32(OPT_POWER_LIMIT, limit); }
aErr SystemClass::getPowerLimitMax(uint32_t* limit) { return getUEI32(OPT_POWER_LIMIT_MAX, limit); }
aErr SystemClass::setPowerLimitMax(uint32_t limit) { return setUEI32(OPT_POWER_LIMIT_MAX, limit); }
aErr SystemClass::getPowerLimitState(uint32_t* state) { return getUEI32(OPT_POWER_LIMIT_STATE, state); }
aErr SystemClass::resetEntityToFactoryDefaults() { return callUEI(OPT_RESET_ENTITY_DEFAULTS); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(OPT_RESET_DEVICE_DEFAULTS); }
aErr SystemClass::getLinkInterface(uint8_t* linkInterface) { return getUEI8(OPT_LINK_INTERFACE, linkInterface); }
aErr SystemClass::setLinkInterface(uint8_t linkInterface) { return setUEI8(OPT_LINK_INTERFACE, linkInterface); }
aErr SystemClass::getHardwareVersion(uint32_t* version) { return getUEI32(OPT_HARDWARE_VERSION, version); }
aErr SystemClass::getErrors(uint32_t* errors) { return getUEI32(OPT_ERRORS, errors); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) { return getUEI8(OPT_LED_MAX_BRIGHTNESS, brightness); }
aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) { return setUEI8(OPT_LED_MAX_BRIGHTNESS, brightness); }
// This reads the build through the system entity's option, while Module::getBuild asks through an
// information query; both yield a 32-bit number.
aErr SystemClass::getBuild(uint32_t* build) { return getUEI32(OPT_BUILD, build); }
// Protocol features come as a 32-bit word whose option number is aSYSTEM_OPTION_PROTOCOL_FEATURES
// from the protocol header.
aErr SystemClass::getProtocolFeatures(uint32_t* features) { return getUEI32(OPT_PROTOCOL_FEATURES, features); }

}  // namespace Corvanex::Tessarion
