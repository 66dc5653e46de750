/*
 * Turns os_fd_lock's op bits into one fcntl record lock on a byte range counted from the file's
 * start, choosing shared or exclusive, waiting or not, and process or open-description ownership;
 * locking and unlocking share one helper that repeats the call after EINTR.
 */
#include "libpal/os/posix/os_fd_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace {

int set_lock(int fd, int cmd, short type, uint64_t start, uint64_t length) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

}  // namespace

int os_fd_lock(int fd, uint32_t op, uint64_t start, uint64_t length) {
    // Only the low four bits choose the type: op 0x31 gives a non-waiting description read lock,
    // op 0 a write lock.
    short type = (op & 0xf) == OS_FD_LOCK_READ ? F_RDLCK : F_WRLCK;
    bool nowait = (op & OS_FD_LOCK_NOWAIT) != 0;
    int cmd = (op & OS_FD_LOCK_OFD) ? (nowait ? F_OFD_SETLK : F_OFD_SETLKW) : (nowait ? F_SETLK : F_SETLKW);
    return set_lock(fd, cmd, type, start, length);
}

int os_fd_unlock(int fd, uint32_t op, uint64_t start, uint64_t length) {
    return set_lock(fd, (op & OS_FD_LOCK_OFD) ? F_OFD_SETLK : F_SETLKW, F_UNLCK, start, length);
}
