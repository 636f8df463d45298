// boardsim: makes simulated recorders and runs the update program on them.
#include <errno.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <string>

#include "cli/cli.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/boot_images.h"
#include "sim/env_fixture.h"
#include "sim/sim_os.h"

namespace {

// Exit status 2 marks a usage fault; failures while doing the work return 1 instead.
int usage_error(const char *what) {
    fprintf(stderr, "boardsim: %s (see boardsim --help)\n", what);
    return 2;
}

// Splits at the first '=', so "A=b=c" gives key A and value "b=c". "A=" is accepted with an empty
// value, while "=x" and text without '=' are refused.
bool split_pair(const char *text, std::string *key, std::string *value) {
    const char *eq = strchr(text, '=');
    if (!eq || eq == text) return false;
    key->assign(text, eq);
    value->assign(eq + 1);
    return true;
}

// Returning nonzero stops nftw, which then returns that value.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// What a board directory holds (and init makes): removed before a forced
// init, so the new board keeps nothing of the old one, its result log
// included.
bool clear_board(const std::string &dir, std::string *error) {
    for (const char *entry : {"flash", "root", "board.conf", "eeprom.bin", "commands.log", "reboot.log"}) {
        const std::string path = dir + "/" + entry;
        struct stat st;
        // lstat looks at a symlink itself. A missing entry is skipped, and anything not on this
        // list stays in the directory.
        if (lstat(path.c_str(), &st) != 0) continue;
        // FTW_DEPTH visits a directory's contents before the directory, so remove() finds it
        // empty. FTW_PHYS removes symlinks rather than following them. 16 caps the descriptors
        // nftw keeps open.
        if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
            *error = "remove " + path + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// The number an option of init gives, read as the board.conf key it
// becomes reads it; false (after the usage line) when it is none.
bool option_number(const std::string &option, const char *key, const char *text, long long *out) {
    // conf_value_problem leaves "the value" out of its text, so it is added to the message here.
    const std::string why = sim::conf_value_problem(key, text);
    if (!why.empty()) {
        usage_error((option + " " + text + ": the value " + why).c_str());
        return false;
    }
    *out = strtoll(text, nullptr, 0);
    return true;
}

int init(int argc, char **argv) {
    if (argc < 3) return usage_error("init needs a board directory");
    // A mistyped option in the directory's place would otherwise become a
    // board of that name ("init --help" making ./--help).
    if (argv[2][0] == '-') return usage_error((std::string("init: the board directory ") + argv[2] +
                                               " begins with '-' (./" + argv[2] + " names it)").c_str());
    sim::InitOptions o;
    bool force = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument by advancing i. At the end of argv it returns nullptr, so an
        // option missing its value falls through to "bad option".
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        const char *v = nullptr;
        std::string key, val;
        long long n = 0;
        // An --env or --set value without a usable '=' also ends in "bad option".
        if (a == "--force") force = true;
        else if (a == "--layout" && (v = value())) o.layout = v;
        else if (a == "--model" && (v = value())) o.model_line = v;
        else if (a == "--no-model") o.model_line.clear();
        else if (a == "--nand-page" && (v = value())) {
            if (!option_number(a, "NAND_PAGE", v, &n)) return 2;
            o.nand_page = uint32_t(n);
        } else if (a == "--nand-oob" && (v = value())) {
            if (!option_number(a, "NAND_OOB", v, &n)) return 2;
            o.nand_oob = uint32_t(n);
        } else if (a == "--env-on-nand") o.env_on_nand = true;
        else if (a == "--phy-word" && (v = value())) {
            if (!option_number(a, "PHY_WORD", v, &n)) return 2;
            o.phy_word = long(n);
        } else if (a == "--id-byte" && (v = value())) {
            if (!option_number(a, "ID_BYTE", v, &n)) return 2;
            o.id_byte = int(n);
        } else if (a == "--pse") o.pse = true;
        else if (a == "--no-i2c") o.i2c = false;
        else if (a == "--no-dev-mem") o.dev_mem = false;
        else if (a == "--oem-db") o.oem_db = true;
        else if (a == "--special-oem") o.special_oem = true;
        else if (a == "--hard-version" && (v = value())) o.hard_version = v;
        else if (a == "--chipinfo" && (v = value())) o.chipinfo_eeprom = v;
        else if (a == "--trust" && (v = value())) o.trusted_keys.push_back(v);
        else if (a == "--env" && (v = value()) && split_pair(v, &key, &val)) o.env_overrides.emplace_back(key, val);
        else if (a == "--set" && (v = value()) && split_pair(v, &key, &val)) o.conf.emplace_back(key, val);
        else return usage_error(("bad option " + a).c_str());
    }
    const std::string dir = argv[2];
    // Every option is checked before anything of an existing board goes.
    const std::string problem = sim::init_problem(o);
    if (!problem.empty()) return usage_error(problem.c_str());
    std::string error;
    // Only a board.conf marks an existing board. Without one, init writes into the directory as it
    // stands.
    if (access((dir + "/board.conf").c_str(), F_OK) == 0) {
        if (!force) {
            fprintf(stderr, "boardsim: %s already holds a board; init --force makes it factory-fresh\n", argv[2]);
            return 1;
        }
        // The keys to trust are read before the old board goes.
        std::vector<uint8_t> bytes;
        // The bytes are only scratch here. A key file that cannot be read fails init while the old
        // board is still whole.
        for (const std::string &key : o.trusted_keys)
            if (!(error = sim::read_trusted_key(key, &bytes)).empty()) {
                fprintf(stderr, "boardsim: %s\n", error.c_str());
                return 1;
            }
        if (!clear_board(dir, &error)) {
            fprintf(stderr, "boardsim: %s\n", error.c_str());
            return 1;
        }
    }
    // argv[2] is the same text as dir.
    if (!sim::init_board(argv[2], o, &error)) {
        fprintf(stderr, "boardsim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// A run on a board whose board.conf has a key the simulator does not know,
// or a value it cannot read, would quietly leave that fault out.
bool board_readable(const std::string &dir) {
    // Only the first problem is reported.
    const std::string problem = sim::conf_problem(sim::BoardConfig::load(dir));
    if (problem.empty()) return true;
    fprintf(stderr, "boardsim: %s/board.conf: %s\n", dir.c_str(), problem.c_str());
    return false;
}

int run(int argc, char **argv) {
    // The "--" in argv[3] is required, so "boardsim run DIR" alone is a usage error.
    if (argc < 4 || strcmp(argv[3], "--") != 0) return usage_error("usage: boardsim run DIR -- ARGS");
    std::string conf = std::string(argv[2]) + "/board.conf";
    if (access(conf.c_str(), R_OK) != 0) {
        fprintf(stderr, "boardsim: %s is no board directory (make one with boardsim init)\n", argv[2]);
        return 2;
    }
    if (!board_readable(argv[2])) return 2;
    // Static, so the board outlives update_main's exit() and the atexit handler can still use it.
    // The handler is registered after the board is constructed, so it runs before the board is
    // destroyed.
    static sim::SimOs board(argv[2]);
    platform::set_os(&board);
    // The program ends with exit(): the estimate comes after it, from here.
    atexit([] {
        // Flushing stdout first puts the program's buffered output ahead of the estimate.
        fflush(stdout);
        fputs(board.flash_time_estimate().c_str(), stderr);
    });
    // The update program sees "update" and the words after "--".
    argv[3] = const_cast<char *>("update");
    return update_main(argc - 3, argv + 3);
}

// The environment the boot loader would choose: every variable, or the
// value of one.
int env(int argc, char **argv) {
    if (argc != 3 && argc != 4) return usage_error("usage: boardsim env DIR [NAME | --copies]");
    if (argc == 4 && strcmp(argv[3], "--copies") == 0) {
        // Each copy as it stands: whether its CRC holds, and its counter.
        FILE *f = fopen(sim::flash_path(argv[2], 1).c_str(), "rb");
        std::vector<uint8_t> part(2 * sim::kEnvBlockSize, 0);
        if (!f || fread(part.data(), 1, part.size(), f) != part.size()) return usage_error("no env partition");
        fclose(f);
        for (int copy = 0; copy < 2; ++copy) {
            // Copies are reported even when their CRC fails; only "good" ones count for the boot
            // loader.
            sim::DecodedEnv e = sim::decode_env_block(part.data() + copy * sim::kEnvBlockSize);
            printf("copy %d: crc %s, save counter %d\n", copy, e.crc_ok ? "good" : "bad", int(e.counter));
        }
        return 0;
    }
    int chosen;
    sim::DecodedEnv e = sim::boot_loader_env(argv[2], &chosen);
    // A negative index means neither copy is valid.
    if (chosen < 0) {
        fprintf(stderr, "boardsim: %s holds no valid environment copy\n", argv[2]);
        return 1;
    }
    if (argc == 4) {
        bool found = false;
        std::string value = e.get(argv[3], &found);
        // A missing variable exits 1 with no output, so scripts can test for it.
        if (!found) return 1;
        printf("%s\n", value.c_str());
        return 0;
    }
    // The '#' line tells which copy was chosen without spoiling the NAME=VALUE lines.
    printf("# copy %d, save counter %d\n", chosen, int(e.counter));
    for (const auto &v : e.vars) printf("%s=%s\n", v.first.c_str(), v.second.c_str());
    return 0;
}

// A reboot: the boot lines of the environment become the running copies.
int boot(int argc, char **argv) {
    if (argc != 3) return usage_error("usage: boardsim boot DIR");
    if (access((std::string(argv[2]) + "/board.conf").c_str(), R_OK) != 0) {
        fprintf(stderr, "boardsim: %s is no board directory (make one with boardsim init)\n", argv[2]);
        return 2;
    }
    if (!board_readable(argv[2])) return 2;
    std::string error;
    if (!sim::boot_board(argv[2], &error)) {
        fprintf(stderr, "boardsim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// A partition's bytes as a reader that skips bad blocks sees them (the
// boot loader loading a kernel, UBI attaching a file system).
int read_partition(int argc, char **argv) {
    if (argc != 4) return usage_error("usage: boardsim read DIR N");
    const std::string dir = argv[2];
    // atoi gives 0 for text that is not a number.
    const int index = atoi(argv[3]);
    if (!board_readable(dir)) return 2;
    sim::BoardConfig conf = sim::BoardConfig::load(dir);
    auto parts = conf.partitions();
    if (index < 0 || index >= int(parts.size())) return usage_error("no such partition");
    std::set<uint32_t> bad;
    // Bad blocks listed in BAD_BLOCKS and in flash/badblocks are joined into one text. The added
    // commas keep neighbouring entries apart.
    std::string listed = conf.get("BAD_BLOCKS") + ",";
    FILE *marked = fopen((dir + "/flash/badblocks").c_str(), "r");
    char line[64];
    while (marked && fgets(line, sizeof line, marked)) listed += std::string(line) + ",";
    if (marked) fclose(marked);
    const std::string prefix = "mtd" + std::to_string(index) + ":";
    // A match counts only where an entry begins. With index 3, "mtd3:5,mtd3:0x9" marks blocks 5
    // and 9, since strtoul reads with base 0.
    for (size_t at = 0; (at = listed.find(prefix, at)) != std::string::npos; at += prefix.size())
        if (at == 0 || listed[at - 1] == ',' || listed[at - 1] == '\n')
            bad.insert(uint32_t(strtoul(listed.c_str() + at + prefix.size(), nullptr, 0)));
    FILE *chip = fopen(sim::flash_path(dir, index).c_str(), "rb");
    if (!chip) return usage_error("no flash file");
    // The partition is read one erase block at a time. A trailing piece shorter than erasesize
    // ends the loop unwritten.
    std::string block(parts[index].erasesize, '\0');
    for (uint32_t b = 0; fread(&block[0], 1, block.size(), chip) == block.size(); ++b)
        if (!parts[index].nand || !bad.count(b)) fwrite(block.data(), 1, block.size(), stdout);
    fclose(chip);
    return 0;
}

// A kernel image or a UBI image from the one generator, written to OUT.
int mkimage(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[2], "kernel") != 0 && strcmp(argv[2], "ubi") != 0))
        return usage_error("usage: boardsim mkimage kernel|ubi OUT [options]");
    const bool kernel = strcmp(argv[2], "kernel") == 0;
    const char *out = argv[3];
    // Defaults when no option overrides them: a 64 KiB kernel payload and seed 1.
    uint32_t size = 64 * 1024, seed = 1;
    sim::UbiSpec shape;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        // Every mkimage option takes a value.
        if (i + 1 >= argc) return usage_error(("option " + a + " needs a value").c_str());
        const char *v = argv[++i];
        char *end = nullptr;
        errno = 0;
        const unsigned long long n = strtoull(v, &end, 0);
        // The whole text must parse with no overflow and fit 32 bits. The leading '-' test stops
        // strtoull from turning "-4294967295" into 1.
        const bool number = *v && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFull && v[0] != '-';
        // --seed sets the seed for either kind of image.
        if (a == "--seed" && number) seed = shape.seed = uint32_t(n);
        else if (kernel && a == "--size" && number) size = uint32_t(n);
        else if (!kernel && a == "--peb" && number) shape.peb_size = uint32_t(n);
        else if (!kernel && a == "--page" && number) shape.page_size = uint32_t(n);
        else if (!kernel && a == "--vid-offset" && number) shape.vid_hdr_offset = uint32_t(n);
        else if (!kernel && a == "--lebs" && number) shape.volume_lebs = uint32_t(n);
        else if (!kernel && a == "--image-seq" && number) shape.image_seq = uint32_t(n);
        else if (!kernel && a == "--erase-count" && number) shape.erase_count = n;
        else if (!kernel && a == "--volume") shape.volume = v;
        else return usage_error(("bad option " + a + " " + v).c_str());
    }
    std::vector<uint8_t> image;
    if (kernel) {
        image = sim::make_kernel_image(size, seed);
    } else {
        image = sim::make_ubi_image(shape);
        // An empty image means make_ubi_image refused the shape.
        if (image.empty())
            return usage_error("no UBI image fits these sizes (the erase block must be a multiple of the "
                               "page and hold the headers and a volume table; the name 1 to 127 bytes)");
    }
    FILE *f = fopen(out, "wb");
    if (!f) {
        fprintf(stderr, "boardsim: cannot create %s: %s\n", out, strerror(errno));
        return 1;
    }
    const bool written = fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose can report a write error that fwrite left buffered, so both results are checked.
    if (fclose(f) != 0 || !written) {
        fprintf(stderr, "boardsim: cannot write %s: %s\n", out, strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(sim::help_text().c_str(), stdout);
        // Bare "boardsim" prints help but exits 2 as a usage fault; --help exits 0.
        return argc < 2 ? 2 : 0;
    }
    if (strcmp(argv[1], "init") == 0) return init(argc, argv);
    if (strcmp(argv[1], "run") == 0) return run(argc, argv);
    if (strcmp(argv[1], "env") == 0) return env(argc, argv);
    if (strcmp(argv[1], "read") == 0) return read_partition(argc, argv);
    if (strcmp(argv[1], "boot") == 0) return boot(argc, argv);
    if (strcmp(argv[1], "mkimage") == 0) return mkimage(argc, argv);
    // "keys" takes no further arguments; with any, it falls through to "unknown command".
    if (strcmp(argv[1], "keys") == 0 && argc == 2) {
        for (const sim::ConfKey &key : sim::conf_keys()) printf("%s\n", key.name);
        return 0;
    }
    return usage_error("unknown command");
}
