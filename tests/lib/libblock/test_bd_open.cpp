#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "bd_test_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_fileutil.h"
#include "support/log_capture.h"

namespace {

using BdTest = BdFixture;

TEST_F(BdTest, WindowTable) {
    struct row {
        const char* query;
        int32_t sector_size;
        uint64_t vol_start;
        uint64_t first_sector;
    };
    const row rows[] = {
        {"", 512, 0, 0},
        {"?sector_off=8", 512, 4096, 8},
        {"?sector_size=4096&sector_off=2", 4096, 8192, 16},
        {"?sector_size=100", 512, 0, 0},
        {"?sector_size=1024&sector_off=1", 1024, 1024, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query);
        dev_ptr dev(open(img + r.query));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(dev->sector_size, r.sector_size);
        bd_vol vol{};
        ASSERT_EQ(bd_get_vol(dev.get(), &vol), 0);
        EXPECT_EQ(vol.vol_start, r.vol_start);
        EXPECT_EQ(vol.vol_size, data.size() - r.vol_start);
        EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(data.size() - r.vol_start));
        char buf[512];
        ASSERT_EQ(bd_read(dev.get(), buf, sizeof buf), 512);  // current position starts at the window
        EXPECT_EQ(sector_at(buf), r.first_sector);
        ASSERT_EQ(bd_pread(dev.get(), buf, sizeof buf, 512), 512);
        EXPECT_EQ(sector_at(buf), r.first_sector + 1);
        ASSERT_EQ(bd_seek(dev.get(), 0), 0);
        EXPECT_EQ(bd_offset(dev.get()), 0);
        ASSERT_EQ(bd_read(dev.get(), buf, sizeof buf), 512);
        EXPECT_EQ(sector_at(buf), r.first_sector);
        EXPECT_EQ(bd_offset(dev.get()), 512);
    }
}

