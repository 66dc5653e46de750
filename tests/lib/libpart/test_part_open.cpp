// Opening one volume of a partitioned image through the block layer.
#include <string>

#include "libblock/drivers/bd_smif.h"
#include "libpal/os/os_fileutil.h"
#include "lib/libblock/img_test_util.h"
#include "part_test_util.h"
#include "support/excerpt.h"
#include "support/log_capture.h"

namespace part_test {
namespace {

// An image of 8192 sectors with two primary partitions made by sfdisk:
// 2048 sectors at 2048 and 1001 sectors at 4096.
class PartOpen : public PartTest {
protected:
    void SetUp() override {
        PartTest::SetUp();
        std::string sfdisk = find_tool("sfdisk");
        IMG_REQUIRE(!sfdisk.empty(), std::string("sfdisk"));
        img = dir.file("d.img");
        write_file(img, sector_data(8192));
        proc_result r =
            run_proc({sfdisk, "-q", img}, "label: dos\nstart=2048,size=2048,type=83\nstart=4096,size=1001,type=83\n");
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        data = read_file(img);
    }
    bd_dev* open(const std::string& name, uint32_t oflag = OS_PF_RDONLY) {
        err = verr_info{};
        return bd_open_err(name.c_str(), oflag, &err);
    }
    std::string img;
    std::string data;
    verr_info err{};
};

struct dev_guard {
    bd_dev* d;
    ~dev_guard() {
        if (d) bd_close(d);
    }
};

TEST_F(PartOpen, WindowTable) {
    struct row {
        const char* query;
        uint64_t start;  // sectors
        uint64_t size;
    };
    const row rows[] = {
        {"?vol_idx=1", 2048, 2048},
        {"?vol_idx=2", 4096, 1001},
        // The table is read on the device that starts at the sector offset: no table there.
        {"?sector_off=2048&vol_idx=1", 2048, 8192 - 2048},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        dev_guard dev{open(img + r.query)};
        ASSERT_NE(dev.d, nullptr) << verr_msg(&err);
        bd_vol vol{};
        ASSERT_EQ(bd_get_vol(dev.d, &vol), 0);
        EXPECT_EQ(vol.vol_start, r.start * k_sector);
        EXPECT_EQ(vol.vol_size, r.size * k_sector);
        EXPECT_EQ(bd_size(dev.d), static_cast<int64_t>(r.size * k_sector));
        std::string buf(k_sector, '\0');
        ASSERT_EQ(bd_read(dev.d, buf.data(), k_sector), static_cast<int64_t>(k_sector));  // starts at the window
        EXPECT_EQ(index_at(buf, 0), r.start);
        ASSERT_EQ(bd_pread(dev.d, buf.data(), k_sector, 0), static_cast<int64_t>(k_sector));
        EXPECT_EQ(index_at(buf, 0), r.start);
        ASSERT_EQ(bd_seek(dev.d, 0), 0);
        ASSERT_EQ(bd_pread(dev.d, buf.data(), k_sector, -1), static_cast<int64_t>(k_sector));
        EXPECT_EQ(index_at(buf, 0), r.start);
        // Reads end at the end of the volume.
        std::string two(2 * k_sector, '\0');
        int64_t last = static_cast<int64_t>((r.size - 1) * k_sector);
        ASSERT_EQ(bd_pread(dev.d, two.data(), 2 * k_sector, last), static_cast<int64_t>(k_sector));
        EXPECT_EQ(index_at(two, 0), r.start + r.size - 1);
        EXPECT_EQ(bd_pread(dev.d, two.data(), k_sector, last + static_cast<int64_t>(k_sector)), 0);
    }
}

TEST_F(PartOpen, NumbersOutOfRange) {
    for (int idx : {3, -1}) {
        EXPECT_EQ(open(img + "?vol_idx=" + std::to_string(idx)), nullptr);
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(verr_msg(&err)), "vol_idx=" + std::to_string(idx) + " valid values: 1-2");
    }
}

// A device without a table is one volume: the whole device, a last sector
// cut short included, as a copy of it shows.
TEST_F(PartOpen, BlankDeviceIsVolumeOne) {
    for (uint64_t size : {64 * k_sector, 64 * k_sector + 1, 64 * k_sector + 511, uint64_t{5000000}}) {
        SCOPED_TRACE(size);
        std::string blank = dir.file("blank.img");
        std::string d = sector_data(size / k_sector + 1).substr(0, size);
        write_file(blank, d);
        {
            dev_guard dev{open(blank + "?vol_idx=1")};
            ASSERT_NE(dev.d, nullptr) << verr_msg(&err);
            EXPECT_EQ(bd_size(dev.d), static_cast<int64_t>(size));
        }
        EXPECT_EQ(open(blank + "?vol_idx=2"), nullptr);
        EXPECT_STREQ(verr_msg(&err), "vol_idx=2 valid values: 1-1");
        std::string out = dir.file("copy");
        proc_result r = run_kxdd({"if=" + blank + "?vol_idx=1", "of=" + out, "bs=64K"});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == d) << "copied " << read_file(out).size() << " bytes";
    }
}

