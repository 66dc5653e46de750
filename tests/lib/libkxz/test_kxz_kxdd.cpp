// The built kxdd with compressed images: in and out, image to image with
// packed blocks passed through, and a resumed copy.
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <vector>

#include "kxz_test_util.h"
#include "support/cpus.h"
#include "support/excerpt.h"
#include "libkxz/kxz_format.h"

namespace {

using namespace kxz_test;

std::string mixed(size_t n) {
    std::string s = marked_data(n);
    std::mt19937 gen(8);
    // Every third 64 KiB is noise, so some records are longer than their block.
    for (size_t at = 0; at < n; at += 3 * 65536)
        for (size_t i = at; i < std::min(n, at + 65536); ++i) s[i] = static_cast<char>(gen());
    return s;
}

int cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// kxdd through a shell that can pin it to one processor and limit the size
// of the files it writes (SIGXFSZ ignored: the write fails with EFBIG).
proc_result run_limited(const std::vector<std::string>& args, bool one_cpu, long fsize_blocks = -1) {
    std::string script;
    if (fsize_blocks >= 0) script += "ulimit -f " + std::to_string(fsize_blocks) + "; trap '' XFSZ; ";
    script += "cpu=$1; shift; ";
    script += one_cpu ? "exec taskset -c \"$cpu\" \"$0\" \"$@\"" : "exec \"$0\" \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, kxdd_bin(), std::to_string(first_cpu())};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_proc(argv);
}

// Two images of the same blocks agree byte for byte but for their guid.
::testing::AssertionResult same_image(const std::string& a, const std::string& b) {
    std::string x = read_file(a), y = read_file(b);
    if (x.size() != y.size())
        return ::testing::AssertionFailure() << a << ": " << x.size() << " bytes, " << b << ": " << y.size();
    if (x.size() >= KXZ_H_GUID + KXZ_GUID_SIZE) {
        memset(x.data() + KXZ_H_GUID, 0, KXZ_GUID_SIZE);
        memset(y.data() + KXZ_H_GUID, 0, KXZ_GUID_SIZE);
    }
    return same_bytes(x, y);
}

class KxzKxdd : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.file(name); }
    void kxdd(const std::vector<std::string>& args) {
        proc_result r = run_kxdd(args);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
    }
    temp_dir dir;
};

TEST_F(KxzKxdd, CopyInAndOutGivesBackEveryByte) {
    std::string data = mixed(5 * 1024 * 1024 + 123);
    write_file(path("data"), data);
    for (const char* bs : {"bs=1M", "bs=64k"}) {
        SCOPED_TRACE(bs);
        ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("data"), "of=" + path("x.kxz"), bs}));
        EXPECT_FALSE(file_exists(path("x.kxz_off")));
        // A copy back of each round's own: the last round's cannot stand in for it.
        const std::string back = path(std::string("back-") + bs);
        ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("x.kxz"), "of=" + back, "bs=100k"}));
        EXPECT_TRUE(same_bytes(read_file(back), data));
        if (!oracle_available()) continue;
        std::string unpacked;
        oracle_result o = oracle_read(path("x.kxz"), &unpacked);
        ASSERT_EQ(o.status, 0) << excerpt(o.err);
        EXPECT_TRUE(same_bytes(unpacked, data));
        EXPECT_EQ(o.num("block_len"), std::string(bs) == "bs=1M" ? 1 << 20 : 64 << 10);
    }
    // Without the oracle only the round trip was checked.
    KXZ_NEED_ORACLE();
}

