// VHDX images, read through the image library once the driver has checked
// what decides the disk's bytes in the file itself: images made by qemu-img
// read as their source; a log not yet applied, BAT entries into the image's
// structures or with invalid states, and a disk larger than its BAT are
// refused at the open, where the library reads them as if sound.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_smif.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_fileutil.h"
#include "support/excerpt.h"

namespace {

using namespace img_test;

constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;
constexpr int k_little = mem_swap_of(false);
constexpr size_t KiB = 1 << 10;
constexpr size_t MiB = 1 << 20;
constexpr char k_refused[] = "the VHDX image cannot be read: ";

uint32_t get32(const std::string& s, size_t at) { return mem_get_u32(k_little, s.data(), at); }
uint64_t get64(const std::string& s, size_t at) { return mem_get_u64(k_little, s.data(), at); }
void put32(std::string& s, size_t at, uint32_t v) { mem_set_u32(k_little, s.data(), at, v); }
void put64(std::string& s, size_t at, uint64_t v) { mem_set_u64(k_little, s.data(), at, v); }

// The CRC-32C of the len bytes at `at` of s (which may run on from the end
// of the ring [ring_at, ring_at + ring_len) to its start), with the checksum
// field at at + 4 counted as zero bytes.
uint32_t crc32c_of(const std::string& s, size_t at, size_t len, size_t ring_at = 0, size_t ring_len = 0) {
    if (ring_len == 0) ring_len = s.size();
    std::string bytes;
    for (size_t i = 0; i < len; ++i) bytes += s[ring_at + (at - ring_at + i) % ring_len];
    put32(bytes, 4, 0);
    return hash_crc32c(bytes.data(), bytes.size(), 0);
}

// Puts the checksum of the structure of len bytes at `at` back.
void seal(std::string& f, size_t at, size_t len) { put32(f, at + 4, crc32c_of(f, at, len)); }

constexpr uint8_t k_bat_guid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                    0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr uint8_t k_disk_size_guid[16] = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                          0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};

// Where an image file's structures lie: its current header, the log, the
// BAT and the metadata region.
struct layout {
    size_t header_at;
    size_t log_at;
    size_t log_len;
    size_t bat_at;
    size_t metadata_at;
    explicit layout(const std::string& f) {
        header_at = get64(f, 128 * KiB + 8) > get64(f, 64 * KiB + 8) ? 128 * KiB : 64 * KiB;
        log_len = get32(f, header_at + 68);
        log_at = get64(f, header_at + 72);
        const size_t regions = 192 * KiB;
        bool bat_first = memcmp(f.data() + regions + 16, k_bat_guid, 16) == 0;
        bat_at = get64(f, regions + 16 + (bat_first ? 0 : 32) + 16);
        metadata_at = get64(f, regions + 16 + (bat_first ? 32 : 0) + 16);
    }
    // The metadata item of the given GUID: its file offset.
    size_t item(const std::string& f, const uint8_t* guid) const {
        for (size_t i = 0; i < get32(f, metadata_at + 8) >> 16; ++i) {
            size_t e = metadata_at + 32 + i * 32;
            if (memcmp(f.data() + e, guid, 16) == 0) return metadata_at + get32(f, e + 16);
        }
        ADD_FAILURE() << "no such metadata item";
        return 0;
    }
};

// Writes, into the log of the file f, an entry of sequence number seq at
// log offset at (running on from the log's end to its start when it must)
// that writes the 4 KiB page of the file at page_at as `page` holds it: a
// header sector with one data descriptor, and the data sector.
void put_log_entry(std::string& f, const layout& l, size_t at, const uint8_t* log_guid, uint64_t seq,
                   size_t page_at, const std::string& page) {
    std::string e(8 * KiB, '\0');
    memcpy(e.data(), "loge", 4);
    put32(e, 8, static_cast<uint32_t>(e.size()));
    put32(e, 12, static_cast<uint32_t>(at - l.log_at));  // the tail: this entry
    put64(e, 16, seq);
    put32(e, 24, 1);
    memcpy(e.data() + 32, log_guid, 16);
    put64(e, 48, f.size());
    put64(e, 56, f.size());
    size_t d = 64;
    memcpy(e.data() + d, "desc", 4);
    memcpy(e.data() + d + 4, page.data() + 4092, 4);
    memcpy(e.data() + d + 8, page.data(), 8);
    put64(e, d + 16, page_at);
    put64(e, d + 24, seq);
    size_t s = 4 * KiB;
    memcpy(e.data() + s, "data", 4);
    put32(e, s + 4, static_cast<uint32_t>(seq >> 32));
    memcpy(e.data() + s + 8, page.data() + 8, 4084);
    put32(e, s + 4092, static_cast<uint32_t>(seq));
    put32(e, 4, crc32c_of(e, 0, e.size()));
    for (size_t i = 0; i < e.size(); ++i) f[l.log_at + (at - l.log_at + i) % l.log_len] = e[i];
}

