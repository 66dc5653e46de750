// Dynamic VHD images written by hand, for the tests of the VHD checks and
// reader and of the image-library driver: blocks in an order of their own,
// sector bitmaps with clear bits over stored bytes, and the disk as the
// format defines it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libpal/memory/mem_endian.h"

namespace vhd_fixture {

inline constexpr int k_big = mem_swap_of(true);

// A dynamic VHD: the disk's size, the block size, and per block its sector
// bitmap (bytes, the first sector in the high bit of the first byte) or
// nothing for a block not in the file. Blocks are stored in the file in the
// reverse order of the disk, so the table's mapping matters. Every stored
// sector, whatever its bit, holds bytes of its own (never zeros).
struct vhd_spec {
    uint64_t disk_size;
    uint32_t block_size;
    std::vector<std::optional<std::vector<uint8_t>>> bitmaps;
};

struct vhd_made {
    std::string file;                   // the image's bytes
    std::string expected;               // the disk as the format defines it
    std::vector<bool> stored_but_clear;  // sectors in a block of the file whose bit is clear
    size_t header_at = 512;
    size_t table_at = 1536;
};

inline uint32_t checksum(const std::string& s, size_t from, size_t size, size_t at) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        if (i < at || i >= at + 4) sum += static_cast<uint8_t>(s[from + i]);
    return ~sum;
}

inline void put32(std::string& s, size_t at, uint32_t v) { mem_set_u32(k_big, s.data(), at, v); }
inline void put64(std::string& s, size_t at, uint64_t v) { mem_set_u64(k_big, s.data(), at, v); }

// Recomputes the checksums of the trailing footer and of the header, and
// copies the footer to the start.
inline void seal(vhd_made& img) {
    std::string& f = img.file;
    size_t end = f.size() - 512;
    put32(f, end + 64, checksum(f, end, 512, 64));
    f.replace(0, 512, f.substr(end, 512));
    put32(f, img.header_at + 36, checksum(f, img.header_at, 1024, 36));
}

inline char stored_byte(size_t sector, size_t i) { return static_cast<char>(0x11 + sector * 7 + i / 64); }

inline vhd_made make_hand_vhd(const vhd_spec& spec) {
    vhd_made img;
    const uint64_t spb = spec.block_size / 512;
    const uint64_t bitmap_bytes = ((spb + 7) / 8 + 511) / 512 * 512;
    const size_t blocks = spec.bitmaps.size();
    std::string footer(512, '\0');
    memcpy(footer.data(), "conectix", 8);
    put32(footer, 8, 2);
    put32(footer, 12, 0x10000);
    put64(footer, 16, img.header_at);
    memcpy(footer.data() + 28, "qem2", 4);
    put64(footer, 40, spec.disk_size);
    put64(footer, 48, spec.disk_size);
    put32(footer, 60, 3);
    std::string header(1024, '\0');
    memcpy(header.data(), "cxsparse", 8);
    put64(header, 8, UINT64_MAX);
    put64(header, 16, img.table_at);
    put32(header, 24, 0x10000);
    put32(header, 28, static_cast<uint32_t>(blocks));
    put32(header, 32, spec.block_size);
    std::string table((blocks * 4 + 511) / 512 * 512, '\xff');
    img.file = footer + header + table;
    img.expected.assign(spec.disk_size, '\0');
    img.stored_but_clear.assign((spec.disk_size + 511) / 512, false);
    for (size_t b = blocks; b-- > 0;) {
        if (!spec.bitmaps[b]) continue;
        std::string bitmap(bitmap_bytes, '\0');
        const std::vector<uint8_t>& bits = *spec.bitmaps[b];
        memcpy(bitmap.data(), bits.data(), std::min<size_t>(bits.size(), bitmap_bytes));
        put32(img.file, img.table_at + b * 4, static_cast<uint32_t>(img.file.size() / 512));
        std::string data(spec.block_size, '\0');
        for (uint64_t s = 0; s < spb; ++s) {
            uint64_t sector = b * spb + s;
            for (size_t i = 0; i < 512; ++i) data[s * 512 + i] = stored_byte(sector, i);
            if (sector * 512 >= spec.disk_size) continue;
            bool set = (static_cast<uint8_t>(bitmap[s / 8]) >> (7 - s % 8)) & 1;
            size_t n = static_cast<size_t>(std::min<uint64_t>(512, spec.disk_size - sector * 512));
            if (set)
                img.expected.replace(sector * 512, n, data, s * 512, n);
            else
                img.stored_but_clear[sector] = true;
        }
        img.file += bitmap + data;
    }
    img.file += footer;
    seal(img);
    return img;
}

// 16 sectors to a block; block 0 partly marked (the second byte's bits in
// both halves), block 1 not in the file, block 2 fully marked, block 3
// marked in a run that ends inside its first byte, block 4 the disk's last
// 3.5 sectors with every bit set. Blocks 0 and 3 hold stored bytes in
// sectors whose bit is clear.
inline vhd_spec partial_bitmaps() {
    return {4 * 8192 + 3 * 512 + 256, 8192,
            {std::vector<uint8_t>{0xb1, 0x7e}, std::nullopt, std::vector<uint8_t>{0xff, 0xff},
             std::vector<uint8_t>{0x3c, 0x00}, std::vector<uint8_t>{0xff, 0xff}}};
}

// 8 sectors to a block, one byte of bitmap each; the disk ends 100 bytes
// into a sector whose bit is clear.
inline vhd_spec byte_bitmaps() {
    return {4 * 4096 + 512 + 100, 4096,
            {std::vector<uint8_t>{0x81}, std::nullopt, std::vector<uint8_t>{0xff}, std::vector<uint8_t>{0x7e},
             std::vector<uint8_t>{0x80}}};
}

}  // namespace vhd_fixture
