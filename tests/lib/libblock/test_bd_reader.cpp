// Extra readers of an image (bd_reader_open): the bytes the device reads,
// through a handle of their own that leaves the device alone.
#include <algorithm>
#include <functional>
#include <thread>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_aff4.h"
#include "libblock/drivers/bd_smif.h"
#include "libpal/os/os_fileutil.h"
#include "liblog/log2.h"
#include "support/excerpt.h"
#include "support/log_capture.h"

namespace {

using namespace img_test;

constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;

struct reader_ptr {
    bd_reader* r;
    explicit reader_ptr(bd_reader* reader) : r(reader) {}
    ~reader_ptr() { bd_reader_close(r); }
    reader_ptr(const reader_ptr&) = delete;
    reader_ptr& operator=(const reader_ptr&) = delete;
    bd_reader* get() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

class BdReader : public ::testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        IMG_NEED_TOOL("qemu-img");
        IMG_NEED_TOOL("sfdisk");
        raw = dir.file("disk.raw");
        write_file(raw, disk_data(8 << 20, 5));
        // Partition 2: 4000 sectors from sector 6000, across the images' block boundaries.
        proc_result r = run_proc({find_tool("sfdisk"), "-q", raw},
                                 "label: dos\nstart=2048,size=2048,type=83\nstart=6000,size=4000,type=83\n");
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        data = read_file(raw);
    }
    bd_dev* open(const std::string& url) {
        verr_info err{};
        bd_dev* dev = bd_open2s(url.c_str(), k_read, 0, &err);
        EXPECT_TRUE(dev) << url << ": " << verr_msg(&err);
        return dev;
    }
    temp_dir dir;
    std::string raw;
    std::string data;
};

// The reader's bytes at off, or its failure as "-1: message".
std::string reader_bytes(bd_reader* r, int64_t len, int64_t off) {
    std::string buf(static_cast<size_t>(len), '\0');
    int64_t n = bd_reader_pread(r, buf.data(), len, off);
    if (n < 0) return "-1: " + std::string(bd_reader_errmsg(r));
    return buf.substr(0, static_cast<size_t>(n));
}

std::string device_bytes(bd_dev* dev, int64_t len, int64_t off) {
    std::string buf(static_cast<size_t>(len), '\0');
    int64_t n = bd_pread(dev, buf.data(), len, off);
    if (n < 0) return "-1: " + std::string(bd_errmsg(dev));
    return buf.substr(0, static_cast<size_t>(n));
}

