// The release floor: the lowest security version this recorder still
// accepts, and the security version of each copy it wrote, kept as
// environment entries of their own. The floor rises only when the copies
// the boot lines name have started and are confirmed; an image or a copy
// below it is refused. A recorder that trusts no key has no floor: an
// unsigned number proves nothing. Not part of the C API's headers.
#pragma once

#include <functional>
#include <string>

#include "status/status.h"

namespace rollback {

// The entries: "sec_floor" holds the floor, "sec_ker1" .. "sec_fs2" the
// security version of each copy as it was written, each in decimal 0-255.
// An absent floor is 0 (nothing was ever confirmed); a copy without an
// entry was written before this recorder kept them and counts as 0.
constexpr char kFloorEntry[] = "sec_floor";
constexpr const char *kCopies[4] = {"ker1", "ker2", "fs1", "fs2"};
// "sec_ker1" for "ker1"; "" for a name that is no copy.
std::string copy_entry(const char *partition);
// Decimal 0-255, the whole text; false otherwise.
bool read_security_version(const char *text, unsigned *value);

// The value of an entry by name, or null: the loaded environment, or the
// entries a mend is about to store.
using Lookup = std::function<const char *(const char *name)>;
const char *loaded_entry(const char *name);

// The floor as the entries hold it. A floor whose text does not read is
// taken as 255, the highest, and `readable` is false: damage must not
// open the recorder to an older release.
struct Floor {
    unsigned value = 0;
    bool readable = true;
    std::string text;  // as stored, "" when absent
};
Floor floor_of(const Lookup &lookup);
Floor floor();
// A copy's recorded security version; false when it has no entry that
// reads (it counts as 0).
bool recorded(const Lookup &lookup, const char *partition, unsigned *value);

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
// The same rule over `lookup`. A null name is no copy to check (a line
// that names none, a root over NFS).
status::Status check_copies_in(const Lookup &lookup, const char *kernel, const char *filesys, bool trusting);

// Raises the floor to `security_version` and saves the environment; a
// floor already as high stays as it is (0, nothing saved). *before: the
// floor that was there. -1 when the save fails.
int raise_floor(unsigned security_version, unsigned *before);

}  // namespace rollback
