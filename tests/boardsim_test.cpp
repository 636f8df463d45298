// boardsim refuses what it would otherwise ignore: a board.conf line that is
// not KEY=VALUE, a key it does not know, a value it cannot read or one the
// board cannot have (at init and at every run, before anything happens), an
// init over a board that exists, a bad option of init (before anything of
// the board goes), and a key to trust that is no minisign public key.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "sim/board.h"
#include "tests/test_board.h"

namespace {

int shell(const std::string &command) {
    const int status = ::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string boardsim() { return std::string(BOARDSIM_PATH); }

struct Scratch {
    std::string dir;
    Scratch() {
        char pattern[] = "/tmp/boardsim_test.XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Scratch() { shell("rm -rf '" + dir + "'"); }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    int run(const std::string &args) { return shell("cd '" + dir + "' && " + boardsim() + " " + args + " >out 2>err"); }
    std::string err() const { return read_host_file(at("err")); }
};

// Values that look right and are not: a typo of a key, a key that does not
// exist, and values the simulator's readers would skip or misread.
struct BadEntry {
    const char *entry, *says;
};
const BadEntry kBadEntries[] = {
    {"BAD_BLOCK=mtd6:0", "unknown board.conf key BAD_BLOCK"},
    {"NOPE=1", "unknown board.conf key NOPE"},
    {"BAD_BLOCKS=garbage", "BAD_BLOCKS=garbage: the value has an item that names no device"},
    {"BAD_BLOCKS=mtd6", "BAD_BLOCKS=mtd6: the value has an item that is not mtdN:NUMBER"},
    {"WEAK_PAGES=mtd12:0", "names no device mtd0 to mtd9: mtd12:0"},
    {"STUCK_BITS=mtd5:x", "not mtdN:NUMBER: mtd5:x"},
    {"IO_ERROR=mtd5:both", "not mtdN[:read|:write]: mtd5:both"},
    {"POWER_CUT_AFTER=ten", "POWER_CUT_AFTER=ten: the value is not a number"},
    {"NAND_HW_ECC=yes", "NAND_HW_ECC=yes: the value is neither 0 nor 1"},
    {"I2C_DRIVER=kernel", "is neither vendor nor standard"},
    {"PARTITIONS=uboot:0x1000", "does not list ten partitions"},
    // Numbers outside their field, and places outside their partition
    // (fs2, mtd6, has blocks 0 to 15 of 128 KiB on the small layout).
    {"ID_BYTE=256", "ID_BYTE=256: the value is outside 0 to 255"},
    {"PHY_WORD=0x10000", "PHY_WORD=0x10000: the value is outside 0 to 65535"},
    {"POWER_CUT_AFTER=-3", "POWER_CUT_AFTER=-3: the value is less than 0"},
    {"NAND_SUBPAGE=300", "NAND_SUBPAGE=300: the value is no power of two from 256 to 65536"},
    {"NAND_SUBPAGE=4096", "NAND_SUBPAGE=4096: the sub-page is larger than the page of 2048 bytes"},
    {"NAND_OOB=4096", "NAND_OOB=4096: the spare area is larger than the page of 2048 bytes"},
    {"BAD_BLOCKS=mtd6:16", "BAD_BLOCKS=mtd6:16: block 16 is outside mtd6 (fs2), which has blocks 0 to 15"},
    {"ERASE_FAIL=mtd6,mtd5:99", "ERASE_FAIL=mtd6,mtd5:99: block 99 is outside mtd5 (fs1)"},
    {"WEAK_PAGES=mtd6:2097152",
     "WEAK_PAGES=mtd6:2097152: offset 0x200000 is outside mtd6 (fs2), which has bytes 0 to 0x1fffff"},
    {"STUCK_BITS=mtd0:0x80000", "offset 0x80000 is outside mtd0 (uboot)"},
    {"ECC_CORRECTED=mtd0:0", "ECC_CORRECTED=mtd0:0: mtd0 (uboot) is not NAND"},
    {"ECC_FAILED=mtd6:0:0", "has an item whose K (programs) is less than 1: mtd6:0:0"},
    {"TYPE_OVERRIDE=mtd7:300", "type 300 is outside 0 to 255"},
    {"PARTITIONS=uboot:0x80000,env:0x20000,logo:0x40000,ker1:0x100000,ker2:0x100000,fs1:0x200000,"
     "fs2:0x200800,cfg:0x40000,oem:0x40000,rsd:0x40000",
     "mtd6 (fs2) of 0x200800 bytes is no whole number of its erase blocks of 0x20000 bytes"},
};

TEST(BoardsimRefuses, AnUnknownKeyOrAnUnreadableValueAtInitBeforeAnythingIsWritten) {
    for (const BadEntry &c : kBadEntries) {
        SCOPED_TRACE(c.entry);
        Scratch s;
        EXPECT_EQ(s.run(std::string("init rec --set '") + c.entry + "'"), 2);
        EXPECT_NE(s.err().find(c.says), std::string::npos) << s.err();
        EXPECT_NE(access(s.at("rec").c_str(), F_OK), 0) << "init went ahead";
    }
}

TEST(BoardsimRefuses, AnUnknownKeyOrAnUnreadableValueAtEveryRunBeforeTheRunStarts) {
    for (const BadEntry &c : kBadEntries) {
        SCOPED_TRACE(c.entry);
        Scratch s;
        ASSERT_EQ(s.run("init rec"), 0) << s.err();
        const std::string env_before = read_host_file(s.at("rec/flash/mtd1.bin"));
        ASSERT_EQ(shell("echo '" + std::string(c.entry) + "' >> '" + s.at("rec/board.conf") + "'"), 0);
        // A setting would save the environment at once; the run must not start.
        EXPECT_EQ(s.run("run rec -- -D 3"), 2);
        EXPECT_NE(s.err().find("board.conf: "), std::string::npos) << s.err();
        EXPECT_NE(s.err().find(c.says), std::string::npos) << s.err();
        EXPECT_TRUE(read_host_file(s.at("rec/flash/mtd1.bin")) == env_before) << "the run started";
        EXPECT_NE(access(s.at("rec/root/mnt/nand/upfw.log").c_str(), F_OK), 0);
        EXPECT_EQ(s.run("read rec 3"), 2);
    }
}

// A line that is not KEY=VALUE meant something the simulator would not do.
TEST(BoardsimRefuses, ALineThatIsNotKeyEqualsValue) {
    for (const char *line : {"BAD_BLOCKS mtd6:0", "=1"}) {
        SCOPED_TRACE(line);
        Scratch s;
        ASSERT_EQ(s.run("init rec"), 0) << s.err();
        ASSERT_EQ(shell("printf '\\n# a comment\\n%s\\n' '" + std::string(line) + "' >> '" + s.at("rec/board.conf") + "'"),
                  0);
        const std::string conf = read_host_file(s.at("rec/board.conf"));
        const long lines = std::count(conf.begin(), conf.end(), '\n');
        EXPECT_EQ(s.run("run rec -- -D 3"), 2);
        EXPECT_NE(s.err().find("rec/board.conf: line " + std::to_string(lines) + " is not KEY=VALUE: " + line),
                  std::string::npos)
            << s.err();
        EXPECT_EQ(s.run("read rec 3"), 2);
    }
}

TEST(BoardsimRefuses, EveryKeyOfTheTableIsReadableAsInitWritesItAndDocumented) {
    const std::string help = sim::help_text();
    for (const sim::ConfKey &key : sim::conf_keys()) {
        SCOPED_TRACE(key.name);
        const std::string name = key.name;
        bool documented = false;
        for (size_t at = help.find(name); at != std::string::npos && !documented; at = help.find(name, at + 1)) {
            const char after = at + name.size() < help.size() ? help[at + name.size()] : ' ';
            documented = (at == 0 || !(isalnum(static_cast<unsigned char>(help[at - 1])) || help[at - 1] == '_')) &&
                         !(isalnum(static_cast<unsigned char>(after)) || after == '_');
        }
        EXPECT_TRUE(documented) << "boardsim --help does not name " << name;
    }
    // A fresh board's own board.conf passes its own check.
    Scratch s;
    ASSERT_EQ(s.run("init rec --layout realistic --set NAND_HW_ECC=1 --set BAD_BLOCKS=mtd6:0,mtd6:3 "
                    "--set ERASE_FAIL=mtd5,mtd6:2 --set IO_ERROR=mtd7:read --set PROC_MTD_HIDE=oem,rsd"),
              0)
        << s.err();
    EXPECT_EQ(sim::conf_problem(sim::BoardConfig::load(s.at("rec"))), "");
    EXPECT_EQ(s.run("run rec -- --version"), 0) << s.err();
}

TEST(BoardsimInit, AnExistingBoardIsKeptUnlessForced) {
    Scratch s;
    ASSERT_EQ(s.run("init rec --set POWER_CUT_AFTER=7"), 0) << s.err();
    ASSERT_EQ(shell("cd '" + s.dir + "' && echo -14 > rec/root/mnt/nand/upfw.log && printf x | "
                    "dd of=rec/flash/mtd5.bin conv=notrunc 2>/dev/null"),
              0);
    const std::string conf = read_host_file(s.at("rec/board.conf"));
    const std::string fs1 = read_host_file(s.at("rec/flash/mtd5.bin"));

    EXPECT_EQ(s.run("init rec"), 1);
    EXPECT_NE(s.err().find("already holds a board"), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("--force"), std::string::npos);
    EXPECT_EQ(read_host_file(s.at("rec/board.conf")), conf);
    EXPECT_TRUE(read_host_file(s.at("rec/flash/mtd5.bin")) == fs1);
    EXPECT_EQ(read_host_file(s.at("rec/root/mnt/nand/upfw.log")), "-14\n");

    // Forced: factory-fresh, with nothing of the old board left.
    EXPECT_EQ(s.run("init rec --force"), 0) << s.err();
    EXPECT_EQ(read_host_file(s.at("rec/board.conf")).find("POWER_CUT_AFTER"), std::string::npos);
    // fs1 as the factory ships it (a fresh board's), not the changed one.
    ASSERT_EQ(s.run("init fresh"), 0) << s.err();
    const std::string forced = read_host_file(s.at("rec/flash/mtd5.bin"));
    EXPECT_TRUE(forced == read_host_file(s.at("fresh/flash/mtd5.bin")) && forced != fs1);
    EXPECT_NE(access(s.at("rec/root/mnt/nand/upfw.log").c_str(), F_OK), 0) << "the old result log was kept";
}

// Every option of init is checked before anything of an existing board is
// removed; a bad one is a usage error.
TEST(BoardsimInit, ABadOptionLeavesAnExistingBoardAsItWas) {
    Scratch s;
    ASSERT_EQ(s.run("init rec --set POWER_CUT_AFTER=7"), 0) << s.err();
    const std::string conf = read_host_file(s.at("rec/board.conf"));
    const std::string fs1 = read_host_file(s.at("rec/flash/mtd5.bin"));
    struct Case {
        const char *options, *says;
    } cases[] = {
        {"--layout huge", "unknown layout huge"},
        {"--id-byte 300", "--id-byte 300: the value is outside 0 to 255"},
        {"--id-byte x", "--id-byte x: the value is not a number"},
        {"--phy-word -1", "--phy-word -1: the value is outside 0 to 65535"},
        {"--nand-page 3000", "--nand-page 3000: the value is no power of two"},
        {"--nand-page 512 --nand-oob 1024", "NAND_OOB=1024: the spare area is larger than the page of 512 bytes"},
        {"--set NAND_SUBPAGE=300", "NAND_SUBPAGE=300"},
        {"--set BAD_BLOCKS=mtd6:16", "block 16 is outside mtd6 (fs2)"},
        {"--layout realistic --set BAD_BLOCKS=mtd6:384", "block 384 is outside mtd6 (fs2), which has blocks 0 to 383"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(s.run(std::string("init rec --force ") + c.options), 2);
        EXPECT_NE(s.err().find(c.says), std::string::npos) << s.err();
        EXPECT_EQ(read_host_file(s.at("rec/board.conf")), conf);
        EXPECT_TRUE(read_host_file(s.at("rec/flash/mtd5.bin")) == fs1);
    }
    // The same places inside a realistic board's larger partition are fine.
    EXPECT_EQ(s.run("init rec --force --layout realistic --set BAD_BLOCKS=mtd6:16"), 0) << s.err();
}

TEST(BoardsimInit, TrustsOnlyMinisignPublicKeys) {
    Scratch s;
    ASSERT_EQ(shell("cd '" + s.dir + "' && minisign -G -W -p own.pub -s own.key >/dev/null 2>&1 </dev/null"), 0)
        << "minisign is needed (scripts/deps installs it)";
    struct Case {
        const char *file, *says;
    } cases[] = {
        {"/etc/passwd", "not a minisign public key"},
        {"own.key", "own.key: the key line is not"},  // the secret key, given by mistake
        {"missing.pub", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(s.run(std::string("init rec --trust ") + c.file), 1);
        EXPECT_NE(s.err().find(c.says), std::string::npos) << s.err();
        EXPECT_NE(access(s.at("rec").c_str(), F_OK), 0);
    }
    // Not even when forced over an existing board, which is then kept.
    ASSERT_EQ(s.run("init rec --trust own.pub"), 0) << s.err();
    EXPECT_EQ(s.run("init rec --force --trust /etc/passwd"), 1);
    EXPECT_EQ(access(s.at("rec/root/etc/update/keys.d/own.pub").c_str(), F_OK), 0);
}

}  // namespace