class BdVhdx : public ::testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("x.vhdx"), "the library libvhdi");
        IMG_NEED_TOOL("qemu-img");
    }
    ::testing::AssertionResult make(const std::string& raw, const std::string& img, const std::string& opts) {
        unlink(img.c_str());
        return run_ok({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vhdx", "-o", opts, raw, img});
    }
    // The disk as qemu-img reads it; nothing when qemu-img refuses the image.
    std::optional<std::string> qemu_raw(const std::string& img, std::string* says = nullptr) {
        std::string out = dir.file("qemu.raw");
        proc_result r = run_proc({"qemu-img", "convert", "-q", "-f", "vhdx", "-O", "raw", img, out});
        if (says) *says = r.err;
        if (r.status != 0) return std::nullopt;
        return read_file(out);
    }
    // The image through the block layer in pieces of several sizes, and
    // copied by kxdd, reads as want.
    void expect_reads(const std::string& img, const std::string& want) {
        dev_ptr dev(bd_open2s(img.c_str(), k_read, 0, &err));
        ASSERT_TRUE(dev) << verr_msg(&err);
        ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(want.size()));
        for (size_t piece : {size_t{300000}, 3 * MiB}) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(bd_seek(dev.get(), 0), 0);
            EXPECT_TRUE(same_bytes(read_all(dev.get(), piece), want));
        }
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), want));
    }
    // The open of img fails with the refusal that ends with `says`; kxdd
    // ends with status 2 and that line, and writes nothing (a bounded copy:
    // an image read as if sound would write its first blocks).
    void expect_refused(const std::string& img, const std::string& says) {
        dev_ptr dev(bd_open2s(img.c_str(), k_read, 0, &err));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), k_refused + says);
        std::string out = dir.file("out.raw");
        unlink(out.c_str());
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M", "count=16"});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find(k_refused + says), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
    // An image of 8 MiB in blocks of 1 MiB: seeded noise but for block 4
    // (zeros, left out of the file); its source in *data.
    std::string small_image(std::string* data) {
        *data = disk_data(8 * MiB, 31);
        memset(&(*data)[4 * MiB], 0, MiB);
        std::string raw = dir.file("src.raw");
        write_file(raw, *data);
        std::string img = dir.file("d.vhdx");
        EXPECT_TRUE(make(raw, img, "block_size=1M"));
        return img;
    }
    temp_dir dir;
    verr_info err{};
};

// Images in several block sizes and both subformats, blocks left out, data
// in the last sector, read as their source. Their logs hold the entries of
// writes already applied (the header names no log GUID): they are not
// taken for a log to apply.
TEST_F(BdVhdx, QemuImagesReadAsTheirSource) {
    struct row {
        const char* opts;
        size_t size;
    };
    const row rows[] = {
        {"block_size=1M", 8 * MiB + 1536},
        {"block_size=8M,log_size=2M", 19 * MiB},
        {"subformat=fixed,block_size=2M", 5 * MiB},
        {"block_size=1M,block_state_zero=off", 3 * MiB},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.opts);
        std::string data = disk_data(r.size, static_cast<uint32_t>(r.size));
        if (r.size > 7 * MiB) memset(&data[2 * MiB], 0, 3 * MiB);
        std::string raw = dir.file("src.raw");
        std::string img = dir.file("q.vhdx");
        write_file(raw, data);
        ASSERT_TRUE(make(raw, img, r.opts));
        expect_reads(img, data);
    }
}

