// The simulated recorder's board directory: its facts and faults
// (DIR/board.conf), its flash (DIR/flash/mtdN.bin), its identity EEPROM
// (DIR/eeprom.bin) and its own file systems (DIR/root/...). Making a
// factory-fresh board and reading its configuration live here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct Partition {
    std::string name;
    bool nand = false;
    uint32_t size = 0;
    uint32_t erasesize = 0;
};

// KEY=VALUE lines of DIR/board.conf, in file order.
class BoardConfig {
public:
    static BoardConfig load(const std::string &dir);
    void save(const std::string &dir) const;

    std::string get(const std::string &key, const std::string &fallback = "") const;
    long get_long(const std::string &key, long fallback) const;
    bool has(const std::string &key) const;
    void set(const std::string &key, const std::string &value);
    void erase(const std::string &key);

    // The ten partitions mtd0..mtd9 with their geometry.
    std::vector<Partition> partitions() const;
    uint32_t nand_page() const { return uint32_t(get_long("NAND_PAGE", 2048)); }
    uint32_t nand_oob() const { return uint32_t(get_long("NAND_OOB", 64)); }
    // NAND_HW_ECC: the controller's ECC of an all-0xFF page is not all 0xFF.
    bool nand_hw_ecc() const { return get_long("NAND_HW_ECC", 0) != 0; }
    // NOR_ERASE: the SPI NOR chip's erase sector, 4 KiB or 64 KiB (the default).
    uint32_t nor_erase() const { return get_long("NOR_ERASE", 0x10000) == 0x1000 ? 0x1000u : 0x10000u; }

    const std::vector<std::pair<std::string, std::string>> &entries() const { return entries_; }
    // The lines of the file that are not KEY=VALUE (nor empty, nor a
    // comment), with their line numbers.
    const std::vector<std::pair<int, std::string>> &malformed() const { return malformed_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
    std::vector<std::pair<int, std::string>> malformed_;
};

struct InitOptions {
    std::string layout = "small";        // "small" or "realistic"
    std::string model_line = "BVN3144 NVR";  // empty: the model query fails
    uint32_t nand_page = 2048;
    uint32_t nand_oob = 64;
    bool env_on_nand = false;
    long phy_word = 77;
    int id_byte = 0;
    bool pse = false;
    bool i2c = true;
    bool dev_mem = true;
    bool oem_db = false;
    bool special_oem = false;
    std::string hard_version;            // empty: no "hard_version" variable
    std::string chipinfo_eeprom;         // text for EEPROM bytes 0..31
    std::vector<std::string> trusted_keys;  // minisign public key files to trust
    // Variables set (or, with an empty value, removed) after the defaults.
    std::vector<std::pair<std::string, std::string>> env_overrides;
    // Further KEY=VALUE lines for board.conf (faults and the like).
    std::vector<std::pair<std::string, std::string>> conf;
};

// One board.conf key and the reader of its values: `why_unreadable` gives
// "" for a value the simulator can read, else what is wrong with it.
struct ConfKey {
    const char *name;
    std::string (*why_unreadable)(const std::string &value);
};
// Every key the simulator reads, in the order `boardsim --help` lists them.
// boardsim refuses any other key, and the bash completion offers these
// (it asks `boardsim keys`).
const std::vector<ConfKey> &conf_keys();
// Checks one KEY=VALUE; "" when the simulator knows the key and can read
// the value, else a line naming the key and what is wrong.
std::string conf_entry_problem(const std::string &key, const std::string &value);
// The first problem of `conf`, or "": a line that is not KEY=VALUE, an
// entry as conf_entry_problem finds it, or what the board's flash makes
// of them (geometry that does not hold together, a block, page or offset
// outside its partition).
std::string conf_problem(const BoardConfig &conf);
// What is wrong with `value` as the value of `key` ("the value ..." left
// out), or "" when it can be read.
std::string conf_value_problem(const std::string &key, const std::string &value);
// Everything `init_board` would be asked to make of `o`, checked before
// anything is written or removed: the layout, the options that become
// board.conf keys, and the --set entries. "" or a line naming the first
// that cannot be. (The keys to trust are read on their own.)
std::string init_problem(const InitOptions &o);

// Reads a minisign public key file for a board to trust; "" when it is
// one, else a line saying why not.
std::string read_trusted_key(const std::string &path, std::vector<uint8_t> *bytes);

// Makes DIR a factory-fresh recorder. Returns false with a message in `error`.
bool init_board(const std::string &dir, const InitOptions &options, std::string *error);

// A reboot of the board in DIR: the boot loader starts the copies its
// environment's boot lines name (the built-in default's when neither copy
// is valid). The kernel's command line, DIR/root/proc/cmdline, becomes
// "bootargs"; a fresh boot id (a random UUID) goes to
// DIR/root/proc/sys/kernel/random/boot_id; what UBI had attached is
// forgotten, and UBI_ATTACHED, when board.conf has it, names the
// partition of the file-system copy now running. False with `error`.
bool boot_board(const std::string &dir, std::string *error);
// The kernel's command line and boot id as boot_board writes them.
bool write_boot_files(const std::string &dir, const std::string &bootargs, std::string *error);

// The default variables of a fresh board, in order.
std::vector<std::pair<std::string, std::string>> default_environment(const InitOptions &options,
                                                                     const BoardConfig &conf);

// "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x " as the boot loader keeps it.
std::string record_text(const std::string &name, uint32_t ver, uint32_t size, uint32_t date);

std::string flash_path(const std::string &dir, int index);
std::string help_text();

}  // namespace sim
