// Disk plugins: the loader, the adapter over a plugin's entry points, and the
// probes of the built-in drivers that use the adapter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "bd_test_util.h"
#include "libblock/bd.h"
#include "libblock/plugin/bd_plug.h"
#include "libblock/drivers/bd_vmdk_out.h"
#include "libblock/plugin/plug_comm.h"
#include "libpal/os/os_fileutil.h"
#include "liblog/log2.h"
#include "support/log_capture.h"

namespace {

// Paths of the test plugins, passed to libplugin_init and listed in the ini file. The loads below
// show their roles: k_full loads with every entry point, k_nosync lacks kx_disk_plug_sync but
// still loads, and k_nofsize lacks kx_disk_plug_fsize and is refused.
constexpr const char* k_full = KXDD_TPLUG_FULL;
constexpr const char* k_nosync = KXDD_TPLUG_NOSYNC;
constexpr const char* k_nofsize = KXDD_TPLUG_NOFSIZE;

// Owns one driver record returned by libplugin_init and hands it to libplugin_free when the scope
// ends. Copying is deleted so the record is freed only once. Refused loads return nullptr and are
// never wrapped in this type.
struct drv_ptr {
    bd_drv* d;
    explicit drv_ptr(bd_drv* drv) : d(drv) {}
    ~drv_ptr() { libplugin_free(d); }
    drv_ptr(const drv_ptr&) = delete;
    drv_ptr& operator=(const drv_ptr&) = delete;
};

// Counts the captured log lines that contain part. Each line adds at most one, because the bool
// from the find test is added, so a text repeated within one line still counts once.
size_t count_lines(const log_capture& cap, const std::string& part) {
    size_t n = 0;
    for (auto& l : cap.lines()) n += l.text.find(part) != std::string::npos;
    return n;
}

// Loading the full plugin gives a record of type BD_DRV_PLUGIN that carries the plugin's own name,
// extension filter and support_open value. The readz and writez slots stay null.
TEST(BdPluginLoad, FullPluginMakesADriverRecord) {
    log_capture cap(LOG2_DBG);
    drv_ptr drv(libplugin_init(k_full));
    ASSERT_NE(drv.d, nullptr);
    EXPECT_EQ(drv.d->type, BD_DRV_PLUGIN);
    EXPECT_STREQ(drv.d->name, "tplug");
    EXPECT_STREQ(drv.d->support_exts, "Test Images(*.tpl)|*.tpl");
    EXPECT_EQ(drv.d->support_open, 3u);
    EXPECT_EQ(drv.d->bdrv_readz, nullptr);
    EXPECT_EQ(drv.d->bdrv_writez, nullptr);
    // Each loader debug line must appear exactly once, so a value logged twice during init fails
    // the test just as a missing one does.
    for (const char* line : {"plugin_name=[tplug]\n", "plugin_version=[1.0.0]\n", "exts=[Test Images(*.tpl)|*.tpl]\n",
                             "support_open=[3]\n"})
        EXPECT_EQ(count_lines(cap, line), 1u) << line;
    // The plugin logs through the host record it was given.
    EXPECT_TRUE(cap.contains("tplug init host_size=16"));
    // The host record the plugin logged from is the same one bd_plug_host returns, so both report
    // a size of 16.
    EXPECT_EQ(bd_plug_host()->size, 16u);
}

TEST(BdPluginLoad, MissingEntryPointsAreRefused) {
    struct row {
        const char* path;
        const char* line;
    };
    const std::string missing_lib = "/nonexistent/libnothing.so";
    // Each row pairs a path that must be refused with a log text that must appear. The text for
    // the missing library stops at "error: " because the OS message after it varies.
    const row rows[] = {
        {k_nofsize, "os_dlsym kx_disk_plug_fsize failed\n"},
        {missing_lib.c_str(), "os_dlopen2 [/nonexistent/libnothing.so] error: "},
        // A library that is no plugin at all: the first entry point names the path.
        {"libz.so.1", "os_dlsym [libz.so.1] kx_disk_plug_name failed\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        log_capture cap(LOG2_DBG);
        // A refused load returns nullptr and leaves nothing to free.
        EXPECT_EQ(libplugin_init(r.path), nullptr);
        EXPECT_TRUE(cap.contains(r.line)) << cap.all();
    }
}

// A missing kx_disk_plug_sync is only logged. Unlike a missing fsize entry point, it does not stop
// the load.
TEST(BdPluginLoad, MissingSyncStillLoads) {
    log_capture cap(LOG2_DBG);
    drv_ptr drv(libplugin_init(k_nosync));
    ASSERT_NE(drv.d, nullptr);
    EXPECT_TRUE(cap.contains("os_dlsym kx_disk_plug_sync failed\n"));
    EXPECT_STREQ(drv.d->name, "tplug_nosync");
}

TEST(BdPluginLoad, UsePluginIsLoggedAtTheFirstAcceptedProbeOnly) {
    drv_ptr drv(libplugin_init(k_full));
    ASSERT_NE(drv.d, nullptr);
    // Capture starts after init, so the loader's own lines are not counted.
    log_capture cap(LOG2_DBG);
    // A probe returns 0 to accept a path. The .img path is rejected and logs nothing.
    EXPECT_NE(drv.d->bdrv_probe("/x/a.img", OS_PF_RDONLY, drv.d->priv), 0);
    EXPECT_EQ(count_lines(cap, "use plugin"), 0u);
    EXPECT_EQ(drv.d->bdrv_probe("/x/a.tpl", OS_PF_RDONLY, drv.d->priv), 0);
    EXPECT_EQ(drv.d->bdrv_probe("/x/b.tpl", OS_PF_RDWR, drv.d->priv), 0);
    // Two .tpl probes are accepted, one read-only and one read-write, yet "use plugin" appears
    // once, naming the library path and the plugin name.
    EXPECT_EQ(count_lines(cap, std::string("use plugin [") + k_full + "] [tplug]\n"), 1u) << cap.all();
}

// Devices opened through plugins that the registry loaded from an ini file.
class BdPluginDev : public BdFixture {
protected:
    // bd_init2 runs on every suite setup, but the static flag lets only the first setup load
    // plugins. That is because the registry holds them for the whole process. Later setups see the
    // first load_rc and load_log.
    static void SetUpTestSuite() {
        bd_init2();
        // The registry keeps its plugins for the process: load them once.
        static bool loaded = false;
        if (loaded) return;
        loaded = true;
        temp_dir d;
        std::string ini = d.file("plugins.ini");
        // The ini file has a [bd_plugins_load] section whose numbered keys list the three plugins
        // in the order they should load.
        write_file(ini, std::string("[bd_plugins_load]\n0=") + k_full + "\n1=" + k_nosync + "\n2=" + k_nofsize + "\n");
        log_capture cap(LOG2_DBG);
        // The return code and the debug log are saved so that ListFromIniIsLoadedInOrder can check
        // them after setup ends.
        load_rc = bd_load_conf_plugins(ini.c_str());
        load_log = cap.all();
    }
    // Writes size/512 sectors of sector_file_data. For example, 64 * 512 gives 64 sectors, which
    // sector_at reads back as numbers 0 to 63. size should be a multiple of 512, or the tail is
    // dropped.
    std::string make_file(const std::string& name, size_t size) {
        std::string p = dir.file(name);
        write_file(p, sector_file_data(size / 512));
        return p;
    }
    // -99 marks a load that never ran.
    static inline int load_rc = -99;
    static inline std::string load_log;
};

TEST_F(BdPluginDev, ListFromIniIsLoadedInOrder) {
    EXPECT_EQ(load_rc, 0);
    std::string want = std::string("bd_plug_list=[") + k_full + "|" + k_nosync + "|" + k_nofsize + "]\n";
    EXPECT_NE(load_log.find(want), std::string::npos) << load_log;
    // Three load attempts, one of them refused.
    EXPECT_NE(load_log.find("os_dlsym kx_disk_plug_fsize failed"), std::string::npos);
    char exts[8192];
    std::string e = bd_support_exts(exts, sizeof exts);
    // ";*.tpl;*.tpn" shows the full and nosync plugins' extensions side by side in load order. The
    // refused plugin's *.tpf is absent.
    EXPECT_NE(e.find(";*.tpl;*.tpn"), std::string::npos) << e;
    EXPECT_EQ(e.find("*.tpf"), std::string::npos) << e;
    EXPECT_NE(std::string(bd_rw_filter()).find("|Test Images(*.tpl)|*.tpl|Test Images(*.tpn)|*.tpn|All Files"), std::string::npos);

    log_capture cap(LOG2_DBG);
    // An ini file that does not exist makes the load return -1 and log the path.
    EXPECT_EQ(bd_load_conf_plugins(dir.file("missing.ini").c_str()), -1);
    EXPECT_TRUE(cap.contains("load [" + dir.file("missing.ini") + "] failed\n"));
}

TEST_F(BdPluginDev, ReadAndWriteThroughAPlugin) {
    std::string p = make_file("disk.tpl", 64 * 512);
    dev_ptr dev(open(p, OS_PF_RDWR | BD_OFLAG_IMAGE));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_STREQ(bd_drv_name(dev.get()), "tplug");
    EXPECT_EQ(bd_drv_type(dev.get()), BD_DRV_PLUGIN);
    EXPECT_EQ(bd_size(dev.get()), 64 * 512);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_STREQ(info.bd_type, "tplug");
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size_type, static_cast<uint32_t>(BLOCK_SIZE_EXTENSIBLE));

    char buf[512];
    // The read fetches sector 5 and leaves the position at the end of the read, 6 * 512, which the
    // next bd_read continues from.
    ASSERT_EQ(bd_pread(dev.get(), buf, sizeof buf, 5 * 512), 512);
    EXPECT_EQ(sector_at(buf), 5u);
    EXPECT_EQ(bd_offset(dev.get()), 6 * 512);
    ASSERT_EQ(bd_read(dev.get(), buf, sizeof buf), 512);  // goes on at the current position
    EXPECT_EQ(sector_at(buf), 6u);

    std::string patch(1024, 'P');
    // 1024 bytes at sector 10 cover sectors 10 and 11. The later pread of sector 11 checks the
    // second half of this write.
    ASSERT_EQ(bd_pwrite(dev.get(), patch.data(), 1024, 10 * 512), 1024);
    ASSERT_EQ(bd_seek(dev.get(), 20 * 512), 0);
    ASSERT_EQ(bd_write(dev.get(), patch.data(), 512), 512);
    EXPECT_EQ(bd_sync(dev.get()), 0);
    ASSERT_EQ(bd_pread(dev.get(), buf, sizeof buf, 11 * 512), 512);
    EXPECT_EQ(std::string(buf, 512), std::string(512, 'P'));
    // Reads stop at the end of the device.
    EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, 64 * 512 - 100), 100);
    EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, 64 * 512), 0);
    // Control codes a plugin device does not answer.
    EXPECT_EQ(bd_truncate(dev.get(), 512), -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_errmsg(dev.get()), "Not supported.");
    // The device is closed here and dev.d cleared, so that dev_ptr does not close it again and the
    // file is complete before it is read back.
    EXPECT_EQ(bd_close(dev.d), 0);
    dev.d = nullptr;

    // The expected file is the original sectors with both patches laid over them.
    std::string want = sector_file_data(64);
    want.replace(10 * 512, 1024, patch);
    want.replace(20 * 512, 512, patch.substr(0, 512));
    EXPECT_EQ(read_file(p), want);
}

