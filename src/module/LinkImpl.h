#pragma once
// Inside of a Link, shared by Link.cpp and Entity.cpp (which holds the UEI
// operations of the Link).
#include <mutex>
#include <string>

#include "common/aLogger.h"
#include "common/discover.h"
#include "module/Link.h"

namespace Corvanex::Tessarion {

// Serialises the creation of links by all Link objects.
extern std::mutex linkCreateHelperSerializer;

struct Link::impl {
  uint32_t linkRef = 0;            // link table reference; 0 when there is none
  aLoggerRef logger = nullptr;     // packet logger, made on the first enablePacketLog
  uint32_t loggerLinkRef = 0;      // the link the logger reads
  QuonetConfig config;
  std::string name;
  std::unique_ptr<linkSpec> specifier;  // where to connect; none until set

  bool connected() const;
};

}  // namespace Corvanex::Tessarion
