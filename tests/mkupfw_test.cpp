// mkupfw on the build host: an image is never written over one of its own
// payloads, a failed build leaves the previous file as it was, arguments no
// recorder could use are refused, SOURCE_DATE_EPOCH makes the bytes
// reproducible, the security version lands in its header byte, and --verify
// checks a signed image against given public keys and
// every payload's CRC-32 as a recorder trusting those keys would, and what
// its kernel and root file-system payloads are (an unsigned image only when
// asked with --unsigned, everything but the signature).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "sim/boot_images.h"
#include "tests/image_helpers.h"

namespace {

// Folds the wait status from system() into one number: the command's exit code when it exited,
// otherwise 128 plus the signal that ended it. A run killed by a signal therefore never looks like
// the tool's own exit codes 1 and 2.
int shell(const std::string &command) {
    const int status = ::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// MKUPFW_PATH gives the tool's full path. The commands below cd into a scratch directory first,
// and the tool must still be found there.
std::string mkupfw() { return std::string(MKUPFW_PATH); }

// Gives each case a new directory under /tmp, so one case never sees another's files, and removes
// it with rm -rf when the case ends, whatever its outcome.
struct Scratch {
    std::string dir;
    Scratch() {
        char pattern[] = "/tmp/mkupfw_test.XXXXXX";
        // mkdtemp fills in the XXXXXX of the local array in place. The result is copied into dir
        // before the array goes out of scope.
        dir = mkdtemp(pattern);
    }
    ~Scratch() { shell("rm -rf '" + dir + "'"); }
    // Commands use these paths inside single quotes; the mkdtemp pattern puts no quote into them.
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

// Each case expects exit code 1, a line naming the clash, out.bin unchanged and no new.bin. For
// the first four cases new.bin never existed, so only the last one tests that check.
TEST(MkupfwOutput, AnOutputThatIsOneOfThePayloadsIsRefusedAndTheFileKept) {
    // Each case names the output and the payload differently; all of them
    // are the same file. The file size limit and the time limit bound what
    // a builder that copies the file into itself would do.
    struct Case {
        // Both are pasted into a shell command, so payloads splits into several arguments at its
        // spaces.
        const char *output, *payloads;
    } cases[] = {
        {"out.bin", "ker=out.bin"},
        {"out.bin", "ker=payload fs=./out.bin"},
        {"out.bin", "fs=link"},   // a symbolic link to the output
        {"out.bin", "jpg=hard"},  // a second name of the output
        {"new.bin", "ker=new.bin"},  // the same path, not there yet
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.payloads);
        Scratch s;
        // out.bin starts as a copy of 5000 random bytes, so any write to it shows up in the
        // comparison. link and hard are the symbolic and hard names that the cases use for the
        // same file.
        ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 5000 /dev/urandom > payload && cp payload out.bin && "
                        "ln -s out.bin link && ln out.bin hard"),
                  0);
        const std::string before = read_host_file(s.at("out.bin"));
        // stderr goes to err inside the scratch directory, so the message can be read back after
        // the run.
        const int status = shell("cd '" + s.dir + "' && ulimit -f 4096 && timeout 20 " + mkupfw() + " " + c.output +
                                 " " + c.payloads + " 2>err");
        // A refused output gives 1 here; argument errors in the tests below give 2.
        EXPECT_EQ(status, 1);
        EXPECT_NE(read_host_file(s.at("err")).find("is also the payload of slot"), std::string::npos)
            << read_host_file(s.at("err"));
        EXPECT_TRUE(read_host_file(s.at("out.bin")) == before) << "the file named as output and payload changed";
        EXPECT_NE(access(s.at("new.bin").c_str(), F_OK), 0);
    }
}

