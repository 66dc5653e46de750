// VMDK input images, read through their library after the driver's own
// checks: zeroed grains read as zero bytes, extents whose header disagrees
// with their descriptor line refuse the image. Images are made by qemu-img
// and qemu-io; qemu-img's raw conversion is the oracle.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_smif.h"
#include "libpal/os/os_fileutil.h"
#include "support/excerpt.h"

namespace {

using namespace img_test;

constexpr size_t KiB = 1 << 10;
constexpr size_t MiB = 1 << 20;
constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;
constexpr const char* k_refused = "the VMDK image cannot be read: ";

class BdVmdk : public ::testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("x.vmdk"), "the VMDK image library");
        IMG_NEED_TOOL("qemu-img");
        IMG_NEED_TOOL("qemu-io");
    }
    bd_dev* open(const std::string& name) {
        err = verr_info{};
        return bd_open2s(name.c_str(), k_read, 0, &err);
    }
    // An image of the given subformat and size, zeroed-grain entries on or off.
    ::testing::AssertionResult create(const std::string& img, const std::string& subformat, const std::string& size,
                                      bool zeroed) {
        std::string opts = "subformat=" + subformat + (zeroed ? ",zeroed_grain=on" : "");
        return run_ok({"qemu-img", "create", "-q", "-f", "vmdk", "-o", opts, img, size});
    }
    ::testing::AssertionResult qemu_io(const std::string& img, const std::vector<std::string>& cmds) {
        std::vector<std::string> argv{"qemu-io", "-f", "vmdk"};
        for (const auto& c : cmds) {
            argv.push_back("-c");
            argv.push_back(c);
        }
        argv.push_back(img);
        return run_ok(argv);
    }
    std::string qemu_raw(const std::string& img) {
        std::string raw = img + ".qemu.raw";
        EXPECT_TRUE(run_ok({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", img, raw}));
        return read_file(raw);
    }
    // The refusal at the open, through the block layer and the built kxdd:
    // status 2, the reason on its line, no byte written.
    void expect_refused(const std::string& img, const std::string& reason) {
        dev_ptr dev(open(img));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), k_refused + reason);
        std::string out = dir.file("refused.raw");
        unlink(out.c_str());
        // A few blocks are enough to tell a refusal from a copy.
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M", "count=4"});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find("open [" + img + "] error: " + k_refused + reason), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
    temp_dir dir;
    verr_info err{};
};

// Grains written as zeros in an image with zeroed-grain entries (table
// entry 1) read as zero bytes, whole or in part, in any piece size; the
// library alone gives the descriptor's text there, as if read well.
TEST_F(BdVmdk, ZeroedGrainsReadAsZeros) {
    const char* subformats[] = {"monolithicSparse", "twoGbMaxExtentSparse"};
    for (const char* sub : subformats) {
        SCOPED_TRACE(sub);
        std::string img = dir.file(std::string(sub) + ".vmdk");
        ASSERT_TRUE(create(img, sub, "4M", true));
        // Zeroed runs of one grain (64 KiB), of many, at the disk's start and end.
        ASSERT_TRUE(qemu_io(img, {"write -P 0x55 0 4M", "write -z 1M 1M", "write -z 0 64K", "write -z 3M 64K",
                                  "write -z 4032K 64K", "write -P 0x66 3136K 10K"}));
        std::string want = qemu_raw(img);
        ASSERT_EQ(want.size(), 4 * MiB);
        ASSERT_EQ(want[MiB], 0);
        ASSERT_EQ(want[MiB - 1], 0x55);
        std::optional<std::string> lib = library_read(img, 300000);
        ASSERT_TRUE(lib);
        EXPECT_FALSE(same_bytes(*lib, want)) << "the library misreads zeroed grains";
        {
            dev_ptr dev(open(img));
            ASSERT_TRUE(dev) << verr_msg(&err);
            for (size_t piece : {size_t{4096}, size_t{300000}, 4 * MiB}) {
                SCOPED_TRACE(piece);
                std::optional<std::string> got = device_read(dev.get(), piece);
                ASSERT_TRUE(got) << bd_errmsg(dev.get());
                EXPECT_TRUE(same_bytes(*got, want));
            }
            // A read that starts inside a zeroed run and ends past it.
            std::string buf(100000, 'x');
            ASSERT_EQ(bd_pread(dev.get(), buf.data(), 100000, 2 * MiB - 50000), 100000);
            EXPECT_TRUE(same_text(buf, want.substr(2 * MiB - 50000, 100000)));
        }
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), want));
    }
}

// A split sparse image of two extents: the zeroed grains of the second
// extent lie at its own place on the disk. The files stay sparse.
TEST_F(BdVmdk, ZeroedGrainsOfALaterExtent) {
    std::string img = dir.file("two.vmdk");
    ASSERT_TRUE(create(img, "twoGbMaxExtentSparse", "2100M", true));
    const uint64_t at = 2048 * uint64_t{MiB};  // the second extent's start
    ASSERT_TRUE(qemu_io(img, {"write -P 0x55 " + std::to_string(at - MiB) + " 4M",
                              "write -z " + std::to_string(at + 64 * KiB) + " 128K",
                              "write -z " + std::to_string(at - 64 * KiB) + " 64K"}));
    std::string want(4 * MiB, 0x55);
    memset(&want[MiB + 64 * KiB], 0, 128 * KiB);
    memset(&want[MiB - 64 * KiB], 0, 64 * KiB);
    dev_ptr dev(open(img));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(bd_size(dev.get()), 2100 * static_cast<int64_t>(MiB));
    std::string buf(4 * MiB, 'x');
    ASSERT_EQ(bd_pread(dev.get(), buf.data(), 4 * MiB, static_cast<int64_t>(at - MiB)), static_cast<int64_t>(4 * MiB));
    EXPECT_TRUE(same_bytes(buf, want));
}

