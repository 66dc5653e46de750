// AFF4 images read end to end through kxdd and the AFF4 library built beside
// it: the small images the test writer makes (each must read as written, each
// hostile one must fail with a message), and the public reference images,
// checked by an oracle that reads each container's own map and digests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "kxdd_e2e.h"
#include "support/excerpt.h"

using namespace kxdd_e2e;

namespace {

const std::string k_python = "/usr/bin/python3";
const std::string k_fixtures = KXDD_AFF4_FIXTURES;

bool have_python() { return access(k_python.c_str(), X_OK) == 0; }

// kxdd with a bound on its run time: a hang ends as a failure (status 137),
// not as a stuck test.
proc_result kxdd_timed(const std::vector<std::string>& args, int seconds = 120) {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(seconds), kxdd_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_proc(argv);
}

// A run that ended by itself: no signal, no sanitizer report.
void expect_no_crash(const proc_result& r) {
    EXPECT_LT(r.status, 128) << excerpt(r.err);
    EXPECT_FALSE(contains(r.err, "Sanitizer")) << excerpt(r.err);
    EXPECT_FALSE(contains(r.err, "runtime error")) << excerpt(r.err);
}

// The "in" device line kxdd prints: its size field, -1 when missing.
long long device_size(const std::string& err) {
    std::string text = clean_err(err);
    size_t at = text.find("in type=[aff4] size: ");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + strlen("in type=[aff4] size: ")));
}

// The images of the test writer, written once for all the tests here.
struct generated {
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> good;  // name, file
    std::vector<std::pair<std::string, std::string>> bad;
    std::string error;
};

const generated& images() {
    static generated g;
    static bool made = false;
    if (made) return g;
    made = true;
    proc_result r = run_proc({k_python, KXDD_AFF4_WRITER, g.dir.path});
    if (r.status != 0) {
        g.error = r.out + r.err;
        return g;
    }
    std::istringstream manifest(read_file(g.dir.file("manifest.txt")));
    std::string kind, name, file;
    while (manifest >> kind >> name >> file) (kind == "good" ? g.good : g.bad).emplace_back(name, g.dir.file(file));
    return g;
}

class KxddAff4 : public ::testing::Test {
protected:
    void SetUp() override {
        KXDD_E2E_REQUIRE(have_python(), k_python << " is missing");
        ASSERT_TRUE(images().error.empty()) << images().error;
    }
    temp_dir dir;
};

TEST_F(KxddAff4, EachGeneratedImageReadsAsWritten) {
    ASSERT_GE(images().good.size(), 8u);
    for (const auto& [name, file] : images().good) {
        SCOPED_TRACE(file);
        const std::string want = read_file(images().dir.file(name + ".raw"));
        std::string out = dir.file(name + ".raw");
        proc_result r = kxdd_timed({"if=" + file, "of=" + out, "bs=64k"});
        expect_no_crash(r);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_EQ(device_size(r.err), static_cast<long long>(want.size())) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == want) << "the bytes read differ from the image's";
        // Reads that start and end inside chunks and map entries.
        proc_result part = kxdd_timed({"if=" + file, "of=" + out, "bs=3000", "skip=7", "count=15"});
        ASSERT_EQ(part.status, 0) << excerpt(part.err);
        EXPECT_TRUE(read_file(out) == want.substr(21000, 45000)) << "the bytes read from 21000 on differ";
    }
}

