// Signed images: keys and signatures made by the minisign tool itself,
// refusals of every kind of tampering, the file-safety rules, a file
// changed after its check, and recorders that trust no key.
#include <gtest/gtest.h>

#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"
#include "trust/trust.h"
#include "trust/signature_check.h"

namespace {

const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}, {3, {4000, v(0, 1, 0, 1)}}};

int shell(const std::string &command) { return ::system(command.c_str()); }

// A key pair made by minisign in `dir`: dir/NAME.pub and dir/NAME.key.
void make_key(const std::string &dir, const std::string &name) {
    ASSERT_EQ(shell("minisign -G -W -p '" + dir + "/" + name + ".pub' -s '" + dir + "/" + name +
                    ".key' >/dev/null 2>&1 </dev/null"),
              0)
        << "minisign is needed (scripts/deps installs it)";
}

// The key's id as minisign names it in the public key file's comment.
std::string key_id(const std::string &pub) {
    std::string text = read_host_file(pub);
    size_t from = text.find("public key ") + 11;
    return text.substr(from, text.find('\n') - from);
}

// Signs the image with minisign and attaches the signature with mkupfw.
void sign(const std::string &image, const std::string &key, const std::string &comment, const char *extra = "") {
    ASSERT_EQ(shell("minisign -S " + std::string(extra) + " -s '" + key + "' -m '" + image + "' -t '" + comment +
                    "' >/dev/null 2>&1 </dev/null"),
              0);
    ASSERT_EQ(shell(std::string(MKUPFW_PATH) + " --attach '" + image + "' '" + image + ".minisig'"), 0);
}

std::vector<std::vector<uint8_t>> all_flash(const TestBoard &board) {
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < 10; ++i) parts.push_back(board.flash(i));
    return parts;
}

struct Signed {
    std::unique_ptr<TestBoard> board;
    std::string image, key_id;
};

// A board that trusts key "k", and an image signed by it.
Signed signed_image(bool trust = true, sim::InitOptions o = {}) {
    char pattern[] = "/tmp/updatekeys.XXXXXX";
    std::string keys = mkdtemp(pattern);
    make_key(keys, "k");
    if (trust) o.trusted_keys = {keys + "/k.pub"};
    Signed s;
    s.board = std::make_unique<TestBoard>(o);
    s.image = make_test_image(*s.board, "s", kImage);
    s.key_id = key_id(keys + "/k.pub");
    sign(s.image, keys + "/k.key", "release 71.9.0.20");
    shell("cp '" + keys + "/k.key' '" + keys + "/k.pub' '" + s.board->dir() + "/'; rm -rf '" + keys + "'");
    return s;
}

std::string flip(std::string bytes, size_t at) {
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

// Replaces one base64 character of the signature trailer by another, so
// the line still decodes to as many bytes.
std::string change_base64(std::string bytes, size_t at) {
    bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
    return bytes;
}

std::string refusal(const std::string &image) {
    auto c = capture_output([&] { return UPFW_verify_signature(image.c_str()); });
    return std::to_string(c.result) + " " + c.err;
}

}  // namespace

TEST(SignedImage, GoodSignatureIsListedAndInstalled) {
    Signed s = signed_image();
    EXPECT_EQ(refusal(s.image), "0 ");
    ProgramRun r = run_program(s.board->dir(), {"-l", s.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "version = 0.1.0.1\nsignature: good, key " + s.key_id +
                               ", trusted comment: release 71.9.0.20\n"))
        << r.out;
    r = run_program(s.board->dir(), {"-u", s.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "update success!\n");
    // mkupfw prints the signature; stripping gives back the unsigned image.
    const std::string signed_bytes = read_host_file(s.image), sig = read_host_file(s.image + ".minisig");
    ProgramRun shown = {::system((std::string(MKUPFW_PATH) + " --signature '" + s.image + "' >'" + s.image +
                                  ".shown'").c_str()),
                        read_host_file(s.image + ".shown"), "", ""};
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, sig);
    ASSERT_EQ(shell(std::string(MKUPFW_PATH) + " --strip '" + s.image + "'"), 0);
    EXPECT_EQ(read_host_file(s.image), signed_bytes.substr(0, signed_bytes.size() - sig.size() - trust::kFooterSize));
    // Attaching again replaces the trailer rather than adding a second one.
    ASSERT_EQ(shell(std::string(MKUPFW_PATH) + " --attach '" + s.image + "' '" + s.image + ".minisig'"), 0);
    ASSERT_EQ(shell(std::string(MKUPFW_PATH) + " --attach '" + s.image + "' '" + s.image + ".minisig'"), 0);
    EXPECT_EQ(read_host_file(s.image), signed_bytes);
}

