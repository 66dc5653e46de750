// Chunks decoded on the image's threads: every codec reads as it does on
// the reader's thread alone, a damaged chunk fails the read as it does there,
// the threads start once per image and end with it, and the chunks decoded
// ahead of sequential reads read, and fail, as the chunks read there.
#include <dirent.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aff4_builder.h"
#include "aff4_test_util.h"
#include "libaff4/aff4.h"
#include "support/faultinject.h"
#include "support/child_wait.h"

using namespace aff4_test;

namespace {

constexpr uint32_t k_chunk = 512;
constexpr uint32_t k_per_bevy = 7;     // reads cross bevies in the middle
constexpr size_t k_chunks = 600;       // many windows of chunks in flight

// The decoding threads of the images opened while it lives.
struct threads_guard {
    explicit threads_guard(unsigned n) { aff4::set_decode_threads(n); }
    ~threads_guard() { aff4::set_decode_threads(0); }
};

size_t task_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

image_recipe stream_recipe(const std::string& method, bool deflate_bevies) {
    image_recipe s;
    s.method = method;
    s.use_map = false;
    s.chunk_size = k_chunk;
    s.per_bevy = k_per_bevy;
    s.deflate_bevies = deflate_bevies;
    s.data = disk_bytes(k_chunk * k_chunks - 123, 5);  // the last chunk short
    return s;
}

struct read_result {
    std::string bytes;
    int err = 0;
    std::string why;
};

// The reads of one pass: whole, in pieces of whole chunks, and in pieces
// that start and end inside chunks.
std::vector<read_result> read_pass(const std::string& path, unsigned threads) {
    threads_guard g(threads);
    int h = AFF4_open(path.c_str());
    EXPECT_GE(h, 0) << aff4::last_error();
    std::vector<read_result> out;
    uint64_t size = AFF4_object_size(h);
    for (auto [off, piece] : std::initializer_list<std::pair<uint64_t, int>>{
             {0, 1 << 30}, {0, k_chunk * 64}, {k_chunk * 3, k_chunk * 5}, {100, k_chunk * 9 + 77}, {777, 3000}}) {
        read_result r;
        r.bytes = read_all(h, off, size - off, piece, &r.err);
        if (r.err) r.why = aff4::last_error();
        out.push_back(std::move(r));
    }
    AFF4_close(h);
    return out;
}

// The index entry (offset, length) of chunk n in its bevy.
std::pair<uint64_t, uint32_t> chunk_place(image_recipe& s, size_t n) {
    char num[32];
    snprintf(num, sizeof num, "/%08zu.index", n / s.per_bevy);
    zip_member* index = s.member(num);
    const auto* p = reinterpret_cast<const uint8_t*>(index->data.data()) + (n % s.per_bevy) * 12;
    uint64_t off = 0;
    for (int i = 7; i >= 0; --i) off = off << 8 | p[i];
    return {off, p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24};
}

void damage_chunk(image_recipe& s, size_t n) {
    char num[32];
    snprintf(num, sizeof num, "/%08zu", n / s.per_bevy);
    auto [off, len] = chunk_place(s, n);
    ASSERT_LT(len, s.chunk_size) << "chunk " << n << " is stored, not compressed";
    memset(s.member(num)->data.data() + off, 0xff, len);
}

TEST(Aff4Threads, EveryCodecReadsAsOnTheReadersThreadAlone) {
    temp_dir dir;
    struct codec_case {
        const char* method;
        bool deflate_bevies;
    };
    for (codec_case c : {codec_case{"snappy", false}, {"lz4", false}, {"deflate", false}, {"zlib", false},
                         {"stored", false}, {"snappy", true}, {"stored", true}}) {
        SCOPED_TRACE(std::string(c.method) + (c.deflate_bevies ? " in deflated bevies" : ""));
        image_recipe s = stream_recipe(c.method, c.deflate_bevies);
        s.build();
        std::string path = dir.file(std::string(c.method) + (c.deflate_bevies ? "-d" : "") + ".aff4", s.write());
        std::vector<read_result> one = read_pass(path, 1), many = read_pass(path, 8);
        ASSERT_EQ(one.size(), many.size());
        for (size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(one[i].err, 0) << one[i].why;
            EXPECT_EQ(many[i].err, 0) << many[i].why;
            EXPECT_TRUE(many[i].bytes == one[i].bytes) << "pass " << i;
        }
        EXPECT_TRUE(one[0].bytes == s.data);
    }
    // A map whose ranges start inside chunks, over a stream of many chunks.
    image_recipe m = stream_recipe("lz4", false);
    m.use_map = true;
    m.map_size = 2 * m.data.size();
    m.idx = {k_stream, std::string(k_ns) + "Zero"};
    m.rows = {{0, 200000, 1000, 0}, {200000, 5000, 0, 1}, {250001, 100000, 100, 0}};
    m.build();
    std::string path = dir.file("map.aff4", m.write());
    std::vector<read_result> one = read_pass(path, 1), many = read_pass(path, 8);
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(many[i].err, 0) << many[i].why;
        EXPECT_TRUE(many[i].bytes == one[i].bytes) << "pass " << i;
    }
    EXPECT_TRUE(one[0].bytes.substr(250001, 100000) == m.data.substr(100, 100000));
}

