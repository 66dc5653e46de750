// The copy's read-ahead: while the loop writes one block, threads of its
// own read the next ones, so that reading and writing overlap; into a ".kxz"
// image that packs its own blocks, they also pack them ahead.
//
// ARCHITECTURE.md ("The read-ahead") holds its design: which inputs it
// serves, its pieces and slots, the extra readers and packers, what ends it,
// how its end waits after a stop and what a thread left behind holds, and
// its memory bound (which the README gives users). The names used there are
// those of this file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <string>

#include "libblock/bd.h"
#include "libdd/dd.h"
#include "libdd/dd_priv.h"
#include "libpack/pack.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"
#include "liblog/log2.h"

namespace {

// Small blocks are read in pieces of at least this size and handed out of
// them; a block this large or larger is read alone and handed over whole.
constexpr uint64_t k_piece_min = 256u << 10;
// Larger blocks are not read ahead: the buffers would double the memory.
constexpr uint64_t k_block_max = 16u << 20;
// All the pieces of a read-ahead that does not pack.
constexpr uint64_t k_read_mem = 32u << 20;
constexpr size_t k_slots_max = 10;
constexpr size_t k_readers_max = 4;
// Readers that take pieces from the start; the others join as needed.
constexpr size_t k_readers_first = 2;
constexpr size_t k_packers_max = 4;
// Packing ahead: pieces of at most this size, all buffers together at most
// k_pack_mem.
constexpr uint64_t k_pack_piece_max = 4u << 20;
constexpr uint64_t k_pack_mem = 48u << 20;
// The loop's waits for the first pieces (readers starting, caches filling)
// do not add readers.
constexpr uint64_t k_warm_pieces = 8;
// No piece number: a slot not read into yet.
constexpr uint64_t k_no_piece = UINT64_MAX;

struct slot {
    uint8_t* buf = nullptr;
    uint64_t seq = k_no_piece;  // the number of the piece it holds or is read into
    bool done = false;          // that read has ended
    uint64_t off = 0;
    int64_t n = 0;  // what the read returned
    std::string why;    // what failed, for the debug log
    log2_held held;     // the messages of the read
    bool told = false;  // they were written
    // Packing ahead: the record of each whole block (twice the block each),
    // its length (0: none, the loop packs that block), and whether the
    // packers are done with the slot.
    uint8_t* zbuf = nullptr;
    int64_t* zlen = nullptr;
    bool packed = false;
};

// One reading thread: the read it makes (with its argument) and its handle.
struct reader {
    dd_ahead* a = nullptr;
    size_t index = 0;
    file_read_fn read = nullptr;
    void* arg = nullptr;
    bd_reader* extra = nullptr;  // its own reader of the input; none: the device
    os_thread_ctx* thread = nullptr;
};

}  // namespace

struct dd_ahead {
    uint64_t piece = 0;  // bytes each read asks for
    uint64_t start = 0;  // the offset of piece 0
    uint64_t limit = 0;  // the end of the pass's range: no read reaches past it
    size_t nslots = 0;
    slot slots[k_slots_max];
    size_t nreaders = 0;
    reader readers[k_readers_max];
    // Readers that take pieces: the first ones; another joins when the loop
    // keeps waiting for them (strikes).
    size_t active = 0;
    uint32_t strikes = 0;
    bool head_waited = false;  // the loop waited for the piece at its turn
    std::mutex mu;
    std::condition_variable cv;       // the loop waits here for its next slot
    // Each reader waits for a slot to read into on its own (waiting: it
    // sleeps there and no one woke it yet): a piece taken wakes one reader
    // that may read, not every reader.
    std::condition_variable room[k_readers_max];
    bool waiting[k_readers_max] = {};
    std::condition_variable work;     // the packers, for a slot read
    uint64_t next = 0;    // the next piece a reader takes
    uint64_t end_at = 0;  // no piece from this number on is read or taken
    uint64_t taken = 0;   // pieces the loop is done with
    // Its own stop request, below the run's: dd_ahead_end ends the
    // read-ahead alone; the run's stop keeps its threads from starting
    // another read or pack.
    stop_flag stop;
    // The loop and each thread hold the record; the last frees it, with the
    // extra readers and the hold on the input (in) - a thread left behind by
    // dd_ahead_end once the read it is in returns.
    std::atomic<uint32_t> refs{1};
    bd_dev* in = nullptr;
    // An image read through its driver: its error record before the thread
    // started, restored when the thread ends.
    bool image = false;
    verr_info verr{};
    bd_dev* dev = nullptr;
    // Packing ahead (pack_type none: off).
    uint32_t pack_type = PACK_NONE;
    uint64_t block = 0;    // the block length, the image's
    uint64_t to_pack = 0;  // the next piece a packer takes
    size_t npackers = 0;
    os_thread_ctx* packers[k_packers_max] = {};
    uint8_t* spare_z = nullptr;  // a slot's records, swapped out as the slot goes back
    // The record of the block the last take handed over.
    const uint8_t* give_buf = nullptr;
    uint64_t give_len = 0;
    const uint8_t* give_z = nullptr;
    int64_t give_zlen = 0;
};

