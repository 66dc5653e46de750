// VHDX images checked in their own file (see vhdx.h). The file holds, in
// little-endian fields: its identifier "vhdxfile" at offset 0; two headers
// (at 64 and 128 KiB, each checked by the CRC-32C of its first 4 KiB, the
// one with the higher sequence number current) that place the log and name
// its GUID; two region tables (at 192 and 256 KiB, CRC-32C over 64 KiB)
// that place the BAT and the metadata region; the metadata (the block size,
// the parent flag, the disk's size, the logical sector size); the BAT, one
// 64-bit entry per block (its state in bits 0-2, its file offset in MiB in
// bits 20-63) with an entry for a sector bitmap block after each chunk of
// 2^23 * sector size / block size blocks; the log, a circular run of
// entries, each a 64-byte header, its descriptors and its data sectors under
// one CRC-32C; and the blocks.
#include "libimgcheck/vhdx.h"

#include <algorithm>
#include <cstring>

#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// The first MiB holds the identifier, the headers and the region tables.
constexpr uint64_t k_structures_end = MiB;
constexpr uint64_t k_header_at[2] = {64 * KiB, 128 * KiB};
constexpr size_t k_header_size = 4 * KiB;
constexpr uint64_t k_region_table_at = 192 * KiB;
constexpr size_t k_region_table_size = 64 * KiB;
constexpr size_t k_metadata_table_size = 64 * KiB;
constexpr uint32_t k_max_table_entries = 2047;

// Every structure's checksum field.
constexpr size_t k_checksum = 4;
// Fields of a header.
constexpr size_t k_h_sequence = 8;
constexpr size_t k_h_log_guid = 48;
constexpr size_t k_h_log_version = 64;
constexpr size_t k_h_version = 66;
constexpr size_t k_h_log_length = 68;
constexpr size_t k_h_log_offset = 72;
// Of the region table: the count, then 32-byte entries from 16 (GUID,
// offset, length).
constexpr size_t k_r_count = 8;
constexpr size_t k_r_entries = 16;
// Of the metadata table: the count, then 32-byte entries from 32 (GUID,
// offset and length inside the region).
constexpr size_t k_m_count = 10;
constexpr size_t k_m_entries = 32;
constexpr size_t k_entry_size = 32;
// Of a log entry's header.
constexpr size_t k_l_length = 8;
constexpr size_t k_l_sequence = 16;
constexpr size_t k_l_guid = 32;
constexpr size_t k_l_header_size = 64;
constexpr uint64_t k_log_sector = 4 * KiB;

using guid = uint8_t[16];
constexpr guid k_bat_guid = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                             0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr guid k_metadata_guid = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                  0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr guid k_file_parameters_guid = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                         0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr guid k_disk_size_guid = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                   0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
constexpr guid k_sector_size_guid = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                     0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};

constexpr uint64_t k_min_block = MiB;
constexpr uint64_t k_max_block = 256 * MiB;
constexpr uint32_t k_has_parent = 2;  // of the file parameters' flags

// The states of a BAT entry.
constexpr uint64_t k_state_mask = 7;
constexpr uint64_t k_offset_mask = ~(MiB - 1);
constexpr uint64_t k_payload_zero_last = 3;  // 0-3: not present, undefined, zero, unmapped
constexpr uint64_t k_fully_present = 6;      // also a present sector bitmap block
constexpr uint64_t k_partially_present = 7;  // a differencing disk's

// The pieces the log and the BAT are read in.
constexpr uint64_t k_piece = MiB;

// The CRC-32C of size bytes with the checksum field counted as zero bytes,
// continuing crc.
uint32_t crc_without_field(const uint8_t* p, uint64_t size, uint32_t crc) {
    static constexpr uint8_t k_zero[4] = {};
    crc = hash_crc32c(p, k_checksum, crc);
    crc = hash_crc32c(k_zero, sizeof k_zero, crc);
    return hash_crc32c(p + k_checksum + 4, size - k_checksum - 4, crc);
}

bool sound(const uint8_t* p, size_t size, const char* signature) {
    return memcmp(p, signature, 4) == 0 && crc_without_field(p, size, 0) == mem_get_le32(p, k_checksum);
}

// A range of the file that holds one of the image's structures.
struct span {
    uint64_t at;
    uint64_t len;
    const char* name;
};

struct vhdx_file {
    img_file* file;
    uint64_t file_size;
    uint64_t disk_size;    // the library's, or the metadata's (own_size)
    uint32_t sector_size;  // the same
    bool own_size;         // the disk's size and sector size are the metadata's
    uint8_t log_guid[16];
    // The first MiB, the log, the BAT and the metadata region.
    span spans[4];
    uint64_t block_size;
    bool has_parent;
    char reason[160];  // a reason with numbers in it
};

