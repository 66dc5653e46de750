// Image outputs under write faults: a VMDK or .kxz output whose writes fail
// (an I/O error or a full disk, injected with the fault-injection library or
// given by a file size limit) ends the run with a failure told in one line,
// and leaves an image that conv=resume finishes, whatever the block size.
// The finished images are read back with qemu-img (VMDK) and kxdd (.kxz).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

// Whole sectors but not whole 64 KiB grains, so that the last grain is a
// partial one; grain 5 is zeros and takes no room in a VMDK.
std::string image_input() {
    std::string d = random_bytes(2 * 1048576 + 3072, 41);
    d.replace(5 * 65536, 65536, std::string(65536, '\0'));
    return d;
}

const char* const k_block_sizes[] = {"bs=65536", "bs=1000", "bs=1M"};

// Where a write fault hits: a byte range of the file, or the end-of-stream
// footer of the finished image (its last 512 bytes).
constexpr int64_t k_footer = -1;

struct fault_row {
    const char* what;
    const char* err;      // errno name; for a file size limit "EFBIG"
    int64_t from;         // first faulty byte, or k_footer
    uint64_t to;          // end of the range (fi_to_end: to the end of the file)
    long pass = 0;        // writes into the range left alone first
    long fail_count = -1; // failures before writes succeed again; -1: all
    bool size_limit = false;  // a file size limit instead of the library
    int64_t resumed_at = -1;  // where the resume must go on, when it matters
};

// The system's text for the errno names the rows use.
std::string errno_text(const std::string& name) {
    if (name == "EIO") return strerror(EIO);
    if (name == "ENOSPC") return strerror(ENOSPC);
    if (name == "EFBIG") return strerror(EFBIG);
    return name;
}

class ImageWriteFaults : public testing::Test {
protected:
    void SetUp() override {
        data = image_input();
        write_file(src, data);
    }

    // kxdd with args while the writes of target meet the row's fault.
    proc_result faulty_run(const fault_row& row, uint64_t footer, const std::string& target,
                           const std::vector<std::string>& args) {
        const uint64_t from = row.from == k_footer ? footer : static_cast<uint64_t>(row.from);
        if (row.size_limit) {
            std::vector<std::string> argv{"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=$0 \"$@\"",
                                          std::to_string(from), kxdd_bin()};
            argv.insert(argv.end(), args.begin(), args.end());
            return run_proc(argv);
        }
        fi_options o;
        o.path = target;
        o.write_err = row.err;
        o.write_ranges = {{from, row.to}};
        o.write_pass = row.pass;
        o.write_fail_count = row.fail_count;
        return run_kxdd(args, {}, fi_env(o));
    }

    // The log lines of a run ("HH:MM:SS [tid] func(): text"): at the
    // default level only warnings and errors are shown.
    static std::vector<std::string> log_lines(const std::string& raw) {
        static const std::regex prefix("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\[");
        std::vector<std::string> lines;
        const std::string text = clean_err(raw);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            if (std::regex_search(line, prefix)) lines.push_back(line);
        }
        return lines;
    }

    // One row at one block size: the faulty run fails with one line naming
    // the file and the system's error, and a resume finishes the image.
    void check_row(const fault_row& row, const char* bs, uint64_t footer, const std::string& img,
                   const std::string& target, const std::string& named,
                   const std::function<std::string(const std::string&)>& read_back) {
        std::remove(img.c_str());
        std::remove((img + "_off").c_str());
        proc_result r = faulty_run(row, footer, target, {"if=" + src, "of=" + img, bs});
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        const std::vector<std::string> lines = log_lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << excerpt(r.err);
        EXPECT_TRUE(contains(lines[0], named)) << lines[0];
        EXPECT_TRUE(contains(lines[0], errno_text(row.err))) << lines[0];

        proc_result resumed = run_kxdd({"if=" + src, "of=" + img, bs, "conv=resume"});
        ASSERT_EQ(resumed.status, 0) << excerpt(resumed.err);
        if (row.resumed_at >= 0) {
            const std::string at = std::to_string(row.resumed_at);
            EXPECT_TRUE(contains(clean_err(resumed.err), "out type=[vmdk2] size: " + at + " ("))
                << excerpt(resumed.err);
            EXPECT_TRUE(contains(clean_err(resumed.err), "offset: " + at + " sector_size")) << excerpt(resumed.err);
        }
        EXPECT_TRUE(read_back(img) == data) << "the resumed image does not read back as the input";
    }

    // What a .kxz image holds, copied out by kxdd.
    std::string kxz_back(const std::string& img) {
        const std::string raw = dir.file("back.raw");
        std::remove(raw.c_str());
        proc_result r = run_kxdd({"if=" + img, "of=" + raw});
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        return read_file(raw);
    }

    temp_dir dir;
    std::string src = dir.file("src.raw");
    std::string data;
};