TEST_F(BdPluginDev, SectorOffsetAndSectorSizeComeThroughTheWindow) {
    std::string p = make_file("win.tpl", 64 * 512);
    // sector=4096 with sector_off=2 starts the window 2 * 4096 = 8192 bytes in. The size drops
    // from 32768 to 24576, and byte 0 of the device is file sector 16 of 512 bytes.
    dev_ptr dev(open(p + "?sector=4096&sector_off=2", OS_PF_RDONLY | BD_OFLAG_IMAGE));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(dev->sector_size, 4096);
    EXPECT_EQ(bd_size(dev.get()), 64 * 512 - 8192);
    char buf[512];
    ASSERT_EQ(bd_pread(dev.get(), buf, sizeof buf, 0), 512);
    EXPECT_EQ(sector_at(buf), 16u);
}

// An image read through a plugin takes the name's sector_size= over the
// plugin's own, as every other input does (a partition table is read in
// those sectors); an image opened for writing keeps its writer's sectors.
TEST_F(BdPluginDev, TheNamesSectorSizeWinsForAnImageRead) {
    // Read-only rows take sector_size from the name over the plugin's sector, and fall back to the
    // plugin's 2048 when the name gives none. The read-write row keeps the plugin's 512.
    std::string p = make_file("ss.tpl", 64 * 512);
    struct row {
        const char* query;
        uint32_t oflag;
        int32_t sector_size;
    };
    const row rows[] = {
        {"?sector=512&sector_size=4096", OS_PF_RDONLY, 4096},
        {"?sector=4096&sector_size=512", OS_PF_RDONLY, 512},
        {"?sector=2048", OS_PF_RDONLY, 2048},
        {"?sector=512&sector_size=4096", OS_PF_RDWR, 512},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.query) + (r.oflag == OS_PF_RDWR ? " written" : " read"));
        dev_ptr dev(open(p + r.query, r.oflag | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(dev->sector_size, r.sector_size);
    }
}

