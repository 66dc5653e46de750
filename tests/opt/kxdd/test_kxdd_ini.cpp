// "kxdd.ini" beside the executable sets the logger: level, line prefixes
// and outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "kxdd_e2e.h"
#include "support/proc.h"

namespace {

using kxdd_e2e::contains;

using kxdd_e2e::kxdd_copy;

// The line of standard error that holds what, as written (colours included).
std::string line_with(const std::string& err, const std::string& what) {
    size_t at = err.find(what);
    if (at == std::string::npos) return "";
    size_t start = err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return err.substr(start, err.find('\n', at) - start);
}

const std::string k_bad_arg = "error: invalid arg [bogus] in [conv]";

TEST(KxddIni, LevelAndLinePrefixComeFromTheLogSection) {
    kxdd_copy k;
    // Without the file: level info, "time|tid|func" with colours.
    proc_result plain = k.run({"conv=bogus"});
    std::string line = strip_ansi(line_with(plain.err, k_bad_arg));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d \[\d+\] \w+\(\): error: invalid arg.*)"))) << line;
    write_file(k.dir.file("in.bin"), "small");
    const std::vector<std::string> copy = {"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("out.bin")};
    proc_result plain_copy = k.run(copy);
    EXPECT_EQ(plain_copy.status, 0) << plain_copy.err;
    // The copy ran and printed its summary; the banner stayed out at level info.
    EXPECT_EQ(read_file(k.dir.file("out.bin")), "small");
    EXPECT_TRUE(contains(strip_ansi(plain_copy.err), "0+1 records in\n0+1 records out\n5 bytes (5) copied"))
        << plain_copy.err;
    EXPECT_FALSE(contains(plain_copy.err, "cmdline=[")) << plain_copy.err;

    k.ini("; the logger\n[log]\nlevel=dbg\nflags=time_ms|tid_name|no_colour\n");
    proc_result r = k.run({"conv=bogus"});
    line = line_with(r.err, k_bad_arg);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[main\S*\] error: invalid arg.*)")))
        << line;
    EXPECT_FALSE(contains(line, "\033")) << line;
    // Debug lines now appear: the banner's command line.
    proc_result r_copy = k.run(copy);
    EXPECT_EQ(r_copy.status, 0) << r_copy.err;
    EXPECT_TRUE(contains(r_copy.err, "cmdline=[")) << r_copy.err;
    EXPECT_FALSE(contains(line_with(r_copy.err, "cmdline=["), "\033")) << r_copy.err;
}

TEST(KxddIni, AFileOutputTakesTheLinesAndTheCopyGoesOn) {
    kxdd_copy k;
    std::string data = kxdd_e2e::random_bytes(100000, 7);
    write_file(k.dir.file("in.bin"), data);
    k.ini("[log]\nfile=" + k.dir.file("kxdd.log") + "\nfile_size=1k\nlevel=dbg\nflags=no_colour\n");
    proc_result r = k.run({"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("out.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "log2_ioctl log.file_size=1024 (must>=2048 error)")) << r.err;
    EXPECT_TRUE(contains(r.err, "cmdline=[")) << r.err;
    EXPECT_EQ(read_file(k.dir.file("out.bin")), data);
    EXPECT_TRUE(contains(read_file(k.dir.file("kxdd.log")), "cmdline=["));
}

TEST(KxddIni, AnIniThatDoesNotParseLeavesTheDefaults) {
    kxdd_copy k;
    k.ini("[log]\nlevel=dbg\nthis line is not a key\n");
    write_file(k.dir.file("in.bin"), "small");
    proc_result copy = k.run({"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("out.bin")});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_FALSE(contains(copy.err, "cmdline=[")) << copy.err;
    EXPECT_TRUE(contains(copy.err, "iniparser: syntax error in")) << copy.err;
    proc_result r = k.run({"conv=bogus"});
    EXPECT_TRUE(std::regex_match(strip_ansi(line_with(r.err, k_bad_arg)),
                                 std::regex(R"(\d\d:\d\d:\d\d \[\d+\] \w+\(\): error: invalid arg.*)")));
}

// The command line logged at level dbg shows every password as "***", on
// standard error and in the log file alike; the runs fail to connect.
TEST(KxddIni, TheLoggedCommandLineHidesPasswords) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> secrets;
        std::vector<std::string> shown;  // in the command-line line
    };
    const row rows[] = {
        {"remote input", {"if=kxp://alice:S3cretPW@127.0.0.1:1/disk.img"}, {"S3cretPW"},
         {"if=kxp://alice:***@127.0.0.1:1/disk.img"}},
        {"web input and a proxy",
         {"if=http://carol:H77pwX@127.0.0.1:1/f?passwd=Qz91", "proxy_url=http://bob:Pw2ndZ@127.0.0.1:1"},
         {"H77pwX", "Qz91", "Pw2ndZ"},
         {"if=http://carol:***@127.0.0.1:1/f?passwd=***", "proxy_url=http://bob:***@127.0.0.1:1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kxdd_copy k;
        k.ini("[log]\nfile=" + k.dir.file("kxdd.log") + "\nflags=no_colour\n");
        std::vector<std::string> args = r.args;
        args.push_back("of=" + k.dir.file("out.bin"));
        args.push_back("level=dbg");
        proc_result p = k.run(args);
        EXPECT_NE(p.status, 0) << p.err;
        std::string log = read_file(k.dir.file("kxdd.log"));
        std::string line = line_with(p.err, "cmdline=[");
        ASSERT_FALSE(line.empty()) << p.err;
        EXPECT_TRUE(contains(log, "cmdline=[")) << log;
        for (const std::string& secret : r.secrets) {
            EXPECT_FALSE(contains(p.err, secret)) << p.err;
            EXPECT_FALSE(contains(log, secret)) << log;
        }
        for (const std::string& part : r.shown) EXPECT_TRUE(contains(line, part)) << line;
    }
}

}  // namespace
