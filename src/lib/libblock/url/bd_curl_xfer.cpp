// The "curl" driver's transfers: the options of an easy handle, the
// callbacks, the size probe, the ranged HTTP reads and the FTP downloads,
// and the checks that every answer comes from the version of the resource
// that the open saw.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

#include <time.h>

#include "libblock/url/bd_curl_priv.h"
#include "libblock/drivers/bd_img.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

constexpr int k_len_attempts = 5;
// Only the protocols this driver stands for, also after a redirect.
constexpr const char* k_protocols = "http,https,ftp,ftps";
// A read that finds another version of the resource than the open saw: the
// device the run began with is gone, and reading on (or opening it again)
// would join two versions, so the copy engine never retries it.
constexpr int32_t k_source_changed = -258;
// The longest wait between two looks at the stop request.
constexpr int k_poll_slice_ms = 300;

using steady = std::chrono::steady_clock;

bool ieq_prefix(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

bool is_ftp(const bd_curl_handle* h) { return h->proto == CURL_PROTO_FTP || h->proto == CURL_PROTO_FTPS; }

// The value of a header line after its name: blanks and the line end cut
// off, at most size - 1 bytes.
void header_value(std::string_view line, size_t name_len, char* out, size_t size) {
    std::string_view v = line.substr(name_len);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    const size_t n = std::min(v.size(), size - 1);
    memcpy(out, v.data(), n);
    out[n] = 0;
}

// A modification time in seconds as "2024-05-01 12:00:00 UTC".
void time_text(int64_t t, char* out, size_t size) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv {};
    if (!gmtime_r(&tt, &tmv) || strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tmv) == 0)
        str_sprintf_s(out, size, "%lld", static_cast<long long>(t));
}

// Ends the running read: the answer names another version of the resource
// than the open saw (what: the field that differs).
void source_changed(bd_curl_handle* h, const char* what, const char* now, const char* then) {
    LOG2(LOG2_ERR, "block2", "the source changed since the open: %s [%s], at the open [%s]\n", what, now, then);
    BD_SET_ERR(h->dev, k_source_changed, "the source changed since the open: %s [%s], at the open [%s]", what, now,
               then);
    h->err_set = 1;
}

void size_changed(bd_curl_handle* h, int64_t now) {
    char a[32], b[32];
    str_sprintf_s(a, sizeof a, "%lld", static_cast<long long>(now));
    str_sprintf_s(b, sizeof b, "%lld", static_cast<long long>(h->dev->fsize));
    source_changed(h, "size", a, b);
}

// Whether the final answer of a ranged HTTP read comes from the version of
// the resource the open saw: the same ETag, else the same Last-Modified
// (each compared when both name one), and the same whole length. false
// after source_changed.
bool answer_same_source(bd_curl_handle* h) {
    const curl_validator& then = h->seen;
    const curl_validator& now = h->answer;
    if (then.etag[0] && now.etag[0] && strcmp(then.etag, now.etag) != 0) {
        source_changed(h, "ETag", now.etag, then.etag);
        return false;
    }
    if (then.last_modified[0] && now.last_modified[0] && strcmp(then.last_modified, now.last_modified) != 0) {
        source_changed(h, "Last-Modified", now.last_modified, then.last_modified);
        return false;
    }
    if (h->answer_total >= 0 && h->answer_total != h->dev->fsize) {
        size_changed(h, h->answer_total);
        return false;
    }
    return true;
}

// Whether an FTP file's modification time t and size (each -1 when the
// server did not name it) are those the open saw (a time compared when both
// are known). false after source_changed.
bool ftp_same_file(bd_curl_handle* h, curl_off_t t, int64_t size) {
    if (h->seen.mtime >= 0 && t >= 0 && t != h->seen.mtime) {
        char a[48], b[48];
        time_text(t, a, sizeof a);
        time_text(h->seen.mtime, b, sizeof b);
        source_changed(h, "modification time", a, b);
        return false;
    }
    if (size >= 0 && size != h->dev->fsize) {
        size_changed(h, size);
        return false;
    }
    return true;
}

// Whether the final answer of an HTTP transfer sends the resource's bytes as
// they are: no Content-Encoding, or "identity". A body packed on the way
// (gzip, say) would be copied packed, and its offsets are not the
// resource's. false with the device's error record filled.
bool answer_as_stored(bd_curl_handle* h) {
    const char* e = h->answer_encoding;
    if (!e[0] || strcasecmp(e, "identity") == 0) return true;
    LOG2(LOG2_ERR, "block2", "the server sent the body in the encoding [%s], not as it is stored\n", e);
    BD_SET_ERR(h->dev, VERR_GENERAL_FAILURE, "the server sent the body in the encoding [%s], not as it is stored", e);
    h->err_set = 1;
    return false;
}