// The state after a crash between a log write and the writes it stands
// for: block 3's BAT entry lies in the log, the BAT in its place still says
// the block is not in the file. qemu-img refuses the image read-only and
// applies the log when it may write; the library reads block 3 as zero
// bytes, as if read well. Refused, whether the entry lies at the log's start
// or runs on from its end to its start. A log whose entries are not of the
// header's log GUID, or whose checksum fails, holds nothing to apply: the
// image reads as qemu-img reads it.
TEST_F(BdVhdx, ALogNotYetAppliedIsRefused) {
    static constexpr uint8_t k_guid[16] = {0x5a, 0x11, 0x0c, 0x3e, 0x01, 0x02, 0x03, 0x04,
                                           0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
    struct row {
        const char* what;
        size_t entry_at;  // from the log's start; the log is 1 MiB
        bool header_guid;
        bool entry_guid;
        bool damaged;
        bool applies;
    };
    const row rows[] = {
        {"entry at the log's start", 0, true, true, false, true},
        {"entry running on from the log's end", MiB - 4 * KiB, true, true, false, true},
        {"entry of another GUID", 64 * KiB, true, false, false, false},
        {"entry whose checksum fails", 64 * KiB, true, true, true, false},
        {"no log GUID in the header", 0, false, true, false, false},
    };
    std::string data;
    std::string img = small_image(&data);
    const std::string whole = read_file(img);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = whole;
        layout l(f);
        ASSERT_EQ(l.log_len, MiB);
        std::string page = f.substr(l.bat_at, 4 * KiB);
        ASSERT_EQ(get64(f, l.bat_at + 3 * 8) & 7, 6u);
        put64(f, l.bat_at + 3 * 8, 0);
        static constexpr uint8_t k_other[16] = {1};
        put_log_entry(f, l, l.log_at + r.entry_at, r.entry_guid ? k_guid : k_other, 7, l.bat_at, page);
        if (r.damaged) f[l.log_at + r.entry_at + 4 * KiB + 100] ^= 1;
        if (r.header_guid) {
            memcpy(&f[l.header_at + 48], k_guid, 16);
            seal(f, l.header_at, 4 * KiB);
        }
        write_file(img, f);
        std::string says;
        std::optional<std::string> qemu = qemu_raw(img, &says);
        if (r.applies) {
            EXPECT_FALSE(qemu);
            EXPECT_NE(says.find("contains a log that needs to be replayed"), std::string::npos) << says;
            expect_refused(img, "its log holds entries not yet applied to the image");
            // Applied, the log gives the disk back.
            std::string fixed = dir.file("fixed.vhdx");
            write_file(fixed, f);
            EXPECT_TRUE(run_ok({"qemu-img", "check", "-q", "-r", "all", fixed}));
            std::optional<std::string> replayed = qemu_raw(fixed);
            ASSERT_TRUE(replayed) << says;
            EXPECT_TRUE(same_bytes(*replayed, data));
            expect_reads(fixed, data);
        } else {
            ASSERT_TRUE(qemu) << says;
            std::string want = data;
            memset(&want[3 * MiB], 0, MiB);
            EXPECT_TRUE(same_bytes(*qemu, want));
            expect_reads(img, want);
        }
    }
}

// A present block's BAT entry pointing into the first MiB (the headers and
// region tables), the log, the BAT or the metadata region, and an entry
// whose state is reserved or belongs to a differencing disk: the library
// reads such a block from wherever the entry points, or as zero bytes, as
// if read well; qemu-img refuses or fails most. Refused at the open, the
// block named.
TEST_F(BdVhdx, BatEntriesIntoStructuresOrWithInvalidStatesAreRefused) {
    struct row {
        const char* what;
        uint64_t (*entry)(const layout& l);
        const char* says;
    };
    const row rows[] = {
        {"block at offset 0", [](const layout&) -> uint64_t { return 6; },
         "the BAT entry of block 1 points into the headers"},
        {"block in the log", [](const layout& l) -> uint64_t { return l.log_at | 6; },
         "the BAT entry of block 1 points into the log"},
        {"block in the BAT", [](const layout& l) -> uint64_t { return l.bat_at | 6; },
         "the BAT entry of block 1 points into the BAT"},
        {"block in the metadata region", [](const layout& l) -> uint64_t { return l.metadata_at | 6; },
         "the BAT entry of block 1 points into the metadata region"},
        {"reserved state 4", [](const layout&) -> uint64_t { return 4; },
         "the BAT entry of block 1 has an invalid state (4)"},
        {"reserved state 5 with an offset", [](const layout& l) -> uint64_t { return (l.metadata_at + 8 * MiB) | 5; },
         "the BAT entry of block 1 has an invalid state (5)"},
        {"partly present, without a parent", [](const layout& l) -> uint64_t { return (l.metadata_at + 8 * MiB) | 7; },
         "the BAT entry of block 1 has an invalid state (7)"},
    };
    std::string data;
    std::string img = small_image(&data);
    const std::string whole = read_file(img);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = whole;
        layout l(f);
        put64(f, l.bat_at + 8, r.entry(l));
        write_file(img, f);
        expect_refused(img, r.says);
    }
    // The library takes a VHDX file by its contents, whatever its name.
    {
        std::string f = whole;
        layout l(f);
        put64(f, l.bat_at + 8, l.log_at | 6);
        std::string named = dir.file("d.vhd");
        write_file(named, f);
        expect_refused(named, "the BAT entry of block 1 points into the log");
    }
    // Blocks not in the file, whatever offset their entries hold, read as
    // zero bytes.
    std::string f = whole;
    layout l(f);
    for (uint64_t state : {0, 1, 2, 3}) put64(f, l.bat_at + 8 * (state + 1), l.metadata_at | state);
    write_file(img, f);
    std::string want = data;
    memset(&want[MiB], 0, 4 * MiB);
    std::optional<std::string> qemu = qemu_raw(img);
    ASSERT_TRUE(qemu);
    EXPECT_TRUE(same_bytes(*qemu, want));
    expect_reads(img, want);
}