span& log_span(vhdx_file* x) { return x->spans[1]; }
span& bat_span(vhdx_file* x) { return x->spans[2]; }
span& metadata_span(vhdx_file* x) { return x->spans[3]; }

// Whether [at, at + len) and the span share a byte.
bool overlaps(uint64_t at, uint64_t len, const span& s) {
    uint64_t end = len > UINT64_MAX - at ? UINT64_MAX : at + len;
    return len != 0 && s.len != 0 && at < s.at + s.len && s.at < end;
}

// Whether a region lies in the file on MiB boundaries, after the first MiB.
bool region_fits(const vhdx_file* x, uint64_t at, uint64_t len) {
    return at % MiB == 0 && len % MiB == 0 && at >= k_structures_end && at <= x->file_size &&
           x->file_size - at >= len;
}

// The current header: the sound one with the higher sequence number.
const char* read_header(vhdx_file* x) {
    uint8_t h[2][k_header_size];
    int current = -1;
    for (int i = 0; i < 2; ++i) {
        if (img_file_read(x->file, h[i], k_header_size, k_header_at[i]) != 0) continue;
        if (!sound(h[i], k_header_size, "head")) continue;
        if (current < 0 || mem_get_le64(h[i], k_h_sequence) > mem_get_le64(h[current], k_h_sequence)) current = i;
    }
    if (current < 0) return "neither of its headers is sound";
    const uint8_t* c = h[current];
    if (mem_get_le16(c, k_h_version) != 1) return "its version is not 1";
    if (mem_get_le16(c, k_h_log_version) != 0) return "its log's version is not 0";
    memcpy(x->log_guid, c + k_h_log_guid, sizeof x->log_guid);
    uint64_t log_at = mem_get_le64(c, k_h_log_offset);
    uint64_t log_len = mem_get_le32(c, k_h_log_length);
    if (log_len != 0 && !region_fits(x, log_at, log_len)) return "its log is out of place";
    log_span(x) = {log_at, log_len, "the log"};
    return nullptr;
}