// Whether the FTP download that has just begun reads the version of the
// file the open saw: the same modification time and the same size (the
// start plus the bytes the server will send). false after source_changed.
bool stream_same_source(bd_curl_handle* h) {
    curl_off_t t = -1, left = -1;
    if (g_curl.easy_getinfo(h->curl, CURLINFO_FILETIME_T, &t) != CURLE_OK) t = -1;
    if (g_curl.easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &left) != CURLE_OK) left = -1;
    return ftp_same_file(h, t, left >= 0 ? h->stream_start + left : -1);
}

// Whether the answer of a ranged HTTP read holds the bytes asked for: a
// partial answer starting where asked, or the whole resource when the read
// starts at its beginning.
bool range_answer_ok(const bd_curl_handle* h) {
    if (h->status == 206) return h->range_start < 0 || h->range_start == h->req_start;
    return h->req_start == 0;
}

// The FTP download's bytes: into the read's buffer, what does not fit into
// the spill for the next read; once the buffer is full the download is
// paused (the library keeps the bytes it offered and offers them again).
size_t on_stream_body(bd_curl_handle* h, const char* data, size_t n) {
    if (!h->stream_checked) {
        h->stream_checked = 1;
        if (!stream_same_source(h)) return n == 0 ? 1 : 0;
    }
    const int64_t room = std::max<int64_t>(h->cap - h->filled, 0);
    if (room == 0 && n > 0 && !h->to_end) {
        h->paused = 1;
        return CURL_WRITEFUNC_PAUSE;
    }
    const size_t take = std::min<size_t>(n, static_cast<size_t>(room));
    memcpy(static_cast<char*>(h->buf) + h->filled, data, take);
    h->filled += static_cast<int64_t>(take);
    // Past the end of the file the open saw: counted, never handed out.
    if (take < n && !h->to_end) {
        const int64_t rest = static_cast<int64_t>(n - take);
        if (h->spill_len + rest > h->spill_cap) {
            auto* grown = static_cast<char*>(pl_realloc(h->spill, static_cast<size_t>(h->spill_len + rest)));
            if (!grown) {
                BD_SET_ERR(h->dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                h->err_set = 1;
                return 0;
            }
            h->spill = grown;
            h->spill_cap = h->spill_len + rest;
        }
        memcpy(h->spill + h->spill_len, data + take, static_cast<size_t>(rest));
        h->spill_len += rest;
    }
    h->stream_got += static_cast<int64_t>(n);
    return n;
}

size_t on_drop(char*, size_t size, size_t count, void*) { return size * count; }

size_t on_body(char* data, size_t size, size_t count, void* arg) {
    auto* h = static_cast<bd_curl_handle*>(arg);
    const size_t n = size * count;
    if (h->streaming) return on_stream_body(h, data, n);
    if (h->check_range && !h->range_checked) {
        h->range_checked = 1;
        if (!range_answer_ok(h)) {
            h->range_refused = 1;
            return n == 0 ? 1 : 0;
        }
    }
    const int64_t room = std::max<int64_t>(h->cap - h->filled, 0);
    const size_t take = std::min<size_t>(n, static_cast<size_t>(room));
    if (take) {
        memcpy(static_cast<char*>(h->buf) + h->filled, data, take);
        h->filled += static_cast<int64_t>(take);
    }
    if (take < n) {
        // More than the target holds: what is wanted is there, so the
        // transfer ends here instead of carrying the rest over the wire.
        h->full = 1;
        return 0;
    }
    return n;
}

// Every header is taken; the status line, Content-Range, Content-Length and
// the validators of each answer are noted for the checks of a ranged read,
// and a ranged read whose final answer comes from another version of the
// resource is ended at the end of its headers.
size_t on_header(char* data, size_t size, size_t count, void* arg) {
    auto* h = static_cast<bd_curl_handle*>(arg);
    const size_t n = size * count;
    std::string_view line(data, n);
    h->heard = 1;
    if (ieq_prefix(line, "HTTP/")) {
        size_t sp = line.find(' ');
        std::string code(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3));
        h->status = strtol(code.c_str(), nullptr, 10);
        h->range_start = -1;
        h->location = 0;
        h->answer.etag[0] = 0;
        h->answer.last_modified[0] = 0;
        h->answer_encoding[0] = 0;
        h->answer_total = -1;
    } else if (line == "\r\n" || line == "\n") {
        // The end of an answer's headers; an interim answer (1xx) and a
        // redirect that will be followed are not the final one.
        const bool redirect = h->status >= 300 && h->status < 400 && h->location;
        if (h->status >= 200 && !redirect) {
            h->head_done = 1;
            if (!is_ftp(h) && !answer_as_stored(h)) return 0;
            if (h->check_range && !answer_same_source(h)) return 0;
        }
    } else if (ieq_prefix(line, "Content-Encoding:")) {
        header_value(line, 17, h->answer_encoding, sizeof h->answer_encoding);
    } else if (ieq_prefix(line, "Location:")) {
        h->location = 1;
    } else if (ieq_prefix(line, "ETag:")) {
        header_value(line, 5, h->answer.etag, sizeof h->answer.etag);
    } else if (ieq_prefix(line, "Last-Modified:")) {
        header_value(line, 14, h->answer.last_modified, sizeof h->answer.last_modified);
    } else if (ieq_prefix(line, "Content-Length:")) {
        // The whole length, in a whole answer only.
        char v[32];
        header_value(line, 15, v, sizeof v);
        char* end = nullptr;
        long long len = strtoll(v, &end, 10);
        if (h->status == 200 && end != v && *end == 0 && len >= 0) h->answer_total = len;
    } else if (ieq_prefix(line, "Content-Range:")) {
        std::string value(line.substr(14));
        const char* p = value.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        if (strncasecmp(p, "bytes ", 6) == 0) {
            char* end = nullptr;
            long long start = strtoll(p + 6, &end, 10);
            if (end != p + 6 && *end == '-') h->range_start = start;
            // "bytes a-b/N" and "bytes */N" name the whole length N.
            if (const char* slash = strchr(p + 6, '/'); slash && slash[1] >= '0' && slash[1] <= '9') {
                long long total = strtoll(slash + 1, &end, 10);
                if (total >= 0) h->answer_total = total;
            }
        }
    }
    return n;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stop_flag_set(static_cast<bd_curl_handle*>(arg)->stop) ? 1 : 0;
}

