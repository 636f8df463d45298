// The compatibility check as a table of board facts and images.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "env/env.h"
#include "ptb/ptb.h"
#include "tests/image_helpers.h"
#include "engine/installation.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The facts of one simulated recorder, which check() turns into sim::InitOptions and environment
// records; the table test copies a Board and changes a few fields.
struct Board {
    std::string model = "BVN3144 NVR";
    long phy = 77;
    int id_byte = 0;
    // All but mdio_stuck go straight into InitOptions; mdio_stuck becomes the MDIO_STUCK conf
    // entry instead.
    bool pse = false, oem_db = false, special = false, dev_mem = true, i2c = true, mdio_stuck = false;
    std::string hard_version;
    std::string i2c_driver;  // empty: the recorder's own
    uint32_t uboot = v(71, 9, 1, 4);
    uint32_t fs = v(71, 9, 0, 19);
    // Chooses whether `fs` is written under fs2 or fs1, and when true also adds a bootargs line
    // naming fs2.
    bool fs2_current = false;
    std::string bootargs;  // empty: the board's own
    // Written under whichever of fs1 and fs2 fs2_current did not pick.
    uint32_t other_fs = 0;  // the record of the copy not in use (0: none)
};

// The payloads make_test_image packs: bld in slot 0, fs in slot 2, and bld2 in slot 5 only when
// nonzero.
struct Image {
    uint32_t fs;
    uint32_t bld = v(71, 9, 1, 4);
    uint32_t bld2 = 0;  // 0: no slot 5
};

// marker is whether /mnt/nand/updb.cfg exists after the check; commands is the board's record of
// what was run.
struct Outcome {
    int result;
    std::string out;
    bool marker;
    std::string commands;
};

// Builds the board, then env_init, the image and the check; stdout is captured only around
// UPFW_version_check, so setup output stays out of `out`, and env_deinit runs after the results
// are read so the next case starts with a fresh environment.
Outcome check(const Board &b, const Image &img) {
    sim::InitOptions o;
    o.model_line = b.model;
    o.phy_word = b.phy;
    o.id_byte = b.id_byte;
    o.pse = b.pse;
    o.oem_db = b.oem_db;
    o.special_oem = b.special;
    o.dev_mem = b.dev_mem;
    o.i2c = b.i2c;
    o.hard_version = b.hard_version;
    if (b.mdio_stuck) o.conf.emplace_back("MDIO_STUCK", "1");
    if (!b.i2c_driver.empty()) o.conf.emplace_back("I2C_DRIVER", b.i2c_driver);
    const char *fs_name = b.fs2_current ? "fs2" : "fs1";
    // Each record is stored through sim::record_text under its own name.
    o.env_overrides = {{"uboot", sim::record_text("uboot", b.uboot, 1, 1)},
                       {fs_name, sim::record_text(fs_name, b.fs, 1, 1)}};
    // A nonempty b.bootargs is appended after this line when fs2_current is also set.
    if (b.fs2_current)
        o.env_overrides.emplace_back("bootargs", "mem=1024M ubi.mtd=fs2 root=ubi0:rootfs");
    if (!b.bootargs.empty()) o.env_overrides.emplace_back("bootargs", b.bootargs);
    const char *other_name = b.fs2_current ? "fs1" : "fs2";
    if (b.other_fs) o.env_overrides.emplace_back(other_name, sim::record_text(other_name, b.other_fs, 1, 1));
    TestBoard board(o);
    EXPECT_EQ(env_init(), 0);
    // Slots 0 and 2 always hold bld and fs; slot 5 is added only for a nonzero bld2.
    std::map<int, TestPayload> slots = {{0, {100, img.bld}}, {2, {100, img.fs}}};
    if (img.bld2) slots[5] = {100, img.bld2};
    std::string image = make_test_image(board, "c", slots);
    CaptureStdout();
    int r = UPFW_version_check(image.c_str());
    Outcome out{r, GetCapturedStdout(), board.exists("/mnt/nand/updb.cfg"), board.commands()};
    env_deinit();
    return out;
}

}  // namespace

