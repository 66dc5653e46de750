// The gated file kind: the local file kind for names ending in ".gated" (or
// ".gated.kxz", a packed image read through it), whose positioned reads
// reaching past `from`, and starting before `to`, first tell `entered` (a
// byte) and wait for a byte on `gate`; its close tells `closed`. A test holds
// a thread inside a read of a file of its own this way, and sees when the
// file's descriptor is closed, without sleeps.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_kinds.h"

struct gated_files {
    int entered[2] = {-1, -1};
    int gate[2] = {-1, -1};
    int closed[2] = {-1, -1};
    std::atomic<int64_t> from{INT64_MAX};
    std::atomic<int64_t> to{INT64_MAX};
};
inline gated_files g_gated;

inline int64_t gated_pread(uint64_t file, void* data, size_t len, int64_t off) {
    if (off + static_cast<int64_t>(len) > g_gated.from.load() && off < g_gated.to.load()) {
        (void)!write(g_gated.entered[1], "e", 1);
        char b;
        while (read(g_gated.gate[0], &b, 1) < 0 && errno == EINTR) {
        }
    }
    return os_local_file_ops.pread(file, data, len, off);
}

inline int gated_exit(uint64_t file) {
    int rc = os_local_file_ops.exit(file);
    (void)!write(g_gated.closed[1], "c", 1);
    return rc;
}

inline const os_file_ops* gated_kind(const char* path) {
    static const os_file_ops ops = [] {
        os_file_ops o = os_local_file_ops;
        o.name = "gated";
        o.pread = gated_pread;
        o.exit = gated_exit;
        return o;
    }();
    const std::string_view p(path);
    return p.ends_with(".gated") || p.ends_with(".gated.kxz") ? &ops : nullptr;
}

// Registers the kind once per process: false when it cannot be.
inline bool gated_kind_register() {
    static const os_file_kind_provider provider = {"gated", gated_kind};
    static const bool registered = os_file_kind_register(&provider) == 0;
    return registered;
}

// The next byte on fd; 0 when none comes within a minute (something is
// wrong: the test fails rather than hangs).
inline char read_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 0;
    char b = 0;
    while (read(fd, &b, 1) < 0 && errno == EINTR) {
    }
    return b;
}

inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