// The help text must hold one line per slot: two spaces, the slot name padded to four columns, two
// spaces, then the version's four bytes from the top down. For example, a value of 0x47090014
// prints as 71.9.0.20.
TEST(MkupfwHelp, ListsEachSlotsDefaultVersionAndHowToPickVersions) {
    Scratch s;
    ASSERT_EQ(shell(mkupfw() + " --help > '" + s.at("help") + "'"), 0);
    const std::string help = read_host_file(s.at("help"));
    for (int slot = 0; slot < UPFW_SLOTS; ++slot) {
        char line[64];
        snprintf(line, sizeof line, "  %-4s  %u.%u.%u.%u", img_name[slot], ver_hex[slot] >> 24,
                 (ver_hex[slot] >> 16) & 0xFF, (ver_hex[slot] >> 8) & 0xFF, ver_hex[slot] & 0xFF);
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
    EXPECT_NE(help.find("platform dismatch !"), std::string::npos);
}

// Each case must exit with 2, print a line holding the given text, and leave nothing but the four
// setup files in the directory.
TEST(MkupfwArguments, WhatNoRecorderCouldUseIsRefusedWithALineNamingIt) {
    struct Case {
        const char *args, *says;
    } cases[] = {
        {"ker=/dev/null", "/dev/null, is not a regular file"},
        {"ker=empty", "slot ker, empty, is empty"},
        {"fs=fifo", "fifo, is not a regular file"},  // would be read twice
        {"ker=payload,date=2024/13/45", "no such day 2024/13/45"},
        {"ker=payload,date=2024/2/30", "no such day 2024/2/30"},
        {"ker=payload,date=2023/2/29", "no such day 2023/2/29"},
        {"ker=payload,date=0/1/1", "no such day 0/1/1"},
        {"ker=payload fs=payload ker=payload", "slot ker is given twice"},
        {"fs=payload,ver=1.2.3.4,ver=1.2.3.5", "ver= is given twice for slot fs"},
        {"fs=payload,date=2024/1/1,flag=1,date=2024/1/2", "date= is given twice for slot fs"},
        {"cmd=payload,size=3", "bad option size=3 for slot cmd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Scratch s;
        // payload holds 3000 random bytes, empty has zero length, and fifo is a named pipe.
        ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 3000 /dev/urandom > payload && : > empty && mkfifo fifo"), 0);
        // Opening a FIFO for reading blocks until a writer opens it. timeout 20 ends a run that
        // would wait on fifo forever.
        EXPECT_EQ(shell("cd '" + s.dir + "' && timeout 20 " + mkupfw() + " out.bin " + c.args + " 2>err"), 2);
        EXPECT_NE(read_host_file(s.at("err")).find(c.says), std::string::npos) << read_host_file(s.at("err"));
        // grep -qv exits 0 when some name matches none of the patterns and 1 when every name is
        // one of them. Expecting 1 therefore means no output or temporary file was left.
        EXPECT_EQ(shell("ls -A '" + s.dir + "' | grep -qv -e '^payload$' -e '^empty$' -e '^fifo$' -e '^err$'"), 1)
            << "a file was left behind";
    }
    // A leap day is a day.
    Scratch s;
    // 2024 is divisible by 4, so 2024/2/29 exists, while 2023/2/29 above is refused.
    ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 3000 /dev/urandom > payload"), 0);
    EXPECT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " out.bin ker=payload,date=2024/2/29"), 0);
}

TEST(MkupfwArguments, VersionAndUnknownOptionsAreAnswered) {
    Scratch s;
    EXPECT_EQ(shell(mkupfw() + " --version > '" + s.at("out") + "'"), 0);
    // rfind from position 0 can only match at the start, so this checks that the output begins
    // with "mkupfw ".
    EXPECT_EQ(read_host_file(s.at("out")).rfind("mkupfw ", 0), 0u) << read_host_file(s.at("out"));
    EXPECT_EQ(shell(mkupfw() + " --bogus out.bin ker=x 2> '" + s.at("err") + "'"), 2);
    EXPECT_NE(read_host_file(s.at("err")).find("unknown option --bogus"), std::string::npos)
        << read_host_file(s.at("err"));
}

