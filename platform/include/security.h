// What Windows code includes for SSPI: see sspi.h.
#pragma once

#include "sspi.h"
