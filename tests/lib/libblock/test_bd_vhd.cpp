// Dynamic VHD images that the image-library driver reads from their own file:
// images made by qemu-img and by hand, read through the block layer and the
// built kxdd, against their source, GNU dd and the image library's own reads;
// the images that stay with the library; files cut short or failing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_smif.h"
#include "lib/libimgcheck/vhd_fixture.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_fileutil.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/log_capture.h"

namespace {

using namespace img_test;
using namespace vhd_fixture;

constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;
constexpr char k_direct[] = "read from the file";
constexpr char k_library[] = "read through the library";

class BdVhd : public ::testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("x.vhd"), "the library libvhdi");
    }
    // Opens the image through the block layer; which reader serves it in *direct.
    bd_dev* open(const std::string& name, bool* direct) {
        log_capture cap;
        err = verr_info{};
        bd_dev* dev = bd_open2s(name.c_str(), k_read, 0, &err);
        *direct = cap.contains(k_direct);
        if (dev) {
            EXPECT_NE(*direct, cap.contains(k_library)) << cap.all();
        }
        return dev;
    }
    ::testing::AssertionResult qemu_vhd(const std::string& raw, const std::string& img) {
        return run_ok({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on", raw, img});
    }
    temp_dir dir;
    verr_info err{};
};

// Disks made by qemu-img (2 MiB blocks; a block of zeros is left out of the
// file) read as their source through the driver, through kxdd and through the
// library, whatever the pieces.
TEST_F(BdVhd, QemuImagesReadAsTheirSource) {
    IMG_NEED_TOOL("qemu-img");
    constexpr size_t MiB = 1 << 20;
    struct row {
        const char* what;
        size_t size;
        std::vector<std::pair<size_t, size_t>> zeros;  // [from, to) made zero
    };
    const row rows[] = {
        {"one sector", 512, {}},
        {"less than a block", MiB + 1536, {}},
        {"whole blocks", 4 * MiB, {}},
        {"blocks left out, data in the last sector", 9 * MiB - 1536, {{2 * MiB, 6 * MiB}, {9 * MiB - 4096, 9 * MiB - 2048}}},
        {"zeros inside a block, a short last block", 3 * MiB + 4096, {{MiB - 512, 2 * MiB + 512}}},
        {"only zeros", 5 * MiB, {{0, 5 * MiB}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string data = disk_data(r.size, static_cast<uint32_t>(r.size));
        for (auto [a, b] : r.zeros) memset(&data[a], 0, b - a);
        std::string raw = dir.file("src.raw");
        std::string img = dir.file("q.vhd");
        write_file(raw, data);
        unlink(img.c_str());
        ASSERT_TRUE(qemu_vhd(raw, img));
        bool direct = false;
        dev_ptr dev(open(img, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(r.size));
        for (size_t piece : {size_t{300000}, size_t{4 * MiB}, size_t{777}}) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(bd_seek(dev.get(), 0), 0);
            EXPECT_TRUE(same_bytes(read_all(dev.get(), piece), data));
        }
        // Reads across a block's start and the media's end.
        char buf[5000];
        for (size_t at : {2 * MiB - 100, size_t{511}, r.size - 1}) {
            if (at >= r.size) continue;
            SCOPED_TRACE(at);
            int64_t want = static_cast<int64_t>(std::min<size_t>(sizeof buf, r.size - at));
            ASSERT_EQ(bd_pread(dev.get(), buf, sizeof buf, static_cast<int64_t>(at)), want) << bd_errmsg(dev.get());
            EXPECT_TRUE(
                same_text(std::string(buf, static_cast<size_t>(want)), data.substr(at, static_cast<size_t>(want))));
        }
        std::optional<std::string> lib = library_read(img, 1 << 20);
        ASSERT_TRUE(lib);
        EXPECT_TRUE(same_bytes(*lib, data));
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "level=dbg"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_NE(p.err.find(k_direct), std::string::npos) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), data));
    }
}