// What the reader finds wrong with each hostile image of the test writer,
// as kxdd's error line names it (without the sizes the compressor decides).
struct hostile_reason {
    const char* name;
    const char* reason;
};
constexpr hostile_reason k_hostile_reasons[] = {
    {"truncated-zip", "not a zip file (no end of central directory)"},
    {"truncated-tail", "not a zip file (no end of central directory)"},
    {"empty-file", "not a zip file (too short)"},
    {"not-a-zip", "not a zip file (no end of central directory)"},
    {"zip-member-past-end", "/00000000 overruns the central directory"},
    {"zip-bad-local-offset", "/00000000 beyond the data"},
    {"zip-cd-offset-past-end", "central directory beyond its end record"},
    {"zip-entry-count-huge", "zip64 end of central directory missing"},
    {"missing-turtle", "no information.turtle"},
    {"bad-turtle-syntax", "information.turtle line 2: expected `.', not `@'"},
    {"bad-turtle-iri", "information.turtle line 1: invalid IRI character (escape %20)"},
    {"bad-turtle-prefix", "information.turtle: undeclared prefix in nope:ImageStream"},
    {"bad-turtle-literal", "information.turtle line 9: line end in short string"},
    {"no-disk-image", "no aff4:Image in the container"},
    {"size-not-a-number", "is not a number: \"forty\""},
    {"unknown-compression", "compression method <http://example.com/unknown-codec> is not supported"},
    {"chunk-size-zero", "has no usable chunkSize"},
    {"chunk-size-huge", "has no usable chunkSize"},
    {"chunk-size-larger-than-stream", "/00000000.index holds 48 bytes, not 1 index entries"},
    {"missing-bevy", "/00000000 is missing"},
    {"missing-index", "/00000001.index is missing"},
    {"index-truncated", "/00000000.index holds 43 bytes, not 4 index entries"},
    {"chunk-past-bevy", "is outside its bevy of "},
    {"chunk-length-past-bevy", "is outside its bevy of "},
    {"chunk-offset-huge", "(offset 18446744073709551608, length "},
    {"chunk-corrupt", " does not decode to 4096 bytes"},
    {"chunk-short", " does not decode to 4096 bytes"},
    {"stream-longer-than-chunks", " of 160000 bytes needs 10 bevies; the container has fewer"},
    {"map-past-target", "map entry at 0 reads 40000 bytes at 20000 of "},
    {"map-target-offset-huge", "map entry 0 (at 0, 40000 bytes, target 0 at 18446744073709547520) is out of range"},
    {"map-target-id-unknown", "map entry 0 (at 0, 40000 bytes, target 7 at 0) is out of range"},
    {"map-truncated", "/map is 25 bytes, not whole entries"},
    {"map-idx-missing", "/idx is missing"},
    {"map-idx-unknown-stream", "part of the image is missing: no .aff4 file of "},
    {"map-missing", "/map is missing"},
};

TEST_F(KxddAff4, EachHostileImageFailsWithAMessage) {
    ASSERT_GE(images().bad.size(), 30u);
    for (const auto& [name, file] : images().bad) {
        SCOPED_TRACE(name);
        // A read failure is retried like any other, the first block's too:
        // the shortest policy keeps the broken images from taking a minute each.
        proc_result r = kxdd_timed(
            {"if=" + file, "of=" + dir.file("out.raw"), "bs=64k", "retry_open=1", "retry_delay_seconds=1"}, 60);
        expect_no_crash(r);
        std::string err = clean_err(r.err);
        // The error line names the image and what is wrong with it.
        const hostile_reason* why = std::find_if(std::begin(k_hostile_reasons), std::end(k_hostile_reasons),
                                                 [&](const hostile_reason& h) { return name == h.name; });
        if (why == std::end(k_hostile_reasons)) {
            ADD_FAILURE() << "no reason is known for this hostile image:\n" << excerpt(err);
        } else {
            EXPECT_TRUE(contains(err, "[" + file + "] ")) << excerpt(err);
            EXPECT_TRUE(contains(err, " error: ")) << excerpt(err);
            EXPECT_TRUE(contains(err, why->reason)) << why->reason << "\n" << excerpt(err);
        }
        // A chunk that does not decode reads as a media error, as a bad
        // sector does: the copy goes on with zero bytes there, and says so.
        if (name == "chunk-corrupt" || name == "chunk-short") {
            EXPECT_TRUE(contains(err, "errno=-250 error: Input/output error")) << excerpt(err);
            EXPECT_TRUE(contains(err, "of the input could not be read: the output holds zero bytes there"))
                << excerpt(err);
            continue;
        }
        EXPECT_NE(r.status, 0) << "kxdd copied a broken image:\n" << excerpt(r.err);
    }
}