TEST_F(PartOpen, EmptyWindowsAreRefusedAndNothingIsWritten) {
    // An entry of size 0, and one that starts behind the end of the device.
    std::string d = data;
    mbr_entry(d, 0, 2, 0x83, 6000, 0);
    mbr_entry(d, 0, 3, 0x83, 9000, 16);
    write_file(img, d);
    const uint32_t write_flags = OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC;
    EXPECT_EQ(open(img + "?vol_idx=3", write_flags), nullptr);
    EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    EXPECT_STREQ(verr_msg(&err), "volume size error [start=3072000 size=0]");
    EXPECT_EQ(open(img + "?vol_idx=4", write_flags), nullptr);
    EXPECT_STREQ(verr_msg(&err), "volume size error [start=4608000 size=0]");
    EXPECT_TRUE(read_file(img) == d);
}

TEST_F(PartOpen, WritesStayInsideThePartition) {
    // Opened as an output is: create and truncate are asked for.
    dev_guard dev{open(img + "?vol_idx=2", OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC)};
    ASSERT_NE(dev.d, nullptr) << verr_msg(&err);
    ASSERT_EQ(read_file(img).size(), data.size());
    uint32_t size_type = 0;
    ASSERT_EQ(bd_ioctl(dev.d, BLOCK_GET_SIZE_TYPE, &size_type, sizeof size_type), 0);
    EXPECT_EQ(size_type, BLOCK_SIZE_FIXED);  // nothing truncates or extends a partition

    const int64_t size = 1001 * k_sector;
    std::string w(2 * k_sector, 'W');
    EXPECT_EQ(bd_pwrite(dev.d, w.data(), 2 * k_sector, size - static_cast<int64_t>(k_sector)), -1);
    EXPECT_EQ(bd_errno(dev.d), VERR_DISK_FULL);
    EXPECT_EQ(bd_pwrite(dev.d, w.data(), k_sector, size), -1);
    EXPECT_EQ(bd_pwrite(dev.d, w.data(), k_sector, size - static_cast<int64_t>(k_sector)),
              static_cast<int64_t>(k_sector));
    EXPECT_EQ(bd_pwrite(dev.d, w.data(), k_sector, 0), static_cast<int64_t>(k_sector));

    std::string after = read_file(img);
    ASSERT_EQ(after.size(), data.size());
    std::string expect = data;
    expect.replace(4096 * k_sector, k_sector, k_sector, 'W');
    expect.replace((4096 + 1000) * k_sector, k_sector, k_sector, 'W');
    EXPECT_TRUE(after == expect);
}

TEST_F(PartOpen, LookupParsesImagesAsTheCallerAsked) {
    for (uint32_t image : {0u, BD_OFLAG_IMAGE}) {
        log_capture cap(8);
        dev_guard dev{open(img + "?vol_idx=1", OS_PF_RDONLY | image)};
        ASSERT_NE(dev.d, nullptr) << verr_msg(&err);
        char want[64];
        snprintf(want, sizeof want, "flag=0x%x vol_idx=0 ", OS_PF_RDONLY | image);
        EXPECT_TRUE(cap.contains(want)) << cap.all();
        EXPECT_TRUE(cap.contains("vol_idx=1 vol_start=1048576 vol_size=1048576")) << cap.all();
    }
}