// A sector whose bit is clear has never been written: it reads as zero bytes,
// whatever the file holds there. The library agrees on every other sector
// (this version of it gives zero bytes for the clear sectors before the
// first marked one of a bitmap byte and the stored bytes after it).
TEST_F(BdVhd, SectorBitmapsAndBlocksLeftOut) {
    for (const vhd_spec& spec : {partial_bitmaps(), byte_bitmaps()}) {
        SCOPED_TRACE(spec.block_size);
        vhd_made img = make_hand_vhd(spec);
        std::string path = dir.file("hand.vhd");
        write_file(path, img.file);
        bool direct = false;
        dev_ptr dev(open(path, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(img.expected.size()));
        for (size_t piece : {size_t{1}, size_t{511}, size_t{8192 + 7}, img.expected.size()}) {
            SCOPED_TRACE(piece);
            std::optional<std::string> got = device_read(dev.get(), piece);
            ASSERT_TRUE(got) << bd_errmsg(dev.get());
            EXPECT_TRUE(same_bytes(*got, img.expected));
        }
        // Each sector alone, after a read elsewhere that held another bitmap.
        for (size_t s = 0; s * 512 < img.expected.size(); ++s) {
            SCOPED_TRACE(s);
            char buf[512];
            ASSERT_EQ(bd_pread(dev.get(), buf, 1, static_cast<int64_t>((s * 5 % 70) * 512 % img.expected.size())), 1);
            int64_t n = std::min<int64_t>(512, static_cast<int64_t>(img.expected.size() - s * 512));
            ASSERT_EQ(bd_pread(dev.get(), buf, n, static_cast<int64_t>(s * 512)), n);
            EXPECT_TRUE(same_text(std::string(buf, static_cast<size_t>(n)),
                                  img.expected.substr(s * 512, static_cast<size_t>(n))));
        }
        std::optional<std::string> lib = library_read(path, 4096);
        ASSERT_TRUE(lib);
        ASSERT_EQ(lib->size(), img.expected.size());
        size_t clear = 0;
        for (size_t s = 0; s < img.stored_but_clear.size(); ++s) {
            if (img.stored_but_clear[s]) {
                ++clear;
                continue;
            }
            EXPECT_TRUE(same_text(lib->substr(s * 512, 512), img.expected.substr(s * 512, 512))) << "sector " << s;
        }
        EXPECT_GE(clear, 5u) << "the fixture lost its clear sectors";
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + path, "of=" + out, "bs=3000"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), img.expected));
    }
}

// A dynamic VHD is read from its own file, and refused when doubtful,
// whatever the name of the kinds the library reads it by: under a ".vhdx"
// name its sectors whose bits are clear are zero bytes too (the library
// gives stored bytes for some), and two blocks at one place refuse it.
TEST_F(BdVhd, ADynamicVhdIsReadAsOneWhateverItsName) {
    for (const char* name : {"hand.vhd", "hand.vhdx", "HAND.VHDX"}) {
        SCOPED_TRACE(name);
        vhd_made img = make_hand_vhd(partial_bitmaps());
        std::string path = dir.file(name);
        write_file(path, img.file);
        {
            bool direct = false;
            dev_ptr dev(open(path, &direct));
            ASSERT_TRUE(dev) << verr_msg(&err);
            EXPECT_TRUE(direct);
            std::optional<std::string> got = device_read(dev.get(), 3000);
            ASSERT_TRUE(got) << bd_errmsg(dev.get());
            EXPECT_TRUE(same_bytes(*got, img.expected));
        }
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + path, "of=" + out, "bs=3000"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), img.expected));
        // Block 0 put on block 3's place.
        put32(img.file, img.table_at, mem_get_u32(k_big, img.file.data(), img.table_at + 3 * 4));
        write_file(path, img.file);
        unlink(out.c_str());
        p = run_kxdd({"if=" + path, "of=" + out});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find("the VHD image cannot be read: its blocks 0 and 3 overlap"), std::string::npos)
            << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
        unlink(path.c_str());
    }
}

