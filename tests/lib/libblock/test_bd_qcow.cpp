// QCOW2 images that the image-library driver reads from their own file:
// images made by qemu-img and changed by qemu-io or by hand, read through the
// block layer and the built kxdd, against their source, qemu-img's own
// reading, GNU dd and the image library's reads; the images that stay with
// the library; files cut short or failing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_smif.h"
#include "libimgcheck/qcow.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_fileutil.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/log_capture.h"

namespace {

using namespace img_test;

constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;
constexpr char k_direct[] = "read from the file";
constexpr char k_library[] = "read through the library";
constexpr int k_big = mem_swap_of(true);
constexpr size_t KiB = 1 << 10;
constexpr size_t MiB = 1 << 20;

uint32_t get32(const std::string& s, size_t at) { return mem_get_u32(k_big, s.data(), at); }
uint64_t get64(const std::string& s, size_t at) { return mem_get_u64(k_big, s.data(), at); }
void put32(std::string& s, size_t at, uint32_t v) { mem_set_u32(k_big, s.data(), at, v); }
void put64(std::string& s, size_t at, uint64_t v) { mem_set_u64(k_big, s.data(), at, v); }

// The places of an image file's tables, from its header.
struct layout {
    uint64_t cluster;
    uint64_t l1_at;
    explicit layout(const std::string& f) : cluster(uint64_t{1} << get32(f, 20)), l1_at(get64(f, 40)) {}
    // The file offset of the L2 table of disk cluster c (0 for none).
    uint64_t l2_table(const std::string& f, uint64_t c) const {
        return get64(f, l1_at + c / (cluster / 8) * 8) & 0x00fffffffffffe00;
    }
    // The file offset of the L2 entry of disk cluster c, whose table exists.
    size_t l2_entry(const std::string& f, uint64_t c) const { return l2_table(f, c) + c % (cluster / 8) * 8; }
};

class BdQcow : public ::testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        IMG_REQUIRE(bdrv_smif_state() == 1 && smif_module_find("x.qcow2"), "the library libqcow");
        IMG_NEED_TOOL("qemu-img");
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
    // The image img of the raw file raw: qemu-img's options, and -c for compressed clusters.
    ::testing::AssertionResult make(const std::string& raw, const std::string& img, const std::string& opts,
                                    bool compress = false) {
        unlink(img.c_str());
        std::vector<std::string> argv{"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", "-o", opts};
        if (compress) argv.push_back("-c");
        argv.push_back(raw);
        argv.push_back(img);
        return run_ok(argv);
    }
    // The disk as qemu-img reads it.
    std::string qemu_raw(const std::string& img) {
        std::string out = dir.file("qemu.raw");
        EXPECT_TRUE(run_ok({"qemu-img", "convert", "-q", "-O", "raw", img, out}));
        return read_file(out);
    }
    ::testing::AssertionResult qemu_io(const std::string& img, const std::vector<std::string>& cmds) {
        std::vector<std::string> argv{"qemu-io", "-f", "qcow2"};
        for (const auto& c : cmds) {
            argv.push_back("-c");
            argv.push_back(c);
        }
        argv.push_back(img);
        return run_ok(argv);
    }
    // The image read through the driver (which must read it from the file) in
    // pieces of every given size and across cluster boundaries, and copied by
    // kxdd, against want; the library's own reads too when lib_agrees.
    void expect_direct_reads(const std::string& img, const std::string& want, uint64_t cluster,
                             std::initializer_list<size_t> pieces, bool lib_agrees = true) {
        bool direct = false;
        dev_ptr dev(open(img, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(want.size()));
        for (size_t piece : pieces) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(bd_seek(dev.get(), 0), 0);
            EXPECT_TRUE(same_bytes(read_all(dev.get(), piece), want));
        }
        char buf[5000];
        for (size_t at : {size_t{cluster - 100}, 3 * cluster - 1, want.size() / 2 + 7, want.size() - 1}) {
            if (at >= want.size()) continue;
            SCOPED_TRACE(at);
            int64_t n = static_cast<int64_t>(std::min<size_t>(sizeof buf, want.size() - at));
            ASSERT_EQ(bd_pread(dev.get(), buf, sizeof buf, static_cast<int64_t>(at)), n) << bd_errmsg(dev.get());
            EXPECT_TRUE(same_text(std::string(buf, static_cast<size_t>(n)), want.substr(at, static_cast<size_t>(n))));
        }
        if (lib_agrees) {
            std::optional<std::string> lib = library_read(img, MiB);
            ASSERT_TRUE(lib);
            EXPECT_TRUE(same_bytes(*lib, want));
        }
        std::string out = dir.file("out.raw");
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "level=dbg"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_NE(p.err.find(k_direct), std::string::npos) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), want));
    }
    temp_dir dir;
    verr_info err{};
};

