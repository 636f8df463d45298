// The variable side of the environment store: walking the list of
// name=value entries in the loaded image, looking up, printing, setting and
// deleting, and the command-line (fw_) and wrapper (bv_) entry points.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env/env.h"
#include "report/reporter.h"
#include "env/env_internal.h"
#include "env/loaded.h"

namespace env {

namespace {

// The value of `entry` when it is the variable `name`, else null. Never
// reads past the end of `name`; an entry without "=" never matches.
char *env_name_match(const char *name, char *entry) {
    // Walks both strings while they agree. For name "boot" and entry "bootcmd=run x", the loop
    // stops at 'c' against '\0' and returns null. For entry "boot=run x", it stops at '=' against
    // '\0', and the value "run x" is returned.
    while (*name == *entry) {
        if (*name == '=') return entry + 1;
        if (*name == '\0') return nullptr;
        ++name;
        ++entry;
    }
    if (*name == '\0' && *entry == '=') return entry + 1;
    return nullptr;
}

void report_not_terminated() { report::err("## Error: environment not terminated\n"); }

// Calls visit(entry) for each entry; stops early when visit returns false.
// Returns false (after the message) when an entry runs out of the text area.
template <typename Visit>
bool walk(Visit visit) {
    char *text = store().text;
    size_t pos = 0;
    // An empty entry, a NUL where an entry would start, ends the list; a NUL at offset 0 means
    // there are no variables.
    while (pos < kTextSize && text[pos] != '\0') {
        // Searches only the bytes left in the text area, so an entry that lacks its NUL is caught
        // instead of read past the end.
        const void *nul = memchr(text + pos, '\0', kTextSize - pos);
        if (!nul) {
            report_not_terminated();
            return false;
        }
        if (!visit(text + pos)) return true;
        pos = size_t(static_cast<const char *>(nul) - text) + 1;
    }
    if (pos >= kTextSize) {  // the closing NUL would be the save counter
        report_not_terminated();
        return false;
    }
    return true;
}

// One walk over the whole list: the first entry matching `name` (or null)
// and the offset of the list's closing NUL. False when not terminated.
bool find_entry_and_end(const char *name, char **match, size_t *end) {
    char *text = store().text;
    *match = nullptr;
    *end = 0;
    return walk([&](char *entry) {
        // Only the first match is kept, but the walk goes on to the end so that end becomes the
        // offset of the closing NUL. With no entries, end stays 0, which is that NUL.
        if (!*match && env_name_match(name, entry)) *match = entry;
        *end = size_t(entry - text) + strlen(entry) + 1;
        return true;
    });
}

// The first word among `words` that may not be stored, with its problem,
// or false; the line names the variable.
bool refuse_text(const char *name, const char *const *words, int count) {
    // The name is checked before any value, and it is escaped because it may hold control bytes.
    if (const char *problem = name_problem(name)) {
        report::err("## Error: variable name \"%s\" refused: %s\n", escaped(name).c_str(), problem);
        return true;
    }
    for (int i = 0; i < count; ++i)
        if (const char *problem = value_problem(words[i])) {
            // The name is printed unescaped here because name_problem has just accepted it, so it
            // holds no control byte.
            report::err("## Error: value of \"%s\" refused: %s, nothing stored\n", name, problem);
            return true;
        }
    return false;
}

}  // namespace

// Reads the bytes as unsigned, so bytes from 0x80 pass. LF, CR, ESC and DEL are tested before the
// general range below 0x20, so each gets its own message.
const char *value_problem(const char *value) {
    if (!value) return "no text";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
        if (*p == '\n') return "it holds a line feed (\\n), which would start another entry";
        if (*p == '\r') return "it holds a carriage return (\\r)";
        if (*p == 0x1B) return "it holds an escape byte (\\x1b), which drives the terminal that shows it";
        if (*p == 0x7F) return "it holds a DEL byte (\\x7f)";
        if (*p < 0x20 && *p != '\t') return "it holds a control byte (below 0x20, other than TAB)";
    }
    return nullptr;
}

// '=' is tested before the control range. TAB counts as a control byte here, unlike in values.
const char *name_problem(const char *name) {
    if (!name || !*name) return "empty";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p == '=') return "it holds '=', which ends a name";
        if (*p == ' ') return "it holds a blank";
        if (*p < 0x20 || *p == 0x7F) return "it holds a control byte";
    }
    return nullptr;
}

std::string escaped(const char *text) { return text ? escaped(text, strlen(text)) : std::string(); }