class VmdkWriteFaults : public ImageWriteFaults {
protected:
    void SetUp() override {
        KXDD_E2E_REQUIRE(have_program("qemu-img"), "qemu-img (qemu-utils) is not installed");
        ImageWriteFaults::SetUp();
        // The finished image, for the place of its footer: grains are stored,
        // so every run lays them out alike.
        proc_result r = run_kxdd({"if=" + src, "of=" + img});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        long long size = file_size(img);
        ASSERT_GT(size, 512);
        footer = static_cast<uint64_t>(size) - 512;
        ASSERT_TRUE(read_back(img) == data);
    }

    std::string read_back(const std::string& image) {
        const std::string raw = dir.file("back.raw");
        std::remove(raw.c_str());
        proc_result c = run_proc({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", image, raw});
        EXPECT_EQ(c.status, 0) << excerpt(c.err);
        return read_file(raw);
    }

    void run_rows(const std::vector<fault_row>& rows) {
        for (const fault_row& row : rows) {
            for (const char* bs : k_block_sizes) {
                SCOPED_TRACE(std::string(row.what) + ", " + bs);
                check_row(row, bs, footer, img, img, img, [this](const std::string& i) { return read_back(i); });
            }
        }
    }

    std::string img = dir.file("out.vmdk");
    uint64_t footer = 0;
};

// Grain writes that fail part-way through the data: records of one grain,
// of several grains, and pieces of grains.
TEST_F(VmdkWriteFaults, GrainWrites) {
    run_rows({
        {"an I/O error from 70,000 on", "EIO", 70000, fi_to_end},
        {"an I/O error from 1,000,000 on", "EIO", 1000000, fi_to_end},
        {"an I/O error from 1,500,000 on", "EIO", 1500000, fi_to_end},
        {"a disk full at 70,000", "ENOSPC", 70000, fi_to_end},
        {"a disk full at 1,000,000", "ENOSPC", 1000000, fi_to_end},
        {"a disk full at 1,500,000", "ENOSPC", 1500000, fi_to_end},
    });
}

// A grain write that fails once: the close's second try of the grain works,
// and the resume data covers every grain on disk, also those that a record
// of several grains wrote before the one that failed.
TEST_F(VmdkWriteFaults, GrainWritesFailingOnce) {
    run_rows({
        {"one I/O error at 70,000", "EIO", 70000, fi_to_end, 0, 1},
        {"one I/O error at 1,000,000", "EIO", 1000000, fi_to_end, 0, 1},
        {"one disk full at 1,500,000", "ENOSPC", 1500000, fi_to_end, 0, 1},
    });
}

// The metadata: the header (at the open of the new image and at the close),
// the descriptor and the end-of-stream footer of the finished image. An
// image whose footer cannot be written goes on at its last grain.
TEST_F(VmdkWriteFaults, MetadataWrites) {
    const int64_t last_grain = 32 * 65536;
    run_rows({
        {"an I/O error in the header", "EIO", 0, 1},
        {"an I/O error in the header at the close", "EIO", 0, 1, 1},
        {"one I/O error in the header at the close", "EIO", 0, 1, 1, 1},
        {"an I/O error in the descriptor", "EIO", 512, 513},
        {"an I/O error in the footer", "EIO", k_footer, fi_to_end, 0, -1, false, last_grain},
        {"a disk full at the footer", "ENOSPC", k_footer, fi_to_end, 0, -1, false, last_grain},
        {"a file size limit at the footer", "EFBIG", k_footer, fi_to_end, 0, -1, true, last_grain},
    });
}

// Writes that take at most 1000 bytes a call are no failure: the rest of
// each is written by the next call.
TEST_F(VmdkWriteFaults, ShortWritesAreCarriedOn) {
    std::remove(img.c_str());
    fi_options o;
    o.path = img;
    o.write_short_max = 1000;
    proc_result r = run_kxdd({"if=" + src, "of=" + img, "bs=1M"}, {}, fi_env(o));
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(log_lines(r.err).empty()) << excerpt(r.err);
    EXPECT_TRUE(read_back(img) == data);
}

// A copy from a skip offset fills the image with the input from there on and
// finishes it: sized for the whole input, the image was left unfinished
// (no reader opens it) by a run that ended with status 0.
TEST_F(VmdkWriteFaults, ACopyFromASkipOffsetFinishesTheImage) {
    const char* const skips[][2] = {{"bs=512", "skip=1"}, {"bs=2663", "skip=4"}, {"bs=64K", "skip=7"},
                                    {"bs=1M", "skip=1"}};
    for (const auto& op : skips) {
        SCOPED_TRACE(std::string(op[0]) + " " + op[1]);
        std::remove(img.c_str());
        proc_result r = run_kxdd({"if=" + src, "of=" + img, op[0], op[1]});
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        proc_result d = run_proc({"dd", "if=" + src, "of=" + dir.file("dd.raw"), op[0], op[1], "status=none"});
        ASSERT_EQ(d.status, 0) << excerpt(d.err);
        std::string want = read_file(dir.file("dd.raw"));
        want.resize((want.size() + 511) / 512 * 512, '\0');
        EXPECT_TRUE(read_back(img) == want);
    }
    // An empty range - a skip at or past the input's end - is refused at the
    // image's open, as an empty input is: no unfinished image is left (it
    // was, with status 0).
    const std::string src_size = std::to_string(file_size(src));
    for (const std::string& skip : {"skip=" + src_size, "skip=" + src_size + "0"}) {
        SCOPED_TRACE(skip);
        std::remove(img.c_str());
        proc_result r = run_kxdd({"if=" + src, "of=" + img, "bs=1", skip});
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        EXPECT_TRUE(contains(clean_err(r.err), "Need to specify file length")) << excerpt(r.err);
        EXPECT_FALSE(exists(img));
    }
}

// The side file of a .kxz output cannot be written: the run names it with
// the system's error (the image itself is fine).
TEST_F(ImageWriteFaults, KxzSideFile) {
    const std::string img = dir.file("out.kxz");
    const std::string side = img + "_off";
    const fault_row rows[] = {
        {"an I/O error", "EIO", 0, fi_to_end},
        {"a disk full", "ENOSPC", 0, fi_to_end},
    };
    for (const fault_row& row : rows) {
        for (const char* bs : k_block_sizes) {
            SCOPED_TRACE(std::string(row.what) + ", " + bs);
            check_row(row, bs, 0, img, side, "side file [" + side + "] error: ",
                      [this](const std::string& i) { return kxz_back(i); });
            EXPECT_FALSE(exists(side)) << "the finished image keeps no side file";
        }
    }
}

}  // namespace

namespace {

using namespace kxdd_e2e;

// A flush of a .kxz output fails (each in turn, the first flush, the second,
// ... until a run meets none): the run ends with exit status 1 and the
// system's error, and the image is then refused or read as a part of the
// input, never as empty; a resume finishes it. A run whose flushes all work
// gives back the input.
TEST_F(ImageWriteFaults, KxzFlushFails) {
    const std::string img = dir.file("out.kxz");
    const std::string side = img + "_off";
    // Whole blocks (the length reaches the header only at the close) and a
    // short last block (it goes there at once).
    const std::string odd = data;
    for (const char* bs : {"bs=1M", "bs=64k"}) {
        for (const bool whole : {true, false}) {
            data = whole ? odd.substr(0, 2 << 20) : odd;
            write_file(src, data);
            bool clean = false;
            for (long pass = 0; pass < 8 && !clean; ++pass) {
                SCOPED_TRACE(std::string(bs) + (whole ? ", whole blocks" : ", a short block") +
                             ", flushes left alone: " + std::to_string(pass));
                std::remove(img.c_str());
                std::remove(side.c_str());
                fi_options o;
                o.path = img;
                o.fsync_err = "EIO";
                o.fsync_pass = pass;
                o.fsync_fail_count = 1;
                proc_result r = run_kxdd({"if=" + src, "of=" + img, bs}, {}, fi_env(o));
                if (r.status == 0) {
                    clean = true;
                    EXPECT_GT(pass, 0) << "the first flush failed and the run succeeded";
                    EXPECT_TRUE(kxz_back(img) == data);
                    continue;
                }
                EXPECT_EQ(r.status, 1) << excerpt(r.err);
                EXPECT_TRUE(contains(clean_err(r.err), errno_text("EIO"))) << excerpt(r.err);
                const std::string raw = dir.file("back.raw");
                std::remove(raw.c_str());
                proc_result read = run_kxdd({"if=" + img, "of=" + raw});
                if (read.status == 0) {
                    const std::string back = read_file(raw);
                    EXPECT_FALSE(back.empty()) << excerpt(read.err);
                    EXPECT_TRUE(data.compare(0, back.size(), back) == 0) << "the image reads other bytes";
                } else {
                    EXPECT_EQ(read.status, 1) << excerpt(read.err);
                }
                // Every block may have been written (the finish failed): the
                // resume then has nothing left to copy (exit status 7) but
                // finishes the image.
                proc_result resumed = run_kxdd({"if=" + src, "of=" + img, bs, "conv=resume"});
                ASSERT_TRUE(resumed.status == 0 || resumed.status == 7) << excerpt(resumed.err);
                EXPECT_TRUE(kxz_back(img) == data);
                EXPECT_FALSE(exists(side)) << "the finished image keeps no side file";
            }
            EXPECT_TRUE(clean) << bs << ": every run failed";
        }
    }
}

// A resume of a .kxz copy that is complete finishes the image once more,
// which then has no side file: its last block is short, so its open for
// writing makes none, and the copy's own finish removed the one it had (as
// a user removing it between the runs would). With nothing left to copy the
// resume ends with exit status 7 and leaves the image as it was, without a
// side file; a flush that fails in that finish fails the resume with the
// system's error, as it would with a side file.
TEST_F(ImageWriteFaults, KxzResumeFinishesAnImageWithoutASideFile) {
    const std::string img = dir.file("out.kxz"), side = img + "_off";
    ASSERT_NE(data.size() % 65536, 0u) << "the image's last block must be short";
    proc_result r = run_kxdd({"if=" + src, "of=" + img, "bs=64k"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    ASSERT_FALSE(exists(side));
    const std::string finished = read_file(img);
    struct resume_row {
        const char* what;
        const char* fsync_err;  // every flush of the image fails with it; none when empty
        int status;
        const char* says;
    };
    const resume_row rows[] = {
        {"flushes work", "", 7, "error: no data to copy, the output holds all"},
        {"the finish's flush fails", "EIO", 1, "finish ["},
    };
    for (const resume_row& row : rows) {
        SCOPED_TRACE(row.what);
        fi_options o;
        o.path = img;
        o.fsync_err = row.fsync_err;
        proc_result resumed = run_kxdd({"if=" + src, "of=" + img, "bs=64k", "conv=resume"}, {}, fi_env(o));
        EXPECT_EQ(resumed.status, row.status) << excerpt(resumed.err);
        const std::string err = clean_err(resumed.err);
        EXPECT_TRUE(contains(err, row.says)) << excerpt(err);
        if (*row.fsync_err) {
            EXPECT_TRUE(contains(err, errno_text(row.fsync_err))) << excerpt(err);
        } else {
            EXPECT_FALSE(contains(err, "finish [")) << excerpt(err);
        }
        EXPECT_FALSE(exists(side)) << "the finish made a side file";
        EXPECT_TRUE(read_file(img) == finished) << "the image was changed";
    }
    EXPECT_TRUE(kxz_back(img) == data);
}

}  // namespace
