// aff4:ImageStream: chunks of chunkSize bytes, chunksInSegment of them per
// bevy segment ("<stream>/00000000"), each bevy with its index
// ("<stream>/00000000.index": u64 offset, u32 length per chunk). A chunk whose
// length is the chunk size is stored; any other is compressed. Without
// chunksInSegment, the first bevy's index gives the count. A bevy deflated in
// the zip is inflated whole; a stream keeps the bevies it inflated last, so
// that reads switching between a few of them inflate each once.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "libaff4/aff4.h"

namespace aff4 {
namespace {

constexpr uint64_t k_max_chunk = 16u << 20;
constexpr uint64_t k_max_chunks_in_segment = 1u << 20;
constexpr size_t k_index_entry = 12;
constexpr uint64_t k_cache_bytes = 32u << 20;
constexpr size_t k_max_cache_slots = 16;
constexpr uint64_t k_max_inflated_bevy = 256u << 20;
// The inflated bevies a stream keeps: their bytes, and their number.
constexpr uint64_t k_inflated_bytes = 256u << 20;
constexpr size_t k_max_inflated_bevies = 16;
// zip_load inflates in steps of this many bytes.
constexpr uint64_t k_inflate_step = 64u << 10;
// The stored bytes of the chunks a read hands to the decoding threads at once.
constexpr uint64_t k_inflight_bytes = 64u << 20;
// The decoded bytes of the chunks decoded ahead of a sequential reader held
// at once (the runs in flight bound them too).
constexpr uint64_t k_ahead_bytes = 64u << 20;
// The decoded bytes of a run of chunks handed to a thread at once.
constexpr uint64_t k_run_bytes = 128u << 10;

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::string segment_name(std::string_view uri, uint64_t n, const char* suffix) {
    char num[32];
    snprintf(num, sizeof num, "/%08llu%s", static_cast<unsigned long long>(n), suffix);
    return std::string(uri) + num;
}

// The largest compressed chunk accepted: room for codecs that can grow the
// bytes a little (lz4's bound is n + n/255 + 16).
uint64_t max_stored_length(uint32_t chunk_size) { return uint64_t{chunk_size} + chunk_size / 8 + 1024; }

int load_bevy(image_stream& s, uint64_t b) {
    bevy& bv = s.bevies[b];
    std::string data_name = segment_name(s.uri, b, "");
    std::string index_name = segment_name(s.uri, b, ".index");
    const zip_entry* data = volume_segment(*s.vol, data_name);
    const zip_entry* index = volume_segment(*s.vol, index_name);
    if (!data || !index)
        return fail(ENOENT, "%s: segment %s is missing", s.vol->zip.path.c_str(),
                    (data ? index_name : data_name).c_str());
    uint64_t first = b * s.chunks_in_segment;
    uint64_t count = std::min<uint64_t>(s.chunks_in_segment, s.chunk_count - first);
    if (index->size != count * k_index_entry)
        return fail(EINVAL, "%s: %s holds %llu bytes, not %llu index entries", s.vol->zip.path.c_str(),
                    index_name.c_str(), static_cast<unsigned long long>(index->size),
                    static_cast<unsigned long long>(count));
    std::string raw;
    if (int rc = zip_load(s.vol->zip, *index, count * k_index_entry, raw); rc < 0) return rc;
    std::vector<index_entry> entries(static_cast<size_t>(count));
    uint64_t cap = max_stored_length(s.chunk_size);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + i * k_index_entry;
        index_entry& e = entries[i];
        e.offset = le64(p);
        e.length = le32(p + 8);
        if (e.length == 0 || e.length > cap || e.offset > data->size || e.length > data->size - e.offset)
            return fail(EINVAL, "%s: index entry %zu of %s (offset %llu, length %u) is outside its bevy of %llu bytes",
                        s.vol->zip.path.c_str(), i, index_name.c_str(), static_cast<unsigned long long>(e.offset),
                        e.length, static_cast<unsigned long long>(data->size));
    }
    bv.data = data;
    bv.index = std::move(entries);
    bv.loaded = true;
    return 0;
}

// Bevy b, deflated in the zip, inflated: one the stream keeps, else inflated
// now, after the least recently used ones have gone until those kept and it
// fit within k_inflated_bytes and k_max_inflated_bevies.
int inflated_bytes(image_stream& s, uint64_t b, const std::string** out) {
    for (inflated_bevy& e : s.inflated)
        if (e.number == b) {
            e.used = ++s.clock;
            *out = &e.bytes;
            return 0;
        }
    const zip_entry& data = *s.bevies[b].data;
    uint64_t held = 0;
    for (const inflated_bevy& e : s.inflated) held += e.bytes.capacity();
    while (!s.inflated.empty() &&
           (s.inflated.size() >= k_max_inflated_bevies || held + data.size + k_inflate_step > k_inflated_bytes)) {
        auto oldest = std::min_element(s.inflated.begin(), s.inflated.end(),
                                       [](const inflated_bevy& x, const inflated_bevy& y) { return x.used < y.used; });
        held -= oldest->bytes.capacity();
        s.inflated.erase(oldest);
    }
    inflated_bevy e;
    e.number = b;
    // Room for the bytes and zip_load's last step: no growing by doubling.
    if (data.size <= k_max_inflated_bevy) e.bytes.reserve(static_cast<size_t>(data.size + k_inflate_step));
    ++s.inflations;
    if (int rc = zip_load(s.vol->zip, data, k_max_inflated_bevy, e.bytes); rc < 0) return rc;
    e.used = ++s.clock;
    s.inflated.push_back(std::move(e));
    *out = &s.inflated.back().bytes;
    return 0;
}

// Reads len bytes at off of bevy b's data (the index entries were checked
// against its size): from the file when the zip stores the bevy, else from
// the bevy inflated.
int read_bevy(image_stream& s, uint64_t b, uint64_t off, uint8_t* buf, size_t len) {
    const zip_entry& data = *s.bevies[b].data;
    if (data.method == 0) return zip_pread(s.vol->zip, data, off, buf, len);
    const std::string* bytes = nullptr;
    if (int rc = inflated_bytes(s, b, &bytes); rc < 0) return rc;
    memcpy(buf, bytes->data() + off, len);
    return 0;
}

// The chunks of a bevy when the metadata does not say: as many as the first
// bevy's index has entries (every bevy but the last holds that many).
int chunks_per_bevy_from_index(const volume& vol, std::string_view uri, uint64_t& out) {
    std::string name = segment_name(uri, 0, ".index");
    const zip_entry* index = volume_segment(vol, name);
    if (!index) return fail(ENOENT, "%s: segment %s is missing", vol.zip.path.c_str(), name.c_str());
    if (index->size == 0 || index->size % k_index_entry != 0)
        return fail(EINVAL, "%s: %s holds %llu bytes, not whole index entries", vol.zip.path.c_str(), name.c_str(),
                    static_cast<unsigned long long>(index->size));
    out = index->size / k_index_entry;
    return 0;
}

// The index entry of chunk n, its bevy's index loaded when it is not yet.
int chunk_entry(image_stream& s, uint64_t n, const index_entry** e) {
    uint64_t b = n / s.chunks_in_segment;
    if (!s.bevies[b].loaded)
        if (int rc = load_bevy(s, b); rc < 0) return rc;
    *e = &s.bevies[b].index[n % s.chunks_in_segment];
    return 0;
}

// Decodes the stored bytes of chunk n into out (chunk_size bytes, padded
// with zeros). Touches nothing of s but what stream_open set: the decoding
// threads call it.
int decode_bytes(const image_stream& s, uint64_t n, const uint8_t* in, uint32_t length, uint8_t* out) {
    if (length == s.chunk_size) {
        memcpy(out, in, s.chunk_size);
        return 0;
    }
    uint64_t need = std::min<uint64_t>(s.chunk_size, s.size - n * s.chunk_size);
    int64_t got;
    if (s.method == codec::stored) {
        // A short stored chunk can only be the last one, unpadded.
        got = length;
        if (length < s.chunk_size) memcpy(out, in, length);
        else got = -1;
    } else {
        got = codec_decode(s.method, in, length, out, s.chunk_size);
    }
    if (got < 0 || static_cast<uint64_t>(got) < need)
        return fail(EIO, "%s: chunk %llu of %s does not decode to %llu bytes", s.vol->zip.path.c_str(),
                    static_cast<unsigned long long>(n), s.uri.c_str(), static_cast<unsigned long long>(need));
    memset(out + got, 0, s.chunk_size - static_cast<size_t>(got));
    return 0;
}

int decode_chunk(image_stream& s, uint64_t n, uint8_t* out) {
    const index_entry* e = nullptr;
    if (int rc = chunk_entry(s, n, &e); rc < 0) return rc;
    s.scratch.resize(e->length);
    if (int rc = read_bevy(s, n / s.chunks_in_segment, e->offset, s.scratch.data(), e->length); rc < 0) return rc;
    return decode_bytes(s, n, s.scratch.data(), e->length, out);
}

// Readies slot t for the run of count chunks from first, decoded into out:
// their index entries, and their bytes when a bevy is deflated in the zip
// (the inflated bevy is the stream's, so only the reader copies from it).
// On a failure at a chunk, t holds the chunks before it.
int fill_slot(image_stream& s, uint64_t first, size_t count, uint8_t* out, decode_slot& t) {
    t.stream = &s;
    t.first = first;
    t.count = 0;
    t.out = out;
    t.rc = 0;
    t.why.clear();
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const index_entry* e = nullptr;
        if (int rc = chunk_entry(s, first + i, &e); rc < 0) return rc;
        run_chunk& c = t.chunks[i];
        c.data = s.bevies[(first + i) / s.chunks_in_segment].data;
        c.entry = *e;
        c.at = bytes;
        c.fetched = c.data->method != 0;
        bytes += e->length;
        if (t.in.size() < bytes) t.in.resize(bytes);
        if (c.fetched)
            if (int rc = read_bevy(s, (first + i) / s.chunks_in_segment, e->offset, t.in.data() + c.at, e->length);
                rc < 0)
                return rc;
        t.count = i + 1;
    }
    return 0;
}

