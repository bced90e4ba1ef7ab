#pragma once
#include "store/b.h"
#include "module/c.h"
