// The cache-image driver's functions, project files and default cache names.
#include "libkxi/libkxi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "libblock/bd.h"
#include "libconf/ini/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/network/url.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "libpal/string/path.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

constexpr const char* TAG = "kxi";

const kxi_cache_drv k_cache_wfile = {
    .name = "cache_wfile",
    .open = &libfcache_open,
    .close = &libfcache_close,
    .size = &libfcache_size,
    .sector_size = &libfcache_sector_size,
    .pread = &libfcache_pread,
    .pwrite = &libfcache_pwrite,
    .sync = &libfcache_sync,
};

const kxi_cache_drv* g_cache_drv = nullptr;

// The driver's handle: the cache table, the cache handle and, for a ".kxi"
// project, the project's path (its own copy).
struct kxi_handle {
    const kxi_cache_drv* drv;
    fcache_ctx* cache;
    char* proj;
};

kxi_handle* as_kxi(void* h) { return static_cast<kxi_handle*>(h); }

struct kxi_texts {
    char raw[URL_SIZE];
    char cache[PATH_SIZE];
    char proj[PATH_SIZE];
};

struct conf_closer {
    void operator()(conf_ctx* c) const { conf_close(c); }
};

// The project file of url: its raw and cache file into t. 0, or -1 with the
// error record filled.
int read_project(const char* url, verr_info* err, kxi_texts* t) {
    if (url_get_path(url, t->proj, sizeof t->proj) != 0) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    path_normalize_local(t->proj);
    // Its load would wait for a writer of a FIFO.
    if (bd_image_file_check(t->proj, true, false, err) != 0) return -1;
    errno = 0;
    std::unique_ptr<conf_ctx, conf_closer> conf(conf_load(t->proj));
    if (!conf) {
        int e = errno;
        // A file that is there and readable, whose lines are no project's
        // (a file named ".kxi" that is no cache project), is refused for
        // what it is; a file that cannot be read keeps the system's reason.
        struct stat st {};
        if (stat(t->proj, &st) == 0 && S_ISREG(st.st_mode) && access(t->proj, R_OK) == 0) {
            VERR_SET(err, VERR_NOT_SUPPORTED,
                     "the cache project cannot be read: [%s] is no cache project (its lines are not those of an ini "
                     "file)",
                     t->proj);
            return -1;
        }
        LOG2(LOG2_ERR, TAG, "conf_load [%s] failed\n", t->proj);
        VERR_SET(err, verr_of_failed_errno(e, VERR_OPEN_FAILED), "conf_load [%s] failed", t->proj);
        return -1;
    }
    const char* type = conf_get_string(conf.get(), "base", "type", "");
    if (strcmp(type, "cache_wfile") != 0) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
        return -1;
    }
    const char* raw = conf_get_string(conf.get(), "cache_wfile", "raw_file", "");
    const char* cache = conf_get_string(conf.get(), "cache_wfile", "cache_file", "");
    if (!*raw) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "[%s] raw_file is empty", t->proj);
        return -1;
    }
    if (str_safecopy(t->raw, sizeof t->raw, raw) != 0 || str_safecopy(t->cache, sizeof t->cache, cache) != 0) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "[%s] raw_file or cache_file too long", t->proj);
        return -1;
    }
    return 0;
}

// An ini value that reads back exactly: wrapped in double quotes where the
// parser would otherwise cut or trim it.
std::string ini_value(const char* v) {
    if (!*v || strpbrk(v, " \t#;") || ini_value_needs_quotes(v)) return std::string("\"") + v + "\"";
    return v;
}

}  // namespace

void kxi_cache_drv_init() { g_cache_drv = &k_cache_wfile; }

const kxi_cache_drv* kxi_cache_drv_get() { return g_cache_drv; }

namespace {

// The parameter of an open of url (full_url: as the caller gave it), its
// texts in t: a "wcache" name or a ".kxi" project. 0, or -1 with err filled.
int open_param(const char* url, const char* full_url, uint32_t oflag, verr_info* err, kxi_texts* t,
               fcache_open_param* p) {
    *p = fcache_open_param{};
    p->url = full_url && *full_url ? full_url : url;
    p->oflag = oflag;
    p->cache_read = url_query_get_int(url, "wcache_read", 0) != 0;
    p->err = err;
    if (url_query_has_key(url, "wcache")) {
        if (url_query_get(url, "wcache", "", t->cache, sizeof t->cache) != 0) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "wcache value too long");
            return -1;
        }
        p->raw_file = url;
        p->query = "";
    } else {
        if (read_project(url, err, t) != 0) return -1;
        p->raw_file = t->raw;
        p->proj_file = t->proj;
        const char* q = strchr(url, '?');
        p->query = q ? q + 1 : "";
    }
    p->cache_file = t->cache;
    return 0;
}

using texts_ptr = std::unique_ptr<kxi_texts, pl_mem_deleter>;

}  // namespace

