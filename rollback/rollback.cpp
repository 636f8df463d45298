#include "rollback/rollback.h"

namespace rollback {

status::Status admit(unsigned, bool) { return {}; }
int note_copy(const char *, unsigned) { return 0; }
status::Status check_copies(const char *, const char *, bool) { return {}; }

}  // namespace rollback
