// Umbrella header of the Windows platform layer: what code written for
// Windows gets from <windows.h>.  Each area adds its headers here.
#pragma once

#include "winerror.h"
#include "wintypes.h"
