// The checks of a VMDK input image (see vmdk.h). A sparse extent file
// starts with its header (little-endian fields, one sector): the magic
// "KDMV", the version, the flags, the capacity and the grain size in
// sectors, the place and size of the embedded descriptor, the entries of a
// grain table, the redundant and the primary grain directory's sector. The
// grain directory holds one 32-bit sector number per grain table (0 for
// none), a grain table one 32-bit sector number per grain (0 for a grain not
// in the file; 1 for a zeroed grain when the header's flags allow such
// entries). A stream-optimised extent keeps its grain directory's place in
// a copy of the header before the end-of-stream marker at the file's end.
// The library and the other readers of the format read the primary grain
// directory; so do these checks.
#include "libimgcheck/vmdk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

constexpr uint32_t k_magic_sparse = 0x564d444b;  // "KDMV"
constexpr uint32_t k_magic_cowd = 0x44574f43;    // "COWD", a VMFS sparse file: left to the library
constexpr uint64_t k_sector = 512;

// Field offsets of a sparse extent's header.
constexpr size_t k_h_flags = 8;
constexpr size_t k_h_capacity = 12;
constexpr size_t k_h_grain = 20;
constexpr size_t k_h_desc_offset = 28;
constexpr size_t k_h_desc_size = 36;
constexpr size_t k_h_gtes = 44;
constexpr size_t k_h_gd_offset = 56;

constexpr uint32_t k_flag_zeroed_grains = 1u << 2;
constexpr uint64_t k_gd_at_end = UINT64_MAX;
constexpr uint32_t k_gte_zeroed = 1;

// The largest descriptor read, far above what the format's writers make.
constexpr uint64_t k_max_descriptor = 1u << 20;
// The header's ranges the checks take, as wide as the format's readers take.
constexpr uint64_t k_max_grain_sectors = 0x200000;
constexpr uint32_t k_max_gtes = 0x10000;
// The largest grain directory read (16 Mi tables, disks of 32 TiB in grains
// of 4 KiB) and the most runs of zeroed grains kept (64 MiB of memory).
constexpr uint64_t k_max_gd_bytes = 64u << 20;
constexpr size_t k_max_runs = size_t{1} << 22;

struct zero_run {
    uint64_t from;
    uint64_t to;
};

struct extent_line {
    uint64_t sectors;
    std::string type;
    std::string file;
};

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
           });
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
}

std::string_view take_word(std::string_view& s) {
    skip_blanks(s);
    size_t n = 0;
    while (n < s.size() && s[n] != ' ' && s[n] != '\t' && s[n] != '\r') ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
}

// The extent lines of the descriptor text ("RW 8192 SPARSE "name"", the
// access, the sectors, the kind, the file and for a flat extent its offset);
// false when a line that starts as an extent line is not one.
bool parse_extents(std::string_view text, std::vector<extent_line>& out) {
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        std::string_view access = take_word(line);
        if (!same_word(access, "RW") && !same_word(access, "RDONLY") && !same_word(access, "NOACCESS")) continue;
        std::string_view count = take_word(line);
        if (count.empty() || count.size() > 19) return false;
        extent_line e{};
        for (char c : count) {
            if (c < '0' || c > '9') return false;
            e.sectors = e.sectors * 10 + static_cast<uint64_t>(c - '0');
        }
        e.type = take_word(line);
        if (e.type.empty()) return false;
        skip_blanks(line);
        if (!line.empty() && line.front() == '"') {
            size_t end = line.find('"', 1);
            if (end == std::string_view::npos) return false;
            e.file = line.substr(1, end - 1);
        }
        out.push_back(std::move(e));
    }
    return true;
}

// The extent file's path: name beside the descriptor, unless absolute.
std::string extent_path(const char* descriptor, const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    std::string_view d = descriptor;
    size_t slash = d.rfind('/');
    return slash == std::string_view::npos ? name : std::string(d.substr(0, slash + 1)) + name;
}

// Both paths name the same file.
bool same_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct check_ctx {
    img_file* file;  // the image's file: the descriptor or the monolithic sparse file
    std::string why;
    std::vector<zero_run> runs;
};

bool refuse(check_ctx& c, std::string why) {
    c.why = std::move(why);
    return false;
}

