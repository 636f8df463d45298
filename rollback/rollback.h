// The release floor: the lowest security version this recorder still
// accepts, and the security version of each copy it wrote, kept as
// environment entries of their own. The floor rises only when the copies
// the boot lines name have started and are confirmed; an image or a copy
// below it is refused. A recorder that trusts no key has no floor: an
// unsigned number proves nothing. Not part of the C API's headers.
#pragma once

#include "status/status.h"

namespace rollback {

// An image's admission: refused (code UPFW_MISMATCH, -14) when its
// security version is below the floor, with the cause "security version N
// is below this recorder's floor M". `trusting`: this recorder trusts a key.
status::Status admit(unsigned security_version, bool trusting);

// Notes in the loaded environment (saved with the next save, the copy's
// record) the security version of the copy just written ("ker1" .. "fs2").
// -1 when the name is no copy or the entry cannot be set.
int note_copy(const char *partition, unsigned security_version);

// Whether boot lines may name these copies ("ker1"/"ker2", "fs1"/"fs2"):
// refused (code -1) when either is recorded below the floor.
status::Status check_copies(const char *kernel, const char *filesys, bool trusting);

}  // namespace rollback
