#pragma once
#include "store/BirdFile.h"
