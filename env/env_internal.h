// Shared between the two halves of the environment store (the flash side
// and the variable side); not exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace env {

constexpr uint32_t kCopySize = 0x10000;
constexpr uint32_t kDataSize = kCopySize - 4;       // CRC covers this much
constexpr uint32_t kTextSize = kDataSize - 1;       // the save counter is not text

struct EnvStore {
    uint8_t *image = nullptr;   // the whole block of the current copy
    char *text = nullptr;       // image + 4
    int current_copy = 0;
    bool loaded = false;        // false before a load, after a failed one, after deinit
    bool built_in = false;      // both copies were damaged: the image is the built-in default
    bool damaged = false;       // ... and one of them still holds readable entries: no save
};

EnvStore &store();

// Stores the CRC of the data area into the image and writes both copies.
// Refuses (-1) when no environment was loaded successfully.
int save_image();

// Changes made to the image between begin and commit are saved once;
// rollback puts the text back as it was at begin.
class ImageTransaction {
public:
    ImageTransaction();
    ~ImageTransaction();
    void rollback();
    bool valid() const { return saved_ != nullptr; }

private:
    uint8_t *saved_ = nullptr;
};

// The list walk: the entry that matches `name` (its value in *value), or
// none. Returns false, after the "not terminated" message, when an entry
// runs past the text area.
bool find_entry(const char *name, char **entry, char **value);
// Sets or replaces one variable in the image only (no save). Checks the
// room first, counting what the old entry frees, and leaves the image as it
// was when the new entry does not fit. `words` are joined by blanks.
int set_in_image(const char *name, const char *const *words, int count);

}  // namespace env
