// Fixtures of the image driver tests: the image tools that make real
// images, seeded disk contents with runs of zeros, and byte comparisons.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libblock/bd.h"
#include "libblock/drivers/bd_smif.h"
#include "support/ci.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace img_test {

// Full path of a program in PATH or the system directories; empty when absent.
inline std::string find_tool(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string p = dirs.substr(pos, end - pos) + "/" + name;
        if (end > pos && access(p.c_str(), X_OK) == 0) return p;
        pos = end + 1;
    }
    return {};
}

// Skips the test (fails it under CI) when the condition does not hold.
#define IMG_REQUIRE(cond, what) TEST_REQUIRE(cond, (what) << " is missing")

#define IMG_NEED_TOOL(name) IMG_REQUIRE(!::img_test::find_tool(name).empty(), std::string("the program ") + (name))

// n bytes of seeded noise, with a run of zeros from 1 MiB - 512 over 1.5 MiB
// (unallocated blocks in the images) when the data is long enough.
inline std::string disk_data(size_t n, uint32_t seed = 7) {
    std::string d(n, '\0');
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        memcpy(&d[i], &v, 8);
    }
    size_t from = (1u << 20) - 512;
    size_t to = from + 3 * (1u << 19);
    if (n >= to) memset(&d[from], 0, to - from);
    return d;
}

// Equal byte strings; the first difference in the failure text.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                         << ", first difference at byte " << i;
}

// Runs a program; a failure shows its output.
inline ::testing::AssertionResult run_ok(const std::vector<std::string>& argv) {
    proc_result r = run_proc(argv);
    if (r.status == 0) return ::testing::AssertionSuccess();
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return ::testing::AssertionFailure() << cmd << "exited " << r.status << ": " << excerpt(r.err) << excerpt(r.out);
}

// The whole device, read from its start in pieces of the given size with
// the current position.
inline std::string read_all(bd_dev* dev, size_t piece) {
    std::string out;
    std::string buf(piece, '\0');
    for (;;) {
        int64_t n = bd_read(dev, buf.data(), static_cast<int64_t>(piece));
        if (n <= 0) {
            EXPECT_EQ(n, 0) << bd_errmsg(dev);
            break;
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// The device information (GET_DEV_INFO).
inline bd_dev_info dev_info(bd_dev* dev) {
    bd_dev_info info{};
    EXPECT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof info), 0) << bd_errmsg(dev);
    return info;
}

// The disk read through the image library alone, in pieces of the given
// size: what the driver returned for every image of the library before it
// read some kinds itself. Nothing when the library fails to open or to read it.
inline std::optional<std::string> library_read(const std::string& path, size_t piece) {
    const smif_module* m = smif_module_find(path.c_str());
    if (!m) return std::nullopt;
    void* e = nullptr;
    auto drop = [&] {
        if (e) m->error_free(&e);
        e = nullptr;
    };
    void* lib = nullptr;
    if (m->initialize(&lib, &e) != 1) {
        drop();
        return std::nullopt;
    }
    std::optional<std::string> out;
    uint64_t size = 0;
    if (m->open(lib, path.c_str(), 1, &e) == 1) {
        // A VMDK image's extents in files of their own.
        bool extents = !m->open_extent_data_files || m->open_extent_data_files(lib, &e) == 1;
        if (extents && m->get_media_size(lib, &size, &e) == 1) {
            out.emplace();
            std::string buf(piece, '\0');
            for (uint64_t at = 0; at < size; at += piece) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - at));
                if (m->read_buffer_at_offset(lib, buf.data(), n, static_cast<int64_t>(at), &e) != static_cast<ssize_t>(n)) {
                    out.reset();
                    break;
                }
                out->append(buf.data(), n);
            }
        }
        drop();
        m->close(lib, &e);
    }
    drop();
    m->free(&lib, &e);
    drop();
    return out;
}

