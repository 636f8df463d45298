// What the loaded environment is (read from flash, the built-in default,
// nothing), for reports that must not present as the recorder's what was
// not read from it. The exported C API is in env/env.h.
#pragma once

#include "env/env.h"

namespace env {
// What the loaded environment is, for reports that must not present as
// the recorder's what was not read from it: nothing (never loaded, or the
// load failed), the built-in default (both copies on flash damaged), or a
// copy read from flash.
enum class Loaded { Nothing, BuiltInDefault, FromFlash };
Loaded what_is_loaded();
}  // namespace env
