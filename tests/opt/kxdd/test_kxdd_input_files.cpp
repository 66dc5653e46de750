// An image input is every file it reads: an output that is any file of the
// image's set - under another name, a link or another path to it - is
// refused before anything is opened for writing, with exit status 1 and every
// file of the set as it was. And an image is read only from a stored file: a
// FIFO under an image's name, or as any file of its set, is refused at the
// open before anything waits for it (exit status 2; 1 for an output). The
// images are made by the tools that make them for real: split, ewfacquire,
// qemu-img, the AFF4 test writer, and kxdd itself for ".kxz" and cache
// images.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

const std::string k_python = "/usr/bin/python3";

// kxdd bounded in time: a run that waits for ever ends killed (status 137)
// instead of hanging the test.
proc_result kxdd_timed(const std::vector<std::string>& args, int seconds = 60) {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(seconds), kxdd_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_proc(argv);
}

// The MD5 digests of the files, as md5sum prints them (a missing file fails
// the test).
std::string digests(const std::vector<std::string>& files) {
    std::vector<std::string> argv{"md5sum"};
    argv.insert(argv.end(), files.begin(), files.end());
    proc_result r = run_proc(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// An image of one kind: the name it is read by, and every file of its set
// (relative to the test's folder), the one that name opens first.
struct image_set {
    std::string name;
    std::vector<std::string> files;
};

enum class kind { split_raw, ewf, vmdk_flat, vmdk_split, qcow2, vhd, vhdx, vdi, kxz, kxz_side, kxi_wcache, kxi_project, aff4 };

struct kind_row {
    kind k;
    const char* name;
};

const kind_row k_kinds[] = {
    {kind::split_raw, "SplitRaw"}, {kind::ewf, "Ewf"},       {kind::vmdk_flat, "VmdkFlat"},
    {kind::vmdk_split, "VmdkSplitSparse"}, {kind::qcow2, "Qcow2"}, {kind::vhd, "Vhd"},
    {kind::vhdx, "Vhdx"},          {kind::vdi, "Vdi"},       {kind::kxz, "Kxz"},
    {kind::kxz_side, "KxzWithItsSideFile"}, {kind::kxi_wcache, "CacheImageByWcache"},
    {kind::kxi_project, "CacheImageByProject"}, {kind::aff4, "Aff4Striped"},
};

void PrintTo(const kind_row& r, std::ostream* os) { *os << r.name; }

class KxddInputFiles : public testing::TestWithParam<kind_row> {
protected:
    void SetUp() override {
        const kind k = GetParam().k;
        if (const char* tool = tool_of(k)) KXDD_E2E_REQUIRE(have_program(tool), tool << " is not installed");
        data = random_bytes(2621440 + 4096, 4711);
        raw = dir.file("disk.raw");
        write_file(raw, data);
        std::filesystem::create_directories(dir.file("sub"));
        make(k);
    }

    // The program that makes the kind's images, besides kxdd.
    static const char* tool_of(kind k) {
        switch (k) {
        case kind::split_raw: return "split";
        case kind::ewf: return "ewfacquire";
        case kind::vmdk_flat:
        case kind::vmdk_split:
        case kind::qcow2:
        case kind::vhd:
        case kind::vhdx:
        case kind::vdi: return "qemu-img";
        case kind::aff4: return k_python.c_str();
        default: return nullptr;
        }
    }

    void run_ok(const std::vector<std::string>& argv) {
        proc_result r = run_proc(argv);
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
    }

    void qemu(const char* format, const std::vector<std::string>& options, const std::string& name) {
        std::vector<std::string> argv{"qemu-img", "convert", "-f", "raw", "-O", format};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {raw, dir.file(name)});
        run_ok(argv);
    }

    // A ".kxz" image whose copy was stopped before it was finished: its side
    // file stays beside it, and the image reads as the blocks written.
    void make_stopped_kxz(const std::string& name) {
        const std::string img = dir.file(name), side = img + "_off";
        const std::string part = data.substr(0, 3 * 65536);
        live_proc p(kxdd_argv({"of=" + img, "bs=64k"}), {.pipe_in = true});
        ASSERT_TRUE(p.feed(part));
        // Every block fed is in the image (random bytes do not pack smaller).
        ASSERT_TRUE(p.wait_until([&] { return exists(side) && file_size(img) >= static_cast<long long>(part.size()); },
                                 k_child_deadline_ms))
            << p.err();
        p.send(SIGINT);
        ASSERT_TRUE(p.wait_until([&] { return p.ended(); }, k_child_deadline_ms)) << p.err();
        ASSERT_EQ(p.finish(), 8) << p.err();
        ASSERT_TRUE(exists(side)) << "the stopped copy left no side file";
        const std::string back = dir.file("back.raw");
        proc_result r = run_kxdd({"if=" + img, "of=" + back});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(read_file(back) == part);
        std::remove(back.c_str());
    }

    // A device with a cache file holding a written block: base.img and
    // c.cache, and the project c.kxi beside the cache.
    void make_cache() {
        write_file(dir.file("base.img"), data);
        write_file(dir.file("patch"), random_bytes(5000, 99));
        proc_result r = run_kxdd({"if=" + dir.file("patch"), "of=" + dir.file("base.img") + "?wcache=" + dir.file("c.cache"),
                                  "conv=notrunc", "bs=4096", "seek=3"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(exists(dir.file("c.kxi"))) << "no project beside the cache";
    }

    void make(kind k) {
        switch (k) {
        case kind::split_raw:
            run_ok({"split", "-b", "1M", "--numeric-suffixes=1", "-a", "3", raw, dir.file("disk.")});
            set = {"disk.001", {"disk.001", "disk.002", "disk.003"}};
            break;
        case kind::ewf:
            run_ok({"ewfacquire", "-q", "-u", "-t", dir.file("ev"), "-f", "encase6", "-c", "none", "-S", "1048576", raw});
            set.name = "ev.E01";
            for (const char* f : {"ev.E01", "ev.E02", "ev.E03", "ev.E04"})
                if (exists(dir.file(f))) set.files.push_back(f);
            ASSERT_GE(set.files.size(), 3u) << "ewfacquire made one segment file";
            break;
        case kind::vmdk_flat:
            qemu("vmdk", {"-o", "subformat=monolithicFlat"}, "flat.vmdk");
            set = {"flat.vmdk", {"flat.vmdk", "flat-flat.vmdk"}};
            break;
        case kind::vmdk_split:
            qemu("vmdk", {"-o", "subformat=twoGbMaxExtentSparse"}, "split.vmdk");
            set = {"split.vmdk", {"split.vmdk", "split-s001.vmdk"}};
            break;
        case kind::qcow2:
            qemu("qcow2", {}, "disk.qcow2");
            set = {"disk.qcow2", {"disk.qcow2"}};
            break;
        case kind::vhd:
            qemu("vpc", {"-o", "subformat=dynamic"}, "disk.vhd");
            set = {"disk.vhd", {"disk.vhd"}};
            break;
        case kind::vhdx:
            qemu("vhdx", {}, "disk.vhdx");
            set = {"disk.vhdx", {"disk.vhdx"}};
            break;
        case kind::vdi:
            qemu("vdi", {}, "disk.vdi");
            set = {"disk.vdi", {"disk.vdi"}};
            break;
        case kind::kxz: {
            proc_result r = run_kxdd({"if=" + raw, "of=" + dir.file("disk.kxz")});
            ASSERT_EQ(r.status, 0) << r.err;
            set = {"disk.kxz", {"disk.kxz"}};
            break;
        }
        case kind::kxz_side:
            make_stopped_kxz("part.kxz");
            set = {"part.kxz", {"part.kxz", "part.kxz_off"}};
            break;
        case kind::kxi_wcache:
            make_cache();
            set = {"base.img?wcache=" + dir.file("c.cache"), {"base.img", "c.cache"}};
            break;
        case kind::kxi_project:
            make_cache();
            set = {"c.kxi", {"c.kxi", "base.img", "c.cache"}};
            break;
        case kind::aff4: {
            proc_result r = run_proc({k_python, KXDD_AFF4_WRITER, dir.file("aff4")});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            set = {"aff4/striped/striped_1.aff4", {"aff4/striped/striped_1.aff4", "aff4/striped/striped_2.aff4"}};
            break;
        }
        }
        // Each kind reads as the disk it holds (or as its first blocks).
        const std::string back = dir.file("back.raw");
        proc_result r = run_kxdd({"if=" + dir.file(set.name), "of=" + back});
        ASSERT_EQ(r.status, 0) << r.err;
        std::remove(back.c_str());
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        for (const std::string& f : set.files) p.push_back(dir.file(f));
        return p;
    }

    temp_dir dir;
    std::string data;
    std::string raw;
    image_set set;
};

// Every file of the set, named through a link or another path to it, in
// every mode that writes the output: refused before the output is opened,
// every file as it was.
TEST_P(KxddInputFiles, AnOutputThatIsAFileOfTheInputIsRefused) {
    const std::string before = digests(paths());
    const std::string link = dir.file("out.raw");
    struct mode {
        const char* what;
        std::vector<std::string> ops;
        bool through_link_only;
    };
    const mode modes[] = {
        {"a copy", {}, false},
        {"a copy with conv=notrunc", {"conv=notrunc"}, true},
        {"a resume", {"conv=resume"}, true},
        {"a sync", {"sync_mode=1"}, true},
    };
    for (const std::string& file : set.files) {
        std::remove(link.c_str());
        ASSERT_EQ(symlink(dir.file(file).c_str(), link.c_str()), 0);
        for (const mode& m : modes) {
            std::vector<std::string> names{link};
            // The file's own name by another path: it keeps its kind's driver.
            if (!m.through_link_only) names.push_back(dir.path + "/sub/.././" + file);
            for (const std::string& out : names) {
                SCOPED_TRACE(file + ", " + m.what + ", of=" + out);
                std::vector<std::string> args{"if=" + dir.file(set.name), "of=" + out};
                args.insert(args.end(), m.ops.begin(), m.ops.end());
                const proc_result r = kxdd_timed(args);
                EXPECT_EQ(r.status, 1) << r.err;
                const std::string err = clean_err(r.err);
                EXPECT_TRUE(contains(err, "open [" + out + "] error: it is the input's own file (the input reads ")) << err;
                EXPECT_TRUE(contains(err, "it is left as it was\n")) << err;
                EXPECT_FALSE(contains(err, "records in")) << "refused before the copy: " << err;
                EXPECT_EQ(digests(paths()), before);
            }
        }
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_symlink(link, ec)) << "the link was replaced";
    }
    // The same image to a file of its own is copied.
    const proc_result r = kxdd_timed({"if=" + dir.file(set.name), "of=" + dir.file("copy.raw")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(digests(paths()), before);
}

// A FIFO in the place of any file of the set, with a writer waiting to feed
// it the file's bytes: the open refuses it without opening it (which would
// take its bytes, or wait for ever), before any output is made.
TEST_P(KxddInputFiles, AFifoInTheSetIsRefusedAtTheOpen) {
    const std::string out = dir.file("copy.raw");
    for (size_t i = 0; i < set.files.size(); ++i) {
        const std::string file = dir.file(set.files[i]), kept = file + ".kept";
        SCOPED_TRACE(set.files[i]);
        ASSERT_EQ(rename(file.c_str(), kept.c_str()), 0);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        {
            // Waits in its open of the FIFO until the test reaps it.
            live_proc writer({"sh", "-c", "exec cat \"$0\" >\"$1\"", kept, file}, {});
            const proc_result r = kxdd_timed({"if=" + dir.file(set.name), "of=" + out});
            EXPECT_EQ(r.status, 2) << r.err;
            const std::string err = clean_err(r.err);
            const bool striped_part = GetParam().k == kind::aff4 && i > 0;
            if (striped_part) {
                // The library looks for the part among the regular files.
                EXPECT_TRUE(contains(err, "and " + file + " is a stream: a part is read only from a regular file"))
                    << err;
            } else if (i == 0) {
                EXPECT_TRUE(contains(err, "error: it is a FIFO: an image is read from a regular file or a disk\n"))
                    << err;
            } else {
                EXPECT_TRUE(contains(err, "] is a FIFO: an image is read from a regular file or a disk\n")) << err;
            }
            EXPECT_FALSE(exists(out)) << "an output was made";
            EXPECT_FALSE(writer.ended()) << "the writer's FIFO was opened";
        }
        ASSERT_EQ(remove(file.c_str()), 0);
        ASSERT_EQ(rename(kept.c_str(), file.c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KxddInputFiles, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<kind_row>& p) { return std::string(p.param.name); });

// The other way round: an image output that writes a file the input reads
// (its side file, its cache file, the image itself), the input a plain file
// or the image: refused with or without conv=notrunc, nothing written.
TEST(KxddInputFilesOutputs, AnImageOutputThatWritesTheInputIsRefused) {
    temp_dir dir;
    const std::string data = random_bytes(300000, 5);
    const std::string base = dir.file("base.img"), cache = dir.file("c.cache"), side = dir.file("img.kxz_off");
    const std::string image = dir.file("same.kxz");
    write_file(base, data);
    write_file(cache, data);
    write_file(side, data);
    ASSERT_EQ(run_kxdd({"if=" + base, "of=" + image}).status, 0);
    struct row {
        const char* what;
        std::string in;
        std::string out;
        std::string said;
    };
    const row rows[] = {
        {"a .kxz output's side file", side, dir.file("img.kxz"),
         "(the input reads [" + side + "], which the output writes)"},
        {"a cache image's cache file", cache, base + "?wcache=" + cache,
         "(the input reads [" + cache + "], which the output writes)"},
        {"an image output onto its own file", image, image, "(the input reads it)"},
    };
    const std::string before = digests({base, cache, side, image});
    for (const row& w : rows) {
        for (const char* extra : {"", "conv=notrunc"}) {
            SCOPED_TRACE(std::string(w.what) + ", " + extra);
            std::vector<std::string> args{"if=" + w.in, "of=" + w.out};
            if (*extra) args.push_back(extra);
            const proc_result r = kxdd_timed(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(contains(clean_err(r.err), "open [" + w.out + "] error: it is the input's own file " + w.said))
                << r.err;
            EXPECT_EQ(digests({base, cache, side, image}), before);
        }
    }
    EXPECT_FALSE(exists(dir.file("img.kxz"))) << "the refused output was made";
    EXPECT_FALSE(exists(dir.file("c.kxi"))) << "the refused cache image wrote its project";

    // A cache image over the input's own file writes only its cache: the
    // copy of the base into it runs, and the base stays as it was.
    const std::string cache2 = dir.file("c2.cache");
    const proc_result r = kxdd_timed({"if=" + base, "of=" + base + "?wcache=" + cache2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(base) == data) << "the base changed";
    EXPECT_TRUE(run_kxdd({"if=" + base + "?wcache=" + cache2}).out == data) << "the cache image does not read as the base";
}

// An image output on a FIFO, with a reader waiting for it: refused at the
// open before anything is written (the writer goes back to its header).
TEST(KxddInputFilesOutputs, AnImageOutputOnAFifoIsRefused) {
    temp_dir dir;
    const std::string in = dir.file("in.raw"), base = dir.file("base.img");
    write_file(in, random_bytes(200000, 6));
    write_file(base, random_bytes(200000, 7));
    struct row {
        const char* fifo;
        std::string out;
        std::string said;
    };
    const row rows[] = {
        {"out.kxz", dir.file("out.kxz"), "error: it is a FIFO: an image is written to a regular file or a disk\n"},
        {"out.vmdk", dir.file("out.vmdk"), "error: it is a FIFO: an image is written to a regular file or a disk\n"},
        {"c.cache", base + "?wcache=" + dir.file("c.cache"),
         "error: its file [" + dir.file("c.cache") + "] is a FIFO: an image is written to a regular file or a disk\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.fifo);
        const std::string fifo = dir.file(w.fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        {
            live_proc reader({"sh", "-c", "exec cat \"$0\" >/dev/null", fifo}, {});
            const proc_result r = kxdd_timed({"if=" + in, "of=" + w.out});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(contains(clean_err(r.err), w.said)) << r.err;
            EXPECT_FALSE(reader.ended()) << "the reader's FIFO was opened";
        }
        ASSERT_EQ(remove(fifo.c_str()), 0);
        EXPECT_FALSE(exists(fifo + "_off")) << "a side file was made";
    }
}

// A ".kxz" image fed through a FIFO used to read as an empty image: in every
// mode it is refused, with no digest and no verdict.
TEST(KxddInputFilesOutputs, AKxzImageOnAFifoIsNoEmptyImage) {
    temp_dir dir;
    const std::string raw = dir.file("disk.raw"), img = dir.file("disk.kxz"), fifo = dir.file("f.kxz");
    const std::string empty = dir.file("empty.raw");
    write_file(raw, random_bytes(200000, 8));
    write_file(empty, "");
    ASSERT_EQ(run_kxdd({"if=" + raw, "of=" + img}).status, 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> modes[] = {
        {"of=" + dir.file("out.raw")},
        {"hash_mode=md5"},
        {"of=" + empty, "diff_mode=byte"},
    };
    for (const auto& ops : modes) {
        SCOPED_TRACE(ops[0]);
        live_proc writer({"sh", "-c", "exec cat \"$0\" >\"$1\"", img, fifo}, {});
        std::vector<std::string> args{"if=" + fifo};
        args.insert(args.end(), ops.begin(), ops.end());
        const proc_result r = kxdd_timed(args);
        EXPECT_EQ(r.status, 2) << r.err;
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "open [" + fifo + "] error: it is a FIFO: an image is read from a regular file or a disk\n"))
            << err;
        EXPECT_FALSE(contains(err, "diff_same=")) << err;
        EXPECT_FALSE(contains(err, "d41d8cd98f00b204e9800998ecf8427e")) << err;
        EXPECT_FALSE(exists(dir.file("out.raw")));
        EXPECT_EQ(file_size(empty), 0);
    }
}

}  // namespace