// The disk of the source: seeded noise, zero runs that leave clusters out
// of the images, noise up to the last byte; its size rounded up to whole
// sectors, as qemu-img sizes the disk.
std::string source_disk(size_t size, uint32_t seed) {
    std::string data = disk_data(size, seed);
    memset(&data[2 * MiB], 0, 2 * MiB);
    memset(&data[4 * MiB + 64 * KiB], 0, 8 * KiB);
    return data;
}

std::string sector_padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// Images of both versions in every cluster size, of a size that is no
// multiple of the cluster, with clusters left out of the file and data in
// the last sector, read as their source, whatever the pieces.
TEST_F(BdQcow, QemuImagesReadAsTheirSource) {
    struct row {
        const char* compat;
        size_t cluster;
    };
    const row rows[] = {{"0.10", 512}, {"1.1", 512},   {"0.10", 4096},   {"1.1", 4096},
                        {"0.10", 65536}, {"1.1", 65536}, {"0.10", 2 * MiB}, {"1.1", 2 * MiB}};
    std::string data = source_disk(5 * MiB + 1000, 3);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    std::string want = sector_padded(data);
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.compat) + " " + std::to_string(r.cluster));
        std::string img = dir.file("q.qcow2");
        ASSERT_TRUE(make(raw, img, std::string("compat=") + r.compat + ",cluster_size=" + std::to_string(r.cluster)));
        expect_direct_reads(img, want, r.cluster, {size_t{300000}, 4 * MiB, size_t{777}});
    }
    // A disk of zeros only: no L2 table at all.
    write_file(raw, std::string(3 * MiB, '\0'));
    std::string img = dir.file("zeros.qcow3");
    ASSERT_TRUE(make(raw, img, "compat=1.1"));
    expect_direct_reads(img, std::string(3 * MiB, '\0'), 65536, {MiB});
}

// Compressed clusters are read through the library, beside stored clusters
// and clusters left out in the same reads: an image written compressed, then
// partly overwritten, so that its L2 tables hold all three.
TEST_F(BdQcow, CompressedClustersReadThroughTheLibrary) {
    IMG_NEED_TOOL("qemu-io");
    std::string data = source_disk(5 * MiB + 3 * 512, 8);
    // Compressible data: runs of one byte between the noise.
    for (size_t i = 0; i < data.size(); i += 9000) memset(&data[i], 'k', std::min<size_t>(3000, data.size() - i));
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (const char* compat : {"0.10", "1.1"}) {
        for (size_t cluster : {size_t{4096}, size_t{65536}}) {
            SCOPED_TRACE(std::string(compat) + " " + std::to_string(cluster));
            std::string img = dir.file("c.qcow2");
            std::string opts = std::string("compat=") + compat + ",cluster_size=" + std::to_string(cluster);
            ASSERT_TRUE(make(raw, img, opts, true));
            expect_direct_reads(img, data, cluster, {size_t{100000}, 3 * MiB});
            // Stored clusters among the compressed ones.
            ASSERT_TRUE(qemu_io(img, {"write -P 0x5a 100000 70000", "write -P 0x33 3000000 5000"}));
            std::string want = qemu_raw(img);
            ASSERT_FALSE(same_text(want, data));
            expect_direct_reads(img, want, cluster, {size_t{100000}, 3 * MiB});
        }
    }
}