// A cache image in front of a disk that takes whole sectors only: any range
// is read and written through the cache, which reads the disk in its own
// sectors, and the disk stays as it was.
TEST_F(BdPluginDev, CacheImageTakesAnyRangeOverADiskOfWholeSectors) {
    constexpr int64_t mib = 1 << 20;
    constexpr int64_t size = 2 * mib + 3 * 4096;  // three cache blocks, the last one short
    const std::string p = make_file("raw.tpl", size);
    const std::string base_data = read_file(p);
    const std::string raw = p + "?sector=4096&whole_sectors=1";
    {
        dev_ptr dev(open(raw, OS_PF_RDONLY | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        char buf[100];
        // Without a cache, a read off the 4096-byte grid at offset 4106 fails. So the cached reads
        // below succeed only because the cache aligns them.
        EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, 4096 + 10), -1) << "the disk takes ranges off its grid";
    }
    struct piece {
        int64_t off;
        int64_t len;
    };
    // Inside a sector, across sectors, across cache blocks, up to the end.
    const piece written[] = {{10, 100}, {4095, 2}, {mib - 3000, 7000}, {3, 2 * 4096 + 5}};
    // These ranges are never written, so they must read as the untouched disk. One of them crosses
    // into the short last block.
    const piece read_only[] = {{2 * mib + 5, 4096}, {size - 1000, 1000}, {2 * mib + 4096 + 1, 1}};
    // The same steps run against an in-memory cache and a cache file.
    for (const std::string& cache : {std::string("memory"), dir.file("raw.cache")}) {
        SCOPED_TRACE(cache);
        dev_ptr dev(open(raw + "&wcache=" + cache, OS_PF_RDWR | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        // model holds the bytes the device should show, with every write applied to it.
        std::string model = base_data;
        auto read_matches = [&](const piece& r) {
            std::string buf(static_cast<size_t>(r.len), '\0');
            if (bd_pread(dev.get(), &buf[0], r.len, r.off) != r.len) return false;
            return buf == model.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len));
        };
        // Each write XORs its data with a new seed, so it differs from the disk's sector data and
        // from the other writes.
        uint32_t seed = 1;
        for (const auto& r : written) {
            SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
            EXPECT_TRUE(read_matches(r)) << bd_errmsg(dev.get());
            // len/512 + 1 sectors always cover len. For example, 7000 takes 14 sectors (7168
            // bytes), cut to 7000.
            std::string data = sector_file_data(static_cast<size_t>(r.len / 512 + 1)).substr(0, r.len);
            for (char& c : data) c = static_cast<char>(c ^ seed);
            ++seed;
            ASSERT_EQ(bd_pwrite(dev.get(), data.data(), r.len, r.off), r.len) << bd_errmsg(dev.get());
            model.replace(static_cast<size_t>(r.off), data.size(), data);
            // Reading back right after each write checks it before later writes overlap it.
            EXPECT_TRUE(read_matches(r)) << bd_errmsg(dev.get());
        }
        for (const auto& r : read_only) {
            SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
            EXPECT_TRUE(read_matches(r)) << bd_errmsg(dev.get());
        }
        // The whole device, 2 MiB + 12288 bytes, must match the model in a single read.
        EXPECT_TRUE(read_matches({0, size})) << bd_errmsg(dev.get());
    }
    // The disk file itself must stay unchanged, so all the writes stayed in the cache.
    EXPECT_TRUE(read_file(p) == base_data) << "the disk was written";
}