// Every kind that offers readers, whole, through a partition window and
// from a sector offset: the reader reads what the device reads, the window
// and the media end where they end for the device, and reading through the
// reader - on another thread, while the device is read - changes neither
// the device's position nor its error record.
TEST_F(BdReader, ReadsWhatTheDeviceReadsAndLeavesItAlone) {
    IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("d.qcow2") && smif_module_find("d.E01") &&
                    smif_module_find("d.vmdk") && smif_module_find("d.vhdx") && smif_module_find("d.001"),
                "one of the image libraries");
    IMG_NEED_TOOL("ewfacquire");
    IMG_NEED_TOOL("split");
    auto qemu = [this](const char* format) {
        return [this, format](const std::string& out) {
            return run_ok({"qemu-img", "convert", "-f", "raw", "-O", format, raw, out});
        };
    };
    struct row {
        const char* file;
        std::function<::testing::AssertionResult(const std::string& out)> make;
    };
    const row rows[] = {
        {"d.qcow2", qemu("qcow2")},
        {"d.vmdk", qemu("vmdk")},
        {"d.vhdx", qemu("vhdx")},
        {"d.vdi", qemu("vdi")},
        {"d.E01",
         [this](const std::string& out) {
             return run_ok({"ewfacquire", "-q", "-u", "-t", out.substr(0, out.size() - 4), "-f", "encase6", "-c",
                            "fast", "-S", "1048576", raw});
         }},
        {"d.001",
         [this](const std::string& out) {
             return run_ok({"split", "-b", "3M", "--numeric-suffixes=1", "-a", "3", raw, out.substr(0, out.size() - 3)});
         }},
        {"d.kxz", [this](const std::string& out) { return run_ok({kxdd_bin(), "if=" + raw, "of=" + out, "bs=64K"}); }},
    };
    struct window {
        const char* query;
        size_t start;  // where the device's byte 0 lies in the data
        size_t size;
    };
    const window windows[] = {
        {"", 0, data.size()},
        {"?vol_idx=2", 6000u * 512, 4000u * 512},
        {"?sector_off=3", 3 * 512, data.size() - 3 * 512},
    };
    for (const row& r : rows) {
        std::string img = dir.file(r.file);
        ASSERT_TRUE(r.make(img)) << r.file;
        for (const window& w : windows) {
            SCOPED_TRACE(std::string(r.file) + w.query);
            const std::string want = data.substr(w.start, w.size);
            dev_ptr dev(open(img + w.query));
            ASSERT_TRUE(dev);
            // The device has an error record of its own.
            EXPECT_EQ(bd_pwrite(dev.get(), "x", 1, 0), -1);
            const std::string dev_err = bd_errmsg(dev.get());
            log_capture cap(LOG2_INFO);
            reader_ptr rd(bd_reader_open(dev.get()));
            ASSERT_TRUE(rd);
            EXPECT_EQ(cap.count(), 0u) << cap.all();
            const auto size = static_cast<int64_t>(w.size);
            const std::pair<int64_t, int64_t> reads[] = {
                {4096, 0}, {70000, 4096 + 7}, {8192, size - 1024}, {512, size}, {512, size + 4096},
            };
            for (auto [len, off] : reads) {
                SCOPED_TRACE(off);
                EXPECT_TRUE(same_bytes(reader_bytes(rd.get(), len, off), device_bytes(dev.get(), len, off)));
                const auto at = static_cast<size_t>(std::min(off, size));
                EXPECT_TRUE(same_bytes(reader_bytes(rd.get(), len, off), want.substr(at, static_cast<size_t>(len))));
            }
            // A refused read fills the reader's record, not the device's.
            EXPECT_EQ(reader_bytes(rd.get(), 10, -5), "-1: read offset -5 out of range");
            EXPECT_EQ(bd_reader_errno(rd.get()), VERR_INVALID_PARAMETER);
            EXPECT_EQ(bd_errmsg(dev.get()), dev_err);
            // The device's position is its own.
            ASSERT_EQ(bd_seek(dev.get(), 1000), 0);
            (void)reader_bytes(rd.get(), 4096, 0);
            EXPECT_EQ(bd_offset(dev.get()), 1000);
            // The reader on another thread while the device is read here.
            std::string by_reader;
            std::thread t([&] {
                for (int64_t off = 0; off < size; off += 65536) by_reader += reader_bytes(rd.get(), 65536, off);
            });
            std::string by_device = read_all(dev.get(), 65536);
            t.join();
            EXPECT_TRUE(same_bytes(by_reader, want));
            EXPECT_TRUE(same_bytes(by_device, want.substr(1000)));
        }
    }
}

// A damaged EWF chunk is a media error for the reader that meets it, in its
// own record; the device's record stays as it was until the device itself
// reads the chunk.
TEST_F(BdReader, ADamagedEwfChunkFailsTheReaderAlone) {
    IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("d.E01"), "the library libewf");
    IMG_NEED_TOOL("ewfacquire");
    std::string target = dir.file("ev");
    ASSERT_TRUE(run_ok({"ewfacquire", "-q", "-u", "-t", target, "-f", "encase6", "-c", "fast", raw}));
    std::string e01 = read_file(target + ".E01");
    ASSERT_GT(e01.size(), 300100u);
    memset(&e01[300000], 0xff, 100);
    write_file(target + ".E01", e01);
    dev_ptr dev(open(target + ".E01"));
    ASSERT_TRUE(dev);
    reader_ptr rd(bd_reader_open(dev.get()));
    ASSERT_TRUE(rd);
    const auto size = static_cast<int64_t>(data.size());
    int64_t damaged = -1;
    for (int64_t off = 0; off < size && damaged < 0; off += 65536) {
        std::string got = reader_bytes(rd.get(), 65536, off);
        if (got.rfind("-1: ", 0) == 0) {
            damaged = off;
            EXPECT_EQ(bd_reader_errno(rd.get()), VERR_DEV_IO_CRC) << excerpt(got);
        } else {
            EXPECT_TRUE(same_bytes(got, data.substr(static_cast<size_t>(off), got.size())));
        }
    }
    ASSERT_GE(damaged, 0) << "no read met the damage";
    EXPECT_EQ(bd_errno(dev.get()), 0) << bd_errmsg(dev.get());
    EXPECT_EQ(device_bytes(dev.get(), 65536, damaged).rfind("-1: damaged image data: ", 0), 0u);
    EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_CRC);
    // A second reader opened afterwards meets the damage again.
    reader_ptr again(bd_reader_open(dev.get()));
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_text(reader_bytes(again.get(), 65536, damaged), device_bytes(dev.get(), 65536, damaged)));
}

