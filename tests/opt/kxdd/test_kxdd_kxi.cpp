// kxdd with cache images: copies into a device through a copy-on-write
// cache ("?wcache=" and ".kxi" projects) leave the device as it was, and the
// cache, found through the cache directory of the client configuration,
// gives the written data back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kxdd_e2e.h"
#include "kxsd_server/kxsd_server_proc.h"
#include "libpal/hash/crc.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr size_t MiB = 1 << 20;
constexpr int k_wait_ms = 30000;  // only reached when something is wrong

// Table entry i of a cache file (0: the block is not cached, or no table yet).
unsigned long long table_entry(const std::string& cache, int i) {
    std::ifstream f(cache, std::ios::binary);
    unsigned char b[8] = {};
    f.seekg(24 + 8 * i);
    if (!f.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
    unsigned long long v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | b[k];
    return v;
}

struct stat_of {
    struct stat st {};
    bool ok;
    explicit stat_of(const std::string& path) : ok(stat(path.c_str(), &st) == 0) {}
    int mode() const { return ok ? static_cast<int>(st.st_mode & 07777) : -1; }
};

class KxddKxi : public ::testing::Test {
protected:
    void SetUp() override {
        base_data = random_bytes(3 * MiB + 5 * 512, 2126);
        base = dir.file("base.img");
        write_file(base, base_data);
        cache_dir = dir.file("cache");
        write_file(dir.file("kx_client.ini"), "[conf]\ncache_dir=" + cache_dir + "\n");
        char name[64];
        snprintf(name, sizeof name, "%x", hash_crc32(base.data(), base.size(), 0));
        default_cache = cache_dir + "/" + name + ".cache";
        default_proj = cache_dir + "/" + name + ".kxi";
    }
    proc_result run(const std::vector<std::string>& args, const std::string& input = {}) {
        return run_kxdd(args, input, {"KX_ENV_CONF_DIR=" + dir.path});
    }
    // kxdd run from the directory cwd, with its arguments as shell words.
    proc_result run_in(const std::string& cwd, const std::string& args) {
        return run_proc({"sh", "-c", "cd '" + cwd + "' && exec '" + kxdd_bin() + "' " + args}, {},
                        {"KX_ENV_CONF_DIR=" + dir.path});
    }
    // Writes data through the output name at byte offset seek, as dd with
    // conv=notrunc would, and applies it to the model.
    void patch(const std::string& out, const std::string& data, size_t seek, std::string& model) {
        ASSERT_LE(seek + data.size(), model.size());
        std::string in = dir.file("patch.bin");
        write_file(in, data);
        proc_result r = run({"if=" + in, "of=" + out, "bs=4096", "seek=" + std::to_string(seek / 4096), "conv=notrunc"});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        // Written through the cache, also where nothing of it is left to see.
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "\nout type=[kxi] size: ")) << excerpt(err);
        EXPECT_TRUE(contains(err, "\n" + std::to_string(data.size()) + " bytes (")) << excerpt(err);
        model.replace(seek, data.size(), data);
    }
    std::string read_back(const std::string& in) {
        std::string out = dir.file("out.bin");
        std::remove(out.c_str());
        proc_result r = run({"if=" + in, "of=" + out, "bs=64K"});
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        return read_file(out);
    }

    temp_dir dir;
    std::string base;
    std::string base_data;
    std::string cache_dir;
    std::string default_cache;
    std::string default_proj;
};

TEST_F(KxddKxi, CopyThroughTheDefaultCacheAndReadItBack) {
    std::string model = base_data;
    patch(base + "?wcache=", random_bytes(8192, 1), 300 * 4096, model);
    EXPECT_TRUE(read_file(base) == base_data) << "the base was written";
    // Named by the CRC-32 of the device in the configured cache directory,
    // one block cached, with its project beside it.
    EXPECT_EQ(file_size(default_cache), static_cast<long long>(24 + 8 * 4 + MiB));
    EXPECT_TRUE(exists(default_proj));

    EXPECT_TRUE(read_back(base + "?wcache=") == model) << "reading through the cache differs from dd's copy";
    EXPECT_TRUE(read_back(default_proj) == model) << "reading through the project differs";

    // The project as an output goes on with the same cache.
    patch(default_proj, random_bytes(5 * 512, 2), 3 * MiB, model);  // up to the end of the short last block
    EXPECT_TRUE(read_back(base + "?wcache=") == model);
    EXPECT_EQ(file_size(default_cache), static_cast<long long>(24 + 8 * 4 + 2 * MiB));
    EXPECT_TRUE(read_file(base) == base_data);
    EXPECT_TRUE(read_back(base) == base_data);
}