// The BAT and the metadata region of the first region table (the library
// reads no image whose first table is not sound).
const char* read_regions(vhdx_file* x) {
    auto* t = static_cast<uint8_t*>(pl_malloc(k_region_table_size));
    if (!t) return "no memory for its region table";
    const char* why = nullptr;
    uint32_t count = 0;
    if (img_file_read(x->file, t, k_region_table_size, k_region_table_at) != 0 ||
        !sound(t, k_region_table_size, "regi") || (count = mem_get_le32(t, k_r_count)) > k_max_table_entries) {
        why = "its region table is not sound";
    }
    bool bat = false;
    bool metadata = false;
    for (uint32_t i = 0; !why && i < count; ++i) {
        const uint8_t* e = t + k_r_entries + i * k_entry_size;
        bool is_bat = memcmp(e, k_bat_guid, sizeof(guid)) == 0;
        if (!is_bat && memcmp(e, k_metadata_guid, sizeof(guid)) != 0) continue;
        if (is_bat ? bat : metadata) {
            why = "its region table names a region twice";
            break;
        }
        (is_bat ? bat : metadata) = true;
        uint64_t at = mem_get_le64(e, 16);
        uint64_t len = mem_get_le32(e, 24);
        if (len == 0 || !region_fits(x, at, len)) {
            why = is_bat ? "its BAT is out of place" : "its metadata region is out of place";
            break;
        }
        (is_bat ? bat_span(x) : metadata_span(x)) = {at, len, is_bat ? "the BAT" : "the metadata region"};
    }
    pl_free(t);
    if (why) return why;
    if (!bat || !metadata) return "its region table lacks the BAT or the metadata region";
    for (int i = 1; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (overlaps(x->spans[i].at, x->spans[i].len, x->spans[j]))
                return "its log, BAT and metadata region overlap";
    return nullptr;
}

// The block size, the parent flag, the disk's size and the logical sector
// size from the metadata, against the library's.
const char* read_metadata(vhdx_file* x) {
    const span& m = metadata_span(x);
    if (m.len < k_metadata_table_size) return "its metadata table is damaged";
    auto* t = static_cast<uint8_t*>(pl_malloc(k_metadata_table_size));
    if (!t) return "no memory for its metadata table";
    const char* why = nullptr;
    uint32_t count = 0;
    if (img_file_read(x->file, t, k_metadata_table_size, m.at) != 0 || memcmp(t, "metadata", 8) != 0 ||
        (count = mem_get_le16(t, k_m_count)) > k_max_table_entries) {
        why = "its metadata table is damaged";
    }
    // The file parameters, the disk's size and the logical sector size.
    static constexpr const uint8_t* k_guids[3] = {k_file_parameters_guid, k_disk_size_guid, k_sector_size_guid};
    static constexpr uint32_t k_lengths[3] = {8, 8, 4};
    bool found[3] = {};
    uint8_t values[3][8] = {};
    for (uint32_t i = 0; !why && i < count; ++i) {
        const uint8_t* e = t + k_m_entries + i * k_entry_size;
        for (int k = 0; k < 3; ++k) {
            if (memcmp(e, k_guids[k], sizeof(guid)) != 0) continue;
            uint64_t at = mem_get_le32(e, 16);
            uint64_t len = mem_get_le32(e, 20);
            if (found[k] || len < k_lengths[k] || at < k_metadata_table_size || at + len > m.len ||
                img_file_read(x->file, values[k], k_lengths[k], m.at + at) != 0) {
                why = "its metadata table is damaged";
                break;
            }
            found[k] = true;
        }
    }
    pl_free(t);
    if (why) return why;
    if (!found[0] || !found[1] || !found[2])
        return "its metadata lacks the block size, the disk's size or the sector size";
    const uint8_t* file_parameters = values[0];
    x->block_size = mem_get_le32(file_parameters, 0);
    x->has_parent = (mem_get_le32(file_parameters, 4) & k_has_parent) != 0;
    if (x->block_size < k_min_block || x->block_size > k_max_block || (x->block_size & (x->block_size - 1)) != 0)
        return "its block size is out of range";
    uint32_t sector = mem_get_le32(values[2], 0);
    if (sector != 512 && sector != 4096) return "its logical sector size is not 512 or 4096";
    if (x->own_size) {
        x->disk_size = mem_get_le64(values[1], 0);
        x->sector_size = sector;
    }
    if (mem_get_le64(values[1], 0) != x->disk_size) return "its size is not the library's";
    if (sector != x->sector_size) return "its sector size is not the library's";
    return nullptr;
}

// Blocks to a chunk: the payload entries between two sector bitmap entries.
uint64_t chunk_ratio(const vhdx_file* x) { return (uint64_t{1} << 23) * x->sector_size / x->block_size; }

// The BAT entries the disk uses: one per block, with the sector bitmap
// entries between its chunks (and after the last for a differencing disk).
uint64_t bat_entries(const vhdx_file* x) {
    uint64_t blocks = x->disk_size / x->block_size + (x->disk_size % x->block_size != 0);
    uint64_t ratio = chunk_ratio(x);
    if (blocks == 0) return 0;
    if (x->has_parent) return (blocks + ratio - 1) / ratio * (ratio + 1);
    return blocks + (blocks - 1) / ratio;
}

// The CRC-32C of the log entry of len bytes from at (a log offset; the
// entry may run on from the log's start), its checksum field as zero bytes;
// -1 when the log cannot be read.
int log_entry_crc(vhdx_file* x, uint8_t* buf, uint64_t at, uint64_t len, uint32_t* crc) {
    const span& log = log_span(x);
    *crc = 0;
    for (uint64_t done = 0; done < len;) {
        uint64_t pos = (at + done) % log.len;
        uint64_t n = std::min({len - done, k_piece, log.len - pos});
        if (img_file_read(x->file, buf, n, log.at + pos) != 0) return -1;
        *crc = done == 0 ? crc_without_field(buf, n, *crc) : hash_crc32c(buf, n, *crc);
        done += n;
    }
    return 0;
}

// Whether the log holds an entry of the current header's log GUID whose
// checksum holds: a write whose blocks or BAT entries may not be in place
// yet, which a reader must apply before it reads. None when the GUID is
// zero or the log empty.
const char* check_log(vhdx_file* x) {
    static constexpr uint8_t k_zero_guid[16] = {};
    const span& log = log_span(x);
    if (log.len == 0 || memcmp(x->log_guid, k_zero_guid, sizeof k_zero_guid) == 0) return nullptr;
    auto* piece = static_cast<uint8_t*>(pl_malloc(k_piece));
    auto* entry = static_cast<uint8_t*>(pl_malloc(k_piece));
    const char* why = nullptr;
    if (!piece || !entry) why = "no memory for its log";
    for (uint64_t from = 0; !why && from < log.len; from += k_piece) {
        uint64_t n = std::min(k_piece, log.len - from);
        if (img_file_read(x->file, piece, n, log.at + from) != 0) {
            why = "its log cannot be read";
            break;
        }
        for (uint64_t s = 0; s + k_l_header_size <= n; s += k_log_sector) {
            const uint8_t* h = piece + s;
            if (memcmp(h, "loge", 4) != 0 || memcmp(h + k_l_guid, x->log_guid, sizeof x->log_guid) != 0) continue;
            uint64_t len = mem_get_le32(h, k_l_length);
            if (len == 0 || len % k_log_sector != 0 || len > log.len || mem_get_le64(h, k_l_sequence) == 0) continue;
            uint32_t crc = 0;
            if (log_entry_crc(x, entry, from + s, len, &crc) != 0) {
                why = "its log cannot be read";
                break;
            }
            if (crc == mem_get_le32(h, k_checksum)) {
                why = "its log holds entries not yet applied to the image";
                break;
            }
        }
    }
    pl_free(piece);
    pl_free(entry);
    return why;
}

// Each BAT entry the disk uses: a state the format defines for it, and a
// present block (or sector bitmap block) outside the image's structures.
// The reason into x->reason; nullptr when every entry holds.
const char* check_bat(vhdx_file* x) {
    const uint64_t entries = bat_entries(x);
    const uint64_t per_chunk = chunk_ratio(x) + 1;
    auto* piece = static_cast<uint8_t*>(pl_malloc(k_piece));
    if (!piece) return "no memory for its BAT";
    const char* why = nullptr;
    for (uint64_t from = 0; !why && from < entries; from += k_piece / 8) {
        uint64_t n = std::min(k_piece / 8, entries - from);
        if (img_file_read(x->file, piece, n * 8, bat_span(x).at + from * 8) != 0) {
            why = "its BAT cannot be read";
            break;
        }
        for (uint64_t i = from; i < from + n; ++i) {
            uint64_t e = mem_get_le64(piece, (i - from) * 8);
            uint64_t state = e & k_state_mask;
            bool bitmap = i % per_chunk == per_chunk - 1;
            // The block's number among payload blocks, or among sector bitmap blocks.
            uint64_t number = bitmap ? i / per_chunk : i - i / per_chunk;
            const char* kind = bitmap ? "sector bitmap block" : "block";
            uint64_t len = 0;  // of a block in the file
            bool invalid = false;
            if (bitmap) {
                if (state == k_fully_present) len = MiB;
                else invalid = state != 0;
            } else if (state == k_fully_present || (state == k_partially_present && x->has_parent)) {
                // The disk's last block may end inside the block size.
                uint64_t start = number * x->block_size;
                len = start < x->disk_size ? std::min(x->block_size, x->disk_size - start) : x->block_size;
            } else {
                invalid = state > k_payload_zero_last;
            }
            if (invalid) {
                str_sprintf_s(x->reason, sizeof x->reason, "the BAT entry of %s %llu has an invalid state (%llu)", kind,
                              static_cast<unsigned long long>(number), static_cast<unsigned long long>(state));
                why = x->reason;
                break;
            }
            if (len == 0) continue;
            uint64_t at = e & k_offset_mask;
            for (const span& s : x->spans) {
                if (!overlaps(at, len, s)) continue;
                str_sprintf_s(x->reason, sizeof x->reason, "the BAT entry of %s %llu points into %s", kind,
                              static_cast<unsigned long long>(number), s.name);
                why = x->reason;
                break;
            }
            if (why) break;
        }
    }
    pl_free(piece);
    return why;
}

const char* check_image(vhdx_file* x, uint64_t file_size) {
    x->file_size = file_size;
    x->spans[0] = {0, k_structures_end, "the headers"};
    uint8_t ident[8];
    if (img_file_read(x->file, ident, sizeof ident, 0) != 0 || memcmp(ident, "vhdxfile", sizeof ident) != 0)
        return "not a VHDX file";
    if (file_size < k_structures_end) return "the file is too short";
    if (const char* why = read_header(x)) return why;
    if (const char* why = read_regions(x)) return why;
    if (const char* why = read_metadata(x)) return why;
    // Before the library only an empty disk is looked at further.
    if (x->own_size && x->disk_size != 0) return "its disk is not empty";
    uint64_t entries = bat_entries(x);
    if (entries > bat_span(x).len / 8) return "its BAT does not cover the disk";
    // The BAT in the file may not be the image's until the log is applied.
    if (const char* why = check_log(x)) return why;
    return check_bat(x);
}

}  // namespace

img_before vhdx_file_empty(img_file* f) {
    vhdx_file x{};
    x.file = f;
    x.own_size = true;
    const char* why = check_image(&x, img_file_size(f));
    return !why && x.disk_size == 0 ? img_before::empty : img_before::open;
}

int vhdx_file_check(img_file* f, uint64_t media_size, uint32_t sector_size, verr_info* err) {
    vhdx_file x{};
    x.file = f;
    x.disk_size = media_size;
    x.sector_size = sector_size;
    const char* path = img_file_path(f);
    if (const char* why = check_image(&x, img_file_size(f))) {
        LOG2(LOG2_DBG, "block2", "vhdx [%s]: %s; refused\n", path, why);
        VERR_SET(err, VERR_NOT_SUPPORTED, "the VHDX image cannot be read: %s", why);
        return -1;
    }
    LOG2(LOG2_DBG, "block2", "vhdx [%s]: blocks of %llu bytes, log and BAT checked\n", path,
         static_cast<unsigned long long>(x.block_size));
    return 0;
}