// Version 3 zero clusters - with their stale cluster kept in the file, and
// without one - read as zero bytes, as qemu-img reads them; clusters stored
// in the file in another order than the disk's are read from their own
// places; a snapshot leaves the disk as it is now. The library gives the
// stale bytes of a zero cluster that keeps its place, and the file's first
// cluster (its header) for one that has none.
TEST_F(BdQcow, ZeroClustersClustersOutOfOrderAndSnapshots) {
    IMG_NEED_TOOL("qemu-io");
    std::string data = source_disk(6 * MiB, 12);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (size_t cluster : {size_t{4096}, size_t{65536}}) {
        SCOPED_TRACE(cluster);
        std::string img = dir.file("z.qcow2");
        ASSERT_TRUE(make(raw, img, "compat=1.1,cluster_size=" + std::to_string(cluster)));
        ASSERT_TRUE(run_ok({"qemu-img", "snapshot", "-q", "-c", "before", img}));
        ASSERT_TRUE(qemu_io(img, {"write -z 0 " + std::to_string(2 * cluster),
                                  "write -z -u " + std::to_string(5 * cluster) + " " + std::to_string(3 * cluster),
                                  "write -P 0x77 " + std::to_string(MiB) + " 12000"}));
        std::string want = qemu_raw(img);
        ASSERT_TRUE(same_text(want.substr(0, 2 * cluster), std::string(2 * cluster, '\0')));
        ASSERT_TRUE(same_text(want.substr(5 * cluster, 3 * cluster), std::string(3 * cluster, '\0')));
        // The L2 entries hold both kinds of zero clusters.
        std::string file = read_file(img);
        layout l(file);
        uint64_t kept = get64(file, l.l2_entry(file, 0));
        uint64_t none = get64(file, l.l2_entry(file, 5));
        ASSERT_EQ(kept & 1, 1u);
        ASSERT_NE(kept & 0x00fffffffffffe00, 0u) << "the zero cluster lost its place";
        ASSERT_EQ(none, 1u);
        expect_direct_reads(img, want, cluster, {size_t{100000}, 2 * MiB}, false);
        std::optional<std::string> lib = library_read(img, MiB);
        ASSERT_TRUE(lib);
        EXPECT_TRUE(same_text(lib->substr(8 * cluster), want.substr(8 * cluster)));
        EXPECT_TRUE(same_text(lib->substr(2 * cluster, 3 * cluster), want.substr(2 * cluster, 3 * cluster)));
        EXPECT_TRUE(same_text(lib->substr(0, 2 * cluster), data.substr(0, 2 * cluster)));
        EXPECT_TRUE(same_text(lib->substr(5 * cluster, 4), "QFI\xfb"));
    }
    // Clusters written from the disk's end to its start, with a zero cluster
    // among them: each one's place in the file is before the last.
    std::string img = dir.file("rev.qcow2");
    ASSERT_TRUE(run_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=4096", img, "1M"}));
    std::vector<std::string> cmds;
    for (int c = 40; c >= 0; c -= 4)
        cmds.push_back("write -P " + std::to_string(0x10 + c) + " " + std::to_string(c * 4096) + " 16384");
    cmds.push_back("write -z 20480 4096");
    ASSERT_TRUE(qemu_io(img, cmds));
    std::string want = qemu_raw(img);
    std::string file = read_file(img);
    layout l(file);
    ASSERT_GT(get64(file, l.l2_entry(file, 0)) & 0x00fffffffffffe00,
              get64(file, l.l2_entry(file, 4)) & 0x00fffffffffffe00);
    expect_direct_reads(img, want, 4096, {size_t{5000}, MiB}, false);
}

// Zero clusters in images the library would misread (see above): with the
// dirty bit a crash leaves under lazy refcounts, reserved bits in an L1
// entry, refcount and snapshot tables out of place (none of which a read
// needs), or backing file fields that name no file (a size without an
// offset, an offset with a name of no bytes), the image stays with the
// reader; a zero flag reads as zero bytes whatever reserved bits its entry
// sets. Each as qemu-img reads it.
TEST_F(BdQcow, ZeroClustersOfImagesTheLibraryMisreads) {
    IMG_NEED_TOOL("qemu-io");
    struct row {
        const char* what;
        std::function<void(std::string&, const layout&)> change;
    };
    const row rows[] = {
        {"dirty", [](std::string& f, const layout&) { put64(f, 72, 1); }},
        {"zero flag kept in place, a reserved bit",
         [](std::string& f, const layout& l) { put64(f, l.l2_entry(f, 2), get64(f, l.l2_entry(f, 2)) | 2); }},
        {"zero flag without a place, a reserved bit",
         [](std::string& f, const layout& l) {
             put64(f, l.l2_entry(f, 5), get64(f, l.l2_entry(f, 5)) | (uint64_t{1} << 57));
         }},
        {"L1 entry with reserved bits", [](std::string& f, const layout& l) { put64(f, l.l1_at, get64(f, l.l1_at) | 0x102); }},
        {"refcount table past the file's end", [](std::string& f, const layout&) { put64(f, 48, uint64_t{1} << 40); }},
        {"snapshot table past the file's end",
         [](std::string& f, const layout&) {
             put32(f, 60, 1);
             put64(f, 64, uint64_t{1} << 40);
         }},
        {"backing file name size without an offset", [](std::string& f, const layout&) { put32(f, 16, 5); }},
        {"backing file offset with an empty name", [](std::string& f, const layout&) { put64(f, 8, 4096); }},
    };
    std::string data = disk_data(64 * KiB + 1536, 23);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file("z.qcow2");
        ASSERT_TRUE(make(raw, img, "compat=1.1,cluster_size=4096,lazy_refcounts=on"));
        ASSERT_TRUE(qemu_io(img, {"write -z 8192 4096", "write -z -u 20480 8192"}));
        std::string file = read_file(img);
        r.change(file, layout(file));
        write_file(img, file);
        std::string want = qemu_raw(img);
        ASSERT_TRUE(same_text(want.substr(8192, 4096), std::string(4096, '\0')));
        ASSERT_TRUE(same_text(want.substr(20480, 8192), std::string(8192, '\0')));
        expect_direct_reads(img, want, 4096, {size_t{5000}, want.size()}, false);
    }
}