TEST(MkupfwOutput, AFailedBuildLeavesThePreviousImageAndNamesTheError) {
    // The file size limit stands in for a full disk: the write fails part
    // way through the payloads (with SIGXFSZ ignored, as EFBIG).
    Scratch s;
    // out.bin is first built from the 5000-byte payload, so there is a previous image for the
    // failed build to keep.
    ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 5000 /dev/urandom > small && head -c 900000 /dev/urandom > big && " +
                    mkupfw() + " out.bin ker=small"),
              0);
    const std::string before = read_host_file(s.at("out.bin"));
    // The shell ignores SIGXFSZ, and an ignored signal stays ignored across exec, so the tool's
    // write past the limit fails rather than killing it. 200 blocks is far below the 900000-byte
    // payload whether the shell counts ulimit in 512- or 1024-byte blocks.
    EXPECT_EQ(shell("cd '" + s.dir + "' && trap '' XFSZ && ulimit -f 200 && " + mkupfw() + " out.bin ker=big 2>err"), 1);
    const std::string err = read_host_file(s.at("err"));
    // "File too large" is the C library's text for EFBIG.
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    EXPECT_TRUE(read_host_file(s.at("out.bin")) == before) << "the previous image changed";
    // Same check as above: only the setup files and err may remain after the failed build.
    EXPECT_EQ(shell("ls -A '" + s.dir + "' | grep -qv -e '^out.bin$' -e '^small$' -e '^big$' -e '^err$'"), 1)
        << "the temporary file was left behind";
    // The built image has the mode a new file gets, and a link is written
    // through, as before.
    ASSERT_EQ(shell("cd '" + s.dir + "' && ln -s out.bin link.bin && umask 022 && " + mkupfw() + " link.bin ker=big"),
              0);
    // test -L shows that link.bin is still a link, so the build wrote through it into out.bin. The
    // 644 mode follows from umask 022, and a size above 900000 shows the big payload landed.
    EXPECT_EQ(shell("cd '" + s.dir + "' && test -L link.bin && test \"$(stat -c %a out.bin)\" = 644 && "
                    "test $(stat -c %s out.bin) -gt 900000"),
              0);
}

// The header's build time (bytes 560 on) and the date of slot 1 (ker).
std::string build_time(const std::string &image) { return read_host_file(image).substr(560, 19); }
// Reads the four bytes at offset 100 as a little-endian value: the loop starts at the last byte,
// and each shift moves earlier results up. For 0x07E70B0E, bytes 100 to 103 are 0E 0B E7 07.
uint32_t ker_date(const std::string &image) {
    const std::string bytes = read_host_file(image);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[80 + 20 + size_t(i)]);
    return v;
}

TEST(MkupfwReproducible, SourceDateEpochGivesTheTimeTheDateAndTheSameBytes) {
    Scratch s;
    ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 5000 /dev/urandom > ker && head -c 7000 /dev/urandom > fs"), 0);
    // %s marks where run() puts each image name. Apart from that name, the two builds get the same
    // command and inputs.
    const std::string build = "cd '" + s.dir + "' && SOURCE_DATE_EPOCH=1700000000 " + mkupfw() +
                              " %s ker=ker,ver=71.9.0.20 fs=fs,ver=71.9.0.20,date=2023/1/2";
    auto run = [&](const std::string &image) {
        std::string command = build;
        command.replace(command.find("%s"), 2, image);
        return shell(command);
    };
    ASSERT_EQ(run("one.bin"), 0);
    // The pause puts the two builds in different wall-clock seconds, so equal bytes can only come
    // from SOURCE_DATE_EPOCH.
    ASSERT_EQ(shell("sleep 1.1"), 0);  // a build time from the clock would differ
    ASSERT_EQ(run("two.bin"), 0);
    EXPECT_TRUE(read_host_file(s.at("one.bin")) == read_host_file(s.at("two.bin"))) << "two builds differ";
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(build_time(s.at("one.bin")), "2023-11-14 22:13:20");  // UTC
    // The date packs year << 16 | month << 8 | day: 2023 is 0x07E7, 11 is 0x0B and 14 is 0x0E. ker
    // has no date= option, so its date comes from SOURCE_DATE_EPOCH; fs's date= does not touch it.
    EXPECT_EQ(ker_date(s.at("one.bin")), 0x07E70B0Eu);                // 2023/11/14

    // Without it: the build's own day, not a constant.
    const time_t before = time(nullptr);
    // env -u drops the variable even when the test itself runs with it set.
    ASSERT_EQ(shell("cd '" + s.dir + "' && env -u SOURCE_DATE_EPOCH " + mkupfw() + " now.bin ker=ker"), 0);
    const time_t after = time(nullptr);
    // Local days are taken before and after the build, because a build that crosses midnight may
    // date the image with either day.
    uint32_t days[2];
    for (int i = 0; i < 2; ++i) {
        struct tm local;
        const time_t t = i ? after : before;
        localtime_r(&t, &local);
        // Packs the day the same way as the header, year << 16 | month << 8 | day, with tm's year
        // offset of 1900 and zero-based month added back.
        days[i] = uint32_t(local.tm_year + 1900) << 16 | uint32_t(local.tm_mon + 1) << 8 | uint32_t(local.tm_mday);
    }
    const uint32_t got = ker_date(s.at("now.bin"));
    EXPECT_TRUE(got == days[0] || got == days[1]) << std::hex << got;

    // A value that is no number of seconds is refused.
    EXPECT_EQ(shell("cd '" + s.dir + "' && SOURCE_DATE_EPOCH=yesterday " + mkupfw() + " bad.bin ker=ker 2>err"), 2);
    EXPECT_NE(read_host_file(s.at("err")).find("SOURCE_DATE_EPOCH"), std::string::npos);
    // The bad value is refused before any output file is created.
    EXPECT_NE(access(s.at("bad.bin").c_str(), F_OK), 0);
}

