/*
 * Loads an ini file into a dictionary and serves it through a conf_ops table. Open keeps the
 * resolved path and the dictionary in an ini_conf_obj, creating the file only when it is missing.
 * Get, set, the listings and the renames all work on dictionary keys of the form section, tab,
 * key, while each section is also an entry under its bare name. The setters refuse names and
 * values that would not read back as set. Save writes the text to a temporary file beside the
 * target and renames it over; when no temporary file can be made, it rewrites the target in place.
 */
#include "libconf/ini/ini_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path_buf.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/text_buf.h"
#include "libpal/string/str_util.h"
#include "liblog/log2.h"

namespace {

// The byte-order mark that save puts at the start of the file and the parser skips; dump leaves it
// out.
constexpr char k_bom[] = "\xEF\xBB\xBF";

ini_conf_obj* as_obj(void* obj) { return static_cast<ini_conf_obj*>(obj); }

// A null handle gives a null dictionary, so each caller's single check on the dictionary also
// covers the handle.
dictionary* dict_of(void* obj) { return obj ? as_obj(obj)->dict : nullptr; }

// Section "net" and key "port" give "net\tport". An empty section gives "\tport", the form the
// parser stores for keys before the first section.
std::string entry_key(const char* section, const char* key) {
    std::string full = section;
    full += '\t';
    full += key;
    return full;
}

// Names are stripped when read back, so a blank at either end would be lost. An empty string has
// no ends and passes.
bool blank_ends(const char* s) {
    size_t n = strlen(s);
    return n > 0 && (str_is_space(s[0]) || str_is_space(s[n - 1]));
}

// Names and values a file can hold so that they read back as they were set.
bool section_ok(const char* s) { return s && !strpbrk(s, "\r\n\t]") && !blank_ends(s); }

// A key must not be empty. It must not hold "=", because the parser splits at the first one. It
// must not start with "[", ";" or "#", because the line would read back as a section or a comment.
bool key_ok(const char* k) {
    return k && *k && !strpbrk(k, "\r\n=") && !blank_ends(k) && !strchr("[;#", k[0]);
}

// Only line breaks are refused here; write_key quotes any other value that needs it.
bool value_ok(const char* v) { return v && !strpbrk(v, "\r\n"); }

// The file text as saved or dumped.
std::unique_ptr<text_buf, text_buf_deleter> file_text(const dictionary* d, bool bom) {
    // Holds null when the buffer cannot be allocated; every caller checks for that.
    std::unique_ptr<text_buf, text_buf_deleter> t(text_buf_new());
    if (!t) return t;
    if (bom) text_buf_add_str(t.get(), k_bom);
    ini_write_text(d, t.get());
    return t;
}

// The file a save replaces: the target of a symbolic link, else the path.
std::string save_target(const char* path) {
    // A link is resolved so that the rename replaces the file it points to instead of turning the
    // link into a regular file. When realpath fails, as for a dangling link, the path itself is
    // used.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = realpath(path, nullptr);
        if (real) {
            std::string t = real;
            free(real);
            return t;
        }
    }
    return path;
}

// Makes sure a rename that reached the directory stays after a crash.
void sync_dir(const std::string& file) {
    // "a.ini" gives ".", "/a.ini" gives "/", and "/etc/x/a.ini" gives "/etc/x". Failures are
    // ignored: the save has already succeeded.
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

}  // namespace

// Only the name is checked, in any case: "A.INI" gives 0. A name shorter than four characters
// gives -1.
int ini_conf_probe(const char* path) {
    if (!path) return -1;
    size_t n = strlen(path);
    if (n < 4) return -1;
    const char* ext = path + n - 4;
    return strcasecmp(ext, ".ini") == 0 || strcasecmp(ext, ".kxi") == 0 ? 0 : -1;
}

