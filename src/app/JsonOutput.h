#pragma once
// The listings of -D, -B and -L as JSON documents for scripts (--json): the
// facts of the tables, under keys that stay as they are. The man page
// documents every key.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/Updater.h"

// -D: {"transport", "router_serial", "devices": [...]}, one object per entry
// in the order listed. `routerSerial` 0: not a listing behind a router.
std::string _json_device_list(const std::vector<DeviceInfo>& list, linkType type, uint32_t routerSerial);

// -B and -L: {"serial", "builds": [{"build", "version"}...]} in the order the
// table shows them (newest version first).
std::string _json_builds(const std::map<std::string, std::string>& builds, uint32_t serial);