TEST_F(BdPluginDev, FixedSizeDevicesCutWritesAtTheirEnd) {
    constexpr int64_t mib = 1 << 20;
    struct row {
        const char* query;
        int64_t at;
        int64_t want;         // bytes the write reports
        int64_t file_size;    // the file afterwards
        bool logs_roffset;
    };
    // The fixed rows clamp a 1024-byte write at the 1 MiB end. Writing at mib - 512 keeps 512
    // bytes, and writing at or past the end keeps 0. The extensible rows grow the file instead:
    // writing at mib + 512 gives mib + 1536.
    const row rows[] = {
        {"?fixed=1", mib + 512, 0, mib, true},
        {"?fixed=1", mib - 512, 512, mib, false},
        {"?fixed=1", mib, 0, mib, false},
        {"", mib + 512, 1024, mib + 1536, false},
        {"", mib - 512, 1024, mib + 512, false},
    };
    std::string data(1024, 'W');
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.query) + " at " + std::to_string(r.at));
        // Every row rewrites the same path to 1 MiB, so rows do not see each other's growth.
        std::string p = make_file("clamp.tpl", mib);
        log_capture cap(LOG2_DBG);
        dev_ptr dev(open(p + r.query, OS_PF_RDWR | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(bd_pwrite(dev.get(), data.data(), 1024, r.at), r.want);
        // The roffset line is logged only when the offset is strictly greater than fsize. A write
        // at exactly 1048576 returns 0 without it.
        EXPECT_EQ(cap.contains("roffset=" + std::to_string(r.at) + " > fsize=1048576\n"), r.logs_roffset);
        // A write that keeps no bytes sets VERR_DISK_FULL.
        if (r.want == 0) {
            EXPECT_EQ(bd_errno(dev.get()), VERR_DISK_FULL);
        }
        // An empty query means an extensible device, whose reported size grows with the write.
        if (r.query[0] == 0) {
            EXPECT_EQ(bd_size(dev.get()), r.file_size);  // an extensible device grows
        }
        // The device is closed before the stat, so the size seen is the one left after close.
        bd_close(dev.d);
        dev.d = nullptr;
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, r.file_size);
    }
}

