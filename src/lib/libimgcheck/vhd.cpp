// Dynamic VHD images read from their own file (see vhd.h). The file
// holds, in big-endian fields: a 512-byte footer at its end with a copy at
// offset 0, a 1024-byte dynamic disk header where the footer's data offset
// says, the block allocation table where the header says (one 32-bit sector
// number per block, 0xFFFFFFFF for a block not in the file), and the blocks:
// each a sector bitmap (one bit per sector, the first sector in the high bit
// of the first byte, padded to whole sectors) followed by the block's data.
#include "libimgcheck/vhd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/memory/mem_endian.h"
#include "libpal/memory/pl_mem.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_sector = 512;
constexpr size_t k_footer_size = 512;
constexpr size_t k_header_size = 1024;
constexpr uint32_t k_type_fixed = 2;
constexpr uint32_t k_type_dynamic = 3;
constexpr uint32_t k_type_differencing = 4;
constexpr uint32_t k_not_in_file = 0xFFFFFFFF;
constexpr uint32_t k_no_block = 0xFFFFFFFF;
// The library reads no block whose bitmap is less than a byte.
constexpr uint32_t k_min_block = 8 * k_sector;
// Far above the 2 TiB a VHD can describe (1 Mi entries of 2 MiB blocks).
constexpr uint64_t k_max_table_bytes = 256u << 20;

// Field offsets of the footer.
constexpr size_t k_footer_data_offset = 16;
constexpr size_t k_footer_current_size = 48;
constexpr size_t k_footer_disk_type = 60;
constexpr size_t k_footer_checksum = 64;
// Field offsets of the dynamic disk header.
constexpr size_t k_header_table_offset = 16;
constexpr size_t k_header_max_entries = 28;
constexpr size_t k_header_block_size = 32;
constexpr size_t k_header_checksum = 36;
// The parent's identifier, name and locators: all zero without a parent.
constexpr size_t k_header_parent_from = 40;
constexpr size_t k_header_parent_id_end = 56;
constexpr size_t k_header_parent_name = 64;
constexpr size_t k_header_parent_end = 768;

// The one's complement of the sum of the bytes, the checksum's own four
// bytes left out; equal to the stored checksum in a sound structure.
bool checksum_holds(const uint8_t* p, size_t size, size_t at) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        if (i < at || i >= at + 4) sum += p[i];
    return ~sum == mem_get_be32(p, at);
}

bool all_zero(const uint8_t* p, size_t from, size_t to) {
    return std::all_of(p + from, p + to, [](uint8_t b) { return b == 0; });
}

}  // namespace

struct vhd_dyn {
    img_file* file;  // the caller's
    uint64_t disk_size;
    uint64_t block_size;
    uint64_t bitmap_bytes;  // the sector bitmap before each block's data, whole sectors
    uint64_t blocks;        // table entries the disk uses
    uint64_t data_end;      // the trailing footer's offset: the blocks lie before it
    uint32_t* table;        // host order
    uint32_t cached;        // the block whose bitmap is held, or k_no_block
    uint8_t* bitmap;
    // The reason the reader leaves the image is one the library reads well
    // (a fixed disk), not doubt.
    bool library;
    char reason[128];  // a reason with numbers in it
};

namespace {

bool overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) { return a < b + b_len && b < a + a_len; }

// The bytes of the allocated block b in the file: its bitmap and its whole
// data. The format stores every block whole, the disk's last one too where
// the disk uses only part of it: a table that puts it where it does not fit
// whole (over the trailing footer) is damaged, even where the part the disk
// uses would fit.
uint64_t block_span(const vhd_dyn* v, uint64_t) { return v->bitmap_bytes + v->block_size; }

