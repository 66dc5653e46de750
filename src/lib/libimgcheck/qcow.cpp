// QCOW2 images read from their own file (see qcow.h). The file holds, in
// big-endian fields: the header in its first cluster, the L1 table (one
// 64-bit entry per L2 table: the table's file offset, 0 for none), the L2
// tables (one cluster each, one 64-bit entry per cluster of the disk) and
// the clusters. An L2 entry holds the cluster's file offset in bits 9-55
// (0 for a cluster not in the file), the zero flag in bit 0 (version 3) and
// the compressed flag in bit 62; bit 63 (the cluster is used once) does not
// matter to a read, and the other bits are reserved.
#include "libimgcheck/qcow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/memory/mem_endian.h"
#include "libpal/memory/pl_mem.h"
#include "liblog/log2.h"

namespace {

// Field offsets of the header.
constexpr size_t k_h_version = 4;
constexpr size_t k_h_backing_offset = 8;
constexpr size_t k_h_backing_size = 16;
constexpr size_t k_h_cluster_bits = 20;
constexpr size_t k_h_size = 24;
constexpr size_t k_h_crypt_method = 32;
constexpr size_t k_h_l1_size = 36;
constexpr size_t k_h_l1_offset = 40;
constexpr size_t k_v2_header = 72;
// Version 3 only.
constexpr size_t k_h_incompatible = 72;
constexpr size_t k_h_refcount_order = 96;
constexpr size_t k_h_header_length = 100;
constexpr size_t k_h_compression_type = 104;
constexpr size_t k_v3_header = 104;
constexpr size_t k_header_read = 112;

// The version 1 header: the cluster and L2 table sizes as powers of two (one
// byte each) and the encryption method, where later versions keep the
// disk's size and the encryption method.
constexpr size_t k_v1_cluster_bits = 32;
constexpr size_t k_v1_l2_bits = 33;
constexpr size_t k_v1_crypt_method = 36;
constexpr size_t k_v1_header = 48;
constexpr uint32_t k_v1_max_cluster_bits = 16;

constexpr uint32_t k_min_cluster_bits = 9;
constexpr uint32_t k_max_cluster_bits = 21;
constexpr uint32_t k_max_refcount_order = 6;
// The largest L1 table the reader loads, as large as any the format's
// writers make.
constexpr uint64_t k_max_l1_bytes = 32u << 20;
// The memory of a handle's L2 tables (at least one table).
constexpr uint64_t k_l2_cache_bytes = 2u << 20;

// Incompatible feature bits.
constexpr uint64_t k_dirty = 1;
constexpr uint64_t k_external_data = 4;
constexpr uint64_t k_extended_l2 = 16;

constexpr uint64_t k_copied = uint64_t{1} << 63;
constexpr uint64_t k_compressed = uint64_t{1} << 62;
constexpr uint64_t k_zero_flag = 1;
constexpr uint64_t k_offset_mask = 0x00fffffffffffe00;
constexpr uint64_t k_no_table = UINT64_MAX;

// What of a version 3 header's incompatible features the reader refuses
// (the header's length is in range), or nullptr: another compression than
// zlib (zstd), an external data file, extended L2 entries, the corrupt bit
// or a bit of a later version. The dirty bit (refcounts not brought up to
// date, lazy refcounts) leaves the L1 and L2 tables whole: such an image is
// read as any other.
const char* refused_features(const uint8_t* h) {
    uint64_t bits = mem_get_be64(h, k_h_incompatible) & ~k_dirty;
    if (mem_get_be32(h, k_h_header_length) > k_h_compression_type && h[k_h_compression_type] != 0)
        return "its compression is not zlib";
    if ((bits & k_external_data) != 0) return "its data lies in an external data file";
    if ((bits & k_extended_l2) != 0) return "it has extended L2 entries";
    if (bits != 0) return "it sets incompatible features";
    return nullptr;
}

// Whether the header (of any version: the fields lie alike) names a backing
// file. An offset of 0 is no name whatever the size says, and a name of no
// bytes is none: `qemu-img` reads such an image alone.
bool names_backing_file(const uint8_t* h) {
    return mem_get_be64(h, k_h_backing_offset) != 0 && mem_get_be32(h, k_h_backing_size) != 0;
}

}  // namespace

