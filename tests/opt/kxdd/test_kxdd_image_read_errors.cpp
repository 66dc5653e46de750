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
    // whole chunk around it; 0 where the library fails the read itself and
    // the copy ends there, with and without bad_read alike.
    uint64_t bad_bytes;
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
std::vector<std::string> make_vhdx(const std::string& raw, const std::string& img) {
    return {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vhdx", raw, img};
}

const image_kind k_kinds[] = {
    {"plain_file", ".raw", "cp", make_raw, k_ss},
    {"ewf", ".E01", "ewfacquire", make_ewf, 64 * k_ss},
    {"qcow2", ".qcow2", "qemu-img", make_qcow2, k_ss},
    {"vhd", ".vhd", "qemu-img", make_vhd, k_ss},
    {"vmdk", ".vmdk", "qemu-img", make_vmdk, 0},
    {"vhdx", ".vhdx", "qemu-img", make_vhdx, 0},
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
        write_file(raw, data);
        proc_result made = run_proc(k.make(raw, img));
        ASSERT_EQ(made.status, 0) << excerpt(made.out) << excerpt(made.err);
        // Every kind here stores these disk bytes as they are, in one piece.
        const std::string file = read_file(img);
        const size_t at = file.find(data.substr(k_probe, 4096));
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

    if (k.bad_bytes == 0) {
        // The library fails the read: both copies end at its block.
        EXPECT_NE(plain.status, 0);
        return;
    }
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

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddImageReadErrors, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<image_kind>& i) { return std::string(i.param.name); });

}  // namespace