// A run that only reads the device - a copy from it, a compare against it,
// a hash - leaves its files byte for byte as they were, its project too (it
// was written again without the keys the copy into it had named).
TEST_F(KxddKxi, RunsThatReadTheDeviceLeaveItsFilesAsTheyWere) {
    const std::string out = base + "?wcache=" + cache_dir + "/c.cache";
    std::string model = base_data;
    patch(out, random_bytes(8192, 5), 100 * 4096, model);
    const std::string proj = cache_dir + "/c.kxi", cache = cache_dir + "/c.cache";
    ASSERT_TRUE(exists(proj));
    const std::string proj_before = read_file(proj), cache_before = read_file(cache);
    const std::string same = dir.file("same.bin");
    write_file(same, model);
    const std::vector<std::vector<std::string>> runs = {
        {"if=" + out, "of=" + dir.file("copy.bin"), "bs=64K"},
        {"if=" + same, "of=" + out, "diff_mode=byte"},
        {"if=" + out, "hash_mode=md5"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        proc_result r = run(args);
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(read_file(proj) == proj_before) << read_file(proj);
        EXPECT_TRUE(read_file(cache) == cache_before);
        EXPECT_TRUE(read_file(base) == base_data);
    }
    // Nor does such a run make a project that is not there.
    ASSERT_EQ(std::remove(proj.c_str()), 0);
    proc_result r = run(runs[1]);
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_FALSE(exists(proj));
}

TEST_F(KxddKxi, NamedAndMemoryCaches) {
    std::string model = base_data;
    patch(base + "?wcache=" + cache_dir + "/named.cache", random_bytes(4096, 3), MiB, model);
    EXPECT_EQ(file_size(cache_dir + "/named.cache"), static_cast<long long>(24 + 8 * 4 + MiB));
    EXPECT_TRUE(read_back(base + "?wcache=" + cache_dir + "/named.cache") == model);

    std::string unchanged = base_data;
    patch(base + "?wcache=memory", random_bytes(4096, 4), 0, unchanged);
    EXPECT_TRUE(read_file(base) == base_data);
    EXPECT_TRUE(read_back(base + "?wcache=" + cache_dir + "/named.cache") == model) << "the memory cache reached a file";
    EXPECT_FALSE(exists(default_cache));
}

TEST_F(KxddKxi, DamagedCacheIsRefusedWithoutOutput) {
    std::string model = base_data;
    patch(base + "?wcache=", random_bytes(4096, 5), 2 * MiB, model);
    const std::string good = read_file(default_cache);
    struct row {
        const char* what;
        std::string cache;
        std::string base;
        const char* text;
    };
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    const row rows[] = {
        {"bad magic", bad_magic, base_data, "] invalid magic"},
        {"cut in the table", good.substr(0, 30), base_data, "] invalid head_2"},
        {"cut in the block", good.substr(0, good.size() - 4096), base_data, "] invalid head_2"},
        {"base grew", good, base_data + std::string(512, 'g'), "] mismatch file_size"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(default_cache, r.cache);
        write_file(base, r.base);
        std::string out = dir.file("out.bin");
        std::remove(out.c_str());
        proc_result p = run({"if=" + base + "?wcache=", "of=" + out, "bs=64K"});
        EXPECT_NE(p.status, 0);
        EXPECT_TRUE(contains(clean_err(p.err), "[" + default_cache + r.text)) << excerpt(p.err);
        EXPECT_LE(file_size(out), 0);
        EXPECT_TRUE(read_file(default_cache) == r.cache) << "a refused cache was changed";
    }
}

TEST_F(KxddKxi, RelativeBaseNamesAreTheFileInTheWorkingDirectory) {
    // Two directories hold a "base.img" each, of the same size.
    std::string other_dir = dir.file("other");
    std::filesystem::create_directories(other_dir);
    std::string other_data = random_bytes(base_data.size(), 77);
    write_file(other_dir + "/base.img", other_data);
    write_file(dir.file("patch.bin"), random_bytes(4096, 6));
    proc_result w = run_in(dir.path, "if=patch.bin 'of=base.img?wcache=' bs=4096 seek=16 conv=notrunc");
    ASSERT_EQ(w.status, 0) << excerpt(w.err);
    std::string model = base_data;
    model.replace(16 * 4096, 4096, read_file(dir.file("patch.bin")));

    // The other directory's file has a cache of its own (none yet) ...
    proc_result r = run_in(other_dir, "'if=base.img?wcache=' of=" + dir.file("out.bin") + " bs=64K");
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(dir.file("out.bin")) == other_data) << "another directory's file got this cache";
    // ... and the project names the base it was made for, wherever it is read.
    r = run_in(other_dir, "if=" + default_proj + " of=" + dir.file("out.bin") + " bs=64K");
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(dir.file("out.bin")) == model);
    EXPECT_TRUE(read_file(base) == base_data);
}

