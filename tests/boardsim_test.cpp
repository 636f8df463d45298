// boardsim refuses what it would otherwise ignore: a board.conf key it does
// not know or a value it cannot read (at init and at every run, before
// anything happens), an init over a board that exists, and a key to trust
// that is no minisign public key.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