// An L1 entry whose L2 table lies past the file's end or off a cluster
// boundary stays with the reader: the reads that need that table fail and
// say why, the others read as ever.
TEST_F(BdQcow, L2TablesOutOfPlaceFailTheReadsThatNeedThem) {
    struct row {
        const char* what;
        uint64_t (*entry)(uint64_t was);
        const char* says;
    };
    const row rows[] = {
        {"past the file's end", [](uint64_t) { return (uint64_t{1} << 63) | (uint64_t{1} << 40); },
         "ends before the L2 table at file offset 1099511627776"},
        {"off a cluster boundary", [](uint64_t was) { return was + 512; }, "is not on a cluster boundary"},
    };
    // L2 tables of 128 clusters of 1 KiB: 128 KiB of the disk each; the
    // second is moved.
    std::string data = disk_data(384 * KiB, 27);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file("t.qcow2");
        ASSERT_TRUE(make(raw, img, "compat=1.1,cluster_size=1024"));
        std::string file = read_file(img);
        layout l(file);
        put64(file, l.l1_at + 8, r.entry(get64(file, l.l1_at + 8)));
        write_file(img, file);
        bool direct = false;
        dev_ptr dev(open(img, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        std::string buf(4096, '\x55');
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), 4096, 128 * KiB - 4096), 4096) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf, data.substr(128 * KiB - 4096, 4096)));
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 4096, 128 * KiB - 2048), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find(r.says), std::string::npos) << bd_errmsg(dev.get());
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), 4096, 256 * KiB), 4096) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf, data.substr(256 * KiB, 4096)));
    }
}

// A damaged L2 entry of a stored cluster - a reserved bit, the zero flag of
// a version 2 image, an offset off a cluster boundary - fails the reads of
// that cluster and says so; the clusters beside it read as ever. The
// library reads such a cluster as if read well: from the offset with the
// low reserved bits added, from the stored bytes under a version 2 zero
// flag (where qemu-img fails), from the cluster boundary below an offset
// off one (where qemu-img fails too).
TEST_F(BdQcow, DamagedL2EntriesFailTheReadsOfTheirCluster) {
    struct row {
        const char* what;
        const char* compat;
        uint64_t (*entry)(uint64_t was);
    };
    const row rows[] = {
        {"reserved bit 2", "1.1", [](uint64_t was) { return was | 4; }},
        {"reserved bit 8, version 2", "0.10", [](uint64_t was) { return was | 0x100; }},
        {"reserved bit 57", "1.1", [](uint64_t was) { return was | (uint64_t{1} << 57); }},
        {"zero flag of version 2", "0.10", [](uint64_t was) { return was | 1; }},
        {"offset off a cluster boundary", "1.1", [](uint64_t was) { return was + 512; }},
        {"offset off a cluster boundary, version 2", "0.10", [](uint64_t was) { return was + 2048; }},
    };
    std::string data = disk_data(64 * KiB, 31);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file("e.qcow2");
        ASSERT_TRUE(make(raw, img, std::string("compat=") + r.compat + ",cluster_size=4096"));
        std::string file = read_file(img);
        layout l(file);
        put64(file, l.l2_entry(file, 3), r.entry(get64(file, l.l2_entry(file, 3))));
        write_file(img, file);
        bool direct = false;
        dev_ptr dev(open(img, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        std::string buf(3 * 4096, '\x55');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 3 * 4096, 2 * 4096), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find("the QCOW file's L2 entry of cluster 3 is damaged"),
                  std::string::npos)
            << bd_errmsg(dev.get());
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 512, 3 * 4096 + 3584), -1);
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), 3 * 4096, 0), 3 * 4096) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf, data.substr(0, 3 * 4096)));
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), 3 * 4096, 4 * 4096), 3 * 4096) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf, data.substr(4 * 4096, 3 * 4096)));
    }
}