void* ini_conf_open(const char* path, int create) {
    os_path_buf p(path);
    if (!p.ok()) return nullptr;
    // Cleared so that the errno tested below is the one from this open.
    errno = 0;
    FILE* in = ini_open_regular(p.c_str());
    if (!in) {
        int e = errno;
        // What is not a regular file was said already.
        if (e != ENOENT && e != EINVAL) ini_get_error_hook()("iniparser: cannot open %s\n", p.c_str());
        // Only a missing file is made; an existing one is never truncated.
        if (e != ENOENT || !create) return nullptr;
        // O_EXCL never truncates. If another process makes the file first, EEXIST is accepted and
        // that file is opened. A file made here has mode 0600.
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            LOG2(LOG2_ERR | LOG2_ERRNO, "conf", "create [%s] err: ", p.c_str());
            return nullptr;
        }
        if (fd >= 0) close(fd);
        // Cleared again so that the EINVAL test sees only the second open.
        errno = 0;
        in = ini_open_regular(p.c_str());
        if (!in) {
            if (errno != EINVAL) ini_get_error_hook()("iniparser: cannot open %s\n", p.c_str());
            return nullptr;
        }
    }
    dictionary* d = iniparser_load_file(in, p.c_str());
    // The stream is closed whether or not the parse succeeded; the dictionary then belongs to the
    // object.
    fclose(in);
    if (!d) return nullptr;
    auto* o = static_cast<ini_conf_obj*>(pl_zalloc(sizeof(ini_conf_obj)));
    char* copy = pl_strdup(p.c_str());
    // If either allocation fails, everything made so far is freed and nothing is returned.
    if (!o || !copy) {
        pl_free(o);
        pl_free(copy);
        dictionary_free(d);
        return nullptr;
    }
    o->path = copy;
    o->dict = d;
    return o;
}

int ini_conf_close(void* obj) {
    // A null handle is a no-op. Changes that were not saved are dropped.
    if (!obj) return 0;
    ini_conf_obj* o = as_obj(obj);
    pl_free(o->path);
    dictionary_free(o->dict);
    pl_free(o);
    return 0;
}

const char* ini_conf_get(void* obj, const char* section, const char* key, const char* def) {
    dictionary* d = dict_of(obj);
    if (!d || !section || !key) return def;
    // The built key always holds a tab, so it never matches a section entry.
    const char* v = dictionary_lookup(d, entry_key(section, key).c_str(), nullptr);
    return v ? v : def;
}

int ini_conf_set(void* obj, const char* section, const char* key, const char* value) {
    dictionary* d = dict_of(obj);
    if (!d) return -1;
    if (!section_ok(section) || !key_ok(key) || !value_ok(value)) {
        LOG2(LOG2_ERR, "conf", "set [%s] [%s]: not a text an ini file can hold\n", section ? section : "",
             key ? key : "");
        return -1;
    }
    // Keys without a section stand before the first section: no section entry.
    bool new_section = *section && !dictionary_find(d, section);
    if (new_section && dictionary_put(d, section, nullptr, nullptr) < 0) return -1;
    if (dictionary_put(d, entry_key(section, key).c_str(), value, nullptr) < 0) {
        // Taken back out, so a failed set never leaves a new empty section behind.
        if (new_section) dictionary_remove(d, section);
        return -1;
    }
    return 0;
}

