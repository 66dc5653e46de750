// The "smif" driver: every image kind its libraries read, through the block
// layer and the built kxdd; missing and broken libraries; damaged images.
#include <filesystem>
#include <functional>

#include "bd_test_util.h"
#include "img_test_util.h"
#include "libblock/drivers/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/os/os_fileutil.h"
#include "support/excerpt.h"
#include "support/log_capture.h"

namespace {

using namespace img_test;

constexpr size_t k_size = 3 * 1024 * 1024 + 4096;
constexpr uint32_t k_read = OS_PF_RDONLY | BD_OFLAG_IMAGE;

// Loads the usual libraries again when a test that replaced them ends.
struct usual_libraries {
    usual_libraries() = default;
    ~usual_libraries() { bdrv_smif_reload(nullptr); }
    usual_libraries(const usual_libraries&) = delete;
    usual_libraries& operator=(const usual_libraries&) = delete;
};

bool all_libraries_loaded() {
    for (const char* name : {"x.vmdk", "x.vhd", "x.E01", "x.001", "x.qcow2"})
        if (!smif_module_find(name)) return false;
    return true;
}

class BdSmif : public ::testing::Test {
protected:
    void SetUp() override {
        bd_init2();
        IMG_REQUIRE(bdrv_smif_state() == 1 && all_libraries_loaded(), "one of the image libraries");
        IMG_NEED_TOOL("qemu-img");
        data = disk_data(k_size);
        raw = dir.file("src.raw");
        write_file(raw, data);
    }
    bd_dev* open(const std::string& name, uint32_t oflag = k_read) {
        err = verr_info{};
        return bd_open2s(name.c_str(), oflag, 0, &err);
    }
    ::testing::AssertionResult qemu(const std::string& format, const std::string& options, const std::string& out) {
        std::vector<std::string> argv{"qemu-img", "convert", "-f", "raw", "-O", format};
        if (!options.empty()) {
            argv.push_back("-o");
            argv.push_back(options);
        }
        argv.push_back(raw);
        argv.push_back(out);
        return run_ok(argv);
    }
    std::string make_vhd() {
        std::string img = dir.file("x.vhd");
        EXPECT_TRUE(qemu("vpc", "subformat=dynamic,force_size=on", img));
        return img;
    }
    temp_dir dir;
    std::string data;
    std::string raw;
    verr_info err{};
};

TEST_F(BdSmif, EveryKindReadsAsItsData) {
    IMG_NEED_TOOL("ewfacquire");
    IMG_NEED_TOOL("split");
    struct row {
        const char* what;
        const char* file;  // the name the image is opened by
        const char* bd_type;
        std::function<::testing::AssertionResult(const std::string& out)> make;
    };
    auto ewf = [this](const char* format) {
        return [this, format](const std::string& out) {
            std::string target = out.substr(0, out.rfind('.'));
            return run_ok({"ewfacquire", "-q", "-u", "-t", target, "-f", format, "-c", "fast", "-S", "1048576", raw});
        };
    };
    auto split = [this](const char* first) {
        return [this, first](const std::string& out) {
            std::string prefix = out.substr(0, out.rfind('.') + 1);
            return run_ok({"split", "-b", "1M", std::string("--numeric-suffixes=") + first, "-a", "3", raw, prefix});
        };
    };
    auto qemu_as = [this](const char* format, const char* options) {
        return [this, format, options](const std::string& out) { return qemu(format, options, out); };
    };
    const row rows[] = {
        {"sparse vmdk", "sparse.vmdk", "vmdk", qemu_as("vmdk", "subformat=monolithicSparse")},
        {"stream vmdk", "stream.VMDK", "vmdk", qemu_as("vmdk", "subformat=streamOptimized")},
        // Extent files beside the descriptor, found from the test's own working directory.
        {"split sparse vmdk", "two.vmdk", "vmdk", qemu_as("vmdk", "subformat=twoGbMaxExtentSparse")},
        {"flat vmdk", "flat.vmdk", "vmdk", qemu_as("vmdk", "subformat=monolithicFlat")},
        {"dynamic vhd", "dyn.vhd", "vhdi", qemu_as("vpc", "subformat=dynamic,force_size=on")},
        {"fixed vhd", "fixed.vhd", "vhdi", qemu_as("vpc", "subformat=fixed,force_size=on")},
        {"vhdx", "x.vhdx", "vhdi", qemu_as("vhdx", "")},
        {"qcow2 0.10", "old.qcow2", "qcow", qemu_as("qcow2", "compat=0.10")},
        {"qcow2 1.1", "new.QCOW3", "qcow", qemu_as("qcow2", "compat=1.1")},
        {"EWF set", "ev.E01", "ewf", ewf("encase6")},
        {"SMART set", "sm.s01", "ewf", ewf("smart")},
        {"split raw from .000", "sp.000", "smraw", split("0")},
        {"split raw from .001", "sq.001", "smraw", split("1")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file(r.file);
        ASSERT_TRUE(r.make(img));
        {
            dev_ptr dev(open(img));
            ASSERT_TRUE(dev) << verr_msg(&err);
            EXPECT_EQ(bd_drv_type(dev.get()), BD_DRV_SMIF);
            bd_dev_info info = dev_info(dev.get());
            EXPECT_STREQ(info.bd_type, r.bd_type);
            EXPECT_EQ(info.size, k_size);
            EXPECT_EQ(info.sector_size, 512u);
            EXPECT_TRUE(same_bytes(read_all(dev.get(), 300000), data));
            // Reads stop at the media's end.
            char buf[4096];
            EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, static_cast<int64_t>(k_size) - 10), 10);
            EXPECT_TRUE(same_text(std::string(buf, 10), data.substr(k_size - 10)));
            EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, static_cast<int64_t>(k_size)), 0);
        }
        // An output of each image's own: no earlier row's copy can stand in for it.
        std::string out = img + ".raw";
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(same_bytes(read_file(out), data));
    }
}

