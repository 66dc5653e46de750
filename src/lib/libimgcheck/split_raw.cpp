// Split raw images: the check of the set's numbering.
#include "libimgcheck/split_raw.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/os/os_fileutil.h"

namespace {

// Whether the folder holds a segment of the numbering stem + digits digits
// after number.
bool later_segment(const std::string& folder, std::string_view stem, size_t digits, uint64_t number) {
    // Without a readable folder no later segment is known, so the set passes.
    os_dir* dir = os_dir_open(folder.c_str());
    if (!dir) return false;
    bool later = false;
    while (const os_dir_entry* e = os_dir_read(dir)) {
        std::string_view n = e->name;
        // Only names of the same width count: with 3 digits, "disk.0010" is skipped.
        if (n.size() != stem.size() + digits || n.substr(0, stem.size()) != stem) continue;
        uint64_t v = 0;
        bool numeric = true;
        for (char c : n.substr(stem.size())) {
            // The value is built even past a non-digit; numeric alone decides whether the name
            // counts.
            numeric = numeric && c >= '0' && c <= '9';
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        // One segment numbered past the last one found is enough to show a gap.
        if (numeric && v > number) {
            later = true;
            break;
        }
    }
    os_dir_close(dir);
    return later;
}

}  // namespace

int split_raw_check_set(const char* last, verr_info* err) {
    std::string_view name = last;
    size_t digits = 0;
    // At most 18 digits are taken, so number stays below 10^18 and number + 1 cannot overflow.
    while (digits < name.size() && digits < 18 && name[name.size() - 1 - digits] >= '0' &&
           name[name.size() - 1 - digits] <= '9')
        ++digits;
    // A name without trailing digits has no numbering to check.
    if (digits == 0) return 0;
    std::string_view prefix = name.substr(0, name.size() - digits);
    uint64_t number = 0;
    for (char c : name.substr(prefix.size())) number = number * 10 + static_cast<uint64_t>(c - '0');
    size_t slash = prefix.rfind('/');
    // The folder keeps its trailing slash: "a/disk.002" gives folder "a/" and stem "disk.".
    std::string folder = slash == std::string_view::npos ? "." : std::string(prefix.substr(0, slash + 1));
    std::string_view stem = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
    if (!later_segment(folder, stem, digits, number)) return 0;
    // The name after last, padded to its width: "disk.002" with "disk.005" present gives
    // "disk.003".
    std::string missing = std::to_string(number + 1);
    if (missing.size() < digits) missing.insert(0, digits - missing.size(), '0');
    VERR_SET(err, VERR_NOT_SUPPORTED, "the split raw image cannot be read: its segment \"%.*s%s\" is missing",
             static_cast<int>(prefix.size()), prefix.data(), missing.c_str());
    return -1;
}
