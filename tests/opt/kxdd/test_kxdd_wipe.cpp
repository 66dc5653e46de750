// Wiping an output with a fixed byte or random bytes ("clear_mode").
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "lib/libpal/os/file_fixture.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

using kxdd_e2e::clean_err;
using kxdd_e2e::random_bytes;

struct wipe_case {
    const char* name;
    size_t size;
    std::vector<std::string> ops;
    size_t from;  // first byte wiped
    size_t to;    // end of the wiped bytes
    int value;    // the fill byte, or -1 for random
    const char* bytes_line;
};

TEST(KxddWipe, Table) {
    const wipe_case cases[] = {
        {"whole file", 5u << 20, {"clear_mode=ab", "bs=2M"}, 0, 5u << 20, 0xab, "5242880 bytes (5.0M) clear"},
        {"zeros, odd size", 100001, {"clear_mode=0", "bs=4096"}, 0, 100001, 0, "100001 bytes"},
        {"random", 300000, {"clear_mode=100", "bs=64K"}, 0, 300000, -1, "300000 bytes"},
        {"count limits the steps", 100000, {"clear_mode=ff", "bs=1000", "count=3"}, 0, 3000, 0xff, "3000 bytes"},
        {"blocks per step", 100000, {"clear_mode=11", "bs=1000", "bs_count=3", "count=2"}, 0, 6000, 0x11, "6000 bytes"},
        {"seek in steps", 100000, {"clear_mode=22", "bs=1000", "seek=2", "count=1"}, 2000, 3000, 0x22, "1000 bytes"},
        {"seek in bytes", 100000, {"clear_mode=33", "bs=1000", "oflag=seek_bytes", "seek=10", "count=1"}, 10, 1010, 0x33,
         "1000 bytes"},
        // A block larger than the wipe's buffer is written in several pieces.
        {"blocks of 17 MiB", (20u << 20) + 3, {"clear_mode=c3", "bs=17M", "bs_count=1"}, 0, (20u << 20) + 3, 0xc3,
         "20971523 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string data = random_bytes(c.size, 21);
        write_file(dir.file("out"), data);
        std::vector<std::string> args{"of=" + dir.file("out")};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = run_kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        std::string err = clean_err(p.err);
        EXPECT_NE(err.find(c.bytes_line), std::string::npos) << excerpt(err);
        EXPECT_NE(err.find("out type=[file]"), std::string::npos) << excerpt(err);
        EXPECT_EQ(err.find("in type="), std::string::npos) << excerpt(err);
        EXPECT_EQ(err.find("records in"), std::string::npos) << excerpt(err);
        std::string after = read_file(dir.file("out"));
        ASSERT_EQ(after.size(), c.size);
        EXPECT_TRUE(after.substr(0, c.from) == data.substr(0, c.from));
        EXPECT_TRUE(after.substr(c.to) == data.substr(c.to));
        std::string wiped = after.substr(c.from, c.to - c.from);
        if (c.value >= 0) {
            EXPECT_TRUE(wiped == std::string(wiped.size(), static_cast<char>(c.value)));
        } else {
            std::set<char> seen(wiped.begin(), wiped.end());
            EXPECT_GT(seen.size(), 200u);
            EXPECT_FALSE(wiped == data.substr(c.from, c.to - c.from));
        }
    }
}

TEST(KxddWipe, MissingOutputIsNotCreated) {
    temp_dir dir;
    proc_result p = run_kxdd({"of=" + dir.file("missing"), "clear_mode=0"});
    EXPECT_EQ(p.status, 1) << excerpt(p.err);
    EXPECT_NE(clean_err(p.err).find("open [" + dir.file("missing") + "] error: No such file or directory\n"),
              std::string::npos)
        << excerpt(p.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(KxddWipe, EmptyFileDoesNotGrow) {
    temp_dir dir;
    write_file(dir.file("empty"), "");
    proc_result p = run_kxdd({"of=" + dir.file("empty"), "clear_mode=0"});
    EXPECT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(read_file(dir.file("empty")).size(), 0u);
    EXPECT_NE(clean_err(p.err).find("nothing to wipe"), std::string::npos) << excerpt(p.err);
}

// A count names the range the wipe writes, as a copy writes it: the file
// grows to hold it, whatever it held before, named or on standard output
// (an empty file used to grow and a short one not).
TEST(KxddWipe, ACountWipesTheRangeItNames) {
    struct grow_case {
        const char* name;
        size_t size;
        bool on_stdout;
        const char* ops;
        size_t after;  // the file's size after the wipe
        size_t wiped;  // the end of the range it wipes
    };
    const grow_case cases[] = {
        {"empty, named", 0, false, "bs=33792 bs_count=1 count=2", 67584, 67584},
        {"empty, on standard output", 0, true, "bs=512 bs_count=1 count=4", 2048, 2048},
        {"empty, seek", 0, false, "bs=512 bs_count=1 seek=3 count=1", 2048, 2048},
        {"one byte, named", 1, false, "bs=512 bs_count=1 count=4", 2048, 2048},
        {"short, named", 1000, false, "bs=512 bs_count=1 count=4", 2048, 2048},
        {"short, on standard output", 1000, true, "bs=512 bs_count=1 count=4", 2048, 2048},
        {"longer than the range", 5000, false, "bs=512 bs_count=1 count=4", 5000, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string out = dir.file("out");
        const std::string data = random_bytes(c.size, 23);
        write_file(out, data);
        std::string line = "'" + kxdd_bin() + "' clear_mode=0 " + std::string(c.ops);
        line += (c.on_stdout ? " 1<>'" : " of='") + out + "'";
        proc_result p = run_proc({"/bin/sh", "-c", line});
        EXPECT_EQ(p.status, 0) << excerpt(p.err);
        const std::string got = read_file(out);
        ASSERT_EQ(got.size(), c.after);
        // Zero bytes over the range; what lies past it is kept.
        EXPECT_TRUE(got.substr(0, c.wiped) == std::string(c.wiped, '\0'));
        if (c.size > c.wiped) {
            EXPECT_TRUE(got.substr(c.wiped) == data.substr(c.wiped));
        }
    }
}

TEST(KxddWipe, StatusDigestsAreNotPrintedForAWipe) {
    temp_dir dir;
    write_file(dir.file("out"), random_bytes(5000, 22));
    proc_result p = run_kxdd({"of=" + dir.file("out"), "clear_mode=1", "status=md5"});
    EXPECT_EQ(p.status, 0) << excerpt(p.err);
    // The wipe ran and said so, without a digest.
    EXPECT_TRUE(read_file(dir.file("out")) == std::string(5000, '\x01'));
    EXPECT_NE(clean_err(p.err).find("\n5000 bytes ("), std::string::npos) << excerpt(p.err);
    EXPECT_EQ(clean_err(p.err).find("MD5:"), std::string::npos) << excerpt(p.err);
}

TEST(KxddWipe, LoopDeviceOfFixedSize) {
    temp_dir dir;
    std::string backing = dir.file("disk.img");
    write_file(backing, random_bytes(5u << 20, 23));
    proc_result p;
    {
        loop_device loop(backing);
        SKIP_WITHOUT_LOOP(loop);
        p = run_kxdd({"of=" + loop.dev, "clear_mode=5a", "bs=2M"});
    }
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    std::string err = clean_err(p.err);
    EXPECT_NE(err.find("out type=[disk]"), std::string::npos) << excerpt(err);
    EXPECT_NE(err.find("5242880 bytes"), std::string::npos) << excerpt(err);
    EXPECT_TRUE(read_file(backing) == std::string(5u << 20, '\x5a'));
}



// Runs kxdd with its standard error to err_path: the exit status and the
// peak resident memory in KiB of kxdd alone, from wait4 in a small python3
// parent. A child forked from this test process would not do: the pages it
// shares with the test count in its peak, and that peak outlives the exec.
struct peak_run {
    int status = -1;
    long peak_kib = -1;
};
peak_run run_for_peak(const std::vector<std::string>& args, const std::string& err_path) {
    static const char k_script[] = R"(
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status) & 255)
)";
    std::vector<std::string> argv{"python3", "-c", k_script, err_path, kxdd_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    const proc_result p = run_proc(argv);
    peak_run r;
    r.status = p.status;
    r.peak_kib = std::strtol(p.out.c_str(), nullptr, 10);
    return r;
}

// A wipe writes one value or random bytes: it holds no block of bs whole,
// so a block of 1 GiB stays far under 256 MiB of memory (it used to take
// the whole block). The output is "/dev/null", which costs no disk; the
// bytes of a block written in several pieces are checked in KxddWipe.Table.
// The bound is a count of pages, not a time.
TEST(KxddWipe, MemoryStaysBoundedWhateverTheBlockSize) {
    KXDD_E2E_REQUIRE(kxdd_e2e::have_program("python3"), "python3 is missing: it measures the peak memory");
    temp_dir dir;
    for (const char* value : {"clear_mode=5a", "clear_mode=100"}) {
        SCOPED_TRACE(value);
        const peak_run r =
            run_for_peak({"of=/dev/null", value, "bs=1G", "bs_count=1", "count=1"}, dir.file("err"));
        const std::string err = clean_err(read_file(dir.file("err")));
        ASSERT_EQ(r.status, 0) << excerpt(err);
        EXPECT_TRUE(err.find("1073741824 bytes (1.0G) clear") != std::string::npos) << excerpt(err);
        EXPECT_GT(r.peak_kib, 0);
        EXPECT_LT(r.peak_kib, 256L * 1024) << "peak resident memory of the wipe in KiB";
    }
}

// The pseudo-files as input or output: what each kind can do works (a wipe
// of "null" discards, "null" reads as empty), what it cannot do fails as
// unsupported; no failed internal check ever reaches the user.
TEST(KxddWipe, PseudoFilesAsInputAndOutput) {
    struct row {
        const char* name;
        std::vector<std::string> args;  // "@" stands for a file of the test
        int status;
        const char* says;
    };
    const row rows[] = {
        {"wipe null", {"of=/dev/null", "clear_mode=00", "bs=4096", "count=2"}, 0, "8192 bytes (8.0K) clear"},
        {"random wipe of null", {"of=/dev/null", "clear_mode=100", "bs=4096", "count=1"}, 0, "4096 bytes"},
        {"copy from null", {"if=/dev/null", "of=@"}, 0, "0+0 records in"},
        {"copy to null at an offset", {"if=/dev/zero", "of=/dev/null", "bs=4096", "count=2", "seek=5"}, 0,
         "2+0 records out"},
        {"copy from random at an offset", {"if=/dev/random", "of=@", "bs=4096", "count=2", "skip=3"}, 0,
         "2+0 records in"},
        {"wipe zero", {"of=/dev/zero", "clear_mode=00", "bs=4096", "count=2"}, 1, "Operation not supported"},
        {"copy to zero", {"if=/dev/zero", "of=/dev/zero", "bs=4096", "count=1"}, 1, "Operation not supported"},
        // Its read fails; the retry cannot take up a stream where it was.
        {"copy from stdout", {"if=/dev/stdout", "of=@", "retry_delay_seconds=1"}, 1, "Operation not supported"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(a.back() == '@' ? a.substr(0, a.size() - 1) + dir.file("f") : a);
        proc_result p = run_kxdd(args);
        EXPECT_EQ(p.status, r.status) << excerpt(p.err);
        std::string err = clean_err(p.err);
        EXPECT_NE(err.find(r.says), std::string::npos) << excerpt(err);
        EXPECT_EQ(err.find("assert failed"), std::string::npos) << excerpt(err);
    }
}
}  // namespace
