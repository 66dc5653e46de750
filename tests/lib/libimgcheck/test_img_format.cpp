// The table of image formats: a file is recognised by its content, among
// the formats its name may hold; a read that fails while recognising refuses
// the image with its error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/libimgcheck/vhd_fixture.h"
#include "libimgcheck/img_format.h"
#include "support/proc.h"

namespace {

// What the file holds at its start and at its end, around zero bytes.
std::string image(const std::string& head, size_t size = 4096, const std::string& tail = {}) {
    std::string f(size, '\0');
    f.replace(0, head.size(), head);
    if (!tail.empty()) f.replace(size - 512, tail.size(), tail);
    return f;
}

const std::string k_qcow = std::string("QFI\xfb\0\0\0\3", 8);
const std::string k_vhdx = "vhdxfile";
const std::string k_footer = "conectix";

// The format's name, or the refusal's message.
std::string recognised(const std::string& path) {
    verr_info err{};
    img_file* f = img_file_open(path.c_str(), &err);
    if (!f) return std::string("open: ") + verr_msg(&err);
    img_file_guard guard(f);
    const img_format* format = img_recognise(f, path.c_str(), &err);
    if (format) {
        EXPECT_EQ(err.code, 0);
        return format->name;
    }
    EXPECT_NE(err.code, 0);
    return verr_msg(&err);
}

TEST(ImgFormat, TheContentDecidesAmongTheFormatsTheNameMayHold) {
    const std::string not_vhd = "the image cannot be read: its content is not a VHD or VHDX image";
    struct row {
        const char* what;
        std::string content;
        const char* name;
        std::string want;  // the format's name, or the refusal
    };
    const row rows[] = {
        {"dynamic VHD named .vhdx", vhd_fixture::make_hand_vhd(vhd_fixture::partial_bitmaps()).file, "d.vhdx", "VHD"},
        {"fixed VHD named .VHDX", image("", 4096, k_footer), "d.VHDX", "VHD"},
        {"dynamic VHD whose trailing footer lost its mark", image(k_footer), "d.vhd", "VHD"},
        {"VHDX named .vhd", image(k_vhdx), "d.vhd", "VHDX"},
        // The library reads a file that begins as a VHDX file as one.
        {"fixed VHD whose disk begins as a VHDX file", image(k_vhdx, 4096, k_footer), "d.vhd", "VHDX"},
        {"QCOW named .vhd", image(k_qcow), "d.vhd", not_vhd},
        {"zero bytes named .vhdx", image(""), "d.vhdx", not_vhd},
        {"a file shorter than a footer named .vhd", "conecti", "d.vhd", not_vhd},
        {"QCOW named .qcow3", image(k_qcow), "d.qcow3", "QCOW"},
        {"fixed VHD named .qcow2", image("", 4096, k_footer), "d.qcow2",
         "the image cannot be read: its content is not a QCOW image"},
        {"sparse VMDK", image("KDMV\1\0\0\0"), "d.vmdk", "VMDK"},
        {"VMFS sparse VMDK", image("COWD\1\0\0\0"), "d.vmdk", "VMDK"},
        {"descriptor", "# Disk DescriptorFile\nversion=1\n", "d.vmdk", "VMDK"},
        {"descriptor in other case, with blanks", "# disk descriptorFILE \r\n", "d.vmdk", "VMDK"},
        {"descriptor of its first line alone", "# Disk DescriptorFile", "d.vmdk", "VMDK"},
        {"a first line that only begins as a descriptor's", "# Disk DescriptorFiles\n", "d.vmdk",
         "the image cannot be read: its content is not a VMDK image"},
        {"EWF", image(std::string("EVF\x09\x0d\x0a\xff\x00", 8)), "d.E01", "EWF"},
        {"SMART", image(std::string("EVF\x09\x0d\x0a\xff\x00", 8)), "d.s01", "EWF"},
        {"logical EWF", image(std::string("LVF\x09\x0d\x0a\xff\x00", 8)), "d.L01", "EWF"},
        {"EWF version 2", image(std::string("EVF2\x0d\x0a\x81\x00", 8)), "d.Ex01", "EWF"},
        {"logical EWF version 2", image(std::string("LEF2\x0d\x0a\x81\x00", 8)), "d.Lx01", "EWF"},
        {"zero bytes named .e01", image(""), "d.e01", "the image cannot be read: its content is not an EWF image"},
        // The first segment of a numbered set holds a disk's bytes as they are,
        // whatever format they begin as (the segments of a split image file).
        {"zero bytes named .001", image(""), "d.001", "split raw"},
        {"an empty file named .000", "", "d.000", "split raw"},
        {"QCOW named .001", image(k_qcow), "d.001", "split raw"},
        {"QCOW with a VHD footer at its end named .000", image(k_qcow, 4096, k_footer), "d.000", "split raw"},
        {"VHDX named .001", image(k_vhdx), "d.001", "split raw"},
        {"fixed VHD named .001", image("", 4096, k_footer), "d.001", "split raw"},
        {"descriptor named .000", "# Disk DescriptorFile\n", "d.000", "split raw"},
        {"EWF named .001", image(std::string("EVF\x09\x0d\x0a\xff\x00", 8)), "d.001", "split raw"},
    };
    temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir.file(r.name);
        write_file(path, r.content);
        EXPECT_EQ(recognised(path), r.want);
        unlink(path.c_str());
    }
}

// A read that fails while recognising - here of a directory, which opens
// and has a size but cannot be read - refuses the image with the read's
// error, whatever the name: it is not taken for another format, nor, in a
// numbered set, for split raw.
TEST(ImgFormat, AReadThatFailsWhileRecognisingRefusesTheImage) {
    temp_dir dir;
    for (const char* name : {"d.vhdx", "d.vmdk", "d.qcow2", "d.E01", "d.001"}) {
        SCOPED_TRACE(name);
        std::string path = dir.file(name);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        write_file(path + "/a-name-that-gives-the-folder-a-size", "");
        verr_info err{};
        img_file* f = img_file_open(path.c_str(), &err);
        ASSERT_TRUE(f) << verr_msg(&err);
        img_file_guard guard(f);
        ASSERT_GT(img_file_size(f), 0u) << "the folder has no size here";
        EXPECT_EQ(img_recognise(f, path.c_str(), &err), nullptr);
        EXPECT_EQ(err.code, verr_of_failed_errno(EISDIR, 0));
        EXPECT_STREQ(verr_msg(&err), os_errno_str(EISDIR));
    }
}

}  // namespace