TEST_F(BdSmif, PositionFollowsSeeksAndReads) {
    std::string img = make_vhd();
    dev_ptr dev(open(img));
    ASSERT_TRUE(dev) << verr_msg(&err);
    ASSERT_EQ(bd_seek(dev.get(), 777), 0);
    EXPECT_EQ(bd_offset(dev.get()), 777);
    char buf[1000];
    ASSERT_EQ(bd_read(dev.get(), buf, sizeof buf), 1000);
    EXPECT_TRUE(same_text(std::string(buf, sizeof buf), data.substr(777, 1000)));
    EXPECT_EQ(bd_offset(dev.get()), 1777);
    ASSERT_EQ(bd_pread(dev.get(), buf, 100, 5000), 100);
    EXPECT_TRUE(same_text(std::string(buf, 100), data.substr(5000, 100)));
    bd_vol vol{};
    ASSERT_EQ(bd_get_vol(dev.get(), &vol), 0);
    EXPECT_EQ(vol.vol_size, k_size);
    EXPECT_EQ(bd_get_pack_type(dev.get()), 0);
}

TEST_F(BdSmif, WritesAndWritableOpensAreRefused) {
    std::string img = make_vhd();
    std::string before = read_file(img);
    EXPECT_EQ(open(img, OS_PF_RDWR | BD_OFLAG_IMAGE), nullptr);
    EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    EXPECT_STREQ(verr_msg(&err), "Only read-only operations are supported");
    dev_ptr dev(open(img));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(bd_pwrite(dev.get(), "x", 1, 0), -1);
    EXPECT_STREQ(bd_errmsg(dev.get()), "Not supported.");
    for (int32_t code : {BLOCK_SYNC, BLOCK_TRUNCATE, BLOCK_FINISH}) {
        SCOPED_TRACE(code);
        int64_t arg = 0;
        EXPECT_EQ(bd_ioctl(dev.get(), code, &arg, sizeof arg), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
    }
    EXPECT_TRUE(same_text(read_file(img), before));
}

// Files that are what their names say by their first or last bytes, and
// damaged past them: the open fails with the library's own message. (A
// damaged VMDK descriptor is refused before its library reads it: see
// RefusalsNameTheKindAndTheReason.)
TEST_F(BdSmif, DamagedImagesGiveTheLibrarysMessage) {
    std::string qcow = dir.file("cut.qcow2");
    ASSERT_TRUE(qemu("qcow2", "", qcow));
    std::string q = read_file(qcow);
    write_file(qcow, q.substr(0, 300));
    std::string vhd = dir.file("zero.vhd");
    std::string zeros(65536, '\0');
    memcpy(&zeros[65536 - 512], "conectix", 8);
    write_file(vhd, zeros);
    for (const std::string& img : {qcow, vhd}) {
        SCOPED_TRACE(img);
        log_capture cap;
        EXPECT_EQ(open(img), nullptr);
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
        std::string msg = verr_msg(&err);
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(msg.find("_handle_"), std::string::npos) << "the library's function name is cut off: " << msg;
        EXPECT_EQ(msg.find("_file_"), std::string::npos) << msg;
        EXPECT_NE(msg.front(), ' ');
    }
}

// The content decides what an image is, among the kinds its name may be;
// a file that is none of the kinds its name may be is refused at the open,
// before any library reads it. The first segment of a numbered set is split
// raw whatever its bytes begin as: the file's own bytes are read.
TEST_F(BdSmif, TheContentDecidesTheKind) {
    struct row {
        const char* what;
        const char* format;  // qemu-img's, or nothing for the raw disk itself
        const char* options;
        const char* file;
        const char* bd_type;  // or nothing: refused with says
        const char* says;
    };
    const row rows[] = {
        {"qcow2 named .001", "qcow2", "", "q.001", "smraw", nullptr},
        {"vhdx named .000", "vhdx", "", "x.000", "smraw", nullptr},
        {"dynamic vhd named .vhdx", "vpc", "subformat=dynamic,force_size=on", "d.vhdx", "vhdi", nullptr},
        {"raw disk named .001", nullptr, nullptr, "r.001", "smraw", nullptr},
        {"qcow2 named .vhd", "qcow2", "", "q.vhd", nullptr, "its content is not a VHD or VHDX image"},
        {"raw disk named .vhdx", nullptr, nullptr, "r.vhdx", nullptr, "its content is not a VHD or VHDX image"},
        {"vhdx named .qcow2", "vhdx", "", "x.qcow2", nullptr, "its content is not a QCOW image"},
        {"qcow2 named .vmdk", "qcow2", "", "q.vmdk", nullptr, "its content is not a VMDK image"},
        {"vmdk named .E01", "vmdk", "", "v.E01", nullptr, "its content is not an EWF image"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = dir.file(r.file);
        if (r.format)
            ASSERT_TRUE(qemu(r.format, r.options, img));
        else
            write_file(img, data);
        std::string out = img + ".raw";
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        dev_ptr dev(open(img));
        if (r.bd_type) {
            // A split raw set reads the segment's bytes, an image its disk.
            const std::string want = std::string(r.bd_type) == "smraw" ? read_file(img) : data;
            ASSERT_TRUE(dev) << verr_msg(&err);
            EXPECT_STREQ(dev_info(dev.get()).bd_type, r.bd_type);
            EXPECT_TRUE(same_bytes(read_all(dev.get(), 1 << 20), want));
            ASSERT_EQ(p.status, 0) << excerpt(p.err);
            EXPECT_TRUE(same_bytes(read_file(out), want));
            continue;
        }
        std::string says = std::string("the image cannot be read: ") + r.says;
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), says);
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find("open [" + img + "] error: " + says), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
}

// A read that fails while the open recognises the image refuses it with
// the read's error: a VHDX file is not taken for another kind - nor, as the
// first segment of a numbered set, for a split raw set read as its bytes.
// Only that first read fails; the library would read the file well.
TEST_F(BdSmif, AReadThatFailsWhileRecognisingRefusesTheImage) {
    std::string vhdx = dir.file("x.vhdx");
    ASSERT_TRUE(qemu("vhdx", "", vhdx));
    std::string first = dir.file("x.001");
    write_file(first, read_file(vhdx));
    for (const std::string& img : {vhdx, first}) {
        SCOPED_TRACE(img);
        fi_options o;
        o.path = img;
        o.err = "EIO";
        o.ranges = {{0, 512}};
        o.fail_count = 1;
        fi_env_guard env(o);
        std::string out = img + ".raw";
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find("open [" + img + "] error: Input/output error"), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
}

// Images of an empty disk, which the libraries refuse to open, read as no
// bytes, as qemu-img reads them.
TEST_F(BdSmif, EmptyDisksReadAsNoBytes) {
    struct row {
        const char* format;
        const char* options;
        const char* file;
        const char* bd_type;
    };
    const row rows[] = {
        {"qcow2", "compat=0.10", "e10.qcow2", "qcow"},
        {"qcow2", "compat=1.1", "e11.qcow2", "qcow"},
        {"vhdx", "subformat=dynamic", "ed.vhdx", "vhdi"},
        {"vhdx", "subformat=fixed", "ef.vhdx", "vhdi"},
        {"vpc", "subformat=dynamic", "ed.vhd", "vhdi"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " " + r.options);
        std::string img = dir.file(r.file);
        ASSERT_TRUE(run_ok({"qemu-img", "create", "-q", "-f", r.format, "-o", r.options, img, "0"}));
        std::string want = img + ".qemu.raw";
        ASSERT_TRUE(run_ok({"qemu-img", "convert", "-q", "-O", "raw", img, want}));
        ASSERT_TRUE(same_text(read_file(want), ""));
        {
            dev_ptr dev(open(img));
            ASSERT_TRUE(dev) << verr_msg(&err);
            EXPECT_EQ(bd_size(dev.get()), 0);
            EXPECT_STREQ(dev_info(dev.get()).bd_type, r.bd_type);
            char buf[512];
            EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, 0), 0);
        }
        std::string out = img + ".raw";
        proc_result p = run_kxdd({"if=" + img, "of=" + out});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_NE(p.err.find("0 bytes (0) copied"), std::string::npos) << excerpt(p.err);
        ASSERT_TRUE(std::filesystem::exists(out));
        EXPECT_EQ(std::filesystem::file_size(out), 0u);
    }
}