// fill_slot, out of memory a failure like any other: the runs already
// handed out write into the caller's buffer until the reader has waited for them.
int prepare_slot(image_stream& s, uint64_t first, size_t count, uint8_t* out, decode_slot& t) {
    try {
        return fill_slot(s, first, count, out, t);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, "out of memory");
    }
}

// The runs in flight at most for chunks of s: the stored bytes of the
// longest runs within k_inflight_bytes (their decoded bytes then are too).
size_t ring_capacity(const image_stream& s, const decode_pool& p) {
    uint64_t longest = std::clamp<uint64_t>(k_run_bytes / s.chunk_size, 1, k_max_run);
    return static_cast<size_t>(
        std::clamp<uint64_t>(k_inflight_bytes / (longest * max_stored_length(s.chunk_size)), 2, p.slots.size()));
}

// The i-th run of the ring, oldest first.
decode_slot& ring_at(decode_pool& p, size_t i) { return p.slots[(p.ring.head + i) % p.ring.cap]; }

// Takes the oldest run off the ring; it is done.
void ring_pop(decode_pool& p) {
    p.ring.head = (p.ring.head + 1) % p.ring.cap;
    --p.ring.count;
}

// Empties the ring: the runs no thread has begun decode nothing, the others
// are waited for, since they write into buffers that must outlive them.
void ring_drop(decode_pool& p) {
    for (size_t i = 0; i < p.ring.count; ++i) pool_cancel(p, ring_at(p, i));
    while (p.ring.count > 0) {
        pool_wait(p, ring_at(p, 0));
        ring_pop(p);
    }
}