TEST_F(BdTest, SectorOffsetAtOrPastTheEndIsRefused) {
    EXPECT_EQ(open(img + "?sector_off=64"), nullptr);
    EXPECT_STREQ(verr_msg(&err), "dev_offset=32768 >= 32768");
    EXPECT_EQ(err.code, -1);
    EXPECT_EQ(open(img + "?sector_off=-1"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(open(img + "?sector_off=9223372036854775807"), nullptr);
    EXPECT_EQ(read_file(img), data);
}

TEST_F(BdTest, WritesLandInsideTheWindow) {
    dev_ptr dev(open(img + "?sector_off=4", OS_PF_RDWR));
    ASSERT_TRUE(dev) << verr_msg(&err);
    std::string block(512, 'W');
    ASSERT_EQ(bd_pwrite(dev.get(), block.data(), 512, 512), 512);
    std::string after = read_file(img);
    EXPECT_EQ(after.substr(5 * 512, 512), block);
    EXPECT_EQ(after.substr(0, 5 * 512), data.substr(0, 5 * 512));
    EXPECT_EQ(after.substr(6 * 512), data.substr(6 * 512));
}

TEST_F(BdTest, FlagWordsReplaceTheAccessMode) {
    {
        dev_ptr dev(open(img + "?flags=rw", OS_PF_RDONLY));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(bd_drv_type(dev.get()), BD_DRV_FILE);
        EXPECT_EQ(bd_pwrite(dev.get(), "x", 1, 0), 1);
    }
    {
        dev_ptr dev(open(img + "?flags=readonly", OS_PF_RDWR));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_LT(bd_pwrite(dev.get(), "y", 1, 0), 0);
        EXPECT_EQ(bd_errno(dev.get()), VERR_INVALID_HANDLE);
    }
    EXPECT_EQ(read_file(img)[0], 'x');
}

TEST_F(BdTest, ImageFlagProbesTheDrivers) {
    // Without the flag a plain path is a plain file whatever its name; with
    // it the compressed-image driver takes the name (and refuses plain bytes).
    std::string kxz = dir.file("a.kxz");
    write_file(kxz, "plain bytes");
    {
        dev_ptr dev(open(kxz, OS_PF_RDONLY));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev.get()), "file");
    }
    EXPECT_EQ(open(kxz, OS_PF_RDONLY | BD_OFLAG_IMAGE), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    EXPECT_EQ(bd_url_drv_type(kxz.c_str()), BD_DRV_KXZ);
    EXPECT_EQ(bd_url_drv_type(img.c_str()), BD_DRV_FILE);
    {
        dev_ptr dev(open(img, OS_PF_RDONLY | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev.get()), "file");
    }
    EXPECT_EQ(bd_url_drv_type("///no-such-session"), 0u);
    EXPECT_STREQ(bd_url_drv_name("///no-such-session"), "unkown");
}

// The driver an open would take is told without opening: the one the open
// then takes, for every kind of name.
TEST_F(BdTest, OpenDriverTypeIsTheDriverOfTheOpen) {
    constexpr uint32_t write = OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC;
    struct row {
        std::string name;
        uint32_t oflag;
        uint32_t type;
        bool open;  // opened here too (the others need a server or a base)
    };
    const row rows[] = {
        {img, write, BD_DRV_FILE, true},
        {img, write | BD_OFLAG_IMAGE, BD_DRV_FILE, true},
        {"file://" + img, write, BD_DRV_FILE, true},
        {dir.file("plain.kxz"), write, BD_DRV_FILE, true},
        {dir.file("new.kxz"), write | BD_OFLAG_IMAGE, BD_DRV_KXZ, true},
        {dir.file("new.vmdk"), write | BD_OFLAG_IMAGE, BD_DRV_VMDK2, false},
        {"kxp://127.0.0.1:1/x", write, BD_DRV_KXSD, false},
        {img + "?wcache=" + dir.file("c.kxi"), write | BD_OFLAG_IMAGE, BD_DRV_KXI, false},
        {"///no-such-session", write, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name + " oflag=" + std::to_string(r.oflag));
        EXPECT_EQ(bd_open_drv_type(r.name.c_str(), r.oflag), r.type);
        if (!r.open) continue;
        dev_ptr dev(open(r.name, r.oflag));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(bd_drv_type(dev.get()), r.type);
    }
}

TEST_F(BdTest, OpenFailuresCarryTheSystemText) {
    EXPECT_EQ(open(dir.file("missing.img")), nullptr);
    EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(verr_msg(&err), "No such file or directory");
    EXPECT_EQ(open(img + "/below"), nullptr);
    EXPECT_EQ(err.code, VERR_PATH_NOT_FOUND);
    char text[VERR_MSG_SIZE];
    EXPECT_EQ(bd_open_errtext(dir.file("missing.img").c_str(), OS_PF_RDONLY, text), nullptr);
    EXPECT_STREQ(text, "No such file or directory");
    EXPECT_EQ(open("///alias"), nullptr);
    EXPECT_STREQ(verr_msg(&err), "url_conf_2_real [///alias] failed");
}

TEST_F(BdTest, PartitionIndexFailsClearly) {
    // No partition table: the device is one volume.
    EXPECT_EQ(open(img + "?vol_idx=2"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(verr_msg(&err), "vol_idx=2 valid values: 1-1");
}

TEST_F(BdTest, TimeOutsAddedUnlessGivenAndPasswordsMasked) {
    log_capture cap(8);
    { dev_ptr dev(open(img + "?read_timeout=30")); }
    EXPECT_TRUE(cap.contains("read_timeout=30")) << cap.all();
    EXPECT_TRUE(cap.contains("connect_timeout=6"));
    EXPECT_TRUE(cap.contains("write_timeout=8"));
    EXPECT_FALSE(cap.contains("read_timeout=15"));
    cap.clear();
    { dev_ptr dev(open("kxp://user:secret@127.0.0.1:1/x")); }
    EXPECT_FALSE(cap.contains("secret")) << cap.all();
}

TEST_F(BdTest, RemoteNamesAreNeverLocalPaths) {
    // /tmp exists locally: a URL naming it must still not open it. A scheme
    // without a driver is not supported; a remote storage name goes to its
    // driver, which fails to connect (nothing listens on port 1).
    EXPECT_EQ(open("unknown://h/tmp"), nullptr);
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
    EXPECT_EQ(open("kxp://127.0.0.1:1/tmp"), nullptr);
    EXPECT_NE(err.code, 0);
    EXPECT_NE(err.code, VERR_NOT_SUPPORTED);
    dev_ptr dev(open("file://" + img));
    EXPECT_TRUE(dev) << verr_msg(&err);
}

TEST_F(BdTest, DeviceKeepsTheCallersName) {
    std::string name = img + "?sector_off=1";
    dev_ptr dev(open(name));
    ASSERT_TRUE(dev);
    const char* url = nullptr;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_URL, &url, sizeof url), 0);
    EXPECT_EQ(std::string(url), name);
}

TEST_F(BdTest, FifoIsReadWithoutLosingItsFirstBytes) {
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "hello world", 11), 11);
        ::close(fd);
    });
    dev_ptr dev(open(fifo));
    ASSERT_TRUE(dev) << verr_msg(&err);
    char buf[64] = {};
    int64_t got = 0, n;
    while ((n = bd_read(dev.get(), buf + got, sizeof buf - 1 - got)) > 0) got += n;
    writer.join();
    EXPECT_EQ(std::string(buf, got), "hello world");
}

TEST_F(BdTest, FullDiskIsReported) {
    dev_ptr dev(open("/dev/full", OS_PF_WRONLY));
    ASSERT_TRUE(dev) << verr_msg(&err);
    char buf[512] = {};
    EXPECT_LT(bd_write(dev.get(), buf, sizeof buf), 0);
    EXPECT_EQ(bd_errno(dev.get()), VERR_DISK_FULL);
}

}  // namespace
