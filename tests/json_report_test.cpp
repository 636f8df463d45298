// The JSON reports (--json with --show, --list and --upfw), read back with a
// real JSON parser (python3's json module): what they say, that awkward
// texts survive the escaping, and that the text output and the result log
// stay exactly as they are without --json.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "cli/json_report.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "tests/image_helpers.h"
#include "tests/program.h"
#include "upfw/opened_image.h"

namespace {

const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}};

std::string last_line(const std::string &out) {
    if (out.empty()) return "";
    size_t from = out.rfind('\n', out.size() - 2);
    return out.substr(from == std::string::npos ? 0 : from + 1);
}

TEST(JsonEscaping, EveryByteStringIsValidJsonAndUtf8Survives) {
    // Quotes, backslashes, control characters, DEL, well-formed UTF-8, and
    // bytes that are not UTF-8 (a lone continuation byte, a cut sequence,
    // an over-long form, a surrogate).
    const std::string awkward = std::string("a\"b\\c\td\ne\x01\x1f\x7f") + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" +
                                "\x80|\xc3|\xc0\xaf|\xed\xa0\x80|\xff" + std::string(1, '\0') + "z";
    const std::string json = "{\"v\":" + cli::json::quoted(awkward.data(), awkward.size()) + "}\n";
    EXPECT_EQ(json_query(json, "ascii(d[\"v\"])"),
              "'a\"b\\\\c\\td\\ne\\x01\\x1f\\x7f\\xe9\\u20ac\\U0001f600"
              "\\x80|\\xc3|\\xc0\\xaf|\\xed\\xa0\\x80|\\xff\\x00z'");
}

