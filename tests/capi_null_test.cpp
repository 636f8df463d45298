// The C API never ends its caller, not even for a null pointer: every
// exported function with a pointer parameter is called with NULL in each of
// them, each call in a child process of its own (a crash there is a
// failure, not the end of the test run), on a simulated recorder with its
// environment loaded. What it gives back follows its type: an int result
// -1, a pointer result NULL, a void function nothing; the CRC functions the
// CRC they were given.
//
// The functions are read from the installed headers themselves (the list of
// headers from CMakeLists.txt's install), so a function added to the C API
// with a pointer parameter fails this test until its case is in the table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "boot/boot.h"
#include "checksum/checksum.h"
#include "engine/engine.h"
#include "env/env.h"
#include "flash/flash.h"
#include "lock/lock.h"
#include "progress/progress.h"
#include "ptb/ptb.h"
#include "report/report.h"
#include "tests/test_board.h"
#include "trust/trust.h"
#include "upfw/upfw.h"

namespace {

// What a call with NULL must give back.
enum class Expect {
    MinusOne,   // an int result
    Null,       // a pointer result
    Nothing,    // a void function: returns, changes nothing it was given
    GivenCrc,   // the CRC functions: the CRC passed in
    Meaningful  // NULL is a value this parameter has always had a meaning for
};

const unsigned kCrc = 0x1234abcdu;
// A path that names nothing on the recorder.
const char kNoImage[] = "/dev/shm/no-such-image.bin";

struct NullCase {
    const char *function;
    int parameter;  // which parameter (0 = the first) is NULL
    Expect expect;
    // Makes the call; its result as a number (a pointer's address, 0 for void).
    std::function<long long()> call;
};

long long ptr(const void *p) { return (long long)(intptr_t)p; }

const std::vector<NullCase> &cases() {
    static const std::vector<NullCase> table = {
        // checksum.h
        {"crc32", 1, Expect::GivenCrc, [] { return (long long)crc32(kCrc, nullptr, 16); }},
        {"crc32_no_comp", 1, Expect::GivenCrc, [] { return (long long)crc32_no_comp(kCrc, nullptr, 16); }},
        {"crc32_wd", 1, Expect::GivenCrc, [] { return (long long)crc32_wd(kCrc, nullptr, 16, 4096); }},
        {"MD5Init", 0, Expect::Nothing, [] { MD5Init(nullptr); return 0LL; }},
        {"MD5Update", 0, Expect::Nothing, [] { MD5Update(nullptr, (const unsigned char *)"abc", 3); return 0LL; }},
        {"MD5Update", 1, Expect::Nothing,
         [] {
             MD5Context ctx;
             MD5Init(&ctx);
             MD5Update(&ctx, nullptr, 64);
             return 0LL;
         }},
        {"MD5Final", 0, Expect::Nothing,
         [] {
             MD5Context ctx;
             MD5Init(&ctx);
             MD5Final(nullptr, &ctx);
             return 0LL;
         }},
        {"MD5Final", 1, Expect::Nothing,
         [] {
             unsigned char digest[16] = {};
             MD5Final(digest, nullptr);
             return 0LL;
         }},
        {"md5", 0, Expect::Nothing,
         [] {
             unsigned char digest[16] = {};
             md5(nullptr, 64, digest);
             return 0LL;
         }},
        {"md5", 2, Expect::Nothing, [] { md5((const unsigned char *)"abc", 3, nullptr); return 0LL; }},
        // env.h
        {"hs_getenv", 0, Expect::Null, [] { return ptr(hs_getenv(nullptr)); }},
        {"hs_setenv", 0, Expect::MinusOne, [] { return (long long)hs_setenv(nullptr, "1"); }},
        {"hs_setenv", 1, Expect::MinusOne, [] { return (long long)hs_setenv("bootdelay", nullptr); }},
        {"fw_getenv", 0, Expect::Null, [] { return ptr(fw_getenv(nullptr)); }},
        {"fw_printenv", 1, Expect::MinusOne, [] { return (long long)fw_printenv(2, nullptr); }},
        {"fw_setenv", 1, Expect::MinusOne, [] { return (long long)fw_setenv(3, nullptr); }},
        {"bv_getenv", 0, Expect::Null, [] { return ptr(bv_getenv(nullptr)); }},
        {"bv_setenv", 0, Expect::MinusOne, [] { return (long long)bv_setenv(nullptr, "1"); }},
        {"bv_setenv", 1, Expect::MinusOne, [] { return (long long)bv_setenv("bootdelay", nullptr); }},
        // ptb.h
        {"get_env_mtd_table", 0, Expect::MinusOne, [] { return (long long)get_env_mtd_table(nullptr); }},
        {"set_env_partition", 0, Expect::MinusOne, [] { return (long long)set_env_partition(nullptr); }},
        {"set_env_mtd_table", 0, Expect::MinusOne, [] { return (long long)set_env_mtd_table(nullptr); }},
        {"set_env_cmdline", 0, Expect::MinusOne, [] { return (long long)set_env_cmdline(nullptr); }},
        {"get_part_name", 1, Expect::MinusOne, [] { return (long long)get_part_name(3, nullptr); }},
        // upfw.h
        {"upfw_read_header", 0, Expect::MinusOne,
         [] {
             upfw_header hdr;
             return (long long)upfw_read_header(nullptr, &hdr);
         }},
        {"upfw_read_header", 1, Expect::MinusOne, [] { return (long long)upfw_read_header(kNoImage, nullptr); }},
        {"UPFW_list_intfo", 0, Expect::MinusOne, [] { return (long long)UPFW_list_intfo(nullptr); }},
        {"UPFW_verify", 0, Expect::MinusOne, [] { return (long long)UPFW_verify(nullptr, nullptr); }},
        // Never read: callers have always passed NULL.
        {"UPFW_verify", 1, Expect::Meaningful, [] { return (long long)UPFW_verify(kNoImage, nullptr); }},
        {"UPFW_analysis_img", 0, Expect::MinusOne, [] { return (long long)UPFW_analysis_img(nullptr, 0); }},
        // flash.h
        {"nand_flash_write_file", 0, Expect::MinusOne,
         [] {
             write_job job = {};
             return (long long)nand_flash_write_file(nullptr, &job);
         }},
        {"nand_flash_write_file", 1, Expect::MinusOne, [] { return (long long)nand_flash_write_file(kNoImage, nullptr); }},
        {"spi_flash_write_file", 0, Expect::MinusOne,
         [] {
             write_job job = {};
             return (long long)spi_flash_write_file(nullptr, &job);
         }},
        {"spi_flash_write_file", 1, Expect::MinusOne, [] { return (long long)spi_flash_write_file(kNoImage, nullptr); }},
        // engine.h
        {"UPFW_version_check", 0, Expect::MinusOne, [] { return (long long)UPFW_version_check(nullptr); }},
        {"UPFW_run_update", 0, Expect::MinusOne, [] { return (long long)UPFW_run_update(nullptr); }},
        {"UPFW_log", 1, Expect::MinusOne, [] { return (long long)UPFW_log(0, nullptr); }},
        {"UPFW_install", 0, Expect::MinusOne,
         [] {
             upfw_install_result result = {};
             result.size = sizeof result;
             return (long long)UPFW_install(nullptr, 0, &result);
         }},
        // A caller that wants no account of the run passes no result.
        {"UPFW_install", 2, Expect::Meaningful, [] { return (long long)UPFW_install(kNoImage, 0, nullptr); }},
        {"i2c_read", 3, Expect::MinusOne, [] { return (long long)i2c_read(0x50, 0, 4, nullptr); }},
        {"get_mtd_info", 0, Expect::MinusOne, [] { return (long long)get_mtd_info(nullptr); }},
        {"patch_bootargs_mem_1224m", 0, Expect::MinusOne, [] { return (long long)patch_bootargs_mem_1224m(nullptr); }},
        {"patch_bootargs_mem_2048m", 0, Expect::MinusOne, [] { return (long long)patch_bootargs_mem_2048m(nullptr); }},
        // boot.h
        {"set_ptb_cmdline", 0, Expect::MinusOne, [] { return (long long)set_ptb_cmdline(nullptr); }},
        {"set_ptb_sn", 0, Expect::MinusOne, [] { return (long long)set_ptb_sn(nullptr); }},
        {"set_ptb_pri_file", 0, Expect::MinusOne, [] { return (long long)set_ptb_pri_file(nullptr); }},
        {"set_ptb_tftpd_ip", 0, Expect::MinusOne, [] { return (long long)set_ptb_tftpd_ip(nullptr); }},
        {"set_ptb_eth_mac", 1, Expect::MinusOne, [] { return (long long)set_ptb_eth_mac(0, nullptr); }},
        {"set_ptb_eth_ip", 1, Expect::MinusOne, [] { return (long long)set_ptb_eth_ip(0, nullptr); }},
        {"set_ptb_eth_netmask", 1, Expect::MinusOne, [] { return (long long)set_ptb_eth_netmask(0, nullptr); }},
        {"set_ptb_eth_gateway", 1, Expect::MinusOne, [] { return (long long)set_ptb_eth_gateway(0, nullptr); }},
        {"set_ptb_wifi_mac", 1, Expect::MinusOne, [] { return (long long)set_ptb_wifi_mac(0, nullptr); }},
        {"set_ptb_wifi_ip", 1, Expect::MinusOne, [] { return (long long)set_ptb_wifi_ip(0, nullptr); }},
        {"set_ptb_wifi_netmask", 1, Expect::MinusOne, [] { return (long long)set_ptb_wifi_netmask(0, nullptr); }},
        {"set_ptb_wifi_gateway", 1, Expect::MinusOne, [] { return (long long)set_ptb_wifi_gateway(0, nullptr); }},
        {"set_ptb_uboot_version", 0, Expect::MinusOne, [] { return (long long)set_ptb_uboot_version(nullptr); }},
        // board.h
        {"dm2016_eeprom_read", 3, Expect::MinusOne,
         [] {
             const int fd = dm2016_open();
             return (long long)dm2016_eeprom_read(fd, 0, 4, nullptr);
         }},
        {"dm2016_eeprom_write", 3, Expect::MinusOne,
         [] {
             const int fd = dm2016_open();
             return (long long)dm2016_eeprom_write(fd, 0, 4, nullptr);
         }},
        {"bv_dm2016_eeprom_read", 3, Expect::MinusOne,
         [] {
             const int fd = bv_dm2016_open();
             return (long long)bv_dm2016_eeprom_read(fd, 0, 4, nullptr);
         }},
        {"bvchip_write", 0, Expect::MinusOne, [] { return (long long)bvchip_write(nullptr); }},
        {"bvchip_read", 0, Expect::MinusOne, [] { return (long long)bvchip_read(nullptr); }},
        // progress.h, report.h: NULL takes the callback away (the default
        // reporter back); the context is the caller's own and never read.
        {"upfw_set_progress", 0, Expect::Meaningful, [] { upfw_set_progress(nullptr, nullptr); return 0LL; }},
        {"upfw_set_progress", 1, Expect::Meaningful,
         [] {
             upfw_set_progress([](const upfw_progress *, void *) {}, nullptr);
             return 0LL;
         }},
        {"upfw_set_reporter", 0, Expect::Meaningful, [] { upfw_set_reporter(nullptr, nullptr); return 0LL; }},
        {"upfw_set_reporter", 1, Expect::Meaningful,
         [] {
             upfw_set_reporter([](upfw_report_stream, const char *, void *) {}, nullptr);
             return 0LL;
         }},
        // trust.h
        {"UPFW_verify_signature", 0, Expect::MinusOne, [] { return (long long)UPFW_verify_signature(nullptr); }},
    };
    return table;
}

// ---- The installed headers, read as a C compiler reads declarations ----

std::string source_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/"));
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The headers CMakeLists.txt installs: the words of its foreach(header ...).
std::vector<std::string> installed_headers() {
    const std::string cmake = read_text(source_dir() + "/CMakeLists.txt");
    const size_t start = cmake.find("foreach(header ");
    if (start == std::string::npos) return {};
    const size_t end = cmake.find(')', start);
    std::istringstream words(cmake.substr(start + 15, end - start - 15));
    std::vector<std::string> headers;
    for (std::string w; words >> w;) headers.push_back(w);
    return headers;
}

struct Declared {
    std::string result;             // the return type
    std::vector<int> pointers;      // the parameters that take a pointer
};

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\n");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\n") - a + 1);
}

