#pragma once
// The module library's diagnostic trace. A trace line of an area is written
// to standard error (flushed) only while aTessarionDebuggingEnable is
// non-zero and aTessarionDebuggingLevel has the area's bit. Both start at 0;
// a program opens the trace at its start from its environment
// (aDebugging_ReadEnvironment), tools and tests may set them directly.
//
// Standard error, because standard output carries what scripts read (device
// tables, build lists, JSON documents) and the -X log is on standard error
// already: a trace line there never breaks a document.
#include <atomic>
#include <cstdint>

#include "common/aError.h"

extern std::atomic<uint8_t> aTessarionDebuggingEnable;
extern std::atomic<uint32_t> aTessarionDebuggingLevel;

// Trace areas (bits of aTessarionDebuggingLevel).
#define aDEBUG_LINK 0x0001u        // link table, link life cycle, pipes, connect, UEI receive
#define aDEBUG_PACKETS 0x0002u     // each packet and heartbeat sent or received by a link
#define aDEBUG_SERVER 0x0004u      // link server
#define aDEBUG_MULTICAST 0x0008u   // multicast socket helpers
#define aDEBUG_DISCOVERY 0x0010u   // network discovery, interface list, server interface choice
#define aDEBUG_ZMQCLIENT 0x0020u   // ZeroMQ client stream
#define aDEBUG_AUTONET 0x0040u     // automatic networking of a module
#define aDEBUG_BEACONLOCK 0x0200u  // beacon interface locking
#define aDEBUG_USB 0x0400u         // USB driver

// The environment variable that opens the trace of a program built on the
// library: UPDATER_TRACE=0x0011 opens the link and discovery areas.
#define aDEBUGGING_ENVIRONMENT "UPDATER_TRACE"

// True when a trace line of the area would be written now.
bool aDebugging_IsOn(uint32_t area);
// Writes one formatted trace line of the area (if on) and flushes stderr.
// The caller supplies the line end.
void aDebugging_Trace(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets both switches from the text of an area mask: "0x" or "0X" and
// hexadecimal digits, or decimal digits, nothing around them, at most 32
// bits. A non-zero mask opens its areas; 0 closes the trace. A null text
// changes nothing (aErrNone). Any other text gives aErrParam and leaves the
// switches as they were.
aErr aDebugging_SetFromText(const char* mask);

// Reads aDEBUGGING_ENVIRONMENT once, at a program's start, before it makes a
// link. A value that is no mask is reported in one line on standard error,
// beginning with `program`, and the trace stays as it was; the result is
// that of aDebugging_SetFromText.
aErr aDebugging_ReadEnvironment(const char* program);

// Traces without evaluating the arguments when the area is off.
#define aTRACE(area, ...)                                           \
  do {                                                              \
    if (aDebugging_IsOn(area)) aDebugging_Trace((area), __VA_ARGS__); \
  } while (0)
