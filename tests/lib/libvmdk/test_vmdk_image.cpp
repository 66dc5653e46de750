// VMDK outputs written through the block layer and by kxdd, checked with an
// independent image tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/os/os_fileutil.h"
#include "libvmdk/libvmdk.h"
#include "support/excerpt.h"
#include "support/proc.h"
#include "vmdk_test_util.h"

namespace {

constexpr uint32_t k_out = OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC | BD_OFLAG_IMAGE;

// The source as the image holds it: padded with zeros to whole sectors.
std::string padded(const std::string& d) { return d + std::string((512 - d.size() % 512) % 512, 0); }

int64_t file_size(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

void expect_tool_accepts(const std::string& img, const std::string& data, const std::string& raw) {
    proc_result c = tool_check(img);
    EXPECT_EQ(c.status, 0) << excerpt(c.out) << excerpt(c.err);
    proc_result i = run_proc({"qemu-img", "info", "-f", "vmdk", "--output=json", img});
    EXPECT_EQ(i.status, 0) << excerpt(i.err);
    EXPECT_NE(i.out.find("\"virtual-size\": " + std::to_string(padded(data).size())), std::string::npos)
        << excerpt(i.out);
    EXPECT_NE(i.out.find("\"create-type\": \"streamOptimized\""), std::string::npos) << excerpt(i.out);
    EXPECT_NE(i.out.find("\"compressed\": true"), std::string::npos) << excerpt(i.out);
    std::string back = tool_to_raw(img, raw);
    EXPECT_EQ(back.size(), padded(data).size()) << excerpt(back, 100);
    EXPECT_TRUE(back == padded(data));
}

class VmdkImage : public testing::Test {
protected:
    void SetUp() override { bd_init2(); }
    temp_dir dir;
    std::string img = dir.file("out.vmdk");
    std::string raw = dir.file("back.raw");
};

TEST_F(VmdkImage, WrittenThroughTheBlockLayer) {
    REQUIRE_IMAGE_TOOL();
    const std::string data = pattern_data(3 * 1048576 + 1000, 11, 3);
    for (int level : {0, 6}) {
        SCOPED_TRACE(level);
        verr_info err{};
        std::string url = img + "?fsize=" + std::to_string(data.size()) + "&pack_level=" + std::to_string(level);
        bd_dev* dev = bd_open_err(url.c_str(), k_out, &err);
        ASSERT_NE(dev, nullptr) << verr_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev), "vmdk2");
        bd_dev_info info{};
        ASSERT_EQ(bd_info(dev, &info), 0);
        EXPECT_EQ(info.size_type, static_cast<uint32_t>(BLOCK_SIZE_EXTENSIBLE));
        EXPECT_STREQ(info.bd_type, "vmdk2");
        EXPECT_EQ(dev->sector_size, 512);
        // Pieces of odd sizes at the current position, then one at an offset.
        size_t at = 0;
        for (size_t piece = 40000; at + piece < data.size() - 5000; at += piece)
            ASSERT_EQ(bd_write(dev, data.data() + at, static_cast<int64_t>(piece)), static_cast<int64_t>(piece));
        ASSERT_EQ(bd_pwrite(dev, data.data() + at, static_cast<int64_t>(data.size() - at), static_cast<int64_t>(at)),
                  static_cast<int64_t>(data.size() - at));
        EXPECT_EQ(bd_size(dev), static_cast<int64_t>(data.size()));
        EXPECT_EQ(bd_sync(dev), 0);
        EXPECT_EQ(bd_pwrite(dev, data.data(), 512, 0), -1);  // behind the tail
        EXPECT_STREQ(bd_errmsg(dev), "Only supports tail write data");
        ASSERT_EQ(bd_close(dev), 0);

        expect_tool_accepts(img, data, raw);
        EXPECT_TRUE(same_text(read_back(read_file(img)), padded(data)));
        // A third of the grains are zeros and cost nothing; level 6 also packs
        // the random ones a little.
        EXPECT_LT(file_size(img), static_cast<int64_t>(data.size() * 3 / 4));
    }
}