// What of the blocks' places the reader doubts, into v->reason: a block over
// the header, over the table or over another block. The library reads such
// a block's bytes as the disk's, as if read well; `qemu-img` refuses some
// such images and reads others otherwise. nullptr when none.
const char* check_blocks(vhd_dyn* v, uint64_t header_at, uint64_t table_at, uint64_t table_bytes) {
    uint64_t stored = 0;
    for (uint64_t b = 0; b < v->blocks; ++b) {
        if (v->table[b] == k_not_in_file) continue;
        ++stored;
        uint64_t at = uint64_t{v->table[b]} * k_sector;
        const char* over = nullptr;
        if (overlap(at, block_span(v, b), header_at, k_header_size)) over = "its header";
        else if (overlap(at, block_span(v, b), table_at, table_bytes)) over = "its table";
        if (over) {
            snprintf(v->reason, sizeof v->reason, "its block %llu overlaps %s", static_cast<unsigned long long>(b), over);
            return v->reason;
        }
    }
    if (stored < 2) return nullptr;
    // In the order of their places, each block ends before the next starts.
    auto* places = static_cast<uint32_t*>(pl_malloc(stored * 4));
    if (!places) return "no memory for its table";
    uint64_t n = 0;
    for (uint64_t b = 0; b < v->blocks; ++b)
        if (v->table[b] != k_not_in_file) places[n++] = v->table[b];
    std::sort(places, places + n);
    const uint64_t whole = v->bitmap_bytes + v->block_size;
    const char* why = nullptr;
    for (uint64_t i = 1; i < n && !why; ++i) {
        if (uint64_t{places[i]} * k_sector >= uint64_t{places[i - 1]} * k_sector + whole) continue;
        // The two blocks: the first at the lower place, another at the next.
        uint64_t first = 0;
        while (v->table[first] != places[i - 1]) ++first;
        uint64_t second = 0;
        while (second == first || v->table[second] != places[i]) ++second;
        snprintf(v->reason, sizeof v->reason, "its blocks %llu and %llu overlap",
                 static_cast<unsigned long long>(std::min(first, second)),
                 static_cast<unsigned long long>(std::max(first, second)));
        why = v->reason;
    }
    pl_free(places);
    return why;
}

// What of the file the reader doubts, or why it leaves the image to the
// library (v->library); nullptr when everything fits. Fills v's sizes and
// table.
const char* check_image(vhd_dyn* v, uint64_t file_size) {
    uint8_t footer[k_footer_size];
    if (file_size < k_footer_size) return "the file is too short";
    // Everything but the trailing footer lies before it.
    uint64_t end = file_size - k_footer_size;
    if (img_file_read(v->file, footer, k_footer_size, end) != 0) return "its footer cannot be read";
    if (memcmp(footer, "conectix", 8) != 0 || !checksum_holds(footer, k_footer_size, k_footer_checksum))
        return "no sound footer at its end";
    if (mem_get_be64(footer, k_footer_current_size) != v->disk_size) return "its size is not the library's";
    uint32_t type = mem_get_be32(footer, k_footer_disk_type);
    if (type == k_type_fixed) {
        // The disk's bytes as they are, before the footer.
        v->library = true;
        return "a fixed disk";
    }
    // The library opens a differencing disk and fails its reads.
    if (type == k_type_differencing) return "it is a differencing disk, and parent disks are not read";
    if (type != k_type_dynamic) return "its disk type is unknown";
    uint8_t copy[k_footer_size];
    if (file_size < 2 * k_footer_size + k_header_size) return "the file is too short";
    if (img_file_read(v->file, copy, k_footer_size, 0) != 0) return "its footer cannot be read";
    if (memcmp(footer, copy, k_footer_size) != 0) return "the footer's copy at its start differs";
    uint64_t header_at = mem_get_be64(footer, k_footer_data_offset);
    if (header_at < k_footer_size || header_at > end || end - header_at < k_header_size)
        return "its header lies outside the file";
    uint8_t header[k_header_size];
    if (img_file_read(v->file, header, k_header_size, header_at) != 0) return "its header cannot be read";
    if (memcmp(header, "cxsparse", 8) != 0 || !checksum_holds(header, k_header_size, k_header_checksum))
        return "no sound dynamic disk header";
    if (!all_zero(header, k_header_parent_from, k_header_parent_id_end) ||
        !all_zero(header, k_header_parent_name, k_header_parent_end))
        return "it names a parent";
    uint32_t block_size = mem_get_be32(header, k_header_block_size);
    if (block_size < k_min_block || (block_size & (block_size - 1)) != 0)
        return "its block size is not a power of two of at least 8 sectors";
    v->block_size = block_size;
    uint64_t sectors_per_block = block_size / k_sector;
    v->bitmap_bytes = ((sectors_per_block + 7) / 8 + k_sector - 1) / k_sector * k_sector;
    v->blocks = v->disk_size / block_size + (v->disk_size % block_size != 0);
    if (v->blocks > mem_get_be32(header, k_header_max_entries)) return "its table does not cover the disk";
    uint64_t table_at = mem_get_be64(header, k_header_table_offset);
    uint64_t table_bytes = v->blocks * 4;
    if (table_bytes > k_max_table_bytes) return "its table is too large";
    if (table_at < k_footer_size || table_at > end || end - table_at < table_bytes)
        return "its table lies outside the file";
    if (overlap(table_at, table_bytes, header_at, k_header_size)) return "its table overlaps its header";
    v->table = static_cast<uint32_t*>(pl_malloc(std::max<uint64_t>(table_bytes, 4)));
    v->bitmap = static_cast<uint8_t*>(pl_malloc(v->bitmap_bytes));
    if (!v->table || !v->bitmap) return "no memory for its table";
    if (img_file_read(v->file, v->table, table_bytes, table_at) != 0) return "its table cannot be read";
    for (uint64_t b = 0; b < v->blocks; ++b)
        v->table[b] = mem_get_be32(reinterpret_cast<const uint8_t*>(v->table), b * 4);
    if (const char* why = check_blocks(v, header_at, table_at, table_bytes)) return why;
    v->data_end = end;
    v->cached = k_no_block;
    return nullptr;
}

