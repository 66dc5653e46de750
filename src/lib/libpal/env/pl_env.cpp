/*
 * Finds the running program's path through the /proc/self/exe link and cuts it down to its
 * directory, wraps the environment calls, and joins an argument vector into one command line.
 * os_exe_get_dir fills the buffer through os_exe_get_name and then cuts it in place.
 */
#include "libpal/env/pl_env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"

int os_exe_get_name(char* buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // readlink does not add a terminator and returns the byte count; a count equal to size may
    // mean the path was cut, so it is refused with ENAMETOOLONG.
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) >= size) {
        buf[0] = 0;
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = 0;
    return 0;
}

int os_exe_get_dir(char* buf, size_t size) {
    if (os_exe_get_name(buf, size) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "os_exe_get_name error:");
        return -1;
    }
    char* slash = strrchr(buf, '/');
    char* bslash = strrchr(buf, '\\');
    // The later of the last slash and the last backslash ends the directory: "/usr/bin/tool"
    // becomes "/usr/bin"; a path with neither stays whole.
    if (bslash && (!slash || bslash > slash)) slash = bslash;
    if (slash) *slash = 0;
    return 0;
}

const char* os_getenv(const char* name) { return name ? getenv(name) : nullptr; }

int os_setenv(const char* name, const char* value, int overwrite) { return setenv(name, value, overwrite); }

int os_unsetenv(const char* name) { return unsetenv(name); }

char* os_argv_to_line(int argc, char* const* argv, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    if (!argv) return buf;
    // The line with its ending zero stays below the limit: a word is put
    // only when it, its blank and the zero fit.
    const size_t limit = size < 4096 ? size : 4096;
    size_t at = 0;
    for (int i = 0; i < argc && argv[i]; ++i) {
        const char* arg = argv[i];
        const size_t len = strlen(arg);
        const bool quoted = strchr(arg, ' ') != nullptr;
        // With size 10: the word `ab cd` needs 0+5+2+1=8 < 10, so it is put as the quoted word
        // plus a blank and at becomes 8; then `x` needs 8+1+1=10, which is not below 10, so it and
        // every later word are left out.
        if (at + len + (quoted ? 2 : 0) + 1 >= limit) break;
        if (quoted) buf[at++] = '"';
        memcpy(buf + at, arg, len);
        at += len;
        if (quoted) buf[at++] = '"';
        buf[at++] = ' ';
    }
    buf[at] = 0;
    return buf;
}
