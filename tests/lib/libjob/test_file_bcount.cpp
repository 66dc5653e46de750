// Byte-count jobs: counts against a Python oracle on the job's thread and
// on the pool, the counters text and its continuation, the printed table,
// the percentages, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "file_job_fixture.h"
#include "libjob/file_bcount.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "support/proc.h"

using namespace job_test;

namespace {

// The counters text of a file: "%x" of every byte value's count, joined by ",".
const char* k_count_oracle = R"PY(
import collections, sys
c = collections.Counter(open(sys.argv[1], 'rb').read())
print(','.join('%x' % c[v] for v in range(256)), end='')
)PY";

// The table of a file, printed independently of the job.
const char* k_table_oracle = R"PY(
import collections, sys
data = open(sys.argv[1], 'rb').read()
c = collections.Counter(data)
out = 'Hex\tDec\tChr\tNo\t%\n'
for v in range(256):
    ch = chr(v) if 32 <= v <= 126 else '.'
    pct = c[v] / len(data) * 100 if data else 0.0
    out += '%02X\t%d\t%s\t%d\t%0.2f%%\n' % (v, v, ch, c[v], pct)
sys.stdout.write(out)
)PY";

// Runs the script with python3 on the file and gives its standard output only when the exit status
// is 0; otherwise it gives an empty string, which each caller treats as python3 being unavailable.
std::string python(const char* script, const std::string& path) {
    proc_result r = run_proc({"python3", "-c", script, path});
    return r.status == 0 ? r.out : std::string();
}

// Builds the job's parameters. With a null read call, `arg` is an open os_file_ctx, as in the
// oracle test. With a read call, the error call is set to mem_source::error, so `arg` must then be
// a mem_source.
file_bcount_param bcount_param(void* arg, file_read_fn rd, uint64_t bs, uint8_t thread, const char* ctx = nullptr) {
    file_bcount_param p{};
    p.arg = arg;
    p.pread = rd;
    p.vperror = rd ? mem_source::error : nullptr;
    p.bs = bs;
    p.thread = thread;
    p.ctx = ctx;
    return p;
}

// The job writes its counters text into the buffer. 256 fields of at most 16 hex digits plus their
// commas come to about 4.4 KB, well under 8192.
std::string counters_text(file_bcount_ctx* job) {
    char buf[8192];
    EXPECT_EQ(file_bcount_get_ctx(job, buf, sizeof buf), 0);
    return buf;
}

// Feeds [from, to) to the job in pieces of at most `range` bytes and stops at the first failure.
// For example, 0 to 2500 with range 1000 gives calls of 1000, 1000 and 500 bytes.
int count_ranges(file_bcount_ctx* job, int64_t from, int64_t to, uint64_t range) {
    for (int64_t off = from; off < to;) {
        uint64_t len = std::min<uint64_t>(range, static_cast<uint64_t>(to - off));
        if (file_bcount_cal(job, off, len) != 0) return -1;
        off += static_cast<int64_t>(len);
    }
    return 0;
}

// The text of a job that has counted nothing: 256 fields of "0" joined by commas.
std::string zeros_text() {
    std::string s;
    for (int v = 0; v < 256; v++) s += v ? ",0" : "0";
    return s;
}

TEST(FileBcount, CountsEqualThePythonOracle) {
    temp_dir dir;
    // The largest size is 5 MiB plus 17 bytes, so the last range is short. A block size of 0
    // selects the library's default, FILE_BCOUNT_BS.
    const size_t sizes[] = {0, 3, 5 * 1024 * 1024 + 17};
    const uint64_t block_sizes[] = {1000, 4096, 0};
    for (size_t size : sizes) {
        std::string path = dir.file("src_" + std::to_string(size));
        // Skewed data: some values far more often than others.
        std::string data = pattern_bytes(size, size + 1);
        // Every third byte is masked to 0x00–0x0F, so those 16 values come up far more often than
        // the rest.
        for (size_t i = 0; i < size; i += 3) data[i] = static_cast<char>(data[i] & 0x0F);
        write_file(path, data);
        // The empty file needs no oracle, because its text is known to be all zeros.
        std::string want = size ? python(k_count_oracle, path) : zeros_text();
        TEST_REQUIRE(!want.empty(), "python3 is not available");
        for (uint64_t bs : block_sizes) {
            // Thread 0 counts on the job's own thread; thread 1 counts on the pool.
            for (uint8_t thread = 0; thread <= 1; thread++) {
                SCOPED_TRACE("size=" + std::to_string(size) + " bs=" + std::to_string(bs) +
                             (thread ? " pool" : " thread"));
                os_file_ctx* f = os_file_open(path.c_str(), OS_PF_RDONLY);
                ASSERT_NE(f, nullptr);
                verr_info err{};
                file_bcount_param p = bcount_param(f, nullptr, bs, thread);
                file_bcount_ctx* job = file_bcount_open(&p, &err);
                ASSERT_NE(job, nullptr) << verr_msg(&err);
                // Each call covers 32 blocks. With bs 0 that means 32 blocks of FILE_BCOUNT_BS.
                uint64_t range = (bs ? bs : FILE_BCOUNT_BS) * 32;
                ASSERT_EQ(count_ranges(job, 0, static_cast<int64_t>(size), range), 0) << verr_msg(&err);
                EXPECT_EQ(counters_text(job), want);
                file_bcount_close(job);
                os_file_close(f);
            }
        }
    }
}

