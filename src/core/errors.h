#pragma once

#include "platform/platform_error.h"
#include "shared/update_error.h"

// The agent's two kinds of error: its own verdicts (UpdateError, which the fetch helper shares)
// and the platform's failures (PlatformError).
