#pragma once
#include "../app/Updater.h"