// Starts the ring anew for reads of s: empty, its own buffers given back.
void ring_restart(decode_pool& p, const image_stream& s) {
    ring_drop(p);
    for (decode_slot& t : p.slots) {
        t.own.reset();
        t.own_size = 0;
    }
    p.ring = run_ring{};
    p.ring.stream = &s;
    p.ring.cap = ring_capacity(s, p);
}

// The own buffer of slot t, of at least n bytes (room for the longest run of
// s), within the bound of bytes held: nullptr when it cannot have one.
uint8_t* own_buffer(const image_stream& s, decode_pool& p, decode_slot& t, size_t n) {
    if (t.own_size >= n) return t.own.get();
    run_ring& r = p.ring;
    r.held -= t.own_size;
    t.own.reset();
    t.own_size = 0;
    n = std::max<size_t>(n, std::clamp<uint64_t>(k_run_bytes / s.chunk_size, 1, k_max_run) * s.chunk_size);
    if (r.held + n > k_ahead_bytes) return nullptr;
    t.own.reset(new (std::nothrow) uint8_t[n]);
    if (!t.own) return nullptr;
    t.own_size = n;
    r.held += n;
    return t.own.get();
}

// Readies the runs of the read from chunk first up to end (into buf) and
// then those of the chunks ahead up to ahead_end (into the slots' own
// buffers), after the runs the ring holds, while it has room. A failure to
// ready a chunk of the read is the read's (prep_rc and its text), kept
// before the reader decodes anything that could fail too; ahead, it is no
// one's and ends the runs ahead there (ahead_end comes down to that chunk),
// as does a slot that cannot have its own buffer.
struct ring_fill {
    uint64_t first, end;        // the read: chunks [first, end) into buf
    uint8_t* buf;
    size_t run;                 // chunks per run
    uint64_t ahead_end;         // the ahead runs go up to here
    uint64_t queued;            // the chunk after the last run in the ring
    int prep_rc = 0;
    char prep_why[512] = "";
};

