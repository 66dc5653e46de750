// GPT behind a protective MBR, little-endian. A table is taken only when its
// header and its entry array hold their checksums; the primary one at LBA 1
// goes first, the backup at the device's last LBA stands in for it.
#include <algorithm>
#include <cstring>

#include "libpart/part_priv.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"
#include "liblog/log2.h"

namespace {

constexpr int k_max_scale_shift = 6;
constexpr size_t k_entry_read = 128;  // the fields read of every entry
constexpr size_t k_name_off = 56;
constexpr size_t k_name_units = 36;
// Entry sizes beyond these are damaged headers, not real tables.
constexpr uint32_t k_max_entry_size = 4096;

// The header's fields.
constexpr size_t k_h_size = 12;
constexpr size_t k_h_crc = 16;
constexpr size_t k_h_my_lba = 24;
constexpr size_t k_h_array_lba = 72;
constexpr size_t k_h_count = 80;
constexpr size_t k_h_esize = 84;
constexpr size_t k_h_array_crc = 88;
constexpr uint32_t k_h_min_size = 92;

constexpr size_t k_why_size = 128;

bool is_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The device's last LBA of scale sectors; 0 when the device holds fewer than two.
uint64_t last_lba(const part_ctx* ctx, uint64_t scale) {
    uint64_t n = ctx->image_size / (ctx->sector_size * scale);
    return n >= 2 ? n - 1 : 0;
}

// The header at lba (in LBAs of scale device sectors): 1 when it holds its
// checksum and names lba as its own place, its first k_h_min_size bytes in h;
// 0 with the reason in why; -2 on a read failure.
int read_header(part_ctx* ctx, uint64_t scale, uint64_t lba, uint8_t (&h)[k_h_min_size], char* why) {
    const uint64_t lba_bytes = scale * ctx->sector_size;
    uint64_t off;
    int r = 0;
    if (!__builtin_mul_overflow(lba, lba_bytes, &off)) r = part_read_bytes(ctx, off, h, sizeof h);
    if (r < 0) return r;
    if (r == 0 || memcmp(h, "EFI PART", 8) != 0) {
        str_safecopy_trunc(why, k_why_size, "no header");
        return 0;
    }
    const uint32_t hsize = part_le32(h + k_h_size);
    if (hsize < k_h_min_size || hsize > lba_bytes) {
        str_sprintf_s(why, k_why_size, "header size %u invalid", hsize);
        return 0;
    }
    // The checksum covers the header's declared size with its own field as zero.
    uint8_t piece[512];
    memcpy(piece, h, sizeof h);
    memset(piece + k_h_crc, 0, 4);
    uint32_t crc = hash_crc32(piece, sizeof h, 0);
    for (uint64_t at = sizeof h; at < hsize;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(hsize - at, sizeof piece));
        r = part_read_bytes(ctx, off + at, piece, n);
        if (r < 0) return r;
        if (r == 0) {
            str_safecopy_trunc(why, k_why_size, "no header");
            return 0;
        }
        crc = hash_crc32(piece, n, crc);
        at += n;
    }
    if (crc != part_le32(h + k_h_crc)) {
        str_safecopy_trunc(why, k_why_size, "header checksum mismatch");
        return 0;
    }
    const uint64_t mine = part_le64(h + k_h_my_lba);
    if (mine != lba) {
        str_sprintf_s(why, k_why_size, "header of LBA %llu", static_cast<unsigned long long>(mine));
        return 0;
    }
    return 1;
}

