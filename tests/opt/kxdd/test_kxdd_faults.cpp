// kxdd on damaged sources: unreadable sectors injected with the
// fault-injection library (zero fill, sector-by-sector re-reads with a fill
// pattern, reads that come back short in front of a bad sector), the same on
// standard input (a file, a stream, a disk), read errors that end the run,
// and the exit statuses of failures at open and write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "lib/libpal/os/file_fixture.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr uint64_t k_ss = 512;
constexpr uint64_t k_block = 65536;
constexpr size_t k_in_size = 4u << 20;

// Byte ranges of whole sectors.
std::vector<std::pair<uint64_t, uint64_t>> sector_ranges(const std::vector<uint64_t>& sectors) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (uint64_t s : sectors) r.push_back({s * k_ss, (s + 1) * k_ss});
    return r;
}

// Byte ranges of the 64 KiB blocks that hold the sectors.
std::vector<std::pair<uint64_t, uint64_t>> block_ranges(const std::vector<uint64_t>& sectors) {
    std::set<uint64_t> blocks;
    for (uint64_t s : sectors) blocks.insert(s * k_ss / k_block);
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (uint64_t b : blocks) r.push_back({b * k_block, (b + 1) * k_block});
    return r;
}

// The fill of one unreadable sector: 32-byte groups of the pattern text
// followed by zero bytes.
std::string fill_sector(const std::string& pattern) {
    std::string group = pattern;
    group.resize(32, '\0');
    std::string s;
    while (s.size() < k_ss) s += group;
    return s;
}

std::string with_ranges_replaced(std::string data, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                 const std::string& unit) {
    for (auto& [a, b] : ranges)
        for (uint64_t o = a; o < b; o += unit.size()) data.replace(o, unit.size(), unit);
    return data;
}

// Offsets of the first differing bytes, for messages.
std::string first_difference(const std::string& got, const std::string& want) {
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return "first difference at byte " + std::to_string(i);
    return "equal";
}

class KxddBadSectors : public testing::Test {
protected:
    temp_dir dir;
    std::string in = dir.file("in");
    std::string out = dir.file("out");
    std::string data = random_bytes(k_in_size, 4242);
    void SetUp() override { write_file(in, data); }

    fi_options injection(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const char* err = "EIO") const {
        fi_options o;
        o.path = in;
        o.err = err;
        o.ranges = ranges;
        return o;
    }

    // kxdd under the injection, stopped after two minutes so that a walk
    // that never ends fails instead of hanging; standard error goes to a file.
    proc_result kxdd_under(const fi_options& o, std::vector<std::string> ops) const {
        std::vector<std::string> argv{"timeout", "120", kxdd_bin(), "if=" + in, "of=" + out};
        argv.insert(argv.end(), ops.begin(), ops.end());
        fi_env_guard env(o);
        return run_err_file(dir.path, argv);
    }

    proc_result dd_under(const fi_options& o, const std::string& dst, std::vector<std::string> ops) const {
        std::vector<std::string> argv{"dd", "if=" + in, "of=" + dst};
        argv.insert(argv.end(), ops.begin(), ops.end());
        fi_env_guard env(o);
        return run_proc(argv);
    }
};