TEST_F(KxzKxdd, ImageToImagePassesPackedBlocksThrough) {
    KXZ_NEED_ORACLE();
    // The independent writer packs harder than the tool does, so records
    // that arrive unchanged are told apart from records packed again.
    std::string data = mixed(3 * 1024 * 1024 + 5000);
    ASSERT_EQ(oracle_write(data, path("in.kxz"), 256 * 1024, PACK_LZ4, 0, 0x8000000, false), 0);
    ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("in.kxz"), "of=" + path("pass.kxz"), "bs=256k"}));
    ASSERT_NO_FATAL_FAILURE(
        kxdd({"if=" + path("in.kxz"), "of=" + path("repack.kxz"), "disable_pack_transport=1", "bs=256k"}));
    std::string in = read_file(path("in.kxz"));
    std::string pass = read_file(path("pass.kxz"));
    std::string repack = read_file(path("repack.kxz"));
    EXPECT_TRUE(in.substr(KXZ_HEADER_SIZE) == pass.substr(KXZ_HEADER_SIZE)) << "records passed unchanged";
    EXPECT_FALSE(in.substr(KXZ_HEADER_SIZE) == repack.substr(KXZ_HEADER_SIZE)) << "records packed again";
    for (const char* name : {"pass.kxz", "repack.kxz"}) {
        std::string unpacked;
        oracle_result o = oracle_read(path(name), &unpacked);
        ASSERT_EQ(o.status, 0) << name << ": " << excerpt(o.err);
        EXPECT_TRUE(same_bytes(unpacked, data)) << name;
        EXPECT_EQ(o.num("block_len"), 256 * 1024) << name;
    }
}

TEST_F(KxzKxdd, ResumedCopyContinuesTheImage) {
    std::string data = mixed(4 * 1024 * 1024);
    write_file(path("data"), data);
    ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("data"), "of=" + path("r.kxz"), "bs=512k", "count=3"}));
    // The resume finds the three blocks of the first run and copies the rest after them.
    proc_result r = run_kxdd({"if=" + path("data"), "of=" + path("r.kxz"), "bs=512k", "conv=resume"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    const std::string err = strip_ansi(r.err);
    EXPECT_NE(err.find("out type=[kxz] size: 1572864 (1.5M) offset: 1572864 "), std::string::npos) << excerpt(err);
    EXPECT_NE(err.find("\n2621440 bytes ("), std::string::npos) << excerpt(err);
    ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("r.kxz"), "of=" + path("back")}));
    EXPECT_TRUE(same_bytes(read_file(path("back")), data));
    EXPECT_FALSE(file_exists(path("r.kxz_off")));
}

// A resume into an image of 1 MiB blocks with other block sizes: the copy
// goes on in the image's blocks and ends with the bytes of one run; where
// its steps cannot change (sync pads each block, a count ending inside a
// block of the image) it is refused and the image and its side file are left
// as they were. An image whose header does not match its records (a damaged
// block length) is refused for what it is, and left as it was too.
TEST_F(KxzKxdd, ResumeWithAnotherBlockSizeCompletesOrChangesNothing) {
    const std::string data = mixed(3 * 1024 * 1024);
    write_file(path("data"), data);
    const std::string img = path("r.kxz"), side = img + "_off";
    auto started = [&]() {
        std::remove(img.c_str());
        std::remove(side.c_str());
        kxdd({"if=" + path("data"), "of=" + img, "bs=1M", "count=2"});
    };
    for (const char* bs : {"bs=512k", "bs=64k", "bs=3M", "bs=1000"}) {
        SCOPED_TRACE(bs);
        ASSERT_NO_FATAL_FAILURE(started());
        proc_result r = run_kxdd({"if=" + path("data"), "of=" + img, bs, "conv=resume"});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_NE(strip_ansi(r.err).find("takes blocks of 1048576 bytes: the copy goes on in steps of that length"),
                  std::string::npos)
            << excerpt(r.err);
        EXPECT_FALSE(file_exists(side));
        std::remove(path("back").c_str());
        ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + img, "of=" + path("back")}));
        EXPECT_TRUE(same_bytes(read_file(path("back")), data));
    }

    struct refused {
        const char* what;
        std::vector<std::string> args;
        std::string says;
        std::function<void(std::string&)> damage;  // of the started image, or none
    };
    const refused rows[] = {
        {"conv=sync", {"bs=512k", "conv=resume,sync"}, "conv=sync pads each block to its length", nullptr},
        {"a count inside a block", {"bs=512k", "count=1", "conv=resume"}, "count= blocks of this bs", nullptr},
        {"a damaged block length",
         {"bs=512k", "conv=resume"},
         "the image is damaged: its header gives it 2097152 bytes in blocks of 721355264",
         [](std::string& b) {
             const uint32_t bl = 721355264;
             memcpy(b.data() + KXZ_H_BLOCK_LEN, &bl, 4);
         }},
    };
    for (const refused& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(started());
        if (row.damage) {
            std::string b = read_file(img);
            row.damage(b);
            write_file(img, b);
        }
        const std::string before = read_file(img), side_before = read_file(side);
        std::vector<std::string> args = {"if=" + path("data"), "of=" + img};
        args.insert(args.end(), row.args.begin(), row.args.end());
        proc_result r = run_kxdd(args);
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        const std::string err = strip_ansi(r.err);
        EXPECT_NE(err.find(row.says), std::string::npos) << excerpt(err);
        EXPECT_EQ(err.find("1+0 records out"), std::string::npos) << excerpt(err);
        EXPECT_EQ(err.find("Disk is full"), std::string::npos) << excerpt(err);
        EXPECT_TRUE(read_file(img) == before) << "the image was changed";
        EXPECT_TRUE(read_file(side) == side_before) << "the side file was changed";
    }

    // A finished image (its last block short) takes nothing more: a resume
    // from a longer source is refused and leaves it as it was.
    write_file(path("short"), data.substr(0, 2 * 1024 * 1024 + 1000));
    std::remove(img.c_str());
    std::remove(side.c_str());
    ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("short"), "of=" + img, "bs=1M"}));
    const std::string finished = read_file(img);
    for (const char* bs : {"bs=1M", "bs=512k"}) {
        SCOPED_TRACE(bs);
        proc_result r = run_kxdd({"if=" + path("data"), "of=" + img, bs, "conv=resume"});
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        EXPECT_NE(strip_ansi(r.err).find("the image is complete"), std::string::npos) << excerpt(r.err);
        EXPECT_TRUE(read_file(img) == finished) << "the image was changed";
    }
}