// The output grows past `length` when bytes are escaped: an LF becomes two characters, an ESC
// four.
std::string escaped(const char *text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            // Five bytes: backslash, 'x', two hex digits and the terminating NUL.
            char code[5];
            snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::vector<std::string> values_named(const char *name) {
    std::vector<std::string> values;
    // The walk does not stop at a match, so duplicates give every value in list order. On an
    // unterminated list, the values found before the break are returned.
    if (!store().loaded || !name) return values;
    walk([&](char *entry) {
        if (const char *value = env_name_match(name, entry)) values.emplace_back(value);
        return true;
    });
    return values;
}

namespace {

// Removes every entry named `name` but one from the image; no save.
int keep_one_entry(const char *name, bool keep_last) {
    char *text = store().text;
    std::vector<size_t> found;
    size_t end = 0;
    if (!walk([&](char *entry) {
            if (env_name_match(name, entry)) found.push_back(size_t(entry - text));
            end = size_t(entry - text) + strlen(entry) + 1;
            return true;
        }))
        return 0;
    if (found.size() < 2) return 0;
    // kept indexes into found: 0 keeps the first match, size - 1 the last.
    const size_t kept = keep_last ? found.size() - 1 : 0;
    int removed = 0;
    // From the back, so that the offsets found before stay where they were.
    for (size_t i = found.size(); i-- > 0;) {
        if (i == kept) continue;
        char *entry = text + found[i];
        const size_t length = strlen(entry) + 1;
        // For "a=1\0b=2\0a=3\0\0" keeping the first, end is 12. Removing the entry at 8 (length 4)
        // moves 13 - 12 = 1 byte, just the closing NUL; end becomes 8 and bytes 9 to 12 are
        // zeroed.
        memmove(entry, entry + length, end + 1 - (found[i] + length));  // the entries after it, and the closing NUL
        end -= length;
        // Clears the bytes left past the new closing NUL, so the removed text does not stay in the
        // image.
        memset(text + end + 1, 0, length);
        ++removed;
    }
    return removed;
}

}  // namespace

int keep_one_entry_each(const std::vector<std::pair<std::string, bool>> &keep) {
    if (!store().loaded) return -1;
    // Snapshots the image before any removal, so a failed save can undo every name's changes at
    // once.
    ImageTransaction transaction;
    if (!transaction.valid()) return -1;
    // Each call works on the image as the previous one left it; the removal counts are not used.
    for (const auto &k : keep) keep_one_entry(k.first.c_str(), k.second);
    if (save_image() != 0) {
        transaction.rollback();
        report::err("Error: can't write fw_env to flash\n");
        return -1;
    }
    return 0;
}

bool find_entry(const char *name, char **entry, char **value) {
    *entry = nullptr;
    *value = nullptr;
    // Returns walk's result: true with both outputs null when nothing matches, and false only for
    // an unterminated list. Callers therefore test value to tell a missing variable.
    return walk([&](char *e) {
        char *v = env_name_match(name, e);
        if (!v) return true;
        *entry = e;
        *value = v;
        // Stops at the first match, so among duplicates the earliest entry wins.
        return false;
    });
}

// The words are stored joined, with '=' before the first and a blank before each other. With count
// 0 the variable is removed, and removing an absent one still returns 0.
int set_in_image(const char *name, const char *const *words, int count) {
    if (refuse_text(name, words, count)) {
        errno = EINVAL;
        return -1;
    }
    char *entry;
    size_t end;
    if (!find_entry_and_end(name, &entry, &end)) {
        errno = EINVAL;
        return -1;
    }
    char *text = store().text;
    // append is where the new entry starts once the old one is gone, so a changed variable moves
    // to the end of the list.
    const size_t freed = entry ? strlen(entry) + 1 : 0;
    const size_t append = end - freed;
    size_t needed = 0;
    if (count > 0) {
        // Counts the name, one '=' or blank per word, the entry's NUL and the closing NUL. For
        // "ab" with words "x" and "yz" that is 4 + 2 + 3 = 9: "ab=x yz\0" plus the closing NUL.
        needed = strlen(name) + 2;
        for (int i = 0; i < count; ++i) needed += strlen(words[i]) + 1;
    }
    // The new entry and the closing NUL must end inside the text area. The check runs before
    // anything moves, so a refused set leaves the image as it was.
    if (kTextSize - append < needed) {
        // The old entry stays: a later save must not lose the variable.
        report::err("Error: environment overflow, \"%s\" deleted\n", name);
        return -1;
    }
    if (entry) {
        char *next = entry + freed;
        // Pulls the later entries and the closing NUL down over the old entry, which puts the
        // closing NUL at append.
        memmove(entry, next, size_t(text + end + 1 - next));  // the entries after it, and the closing NUL
    }
    // Ends the list at append; with count 0 this is the final state.
    text[append] = '\0';
    if (count > 0) {
        char *p = text + append;
        size_t n = strlen(name);
        memcpy(p, name, n);
        p += n;
        for (int i = 0; i < count; ++i) {
            *p++ = i == 0 ? '=' : ' ';
            n = strlen(words[i]);
            memcpy(p, words[i], n);
            p += n;
        }
        *p++ = '\0';
        *p = '\0';
    }
    return 0;
}

int set_unsaved(const char *name, const char *value) {
    // Same checks and layout as hs_setenv but with no save, so the change stays in memory until a
    // later save.
    if (!store().loaded || !name || !value) return -1;
    const char *words[1] = {value};
    return set_in_image(name, words, 1);
}

ImageTransaction::ImageTransaction() {
    if (!store().loaded) return;
    saved_ = static_cast<uint8_t *>(malloc(kCopySize));
    // If malloc fails, no copy is made, and rollback has nothing to restore.
    if (saved_) memcpy(saved_, store().image, kCopySize);
}

ImageTransaction::~ImageTransaction() { free(saved_); }

void ImageTransaction::rollback() {
    if (saved_ && store().loaded) memcpy(store().image, saved_, kCopySize);
}

}  // namespace env