// A relative cache name is a file in the working directory, as any other
// relative name (not one in the cache directory): its project lies beside
// it and finds it from anywhere.
TEST_F(KxddKxi, RelativeCacheNamesAreFilesInTheWorkingDirectory) {
    const std::string work = dir.file("work"), other = dir.file("other");
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(other);
    write_file(dir.file("patch.bin"), random_bytes(4096, 41));
    proc_result w = run_in(work, "if=" + dir.file("patch.bin") + " 'of=" + base + "?wcache=c.cache' bs=4096 seek=16");
    ASSERT_EQ(w.status, 0) << excerpt(w.err);
    std::string model = base_data;
    model.replace(16 * 4096, 4096, read_file(dir.file("patch.bin")));
    EXPECT_TRUE(exists(work + "/c.cache"));
    EXPECT_TRUE(exists(work + "/c.kxi"));
    EXPECT_FALSE(exists(cache_dir + "/c.cache")) << "a relative name went to the cache directory";
    EXPECT_TRUE(read_file(base) == base_data);

    for (const auto& [cwd, name] : {std::pair{work, base + "?wcache=c.cache"}, std::pair{other, work + "/c.kxi"}}) {
        SCOPED_TRACE(cwd + ": " + name);
        std::remove(dir.file("out.bin").c_str());
        proc_result r = run_in(cwd, "'if=" + name + "' of=" + dir.file("out.bin") + " bs=64K");
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(read_file(dir.file("out.bin")) == model);
    }
}

// A cache device is as long as its base. A copy into it ends where its
// input ends, wherever that is (a file or a stream shorter than the device
// leaves the base's bytes behind it), and fails as on a full disk when its
// input goes on past the device's end, the device holding what fitted.
TEST_F(KxddKxi, ACopyEndsAtItsInputsEndOrFailsAtTheEndOfTheDevice) {
    const size_t size = base_data.size();
    constexpr size_t block = 64 * 1024;
    struct row {
        const char* what;
        size_t len;
        bool stream;
        size_t seek;  // in blocks of 64 KiB
        int status;
    };
    const row rows[] = {
        {"a longer file", size + MiB, false, 0, 1},
        {"a longer stream", size + MiB, true, 0, 1},
        {"a file longer than the room behind seek", size, false, 16, 1},
        {"a stream longer than the room behind seek", size - 16 * block + 1, true, 16, 1},
        {"a file as long as the device", size, false, 0, 0},
        {"a stream as long as the device", size, true, 0, 0},
        {"a stream that ends at the device's end behind seek", size - 16 * block, true, 16, 0},
        {"a shorter stream", MiB + 100, true, 16, 0},
        {"a shorter file", MiB + 100, false, 16, 0},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = base + "?wcache=" + cache_dir + "/f" + std::to_string(n) + ".cache";
        const std::string data = random_bytes(r.len, 50 + n++);
        write_file(dir.file("in.bin"), data);
        proc_result p = run({r.stream ? "if=/dev/stdin" : "if=" + dir.file("in.bin"), "of=" + out, "bs=64K",
                             "seek=" + std::to_string(r.seek)},
                            r.stream ? data : std::string());
        EXPECT_EQ(p.status, r.status) << excerpt(p.err);
        const size_t at = r.seek * block, fits = std::min(r.len, size - at);
        const std::string err = clean_err(p.err);
        EXPECT_EQ(contains(err, "offset=" + std::to_string(size) + " error: Disk is full."), r.status == 1) << excerpt(err);
        EXPECT_TRUE(contains(err, "\n" + std::to_string(fits) + " bytes (")) << excerpt(err);
        std::string model = base_data;
        model.replace(at, fits, data.substr(0, fits));
        EXPECT_TRUE(read_back(out) == model);
    }
    EXPECT_TRUE(read_file(base) == base_data);
}

