// The caller mode: the caller's thread reads each piece into its one buffer
// and hands it to every lane's share of the work at once.
#include "libjob/file_job_engine.h"
#include "libpal/memory/pl_mem.h"

namespace file_job_engine {

int setup_caller(file_job* j) {
    file_job_caller_state& s = j->state->caller;
    s.piece = piece_bytes(j);
    s.buf = ring_alloc(1, s.piece);
    if (!s.buf) {
        file_job_fail(j, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
        return VERR_NO_MEMORY;
    }
    return 0;
}

void hand_over(file_job* j, const uint8_t* data, uint64_t len, uint64_t pos, bool end) {
    for (uint32_t l = 0; l < j->lane_count; l++) j->ops->piece(j->owner, l, data, len, pos, end);
}

int caller_pieces(file_job* j, int64_t off, uint64_t len, uint64_t done) {
    const file_job_caller_state& s = j->state->caller;
    for (;;) {
        if (stop_check(j)) return -1;
        uint64_t want = next_piece(j, s.piece, done, len);
        uint64_t got = 0;
        int r = read_piece(j, s.buf, want, off + static_cast<int64_t>(done), done == 0, &got);
        if (r < 0 || stop_check(j)) return -1;
        bool end = r == 0 || done + got == len;
        hand_over(j, s.buf, got, done, end);
        done += got;
        if (end) return 0;
    }
}

int run_caller(file_job* j, int64_t off, uint64_t len) { return caller_pieces(j, off, len, 0); }

void free_caller(file_job* j) {
    pl_aligned_free(j->state->caller.buf);
    j->state->caller.buf = nullptr;
}

}  // namespace file_job_engine