void fill_ring(image_stream& s, decode_pool& p, ring_fill& f) {
    run_ring& r = p.ring;
    uint64_t& queued = f.queued;
    decode_slot* batch[k_max_slots];
    size_t n = 0;
    while (r.count < r.cap && f.prep_rc == 0) {
        bool mine = queued < f.end;
        if (!mine && queued >= f.ahead_end) break;
        decode_slot& t = ring_at(p, r.count);
        size_t want = static_cast<size_t>(std::min<uint64_t>(f.run, (mine ? f.end : f.ahead_end) - queued));
        int rc;
        if (mine) {
            rc = prepare_slot(s, queued, want, f.buf + (queued - f.first) * s.chunk_size, t);
        } else {
            uint8_t* out = own_buffer(s, p, t, want * s.chunk_size);
            if (!out) {
                f.ahead_end = queued;
                break;
            }
            error_kept keep;  // a failure ahead is no one's until a read asks for that chunk
            rc = prepare_slot(s, queued, want, out, t);
        }
        if (t.count > 0) {
            // The chunks before a failure to ready one go too: they fail first if they fail.
            batch[n++] = &t;
            ++r.count;
            queued += t.count;
        }
        if (rc < 0) {
            if (mine) {
                f.prep_rc = rc;
                snprintf(f.prep_why, sizeof f.prep_why, "%s", last_error());
            } else {
                f.ahead_end = queued;
            }
            break;
        }
    }
    pool_submit(p, batch, n);
}