// A stopped copy into a cache device is not resumed: the device is as long
// as its base whatever the copy wrote, and keeps no record of where it
// stopped. The resume is refused (never "nothing to copy" with the device
// half written) and leaves the device and its files as they were.
TEST_F(KxddKxi, AResumeIntoACacheDeviceIsRefusedAndChangesNothing) {
    const std::string cache = cache_dir + "/s.cache", proj = cache_dir + "/s.kxi";
    const std::string out = base + "?wcache=" + cache;
    const std::string data = random_bytes(base_data.size(), 60);
    write_file(dir.file("in.bin"), data);
    live_proc copy({"env", "KX_ENV_CONF_DIR=" + dir.path, kxdd_bin(), "if=/dev/stdin", "of=" + out, "bs=1M"},
                   {.pipe_in = true});
    ASSERT_TRUE(copy.feed(data.substr(0, MiB)));
    ASSERT_TRUE(copy.wait_until([&] { return table_entry(cache, 0) != 0; }, k_wait_ms)) << excerpt(copy.err());
    copy.send(SIGINT);
    // The input stays open until the copy has ended on the stop.
    ASSERT_TRUE(copy.wait_until([&] { return copy.ended(); }, k_wait_ms)) << "still running after SIGINT";
    ASSERT_EQ(copy.finish(k_wait_ms), 8) << excerpt(copy.err());
    std::string model = base_data;
    model.replace(0, MiB, data.substr(0, MiB));
    ASSERT_TRUE(read_back(out) == model);
    const std::string cache_before = read_file(cache), proj_before = read_file(proj);

    struct row {
        std::string in;
        std::string name;
        std::string input;  // fed on standard input
    };
    const row rows[] = {{"/dev/stdin", out, data}, {dir.file("in.bin"), out, ""}, {dir.file("in.bin"), proj, ""}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in + " into " + r.name);
        proc_result p = run({"if=" + r.in, "of=" + r.name, "bs=1M", "conv=resume"}, r.input);
        EXPECT_EQ(p.status, 1) << excerpt(p.err);
        EXPECT_TRUE(contains(clean_err(p.err), "conv=resume cannot go on in it")) << excerpt(p.err);
        EXPECT_TRUE(read_file(cache) == cache_before) << "the refused resume changed the cache";
        EXPECT_TRUE(read_file(proj) == proj_before) << "the refused resume changed the project";
        EXPECT_TRUE(read_back(out) == model);
    }
    EXPECT_TRUE(read_file(base) == base_data);
}

// While one run writes through a cache, a second writer is refused at its
// open, by whatever name it reaches the cache; a reader beside the writer
// runs and sees what the writer has written so far. The writer, held at a
// known point by its input, finds every block it wrote.
TEST_F(KxddKxi, ASecondWriterIsRefusedWhileTheFirstWrites) {
    const std::string out = base + "?wcache=" + cache_dir + "/c.cache";
    const std::string cache = cache_dir + "/c.cache";
    const std::string proj = cache_dir + "/c.kxi";
    // 1.5 MiB from 1 MiB on, in blocks of half a cache block: the first into
    // cache block 1, the last one into block 2.
    live_proc writer({"env", "KX_ENV_CONF_DIR=" + dir.path, kxdd_bin(), "of=" + out, "bs=512K", "seek=2", "count=3",
                      "conv=notrunc"},
                     {.pipe_in = true});
    const std::string data = random_bytes(3 * MiB / 2, 9);
    std::string model = base_data;
    ASSERT_TRUE(writer.feed(data.substr(0, MiB / 2)));
    // Its first block is whole in the cache once the table names it.
    ASSERT_TRUE(writer.wait_until([&] { return table_entry(cache, 1) != 0; }, k_wait_ms)) << excerpt(writer.err());
    model.replace(MiB, MiB / 2, data.substr(0, MiB / 2));

    write_file(dir.file("other.bin"), random_bytes(MiB / 2, 10));
    const std::string second_writers[] = {out, proj, base + "?wcache=" + cache};
    for (const std::string& name : second_writers) {
        SCOPED_TRACE(name);
        // The second half of block 2, which the first writer caches later
        // from the base: both runs would end well and this write be lost.
        proc_result r = run({"if=" + dir.file("other.bin"), "of=" + name, "bs=512K", "seek=5", "conv=notrunc"});
        EXPECT_NE(r.status, 0) << "a second writer ran";
        EXPECT_TRUE(contains(clean_err(r.err), "cache_file=[" + cache + "] is in use by another writer"))
            << excerpt(r.err);
    }
    EXPECT_TRUE(read_back(out) == model) << "a reader beside the writer";
    EXPECT_TRUE(read_back(proj) == model);

    ASSERT_TRUE(writer.feed(data.substr(MiB / 2)));
    EXPECT_EQ(writer.finish(k_wait_ms), 0) << excerpt(writer.err());
    model.replace(MiB, data.size(), data);
    EXPECT_TRUE(read_back(out) == model) << "a write of the first writer was lost";
    EXPECT_TRUE(read_file(base) == base_data);
}

