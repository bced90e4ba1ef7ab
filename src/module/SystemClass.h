#pragma once
// The system entity (entity class 3) of a module: identity, addresses,
// power, temperatures, LEDs and the module-wide calls. Each operation is one
// UEI on one option (see the option constants); the Entity rules apply.
#include <cstddef>
#include <cstdint>

#include "common/aProtocol.h"
#include "module/Entity.h"

namespace Corvanex::Tessarion {

class SystemClass : public EntityClass {
 public:
  static constexpr uint8_t COMMAND = cmdSYSTEM;

  // Binds the system entity of `module` with this index (usually 0).
  void init(Module* module, uint8_t index);

  aErr getModule(uint8_t* address);                       // option 1
  aErr getRouter(uint8_t* address);                       // option 2
  aErr setRouter(uint8_t address);
  aErr getHBInterval(uint8_t* interval);                  // option 3
  aErr setHBInterval(uint8_t interval);
  aErr getLED(uint8_t* on);                               // option 4
  aErr setLED(uint8_t on);                                // sends 1 for any non-zero
  aErr getBootSlot(uint8_t* slot);                        // option 6
  aErr setBootSlot(uint8_t slot);
  aErr getVersion(uint32_t* version);                     // option 7, a version word (common/aVersion.h)
  aErr getModel(uint8_t* model);                          // option 8
  aErr getSerialNumber(uint32_t* serialNumber);           // option 9
  aErr save();                                            // option 10
  aErr reset();                                           // option 11
  aErr getInputVoltage(uint32_t* voltage);                // option 12
  aErr getModuleHardwareOffset(uint8_t* offset);          // option 13
  aErr getModuleBaseAddress(uint8_t* address);            // option 14
  aErr getModuleSoftwareOffset(uint8_t* offset);          // option 15
  aErr setModuleSoftwareOffset(uint8_t offset);
  aErr getRouterAddressSetting(uint8_t* setting);         // option 16
  aErr routeToMe(uint8_t on);                             // option 20
  aErr getInputCurrent(uint32_t* current);                // option 21
  aErr getUptime(uint32_t* uptime);                       // option 22
  aErr getMaximumTemperature(int32_t* temperature);       // option 23
  aErr logEvents();                                       // option 24
  aErr getUnregulatedVoltage(int32_t* voltage);           // option 25
  aErr getUnregulatedCurrent(int32_t* current);           // option 26
  aErr getTemperature(int32_t* temperature);              // option 27
  aErr getMinimumTemperature(int32_t* temperature);       // option 28
  aErr getInputPowerSource(uint8_t* source);              // option 29
  aErr getInputPowerBehavior(uint8_t* behavior);          // option 30
  aErr setInputPowerBehavior(uint8_t behavior);
  // Option 31: `count` uint32 values carried as their 4 * count bytes as
  // they lie in memory. The get stores at most `capacity` values and sets
  // *count to the number of values received; aErrSize (with the whole values
  // counted) when the module sent a byte count that is not a multiple of 4.
  aErr getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count);
  aErr setInputPowerBehaviorConfig(const uint32_t* values, size_t count);
  // Option 32: the module's name as bytes (see EntityClass::getUEIBytes).
  aErr getName(uint8_t* buffer, size_t capacity, size_t* count);
  aErr setName(const uint8_t* name, size_t length);
  aErr getPowerLimit(uint32_t* limit);                    // option 33
  aErr getPowerLimitMax(uint32_t* limit);                 // option 34
  aErr setPowerLimitMax(uint32_t limit);
  aErr getPowerLimitState(uint32_t* state);               // option 35
  aErr resetEntityToFactoryDefaults();                    // option 36
  aErr resetDeviceToFactoryDefaults();                    // option 37
  aErr getLinkInterface(uint8_t* linkInterface);          // option 38
  aErr setLinkInterface(uint8_t linkInterface);
  aErr getHardwareVersion(uint32_t* version);             // option 40
  aErr getErrors(uint32_t* errors);                       // option 41
  aErr getLEDMaxBrightness(uint8_t* brightness);          // option 42
  aErr setLEDMaxBrightness(uint8_t brightness);
  aErr getBuild(uint32_t* build);                         // option 43
  aErr getProtocolFeatures(uint32_t* features);           // option 45

 private:
  aErr getSigned(uint8_t option, int32_t* value);
};

}  // namespace Corvanex::Tessarion
