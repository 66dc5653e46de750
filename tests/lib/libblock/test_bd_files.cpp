// The local files of a device: what each driver states at the open
// (bd_files_of) and what an output of each kind would write (bd_output_files),
// compared as what the files are; and the check that an image's file holds
// its bytes in place (bd_image_file_check).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_aff4.h"

namespace {

using namespace img_test;

constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;
constexpr uint32_t k_write = OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC | BD_OFLAG_IMAGE;

using file_id = std::pair<uint64_t, uint64_t>;

// What the named files are (stat); a missing one fails the test.
std::set<file_id> ids_of(const std::vector<std::string>& paths) {
    std::set<file_id> ids;
    for (const std::string& p : paths) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        ids.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
    return ids;
}

std::set<file_id> files_of(const bd_dev* dev) {
    std::set<file_id> ids;
    bd_files_of(dev, [](void* arg, const bd_file* f) {
        static_cast<std::set<file_id>*>(arg)->insert({f->dev, f->ino});
        return 0;
    }, &ids);
    return ids;
}

// What an output of the name would write: the names, each marked with
// whether it is there.
std::vector<std::pair<std::string, bool>> output_files(const std::string& name, uint32_t oflag = k_write) {
    std::vector<std::pair<std::string, bool>> out;
    bd_output_files(name.c_str(), oflag, [](void* arg, const bd_file* f) {
        static_cast<std::vector<std::pair<std::string, bool>>*>(arg)->emplace_back(f->path, f->exists != 0);
        return 0;
    }, &out);
    return out;
}

class BdFiles : public BdFixture {
protected:
    void SetUp() override {
        BdFixture::SetUp();
        raw = dir.file("disk.raw");
        write_file(raw, disk_data(2621440 + 4096, 31));
    }
    // Opens name for reading as an image and compares the files it states
    // with the named ones.
    void expect_files(const std::string& name, const std::vector<std::string>& want) {
        SCOPED_TRACE(name);
        dev_ptr dev(open(name, k_read));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(files_of(dev.get()), ids_of(want));
    }
    void qemu(const char* format, const std::vector<std::string>& options, const std::string& out) {
        std::vector<std::string> argv{"qemu-img", "convert", "-f", "raw", "-O", format};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {raw, out});
        ASSERT_TRUE(run_ok(argv));
    }
    std::string raw;
};

// The file driver: its one file (standard input's too); the pseudo-files
// have none. Its output writes the file its name opens.
TEST_F(BdFiles, TheFileDriverStatesItsOneFile) {
    expect_files(img, {img});
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(img.c_str(), link.c_str()), 0);
    {
        dev_ptr dev(open(link, OS_PF_RDONLY));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(files_of(dev.get()), ids_of({img})) << "the link is the file it names";
    }
    {
        dev_ptr dev(open("/dev/zero", OS_PF_RDONLY));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(files_of(dev.get()).empty());
    }
    using out = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(output_files(img, OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC), (out{{img, true}}));
    EXPECT_EQ(output_files(dir.file("new.img"), OS_PF_RDWR | OS_PF_CREATE), (out{{dir.file("new.img"), false}}));
    // Remote files and URLs: nothing local.
    EXPECT_TRUE(output_files("kxp://user:pw@127.0.0.1:1/x.img").empty());
    EXPECT_TRUE(output_files("http://127.0.0.1:1/x.img").empty());
}

// A ".kxz" image states its file and, once there is one, its side file; its
// output writes both.
TEST_F(BdFiles, AKxzImageStatesItsSideFile) {
    const std::string kxz = dir.file("x.kxz"), side = kxz + "_off";
    using out = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(output_files(kxz), (out{{kxz, false}, {side, false}}));
    {
        dev_ptr dev(open(kxz, k_write));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(files_of(dev.get()), ids_of({kxz}));
        bd_pack_param pp{};
        ASSERT_EQ(bd_get_pack_param(dev.get(), &pp), 0) << bd_errmsg(dev.get());
        pp.block_len = 65536;
        pp.sector_size = 512;
        ASSERT_EQ(bd_set_pack_param(dev.get(), &pp), 0) << bd_errmsg(dev.get());
        const std::string block(65536, 'k');
        ASSERT_EQ(bd_write(dev.get(), block.data(), static_cast<int64_t>(block.size())), 65536) << bd_errmsg(dev.get());
        // Closed unfinished: the side file stays.
    }
    ASSERT_EQ(access(side.c_str(), F_OK), 0) << "no side file";
    expect_files(kxz, {kxz, side});
    EXPECT_EQ(output_files(kxz), (out{{kxz, true}, {side, true}}));
}