// The EWF library hands out the data of a chunk whose checksum fails as if
// it had been read: the driver makes such ranges media errors, so no damaged
// byte reaches the copy as good data.
TEST_F(BdSmif, DamagedEwfChunkIsAMediaError) {
    IMG_NEED_TOOL("ewfacquire");
    std::string target = dir.file("ev");
    ASSERT_TRUE(run_ok({"ewfacquire", "-q", "-u", "-t", target, "-f", "encase6", "-c", "fast", "-S", "1048576", raw}));
    std::string e01 = read_file(target + ".E01");
    ASSERT_GT(e01.size(), 300100u);
    memset(&e01[300000], 0xff, 100);
    write_file(target + ".E01", e01);
    dev_ptr dev(open(target + ".E01"));
    ASSERT_TRUE(dev) << verr_msg(&err);
    size_t good = 0;
    size_t damaged = 0;
    std::string buf(65536, '\0');
    for (size_t off = 0; off < k_size; off += buf.size()) {
        SCOPED_TRACE(off);
        int64_t want = static_cast<int64_t>(std::min(buf.size(), k_size - off));
        int64_t n = bd_pread(dev.get(), buf.data(), want, static_cast<int64_t>(off));
        if (n < 0) {
            EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_CRC) << bd_errmsg(dev.get());
            ++damaged;
            continue;
        }
        ASSERT_EQ(n, want);
        EXPECT_TRUE(same_text(buf.substr(0, static_cast<size_t>(n)), data.substr(off, static_cast<size_t>(n))));
        ++good;
    }
    EXPECT_GE(damaged, 1u);
    EXPECT_GT(good, 40u);
    // A second read of the damaged range is refused again.
    std::string all(k_size, '\0');
    EXPECT_EQ(bd_pread(dev.get(), all.data(), static_cast<int64_t>(k_size), 0), -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_CRC);
}