// Tables written for 4096-byte sectors, in every image kind: the name's
// sector_size=4096 reads them in those sectors, whatever sector size the
// image's library or driver reports, and a GPT is also found without it, by
// its header at the start of the second 4096-byte sector. The disk's 512-byte
// sectors each begin with their index, so a window shows where it starts.
TEST(PartLargeSectors, TablesInEveryImageKind) {
    IMG_NEED_TOOL("qemu-img");
    bd_init2();
    IMG_REQUIRE(smif_module_find("d.qcow2") && smif_module_find("d.vhd") && smif_module_find("d.vmdk"),
                "one of the image libraries");
    constexpr uint64_t k_big = 4096;
    constexpr uint64_t k_ratio = k_big / k_sector;
    temp_dir dir;
    // 2048 sectors of 4096 bytes; partition 2 holds 320 of them from sector 600.
    const std::string disk = sector_data(2048 * k_ratio);
    const uint64_t p2_start = 600 * k_big;
    const uint64_t p2_size = 320 * k_big;

    std::string mbr = disk;
    mbr_entry(mbr, 0, 0, 0x83, 256, 64);
    mbr_entry(mbr, 0, 1, 0x83, 600, 320);
    std::string gpt = disk;
    mbr_entry(gpt, 0, 0, 0xee, 1, 2047);
    memset(&gpt[k_big], 0, 5 * k_big);  // the header's sector and the entry array: unused entries are zero
    gpt_header(gpt, k_ratio, 2, 128, 128);
    gpt_entry(gpt, 2 * k_big, 128, 0, 256, 319, "one");
    gpt_entry(gpt, 2 * k_big, 128, 1, 600, 919, "two");
    gpt_seal(gpt, k_ratio, k_ratio);

    struct kind {
        const char* ext;
        std::vector<std::string> convert;  // qemu-img's format and options; none for the raw file itself
    };
    const kind kinds[] = {
        {"img", {}},
        {"qcow2", {"qcow2"}},
        {"vhd", {"vpc", "-o", "subformat=dynamic,force_size=on"}},
        {"vhdx", {"vhdx"}},
        {"vmdk", {"vmdk", "-o", "subformat=monolithicSparse"}},
        {"vdi", {"vdi"}},
    };
    struct table {
        const char* name;
        const std::string* bytes;
        std::vector<std::string> queries;
    };
    const table tables[] = {
        {"mbr", &mbr, {"?vol_idx=2&sector_size=4096"}},
        {"gpt", &gpt, {"?vol_idx=2&sector_size=4096", "?vol_idx=2"}},
    };
    for (const table& t : tables) {
        std::string raw = dir.file(std::string(t.name) + ".raw");
        write_file(raw, *t.bytes);
        for (const kind& k : kinds) {
            std::string img = dir.file(std::string(t.name) + "." + k.ext);
            if (k.convert.empty()) {
                write_file(img, *t.bytes);
            } else {
                std::vector<std::string> argv{"qemu-img", "convert", "-f", "raw", "-O"};
                argv.insert(argv.end(), k.convert.begin(), k.convert.end());
                argv.push_back(raw);
                argv.push_back(img);
                ASSERT_TRUE(img_test::run_ok(argv));
            }
            for (const std::string& q : t.queries) {
                SCOPED_TRACE(img + q);
                verr_info err{};
                dev_guard dev{bd_open2s((img + q).c_str(), OS_PF_RDONLY | BD_OFLAG_IMAGE, 0, &err)};
                ASSERT_NE(dev.d, nullptr) << verr_msg(&err);
                bd_vol vol{};
                ASSERT_EQ(bd_get_vol(dev.d, &vol), 0);
                EXPECT_EQ(vol.vol_start, p2_start);
                EXPECT_EQ(vol.vol_size, p2_size);
                EXPECT_EQ(bd_size(dev.d), static_cast<int64_t>(p2_size));
                std::string buf(k_sector, '\0');
                ASSERT_EQ(bd_pread(dev.d, buf.data(), k_sector, 0), static_cast<int64_t>(k_sector));
                EXPECT_EQ(index_at(buf, 0), p2_start / k_sector);
                ASSERT_EQ(bd_pread(dev.d, buf.data(), k_sector, static_cast<int64_t>(p2_size - k_sector)),
                          static_cast<int64_t>(k_sector));
                EXPECT_EQ(index_at(buf, 0), (p2_start + p2_size) / k_sector - 1);
            }
            // The copy a user makes of the partition.
            std::string out = img + ".part";
            proc_result r = run_kxdd({"if=" + img + "?vol_idx=2&sector_size=4096", "of=" + out, "bs=64K"});
            ASSERT_EQ(r.status, 0) << excerpt(r.err);
            EXPECT_TRUE(img_test::same_bytes(read_file(out), t.bytes->substr(p2_start, p2_size))) << img;
        }
    }
}

}  // namespace
}  // namespace part_test