// A dynamic disk whose structures the reader doubts is refused at the open,
// whether or not the library opens it: damaged, unusual, or placing its
// table or blocks over each other or over the header (the library reads such
// blocks as if read well). kxdd ends with status 2 and writes nothing.
TEST_F(BdVhd, DoubtfulImagesAreRefused) {
    struct row {
        const char* what;
        bool sealed;  // the change is made before the checksums are computed
        std::function<void(vhd_made&)> change;
        const char* says;
    };
    // Blocks are stored from the disk's last to its first: block 4 (the
    // disk's last 3.5 sectors, 2560 bytes with its bitmap) first, then 3, 2, 0.
    auto place = [](vhd_made& i, size_t b, uint32_t sector) { put32(i.file, i.table_at + b * 4, sector); };
    auto at = [](const vhd_made& i, size_t b) { return mem_get_u32(k_big, i.file.data(), i.table_at + b * 4); };
    const row rows[] = {
        {"footer checksums damaged", false,
         [](vhd_made& i) {
             i.file[i.file.size() - 512 + 100] ^= 1;
             i.file[100] ^= 1;
         },
         "no sound footer at its end"},
        {"footer copy at the start differs", false, [](vhd_made& i) { i.file[70] ^= 1; },
         "the footer's copy at its start differs"},
        {"header checksum damaged", false, [](vhd_made& i) { i.file[i.header_at + 800] ^= 1; },
         "no sound dynamic disk header"},
        {"differencing disk", true, [](vhd_made& i) { put32(i.file, i.file.size() - 512 + 60, 4); },
         "it is a differencing disk, and parent disks are not read"},
        {"dynamic disk naming a parent", true, [](vhd_made& i) { i.file[i.header_at + 64] = 'p'; },
         "it names a parent"},
        {"block size not a power of two", true,
         [](vhd_made& i) {
             put32(i.file, i.header_at + 32, 3 * 2048);
             put32(i.file, i.header_at + 28, 8);
         },
         "its block size is not a power of two of at least 8 sectors"},
        // The library reads no block of fewer than 8 sectors.
        {"blocks of 4 sectors", true,
         [](vhd_made& i) {
             put32(i.file, i.header_at + 32, 2048);
             put32(i.file, i.header_at + 28, 32);
         },
         "its block size is not a power of two of at least 8 sectors"},
        {"table shorter than the disk", true, [](vhd_made& i) { put32(i.file, i.header_at + 28, 4); },
         "its table does not cover the disk"},
        {"table over the header", true, [](vhd_made& i) { put64(i.file, i.header_at + 16, i.header_at + 512); },
         "its table overlaps its header"},
        {"block over the footer's copy and the header", true, [&](vhd_made& i) { place(i, 2, 0); },
         "its block 2 overlaps its header"},
        {"block over the header's end", true, [&](vhd_made& i) { place(i, 0, 2); }, "its block 0 overlaps its header"},
        {"block over the table", true, [&](vhd_made& i) { place(i, 2, 3); }, "its block 2 overlaps its table"},
        {"block over the next block", true, [&](vhd_made& i) { place(i, 3, at(i, 2) - 1); },
         "its blocks 2 and 3 overlap"},
        {"two blocks at one place", true, [&](vhd_made& i) { place(i, 0, at(i, 3)); }, "its blocks 0 and 3 overlap"},
        {"block over the used part of the cut last block", true, [&](vhd_made& i) { place(i, 3, at(i, 4) + 4); },
         "its blocks 3 and 4 overlap"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vhd_made img = make_hand_vhd(partial_bitmaps());
        r.change(img);
        if (r.sealed) seal(img);
        std::string path = dir.file("odd.vhd");
        write_file(path, img.file);
        bool direct = true;
        dev_ptr dev(open(path, &direct));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), std::string("the VHD image cannot be read: ") + r.says);
        std::string out = dir.file("out.raw");
        unlink(out.c_str());
        proc_result p = run_kxdd({"if=" + path, "of=" + out});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find(std::string("the VHD image cannot be read: ") + r.says), std::string::npos)
            << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
    // A block right after the part of the cut last block the disk uses is
    // in its place.
    vhd_made img = make_hand_vhd(partial_bitmaps());
    place(img, 3, at(img, 4) + 5);
    std::string path = dir.file("after_last.vhd");
    write_file(path, img.file);
    bool direct = false;
    dev_ptr dev(open(path, &direct));
    EXPECT_TRUE(dev) << verr_msg(&err);
    EXPECT_TRUE(direct);
}

