// "kxdd.ini" beside the executable sets the logger: level, line prefixes
// and outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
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
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d \[\d+\] \w+\(\): error: invalid arg.*)")))
        << excerpt(line);
    write_file(k.dir.file("in.bin"), "small");
    const std::vector<std::string> copy = {"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("out.bin")};
    proc_result plain_copy = k.run(copy);
    EXPECT_EQ(plain_copy.status, 0) << excerpt(plain_copy.err);
    // The copy ran and printed its summary; the banner stayed out at level info.
    EXPECT_TRUE(same_text(read_file(k.dir.file("out.bin")), "small"));
    EXPECT_TRUE(contains(strip_ansi(plain_copy.err), "0+1 records in\n0+1 records out\n5 bytes (5) copied"))
        << excerpt(plain_copy.err);
    EXPECT_FALSE(contains(plain_copy.err, "cmdline=[")) << excerpt(plain_copy.err);

    k.ini("; the logger\n[log]\nlevel=dbg\nflags=time_ms|tid_name|no_colour\n");
    proc_result r = k.run({"conv=bogus"});
    line = line_with(r.err, k_bad_arg);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[main\S*\] error: invalid arg.*)")))
        << excerpt(line);
    EXPECT_FALSE(contains(line, "\033")) << excerpt(line);
    // Debug lines now appear: the banner's command line.
    proc_result r_copy = k.run(copy);
    EXPECT_EQ(r_copy.status, 0) << excerpt(r_copy.err);
    EXPECT_TRUE(contains(r_copy.err, "cmdline=[")) << excerpt(r_copy.err);
    EXPECT_FALSE(contains(line_with(r_copy.err, "cmdline=["), "\033")) << excerpt(r_copy.err);
}