// Every part of a signed image is covered: payloads, header, the trusted
// comment and both signatures. Each change is refused, and nothing is
// written.
TEST(SignedImage, EveryChangeIsRefused) {
    Signed s = signed_image();
    const std::string good = read_host_file(s.image);
    const std::string sig = read_host_file(s.image + ".minisig");
    const size_t trailer = good.size() - trust::kFooterSize - sig.size();
    upfw_header hdr;
    ASSERT_EQ(upfw_read_header(s.image.c_str(), &hdr), 0);
    const size_t sig_line = trailer + sig.find('\n') + 1;
    const size_t comment = trailer + sig.find("\ntrusted comment: ") + 18;
    const size_t global_line = trailer + sig.find('\n', comment - trailer) + 1;
    struct Case {
        const char *what;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"kernel payload", flip(good, hdr.entry[1].offset + 500), "bad signature: the image is not what key"},
        {"file-system payload", flip(good, hdr.entry[2].offset + hdr.entry[2].size - 1), "bad signature"},
        {"header", flip(good, 8), "bad signature"},
        {"trusted comment", flip(good, comment + 3), "bad global signature: the trusted comment"},
        {"signature", change_base64(good, sig_line + 40), "bad signature"},
        {"global signature", change_base64(good, global_line + 20), "bad global signature"},
        {"key id", change_base64(good, sig_line + 5), "which this recorder does not trust"},
        {"footer", flip(good, good.size() - 12), "the signature trailer has version 0, not 1"},
        {"untrusted comment", flip(good, trailer + sig.find(":") + 3), nullptr},
        {"no trailer", good.substr(0, trailer), "the image carries no signature"},
    };
    for (const auto &c : cases) {
        write_host_file(s.image, c.bytes);
        std::string seen = refusal(s.image);
        if (!c.reason) {
            EXPECT_EQ(seen, "0 ") << c.what << " is not signed and may change";
            continue;
        }
        EXPECT_TRUE(has(seen, "-15 Signature of " + s.image + ": ") && has(seen, c.reason)) << c.what << ": " << seen;
    }
    // Through the program: the refusal's line, its code and message, and no
    // flash touched.
    auto before = all_flash(*s.board);
    for (const auto &c : {cases[0], cases[9]}) {
        write_host_file(s.image, c.bytes);
        ProgramRun r = run_program(s.board->dir(), {"-u", s.image});
        EXPECT_EQ(r.status, 241) << c.what;
        EXPECT_TRUE(has(r.err, std::string(": ") + c.reason)) << r.err;
        EXPECT_TRUE(has(r.err, "image not signed by a trusted key!\n")) << r.err;
        EXPECT_EQ(r.out, "") << c.what << ": nothing is checked or written before the signature";
        EXPECT_EQ(s.board->read_file("/mnt/nand/upfw.log"), "-15\nimage not signed by a trusted key!\n");
        r = run_program(s.board->dir(), {"-e", s.image});
        EXPECT_EQ(r.status, 241) << c.what;
        EXPECT_FALSE(s.board->exists("/dev/shm/update")) << c.what;
        r = run_program(s.board->dir(), {"-l", s.image});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, std::string("signature: ") + (c.what == cases[9].what ? "none, " : "") + c.reason))
            << r.out;
    }
    EXPECT_TRUE(all_flash(*s.board) == before);
}

TEST(SignedImage, UntrustedKeysAndLegacySignatures) {
    Signed s = signed_image();
    // Another key, not trusted here.
    make_key(s.board->dir(), "other");
    std::string image = make_test_image(*s.board, "o", kImage);
    sign(image, s.board->dir() + "/other.key", "other");
    EXPECT_EQ(refusal(image), "-15 Signature of " + image + ": signed by key " + key_id(s.board->dir() + "/other.pub") +
                                  ", which this recorder does not trust\n");
    // A legacy signature of the raw file: mkupfw refuses to attach it, and a
    // recorder refuses it when it arrives attached all the same.
    std::string legacy = make_test_image(*s.board, "l", kImage);
    ASSERT_EQ(shell("minisign -S -l -s '" + s.board->dir() + "/k.key' -m '" + legacy +
                    "' -t legacy >/dev/null 2>&1 </dev/null"),
              0);
    EXPECT_NE(shell(std::string(MKUPFW_PATH) + " --attach '" + legacy + "' '" + legacy + ".minisig' 2>/dev/null"), 0);
    std::string text = read_host_file(legacy + ".minisig");
    write_host_file(legacy, read_host_file(legacy) + text + trust::footer_bytes(uint32_t(text.size())));
    EXPECT_TRUE(has(refusal(legacy), "a legacy signature of the raw file; sign with prehashing")) << refusal(legacy);
}