// An image cannot be cut at a seek offset: a copy with a seek and without
// notrunc fails before it opens the image, so that an existing image,
// finished or one a resume could continue, is left as it was, and none is
// made where there was none.
TEST_F(KxzKxdd, SeekIntoAnImageFailsAndLeavesItAsItWas) {
    std::string data = mixed(2 * 1024 * 1024 + 1000);
    write_file(path("data"), data);
    for (const char* count : {"count=5", "count=3", ""}) {  // finished (an odd length), unfinished, none
        SCOPED_TRACE(count);
        std::remove(path("s.kxz").c_str());
        std::remove(path("s.kxz_off").c_str());
        if (*count) {
            ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("data"), "of=" + path("s.kxz"), "bs=512k", count}));
        }
        const bool had = file_exists(path("s.kxz")), had_side = file_exists(path("s.kxz_off"));
        const std::string before = had ? read_file(path("s.kxz")) : std::string();
        const std::string side = had_side ? read_file(path("s.kxz_off")) : std::string();
        proc_result r = run_kxdd({"if=" + path("data"), "of=" + path("s.kxz"), "bs=512k", "seek=1"});
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        EXPECT_NE(strip_ansi(r.err).find("truncate [" + path("s.kxz") +
                                         "] error: an image output cannot be cut at the seek offset"),
                  std::string::npos)
            << excerpt(r.err);
        ASSERT_EQ(file_exists(path("s.kxz")), had);
        if (had) {
            EXPECT_TRUE(read_file(path("s.kxz")) == before) << "the image was changed";
        }
        ASSERT_EQ(file_exists(path("s.kxz_off")), had_side);
        if (had_side) {
            EXPECT_TRUE(read_file(path("s.kxz_off")) == side) << "the side file was changed";
        }
    }
}

// The file offsets of an image's records, walked from the header.
std::vector<uint64_t> record_offsets(const std::string& img) {
    std::vector<uint64_t> at;
    for (uint64_t off = KXZ_HEADER_SIZE; off + 4 <= img.size();) {
        uint32_t zlen = 0;
        memcpy(&zlen, img.data() + off, 4);
        if (zlen & KXZ_TRAILER_FLAG) break;
        at.push_back(off);
        off += kxz_record_size(zlen);
    }
    return at;
}

