// What every kind of built-in device answers about itself: its volume window
// (BLOCK_GET_VOL), the very window the open resolved, and its pack type
// (BLOCK_GET_PACK_TYPE): the compressed image's and the remote file's own,
// 0 for every device that does not pack. Both refuse an argument record too
// small for the answer, and leave it untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "curl_servers.h"
#include "img_test_util.h"
#include "kxsd_server/kxsd_server_proc.h"
#include "lib/libvdi/vdi_test_util.h"
#include "libblock/bd.h"
#include "libblock/drivers/bd_aff4.h"
#include "libpack/pack.h"
#include "libpal/os/os_fileutil.h"

namespace {

constexpr uint64_t k_sectors = 2048;  // 1 MiB devices
constexpr uint64_t k_size = k_sectors * 512;
constexpr uint64_t k_off = 2 * 512;   // the window of "sector_off=2"
constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;
constexpr uint32_t k_write = OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC | BD_OFLAG_IMAGE;

class BdDevProps : public testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        bdrv_aff4_set_library(KXDD_AFF4_STUB);
        data = sector_file_data(k_sectors);
        raw = dir.file("disk.raw");
        write_file(raw, data);
    }
    void TearDown() override { bdrv_aff4_set_library(nullptr); }

    // A finished compressed image of the disk, its blocks packed with pack.
    std::string make_kxz(const std::string& name, uint32_t pack) {
        std::string p = dir.file(name);
        verr_info e{};
        dev_ptr d(bd_open_err(p.c_str(), k_write, &e));
        EXPECT_TRUE(d) << verr_msg(&e);
        if (!d) return p;
        bd_pack_param pp{};
        EXPECT_EQ(bd_get_pack_param(d.get(), &pp), 0) << bd_errmsg(d.get());
        pp.pack_type = pack;
        pp.block_len = 64 * 1024;
        pp.sector_size = 512;
        EXPECT_EQ(bd_set_pack_param(d.get(), &pp), 0) << bd_errmsg(d.get());
        for (uint64_t at = 0; at < k_size; at += pp.block_len)
            EXPECT_EQ(bd_write(d.get(), data.data() + at, static_cast<int64_t>(pp.block_len)),
                      static_cast<int64_t>(pp.block_len))
                << bd_errmsg(d.get());
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_FINISH, nullptr, 0), 0) << bd_errmsg(d.get());
        return p;
    }

    // A VDI image of 1 MiB whose one block is the disk.
    std::string make_vdi() {
        std::string p = dir.file("disk.vdi");
        write_file(p, vdi_test::build({.disk_size = k_size, .block_size = static_cast<uint32_t>(k_size),
                                       .map = {0}, .stored = {data}}));
        return p;
    }

    // The AFF4 stand-in library's image of the disk (magic, stream length,
    // the offset reads fail from, the stream).
    std::string make_aff4() {
        std::string f = "AFF4STUB";
        uint64_t n = data.size();
        uint64_t never = UINT64_MAX;
        f.append(reinterpret_cast<const char*>(&n), 8);
        f.append(reinterpret_cast<const char*>(&never), 8);
        std::string p = dir.file("disk.aff4");
        write_file(p, f + data);
        return p;
    }

    temp_dir dir;
    std::string data;
    std::string raw;
};