TEST_F(VmdkImage, UnfinishedImageIsRefusedByReaders) {
    REQUIRE_IMAGE_TOOL();
    verr_info err{};
    std::string url = img + "?fsize=1048576";
    bd_dev* dev = bd_open_err(url.c_str(), k_out, &err);
    ASSERT_NE(dev, nullptr) << verr_msg(&err);
    std::string data = pattern_data(98304, 12, 0);
    ASSERT_EQ(bd_write(dev, data.data(), 98304), 98304);
    ASSERT_EQ(bd_close(dev), 0);
    EXPECT_EQ(parse_head(read_file(img)).magic, "kdmv");
    EXPECT_NE(run_proc({"qemu-img", "info", "-f", "vmdk", img}).status, 0);

    // Reopened for writing it reports what it holds and continues there.
    dev = bd_open_err(url.c_str(), OS_PF_RDWR | OS_PF_CREATE | BD_OFLAG_IMAGE, &err);
    ASSERT_NE(dev, nullptr) << verr_msg(&err);
    EXPECT_EQ(bd_size(dev), 65536);
    std::string rest = pattern_data(1048576, 12, 0);
    ASSERT_EQ(bd_pwrite(dev, rest.data() + 65536, 1048576 - 65536, 65536), 1048576 - 65536);
    ASSERT_EQ(bd_close(dev), 0);
    std::string want = data.substr(0, 65536) + rest.substr(65536);
    expect_tool_accepts(img, want, raw);
}

class VmdkKxdd : public VmdkImage {
protected:
    void SetUp() override {
        VmdkImage::SetUp();
        data = pattern_data(2 * 1048576 + 3072, 21, 3);
        src = dir.file("src.raw");
        write_file(src, data);
    }
    std::string data;
    std::string src;
};

TEST_F(VmdkKxdd, CopyToAVmdk) {
    REQUIRE_IMAGE_TOOL();
    data.resize(data.size() - 72);  // a size that is no whole sector
    write_file(src, data);
    proc_result r = run_kxdd({"if=" + src, "of=" + img});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    expect_tool_accepts(img, data, raw);
}

// An input of whole sectors and one whose last sector is cut short (the
// image pads it): both are continued behind the last whole grain.
TEST_F(VmdkKxdd, InterruptedCopyIsResumed) {
    REQUIRE_IMAGE_TOOL();
    const std::string whole = data;
    for (size_t cut : {0, 72, 511}) {
        SCOPED_TRACE(cut);
        data = whole.substr(0, whole.size() - cut);
        write_file(src, data);
        std::remove(img.c_str());
        proc_result r = run_kxdd({"if=" + src, "of=" + img, "bs=32768", "count=3"});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        vmdk_head hd = parse_head(read_file(img));
        EXPECT_EQ(hd.magic, "kdmv");
        EXPECT_EQ(hd.done, 65536u);
        r = run_kxdd({"if=" + src, "of=" + img, "conv=resume"});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        // The copy goes on after the grain the first run finished.
        EXPECT_NE(strip_ansi(r.err).find("out type=[vmdk2] size: 65536 (64.0K) offset: 65536 "), std::string::npos)
            << excerpt(r.err);
        expect_tool_accepts(img, data, raw);
        // Resuming a finished image has nothing left to copy (status 7, as the
        // start offset is refused) and leaves it alone.
        std::string before = read_file(img);
        r = run_kxdd({"if=" + src, "of=" + img, "conv=resume"});
        EXPECT_EQ(r.status, 7) << excerpt(r.err);
        const std::string err = strip_ansi(r.err);
        EXPECT_NE(err.find("file [" + img + "] skip=" + std::to_string(data.size())), std::string::npos)
            << excerpt(err);
        EXPECT_NE(err.find(" error: no data to copy, the output holds all " + std::to_string(data.size()) +
                           " bytes already\n0+0 records in\n0+0 records out\n0 bytes (0) copied"),
                  std::string::npos)
            << excerpt(err);
        EXPECT_TRUE(same_text(read_file(img), before));
    }
}