// Each part of a striped pair opens the whole image when the other lies
// beside it; alone, it does not open.
TEST_F(KxddAff4, StripedPairOpensFromEitherPart) {
    const std::string want = read_file(images().dir.file("striped.raw"));
    for (const char* part : {"striped/striped_1.aff4", "striped/striped_2.aff4"}) {
        SCOPED_TRACE(part);
        std::string out = dir.file(std::string(part).substr(8) + ".raw");  // each part's own
        proc_result r = kxdd_timed({"if=" + images().dir.file(part), "of=" + out, "bs=64k"});
        expect_no_crash(r);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == want);
    }
    std::filesystem::create_directories(dir.file("alone"));
    std::filesystem::copy_file(images().dir.file("striped/striped_1.aff4"), dir.file("alone/striped_1.aff4"));
    proc_result r = kxdd_timed({"if=" + dir.file("alone/striped_1.aff4"), "of=" + dir.file("x.raw")});
    expect_no_crash(r);
    EXPECT_NE(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), "error: No such file or directory")) << excerpt(r.err);
}

// --- the reference images -------------------------------------------------------

class KxddAff4Reference : public ::testing::Test {
protected:
    void SetUp() override {
        TEST_REQUIRE_AVAILABLE(std::filesystem::is_directory(k_fixtures), k_fixtures << " is missing");
        KXDD_E2E_REQUIRE(have_python(), k_python << " is missing");
    }
    std::string fixture(const std::string& name) const { return k_fixtures + "/" + name; }

    // The oracle's verdict on pieces of the disk image read from the
    // containers (the first one opened).
    proc_result oracle(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {k_python, KXDD_AFF4_ORACLE};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_proc(argv);
    }

    // Reads the whole image with kxdd and has the oracle check it.
    // With control, the oracle must also refuse the bytes with one of them changed.
    void read_and_check(const std::vector<std::string>& containers, bool block_map_hash, bool control = false) {
        std::string out = dir.file("out.raw");
        proc_result r = kxdd_timed({"if=" + containers[0], "of=" + out, "bs=1M"}, 280);
        expect_no_crash(r);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), containers.begin(), containers.end());
        args.insert(args.end(), {"--", "0:" + out});
        proc_result v = oracle(args);
        ASSERT_EQ(v.status, 0) << excerpt(v.out) << excerpt(v.err);
        EXPECT_TRUE(contains(v.out, " MD5 ")) << excerpt(v.out);
        EXPECT_TRUE(contains(v.out, " SHA1 ")) << excerpt(v.out);
        if (block_map_hash) {
            EXPECT_TRUE(contains(v.out, "block map hash ")) << excerpt(v.out);
        }
        // The oracle is no rubber stamp: one changed byte, in a range of the
        // image stream and then in a range of zeros, and it disagrees.
        std::vector<long long> flips;
        if (control) flips = {0LL, file_size(out) - 1};
        for (long long at : flips) {
            SCOPED_TRACE(at);
            std::fstream f(out, std::ios::in | std::ios::out | std::ios::binary);
            char b = 0;
            f.seekg(at);
            f.read(&b, 1);
            b = static_cast<char>(b ^ 0x01);
            f.seekp(at);
            f.write(&b, 1);
            f.close();
            proc_result bad = oracle(args);
            EXPECT_EQ(bad.status, 1) << excerpt(bad.out) << excerpt(bad.err);
            EXPECT_TRUE(contains(bad.out, "MISMATCH: ")) << excerpt(bad.out);
            b = static_cast<char>(b ^ 0x01);
            f.open(out, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(at);
            f.write(&b, 1);
        }
        std::filesystem::remove(out);
    }
    temp_dir dir;
};

// The disk image agrees with the container's map: the ranges taken from the
// image stream rebuild it with its recorded MD5 and SHA-1, block hashes and
// Block Map Hash; the symbolic ranges read as the standard defines them.
TEST_F(KxddAff4Reference, BaseLinear) { read_and_check({fixture("Base-Linear.aff4")}, true, true); }
TEST_F(KxddAff4Reference, BaseLinearAllHashes) { read_and_check({fixture("Base-Linear-AllHashes.aff4")}, true); }
TEST_F(KxddAff4Reference, BaseAllocated) { read_and_check({fixture("Base-Allocated.aff4")}, true); }
// The unreadable ranges read as aff4:UnreadableData ("UNREADABLEDATA"
// repeated): that is what the image records, and the copy succeeds.
TEST_F(KxddAff4Reference, BaseLinearReadError) { read_and_check({fixture("Base-Linear-ReadError.aff4")}, true); }