// A disk of more L2 tables than a handle keeps (512-byte clusters: a table
// per 32 KiB of the disk, 4096 of them kept), read back and forth between
// tables that take the same place in the handle and the tables beside them.
TEST_F(BdQcow, L2TablesReadAgainWhenAnotherTookTheirPlace) {
    IMG_NEED_TOOL("qemu-io");
    std::string img = dir.file("wide.qcow2");
    ASSERT_TRUE(run_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=512", img, "200M"}));
    // Each spot 1000 bytes of its own byte, 32 KiB apart within a group.
    const uint64_t groups[] = {0, 128 * MiB, 64 * MiB, 192 * MiB};
    std::vector<std::string> cmds;
    for (size_t g = 0; g < 4; ++g)
        for (uint64_t k = 0; k < 3; ++k)
            cmds.push_back("write -P " + std::to_string(0x20 + g * 3 + k) + " " +
                           std::to_string(groups[g] + k * 32 * KiB + 700) + " 1000");
    ASSERT_TRUE(qemu_io(img, cmds));
    bool direct = false;
    dev_ptr dev(open(img, &direct));
    ASSERT_TRUE(dev) << verr_msg(&err);
    ASSERT_TRUE(direct);
    for (int round = 0; round < 2; ++round) {
        for (size_t g : {size_t{0}, size_t{1}, size_t{0}, size_t{2}, size_t{3}, size_t{1}}) {
            for (uint64_t k : {uint64_t{2}, uint64_t{0}, uint64_t{1}}) {
                SCOPED_TRACE(std::to_string(g) + " " + std::to_string(k));
                std::string want(700, '\0');
                want += std::string(1000, static_cast<char>(0x20 + g * 3 + k));
                want += std::string(300, '\0');
                std::string buf(want.size(), '\x55');
                uint64_t at = groups[g] + k * 32 * KiB;
                ASSERT_EQ(bd_pread(dev.get(), buf.data(), static_cast<int64_t>(buf.size()), static_cast<int64_t>(at)),
                          static_cast<int64_t>(buf.size()))
                    << bd_errmsg(dev.get());
                EXPECT_TRUE(same_text(buf, want));
            }
        }
    }
}

// Images of the library: the reader leaves them, and the driver gives what
// the library gives, the same bytes or a failure (the library refuses to
// open a version 4 image). A
// stored cluster flagged compressed keeps the image with the reader, and
// only the reads of that cluster go to the library. A damaged or unusual
// header is refused at the open, whether or not the library opens the
// image.
TEST_F(BdQcow, UnusualImagesStayWithTheLibraryOrAreRefused) {
    enum class verdict { library, direct, refused };
    struct row {
        const char* what;
        const char* compat;
        verdict v;
        std::function<void(std::string&, const layout&)> change;
    };
    const row rows[] = {
        {"version 4", "1.1", verdict::library, [](std::string& f, const layout&) { put32(f, 4, 4); }},
        {"stored cluster flagged compressed", "1.1", verdict::direct,
         [](std::string& f, const layout& l) {
             put64(f, l.l2_entry(f, 3), get64(f, l.l2_entry(f, 3)) | (uint64_t{1} << 62));
         }},
        {"cluster bits 22", "1.1", verdict::refused, [](std::string& f, const layout&) { put32(f, 20, 22); }},
        {"corrupt", "1.1", verdict::refused, [](std::string& f, const layout&) { put64(f, 72, 2); }},
        {"external data file", "1.1", verdict::refused, [](std::string& f, const layout&) { put64(f, 72, 4); }},
        {"compression type of its own", "1.1", verdict::refused,
         [](std::string& f, const layout&) {
             put64(f, 72, 8);
             f[104] = 1;
         }},
        {"compression type without its bit", "1.1", verdict::refused,
         [](std::string& f, const layout&) { f[104] = 1; }},
        {"extended L2 entries", "1.1", verdict::refused, [](std::string& f, const layout&) { put64(f, 72, 16); }},
        {"header length short", "1.1", verdict::refused, [](std::string& f, const layout&) { put32(f, 100, 96); }},
        {"refcount order 7", "1.1", verdict::refused, [](std::string& f, const layout&) { put32(f, 96, 7); }},
        {"L1 table too short", "1.1", verdict::refused, [](std::string& f, const layout&) { put32(f, 36, 0); }},
        {"L1 table past the file's end", "0.10", verdict::refused,
         [](std::string& f, const layout&) { put64(f, 40, uint64_t{1} << 40); }},
        {"L1 table unaligned", "0.10", verdict::refused,
         [](std::string& f, const layout& l) { put64(f, 40, l.l1_at + 512); }},
    };
    std::string data = disk_data(64 * KiB + 1536, 21);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir.file("odd.qcow2");
        ASSERT_TRUE(make(raw, path, std::string("compat=") + r.compat + ",cluster_size=4096"));
        std::string file = read_file(path);
        r.change(file, layout(file));
        write_file(path, file);
        // The reader's own verdict, whether or not the library opens the image.
        verr_info why{};
        {
            img_file* f = img_file_open(path.c_str(), &why);
            ASSERT_TRUE(f) << verr_msg(&why);
            img_file_guard close_f(f);
            qcow_img* q = nullptr;
            int rc = qcow_img_open(f, data.size(), &q, &why);
            EXPECT_EQ(q != nullptr, r.v == verdict::direct);
            EXPECT_EQ(rc != 0, r.v == verdict::refused);
            qcow_img_close(q);
        }
        bool direct = r.v != verdict::direct;
        dev_ptr dev(open(path, &direct));
        std::optional<std::string> lib = library_read(path, data.size());
        if (r.v == verdict::refused) {
            // The driver's refusal, where the library opens the image.
            EXPECT_FALSE(dev);
            if (err.code != VERR_NOT_SUPPORTED) {
                EXPECT_FALSE(lib) << verr_msg(&err);
            } else if (why.code != 0) {
                EXPECT_STREQ(verr_msg(&err), verr_msg(&why));
            }
            continue;
        }
        if (!dev) {
            EXPECT_FALSE(lib) << "the driver fails an image the library reads: " << verr_msg(&err);
            continue;
        }
        EXPECT_EQ(direct, r.v == verdict::direct);
        for (size_t piece : {size_t{5000}, data.size()}) {
            std::optional<std::string> got = device_read(dev.get(), piece);
            EXPECT_EQ(got.has_value(), lib.has_value()) << bd_errmsg(dev.get());
            if (got && lib) {
                EXPECT_TRUE(same_bytes(*got, *lib));
            }
        }
    }
}