// An image holds its input from its start on: a copy with a seek is refused
// before the open, with notrunc or a resume too (without them the image
// would have to be cut at the seek; a resume wrote past the image's end). An image that was there, finished or one a resume could
// continue, stays as it was, and none is made where there was none.
TEST_F(VmdkKxdd, SeekIntoAnImageIsRefused) {
    const char* const counts[] = {"", "count=1", nullptr};  // finished, unfinished, none
    for (const char* count : counts) {
        for (const std::string conv : {"conv=notrunc", "", "conv=resume"}) {
            SCOPED_TRACE(std::string(count ? count : "no image") + ", " + conv);
            std::remove(img.c_str());
            if (count) {
                std::vector<std::string> args{"if=" + src, "of=" + img, "bs=1M"};
                if (*count) args.push_back(count);
                proc_result made = run_kxdd(args);
                ASSERT_EQ(made.status, 0) << excerpt(made.err);
            }
            const bool had = file_size(img) >= 0;
            const std::string before = had ? read_file(img) : std::string();
            std::vector<std::string> args{"if=" + src, "of=" + img, "bs=1M", "seek=1"};
            if (!conv.empty()) args.push_back(conv);
            proc_result r = run_kxdd(args);
            EXPECT_EQ(r.status, 1) << excerpt(r.err);
            const std::string err = strip_ansi(r.err);
            const std::string why =
                !conv.empty() ? "lseek [" + img + "] error: a VMDK image output is written from its start"
                              : "truncate [" + img + "] error: an image output cannot be cut at the seek offset";
            EXPECT_NE(err.find(why), std::string::npos) << excerpt(err);
            EXPECT_EQ(err.find("records in"), std::string::npos) << "refused before the copy: " << excerpt(err);
            ASSERT_EQ(file_size(img) >= 0, had);
            if (had) {
                EXPECT_TRUE(read_file(img) == before) << "the image was changed";
            }
        }
    }
}

TEST_F(VmdkKxdd, CopyStoppedByAFullDiskIsResumed) {
    REQUIRE_IMAGE_TOOL();
    // The file size limit stands in for a full disk (SIGXFSZ ignored, so the
    // writes fail with EFBIG).
    proc_result r = run_proc({"bash", "-c", "trap '' XFSZ; ulimit -f 400; exec \"$0\" \"$@\"", kxdd_bin(), "if=" + src,
                              "of=" + img});
    EXPECT_NE(r.status, 0) << excerpt(r.err);
    vmdk_head hd = parse_head(read_file(img));
    EXPECT_EQ(hd.magic, "kdmv") << excerpt(r.err);
    EXPECT_EQ(hd.done % 65536, 0u);
    EXPECT_GT(hd.done, 0u);
    r = run_kxdd({"if=" + src, "of=" + img, "conv=resume"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    expect_tool_accepts(img, data, raw);
}

// A copy with a cipher can go on only where one of its blocks starts (each
// block is enciphered on its own), an image only at its end, behind its last
// whole grain of 64 KiB. Blocks that divide the grain meet it there, and the
// resumed image holds the bytes of one uninterrupted run; blocks of 1000
// bytes do not, and the resume is refused with the image left as it was.
TEST_F(VmdkKxdd, CipherCopyIsResumedOnlyWhereABlockStarts) {
    REQUIRE_IMAGE_TOOL();
    const std::vector<std::string> env{"KX_CRYPT_NAME=AES_ECB_128", "KX_CRYPT_KEY=0123456789abcdef"};
    struct row {
        int bs;
        int count;  // blocks of the first run: one whole grain and part of the next
        bool resumes;
    };
    for (const row& w : {row{4096, 20, true}, row{1000, 70, false}}) {
        SCOPED_TRACE(w.bs);
        const std::string bs = "bs=" + std::to_string(w.bs);
        const std::string once = dir.file("once.raw");
        proc_result r = run_kxdd({"if=" + src, "of=" + once, bs}, "", env);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        const std::string want = read_file(once);
        ASSERT_EQ(want.size(), data.size());
        ASSERT_FALSE(same_text(want, data));

        std::remove(img.c_str());
        r = run_kxdd({"if=" + src, "of=" + img, bs, "count=" + std::to_string(w.count)}, "", env);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        ASSERT_EQ(parse_head(read_file(img)).done, 65536u);
        const std::string before = read_file(img);
        r = run_kxdd({"if=" + src, "of=" + img, bs, "conv=resume"}, "", env);
        if (w.resumes) {
            ASSERT_EQ(r.status, 0) << excerpt(r.err);
            expect_tool_accepts(img, want, raw);
        } else {
            EXPECT_EQ(r.status, 1) << excerpt(r.err);
            EXPECT_NE(strip_ansi(r.err).find("file [" + img +
                                             "] size=65536 error: the image can only go on at its end, and this copy "
                                             "only at offset 65000: it is left as it was\n"),
                      std::string::npos)
                << excerpt(r.err);
            EXPECT_TRUE(read_file(img) == before) << "the refused image was changed";
        }
    }
}

}  // namespace