// A disk made by qemu-img whose header's block size was changed (its
// checksum made anew): with smaller blocks its table no longer covers the
// disk, with larger ones its blocks overlap. The library reads both as if
// sound, with most of the disk wrong; both are refused. A fixed disk, and a
// VHDX file named ".vhd", are read through the library.
TEST_F(BdVhd, QemuImagesWithAnotherBlockSizeAreRefused) {
    IMG_NEED_TOOL("qemu-img");
    constexpr size_t MiB = 1 << 20;
    std::string data = disk_data(12 * MiB, 41);
    std::string raw = dir.file("src.raw");
    std::string img = dir.file("q.vhd");
    write_file(raw, data);
    ASSERT_TRUE(qemu_vhd(raw, img));
    const std::string whole = read_file(img);
    uint64_t header_at = mem_get_u64(k_big, whole.data(), 16);
    ASSERT_EQ(mem_get_u32(k_big, whole.data(), header_at + 32), 2 * MiB);
    struct row {
        uint32_t block;
        const char* name;
        const char* says;
    };
    // Whatever the name of the kinds the library reads.
    const row rows[] = {{MiB, "block.vhd", "its table does not cover the disk"},
                        {4 * MiB, "block.vhd", "its blocks 0 and 1 overlap"},
                        {4 * MiB, "block.vhdx", "its blocks 0 and 1 overlap"}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.block));
        const char* says = r.says;
        vhd_made changed;
        changed.file = whole;
        changed.header_at = header_at;
        put32(changed.file, header_at + 32, r.block);
        seal(changed);
        std::string path = dir.file(r.name);
        write_file(path, changed.file);
        std::optional<std::string> lib = library_read(path, MiB);
        ASSERT_TRUE(lib) << "the library no longer opens it";
        EXPECT_FALSE(same_bytes(*lib, data));
        std::string out = dir.file("out.raw");
        unlink(out.c_str());
        proc_result p = run_kxdd({"if=" + path, "of=" + out});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find(std::string("the VHD image cannot be read: ") + says), std::string::npos)
            << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
    for (auto [fmt, opts] : {std::pair<const char*, const char*>{"vpc", "subformat=fixed,force_size=on"},
                             {"vhdx", "subformat=dynamic"}}) {
        SCOPED_TRACE(fmt);
        std::string path = dir.file(std::string(fmt) + ".vhd");
        ASSERT_TRUE(run_ok({"qemu-img", "convert", "-q", "-f", "raw", "-O", fmt, "-o", opts, raw, path}));
        bool direct = true;
        dev_ptr dev(open(path, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_FALSE(direct);
        std::optional<std::string> got = device_read(dev.get(), 3 * MiB);
        ASSERT_TRUE(got) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_bytes(*got, data));
    }
}

// A block whose table entry puts it over the trailing footer or past the
// file's end (a file cut short) keeps the image with the reader: the reads
// of that block fail and say why, the other blocks read as ever.
TEST_F(BdVhd, BlocksOutOfPlaceFailTheirReads) {
    struct row {
        const char* what;
        uint32_t (*sector)(const vhd_made& i);
    };
    const row rows[] = {
        {"over the trailing footer", [](const vhd_made& i) { return static_cast<uint32_t>(i.file.size() / 512 - 1); }},
        {"past the file's end", [](const vhd_made&) { return uint32_t{0x100000}; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vhd_made img = make_hand_vhd(partial_bitmaps());
        uint32_t sector = r.sector(img);
        put32(img.file, img.table_at + 8, sector);
        std::string path = dir.file("out_of_place.vhd");
        write_file(path, img.file);
        bool direct = false;
        dev_ptr dev(open(path, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        std::string buf(3 * 8192, '\x55');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 3 * 8192, 0), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find("the VHD file's block 2 at file offset " +
                                                         std::to_string(uint64_t{sector} * 512) + " overlaps a footer"),
                  std::string::npos)
            << bd_errmsg(dev.get());
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 512, 2 * 8192 + 4096), -1);
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), 2 * 8192, 0), 2 * 8192) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf.substr(0, 2 * 8192), img.expected.substr(0, 2 * 8192)));
        int64_t rest = static_cast<int64_t>(img.expected.size() - 3 * 8192);
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), rest, 3 * 8192), rest) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf.substr(0, static_cast<size_t>(rest)), img.expected.substr(3 * 8192)));
        proc_result p = run_kxdd({"if=" + path, "of=" + dir.file("out.raw"), "retry_open=1", "retry_delay_seconds=1"});
        EXPECT_EQ(p.status, 3) << excerpt(p.err);
        // The run says which block failed, not only that it ended.
        EXPECT_NE(p.err.find("the VHD file's block 2 at file offset " + std::to_string(uint64_t{sector} * 512) +
                             " overlaps a footer"),
                  std::string::npos)
            << excerpt(p.err);
    }
}

