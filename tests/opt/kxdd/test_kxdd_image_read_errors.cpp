// Read errors inside image files (an I/O error injected with the
// fault-injection library into the file's data): conv=bad_read re-reads the
// failed block in smaller pieces and fills only what stays unreadable, so it
// never saves less than the plain copy, whose whole block is zero bytes; the
// run ends as the plain copy's does. The images are made at test time from
// the same random disk, and a plain file is the baseline.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr size_t k_disk = 8u << 20;
constexpr uint64_t k_ss = 512;
// The disk bytes whose place in the image file takes the I/O error: a
// hundred bytes in the sector at 5 MiB + 64 KiB + 512.
constexpr uint64_t k_probe = (5u << 20) + 65536;
constexpr uint64_t k_hit = 600;

struct image_kind {
    const char* name;
    const char* ext;
    const char* tool;
    // Makes the image `img` of the raw disk `raw`.
    std::vector<std::string> (*make)(const std::string& raw, const std::string& img);
    // The bytes bad_read fills: the unreadable sector, or the library's
    // whole chunk, grain or compressed cluster around it.
    uint64_t bad_bytes;
    // Where the image file keeps the probe's disk bytes (npos when it does
    // not); by default where they stand as they are.
    size_t (*locate)(const std::string& file, const std::string& data) = nullptr;
    // The disk is made of 16 letters, so that every cluster compresses.
    bool compressible = false;
};

void PrintTo(const image_kind& k, std::ostream* os) { *os << k.name; }

std::vector<std::string> make_raw(const std::string& raw, const std::string& img) { return {"cp", raw, img}; }
std::vector<std::string> make_ewf(const std::string& raw, const std::string& img) {
    // Chunks of 32 KiB stored as they are.
    return {"ewfacquire", "-q", "-u", "-t", img.substr(0, img.size() - 4), "-f", "encase6", "-c", "none", raw};
}
std::vector<std::string> make_qcow2(const std::string& raw, const std::string& img) {
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", raw, img};
}
std::vector<std::string> make_vhd(const std::string& raw, const std::string& img) {
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o", "force_size=on", raw, img};
}
std::vector<std::string> make_vmdk(const std::string& raw, const std::string& img) {
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", raw, img};
}
std::vector<std::string> make_vhd_fixed(const std::string& raw, const std::string& img) {
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed,force_size=on", raw, img};
}
std::vector<std::string> make_vmdk_stream(const std::string& raw, const std::string& img) {
    // Deflated grains of 64 KiB: random bytes stay in stored blocks, so the
    // probe's bytes are found in the file inside its grain's compressed data.
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", "-o", "subformat=streamOptimized", raw, img};
}
std::vector<std::string> make_split(const std::string& raw, const std::string& img) {
    // Segments of 6 MiB named img.001 and img.002: the probe lies in the first.
    return {"split", "-b", "6M", "-d", "-a", "3", "--numeric-suffixes=1", raw, img.substr(0, img.size() - 3)};
}
std::vector<std::string> make_qcow1(const std::string& raw, const std::string& img) {
    // Compressed clusters; qemu-img 7.2 ends such a version 1 write with
    // status 1 after a sound image, so the compare decides.
    return {"sh", "-c", "qemu-img convert -q -c -f raw -O qcow \"$0\" \"$1\"; qemu-img compare -q -f raw -F qcow \"$0\" \"$1\"",
            raw, img};
}
std::vector<std::string> make_vhdx(const std::string& raw, const std::string& img) {
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vhdx", raw, img};
}