TEST(KxddIni, AFileOutputTakesTheLinesAndTheCopyGoesOn) {
    kxdd_copy k;
    std::string data = kxdd_e2e::random_bytes(100000, 7);
    write_file(k.dir.file("in.bin"), data);
    k.ini("[log]\nfile=" + k.dir.file("kxdd.log") + "\nfile_size=1k\nlevel=dbg\nflags=no_colour\n");
    proc_result r = k.run({"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("out.bin")});
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(contains(r.err, "log2_ioctl log.file_size=1024 (must>=2048 error)")) << excerpt(r.err);
    EXPECT_TRUE(contains(r.err, "cmdline=[")) << excerpt(r.err);
    EXPECT_TRUE(same_text(read_file(k.dir.file("out.bin")), data));
    EXPECT_TRUE(contains(read_file(k.dir.file("kxdd.log")), "cmdline=["));
}

TEST(KxddIni, AnIniThatDoesNotParseLeavesTheDefaults) {
    kxdd_copy k;
    k.ini("[log]\nlevel=dbg\nthis line is not a key\n");
    write_file(k.dir.file("in.bin"), "small");
    proc_result copy = k.run({"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("out.bin")});
    EXPECT_EQ(copy.status, 0) << excerpt(copy.err);
    EXPECT_FALSE(contains(copy.err, "cmdline=[")) << excerpt(copy.err);
    EXPECT_TRUE(contains(copy.err, "iniparser: syntax error in")) << excerpt(copy.err);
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
        EXPECT_NE(p.status, 0) << excerpt(p.err);
        std::string log = read_file(k.dir.file("kxdd.log"));
        std::string line = line_with(p.err, "cmdline=[");
        ASSERT_FALSE(line.empty()) << excerpt(p.err);
        EXPECT_TRUE(contains(log, "cmdline=[")) << excerpt(log);
        for (const std::string& secret : r.secrets) {
            EXPECT_FALSE(contains(p.err, secret)) << excerpt(p.err);
            EXPECT_FALSE(contains(log, secret)) << excerpt(log);
        }
        for (const std::string& part : r.shown) EXPECT_TRUE(contains(line, part)) << excerpt(line);
    }
}

// The cipher key is a secret as a password is: the line that says a key was
// given shows "***", on standard error kept in a file and in the log file,
// and the key's text is nowhere; the copy is enciphered with it all the same.
TEST(KxddIni, TheCipherKeyIsNeverShown) {
    kxdd_copy k;
    const std::string key = "hunter2Zq";
    const std::string data = kxdd_e2e::random_bytes(5000, 9);
    write_file(k.dir.file("in.bin"), data);
    k.ini("[log]\nfile=" + k.dir.file("kxdd.log") + "\nlevel=dbg\nflags=no_colour\n");
    const std::vector<std::string> env{"env", "KX_CRYPT_NAME=RC4", "KX_CRYPT_KEY=" + key};
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> cmd = env;
        cmd.push_back(k.bin);
        cmd.insert(cmd.end(), args.begin(), args.end());
        return kxdd_e2e::run_err_file(k.dir.path, cmd);
    };
    proc_result enc = run({"if=" + k.dir.file("in.bin"), "of=" + k.dir.file("enc.bin")});
    ASSERT_EQ(enc.status, 0) << excerpt(enc.err);
    const std::string log = read_file(k.dir.file("kxdd.log"));
    EXPECT_TRUE(contains(enc.err, "KX_CRYPT_KEY=***\n")) << excerpt(enc.err);
    EXPECT_TRUE(contains(log, "cmdline=[")) << excerpt(log);
    EXPECT_FALSE(contains(enc.err, key)) << excerpt(enc.err);
    EXPECT_FALSE(contains(log, key)) << excerpt(log);
    EXPECT_FALSE(same_text(read_file(k.dir.file("enc.bin")), data));
    // Deciphered with the same key: the key was used, only not shown.
    proc_result dec = run({"if=" + k.dir.file("enc.bin"), "of=" + k.dir.file("dec.bin")});
    ASSERT_EQ(dec.status, 0) << excerpt(dec.err);
    EXPECT_TRUE(same_text(read_file(k.dir.file("dec.bin")), data));
}

// "kxdd.ini" beside the executable, else beside the command the process was
// started as (the path it was given as its name): ./kxdd starts the built
// binary under its own path, so a kxdd.ini beside ./kxdd counts. One beside
// the executable keeps first place; a command without a directory (found on
// the PATH) looks nowhere else, not in the working directory.
TEST(KxddIni, BesideTheCommandItWasStartedAs) {
    kxdd_copy k;
    temp_dir other;
    write_file(k.dir.file("in.bin"), "small");
    const std::string err_ini = "[log]\nlevel=err\nflags=tid_name|no_colour\n";
    // Runs kxdd under the given name from the directory `other`, with an
    // operand that ends the run on a crit line.
    auto run_as = [&](const std::string& name) {
        return run_proc({"bash", "-c", "cd \"$1\" && shift && exec -a \"$@\"", "bash", other.path, name, k.bin,
                         "if=" + k.dir.file("in.bin"), "conv=bogus2"});
    };
    const std::string bad = "error: invalid arg [bogus2] in [conv]";
    auto prefix_of = [&](const proc_result& r) {
        const std::string line = line_with(r.err, bad);
        return line.substr(0, line.find(bad));
    };
    // Nothing anywhere: the default prefixes.
    proc_result none = run_as(other.file("kxdd"));
    EXPECT_EQ(none.status, 1) << excerpt(none.err);
    EXPECT_TRUE(std::regex_match(strip_ansi(prefix_of(none)), std::regex(R"(\d\d:\d\d:\d\d \[\d+\] \w+\(\): )")))
        << excerpt(none.err);
    // Beside the command only: taken.
    write_file(other.file("kxdd.ini"), err_ini);
    proc_result beside = run_as(other.file("kxdd"));
    EXPECT_TRUE(std::regex_match(prefix_of(beside), std::regex(R"(\[main\S*\] )"))) << excerpt(beside.err);
    // Also as a relative name, from the working directory.
    proc_result relative = run_as("./kxdd");
    EXPECT_TRUE(std::regex_match(prefix_of(relative), std::regex(R"(\[main\S*\] )"))) << excerpt(relative.err);
    // A bare name: not looked for in the working directory.
    proc_result bare = run_as("kxdd");
    EXPECT_TRUE(std::regex_match(strip_ansi(prefix_of(bare)), std::regex(R"(\d\d:\d\d:\d\d \[\d+\] \w+\(\): )")))
        << excerpt(bare.err);
    // Beside the executable as well: that one is taken.
    k.ini("[log]\nflags=no_colour\n");
    proc_result both = run_as(other.file("kxdd"));
    EXPECT_TRUE(same_text(prefix_of(both), "")) << excerpt(both.err);
}

// The ./kxdd script of the checkout, in a copy whose build is stood in for
// (its package step and cmake do nothing, its release binary is the binary
// under test): a kxdd.ini beside the script sets the log.
TEST(KxddIni, TheScriptFindsTheIniBesideIt) {
    temp_dir root;
    const std::string script = root.file("kxdd");
    std::filesystem::copy_file(KXDD_WRAPPER, script);
    std::filesystem::create_directories(root.file("scripts"));
    std::filesystem::create_directories(root.file("build/release/src/opt/kxdd"));
    std::filesystem::create_directories(root.file("bin"));
    write_file(root.file("scripts/install-deps.sh"), "#!/bin/sh\nexit 0\n");
    write_file(root.file("bin/cmake"), "#!/bin/sh\necho 'ninja: no work to do.'\n");
    write_file(root.file("build/release/build.ninja"), "");
    std::filesystem::copy_file(kxdd_bin(), root.file("build/release/src/opt/kxdd/kxdd"));
    for (const char* f : {"kxdd", "scripts/install-deps.sh", "bin/cmake", "build/release/src/opt/kxdd/kxdd"})
        std::filesystem::permissions(root.file(f), std::filesystem::perms::owner_all);
    write_file(root.file("kxdd.ini"), "[log]\nlevel=err\nflags=tid_name|no_colour\n");
    const char* path = getenv("PATH");
    proc_result r = run_proc({"env", "PATH=" + root.file("bin") + ":" + (path ? path : "/usr/bin:/bin"), script,
                              "conv=bogus"});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_TRUE(std::regex_match(line_with(r.err, k_bad_arg), std::regex(R"(\[main\S*\] error: invalid arg.*)")))
        << excerpt(r.err);
}

}  // namespace