// The header's security version byte.
unsigned security_byte(const std::string &image) { return uint8_t(read_host_file(image).at(602)); }

// Every build pins SOURCE_DATE_EPOCH, so the images can differ only where the options differ.
TEST(MkupfwSecurityVersion, TheByteLandsInTheHeaderAndNothingElseChanges) {
    Scratch s;
    ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 5000 /dev/urandom > ker && head -c 7000 /dev/urandom > fs"), 0);
    const std::string build = "cd '" + s.dir + "' && SOURCE_DATE_EPOCH=1700000000 " + mkupfw() + " ";
    ASSERT_EQ(shell(build + "plain.bin ker=ker fs=fs"), 0);
    const std::string plain = read_host_file(s.at("plain.bin"));
    // An image built without the option carries 0 in that byte.
    EXPECT_EQ(security_byte(s.at("plain.bin")), 0u);
    // The option stands anywhere among the build's arguments.
    struct Case {
        const char *args;
        unsigned version;
    } cases[] = {
        {"--security-version 7 out.bin ker=ker fs=fs", 7},
        {"out.bin ker=ker --security-version 7 fs=fs", 7},
        {"out.bin ker=ker fs=fs --security-version=255", 255},
        {"--security-version 0 out.bin ker=ker fs=fs", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Every case writes the same out.bin in the one scratch directory, so each check reads the
        // image that case has just built.
        ASSERT_EQ(shell(build + c.args + " 2>err"), 0) << read_host_file(s.at("err"));
        std::string built = read_host_file(s.at("out.bin"));
        EXPECT_EQ(security_byte(s.at("out.bin")), c.version);
        // The sizes must match before byte 602 is copied over and the whole images are compared.
        ASSERT_EQ(built.size(), plain.size());
        // Copying plain's byte 602 over the built one leaves any other differing byte to fail the
        // comparison.
        built[602] = plain[602];
        EXPECT_TRUE(built == plain) << "a byte other than the security version differs";
    }
}

// Only plain decimal digits from 0 to 255 are accepted: a sign, a decimal point, a hex prefix, a
// word or an empty value each exit 2, print a line starting "mkupfw: " and build no out.bin.
TEST(MkupfwSecurityVersion, AnythingButAWholeNumberFrom0To255IsRefused) {
    struct Case {
        const char *args, *says;
    } cases[] = {
        {"--security-version 256 out.bin ker=payload", "not \"256\""},
        {"--security-version -1 out.bin ker=payload", "not \"-1\""},
        {"--security-version +3 out.bin ker=payload", "not \"+3\""},
        {"--security-version 1.5 out.bin ker=payload", "not \"1.5\""},
        {"--security-version 0x10 out.bin ker=payload", "not \"0x10\""},
        {"--security-version seven out.bin ker=payload", "not \"seven\""},
        {"--security-version 1000 out.bin ker=payload", "not \"1000\""},
        {"--security-version= out.bin ker=payload", "not \"\""},
        {"--security-version '' out.bin ker=payload", "not \"\""},
        {"out.bin ker=payload --security-version", "--security-version needs a number from 0 to 255"},
        {"--security-version 3 out.bin ker=payload --security-version 4", "--security-version is given twice"},
        {"--security out.bin ker=payload", "unknown option --security"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Scratch s;
        ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 3000 /dev/urandom > payload"), 0);
        EXPECT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " " + c.args + " 2>err"), 2);
        const std::string err = read_host_file(s.at("err"));
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.rfind("mkupfw: ", 0), 0u) << err;
        // Each case gets its own Scratch, so an out.bin here can only come from this case's run.
        EXPECT_NE(access(s.at("out.bin").c_str(), F_OK), 0) << "an image was built";
    }
}

