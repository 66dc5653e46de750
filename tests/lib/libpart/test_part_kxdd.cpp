// kxdd writing into one partition of an image: nothing outside it changes.
#include <iostream>
#include <string>
#include <vector>

#include "lib/libblock/img_test_util.h"
#include "part_test_util.h"
#include "support/excerpt.h"

namespace part_test {
namespace {

constexpr uint64_t k_p2_start = 4096;
constexpr uint64_t k_p2_size = 1001;  // not a multiple of any block size used below

class PartKxdd : public PartTest {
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
        before = read_file(img);
    }
    // The image outside partition 2 is as before.
    void expect_outside_unchanged(const std::string& after) const {
        ASSERT_EQ(after.size(), before.size());
        size_t a = k_p2_start * k_sector, b = (k_p2_start + k_p2_size) * k_sector;
        EXPECT_TRUE(after.compare(0, a, before, 0, a) == 0) << "bytes before the partition changed";
        EXPECT_TRUE(after.compare(b, std::string::npos, before, b, std::string::npos) == 0)
            << "bytes after the partition changed";
    }
    std::string inside(const std::string& d) const { return d.substr(k_p2_start * k_sector, k_p2_size * k_sector); }
    std::string img;
    std::string before;
};

TEST_F(PartKxdd, RandomDataFillsOnlyThePartition) {
    struct row {
        std::vector<std::string> args;
        bool fills;  // the whole partition is written
    };
    const row rows[] = {
        // More blocks than the partition holds: the copy stops at its end.
        {{"bs=4096", "count=200"}, true},
        // Output blocks re-cut from smaller input blocks: the block that would
        // cross the end is refused whole.
        {{"ibs=512", "obs=4096", "count=2000"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        write_file(img, before);
        std::vector<std::string> args{"if=/dev/urandom", "of=" + img + "?vol_idx=2"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        proc_result res = run_kxdd(args);
        EXPECT_NE(res.status, 0) << excerpt(res.err);  // the count asked for was not copied
        std::string after = read_file(img);
        expect_outside_unchanged(after);
        std::string was = inside(before), now = inside(after);
        size_t written = r.fills ? now.size() : 125 * 4096;
        EXPECT_FALSE(same_text(now.substr(0, k_sector), was.substr(0, k_sector)));
        EXPECT_FALSE(same_text(now.substr(written - k_sector, k_sector), was.substr(written - k_sector, k_sector)));
        EXPECT_TRUE(same_text(now.substr(written), was.substr(written)));
        if (!r.fills) {
            EXPECT_NE(res.err.find("crosses the end of the volume"), std::string::npos) << excerpt(res.err);
        }
    }
}

TEST_F(PartKxdd, SeekInsideThePartitionTruncatesNothing) {
    std::string src = dir.file("src");
    write_file(src, std::string(5 * k_sector, 'S'));
    proc_result res = run_kxdd({"if=" + src, "of=" + img + "?vol_idx=2", "bs=512", "seek=10"});
    ASSERT_EQ(res.status, 0) << excerpt(res.err);
    std::string after = read_file(img);
    expect_outside_unchanged(after);
    std::string expect = inside(before);
    expect.replace(10 * k_sector, 5 * k_sector, 5 * k_sector, 'S');
    EXPECT_TRUE(inside(after) == expect);
}

TEST_F(PartKxdd, ReadingAPartitionEqualsDdCut) {
    std::string out = dir.file("p2");
    proc_result res = run_kxdd({"if=" + img + "?vol_idx=2", "of=" + out, "bs=4096"});
    ASSERT_EQ(res.status, 0) << excerpt(res.err);
    proc_result cut = run_proc({"dd", "if=" + img, "bs=512", "skip=" + std::to_string(k_p2_start),
                                "count=" + std::to_string(k_p2_size), "status=none"});
    ASSERT_EQ(cut.status, 0);
    EXPECT_EQ(cut.out.size(), k_p2_size * k_sector);
    EXPECT_TRUE(read_file(out) == cut.out);
}

// A count past the end of a fixed-size output: the run fails saying the
// output is full, after filling it. The outputs: a partition of the image
// and, where the system lets us attach one, a loop device.
TEST_F(PartKxdd, CountPastAFullOutputSaysItIsFull) {
    std::string src = dir.file("src");
    write_file(src, std::string(4 * 1024 * 1024, 'F'));
    std::vector<std::string> outs{img + "?vol_idx=2"};
    std::string loop_file = dir.file("loop.img");
    std::string loop_dev;
    std::string losetup = find_tool("losetup");
    if (!losetup.empty()) {
        write_file(loop_file, std::string(1024 * 1024, '\0'));
        proc_result l = run_proc({losetup, "-f", "--show", loop_file});
        if (l.status == 0 && !l.out.empty()) loop_dev = l.out.substr(0, l.out.find('\n'));
    }
    if (!loop_dev.empty()) outs.push_back(loop_dev);
    for (const std::string& out : outs) {
        SCOPED_TRACE(out);
        proc_result res = run_kxdd({"if=" + src, "of=" + out, "bs=4096", "count=300"});
        EXPECT_EQ(res.status, 1) << excerpt(res.err);
        EXPECT_NE(res.err.find("Disk is full."), std::string::npos) << excerpt(res.err);
        EXPECT_EQ(res.err.find("the input ended before count="), std::string::npos) << excerpt(res.err);
    }
    if (!loop_dev.empty()) {
        run_proc({losetup, "-d", loop_dev});
        std::string data = read_file(loop_file);
        EXPECT_TRUE(same_text(data, std::string(1024 * 1024, 'F')));
    } else {
        std::cerr << "no loop device could be attached: the partition alone was tested\n";
    }
    std::string after = read_file(img);
    expect_outside_unchanged(after);
    EXPECT_TRUE(same_text(inside(after), std::string(k_p2_size * k_sector, 'F')));
}

// A partition is as long as it is, whatever a copy wrote into it: a resume
// after a copy that ended early is refused, never "nothing to copy" with the
// rest of the copy unwritten, and leaves the image as it was.
TEST_F(PartKxdd, AResumeOntoAPartitionIsRefused) {
    std::string src = dir.file("src");
    write_file(src, std::string(k_p2_size * k_sector, 'R'));
    const std::vector<std::string> copy{"if=" + src, "of=" + img + "?vol_idx=2", "bs=512"};
    std::vector<std::string> first = copy;
    first.push_back("count=10");
    ASSERT_EQ(run_kxdd(first).status, 0);
    const std::string was = read_file(img);
    std::vector<std::string> resume = copy;
    resume.push_back("conv=resume");
    proc_result res = run_kxdd(resume);
    EXPECT_EQ(res.status, 1) << excerpt(res.err);
    EXPECT_NE(res.err.find("conv=resume cannot go on in it"), std::string::npos) << excerpt(res.err);
    EXPECT_TRUE(read_file(img) == was) << "the refused resume wrote into the image";
}

TEST_F(PartKxdd, BadNumberLeavesTheImageAlone) {
    proc_result res = run_kxdd({"if=/dev/zero", "of=" + img + "?vol_idx=3", "count=1"});
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("vol_idx=3 valid values: 1-2"), std::string::npos) << excerpt(res.err);
    EXPECT_TRUE(read_file(img) == before);
}

// The words a vol_idx may be: a whole number picks a volume or names the
// volumes there are, as it was given; any other word is refused by name.
TEST_F(PartKxdd, VolIdxWords) {
    struct row {
        const char* word;
        uint64_t start;  // sectors of the volume read; 0 with err: refused
        uint64_t size;
        const char* err;
    };
    const row rows[] = {
        {"2", k_p2_start, k_p2_size, nullptr},
        {"+2", k_p2_start, k_p2_size, nullptr},
        {"002", k_p2_start, k_p2_size, nullptr},
        {"0", 0, 8192, nullptr},  // the whole disk
        {"abc", 0, 0, "vol_idx=abc error: not a whole number"},
        {"0x2", 0, 0, "vol_idx=0x2 error: not a whole number"},
        {"1x", 0, 0, "vol_idx=1x error: not a whole number"},
        {"2.0", 0, 0, "vol_idx=2.0 error: not a whole number"},
        {"-", 0, 0, "vol_idx=- error: not a whole number"},
        {"", 0, 0, "vol_idx= error: not a whole number"},
        {"3", 0, 0, "vol_idx=3 valid values: 1-2"},
        {"-1", 0, 0, "vol_idx=-1 valid values: 1-2"},
        {"4294967297", 0, 0, "vol_idx=4294967297 valid values: 1-2"},
        {"-4294967295", 0, 0, "vol_idx=-4294967295 valid values: 1-2"},
        {"2147483648", 0, 0, "vol_idx=2147483648 valid values: 1-2"},
        {"99999999999999999999999", 0, 0, "vol_idx=99999999999999999999999 valid values: 1-2"},
    };
    std::string out = dir.file("vol");
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("vol_idx=") + r.word);
        std::string in = img + "?vol_idx=" + r.word;
        proc_result res = run_kxdd({"if=" + in, "of=" + out, "bs=64k"});
        if (r.err) {
            EXPECT_EQ(res.status, 2) << excerpt(res.err);
            EXPECT_NE(res.err.find("open [" + in + "] error: " + r.err + "\n"), std::string::npos) << excerpt(res.err);
            continue;
        }
        ASSERT_EQ(res.status, 0) << excerpt(res.err);
        std::string got = read_file(out);
        ASSERT_EQ(got.size(), r.size * k_sector);
        EXPECT_TRUE(got == before.substr(r.start * k_sector, r.size * k_sector));
    }
    EXPECT_TRUE(read_file(img) == before);
}

// A partition that runs past the end of a cut-off image is read up to the
// end, for a copy and a hash alike, and one line says so.
TEST_F(PartKxdd, VolumeCutAtTheEndOfTheDeviceIsSaid) {
    struct row {
        const char* label;
        const char* tool;
        std::vector<std::string> args;  // after the tool, before the image
        std::string input;
    };
    const row rows[] = {
        {"mbr", "sfdisk", {"-q"}, "label: dos\nstart=2048,size=14336,type=83\n"},
        {"gpt", "sgdisk", {"-o", "-n1:2048:16383"}, ""},
    };
    std::string md5sum = find_tool("md5sum");
    IMG_REQUIRE(!md5sum.empty(), std::string("md5sum"));
    const uint64_t made = 18432, kept = 8192;  // sectors
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string tool = find_tool(r.tool);
        IMG_REQUIRE(!tool.empty(), std::string(r.tool));
        std::string cut = dir.file(std::string(r.label) + ".img");
        write_file(cut, sector_data(made));
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        argv.push_back(cut);
        proc_result mk = run_proc(argv, r.input);
        ASSERT_EQ(mk.status, 0) << excerpt(mk.out) << excerpt(mk.err);
        std::string whole = read_file(cut);
        write_file(cut, whole.substr(0, kept * k_sector));
        const std::string part = whole.substr(2048 * k_sector, (kept - 2048) * k_sector);
        const std::string line = "[" + cut + "?vol_idx=1] the volume (" + std::to_string(14336 * k_sector) +
                                 " bytes) runs past the end of the device: cut to " + std::to_string(part.size()) +
                                 " bytes\n";

        std::string out = dir.file("p1");
        proc_result copy = run_kxdd({"if=" + cut + "?vol_idx=1", "of=" + out, "bs=64k"});
        ASSERT_EQ(copy.status, 0) << excerpt(copy.err);
        EXPECT_TRUE(read_file(out) == part);
        EXPECT_NE(copy.err.find(line), std::string::npos) << excerpt(copy.err);
        EXPECT_EQ(copy.err.find("runs past"), copy.err.rfind("runs past")) << excerpt(copy.err);

        proc_result sum = run_proc({md5sum, "-"}, part);
        ASSERT_EQ(sum.status, 0);
        proc_result hash = run_kxdd({"if=" + cut + "?vol_idx=1", "hash_mode=md5"});
        ASSERT_EQ(hash.status, 0) << excerpt(hash.err);
        EXPECT_NE((hash.out + hash.err).find("MD5: " + sum.out.substr(0, 32)), std::string::npos)
            << excerpt(hash.out) << excerpt(hash.err);
        EXPECT_NE(hash.err.find(line), std::string::npos) << excerpt(hash.err);
        EXPECT_EQ(hash.err.find("runs past"), hash.err.rfind("runs past")) << excerpt(hash.err);
    }
}

}  // namespace
}  // namespace part_test
