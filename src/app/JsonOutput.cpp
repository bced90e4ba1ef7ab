/*
 * Builds the JSON documents for the device and build listings with ordered_json, so keys come out
 * in the order written. Each device object is assembled from its link spec by _device, and every
 * document is rendered by _text.
 */
#include "app/JsonOutput.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/aDefs.h"
#include "common/aError.h"
#include "server/UpdateServerRequest.h"

// Keys keep the order written here, which is the order of the table columns.
using json = nlohmann::ordered_json;

namespace {

std::string _hex8(uint32_t value) {
  char text[9];
  // Eight uppercase hex digits with leading zeros, e.g. 0x1A2B gives "00001A2B"; the buffer holds
  // the eight digits and the terminator.
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

const char* _link_name(uint32_t type) {
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    case SERIAL: return "SERIAL";
    case QUONET: return "QUONET";
    default: return "Unknown";
  }
}

json _device(const DeviceInfo& entry) {
  const linkSpec& spec = entry.spec;
  // Links other than TCPIP keep a JSON null for "ip".
  json ip = nullptr;
  if (spec.type == TCPIP) {
    const auto* b = reinterpret_cast<const uint8_t*>(&spec.ipAddress);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    ip = text;
  }
  char version[40];
  std::snprintf(version, sizeof version, "%u.%u.%u", unsigned(entry.major), unsigned(entry.minor), entry.patch);
  // An error of 0 gives an empty error_text instead of a looked-up text.
  return json{
      {"serial", _hex8(spec.serialNumber)},
      {"link", _link_name(spec.type)},
      {"ip", ip},
      {"module", spec.module},
      {"router", spec.router},
      {"model", spec.model},
      {"model_name", aDefs_GetModelName(spec.model)},
      {"version", version},
      {"build", entry.build},
      {"error", entry.error},
      {"error_text", entry.error == 0 ? "" : aError_GetErrorText(aErr(entry.error))},
  };
}

// Text from outside (server answers, file fields) may hold any bytes; JSON
// escapes the control characters, and bytes that are not UTF-8 become
// U+FFFD instead of making the document invalid.
std::string _text(const json& document) {
  // Indent of two spaces; the false keeps non-ASCII UTF-8 as it is instead of escaping it.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string _json_device_list(const std::vector<DeviceInfo>& list, linkType type, uint32_t routerSerial) {
  json devices = json::array();
  for (const DeviceInfo& entry : list) devices.push_back(_device(entry));
  // A link type other than USB or TCPIP is named "Unknown", and a router serial of 0 becomes null.
  json document = {
      {"transport", type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown"},
      {"router_serial", routerSerial == 0 ? json(nullptr) : json(_hex8(routerSerial))},
      {"devices", devices},
  };
  return _text(document);
}

std::string _json_builds(const std::map<std::string, std::string>& builds, uint32_t serial) {
  json list = json::array();
  // Rows follow the version order from SortBuildsByVersion, not the map's key order.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    list.push_back(json{{"build", build}, {"version", version}});
  return _text(json{{"serial", _hex8(serial)}, {"builds", list}});
}
