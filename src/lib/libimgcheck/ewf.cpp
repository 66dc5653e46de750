// EWF images: the walk of the section lists and the volume section.
#include "libimgcheck/ewf.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr uint64_t k_file_header = 13;
constexpr uint64_t k_descriptor = 76;
constexpr size_t k_descriptor_sum = 72;  // the bytes its checksum covers
// The volume section's data: 1052 bytes in EnCase files, 94 in SMART files.
constexpr uint64_t k_volume_encase = 1052;
constexpr uint64_t k_volume_smart = 94;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// The format's checksum of its descriptors and volume sections.
uint32_t adler32(const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// The first version's segment files; the second's ("EVF2", "LEF2") have
// another layout.
enum class ewf_file : uint8_t { evidence, logical, other };

// What the walk of one segment file found: its volume section's disk, when it has one.
struct ewf_volume {
    bool found = false;
    uint64_t sectors = 0;
    uint32_t bytes_per_sector = 0;
};

int refuse(verr_info* err, const std::string& reason) {
    VERR_SET(err, VERR_NOT_SUPPORTED, "the EWF image cannot be read: %s", reason.c_str());
    return -1;
}

std::string at(uint64_t off, const char* name) {
    return "at byte " + std::to_string(off) + " of \"" + name + "\"";
}

// The kind of segment file f is, by its signature; -1 with err filled on a failed read.
int kind_of(img_file* f, ewf_file* kind, verr_info* err) {
    uint8_t sig[8] = {};
    int r = img_file_read(f, sig, sizeof sig, 0);
    if (r < 0) {
        img_file_read_failed(err);
        return -1;
    }
    *kind = ewf_file::other;
    if (r == 0 && memcmp(sig, "EVF\x09\x0d\x0a\xff\x00", 8) == 0) *kind = ewf_file::evidence;
    if (r == 0 && memcmp(sig, "LVF\x09\x0d\x0a\xff\x00", 8) == 0) *kind = ewf_file::logical;
    return 0;
}

// The volume section whose data (n bytes) is at off: its disk into v; 0, or
// -1 with the refusal or read error in err.
int read_volume(img_file* f, const char* name, uint64_t off, uint64_t n, ewf_volume* v, verr_info* err) {
    uint64_t len = n >= k_volume_encase ? k_volume_encase : n == k_volume_smart ? k_volume_smart : 0;
    if (len == 0) return refuse(err, "its volume section " + at(off - k_descriptor, name) + " is of no known size");
    uint8_t d[k_volume_encase];
    int r = img_file_read(f, d, len, off);
    if (r < 0) {
        img_file_read_failed(err);
        return -1;
    }
    if (r > 0) return refuse(err, "the file ends inside its volume section " + at(off - k_descriptor, name));
    uint32_t stored = le32(d + len - 4);
    // A writer may leave the volume's checksum out (0).
    if (stored != 0 && stored != adler32(d, len - 4))
        return refuse(err, "its volume section " + at(off - k_descriptor, name) + " fails its checksum");
    ewf_volume got;
    got.found = true;
    got.bytes_per_sector = le32(d + 12);
    got.sectors = len == k_volume_encase ? le64(d + 16) : le32(d + 16);
    if (v->found && (v->sectors != got.sectors || v->bytes_per_sector != got.bytes_per_sector))
        return refuse(err, "its volume sections disagree");
    *v = got;
    return 0;
}

// Walks the sections of the segment file f (opened by name) from the file
// header to its "next" or "done" section, each descriptor holding its
// checksum and leading to a later one inside the file; the volume section
// into v. 0; or -1 with the refusal or read error in err.
int walk(img_file* f, const char* name, ewf_volume* v, verr_info* err) {
    const uint64_t size = img_file_size(f);
    uint64_t off = k_file_header;
    for (;;) {
        uint8_t d[k_descriptor];
        int r = off <= size && size - off >= k_descriptor ? img_file_read(f, d, sizeof d, off) : 1;
        if (r < 0) {
            img_file_read_failed(err);
            return -1;
        }
        if (r > 0) return refuse(err, "the file ends inside its section descriptor " + at(off, name));
        if (le32(d + k_descriptor_sum) != adler32(d, k_descriptor_sum))
            return refuse(err, "its section descriptor " + at(off, name) + " fails its checksum");
        std::string_view type(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), 16));
        if (type == "next" || type == "done") return 0;
        const uint64_t next = le64(d + 16);
        const uint64_t section = le64(d + 24);
        if (next <= off)
            return refuse(err, "its section " + at(off, name) + " leads back to byte " + std::to_string(next));
        if (next > size || size - next < k_descriptor)
            return refuse(err, "its section " + at(off, name) + " leads past the file's end, to byte " +
                                   std::to_string(next));
        if (type == "volume" || type == "disk") {
            if (section < k_descriptor || section > next - off)
                return refuse(err, "its volume section " + at(off, name) + " does not fit before the next section");
            if (read_volume(f, name, off + k_descriptor, section - k_descriptor, v, err) != 0) return -1;
        }
        off = next;
    }
}

}  // namespace

int ewf_check_set(char* const* names, int count, verr_info* err) {
    for (int i = 0; i < count; ++i) {
        img_file_guard f(img_file_open(names[i], err));
        if (!f.f) return -1;
        ewf_file kind = ewf_file::other;
        if (kind_of(f.f, &kind, err) != 0) return -1;
        if (kind == ewf_file::other) continue;
        ewf_volume v;
        if (walk(f.f, names[i], &v, err) != 0) return -1;
    }
    return 0;
}

int ewf_after(img_file* f, const img_disk& disk, void** reader, verr_info* err) {
    *reader = nullptr;
    ewf_file kind = ewf_file::other;
    if (kind_of(f, &kind, err) != 0) return -1;
    if (kind == ewf_file::other) return 0;
    ewf_volume v;
    if (walk(f, img_file_path(f), &v, err) != 0) return -1;
    if (!v.found) return kind == ewf_file::evidence ? refuse(err, "its first segment holds no volume section") : 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(v.sectors, static_cast<uint64_t>(v.bytes_per_sector), &bytes) || bytes != disk.size)
        return refuse(err, "its volume section gives " + std::to_string(v.sectors) + " sectors of " +
                               std::to_string(v.bytes_per_sector) + " bytes where the library reads a disk of " +
                               std::to_string(disk.size) + " bytes");
    return 0;
}

void ewf_glob_refused(const char* path, verr_info* err) {
    img_file_guard f(img_file_open(path, err));
    if (!f.f) return;
    uint8_t sig[8] = {};
    int r = img_file_read(f.f, sig, sizeof sig, 0);
    if (r < 0) {
        img_file_read_failed(err);
        return;
    }
    std::string_view name = path;
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    bool second_name = ext.size() == 5 && (ext[2] == 'x' || ext[2] == 'X');
    bool first = r == 0 && (memcmp(sig, "EVF\x09", 4) == 0 || memcmp(sig, "LVF\x09", 4) == 0);
    bool second = r == 0 && (memcmp(sig, "EVF2", 4) == 0 || memcmp(sig, "LEF2", 4) == 0);
    if (first && second_name)
        refuse(err, "it is a file of the format's first version, named as one of the second (\"" + std::string(ext) +
                        "\"): its set is read under the names .E01, .s01 or .L01");
    else if (second && !second_name)
        refuse(err, "it is a file of the format's second version, named as one of the first (\"" + std::string(ext) +
                        "\"): its set is read under the names .Ex01 or .Lx01");
    else
        refuse(err, "the names of its segment files cannot be told from its name");
}