// Refused before anything else when the recorder trusts a key; the same
// images on a recorder that trusts none behave as they always did.
TEST(SignedImage, UnsignedImagesAndRecordersWithoutKeys) {
    Signed s = signed_image();
    std::string unsigned_image = make_test_image(*s.board, "u", kImage);
    auto before = all_flash(*s.board);
    ProgramRun r = run_program(s.board->dir(), {"-u", unsigned_image});
    EXPECT_EQ(r.status, 241);
    EXPECT_EQ(r.err, "Signature of " + unsigned_image + ": the image carries no signature\n"
                     "image not signed by a trusted key!\n");
    EXPECT_TRUE(all_flash(*s.board) == before);

    Signed plain = signed_image(false);
    EXPECT_EQ(refusal(plain.image), "1 ");
    r = run_program(plain.board->dir(), {"-l", plain.image});
    // A comment no trusted key vouched for is not called trusted.
    EXPECT_TRUE(has(r.out, "signature: key " + plain.key_id +
                               ", comment (not verified): release 71.9.0.20, not checked: this recorder trusts no key\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "trusted comment")) << r.out;
    std::string other = make_test_image(*plain.board, "u", kImage);
    r = run_program(plain.board->dir(), {"-l", other});
    EXPECT_FALSE(has(r.out, "signature")) << r.out;
    r = run_program(plain.board->dir(), {"-u", plain.image});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program(plain.board->dir(), {"-u", other});
    EXPECT_EQ(r.status, 0) << r.err;
    // A damaged key file does not turn the check off.
    ASSERT_EQ(shell("mkdir -p '" + plain.board->path("/etc/update/keys.d") + "'"), 0);
    plain.board->write_file("/etc/update/keys.d/release.pub", "untrusted comment: cut short\nRWQ\n");
    r = run_program(plain.board->dir(), {"-u", plain.image});
    EXPECT_EQ(r.status, 241);
    EXPECT_TRUE(has(r.err, ": the key file /etc/update/keys.d/release.pub cannot be used: the key line is not an "
                           "Ed25519 minisign key\n"))
        << r.err;
}

// What is written is what was signed: an image anyone but root could
// change is refused, and one changed after the check is not installed.
TEST(SignedImage, OnlyAnImageNoOneButRootCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the recorder's update does";
    Signed s = signed_image();
    const std::string dir = s.board->dir(), img = "'" + s.image + "'";
    struct Case {
        const char *what;
        std::string prepare;
        const char *reason;
    } cases[] = {
        {"group write", "chmod 664 " + img, "others than root may write the image"},
        {"other owner", "chown 65534 " + img, "the image is not owned by root"},
        {"hard link", "ln " + img + " '" + s.image + ".link'", "the image has more than one link"},
        {"open directory", "chmod 777 '" + dir + "'", "others than root may replace the image in"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(shell(c.prepare), 0) << c.prepare;
        EXPECT_TRUE(has(refusal(s.image), c.reason)) << c.what << ": " << refusal(s.image);
        shell("chmod 644 '" + s.image + "'; chown 0 '" + s.image + "'; rm -f '" + s.image + ".link'; chmod 700 '" +
              dir + "'");
    }
    ASSERT_EQ(shell("chmod 1777 '" + dir + "'"), 0);  // as /dev/shm: others cannot replace root's file
    EXPECT_EQ(refusal(s.image), "0 ");
    shell("chmod 700 '" + dir + "'");
    ASSERT_EQ(shell("ln -s '" + s.image + "' '" + dir + "/sym.img'"), 0);
    EXPECT_TRUE(has(refusal(dir + "/sym.img"), "the image is a symbolic link"));

    // Checked, then changed (the application downloading over it): the run
    // checks the image it opens and refuses bytes that were not signed.
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(refusal(s.image), "0 ");
    upfw_header hdr;
    ASSERT_EQ(upfw_read_header(s.image.c_str(), &hdr), 0);
    write_host_file(s.image, flip(read_host_file(s.image), hdr.entry[2].offset + 7));
    auto before = all_flash(*s.board);
    auto r = capture_output([&] { return UPFW_run_update(s.image.c_str()); });
    EXPECT_EQ(r.result, UPFW_NOT_TRUSTED);
    EXPECT_TRUE(has(r.err, "bad signature: the image is not what key")) << r.err;
    EXPECT_TRUE(all_flash(*s.board) == before);
    env_deinit();
}

// Whoever can change a directory on the image's path can put another file
// there after the check: such a path is refused, a directory and a link at
// a time, and a path only root controls is accepted through root's links.
TEST(SignedImage, EveryDirectoryAndLinkOnThePathIsRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the recorder's update does";
    Signed s = signed_image();
    const std::string dir = s.board->dir();
    ASSERT_EQ(shell("mkdir -m 755 '" + dir + "/user' '" + dir + "/safe' && chown 65534 '" + dir + "/user' && cp -p '" +
                    s.image + "' '" + dir + "/user/s.img' && cp -p '" + s.image + "' '" + dir + "/safe/s.img' && ln -s '" +
                    dir + "/safe' '" + dir + "/userlink' && chown -h 65534 '" + dir + "/userlink' && ln -s safe '" + dir +
                    "/safelink'"),
              0);
    struct Case {
        std::string path;
        std::string verdict;
    } cases[] = {
        {dir + "/user/s.img", "the directory " + dir + "/user is not owned by root"},
        {dir + "/userlink/s.img", "the link " + dir + "/userlink is not owned by root"},
        {dir + "/user/../safe/s.img", "the directory " + dir + "/user is not owned by root"},
        {dir + "/safelink/s.img", ""},
        {dir + "/safelink/../safe/./s.img", ""},
        {dir + "/safe/s.img", ""},
    };
    for (const auto &c : cases) {
        const std::string got = refusal(c.path);
        if (c.verdict.empty())
            EXPECT_EQ(got, "0 ") << c.path;
        else
            EXPECT_EQ(got, "-15 Signature of " + c.path + ": " + c.verdict + "\n") << c.path;
    }
    // The program refuses it with the signature's status, before anything.
    auto before = all_flash(*s.board);
    ProgramRun r = run_program(dir, {"-u", dir + "/userlink/s.img"});
    EXPECT_EQ(r.status, 241);
    EXPECT_TRUE(has(r.err, "the link " + dir + "/userlink is not owned by root")) << r.err;
    EXPECT_TRUE(all_flash(*s.board) == before);
}

// The run reads every payload through the descriptor it checked: a file
// renamed over the image's path while the run writes is never read.
TEST(SignedImage, ARenameOverThePathAfterTheCheckChangesNothingWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the recorder's update does";
    Signed s = signed_image();
    const std::string forged = s.board->dir() + "/forged.img";
    upfw_header hdr;
    ASSERT_EQ(upfw_read_header(s.image.c_str(), &hdr), 0);
    write_host_file(forged, flip(read_host_file(s.image), hdr.entry[2].offset + 7));
    const std::string checked_fs = read_host_file(s.image).substr(hdr.entry[2].offset, hdr.entry[2].size);
    bool renamed = false;
    // At the first erase of a NAND partition (the kernel's copy).
    s.board->os().on_erase([&](int device, uint32_t) {
        if (!renamed && device >= 2) renamed = ::rename(forged.c_str(), s.image.c_str()) == 0;
    });
    ASSERT_EQ(env_init(), 0);
    auto r = capture_output([&] { return UPFW_run_update(s.image.c_str()); });
    s.board->os().on_erase(nullptr);
    EXPECT_TRUE(renamed);
    EXPECT_EQ(r.result, 0) << r.err;
    auto fs2 = s.board->flash(6);
    EXPECT_TRUE(holds_payload(fs2, std::vector<uint8_t>(checked_fs.begin(), checked_fs.end())));
    EXPECT_TRUE(has(s.board->boot_env().get("bootargs"), "ubi.mtd=fs2"));
    env_deinit();
}

namespace {

// What an unpacking or a compatibility check leaves behind.
std::string leftovers(const TestBoard &board) {
    std::string found;
    for (const char *path : {"/dev/shm/update", "/dev/shm/bld.bin", "/dev/shm/ker.bin", "/dev/shm/ubifs.bin",
                             "/mnt/nand/updb.cfg"})
        if (board.exists(path)) found += std::string(path) + " ";
    FILE *ls = popen(("ls -A '" + board.path("/dev/shm") + "'").c_str(), "r");
    char line[256];
    while (ls && fgets(line, sizeof line, ls)) found += std::string("shm:") + line;
    if (ls) pclose(ls);
    return found;
}

}  // namespace

// On a recorder that trusts a key, every door that uses an image's bytes
// refuses an unsigned one before it creates a file, writes the
// compatibility marker or touches the flash; a report only says so.
TEST(SignedImage, EveryDoorRefusesAnUnsignedImageBeforeAnythingIsMade) {
    sim::InitOptions o;
    // An installed 7.x file system: a 9.x image would get the marker.
    o.env_overrides = {{"fs1", sim::record_text("fs1", v(71, 7, 0, 20), 1, 1)}};
    Signed s = signed_image(true, o);
    const std::string u = make_test_image(*s.board, "u", kImage);
    ASSERT_EQ(shell("chmod 700 '" + s.board->dir() + "'"), 0);
    const auto before = all_flash(*s.board);
    ASSERT_EQ(env_init(), 0);
    struct Door {
        const char *what;
        std::function<int()> call;
    } doors[] = {
        {"UPFW_analysis_img, the program", [&] { return UPFW_analysis_img(u.c_str(), 0); }},
        {"UPFW_analysis_img, by position", [&] { return UPFW_analysis_img(u.c_str(), 1); }},
        {"UPFW_version_check", [&] { return UPFW_version_check(u.c_str()); }},
        {"UPFW_run_update", [&] { return UPFW_run_update(u.c_str()); }},
        {"UPFW_install", [&] { return UPFW_install(u.c_str(), 0, nullptr); }},
        {"UPFW_install, compatibility skipped",
         [&] { return UPFW_install(u.c_str(), UPFW_INSTALL_SKIP_COMPATIBILITY, nullptr); }},
        {"UPFW_install, dry run", [&] { return UPFW_install(u.c_str(), UPFW_INSTALL_DRY_RUN, nullptr); }},
    };
    for (const Door &d : doors) {
        SCOPED_TRACE(d.what);
        auto r = capture_output(d.call);
        EXPECT_EQ(r.result, UPFW_NOT_TRUSTED) << r.err;
        EXPECT_EQ(leftovers(*s.board), "");
        EXPECT_TRUE(all_flash(*s.board) == before);
    }
    env_deinit();
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-a", u}, {"-e", u}, {"-e", "-u", u}, {"-u", "--dry-run", u}, {"-a", "-u", u}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ProgramRun r = run_program(s.board->dir(), args);
        EXPECT_EQ(r.status, 241) << r.err;
        EXPECT_EQ(leftovers(*s.board), "");
        EXPECT_TRUE(all_flash(*s.board) == before);
    }
    // The listing is a report: it says so and makes nothing.
    ProgramRun r = run_program(s.board->dir(), {"-l", u});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "signature: none, the image carries no signature\n")) << r.out;
    EXPECT_EQ(leftovers(*s.board), "");
    // The signed image is admitted, and only then gets its marker.
    ASSERT_EQ(env_init(), 0);
    auto c = capture_output([&] { return UPFW_version_check(s.image.c_str()); });
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_TRUE(s.board->exists("/mnt/nand/updb.cfg"));
    env_deinit();
}