namespace {

// The bytes piece `seq` asks for: a whole piece, the last one cut at the
// end of the range, as the loop's own reads are (a source may fail, or
// never answer, right behind a counted range).
uint64_t piece_len(const dd_ahead* a, uint64_t seq) {
    const uint64_t off = a->start + seq * a->piece;
    return std::min(a->piece, a->limit - off);
}

// Whether the read of piece `seq` has ended (a->mu held).
bool piece_read(const dd_ahead* a, uint64_t seq) {
    const slot& s = a->slots[seq % a->nslots];
    return s.seq == seq && s.done;
}

// Whether reader r may take the next piece (a->mu held): it is one of the
// active readers and the pieces ahead of the loop leave a slot to it - two
// more than the active readers at most, unless packers work on them too.
bool may_read(const dd_ahead* a, const reader* r) {
    const uint64_t ahead = a->pack_type != PACK_NONE ? a->nslots : std::min<uint64_t>(a->nslots, a->active + 2);
    return r->index < a->active && a->next - a->taken < ahead;
}

// Wakes every reader (a->mu held, or after a change they all must see).
void wake_readers(dd_ahead* a) {
    for (std::condition_variable& c : a->room) c.notify_all();
}

// Wakes one reader that may read and sleeps (a->mu held): a piece taken
// frees one slot, which any of them may take.
void wake_a_reader(dd_ahead* a) {
    for (size_t i = 0; i < a->active; ++i) {
        if (!a->waiting[i]) continue;
        a->waiting[i] = false;
        a->room[i].notify_one();
        return;
    }
}

// The loop waits for the piece at its turn (a->mu held). Past the first
// pieces, waits close together say the readers hold the copy back: another
// reader joins. A piece taken without a wait takes a strike back.
void loop_waits(dd_ahead* a) {
    if (a->head_waited) return;
    a->head_waited = true;
    if (a->taken < k_warm_pieces || a->active >= a->nreaders) return;
    a->strikes += 2;
    if (a->strikes < 4) return;
    a->strikes = 0;
    ++a->active;
    wake_readers(a);
}

void piece_taken(dd_ahead* a) {
    if (!a->head_waited && a->strikes > 0) --a->strikes;
    a->head_waited = false;
    ++a->taken;
    wake_a_reader(a);
}

// Drops a hold on the record; the last frees it (below).
void release(dd_ahead* a);

int64_t extra_read(void* arg, void* buf, int64_t len, int64_t off) {
    return bd_reader_pread(static_cast<bd_reader*>(arg), buf, len, off);
}

// A reading thread: takes the next piece number while its slot is free and
// the pieces go on, and reads that piece into its slot.
int32_t read_thread(void* p) {
    auto* r = static_cast<reader*>(p);
    dd_ahead* a = r->a;
    std::unique_lock<std::mutex> lk(a->mu);
    while (true) {
        while (!stop_flag_set(&a->stop) && a->next < a->end_at && !may_read(a, r)) {
            a->waiting[r->index] = true;
            a->room[r->index].wait(lk);
            a->waiting[r->index] = false;
        }
        if (stop_flag_set(&a->stop) || a->next >= a->end_at) break;
        const uint64_t seq = a->next++;
        slot& s = a->slots[seq % a->nslots];
        s.seq = seq;
        s.done = false;
        s.packed = false;
        lk.unlock();
        const uint64_t off = a->start + seq * a->piece;
        const uint64_t len = piece_len(a, seq);
        log2_held_clear(&s.held);
        s.told = false;
        log2_hold(&s.held);
        int64_t n = file_read_once(r->read, r->arg, s.buf, static_cast<int64_t>(len), static_cast<int64_t>(off));
        const int err = n < 0 ? errno : 0;
        log2_hold(nullptr);
        s.why.clear();
        if (n < 0) s.why = r->extra ? bd_reader_errmsg(r->extra) : strerror(err);
        lk.lock();
        s.off = off;
        s.n = n;
        s.done = true;
        // A failure, a short read or the end: what follows is the loop's.
        if (n != static_cast<int64_t>(len) && seq + 1 < a->end_at) {
            a->end_at = seq + 1;
            wake_readers(a);
            a->work.notify_all();
        }
        if (a->npackers > 0) a->work.notify_all();
        a->cv.notify_all();
    }
    a->cv.notify_all();
    a->work.notify_all();
    lk.unlock();
    release(a);  // the last thing the thread touches
    return 0;
}

// A packer: takes the pieces in their order, each once read, and packs
// their whole blocks; a block whose pack fails is left to the loop.
int32_t pack_thread(void* p) {
    auto* a = static_cast<dd_ahead*>(p);
    zcomp_ctx zc{};
    zc.id = a->pack_type;
    const bool open = zcomp_open_ex(&zc) == 0;
    const auto block = static_cast<int64_t>(a->block);
    std::unique_lock<std::mutex> lk(a->mu);
    while (true) {
        a->work.wait(lk, [a] { return stop_flag_set(&a->stop) || a->to_pack >= a->end_at || piece_read(a, a->to_pack); });
        if (stop_flag_set(&a->stop) || a->to_pack >= a->end_at) break;
        slot& s = a->slots[a->to_pack % a->nslots];
        ++a->to_pack;
        lk.unlock();
        const int64_t whole = s.n > 0 ? s.n / block : 0;
        for (int64_t i = 0; i < whole; ++i) {
            int64_t z = open ? zcomp_pack(&zc, s.buf + i * block, block, s.zbuf + i * 2 * block, 2 * block) : 0;
            s.zlen[i] = z > 0 ? z : 0;
        }
        lk.lock();
        s.packed = true;
        a->cv.notify_all();
    }
    lk.unlock();
    zcomp_close(&zc);
    release(a);
    return 0;
}

// Whether the loop may take the piece at its turn: read, and packed when
// packing ahead.
bool head_ready(const dd_ahead* a) {
    return a->taken < a->end_at && piece_read(a, a->taken) &&
           (a->pack_type == PACK_NONE || a->slots[a->taken % a->nslots].packed);
}

void release(dd_ahead* a) {
    if (a->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // No thread of the read-ahead runs any more: its readers go before the
    // input they read.
    for (size_t i = 0; i < a->nreaders; ++i) bd_reader_close(a->readers[i].extra);
    for (slot& s : a->slots) {
        pl_aligned_free(s.buf);
        pl_aligned_free(s.zbuf);
        pl_free(s.zlen);
    }
    pl_aligned_free(a->spare_z);
    bd_unref(a->in);
    stop_flag_release(a->stop.parent);
    a->~dd_ahead();
    pl_free(a);
}

// Starts a thread of the read-ahead, which holds the record while it runs.
os_thread_ctx* start_thread(dd_ahead* a, const char* name, os_thread_fn fn, void* arg) {
    a->refs.fetch_add(1, std::memory_order_acq_rel);
    os_thread_ctx* t = os_thread_create(name, fn, arg, 0);
    if (!t) a->refs.fetch_sub(1, std::memory_order_acq_rel);
    return t;
}

// The bytes the pass is still to read, or 0 when unknown.
uint64_t bytes_left(const dd_ctx* ctx) {
    uint64_t left;
    if (ctx->in_end) {
        left = ctx->in_end > ctx->i_offset ? ctx->in_end - ctx->i_offset : 0;
    } else {
        left = ctx->in_size > ctx->i_offset ? ctx->in_size - ctx->i_offset : 0;
        if (ctx->count != static_cast<int64_t>(DD_ALL)) {
            int64_t records = ctx->count - ctx->records_in_full - ctx->records_in_part;
            uint64_t counted = records > 0 ? static_cast<uint64_t>(records) * static_cast<uint64_t>(ctx->ibs) : 0;
            left = left ? std::min(left, counted) : counted;
        }
    }
    // A fixed-size output takes no more than its room, as the loop's reads:
    // nothing behind it is read.
    if (ctx->need_out && ctx->out_size_type == BLOCK_SIZE_FIXED && !(ctx->flags & DD_F_OBUF) && ctx->out_size != 0) {
        const uint64_t room = ctx->out_size > ctx->o_offset ? ctx->out_size - ctx->o_offset : 0;
        if (left == 0 || room < left) left = room;
    }
    return left;
}

// Bytes each read asks for: whole blocks, at least k_piece_min.
uint64_t piece_of(uint64_t ibs) { return std::max<uint64_t>(1, (k_piece_min + ibs - 1) / ibs) * ibs; }

// The pieces of a pass: whole blocks of the copy, at least k_piece_min, and
// on an image that unpacks blocks of its own (".kxz") whole blocks of the
// image too, so that no block is read in part by two readers, each of which
// would unpack it. Where such pieces would pass k_block_max, *shared is set:
// the pieces share blocks and one reader must read them all (an open keeps
// the block it unpacked last).
uint64_t pass_piece(const dd_ctx* ctx, bool* shared) {
    const auto ibs = static_cast<uint64_t>(ctx->ibs);
    const uint64_t piece = piece_of(ibs);
    *shared = false;
    bd_pack_param p{};
    if (bd_drv_type(ctx->in_dev) != BD_DRV_KXZ || bd_get_pack_param(ctx->in_dev, &p) != 0 || p.block_len == 0 ||
        piece % p.block_len == 0)
        return piece;
    const uint64_t unit = std::lcm(ibs, p.block_len);
    if (unit > k_block_max) {
        *shared = true;
        return piece;
    }
    return (piece + unit - 1) / unit * unit;
}

// The read of a pass that is worth reading ahead, or none.
file_read_fn wanted(const dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_COPY || !ctx->in_dev || ctx->in_stream || ctx->pack.on || ctx->in_dev->readz_on ||
        ctx->cool_down_work || ctx->ibs <= 0 || static_cast<uint64_t>(ctx->ibs) > k_block_max)
        return nullptr;
    // A pass of a read or two gains nothing from a thread.
    if (bytes_left(ctx) < 2 * piece_of(static_cast<uint64_t>(ctx->ibs))) return nullptr;
    return bd_read_ahead_fn(ctx->in_dev, ctx->need_out ? ctx->out_dev : nullptr);
}

// Packers for an output image that packs whole blocks the loop hands it
// unchanged: the image's method and block length, 0 packers when not.
size_t packers_for(const dd_ctx* ctx, uint64_t piece, bd_pack_param* p) {
    const uint32_t changes = DD_F_SYNC | DD_F_SWAB | DD_F_OBUF;
    if (!ctx->need_out || bd_drv_type(ctx->out_dev) != BD_DRV_KXZ || (ctx->flags & changes) || ctx->crypt.cipher ||
        ctx->ibs != ctx->obs || piece > k_pack_piece_max)
        return 0;
    if (bd_get_pack_param(ctx->out_dev, p) != 0 || p->pack_type == PACK_NONE ||
        p->block_len != static_cast<uint64_t>(ctx->ibs))
        return 0;
    const uint32_t cpus = os_cpu_count();
    return cpus < 2 ? 0 : std::min<size_t>(k_packers_max, cpus - 1);
}

// Stops the reading threads (after the read each is in) and the packers
// (after the block each is packing) and joins them: without limit while the
// run goes on, as the loop's own read would take its time (and the loop
// reads the input itself next); once the run's stop is requested, within
// OS_END_CALL_MS. A thread still in a read then is left behind, holding the
// record and the input: true when every thread ended.
bool end_threads(dd_ahead* a) {
    {
        std::lock_guard<std::mutex> lk(a->mu);
        stop_flag_request(&a->stop);
    }
    a->cv.notify_all();
    wake_readers(a);
    a->work.notify_all();
    os_end_on_stop group{.stop = a->stop.parent, .ms = OS_END_CALL_MS};
    bool ended = true;
    for (size_t i = 0; i < a->nreaders; ++i) {
        if (os_thread_end_on_stop(a->readers[i].thread, group)) ended = false;
        a->readers[i].thread = nullptr;
    }
    for (size_t i = 0; i < a->npackers; ++i)
        if (os_thread_end_on_stop(a->packers[i], group)) ended = false;
    // Under the lock: a reader left behind still looks at it.
    std::lock_guard<std::mutex> lk(a->mu);
    a->npackers = 0;
    return ended;
}

// Extra readers of the input, one per processor beyond the loop's, at least
// two (the loop mostly waits for them), at most k_readers_max and no more
// than `most`: how many were opened (each has its read set). None on one
// processor or for an input that offers none.
size_t open_readers(dd_ahead* a, bd_dev* in, uint64_t most) {
    const uint32_t cpus = os_cpu_count();
    const uint64_t per_cpu = std::max<uint64_t>(cpus - 1, 2);
    const size_t want = cpus < 2 ? 0 : static_cast<size_t>(std::min<uint64_t>({k_readers_max, per_cpu, most}));
    size_t n = 0;
    for (; n < want; ++n) {
        bd_reader* r = bd_reader_open(in);
        if (!r) break;
        a->readers[n] = reader{.a = a, .index = n, .read = &extra_read, .arg = r, .extra = r};
    }
    return n;
}

// Room for packed records in every slot; false when it cannot be had.
bool pack_room(dd_ahead* a) {
    const size_t blocks = static_cast<size_t>(a->piece / a->block);
    const auto zsize = static_cast<size_t>(2 * a->piece);
    a->spare_z = static_cast<uint8_t*>(pl_aligned_alloc(zsize, k_page));
    if (!a->spare_z) return false;
    for (size_t i = 0; i < a->nslots; ++i) {
        a->slots[i].zbuf = static_cast<uint8_t*>(pl_aligned_alloc(zsize, k_page));
        a->slots[i].zlen = static_cast<int64_t*>(pl_zalloc(blocks * sizeof(int64_t)));
        if (!a->slots[i].zbuf || !a->slots[i].zlen) return false;
    }
    return true;
}

}  // namespace