// The section descriptors of an EWF segment file of the first version, from
// the one after its 13-byte file header to its "next" or "done" section:
// their offsets in the file.
std::vector<size_t> ewf_descriptors(const std::string& file) {
    std::vector<size_t> out;
    for (size_t off = 13; off + 76 <= file.size();) {
        out.push_back(off);
        std::string type = file.substr(off, 16).c_str();
        uint64_t next = 0;
        memcpy(&next, &file[off + 16], 8);
        if (type == "next" || type == "done" || next <= off) break;
        off = static_cast<size_t>(next);
    }
    return out;
}

// A byte changed in a section descriptor of an EWF image - its type, its
// next section's offset, its size - in the first segment or a later one:
// the image is refused as damaged (exit status 2), or read as the whole
// disk; never read as a shorter disk with exit status 0.
TEST_F(BdSmif, DamagedEwfSectionsAreRefusedNeverReadShort) {
    IMG_NEED_TOOL("ewfacquire");
    struct set {
        const char* target;
        std::vector<std::string> args;  // ewfacquire's beyond the target
        const char* damaged;            // the segment file changed
    };
    const set sets[] = {
        {"one", {"-f", "encase6", "-c", "fast"}, ".E01"},
        {"four", {"-f", "encase6", "-c", "fast", "-S", "1048576"}, ".E02"},
        {"smart", {"-f", "smart", "-c", "none"}, ".s01"},
    };
    struct field {
        const char* what;
        size_t at;  // in the descriptor
        uint8_t mask;
    };
    const field fields[] = {
        {"type", 0, 0x20}, {"next offset", 16, 0x01}, {"next offset", 18, 0x10}, {"size", 24, 0x01}, {"size", 26, 0x10},
    };
    for (const set& st : sets) {
        std::string target = dir.file(st.target);
        std::vector<std::string> argv{"ewfacquire", "-q", "-u", "-t", target};
        argv.insert(argv.end(), st.args.begin(), st.args.end());
        argv.push_back(raw);
        ASSERT_TRUE(run_ok(argv));
        const std::string first = target + (std::string(st.damaged) == ".s01" ? ".s01" : ".E01");
        const std::string damaged = target + st.damaged;
        const std::string pristine = read_file(damaged);
        const std::vector<size_t> descriptors = ewf_descriptors(pristine);
        ASSERT_GE(descriptors.size(), 3u);
        size_t refused = 0;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const size_t d = descriptors[i];
            for (const field& f : fields) {
                SCOPED_TRACE(damaged + ": the " + f.what + " of the descriptor at byte " + std::to_string(d));
                std::string file = pristine;
                file[d + f.at] = static_cast<char>(file[d + f.at] ^ f.mask);
                write_file(damaged, file);
                dev_ptr dev(open(first));
                if (dev) {
                    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(k_size));
                    EXPECT_TRUE(same_bytes(read_all(dev.get(), 1 << 20), data));
                } else {
                    ++refused;
                    EXPECT_EQ(std::string(verr_msg(&err)).rfind("the EWF image cannot be read: ", 0), 0u)
                        << verr_msg(&err);
                }
                // The copy a user makes, for the descriptor after the file header.
                if (i != 0) continue;
                std::string out = dir.file("out.raw");
                std::filesystem::remove(out);
                proc_result p = run_kxdd({"if=" + first, "of=" + out, "bs=1M"});
                if (p.status == 0) {
                    EXPECT_TRUE(same_bytes(read_file(out), data));
                    continue;
                }
                EXPECT_EQ(p.status, 2) << excerpt(p.err);
                EXPECT_NE(p.err.find("the EWF image cannot be read: "), std::string::npos) << excerpt(p.err);
            }
        }
        // Every change breaks its descriptor's checksum.
        EXPECT_EQ(refused, descriptors.size() * std::size(fields)) << damaged;
        write_file(damaged, pristine);
    }
}

