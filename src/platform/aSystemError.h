#pragma once
// The system's own words for the last failure the platform layer turned into
// an aErr code on this thread, so that a message to the user can name the
// cause ("Permission denied", "No such file or directory") while nothing
// above the platform layer looks at errno.
#include "common/aError.h"

// Called by the platform layer where a system call failed, with its errno.
void aSystemError_Record(int systemError);
// The text of the failure last recorded on this thread; empty when none was.
const char* aSystemError_LastText();