// The header's text as C sees it: no comments, no preprocessor lines, no
// C++-only blocks (#ifdef __cplusplus ... #endif), no structure bodies.
std::string declarations_of(const std::string &text) {
    std::string plain;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i);
            if (i == std::string::npos) break;
            i += 2;
        } else {
            plain += text[i++];
        }
    }
    std::istringstream lines(plain);
    std::string kept;
    int cplusplus_depth = 0;  // inside #ifdef __cplusplus (counting nested #if)
    bool continued = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string t = trim(line);
        const bool directive = continued || (!t.empty() && t[0] == '#');
        continued = directive && !t.empty() && t.back() == '\\';
        if (directive) {
            if (cplusplus_depth > 0 && t.compare(0, 3, "#if") == 0) ++cplusplus_depth;
            else if (cplusplus_depth > 0 && t.compare(0, 6, "#endif") == 0) --cplusplus_depth;
            else if (cplusplus_depth == 0 && t.find("__cplusplus") != std::string::npos &&
                     t.compare(0, 3, "#if") == 0)
                cplusplus_depth = 1;
            continue;
        }
        if (cplusplus_depth == 0) kept += line + "\n";
    }
    std::string flat;
    int depth = 0;
    for (char c : kept) {
        if (c == '{') ++depth;
        else if (c == '}') --depth;
        else if (depth == 0) flat += c;
    }
    return flat;
}

