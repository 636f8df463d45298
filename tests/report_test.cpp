// The reporter: the recorder's application takes the library's lines
// through upfw_set_reporter, each with its stream, and the process's own
// standard output and standard error see none of them meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "engine/engine.h"
#include "env/env.h"
#include "report/report.h"
#include "report/reporter.h"
#include "tests/image_helpers.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

struct Piece {
    upfw_report_stream stream;
    std::string text;
};

// What a reporter of the application's own received, piece by piece.
struct Received {
    std::vector<Piece> pieces;

    std::string of(upfw_report_stream stream) const {
        std::string all;
        for (const Piece &p : pieces)
            if (p.stream == stream) all += p.text;
        return all;
    }
};

void collect(upfw_report_stream stream, const char *text, void *context) {
    static_cast<Received *>(context)->pieces.push_back({stream, text});
}

// Installs `collect` for the scope; the default comes back after it.
class ReporterInstalled {
public:
    explicit ReporterInstalled(Received *into) { upfw_set_reporter(collect, into); }
    ~ReporterInstalled() { upfw_set_reporter(nullptr, nullptr); }
    ReporterInstalled(const ReporterInstalled &) = delete;
    ReporterInstalled &operator=(const ReporterInstalled &) = delete;
};

std::string with_dir_named(std::string text, const std::string &dir) {
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) text.replace(at, dir.size(), "DIR");
    return text;
}

void damage_payload(const std::string &image, int slot) {
    upfw_header header;
    ASSERT_EQ(upfw_read_header(image.c_str(), &header), 0);
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(header.entry[slot].offset + 100);
    file.put('\x5a');
}

}  // namespace

// Each call runs twice on a fresh board of its own: once with the default
// reporter, once with the application's. The application receives exactly
// what the program prints, each line with its stream, and nothing reaches
// the process's streams meanwhile (neither the library's lines nor the MTD
// listing the shell gives).
TEST(Reporter, TheApplicationReceivesTheLibrarysLinesWithTheirStreams) {
    struct Case {
        const char *what;
        std::function<int(TestBoard &)> call;
        bool prints_out, prints_err;
        const char *fault = "";  // a board.conf fault, KEY=VALUE
    } cases[] = {
        {"a setting refused", [](TestBoard &) { return set_switch_filesys(3); }, false, true},
        {"a setting in the wrong form", [](TestBoard &) { return set_ptb_uboot_version("1.2"); }, true, false},
        {"a setting that cannot be saved", [](TestBoard &) { return set_ptb_sn("A12345"); }, false, true,
         "IO_ERROR=mtd1:write"},
        {"the report of what is installed", [](TestBoard &) { return display_info(); }, true, false},
        {"an installation",
         [](TestBoard &board) {
             const std::string image =
                 make_test_image(board, "good", {{1, {300000, v(71, 9, 0, 20)}}, {2, {400000, v(71, 9, 0, 20)}}});
             return UPFW_run_update(image.c_str());
         },
         true, false},
        {"an installation of a damaged image",
         [](TestBoard &board) {
             const std::string image =
                 make_test_image(board, "bad", {{1, {300000, v(71, 9, 0, 20)}}, {2, {400000, v(71, 9, 0, 20)}}});
             damage_payload(image, 2);
             return UPFW_run_update(image.c_str());
         },
         true, true},
    };
    auto fresh_board = [](const Case &c) {
        auto board = std::make_unique<TestBoard>();
        const std::string fault = c.fault;
        if (!fault.empty()) board->set_conf(fault.substr(0, fault.find('=')), fault.substr(fault.find('=') + 1));
        EXPECT_EQ(env_init(), 0);
        return board;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Captured printed;
        {
            auto owned = fresh_board(c);
            TestBoard &board = *owned;
            printed = capture_output([&] { return c.call(board); });
            env_deinit();
            printed.out = with_dir_named(printed.out, board.dir());
            printed.err = with_dir_named(printed.err, board.dir());
        }
        EXPECT_EQ(!printed.out.empty(), c.prints_out) << printed.out;
        EXPECT_EQ(!printed.err.empty(), c.prints_err) << printed.err;

        auto owned = fresh_board(c);
        TestBoard &board = *owned;
        Received received;
        Captured leaked;
        {
            ReporterInstalled installed(&received);
            leaked = capture_output([&] { return c.call(board); });
        }
        env_deinit();
        EXPECT_EQ(leaked.result, printed.result);
        EXPECT_EQ(leaked.out, "");
        EXPECT_EQ(leaked.err, "");
        EXPECT_EQ(with_dir_named(received.of(UPFW_REPORT_OUT), board.dir()), printed.out);
        EXPECT_EQ(with_dir_named(received.of(UPFW_REPORT_ERR), board.dir()), printed.err);
    }
}