// Images a library would refuse with a text of its own, or without a reason
// a user can act on, are refused at the open with their kind and a reason
// of kxdd's (exit status 2).
TEST_F(BdSmif, RefusalsNameTheKindAndTheReason) {
    IMG_NEED_TOOL("ewfacquire");
    std::string vhd = read_file(make_vhd());
    std::string target = dir.file("ev");
    ASSERT_TRUE(run_ok({"ewfacquire", "-q", "-u", "-t", target, "-f", "encase6", "-c", "fast", raw}));
    std::string e01 = read_file(target + ".E01");
    struct row {
        const char* file;
        std::string bytes;
        std::string says;
    };
    const row rows[] = {
        {"tail.vhd", vhd + std::string(4096, 't'),
         "the VHD image cannot be read: its footer is at byte " + std::to_string(vhd.size() - 512) +
             ", followed by 4096 bytes that are no part of the image"},
        {"odd.vhd", vhd + "abc",
         "the VHD image cannot be read: its footer is at byte " + std::to_string(vhd.size() - 512) +
             ", followed by 3 bytes that are no part of the image"},
        {"cut.vhd", vhd.substr(0, vhd.size() - 1000),
         "the VHD image cannot be read: its last 512 bytes are not its footer (the file is cut short or damaged)"},
        {"named.Ex01", e01,
         "the EWF image cannot be read: it is a file of the format's first version, named as one of the second "
         "(\".Ex01\"): its set is read under the names .E01, .s01 or .L01"},
        {"empty.vmdk", "", "the VMDK image cannot be read: it is empty"},
        {"empty.E01", "", "the EWF image cannot be read: it is empty"},
        {"empty.vhd", "", "the image cannot be read: it is empty"},
        {"bare.vmdk", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\ncreateType=\"monolithicFlat\"\n",
         "the VMDK image cannot be read: its descriptor lists no extent"},
        {"text.vmdk", "# Disk DescriptorFile\n" + std::string(4096, 'v'),
         "the VMDK image cannot be read: its descriptor lists no extent"},
        {"garbled.vmdk", "# Disk DescriptorFile\nRW abc SPARSE \"x.vmdk\"\n",
         "the VMDK image cannot be read: its descriptor cannot be read"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        std::string img = dir.file(r.file);
        write_file(img, r.bytes);
        EXPECT_EQ(open(img), nullptr);
        EXPECT_EQ(std::string(verr_msg(&err)), r.says);
        std::string out = img + ".raw";
        proc_result p = run_kxdd({"if=" + img, "of=" + out});
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find(r.says), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
}

// A split raw set whose numbering has a gap is refused at the open, naming
// the first missing segment: the library ends the disk before the gap, as
// if read well. A set whose last segments are missing cannot be told from a
// shorter one and reads as the segments there are.
TEST_F(BdSmif, SplitRawSetWithAGapIsRefused) {
    IMG_NEED_TOOL("split");
    struct row {
        const char* first;                 // the number of the first segment
        std::vector<const char*> removed;  // the segments taken away
        const char* missing;               // the segment named, or nothing when the set is read
    };
    const row rows[] = {
        {"0", {"001"}, "001"},
        {"0", {"002"}, "002"},
        {"0", {"001", "002"}, "001"},
        {"1", {"003"}, "003"},
        {"0", {"004"}, nullptr},
    };
    for (const row& r : rows) {
        std::string removed;
        for (const char* n : r.removed) removed += std::string(n) + " ";
        SCOPED_TRACE(std::string("from ") + r.first + " without " + removed);
        temp_dir d;
        std::string prefix = d.file("sp.");
        ASSERT_TRUE(run_ok({"split", "-b", "786432", std::string("--numeric-suffixes=") + r.first, "-a", "3", raw,
                            prefix}));
        for (const char* n : r.removed) ASSERT_EQ(unlink((prefix + n).c_str()), 0);
        std::string img = prefix + (r.first[0] == '0' ? "000" : "001");
        std::string out = d.file("out.raw");
        proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=1M"});
        if (!r.missing) {
            ASSERT_EQ(p.status, 0) << excerpt(p.err);
            EXPECT_TRUE(same_bytes(read_file(out), data.substr(0, 4 * 786432)));
            continue;
        }
        std::string says = "the split raw image cannot be read: its segment \"" + prefix + r.missing + "\" is missing";
        EXPECT_EQ(open(img), nullptr);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verr_msg(&err)), says);
        EXPECT_EQ(p.status, 2) << excerpt(p.err);
        EXPECT_NE(p.err.find("open [" + img + "] error: " + says), std::string::npos) << excerpt(p.err);
        EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
    }
}

