#pragma once
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "common/a.h"
#include "common/Log.h"