// An image with a backing file, of any version, is refused at the open with
// the file's name (the library opens it and fails its first read of a
// cluster left to the backing file); so is a name that cannot be read. So
// are the version 3 features the reader does not take - zstd compression,
// extended L2 entries, an external data file - with their reason (the
// library refuses to open them without one). A version 1 header whose
// cluster or L2 table size is out of range - also a version 2 header whose
// version field says 1 - is refused for that, not as encrypted. kxdd ends
// with status 2 and writes nothing.
TEST_F(BdQcow, BackingFilesFeaturesAndVersion1HeadersOutOfRangeAreRefused) {
    std::string raw = dir.file("src.raw");
    write_file(raw, disk_data(256 * KiB, 31));
    std::string base = dir.file("base.qcow2");
    ASSERT_TRUE(make(raw, base, "compat=1.1,cluster_size=4096"));
    std::string base1 = dir.file("base1.qcow");
    ASSERT_TRUE(run_ok({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow", raw, base1}));
    // The image img over base in format fmt (with options), or of raw alone
    // without base; then its header changed.
    auto image = [&](const std::string& img, const char* fmt, const std::string& opts, const std::string& over,
                     const std::function<void(std::string&)>& change) {
        unlink(img.c_str());
        std::vector<std::string> argv{"qemu-img", over.empty() ? "convert" : "create", "-q"};
        if (over.empty()) argv.insert(argv.end(), {"-f", "raw"});
        argv.insert(argv.end(), {over.empty() ? "-O" : "-f", fmt});
        if (!opts.empty()) argv.insert(argv.end(), {"-o", opts});
        if (!over.empty()) argv.insert(argv.end(), {"-b", over, "-F", fmt});
        argv.push_back(over.empty() ? raw : img);
        if (over.empty()) argv.push_back(img);
        EXPECT_TRUE(run_ok(argv));
        std::string file = read_file(img);
        if (change) change(file);
        write_file(img, file);
    };
    auto named = [](const char* name, uint64_t at, uint32_t size) {
        return [=](std::string& f) {
            memcpy(&f[at], name, strlen(name));
            put64(f, 8, at);
            put32(f, 16, size);
        };
    };
    const std::string has = "the QCOW image cannot be read: it has the backing file \"";
    const std::string not_read = "\", and backing files are not read";
    const std::string damaged = "the QCOW image cannot be read: it has a backing file whose name is damaged";
    struct row {
        const char* what;
        const char* fmt;
        std::string opts;
        std::string over;
        std::function<void(std::string&)> change;
        std::string says;
    };
    const row rows[] = {
        {"version 3 over a version 3 image", "qcow2", "compat=1.1", base, nullptr, has + base + not_read},
        {"version 2 over a version 3 image", "qcow2", "compat=0.10", base, nullptr, has + base + not_read},
        {"version 1 over a version 1 image", "qcow", "", base1, nullptr, has + base1 + not_read},
        {"a name with control characters, a quote and a backslash", "qcow2", "compat=1.1", "",
         named("a\x1b\"b\\\n", 0x300, 6), has + "a\\x1b\\x22b\\x5c\\x0a" + not_read},
        {"a name longer than 1023 bytes", "qcow2", "compat=1.1", "", named("base.raw", 0x300, 1024), damaged},
        {"a name past the file's end", "qcow2", "compat=1.1", "",
         [](std::string& f) {
             put64(f, 8, f.size() - 4);
             put32(f, 16, 8);
         },
         damaged},
        {"zstd compression", "qcow2", "compat=1.1,compression_type=zstd", "", nullptr,
         "the QCOW image cannot be read: its compression is not zlib"},
        {"extended L2 entries", "qcow2", "compat=1.1,extended_l2=on", "", nullptr,
         "the QCOW image cannot be read: it has extended L2 entries"},
        {"an external data file", "qcow2", "compat=1.1,data_file=" + dir.file("data.raw"), "", nullptr,
         "the QCOW image cannot be read: its data lies in an external data file"},
        {"version 2 header whose version field says 1", "qcow2", "compat=0.10", "",
         [](std::string& f) { put32(f, 4, 1); }, "the QCOW image cannot be read: its cluster size is out of range"},
        {"version 1 header with L2 tables of 128 KiB", "qcow", "", "", [](std::string& f) { f[33] = 14; },
         "the QCOW image cannot be read: its L2 table size is out of range"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file(std::string("top.") + r.fmt);
        image(img, r.fmt, r.opts, r.over, r.change);
        bool direct = true;
        dev_ptr dev(open(img, &direct));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), r.says);
        std::string out = dir.file("out.raw");
        unlink(out.c_str());
        proc_result p = run_kxdd({"if=" + img, "of=" + out});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find(r.says), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
}

// A version 3 image with zero clusters whose header or L1 table the reader
// does not take, but the library opens - a refcount order `qemu-img`
// refuses, an L1 table moved off a cluster boundary - is refused at the
// open: the library gives the stale bytes of its zero clusters, or the
// file's header, as if read well. kxdd ends with status 2 and writes
// nothing.
TEST_F(BdQcow, DamagedImagesWithZeroClustersAreRefused) {
    IMG_NEED_TOOL("qemu-io");
    struct row {
        const char* what;
        std::function<void(std::string&, const layout&)> change;
        const char* says;
    };
    const row rows[] = {
        {"refcount order 7", [](std::string& f, const layout&) { put32(f, 96, 7); },
         "its refcount order is out of range"},
        {"L1 table off a cluster boundary",
         [](std::string& f, const layout& l) {
             // A copy of the table at the file's end, 512 bytes past a boundary.
             std::string table = f.substr(l.l1_at, 8 * get32(f, 36));
             uint64_t at = (f.size() + l.cluster - 1) / l.cluster * l.cluster + 512;
             f.resize(at);
             f += table;
             f.resize((f.size() + l.cluster - 1) / l.cluster * l.cluster);
             put64(f, 40, at);
         },
         "its L1 table lies outside the file"},
    };
    std::string data = disk_data(256 * KiB, 33);
    std::string raw = dir.file("src.raw");
    write_file(raw, data);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file("z.qcow2");
        ASSERT_TRUE(make(raw, img, "compat=1.1,cluster_size=4096"));
        ASSERT_TRUE(qemu_io(img, {"write -z 8192 8192", "write -z -u 65536 4096"}));
        std::string file = read_file(img);
        r.change(file, layout(file));
        write_file(img, file);
        bool direct = true;
        dev_ptr dev(open(img, &direct));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), std::string("the QCOW image cannot be read: ") + r.says);
        std::string out = dir.file("out.raw");
        unlink(out.c_str());
        proc_result p = run_kxdd({"if=" + img, "of=" + out});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find(std::string("the QCOW image cannot be read: ") + r.says), std::string::npos)
            << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
}