using env::store;

namespace {

int save_after_change() {
    if (env::save_image() != 0) {
        report::err("Error: can't write fw_env to flash\n");
        return -1;
    }
    return 0;
}

int print_all() {
    return env::walk([](char *entry) {
               // Each entry is escaped so its bytes cannot start a new line or drive the terminal.
               // The result is -1 on an unterminated list, after the entries before the break were
               // printed.
               report::out("%s\n", env::escaped(entry).c_str());
               return true;
           })
               ? 0
               : -1;
}

}  // namespace

extern "C" {

// Returns a pointer into the loaded text, not a copy. A later set may move or overwrite what it
// points to.
char *hs_getenv(const char *name) {
    if (!store().loaded || !name) return nullptr;
    char *entry, *value;
    if (!env::find_entry(name, &entry, &value)) return nullptr;
    return value;
}

int hs_setenv(const char *name, const char *value) {
    if (!store().loaded || !name || !value) return -1;
    const char *words[1] = {value};
    // If the save then fails, the loaded image keeps the change.
    if (env::set_in_image(name, words, 1) != 0) return -1;
    return save_after_change();
}

int hs_printenv(void) {
    if (!store().loaded) return -1;
    return print_all();
}

char *fw_getenv(const char *name) {
    if (!name) return nullptr;
    if (env_init() != 0) return nullptr;
    return hs_getenv(name);
}

int fw_printenv(int argc, char *argv[]) {
    if (!argv) return -1;
    if (env_init() != 0) return -1;
    if (argc <= 1) return print_all();
    int first = 1;
    bool value_only = false;
    if (strcmp(argv[1], "-n") == 0) {
        // -n takes exactly one name, so argc must be 3.
        if (argc != 3) {
            report::err("## Error: `-n' option requires exactly one argument\n");
            return -1;
        }
        value_only = true;
        first = 2;
    }
    int result = 0;
    for (int i = first; i < argc; ++i) {
        char *entry, *value;
        // An unterminated list ends the whole command. An absent name only marks the result as -1,
        // and the loop goes on.
        if (!env::find_entry(argv[i], &entry, &value)) return -1;
        if (!value) {
            report::err("## Error: \"%s\" not defined\n", argv[i]);
            result = -1;
        } else if (value_only) {
            report::out("%s\n", env::escaped(value).c_str());
        } else {
            // Names from the command line are not checked, so they are escaped too.
            report::out("%s=%s\n", env::escaped(argv[i]).c_str(), env::escaped(value).c_str());
        }
    }
    return result;
}

int fw_setenv(int argc, char *argv[]) {
    if (!argv) return -1;
    if (argc < 2) {
        errno = EINVAL;
        return -1;
    }
    if (env_init() != 0) return -1;
    const char *name = argv[1];
    char *entry, *value;
    if (!env::find_entry(name, &entry, &value)) {
        errno = EINVAL;
        return -1;
    }
    // serial# may be set while it is absent, but once an entry exists it cannot be changed or
    // deleted.
    if (entry && strcmp(name, "serial#") == 0) {
        report::err("Can't overwrite \"%s\"\n", name);
        errno = EROFS;
        return -1;
    }
    // argv[2] onward become the value words; with only a name, count is 0 and the variable is
    // deleted.
    if (env::set_in_image(name, argv + 2, argc - 2) != 0) return -1;
    return save_after_change();
}

int bv_env_init(void) { return env_init(); }
int bv_env_deinit(void) { return env_deinit(); }
char *bv_getenv(const char *name) { return hs_getenv(name); }
int bv_setenv(const char *name, const char *value) { return hs_setenv(name, value) == 0 ? 0 : -1; }

}  // extern "C"
