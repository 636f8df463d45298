/*
 * Keeps the release floor and each system copy's security version as decimal environment entries,
 * read through a Lookup so the same rules run over the loaded environment or over entries about to
 * be stored. floor_of and recorded read entries through read_security_version. admit and
 * check_copies_in hold an image or a copy to the floor only when the recorder trusts a key.
 * note_copy sets a copy's entry in the loaded environment unsaved, while raise_floor stores the
 * floor through hs_setenv.
 */
#include "rollback/rollback.h"

#include <cstdio>
#include <cstring>

#include "env/env.h"
#include "env/loaded.h"
#include "report/reporter.h"

namespace rollback {

namespace {

// True only for one of the four names in kCopies; a null name is no copy.
bool is_copy(const char *partition) {
    if (!partition) return false;
    for (const char *c : kCopies)
        if (strcmp(partition, c) == 0) return true;
    return false;
}

// The cause for one copy below the floor, or an empty status.
status::Status copy_against_floor(const Lookup &lookup, const char *partition, const Floor &f) {
    // A null name stands for a boot line that names no copy, so it passes unchecked.
    if (!partition) return {};
    if (!is_copy(partition)) return status::Status::failure(-1, 0, "%s is no system copy", partition);
    unsigned sv = 0;
    // sv stays 0 when the entry is absent or does not read, so such a copy passes only a floor of
    // 0.
    const bool known = recorded(lookup, partition, &sv);
    if (sv >= f.value) return {};
    // Both branches refuse; `known` only picks which cause the message gives.
    if (!known)
        return status::Status::failure(-1, 0, "%s records no security version, below this recorder's floor %u",
                                       partition, f.value);
    return status::Status::failure(-1, 0, "%s is recorded at security version %u, below this recorder's floor %u",
                                   partition, sv, f.value);
}

}  // namespace

// "sec_fs2" for "fs2"; the empty string for any other name, which callers take as no entry.
std::string copy_entry(const char *partition) { return is_copy(partition) ? std::string("sec_") + partition : ""; }

bool read_security_version(const char *text, unsigned *value) {
    // More than three characters cannot be 0-255, and the limit also keeps n from overflowing;
    // leading zeros read, so "007" is 7.
    if (!text || !*text || strlen(text) > 3) return false;
    unsigned n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + unsigned(*p - '0');
    }
    // "300" passes the length test but is refused here.
    if (n > 255) return false;
    *value = n;
    return true;
}

const char *loaded_entry(const char *name) { return hs_getenv(name); }

Floor floor_of(const Lookup &lookup) {
    Floor f;
    const char *text = lookup(kFloorEntry);
    // An absent floor keeps the defaults: value 0, readable, empty text.
    if (!text) return f;
    f.text = text;
    if (!read_security_version(text, &f.value)) {
        // With 255 every version below 255 is refused; `readable` false lets admit say why.
        f.value = 255;
        f.readable = false;
    }
    return f;
}

Floor floor() { return floor_of(loaded_entry); }

bool recorded(const Lookup &lookup, const char *partition, unsigned *value) {
    *value = 0;
    const std::string name = copy_entry(partition);
    if (name.empty()) return false;
    unsigned sv;
    if (!read_security_version(lookup(name.c_str()), &sv)) return false;
    *value = sv;
    return true;
}

status::Status admit(unsigned security_version, bool trusting) {
    // Without a trusted key no image is held to the floor.
    if (!trusting) return {};
    const Floor f = floor();
    if (security_version >= f.value) return {};
    if (!f.readable)
        return status::Status::failure(-14, 0,
                                       "security version %u is below this recorder's floor %u (%s \"%s\" does not "
                                       "read as 0-255 and counts as the highest)",
                                       security_version, f.value, kFloorEntry, f.text.c_str());
    return status::Status::failure(-14, 0, "security version %u is below this recorder's floor %u", security_version,
                                   f.value);
}

int note_copy(const char *partition, unsigned security_version) {
    const std::string name = copy_entry(partition);
    // Above 255 is refused, so the decimal text always fits the four-byte buffer.
    if (name.empty() || security_version > 255) return -1;
    char text[4];
    snprintf(text, sizeof text, "%u", security_version);
    return env::set_unsaved(name.c_str(), text) == 0 ? 0 : -1;
}

status::Status check_copies_in(const Lookup &lookup, const char *kernel, const char *filesys, bool trusting) {
    if (!trusting) return {};
    const Floor f = floor_of(lookup);
    status::Status s = copy_against_floor(lookup, kernel, f);
    // The file-system copy is checked only when the kernel copy passes, so the first cause found
    // is returned.
    if (s.ok()) s = copy_against_floor(lookup, filesys, f);
    return s;
}

status::Status check_copies(const char *kernel, const char *filesys, bool trusting) {
    return check_copies_in(loaded_entry, kernel, filesys, trusting);
}

int raise_floor(unsigned security_version, unsigned *before) {
    const Floor f = floor();
    if (before) *before = f.value;
    // Already as high, or beyond 255: nothing is stored and 0 is returned, with *before set either
    // way. An unreadable floor reads as 255, so it is never raised.
    if (security_version <= f.value || security_version > 255) return 0;
    char text[4];
    snprintf(text, sizeof text, "%u", security_version);
    if (hs_setenv(kFloorEntry, text) != 0) {
        report::err("The floor could not be saved\n");
        return -1;
    }
    return 0;
}

}  // namespace rollback