// The entries of sector bitmap blocks, one after each chunk of blocks (16
// blocks of 256 MiB in 512-byte sectors): a present one lies outside the
// image's structures, and any other state than not present or present is
// refused.
TEST_F(BdVhdx, SectorBitmapEntriesAreChecked) {
    std::string img = dir.file("big.vhdx");
    ASSERT_TRUE(run_ok({"qemu-img", "create", "-q", "-f", "vhdx", "-o", "block_size=256M", img, "5G"}));
    const std::string whole = read_file(img);
    layout l(whole);
    const size_t bitmap_entry = l.bat_at + 16 * 8;
    struct row {
        const char* what;
        uint64_t entry;
        const char* says;
    };
    const row rows[] = {
        {"present, in the metadata region", l.metadata_at | 6,
         "the BAT entry of sector bitmap block 0 points into the metadata region"},
        {"zero state", 2, "the BAT entry of sector bitmap block 0 has an invalid state (2)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = whole;
        put64(f, bitmap_entry, r.entry);
        write_file(img, f);
        expect_refused(img, r.says);
    }
    // Block 16, after the sector bitmap entry, is the next payload entry.
    std::string f = whole;
    put64(f, bitmap_entry + 8, l.log_at | 6);
    write_file(img, f);
    expect_refused(img, "the BAT entry of block 16 points into the log");
}

// A disk's size far beyond what its BAT covers (1 PiB, or a block more than
// the BAT's 1 MiB of entries holds): the library reads the blocks the BAT
// has, then zero bytes without end. Refused at the open.
TEST_F(BdVhdx, ADiskLargerThanItsBatIsRefused) {
    std::string data;
    std::string img = small_image(&data);
    const std::string whole = read_file(img);
    layout l(whole);
    for (uint64_t size : {uint64_t{1} << 50, uint64_t{128 * 1024 + 1} << 20}) {
        SCOPED_TRACE(size);
        std::string f = whole;
        put64(f, l.item(f, k_disk_size_guid), size);
        write_file(img, f);
        expect_refused(img, "its BAT does not cover the disk");
    }
}

// Structures out of place or damaged that the library opens: refused at
// the open (the library reads the BAT wherever the region table puts it).
TEST_F(BdVhdx, DamagedStructuresAreRefused) {
    struct row {
        const char* what;
        std::function<void(std::string&, const layout&)> change;
        const char* says;
    };
    const size_t regions = 192 * KiB;
    const row rows[] = {
        {"log off a MiB boundary",
         [](std::string& f, const layout& l) {
             put64(f, l.header_at + 72, l.log_at + 4 * KiB);
             seal(f, l.header_at, 4 * KiB);
         },
         "its log is out of place"},
        {"BAT over the metadata region",
         [regions](std::string& f, const layout& l) {
             for (size_t e = regions + 16; e < regions + 16 + 64; e += 32)
                 if (get64(f, e + 16) == l.bat_at) put64(f, e + 16, l.metadata_at);
             seal(f, regions, 64 * KiB);
         },
         "its log, BAT and metadata region overlap"},
        {"neither header sound",
         [](std::string& f, const layout&) {
             f[64 * KiB + 200] ^= 1;
             f[128 * KiB + 200] ^= 1;
         },
         "neither of its headers is sound"},
    };
    std::string data;
    std::string img = small_image(&data);
    const std::string whole = read_file(img);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = whole;
        r.change(f, layout(f));
        write_file(img, f);
        expect_refused(img, r.says);
    }
}

}  // namespace