uint64_t be64(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A QCOW version 1 file: the file offset and size of the compressed data of
// the cluster that holds the probe (size 0 when that cluster is not
// compressed).
std::pair<uint64_t, uint64_t> qcow1_compressed_probe(const std::string& file) {
    const unsigned cluster_bits = static_cast<uint8_t>(file[32]), l2_bits = static_cast<uint8_t>(file[33]);
    const uint64_t l1 = be64(file, 40);
    const uint64_t l2 = be64(file, l1 + 8 * (k_probe >> (cluster_bits + l2_bits)));
    const uint64_t entry = be64(file, l2 + 8 * ((k_probe >> cluster_bits) & ((1u << l2_bits) - 1)));
    if (!(entry >> 63)) return {0, 0};
    return {entry & ((uint64_t{1} << (63 - cluster_bits)) - 1),
            (entry >> (63 - cluster_bits)) & ((uint64_t{1} << cluster_bits) - 1)};
}

// The middle of the probe cluster's compressed data (npos when it is not
// compressed).
size_t locate_qcow1(const std::string& file, const std::string&) {
    const auto [at, size] = qcow1_compressed_probe(file);
    return size ? at + size / 2 - k_hit : std::string::npos;
}

const image_kind k_kinds[] = {
    {"plain_file", ".raw", "cp", make_raw, k_ss},
    {"ewf", ".E01", "ewfacquire", make_ewf, 64 * k_ss},
    {"qcow2", ".qcow2", "qemu-img", make_qcow2, k_ss},
    {"vhd", ".vhd", "qemu-img", make_vhd, k_ss},
    {"vhd_fixed", ".vhd", "qemu-img", make_vhd_fixed, k_ss},
    // The library reads a sparse extent's grains (64 KiB) whole, as the
    // compressed ones of a stream-optimised image.
    {"vmdk", ".vmdk", "qemu-img", make_vmdk, 64 * 1024},
    {"vmdk_stream", ".vmdk", "qemu-img", make_vmdk_stream, 64 * 1024},
    {"vhdx", ".vhdx", "qemu-img", make_vhdx, k_ss},
    {"split_raw", ".001", "split", make_split, k_ss},
    {"qcow1_compressed", ".qcow", "qemu-img", make_qcow1, 4096, locate_qcow1, true},
};

// The number in front of `tail` in the text ("bad_bytes: 512 (" gives 512),
// or -1 when there is none.
long long number_before(const std::string& text, const std::string& head, const std::string& tail) {
    std::smatch m;
    const std::regex re(head + "([0-9]+)" + tail);
    return std::regex_search(text, m, re) ? std::stoll(m[1].str()) : -1;
}

class KxddImageReadErrors : public testing::TestWithParam<image_kind> {
protected:
    temp_dir dir;
    std::string raw = dir.file("disk");
    std::string img = dir.file(std::string("img") + GetParam().ext);
    std::string out = dir.file("out");
    std::string data = random_bytes(k_disk, 31);
    std::string fill = fill_sector();
    uint64_t hit = 0;  // the file offset of the I/O error

    void SetUp() override {
        const image_kind& k = GetParam();
        TEST_REQUIRE(have_program(k.tool), k.tool << " is missing");
        if (k.compressible)
            for (char& c : data) c = static_cast<char>('a' + (c & 15));
        write_file(raw, data);
        proc_result made = run_proc(k.make(raw, img));
        ASSERT_EQ(made.status, 0) << excerpt(made.out) << excerpt(made.err);
        const std::string file = read_file(img);
        const size_t at = k.locate ? k.locate(file, data) : file.find(data.substr(k_probe, 4096));
        ASSERT_NE(at, std::string::npos) << "the probe's bytes are not in the image file";
        hit = at + k_hit;
        // The library of EWF leaves the chunk of a failed read allocated
        // at its close; the sanitizer's leak check is kept for the rest.
        write_file(dir.file("lsan.supp"), "leak:libewf.so\n");
    }

    // The fill of one unreadable sector with bad_fill_str=BAD.
    static std::string fill_sector() {
        std::string group = "BAD";
        group.resize(32, '\0');
        std::string s;
        while (s.size() < k_ss) s += group;
        return s;
    }

    // A copy in blocks of 1 MiB while the reads of the image meet the I/O
    // error; one re-open at most, a second after the failure.
    proc_result copy(const std::vector<std::string>& ops) {
        fi_options o;
        o.path = img;
        o.err = "EIO";
        o.ranges = {{hit, hit + 100}};
        std::vector<std::string> env = fi_env(o);
        env.push_back("LSAN_OPTIONS=suppressions=" + dir.file("lsan.supp") + ":print_suppressions=0");
        std::vector<std::string> args{"if=" + img, "of=" + out, "bs=1M", "retry_open=1", "retry_delay_seconds=1"};
        args.insert(args.end(), ops.begin(), ops.end());
        std::remove(out.c_str());
        return run_kxdd(args, {}, env);
    }
};

// The same image copied with and without bad_read: every sector the plain
// copy gives right, bad_read gives right too; what it does not give is the
// fill pattern in whole sectors, counted as bad_bytes; and the run's exit
// status is the plain copy's (0 where the plain copy filled its block).
TEST_P(KxddImageReadErrors, BadReadSavesAtLeastWhatThePlainCopySaves) {
    const image_kind& k = GetParam();
    proc_result plain = copy({});
    const std::string plain_out = read_file(out);
    const std::string plain_err = clean_err(plain.err);
    proc_result bad = copy({"conv=bad_read", "bad_fill_str=BAD"});
    const std::string bad_out = read_file(out);
    const std::string bad_err = clean_err(bad.err);
    SCOPED_TRACE("plain copy:\n" + plain_err + "\nwith bad_read:\n" + bad_err);

    ASSERT_TRUE(contains(plain_err, "error: ")) << "the I/O error was not met";
    EXPECT_EQ(bad.status, plain.status);
    EXPECT_GE(bad_out.size(), plain_out.size());
    // Sectors, not bytes: a filled byte may equal the disk's by chance (no
    // sector of the random disk is zero bytes alone).
    size_t lost = 0;  // sectors the plain copy gives right and bad_read not
    for (size_t s = 0; s < plain_out.size() && s < data.size(); s += k_ss)
        if (plain_out.compare(s, k_ss, data, s, k_ss) == 0 &&
            (s >= bad_out.size() || bad_out.compare(s, k_ss, data, s, k_ss) != 0))
            ++lost;
    EXPECT_EQ(lost, 0u) << "bad_read gives less than the plain copy";
    ASSERT_LE(bad_out.size(), data.size());
    uint64_t filled = 0;
    for (size_t s = 0; s < bad_out.size(); s += k_ss) {
        if (bad_out.compare(s, k_ss, data, s, k_ss) == 0) continue;
        EXPECT_EQ(bad_out.compare(s, k_ss, fill), 0) << "sector " << s / k_ss << " is neither the disk's nor the fill";
        filled += k_ss;
    }
    const long long counted = number_before(bad_err, "bad_bytes: ", " \\(");
    EXPECT_EQ(counted, static_cast<long long>(filled));

    // The plain copy fills its whole block; bad_read only what stays unreadable.
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain_out.size(), data.size());
    EXPECT_EQ(number_before(plain_err, "\n", " bytes \\([^)]*\\) of the input could not be read"), 1 << 20);
    EXPECT_EQ(filled, k.bad_bytes);
    ASSERT_EQ(bad_out.size(), data.size());
    const uint64_t first = (k_probe + k_ss) / k.bad_bytes * k.bad_bytes;
    EXPECT_EQ(bad_out.compare(first, k_ss, fill), 0) << "the unreadable sector was not filled";
    EXPECT_TRUE(contains(bad_err, " of the input could not be read: the output holds the fill pattern \"BAD\" there\n"));
}