TEST_F(BdSmif, MissingLibraryRemovesOnlyItsKinds) {
    IMG_NEED_TOOL("ewfacquire");
    std::string e01 = dir.file("ev.E01");
    ASSERT_TRUE(run_ok({"ewfacquire", "-q", "-u", "-t", dir.file("ev"), "-f", "encase6", "-c", "fast", raw}));
    std::string vmdk = dir.file("x.vmdk");
    ASSERT_TRUE(qemu("vmdk", "", vmdk));
    usual_libraries restore;
    const char* files[SMIF_MODULES] = {nullptr, nullptr, "libewf-not-installed.so", nullptr, nullptr};
    EXPECT_EQ(bdrv_smif_reload(files), 0);
    EXPECT_EQ(bdrv_smif_state(), 1);
    // The name still belongs to the driver; its open finds no library.
    EXPECT_STREQ(bd_url_drv_name(e01.c_str()), "smif");
    EXPECT_EQ(open(e01), nullptr);
    EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    EXPECT_STREQ(verr_msg(&err), "libyal drv init failed\n");
    dev_ptr dev(open(vmdk));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_TRUE(same_bytes(read_all(dev.get(), 1 << 20), data));
}

TEST_F(BdSmif, LibraryWithoutItsVersionFailsTheWholeDriver) {
    std::string vhd = make_vhd();
    usual_libraries restore;
    log_capture cap;
    const char* files[SMIF_MODULES] = {KXDD_AFF4_STUB, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(bdrv_smif_reload(files), -1);
    EXPECT_EQ(bdrv_smif_state(), 2);
    EXPECT_TRUE(cap.contains("libvmdk error: Is not a valid module")) << cap.all();
    EXPECT_EQ(smif_module_find("x.vhd"), nullptr) << "the libraries after it are not loaded";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(open(vhd), nullptr);
        EXPECT_STREQ(verr_msg(&err), "libyal init failed\n");
    }
}