bool refuse_extent(check_ctx& c, const std::string& name, const char* what) {
    return refuse(c, "its extent \"" + name + "\" " + what);
}

// Adds [from, to) of the disk to the zeroed runs (in the disk's order).
void add_zeroed(check_ctx& c, uint64_t from, uint64_t to) {
    if (!c.runs.empty() && c.runs.back().to == from)
        c.runs.back().to = to;
    else
        c.runs.push_back({from, to});
}

// The zeroed grains of the sparse extent in f (the header h it reads by)
// that starts at disk byte start: false with the reason when its tables
// cannot be read.
bool scan_zeroed(check_ctx& c, img_file* f, uint64_t file_size, const uint8_t* h, const std::string& name,
                 uint64_t start) {
    uint64_t capacity = mem_get_le64(h, k_h_capacity);
    uint64_t grain = mem_get_le64(h, k_h_grain);
    uint32_t gtes = mem_get_le32(h, k_h_gtes);
    uint64_t gd_at = mem_get_le64(h, k_h_gd_offset);
    if (grain == 0 || grain > k_max_grain_sectors || gtes == 0 || gtes > k_max_gtes)
        return refuse_extent(c, name, "has a damaged header");
    uint64_t per_table = grain * gtes;
    uint64_t tables = capacity / per_table + (capacity % per_table != 0);
    if (gd_at > file_size / k_sector || tables > (file_size - gd_at * k_sector) / 4)
        return refuse_extent(c, name, "has its grain directory outside the file");
    if (tables * 4 > k_max_gd_bytes) return refuse_extent(c, name, "has a grain directory over 64 MiB");
    std::vector<uint8_t> gd(tables * 4);
    std::vector<uint8_t> gt(static_cast<size_t>(gtes) * 4);
    int rc = img_file_read(f, gd.data(), gd.size(), gd_at * k_sector);
    if (rc != 0) return refuse_extent(c, name, "cannot be read");
    uint64_t table_bytes = 0;
    for (uint64_t t = 0; t < tables; ++t) {
        uint64_t gt_at = mem_get_le32(gd.data(), t * 4);
        if (gt_at == 0) continue;
        // A table past the file's end: the library fails the reads of its
        // grains, as it does for any grain it cannot read.
        if (gt_at > file_size / k_sector || gt.size() > file_size - gt_at * k_sector) continue;
        // Each table has its own place in the file: tables that add up to
        // more than the file are not the extent's.
        table_bytes += gt.size();
        if (table_bytes > file_size) return refuse_extent(c, name, "has grain tables that do not fit in the file");
        if (img_file_read(f, gt.data(), gt.size(), gt_at * k_sector) != 0)
            return refuse_extent(c, name, "cannot be read");
        for (uint32_t i = 0; i < gtes; ++i) {
            uint64_t first = (t * gtes + i) * grain;
            if (first >= capacity) break;
            if (mem_get_le32(gt.data(), size_t{i} * 4) != k_gte_zeroed) continue;
            uint64_t end = std::min(first + grain, capacity);
            add_zeroed(c, start + first * k_sector, start + end * k_sector);
            if (c.runs.size() > k_max_runs) return refuse_extent(c, name, "has over 4194304 runs of zeroed grains");
        }
    }
    return true;
}

// A sparse extent of the descriptor: its header holds the line's sectors;
// its zeroed grains into the runs.
bool check_sparse(check_ctx& c, const std::string& file, const std::string& name, uint64_t sectors, uint64_t start) {
    verr_info ignored{};
    img_file* f = img_file_open(file.c_str(), &ignored);
    if (!f) return refuse_extent(c, name, "cannot be opened");
    img_file_guard guard(f);
    uint64_t file_size = img_file_size(f);
    uint8_t h[k_sector];
    int rc = img_file_read(f, h, sizeof h, 0);
    if (rc < 0) return refuse_extent(c, name, "cannot be read");
    if (rc > 0 || mem_get_le32(h, 0) != k_magic_sparse) return refuse_extent(c, name, "holds no sparse extent header");
    // A stream-optimised extent: the header that counts is the copy at the end.
    if (mem_get_le64(h, k_h_gd_offset) == k_gd_at_end) {
        if (file_size < 3 * k_sector || img_file_read(f, h, sizeof h, file_size - 2 * k_sector) != 0 ||
            mem_get_le32(h, 0) != k_magic_sparse)
            return refuse_extent(c, name, "holds no header at its end");
    }
    uint64_t capacity = mem_get_le64(h, k_h_capacity);
    if (capacity != sectors) {
        char what[128];
        str_sprintf_s(what, sizeof what, "holds %llu sectors where the descriptor gives it %llu",
                      static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(sectors));
        return refuse_extent(c, name, what);
    }
    if (!(mem_get_le32(h, k_h_flags) & k_flag_zeroed_grains)) return true;
    return scan_zeroed(c, f, file_size, h, name, start);
}