// The keys fail closed: only a missing key directory, or one without a
// "*.pub" file, means that no key is trusted; anything else that keeps a
// key from being read refuses every image, the signed one included.
TEST(SignedImage, KeysThatCannotBeReadRefuseEveryImage) {
    Signed s = signed_image();
    const std::string keys = s.board->path("/etc/update/keys.d");
    EXPECT_EQ(refusal(s.image), "0 ");
    struct Case {
        const char *what, *prepare, *undo, *cause;
    } cases[] = {
        {"the directory is a file", "mv D D.saved && touch D", "rm D && mv D.saved D", "cannot list /etc/update/keys.d: Not a directory"},
        {"a FIFO", "mkfifo D/fifo.pub", "rm D/fifo.pub", "fifo.pub cannot be used: it is not a regular file"},
        {"a directory", "mkdir D/dir.pub", "rmdir D/dir.pub", "dir.pub cannot be used: it is not a regular file"},
        {"a link", "ln -s k.pub D/link.pub", "rm D/link.pub", "link.pub cannot be used: it is a symbolic link"},
        {"a damaged key beside the good one", "printf 'untrusted comment: x\\nRWQ\\n' > D/bad.pub", "rm D/bad.pub",
         "bad.pub cannot be used: the key line is not an Ed25519 minisign key"},
    };
    auto with_dir = [&](std::string command) {
        // Searched from past each replacement: the directory's own name may hold a 'D'.
        const std::string quoted = "'" + keys + "'";
        for (size_t at = 0; (at = command.find('D', at)) != std::string::npos; at += quoted.size())
            command.replace(at, 1, quoted);
        return command;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(shell(with_dir(c.prepare)), 0);
        const std::string got = refusal(s.image);
        EXPECT_TRUE(has(got, "-15 Signature of " + s.image + ": ")) << got;
        EXPECT_TRUE(has(got, c.cause)) << got;
        ProgramRun r = run_program(s.board->dir(), {"-u", s.image});
        EXPECT_EQ(r.status, 241) << r.err;
        ASSERT_EQ(shell(with_dir(c.undo)), 0);
    }
    EXPECT_EQ(refusal(s.image), "0 ");
    // Out of descriptors, whether at the directory or at a key file: never
    // "signed by a trusted key" for an image nobody checked.
    const std::string u = make_test_image(*s.board, "u", kImage);
    for (int spare = 0; spare <= 3; ++spare) {
        SCOPED_TRACE(spare);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int lowest = dup(0);
            struct rlimit limit = {rlim_t(lowest + spare), rlim_t(lowest + spare)};
            close(lowest);
            setrlimit(RLIMIT_NOFILE, &limit);
            _exit(UPFW_verify_signature(u.c_str()) == UPFW_NOT_TRUSTED ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Only a regular file is read as an image: a FIFO (which any user can plant
// in /dev/shm) or a directory at the path ends each door with its code for
// an image it cannot use, and nothing ever waits on it.
TEST(Image, AFifoOrADirectoryAtThePathIsRefusedWithoutWaiting) {
    for (bool keys : {false, true}) {
        SCOPED_TRACE(keys ? "a recorder that trusts a key" : "a recorder without keys");
        Signed s = signed_image(keys);
        const std::string fifo = s.board->path("/dev/shm/fifo.bin"), dir = s.board->path("/dev/shm/dir.bin");
        ASSERT_EQ(shell("mkfifo '" + fifo + "' && mkdir '" + dir + "'"), 0);
        const int use = keys ? 241 : 242;
        for (const std::string &path : {fifo, dir}) {
            SCOPED_TRACE(path);
            struct Case {
                std::vector<std::string> args;
                int status;
            } cases[] = {{{"-u", path}, use}, {{"-a", path}, use}, {{"-l", path}, 255}, {{"-u", "--dry-run", path}, use}};
            for (const Case &c : cases) {
                ProgramRun r = run_program(s.board->dir(), c.args);
                EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
                EXPECT_TRUE(has(r.err, "not a regular file")) << c.args[0] << ": " << r.err;
            }
            ASSERT_EQ(env_init(), 0);
            EXPECT_NE(capture_output([&] { return UPFW_analysis_img(path.c_str(), 0); }).result, 0);
            EXPECT_NE(capture_output([&] { return UPFW_version_check(path.c_str()); }).result, 0);
            upfw_install_result result{};
            result.size = sizeof result;
            auto r = capture_output([&] { return UPFW_install(path.c_str(), 0, &result); });
            EXPECT_EQ(r.result, keys ? UPFW_NOT_TRUSTED : UPFW_MISMATCH);
            EXPECT_TRUE(has(result.cause, "is not a regular file")) << result.cause;
            env_deinit();
        }
    }
}

// The unpacking compares each payload with its CRC-32 before it names the
// file: a payload that does not match leaves nothing behind.
TEST(Unpacking, APayloadThatDoesNotMatchItsCrcLeavesNothing) {
    TestBoard board;
    const std::string image = make_test_image(board, "c", kImage);
    upfw_header hdr;
    ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
    write_host_file(image, flip(read_host_file(image), hdr.entry[3].offset + 11));
    ProgramRun r = run_program(board.dir(), {"-e", image});
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_TRUE(has(r.err, "Analysis " + image + " faild!\n")) << r.err;
    EXPECT_EQ(board.read_file("/mnt/nand/upfw.log"), "-2\nAnalysis " + image + " faild!\n");
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(capture_output([&] { return UPFW_analysis_img(image.c_str(), 1); }).result, -2);
    env_deinit();
    board.write_file("/mnt/nand/upfw.log", "");
    EXPECT_EQ(leftovers(board), "");
}

// A release floor that only rises: a signed release installed, started and
// confirmed cannot be undone by an older release signed by the same key,
// through any door; the copies written before it cannot be switched back to.
TEST(ReleaseFloor, AConfirmedReleaseCannotBeUndoneByAnOlderSignedImage) {
    Signed s = signed_image();
    ASSERT_EQ(shell("chmod 700 '" + s.board->dir() + "'"), 0);
    const std::string key = s.board->dir() + "/k.key";
    auto release = [&](const std::string &name, unsigned security_version) {
        const std::string image = make_test_image(*s.board, name, kImage);
        std::string bytes = read_host_file(image);
        bytes[upfw::kSecurityVersionOffset] = char(security_version);
        write_host_file(image, bytes);
        sign(image, key, "release " + name);
        return image;
    };
    const std::string newer = release("newer", 5), older = release("older", 3);
    ProgramRun r = run_program(s.board->dir(), {"-l", newer});
    EXPECT_TRUE(has(r.out, "security version: 5\n")) << r.out;
    r = run_program(s.board->dir(), {"-u", newer});
    ASSERT_EQ(r.status, 0) << r.err;
    // Not yet started: nothing to confirm, and the floor stays.
    r = run_program(s.board->dir(), {"--confirm"});
    EXPECT_EQ(r.status, 255) << r.err;
    std::string error;
    ASSERT_TRUE(sim::boot_board(s.board->dir(), &error)) << error;
    r = run_program(s.board->dir(), {"--confirm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.board->boot_env().get("sec_floor"), "5");

    const auto before = all_flash(*s.board);
    const std::string cause = "security version 3 is below this recorder's floor 5";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-u", older}, {"-e", "-u", older}, {"-a", older}, {"-e", older}, {"-u", "--dry-run", older}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        r = run_program(s.board->dir(), args);
        EXPECT_EQ(r.status, 242) << r.err;
        EXPECT_TRUE(has(r.err, cause)) << r.err;
        EXPECT_FALSE(s.board->exists("/dev/shm/update"));
        EXPECT_TRUE(all_flash(*s.board) == before);
    }
    r = run_program(s.board->dir(), {"-u", "--json", older});
    EXPECT_TRUE(has(r.out, "\"cause\":\"" + cause + "\"")) << r.out;
    ASSERT_EQ(env_init(), 0);
    upfw_install_result result{};
    result.size = sizeof result;
    auto c = capture_output([&] { return UPFW_install(older.c_str(), UPFW_INSTALL_SKIP_COMPATIBILITY, &result); });
    EXPECT_EQ(c.result, UPFW_MISMATCH);
    EXPECT_STREQ(result.cause, cause.c_str());
    EXPECT_EQ(capture_output([&] { return UPFW_analysis_img(older.c_str(), 1); }).result, UPFW_MISMATCH);
    env_deinit();
    EXPECT_TRUE(all_flash(*s.board) == before);
    // The copies of the release before it are recorded below the floor.
    r = run_program(s.board->dir(), {"-S", "0"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(has(r.err + r.out, "below this recorder's floor 5")) << r.err << r.out;
    EXPECT_TRUE(has(s.board->boot_env().get("bootargs"), "ubi.mtd=fs2"));
    // The same release again, or a newer one, still installs.
    r = run_program(s.board->dir(), {"-u", newer});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The listing of a run that also unpacks or installs reports the
// admission's own check: it neither checks again nor drops what the
// admission's pass took for the unpacking and the writers.
TEST(SignedImage, AListingBesideAnUnpackingOrAnInstallationUsesTheAdmissionsCheck) {
    Signed s = signed_image();
    ProgramRun r = run_program(s.board->dir(), {"-l", "--json", "-e", s.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"state\":\"good\"")) << r.out;
    EXPECT_TRUE(s.board->exists("/dev/shm/update"));
    r = run_program(s.board->dir(), {"-l", "--json", "-u", s.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(s.board->boot_env().get("bootargs"), "ubi.mtd=fs2"));
}