// A damaged chunk in the middle: the read that holds it fails with the text
// and errno of the reader's own decode, the bytes before it are read, none
// after it. An earlier damaged chunk comes first, whatever fails after it.
TEST(Aff4Threads, DamagedChunkFailsTheReadAsOnTheReadersThreadAlone) {
    temp_dir dir;
    struct damage_case {
        const char* name;
        const char* method;
        std::vector<size_t> damaged;
        bool drop_last_index;  // a bevy after the damage has no index
        int err;
        const char* says;
    };
    const damage_case cases[] = {
        {"snappy", "snappy", {300}, false, EIO, "chunk 300 of"},
        {"lz4", "lz4", {300}, false, EIO, "chunk 300 of"},
        {"deflate", "deflate", {300}, false, EIO, "chunk 300 of"},
        {"two damaged chunks", "snappy", {300, 310}, false, EIO, "chunk 300 of"},
        {"damage just before a missing index", "lz4", {590}, true, EIO, "chunk 590 of"},
        {"a missing index alone", "lz4", {}, true, ENOENT, ".index is missing"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_recipe s = stream_recipe(c.method, false);
        s.data = std::string(s.data.size(), 'a');  // every chunk compresses
        s.build();
        for (size_t n : c.damaged) damage_chunk(s, n);
        if (c.drop_last_index) {
            char num[32];
            snprintf(num, sizeof num, "/%08zu.index", (k_chunks - 1) / k_per_bevy);
            std::string name = s.member(num)->name;
            std::erase_if(s.members, [&](const zip_member& m) { return m.name == name; });
        }
        std::string path = dir.file(std::string("damaged.aff4"), s.write());
        std::vector<read_result> one = read_pass(path, 1), many = read_pass(path, 8);
        size_t good = c.damaged.empty() ? (k_chunks - 1) / k_per_bevy * k_per_bevy * k_chunk : c.damaged[0] * k_chunk;
        for (size_t i = 0; i < one.size(); ++i) {
            SCOPED_TRACE("pass " + std::to_string(i));
            EXPECT_EQ(one[i].err, c.err);
            EXPECT_EQ(many[i].err, c.err);
            EXPECT_EQ(many[i].why, one[i].why);
            EXPECT_NE(one[i].why.find(c.says), std::string::npos) << one[i].why;
            EXPECT_TRUE(many[i].bytes == one[i].bytes);
        }
        // The reads in pieces of 64 chunks stop at the piece that holds the failure.
        EXPECT_EQ(one[1].bytes.size(), good / (k_chunk * 64) * (k_chunk * 64));
        EXPECT_TRUE(one[1].bytes == s.data.substr(0, one[1].bytes.size()));
        EXPECT_TRUE(one[0].bytes.empty());
    }
}

// The threads start at the first read of several chunks, not at the open nor
// at a read of one chunk, once per image, and end at its close; a close while
// a read decodes leaves that read whole.
TEST(Aff4Threads, ThreadsStartOnceAndEndAtClose) {
    temp_dir dir;
    image_recipe s = stream_recipe("snappy", false);
    s.build();
    std::string path = dir.file("s.aff4", s.write());
    threads_guard g(4);
    size_t base = task_count();
    int h = AFF4_open(path.c_str());
    ASSERT_GE(h, 0) << aff4::last_error();
    std::string buf(s.data.size(), '\0');
    EXPECT_EQ(task_count(), base);
    ASSERT_EQ(AFF4_read(h, k_chunk, buf.data(), k_chunk), static_cast<int>(k_chunk));
    EXPECT_EQ(task_count(), base) << "a read of one chunk started threads";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AFF4_read(h, 0, buf.data(), static_cast<int>(buf.size())), static_cast<int>(buf.size()));
        EXPECT_TRUE(buf == s.data);
        EXPECT_EQ(task_count(), base + 4);
    }
    EXPECT_EQ(AFF4_close(h), 0);
    EXPECT_EQ(task_count(), base);

    // Close from another thread once the reader has begun its reads.
    h = AFF4_open(path.c_str());
    ASSERT_GE(h, 0);
    std::atomic<bool> started{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        std::string b(s.data.size(), '\0');
        for (int i = 0; i < 50; ++i) {
            errno = 0;
            int n = AFF4_read(h, 0, b.data(), static_cast<int>(b.size()));
            started = true;
            started.notify_one();
            if (n < 0 && errno == EBADF) break;
            if (n != static_cast<int>(b.size()) || b != s.data) ++bad;
        }
    });
    started.wait(false);
    EXPECT_EQ(AFF4_close(h), 0);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(task_count(), base);
}