// A grain table the directory puts past the file's end: the reads of its
// grains fail, never zero bytes or the file's other bytes.
TEST_F(BdVmdk, GrainTablePastTheFileEndIsAReadError) {
    std::string img = dir.file("cut.vmdk");
    ASSERT_TRUE(create(img, "monolithicSparse", "4M", true));
    ASSERT_TRUE(qemu_io(img, {"write -P 0x55 0 4M", "write -z 1M 1M"}));
    std::string f = read_file(img);
    uint64_t gd = 0;
    memcpy(&gd, &f[56], 8);  // the grain directory's sector
    auto past = static_cast<uint32_t>(f.size() / 512 + 8);
    memcpy(&f[gd * 512], &past, 4);
    write_file(img, f);
    dev_ptr dev(open(img));
    ASSERT_TRUE(dev) << verr_msg(&err);
    std::string buf(64 * KiB, 'x');
    EXPECT_EQ(bd_pread(dev.get(), buf.data(), 64 * KiB, MiB), -1);
    EXPECT_EQ(bd_pread(dev.get(), buf.data(), 64 * KiB, 0), -1);
}

// Images without zeroed-grain entries, and every other subformat, read as
// their source as before.
TEST_F(BdVmdk, OtherImagesReadAsTheirSource) {
    std::string data = disk_data(3 * MiB + 4096, 17);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    const char* subformats[] = {"monolithicSparse", "twoGbMaxExtentSparse", "monolithicFlat", "twoGbMaxExtentFlat",
                                "streamOptimized"};
    for (const char* sub : subformats) {
        SCOPED_TRACE(sub);
        std::string img = dir.file(std::string("o-") + sub + ".vmdk");
        ASSERT_TRUE(run_ok({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", "-o",
                            std::string("subformat=") + sub, raw, img}));
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), data));
    }
}

// Replaces the first from in the file with to; a longer to takes the place
// of the zero bytes after the text, so that an embedded descriptor keeps
// its place and everything after it stays where it was.
::testing::AssertionResult edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string f = read_file(path);
    size_t at = f.find(from);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no " << from << " in " << excerpt(f, 512);
    f.replace(at, from.size(), to);
    if (to.size() > from.size()) {
        size_t zeros = f.find(std::string(to.size() - from.size(), '\0'), at + to.size());
        if (zeros == std::string::npos) return ::testing::AssertionFailure() << "no room after " << from;
        f.erase(zeros, to.size() - from.size());
    }
    write_file(path, f);
    return ::testing::AssertionSuccess();
}

// A descriptor line that gives a sparse extent another number of sectors
// than its header refuses the image: the library makes a disk of the
// descriptor's size, shorter than the data, and reads it as if read well. So
// does a monolithic image whose descriptor names another file.
TEST_F(BdVmdk, ExtentsThatDisagreeWithTheirHeadersAreRefused) {
    struct row {
        const char* what;
        const char* subformat;
        const char* size;
        const char* from;
        const char* to;
        const char* reason;
        bool other = false;  // another image "o.vmdk" beside it
    };
    const row rows[] = {
        {"split, one extent", "twoGbMaxExtentSparse", "8M", "RW 16384 SPARSE", "RW 8192 SPARSE",
         "its extent \"r-s001.vmdk\" holds 16384 sectors where the descriptor gives it 8192"},
        {"split, two extents", "twoGbMaxExtentSparse", "2100M", "RW 4194304 SPARSE \"r-s001",
         "RW 4194303 SPARSE \"r-s001", "its extent \"r-s001.vmdk\" holds 4194304 sectors where the descriptor gives it 4194303"},
        {"monolithic, embedded", "monolithicSparse", "8M", "RW 16384 SPARSE", "RW 08192 SPARSE",
         "its extent \"r.vmdk\" holds 16384 sectors where the descriptor gives it 8192"},
        {"monolithic, more sectors", "monolithicSparse", "8M", "RW 16384 SPARSE", "RW 16385 SPARSE",
         "its extent \"r.vmdk\" holds 16384 sectors where the descriptor gives it 16385"},
        // A monolithic image whose descriptor names another one: the library
        // reads the other's grains.
        {"monolithic, another file", "monolithicSparse", "8M", "\"r.vmdk\"", "\"o.vmdk\"",
         "its extent \"o.vmdk\" is not the file that holds the descriptor", true},
        // The library reads the file twice, a disk twice its size.
        {"monolithic, its own file twice", "monolithicSparse", "8M", "RW 16384 SPARSE \"r.vmdk\"\n",
         "RW 16384 SPARSE \"r.vmdk\"\nRW 16384 SPARSE \"r.vmdk\"\n",
         "its descriptor lists 2 extents where its monolithic sparse file holds one"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir d;
        std::string img = d.file("r.vmdk");
        ASSERT_TRUE(create(img, r.subformat, r.size, false));
        if (r.other) {
            ASSERT_TRUE(create(d.file("o.vmdk"), r.subformat, r.size, false));
        }
        ASSERT_TRUE(qemu_io(img, {"write -P 0x55 4M 1M"}));
        ASSERT_TRUE(edit(img, r.from, r.to));
        expect_refused(img, r.reason);
    }
}

}  // namespace