TEST(Compat, RulesTable) {
    struct Case {
        const char *what;
        Board board;
        Image image;
        int result;
        const char *message;  // a line the output must hold ("" for none)
        bool marker;
    };
    // Each derived board copies its source as it stands at that point, so later edits to the
    // source do not reach it.
    Board oem;
    oem.oem_db = true;
    oem.fs = v(71, 7, 1, 2);
    Board oem_special = oem;
    oem_special.special = true;
    Board seven;
    seven.fs = v(71, 7, 0, 20);
    Board phy_other = seven;
    phy_other.phy = 0x1234;
    Board no_mem = seven;
    no_mem.dev_mem = false;
    Board stuck = seven;
    stuck.mdio_stuck = true;
    Board identity = seven;
    identity.id_byte = 0x44;
    Board identity_e3 = seven;
    identity_e3.id_byte = 0xE3;
    // The standard I2C driver: the byte comes from the same device (0x21 in
    // the 7-bit form) and the same register.
    Board identity_std = identity;
    identity_std.i2c_driver = "standard";
    Board no_bus = seven;
    no_bus.i2c = false;
    Board b4166;
    b4166.model = "BVN4166";
    b4166.fs = v(71, 7, 1, 10);
    Board b41;
    b41.model = "BVN4133 x";
    b41.hard_version = "N8-1-V3-M2";
    Board b41_ok = b41;
    b41_ok.hard_version = "N8-0-V19-M7";
    Board b41_v20 = b41;
    b41_v20.hard_version = "N8-0-V20";  // no 'M': the whole value is read
    Board b41_short = b41;
    b41_short.hard_version = "N8";  // numbers missing read as 0
    Board b3133;
    b3133.model = "BVN3133";
    b3133.pse = true;
    Board b3133_nopse = b3133;
    b3133_nopse.pse = false;
    // A kernel with the standard I2C driver: the chip is asked at its 7-bit
    // address, and one that does not answer is no PSE.
    Board b3133_std = b3133;
    b3133_std.i2c_driver = "standard";
    Board b3133_std_nopse = b3133_nopse;
    b3133_std_nopse.i2c_driver = "standard";
    Board nine_oem;
    nine_oem.oem_db = true;
    nine_oem.fs = v(71, 8, 0, 5);
    // Holds the same facts as nine_oem; only the case that uses it differs.
    Board eight_oem = nine_oem;
    Board fs2 = seven;
    fs2.fs2_current = true;
    fs2.fs = v(71, 9, 0, 3);
    // A kernel line that lists the partitions: fs2 stands in it, but the
    // copy in use is the one after "=fs".
    Board listed = Board{};
    // The kernel line names fs1 after "ubi.mtd=" and fs2 only in the partition list, and other_fs
    // writes a fs2 record, so the refusal in that case shows the check going by the copy after
    // "=fs".
    listed.bootargs = "mem=1024M ubi.mtd=fs1 root=ubi0:rootfs mtdparts=hinand:1M(uboot),32M(fs1),32M(fs2)";
    listed.other_fs = v(71, 7, 0, 20);

    // Example: seven's fs record 7.0.20 with an image fs of 8.0.10 gives 0, prints "version =
    // 8.0.10" and leaves the marker; "platform" is refused with an image bld of first number 72,
    // while the same image with a bld2 of 71 in slot 5 is accepted.
    const Case cases[] = {
        {"platform", Board{}, {v(71, 9, 0, 20), v(72, 9, 0, 1)}, -1, "platform dismatch !\n", false},
        {"platform via bld2", Board{}, {v(71, 9, 0, 20), v(72, 9, 0, 1), v(71, 9, 0, 1)}, 0, "", false},
        {"7 to 8 marks", seven, {v(71, 8, 0, 10)}, 0, "version = 8.0.10\n", true},
        {"back from 9", Board{}, {v(71, 8, 5, 30)}, -1, "do not support back to < 9.0.x from 9.0.x. \n", false},
        {"oem 7 to 8", oem, {v(71, 8, 0, 1)}, -1, "OEM do not support update 7.x to 8.x \n", false},
        {"special oem 7 to 8", oem_special, {v(71, 8, 0, 1)}, 0, "", false},
        {"special oem 7.0", oem_special, {v(71, 7, 0, 3)}, -1, "OEM special do not support update 7.0.x \n", false},
        {"oem 7.2", oem_special, {v(71, 7, 2, 3)}, 0, "", false},
        {"oem 8 to 7", eight_oem, {v(71, 7, 2, 3)}, -1, "OEM do not support update 8.x to 7.x \n", false},
        {"oem 8 to 9", nine_oem, {v(71, 9, 2, 3)}, -1, "OEM do not support update 8.x to 9.x \n", false},
        {"phy", phy_other, {v(71, 7, 3, 9)}, -1, "do not support update < 8.x.10 data 0x1234\n", false},
        {"no /dev/mem", no_mem, {v(71, 7, 3, 9)}, -1, "do not support update < 8.x.10 data 0xffffffff\n", false},
        {"mdio stuck", stuck, {v(71, 7, 3, 9)}, -1, "do not support update < 8.x.10 data 0xffffffff\n", false},
        {"phy build 10", phy_other, {v(71, 7, 3, 10)}, 0, "", false},
        {"identity 0x44", identity, {v(71, 7, 3, 9)}, -1, "do not support update < 8.x.10 0x44\n", false},
        {"identity 0xe3", identity_e3, {v(71, 7, 3, 9)}, -1, "do not support update < 8.x.10 0xe3\n", false},
        {"identity 0x44, standard driver", identity_std, {v(71, 7, 3, 9)}, -1, "do not support update < 8.x.10 0x44\n",
         false},
        {"no i2c bus", no_bus, {v(71, 7, 3, 9)}, 0, "Unable to open i2c bus 2!!!\n", false},
        {"4166 7.x.8", b4166, {v(71, 7, 1, 8)}, -1, "4166 do not support update 7.x.9+ to 7.x.8- \n", false},
        {"4166 7.x.9", b4166, {v(71, 7, 1, 9)}, 0, "", false},
        {"usart 9.0.9", b41, {v(71, 9, 0, 9)}, -1, "4166 use USART control power do not support update to 9.x.10- \n",
         false},
        {"usart 9.0.10", b41, {v(71, 9, 0, 10)}, 0, "", false},
        {"usart off", b41_ok, {v(71, 9, 0, 9)}, 0, "", false},
        {"usart no M", b41_v20, {v(71, 9, 0, 9)}, -1, "4166 use USART", false},
        {"usart short", b41_short, {v(71, 9, 0, 9)}, 0, "", false},
        {"pse", b3133, {v(71, 9, 0, 14)}, -1, "pse is ir808ar!!!\n3100_ir808ar do not support update 9+.x.15+ to 9.x.15- \n",
         false},
        {"pse 9.0.15", b3133, {v(71, 9, 0, 15)}, 0, "pse is ir808ar!!!\n", false},
        {"no pse", b3133_nopse, {v(71, 9, 0, 14)}, 0, "pse is not ir808ar!!!\n", false},
        {"pse, standard driver", b3133_std, {v(71, 9, 0, 14)}, -1, "pse is ir808ar!!!\n3100_ir808ar", false},
        {"no pse, standard driver", b3133_std_nopse, {v(71, 9, 0, 14)}, 0, "pse is not ir808ar!!!\n", false},
        {"fs2 is current", fs2, {v(71, 8, 0, 1)}, -1, "do not support back to", false},
        {"partition list names fs2", listed, {v(71, 8, 0, 1)}, -1, "do not support back to", false},
    };
    // Each failure carries the case name and the captured output, so a broken row is found without
    // rerunning.
    for (const auto &c : cases) {
        Outcome o = check(c.board, c.image);
        EXPECT_EQ(o.result, c.result) << c.what << "\n" << o.out;
        EXPECT_TRUE(has(o.out, c.message)) << c.what << "\n" << o.out;
        EXPECT_EQ(o.marker, c.marker) << c.what;
    }
}