void dd_ahead_start(dd_ctx* ctx) {
    ctx->ahead = nullptr;
    file_read_fn read = wanted(ctx);
    if (!read) return;
    void* mem = pl_zalloc(sizeof(dd_ahead));
    if (!mem) return;
    auto* a = new (mem) dd_ahead();
    a->stop.parent = stop_flag_hold(ctx->stop);
    a->in = bd_ref(ctx->in_dev);
    bool shared = false;
    a->piece = pass_piece(ctx, &shared);
    a->start = ctx->i_offset;
    const uint64_t left = bytes_left(ctx);
    a->limit = a->start + left;
    a->end_at = (left + a->piece - 1) / a->piece;
    a->nslots = a->piece <= (4u << 20) ? 3 : 2;
    bd_pack_param pp{};
    const size_t npackers = packers_for(ctx, a->piece, &pp);
    const bool image = ctx->in_dev->drv != bd_file_drv();
    // Several readers need room for a piece each and two more to hand over.
    a->nreaders = image && !shared ? open_readers(a, ctx->in_dev, std::min<uint64_t>(a->end_at, k_read_mem / a->piece)) : 0;
    if (a->nreaders > 0)
        a->nslots = static_cast<size_t>(std::clamp<uint64_t>(k_read_mem / a->piece, 2, a->nreaders + 2));
    if (npackers > 0) {
        // A slot: its piece and twice that for the records.
        const uint64_t fit = k_pack_mem / (3 * a->piece);
        a->nslots = static_cast<size_t>(std::clamp<uint64_t>(fit, 3, npackers + std::max<size_t>(a->nreaders, 1) + 1));
        a->pack_type = pp.pack_type;
        a->block = static_cast<uint64_t>(ctx->ibs);
    }
    if (a->nreaders == 0) {
        // One thread reads through the device.
        a->nreaders = 1;
        a->readers[0] = reader{.a = a, .read = read, .arg = ctx->in_dev};
        a->image = image;
        a->dev = ctx->in_dev;
        if (image) a->verr = ctx->in_dev->verr;
    }
    for (size_t i = 0; i < a->nslots; ++i) {
        a->slots[i].buf = static_cast<uint8_t*>(pl_big_alloc(static_cast<size_t>(a->piece)));
        if (!a->slots[i].buf) {
            release(a);
            return;
        }
    }
    if (a->pack_type != PACK_NONE && !pack_room(a)) {
        release(a);
        return;
    }
    if (a->pack_type != PACK_NONE) {
        for (size_t i = 0; i < npackers; ++i) {
            a->packers[i] = start_thread(a, "dd_pack", &pack_thread, a);
            if (!a->packers[i]) break;
            a->npackers = i + 1;
        }
        // Without a packer the slots would never be ready: the read-ahead reads only.
        if (a->npackers == 0) a->pack_type = PACK_NONE;
    }
    a->active = std::min<size_t>(a->nreaders, k_readers_first);
    size_t started = 0;
    for (; started < a->nreaders; ++started) {
        reader& r = a->readers[started];
        r.thread = start_thread(a, "dd_ahead", &read_thread, &r);
        if (!r.thread) break;
    }
    if (started == 0) {
        end_threads(a);
        release(a);
        return;
    }
    // Readers without a thread read nothing: closed now.
    for (size_t i = started; i < a->nreaders; ++i) bd_reader_close(a->readers[i].extra);
    a->nreaders = started;
    LOG2(LOG2_DBG, "dd_a", "read-ahead: %zu pieces of %llu bytes from %llu, %zu readers%s, %zu packers\n", a->nslots,
         static_cast<unsigned long long>(a->piece), static_cast<unsigned long long>(ctx->i_offset), a->nreaders,
         a->readers[0].extra ? " of their own" : "", a->npackers);
    ctx->ahead = a;
}

