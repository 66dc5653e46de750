// The table of image formats and its walk.
#include "libimgcheck/img_format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "libimgcheck/ewf.h"
#include "libimgcheck/qcow.h"
#include "libimgcheck/split_raw.h"
#include "libimgcheck/vhd.h"
#include "libimgcheck/vhdx.h"
#include "libimgcheck/vmdk.h"
#include "libpal/string/str_util.h"
#include "liblog/log2.h"

namespace {

bool begins(const img_marks& m, std::string_view mark) {
    return m.head_len >= mark.size() && memcmp(m.head, mark.data(), mark.size()) == 0;
}

// ---- Recognition ----------------------------------------------------------

bool is_qcow(const img_marks& m) { return begins(m, "QFI\xfb"); }

bool is_vhdx(const img_marks& m) { return begins(m, "vhdxfile"); }

// A sparse extent (its header's magic, also of the older VMFS sparse
// files), or a descriptor: a text whose first line is "# Disk
// DescriptorFile" in any case, as the library takes it.
bool is_vmdk(const img_marks& m) {
    constexpr std::string_view k_text = "# Disk DescriptorFile";
    if (begins(m, "KDMV") || begins(m, "COWD")) return true;
    if (m.head_len < k_text.size()) return false;
    for (size_t i = 0; i < k_text.size(); ++i) {
        auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(m.head[i]) != lower(static_cast<uint8_t>(k_text[i]))) return false;
    }
    if (m.head_len == k_text.size()) return true;
    uint8_t next = m.head[k_text.size()];
    return next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// The signatures of the EWF segment files: EWF and SMART, logical, and
// their second version.
bool is_ewf(const img_marks& m) {
    constexpr std::string_view k_marks[] = {{"EVF\x09\x0d\x0a\xff\x00", 8},
                                            {"LVF\x09\x0d\x0a\xff\x00", 8},
                                            {"EVF2\x0d\x0a\x81\x00", 8},
                                            {"LEF2\x0d\x0a\x81\x00", 8}};
    return std::any_of(std::begin(k_marks), std::end(k_marks), [&](std::string_view s) { return begins(m, s); });
}

// The footer's copy at the file's start, or the footer at its end when
// the start holds no other format's mark. A file that begins as a VHDX file
// is one, whatever its end holds: the library reads it so.
bool is_vhd(const img_marks& m) {
    constexpr std::string_view k_footer = "conectix";
    if (begins(m, k_footer)) return true;
    if (is_vhdx(m) || is_qcow(m) || is_vmdk(m) || is_ewf(m)) return false;
    return m.tail_len == img_marks::k_size && memcmp(m.tail, k_footer.data(), k_footer.size()) == 0;
}

// ---- The checks and readers, in the table's types --------------------------

img_before vhd_before(img_file* f, verr_info* err) { return vhd_file_check(f, err); }
img_before vhdx_before(img_file* f, verr_info*) { return vhdx_file_empty(f); }

// A VHD's sectors are 512 bytes; the library reads any other it reports.
int vhd_after(img_file* f, const img_disk& disk, void** reader, verr_info* err) {
    *reader = nullptr;
    if (disk.sector_size != 512) return 0;
    vhd_dyn* v = nullptr;
    int rc = vhd_dyn_open(f, disk.size, &v, err);
    *reader = v;
    return rc;
}
int64_t vhd_read(void* r, void* buf, int64_t len, int64_t pos, img_lib_read, verr_info* err) {
    return vhd_dyn_read(static_cast<vhd_dyn*>(r), buf, len, pos, err);
}
void vhd_close(void* r) { vhd_dyn_close(static_cast<vhd_dyn*>(r)); }

int vhdx_after(img_file* f, const img_disk& disk, void** reader, verr_info* err) {
    *reader = nullptr;
    return vhdx_file_check(f, disk.size, disk.sector_size, err);
}

int qcow_after(img_file* f, const img_disk& disk, void** reader, verr_info* err) {
    qcow_img* q = nullptr;
    int rc = qcow_img_open(f, disk.size, &q, err);
    *reader = q;
    return rc;
}
int64_t qcow_read(void* r, void* buf, int64_t len, int64_t pos, img_lib_read lib, verr_info* err) {
    return qcow_img_read(static_cast<qcow_img*>(r), buf, len, pos, lib, err);
}
void qcow_close(void* r) { qcow_img_close(static_cast<qcow_img*>(r)); }

int vmdk_after(img_file* f, const img_disk& disk, void** reader, verr_info* err) {
    vmdk_img* v = nullptr;
    int rc = vmdk_img_open(f, disk.size, &v, err);
    *reader = v;
    return rc;
}
int64_t vmdk_read(void* r, void* buf, int64_t len, int64_t pos, img_lib_read lib, verr_info*) {
    return vmdk_img_read(static_cast<vmdk_img*>(r), buf, len, pos, lib);
}
void vmdk_close(void* r) { vmdk_img_close(static_cast<vmdk_img*>(r)); }

// A split raw set is checked at its last segment.
int split_raw_check(char* const* names, int count, verr_info* err) {
    return count > 0 ? split_raw_check_set(names[count - 1], err) : 0;
}

// The first segment of a numbered set: its segments hold the bytes of a
// disk as they are, whatever those bytes look like.
constexpr const char* k_set_names = "*.000;*.001";

// Asked in this order; no two recognise the same file.
constexpr img_format k_formats[] = {
    {.name = "VMDK", .a_name = "a VMDK", .lib = img_lib::vmdk, .names = "*.vmdk", .recognise = &is_vmdk,
     .before = &vmdk_img_before, .other_files = &vmdk_img_extent_files, .after = &vmdk_after, .read = &vmdk_read,
     .close = &vmdk_close},
    {.name = "VHD", .a_name = "a VHD", .lib = img_lib::vhdi, .names = "*.vhd;*.vhdx", .recognise = &is_vhd,
     .before = &vhd_before, .after = &vhd_after, .read = &vhd_read, .close = &vhd_close},
    {.name = "VHDX", .a_name = "a VHDX", .lib = img_lib::vhdi, .names = "*.vhd;*.vhdx", .recognise = &is_vhdx,
     .before = &vhdx_before, .after = &vhdx_after},
    {.name = "EWF", .a_name = "an EWF", .lib = img_lib::ewf, .names = "*.s01;*.e01;*.ex01;*.l01;*.lx01",
     .recognise = &is_ewf, .check_set = &ewf_check_set, .after = &ewf_after},
    {.name = "QCOW", .a_name = "a QCOW", .lib = img_lib::qcow, .names = "*.qcow;*.qcow2;*.qcow3",
     .recognise = &is_qcow, .before = &qcow_file_check, .after = &qcow_after, .read = &qcow_read,
     .close = &qcow_close},
    {.name = "split raw", .a_name = "a split raw", .lib = img_lib::smraw, .names = k_set_names,
     .check_set = &split_raw_check},
};

// Whether name matches one of the ";"-separated patterns, letters compared
// without regard to case.
bool matches(const char* name, std::string_view patterns) {
    while (!patterns.empty()) {
        size_t end = patterns.find(';');
        std::string one(patterns.substr(0, end));
        if (!one.empty() && str_wildcard_nocase(name, one.c_str())) return true;
        patterns.remove_prefix(end == std::string_view::npos ? patterns.size() : end + 1);
    }
    return false;
}

// Whether the name may hold the format.
bool named(const img_format& format, const char* name) { return matches(name, format.names); }

// Reads the marks of f: 0; or -1 with the failed read's error in err.
int read_marks(img_file* f, img_marks* m, verr_info* err) {
    m->file_size = img_file_size(f);
    m->head_len = 0;
    m->tail_len = 0;
    int64_t n = img_file_pread(f, m->head, std::min<uint64_t>(m->file_size, img_marks::k_size), 0);
    if (n >= 0) m->head_len = static_cast<size_t>(n);
    if (n >= 0 && m->file_size >= img_marks::k_size) {
        n = img_file_pread(f, m->tail, img_marks::k_size, m->file_size - img_marks::k_size);
        if (n >= 0) m->tail_len = static_cast<size_t>(n);
    }
    if (n >= 0) return 0;
    img_file_read_failed(err);
    return -1;
}

}  // namespace