// Counts and order of the side effects: the default board and seven each run the model query three
// times, while a special OEM board accepted early runs nothing.
TEST(Compat, SideEffectsInOrderAndNoModelQuery) {
    Board b;
    Outcome o = check(b, {v(71, 9, 0, 20)});
    EXPECT_EQ(o.result, 0);
    // rules 8, 9 and 10 each run the model query; nothing else runs
    EXPECT_EQ(o.commands, "bvchip_update\nbvchip_update\nbvchip_update\n");
    Board seven;
    seven.fs = v(71, 7, 0, 20);
    o = check(seven, {v(71, 8, 0, 10)});
    // The marker is made by the program itself, not by a shell command.
    EXPECT_EQ(o.commands, "bvchip_update\nbvchip_update\nbvchip_update\n");
    EXPECT_TRUE(o.marker);
    Board oem;
    oem.oem_db = oem.special = true;
    oem.fs = v(71, 7, 1, 2);
    o = check(oem, {v(71, 8, 0, 1)});  // accepted by rule 2 at once
    EXPECT_EQ(o.commands, "");
    EXPECT_FALSE(o.marker);
    // An empty model line: fs 7.1.10 to image 7.1.8 is accepted here, the same step the b4166 row
    // refuses.
    Board none;
    none.model = "";
    none.fs = v(71, 7, 1, 10);
    o = check(none, {v(71, 7, 1, 8)});  // would be refused on a 4166
    EXPECT_EQ(o.result, 0);
}