// The library's trace, through the logger, with the secrets of the
// requests (authorisations, cookies, FTP passwords) masked.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    const char* mark = type == CURLINFO_TEXT ? "*" : type == CURLINFO_HEADER_IN ? "<" : ">";
    std::string_view all(data, size);
    while (!all.empty()) {
        size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        bool secret = false;
        if (type == CURLINFO_HEADER_OUT) {
            for (std::string_view name : {"Authorization:", "Proxy-Authorization:", "Cookie:", "PASS "}) {
                if (ieq_prefix(line, name)) {
                    line = line.substr(0, name.size());
                    if (line.back() == ' ') line.remove_suffix(1);
                    secret = true;
                    break;
                }
            }
        }
        if (secret) {
            LOG2(LOG2_INFO, "block2", "%s %.*s ***\n", mark, static_cast<int>(line.size()), line.data());
            continue;
        }
        LOG2(LOG2_INFO, "block2", "%s %.*s\n", mark, static_cast<int>(line.size()), line.data());
    }
    return 0;
}

// One option; a refusal is remembered and reported once at the end.
template <typename T>
void set_opt(CURL* c, CURLoption opt, T value, CURLcode* first) {
    CURLcode rc = g_curl.easy_setopt(c, opt, value);
    if (rc != CURLE_OK && *first == CURLE_OK) *first = rc;
}

// The library's text of a failed transfer; an HTTP error answer adds its
// status, so that a missing file (404) is told from a refused password (401,
// 407) or a server that is not ready (503).
void set_transfer_error(bd_curl_handle* h, CURLcode rc) {
    if (rc == CURLE_HTTP_RETURNED_ERROR && h->status >= 400)
        BD_SET_ERR(h->dev, VERR_GENERAL_FAILURE, "%s (HTTP status %ld)", g_curl.easy_strerror(rc), h->status);
    else
        BD_SET_ERR(h->dev, VERR_GENERAL_FAILURE, "%s", g_curl.easy_strerror(rc));
}

}  // namespace