// The image libraries' kinds state every file of the set: the segments of a
// split raw or EWF set, the extents a VMDK descriptor names.
TEST_F(BdFiles, TheImageLibrariesStateEveryFileOfTheSet) {
    IMG_NEED_TOOL("split");
    IMG_NEED_TOOL("ewfacquire");
    IMG_NEED_TOOL("qemu-img");
    ASSERT_TRUE(run_ok({"split", "-b", "1M", "--numeric-suffixes=1", "-a", "3", raw, dir.file("disk.")}));
    expect_files(dir.file("disk.001"), {dir.file("disk.001"), dir.file("disk.002"), dir.file("disk.003")});

    ASSERT_TRUE(run_ok({"ewfacquire", "-q", "-u", "-t", dir.file("ev"), "-f", "encase6", "-c", "none", "-S", "1048576", raw}));
    std::vector<std::string> segments;
    for (const char* s : {"ev.E01", "ev.E02", "ev.E03", "ev.E04"})
        if (access(dir.file(s).c_str(), F_OK) == 0) segments.push_back(dir.file(s));
    ASSERT_GE(segments.size(), 3u);
    expect_files(dir.file("ev.E01"), segments);

    qemu("vmdk", {"-o", "subformat=monolithicFlat"}, dir.file("flat.vmdk"));
    expect_files(dir.file("flat.vmdk"), {dir.file("flat.vmdk"), dir.file("flat-flat.vmdk")});
    qemu("vmdk", {"-o", "subformat=twoGbMaxExtentSparse"}, dir.file("split.vmdk"));
    expect_files(dir.file("split.vmdk"), {dir.file("split.vmdk"), dir.file("split-s001.vmdk")});
    qemu("vmdk", {}, dir.file("mono.vmdk"));
    expect_files(dir.file("mono.vmdk"), {dir.file("mono.vmdk")});
    qemu("qcow2", {}, dir.file("disk.qcow2"));
    expect_files(dir.file("disk.qcow2"), {dir.file("disk.qcow2")});
    qemu("vdi", {}, dir.file("disk.vdi"));
    expect_files(dir.file("disk.vdi"), {dir.file("disk.vdi")});

    // An output of a kind that is only read names its file (its open for
    // writing is refused), whatever the set holds.
    using out = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(output_files(dir.file("disk.001")), (out{{dir.file("disk.001"), true}}));
    EXPECT_EQ(output_files(dir.file("disk.vdi")), (out{{dir.file("disk.vdi"), true}}));
    // A ".vmdk" output goes to the VMDK writer: its one file.
    EXPECT_EQ(output_files(dir.file("new.vmdk")), (out{{dir.file("new.vmdk"), false}}));
    dev_ptr vmdk(open(dir.file("new.vmdk?fsize=1048576"), k_write));
    ASSERT_TRUE(vmdk) << verr_msg(&err);
    EXPECT_EQ(files_of(vmdk.get()), ids_of({dir.file("new.vmdk")}));
}

// A striped AFF4 image states the containers the library found beside the
// one opened; with a library that cannot name them, only that one.
TEST_F(BdFiles, AStripedAff4ImageStatesItsContainers) {
    IMG_REQUIRE(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    ASSERT_TRUE(run_ok({"/usr/bin/python3", KXDD_AFF4_WRITER, dir.file("aff4")}));
    const std::string one = dir.file("aff4/striped/striped_1.aff4"), two = dir.file("aff4/striped/striped_2.aff4");
    bdrv_aff4_set_library(KXDD_AFF4_LIB);
    expect_files(one, {one, two});
    expect_files(two, {one, two});
    bdrv_aff4_set_library(nullptr);
}

// A cache image states its base's files and its cache file (and a project
// its own file); its output writes the cache file and, for a "wcache" name,
// the project beside it, never its base.
TEST_F(BdFiles, ACacheImageStatesItsBaseAndItsCache) {
    const std::string cache = dir.file("c.cache"), proj = dir.file("c.kxi");
    const std::string wcache = img + "?wcache=" + cache;
    using out = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(output_files(wcache), (out{{cache, false}, {proj, false}}));
    {
        dev_ptr dev(open(wcache, OS_PF_RDWR | BD_OFLAG_IMAGE));
        ASSERT_TRUE(dev) << verr_msg(&err);
        const std::string block(4096, 'c');
        ASSERT_EQ(bd_pwrite(dev.get(), block.data(), 4096, 0), 4096) << bd_errmsg(dev.get());
        EXPECT_EQ(files_of(dev.get()), ids_of({img, cache}));
    }
    expect_files(wcache, {img, cache});
    expect_files(proj, {proj, img, cache});
    EXPECT_EQ(output_files(wcache), (out{{cache, true}, {proj, true}}));
    EXPECT_EQ(output_files(proj), (out{{cache, true}}));
    EXPECT_TRUE(output_files(img + "?wcache=memory").empty());
}

// Only a regular file or a disk holds an image; the check asks the name and
// opens nothing (a FIFO without a writer would hold its open for ever).
TEST_F(BdFiles, AnImageFileIsARegularFileOrADisk) {
    const std::string fifo = dir.file("f.kxz");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = dir.file("s.kxz");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct row {
        std::string path;
        bool own;
        bool writing;
        const char* said;  // nullptr: taken
    };
    const row rows[] = {
        {img, true, false, nullptr},
        {dir.file("missing.kxz"), true, true, nullptr},
        {fifo, true, false, "it is a FIFO: an image is read from a regular file or a disk"},
        {fifo, true, true, "it is a FIFO: an image is written to a regular file or a disk"},
        {fifo, false, false, "is a FIFO: an image is read from a regular file or a disk"},
        {sock, true, false, "it is a socket: an image is read from a regular file or a disk"},
        {"/dev/null", true, false, "it is a character device: an image is read from a regular file or a disk"},
        {dir.path, true, false, "it is a directory: an image is read from a regular file or a disk"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path + (r.own ? " (own)" : " (other)") + (r.writing ? " writing" : " reading"));
        verr_info e{};
        const int rc = bd_image_file_check(r.path.c_str(), r.own, r.writing, &e);
        if (!r.said) {
            EXPECT_EQ(rc, 0) << verr_msg(&e);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(e.code, VERR_SEEK_ON_DEVICE);
        const std::string msg = verr_msg(&e);
        if (r.own)
            EXPECT_EQ(msg, r.said);
        else
            EXPECT_EQ(msg, "its file [" + r.path + "] " + r.said);
    }
    close(fd);
}

}  // namespace
