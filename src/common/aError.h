#pragma once
// Result codes of the module library and the platform layer. Modules send the
// same numbers in UEI error replies, so the values are fixed.
//
// platform/ and common/ are one layer, and this header is its root: every
// header of either folder builds on it, and none includes anything from
// module/, store/, server/, recovery/ or app/. Within the layer the split is
// by area, not by who may call the system: platform/ holds the Unix
// implementations behind library interfaces (files, mutexes, threads, time,
// serial ports), while a few areas of common/ make their own POSIX calls
// where the area is nothing but that call (aDirectory: stat, mkdir, the
// directory walk, the password database; aStreamsocket: a TCP socket). They
// stay there because the program runs on Unix only and a second wrapper
// would add a layer with no second implementation behind it; system errors
// still become aErr codes in those files and go no further up.
#include <cstdint>

typedef enum : int32_t {
  aErrNone = 0,
  aErrMemory = 1,
  aErrParam = 2,
  aErrNotFound = 3,
  aErrFileNameLength = 4,
  aErrBusy = 5,
  aErrIO = 6,
  aErrMode = 7,
  aErrWrite = 8,
  aErrRead = 9,
  aErrEOF = 10,
  aErrNotReady = 11,
  aErrPermission = 12,
  aErrRange = 13,
  aErrSize = 14,
  aErrOverrun = 15,
  aErrParse = 16,
  aErrConfiguration = 17,
  aErrTimeout = 18,
  aErrInitialization = 19,
  aErrVersion = 20,
  aErrUnimplemented = 21,
  aErrDuplicate = 22,
  aErrCancel = 23,
  aErrPacket = 24,
  aErrConnection = 25,
  aErrIndexRange = 26,
  aErrShortCommand = 27,
  aErrInvalidEntity = 28,
  aErrInvalidOption = 29,
  aErrResource = 30,
  aErrMedia = 31,
  aErrAsyncReturn = 32,
  aErrStreamStale = 33,
  aErrUnknown = 34
} aErr;

// The short names and one-line descriptions, indexed by code.
extern const char* const ERROR_TEXT[aErrUnknown + 1];
extern const char* const ERROR_DESCRIPTION[aErrUnknown + 1];

// Short name of a code ("aErrTimeout"); codes above 34 give "aErrUnknown".
const char* aError_GetErrorText(aErr err);
// One-line description of a code; codes above 34 give "Unknown error".
const char* aError_GetErrorDescription(aErr err);