TEST(FileBcount, CraftedBytesAndTheirTable) {
    mem_source src;
    // The explicit length of 3 keeps the trailing NUL, so value 0 is counted once.
    src.data = std::string("AA\0", 3);
    file_bcount_param p = bcount_param(&src, mem_source::read, 0, 0);
    file_bcount_ctx* job = file_bcount_open(&p, nullptr);
    ASSERT_NE(job, nullptr);
    // Before any range is counted, the text is already 256 zeros.
    EXPECT_EQ(counters_text(job), zeros_text());
    ASSERT_EQ(file_bcount_cal(job, 0, 3), 0);
    EXPECT_EQ(job->counters[0x41], 2u);
    EXPECT_EQ(job->counters[0], 1u);
    std::string text = counters_text(job);
    file_bcount_close(job);

    // Builds the printed table from a counters text; the caller frees the result with pl_free.
    char* table = file_bcount_ctx_table(text.c_str());
    ASSERT_NE(table, nullptr);
    std::string t = table;
    pl_free(table);
    // Percentages are rounded to two places: 1 of 3 bytes prints 33.33%, and 2 of 3 prints 66.67%.
    EXPECT_EQ(t.rfind("Hex\tDec\tChr\tNo\t%\n00\t0\t.\t1\t33.33%\n01\t1\t.\t0\t0.00%\n", 0), 0u);
    EXPECT_NE(t.find("\n41\t65\tA\t2\t66.67%\n"), std::string::npos);
    // The Chr column shows 0x20 through 0x7E as themselves and every other value as '.'. These
    // checks pin both edges of that range.
    EXPECT_NE(t.find("\n1F\t31\t.\t0\t0.00%\n20\t32\t \t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\n7E\t126\t~\t0\t0.00%\n7F\t127\t.\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\nFF\t255\t.\t0\t0.00%\n"), std::string::npos);

    // The whole table equals an independent printing of it.
    temp_dir dir;
    write_file(dir.file("crafted"), src.data);
    std::string want = python(k_table_oracle, dir.file("crafted"));
    if (!want.empty()) {
        EXPECT_EQ(t, want);
    }
}

TEST(FileBcount, TableOfLargeSkewedFile) {
    temp_dir dir;
    std::string data = pattern_bytes(1 << 20, 51);
    // Every even byte is set to 'x', so 'x' makes up a little over half of the 1 MiB.
    for (size_t i = 0; i < data.size(); i += 2) data[i] = 'x';
    write_file(dir.file("skewed"), data);
    std::string want = python(k_table_oracle, dir.file("skewed"));
    TEST_REQUIRE(!want.empty(), "python3 is not available");
    // Index 256 of the counts holds the total number of bytes. Indices 256–258 of the percentages
    // hold the smallest, the largest, and the largest among values 1–255.
    uint64_t counts[FILE_BCOUNT_COUNTS];
    double pct[FILE_BCOUNT_PCTS];
    // Counts the whole file in 100000-byte blocks and fills both arrays.
    ASSERT_EQ(file_bcount_file(dir.file("skewed").c_str(), 100000, counts, pct), 0);
    EXPECT_EQ(counts[256], data.size());
    // Prints the table from the counts and their total.
    char* table = file_bcount_table(counts, counts[256]);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(table), want);
    pl_free(table);
}