// Without bad_read a media error turns the whole block into zero bytes, as
// GNU dd's conv=noerror,sync does. A device fails the whole request that
// touches a bad sector; the library instead hands back the bytes in front
// of it (a short read GNU dd would keep as a short record), so GNU dd runs
// with the whole block failing, kxdd with the single sectors.
TEST_F(KxddBadSectors, ZeroFillOfTheWholeBlockMatchesDdNoerrorSync) {
    const std::vector<uint64_t> sectors = {2049, 2176, 8191};  // blocks 16, 17 (first sector), 63 (last sector)
    proc_result r = kxdd_under(injection(sector_ranges(sectors)), {"bs=64K"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    std::string got = read_file(out);
    std::string want = with_ranges_replaced(data, block_ranges(sectors), std::string(k_block, '\0'));
    EXPECT_TRUE(got == want) << first_difference(got, want);
    std::string err = clean_err(r.err);
    EXPECT_TRUE(contains(err, "64+0 records in\n64+0 records out\n")) << excerpt(err);
    EXPECT_TRUE(contains(err, "4194304 bytes (")) << excerpt(err);
    EXPECT_FALSE(contains(err, "bad_bytes")) << "only bad_read counts bad bytes: " << excerpt(err);
    EXPECT_EQ(count_of(err, "errno=-250"), 3u) << excerpt(err);
    // Three whole blocks became zero bytes, and the summary says so.
    EXPECT_TRUE(
        contains(err, "196608 bytes (192.0K) of the input could not be read: the output holds zero bytes there\n"))
        << excerpt(err);

    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    std::string ref = dir.file("ref");
    proc_result d = dd_under(injection(block_ranges(sectors)), ref, {"bs=64K", "conv=noerror,sync"});
    ASSERT_EQ(d.status, 0) << excerpt(d.err);
    std::string oracle = read_file(ref);
    EXPECT_TRUE(got == oracle) << first_difference(got, oracle);
}

// The same behind a window start ("?sector_off="): after the zero-filled
// block the copy reads on at the window's offsets, not the file's.
TEST_F(KxddBadSectors, ZeroFillBehindAWindowStart) {
    const uint64_t start = 8 * k_ss;
    fi_options o = injection(sector_ranges({2049 + 8}));
    fi_env_guard env(o);
    proc_result r = run_proc({"timeout", "120", kxdd_bin(), "if=" + in + "?sector_off=8", "of=" + out, "bs=64K"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    std::string want = data.substr(start);
    want.replace(16 * k_block, k_block, std::string(k_block, '\0'));
    std::string got = read_file(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
    EXPECT_EQ(count_of(clean_err(r.err), "errno=-250"), 1u) << excerpt(r.err);
}

struct bad_read_case {
    const char* name;
    std::vector<uint64_t> sectors;
    size_t short_max;              // reads of the input return at most this many bytes; 0: off
    std::vector<std::string> ops;  // besides bs=64K conv=bad_read bad_retry_count=3 bad_fill_str=abc
};

// Sectors 2049..2176 lie in block 16 (2048..2175) and the first one of block
// 17; 2175 is the last sector of a block and of a 4-sector chunk.
const std::vector<uint64_t> k_scattered = {2049, 2100, 2101, 2102, 2175, 2176};

const bad_read_case k_bad_read_cases[] = {
    {"one_sector", {2049}, 0, {}},
    {"one_sector_reads_short_1000", {2049}, 1000, {}},
    {"one_sector_reads_short_300", {2049}, 300, {}},
    {"scattered_default_chunks", k_scattered, 0, {}},
    {"scattered_4_sector_chunks", k_scattered, 0, {"bad_skip_sectors=4"}},
    {"scattered_4_sector_chunks_reads_short", k_scattered, 1000, {"bad_skip_sectors=4"}},
    {"scattered_1_sector_chunks", k_scattered, 0, {"bad_skip_sectors=1"}},
    // 8388608 sectors of 512 bytes are 4 GiB: the chunk length must not wrap to 0.
    {"huge_bad_skip_sectors", {2049}, 0, {"bad_skip_sectors=8388608"}},
    {"huge_bad_skip_sectors_reads_short", k_scattered, 1000, {"bad_skip_sectors=8388608"}},
    {"last_sector_of_the_input", {8191}, 0, {"bad_skip_sectors=4"}},
};

class KxddBadRead : public KxddBadSectors, public testing::WithParamInterface<bad_read_case> {};

// With bad_read only the unreadable sectors carry the fill pattern, every
// readable byte is kept (reads that come back short leave no stale bytes of
// an earlier block behind), each sector is tried bad_retry_count times and
// the summary counts the bad bytes.
TEST_P(KxddBadRead, OnlyTheUnreadableSectorsCarryThePattern) {
    const bad_read_case& c = GetParam();
    fi_options o = injection(sector_ranges(c.sectors));
    o.short_max = c.short_max;
    std::vector<std::string> ops{"bs=64K", "conv=bad_read", "bad_retry_count=3", "bad_fill_str=abc"};
    ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    proc_result r = kxdd_under(o, ops);
    ASSERT_EQ(r.status, 0) << excerpt(r.err);

    std::string got = read_file(out);
    std::string want = with_ranges_replaced(data, sector_ranges(c.sectors), fill_sector("abc"));
    EXPECT_TRUE(got == want) << first_difference(got, want);

    std::string err = clean_err(r.err);
    for (uint64_t s : c.sectors)
        EXPECT_EQ(count_of(err, "read s_offset=" + std::to_string(s) + " bs=512 errno=-250 error: "), 3u)
            << "sector " << s << ":\n"
            << excerpt(err);
    EXPECT_EQ(count_of(err, "read s_offset="), 3 * c.sectors.size()) << excerpt(err);
    EXPECT_TRUE(contains(err, "64+0 records in\n64+0 records out\n")) << excerpt(err);
    std::string bad = std::to_string(k_ss * c.sectors.size());
    EXPECT_TRUE(contains(err, "4194304 bytes (4.0M) copied, bad_bytes: " + bad + " (")) << excerpt(err);
    // The summary names what the output holds where the input could not be read.
    EXPECT_TRUE(contains(err, "\n" + bad + " bytes (")) << excerpt(err);
    EXPECT_TRUE(contains(err, " of the input could not be read: the output holds the fill pattern \"abc\" there\n"))
        << excerpt(err);
    EXPECT_FALSE(contains(err, "holds zero bytes")) << excerpt(err);
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddBadRead, testing::ValuesIn(k_bad_read_cases),
                         [](const testing::TestParamInfo<bad_read_case>& i) { return std::string(i.param.name); });

TEST_F(KxddBadSectors, OneSectorWithPatternAbcIsExact) {
    proc_result r = kxdd_under(injection(sector_ranges({2049})),
                               {"bs=64K", "conv=bad_read", "bad_retry_count=3", "bad_fill_str=abc"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    std::string got = read_file(out);
    ASSERT_EQ(got.size(), data.size());
    std::string group("abc", 3);
    group.append(29, '\0');
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got.substr(1049088 + 32 * i, 32), group) << "group " << i;
    EXPECT_TRUE(got.compare(0, 1049088, data, 0, 1049088) == 0);
    EXPECT_TRUE(got.compare(1049600, std::string::npos, data, 1049600, std::string::npos) == 0);
    EXPECT_TRUE(contains(clean_err(r.err), "bad_bytes: 512 (512), ")) << excerpt(r.err);
}

// The fill pattern is the text followed by zero bytes, 32 bytes in all, and
// the summary names the text the output holds. A text given again replaces
// the one before it whole; a text longer than 32 characters cannot be the
// pattern and is refused before anything is opened.
TEST_F(KxddBadSectors, FillTextIsThePatternTheSummaryNames) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    struct row {
        const char* name;
        std::vector<std::string> texts;  // each given as bad_fill_str=
        std::string pattern;             // the text the sector holds and the summary names
    };
    const row rows[] = {
        {"thirty-two characters", {alphabet}, alphabet},
        {"a shorter text after a longer one", {"ABCDEFGH", "x"}, "x"},
        {"an empty text after a longer one", {"ABCDEFGH", ""}, ""},
    };
    const fi_options o = injection(sector_ranges({2049}));
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> ops{"bs=64K", "conv=bad_read"};
        for (const std::string& t : w.texts) ops.push_back("bad_fill_str=" + t);
        proc_result r = kxdd_under(o, ops);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        std::string got = read_file(out);
        std::string want = with_ranges_replaced(data, sector_ranges({2049}), fill_sector(w.pattern));
        EXPECT_TRUE(got == want) << first_difference(got, want);
        const std::string holds = w.pattern.empty() ? "the output holds zero bytes there\n"
                                                    : "the output holds the fill pattern \"" + w.pattern + "\" there\n";
        std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "\n512 bytes (512) of the input could not be read: " + holds)) << excerpt(err);
    }

    const std::string longer = alphabet + "6";
    unlink(out.c_str());
    proc_result r = kxdd_under(o, {"bs=64K", "conv=bad_read", "bad_fill_str=" + longer});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), "bad_fill_str=" + longer + " error length: 33 characters, at most 32\n"))
        << excerpt(r.err);
    EXPECT_FALSE(exists(out));
}