TEST_F(BdDevProps, EveryKindAnswersItsWindowAndPackType) {
    struct row {
        std::string what;
        std::string name;
        uint32_t oflag;
        uint32_t drv;
        bd_vol vol;
        int32_t pack;
    };
    const bd_vol window{k_off, k_size - k_off};
    std::vector<row> rows = {
        {"plain file", raw + "?sector_off=2", OS_PF_RDONLY, BD_DRV_FILE, window, 0},
        {"plain file, whole", raw, OS_PF_RDWR, BD_DRV_FILE, {0, k_size}, 0},
        {"compressed image, lz4", make_kxz("lz4.kxz", PACK_LZ4) + "?sector_off=2", k_read, BD_DRV_KXZ, window,
         static_cast<int32_t>(PACK_LZ4)},
        {"compressed image, stored as is", make_kxz("none.kxz", PACK_NONE), k_read, BD_DRV_KXZ, {0, k_size},
         static_cast<int32_t>(PACK_NONE)},
        {"new compressed image", dir.file("new.kxz"), k_write, BD_DRV_KXZ, {0, 0}, static_cast<int32_t>(PACK_LZ4)},
        {"VDI image", make_vdi() + "?sector_off=2", k_read, BD_DRV_VDI, window, 0},
        {"AFF4 image", make_aff4() + "?sector_off=2", k_read, BD_DRV_AFF4, window, 0},
        {"cache image over the disk", raw + "?wcache=memory&sector_off=2", OS_PF_RDWR | BD_OFLAG_IMAGE, BD_DRV_KXI,
         window, 0},
        // A VMDK output holds nothing yet: its size is what was written.
        {"VMDK output", dir.file("out.vmdk") + "?fsize=1048576", k_write, BD_DRV_VMDK2, {0, 0}, 0},
    };
    std::vector<std::string> missing;

    // An image of the image libraries.
    if (!img_test::find_tool("qemu-img").empty()) {
        std::string vhd = dir.file("disk.vhd");
        EXPECT_TRUE(img_test::run_ok(
            {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on", raw, vhd}));
        rows.push_back({"VHD image", vhd + "?sector_off=2", k_read, BD_DRV_SMIF, window, 0});
    } else {
        missing.push_back("qemu-img");
    }
    // A URL of the transfer library.
    std::unique_ptr<curl_test::nginx_server> web;
    if (!curl_test::find_program("nginx").empty()) {
        web = std::make_unique<curl_test::nginx_server>();
        ASSERT_TRUE(web->started()) << web->error();
        write_file(web->root() + "/disk.raw", data);
        chmod((web->root() + "/disk.raw").c_str(), 0644);
        rows.push_back({"HTTP URL", web->url("/disk.raw?sector_off=2"), OS_PF_RDONLY, BD_DRV_CURL, window, 0});
    } else {
        missing.push_back("nginx");
    }
    // Remote files, whose pack type is the connection's.
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.file("img"), data);
    const std::string remote = "kxp://user:pass@127.0.0.1:" + std::to_string(srv.port()) + "/img";
    rows.push_back({"remote file", remote + "?sector_off=2", OS_PF_RDONLY, BD_DRV_KXSD, window, 1});
    rows.push_back({"remote file, pack=none", remote + "?pack=none", OS_PF_RDONLY, BD_DRV_KXSD, {0, k_size}, 0});

    for (const row& r : rows) {
        SCOPED_TRACE(r.what + ": " + r.name);
        verr_info err{};
        dev_ptr dev(bd_open_err(r.name.c_str(), r.oflag, &err));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(bd_drv_type(dev.get()), r.drv);

        bd_vol vol{7, 7};
        ASSERT_EQ(bd_get_vol(dev.get(), &vol), 0) << bd_errmsg(dev.get());
        EXPECT_EQ(vol.vol_start, r.vol.vol_start);
        EXPECT_EQ(vol.vol_size, r.vol.vol_size);
        EXPECT_EQ(vol.vol_start, dev->vol.vol_start);
        EXPECT_EQ(vol.vol_size, dev->vol.vol_size);
        int32_t pack = -7;
        ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_PACK_TYPE, &pack, sizeof pack), 0) << bd_errmsg(dev.get());
        EXPECT_EQ(pack, r.pack);
        EXPECT_EQ(bd_get_pack_type(dev.get()), r.pack);

        // Too small a record, or none: refused, nothing written.
        struct refusal {
            int32_t code;
            int64_t len;
        };
        for (const refusal& f : {refusal{BLOCK_GET_VOL, sizeof(bd_vol) - 1}, refusal{BLOCK_GET_PACK_TYPE, 3}}) {
            SCOPED_TRACE(f.code);
            unsigned char buf[sizeof(bd_vol)];
            memset(buf, 0x5a, sizeof buf);
            EXPECT_LT(bd_ioctl(dev.get(), f.code, buf, f.len), 0);
            EXPECT_EQ(bd_errno(dev.get()), VERR_INVALID_PARAMETER);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), std::string(sizeof buf, '\x5a'));
            dev->verr = verr_info{};
            EXPECT_LT(bd_ioctl(dev.get(), f.code, nullptr, 64), 0);
            EXPECT_EQ(bd_errno(dev.get()), VERR_INVALID_PARAMETER);
        }
    }
    for (const std::string& m : missing) TEST_MISSING("the program " << m << " is missing");
}

}  // namespace