// Every function the headers declare, with the parameters that take a
// pointer (a '*', an array, or a typedef'd function pointer).
std::map<std::string, Declared> declared_functions(std::string *problem) {
    std::map<std::string, Declared> out;
    const std::vector<std::string> headers = installed_headers();
    if (headers.empty()) *problem = "no installed headers found in CMakeLists.txt";
    std::string all;
    for (const std::string &h : headers) {
        const std::string text = read_text(source_dir() + "/" + h);
        if (text.empty()) *problem += "cannot read " + h + "; ";
        all += declarations_of(text) + ";";
    }
    std::set<std::string> function_pointer_types;
    const std::regex fn_typedef(R"(typedef[^;]*\(\s*\*\s*(\w+)\s*\)\s*\()");
    for (std::sregex_iterator it(all.begin(), all.end(), fn_typedef), end; it != end; ++it)
        function_pointer_types.insert((*it)[1]);
    const std::regex function(R"(^([\s\S]*?)\b(\w+)\s*\(([\s\S]*)\)$)");
    std::istringstream chunks(all);
    for (std::string chunk; std::getline(chunks, chunk, ';');) {
        chunk = trim(chunk);
        std::smatch m;
        if (chunk.empty() || chunk.compare(0, 7, "typedef") == 0 || !std::regex_match(chunk, m, function)) continue;
        Declared d;
        d.result = trim(m[1]);
        std::istringstream params(m[3].str());
        int index = 0;
        for (std::string p; std::getline(params, p, ','); ++index) {
            p = trim(p);
            std::smatch word;
            const bool typed_pointer = std::regex_search(p, word, std::regex(R"(^(?:const\s+)?(\w+))")) &&
                                       function_pointer_types.count(word[1]);
            if (p.find('*') != std::string::npos || p.find('[') != std::string::npos || typed_pointer)
                d.pointers.push_back(index);
        }
        if (!d.pointers.empty()) out[m[2]] = d;
    }
    return out;
}