// s is built before SetUp, so each test gets a new directory holding two minisign key pairs and a
// kernel and a UBI payload made by the board simulator.
class MkupfwVerify : public ::testing::Test {
protected:
    Scratch s;
    void SetUp() override {
        // -W makes keys without a password, and </dev/null keeps minisign from waiting on a
        // terminal. BOARDSIM_PATH stands beside string literals, so it joins them into one string
        // at compile time.
        ASSERT_EQ(shell("cd '" + s.dir + "' && minisign -G -W -p own.pub -s own.key >/dev/null 2>&1 </dev/null && "
                        "minisign -G -W -p other.pub -s other.key >/dev/null 2>&1 </dev/null && "
                        BOARDSIM_PATH " mkimage kernel ker --size 9000 && " BOARDSIM_PATH " mkimage ubi fs --lebs 1"),
                  0)
            << "minisign is needed (scripts/deps installs it)";
    }
    // Builds IMAGE; `damage` runs on it before it is signed with `key`.
    void build(const std::string &image, const std::string &key, const std::string &damage = "true") {
        // The damage runs after the build and before signing, so the signature covers the damaged
        // bytes: it can hold while a CRC-32 in the header does not. --attach then adds the
        // detached signature to the image.
        ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " " + image + " ker=ker fs=fs,ver=71.9.0.20 && " +
                        damage + " && minisign -S -s " + key + " -m " + image +
                        " -t 'release 71.9.0.20' >/dev/null 2>&1 </dev/null && " + mkupfw() + " --attach " + image +
                        " " + image + ".minisig"),
                  0);
    }
    // Each call overwrites out and err in the scratch directory; out() and err() read back only
    // the last run.
    int verify(const std::string &args) {
        return shell("cd '" + s.dir + "' && " + mkupfw() + " --verify " + args + " >out 2>err");
    }
    std::string out() { return read_host_file(s.at("out")); }
    std::string err() { return read_host_file(s.at("err")); }
};

TEST_F(MkupfwVerify, GoodOnlyWhenAGivenKeySignedItAndEveryCrcHolds) {
    build("good.bin", "own.key");
    // Exit code 0 means verified, 1 means the image failed a check, and 2 means the arguments or
    // key files could not be used.
    EXPECT_EQ(verify("good.bin own.pub"), 0) << err();
    EXPECT_NE(out().find("signature: good"), std::string::npos) << out();
    EXPECT_NE(out().find("trusted comment: release 71.9.0.20"), std::string::npos);
    EXPECT_NE(out().find("ker: CRC-32"), std::string::npos);
    EXPECT_NE(out().find("fs: CRC-32"), std::string::npos);
    // Any one of the given keys is enough: listing the wrong key first still passes.
    EXPECT_EQ(verify("good.bin other.pub own.pub"), 0) << err();

    // Signed by a key not given.
    EXPECT_EQ(verify("good.bin other.pub"), 1);
    EXPECT_NE(err().find("does not trust"), std::string::npos) << err();

    // A byte changed after signing: the signature no longer holds.
    ASSERT_EQ(shell("cd '" + s.dir + "' && cp good.bin changed.bin && printf '\\001' | "
                    "dd of=changed.bin bs=1 seek=3000 conv=notrunc 2>/dev/null"),
              0);
    EXPECT_EQ(verify("changed.bin own.pub"), 1);
    EXPECT_NE(err().find("bad signature"), std::string::npos) << err();

    // Unsigned.
    ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " plain.bin ker=ker"), 0);
    EXPECT_EQ(verify("plain.bin own.pub"), 1);
    EXPECT_NE(err().find("carries no signature"), std::string::npos) << err();

    // A key file that is not a public key, and no key at all.
    EXPECT_EQ(verify("good.bin own.key"), 2);
    EXPECT_EQ(verify("good.bin"), 2);
}

