// The image libraries of the "smif" driver: which library serves which
// names, the functions taken from each, and the module table.
#include <cstring>
#include <string>

#include "libblock/drivers/bd_smif.h"
#include "libpal/env/os_dl.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_util.h"
#include "liblog/log2.h"

namespace {

// Where a module's function names come from: the library's prefix and the
// names of its rows; nullptr where the module has no such function.
struct module_spec {
    // Module id; the rows of k_specs are kept in id order, so a row's place in the array is its id
    // minus one.
    uint32_t id;
    // Library file opened first when the caller gives no other file for the module.
    const char* file;
    const char* soname;  // the versioned name, tried when the plain one is not installed
    const char* name;
    const char* patterns;
    // From here on each field is a symbol looked up in the opened library; a field a row leaves
    // out stays nullptr, and take then clears the matching function pointer.
    const char* error_sprint;
    const char* error_backtrace_sprint;
    const char* error_free;
    const char* get_version;
    const char* initialize;
    const char* free;
    const char* glob;
    const char* glob_format;
    const char* glob_free;
    const char* open;
    const char* open_list;
    const char* open_extent_data_files;
    const char* set_extent_data_files_path;
    const char* get_bytes_per_sector;
    const char* get_media_size;
    const char* close;
    const char* read_buffer_at_offset;
    const char* read_fallback;  // same arguments, in library versions without the read above
    const char* get_number_of_checksum_errors;
    const char* get_checksum_error;
};

// Indexed in step with the files list of libyal_smif_init_files: entry 0 is VMDK and entry 4 is
// QCOW. Only EWF names a read fallback and the checksum pair; EWF binds glob_format, while SMRAW
// binds glob.
constexpr module_spec k_specs[SMIF_MODULES] = {
    {.id = SMIF_VMDK, .file = "libvmdk.so", .soname = "libvmdk.so.1", .name = "vmdk", .patterns = "*.vmdk",
     .error_sprint = "libvmdk_error_sprint", .error_backtrace_sprint = "libvmdk_error_backtrace_sprint",
     .error_free = "libvmdk_error_free", .get_version = "libvmdk_get_version",
     .initialize = "libvmdk_handle_initialize", .free = "libvmdk_handle_free", .open = "libvmdk_handle_open",
     .open_extent_data_files = "libvmdk_handle_open_extent_data_files",
     .set_extent_data_files_path = "libvmdk_handle_set_extent_data_files_path",
     .get_media_size = "libvmdk_handle_get_media_size", .close = "libvmdk_handle_close",
     .read_buffer_at_offset = "libvmdk_handle_read_buffer_at_offset"},
    {.id = SMIF_VHDI, .file = "libvhdi.so", .soname = "libvhdi.so.1", .name = "vhdi", .patterns = "*.vhd;*.vhdx",
     .error_sprint = "libvhdi_error_sprint", .error_backtrace_sprint = "libvhdi_error_backtrace_sprint",
     .error_free = "libvhdi_error_free", .get_version = "libvhdi_get_version",
     .initialize = "libvhdi_file_initialize", .free = "libvhdi_file_free", .open = "libvhdi_file_open",
     .get_bytes_per_sector = "libvhdi_file_get_bytes_per_sector", .get_media_size = "libvhdi_file_get_media_size",
     .close = "libvhdi_file_close", .read_buffer_at_offset = "libvhdi_file_read_buffer_at_offset"},
    {.id = SMIF_EWF, .file = "libewf.so", .soname = "libewf.so.2", .name = "ewf",
     .patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01", .error_sprint = "libewf_error_sprint",
     .error_backtrace_sprint = "libewf_error_backtrace_sprint", .error_free = "libewf_error_free",
     .get_version = "libewf_get_version", .initialize = "libewf_handle_initialize", .free = "libewf_handle_free",
     .glob_format = "libewf_glob", .glob_free = "libewf_glob_free", .open_list = "libewf_handle_open",
     .get_bytes_per_sector = "libewf_handle_get_bytes_per_sector", .get_media_size = "libewf_handle_get_media_size",
     .close = "libewf_handle_close", .read_buffer_at_offset = "libewf_handle_read_buffer_at_offset",
     .read_fallback = "libewf_handle_read_random",
     .get_number_of_checksum_errors = "libewf_handle_get_number_of_checksum_errors",
     .get_checksum_error = "libewf_handle_get_checksum_error"},
    {.id = SMIF_SMRAW, .file = "libsmraw.so", .soname = "libsmraw.so.1", .name = "smraw", .patterns = "*.000;*.001",
     .error_sprint = "libsmraw_error_sprint", .error_backtrace_sprint = "libsmraw_error_backtrace_sprint",
     .error_free = "libsmraw_error_free", .get_version = "libsmraw_get_version",
     .initialize = "libsmraw_handle_initialize", .free = "libsmraw_handle_free", .glob = "libsmraw_glob",
     .glob_free = "libsmraw_glob_free", .open_list = "libsmraw_handle_open",
     .get_media_size = "libsmraw_handle_get_media_size", .close = "libsmraw_handle_close",
     .read_buffer_at_offset = "libsmraw_handle_read_buffer_at_offset"},
    {.id = SMIF_QCOW, .file = "libqcow.so", .soname = "libqcow.so.1", .name = "qcow",
     .patterns = "*.qcow;*.qcow2;*.qcow3", .error_sprint = "libqcow_error_sprint",
     .error_backtrace_sprint = "libqcow_error_backtrace_sprint", .error_free = "libqcow_error_free",
     .get_version = "libqcow_get_version", .initialize = "libqcow_file_initialize", .free = "libqcow_file_free",
     .open = "libqcow_file_open", .get_bytes_per_sector = "libqcow_file_get_bytes_per_sector",
     .get_media_size = "libqcow_file_get_media_size", .close = "libqcow_file_close",
     .read_buffer_at_offset = "libqcow_file_read_buffer_at_offset"},
};

// Lookups read only slots, which point at records in loaded or at any module handed to
// smif_module_add; n_loaded counts the records kept, so the place of a rejected record is reused
// by the next library.
struct module_table {
    smif_module loaded[SMIF_MAX_SLOTS];  // the records the loader filled
    const smif_module* slots[SMIF_MAX_SLOTS];
    size_t n_loaded;
};

// Static storage, so records in loaded keep their addresses for the pointers stored in slots.
module_table g_table;

// Fn is deduced from the slot, so the looked-up address is cast to that member's exact function
// type; a null symbol name clears the slot without any lookup.
template <typename Fn>
void take(void* lib, const char* symbol, Fn& slot) {
    slot = symbol ? reinterpret_cast<Fn>(os_dlsym(lib, symbol)) : nullptr;
}

// The library name without ".so": "libvmdk".
std::string lib_stem(const module_spec& s) {
    std::string f = s.file;
    // Cut at the first dot, so "libsmraw.so" gives "libsmraw"; a name with no dot is returned
    // whole.
    size_t dot = f.find('.');
    return dot == std::string::npos ? f : f.substr(0, dot);
}

// The functions the driver calls for the module are all there; the name of
// the first missing one otherwise.
const char* first_missing(const smif_module& m, const module_spec& s) {
    // The five functions every module needs are checked first and in this order, so the log names
    // the earliest one missing.
    if (!m.initialize) return s.initialize;
    if (!m.free) return s.free;
    if (!m.get_media_size) return s.get_media_size;
    if (!m.close) return s.close;
    if (!m.read_buffer_at_offset) return s.read_buffer_at_offset;
    // SMRAW and EWF open through a name list from their glob, the others open one path; VMDK also
    // needs open_extent_data_files and falls through to the open check, while VHDI and QCOW take
    // the default branch. get_bytes_per_sector, the error functions and the checksum pair are
    // never required.
    switch (m.id) {
    case SMIF_SMRAW:
        if (!m.glob) return s.glob;
        if (!m.glob_free) return s.glob_free;
        if (!m.open_list) return s.open_list;
        break;
    case SMIF_EWF:
        if (!m.glob_format) return s.glob_format;
        if (!m.glob_free) return s.glob_free;
        if (!m.open_list) return s.open_list;
        break;
    case SMIF_VMDK:
        if (!m.open_extent_data_files) return s.open_extent_data_files;
        [[fallthrough]];
    default:
        if (!m.open) return s.open;
        break;
    }
    return nullptr;
}

}  // namespace