// A file cut inside its last block (its footer put back at the end) fails
// the reads of that block; so does a file cut after it was opened, and a
// failing read of the file: never zero bytes reported as read.
TEST_F(BdVhd, FilesCutShortOrFailingAreReadErrors) {
    IMG_NEED_TOOL("qemu-img");
    constexpr size_t MiB = 1 << 20;
    std::string data = disk_data(6 * MiB, 5);
    std::string raw = dir.file("src.raw");
    std::string img = dir.file("q.vhd");
    write_file(raw, data);
    ASSERT_TRUE(qemu_vhd(raw, img));
    std::string whole = read_file(img);
    std::string footer = whole.substr(whole.size() - 512);
    // Cut 1 MiB off the last block's data.
    std::string cut = dir.file("cut.vhd");
    write_file(cut, whole.substr(0, whole.size() - 512 - MiB) + footer);
    {
        bool direct = false;
        dev_ptr dev(open(cut, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        std::string buf(4096, '\0');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 4096, 6 * MiB - 4096), -1);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find("block 2 at file offset"), std::string::npos)
            << bd_errmsg(dev.get());
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), 4096, 0), 4096) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf, data.substr(0, 4096)));
        proc_result p = run_kxdd({"if=" + cut, "of=" + dir.file("out.raw"), "retry_open=1", "retry_delay_seconds=1"});
        EXPECT_EQ(p.status, 3) << excerpt(p.err);
    }
    // Cut after the open, while the driver reads the file itself: inside the
    // last block's data, then before its bitmap.
    std::string later = dir.file("later.vhd");
    write_file(later, whole);
    {
        bool direct = false;
        dev_ptr dev(open(later, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        ASSERT_TRUE(direct);
        ASSERT_EQ(truncate(later.c_str(), static_cast<off_t>(whole.size() - 512 - MiB)), 0);
        std::string buf(2 * MiB, '\0');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 2 * MiB, 4 * MiB), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find("ends before the data of block 2"), std::string::npos)
            << bd_errmsg(dev.get());
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), MiB, 0), static_cast<int64_t>(MiB)) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf.substr(0, MiB), data.substr(0, MiB)));
        ASSERT_EQ(truncate(later.c_str(), static_cast<off_t>(whole.size() - 512 - 2 * MiB - 256)), 0);
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 512, 4 * MiB + 512), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
    }
    // A read error inside block 1's data is an unreadable sector, as in a
    // plain file: its block of the copy is filled with zero bytes and named.
    uint32_t entry = mem_get_u32(k_big, whole.data(), 1536 + 4);
    uint64_t data1 = uint64_t{entry} * 512 + 512;
    img_test::expect_read_error_fills_its_block(img, data, data1 + 4096, data1 + 8192, 2 * MiB, dir.file("out2.raw"),
                                                k_direct);
}

// Windows into the disk - a partition, a sector offset - and kxdd's block
// size, skip and count read what GNU dd reads from the source.
TEST_F(BdVhd, WindowsAndBlocksAsGnuDd) {
    IMG_NEED_TOOL("qemu-img");
    IMG_NEED_TOOL("sfdisk");
    IMG_NEED_TOOL("dd");
    constexpr size_t MiB = 1 << 20;
    std::string raw = dir.file("disk.raw");
    std::string data = disk_data(8 * MiB + 3072, 9);
    memset(&data[4 * MiB], 0, 2 * MiB);  // a block left out of the image
    write_file(raw, data);
    // Partition 2: 8000 sectors from sector 5000, over the block left out.
    data = partition_disk(raw);
    std::string img = dir.file("d.vhd");
    ASSERT_TRUE(qemu_vhd(raw, img));
    {
        bool direct = false;
        dev_ptr dev(open(img + "?vol_idx=2", &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        EXPECT_TRUE(same_bytes(read_all(dev.get(), 65536 + 512), data.substr(5000 * 512, 8000 * 512)));
    }
    expect_windows_as_gnu_dd(img, raw, dir.file("ours.raw"), dir.file("theirs.raw"));
}

}  // namespace