void dd_ahead_end(dd_ctx* ctx) {
    dd_ahead* a = ctx->ahead;
    if (!a) return;
    ctx->ahead = nullptr;
    // The threads end after the read each is in, as the loop's own read would.
    const bool ended = end_threads(a);
    if (a->readers[0].extra)
        LOG2(LOG2_DBG, "dd_a", "read-ahead: %zu of %zu readers took pieces\n", a->active, a->nreaders);
    // A thread left behind (only after a stop) may still fill the record.
    if (a->image && ended) a->dev->verr = a->verr;
    release(a);
}

int64_t dd_ahead_take(dd_ctx* ctx, int64_t len) {
    dd_ahead* a = ctx->ahead;
    if (!a || len <= 0) return 0;
    const uint64_t want = static_cast<uint64_t>(len);
    std::unique_lock<std::mutex> lk(a->mu);
    // A stop ends the wait: the read the thread is in ends the pass.
    a->give_zlen = 0;
    if (!head_ready(a) && a->taken < a->end_at) loop_waits(a);
    while (!head_ready(a) && a->taken < a->end_at) {
        if (dd_stopped(ctx)) return DD_STOPPED;
        a->cv.wait_for(lk, std::chrono::milliseconds(PL_STOP_POLL_MS));
    }
    bool have = head_ready(a);
    slot& s = a->slots[a->taken % a->nslots];
    lk.unlock();
    if (have && s.n > 0 && s.off <= ctx->i_offset && ctx->i_offset + want <= s.off + static_cast<uint64_t>(s.n)) {
        const uint64_t at = ctx->i_offset - s.off;
        // The read's messages, when the loop would have made it.
        if (!s.told) {
            log2_held_write(&s.held);
            s.told = true;
        }
        // A whole piece that is one block changes places with the read
        // buffer; a buffer the output shares goes with it.
        if (at == 0 && want == a->piece && ctx->ibuf_size == a->piece) {
            if (ctx->obuf == ctx->ibuf) ctx->obuf = s.buf;
            std::swap(ctx->ibuf, s.buf);
        } else {
            memcpy(ctx->ibuf, s.buf + at, static_cast<size_t>(want));
        }
        const bool last = at + want == static_cast<uint64_t>(s.n);
        if (a->pack_type != PACK_NONE && want == a->block && at % a->block == 0 && s.zlen[at / a->block] > 0) {
            const uint64_t i = at / a->block;
            // The slot goes back to the reader with this take: its records
            // stay here until the next one.
            if (last) std::swap(s.zbuf, a->spare_z);
            a->give_z = (last ? a->spare_z : s.zbuf) + i * 2 * a->block;
            a->give_zlen = s.zlen[i];
            a->give_buf = ctx->ibuf;
            a->give_len = want;
        }
        if (last) {
            lk.lock();
            piece_taken(a);
        }
        return len;
    }
    if (dd_stopped(ctx)) return DD_STOPPED;
    if (have && s.n < 0)
        LOG2(LOG2_DBG, "dd_a", "read-ahead at %llu failed (%s): the block is read again in order\n",
             static_cast<unsigned long long>(s.off), s.why.c_str());
    // Not held: the loop reads on at i_offset itself (its reads of such an
    // input are positioned, so the device's position, which the reads ahead
    // moved, does not matter).
    dd_ahead_end(ctx);
    // A stop that came while the end waited may have left a thread inside a
    // read of the input: the loop then makes no read of its own.
    return dd_stopped(ctx) ? DD_STOPPED : 0;
}

bool dd_ahead_packed(dd_ctx* ctx, const void* buf, uint64_t len, const void** z, int64_t* zlen) {
    dd_ahead* a = ctx->ahead;
    if (!a || a->give_zlen <= 0) return false;
    const bool same = buf == a->give_buf && buf == ctx->ibuf && len == a->give_len;
    if (same) {
        *z = a->give_z;
        *zlen = a->give_zlen;
    }
    a->give_zlen = 0;
    return same;
}