// What the declared result type asks of a call with NULL.
bool expectation_fits(const std::string &result, Expect e) {
    if (e == Expect::Meaningful) return true;
    if (result.find('*') != std::string::npos) return e == Expect::Null;
    if (result == "void") return e == Expect::Nothing;
    if (result == "int") return e == Expect::MinusOne;
    if (result == "unsigned int") return e == Expect::GivenCrc;
    return false;
}

// ---- The calls ----

// Runs the case in a child; "" when it returned what its type asks, else
// what happened.
std::string run_in_child(const NullCase &c) {
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        // What the library prints is not the test's output.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        alarm(60);
        const long long r = c.call();
        bool ok = true;
        switch (c.expect) {
        case Expect::MinusOne: ok = r == -1; break;
        case Expect::Null: ok = r == 0; break;
        case Expect::GivenCrc: ok = r == (long long)kCrc; break;
        case Expect::Nothing:
        case Expect::Meaningful: break;
        }
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
    if (WIFSIGNALED(status)) return std::string("ended by signal ") + strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) == 3) return "returned the wrong value for a NULL pointer";
    if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "";
}

TEST(CApiNull, EveryDeclaredPointerParameterHasItsCase) {
    std::string problem;
    const auto declared = declared_functions(&problem);
    ASSERT_EQ(problem, "");
    // The reader must find what is plainly there.
    ASSERT_TRUE(declared.count("crc32") && declared.count("fw_setenv") && declared.count("upfw_set_reporter"));
    std::set<std::pair<std::string, int>> in_table;
    for (const NullCase &c : cases()) {
        in_table.insert({c.function, c.parameter});
        const auto d = declared.find(c.function);
        if (d == declared.end()) {
            ADD_FAILURE() << c.function << " is in the table but declares no pointer parameter in the headers";
            continue;
        }
        EXPECT_NE(std::find(d->second.pointers.begin(), d->second.pointers.end(), c.parameter), d->second.pointers.end())
            << c.function << ": parameter " << c.parameter << " is no pointer";
        EXPECT_TRUE(expectation_fits(d->second.result, c.expect))
            << c.function << " returns " << d->second.result << ": the case expects otherwise";
    }
    for (const auto &d : declared)
        for (int p : d.second.pointers)
            EXPECT_TRUE(in_table.count({d.first, p}))
                << d.first << " (declared in an installed header) takes a pointer as parameter " << p
                << " and has no case in the table";
}

TEST(CApiNull, EveryCallWithNullReturnsWhatItsTypeSays) {
    TestBoard board;
    // The environment loaded, as in the recorder's application: the calls
    // reach past the load.
    ASSERT_EQ(env_init(), 0);
    for (const NullCase &c : cases()) {
        SCOPED_TRACE(std::string(c.function) + ", parameter " + std::to_string(c.parameter));
        EXPECT_EQ(run_in_child(c), "");
    }
    env_deinit();
}

// The CRC functions keep their zlib-like use: no bytes give the CRC back.
TEST(CApiNull, NoBytesLeaveTheCrcAsItWas) {
    EXPECT_EQ(crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32(kCrc, nullptr, 0), kCrc);
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc32(crc32(0, abc, 3), nullptr, 0), crc32(0, abc, 3));
    EXPECT_EQ(crc32_no_comp(kCrc, nullptr, 5), kCrc);
    // An MD5 of no bytes is the empty message's.
    unsigned char empty[16], none[16];
    md5(abc, 0, empty);
    md5(nullptr, 0, none);
    EXPECT_EQ(memcmp(empty, none, 16), 0);
}

}  // namespace