struct qcow_img {
    img_file* file;  // the caller's
    uint64_t disk_size;
    uint32_t version;
    uint32_t cluster_bits;
    uint64_t cluster_size;
    uint64_t l2_entries;  // entries of an L2 table
    uint32_t l2_bits;     // log2 of an L2 table's bytes (a cluster's, but in version 1)
    uint64_t l1_used;     // L1 entries the disk uses
    uint64_t l1_at;       // the L1 table's file offset
    uint64_t* l1;         // their L2 tables' file offsets, 0 for none
    // Version 1: the file offsets of the L2 tables, sorted, for the check
    // that no stored cluster lies over a table.
    uint64_t* l2_places;
    uint64_t l2_count;
    // L2 tables as in the file, each in the slot of its L1 index modulo slots.
    uint64_t slots;
    uint64_t* slot_table;  // the L1 index a slot holds, or k_no_table
    uint8_t* l2;
    // The reason the reader leaves the image is one the library reads as
    // well as the format allows (not version 2 or 3, a backing file), not
    // damage.
    bool library;
};

namespace {

// Whether a table of len bytes at off is cluster-aligned, after the header's
// cluster and inside a file of file_size bytes.
bool table_fits(const qcow_img* q, uint64_t off, uint64_t len, uint64_t file_size) {
    return off % q->cluster_size == 0 && off >= q->cluster_size && off <= file_size && file_size - off >= len;
}

// The version 1 header's geometry: clusters of 512 bytes to 64 KiB, L2 tables
// as large, the L1 table (as long as the disk needs: the header has no field
// for its length) after the header, inside the file. The L1 and L2 tables
// need not lie on the cluster grid in this version.
const char* check_v1_header(qcow_img* q, const uint8_t* h, uint64_t file_size) {
    if (names_backing_file(h)) return "it has a backing file";
    if (mem_get_be32(h, k_v1_crypt_method) != 0) return "it is encrypted";
    const uint32_t bits = h[k_v1_cluster_bits], l2_bits = h[k_v1_l2_bits] + 3u;
    if (bits < k_min_cluster_bits || bits > k_v1_max_cluster_bits) return "its cluster size is out of range";
    if (l2_bits < k_min_cluster_bits || l2_bits > k_v1_max_cluster_bits) return "its L2 table size is out of range";
    q->cluster_bits = bits;
    q->cluster_size = uint64_t{1} << bits;
    q->l2_bits = l2_bits;
    q->l2_entries = (uint64_t{1} << l2_bits) / 8;
    if (mem_get_be64(h, k_h_size) != q->disk_size) return "its size is not the library's";
    const uint64_t per_table = q->l2_entries << bits;
    q->l1_used = q->disk_size / per_table + (q->disk_size % per_table != 0);
    const uint64_t l1_bytes = q->l1_used * 8;
    if (l1_bytes > k_max_l1_bytes) return "its L1 table is too large";
    q->l1_at = mem_get_be64(h, k_h_l1_offset);
    if (q->l1_at < k_v1_header || q->l1_at > file_size || file_size - q->l1_at < l1_bytes)
        return "its L1 table lies outside the file";
    return nullptr;
}

// What of the header does not fit the reader; nullptr when everything does.
// Fills q's geometry, and q->library for the images of the library.
const char* check_header(qcow_img* q, const uint8_t* h, uint64_t file_size) {
    q->library = true;
    if (memcmp(h, "QFI\xfb", 4) != 0) return "not a QCOW file";
    q->version = mem_get_be32(h, k_h_version);
    if (q->version == 1) {
        q->library = false;
        return check_v1_header(q, h, file_size);
    }
    if (q->version != 2 && q->version != 3) return "not a version 2 or 3 image";
    q->library = false;
    if (file_size < k_v2_header) return "the file is too short";
    // Refused before the library opens the image (qcow_file_check).
    if (names_backing_file(h)) return "it has a backing file";
    if (mem_get_be32(h, k_h_crypt_method) != 0) return "it is encrypted";
    uint32_t bits = mem_get_be32(h, k_h_cluster_bits);
    if (bits < k_min_cluster_bits || bits > k_max_cluster_bits) return "its cluster size is out of range";
    q->cluster_bits = bits;
    q->cluster_size = uint64_t{1} << bits;
    q->l2_bits = bits;
    q->l2_entries = q->cluster_size / 8;
    if (mem_get_be64(h, k_h_size) != q->disk_size) return "its size is not the library's";
    if (q->version == 3) {
        uint32_t length = mem_get_be32(h, k_h_header_length);
        if (length < k_v3_header || length > q->cluster_size) return "its header length is out of range";
        if (const char* why = refused_features(h)) return why;
        if (mem_get_be32(h, k_h_refcount_order) > k_max_refcount_order) return "its refcount order is out of range";
    }
    // The refcount and snapshot tables play no part in a read: where they
    // lie does not matter here.
    uint64_t per_table = q->l2_entries << bits;
    q->l1_used = q->disk_size / per_table + (q->disk_size % per_table != 0);
    uint64_t l1_bytes = uint64_t{mem_get_be32(h, k_h_l1_size)} * 8;
    if (mem_get_be32(h, k_h_l1_size) < q->l1_used) return "its L1 table does not cover the disk";
    if (l1_bytes > k_max_l1_bytes) return "its L1 table is too large";
    q->l1_at = mem_get_be64(h, k_h_l1_offset);
    if (!table_fits(q, q->l1_at, l1_bytes, file_size)) return "its L1 table lies outside the file";
    return nullptr;
}

// Loads the L1 entries the disk uses, their L2 tables' offsets: the bits
// the format reserves are left out, as `qemu-img` reads them (version 1 has
// no flags there: its entries are taken whole); a table off a cluster
// boundary or past the file's end fails the reads that need it (l2_table).
const char* load_l1(qcow_img* q) {
    q->l1 = static_cast<uint64_t*>(pl_malloc(std::max<uint64_t>(q->l1_used, 1) * 8));
    if (!q->l1) return "no memory for its L1 table";
    if (img_file_read(q->file, q->l1, q->l1_used * 8, q->l1_at) != 0) return "its L1 table cannot be read";
    const uint64_t mask = q->version == 1 ? ~uint64_t{0} : k_offset_mask;
    for (uint64_t i = 0; i < q->l1_used; ++i) {
        q->l1[i] = mem_get_be64(reinterpret_cast<const uint8_t*>(q->l1), i * 8) & mask;
        if (q->l1[i] != 0) ++q->l2_count;
    }
    if (q->version != 1) return nullptr;
    q->l2_places = static_cast<uint64_t*>(pl_malloc(std::max<uint64_t>(q->l2_count, 1) * 8));
    if (!q->l2_places) return "no memory for its L1 table";
    uint64_t n = 0;
    for (uint64_t i = 0; i < q->l1_used; ++i)
        if (q->l1[i] != 0) q->l2_places[n++] = q->l1[i];
    std::sort(q->l2_places, q->l2_places + n);
    return nullptr;
}

// Whether [at, at + len) and [from, from + size) share a byte.
bool overlap(uint64_t at, uint64_t len, uint64_t from, uint64_t size) {
    return at < from + size && from < at + len;
}

// Version 1: whether the cluster stored at `at` lies over the header, the L1
// table or an L2 table (the library reads such a cluster's bytes as the
// disk's; `qemu-img` fails some and reads others).
bool v1_cluster_over_tables(const qcow_img* q, uint64_t at) {
    if (overlap(at, q->cluster_size, 0, k_v1_header) || overlap(at, q->cluster_size, q->l1_at, q->l1_used * 8))
        return true;
    const uint64_t table = uint64_t{1} << q->l2_bits;
    // The last table that starts before the cluster's end.
    const uint64_t* past = std::upper_bound(q->l2_places, q->l2_places + q->l2_count, at + q->cluster_size - 1);
    return past != q->l2_places && overlap(at, q->cluster_size, *(past - 1), table);
}

const char* check_image(qcow_img* q, uint64_t file_size) {
    uint8_t h[k_header_read] = {};
    if (file_size < k_v1_header) return "the file is too short";
    uint64_t n = std::min<uint64_t>(file_size, k_header_read);
    if (img_file_read(q->file, h, n, 0) != 0) return "its header cannot be read";
    if (const char* why = check_header(q, h, file_size)) return why;
    if (const char* why = load_l1(q)) return why;
    q->slots = std::clamp<uint64_t>(k_l2_cache_bytes >> q->l2_bits, 1, std::max<uint64_t>(q->l1_used, 1));
    q->slot_table = static_cast<uint64_t*>(pl_malloc(q->slots * 8));
    q->l2 = static_cast<uint8_t*>(pl_malloc(q->slots << q->l2_bits));
    if (!q->slot_table || !q->l2) return "no memory for its L2 tables";
    std::fill(q->slot_table, q->slot_table + q->slots, k_no_table);
    return nullptr;
}

// The L2 table of L1 index i (which has one), read into its slot when
// another is there; nullptr with err filled when it cannot be read.
const uint8_t* l2_table(qcow_img* q, uint64_t i, verr_info* err) {
    uint64_t slot = i % q->slots;
    uint8_t* table = q->l2 + (slot << q->l2_bits);
    if (q->slot_table[slot] == i) return table;
    q->slot_table[slot] = k_no_table;  // a failed read leaves no table
    if (q->version != 1 && q->l1[i] % q->cluster_size != 0) {
        VERR_SET(err, VERR_INVALID_FILE_HEAD, "the QCOW file's L2 table at file offset %llu is not on a cluster boundary",
                 static_cast<unsigned long long>(q->l1[i]));
        return nullptr;
    }
    int rc = img_file_read(q->file, table, uint64_t{1} << q->l2_bits, q->l1[i]);
    if (rc != 0) {
        if (rc < 0) img_file_read_failed(err);
        else
            VERR_SET(err, VERR_INVALID_FILE_HEAD, "the QCOW file ends before the L2 table at file offset %llu",
                     static_cast<unsigned long long>(q->l1[i]));
        return nullptr;
    }
    q->slot_table[slot] = i;
    return table;
}

// Where a cluster's bytes come from.
enum class source : uint8_t { zero, file, library };

struct cluster_map {
    source from;
    uint64_t at;  // the cluster's file offset (source::file)
};

// Maps cluster c of the disk; -1 with err filled when its L2 table cannot
// be read or its entry is damaged.
int map_cluster(qcow_img* q, uint64_t c, cluster_map* m, verr_info* err) {
    *m = {source::zero, 0};
    uint64_t i = c / q->l2_entries;
    if (q->l1[i] == 0) return 0;
    const uint8_t* table = l2_table(q, i, err);
    if (!table) return -1;
    uint64_t entry = mem_get_be64(table, (c % q->l2_entries) * 8);
    if (q->version == 1) {
        // Bit 63 marks a compressed cluster; any other entry is the
        // cluster's file offset, on the cluster grid and over no table
        // (`qemu-img` fails a read of one off the grid).
        if ((entry & (uint64_t{1} << 63)) != 0) {
            m->from = source::library;
            return 0;
        }
        if (entry != 0 && (entry % q->cluster_size != 0 || v1_cluster_over_tables(q, entry))) {
            VERR_SET(err, VERR_INVALID_FILE_HEAD, "the QCOW file's L2 entry of cluster %llu is damaged (%#018llx)",
                     static_cast<unsigned long long>(c), static_cast<unsigned long long>(entry));
            return -1;
        }
        if (entry != 0) *m = {source::file, entry};
        return 0;
    }
    // A version 3 cluster with the zero flag reads as zero bytes whatever
    // else its entry holds, unless it is compressed; the library of Debian 12
    // gives the bytes at the entry's offset (the header for offset 0).
    if (q->version >= 3 && (entry & (k_compressed | k_zero_flag)) == k_zero_flag) return 0;
    if ((entry & k_compressed) != 0) {
        m->from = source::library;
        return 0;
    }
    // A stored cluster's entry sets no reserved bit (the zero flag is one in
    // version 2) and holds an offset on a cluster boundary. The library
    // reads a damaged one as if read well - from the offset with the low
    // reserved bits added, or from the cluster boundary below it - where
    // `qemu-img` fails or reads elsewhere: the read fails.
    uint64_t at = entry & k_offset_mask;
    if ((entry & ~(k_copied | k_offset_mask)) != 0 || at % q->cluster_size != 0) {
        VERR_SET(err, VERR_INVALID_FILE_HEAD, "the QCOW file's L2 entry of cluster %llu is damaged (%#018llx)",
                 static_cast<unsigned long long>(c), static_cast<unsigned long long>(entry));
        return -1;
    }
    if (at != 0) *m = {source::file, at};
    return 0;
}

}  // namespace