TEST_F(BdSmif, LibraryLackingAFunctionTheDriverCallsIsLeftOut) {
    std::string vhd = make_vhd();
    std::string vmdk = dir.file("x.vmdk");
    ASSERT_TRUE(qemu("vmdk", "", vmdk));
    usual_libraries restore;
    log_capture cap;
    const char* files[SMIF_MODULES] = {KXDD_YAL_PARTIAL, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(bdrv_smif_reload(files), 0);
    EXPECT_EQ(bdrv_smif_state(), 1);
    EXPECT_TRUE(cap.contains("libvmdk error: no function libvmdk_handle_initialize")) << cap.all();
    EXPECT_EQ(open(vmdk), nullptr);
    EXPECT_STREQ(verr_msg(&err), "libyal drv init failed\n");
    dev_ptr dev(open(vhd));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_TRUE(same_bytes(read_all(dev.get(), 1 << 20), data));
}

TEST(SmifModules, LastLoadedModuleIsAskedFirst) {
    bd_init2();
    usual_libraries restore;
    smif_module a{};
    a.id = 90;
    a.name = "a";
    a.patterns = "*.img;*.a";
    smif_module b{};
    b.id = 91;
    b.name = "b";
    b.patterns = "*.IMG";
    smif_module_clear();
    smif_module_add(&a);
    smif_module_add(&b);
    EXPECT_EQ(smif_module_find("/d.x/disk.img"), &b);
    EXPECT_EQ(smif_module_find("/d.x/disk.A"), &a);
    EXPECT_EQ(smif_module_find("/d.img/disk"), nullptr);
    char exts[256];
    EXPECT_STREQ(smif_module_exts(exts, sizeof exts), ";*.IMG;*.img;*.a");
    // A full table takes no more.
    for (size_t i = 2; i < SMIF_MAX_SLOTS; ++i) smif_module_add(&a);
    smif_module c{};
    c.id = 92;
    c.name = "c";
    c.patterns = "*.c";
    smif_module_add(&c);
    EXPECT_EQ(smif_module_find("x.c"), nullptr);
}

}  // namespace