int libyal_smif_init_files(const char* const files[SMIF_MODULES]) {
    for (size_t i = 0; i < SMIF_MODULES; ++i) {
        const module_spec& s = k_specs[i];
        std::string stem = lib_stem(s);
        // An entry counts as unset when there is no list, the entry is null or it is an empty
        // string.
        bool usual = !files || !files[i] || !files[i][0];
        const char* file = usual ? s.file : files[i];
        void* lib = os_dlopen2(file);
        // The versioned soname is tried only for the usual name; a file given by the caller that
        // fails to open is not retried.
        if (!lib && usual) lib = os_dlopen2(s.soname);
        if (!lib) {
            const char* why = os_dlerror();
            LOG2(LOG2_DBG, "block2", "os_dlopen2 %s error: %s\n", stem.c_str(), why ? why : "");
            // A library that will not open only drops this module; the loop goes on with the next
            // one.
            continue;
        }
        // Reached only after earlier calls without smif_module_clear, since one call keeps at most
        // five records.
        if (g_table.n_loaded >= SMIF_MAX_SLOTS) break;
        smif_module& m = g_table.loaded[g_table.n_loaded];
        // The reset is needed because this place may still hold a record rejected by
        // first_missing, whose pointers would otherwise leak into this module.
        m = smif_module{};
        m.id = s.id;
        m.name = s.name;
        m.patterns = s.patterns;
        take(lib, s.get_version, m.get_version);
        take(lib, s.error_sprint, m.error_sprint);
        take(lib, s.error_backtrace_sprint, m.error_backtrace_sprint);
        take(lib, s.error_free, m.error_free);
        take(lib, s.initialize, m.initialize);
        take(lib, s.free, m.free);
        take(lib, s.glob, m.glob);
        take(lib, s.glob_format, m.glob_format);
        take(lib, s.glob_free, m.glob_free);
        take(lib, s.open, m.open);
        take(lib, s.open_list, m.open_list);
        take(lib, s.open_extent_data_files, m.open_extent_data_files);
        take(lib, s.set_extent_data_files_path, m.set_extent_data_files_path);
        take(lib, s.get_bytes_per_sector, m.get_bytes_per_sector);
        take(lib, s.get_media_size, m.get_media_size);
        take(lib, s.close, m.close);
        take(lib, s.read_buffer_at_offset, m.read_buffer_at_offset);
        // Only EWF names a fallback; for the others the symbol is null, so the slot stays empty.
        if (!m.read_buffer_at_offset) take(lib, s.read_fallback, m.read_buffer_at_offset);
        take(lib, s.get_number_of_checksum_errors, m.get_number_of_checksum_errors);
        take(lib, s.get_checksum_error, m.get_checksum_error);
        // The checksum count is kept only together with the per-index getter, so a count with no
        // way to read the ranges is dropped.
        if (!m.get_checksum_error) m.get_number_of_checksum_errors = nullptr;
        // A missing get_version ends the whole call with -1: modules added before stay in the
        // table, while this one and the rest are not loaded.
        if (!m.get_version) {
            LOG2(LOG2_ERR, "block2", "%s error: Is not a valid module\n ", stem.c_str());
            return -1;
        }
        // Logged at verbose level with the version string the library reports.
        LOG2(LOG2_VERB, "block2", "%s ver=%s\n", stem.c_str(), m.get_version());
        // A library without a function the driver calls would fail at the
        // first open or read: its kinds go as if it were not installed.
        if (const char* missing = first_missing(m, s)) {
            LOG2(LOG2_ERR, "block2", "%s error: no function %s, its images are not supported\n", stem.c_str(), missing);
            continue;
        }
        // Counted before it is added, so the record's place is not reused; if every slot is
        // already taken, smif_module_add drops it but it stays counted.
        ++g_table.n_loaded;
        smif_module_add(&m);
    }
    return 0;
}