// ---- decoding ahead of sequential reads ---------------------------------

// A read in whole chunks and what came of it.
struct chunk_read {
    uint64_t first, count;  // chunks
};

struct read_outcome {
    std::string bytes;
    int64_t rc = 0;
    std::string why;
};

// The runs of the image decoding ahead, each waited for: the next read
// finds them decoded. Whether there were any.
bool settle_ahead(aff4::image& img) {
    aff4::decode_pool& p = *img.pool;
    for (size_t i = 0; i < p.ring.count; ++i) aff4::pool_wait(p, p.slots[(p.ring.head + i) % p.ring.cap]);
    return p.ring.count > 0;
}

// The reads one after another on an image opened with that many threads;
// settle: the chunks decoded ahead are done before each next read. A
// failure's text is the read's; a read that does not fail leaves the text
// that was there.
std::vector<read_outcome> run_reads(const std::string& path, unsigned threads, const std::vector<chunk_read>& reads,
                                    bool settle) {
    threads_guard g(threads);
    aff4::image img;
    EXPECT_EQ(aff4::image_open(path.c_str(), img), 0) << aff4::last_error();
    std::vector<read_outcome> out;
    for (const chunk_read& r : reads) {
        read_outcome o;
        o.bytes.assign(r.count * k_chunk, '\0');
        aff4::fail(0, "before the read");
        o.rc = aff4::image_read(img, r.first * k_chunk, reinterpret_cast<uint8_t*>(o.bytes.data()), o.bytes.size());
        o.why = aff4::last_error();
        if (o.rc < 0) o.bytes.clear();
        else o.bytes.resize(static_cast<size_t>(o.rc));
        if (settle && img.pool) settle_ahead(img);
        out.push_back(std::move(o));
    }
    return out;
}