// Reads count whole chunks from chunk first into buf on the decoding
// threads, in runs of a few chunks, through the image's ring of runs in
// flight (their stored bytes bounded by k_inflight_bytes). A read that goes
// on from the last one of the stream takes the chunks decoded ahead and
// leaves the next ones decoding ahead; any other drops them first. Fails as
// the chunks one after another would: with the failure of the first chunk
// that fails.
int read_whole_chunks(image_stream& s, uint64_t first, uint64_t count, uint8_t* buf) {
    decode_pool& p = *s.pool;
    run_ring& r = p.ring;
    const size_t cs = s.chunk_size;
    const uint64_t end = first + count;
    // The read goes on from the last, or from the chunk after it (which a read
    // of part of that chunk took through the cache).
    bool sequential = r.stream == &s && r.next != UINT64_MAX && first >= r.next && first - r.next <= 1;
    if (r.stream != &s) ring_restart(p, s);
    else if (!sequential) ring_drop(p);
    r.next = UINT64_MAX;  // until the read is done
    // Runs ahead of chunks before first go (once done: their slots are used
    // again); one that holds first but failed before it decoded none after.
    while (r.count > 0 && ring_at(p, 0).first + ring_at(p, 0).count <= first) {
        pool_wait(p, ring_at(p, 0));
        ring_pop(p);
    }
    if (r.count > 0 && ring_at(p, 0).first < first) {
        decode_slot& t = ring_at(p, 0);
        pool_wait(p, t);
        if (t.first + t.good < first) ring_drop(p);
    }
    // Runs ahead that no thread has begun and that lie in the read decode into buf.
    for (size_t i = 0; i < r.count; ++i) {
        decode_slot& t = ring_at(p, i);
        if (t.first >= first && t.first + t.count <= end) pool_redirect(p, t, buf + (t.first - first) * cs);
    }
    ring_fill f{};
    f.queued = first;
    if (r.count > 0) {
        const decode_slot& last = ring_at(p, r.count - 1);
        f.queued = std::max(first, last.first + last.count);
    }
    f.first = first;
    f.end = end;
    f.buf = buf;
    // Runs long enough that handing them out costs little next to decoding
    // them, short enough that every thread has some.
    f.run = static_cast<size_t>(std::clamp<uint64_t>(
        std::min<uint64_t>(k_run_bytes / cs, count / (2 * p.threads.size())), 1, k_max_run));
    // Ahead: as many chunks again as the read asks for, within k_ahead_bytes.
    f.ahead_end = end;
    if (sequential) {
        uint64_t ahead = std::min<uint64_t>(count, std::max<uint64_t>(k_ahead_bytes / cs, 1));
        f.ahead_end = std::min(s.chunk_count, end + ahead);
    }
    // The first run that failed in what the read asks for (its slot is not
    // used again in this read).
    const decode_slot* failed = nullptr;
    uint64_t at = first;  // the next chunk of the read to take
    while (at < end) {
        fill_ring(s, p, f);
        if (r.count == 0) break;  // the chunk at `at` could not be readied
        decode_slot& t = ring_at(p, 0);
        pool_wait(p, t);
        uint64_t stop = std::min(end, t.first + t.count);
        uint64_t good = std::min(stop, t.first + t.good);
        if (t.out == t.own.get() && good > at)
            memcpy(buf + (at - first) * cs, t.out + (at - t.first) * cs, static_cast<size_t>(good - at) * cs);
        if (good < stop) {
            failed = &t;
            break;
        }
        at = stop;
        if (stop == t.first + t.count) ring_pop(p);
    }
    if (failed) {
        // What else is in flight goes, the runs into buf done first.
        ring_drop(p);
        return fail(-failed->rc, "%s", failed->why.c_str());
    }
    if (f.prep_rc < 0) return fail(-f.prep_rc, "%s", f.prep_why);
    r.next = end;
    fill_ring(s, p, f);  // the ahead runs into the room this read's runs left
    return 0;
}

}  // namespace

int stream_open(const volume& vol, std::string_view uri, image_stream& s) {
    s.uri.assign(uri);
    s.vol = &vol;
    const rdf_graph& g = vol.graph;
    const char* path = vol.zip.path.c_str();
    uint64_t chunk_size = 0, per_segment = 0;
    int rc = rdf_uint(g, uri, std::string(k_ns) + "chunkSize", chunk_size);
    if (rc < 0) return rc;
    if (rc > 0 || chunk_size == 0 || chunk_size > k_max_chunk)
        return fail(EINVAL, "%s: image stream %s has no usable chunkSize", path, s.uri.c_str());
    rc = rdf_uint(g, uri, std::string(k_ns) + "size", s.size);
    if (rc < 0) return rc;
    if (rc > 0) return fail(EINVAL, "%s: image stream %s has no size", path, s.uri.c_str());
    rc = rdf_uint(g, uri, std::string(k_ns) + "chunksInSegment", per_segment);
    if (rc < 0) return rc;
    if (rc > 0 && s.size == 0) per_segment = 1;  // no chunks, and no bevy to ask
    else if (rc > 0)
        if (int rc2 = chunks_per_bevy_from_index(vol, uri, per_segment); rc2 < 0) return rc2;
    if (per_segment == 0 || per_segment > k_max_chunks_in_segment)
        return fail(EINVAL, "%s: image stream %s has no usable chunksInSegment", path, s.uri.c_str());
    s.chunk_size = static_cast<uint32_t>(chunk_size);
    s.chunks_in_segment = static_cast<uint32_t>(per_segment);
    s.method = codec::stored;
    if (const rdf_term* m = rdf_first(g, uri, std::string(k_ns) + "compressionMethod")) {
        if (m->literal) return fail(EINVAL, "%s: compressionMethod of %s is not an IRI", path, s.uri.c_str());
        if (codec_from_iri(m->value, s.method) < 0) {
            std::string why = last_error();
            return fail(ENOTSUP, "%s: %s", path, why.c_str());
        }
    }
    s.chunk_count = s.size / chunk_size + (s.size % chunk_size != 0);
    uint64_t bevies = s.chunk_count / per_segment + (s.chunk_count % per_segment != 0);
    // Each bevy is two zip entries: more bevies than entries is a lie about the size.
    if (bevies > vol.zip.entries.size() / 2)
        return fail(EINVAL, "%s: image stream %s of %llu bytes needs %llu bevies; the container has fewer", path,
                    s.uri.c_str(), static_cast<unsigned long long>(s.size), static_cast<unsigned long long>(bevies));
    s.bevies.assign(static_cast<size_t>(bevies), bevy{});
    size_t slots = static_cast<size_t>(std::clamp<uint64_t>(k_cache_bytes / chunk_size, 1, k_max_cache_slots));
    s.cache.assign(slots, cached_chunk{});
    return 0;
}