// An encrypted image, of any version, is refused at the open: without its
// key the library gives bytes that are not the disk's, as if read well.
TEST_F(BdQcow, EncryptedImagesAreRefused) {
    std::string raw = dir.file("src.raw");
    write_file(raw, disk_data(256 * KiB, 29));
    const struct {
        const char* name;
        const char* format;
        const char* opts;
    } rows[] = {
        {"luks.qcow2", "qcow2", "encrypt.format=luks,encrypt.key-secret=k"},
        {"aes.qcow2", "qcow2", "compat=0.10,encrypt.format=aes,encrypt.key-secret=k"},
        {"aes.qcow", "qcow", "encrypt.format=aes,encrypt.key-secret=k"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string img = dir.file(r.name);
        // qemu-img times its LUKS key derivation by the thread's processor
        // time, and now and then fails on a busy machine when that time
        // shows no change ("Unable to get accurate CPU usage"): tried again.
        bool made = false;
        for (int attempt = 0; attempt < 3 && !made; attempt++)
            made = run_ok({"qemu-img", "convert", "-q", "--object", "secret,id=k,data=key", "-f", "raw", "-O",
                           r.format, "-o", r.opts, raw, img});
        ASSERT_TRUE(made);
        bool direct = true;
        dev_ptr dev(open(img, &direct));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_NE(std::string(verr_msg(&err)).find("the QCOW image is encrypted"), std::string::npos) << verr_msg(&err);
    }
    proc_result p = run_kxdd({"if=" + dir.file("aes.qcow"), "of=" + dir.file("out.raw")});
    EXPECT_EQ(p.status, 2) << excerpt(p.err);
    EXPECT_NE(p.err.find("the QCOW image is encrypted: its disk cannot be read without its key"), std::string::npos)
        << excerpt(p.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.raw")) && std::filesystem::file_size(dir.file("out.raw")) > 0);
}

// A file cut inside its last clusters fails the reads of them (the library
// reads past the end of its own buffer for the part of a cluster the file
// lacks, and reports the read as done); a file cut after it was opened fails
// where an L2 table was; a failing read of the file is an unreadable block,
// as in a plain file: never zero bytes reported as read.
TEST_F(BdQcow, FilesCutShortOrFailingAreReadErrors) {
    std::string data = source_disk(6 * MiB, 5);
    std::string raw = dir.file("src.raw");
    std::string img = dir.file("q.qcow2");
    write_file(raw, data);
    ASSERT_TRUE(make(raw, img, "compat=1.1"));
    std::string whole = read_file(img);
    layout l(whole);
    uint64_t last = (data.size() - 1) / l.cluster;
    uint64_t last_at = get64(whole, l.l2_entry(whole, last)) & 0x00fffffffffffe00;
    ASSERT_EQ(last_at + l.cluster, whole.size()) << "the last cluster is not at the file's end";
    struct cut_row {
        const char* what;
        uint64_t file_size;
        uint64_t cluster;  // the first disk cluster the file cuts
    };
    const cut_row cuts[] = {
        {"inside the last cluster", whole.size() - 40000, last},
        {"before the last three clusters", last_at - 2 * l.cluster - 100, last - 3},
    };
    for (const cut_row& c : cuts) {
        SCOPED_TRACE(c.what);
        std::string cut = dir.file("cut.qcow2");
        write_file(cut, whole.substr(0, c.file_size));
        bool direct = false;
        dev_ptr dev(open(cut, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(direct);
        std::string buf(4 * MiB, '\0');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 4 * MiB, static_cast<int64_t>(data.size() - 4 * MiB)), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find("ends before the data of cluster " + std::to_string(c.cluster)),
                  std::string::npos)
            << bd_errmsg(dev.get());
        ASSERT_EQ(bd_pread(dev.get(), buf.data(), MiB, 0), static_cast<int64_t>(MiB)) << bd_errmsg(dev.get());
        EXPECT_TRUE(same_text(buf.substr(0, MiB), data.substr(0, MiB)));
        proc_result p = run_kxdd({"if=" + cut, "of=" + dir.file("out.raw"), "retry_open=1", "retry_delay_seconds=1"});
        EXPECT_EQ(p.status, 3) << excerpt(p.err);
    }
    // Cut after the open, before the L2 table the reads need.
    std::string later = dir.file("later.qcow2");
    write_file(later, whole);
    {
        bool direct = false;
        dev_ptr dev(open(later, &direct));
        ASSERT_TRUE(dev) << verr_msg(&err);
        ASSERT_TRUE(direct);
        ASSERT_EQ(truncate(later.c_str(), static_cast<off_t>(l.l2_table(whole, 0) + 100)), 0);
        char buf[512];
        EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, 0), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_READ_ERROR);
        EXPECT_NE(std::string(bd_errmsg(dev.get())).find("ends before the L2 table"), std::string::npos)
            << bd_errmsg(dev.get());
    }
    // A read error inside cluster 80's data: its block of the copy is
    // filled with zero bytes and named.
    uint64_t at80 = get64(whole, l.l2_entry(whole, 80)) & 0x00fffffffffffe00;
    ASSERT_NE(at80, 0u);
    img_test::expect_read_error_fills_its_block(img, data, at80 + 4096, at80 + 8192, 80 * 65536, dir.file("out2.raw"),
                                                k_direct);
}

// Windows into the disk - a partition, a sector offset - and kxdd's block
// size, skip and count read what GNU dd reads from the source.
TEST_F(BdQcow, WindowsAndBlocksAsGnuDd) {
    IMG_NEED_TOOL("sfdisk");
    IMG_NEED_TOOL("dd");
    std::string raw = dir.file("disk.raw");
    std::string data = source_disk(8 * MiB + 3072, 9);
    write_file(raw, data);
    // Partition 2: 8000 sectors from sector 5000, over clusters left out.
    data = partition_disk(raw);
    std::string img = dir.file("d.qcow2");
    ASSERT_TRUE(make(raw, img, "compat=1.1,cluster_size=4096"));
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
