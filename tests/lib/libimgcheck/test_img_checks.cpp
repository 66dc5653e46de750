// The checks of the table made before an image's library opens it and
// after, on images made by qemu-img: an image of an empty disk is read as 0
// bytes without the library (which refuses to open one); a library that
// reports another size than the image's refuses it.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "libimgcheck/img_format.h"
#include "support/ci.h"
#include "support/proc.h"

namespace {

bool have_program(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        if (end > at && access((dirs.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

::testing::AssertionResult qemu_create(const std::string& path, const char* format, const char* options,
                                       const char* size) {
    proc_result r = run_proc({"qemu-img", "create", "-q", "-f", format, "-o", options, path, size});
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "qemu-img create: " << r.err;
}

// An image file opened and recognised for a test.
struct opened {
    img_file* f = nullptr;
    const img_format* format = nullptr;
    explicit opened(const std::string& path) {
        verr_info err{};
        f = img_file_open(path.c_str(), &err);
        EXPECT_TRUE(f) << verr_msg(&err);
        if (f) format = img_recognise(f, path.c_str(), &err);
        EXPECT_TRUE(format) << verr_msg(&err);
    }
    ~opened() { img_file_close(f); }
    opened(const opened&) = delete;
    opened& operator=(const opened&) = delete;
};

struct kind {
    const char* what;
    const char* format;  // qemu-img's
    const char* options;
    const char* name;
    bool empty_taken;  // an empty disk is read without the library (a VMDK image's is left to the
                       // library, which refuses it, as qemu-img does)
};

const kind k_kinds[] = {
    {"qcow2 0.10", "qcow2", "compat=0.10", "e.qcow2", true},
    {"qcow2 1.1", "qcow2", "compat=1.1", "e.qcow2", true},
    {"dynamic vhdx", "vhdx", "subformat=dynamic", "e.vhdx", true},
    {"fixed vhdx", "vhdx", "subformat=fixed", "e.vhdx", true},
    {"dynamic vpc", "vpc", "subformat=dynamic,force_size=on", "e.vhd", true},
    {"fixed vpc", "vpc", "subformat=fixed,force_size=on", "e.vhd", true},
    {"monolithic sparse vmdk", "vmdk", "subformat=monolithicSparse", "e.vmdk", false},
    {"stream-optimised vmdk", "vmdk", "subformat=streamOptimized", "e.vmdk", false},
};

// An image of an empty disk is one before the library opens it; the same
// kind of image of 1 MiB is left to the library.
TEST(ImgChecks, EmptyDisksAreReadWithoutTheLibrary) {
    TEST_REQUIRE(have_program("qemu-img"), "the program qemu-img is missing");
    for (const kind& k : k_kinds) {
        for (const char* size : {"0", "1M"}) {
            SCOPED_TRACE(std::string(k.what) + " of " + size);
            temp_dir dir;
            std::string path = dir.file(k.name);
            ASSERT_TRUE(qemu_create(path, k.format, k.options, size));
            opened img(path);
            ASSERT_TRUE(img.format);
            verr_info err{};
            img_before want = size[0] == '0' && k.empty_taken ? img_before::empty : img_before::open;
            img_before got = img.format->before ? img.format->before(img.f, &err) : img_before::open;
            EXPECT_EQ(got, want) << verr_msg(&err);
        }
    }
}

// The readers and checks that run after the library opened an image take
// the disk's size from the image itself: a library that reports another
// one refuses the image; the image's own size is taken.
TEST(ImgChecks, ALibraryThatReportsAnotherSizeRefusesTheImage) {
    TEST_REQUIRE(have_program("qemu-img"), "the program qemu-img is missing");
    const std::string other = "its size is not the library's";
    const std::string says[] = {other, other, other, other, other, other,
                                "its extents give 2048 sectors where the library reads 2049",
                                "its extents give 2048 sectors where the library reads 2049"};
    for (size_t i = 0; i < std::size(k_kinds); ++i) {
        const kind& k = k_kinds[i];
        SCOPED_TRACE(k.what);
        temp_dir dir;
        std::string path = dir.file(k.name);
        ASSERT_TRUE(qemu_create(path, k.format, k.options, "1M"));
        opened img(path);
        ASSERT_TRUE(img.format);
        ASSERT_TRUE(img.format->after);
        for (uint64_t size : {uint64_t{1} << 20, (uint64_t{1} << 20) + 512}) {
            verr_info err{};
            void* reader = nullptr;
            int rc = img.format->after(img.f, {size, 512}, &reader, &err);
            if (reader) img.format->close(reader);
            if (size == uint64_t{1} << 20) {
                EXPECT_EQ(rc, 0) << verr_msg(&err);
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
            EXPECT_EQ(std::string(verr_msg(&err)), "the " + std::string(img.format->name) + " image cannot be read: " + says[i]);
        }
    }
}

}  // namespace