// No reader where the device's own read serves every thread or the kind
// does not repeat its reads, nor once the image is another one; a refused
// open logs nothing above the debug level.
TEST_F(BdReader, OnlyForImagesThatStayTheSame) {
    IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("d.qcow2"), "the library libqcow");
    verr_info err{};
    dev_ptr file(bd_open2s(raw.c_str(), OS_PF_RDONLY, 0, &err));
    ASSERT_TRUE(file) << verr_msg(&err);
    EXPECT_EQ(bd_reader_open(file.get()), nullptr);
    dev_ptr null_dev(bd_open2s("/dev/null", OS_PF_RDWR, 0, &err));
    ASSERT_TRUE(null_dev) << verr_msg(&err);
    EXPECT_EQ(bd_reader_open(null_dev.get()), nullptr);
    EXPECT_EQ(bd_reader_open(nullptr), nullptr);
    // AFF4 (the stand-in library): its library decodes on every core.
    bdrv_aff4_set_library(KXDD_AFF4_STUB);
    std::string aff4 = dir.file("d.aff4");
    uint64_t n = data.size(), never = UINT64_MAX;
    write_file(aff4, std::string("AFF4STUB") + std::string(reinterpret_cast<const char*>(&n), 8) +
                         std::string(reinterpret_cast<const char*>(&never), 8) + data);
    {
        dev_ptr dev(open(aff4));
        ASSERT_TRUE(dev);
        EXPECT_EQ(bd_reader_open(dev.get()), nullptr);
    }
    bdrv_aff4_set_library(nullptr);
    // A ".kxz" image open for writing: its reads do not stay the same.
    std::string kxz = dir.file("w.kxz");
    {
        dev_ptr dev(bd_open2s(kxz.c_str(), OS_PF_RDWR | OS_PF_CREATE | BD_OFLAG_IMAGE, 0, &err));
        ASSERT_TRUE(dev) << verr_msg(&err);
        ASSERT_EQ(bd_drv_type(dev.get()), BD_DRV_KXZ);
        EXPECT_EQ(bd_reader_open(dev.get()), nullptr);
    }
    // The image file replaced after the device's open: by one of another
    // size, by one that does not open.
    std::string img = dir.file("d.qcow2");
    ASSERT_TRUE(run_ok({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, img}));
    dev_ptr dev(open(img));
    ASSERT_TRUE(dev);
    std::string other = dir.file("o.qcow2");
    ASSERT_TRUE(run_ok({"qemu-img", "create", "-q", "-f", "qcow2", other, "4M"}));
    ASSERT_EQ(rename(other.c_str(), img.c_str()), 0);
    log_capture cap(LOG2_INFO);
    EXPECT_EQ(bd_reader_open(dev.get()), nullptr);
    write_file(img, std::string(4096, 'q'));
    EXPECT_EQ(bd_reader_open(dev.get()), nullptr);
    EXPECT_EQ(cap.count(), 0u) << cap.all();
    // The device reads on with its own handle.
    EXPECT_TRUE(same_bytes(device_bytes(dev.get(), 4096, 8192), data.substr(8192, 4096)));
}

}  // namespace