// Sequential reads of every size, and reads back and forth, read the
// image's bytes; a read that goes on from the last leaves the chunks after
// its end decoding ahead.
TEST(Aff4Threads, SequentialReadsReadTheChunksDecodedAhead) {
    temp_dir dir;
    image_recipe s = stream_recipe("snappy", false);
    s.build();
    std::string path = dir.file("s.aff4", s.write());
    image_recipe d = stream_recipe("deflate", true);
    d.build();
    std::string dpath = dir.file("d.aff4", d.write());
    for (unsigned threads : {2u, 3u, 8u}) {
        for (const std::string* p : {&path, &dpath}) {
            const std::string& data = p == &path ? s.data : d.data;
            SCOPED_TRACE(*p + " on " + std::to_string(threads) + " threads");
            threads_guard g(threads);
            int h = AFF4_open(p->c_str());
            ASSERT_GE(h, 0) << aff4::last_error();
            // Whole chunks, chunks and a part (the next read takes that chunk
            // through the cache, then goes on), fewer than a run.
            for (int piece : {int(k_chunk) * 64, int(k_chunk) * 100 + 77, int(k_chunk) * 2, int(k_chunk) * 37}) {
                int err = 0;
                std::string got = read_all(h, 0, data.size(), piece, &err);
                EXPECT_EQ(err, 0) << piece;
                EXPECT_TRUE(got == data) << "pieces of " << piece;
            }
            // Back and forth: each read elsewhere drops what was decoded ahead.
            for (auto [off, len] : std::initializer_list<std::pair<uint64_t, uint64_t>>{
                     {0, 64}, {64, 64}, {128, 64}, {0, 64}, {64, 64}, {500, 64}, {192, 64}, {256, 2}, {64, 200}}) {
                std::string b(len * k_chunk, '\0');
                int n = AFF4_read(h, off * k_chunk, b.data(), static_cast<int>(b.size()));
                ASSERT_EQ(n, static_cast<int>(b.size()));
                EXPECT_TRUE(b == data.substr(off * k_chunk, b.size())) << "chunks " << off << " + " << len;
            }
            AFF4_close(h);
        }
    }
    // The second of two reads in a row leaves runs from its end in flight;
    // the first, and a read elsewhere, none.
    threads_guard g(4);
    aff4::image img;
    ASSERT_EQ(aff4::image_open(path.c_str(), img), 0) << aff4::last_error();
    std::string b(64 * k_chunk, '\0');
    auto* out = reinterpret_cast<uint8_t*>(b.data());
    ASSERT_EQ(aff4::image_read(img, 0, out, b.size()), static_cast<int64_t>(b.size()));
    EXPECT_EQ(img.pool->ring.count, 0u);
    ASSERT_EQ(aff4::image_read(img, b.size(), out, b.size()), static_cast<int64_t>(b.size()));
    ASSERT_GT(img.pool->ring.count, 0u);
    EXPECT_EQ(img.pool->slots[img.pool->ring.head].first, 128u);
    EXPECT_TRUE(settle_ahead(img));
    ASSERT_EQ(aff4::image_read(img, 300 * k_chunk, out, b.size()), static_cast<int64_t>(b.size()));
    EXPECT_EQ(img.pool->ring.count, 0u);
    EXPECT_TRUE(b == s.data.substr(300 * k_chunk, b.size()));
}