// Blocks of any size, also off the sector grid, read and write through a
// cache as dd reads and writes a plain copy of the device.
TEST_F(KxddKxi, AnyBlockSizeReadsAndWritesThroughTheCache) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    const std::string ref = dir.file("ref.img");
    write_file(ref, base_data);
    const std::string out = base + "?wcache=" + cache_dir + "/c.cache";
    struct row {
        const char* bs;
        const char* seek;
        size_t len;
    };
    const row rows[] = {{"3000", "700", 1000000}, {"1000", "3098", 50001}, {"513", "1", 2 * MiB}};
    uint32_t seed = 20;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("bs=") + r.bs);
        write_file(dir.file("patch.bin"), random_bytes(r.len, seed++));
        auto ops = [&](const std::string& target) {
            return std::vector<std::string>{"if=" + dir.file("patch.bin"), "of=" + target, std::string("bs=") + r.bs,
                                            std::string("seek=") + r.seek, "conv=notrunc"};
        };
        std::vector<std::string> dd{"dd"};
        for (const std::string& op : ops(ref)) dd.push_back(op);
        proc_result w = run_proc(dd);
        ASSERT_EQ(w.status, 0) << excerpt(w.err);
        w = run(ops(out));
        ASSERT_EQ(w.status, 0) << excerpt(w.err);
        const std::string want = read_file(ref);
        ASSERT_EQ(want.size(), base_data.size());
        // Read back in the same blocks.
        std::string got_file = dir.file("got.bin");
        std::remove(got_file.c_str());
        proc_result rd = run({"if=" + out, "of=" + got_file, std::string("bs=") + r.bs});
        ASSERT_EQ(rd.status, 0) << excerpt(rd.err);
        EXPECT_TRUE(read_file(got_file) == want) << "differs from dd's copy";
    }
    EXPECT_TRUE(read_file(base) == base_data);
}

// The project holds the device's URL whole, password included: it and the
// cache are readable by their owner only, also when a project left readable
// by an earlier run is written again (by a new file, so the old one never
// takes the password).
TEST_F(KxddKxi, ProjectAndCacheAreReadableByTheirOwnerOnly) {
    kxsd_server_proc srv({"--password", "Pw0rd9Secret"});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string remote = random_bytes(2 * MiB, 30);
    write_file(srv.file("disk.img"), remote);
    const std::string url =
        "kxp://user:Pw0rd9Secret@127.0.0.1:" + std::to_string(srv.port()) + "/disk.img?wcache=" + cache_dir + "/r.cache";
    const std::string proj = cache_dir + "/r.kxi";
    const std::string cache = cache_dir + "/r.cache";
    std::string model = remote;
    patch(url, random_bytes(4096, 31), MiB, model);
    EXPECT_EQ(stat_of(proj).mode(), 0600);
    EXPECT_EQ(stat_of(cache).mode(), 0600);
    EXPECT_TRUE(contains(read_file(proj), "raw_file=kxp://user:Pw0rd9Secret@127.0.0.1:")) << excerpt(read_file(proj));

    // A project from an earlier run, readable by all, seen through a second name.
    ASSERT_EQ(chmod(proj.c_str(), 0644), 0);
    ASSERT_EQ(link(proj.c_str(), dir.file("old.kxi").c_str()), 0);
    write_file(proj, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=x\ncache_file=r.cache\n");
    patch(url, random_bytes(4096, 32), 0, model);
    EXPECT_EQ(stat_of(proj).mode(), 0600);
    EXPECT_TRUE(contains(read_file(proj), "Pw0rd9Secret"));
    EXPECT_FALSE(contains(read_file(dir.file("old.kxi")), "Pw0rd9Secret")) << "the readable file took the password";
    EXPECT_TRUE(read_back(proj) == model);
    EXPECT_TRUE(read_file(srv.file("disk.img")) == remote);
}

}  // namespace
