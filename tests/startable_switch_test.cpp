// Switching only to copies that can start, on the simulated recorder: the
// installation's checks before the first erase and its attach before the
// switch, the records of copies being written, and -S, -C and the exported
// setters held to the same rule.
#include <gtest/gtest.h>

#include <set>

#include "boot/boot.h"
#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

Captured install(const std::string &image) {
    return capture_output([&] { return UPFW_run_update(image.c_str()); });
}

std::vector<std::vector<uint8_t>> all_flash(const TestBoard &board) {
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < 10; ++i) parts.push_back(board.flash(i));
    return parts;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const TestPayload kBootLoader = {3000, v(71, 9, 1, 5)};
const TestPayload kKernel = {200000, v(71, 9, 0, 20)};
const TestPayload kRootfs = {300000, v(71, 9, 0, 20)};

}  // namespace

// A payload the recorder could not start from is refused before anything
// is erased, the boot loader in front of it included, and nothing is stored.
TEST(StartableInstall, WhatCannotStartIsRefusedBeforeTheFirstErase) {
    struct Case {
        const char *what;
        std::map<int, TestPayload> image;  // kernel and file system as given
        int result;
        std::string err;
        std::vector<std::pair<std::string, std::string>> env = {}, conf = {};
        std::function<std::vector<uint8_t>(const TestBoard &)> rootfs = nullptr;
    } cases[] = {
        {"a kernel payload that is no boot image", {{1, {200000, 0, 1, true}}}, -8,
         "ker2: not a kernel the boot loader starts: no boot image at its start"},
        {"a kernel longer than the boot command reads",
         {{1, {0x10100}}},
         -8,
         "ker2: not a kernel the boot loader starts: the image is 0x10100 bytes, bootcmd reads 0x10000 of ker2",
         {{"bootcmd", "nand read 0x82000000 ker1 0x10000; bootm 0x82000000"}}},
        {"a file system that is no UBI", {{2, {300000, 0, 1, true}}}, -9,
         "fs2: not a UBI root file system for this flash: block 0: no erase-counter header magic"},
        {"UBI for a flash without sub-pages", {}, -9,
         "fs2: not a UBI root file system for this flash: block 0: VID header offset 2048, the kernel reads it at "
         "512 on this flash",
         {}, {},
         [](const TestBoard &board) {
             auto shape = board_ubi_spec(board);
             shape.vid_hdr_offset = 2048;
             return sim::make_ubi_image(shape);
         }},
        {"UBI with sub-pages on a hardware-ECC controller", {}, -9,
         "fs2: not a UBI root file system for this flash: block 0: VID header offset 512, the kernel reads it at "
         "2048 on this flash",
         {}, {{"NAND_HW_ECC", "1"}},
         [](const TestBoard &board) {
             auto shape = board_ubi_spec(board);
             shape.vid_hdr_offset = 512;
             return sim::make_ubi_image(shape);
         }},
        {"UBI at another offset than ubi.mtd gives", {}, -9,
         "block 0: VID header offset 512, the kernel reads it at 2048 on this flash",
         {{"bootargs", "mem=1024M ubi.mtd=fs1,2048 root=ubi0:rootfs rw rootfstype=ubifs"}}},
        {"UBI for 4 KiB pages", {}, -9, "block 0: data offset 4096, the kernel expects 2048 with 2048-byte pages", {},
         {},
         [](const TestBoard &board) {
             auto shape = board_ubi_spec(board);
             shape.page_size = 4096;
             return sim::make_ubi_image(shape);
         }},
        {"UBI for 64 KiB erase blocks", {}, -9,
         "block 0: another erase-counter header at 0x10000: the image was made for smaller erase blocks",
         {}, {},
         [](const TestBoard &board) {
             auto shape = board_ubi_spec(board);
             shape.peb_size = 64 * 1024;
             shape.volume_lebs = 8;
             return sim::make_ubi_image(shape);
         }},
        {"the target copy attached by UBI", {}, -9, "fs2 (/dev/mtd6) is attached as ubi", {}, {{"UBI_ATTACHED", "mtd6"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::InitOptions o;
        o.env_overrides = c.env;
        o.conf = c.conf;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::map<int, TestPayload> slots = {{0, kBootLoader}, {1, kKernel}, {2, kRootfs}};
        for (const auto &p : c.image) slots[p.first] = p.second;
        if (c.rootfs) slots[2].bytes = c.rootfs(board);
        const std::string image = make_test_image(board, "r", slots);
        const auto before = all_flash(board);
        const Captured r = install(image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_FALSE(has(r.out, "Update ")) << r.out;
        EXPECT_TRUE(all_flash(board) == before);
        env_deinit();
    }
}

// The offset ubi.mtd gives is the one the image must name, and the one the
// attach asks for.
TEST(StartableInstall, TheOffsetTheBootLinesGiveIsTheOneUsed) {
    sim::InitOptions o;
    o.env_overrides = {{"bootargs", "mem=1024M ubi.mtd=fs1,2048 root=ubi0:rootfs rw rootfstype=ubifs"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    auto shape = board_ubi_spec(board);
    shape.vid_hdr_offset = 2048;
    TestPayload rootfs;
    rootfs.bytes = sim::make_ubi_image(shape);
    const std::string image = make_test_image(board, "o", {{1, kKernel}, {2, rootfs}});
    const Captured r = install(image);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2,2048 "));
    env_deinit();
}

// The written file system is attached before the boot lines change; a copy
// the kernel will not attach, or without the root volume, is not switched to.
TEST(StartableInstall, TheWrittenFileSystemIsAttachedBeforeTheSwitch) {
    {
        TestBoard board;
        ASSERT_EQ(env_init(), 0);
        const std::string image = make_test_image(board, "g", {{1, kKernel}, {2, kRootfs}});
        const Captured r = install(image);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_TRUE(has(r.out, "fs2 attaches as ubi")) << r.out;
        EXPECT_TRUE(has(r.out, " with its root volume \"rootfs\"\n")) << r.out;
        EXPECT_GT(r.out.find("fs2 attaches as"), r.out.find("Update fs2 partition:"));
        auto env = board.boot_env();
        EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs2"));
        EXPECT_EQ(env.get("fs2"), "name:fs2\tver:0x47090014\tsize:" + std::to_string(image_payload(image, 2).size()) +
                                      "\tdate:0x07e80111 ");
        env_deinit();
    }
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>(const TestBoard &)> rootfs;
        std::string err;
        bool written;  // refused by the attach after the write, not before the first erase
        std::vector<std::pair<std::string, std::string>> conf = {};
    } refusals[] = {
        // A payload whose volume tables do not hold is no fresh UBI image.
        {"both volume tables damaged", [](const TestBoard &b) { return ubi_with_damaged_tables(b, 300000); },
         "fs2: not a UBI root file system for this flash: block 0: volume table record 0: volume table record CRC "
         "does not match",
         false},
        {"no root volume",
         [](const TestBoard &b) {
             auto shape = board_ubi_spec(b);
             shape.volume = "system";
             return sim::make_ubi_image(shape);
         },
         "fs2: UBI attaches it as ubi", true},
        {"a detach the kernel refuses", [](const TestBoard &b) { return startable_rootfs(b, 300000); },
         "fs2: detaching ubi0 from /dev/mtd6 failed: Device or resource busy", true, {{"UBI_DETACH_FAIL", "1"}}},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.what);
        sim::InitOptions o;
        o.conf = c.conf;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        TestPayload rootfs;
        rootfs.bytes = c.rootfs(board);
        const std::string image = make_test_image(board, "a", {{1, kKernel}, {2, rootfs}});
        const Captured r = install(image);
        EXPECT_EQ(r.result, -9);
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_EQ(has(r.out, "Update fs2 partition:"), c.written) << r.out;
        auto env = board.boot_env();
        EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs1"));
        EXPECT_TRUE(has(env.get("bootcmd"), " ker1 "));
        EXPECT_EQ(ends_with(env.get("fs2"), " writing"), c.written) << env.get("fs2");
        env_deinit();
    }
    // Without UBI in the kernel the attach is skipped with a line.
    sim::InitOptions o;
    o.conf = {{"UBI", "0"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    const std::string image = make_test_image(board, "n", {{1, kKernel}, {2, kRootfs}});
    const Captured r = install(image);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_TRUE(has(r.out, "No UBI in this kernel (/dev/ubi_ctrl): fs2 is not attached before the switch\n"));
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
    env_deinit();
}

// Before the first erase of a copy both copies' records say they are being
// written, in one save; each is stored again once its copy is read back.
TEST(StartableInstall, CopiesAreMarkedBeingWrittenBeforeTheirFirstErase) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const std::string image = make_test_image(board, "m", {{0, kBootLoader}, {1, kKernel}, {2, kRootfs}});
    // Whatever the boot loader would read at any flash change: never one
    // copy marked without the other.
    std::set<std::pair<bool, bool>> marks;
    board.os().on_flash_change([&](long) {
        const auto env = board.boot_env();
        marks.insert({ends_with(env.get("ker2"), " writing"), ends_with(env.get("fs2"), " writing")});
    });
    std::map<std::string, sim::DecodedEnv> seen;
    board.os().on_erase([&](int device, uint32_t) {
        const std::string dev = "/dev/mtd" + std::to_string(device);
        if ((device == 4 || device == 6) && !seen.count(dev)) seen[dev] = board.boot_env();
    });
    const Captured r = install(image);
    ASSERT_EQ(r.result, 0) << r.err;
    const sim::DecodedEnv &at_kernel = seen["/dev/mtd4"], &at_rootfs = seen["/dev/mtd6"];
    EXPECT_EQ(marks.count({true, false}), 0u);
    EXPECT_EQ(marks.count({true, true}), 1u);
    EXPECT_EQ(at_kernel.get("ker2"), "name:ker2\tver:0x00000000\tsize:0\tdate:0x00000000 writing");
    EXPECT_EQ(at_kernel.get("fs2"), "name:fs2\tver:0x00000000\tsize:0\tdate:0x00000000 writing");
    EXPECT_TRUE(has(at_kernel.get("bootargs"), "ubi.mtd=fs1"));
    const std::string ker_size = std::to_string(image_payload(image, 1).size()),
                      fs_size = std::to_string(image_payload(image, 2).size());
    EXPECT_EQ(at_rootfs.get("ker2"), "name:ker2\tver:0x47090014\tsize:" + ker_size + "\tdate:0x07e80111 ");
    EXPECT_TRUE(ends_with(at_rootfs.get("fs2"), " writing"));
    auto env = board.boot_env();
    EXPECT_EQ(env.get("fs2"), "name:fs2\tver:0x47090014\tsize:" + fs_size + "\tdate:0x07e80111 ");
    EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs2"));
    env_deinit();
}

// A copy torn by a power cut, after an earlier installation had filled it,
// is known as torn, and -S does not switch to it.
TEST(StartableSwitch, ACopyTornByAPowerCutIsNotSwitchedTo) {
    const std::map<int, TestPayload> a = {{1, {200000, v(71, 9, 0, 20), 1}}, {2, {300000, v(71, 9, 0, 20), 1}}};
    const std::map<int, TestPayload> b = {{1, {200000, v(71, 9, 0, 21), 2}}, {2, {400000, v(71, 9, 0, 21), 2}}};
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const std::string ia = make_test_image(board, "a", a), ib = make_test_image(board, "b", b);
    ASSERT_EQ(install(ia).result, 0);  // into copy 2
    ASSERT_EQ(install(ia).result, 0);  // into copy 1: copy 2 keeps A and its records
    env_deinit();
    // B goes into copy 2 and the power fails while fs2 is written: where,
    // a board that runs the same steps whole tells.
    long cut = 0;
    {
        TestBoard probe;
        ASSERT_EQ(env_init(), 0);
        ASSERT_EQ(install(make_test_image(probe, "a", a)).result, 0);
        ASSERT_EQ(install(make_test_image(probe, "a", a)).result, 0);
        env_deinit();
        probe.reboot();
        ASSERT_EQ(env_init(), 0);
        probe.os().on_erase([&](int device, uint32_t) {
            if (device == 6 && cut == 0) cut = probe.os().flash_operations() + 20;
        });
        ASSERT_EQ(install(make_test_image(probe, "b", b)).result, 0);
        env_deinit();
    }
    ASSERT_GT(cut, 20);
    board.set_conf("POWER_CUT_AFTER", std::to_string(cut));
    ASSERT_EQ(env_init(), 0);
    install(ib);
    env_deinit();
    ASSERT_TRUE(board.os().power_was_cut());
    board.set_conf("POWER_CUT_AFTER", "");
    auto env = board.boot_env();
    EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs1"));
    EXPECT_TRUE(ends_with(env.get("fs2"), " writing")) << env.get("fs2");
    const auto before = board.flash(1);
    ProgramRun r = run_program(board.dir(), {"-S", "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "fs2 is being written (an installation did not finish): it cannot start\n")) << r.err;
    EXPECT_TRUE(has(r.err, "switch system faild.\n"));
    EXPECT_FALSE(has(r.out, "Filesys will switch")) << r.out;
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
    EXPECT_EQ(board.flash(1), before);
}

// -S: the copies the switched lines name, read from flash as the boot
// loader reads them; refused: "switch system faild.", -1, no reboot,
// nothing stored. A copy without a record is judged by its contents.
TEST(StartableSwitch, SwitchesOnlyToCopiesThatCanStart) {
    struct Case {
        const char *what;
        std::function<void(TestBoard &)> prepare;
        std::vector<std::string> args;
        std::string err;  // empty: switched
    } cases[] = {
        {"a recorder as it leaves the factory", [](TestBoard &) {}, {"-S", "2"},
         "ker2: not a kernel the boot loader starts: no boot image at its start (magic 0xffffffff"},
        {"the other copy of a recorder as it leaves the factory", [](TestBoard &) {}, {"-S", "0"},
         "ker2: not a kernel the boot loader starts"},
        {"the copy in use", [](TestBoard &) {}, {"-S", "1"}, ""},
        {"the copy in use, attached by the running system", [](TestBoard &b) { b.set_conf("UBI_ATTACHED", "mtd5"); },
         {"-S", "1"}, ""},
        {"an attached copy without the root volume",
         [](TestBoard &b) {
             write_startable_copy(b, 2);
             auto shape = board_ubi_spec(b);
             shape.volume = "system";
             b.write_flash(6, sim::make_ubi_image(shape));
             b.set_conf("UBI_ATTACHED", "mtd6");
         },
         {"-S", "2"}, "fs2: not a UBI root file system for this flash: the volume table names no volume \"rootfs\""},
        {"copies written by another tool, without records", [](TestBoard &b) { write_startable_copy(b, 2); },
         {"-S", "2"}, ""},
        {"a file system for another flash",
         [](TestBoard &b) {
             write_startable_copy(b, 2);
             auto shape = board_ubi_spec(b);
             shape.vid_hdr_offset = 2048;
             b.write_flash(6, std::vector<uint8_t>(b.flash(6).size(), 0xFF));
             b.write_flash(6, sim::make_ubi_image(shape));
         },
         {"-S", "0"}, "fs2: not a UBI root file system for this flash: block 0: VID header offset 2048"},
        {"a file system the kernel does not attach",
         [](TestBoard &b) {
             write_startable_copy(b, 2);
             b.write_flash(6, ubi_with_damaged_tables(b, 0));
         },
         {"-S", "2"}, "fs2: not a UBI root file system for this flash: no copy of the volume table holds"},
        {"a kernel past a bad block",
         [](TestBoard &b) {
             b.set_conf("BAD_BLOCKS", "mtd4:0");
             auto kernel = startable_kernel(200000);
             b.write_flash(4, kernel, 0x20000);
             b.write_flash(6, startable_rootfs(b, 0));
         },
         {"-S", "2"}, ""},
        {"a kernel cut by a bad block",
         [](TestBoard &b) {
             write_startable_copy(b, 2);
             b.set_conf("BAD_BLOCKS", "mtd4:1");
         },
         {"-S", "2"}, "ker2: not a kernel the boot loader starts: data CRC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        c.prepare(board);
        const auto env_before = board.flash(1);
        ProgramRun r = run_program(board.dir(), c.args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_TRUE(has(r.err, "switch system faild.\n")) << r.err;
        EXPECT_FALSE(has(r.out, "Filesys will switch")) << r.out;
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
        EXPECT_EQ(board.flash(1), env_before);
    }
}

// The exported functions keep the rule: set_switch_filesys and a command
// line that moves the root to the other copy.
TEST(StartableSwitch, TheExportedSettersKeepTheRule) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const auto env_before = board.flash(1);
    Captured r = capture_output([] { return set_switch_filesys(2); });
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(has(r.err, "ker2: not a kernel the boot loader starts")) << r.err;
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
    const std::string other = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs";
    r = capture_output([&] { return set_ptb_cmdline(other.c_str()); });
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(has(r.err, "fs2: not a UBI root file system for this flash: no erase-counter header in any block"))
        << r.err;
    EXPECT_EQ(board.flash(1), env_before);
    // A line on the copy in use is not a switch; one onto a copy that can
    // start is stored.
    const std::string same = "mem=1024M console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
    EXPECT_EQ(set_ptb_cmdline(same.c_str()), 0);
    EXPECT_EQ(board.boot_env().get("bootargs"), same);
    env_deinit();
    write_startable_copy(board, 2);
    board.reboot();
    ASSERT_EQ(env_init(), 0);
    r = capture_output([&] { return set_ptb_cmdline(other.c_str()); });
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("bootargs"), other);
    env_deinit();
    // -C on the command line.
    ProgramRun p = run_program(board.dir(), {"-C", "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"});
    EXPECT_EQ(p.status, 0) << p.err;
    board.write_flash(6, std::vector<uint8_t>(board.flash(6).size(), 0xFF));
    p = run_program(board.dir(), {"-C", "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs"});
    EXPECT_EQ(p.status, 255);
    EXPECT_TRUE(has(p.err, "update cmdline faild.\n")) << p.err;
    EXPECT_EQ(board.boot_env().get("bootargs"), "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs");
}

// -e skips the compatibility check only: an image the recorder could not
// start from is refused all the same.
TEST(StartableInstall, TheOemFlagSkipsOnlyTheCompatibilityCheck) {
    TestBoard board;
    const std::string image =
        make_test_image(board, "e", {{0, {3000, v(72, 9, 1, 5)}}, {1, {200000, 0, 1, true}}, {2, kRootfs}});
    ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(r.status, 248) << r.err;
    EXPECT_TRUE(has(r.err, "ker2: not a kernel the boot loader starts: no boot image at its start")) << r.err;
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs1"));
}