str_vector* ini_conf_sections(void* obj) {
    dictionary* d = dict_of(obj);
    if (!d) return nullptr;
    str_vector* v = str_vector_new(STR_VECTOR_OWN | STR_VECTOR_SKIP_EMPTY);
    if (!v) return nullptr;
    for (const dict_entry* e = d->head; e; e = e->next) {
        // The key is a section name when nothing follows its section part.
        if (e->key[dictionary_section_len(e->key)] != 0) continue;
        // If a push fails, the whole vector is freed and null is returned.
        if (str_vector_push(v, e->key) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

str_vector* ini_conf_keys(void* obj, const char* section) {
    dictionary* d = dict_of(obj);
    if (!d || !section) return nullptr;
    str_vector* v = str_vector_new(STR_VECTOR_OWN);
    if (!v) return nullptr;
    size_t len = strlen(section);
    for (const dict_entry* e = d->head; e; e = e->next) {
        // The length test keeps "net" from matching "network\tport". With section "", the keys
        // before the first section are listed.
        if (dictionary_section_len(e->key) != len || e->key[len] != '\t' || strncmp(e->key, section, len) != 0)
            continue;
        if (str_vector_push(v, e->key + len + 1) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

int ini_conf_del_section(void* obj, const char* section) { return dictionary_secremove(dict_of(obj), section); }

int ini_conf_unset(void* obj, const char* section, const char* key) {
    dictionary* d = dict_of(obj);
    if (!d || !section || !key) return -1;
    return dictionary_remove(d, entry_key(section, key).c_str());
}

int ini_conf_rename_section(void* obj, const char* old_name, const char* new_name) {
    dictionary* d = dict_of(obj);
    // The result is -2 for a null handle or an empty old name. It is -1 for a new name a file
    // cannot hold, including the empty name, which has no section entry.
    if (!d || !old_name || !*old_name) return -2;
    if (!section_ok(new_name) || !*new_name) {
        LOG2(LOG2_ERR, "conf", "nsec=%s exist error\n", new_name ? new_name : "");
        return -1;
    }
    return dictionary_secrename(d, old_name, new_name);
}

int ini_conf_rename_key(void* obj, const char* section, const char* old_key, const char* new_key) {
    dictionary* d = dict_of(obj);
    // Only the new key is checked with key_ok; the old key only has to be present.
    if (!d || !section || !old_key || !key_ok(new_key)) return -1;
    return dictionary_rename(d, entry_key(section, old_key).c_str(), entry_key(section, new_key).c_str());
}

int ini_conf_dump(void* obj) {
    dictionary* d = dict_of(obj);
    if (!d) return -1;
    auto t = file_text(d, false);
    if (!t) return -1;
    // An empty text writes nothing, but standard output is still flushed.
    if (t->len && fwrite(t->data, 1, t->len, stdout) != t->len) return -1;
    return fflush(stdout) == 0 ? 0 : -1;
}

namespace {

// Rewrites the file itself, for a directory that cannot take a temporary
// file beside it; the file keeps its inode, owner and mode.
int save_in_place(const std::string& target, const char* data, size_t len) {
    // There is no O_TRUNC: the data is written over the start of the file, and ftruncate then cuts
    // what is left of the old content. Mode 0600 applies only when the file is created here.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "conf", "fopen [%s] err: ", target.c_str());
        return -1;
    }
    const char* step = nullptr;
    if (!os_fd_write_all(fd, data, len)) step = "write";
    else if (ftruncate(fd, static_cast<off_t>(len)) != 0) step = "truncate";
    else if (fsync(fd) != 0) step = "fsync";
    // Close always runs; its error is reported only when no earlier step failed.
    int closed = close(fd);
    if (!step && closed != 0) step = "close";
    if (step) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "conf", "save [%s] %s err: ", target.c_str(), step);
        return -1;
    }
    return 0;
}

}  // namespace

// Written to a temporary file beside the target and renamed over it, so a
// failed save leaves the old file whole. An existing file keeps its owner
// and its whole mode; a new one, which may hold passwords, is private.
int ini_conf_save(void* obj) {
    if (!obj) return -1;
    ini_conf_obj* o = as_obj(obj);
    auto t = file_text(o->dict, true);
    if (!t) return -1;
    std::string target = save_target(o->path);

    struct stat st;
    // The target has already been resolved, so this stat describes the file that will be replaced.
    bool exists = stat(target.c_str(), &st) == 0;
    // Replacing a file by rename needs no write permission on that file. This check keeps a save
    // from replacing a file the caller cannot write.
    if (exists && access(target.c_str(), W_OK) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "conf", "fopen [%s] err: ", target.c_str());
        return -1;
    }
    // The mask keeps the setuid, setgid and sticky bits as well as the permission bits.
    mode_t mode = exists ? (st.st_mode & 07777) : 0600;

    std::string tmp = target + ".XXXXXX";
    // mkostemp fills in the six X's and creates the file with mode 0600.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    // Any failure to make the temporary file, such as a directory that cannot be written, falls
    // back to rewriting in place.
    if (fd < 0) return save_in_place(target, t->data, t->len);
    const char* step = nullptr;
    // Ownership is copied only when it differs from the effective ids. A failed fchown is ignored,
    // and the new file keeps the caller's ids.
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) (void)fchown(fd, st.st_uid, st.st_gid);
    // The final mode is set before any data is written.
    if (fchmod(fd, mode) != 0) step = "fchmod";
    else if (!os_fd_write_all(fd, t->data, t->len)) step = "write";
    else if (fsync(fd) != 0) step = "fsync";
    int closed = close(fd);
    if (!step && closed != 0) step = "close";
    if (!step && rename(tmp.c_str(), target.c_str()) != 0) step = "rename";
    if (step) {
        // errno is saved around unlink so that the log reports the error of the step that failed.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        LOG2(LOG2_ERR | LOG2_ERRNO, "conf", "save [%s] %s err: ", target.c_str(), step);
        return -1;
    }
    sync_dir(target);
    return 0;
}

const conf_ops* ini_conf_get_ops() {
    // Built once; the returned address stays valid for the life of the program.
    static const conf_ops ops = {
        .probe = ini_conf_probe,
        .open = ini_conf_open,
        .close = ini_conf_close,
        .get = ini_conf_get,
        .set = ini_conf_set,
        .sections = ini_conf_sections,
        .keys = ini_conf_keys,
        .del_section = ini_conf_del_section,
        .unset = ini_conf_unset,
        .rename_section = ini_conf_rename_section,
        .rename_key = ini_conf_rename_key,
        .dump = ini_conf_dump,
        .save = ini_conf_save,
    };
    return &ops;
}