// A damaged chunk (or a missing index) just after a read's end is decoded
// ahead: the read that asks for it fails as on the reader's thread alone, with
// the first failing chunk's errno and text; a read that does not ask for it
// never fails, nor changes the failure text. As many reads on one thread.
TEST(Aff4Threads, ChunkDecodedAheadFailsOnlyTheReadThatAsksForIt) {
    temp_dir dir;
    struct ahead_case {
        const char* name;
        std::vector<size_t> damaged;
        size_t dropped_index;  // the bevy of this chunk has no index (0: none)
        std::vector<chunk_read> reads;
        std::vector<int> err;  // of each read
        const char* says;      // in the failures
    };
    const ahead_case cases[] = {
        {"damaged just after the end, then read", {128}, 0,
         {{0, 64}, {64, 64}, {128, 64}}, {0, 0, EIO}, "chunk 128 of"},
        {"damaged just after the end, never read", {128}, 0,
         {{0, 64}, {64, 64}, {0, 64}, {64, 64}}, {0, 0, 0, 0}, ""},
        {"damaged later in the run the read ends in", {131}, 0,
         {{0, 64}, {64, 64}, {128, 2}, {130, 64}}, {0, 0, 0, EIO}, "chunk 131 of"},
        {"damaged ahead, the read starts a chunk later", {128}, 0,
         {{0, 64}, {64, 64}, {129, 64}, {193, 64}}, {0, 0, 0, 0}, ""},
        {"two damaged ahead, the earlier fails", {150, 140}, 0,
         {{0, 64}, {64, 64}, {128, 64}}, {0, 0, EIO}, "chunk 140 of"},
        {"the next bevy has no index", {}, 126,
         {{0, 63}, {63, 63}, {126, 64}}, {0, 0, ENOENT}, ".index is missing"},
        {"the next bevy has no index, never read", {}, 126,
         {{0, 63}, {63, 63}, {63, 63}}, {0, 0, 0}, ""},
        {"damaged before a missing index", {127}, 133,
         {{0, 63}, {63, 63}, {126, 64}}, {0, 0, EIO}, "chunk 127 of"},
    };
    for (const ahead_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_recipe s = stream_recipe("lz4", false);
        s.data = std::string(s.data.size(), 'a');  // every chunk compresses
        s.build();
        for (size_t n : c.damaged) damage_chunk(s, n);
        if (c.dropped_index) {
            char num[32];
            snprintf(num, sizeof num, "/%08zu.index", c.dropped_index / k_per_bevy);
            std::string name = s.member(num)->name;
            std::erase_if(s.members, [&](const zip_member& m) { return m.name == name; });
        }
        std::string path = dir.file("ahead.aff4", s.write());
        std::vector<read_outcome> one = run_reads(path, 1, c.reads, false);
        for (unsigned threads : {2u, 8u}) {
            for (bool settle : {true, false}) {
                SCOPED_TRACE(std::to_string(threads) + " threads" + (settle ? ", each read's ahead done" : ""));
                std::vector<read_outcome> many = run_reads(path, threads, c.reads, settle);
                ASSERT_EQ(many.size(), c.reads.size());
                for (size_t i = 0; i < c.reads.size(); ++i) {
                    SCOPED_TRACE("read " + std::to_string(i));
                    int err = one[i].rc < 0 ? static_cast<int>(-one[i].rc) : 0;
                    EXPECT_EQ(err, c.err[i]);
                    EXPECT_EQ(many[i].rc, one[i].rc);
                    EXPECT_EQ(many[i].why, one[i].why);
                    EXPECT_TRUE(many[i].bytes == one[i].bytes);
                    if (err) {
                        EXPECT_NE(one[i].why.find(c.says), std::string::npos) << one[i].why;
                    } else {
                        EXPECT_EQ(many[i].why, "before the read");
                        const chunk_read& r = c.reads[i];
                        EXPECT_TRUE(one[i].bytes == s.data.substr(r.first * k_chunk, r.count * k_chunk));
                    }
                }
            }
        }
    }
}

// Closing an image while its threads decode ahead ends them and frees
// nothing they still use (the sanitizer build watches), from the reading
// thread or from another while reads go on.
TEST(Aff4Threads, CloseWhileDecodingAhead) {
    temp_dir dir;
    image_recipe s = stream_recipe("deflate", false);
    s.build();
    std::string path = dir.file("s.aff4", s.write());
    threads_guard g(4);
    size_t base = task_count();
    for (uint64_t read_chunks : {2u, 64u, 250u}) {
        aff4::image* img = new aff4::image;
        ASSERT_EQ(aff4::image_open(path.c_str(), *img), 0) << aff4::last_error();
        std::string b(read_chunks * k_chunk, '\0');
        auto* out = reinterpret_cast<uint8_t*>(b.data());
        ASSERT_EQ(aff4::image_read(*img, 0, out, b.size()), static_cast<int64_t>(b.size()));
        ASSERT_EQ(aff4::image_read(*img, b.size(), out, b.size()), static_cast<int64_t>(b.size()));
        EXPECT_GT(img->pool->ring.count, 0u);
        delete img;
        EXPECT_EQ(task_count(), base);
    }

    int h = AFF4_open(path.c_str());
    ASSERT_GE(h, 0);
    std::atomic<bool> started{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        std::string b(64 * k_chunk, '\0');
        for (uint64_t off = 0;; off = (off + b.size()) % (s.data.size() - b.size())) {
            errno = 0;
            int n = AFF4_read(h, off, b.data(), static_cast<int>(b.size()));
            started = true;
            started.notify_one();
            if (n < 0 && errno == EBADF) break;
            if (n != static_cast<int>(b.size()) || b != s.data.substr(off, b.size())) ++bad;
        }
    });
    started.wait(false);
    EXPECT_EQ(AFF4_close(h), 0);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(task_count(), base);
}

// ---- a thread that does not end ----------------------------------------

off_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits (at most a minute) until pred holds.
template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 60000; ++i) {
        if (pred()) return true;
        usleep(1000);
    }
    return pred();
}

