// Partition tables as outside bytes: every scheme's reader over a disk image,
// then every vol_idx the listing offers (and the first ones past it).
//
// Input: the disk image.
//
// Checks beyond "no crash":
//   - the listing is bounded and every volume of it is what libpart_get_vol
//     gives for its index: its start and size in sectors as bytes, except
//     that a device without a partition table is one volume of the whole
//     device, a last sector cut short included; an index out of range fails
//     with "vol_idx=%d valid values: 1-%d";
//   - a device opened with "?vol_idx=N" has that volume's window, cut at the
//     end of the image, or is refused when nothing of it lies inside; any
//     bytes it reads are the image's bytes at the volume's start plus the
//     offset (a window never delivers bytes from anywhere else);
//   - nothing of it writes: the image is unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_fileutil.h"
#include "libpart/part.h"

namespace {

using fuzz::read_file;

constexpr int k_open_cap = 8;  // volumes opened through the block layer per input

// A volume's byte window as the lookup gives it.
struct window {
    bool fits;
    uint64_t start;
    uint64_t size;
};

struct dev_guard {
    bd_dev* d;
    ~dev_guard() {
        if (d) bd_close(d);
    }
};

// The bytes a read of the window at off gave must be the image's own.
void check_window_read(bd_dev* dev, const bd_vol& vol, const std::string& image, int64_t off, int64_t len) {
    if (off < 0 || len <= 0) return;
    std::string buf(static_cast<size_t>(len), '\0');
    const int64_t n = bd_pread(dev, buf.data(), len, off);
    FUZZ_CHECK(n >= -1 && n <= len);
    if (n <= 0) return;
    // Nothing from past the window's end.
    FUZZ_CHECK(static_cast<uint64_t>(off) < vol.vol_size && static_cast<uint64_t>(n) <= vol.vol_size - static_cast<uint64_t>(off));
    const uint64_t at = vol.vol_start + static_cast<uint64_t>(off);
    FUZZ_CHECK(at + static_cast<uint64_t>(n) <= image.size());
    FUZZ_CHECK(buf.compare(0, static_cast<size_t>(n), image, static_cast<size_t>(at), static_cast<size_t>(n)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    bd_init2();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch("disk.img");
    fuzz::write_file(path, data, size);
    const std::string image = read_file(path);

    part_list list{};
    char err[4096] = "";
    const int rc = libpart_get(path.c_str(), &list, err);
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
    if (rc != 0) {
        FUZZ_CHECK(list.count == 0 && list.vols == nullptr);
        FUZZ_CHECK(read_file(path) == image);
        return 0;
    }
    FUZZ_CHECK(list.count >= 1 && list.sector_size > 0);
    FUZZ_CHECK(list.image_size == image.size());
    FUZZ_CHECK(list.scheme <= PART_SCHEME_DVH);
    const uint32_t count = list.count, ss = list.sector_size;
    const bool whole = list.scheme == PART_SCHEME_VOLUME;
    std::vector<part_vol> vols(list.vols, list.vols + count);
    part_list_free(&list);
    // No table: one volume, the device's whole sectors.
    if (whole) FUZZ_CHECK(count == 1 && vols[0].start == 0 && vols[0].size == image.size() / ss);

    // The byte windows of the volumes, as libpart_get_vol gives them (one
    // that does not fit in 64-bit byte offsets it refuses).
    std::vector<window> windows(count);
    for (uint32_t i = 0; i < count; i++) {
        const part_vol& pv = vols[i];
        uint64_t start = 0, len = 0, end = 0;
        windows[i].fits = !__builtin_mul_overflow(pv.start, uint64_t{ss}, &start) &&
                          !__builtin_mul_overflow(pv.size, uint64_t{ss}, &len) &&
                          !__builtin_add_overflow(start, len, &end) && end <= uint64_t{INT64_MAX};
        windows[i].start = start;
        windows[i].size = whole ? image.size() : len;
    }

    for (int idx = -1; idx <= static_cast<int>(count) + 1; idx++) {
        bd_vol vol{};
        char e[4096] = "";
        const int r = libpart_get_vol(path.c_str(), idx, &vol, e);
        if (idx >= 1 && idx <= static_cast<int>(count)) {
            // A window that does not fit in 64-bit byte offsets is refused.
            const window& w = windows[idx - 1];
            if ((r == 0) != w.fits) fprintf(stderr, "vol_idx=%d of %u: %d [%s]\n", idx, count, r, e);
            FUZZ_CHECK((r == 0) == w.fits);
            if (w.fits) FUZZ_CHECK(vol.vol_start == w.start && vol.vol_size == w.size);
        } else {
            char want[64];
            snprintf(want, sizeof want, "vol_idx=%d valid values: 1-%u", idx, count);
            FUZZ_CHECK(r == -1 && std::string(e) == want);
        }
    }

    for (uint32_t idx = 1; idx <= std::min<uint32_t>(count, k_open_cap); idx++) {
        const window& w = windows[idx - 1];
        const std::string url = path + "?vol_idx=" + std::to_string(idx);
        verr_info e{};
        dev_guard dev{bd_open_err(url.c_str(), OS_PF_RDONLY | BD_OFLAG_IMAGE, &e)};
        // What of the window lies inside the image; an empty one is refused.
        const uint64_t inside =
            w.fits && w.start < image.size() ? std::min<uint64_t>(w.size, image.size() - w.start) : 0;
        if (!dev.d) {
            FUZZ_CHECK(inside == 0);
            continue;
        }
        FUZZ_CHECK(inside > 0);
        bd_vol vol{};
        FUZZ_CHECK(bd_get_vol(dev.d, &vol) == 0);
        FUZZ_CHECK(vol.vol_start == w.start && vol.vol_size == inside);
        const int64_t vsize = static_cast<int64_t>(w.size);
        check_window_read(dev.d, vol, image, 0, ss);
        check_window_read(dev.d, vol, image, vsize - ss, 2 * static_cast<int64_t>(ss));
        check_window_read(dev.d, vol, image, vsize, ss);
        check_window_read(dev.d, vol, image, static_cast<int64_t>(inside) - 1, ss);
    }
    FUZZ_CHECK(read_file(path) == image);
    return 0;
}