// Whether the allocated block b lies whole between the footer's copy and
// the trailing footer. One that does not is damaged: its reads fail (the library reads one over
// the footer's copy with stored bytes for sectors its bitmap leaves out).
bool block_fits(const vhd_dyn* v, uint64_t b) {
    uint64_t need = block_span(v, b);
    uint64_t at = uint64_t{v->table[b]} * k_sector;
    return at >= k_footer_size && at <= v->data_end && v->data_end - at >= need;
}

// Whether sector s of a block is in the file: its bit, the first sector in
// the high bit of the first byte.
bool sector_bit(const uint8_t* bitmap, uint64_t s) { return ((bitmap[s / 8] >> (7 - s % 8)) & 1) != 0; }

// The end (exclusive, at most limit, past s) of the run of sectors from s
// whose bits all equal the bit of s.
uint64_t run_end(const uint8_t* bitmap, uint64_t s, uint64_t limit) {
    const bool set = sector_bit(bitmap, s);
    const uint8_t whole = set ? 0xFF : 0x00;
    ++s;
    while (s < limit && s % 8 != 0 && sector_bit(bitmap, s) == set) ++s;
    if (s % 8 == 0)
        while (s + 8 <= limit && bitmap[s / 8] == whole) s += 8;
    while (s < limit && sector_bit(bitmap, s) == set) ++s;
    return s;
}

void set_cut_short(verr_info* err, uint64_t block, uint64_t at) {
    VERR_SET(err, VERR_INVALID_FILE_HEAD, "the VHD file ends before the data of block %llu (file offset %llu)",
             static_cast<unsigned long long>(block), static_cast<unsigned long long>(at));
}

// Reads n bytes from byte `from` of the allocated block b into out.
int read_in_block(vhd_dyn* v, uint64_t b, uint64_t from, uint8_t* out, uint64_t n, verr_info* err) {
    uint64_t start = static_cast<uint64_t>(v->table[b]) * k_sector;
    if (!block_fits(v, b)) {
        VERR_SET(err, VERR_INVALID_FILE_HEAD,
                 "the VHD file's block %llu at file offset %llu overlaps a footer or lies past the file's end",
                 static_cast<unsigned long long>(b), static_cast<unsigned long long>(start));
        return -1;
    }
    if (v->cached != b) {
        v->cached = k_no_block;  // a failed read leaves no bitmap
        int rc = img_file_read(v->file, v->bitmap, v->bitmap_bytes, start);
        if (rc != 0) {
            if (rc < 0) img_file_read_failed(err);
            else set_cut_short(err, b, start);
            return -1;
        }
        v->cached = static_cast<uint32_t>(b);
    }
    uint64_t data = start + v->bitmap_bytes;
    uint64_t to = from + n;
    uint64_t s = from / k_sector;
    uint64_t last = (to + k_sector - 1) / k_sector;
    while (s < last) {
        bool set = sector_bit(v->bitmap, s);
        uint64_t e = run_end(v->bitmap, s, last);
        uint64_t a = std::max(from, s * k_sector);
        uint64_t z = std::min(to, e * k_sector);
        if (!set) {
            memset(out + (a - from), 0, z - a);
        } else {
            int rc = img_file_read(v->file, out + (a - from), z - a, data + a);
            if (rc != 0) {
                if (rc < 0) img_file_read_failed(err);
                else set_cut_short(err, b, data + a);
                return -1;
            }
        }
        s = e;
    }
    return 0;
}

}  // namespace