int curl_init_state(bd_curl_handle* h, const char* url, CURL* state) {
    CURLcode bad = CURLE_OK;
    set_opt(state, CURLOPT_URL, url, &bad);
    // Peer and host are not verified: the devices are read from servers
    // with certificates of their own making. Set for every URL: an
    // "http://" one that a server sends on to "https://" is read as a
    // direct "https://" one is.
    set_opt(state, CURLOPT_SSLVERSION, 0L, &bad);
    set_opt(state, CURLOPT_SSL_VERIFYPEER, 0L, &bad);
    set_opt(state, CURLOPT_SSL_VERIFYHOST, 0L, &bad);
    if (h->cookie) set_opt(state, CURLOPT_COOKIE, h->cookie, &bad);
    set_opt(state, CURLOPT_CONNECTTIMEOUT, static_cast<long>(h->connect_timeout), &bad);
    set_opt(state, CURLOPT_TIMEOUT, static_cast<long>(h->read_timeout), &bad);
    set_opt(state, CURLOPT_AUTOREFERER, 1L, &bad);
    set_opt(state, CURLOPT_FOLLOWLOCATION, 1L, &bad);
    set_opt(state, CURLOPT_MAXREDIRS, 16L, &bad);
    set_opt(state, CURLOPT_NOSIGNAL, 1L, &bad);
    set_opt(state, CURLOPT_FAILONERROR, 1L, &bad);
    set_opt(state, CURLOPT_WRITEFUNCTION, &on_body, &bad);
    set_opt(state, CURLOPT_WRITEDATA, static_cast<void*>(h), &bad);
    set_opt(state, CURLOPT_HEADERFUNCTION, &on_header, &bad);
    set_opt(state, CURLOPT_HEADERDATA, static_cast<void*>(h), &bad);
    set_opt(state, CURLOPT_PRIVATE, static_cast<void*>(h), &bad);
    if (h->stop) {
        set_opt(state, CURLOPT_XFERINFOFUNCTION, &on_progress, &bad);
        set_opt(state, CURLOPT_XFERINFODATA, static_cast<void*>(h), &bad);
        set_opt(state, CURLOPT_NOPROGRESS, 0L, &bad);
    }
    // The login goes apart from the URL for every protocol: a user name
    // may hold ":" and a password "@".
    if (h->user) set_opt(state, CURLOPT_USERNAME, h->user, &bad);
    if (h->password) set_opt(state, CURLOPT_PASSWORD, h->password, &bad);
    if (is_ftp(h)) {
        if (h->ftpport) set_opt(state, CURLOPT_FTPPORT, h->ftpport, &bad);
        // Also the wait for the answer to QUIT when a kept session ends.
        set_opt(state, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(h->read_timeout), &bad);
    }
    if (h->proxy.ip[0]) {
        char proxy[sizeof h->proxy.ip + 16];
        // An IPv6 address is written in brackets before its port.
        const bool v6 = strchr(h->proxy.ip, ':') != nullptr;
        str_sprintf_s(proxy, sizeof proxy, v6 ? "[%s]:%u" : "%s:%u", h->proxy.ip, h->proxy.port);
        set_opt(state, CURLOPT_PROXY, proxy, &bad);
        long type = h->proxy.kind == CONF_PROXY_SOCKS4   ? static_cast<long>(CURLPROXY_SOCKS4)
                    : h->proxy.kind == CONF_PROXY_SOCKS5 ? static_cast<long>(CURLPROXY_SOCKS5)
                                                         : static_cast<long>(CURLPROXY_HTTP);
        set_opt(state, CURLOPT_PROXYTYPE, type, &bad);
        if (h->proxy.user[0]) set_opt(state, CURLOPT_PROXYUSERNAME, h->proxy.user, &bad);
        if (h->proxy.pwd[0]) set_opt(state, CURLOPT_PROXYPASSWORD, h->proxy.pwd, &bad);
        if (h->tls) set_opt(state, CURLOPT_HTTPPROXYTUNNEL, 1L, &bad);
    }
    if (!is_ftp(h)) {
        // The resource's own bytes: no encoding of the body on the way.
        if (!h->headers) h->headers = g_curl.slist_append(nullptr, "Accept-Encoding: identity");
        if (!h->headers) {
            BD_SET_ERR(h->dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        set_opt(state, CURLOPT_HTTPHEADER, h->headers, &bad);
    }
    set_opt(state, CURLOPT_PROTOCOLS_STR, k_protocols, &bad);
    set_opt(state, CURLOPT_REDIR_PROTOCOLS_STR, k_protocols, &bad);
    if (h->debug) {
        set_opt(state, CURLOPT_DEBUGFUNCTION, &on_debug, &bad);
        set_opt(state, CURLOPT_VERBOSE, 1L, &bad);
    }
    if (bad != CURLE_OK) {
        LOG2(LOG2_ERR, "block2", "curl_easy_setopt error: %s\n", g_curl.easy_strerror(bad));
        set_transfer_error(h, bad);
        return -1;
    }
    return 0;
}

int curl_read_state(bd_curl_handle* h) {
    CURLcode bad = CURLE_OK;
    if (is_ftp(h)) {
        // The download runs over many reads: each read has its own limit
        // (the read time-out), and each start of a download brings the
        // file's modification time for the check against the open's.
        set_opt(h->curl, CURLOPT_TIMEOUT, 0L, &bad);
        set_opt(h->curl, CURLOPT_FILETIME, 1L, &bad);
    } else {
        // A proxy's answer to CONNECT is not the answer of the server.
        set_opt(h->curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, &bad);
        // A server that knows If-Range answers a changed resource with the
        // whole new one (200), never with a part of it. A weak ETag may not
        // stand there; Last-Modified may.
        const curl_validator& v = h->seen;
        const bool etag_ok = v.etag[0] && strncmp(v.etag, "W/", 2) != 0 && strlen(v.etag) + 1 < sizeof v.etag;
        const char* value = etag_ok ? v.etag : v.last_modified[0] ? v.last_modified : nullptr;
        if (value) {
            char line[sizeof v.etag + 16];
            str_sprintf_s(line, sizeof line, "If-Range: %s", value);
            curl_slist* more = g_curl.slist_append(h->headers, line);
            if (!more) {
                BD_SET_ERR(h->dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                return -1;
            }
            h->headers = more;
            set_opt(h->curl, CURLOPT_HTTPHEADER, h->headers, &bad);
        }
    }
    if (bad != CURLE_OK) {
        LOG2(LOG2_ERR, "block2", "curl_easy_setopt error: %s\n", g_curl.easy_strerror(bad));
        set_transfer_error(h, bad);
        return -1;
    }
    return 0;
}

void curl_source_tag(const bd_curl_handle* h, char* out, size_t size) {
    const long long len = static_cast<long long>(h->dev->fsize);
    if (is_ftp(h)) {
        char t[48] = "unknown";
        if (h->seen.mtime >= 0) time_text(h->seen.mtime, t, sizeof t);
        snprintf(out, size, "size %lld, modified %s", len, t);
        return;
    }
    snprintf(out, size, "size %lld, ETag %s, Last-Modified %s", len, h->seen.etag[0] ? h->seen.etag : "none",
                  h->seen.last_modified[0] ? h->seen.last_modified : "none");
}

bool curl_source_versioned(const bd_curl_handle* h) {
    if (is_ftp(h)) return h->seen.mtime >= 0;
    return h->seen.etag[0] || h->seen.last_modified[0];
}

namespace {

// How long the size probe waits for the body once the headers of the final
// answer are in: the length is known by then, and a server that sends its
// headers and stalls must not hold the open for the whole read time-out.
constexpr auto k_probe_after_head = std::chrono::milliseconds(300);


// A transfer of the device's transfer stack, taken out of it again with
// the object.
struct multi_slot {
    CURLM* m;
    CURL* c = nullptr;
    explicit multi_slot(CURLM* multi) : m(multi) {}
    ~multi_slot() {
        if (c) g_curl.multi_remove_handle(m, c);
    }
    multi_slot(const multi_slot&) = delete;
    multi_slot& operator=(const multi_slot&) = delete;
};

// One probe transfer of c in the device's transfer stack: until it ends by
// itself, until the probe's limit after the final headers has passed, or
// until the deadline of the whole probe (both CURLE_OPERATION_TIMEDOUT).
// *len gets the answer's length as the library knows it (-1: unknown), *q
// the result of that query.
CURLcode probe_once(bd_curl_handle* h, CURL* c, steady::time_point end, curl_off_t* len, CURLcode* q) {
    *len = -1;
    multi_slot slot(h->multi);
    if (g_curl.multi_add_handle(h->multi, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    slot.c = c;
    h->filled = 0;
    h->full = 0;
    h->status = 0;
    h->location = 0;
    h->head_done = 0;
    CURLcode rc = CURLE_OK;
    bool head_seen = false;
    steady::time_point deadline = end;
    while (true) {
        int running = 0;
        if (g_curl.multi_perform(h->multi, &running) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = g_curl.multi_info_read(h->multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        const auto now = steady::now();
        if (h->head_done && !head_seen) {
            head_seen = true;
            deadline = std::min(end, now + k_probe_after_head);
        }
        if (now >= deadline) {
            rc = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int wait_ms = static_cast<int>(std::min<int64_t>(rest, 1000));
        if (g_curl.multi_poll(h->multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    *q = g_curl.easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, len);
    if (*q != CURLE_OK) *len = -1;
    return rc;
}

// A handle that asks for the resource's length (and an FTP file's
// modification time): the options of the device's transfers, an FTP body
// not asked for. none with the device's error record filled.
CURL* probe_handle(bd_curl_handle* h, const char* url) {
    CURL* c = g_curl.easy_init();
    if (!c) {
        BD_SET_ERR(h->dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (curl_init_state(h, url, c) != 0) {
        g_curl.easy_cleanup(c);
        return nullptr;
    }
    // The answer of a proxy to CONNECT is no answer of the server: its end
    // must not start the probe's limit before the request has even gone.
    if (g_curl.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) != CURLE_OK) {
        LOG2(LOG2_ERR, "block2", "curl_easy_setopt error: CURLOPT_SUPPRESS_CONNECT_HEADERS\n");
        BD_SET_ERR(h->dev, VERR_GENERAL_FAILURE, "%s", g_curl.easy_strerror(CURLE_UNKNOWN_OPTION));
        g_curl.easy_cleanup(c);
        return nullptr;
    }
    // An FTP probe asks for the size and the modification time only (SIZE
    // and MDTM), which leaves the session as it was for the reads. The
    // library hands the lines it makes of those answers to the body
    // callback too: they are dropped.
    if (is_ftp(h)) {
        CURLcode bad = CURLE_OK;
        set_opt(c, CURLOPT_NOBODY, 1L, &bad);
        set_opt(c, CURLOPT_FILETIME, 1L, &bad);
        set_opt(c, CURLOPT_WRITEFUNCTION, &on_drop, &bad);
        if (bad != CURLE_OK) {
            LOG2(LOG2_ERR, "block2", "curl_easy_setopt error: %s\n", g_curl.easy_strerror(bad));
            set_transfer_error(h, bad);
            g_curl.easy_cleanup(c);
            return nullptr;
        }
    }
    // No target: an HTTP transfer is ended at the first body byte, when the
    // answer's length is known.
    h->buf = nullptr;
    h->cap = 0;
    h->check_range = 0;
    return c;
}

}  // namespace

int curl_get_len(bd_curl_handle* h, const char* url, int64_t* len) {
    *len = -1;
    CURL* c = probe_handle(h, url);
    if (!c) return -1;
    h->heard = 0;
    h->err_set = 0;
    h->seen = curl_validator{};
    h->seen.mtime = -1;
    // All attempts together take at most the read time-out: a server that
    // accepts the connection and never answers costs that once.
    const auto end = steady::now() + std::chrono::seconds(h->read_timeout);
    CURLcode last = CURLE_OK;
    for (int i = 0; i < k_len_attempts; ++i) {
        curl_off_t d = -1;
        CURLcode q = CURLE_OK;
        CURLcode rc = probe_once(h, c, end, &d, &q);
        if (rc == CURLE_WRITE_ERROR && h->full) rc = CURLE_OK;
        // An answer the probe refused: the error record says why.
        if (h->err_set) {
            g_curl.easy_cleanup(c);
            return -1;
        }
        if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT) {
            LOG2(LOG2_DBG, "block2", "error: %s\n", g_curl.easy_strerror(rc));
            set_transfer_error(h, rc);
            g_curl.easy_cleanup(c);
            return -1;
        }
        last = rc;
        LOG2(LOG2_DBG, "block2", "CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", static_cast<int>(q), static_cast<long>(d));
        if (d != -1) {
            *len = d;
            memcpy(h->seen.etag, h->answer.etag, sizeof h->seen.etag);
            memcpy(h->seen.last_modified, h->answer.last_modified, sizeof h->seen.last_modified);
            curl_off_t t = -1;
            if (is_ftp(h) && g_curl.easy_getinfo(c, CURLINFO_FILETIME_T, &t) == CURLE_OK) h->seen.mtime = t;
            break;
        }
        if (steady::now() >= end) break;
    }
    if (*len == -1 && last == CURLE_OPERATION_TIMEDOUT && !h->heard)
        LOG2(LOG2_ERR, "block2", "the server did not answer within %u s\n", h->read_timeout);
    g_curl.easy_cleanup(c);
    return 0;
}

namespace {

// Takes the FTP download out of the device's transfer stack (a download
// that has not ended ends there, and its session with it).
void stream_detach(bd_curl_handle* h) {
    if (h->streaming) g_curl.multi_remove_handle(h->multi, h->curl);
    h->streaming = 0;
    h->paused = 0;
}

// Starts the FTP download at the absolute offset start, to the end of the
// file; it reuses the session of the device's transfer stack when one is
// kept there.
CURLcode stream_begin(bd_curl_handle* h, int64_t start) {
    char range[64];
    str_sprintf_s(range, sizeof range, "%lli-", static_cast<long long>(start));
    CURLcode rc = g_curl.easy_setopt(h->curl, CURLOPT_RANGE, range);
    if (rc != CURLE_OK) return rc;
    h->stream_start = start;
    h->stream_next = start;
    h->stream_got = 0;
    h->stream_checked = 0;
    h->paused = 0;
    h->spill_off = h->spill_len = 0;
    if (g_curl.multi_add_handle(h->multi, h->curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    h->streaming = 1;
    return CURLE_OK;
}

// Runs the FTP download until the read's buffer is full (unless the read
// takes it to its end), the download ends (*ended, its result returned),
// the stop request or the read time-out.
CURLcode stream_pump(bd_curl_handle* h, bool* ended) {
    *ended = false;
    const auto deadline = steady::now() + std::chrono::seconds(h->read_timeout);
    while (true) {
        int running = 0;
        if (g_curl.multi_perform(h->multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
        int left = 0;
        CURLcode rc = CURLE_OK;
        while (CURLMsg* msg = g_curl.multi_info_read(h->multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h->curl) {
                rc = msg->data.result;
                *ended = true;
            }
        }
        if (*ended) return rc;
        if (h->filled >= h->cap && !h->to_end) return CURLE_OK;
        if (stop_flag_set(h->stop)) return CURLE_ABORTED_BY_CALLBACK;
        const auto now = steady::now();
        if (now >= deadline) return CURLE_OPERATION_TIMEDOUT;
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int wait_ms = static_cast<int>(std::min<int64_t>(rest, k_poll_slice_ms));
        if (g_curl.multi_poll(h->multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    }
}

// Asks the server for the FTP file's size and modification time again, in
// the session the device's transfer stack keeps (or a new one), and
// compares them with what the open saw. 0, or -1 with the device's error
// record filled.
int ftp_look_again(bd_curl_handle* h) {
    CURL* c = probe_handle(h, h->xfer_url);
    if (!c) return -1;
    const auto end = steady::now() + std::chrono::seconds(h->read_timeout);
    curl_off_t len = -1, t = -1;
    CURLcode q = CURLE_OK;
    CURLcode rc = probe_once(h, c, end, &len, &q);
    if (rc != CURLE_OK || g_curl.easy_getinfo(c, CURLINFO_FILETIME_T, &t) != CURLE_OK) t = -1;
    g_curl.easy_cleanup(c);
    if (rc == CURLE_REMOTE_FILE_NOT_FOUND) {
        char b[32];
        str_sprintf_s(b, sizeof b, "%lld", static_cast<long long>(h->dev->fsize));
        source_changed(h, "size", "no such file", b);
        return -1;
    }
    if (rc != CURLE_OK) {
        LOG2(LOG2_ERR, "block2", "the source could not be checked after its download: %s\n",
             g_curl.easy_strerror(rc));
        BD_SET_ERR(h->dev, VERR_GENERAL_FAILURE, "the source could not be checked after its download: %s",
                   g_curl.easy_strerror(rc));
        return -1;
    }
    return ftp_same_file(h, t, len) ? 0 : -1;
}

// An FTP read: the bytes at the absolute offset start come from the running
// download when it has reached just there (from its spill first), else
// from a new download that starts at start. n is above 0 and within the
// size the open saw.
//
// The file is looked at when a download starts (its first bytes) and again
// when it ends: a file rewritten in place while the download runs hands out
// old bytes, then new ones, under the same name. A read that reaches the end
// of the file the open saw takes the download to its end, so that a copy
// to the end fails on its last read, before those bytes are taken; one cut
// short by a jump elsewhere is covered by the start of the next; one still
// running at the close is looked at there.
int64_t ftp_read(bd_curl_handle* h, int64_t start, void* buf, int64_t n) {
    if (h->stream_next != start) curl_stream_end(h);
    h->buf = buf;
    h->cap = n;
    h->filled = 0;
    h->err_set = 0;
    if (h->spill_len > h->spill_off) {
        const int64_t take = std::min(n, h->spill_len - h->spill_off);
        memcpy(buf, h->spill + h->spill_off, static_cast<size_t>(take));
        h->spill_off += take;
        h->filled = take;
        if (h->spill_off == h->spill_len) h->spill_off = h->spill_len = 0;
    }
    const bool last = start + n >= h->dev->fsize;
    CURLcode rc = CURLE_OK;
    bool ended = false;
    if (h->filled < n || (last && h->streaming)) {
        h->to_end = last;
        if (!h->streaming) {
            rc = stream_begin(h, start + h->filled);
        } else if (h->paused) {
            // The bytes the library held back come first, within this call.
            h->paused = 0;
            rc = g_curl.easy_pause(h->curl, CURLPAUSE_CONT);
        }
        if (rc == CURLE_OK && !h->err_set) rc = stream_pump(h, &ended);
        h->to_end = 0;
    }
    h->buf = nullptr;
    h->cap = 0;
    // The look at the file below runs a transfer of its own.
    const int64_t got = h->filled;
    if (ended && rc == CURLE_OK && !h->err_set) {
        // The download has ended: its session stays for the next one, and
        // the spill for the next read. It must have ended at the size the
        // open saw (bytes missing mean the file is shorter now, bytes past
        // it longer), and the file must still have that size and time.
        stream_detach(h);
        const int64_t end_at = h->stream_start + h->stream_got;
        if (end_at != h->dev->fsize) size_changed(h, end_at);
        else if (ftp_look_again(h) != 0) h->err_set = 1;
    }
    if (rc != CURLE_OK || h->err_set) {
        curl_stream_end(h);
        if (!h->err_set) {
            LOG2(LOG2_ERR, "block2", "error=%s\n", g_curl.easy_strerror(rc));
            set_transfer_error(h, rc);
        }
        return -1;
    }
    h->stream_next = start + got;
    h->pos = static_cast<uint64_t>(start + got);
    return got;
}

}  // namespace

void curl_stream_end(bd_curl_handle* h) {
    stream_detach(h);
    h->spill_off = h->spill_len = 0;
}

bool curl_stream_needs_check(const bd_curl_handle* h) {
    return is_ftp(h) && h->streaming && h->stream_next > h->stream_start;
}

int curl_ftp_recheck(bd_curl_handle* h) {
    curl_stream_end(h);
    return ftp_look_again(h);
}

int64_t url_read_file(bd_dev* dev, void* handle, int64_t off, void* buf, int64_t len) {
    auto* h = static_cast<bd_curl_handle*>(handle);
    int64_t start = bd_img_read_pos(dev, off, h->pos);
    if (start < 0) return -1;
    int64_t n = bd_img_read_len(dev, start, len);
    if (n == 0) return 0;
    if (is_ftp(h)) return ftp_read(h, start, buf, n);

    h->buf = buf;
    h->cap = n;
    h->filled = 0;
    h->full = 0;
    h->check_range = 1;
    h->err_set = 0;
    h->range_checked = 0;
    h->range_refused = 0;
    h->req_start = start;
    h->status = 0;
    h->range_start = -1;
    char range[64];
    str_sprintf_s(range, sizeof range, "%lli-%lli", static_cast<long long>(start),
                  static_cast<long long>(start + n - 1));
    g_curl.easy_setopt(h->curl, CURLOPT_RANGE, range);
    CURLcode rc = g_curl.easy_perform(h->curl);
    h->buf = nullptr;
    h->cap = 0;
    if (rc == CURLE_WRITE_ERROR && h->full) rc = CURLE_OK;
    // Another version of the resource answered: the error record says so.
    if (h->err_set) return -1;
    if (h->range_refused) {
        // Bytes from another place of the resource are no answer to this read.
        LOG2(LOG2_ERR, "block2", "range [%s] not served: status=%ld content_range_start=%lld\n", range, h->status,
             static_cast<long long>(h->range_start));
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "range [%s] not served: status=%ld content_range_start=%lld", range,
                   h->status, static_cast<long long>(h->range_start));
        return -1;
    }
    if (rc != CURLE_OK) {
        LOG2(LOG2_ERR, "block2", "error=%s\n", g_curl.easy_strerror(rc));
        set_transfer_error(h, rc);
        return -1;
    }
    if (h->filled == 0) {
        // Nothing where the size probe saw data: not the end of the device.
        LOG2(LOG2_ERR, "block2", "range [%s] answered without data\n", range);
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "range [%s] answered without data", range);
        return -1;
    }
    h->pos = static_cast<uint64_t>(start + h->filled);
    return h->filled;
}