TEST(Reporter, NullRestoresTheProcesssStreams) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    Received received;
    upfw_set_reporter(collect, &received);
    CaptureStderr();
    EXPECT_EQ(set_switch_filesys(3), -1);
    upfw_set_reporter(nullptr, &received);
    EXPECT_EQ(set_switch_filesys(3), -1);
    EXPECT_EQ(GetCapturedStderr(), "Unknown fs index, please choose 1 or 2\n");
    ASSERT_EQ(received.pieces.size(), 1u);
    EXPECT_EQ(received.pieces[0].stream, UPFW_REPORT_ERR);
    EXPECT_EQ(received.pieces[0].text, "Unknown fs index, please choose 1 or 2\n");
    env_deinit();
}

// Long texts are handed over in one piece, not cut at a buffer's edge: an
// environment variable as the report prints it, and formatted lines around
// the length where formatting needs a buffer of its own.
TEST(Reporter, TextOfAnyLengthArrivesWhole) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const std::string value(3000, 'v');
    ASSERT_EQ(hs_setenv("long", value.c_str()), 0);
    Received received;
    {
        ReporterInstalled installed(&received);
        EXPECT_EQ(hs_printenv(), 0);
        for (size_t length : {510u, 511u, 512u, 513u, 70000u}) {
            const std::string text(length - 1, 'x');
            report::err("%s\n", text.c_str());
            report::text(UPFW_REPORT_OUT, text.c_str());
        }
    }
    env_deinit();
    size_t whole_variable = 0;
    for (const Piece &p : received.pieces) whole_variable += p.text == "long=" + value + "\n";
    EXPECT_EQ(whole_variable, 1u);
    std::vector<std::string> wanted;
    for (size_t length : {510u, 511u, 512u, 513u, 70000u}) {
        wanted.push_back(std::string(length - 1, 'x') + "\n");
        wanted.push_back(std::string(length - 1, 'x'));
    }
    ASSERT_GE(received.pieces.size(), wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Piece &p = received.pieces[received.pieces.size() - wanted.size() + i];
        EXPECT_EQ(p.stream, i % 2 ? UPFW_REPORT_OUT : UPFW_REPORT_ERR);
        EXPECT_EQ(p.text.size(), wanted[i].size());
        EXPECT_TRUE(p.text == wanted[i]);
    }
}

// A caller reports a failure and then hands its errno on: reporting never
// changes errno, whichever reporter prints, also one that changes it.
TEST(Reporter, ReportingKeepsErrno) {
    Received received;
    auto clobbering = [](upfw_report_stream stream, const char *text, void *context) {
        collect(stream, text, context);
        errno = ENOSPC;
    };
    const std::function<void()> reports[] = {
        [] { report::out("a line\n"); },
        [] { report::err("a line %d\n", 2); },
        [] { report::text(UPFW_REPORT_ERR, "a text\n"); },
        [] { report::errno_line("write upfw.log"); },
        [] { report::errno_line(""); },
        [] { report::flush(); },
    };
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "the application's reporter" : "the default reporter");
        if (own) upfw_set_reporter(clobbering, &received);
        CaptureStdout();
        CaptureStderr();
        for (const auto &report : reports) {
            errno = EIO;
            report();
            EXPECT_EQ(errno, EIO);
        }
        const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        upfw_set_reporter(nullptr, nullptr);
        const std::string want_out = "a line\n";
        const std::string want_err = "a line 2\na text\nwrite upfw.log: Input/output error\nInput/output error\n";
        EXPECT_EQ(own ? received.of(UPFW_REPORT_OUT) : out, want_out);
        EXPECT_EQ(own ? received.of(UPFW_REPORT_ERR) : err, want_err);
    }
}

// A reporter installed in the middle of a run comes after what the default
// had printed: the part of a line still in standard output's buffer is
// written out before the new reporter hears anything.
TEST(Reporter, AReporterInstalledMidRunComesAfterWhatWasPrinted) {
    struct Seen {
        Received received;
        off_t printed_before = -1;
    } seen;
    auto note = [](upfw_report_stream stream, const char *text, void *context) {
        Seen *s = static_cast<Seen *>(context);
        struct stat st;
        if (s->printed_before < 0 && fstat(STDOUT_FILENO, &st) == 0) s->printed_before = st.st_size;
        collect(stream, text, &s->received);
    };
    CaptureStdout();
    report::out("Begin update %s ", "/dev/shm/updateFM.bin");
    upfw_set_reporter(note, &seen);
    report::out("Get old ptb information!\n");
    upfw_set_reporter(nullptr, nullptr);
    report::out("after\n");
    EXPECT_EQ(GetCapturedStdout(), "Begin update /dev/shm/updateFM.bin after\n");
    EXPECT_EQ(seen.printed_before, off_t(strlen("Begin update /dev/shm/updateFM.bin ")));
    EXPECT_EQ(seen.received.of(UPFW_REPORT_OUT), "Get old ptb information!\n");
}