std::span<const img_format> img_formats() { return k_formats; }

const img_format* img_recognise(img_file* f, const char* name, verr_info* err) {
    img_marks m{};
    if (read_marks(f, &m, err) != 0) {
        LOG2(LOG2_DBG, "block2", "image [%s]: its content cannot be read\n", img_file_path(f));
        return nullptr;
    }
    const img_format* unmarked = nullptr;
    const img_format* asked[std::size(k_formats)];  // those the name may hold, for the refusal
    size_t count = 0;
    for (const img_format& format : k_formats) {
        if (!named(format, name)) continue;
        if (!format.recognise) {
            if (!unmarked) unmarked = &format;
            continue;
        }
        if (format.recognise(m)) {
            LOG2(LOG2_DBG, "block2", "image [%s]: %s image\n", img_file_path(f), format.a_name);
            return &format;
        }
        asked[count++] = &format;
    }
    if (unmarked) {
        LOG2(LOG2_DBG, "block2", "image [%s]: %s image by its name\n", img_file_path(f), unmarked->a_name);
        return unmarked;
    }
    // An empty file holds no image of any kind: its kind is named when its
    // name gives only one.
    if (m.file_size == 0 && count > 0) {
        if (count == 1)
            VERR_SET(err, VERR_NOT_SUPPORTED, "the %s image cannot be read: it is empty", asked[0]->name);
        else
            VERR_SET(err, VERR_NOT_SUPPORTED, "the image cannot be read: it is empty");
        return nullptr;
    }
    // "a VHD or VHDX", "a VHD, VHDX or QCOW".
    std::string kinds;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) kinds += i + 1 == count ? " or " : ", ";
        kinds += i == 0 ? asked[i]->a_name : asked[i]->name;
    }
    if (count == 0)
        VERR_SET(err, VERR_NOT_SUPPORTED, "the image cannot be read: its name is of no image format");
    else
        VERR_SET(err, VERR_NOT_SUPPORTED, "the image cannot be read: its content is not %s image", kinds.c_str());
    return nullptr;
}