// With an empty pattern an unreadable sector becomes zero bytes: the same
// as GNU dd reading sector by sector with conv=noerror,sync.
TEST_F(KxddBadSectors, BadReadWithoutPatternMatchesDdSectorCopy) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    for (const auto& sectors : {std::vector<uint64_t>{2049}, k_scattered}) {
        SCOPED_TRACE(sectors.size());
        fi_options o = injection(sector_ranges(sectors));
        proc_result r = kxdd_under(o, {"bs=64K", "conv=bad_read"});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        std::string err = clean_err(r.err);
        EXPECT_EQ(count_of(err, "read s_offset="), sectors.size()) << "one try per sector by default: " << excerpt(err);
        std::string ref = dir.file("ref");
        proc_result d = dd_under(o, ref, {"bs=512", "conv=noerror,sync"});
        ASSERT_EQ(d.status, 0) << excerpt(d.err);
        std::string got = read_file(out), oracle = read_file(ref);
        EXPECT_TRUE(got == oracle) << first_difference(got, oracle);
        EXPECT_TRUE(got == with_ranges_replaced(data, sector_ranges(sectors), std::string(k_ss, '\0')));
    }
}

// A sector that reads on a later try keeps its data, at its place.
TEST_F(KxddBadSectors, SectorThatReadsOnALaterTryIsKept) {
    fi_options o = injection(sector_ranges({2049}));
    o.fail_count = 4;  // the block, the chunk, then two tries of the sector
    proc_result r = kxdd_under(o, {"bs=64K", "conv=bad_read", "bad_retry_count=5", "bad_fill_str=abc"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    std::string got = read_file(out);
    EXPECT_TRUE(got == data) << first_difference(got, data);
    std::string err = clean_err(r.err);
    size_t tries = count_of(err, "read s_offset=2049 ");
    EXPECT_GE(tries, 1u) << excerpt(err);
    EXPECT_LT(tries, 5u) << excerpt(err);
    EXPECT_TRUE(contains(err, "bad_bytes: 0 (0), ")) << excerpt(err);
}

// The first block, where the input's probes read too.
TEST_F(KxddBadSectors, BadSectorsInTheFirstBlock) {
    for (const char* flag : {"iflag=file", "bs=64K"}) {
        SCOPED_TRACE(flag);
        proc_result r = kxdd_under(injection(sector_ranges({0, 2})), {"bs=64K", "conv=bad_read", "bad_fill_str=Q", flag});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        std::string got = read_file(out);
        std::string want = with_ranges_replaced(data, sector_ranges({0, 2}), fill_sector("Q"));
        EXPECT_TRUE(got == want) << first_difference(got, want);
        EXPECT_TRUE(contains(clean_err(r.err), "bad_bytes: 1024 (")) << excerpt(r.err);
    }
}

// An input that ends inside a sector: the unreadable piece at the end holds
// what the whole sector's fill holds there (the pattern up to the end, also
// in a 32-byte group cut short), the output keeps the input's length.
TEST_F(KxddBadSectors, UnreadablePieceAtTheEndOfTheInput) {
    data += random_bytes(1000, 77);
    write_file(in, data);
    const uint64_t tail = k_in_size + k_ss;  // 488 bytes up to the end
    fi_options o = injection({{tail, data.size()}});
    proc_result r = kxdd_under(o, {"bs=64K", "conv=bad_read", "bad_fill_str=abc"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    std::string want = data.substr(0, tail) + fill_sector("abc").substr(0, 488);
    std::string got = read_file(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
    std::string err = clean_err(r.err);
    EXPECT_TRUE(contains(err, "64+1 records in\n64+1 records out\n")) << excerpt(err);
    EXPECT_TRUE(contains(err, "bad_bytes: 488 (488), ")) << excerpt(err);

    // Without bad_read the whole short block is zero, and no longer than the input.
    r = kxdd_under(o, {"bs=64K"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    want = data.substr(0, k_in_size) + std::string(1000, '\0');
    got = read_file(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
}

TEST_F(KxddBadSectors, BlockNotAMultipleOfTheSectorIsRefused) {
    proc_result r = kxdd_under(injection(sector_ranges({2049})), {"bs=1000", "conv=bad_read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(clean_err(r.err), "ibs=1000 ibs must be sector_size (512) aligned\n")) << excerpt(r.err);
}

// Blocks that do not start on the 512-byte grid (a skip in bytes, a resume
// behind an odd number of bytes, a sector of the input split between two
// blocks): bad_read re-reads the sectors of the device, not pieces of a
// sector's size counted from the block's start, so only the bytes of the
// unreadable sectors are lost and counted, each holding what the sector's
// fill holds there.
TEST_F(KxddBadSectors, BlocksOffTheSectorGridLoseOnlyTheUnreadableBytes) {
    struct row {
        const char* name;
        uint64_t window;  // the input starts this many sectors into the file ("?sector_off="); 0: none
        uint64_t skip;    // bytes into the input: iflag=skip_bytes, or with resume the bytes the output holds
        bool resume;
        std::vector<uint64_t> sectors;  // unreadable, in sectors of the file
        size_t short_max;
        std::vector<std::string> ops;
        uint64_t bad_bytes;
    };
    const row rows[] = {
        {"skip 100, one sector", 0, 100, false, {16}, 0, {"bs=64K"}, 512},
        {"skip 100, a sector split between two blocks", 0, 100, false, {16}, 0, {"bs=4K"}, 512},
        {"skip 100, scattered, 4-sector chunks", 0, 100, false, k_scattered, 0, {"bs=64K", "bad_skip_sectors=4"}, 3072},
        {"skip 100, scattered, reads short", 0, 100, false, k_scattered, 1000, {"bs=64K", "bad_skip_sectors=4"}, 3072},
        {"skip into an unreadable sector", 0, 16 * k_ss + 100, false, {16, 17}, 0, {"bs=64K"}, 924},
        {"skip 100 in a window", 8, 100, false, {16 + 8}, 0, {"bs=64K"}, 512},
        {"resume behind 5000 bytes", 0, 5000, true, {16}, 0, {"bs=64K"}, 512},
        {"resume behind 5000 bytes, 1-sector chunks", 0, 5000, true, {16, 2049}, 0, {"bs=8K", "bad_skip_sectors=1"}, 1024},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        fi_options o = injection(sector_ranges(w.sectors));
        o.short_max = w.short_max;
        const std::string all = with_ranges_replaced(data, sector_ranges(w.sectors), fill_sector("abc"));
        const std::string device = all.substr(w.window * k_ss);
        std::string want;
        std::vector<std::string> argv{"timeout", "120", kxdd_bin(),
                                      "if=" + in + (w.window ? "?sector_off=" + std::to_string(w.window) : ""),
                                      "of=" + out, "bad_fill_str=abc"};
        if (w.resume) {
            // The earlier run wrote the first bytes, read whole.
            write_file(out, data.substr(w.window * k_ss, w.skip));
            argv.push_back("conv=resume,bad_read");
            want = device;
        } else {
            argv.push_back("conv=bad_read");
            argv.push_back("iflag=skip_bytes");
            argv.push_back("skip=" + std::to_string(w.skip));
            want = device.substr(w.skip);
        }
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        proc_result r;
        {
            fi_env_guard env(o);
            r = run_err_file(dir.path, argv);
        }
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        std::string got = read_file(out);
        EXPECT_TRUE(got == want) << first_difference(got, want);
        std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, " copied, bad_bytes: " + std::to_string(w.bad_bytes) + " (")) << excerpt(err);
    }
}

struct ending_case {
    const char* name;
    const char* err;
    std::vector<std::string> ops;
};

// Read errors that end the run at once, without zero fill, re-reading or
// retry (retry_open=3 would otherwise re-open): exit 1 with the blocks
// before the error written.
const ending_case k_ending_cases[] = {
    {"noerror_media_error_local", "EIO", {"conv=noerror"}},
    {"noerror_other_error_local", "ENODATA", {"conv=noerror"}},
    {"noerror_with_bad_read", "EIO", {"conv=noerror,bad_read"}},
    {"device_gone", "ENXIO", {}},
    {"device_gone_with_bad_read", "ENXIO", {"conv=bad_read"}},
};

class KxddReadErrorEndsRun : public KxddBadSectors, public testing::WithParamInterface<ending_case> {};

TEST_P(KxddReadErrorEndsRun, Exit1AfterTheBlocksBeforeTheError) {
    const ending_case& c = GetParam();
    std::vector<std::string> ops{"bs=64K", "retry_open=3", "retry_delay_seconds=1"};
    ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    proc_result r = kxdd_under(injection(sector_ranges({2049}), c.err), ops);
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    std::string got = read_file(out);
    EXPECT_TRUE(got == data.substr(0, 16 * k_block)) << first_difference(got, data.substr(0, 16 * k_block));
    std::string err = clean_err(r.err);
    EXPECT_EQ(count_of(err, "read [" + in), 1u) << "no retry: " << excerpt(err);
    EXPECT_FALSE(contains(err, "s_offset=")) << excerpt(err);
    EXPECT_TRUE(contains(err, "16+0 records in\n16+0 records out\n")) << excerpt(err);
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddReadErrorEndsRun, testing::ValuesIn(k_ending_cases),
                         [](const testing::TestParamInfo<ending_case>& i) { return std::string(i.param.name); });

// Standard input with an unreadable sector. Each run may write 32 MiB at
// most (a file size limit) and lasts two minutes at most, so that a copy
// that met the same sector again and again would fail at once instead of
// filling the disk.
class KxddStdinBadSector : public KxddBadSectors {
protected:
    std::string fifo = dir.file("fifo");

    // kxdd with standard input from `from`; `before` runs on the same input
    // before kxdd ("$1" is kxdd there).
    proc_result kxdd_stdin(const fi_options& o, const std::string& from, const std::vector<std::string>& ops,
                           const std::string& before = "") const {
        const std::string script = "ulimit -f 65536; exec <\"$1\"; shift; " + before + " exec timeout 120 \"$@\"";
        std::vector<std::string> argv{"sh", "-c", script, "sh", from, kxdd_bin(), "of=" + out};
        argv.insert(argv.end(), ops.begin(), ops.end());
        fi_env_guard env(o);
        return run_err_file(dir.path, argv);
    }

    // The data with the 64 KiB blocks of the given numbers zero.
    std::string with_blocks_zero(std::string d, const std::vector<uint64_t>& blocks) const {
        for (uint64_t b : blocks) d.replace(b * k_block, k_block, std::string(k_block, '\0'));
        return d;
    }
};

// The summary's lines that tell what was moved and what could not be read.
std::string summary_lines(const std::string& raw) {
    std::string text = clean_err(raw), keep;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (contains(line, " records in") || contains(line, " records out") || contains(line, "could not be read"))
            keep += line + "\n";
    }
    return keep;
}

// What the output of the copy past sector 2049 holds, made from the input.
using want_fn = std::string (*)(const std::string& data);

// Without bad_read the whole block that holds the sector is zero bytes:
// block 16 of 64 KiB, or the two 333-byte blocks the sector spans.
std::string block_16_zero(const std::string& data) {
    return with_ranges_replaced(data, block_ranges({2049}), std::string(k_block, '\0'));
}
std::string odd_blocks_zero_swabbed(const std::string& data) {
    const uint64_t first = 2049 * k_ss / 333, last = (2050 * k_ss - 1) / 333;
    return swabbed(with_ranges_replaced(data, {{first * 333, (last + 1) * 333}}, std::string(333, '\0')));
}
std::string sector_zero(const std::string& data) {
    return with_ranges_replaced(data, sector_ranges({2049}), std::string(k_ss, '\0'));
}
std::string sector_filled_abc(const std::string& data) {
    return with_ranges_replaced(data, sector_ranges({2049}), fill_sector("abc"));
}
// conv=noerror ends the run at the read error: the 16 blocks before it.
std::string blocks_before_16(const std::string& data) { return data.substr(0, 16 * k_block); }

struct stdin_case {
    const char* name;
    std::vector<std::string> ops;
    int status;
    want_fn want;
    bool named = false;  // "if=/dev/stdin" rather than no "if="
};

// gtest names a failing row by this.
void PrintTo(const stdin_case& c, std::ostream* os) { *os << c.name; }

const stdin_case k_stdin_cases[] = {
    {"zero_fill", {"bs=64K"}, 0, block_16_zero},
    {"zero_fill_named", {"bs=64K"}, 0, block_16_zero, true},
    {"zero_fill_reblocked", {"ibs=64K", "obs=24K"}, 0, block_16_zero},
    {"swab_odd_blocks", {"bs=333", "conv=swab"}, 0, odd_blocks_zero_swabbed},
    {"sync_small_blocks", {"bs=512", "conv=sync"}, 0, sector_zero},
    {"bad_read", {"bs=64K", "conv=bad_read", "bad_fill_str=abc"}, 0, sector_filled_abc},
    {"noerror", {"bs=64K", "conv=noerror"}, 1, blocks_before_16},
};

class KxddStdinFile : public KxddStdinBadSector, public testing::WithParamInterface<stdin_case> {};

// A regular file on standard input moves past an unreadable block as the
// same file named with "if=" does: the bytes the input holds where it can
// be read, the same records, summary and exit status.
TEST_P(KxddStdinFile, MovesPastTheBlockAsTheNamedFileDoes) {
    const stdin_case& c = GetParam();
    const fi_options o = injection(sector_ranges({2049}));
    std::vector<std::string> ops = c.ops;
    if (c.named) ops.insert(ops.begin(), "if=/dev/stdin");
    const std::string want = c.want(data);
    proc_result r = kxdd_stdin(o, in, ops);
    ASSERT_EQ(r.status, c.status) << excerpt(r.err);
    const std::string got = read_file(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);

    proc_result named = kxdd_under(o, c.ops);
    ASSERT_EQ(named.status, c.status) << excerpt(named.err);
    const std::string got_named = read_file(out);
    EXPECT_TRUE(got_named == want) << first_difference(got_named, want);
    EXPECT_TRUE(same_text(summary_lines(r.err), summary_lines(named.err))) << excerpt(r.err);
    EXPECT_EQ(count_of(clean_err(r.err), "read [/dev/stdin] offset="), count_of(clean_err(named.err), "read [" + in))
        << excerpt(r.err);
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddStdinFile, testing::ValuesIn(k_stdin_cases),
                         [](const testing::TestParamInfo<stdin_case>& i) { return std::string(i.param.name); });

// Standard input handed over after 4096 bytes were read from it: the
// offsets of the copy, and the block it moves past, count from there.
TEST_F(KxddStdinBadSector, InputHandedOverPartlyRead) {
    const fi_options o = injection(sector_ranges({2049}));
    proc_result r = kxdd_stdin(o, in, {"bs=64K"}, "\"$1\" of=/dev/null bs=4096 count=1 status=none;");
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    // Sector 2049 lies at 1044992 of what is left: in its block 15.
    const std::string want = with_blocks_zero(data.substr(4096), {15});
    const std::string got = read_file(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
    std::string err = clean_err(r.err);
    EXPECT_TRUE(contains(err, "read [/dev/stdin] offset=983040 bs=65536 errno=-250")) << excerpt(err);
    EXPECT_TRUE(contains(err, "63+1 records in\n63+1 records out\n")) << excerpt(err);
}

// A stream cannot move past an unreadable block, nor be read again at its
// offsets: the run ends there with exit 1, a line that says why, and only
// the blocks before it in the output.
TEST_F(KxddStdinBadSector, StreamThatCannotMovePastTheBlockEndsTheRun) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fi_options o = injection(sector_ranges({2049}));
    o.path = fifo;
    const struct {
        const char* name;
        std::vector<std::string> ops;
        const char* says;
    } rows[] = {
        {"zero fill", {"bs=64K"},
         "lseek [/dev/stdin] error: Trying to seek on device. (a stream cannot be positioned at offset 1114112)\n"},
        {"bad_read", {"bs=64K", "conv=bad_read"},
         "read [/dev/stdin] offset=1048576 bs=65536 errno=-109 error: Trying to seek on device. (a stream cannot be "
         "read at offset 1048576)\n"},
        {"noerror", {"bs=64K", "conv=noerror"}, "read [/dev/stdin] offset=1048576 bs=65536 errno=-250 error: "},
    };
    for (const auto& w : rows) {
        SCOPED_TRACE(w.name);
        // The test's own writer, ended with the row whatever kxdd did.
        fifo_writer writer(in, fifo);
        proc_result r = kxdd_stdin(o, fifo, w.ops);
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        const std::string got = read_file(out);
        EXPECT_TRUE(got == data.substr(0, 16 * k_block)) << first_difference(got, data.substr(0, 16 * k_block));
        std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, w.says)) << excerpt(err);
        EXPECT_TRUE(contains(err, "16+0 records in\n16+0 records out\n")) << excerpt(err);
        EXPECT_FALSE(contains(err, "could not be read")) << excerpt(err);
    }
}

// A disk on standard input moves past the block as a file does.
TEST_F(KxddStdinBadSector, BlockDeviceOnStandardInput) {
    loop_device loop(in);
    SKIP_WITHOUT_LOOP(loop);
    fi_options o = injection(sector_ranges({2049}));
    o.path = loop.dev;
    proc_result r = kxdd_stdin(o, loop.dev, {"bs=64K"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    const std::string want = with_blocks_zero(data, {16});
    const std::string got = read_file(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
    std::string err = clean_err(r.err);
    EXPECT_TRUE(contains(err, "64+0 records in\n64+0 records out\n")) << excerpt(err);
    EXPECT_TRUE(
        contains(err, "\n65536 bytes (64.0K) of the input could not be read: the output holds zero bytes there\n"))
        << excerpt(err);
}

// A file on standard input is positioned as the same file named with "if="
// is: a skip seeks past the bytes it leaves out, and a resume goes on behind
// what the output holds without reading what lies before, so that an
// unreadable sector there is never met - as GNU dd skips on standard input.
TEST_F(KxddStdinBadSector, SkipAndResumeSeekPastWhatTheyLeaveOut) {
    const fi_options o = injection(sector_ranges({2049}));  // at 1049088, in block 16 of 64 KiB
    const std::string earlier = data.substr(0, 20 * k_block);
    struct row {
        const char* name;
        std::vector<std::string> ops;
        size_t from, len;  // the input's bytes the output gets
        bool resume;       // the output already holds the first 20 blocks
    };
    const row rows[] = {
        {"skip", {"bs=64K", "skip=20", "count=5"}, 20 * k_block, 5 * k_block, false},
        {"skip_bytes", {"bs=1000", "iflag=skip_bytes", "skip=1050000", "count=5"}, 1050000, 5000, false},
        {"resume", {"bs=64K", "conv=resume"}, 0, k_in_size, true},
    };
    const bool gnu_dd = have_gnu_dd();
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        write_file(out, w.resume ? earlier : std::string());
        proc_result r = kxdd_stdin(o, in, w.ops);
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        const std::string want = data.substr(w.from, w.len);
        const std::string got = read_file(out);
        EXPECT_TRUE(got == want) << first_difference(got, want);
        EXPECT_FALSE(contains(clean_err(r.err), "read [/dev/stdin]")) << excerpt(r.err);
        if (w.resume || !gnu_dd) continue;
        const std::string ref = dir.file("ref");
        std::vector<std::string> argv{"sh", "-c", "exec <\"$1\"; shift; exec \"$@\"", "sh", in, "dd", "of=" + ref};
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        fi_env_guard env(o);
        proc_result d = run_proc(argv);
        EXPECT_EQ(d.status, 0) << excerpt(d.err);
        EXPECT_TRUE(read_file(ref) == want) << "GNU dd";
    }
    KXDD_E2E_REQUIRE(gnu_dd, "GNU dd is missing");
}

// Exit statuses of failures at open and at write.
class KxddExitStatus : public testing::Test {
protected:
    temp_dir dir;
    std::string out = dir.file("out");
};

TEST_F(KxddExitStatus, MissingInputIs1AndCreatesNoOutput) {
    for (const std::string& in : {dir.file("none"), dir.file("none/deeper")}) {
        proc_result r = run_kxdd({"if=" + in, "of=" + out, "retry_open=3"});
        EXPECT_EQ(r.status, 1) << in << ": " << excerpt(r.err);
        EXPECT_FALSE(exists(out)) << in;
        std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "open [" + in + "] error: ")) << excerpt(err);
        EXPECT_FALSE(contains(err, "records in")) << "nothing moved, no summary: " << excerpt(err);
    }
}

TEST_F(KxddExitStatus, InputUnderAFileIs1) {
    // ENOTDIR: the path cannot exist.
    std::string file = dir.file("file");
    write_file(file, "x");
    proc_result r = run_kxdd({"if=" + file + "/x", "of=" + out});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), "open [" + file + "/x] error: Not a directory\n")) << excerpt(r.err);
    EXPECT_FALSE(exists(out));
}

TEST_F(KxddExitStatus, InputThatFailsToOpenForAnotherReasonIs2) {
    std::string loop = dir.file("loop");
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    // With and without the image probes of the input.
    for (const char* flag : {"iflag=file", "bs=64K"}) {
        proc_result r = run_kxdd({"if=" + loop, "of=" + out, flag, "retry_open=3"});
        EXPECT_EQ(r.status, 2) << flag << ": " << excerpt(r.err);
        EXPECT_FALSE(exists(out)) << flag;
        EXPECT_TRUE(contains(clean_err(r.err), "open [" + loop + "] error: ")) << excerpt(r.err);
    }
}

TEST_F(KxddExitStatus, OutputThatCannotBeOpenedIs1) {
    // Missing directories of an output are created; a regular file in the
    // way cannot become one.
    std::string in = dir.file("in");
    write_file(in, random_bytes(5000, 1));
    std::string bad = in + "/out";
    proc_result r = run_kxdd({"if=" + in, "of=" + bad, "retry_open=3"});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), "open [" + bad)) << excerpt(r.err);
    EXPECT_FALSE(contains(clean_err(r.err), "records in")) << excerpt(r.err);

    r = run_kxdd({"if=" + in, "of=" + dir.file("new/dirs/out")});
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_EQ(file_size(dir.file("new/dirs/out")), 5000);

    // A directory that cannot be made fails the open with the reason of its
    // making, not with the missing name the open met first ("No such file
    // or directory"). Root passes over the permissions unless it gives up
    // that right.
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    std::vector<std::string> argv{kxdd_bin(), "if=" + in, "of=" + ro + "/sub/out"};
    if (geteuid() == 0) KXDD_E2E_REQUIRE(have_program("setpriv"), "setpriv (util-linux), to drop root's rights");
    if (geteuid() == 0) argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
    r = run_proc(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(clean_err(r.err), "open [" + ro + "/sub/out] error: Permission denied\n")) << r.err;
    EXPECT_FALSE(exists(ro + "/sub"));
}