// The table whose header is at lba: 1 when header and entry array hold,
// their volumes added; 0 with the reason in why and nothing added; -2 on a
// read failure.
int read_table(part_ctx* ctx, uint64_t scale, uint64_t lba, char* why) {
    uint8_t h[k_h_min_size];
    int r = read_header(ctx, scale, lba, h, why);
    if (r <= 0) return r;
    const uint64_t array_lba = part_le64(h + k_h_array_lba);
    const uint32_t count = part_le32(h + k_h_count);
    const uint32_t esize = part_le32(h + k_h_esize);
    if (esize < k_entry_read || esize % 8 != 0 || esize > k_max_entry_size) {
        LOG2(LOG2_WARN, "part", "gpt entry size=%u invalid\n", esize);
        str_sprintf_s(why, k_why_size, "entry size %u invalid", esize);
        return 0;
    }
    uint64_t array_off, array_end;
    if (__builtin_mul_overflow(array_lba, scale * ctx->sector_size, &array_off)) {
        LOG2(LOG2_WARN, "part", "gpt entry lba=%llu out of range\n", static_cast<unsigned long long>(array_lba));
        str_sprintf_s(why, k_why_size, "entry array LBA %llu out of range", static_cast<unsigned long long>(array_lba));
        return 0;
    }
    // Every entry the header declares is read: the whole array lies on the device.
    if (__builtin_add_overflow(array_off, static_cast<uint64_t>(count) * esize, &array_end) ||
        array_end > ctx->image_size) {
        str_safecopy_trunc(why, k_why_size, "entry array past the end of the device");
        return 0;
    }
    // The volumes of an array that fails its checksum are taken back.
    const uint32_t kept = ctx->count;
    const uint32_t kept_scheme = ctx->scheme;
    uint8_t e[k_max_entry_size];
    uint32_t crc = 0;
    for (uint32_t i = 0; i < count; ++i) {
        r = part_read_bytes(ctx, array_off + static_cast<uint64_t>(i) * esize, e, esize);
        if (r <= 0) {
            ctx->count = kept;
            ctx->scheme = kept_scheme;
            if (r < 0) return r;
            str_safecopy_trunc(why, k_why_size, "entry array past the end of the device");
            return 0;
        }
        crc = hash_crc32(e, esize, crc);
        if (is_zero(e, 16)) continue;
        uint64_t first = part_le64(e + 32);
        uint64_t last = part_le64(e + 40);
        uint64_t start, size = 0;
        // Reversed bounds make an empty volume, never one that wraps around.
        if (__builtin_mul_overflow(first, scale, &start) ||
            (last >= first && (last - first == UINT64_MAX || __builtin_mul_overflow(last - first + 1, scale, &size)))) {
            LOG2(LOG2_WARN, "part", "gpt entry %u lba %llu-%llu out of range\n", i,
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
            continue;
        }
        char name[256];
        str_utf16_to_utf8_n(e + k_name_off, k_name_units, name, sizeof name);
        part_add_vol(ctx, PART_SCHEME_GPT, start, size, name);
    }
    if (crc != part_le32(h + k_h_array_crc)) {
        ctx->count = kept;
        ctx->scheme = kept_scheme;
        str_safecopy_trunc(why, k_why_size, "entry array checksum mismatch");
        return 0;
    }
    return 1;
}

}  // namespace

int gpt_get_parts(part_ctx* ctx) {
    // The header at LBA 2^k: a table made for sectors 2^k times larger than the device's.
    uint64_t scale = 0;
    for (int k = 0; k <= k_max_scale_shift; ++k) {
        int r = part_read_sector(ctx, uint64_t{1} << k);
        if (r < 0) return r;
        if (r == 0) break;  // the device ends before it
        if (memcmp(ctx->buf, "EFI PART", 8) == 0) {
            scale = uint64_t{1} << k;
            break;
        }
    }
    char primary[k_why_size] = "no header";
    char backup[k_why_size] = "no header";
    uint64_t backup_lba = 0;
    int r;
    if (scale != 0) {
        r = read_table(ctx, scale, 1, primary);
        if (r != 0) return r < 0 ? r : 0;
        backup_lba = last_lba(ctx, scale);
        if (backup_lba > 1) {
            r = read_table(ctx, scale, backup_lba, backup);
            if (r < 0) return r;
        } else {
            r = 0;
        }
    } else {
        // No primary header: a backup header at the last LBA of any scale
        // (it names that LBA as its own). Without one there is no GPT.
        r = 0;
        for (int k = 0; k <= k_max_scale_shift && r == 0; ++k) {
            uint64_t lba = last_lba(ctx, uint64_t{1} << k);
            if (lba <= 1) break;
            char why[k_why_size];
            r = read_table(ctx, uint64_t{1} << k, lba, why);
            if (r < 0) return r;
            // The first header found tells why it failed.
            if (r == 1 || (strcmp(why, "no header") != 0 && strcmp(backup, "no header") == 0)) {
                str_safecopy_trunc(backup, sizeof backup, why);
                backup_lba = lba;
            }
        }
        if (r == 0 && backup_lba == 0) return 0;
    }
    if (r == 1) {
        LOG2(LOG2_WARN, "part", "gpt primary header at LBA 1: %s: the backup header at LBA %llu is read\n", primary,
             static_cast<unsigned long long>(backup_lba));
        return 0;
    }
    if (backup_lba > 1) {
        str_sprintf_s(ctx->refused, sizeof ctx->refused,
                      "the GPT cannot be read: primary header at LBA 1: %s; backup header at LBA %llu: %s", primary,
                      static_cast<unsigned long long>(backup_lba), backup);
    } else {
        str_sprintf_s(ctx->refused, sizeof ctx->refused,
                      "the GPT cannot be read: primary header at LBA 1: %s; no backup header on a device this small",
                      primary);
    }
    return 0;
}