// The descriptor of the image into text: the file itself, or the text a
// sparse file embeds (*embedded); a sparse file without one is its own
// single extent (*self). False with the reason; true with an empty text for
// a file the checks leave to the library.
bool read_descriptor(check_ctx& c, std::string& text, bool* embedded, bool* self, uint64_t* self_sectors) {
    *embedded = false;
    *self = false;
    const uint64_t file_size = img_file_size(c.file);
    uint8_t h[k_sector] = {};
    if (img_file_read(c.file, h, std::min<uint64_t>(sizeof h, file_size), 0) != 0)
        return refuse(c, "its descriptor cannot be read");
    uint32_t magic = mem_get_le32(h, 0);
    if (magic == k_magic_cowd) return true;
    uint64_t at = 0;
    uint64_t len = file_size;
    if (magic == k_magic_sparse) {
        at = mem_get_le64(h, k_h_desc_offset);
        len = mem_get_le64(h, k_h_desc_size);
        if (at == 0) {
            *self = true;
            *self_sectors = mem_get_le64(h, k_h_capacity);
            return true;
        }
        if (at > file_size / k_sector || len > k_max_descriptor / k_sector)
            return refuse(c, "its descriptor cannot be read");
        at *= k_sector;
        len = std::min(len * k_sector, file_size - at);
        *embedded = true;
    } else if (len > k_max_descriptor) {
        return refuse(c, "its descriptor cannot be read");
    }
    text.assign(static_cast<size_t>(len), '\0');
    if (len && img_file_read(c.file, text.data(), len, at) != 0) return refuse(c, "its descriptor cannot be read");
    // An embedded descriptor ends at its first zero byte.
    text.resize(strnlen(text.data(), text.size()));
    return true;
}

// Checks the image against the library's media size: its zeroed grains
// into c.runs; false with the reason in c.why.
bool check_image(check_ctx& c, uint64_t media_size) {
    const char* path = img_file_path(c.file);
    std::string text;
    bool embedded = false;
    bool self = false;
    uint64_t self_sectors = 0;
    if (!read_descriptor(c, text, &embedded, &self, &self_sectors)) return false;
    std::vector<extent_line> extents;
    if (self) {
        std::string_view p = path;
        extents.push_back({self_sectors, "SPARSE", std::string(p.substr(p.rfind('/') + 1))});
    } else if (text.empty()) {
        return true;
    } else if (!parse_extents(text, extents) || extents.empty()) {
        return refuse(c, "its descriptor cannot be read");
    }
    // A monolithic sparse file is its disk's one extent: the library reads
    // each line that names it again as another part of the disk.
    if (embedded && extents.size() != 1)
        return refuse(c, "its descriptor lists " + std::to_string(extents.size()) +
                             " extents where its monolithic sparse file holds one");
    uint64_t total = 0;
    for (const extent_line& e : extents) {
        if (e.sectors > (UINT64_MAX / k_sector - total)) return refuse(c, "its descriptor cannot be read");
        if (same_word(e.type, "SPARSE")) {
            std::string file = self ? std::string(path) : extent_path(path, e.file);
            // The library reads the file the descriptor names; the extent of a
            // monolithic sparse file is the file itself (a copy renamed
            // beside its original would read the original's grains).
            if (embedded && !same_file(file.c_str(), path))
                return refuse_extent(c, e.file, "is not the file that holds the descriptor");
            if (!check_sparse(c, file, e.file, e.sectors, total * k_sector)) return false;
        }
        total += e.sectors;
    }
    if (total * k_sector != media_size) {
        char why[128];
        str_sprintf_s(why, sizeof why, "its extents give %llu sectors where the library reads %llu",
                      static_cast<unsigned long long>(total), static_cast<unsigned long long>(media_size / k_sector));
        return refuse(c, why);
    }
    return true;
}