TEST_F(BdPluginDev, PluginFailuresFillTheErrorRecord) {
    std::string p = make_file("fail.tpl", 8 * 512);
    {
        // The query makes the plugin fail writes with ENOSPC and sync with EIO. Each errno is
        // expected back mapped through os_verr_get.
        dev_ptr dev(open(p + "?fail_write=" + std::to_string(ENOSPC) + "&fail_sync=" + std::to_string(EIO),
                         OS_PF_RDWR | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        char buf[512] = {};
        EXPECT_EQ(bd_pwrite(dev.get(), buf, sizeof buf, 0), -1);
        EXPECT_EQ(bd_errno(dev.get()), os_verr_get(ENOSPC));
        EXPECT_STREQ(bd_errmsg(dev.get()), "Disk is full.");
        EXPECT_EQ(bd_sync(dev.get()), -1);
        EXPECT_EQ(bd_errno(dev.get()), os_verr_get(EIO));
    }
    {
        // No sync entry point: BLOCK_SYNC is not supported.
        std::string q = make_file("nosync.tpn", 8 * 512);
        // The .tpn extension belongs to the nosync plugin, whose devices refuse BLOCK_SYNC.
        dev_ptr dev(open(q, OS_PF_RDWR | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev.get()), "tplug_nosync");
        EXPECT_EQ(bd_sync(dev.get()), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
        EXPECT_STREQ(bd_errmsg(dev.get()), "Not supported.");
    }
    {
        // An error text the plugin did not terminate is cut at its buffer.
        EXPECT_FALSE(open(dir.file("openfail.tpl"), OS_PF_RDWR | BD_OFLAG_IMAGE));
        // The failed open fills err with VERR_GENERAL_FAILURE. Its text is a long run of 'E' cut
        // to fewer than 4096 bytes.
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
        std::string msg = verr_msg(&err);
        EXPECT_GT(msg.size(), 1000u);
        EXPECT_LT(msg.size(), 4096u);
        EXPECT_EQ(msg.find_first_not_of('E'), std::string::npos);
    }
    {
        // The plugin that was refused leaves its names to the other drivers.
        std::string q = make_file("plain.tpf", 8 * 512);
        // .tpf belongs only to the refused plugin, so the plain file driver opens this path.
        dev_ptr dev(open(q, OS_PF_RDONLY | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev.get()), "file");
    }
}

TEST(BdPluginProbe, BuiltInDriversOverThePluginRecord) {
    struct row {
        const char* url;
        uint32_t oflag;
        int vmdk2;
        int kxi;
    };
    // vmdk2 accepts a local .vmdk path in any letter case when opened for writing, even with a
    // query. It rejects read-only opens, http URLs and .vmdk.bak. kxi accepts any wcache= query,
    // even an empty one, and a local .kxi path.
    const row rows[] = {
        {"/d/x.vmdk", OS_PF_RDWR, 0, -1},
        {"/d/X.VMDK", OS_PF_WRONLY | OS_PF_CREATE, 0, -1},
        {"/d/x.vmdk?fsize=100", OS_PF_RDWR, 0, -1},
        {"/d/x.vmdk", OS_PF_RDONLY, -1, -1},
        {"/d/x.vmdk.bak", OS_PF_RDWR, -1, -1},
        {"http://h/x.vmdk", OS_PF_RDWR, -1, -1},
        {"/d/img?wcache=", OS_PF_RDONLY, -1, 0},
        {"kxp://h/x?wcache=c.cache", OS_PF_RDWR, -1, 0},
        {"/d/a.KXI", OS_PF_RDONLY, -1, 0},
        {"http://h/a.kxi", OS_PF_RDONLY, -1, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        // Any nonzero probe result is treated as -1, so only accept versus reject is compared.
        EXPECT_EQ(bdrv_vmdk2_probe(r.url, r.oflag, nullptr) == 0 ? 0 : -1, r.vmdk2);
        EXPECT_EQ(bdrv_kxi_probe(r.url, r.oflag, nullptr) == 0 ? 0 : -1, r.kxi);
    }
    // The registry is set up before the driver lookup below.
    bd_init2();
    // With the registry, a writable .vmdk resolves to the vmdk2 record, and a read-only one
    // resolves to some other driver.
    EXPECT_EQ(bd_probe_driver("/d/x.vmdk", OS_PF_RDWR | BD_OFLAG_IMAGE), bd_vmdk2_drv());
    EXPECT_NE(bd_probe_driver("/d/x.vmdk", OS_PF_RDONLY | BD_OFLAG_IMAGE), bd_vmdk2_drv());
    EXPECT_EQ(bd_vmdk2_drv()->type, BD_DRV_VMDK2);
    EXPECT_STREQ(bd_vmdk2_drv()->name, "vmdk2");
}

}  // namespace
