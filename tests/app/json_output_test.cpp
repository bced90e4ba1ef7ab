// The listings of -D, -B and -L as JSON documents: parsed back with a strict
// parser and compared key by key, since scripts rely on the keys and their
// types.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/JsonOutput.h"
#include "common/aDefs.h"

using nlohmann::json;

namespace {

DeviceInfo device(linkType type, uint32_t serial, uint32_t module, uint32_t model, uint32_t build, uint32_t error) {
  DeviceInfo d;
  d.spec.type = type;
  d.spec.serialNumber = serial;
  d.spec.module = module;
  d.spec.router = module;
  d.spec.model = model;
  d.build = build;
  d.major = 1;
  d.minor = 5;
  d.patch = 2;
  d.error = error;
  return d;
}

json entry(const std::string& serial, const char* link, json ip, uint32_t module, uint32_t model,
           const std::string& version, uint32_t build, uint32_t error, const std::string& errorText) {
  return json{{"serial", serial}, {"link", link},     {"ip", ip},       {"module", module},
              {"router", module}, {"model", model},   {"model_name", aDefs_GetModelName(model)},
              {"version", version}, {"build", build}, {"error", error}, {"error_text", errorText}};
}

TEST(JsonOutput, DeviceListHasTheTableFactsUnderFixedKeys) {
  std::vector<DeviceInfo> list;
  list.push_back(device(USB, 0x40F5849A, 2, 19, 1201, 0));
  list.push_back(device(USB, 0x0BADC0DE, 0, 13, 0, 25));
  list[1].major = list[1].minor = 0;
  list[1].patch = 0;
  DeviceInfo net = device(TCPIP, 0x1234ABCD, 6, 4, 980, 0);
  net.spec.ipAddress = inet_addr("10.77.0.2");
  list.push_back(net);

  const std::string text = _json_device_list(list, USB, 0);
  json doc = json::parse(text);  // throws, failing the test, on anything but one JSON document
  EXPECT_EQ(doc, (json{{"transport", "USB"},
                       {"router_serial", nullptr},
                       {"devices",
                        {entry("40F5849A", "USB", nullptr, 2, 19, "1.5.2", 1201, 0, ""),
                         entry("0BADC0DE", "USB", nullptr, 0, 13, "0.0.0", 0, 25, "aErrConnection"),
                         entry("1234ABCD", "TCPIP", "10.77.0.2", 6, 4, "1.5.2", 980, 0, "")}}}));
  // The keys come in the table's column order, and the document ends the output with a line end.
  EXPECT_LT(text.find("\"serial\""), text.find("\"model\""));
  EXPECT_LT(text.find("\"model\""), text.find("\"build\""));
  EXPECT_EQ(text.back(), '\n');
}

TEST(JsonOutput, TransportAndRouterOfTheListing) {
  struct Case {
    linkType type;
    uint32_t router;
    json transport, routerSerial;
  };
  const std::vector<Case> cases = {
      {USB, 0, "USB", nullptr},
      {TCPIP, 0, "TCPIP", nullptr},
      {linkType(0), 0xD272031D, "Unknown", "D272031D"},
      {USB, 0x31D, "USB", "0000031D"},
  };
  for (const Case& c : cases) {
    json doc = json::parse(_json_device_list({}, c.type, c.router));
    EXPECT_EQ(doc["transport"], c.transport);
    EXPECT_EQ(doc["router_serial"], c.routerSerial);
    EXPECT_EQ(doc["devices"], json::array());
  }
}

TEST(JsonOutput, BuildsInTheTableOrderAsText) {
  const std::map<std::string, std::string> builds = {{"1200", "2.1.0"}, {"1201", "2.2.0"}, {"1150", "2.10.0"},
                                                     {"notes.txt", ""}};
  json doc = json::parse(_json_builds(builds, 0x40F5849A));
  EXPECT_EQ(doc, (json{{"serial", "40F5849A"},
                       {"builds",
                        {{{"build", "1150"}, {"version", "2.10.0"}},
                         {{"build", "1201"}, {"version", "2.2.0"}},
                         {{"build", "1200"}, {"version", "2.1.0"}},
                         {{"build", "notes.txt"}, {"version", ""}}}}}));
  EXPECT_EQ(json::parse(_json_builds({}, 0xABCD)), (json{{"serial", "0000ABCD"}, {"builds", json::array()}}));
}

// Versions come from files and server answers: quotes, backslashes and
// control characters are escaped, bytes that are not UTF-8 become U+FFFD,
// and the document stays one valid JSON text on one line per value.
TEST(JsonOutput, OutsideTextCannotBreakTheDocument) {
  const std::map<std::string, std::string> builds = {
      {"1", "a\"b\\c"}, {"2", "line\nfeed\x1b[31m"}, {"3", "bad\xff\xfe utf8"}, {"4", "caf\xc3\xa9"}};
  const std::string text = _json_builds(builds, 1);
  json doc = json::parse(text);
  std::map<std::string, std::string> back;
  for (const json& b : doc["builds"]) back[b["build"]] = b["version"];
  EXPECT_EQ(back, (std::map<std::string, std::string>{{"1", "a\"b\\c"},
                                                      {"2", "line\nfeed\x1b[31m"},
                                                      {"3", "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8"},
                                                      {"4", "caf\xc3\xa9"}}));
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  EXPECT_NE(text.find("\\u001b"), std::string::npos);
}

}  // namespace