TEST(FileBcount, EmptyTotalGivesZeroPercentNotNan) {
    temp_dir dir;
    write_file(dir.file("empty"), "");
    uint64_t counts[FILE_BCOUNT_COUNTS];
    double pct[FILE_BCOUNT_PCTS];
    // With a total of 0, every percentage must be 0.0. A division by zero here would give NaN.
    ASSERT_EQ(file_bcount_file(dir.file("empty").c_str(), 0, counts, pct), 0);
    EXPECT_EQ(counts[256], 0u);
    for (double v : pct) EXPECT_EQ(v, 0.0);
    char* table = file_bcount_ctx_table(zeros_text().c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_NE(std::string(table).find("\n41\t65\tA\t0\t0.00%\n"), std::string::npos);
    EXPECT_EQ(std::string(table).find("nan"), std::string::npos);
    pl_free(table);
    // A file that cannot be opened gives -1.
    EXPECT_EQ(file_bcount_file(dir.file("missing").c_str(), 0, counts, pct), -1);
}

TEST(FileBcount, PercentagesAndExtremes) {
    // 0x00 x3, 0x41 x1: the other values 0.
    std::string text = "3";
    // Exactly 256 fields: "3" for value 0, "1" at 0x41, and "0" everywhere else.
    for (int v = 1; v < 256; v++) text += v == 0x41 ? ",1" : ",0";
    uint64_t counts[FILE_BCOUNT_COUNTS];
    double pct[FILE_BCOUNT_PCTS];
    ASSERT_EQ(file_bcount_ctx_percent(text.c_str(), counts, pct), 0);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[0x41], 1u);
    EXPECT_EQ(counts[256], 4u);
    EXPECT_DOUBLE_EQ(pct[0], 75.0);
    EXPECT_DOUBLE_EQ(pct[0x41], 25.0);
    // Values with a count of zero make the smallest percentage 0. Value 0, at 75%, is the largest
    // overall. Leaving value 0 out, 0x41 at 25% is the largest.
    EXPECT_DOUBLE_EQ(pct[256], 0.0);   // smallest
    EXPECT_DOUBLE_EQ(pct[257], 75.0);  // largest
    EXPECT_DOUBLE_EQ(pct[258], 25.0);  // largest of 1-255
    // Not 256 fields, or a field that is no number: refused.
    std::string short_text = text.substr(0, text.rfind(','));
    // Removing the last field leaves 255 fields.
    EXPECT_EQ(file_bcount_ctx_percent(short_text.c_str(), counts, pct), -1);
    // Appending one field makes 257.
    EXPECT_EQ(file_bcount_ctx_percent((text + ",0").c_str(), counts, pct), -1);
    // text.find(',', 2) is the comma after the second field. The result is "3,x,0,...": still 256
    // fields, but the second one is not a number.
    std::string bad = "3,x" + text.substr(text.find(',', 2));
    EXPECT_EQ(file_bcount_ctx_percent(bad.c_str(), counts, pct), -1);
    EXPECT_EQ(file_bcount_ctx_table(short_text.c_str()), nullptr);
    EXPECT_EQ(file_bcount_ctx_table(nullptr), nullptr);
}