TEST_F(MkupfwVerify, ASignedImageWhosePayloadDoesNotMatchItsCrcFails) {
    // The payload of ker is damaged before signing: the signature is good,
    // the CRC-32 in the header is not.
    build("bad.bin", "own.key", "printf '\\001' | dd of=bad.bin bs=1 seek=2100 conv=notrunc 2>/dev/null");
    // The signature holds, but the header's CRC-32 for ker does not, so verification still fails
    // with 1.
    EXPECT_EQ(verify("bad.bin own.pub"), 1);
    EXPECT_NE(out().find("signature: good"), std::string::npos) << out();
    EXPECT_NE(out().find("ker: CRC-32"), std::string::npos);
    EXPECT_NE(out().find("in the header, the payload has"), std::string::npos) << out();
    EXPECT_NE(out().find("fs: CRC-32"), std::string::npos);
    EXPECT_NE(err().find("do not match"), std::string::npos) << err();
}

TEST_F(MkupfwVerify, AnUnsignedImageIsCheckedOnlyWhenAskedAndSaysItIsNotSigned) {
    ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " plain.bin ker=ker fs=fs,ver=71.9.0.20"), 0);
    // Without keys and without --unsigned nothing passes.
    EXPECT_EQ(verify("plain.bin"), 2);
    // Keys and --unsigned together are refused as arguments, and keys alone fail on the missing
    // signature.
    EXPECT_EQ(verify("plain.bin own.pub --unsigned"), 2);
    EXPECT_EQ(verify("plain.bin own.pub"), 1);

    // --unsigned is accepted before or after the image name.
    for (const char *args : {"plain.bin --unsigned", "--unsigned plain.bin"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(verify(args), 0) << err();
        EXPECT_NE(out().find("plain.bin: signature: none, the image is not signed\n"), std::string::npos) << out();
        EXPECT_EQ(out().find("signature: good"), std::string::npos) << out();
        EXPECT_NE(out().find("ker: CRC-32"), std::string::npos) << out();
        EXPECT_NE(out().find("fs: CRC-32"), std::string::npos) << out();
        EXPECT_NE(out().find("ker: kernel image"), std::string::npos) << out();
        EXPECT_NE(out().find("fs: UBI image"), std::string::npos) << out();
    }

    // A signed image checked without its signature: the trailer's bytes are
    // no payload's, and the output does not call the signature good.
    build("signed.bin", "own.key");
    // A signed image checked with --unsigned passes, and its signature trailer is not counted as
    // payload bytes.
    EXPECT_EQ(verify("signed.bin --unsigned"), 0) << err();
    EXPECT_NE(out().find("signature: not checked (--unsigned), the image carries one"), std::string::npos) << out();
    EXPECT_NE(out().find("fs: CRC-32"), std::string::npos) << out();

    // Each damage starts from a new copy of plain.bin, so no case inherits another's change.
    struct Damage {
        const char *what, *command, *err;
    } damages[] = {
        {"a payload byte changed", "printf '\\001' | dd of=bad.bin bs=1 seek=2100 conv=notrunc 2>/dev/null",
         "1 payload(s) do not match their CRC-32"},
        {"the image cut short", "truncate -s 4000 bad.bin", "ends past the end of the file"},
        {"a trailer of another version", "head -c 8 /dev/zero >> bad.bin && printf 'UPFWSIG\\001' >> bad.bin",
         "the signature trailer has version 0"},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        ASSERT_EQ(shell("cd '" + s.dir + "' && cp plain.bin bad.bin && " + d.command), 0);
        EXPECT_EQ(verify("bad.bin --unsigned"), 1) << out();
        EXPECT_NE(err().find(d.err), std::string::npos) << err();
    }
}