TEST(JsonShow, RecordsCopiesNextBootAndTheLockHolder) {
    TestBoard board;
    // A kernel command line with characters JSON must escape.
    ASSERT_EQ(run_program(board.dir(),
                          {"-C", "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs note=\"a\\b\"\ttab"})
                  .status,
              0);
    ProgramRun r = run_program(board.dir(), {"--show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &doc = r.out;
    EXPECT_EQ(json_query(doc, "d[\"program\"], d[\"version\"]"), "update 1.0.1");
    EXPECT_EQ(json_query(doc, "[(p[\"name\"], p[\"version\"], p[\"mark\"]) for p in d[\"partitions\"]]"),
              "[('uboot', '71.9.1.4', None), ('logo', '71.9.0.2', None), ('ker1', '71.9.0.19', 'current'), "
              "('fs1', '71.9.0.19', 'current')]");
    EXPECT_EQ(json_query(doc, "[(p[\"version_word\"], p[\"size\"], p[\"date\"]) for p in d[\"partitions\"]][2]"),
              "(" + std::to_string(v(71, 9, 0, 19)) + ", 524288, '2024/1/17')");
    EXPECT_EQ(json_query(doc, "d[\"bootargs\"]"),
              "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs note=\"a\\b\"\ttab");
    EXPECT_EQ(json_query(doc, "d[\"next_boot\"]"), "{'kernel': 'ker1', 'filesys': 'fs1'}");
    EXPECT_EQ(json_query(doc, "d[\"lock_holder\"]"), "None");
    // The text report is unchanged without --json, and has no JSON in it.
    r = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(r.out, "Brennvik update version: 1.0.1 \nuboot:\n")) << r.out;
    EXPECT_FALSE(has(r.out, "{"));

    // While another process holds the lock, the report names it.
    platform::set_os(&board.os());
    ASSERT_EQ(upfw_lock(), 0);
    r = run_program(board.dir(), {"--json", "--show"});
    upfw_unlock();
    EXPECT_EQ(json_query(r.out, "d[\"lock_holder\"]"), "{'pid': " + std::to_string(getpid()) + "}");
}

// An environment that could not be read, or the boot loader's built-in
// default standing in for two damaged copies, is never shown as the
// recorder's: the text report says so, the JSON report leaves the records
// and lines out and ends non-zero.
TEST(JsonShow, AnEnvironmentNotReadFromTheRecorderIsNotShownAsIts) {
    struct Case {
        const char *what;
        const char *environment;
        const char *line;
    } cases[] = {
        {"unreadable", "unreadable", "The boot environment could not be read"},
        {"both copies damaged", "built_in_default", "what follows is the boot loader's built-in default"},
    };
    for (const auto &c : cases) {
        TestBoard board;
        if (std::string(c.what) == "unreadable")
            board.set_conf("IO_ERROR", "mtd1:read");
        else
            board.write_flash(1, std::vector<uint8_t>(0x20000, 0));
        ProgramRun r = run_program(board.dir(), {"--show", "--json"});
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(json_query(r.out, "(d[\"environment\"], d[\"records_loaded\"], d[\"partitions\"], d[\"next_boot\"])"),
                  std::string("('") + c.environment + "', False, [], None)")
            << c.what;
        r = run_program(board.dir(), {"--show"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_TRUE(has(r.err, c.line)) << c.what << ": " << r.err;
    }
    TestBoard board;
    ProgramRun r = run_program(board.dir(), {"--show", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json_query(r.out, "(d[\"environment\"], d[\"records_loaded\"])"), "('flash', True)");
}

TEST(Reports, MarkOnlyTheCopiesTheBootLinesName) {
    sim::InitOptions o;
    o.env_overrides = {
        {"bootargs", "mem=1024M ubi.mtd=fs1 root=ubi0:rootfs mtdparts=hinand:1M(uboot),4M(ker1),4M(ker2),32M(fs1),32M(fs2)"},
        {"ker2", sim::record_text("ker2", v(71, 7, 0, 20), 0x80000, 0x07e80111)},
        {"fs2", sim::record_text("fs2", v(71, 7, 0, 20), 0x100000, 0x07e80111)}};
    TestBoard board(o);
    ProgramRun r = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(r.out, "\nuboot:\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nker1:(current)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nker2:\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nfs1:(current)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nfs2:\n")) << r.out;
    r = run_program(board.dir(), {"--version"});
    EXPECT_TRUE(has(r.out, "\nfs1:(current)\n") && has(r.out, "\nfs2:\n")) << r.out;
    r = run_program(board.dir(), {"--show", "--json"});
    EXPECT_EQ(json_query(r.out, "[(p[\"name\"], p[\"mark\"]) for p in d[\"partitions\"]]"),
              "[('uboot', None), ('logo', None), ('ker1', 'current'), ('ker2', None), ('fs1', 'current'), "
              "('fs2', None)]");
    EXPECT_EQ(json_query(r.out, "d[\"next_boot\"]"), "{'kernel': 'ker1', 'filesys': 'fs1'}");
}

TEST(JsonList, EachSlotWithWhetherItVerifiesAndTheSignature) {
    TestBoard board;
    std::string image = make_test_image(board, "i", kImage);
    // One byte of the kernel's payload changed.
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    bytes[hdr.entry[1].offset + 10] ^= 0x01;
    write_host_file(image, bytes);

    ProgramRun r = run_program(board.dir(), {"-l", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_query(r.out, "d[\"image\"] == \"" + image + "\""), "True");
    EXPECT_EQ(json_query(r.out, "[(s[\"name\"], s[\"version\"], s[\"size\"], s[\"offset\"], s[\"verifies\"]) "
                           "for s in d[\"slots\"]]"),
              "[('bld', '71.9.1.5', 4096, 2048, True), ('ker', '71.9.0.20', 10240, 6144, False), "
              "('fs', '71.9.0.20', 264192, 16384, True)]");
    EXPECT_EQ(json_query(r.out, "d[\"slots\"][2][\"crc\"]"), std::to_string(hdr.entry[2].crc));
    EXPECT_EQ(json_query(r.out, "(d[\"signature\"][\"state\"], d[\"signature\"][\"key_id\"], "
                           "d[\"signature\"][\"recorder_checks\"])"),
              "('none', None, False)");
    EXPECT_FALSE(has(r.out, "Image info"));

    // Signed, on a recorder that trusts the key: state, key id and comment.
    ASSERT_EQ(::system(("cd '" + board.dir() + "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 </dev/null && "
                        "minisign -S -s k.key -m i.img -t 'release 71.9.0.20' >/dev/null 2>&1 </dev/null && " +
                        std::string(MKUPFW_PATH) + " --attach i.img i.img.minisig")
                           .c_str()),
              0);
    sim::InitOptions trusting;
    trusting.trusted_keys = {board.dir() + "/k.pub"};
    TestBoard recorder(trusting);
    r = run_program(recorder.dir(), {"-l", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pub = read_host_file(board.dir() + "/k.pub");
    const std::string key_id = pub.substr(pub.find("public key ") + 11, 16);
    EXPECT_EQ(json_query(r.out, "(d[\"signature\"][\"state\"], d[\"signature\"][\"trusted_comment\"], "
                           "d[\"signature\"][\"recorder_checks\"])"),
              "('good', 'release 71.9.0.20', True)");
    EXPECT_EQ(json_query(r.out, "d[\"signature\"][\"key_id\"]"), key_id.substr(0, key_id.find_first_of("\n ")));
}

// A file that is no upgrade image, or an image cut short, is not listed as
// one: -l ends non-zero with a line naming the slot, and -l --json prints
// a document saying what is wrong for every outcome, a file that cannot be
// opened included.
TEST(Listing, WhatIsNoImageIsNotListedAsOne) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kImage);
    const std::string random = board.dir() + "/random.bin", cut = board.dir() + "/cut.img";
    const std::vector<uint8_t> noise = random_bytes(40000, 7);
    write_host_file(random, std::string(noise.begin(), noise.end()));
    write_host_file(cut, read_host_file(image).substr(0, 20000));
    struct Case {
        std::string path;
        const char *line;   // on standard error
        const char *error;  // the document's "error" begins with it
    } cases[] = {
        {random, "slot 0: its name is not text: no upgrade image\n", "slot 0: its name is not text"},
        {cut, "slot 2 (fs): its payload (264192 bytes at 0x00004000) ends past the end of the file (20000 bytes)\n",
         "slot 2 (fs): its payload"},
        {board.dir() + "/missing.img", "No such file or directory", "cannot open: No such file or directory"},
    };
    for (const auto &c : cases) {
        ProgramRun r = run_program(board.dir(), {"-l", c.path});
        EXPECT_EQ(r.status, 255) << c.path;
        EXPECT_TRUE(has(r.err, c.line)) << c.path << ": " << r.err;
        EXPECT_TRUE(has(r.err, "infomation failed!\n")) << c.path << ": " << r.err;
        EXPECT_FALSE(has(r.out, "Image info")) << c.path << ": " << r.out;
        r = run_program(board.dir(), {"-l", "--json", c.path});
        EXPECT_EQ(r.status, 255) << c.path;
        EXPECT_EQ(json_query(r.out, "(d[\"image\"] == \"" + c.path + "\", d[\"error\"].startswith(\"" + c.error + "\"))"),
                  "(True, True)")
            << c.path << ": " << r.out;
    }
    ProgramRun r = run_program(board.dir(), {"-l", "--json", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_query(r.out, "d[\"error\"]"), "None");
}

// The signature state says "refused" only when this recorder refuses, and
// only a trusted key's signature gives a trusted comment.
TEST(JsonList, TheSignatureSaysWhatThisRecorderDoes) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kImage);
    ASSERT_EQ(::system(("cd '" + board.dir() + "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 </dev/null && "
                        "minisign -S -s k.key -m i.img -t 'release 71.9.0.20' >/dev/null 2>&1 </dev/null && " +
                        std::string(MKUPFW_PATH) + " --attach i.img i.img.minisig")
                           .c_str()),
              0);
    sim::InitOptions trusting;
    trusting.trusted_keys = {board.dir() + "/k.pub"};
    TestBoard recorder(trusting);
    const char *signature = "(d[\"signature\"][\"state\"], d[\"signature\"][\"trusted_comment\"])";
    // A recorder that trusts no key checks nothing: the comment is no one's.
    ProgramRun r = run_program(board.dir(), {"-l", "--json", image});
    EXPECT_EQ(json_query(r.out, signature), "('not_checked', None)");
    // A damaged trailer (its version) is refused only where keys are trusted.
    std::string bytes = read_host_file(image);
    bytes[bytes.size() - 12] ^= 0x40;
    write_host_file(image, bytes);
    r = run_program(board.dir(), {"-l", "--json", image});
    EXPECT_EQ(json_query(r.out, signature), "('not_checked', None)");
    r = run_program(recorder.dir(), {"-l", "--json", image});
    EXPECT_EQ(json_query(r.out, signature), "('refused', None)");
    r = run_program(board.dir(), {"-u", image});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(JsonInstall, EndsWithOneLineAndLeavesTheTextAndTheLogAsTheyAre) {
    TestBoard with_json, without;
    const std::string image = make_test_image(with_json, "i", kImage);
    ProgramRun j = run_program(with_json.dir(), {"-u", "--json", image});
    ProgramRun t = run_program(without.dir(), {"-u", image});
    ASSERT_EQ(j.status, 0) << j.err;
    const std::string line = last_line(j.out);
    EXPECT_EQ(j.out.substr(0, j.out.size() - line.size()), t.out);
    EXPECT_EQ(j.err, t.err);
    EXPECT_EQ(with_json.read_file("/mnt/nand/upfw.log"), "0\nupdate success!\n");
    EXPECT_EQ(json_query(line, "d[\"status\"], d[\"message\"], d[\"cause\"] == \"\", d[\"image\"] == \"" + image +
                              "\""),
              "0 update success! True True");
    EXPECT_EQ(json_query(line, "d[\"written\"]"),
              "[{'slot': 'bld', 'partition': 'uboot', 'bytes': 4096}, {'slot': 'ker', 'partition': 'ker2', "
              "'bytes': 10240}, {'slot': 'fs', 'partition': 'fs2', 'bytes': 264192}]");
    EXPECT_EQ(json_query(line, "d[\"switched_to\"]"), "{'kernel': 'ker2', 'filesys': 'fs2'}");

    // Both boot loader slots go to uboot, in slot order.
    TestBoard both;
    const std::string two = make_test_image(
        both, "b",
        {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000}}, {2, {20000, v(71, 9, 0, 20)}}, {5, {3000, v(71, 9, 1, 6)}}});
    j = run_program(both.dir(), {"-u", "--json", two});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(json_query(last_line(j.out), "[(w[\"slot\"], w[\"partition\"]) for w in d[\"written\"]]"),
              "[('bld', 'uboot'), ('ker', 'ker2'), ('fs', 'fs2'), ('bld2', 'uboot')]");
    // Only bld2 is newer than the boot loader installed, and bld is as
    // large: the run says which one it wrote.
    TestBoard same_size;
    const std::string bld2 = make_test_image(
        same_size, "s",
        {{0, {3000, v(71, 9, 1, 4)}}, {1, {9000}}, {2, {20000, v(71, 9, 0, 20)}}, {5, {3000, v(71, 9, 1, 6)}}});
    j = run_program(same_size.dir(), {"-u", "--json", bld2});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(json_query(last_line(j.out), "[(w[\"slot\"], w[\"partition\"]) for w in d[\"written\"]]"),
              "[('ker', 'ker2'), ('fs', 'fs2'), ('bld2', 'uboot')]");

    // Refused by the compatibility check: its code and message, nothing
    // written or switched; the log as always.
    const std::string foreign = make_test_image(with_json, "f", {{0, {100, v(72, 9, 1, 5)}}, {1, {100}}, {2, {100}}});
    j = run_program(with_json.dir(), {"--json", "-u", foreign});
    EXPECT_EQ(j.status, 242);
    EXPECT_EQ(j.out.substr(0, j.out.find('{')), "version = 9.0.19\nplatform dismatch !\n");
    EXPECT_EQ(json_query(last_line(j.out), "d[\"status\"], d[\"message\"], d[\"written\"], d[\"switched_to\"]"),
              "-14 firmware mismatch! [] None");
    EXPECT_EQ(with_json.read_file("/mnt/nand/upfw.log"), "-14\nfirmware mismatch!\n");
}

}  // namespace