TEST_F(KxddExitStatus, FullDiskIs1) {
    std::string in = dir.file("in");
    write_file(in, random_bytes(200000, 2));
    proc_result r = run_kxdd({"if=" + in, "of=/dev/full", "bs=64K", "retry_open=3"});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    std::string err = clean_err(r.err);
    // The status code is -152 ("Disk is full."); the text is the system's.
    EXPECT_EQ(count_of(err, "writing '/dev/full"), 1u) << "no retry: " << excerpt(err);
    EXPECT_TRUE(contains(err, "offset=0 len=65536 eno=-152 error: ")) << excerpt(err);
}

// conv=fsync flushes the output once, when the run ends ("before finishing",
// as GNU dd does), in every mode that writes: not after every block, which
// made a copy with small output blocks take minutes. The flushes of the
// output are counted by failing them: with every flush but the first failing
// the run must succeed (one flush), with the first failing it must fail and
// say so (at least one, and its failure reaches the exit status).
TEST_F(KxddExitStatus, FsyncFlushesTheOutputOnceAtTheEnd) {
    const std::string in = dir.file("in");
    const std::string data = random_bytes(256 * 1024, 5);
    write_file(in, data);
    struct row {
        const char* name;
        std::vector<std::string> ops;
        std::string before;  // the output before the run
        std::string after;   // the output after a run that succeeded
    };
    const row rows[] = {
        {"copy", {"if=" + in, "bs=512", "count=16"}, "", data.substr(0, 8192)},
        // 16384 writes of 16 bytes.
        {"copy, small output blocks", {"if=" + in, "ibs=4096", "obs=16"}, "", data},
        {"sync", {"if=" + in, "sync_mode=1", "bs=512"}, std::string(data.size(), 'x'), data},
        {"wipe", {"clear_mode=0", "bs=512", "count=16"}, data.substr(0, 8192), std::string(8192, '\0')},
    };
    for (const row& w : rows) {
        for (const long passes : {1L, 0L}) {
            SCOPED_TRACE(std::string(w.name) + (passes ? ", later flushes fail" : ", the first flush fails"));
            std::remove(out.c_str());
            if (!w.before.empty()) write_file(out, w.before);
            fi_options o;
            o.path = out;
            o.fsync_err = "EIO";
            o.fsync_pass = passes;
            std::vector<std::string> args{"of=" + out, "conv=fsync"};
            args.insert(args.end(), w.ops.begin(), w.ops.end());
            const proc_result r = run_kxdd(args, {}, fi_env(o));
            // Written before the flush either way.
            EXPECT_TRUE(read_file(out) == w.after) << file_size(out) << " bytes";
            if (passes) {
                EXPECT_EQ(r.status, 0) << "more than one flush: " << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(contains(clean_err(r.err), "sync [" + out + "] error: Input/output error\n")) << r.err;
        }
    }
}

// The output may grow to 150 KiB only (a file size limit, with the signal
// it raises ignored): the third block is written in part, then the write
// fails. Exit 1, and the summary counts the bytes that reached the output,
// as GNU dd does.
TEST_F(KxddExitStatus, PartialWriteIsCountedInTheSummary) {
    std::string in = dir.file("in");
    write_file(in, random_bytes(1u << 20, 3));
    proc_result r = run_proc({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=153600 \"$@\"", "sh", kxdd_bin(),
                              "if=" + in, "of=" + out, "bs=64K"});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_EQ(file_size(out), 153600);
    std::string err = clean_err(r.err);
    EXPECT_TRUE(contains(err, "eno=-128 error: ")) << excerpt(err);
    EXPECT_TRUE(contains(err, "2+1 records out\n153600 bytes (")) << excerpt(err);
}

// A copy reads its range and nothing behind it: the read-ahead cuts its last
// piece at the range's end, so a source that fails or never answers right
// behind a count (a hung network mount) does not touch the copy. Every read
// that reaches behind the range is counted (a byte in the mark file each).
TEST_F(KxddBadSectors, NothingBehindTheRangeIsRead) {
    struct row {
        std::vector<std::string> ops;
        uint64_t start, end;  // where the range begins and ends
    };
    const row rows[] = {
        {{"bs=4K", "count=200"}, 0, 200 * 4096},
        {{"bs=100K", "count=7"}, 0, 7 * 102400},
        {{"bs=1000", "count=600"}, 0, 600 * 1000},
        {{"bs=4K", "skip=10", "count=150"}, 10 * 4096, 160 * 4096},
        {{"bs=64K", "iflag=skip_bytes", "skip=1000", "count=9"}, 1000, 1000 + 9 * 65536},
    };
    const std::string mark = dir.file("behind");
    for (const row& w : rows) {
        SCOPED_TRACE(w.ops[0] + " " + w.ops.back());
        unlink(mark.c_str());
        fi_options o;
        o.path = in;
        o.err = "EIO";
        o.ranges = {{w.end, fi_to_end}};
        o.stall_ms = 1;
        o.mark = mark;
        proc_result r = kxdd_under(o, w.ops);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        const std::string got = read_file(out), want = data.substr(w.start, w.end - w.start);
        EXPECT_TRUE(got == want) << first_difference(got, want);
        EXPECT_FALSE(exists(mark)) << read_file(mark).size() << " reads reached behind byte " << w.end << ": "
                                   << excerpt(r.err);
    }
}

}  // namespace