// The length of the run of the disk from pos, at most len (above 0), whose
// bytes are alike: all in zeroed grains (*zeroed true), or none.
uint64_t zeroed_run(const std::vector<zero_run>& runs, uint64_t pos, uint64_t len, bool* zeroed) {
    // The first run that ends after pos.
    auto it = std::upper_bound(runs.begin(), runs.end(), pos, [](uint64_t p, const zero_run& r) { return p < r.to; });
    if (it != runs.end() && it->from <= pos) {
        *zeroed = true;
        return std::min(len, it->to - pos);
    }
    *zeroed = false;
    return it == runs.end() ? len : std::min(len, it->from - pos);
}

}  // namespace

struct vmdk_img {
    std::vector<zero_run> runs;
};

int vmdk_img_open(img_file* f, uint64_t media_size, vmdk_img** out, verr_info* err) {
    *out = nullptr;
    check_ctx c{f, {}, {}};
    if (!check_image(c, media_size)) {
        VERR_SET(err, VERR_NOT_SUPPORTED, "the VMDK image cannot be read: %s", c.why.c_str());
        return -1;
    }
    if (c.runs.empty()) return 0;
    LOG2(LOG2_DBG, "block2", "vmdk [%s]: %llu runs of zeroed grains read as zero bytes\n", img_file_path(f),
         static_cast<unsigned long long>(c.runs.size()));
    auto* v = new (std::nothrow) vmdk_img;
    if (!v) {
        VERR_SET(err, VERR_NOT_SUPPORTED, "the VMDK image cannot be read: out of memory");
        return -1;
    }
    v->runs = std::move(c.runs);
    *out = v;
    return 0;
}

void vmdk_img_close(vmdk_img* v) { delete v; }

img_before vmdk_img_before(img_file* f, verr_info* err) {
    check_ctx c{f, {}, {}};
    std::string text;
    bool embedded = false;
    bool self = false;
    uint64_t self_sectors = 0;
    std::vector<extent_line> extents;
    // A descriptor that cannot be read, or that lists no extent, describes
    // no disk: the library refuses it with a text about its file handle.
    if (!read_descriptor(c, text, &embedded, &self, &self_sectors)) {
        VERR_SET(err, VERR_NOT_SUPPORTED, "the VMDK image cannot be read: %s", c.why.c_str());
        return img_before::refused;
    }
    if (self || text.empty()) return img_before::open;
    const char* why = !parse_extents(text, extents) ? "its descriptor cannot be read"
                      : extents.empty()             ? "its descriptor lists no extent"
                                                    : nullptr;
    if (!why) return img_before::open;
    VERR_SET(err, VERR_NOT_SUPPORTED, "the VMDK image cannot be read: %s", why);
    return img_before::refused;
}

int vmdk_img_extent_files(img_file* f, int (*fn)(void* arg, const char* path), void* arg) {
    check_ctx c{f, {}, {}};
    std::string text;
    bool embedded = false;
    bool self = false;
    uint64_t self_sectors = 0;
    std::vector<extent_line> extents;
    if (!read_descriptor(c, text, &embedded, &self, &self_sectors) || self || text.empty() ||
        !parse_extents(text, extents))
        return 0;
    const char* path = img_file_path(f);
    for (const extent_line& e : extents) {
        if (e.file.empty()) continue;
        std::string file = extent_path(path, e.file);
        if (same_file(file.c_str(), path)) continue;
        if (int r = fn(arg, file.c_str()); r != 0) return r;
    }
    return 0;
}

int64_t vmdk_img_read(vmdk_img* v, void* buf, int64_t len, int64_t pos, img_lib_read lib) {
    auto* out = static_cast<uint8_t*>(buf);
    int64_t done = 0;
    while (done < len) {
        bool zeroed = false;
        auto run = static_cast<int64_t>(zeroed_run(v->runs, static_cast<uint64_t>(pos + done),
                                                   static_cast<uint64_t>(len - done), &zeroed));
        if (zeroed) {
            memset(out + done, 0, static_cast<size_t>(run));
            done += run;
            continue;
        }
        int64_t got = lib.read(lib.ctx, out + done, run, pos + done);
        if (got < 0) return -1;
        done += got;
        if (got < run) break;
    }
    return done;
}