TEST_F(KxddAff4Reference, StripedPairFromEitherPart) {
    read_and_check({fixture("Base-Linear_1.aff4"), fixture("Base-Linear_2.aff4")}, false);
    read_and_check({fixture("Base-Linear_2.aff4"), fixture("Base-Linear_1.aff4")}, false);
}

TEST_F(KxddAff4Reference, StripedPartAloneFails) {
    for (const char* part : {"Base-Linear_1.aff4", "Base-Linear_2.aff4"}) {
        SCOPED_TRACE(part);
        std::string alone = dir.file(part);
        std::filesystem::copy_file(fixture(part), alone, std::filesystem::copy_options::overwrite_existing);
        proc_result r = kxdd_timed({"if=" + alone, "of=" + dir.file("out.raw"), "bs=1M"});
        std::filesystem::remove(alone);
        expect_no_crash(r);
        EXPECT_NE(r.status, 0) << excerpt(r.err);
        // The library's text says which part is missing.
        EXPECT_TRUE(contains(clean_err(r.err), "error: No such file or directory: ")) << excerpt(r.err);
        EXPECT_TRUE(contains(clean_err(r.err), "part of the image is missing")) << excerpt(r.err);
    }
}

// 9 EB, nearly all of it sparse: kxdd reports the size, and reads at its
// start, in its middle file system and at its end come back at once with the
// bytes the map gives; the pieces the map takes from the image stream
// rebuild the stream with its recorded digests.
TEST_F(KxddAff4Reference, ExabyteSparse) {
    const std::string image = fixture("Base-ExabyteSparse.aff4");
    proc_result plan = oracle({"plan", image});
    ASSERT_EQ(plan.status, 0) << excerpt(plan.out) << excerpt(plan.err);
    std::istringstream lines(plan.out);
    std::string word;
    long long size = -1;
    std::vector<std::pair<unsigned long long, unsigned long long>> pieces;
    while (lines >> word) {
        if (word == "size") lines >> size;
        if (word == "piece") {
            unsigned long long off, n;
            lines >> off >> n;
            pieces.emplace_back(off, n);
        }
    }
    ASSERT_EQ(size, 0x7ffffffffffffe00LL);
    ASSERT_GE(pieces.size(), 3u);
    std::vector<std::string> check = {"check", image, "--"};
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto& [off, n] = pieces[i];
        SCOPED_TRACE(off);
        std::string out = dir.file("piece" + std::to_string(i));
        const unsigned long long bs = 65536;
        proc_result r = kxdd_timed({"if=" + image, "of=" + out, "bs=64k", "iflag=skip_bytes",
                                    "skip=" + std::to_string(off), "count=" + std::to_string((n + bs - 1) / bs)},
                                   30);
        expect_no_crash(r);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_EQ(device_size(r.err), size) << excerpt(r.err);
        ASSERT_GE(file_size(out), static_cast<long long>(n));
        check.push_back(std::to_string(off) + ":" + out);
    }
    // The README's own words: 1 MiB of 0xFF at the start and before the end.
    EXPECT_TRUE(same_text(read_file(dir.file("piece0")).substr(0, 1 << 20), std::string(1 << 20, '\xff')));
    EXPECT_TRUE(same_text(read_file(dir.file("piece1")), std::string(1 << 20, '\xff')));
    proc_result v = oracle(check);
    ASSERT_EQ(v.status, 0) << excerpt(v.out) << excerpt(v.err);
    EXPECT_TRUE(contains(v.out, " MD5 ")) << excerpt(v.out);
    EXPECT_FALSE(contains(v.out, "not read")) << excerpt(v.out);
}

}  // namespace