void* kxi_open(const char* url, uint32_t oflag, uint64_t opaque, verr_info* err, const char* full_url) {
    if (!err) return nullptr;
    const kxi_cache_drv* drv = g_cache_drv;
    if (!url || !drv) {
        VERR_SET(err, drv ? VERR_INVALID_PARAMETER : VERR_NOT_IMPLEMENTED, "%s",
                 verr2str(drv ? VERR_INVALID_PARAMETER : VERR_NOT_IMPLEMENTED));
        return nullptr;
    }
    texts_ptr t(static_cast<kxi_texts*>(pl_zalloc(sizeof(kxi_texts))));
    if (!t) {
        VERR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    fcache_open_param p{};
    if (open_param(url, full_url, oflag, err, t.get(), &p) != 0) return nullptr;
    p.opaque = opaque;
    fcache_ctx* cache = drv->open(&p);
    if (!cache) return nullptr;
    auto* h = static_cast<kxi_handle*>(pl_zalloc(sizeof(kxi_handle)));
    char* proj = p.proj_file ? pl_strdup(p.proj_file) : nullptr;
    if (!h || (p.proj_file && !proj)) {
        drv->close(cache);
        pl_free(h);
        VERR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->drv = drv;
    h->cache = cache;
    h->proj = proj;
    return h;
}

int kxi_close(void* h) {
    kxi_handle* k = as_kxi(h);
    if (!k) return 0;
    k->drv->close(k->cache);
    pl_free(k->proj);
    pl_free(k);
    return 0;
}

int kxi_files(void* h, bd_dev* dev) {
    const kxi_handle* k = as_kxi(h);
    if (k->proj && bd_add_file(dev, k->proj) != 0) return -1;
    if (bd_add_files_of(dev, k->cache->base) != 0) return -1;
    return k->cache->file ? bd_add_file_open(dev, os_file_path(k->cache->file), k->cache->file) : 0;
}

int kxi_writes(const char* url, const char* given, uint32_t oflag, bd_file_fn fn, void* arg) {
    texts_ptr t(static_cast<kxi_texts*>(pl_zalloc(sizeof(kxi_texts))));
    if (!t) return 0;
    // A project that is not there, or cannot be read: the open fails (and
    // says so) before it writes anything.
    if (!url_query_has_key(url, "wcache") &&
        (url_get_path(url, t->proj, sizeof t->proj) != 0 || os_file_exist(path_normalize_local(t->proj)) != 1))
        return 0;
    verr_info ignored{};
    fcache_open_param p{};
    if (open_param(url, given, oflag, &ignored, t.get(), &p) != 0) return 0;
    struct walk {
        bd_file_fn fn;
        void* arg;
    } w{fn, arg};
    auto each = [](void* a, const char* path) {
        auto* wk = static_cast<walk*>(a);
        return bd_visit_name(path, wk->fn, wk->arg);
    };
    return libfcache_out_files(&p, each, &w);
}

int64_t kxi_size(void* h) { return as_kxi(h)->drv->size(as_kxi(h)->cache); }

uint32_t kxi_sector_size(void* h) { return as_kxi(h)->drv->sector_size(as_kxi(h)->cache); }

int64_t kxi_pread(void* h, void* buf, int64_t len, int64_t off) {
    return as_kxi(h)->drv->pread(as_kxi(h)->cache, buf, len, off);
}

int64_t kxi_pwrite(void* h, const void* buf, int64_t len, int64_t off) {
    return as_kxi(h)->drv->pwrite(as_kxi(h)->cache, buf, len, off);
}

int kxi_sync(void* h) { return as_kxi(h)->drv->sync(as_kxi(h)->cache); }

void kxi_caps(void* h, bd_caps* caps) { *caps = *bd_caps_of(as_kxi(h)->cache->base); }

int kxi_create_wcache_proj(const char* proj_path, const char* raw_url, const char* cache_path) {
    if (!proj_path || !raw_url || !cache_path || strpbrk(raw_url, "\r\n") || strpbrk(cache_path, "\r\n")) {
        errno = EINVAL;
        return -1;
    }
    std::string text = "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + ini_value(raw_url) +
                       "\ncache_file=" + ini_value(cache_path) + "\n";
    // The base's URL is stored whole, a password included.
    return os_file_write_private(proj_path, text.c_str()) == 0 ? 0 : -1;
}

int kxi_default_cache_name(const char* text, char* out, size_t size) {
    if (!text || !out || size == 0) return -1;
    char name[PATH_SIZE];
    uint32_t crc = hash_crc32(text, strlen(text), 0);
    int32_t n = str_sprintf_s(name, sizeof name, "%%%s%%\\%x.cache", "KX_CACHE", crc);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return -1;
    if (str_expand_pct_env(name, out, size) != 0) return -1;
    path_normalize(out);
    return 0;
}