int stream_chunk(image_stream& s, uint64_t n, const uint8_t** bytes) {
    if (n >= s.chunk_count)
        return fail(EIO, "chunk %llu of %s is beyond its %llu chunks", static_cast<unsigned long long>(n),
                    s.uri.c_str(), static_cast<unsigned long long>(s.chunk_count));
    cached_chunk* slot = &s.cache[0];
    for (cached_chunk& c : s.cache) {
        if (c.number == n) {
            c.used = ++s.clock;
            *bytes = c.bytes.data();
            return 0;
        }
        if (c.used < slot->used) slot = &c;
    }
    slot->number = UINT64_MAX;
    slot->bytes.resize(s.chunk_size);
    if (int rc = decode_chunk(s, n, slot->bytes.data()); rc < 0) return rc;
    slot->number = n;
    slot->used = ++s.clock;
    *bytes = slot->bytes.data();
    return 0;
}

void slot_decode(decode_slot& t) {
    const image_stream& s = *t.stream;
    int rc = 0;
    size_t i = 0;
    for (; i < t.count; ++i) {
        const run_chunk& c = t.chunks[i];
        uint8_t* in = t.in.data() + c.at;
        if (!c.fetched) rc = zip_pread(s.vol->zip, *c.data, c.entry.offset, in, c.entry.length);
        if (rc == 0) rc = decode_bytes(s, t.first + i, in, c.entry.length, t.out + i * s.chunk_size);
        if (rc < 0) break;
    }
    t.rc = rc;
    t.good = i;
    if (rc < 0) t.why.assign(last_error());
}

int stream_read(image_stream& s, uint64_t off, uint8_t* buf, size_t len) {
    if (off > s.size || len > s.size - off)
        return fail(EIO, "read of %zu bytes at %llu is beyond the end of %s (%llu bytes)", len,
                    static_cast<unsigned long long>(off), s.uri.c_str(), static_cast<unsigned long long>(s.size));
    while (len > 0) {
        uint64_t n = off / s.chunk_size;
        size_t in = static_cast<size_t>(off % s.chunk_size);
        // Two or more whole chunks go to the decoding threads; one alone is
        // decoded here, as are the parts of chunks at either end.
        uint64_t whole = in == 0 ? len / s.chunk_size : 0;
        if (whole >= 2 && s.pool && pool_ready(*s.pool)) {
            if (int rc = read_whole_chunks(s, n, whole, buf); rc < 0) return rc;
            size_t done = static_cast<size_t>(whole * s.chunk_size);
            buf += done;
            off += done;
            len -= done;
            continue;
        }
        size_t piece = std::min<size_t>(len, s.chunk_size - in);
        const uint8_t* bytes = nullptr;
        if (int rc = stream_chunk(s, n, &bytes); rc < 0) return rc;
        memcpy(buf, bytes + in, piece);
        buf += piece;
        off += piece;
        len -= piece;
    }
    return 0;
}

}  // namespace aff4