int qcow_img_open(img_file* f, uint64_t media_size, qcow_img** out, verr_info* err) {
    *out = nullptr;
    const char* path = img_file_path(f);
    auto* q = static_cast<qcow_img*>(pl_zalloc(sizeof(qcow_img)));
    const char* why = q ? nullptr : "no memory for its reader";
    if (q) {
        q->file = f;
        q->disk_size = media_size;
        why = check_image(q, img_file_size(f));
    }
    if (why) {
        bool library = q && q->library;
        LOG2(LOG2_DBG, "block2", "qcow [%s]: %s; %s\n", path, why, library ? "read through the library" : "refused");
        qcow_img_close(q);
        if (library) return 0;
        VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: %s", why);
        return -1;
    }
    LOG2(LOG2_DBG, "block2", "qcow [%s]: version %u, clusters of %llu bytes, read from the file\n", path, q->version,
         static_cast<unsigned long long>(q->cluster_size));
    *out = q;
    return 0;
}

namespace {
// The longest backing file name the format's writers store.
constexpr uint32_t k_max_backing_name = 1023;

// The backing file's name of n bytes at off in f, quoted into out: control
// characters, quotes and backslashes as \xNN.
const char* quoted_name(img_file* f, uint64_t off, uint32_t n, char* out, size_t size) {
    char name[k_max_backing_name];
    if (img_file_read(f, name, n, off) != 0) return nullptr;
    size_t at = 0;
    auto put = [&](const char* piece) {
        size_t len = strlen(piece);
        if (at + len < size) {
            memcpy(out + at, piece, len);
            at += len;
        }
    };
    put("\"");
    for (uint32_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        char piece[8] = {static_cast<char>(c), 0};
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') snprintf(piece, sizeof piece, "\\x%02x", c);
        put(piece);
    }
    put("\"");
    out[at] = 0;
    return out;
}

// Whether the header h (its first 112 bytes, zeros past the file's end) of
// the file f, of file_size bytes, refuses the image; the whole message into
// err.
bool header_refused(img_file* f, const uint8_t* h, uint64_t file_size, verr_info* err) {
    uint32_t version = mem_get_be32(h, k_h_version);
    // Another version (a magic followed by anything) is left to the
    // library, which refuses it: its other fields mean nothing here.
    if (version < 1 || version > 3) return false;
    if (version == 1) {
        // `qemu-img` takes clusters of 512 bytes to 64 KiB, and L2 tables as
        // large. A version 2 or 3 header whose version field says 1 fails
        // here: the high bytes of its encryption method lie in these fields.
        const char* why = nullptr;
        if (h[k_v1_cluster_bits] < k_min_cluster_bits || h[k_v1_cluster_bits] > k_v1_max_cluster_bits)
            why = "its cluster size is out of range";
        else if (h[k_v1_l2_bits] + 3u < k_min_cluster_bits || h[k_v1_l2_bits] + 3u > k_v1_max_cluster_bits)
            why = "its L2 table size is out of range";
        if (why) {
            VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: %s", why);
            return true;
        }
    }
    // Methods 1 (AES, every version) and 2 (LUKS, version 2 and 3) encrypt;
    // any other value is no method the format has.
    const uint32_t method = mem_get_be32(h, version == 1 ? k_v1_crypt_method : k_h_crypt_method);
    if (method == 1 || (method == 2 && version != 1)) {
        VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image is encrypted: its disk cannot be read without its key");
        return true;
    }
    if (method != 0) {
        VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: its encryption method (%u) is none the format defines",
                 method);
        return true;
    }
    // The library refuses to open most such images, saying only that it
    // cannot open the file.
    if (version == 3 && file_size >= k_v3_header && mem_get_be32(h, k_h_header_length) >= k_v3_header) {
        if (const char* why = refused_features(h)) {
            VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: %s", why);
            return true;
        }
    }
    if (!names_backing_file(h)) return false;
    // The library opens such an image, and fails the first read of a cluster
    // the image leaves to its backing file.
    uint64_t off = mem_get_be64(h, k_h_backing_offset);
    uint32_t n = mem_get_be32(h, k_h_backing_size);
    char name[4 * k_max_backing_name + 3];
    if (n > k_max_backing_name || off > file_size || file_size - off < n || !quoted_name(f, off, n, name, sizeof name))
        VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: it has a backing file whose name is damaged");
    else
        VERR_SET(err, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: it has the backing file %s, and backing files are not read",
                 name);
    return true;
}

}  // namespace

