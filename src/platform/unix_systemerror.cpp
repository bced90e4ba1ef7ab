#include "platform/aSystemError.h"

#include <cstring>
#include <string>

namespace {
// Per thread: a download worker's failure must not name the main thread's.
thread_local std::string tLastText;
}  // namespace

void aSystemError_Record(int systemError) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  tLastText = strerror_r(systemError, buffer, sizeof buffer);
}

const char* aSystemError_LastText() { return tLastText.c_str(); }
