// Images read ahead of the copy's writes by several threads, each through a
// handle of its own on the image: the copy gives exactly the input's bytes,
// a damaged chunk ends the copy as it does without the read-ahead, and a
// stop leaves an exact beginning of the input.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // generous: only reached when something is wrong

// The readers a copy of a long image has: one per processor beyond the
// copy's own, at least two and at most four; none on one processor.
int readers_expected() {
    const int cpus = cpus_allowed();
    return cpus < 2 ? 0 : std::min(std::max(cpus - 1, 2), 4);
}

// Data that packs (the EWF chunks are stored compressed): random words from
// a small set, with runs of noise and of zeros.
std::string disk_bytes(size_t n, uint32_t seed) {
    std::string d = random_bytes(n, seed);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>("kxdd-image-words"[static_cast<uint8_t>(d[i]) % 16]);
    std::string noise = random_bytes(n / 8, seed + 1);
    memcpy(&d[n / 4], noise.data(), noise.size());
    memset(&d[n / 2], 0, n / 16);
    return d;
}

struct image_kind {
    const char* name;
    const char* ext;
    const char* tool;
    // Makes the image `img` of the raw file `raw` (holding `data`).
    proc_result (*make)(const std::string& raw, const std::string& data, const std::string& img);
};

void PrintTo(const image_kind& k, std::ostream* os) { *os << k.name; }

proc_result make_ewf(const std::string&, const std::string& data, const std::string& img) {
    // Fast deflate, 32 KiB chunks, as an acquisition writes them.
    return run_proc({"ewfacquirestream", "-q", "-c", "deflate:fast", "-b", "64", "-t", img.substr(0, img.size() - 4)},
                    data);
}
proc_result make_qcow2(const std::string& raw, const std::string&, const std::string& img) {
    return run_proc({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", raw, img});
}
proc_result make_vmdk(const std::string& raw, const std::string&, const std::string& img) {
    return run_proc({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", raw, img});
}

const image_kind k_kinds[] = {
    {"ewf", ".E01", "ewfacquirestream", make_ewf},
    {"qcow2", ".qcow2", "qemu-img", make_qcow2},
    {"vmdk", ".vmdk", "qemu-img", make_vmdk},
};

class KxddReaders : public testing::TestWithParam<image_kind> {
protected:
    temp_dir dir;
    std::string raw = dir.file("raw");
    std::string img = dir.file(std::string("img") + GetParam().ext);
    std::string out = dir.file("out");
    // 12 MiB and 7 sectors: six pieces of the default block and a short one.
    std::string data = disk_bytes((12u << 20) + 7 * 512, 41);

    void SetUp() override {
        const image_kind& k = GetParam();
        TEST_REQUIRE(have_program(k.tool), k.tool << " is missing");
        write_file(raw, data);
        proc_result made = k.make(raw, data, img);
        ASSERT_EQ(made.status, 0) << excerpt(made.out) << excerpt(made.err);
    }
};

// Copies of the image in blocks of many sizes, from its start and through
// skip and count windows: exactly the bytes GNU dd copies of the raw source,
// read by the threads of the read-ahead through handles of their own.
TEST_P(KxddReaders, CopiesGiveExactlyTheInputsBytes) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    const std::vector<std::vector<std::string>> cases = {
        {},  // the default block of 2 MiB: whole pieces change places with the copy's buffer
        {"bs=512"},
        {"bs=100000"},
        {"bs=3M"},
        {"bs=64K", "skip=7", "count=100"},
        {"bs=256K", "iflag=skip_bytes", "skip=1000", "count=30"},
        {"bs=1M", "skip=5"},
    };
    const std::string want_file = dir.file("want");
    for (const auto& ops : cases) {
        std::string shown;
        for (const auto& o : ops) shown += o + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> dd{"dd", "if=" + raw, "of=" + want_file, "status=none"};
        dd.insert(dd.end(), ops.begin(), ops.end());
        ASSERT_EQ(run_proc(dd).status, 0);
        std::vector<std::string> args{"if=" + img, "of=" + out, "level=dbg"};
        args.insert(args.end(), ops.begin(), ops.end());
        proc_result r = run_kxdd(args);
        ASSERT_EQ(r.status, 0) << excerpt(clean_err(r.err));
        const std::string got = read_file(out), want = read_file(want_file);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the copy differs from the input";
        if (readers_expected() > 0) {
            EXPECT_TRUE(contains(r.err, std::to_string(readers_expected()) + " readers of their own"))
                << excerpt(clean_err(r.err));
        }
        ASSERT_EQ(unlink(out.c_str()), 0);
    }
}

// A stop (SIGINT) while the readers are in the middle of the image: exit 8,
// and the output is whole blocks of the input's beginning. Reads of the
// image's middle are slowed down so that the signal lands there; while they
// wait, the image is open once for the copy and once for each reader.
TEST_P(KxddReaders, AStopLeavesAnExactBeginning) {
    const std::string mark = dir.file("mark");
    fi_options o;
    o.path = img;
    const auto size = static_cast<uint64_t>(file_size(img));
    o.ranges = {{size / 2, size / 2 + 4096}};
    o.stall_ms = 2000;
    o.mark = mark;
    fi_env_guard env(o);
    live_proc p(kxdd_argv({"if=" + img, "of=" + out, "bs=64K"}), {});
    ASSERT_TRUE(p.wait_until([&] { return file_size(mark) > 0; }, k_wait_ms)) << excerpt(p.err());
    int opened = 0;
    const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec))
        if (std::filesystem::read_symlink(fd.path(), ec) == img) ++opened;
    // Each handle may hold the file more than once; the readers' handles as many times as the copy's.
    EXPECT_GE(opened, 1 + readers_expected());
    EXPECT_EQ(opened % (1 + readers_expected()), 0) << opened;
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), 8) << excerpt(clean_err(p.err()));
    const std::string got = read_file(out);
    EXPECT_EQ(got.size() % 65536, 0u);
    EXPECT_LT(got.size(), data.size()) << "the copy did not stop";
    EXPECT_TRUE(got == data.substr(0, got.size())) << "the output is not the input's beginning";
    const std::string err = clean_err(p.err());
    const std::string blocks = std::to_string(got.size() / 65536);
    EXPECT_TRUE(contains(err, blocks + "+0 records in\n" + blocks + "+0 records out\n")) << excerpt(err);
}