// A null list leaves every entry unset, so each module uses its usual file and then its soname.
int libyal_smif_init() { return libyal_smif_init_files(nullptr); }

void smif_module_add(const smif_module* module) {
    if (!module) return;
    // Takes the first null slot; the same pointer added twice fills two slots.
    for (const smif_module*& slot : g_table.slots) {
        if (!slot) {
            slot = module;
            return;
        }
    }
}

// Also zeroes the loaded records and n_loaded, so the next init fills from place 0.
void smif_module_clear() { g_table = module_table{}; }

const smif_module* smif_module_find(const char* path) {
    if (!path) return nullptr;
    // Walks from the last slot down, so when patterns overlap the module added last wins.
    for (size_t i = SMIF_MAX_SLOTS; i-- > 0;) {
        const smif_module* m = g_table.slots[i];
        if (!m || !m->patterns) continue;
        std::string alternatives = m->patterns;
        for (char& c : alternatives)
            if (c == ';') c = '|';
        if (str_wildcard_nocase(path, alternatives.c_str())) return m;
    }
    return nullptr;
}

const smif_module* smif_module_by_id(uint32_t id) {
    // Also from the last slot down, so the latest module added with the id is returned.
    for (size_t i = SMIF_MAX_SLOTS; i-- > 0;)
        if (g_table.slots[i] && g_table.slots[i]->id == id) return g_table.slots[i];
    return nullptr;
}

const char* smif_module_exts(char* buf, size_t size) {
    std::string s;
    for (size_t i = SMIF_MAX_SLOTS; i-- > 0;)
        if (g_table.slots[i] && g_table.slots[i]->patterns) s += std::string(";") + g_table.slots[i]->patterns;
    // A null buffer or zero size skips the copy and the buffer is returned as given; an empty
    // table copies an empty string.
    if (buf && size) str_safecopy_trunc(buf, size, s.c_str());
    return buf;
}
