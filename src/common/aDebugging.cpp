/*
 * Holds the two trace switches and the functions that read and set them: aDebugging_IsOn tests
 * both, aDebugging_Trace writes one line to standard error, and aDebugging_SetFromText parses a
 * mask text into them. aDebugging_ReadEnvironment passes the environment value through that parser
 * and reports a bad value.
 */
#include "common/aDebugging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/HarmlessText.h"
#include "common/aTextNumber.h"

std::atomic<uint8_t> aTessarionDebuggingEnable{0};
std::atomic<uint32_t> aTessarionDebuggingLevel{0};

bool aDebugging_IsOn(uint32_t area) {
  return aTessarionDebuggingEnable.load(std::memory_order_relaxed) != 0 &&
         (aTessarionDebuggingLevel.load(std::memory_order_relaxed) & area) != 0;
}

void aDebugging_Trace(uint32_t area, const char* format, ...) {
  if (!aDebugging_IsOn(area) || format == nullptr) return;
  va_list args;
  va_start(args, format);
  // One lock over the print and the flush keeps lines of different threads whole.
  flockfile(stderr);
  vfprintf(stderr, format, args);
  fflush(stderr);
  funlockfile(stderr);
  va_end(args);
}

aErr aDebugging_SetFromText(const char* mask) {
  if (mask == nullptr) return aErrNone;
  // mask[1] is read only when mask[0] is '0', so a one-character text never reads past its end.
  const bool hex = mask[0] == '0' && (mask[1] == 'x' || mask[1] == 'X');
  const unsigned prefix = hex ? unsigned{aTEXTNUMBER_HEX_PREFIX} : 0u;
  const aTextNumber n = aTextNumber_Read(mask, hex ? 16 : 10, prefix);
  // "12ab" stops reading at 'a', so mask[n.used] is not the end and the text gives aErrParam.
  if (n.used == 0 || mask[n.used] != '\0' || n.overflow || n.magnitude > UINT32_MAX) return aErrParam;
  // The level first, so that no thread sees the trace open on an old mask.
  aTessarionDebuggingLevel.store(static_cast<uint32_t>(n.magnitude));
  // A mask of 0 stores level 0 and enable 0, which closes the trace.
  aTessarionDebuggingEnable.store(n.magnitude != 0 ? 1 : 0);
  return aErrNone;
}

aErr aDebugging_ReadEnvironment(const char* program) {
  const char* value = getenv(aDEBUGGING_ENVIRONMENT);
  const aErr err = aDebugging_SetFromText(value);
  if (err != aErrNone)
    fprintf(stderr, "%s: %s=\"%s\" is not a mask of trace areas (such as 0x0011); the trace stays off\n",
            program != nullptr ? program : "", aDEBUGGING_ENVIRONMENT, _harmless_text(value).c_str());
  return err;
}