// A missing path and a 100-byte file both give -1; stderr must hold exactly the three messages in
// this order.
TEST(Compat, UnreadableImages) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    CaptureStderr();
    EXPECT_EQ(UPFW_version_check("/nonexistent"), -1);
    write_host_file(board.dir() + "/short.img", std::string(100, 'x'));
    EXPECT_EQ(UPFW_version_check((board.dir() + "/short.img").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot open the image /nonexistent: No such file or directory\nopen output imager: No such file or directory\nread output imager: No data available\n");
    env_deinit();
}

// Drives the probes straight: i2c_read through both drivers, and read_phy_id_word through its
// mapped window, open failure and mmap failure.
TEST(Probes, I2cReadAndPhyWordLeaveNothingOpen) {
    sim::InitOptions o;
    o.id_byte = 0x5A;
    o.phy_word = 0x141;
    TestBoard board(o);
    unsigned char bytes[2] = {};
    // Address 0x42, register 0x42, two bytes: the first reads 0 and the second the board's
    // id_byte.
    EXPECT_EQ(i2c_read(0x42, 0x42, 2, bytes), 0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0x5A);
    // A null buffer is refused with -1.
    EXPECT_EQ(i2c_read(0x42, 0, 1, nullptr), -1);
    CaptureStdout();
    EXPECT_EQ(i2c_read(0x77, 5, 1, bytes), -1);  // nobody answers
    EXPECT_EQ(GetCapturedStdout(), "read addr 0x5 error. \n");
    // The same registers through the kernel's standard i2c-dev driver.
    board.set_conf("I2C_DRIVER", "standard");
    unsigned char std_bytes[2] = {};
    CaptureStdout();
    EXPECT_EQ(i2c_read(0x42, 0x42, 2, std_bytes), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(std_bytes[0], 0);
    EXPECT_EQ(std_bytes[1], 0x5A);
    CaptureStdout();
    EXPECT_EQ(i2c_read(0x77, 5, 1, bytes), -1);
    EXPECT_EQ(GetCapturedStdout(), "read addr 0x5 error. \n");
    // Back to the default driver, so the phy reads below do not depend on the I2C setting.
    board.set_conf("I2C_DRIVER", "");
    EXPECT_EQ(engine::read_phy_id_word(), 0x141);
    EXPECT_EQ(engine::read_phy_id_word(), 0x141);  // the window was unmapped and closed
    // With mmap failing the word is -1 and the mapped address is printed; the setting is cleared
    // before /dev/mem is switched off.
    board.set_conf("MMAP_FAIL", "1");
    CaptureStdout();
    EXPECT_EQ(engine::read_phy_id_word(), -1);
    EXPECT_EQ(GetCapturedStdout(), "mmap phyaddr 0x11020000 failed ! \n");
    board.set_conf("MMAP_FAIL", "");
    board.set_conf("DEV_MEM", "0");
    CaptureStdout();
    EXPECT_EQ(engine::read_phy_id_word(), -1);
    EXPECT_EQ(GetCapturedStdout(), "Fail to open /dev/mem fd=ffffffff\n");
}