// A ".kxz" image whose file fails one read: the copy's block that meets it
// is read on past the image blocks delivered before the failure, and fails
// whole, never a short block whose rest conv=sync pads with zero bytes in
// silence (it did: other bytes, exit 0, no word). The block the failure
// hits is lost and said to be, as from a plain file.
TEST(KxddKxzReadErrors, AFailedRecordIsNeverTakenForAShortBlock) {
    temp_dir dir;
    const std::string raw = dir.file("raw"), img = dir.file("in.kxz"), good = dir.file("good"), bad = dir.file("bad");
    const std::string data = random_bytes(12292, 43);
    write_file(raw, data);
    // Blocks of 512 bytes in the image, read two by two.
    proc_result made = run_kxdd({"if=" + raw, "of=" + img, "bs=512"});
    ASSERT_EQ(made.status, 0) << excerpt(made.err);
    const std::vector<std::string> ops{"if=" + img, "bs=1024", "skip=7", "conv=sync"};
    auto with = [&ops](const std::string& out) {
        std::vector<std::string> a = ops;
        a.push_back("of=" + out);
        return a;
    };
    proc_result clean = run_kxdd(with(good));
    ASSERT_EQ(clean.status, 0) << excerpt(clean.err);
    fi_options o;
    o.path = img;
    o.err = "EIO";
    // Inside the record of the image's block 23, the second of a read of
    // the copy (random bytes are stored as they are).
    const size_t at = read_file(img).find(data.substr(23 * 512, 64));
    ASSERT_NE(at, std::string::npos);
    o.ranges = {{at + 100, at + 200}};
    o.fail_count = 1;
    o.whole = true;
    o.fail_mark = dir.file("failed");
    proc_result r = run_kxdd(with(bad), {}, fi_env(o));
    ASSERT_GT(file_size(o.fail_mark), 0) << "the I/O error was not met";
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    const std::string g = read_file(good), b = read_file(bad);
    ASSERT_EQ(b.size(), g.size());
    if (b == g) return;
    EXPECT_TRUE(contains(clean_err(r.err), " of the input could not be read: the output holds zero bytes there\n"))
        << excerpt(r.err);
    for (size_t at = 0; at < b.size(); at += 1024) {
        if (b.compare(at, 1024, g, at, 1024) == 0) continue;
        EXPECT_EQ(b.substr(at, 1024), std::string(std::min<size_t>(1024, b.size() - at), '\0'))
            << "block " << at / 1024 << " is neither the image's nor a lost block's zero bytes";
    }
}