img_before qcow_file_check(img_file* f, verr_info* err) {
    uint8_t h[k_header_read] = {};
    uint64_t file_size = img_file_size(f);
    if (file_size < k_v1_header || img_file_read(f, h, std::min<uint64_t>(file_size, sizeof h), 0) != 0)
        return img_before::open;
    uint32_t version = mem_get_be32(h, k_h_version);
    if (memcmp(h, "QFI\xfb", 4) != 0 || version == 0) return img_before::open;
    if (header_refused(f, h, file_size, err)) return img_before::refused;
    // Every version keeps the disk's size in the same field.
    if (version <= 3 && mem_get_be64(h, k_h_size) == 0) return img_before::empty;
    return img_before::open;
}

void qcow_img_close(qcow_img* q) {
    if (!q) return;
    pl_free(q->l1);
    pl_free(q->l2_places);
    pl_free(q->slot_table);
    pl_free(q->l2);
    pl_free(q);
}

int64_t qcow_img_read(qcow_img* q, void* buf, int64_t len, int64_t pos, img_lib_read lib, verr_info* err) {
    if (len < 0 || pos < 0 || static_cast<uint64_t>(pos) > q->disk_size ||
        static_cast<uint64_t>(len) > q->disk_size - static_cast<uint64_t>(pos)) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    auto* out = static_cast<uint8_t*>(buf);
    const uint64_t start = static_cast<uint64_t>(pos);
    const uint64_t end = start + static_cast<uint64_t>(len);
    uint64_t at = start;
    while (at < end) {
        // The run of clusters from `at` with the same source, stored one
        // after the other in the file for source::file.
        cluster_map run{};
        if (map_cluster(q, at >> q->cluster_bits, &run, err) != 0) return -1;
        uint64_t run_end = std::min(end, ((at >> q->cluster_bits) + 1) << q->cluster_bits);
        while (run_end < end) {
            cluster_map next{};
            if (map_cluster(q, run_end >> q->cluster_bits, &next, err) != 0) return -1;
            uint64_t want = run.at + (run_end - (at & ~(q->cluster_size - 1)));
            if (next.from != run.from || (run.from == source::file && next.at != want)) break;
            run_end = std::min(end, run_end + q->cluster_size);
        }
        uint8_t* dst = out + (at - start);
        uint64_t n = run_end - at;
        if (run.from == source::zero) {
            memset(dst, 0, n);
        } else if (run.from == source::library) {
            int64_t got = lib.read(lib.ctx, dst, static_cast<int64_t>(n), static_cast<int64_t>(at));
            if (got < 0) return -1;
            if (static_cast<uint64_t>(got) < n) return static_cast<int64_t>(at - start) + got;
        } else {
            uint64_t file_at = run.at + (at & (q->cluster_size - 1));
            int64_t got = img_file_pread(q->file, dst, n, file_at);
            if (got < 0) {
                img_file_read_failed(err);
                return -1;
            }
            if (static_cast<uint64_t>(got) < n) {
                VERR_SET(err, VERR_INVALID_FILE_HEAD, "the QCOW file ends before the data of cluster %llu (file offset %llu)",
                         static_cast<unsigned long long>((at + static_cast<uint64_t>(got)) >> q->cluster_bits),
                         static_cast<unsigned long long>(file_at + static_cast<uint64_t>(got)));
                return -1;
            }
        }
        at = run_end;
    }
    return len;
}