// An image written by the tool with an index read from a trailer it never
// wrote: the stride set to two blocks and the given entries appended.
std::string with_trailer(std::string img, uint32_t stride, const std::vector<uint64_t>& entries) {
    uint64_t off_cache = img.size();
    memcpy(&img[KXZ_H_OFF_BLKSIZE], &stride, 4);
    memcpy(&img[KXZ_H_OFF_CACHE], &off_cache, 8);
    uint32_t word = KXZ_TRAILER_FLAG | static_cast<uint32_t>(entries.size() * 8);
    img.append(reinterpret_cast<const char*>(&word), 4);
    for (uint64_t e : entries) img.append(reinterpret_cast<const char*>(&e), 8);
    img.append(reinterpret_cast<const char*>(&word), 4);
    return img;
}

// Index entries that name the wrong record: reads through the index must
// still give each block's own bytes, or fail; never another block's.
TEST_F(KxzKxdd, DamagedImageFiles) {
    const uint32_t bl = 64 * 1024;
    std::string data = mixed(16 * bl + 5000);
    write_file(path("data"), data);
    ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("data"), "of=" + path("x.kxz"), "bs=64k"}));
    const std::string made = read_file(path("x.kxz"));
    ASSERT_GE(made.size(), KXZ_HEADER_SIZE);
    ASSERT_EQ(memcmp(made.data() + KXZ_H_OFF_CACHE, std::string(8, '\0').data(), 8), 0) << "no trailer yet";
    const std::vector<uint64_t> rec = record_offsets(made);
    ASSERT_EQ(rec.size(), 17u);
    // One entry every two blocks: blocks 2, 4, ..., 16.
    std::vector<uint64_t> sound;
    for (size_t b = 2; b < rec.size(); b += 2) sound.push_back(rec[b]);

    struct row {
        const char* what;
        std::function<void(std::vector<uint64_t>&)> damage;
    };
    const row rows[] = {
        {"sound index", [](std::vector<uint64_t>&) {}},
        {"block 2 named at block 3's record", [&](std::vector<uint64_t>& e) { e[0] = rec[3]; }},
        {"blocks 2 and 4 each one record late",
         [&](std::vector<uint64_t>& e) {
             e[0] = rec[3];
             e[1] = rec[5];
         }},
        {"blocks 6 and 8 each one record early",
         [&](std::vector<uint64_t>& e) {
             e[2] = rec[5];
             e[3] = rec[7];
         }},
        {"the last entry one record early", [&](std::vector<uint64_t>& e) { e[7] = rec[15]; }},
        {"block 4 named inside its packed data", [&](std::vector<uint64_t>& e) { e[1] = rec[4] + 16; }},
        {"entries of blocks 2 and 4 swapped", [](std::vector<uint64_t>& e) { std::swap(e[0], e[1]); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint64_t> entries = sound;
        r.damage(entries);
        write_file(path("i.kxz"), with_trailer(made, 2 * bl, entries));
        for (int block : {2, 4, 6, 8, 14, 16}) {
            SCOPED_TRACE(block);
            unlink(path("one").c_str());
            ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("i.kxz"), "of=" + path("one"), "bs=64k",
                                         "skip=" + std::to_string(block), "count=1"}));
            EXPECT_TRUE(same_bytes(read_file(path("one")), data.substr(static_cast<size_t>(block) * bl, bl)));
        }
        unlink(path("all").c_str());
        ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("i.kxz"), "of=" + path("all"), "bs=64k"}));
        EXPECT_TRUE(same_bytes(read_file(path("all")), data));
    }
}

}  // namespace

// With more than one processor the blocks are packed ahead on threads of
// their own; the image is the one the loop alone writes, byte for byte.
TEST_F(KxzKxdd, PackingOnThreadsWritesTheImageOfOneThread) {
    if (cpus_allowed() < 2) GTEST_SKIP() << "one processor: the blocks are packed by the loop alone";
    // Mixed data with a short last block; the small blocks come in pieces
    // of several, the large ones one to a piece.
    std::string data = mixed(9 * 1024 * 1024 + 4321);
    write_file(path("data"), data);
    for (const char* bs : {"bs=4k", "bs=64k", "bs=100k", "bs=1M", "bs=3M", "bs=5M"}) {
        SCOPED_TRACE(bs);
        for (const char* name : {"one.kxz", "many.kxz"}) {
            proc_result r = run_limited({"if=" + path("data"), "of=" + path(name), bs}, name[0] == 'o');
            ASSERT_EQ(r.status, 0) << excerpt(r.err);
        }
        EXPECT_TRUE(same_image(path("one.kxz"), path("many.kxz")));
        ASSERT_NO_FATAL_FAILURE(kxdd({"if=" + path("many.kxz"), "of=" + path("back")}));
        EXPECT_TRUE(same_bytes(read_file(path("back")), data));
        for (const char* name : {"one.kxz", "many.kxz", "back"}) unlink(path(name).c_str());
    }
}