// Every case is checked both as a signed image with own.pub and as an unsigned image with
// --unsigned; both must give the same status and lines.
TEST_F(MkupfwVerify, ReportsTheKernelAndUbiPayloadsAndRefusesWhatNoRecorderStarts) {
    // Builds a UBI image whose volume takes two blocks, after letting the caller change any other
    // part of the shape.
    auto ubi = [](std::function<void(sim::UbiSpec &)> change = nullptr) {
        sim::UbiSpec shape;
        shape.volume_lebs = 2;
        if (change) change(shape);
        return sim::make_ubi_image(shape);
    };
    auto text = [](const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); };
    // 128 KiB is the erase-block size that the first case's expected line reports as 131072, so
    // peb * n is the start of block n.
    const uint32_t peb = 128 * 1024;
    struct Case {
        const char *what;
        std::function<std::string()> kernel, rootfs;
        int status;
        std::vector<const char *> lines;
    } cases[] = {
        {"both good", [&] { return text(sim::make_kernel_image(9000)); }, [&] { return text(ubi()); }, 0,
         {"ker: kernel image \"Linux-recorder\" for ARM Linux, 9064 bytes, header and data CRCs good",
          "fs: UBI image of 4 erase blocks of 131072 bytes (0 erased), VID headers at 512, data at 2048 (pages of "
          "2048 bytes), image sequence number 0x5EED0001",
          "fs: volume 0 \"rootfs\": 2 blocks reserved, 2 in the image, grows to fill the partition",
          "partition has 6 good erase blocks of 131072 bytes or more"}},
        {"small pages, hardware ECC", [&] { return text(sim::make_kernel_image(100)); },
         [&] {
             // With 16384-byte blocks and 512-byte pages, the expected line puts data at 1024
             // after the VID header at 512.
             return text(ubi([](sim::UbiSpec &u) {
                 u.peb_size = 16384;
                 u.page_size = 512;
                 u.vid_hdr_offset = 512;
             }));
         },
         0, {"fs: UBI image of 4 erase blocks of 16384 bytes (0 erased), VID headers at 512, data at 1024 (pages of "
             "512 or 1024 bytes)"}},
        {"a random kernel", [&] { return text(random_bytes(9000, 4)); }, [&] { return text(ubi()); }, 1,
         {"ker: not a kernel image the boot loader starts: no boot image at its start (magic 0x"}},
        {"kernel data damaged before the build",
         [&] {
             auto k = sim::make_kernel_image(9000);
             // Flips the lowest bit of byte 500. The expected line shows this is caught by the
             // data CRC and not by the header check.
             k[500] ^= 1;
             return text(k);
         },
         [&] { return text(ubi()); }, 1, {"ker: not a kernel image the boot loader starts: data CRC 0x"}},
        {"a truncated kernel",
         [&] {
             auto k = sim::make_kernel_image(9000);
             // A 9000-byte kernel gives a 9064-byte image (the first case's line); cutting it to
             // 4000 leaves the copy short of the size its header gives.
             k.resize(4000);
             return text(k);
         },
         [&] { return text(ubi()); }, 1,
         {"ker: not a kernel image the boot loader starts: the image is 9064 bytes, the copy holds"}},
        {"a random file system", [&] { return text(sim::make_kernel_image(9000)); },
         [&] { return text(random_bytes(300000, 5)); }, 1,
         {"fs: not a UBI image: block 0: no erase-counter header magic"}},
        {"blocks of two images", [&] { return text(sim::make_kernel_image(9000)); },
         [&] {
             // The first image has 4 blocks, so block 4 is the first of the second image, and its
             // offsets 2048 and 4096 clash with block 0's 512 and 2048.
             return text(ubi()) + text(ubi([](sim::UbiSpec &u) { u.vid_hdr_offset = 2048; }));
         },
         1, {"fs: not a UBI image: block 4: names VID header offset 2048 and data offset 4096, block 0 names 512 "
             "and 2048"}},
        {"a volume-table copy damaged", [&] { return text(sim::make_kernel_image(9000)); },
         [&] {
             auto u = ubi();
             // peb + 2048 + 5 lies in block 1, five bytes past the data offset of 2048, where the
             // expected line finds the damaged volume table record.
             u[peb + 2048 + 5] ^= 1;
             return text(u);
         },
         1, {"fs: not a UBI image: block 1: volume table record 0: volume table record CRC does not match"}},
        {"a block of another image sequence", [&] { return text(sim::make_kernel_image(9000)); },
         [&] {
             auto u = ubi();
             auto other = ubi([](sim::UbiSpec &shape) { shape.image_seq = 9; });
             // Both images have the same shape and size, so blocks 3 onward of the other image
             // overwrite exactly the tail of u. Block 3 is the first block carrying sequence 9.
             std::copy(other.begin() + 3 * peb, other.end(), u.begin() + 3 * peb);
             return text(u);
         },
         1, {"fs: not a UBI image: block 3: image sequence number 0x9, block 0 has 0x5eed0001"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_host_file(s.at("ker"), c.kernel());
        // ker and fs are rewritten per case, and the fixture's build() and the plain build below
        // both read them.
        write_host_file(s.at("fs"), c.rootfs());
        build("case.bin", "own.key");
        ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " plain.bin ker=ker fs=fs,ver=71.9.0.20"), 0);
        // Signed or not, the payloads get the same verdict.
        for (const char *args : {"case.bin own.pub", "plain.bin --unsigned"}) {
            SCOPED_TRACE(args);
            EXPECT_EQ(verify(args), c.status) << out() << err();
            for (const char *line : c.lines) EXPECT_NE(out().find(line), std::string::npos) << line << "\n" << out();
            if (c.status) {
                // Any failed case must also print the summary line on stderr, whichever check
                // failed.
                EXPECT_NE(err().find("a recorder refuses its kernel or root file system"), std::string::npos);
            }
        }
    }
}