// Two readers take pieces from the start; while the copy keeps waiting for
// them - every read of the image is slowed down here - the others join, and
// the copy is still exactly the input.
TEST_P(KxddReaders, ReadersJoinWhileTheCopyWaitsForThem) {
    if (readers_expected() < 3) GTEST_SKIP() << "fewer than four processors: no reader beyond the first two";
    fi_options o;
    o.path = img;
    o.stall_ms = 5;
    fi_env_guard env(o);
    proc_result r = run_kxdd({"if=" + img, "of=" + out, "bs=64K", "level=dbg"});
    ASSERT_EQ(r.status, 0) << excerpt(clean_err(r.err));
    EXPECT_TRUE(read_file(out) == data) << "the copy differs from the input";
    const std::string n = std::to_string(readers_expected());
    EXPECT_TRUE(contains(r.err, "read-ahead: " + n + " of " + n + " readers took pieces")) << excerpt(clean_err(r.err));
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddReaders, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<image_kind>& i) { return std::string(i.param.name); });

// A chunk of an EWF image whose stored checksum fails, in the middle of the
// image: the copy read ahead by several readers reports it and fills it
// exactly as the copy without a read-ahead does (a duty cycle keeps it
// off): the same messages, exit status and output bytes.
TEST(KxddReadersEwf, ADamagedChunkEndsAsWithoutTheReadAhead) {
    TEST_REQUIRE(have_program("ewfacquirestream"), "ewfacquirestream is missing");
    temp_dir dir;
    const std::string img = dir.file("ev.E01"), out = dir.file("out");
    const std::string data = disk_bytes(12u << 20, 43);
    proc_result made = make_ewf("", data, img);
    ASSERT_EQ(made.status, 0) << excerpt(made.err);
    std::string e01 = read_file(img);
    // A byte in the middle of the chunks' data: the image's sections are at
    // its start and end.
    e01[e01.size() / 2] = static_cast<char>(e01[e01.size() / 2] ^ 0x5a);
    write_file(img, e01);
    for (const std::vector<std::string>& ops :
         {std::vector<std::string>{"bs=64K", "conv=noerror"}, {"bs=64K", "conv=noerror,bad_read"}, {"bs=1M"}}) {
        std::string shown;
        for (const auto& o : ops) shown += o + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args{"if=" + img, "of=" + out};
        args.insert(args.end(), ops.begin(), ops.end());
        std::vector<std::string> plain_args = args;
        plain_args.push_back("cool_down=600-1");
        proc_result plain = run_kxdd(plain_args);
        const std::string plain_out = read_file(out);
        ASSERT_TRUE(contains(failure_lines(plain.err), "damaged image data"))
            << "the damage was not met: " << excerpt(plain.err);
        ASSERT_EQ(unlink(out.c_str()), 0);
        proc_result ahead = run_kxdd(args);
        EXPECT_EQ(ahead.status, plain.status) << excerpt(ahead.err);
        EXPECT_TRUE(same_text(failure_lines(ahead.err), failure_lines(plain.err)));
        EXPECT_TRUE(read_file(out) == plain_out) << "the outputs differ";
        ASSERT_EQ(unlink(out.c_str()), 0);
    }
}

}  // namespace
