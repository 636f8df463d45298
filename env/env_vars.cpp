// The variable side of the environment store: walking the list of
// name=value entries in the loaded image, looking up, printing, setting and
// deleting, and the command-line (fw_) and wrapper (bv_) entry points.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/env.h"
#include "report/reporter.h"
#include "env/env_internal.h"
#include "env/loaded.h"

namespace env {

namespace {

// The value of `entry` when it is the variable `name`, else null. Never
// reads past the end of `name`; an entry without "=" never matches.
char *env_name_match(const char *name, char *entry) {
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
    while (pos < kTextSize && text[pos] != '\0') {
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
        if (!*match && env_name_match(name, entry)) *match = entry;
        *end = size_t(entry - text) + strlen(entry) + 1;
        return true;
    });
}

}  // namespace

bool find_entry(const char *name, char **entry, char **value) {
    *entry = nullptr;
    *value = nullptr;
    return walk([&](char *e) {
        char *v = env_name_match(name, e);
        if (!v) return true;
        *entry = e;
        *value = v;
        return false;
    });
}

int set_in_image(const char *name, const char *const *words, int count) {
    char *entry;
    size_t end;
    if (!find_entry_and_end(name, &entry, &end)) {
        errno = EINVAL;
        return -1;
    }
    char *text = store().text;
    const size_t freed = entry ? strlen(entry) + 1 : 0;
    const size_t append = end - freed;
    size_t needed = 0;
    if (count > 0) {
        needed = strlen(name) + 2;
        for (int i = 0; i < count; ++i) needed += strlen(words[i]) + 1;
    }
    if (kTextSize - append < needed) {
        // The old entry stays: a later save must not lose the variable.
        report::err("Error: environment overflow, \"%s\" deleted\n", name);
        return -1;
    }
    if (entry) {
        char *next = entry + freed;
        memmove(entry, next, size_t(text + end + 1 - next));  // the entries after it, and the closing NUL
    }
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
    if (!store().loaded || !name || !value) return -1;
    const char *words[1] = {value};
    return set_in_image(name, words, 1);
}

ImageTransaction::ImageTransaction() {
    if (!store().loaded) return;
    saved_ = static_cast<uint8_t *>(malloc(kCopySize));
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
               report::out("%s\n", entry);
               return true;
           })
               ? 0
               : -1;
}

}  // namespace

extern "C" {

char *hs_getenv(const char *name) {
    if (!store().loaded || !name) return nullptr;
    char *entry, *value;
    if (!env::find_entry(name, &entry, &value)) return nullptr;
    return value;
}

int hs_setenv(const char *name, const char *value) {
    if (!store().loaded || !name || !value) return -1;
    const char *words[1] = {value};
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
        if (!env::find_entry(argv[i], &entry, &value)) return -1;
        if (!value) {
            report::err("## Error: \"%s\" not defined\n", argv[i]);
            result = -1;
        } else if (value_only) {
            report::out("%s\n", value);
        } else {
            report::out("%s=%s\n", argv[i], value);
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
    if (entry && strcmp(name, "serial#") == 0) {
        report::err("Can't overwrite \"%s\"\n", name);
        errno = EROFS;
        return -1;
    }
    if (env::set_in_image(name, argv + 2, argc - 2) != 0) return -1;
    return save_after_change();
}

int bv_env_init(void) { return env_init(); }
int bv_env_deinit(void) { return env_deinit(); }
char *bv_getenv(const char *name) { return hs_getenv(name); }
int bv_setenv(const char *name, const char *value) { return hs_setenv(name, value) == 0 ? 0 : -1; }

}  // extern "C"
