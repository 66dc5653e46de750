// Image outputs that are written in order (".kxz", ".vmdk") under the modes
// that rewrite an output in place: a sync and a wipe are refused before the
// image is opened, and an existing image is left byte for byte as it was.
// A sync onto a ".kxz" once ended 0 with the image neither extended to a
// longer input nor cut to a shorter one. And the copies that write such an
// image: a stop that cuts a stream's block short, and conv=sync's padded
// last block.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // only reached when something is wrong

struct rewrite_case {
    const char* name;
    std::vector<std::string> ops;  // the mode's operands
    size_t input;                  // the input's length (a prefix of the image's own bytes, or longer)
    const char* mode_word;         // the mode named in the refusal
};

const rewrite_case k_cases[] = {
    {"sync_longer_input", {"sync_mode=1", "bs=4096"}, 163840, "sync_mode"},
    {"sync_shorter_input", {"sync_mode=1", "bs=4096"}, 100000, "sync_mode"},
    {"sync_equal_prefix_empty", {"sync_mode=1"}, 0, "sync_mode"},
    {"sync_counted", {"sync_mode=1", "bs=4096", "count=2"}, 113152, "sync_mode"},
    {"wipe", {"clear_mode=00", "bs=4096"}, 0, "clear_mode"},
    {"wipe_counted", {"clear_mode=ff", "bs=512", "count=4"}, 0, "clear_mode"},
};

TEST(KxddImageOutputs, SyncAndWipeAreRefusedBeforeTheImageIsOpened) {
    temp_dir dir;
    const std::string data = random_bytes(163840, 7);
    const std::string base = data.substr(0, 113152);
    write_file(dir.file("base"), base);
    for (const char* ext : {".kxz", ".vmdk"}) {
        const std::string img = dir.file(std::string("o") + ext);
        for (const rewrite_case& c : k_cases) {
            SCOPED_TRACE(std::string(ext) + " " + c.name);
            proc_result made = run_kxdd({"if=" + dir.file("base"), "of=" + img, "bs=4096"});
            ASSERT_EQ(made.status, 0) << excerpt(made.err);
            const std::string before = read_file(img);
            std::vector<std::string> args = c.ops;
            args.push_back("of=" + img);
            if (std::string(c.mode_word) == "sync_mode") {
                write_file(dir.file("in"), data.substr(0, c.input));
                args.push_back("if=" + dir.file("in"));
            }
            proc_result r = run_kxdd(args);
            EXPECT_EQ(r.status, 1) << excerpt(r.err);
            EXPECT_TRUE(contains(clean_err(r.err), std::string("written in order and never rewritten in place: ") +
                                                       c.mode_word + " needs an output it can write at any offset"))
                << excerpt(r.err);
            EXPECT_TRUE(read_file(img) == before) << "the image was changed";
        }
        // A wipe onto a missing image makes none.
        const std::string fresh = dir.file(std::string("fresh") + ext);
        proc_result r = run_kxdd({"of=" + fresh, "clear_mode=00", "bs=512", "count=4"});
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
}

// A copy from a pipe into a ".kxz" image, stopped while the copy waits for
// the rest of a block: the block the stop cut short is left out (written,
// it ended the image, whose resume then refused it: exit 1), so the resume
// fed the whole stream again makes the image of one uninterrupted run.
TEST(KxddImageOutputs, AStopInsideAStreamBlockLeavesAKxzImageThatResumes) {
    temp_dir dir;
    const std::string data = random_bytes(300000, 11);
    const std::string img = dir.file("s.kxz");
    {
        live_proc p({kxdd_bin(), "of=" + img, "bs=4096"}, {.pipe_in = true});
        ASSERT_TRUE(p.feed(data.substr(0, 100000))) << p.err();
        // Every byte is taken; the copy waits for the rest of its 25th block.
        ASSERT_TRUE(p.wait_until([&] { return p.unread_input() == 0; }, k_wait_ms)) << p.err();
        p.send(SIGINT);
        ASSERT_TRUE(p.wait_until([&] { return p.ended(); }, k_wait_ms)) << "still running after SIGINT";
        EXPECT_EQ(p.finish(), 8) << clean_err(p.err());
        EXPECT_TRUE(contains(clean_err(p.err()), "24+0 records out\n")) << clean_err(p.err());
    }
    proc_result r = run_kxdd({"of=" + img, "bs=4096", "conv=resume"}, data);
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    proc_result back = run_kxdd({"if=" + img, "bs=4096"});
    EXPECT_EQ(back.status, 0) << excerpt(back.err);
    EXPECT_TRUE(back.out == data) << "the image reads back " << back.out.size() << " bytes";
}

// conv=sync pads the input's short last block; a VMDK image holds it padded
// as a file does (it was sized to the input and failed with a short write).
TEST(KxddImageOutputs, AVmdkImageHoldsConvSyncPaddedLastBlock) {
    KXDD_E2E_REQUIRE(have_program("qemu-img"), "qemu-img reads the image back and is not installed");
    temp_dir dir;
    const std::string data = random_bytes(48640, 12);
    write_file(dir.file("in"), data);
    proc_result r = run_kxdd({"if=" + dir.file("in"), "of=" + dir.file("o.vmdk"), "bs=15964", "conv=sync"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    proc_result q = run_proc({"qemu-img", "convert", "-q", "-f", "vmdk", "-O", "raw", dir.file("o.vmdk"),
                              dir.file("back")});
    ASSERT_EQ(q.status, 0) << excerpt(q.err);
    std::string want = data;
    want.resize(4 * 15964, '\0');         // the padded blocks
    want.resize((want.size() + 511) / 512 * 512, '\0');  // whole sectors
    EXPECT_TRUE(read_file(dir.file("back")) == want);
}

}  // namespace