// Count half, keep the text, open a new job from it, count the rest: the
// text of one pass. A text of 255 fields is ignored.
TEST(FileBcount, ContinuesFromTheSavedText) {
    mem_source src;
    src.data = pattern_bytes(3 * 1024 * 1024 + 11, 52);
    // The split point is 5 bytes past a 64 KiB boundary, so it falls inside a block rather than
    // between blocks.
    const int64_t half = 1536 * 1024 + 5;
    const uint64_t bs = 65536;
    for (uint8_t thread = 0; thread <= 1; thread++) {
        SCOPED_TRACE(thread ? "pool" : "thread");
        file_bcount_param p = bcount_param(&src, mem_source::read, bs, thread);
        file_bcount_ctx* one = file_bcount_open(&p, nullptr);
        ASSERT_NE(one, nullptr);
        ASSERT_EQ(count_ranges(one, 0, static_cast<int64_t>(src.data.size()), 16 * bs), 0);
        std::string want = counters_text(one);
        file_bcount_close(one);

        file_bcount_ctx* a = file_bcount_open(&p, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(count_ranges(a, 0, half, 16 * bs), 0);
        std::string saved = counters_text(a);
        file_bcount_close(a);

        // The second job starts from the saved counts instead of from zeros.
        p.ctx = saved.c_str();
        file_bcount_ctx* b = file_bcount_open(&p, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(counters_text(b), saved);
        ASSERT_EQ(count_ranges(b, half, static_cast<int64_t>(src.data.size()), 16 * bs), 0);
        EXPECT_EQ(counters_text(b), want);
        file_bcount_close(b);

        // A 255-field text is not rejected at open. The job opens with zero counts, and
        // log_capture collects whatever it logs about the bad text.
        std::string short_text = saved.substr(0, saved.rfind(','));
        p.ctx = short_text.c_str();
        log_capture cap;
        file_bcount_ctx* c = file_bcount_open(&p, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(counters_text(c), zeros_text());
        file_bcount_close(c);
    }
}

TEST(FileBcount, LongerSecondRangeIsRefused) {
    mem_source src;
    src.data = pattern_bytes(100000, 53);
    const uint64_t bs = 1000;
    for (uint8_t thread = 0; thread <= 1; thread++) {
        SCOPED_TRACE(thread ? "pool" : "thread");
        file_bcount_param p = bcount_param(&src, mem_source::read, bs, thread);
        verr_info err{};
        file_bcount_ctx* job = file_bcount_open(&p, &err);
        ASSERT_NE(job, nullptr);
        // 2500 bytes in blocks of 1000 need 3 blocks. That queue size caps later ranges at 3000
        // bytes.
        ASSERT_EQ(file_bcount_cal(job, 0, 2500), 0);  // a queue of 3 blocks
        std::string before = counters_text(job);
        log_capture cap;
        // 3001 bytes would need a fourth block. The job thread and the pool report the refusal
        // with different log messages.
        EXPECT_EQ(file_bcount_cal(job, 2500, 3001), -1);
        EXPECT_TRUE(cap.contains(thread ? "alloc_wait_wctx failed" : "len=3001 > max_len=3000")) << cap.all();
        // Nothing of the refused range was counted.
        EXPECT_EQ(counters_text(job), before);
        // A range of exactly 3000 bytes still fits in the queue.
        EXPECT_EQ(file_bcount_cal(job, 2500, 3000), 0);
        file_bcount_close(job);
    }
}

TEST(FileBcount, FailuresAndStop) {
    const uint64_t bs = 65536;
    for (uint8_t thread = 0; thread <= 1; thread++) {
        SCOPED_TRACE(thread ? "pool" : "thread");
        mem_source src;
        src.data = pattern_bytes(16 * bs, 54);
        // Every read that covers byte 9·bs+1 fails, because fail_left stays at -1. The job calls
        // the source's error call exactly once.
        src.fail_at = 9 * bs + 1;
        verr_info err{};
        file_bcount_param p = bcount_param(&src, mem_source::read, bs, thread);
        file_bcount_ctx* job = file_bcount_open(&p, &err);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(file_bcount_cal(job, 0, 16 * bs), -1);
        EXPECT_EQ(err.code, VERR_DEV_IO_ERROR);
        EXPECT_EQ(src.errors.load(), 1);
        // Past the end of the data: -110.
        src.fail_at = -1;
        // The offset equals the data's size, so the read returns 0 bytes.
        EXPECT_EQ(file_bcount_cal(job, 16 * bs, 16 * bs), -1);
        EXPECT_EQ(err.code, VERR_EOF);
        // A range that ends in a short block at the end of the data counts it.
        file_bcount_close(job);
        job = file_bcount_open(&p, &err);
        ASSERT_NE(job, nullptr);
        // The range asks for 4 blocks starting at block 15. Only block 15 exists, so the counts
        // must total exactly bs.
        EXPECT_EQ(file_bcount_cal(job, 15 * bs, 4 * bs), 0);
        uint64_t sum = 0;
        for (uint64_t c : job->counters) sum += c;
        EXPECT_EQ(sum, bs);
        file_bcount_close(job);

        // A stop from the read call ends the range; the close does not hang.
        // (Reads may take several blocks at once: the first at or past block 5.)
        job = file_bcount_open(&p, &err);
        ASSERT_NE(job, nullptr);
        // The read call stops the job at the first read starting at or past block 5. The range
        // then ends with VERR_CANCELLED instead of finishing.
        src.on_read = [&](int64_t off, int64_t) {
            if (off >= static_cast<int64_t>(5 * bs)) file_bcount_stop(job);
        };
        EXPECT_EQ(file_bcount_cal(job, 0, 16 * bs), -1);
        EXPECT_EQ(err.code, VERR_CANCELLED);
        file_bcount_close(job);
        src.on_read = nullptr;
    }
}

TEST(FileBcount, CountMatchesANaiveLoop) {
    // The sizes run from 0 to an odd 100003 bytes, with 1023, 1024 and others around them.
    for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{1023}, size_t{1024}, size_t{100003}}) {
        std::string data = pattern_bytes(n, n + 77);
        uint64_t want[256] = {}, got[256] = {};
        for (unsigned char c : data) want[c]++;
        // Presetting got[7] to 5 shows that file_bcount_count adds to the counts it is given
        // rather than clearing them first; the expected count for 7 is raised by 5 to match.
        got[7] = 5;
        want[7] += 5;
        file_bcount_count(got, data.data(), n);
        for (int v = 0; v < 256; v++) EXPECT_EQ(got[v], want[v]) << "n=" << n << " v=" << v;
    }
}

}  // namespace