// An image input is read ahead by several threads, each through a handle of
// its own, while the blocks are packed ahead: the image written is byte for
// byte the one the loop alone writes from the raw source.
TEST_F(KxzKxdd, AnImageReadBySeveralThreadsPacksAsItsRawSource) {
    if (cpus_allowed() < 2) GTEST_SKIP() << "one processor: one reader, the blocks are packed by the loop alone";
    IMG_NEED_TOOL("qemu-img");
    std::string data = mixed(9 * 1024 * 1024 + 3 * 512);
    write_file(path("data"), data);
    ASSERT_TRUE(img_test::run_ok(
        {"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", path("data"), path("in.qcow2")}));
    for (const char* bs : {"bs=64k", "bs=1M", "bs=3M"}) {
        SCOPED_TRACE(bs);
        proc_result one = run_limited({"if=" + path("data"), "of=" + path("one.kxz"), bs}, true);
        ASSERT_EQ(one.status, 0) << excerpt(one.err);
        proc_result many = run_limited({"if=" + path("in.qcow2"), "of=" + path("many.kxz"), bs, "level=dbg"}, false);
        ASSERT_EQ(many.status, 0) << excerpt(many.err);
        EXPECT_TRUE(std::regex_search(many.err, std::regex("readers of their own, [1-9] packers")))
            << excerpt(many.err);
        EXPECT_TRUE(same_image(path("one.kxz"), path("many.kxz")));
        for (const char* name : {"one.kxz", "many.kxz"}) unlink(path(name).c_str());
    }
}

// A write that fails part of the way (the file size limit) ends the run
// with the same messages, status and image as with the loop alone.
TEST_F(KxzKxdd, AFailedWriteOfPackedBlocksReportsAsWithOneThread) {
    if (cpus_allowed() < 2) GTEST_SKIP() << "one processor: the blocks are packed by the loop alone";
    std::string data = marked_data(6 * 1024 * 1024, true);
    write_file(path("data"), data);
    proc_result one, many;
    for (auto* r : {&one, &many}) {
        const bool alone = r == &one;
        const std::string name = alone ? "one.kxz" : "many.kxz";
        // 2 MiB of the 6 MiB of noise, which packs to about its own size.
        *r = run_limited({"if=" + path("data"), "of=" + path(name), "bs=64k"}, alone, 2048);
    }
    EXPECT_NE(one.status, 0) << excerpt(one.err);
    EXPECT_EQ(many.status, one.status);
    auto error_lines = [](const std::string& err, const std::string& name) {
        std::string out, line;
        for (size_t at = 0; at < err.size();) {
            size_t nl = err.find('\n', at);
            line = strip_ansi(err.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            at = nl == std::string::npos ? err.size() : nl + 1;
            // The time, the process id, the speed and the image's name differ
            // from run to run.
            if (line.find(" copied, ") != std::string::npos) continue;
            line = std::regex_replace(line, std::regex("^[0-9:]+ \\[[0-9]+\\] "), "");
            for (size_t p; (p = line.find(name)) != std::string::npos;) line.replace(p, name.size(), "IMG");
            out += line + "\n";
        }
        return out;
    };
    EXPECT_TRUE(same_text(error_lines(many.err, "many.kxz"), error_lines(one.err, "one.kxz")));
    EXPECT_NE(error_lines(one.err, "one.kxz").find("IMG"), std::string::npos) << excerpt(one.err);
    EXPECT_TRUE(same_image(path("one.kxz"), path("many.kxz")));
}
