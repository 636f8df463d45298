// A partition record is stored in the variable of its row, whatever its
// name field says: a field naming a boot line or an address never sends a
// record's text over that variable.
#include <gtest/gtest.h>

#include <cstring>

#include "env/env.h"
#include "ptb/ptb.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

constexpr uint32_t kDate = 0x07E80111;

// A recorder whose uboot record names `field` in its name field.
sim::InitOptions uboot_named(const std::string &field, uint32_t ver) {
    sim::InitOptions o;
    o.env_overrides = {{"uboot", sim::record_text(field, ver, 0x40000, kDate)}};
    return o;
}

}  // namespace

// Each door that stores the uboot record: the version setting, the report's
// fix-up of a record without a version (from "ver"), and an installation
// that writes a newer boot loader.
TEST(RecordNames, TheUbootRecordGoesToItsOwnVariable) {
    struct Case {
        const char *field;  // the name field of the planted uboot record
        uint32_t planted_ver;
        std::vector<std::string> args;  // "IMAGE" stands for an image with a newer boot loader
        uint32_t stored_ver;
    } cases[] = {
        {"bootcmd", v(71, 9, 1, 4), {"--uboot_ver", "71.9.1.5"}, v(71, 9, 1, 5)},
        {"bootargs", v(71, 9, 0, 4), {"--uboot_ver", "71.9.1.6"}, v(71, 9, 1, 6)},
        {"ethaddr", v(71, 9, 1, 4), {"-u", "IMAGE"}, v(71, 9, 1, 5)},
        {"ker2", v(71, 9, 1, 4), {"--uboot_ver", "71.9.1.5"}, v(71, 9, 1, 5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        TestBoard board(uboot_named(c.field, c.planted_ver));
        const auto before = board.boot_env();
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "IMAGE")
                a = make_test_image(board, "i", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}},
                                                 {2, {20000, v(71, 9, 0, 20)}}});
        ProgramRun r = run_program(board.dir(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto after = board.boot_env();
        bool was = false, is = false;
        const std::string planted = before.get(c.field, &was);
        EXPECT_EQ(after.get(c.field, &is), planted);  // untouched, or still absent
        EXPECT_EQ(is, was);
        char want[40];
        snprintf(want, sizeof want, "name:uboot\tver:0x%08x\t", c.stored_ver);
        EXPECT_EQ(after.get("uboot").substr(0, strlen(want)), want) << after.get("uboot");
    }
    // A report reads the record and stores nothing, whatever its field says.
    TestBoard board(uboot_named("bootargs", v(71, 9, 0, 4)));
    const auto before = board.boot_env();
    ASSERT_EQ(run_program(board.dir(), {"--show"}).status, 0);
    EXPECT_EQ(board.boot_env().vars, before.vars);
}

// The C API: a record that names no partition is refused, and the table's
// save puts each row under its own name.
TEST(RecordNames, TheExportedStoresFollowTheRow) {
    sim::InitOptions o;
    o.env_overrides = {{"ker1", sim::record_text("ker2", v(71, 9, 0, 19), 0x80000, kDate)}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    const auto before = board.boot_env();
    for (const char *name : {"bootcmd", "bootargs", "ethaddr", "ver", "Uboot"}) {
        part_record rec{};
        snprintf(rec.name, sizeof rec.name, "%s", name);
        rec.ver = 1;
        Captured c = capture_output([&] { return set_env_partition(&rec); });
        EXPECT_EQ(c.result, -1) << name;
        EXPECT_TRUE(has(c.err, "is no partition of the table")) << c.err;
    }
    EXPECT_EQ(board.boot_env().vars, before.vars);

    ptb_snapshot snap;
    ASSERT_EQ(get_env_mtd_table(&snap), 0);
    EXPECT_STREQ(snap.part[3].name, "ker2");  // the field as stored
    snap.part[3].size = 0x90000;
    ASSERT_EQ(set_env_mtd_table(&snap), 0);
    const auto after = board.boot_env();
    EXPECT_EQ(after.get("ker1"), sim::record_text("ker1", v(71, 9, 0, 19), 0x90000, kDate));
    bool ker2 = true;
    after.get("ker2", &ker2);
    EXPECT_FALSE(ker2);
    env_deinit();
}

// The reports head each record by its row and say what its name field
// holds when that is something else; the mark follows the row too.
TEST(RecordNames, TheReportsShowAFieldThatDisagrees) {
    sim::InitOptions o;
    o.env_overrides = {{"uboot", sim::record_text("bootcmd", v(71, 9, 1, 4), 0x40000, kDate)},
                       {"ker1", sim::record_text("ker2", v(71, 9, 0, 19), 0x80000, kDate)}};
    TestBoard board(o);
    const auto before = board.boot_env();
    ProgramRun r = run_program(board.dir(), {"--show"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\nuboot:\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\tname    = bootcmd (the record's name field; it is stored as uboot at its next save)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nker1:(current)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\tname    = ker2 (the record's name field; it is stored as ker1 at its next save)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "\nker2:")) << r.out;
    r = run_program(board.dir(), {"--show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_query(r.out, "[(p[\"name\"], p.get(\"name_field\"), p[\"mark\"]) for p in d[\"partitions\"]]"),
              "[('uboot', 'bootcmd', None), ('logo', None, None), ('ker1', 'ker2', 'current'), "
              "('fs1', None, 'current')]");
    // A report stores nothing here: the uboot record has its version.
    EXPECT_EQ(board.boot_env().vars, before.vars);
}