// The device through the block layer, in pieces of the given size; nothing
// when a read fails.
inline std::optional<std::string> device_read(bd_dev* dev, size_t piece) {
    std::string out;
    std::string buf(piece, '\0');
    int64_t size = bd_size(dev);
    for (int64_t at = 0; at < size;) {
        int64_t n = bd_pread(dev, buf.data(), static_cast<int64_t>(piece), at);
        if (n <= 0) return n < 0 ? std::nullopt : std::optional<std::string>(out);
        out.append(buf.data(), static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// Gives the raw disk file two DOS partitions, the second 8000 sectors from
// sector 5000; the disk's bytes after.
inline std::string partition_disk(const std::string& raw) {
    proc_result r = run_proc({find_tool("sfdisk"), "-q", raw},
                             "label: dos\nstart=2048,size=2048,type=83\nstart=5000,size=8000,type=83\n");
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    return read_file(raw);
}

// Windows into the image img of the partitioned disk raw (partition_disk) -
// the second partition, a sector offset - and kxdd's block size, skip and
// count give what GNU dd reads from raw; ours and theirs are the two copies.
inline void expect_windows_as_gnu_dd(const std::string& img, const std::string& raw, const std::string& ours,
                                     const std::string& theirs) {
    struct row {
        std::string in;  // the input's name after the image's
        std::vector<std::string> kx;
        std::vector<std::string> dd;
    };
    const row rows[] = {
        {"", {"bs=4096", "skip=511", "count=3"}, {"bs=4096", "skip=511", "count=3"}},
        {"", {"bs=1000", "skip=2097", "count=9"}, {"bs=1000", "skip=2097", "count=9"}},
        {"", {"bs=3M", "skip=2"}, {"bs=3M", "skip=2"}},
        {"", {"bs=512", "skip=16389"}, {"bs=512", "skip=16389"}},
        {"?sector_off=4095", {"bs=64K", "count=40"}, {"bs=512", "skip=4095", "count=5120"}},
        {"?vol_idx=2", {"bs=1M", "skip=1", "count=2"}, {"bs=512", "skip=7048", "count=4096"}},
        {"?vol_idx=2", {"bs=4096", "skip=990"}, {"bs=512", "skip=12920", "count=80"}},
    };
    for (const row& w : rows) {
        std::string args;
        for (const auto& a : w.kx) args += a + " ";
        SCOPED_TRACE(w.in + " " + args);
        std::vector<std::string> kx{"if=" + img + w.in, "of=" + ours};
        kx.insert(kx.end(), w.kx.begin(), w.kx.end());
        proc_result k = run_kxdd(kx);
        ASSERT_EQ(k.status, 0) << excerpt(k.err);
        std::vector<std::string> dd{find_tool("dd"), "if=" + raw, "of=" + theirs, "status=none"};
        dd.insert(dd.end(), w.dd.begin(), w.dd.end());
        ASSERT_TRUE(run_ok(dd));
        std::string want = read_file(theirs);
        EXPECT_FALSE(want.empty());
        EXPECT_TRUE(same_bytes(read_file(ours), want));
    }
}

// A read error at file offsets [from, to) of the image img, inside the data
// of the disk's block at block_off (64 KiB, the copy's block size): the copy
// to out, which reads the image from its own file (the debug line direct),
// ends well with that block filled with zero bytes, named by its offset and
// counted, and every other byte as in data.
inline void expect_read_error_fills_its_block(const std::string& img, const std::string& data, uint64_t from,
                                              uint64_t to, uint64_t block_off, const std::string& out,
                                              const char* direct) {
    fi_options o;
    o.path = img;
    o.err = "EIO";
    o.ranges = {{from, to}};
    fi_env_guard env(o);
    proc_result p = run_kxdd({"if=" + img, "of=" + out, "bs=64K", "level=dbg"});
    EXPECT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_NE(p.err.find(direct), std::string::npos) << excerpt(p.err);
    EXPECT_NE(p.err.find("offset=" + std::to_string(block_off) + " bs=65536 errno=-250 error: Input/output error"),
              std::string::npos)
        << excerpt(p.err);
    EXPECT_NE(p.err.find("65536 bytes (64.0K) of the input could not be read"), std::string::npos) << excerpt(p.err);
    std::string want = data;
    memset(&want[block_off], 0, 65536);
    EXPECT_TRUE(same_bytes(read_file(out), want));
}

}  // namespace img_test
