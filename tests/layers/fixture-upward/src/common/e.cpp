#include "app/Log.h"
#include "platform/aFile.h"
