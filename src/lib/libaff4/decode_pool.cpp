// The decoding threads of an image: a queue of chunk slots under one lock,
// threads that take them in order, and the reader waiting for each slot it
// queued. The library links nothing of the project: std::thread only.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "libaff4/aff4.h"

namespace aff4 {

// What threads left behind at an image's end may still touch.
struct left_behind {
    std::vector<std::unique_ptr<volume>> volumes;
    std::vector<std::unique_ptr<image_stream>> streams;
    std::unique_ptr<decode_pool> pool;
};

namespace {

constexpr unsigned k_max_threads = 64;
// Slots per thread: one being decoded, one waiting, so a thread never idles
// while the reader hands out the next chunk; as many again decoding ahead of
// the next read.
constexpr unsigned k_slots_per_thread = 4;
static_assert(k_max_threads * k_slots_per_thread <= k_max_slots);

std::atomic<unsigned> g_threads{0};

// The processors this process may run on (a process pinned to one core reads
// as it did with no threads).
unsigned processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The oldest queued run, taken off the queue (under the lock), or nullptr.
decode_slot* take(decode_pool& p) {
    if (p.queued == 0) return nullptr;
    decode_slot* t = p.queue[p.head];
    p.head = (p.head + 1) % p.queue.size();
    --p.queued;
    t->taken = true;
    return t;
}

void worker(decode_pool* p) {
    std::unique_lock<std::mutex> guard(p->lock);
    for (;;) {
        p->work.wait(guard, [p] { return p->stop || p->queued > 0; });
        if (p->stop) break;
        decode_slot* t = take(*p);
        guard.unlock();
        slot_decode(*t);
        guard.lock();
        t->busy = false;
        if (p->awaited == t) p->done.notify_one();
    }
    if (--p->running > 0) return;
    if (!p->left) {
        p->ended.notify_all();
        return;
    }
    // The image ended without this thread: the last one frees what was left
    // to it, the pool (and its lock) included, once the lock is let go.
    std::unique_ptr<left_behind> left = std::move(p->left);
    guard.unlock();
}

}  // namespace

void set_decode_threads(unsigned n) { g_threads.store(n); }

std::unique_ptr<decode_pool> pool_create() {
    unsigned n = g_threads.load();
    if (n == 0) n = processors();
    n = std::min(n, k_max_threads);
    if (n < 2) return nullptr;
    auto p = std::make_unique<decode_pool>();
    p->want = n;
    p->slots.resize(size_t{n} * k_slots_per_thread);
    p->queue.assign(p->slots.size(), nullptr);
    for (decode_slot& t : p->slots) t.why.reserve(512);  // a thread's failure text never allocates
    return p;
}

bool pool_ready(decode_pool& p) {
    if (!p.tried) {
        p.tried = true;
        p.threads.reserve(p.want);
        try {
            for (unsigned i = 0; i < p.want; ++i) {
                {
                    std::lock_guard<std::mutex> guard(p.lock);
                    ++p.running;
                }
                try {
                    p.threads.emplace_back(worker, &p);
                } catch (...) {
                    std::lock_guard<std::mutex> guard(p.lock);
                    --p.running;
                    throw;
                }
            }
        } catch (const std::system_error&) {
            // Fewer threads than processors still decode; none leaves the reader alone.
        }
    }
    return !p.threads.empty();
}

void pool_submit(decode_pool& p, decode_slot* const* list, size_t n) {
    if (n == 0) return;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        // A slot is queued once until it is done: the ring always has room.
        for (size_t i = 0; i < n; ++i) {
            list[i]->busy = true;
            list[i]->taken = false;
            p.queue[(p.head + p.queued) % p.queue.size()] = list[i];
            ++p.queued;
        }
    }
    // One wake-up for the lot: a thread that finds the queue empty sleeps again.
    if (n == 1) p.work.notify_one();
    else p.work.notify_all();
}

void pool_wait(decode_pool& p, decode_slot& t) {
    std::unique_lock<std::mutex> guard(p.lock);
    while (t.busy) {
        // Rather than sleep, the reader decodes a run no thread has taken yet
        // (a failure there is the run's, not yet the reader's).
        if (decode_slot* x = take(p)) {
            guard.unlock();
            {
                error_kept keep;
                slot_decode(*x);
            }
            guard.lock();
            x->busy = false;
            continue;
        }
        p.awaited = &t;
        p.done.wait(guard);
        p.awaited = nullptr;
    }
}

bool pool_redirect(decode_pool& p, decode_slot& t, uint8_t* out) {
    std::lock_guard<std::mutex> guard(p.lock);
    if (!t.busy || t.taken) return false;
    t.out = out;
    return true;
}

void pool_cancel(decode_pool& p, decode_slot& t) {
    std::lock_guard<std::mutex> guard(p.lock);
    // Whoever takes it finds nothing to do.
    if (t.busy && !t.taken) t.count = 0;
}

void pool_end(image& img) {
    decode_pool& p = *img.pool;
    std::unique_lock<std::mutex> guard(p.lock);
    p.stop = true;
    p.work.notify_all();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_pool_end_ms);
    if (p.ended.wait_until(guard, until, [&p] { return p.running == 0; })) {
        guard.unlock();
        for (std::thread& t : p.threads) t.join();
        img.pool.reset();
        return;
    }
    // A thread is still in its run (a read of the image file that does not
    // return): it keeps what it may touch, the image lets go of it now.
    for (std::thread& t : p.threads) t.detach();
    auto left = std::make_unique<left_behind>();
    left->volumes = std::move(img.volumes);
    left->streams = std::move(img.streams);
    left->pool = std::move(img.pool);
    p.left = std::move(left);
}

// Every thread has ended (joined, or the last one left behind frees it).
decode_pool::~decode_pool() = default;

}  // namespace aff4