// The security version is among the signed bytes: a signed image carries
// it through --verify, and one changed after signing no longer verifies.
TEST_F(MkupfwVerify, ShowsTheSecurityVersionWhichTheSignatureCovers) {
    // The security version is set at build time, before signing, so the signature covers byte 602.
    ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " --security-version 42 sv.bin ker=ker fs=fs,ver=71.9.0.20 && " +
                    "minisign -S -s own.key -m sv.bin -t 'release 71.9.0.21' >/dev/null 2>&1 </dev/null && " +
                    mkupfw() + " --attach sv.bin sv.bin.minisig"),
              0);
    EXPECT_EQ(verify("sv.bin own.pub"), 0) << err();
    EXPECT_NE(out().find("sv.bin: signature: good"), std::string::npos) << out();
    // The line appears only after the signature has held.
    EXPECT_NE(out().find("sv.bin: security version: 42\n"), std::string::npos) << out();
    EXPECT_EQ(verify("sv.bin --unsigned"), 0) << err();
    EXPECT_NE(out().find("sv.bin: security version: 42\n"), std::string::npos) << out();

    // Lowered after signing, as an attacker replaying the release would.
    ASSERT_EQ(shell("cd '" + s.dir + "' && printf '\\001' | dd of=sv.bin bs=1 seek=602 conv=notrunc 2>/dev/null"), 0);
    EXPECT_EQ(verify("sv.bin own.pub"), 1);
    EXPECT_NE(err().find("bad signature"), std::string::npos) << err();
    // A failed signature stops the report before the security version would be shown.
    EXPECT_EQ(out().find("security version"), std::string::npos) << "shown before the signature held: " << out();

    // An image built without one reads 0.
    ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " plain.bin ker=ker fs=fs,ver=71.9.0.20"), 0);
    EXPECT_EQ(verify("plain.bin --unsigned"), 0) << err();
    // With no --security-version the byte is 0, and --verify shows that 0.
    EXPECT_NE(out().find("plain.bin: security version: 0\n"), std::string::npos) << out();
}

}  // namespace