namespace {

// How far from the file's end a misplaced footer is looked for.
constexpr uint64_t k_footer_search = 1u << 20;

// A file whose start holds a sound footer copy (a dynamic disk) and whose
// last 512 bytes hold none: the reason it is refused, naming where the
// footer is when the file's last MiB holds it on a sector boundary.
void refuse_misplaced_footer(img_file* f, const uint8_t* copy, uint64_t file_size, verr_info* err) {
    uint8_t at[k_footer_size];
    uint64_t off = (file_size - k_footer_size) / k_sector * k_sector;
    for (uint64_t seen = 0; off >= k_sector && seen < k_footer_search; off -= k_sector, seen += k_sector) {
        if (img_file_read(f, at, k_footer_size, off) != 0) break;
        if (memcmp(at, copy, k_footer_size) == 0) {
            VERR_SET(err, VERR_NOT_SUPPORTED,
                     "the VHD image cannot be read: its footer is at byte %llu, followed by %llu bytes that are no "
                     "part of the image",
                     static_cast<unsigned long long>(off),
                     static_cast<unsigned long long>(file_size - off - k_footer_size));
            return;
        }
    }
    VERR_SET(err, VERR_NOT_SUPPORTED,
             "the VHD image cannot be read: its last 512 bytes are not its footer (the file is cut short or damaged)");
}

}  // namespace

img_before vhd_file_check(img_file* f, verr_info* err) {
    uint64_t file_size = img_file_size(f);
    uint8_t footer[k_footer_size];
    if (file_size < k_footer_size || img_file_read(f, footer, k_footer_size, file_size - k_footer_size) != 0)
        return img_before::open;
    if (memcmp(footer, "conectix", 8) != 0) {
        // The library looks for the footer only in the file's last 512
        // bytes, and refuses the file with no reason a user can act on.
        uint8_t copy[k_footer_size];
        if (file_size >= 2 * k_footer_size && img_file_read(f, copy, k_footer_size, 0) == 0 &&
            memcmp(copy, "conectix", 8) == 0 && checksum_holds(copy, k_footer_size, k_footer_checksum)) {
            refuse_misplaced_footer(f, copy, file_size, err);
            return img_before::refused;
        }
        return img_before::open;
    }
    if (!checksum_holds(footer, k_footer_size, k_footer_checksum)) return img_before::open;
    uint32_t type = mem_get_be32(footer, k_footer_disk_type);
    bool empty = mem_get_be64(footer, k_footer_current_size) == 0 && (type == k_type_fixed || type == k_type_dynamic);
    return empty ? img_before::empty : img_before::open;
}

int vhd_dyn_open(img_file* f, uint64_t media_size, vhd_dyn** out, verr_info* err) {
    *out = nullptr;
    const char* path = img_file_path(f);
    auto* v = static_cast<vhd_dyn*>(pl_zalloc(sizeof(vhd_dyn)));
    const char* why = v ? nullptr : "no memory for its reader";
    if (v) {
        v->file = f;
        v->disk_size = media_size;
        why = check_image(v, img_file_size(f));
    }
    if (why) {
        bool library = v && v->library;
        LOG2(LOG2_DBG, "block2", "vhd [%s]: %s; %s\n", path, why, library ? "read through the library" : "refused");
        if (!library) VERR_SET(err, VERR_NOT_SUPPORTED, "the VHD image cannot be read: %s", why);
        vhd_dyn_close(v);
        return library ? 0 : -1;
    }
    LOG2(LOG2_DBG, "block2", "vhd [%s]: dynamic disk of %llu blocks of %llu bytes, read from the file\n", path,
         static_cast<unsigned long long>(v->blocks), static_cast<unsigned long long>(v->block_size));
    *out = v;
    return 0;
}

void vhd_dyn_close(vhd_dyn* v) {
    if (!v) return;
    pl_free(v->table);
    pl_free(v->bitmap);
    pl_free(v);
}

int64_t vhd_dyn_read(vhd_dyn* v, void* buf, int64_t len, int64_t pos, verr_info* err) {
    if (len < 0 || pos < 0 || static_cast<uint64_t>(pos) > v->disk_size ||
        static_cast<uint64_t>(len) > v->disk_size - static_cast<uint64_t>(pos)) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    auto* out = static_cast<uint8_t*>(buf);
    uint64_t at = static_cast<uint64_t>(pos);
    uint64_t left = static_cast<uint64_t>(len);
    while (left > 0) {
        uint64_t b = at / v->block_size;
        uint64_t from = at % v->block_size;
        uint64_t n = std::min(left, v->block_size - from);
        if (v->table[b] == k_not_in_file) {
            memset(out, 0, n);
        } else if (read_in_block(v, b, from, out, n, err) != 0) {
            return -1;
        }
        out += n;
        at += n;
        left -= n;
    }
    return len;
}
