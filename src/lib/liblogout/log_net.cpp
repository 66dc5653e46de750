/*
 * Sends log lines to a syslog server as BSD-style messages over a connected UDP or TCP socket.
 * log_net_open parses the URL into host, port and transport and marks the state configured. The
 * first log_net_write connects, and each write builds a priority from the level and hands the line
 * to syslog_send, which sends it within a time limit. A failed send gets one reconnect and resend.
 * A failed connect starts a quiet window, endless for a name that does not resolve, and the told
 * flag makes each run of failures print once.
 */
#include "liblogout/log_net.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "libpal/network/url.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

// Facility codes sit in the priority's upper bits, so each is a multiple of 8 that is added to a
// severity below 8; the nameless last row ends every scan in syslog_decode.
const syslog_code k_syslog_facilities[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},     {"kern", 0},
    {"lpr", 48},      {"mail", 16},     {"mark", 192},   {"news", 56},    {"security", 32}, {"syslog", 40},
    {"user", 8},      {"uucp", 64},     {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
    {"local4", 160},  {"local5", 168},  {"local6", 176}, {"local7", 184}, {nullptr, -1},
};

// Several names share a code, and a name lookup returns the first matching row; "none" is 16,
// which syslog_send's mask of 7 turns into 0.
const syslog_code k_syslog_priorities[] = {
    {"alert", 1},  {"crit", 2},  {"debug", 7},   {"emerg", 0}, {"err", 3},     {"error", 3},   {"info", 6},
    {"none", 16},  {"notice", 5}, {"panic", 0},  {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

namespace {

constexpr size_t k_msg_size = 1536;
// Keeps bits 3 to 9 of a facility code, so the result stays a multiple of 8; local7's 184 passes
// unchanged.
constexpr int k_facility_mask = 0x3F8;
constexpr int k_priority_mask = 7;

// The host name, fetched once per process.
const char* local_host() {
    // Shared by every thread: call_once fills it once, and later calls only read it. A host name
    // longer than 127 characters is cut.
    static char name[128];
    static std::once_flag once;
    std::call_once(once, [] {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
        if (!buf[0] || strcmp(buf, "(none)") == 0) snprintf(buf, sizeof buf, "unknown");
        snprintf(name, sizeof name, "%s", buf);
    });
    return name;
}

struct addrinfo_free {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Waits for a non-blocking connect to finish: true when it succeeded.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, uint32_t ms) {
    // A datagram socket connects at once. A non-blocking stream socket usually reports
    // EINPROGRESS, and EINTR is treated as a connect still under way.
    if (connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    uint64_t until = os_mono_ms() + ms;
    while (true) {
        uint64_t now = os_mono_ms();
        if (now >= until) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(until - now));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) continue;
        int err = 0;
        socklen_t el = sizeof err;
        // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, and its
        // error is put into errno for the caller.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return false;
        if (err != 0) {
            errno = err;
            return false;
        }
        return true;
    }
}

// One attempt: resolve and connect to the first address. -1 with *fatal set
// when the name does not resolve; say: the failure is said on standard error.
int open_one(const char* host, const char* port, const char* service, const char* fallback, int socktype,
             bool* fatal, bool say) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    // An explicit port wins over the service name. Without one, the service name is looked up, and
    // its fallback port is used only when that lookup reports EAI_SERVICE.
    const char* svc = port ? port : service;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(host, svc, &hints, &raw);
    // A system whose services table lacks the name gets its registered port.
    if (rc == EAI_SERVICE && !port) {
        svc = fallback;
        rc = getaddrinfo(host, svc, &hints, &raw);
    }
    if (rc != 0) {
        if (say) {
            fprintf(stderr, "getaddrinfo: %s\n", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
            fprintf(stderr, "failed to resolve name %s port %s\n", host, svc);
        }
        *fatal = true;
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_free> answer(raw);
    const addrinfo* a = answer.get();
    // Only the first address of the answer is tried. A failure here is not fatal, so open_syslog
    // may still try the other transport.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return -1;
    if (!connect_within(fd, a->ai_addr, a->ai_addrlen, LOG_NET_CONNECT_MS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends all of data within the send limit.
int64_t send_bounded(int sock, const char* data, size_t len) {
    uint64_t until = os_mono_ms() + LOG_NET_SEND_MS;
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed stream peer into an EPIPE error instead of a signal, and
        // MSG_DONTWAIT keeps a full buffer from blocking, so the single deadline holds.
        ssize_t n = send(sock, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        uint64_t now = os_mono_ms();
        if (now >= until) return -1;
        pollfd p{sock, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(until - now)) < 0 && errno != EINTR) return -1;
    }
    return static_cast<int64_t>(done);
}

// syslog_open, saying a failure only when say is set; *unresolved is set
// when the name does not resolve.
int open_syslog(const char* host, const char* port, uint32_t transport, bool say, bool* unresolved) {
    log_self_dbg("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
    local_host();
    const char* h = host ? host : "";
    bool fatal = false;
    *unresolved = false;
    // Datagrams are tried first when both bits are set; streams are tried only after a datagram
    // failure that is not fatal. A name that does not resolve ends the attempt at once, since the
    // other transport would resolve the same name.
    if (transport & LOG_NET_DGRAM) {
        int fd = open_one(h, port, "syslog", "514", SOCK_DGRAM, &fatal, say);
        if (fd >= 0) return fd;
        if (fatal) {
            *unresolved = true;
            return -1;
        }
    }
    if (transport & LOG_NET_STREAM) {
        int fd = open_one(h, port, "syslog-conn", "601", SOCK_STREAM, &fatal, say);
        if (fd >= 0) return fd;
        if (fatal) {
            *unresolved = true;
            return -1;
        }
    }
    if (say) fprintf(stderr, "failed to connect to %s port %s\n", h, port ? port : "");
    return -1;
}

// The owner's lock, when the state has an owner.
os_mutex* owner_mutex(const log_net_state* s) { return s->owner ? s->owner->mutex : nullptr; }

}  // namespace

void log_net_init(log_net_state* s, log2_ctx* owner) {
    if (!s) return;
    s->url[0] = 0;
    s->host[0] = 0;
    s->port = 0;
    s->transport = LOG_NET_DGRAM;
    s->sock = -1;
    s->state = LOG_NET_UNSET;
    s->owner = owner;
    s->quiet_until_ms = 0;
    s->told = 0;
}

int log_net_open(log_net_state* s, const char* url) {
    if (!s) return -1;
    log_self_dbg("log_net_open [%s]\n", url ? url : "");
    url_ctx u{};
    auto buf = std::make_unique<char[]>(URL_SIZE);
    // The URL is parsed into a heap buffer outside the lock; only the state changes below are made
    // under it.
    int rc = url ? url_parser(&u, buf.get(), url) : -1;
    if (rc < 0) {
        {
            os_mutex_guard g(owner_mutex(s));
            s->state = LOG_NET_UNSET;
        }
        LOG2(LOG2_DBG, "tag", "url_parser %s failed\n", url ? url : "");
        return -1;
    }
    os_mutex_guard g(owner_mutex(s));
    // The state drops to unset while the fields change. The old socket, quiet window and told flag
    // are cleared, so the new URL gets a fresh first connect on the next write.
    s->state = LOG_NET_UNSET;
    str_safecopy_trunc(s->url, sizeof s->url, url);
    s->transport = strcmp(u.protocol, "tcp") == 0 ? LOG_NET_STREAM : LOG_NET_DGRAM;
    str_safecopy_trunc(s->host, sizeof s->host, u.host);
    s->port = u.port;
    syslog_close(s->sock);
    s->sock = -1;
    s->quiet_until_ms = 0;
    s->told = 0;
    s->state = LOG_NET_CONFIGURED;
    return rc;
}

int64_t log_net_write(log_net_state* s, uint32_t level, const char* tag, const char* line, size_t) {
    // A configured state connects once here and becomes tried, so this branch never repeats a
    // failed first connect; later attempts come only from the reconnect below.
    if (!s || s->state == LOG_NET_UNSET) return 0;
    if (s->state == LOG_NET_CONFIGURED) {
        log_net_connect(s);
        s->state = LOG_NET_TRIED;
    }
    char priority[32];
    // Level 3 gives "user.error", which syslog_send turns into priority 8 + 3 = 11. A level above
    // 8 gives "user.", whose empty severity syslog_send refuses with -1.
    const char* sev = syslog_level_name(level & 0xff);
    snprintf(priority, sizeof priority, "user.%s", sev ? sev : "");
    int r = syslog_send(s->owner, s->sock, priority, tag, line);
    if (r >= 0) return r;
    // One new connection per failed message.
    int c = log_net_connect(s);
    if (c < 0) return c;
    r = syslog_send(s->owner, s->sock, priority, tag, line);
    if (r < 0) {
        if (!s->told) fprintf(stderr, "syslog_write %s err\n", s->url);
        s->told = 1;
        // The next lines wait for the next try.
        syslog_close(s->sock);
        s->sock = -1;
        // The failed resend closes the new socket and starts a quiet window, so the following
        // lines fail fast until the window ends.
        s->quiet_until_ms = os_mono_ms() + LOG_NET_BACKOFF_MS;
    }
    return r;
}

int log_net_connect(log_net_state* s) {
    if (!s) return -1;
    syslog_close(s->sock);
    s->sock = -1;
    // A host that could not be reached is left alone for a while, a name
    // that does not resolve for good: every message would wait for it
    // again. The first failure is said, the ones that follow are not.
    uint64_t start = os_mono_ms();
    // quiet_until_ms is UINT64_MAX after an unresolved name, so only log_net_open, which resets
    // it, allows a new try.
    if (start < s->quiet_until_ms) return -1;
    char port[16];
    if (s->port) snprintf(port, sizeof port, "%d", static_cast<int>(s->port));
    bool unresolved = false;
    // say is on only while told is clear, so the resolver and connect errors print with the first
    // failure of a run; a success clears told again.
    int fd = open_syslog(s->host, s->port ? port : nullptr, s->transport, !s->told, &unresolved);
    if (fd < 0) {
        s->quiet_until_ms = unresolved ? UINT64_MAX : os_mono_ms() + LOG_NET_BACKOFF_MS;
        if (!s->told) {
            if (unresolved)
                fprintf(stderr, "error: syslog [%s]: its lines are dropped\n", s->url);
            else
                fprintf(stderr, "error: syslog [%s]: its lines are dropped, the next try in %u s\n", s->url,
                        static_cast<unsigned>(LOG_NET_BACKOFF_MS / 1000));
        }
        s->told = 1;
    } else {
        s->told = 0;
    }
    s->sock = fd;
    return fd;
}

int log_net_close(log_net_state* s) {
    if (!s) return 0;
    os_mutex_guard g(owner_mutex(s));
    syslog_close(s->sock);
    s->sock = -1;
    s->state = LOG_NET_UNSET;
    return 0;
}

const char* log_net_get_url(const log_net_state* s) { return s ? s->url : ""; }

int syslog_open(const char* host, const char* port, uint32_t transport) {
    bool unresolved = false;
    return open_syslog(host, port, transport, true, &unresolved);
}

int syslog_send(const log2_ctx* ctx, int sock, const char* priority, const char* tag, const char* line) {
    if (sock < 0 || !priority) return -1;
    // "facility.severity", or the severity alone.
    char fac_name[64];
    const char* sev_name = priority;
    int facility = 8;
    if (const char* dot = strchr(priority, '.')) {
        snprintf(fac_name, sizeof fac_name, "%.*s", static_cast<int>(dot - priority), priority);
        sev_name = dot + 1;
        facility = syslog_decode(fac_name, k_syslog_facilities);
        if (facility < 0) {
            fprintf(stderr, "unknown facility name: %s\n", fac_name);
            return -1;
        }
        facility &= k_facility_mask;
    }
    int severity = syslog_decode(sev_name, k_syslog_priorities);
    if (severity < 0) {
        fprintf(stderr, "unknown priority name: %s\n", sev_name);
        return -1;
    }
    severity &= k_priority_mask;

    // The line without its time prefix; syslog puts its own time stamp.
    const char* text = line ? line : "";
    uint32_t flags = ctx ? ctx->flags.load() : 0;
    size_t skip = (flags & LOG2_F_TIME) ? 9 : (flags & LOG2_F_TIME_MS) ? 13 : 0;
    // The prefix is skipped only when the line has at least that many characters, so a short line
    // is sent whole.
    if (strnlen(text, skip) == skip) text += skip;

    time_t now = time(nullptr);
    char when[32] = {};
    // ctime_r gives "Www Mmm dd hh:mm:ss yyyy\n", so when + 4 with precision 15 sends "Mmm dd
    // hh:mm:ss". On failure, 24 spaces keep that offset pointing at blanks.
    if (!ctime_r(&now, when)) snprintf(when, sizeof when, "%24s", "");
    char pid[16];
    snprintf(pid, sizeof pid, "[%d]", static_cast<int>(getpid()));
    char msg[k_msg_size];
    int n = snprintf(msg, sizeof msg, "<%d>%.15s %.32s %.64s%s: %.800s", facility + severity, when + 4, local_host(),
                     tag && *tag ? tag : "<someone>", pid, text);
    if (n < 0) return -1;
    // snprintf returns the untruncated length, so it is capped at the buffer's 1535 characters;
    // one is added to send the terminating zero. For example, n = 40 sends 41 bytes.
    size_t len = std::min(static_cast<size_t>(n), sizeof msg - 1) + 1;  // with the terminating zero
    int64_t sent = send_bounded(sock, msg, len);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

void syslog_close(int sock) {
    if (sock >= 0) close(sock);
}

int syslog_decode(const char* text, const syslog_code* table) {
    if (!text || !table) return -1;
    // A leading digit makes the text a number. It is accepted only if strtol consumes all of it
    // and the table holds that code: "3" gives 3 from the priorities, while "9" or "3x" gives -1.
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        if (*end) return -1;
        for (const syslog_code* c = table; c->name; ++c)
            if (c->code == v) return c->code;
        return -1;
    }
    for (const syslog_code* c = table; c->name; ++c)
        if (strcasecmp(c->name, text) == 0) return c->code;
    return -1;
}

const char* syslog_level_name(uint32_t level) {
    static constexpr const char* k_names[] = {"panic", "alert", "crit", "error", "warn",
                                              "notice", "info", "debug", "debug"};
    return level < sizeof k_names / sizeof k_names[0] ? k_names[level] : nullptr;
}