// Damage the library finds in an image's data, with no I/O error of its
// files, reads the same at every try: the run ends at once (exit status 1)
// with the library's reason, never with the block filled and never after a
// round of re-opens. The disk's first 5 MiB come out as they are.
TEST(KxddImageDamage, DamageTheLibraryFindsEndsTheRunAtOnce) {
    TEST_REQUIRE(have_program("qemu-img"), "qemu-img is missing");
    struct damage_case {
        const char* name;
        const char* ext;
        std::vector<std::string> (*make)(const std::string& raw, const std::string& img);
        bool compressible;
        // Spoils the file's data of the probe sector in place.
        void (*spoil)(std::string& file, const std::string& data);
        const char* kind;
    };
    const damage_case cases[] = {
        // The grain's bytes no longer match the deflate stream's checksum.
        {"stream-optimised VMDK grain", ".vmdk", make_vmdk_stream, false,
         [](std::string& file, const std::string& data) {
             const size_t at = file.find(data.substr(k_probe, 4096));
             ASSERT_NE(at, std::string::npos);
             file[at + k_hit] = static_cast<char>(file[at + k_hit] ^ 0xff);
         },
         "VMDK"},
        // A deflate block of the reserved type 3 never inflates.
        {"compressed QCOW cluster", ".qcow", make_qcow1, true,
         [](std::string& file, const std::string&) {
             const auto [at, size] = qcow1_compressed_probe(file);
             ASSERT_NE(size, 0u) << "the probe's cluster is not compressed";
             file[at] = static_cast<char>(0xff);
         },
         "QCOW"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string raw = dir.file("disk"), img = dir.file(std::string("img") + c.ext), out = dir.file("out");
        std::string data = random_bytes(k_disk, 31);
        if (c.compressible)
            for (char& ch : data) ch = static_cast<char>('a' + (ch & 15));
        write_file(raw, data);
        proc_result made = run_proc(c.make(raw, img));
        ASSERT_EQ(made.status, 0) << excerpt(made.err);
        std::string file = read_file(img);
        c.spoil(file, data);
        if (testing::Test::HasFatalFailure()) return;
        write_file(img, file);
        proc_result r = run_kxdd({"if=" + img, "of=" + out, "bs=1M", "conv=bad_read", "retry_open=1",
                                  "retry_delay_seconds=1"});
        const std::string err = clean_err(r.err);
        EXPECT_EQ(r.status, 1) << err;
        EXPECT_TRUE(contains(err, std::string("the ") + c.kind + " image's data cannot be read: ")) << err;
        EXPECT_EQ(read_file(out), data.substr(0, 5u << 20));
    }
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddImageReadErrors, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<image_kind>& i) { return std::string(i.param.name); });

}  // namespace