// Runs this test program again with args and the extra environment
// entries: its exit status (-1 when it could not be run).
int run_self(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> a, v;
    for (std::string& x : argv) a.push_back(x.data());
    for (std::string& x : envs) v.push_back(x.data());
    a.push_back(nullptr);
    v.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), v.data()) != 0) return -1;
    const int status = wait_child(pid, command_text(argv));
    return status < 0 ? -1 : exit_status(status);
}

constexpr const char* k_stall_image = "KXDD_AFF4_STALL_IMAGE";
constexpr const char* k_stall_mark = "KXDD_AFF4_STALL_MARK";

// Run as the child of CloseDoesNotWaitForAThreadStuckInARead, with the reads
// of chunks 4 and 5 stalled: the second read takes chunks 2 and 3 decoded
// ahead and leaves 4 and 5 to the threads, one of which then sits in the
// stalled read while the image ends.
TEST(Aff4ThreadsChild, DISABLED_CloseLeavesAStalledThreadBehind) {
    const char* path = getenv(k_stall_image);
    const char* mark = getenv(k_stall_mark);
    ASSERT_TRUE(path && mark) << "runs as the child of Aff4Threads.CloseDoesNotWaitForAThreadStuckInARead";
    threads_guard g(4);
    size_t base = task_count();
    auto* img = new aff4::image;
    ASSERT_EQ(aff4::image_open(path, *img), 0) << aff4::last_error();
    std::string b(2 * k_chunk, '\0');
    auto* out = reinterpret_cast<uint8_t*>(b.data());
    ASSERT_EQ(aff4::image_read(*img, 0, out, b.size()), static_cast<int64_t>(b.size()));
    settle_ahead(*img);
    ASSERT_EQ(file_size(mark), 0) << "a read before chunk 4 stalled";
    ASSERT_EQ(aff4::image_read(*img, b.size(), out, b.size()), static_cast<int64_t>(b.size()));
    ASSERT_TRUE(wait_for([&] { return file_size(mark) > 0; })) << "no thread began the stalled read";
    delete img;
    // The stall lasts far longer than the end's bound: the thread is still
    // in it, and the image's end did not wait for it.
    EXPECT_GT(task_count(), base) << "the end of the image waited for a thread stuck in a read";
    // Once its read returns, it frees what it kept (the sanitizers watch).
    EXPECT_TRUE(wait_for([&] { return task_count() == base; })) << "the thread left behind never ended";
}

// The end of an image joins its decoding threads within a bound: a thread
// stuck in a read of the image file is left behind with what it may touch,
// and frees it when the read returns.
TEST(Aff4Threads, CloseDoesNotWaitForAThreadStuckInARead) {
    temp_dir dir;
    image_recipe s = stream_recipe("snappy", false);
    s.build();
    std::string path = dir.file("s.aff4", s.write());
    // Where chunks 4 and 5 lie in the file.
    uint64_t from = 0, to = 0;
    {
        threads_guard g(1);
        aff4::image img;
        ASSERT_EQ(aff4::image_open(path.c_str(), img), 0) << aff4::last_error();
        std::string b(8 * k_chunk, '\0');
        ASSERT_EQ(aff4::image_read(img, 0, reinterpret_cast<uint8_t*>(b.data()), b.size()),
                  static_cast<int64_t>(b.size()));
        const aff4::bevy& bevy = img.linear->bevies.at(0);
        ASSERT_TRUE(bevy.loaded && bevy.data && bevy.index.size() > 5);
        from = bevy.data->data + bevy.index[4].offset;
        to = bevy.data->data + bevy.index[5].offset + bevy.index[5].length;
    }
    fi_options o;
    o.path = path;
    o.ranges = {{from, to}};
    o.stall_ms = 10000;
    o.mark = dir.file("mark", "");
    // The entries given come first: the child finds them before any of this
    // process's own.
    std::vector<std::string> env = fi_env(o);
    env.push_back(std::string(k_stall_image) + "=" + path);
    env.push_back(std::string(k_stall_mark) + "=" + o.mark);
    EXPECT_EQ(run_self({"--gtest_also_run_disabled_tests",
                        "--gtest_filter=Aff4ThreadsChild.DISABLED_CloseLeavesAStalledThreadBehind"},
                       env),
              0)
        << "the child's failure is printed above";
}

}  // namespace
