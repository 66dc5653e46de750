// The method table and method handles.
#include <lz4.h>

#include <climits>
#include <cstring>
#include <iterator>

#include "libpack/pack.h"
#include "libpal/memory/pl_mem.h"
#include "liblog/log2.h"

namespace {

// "none": a plain copy. Its state is the non-null value 1.
void* none_create(void*) { return reinterpret_cast<void*>(1); }

// The state is the constant 1 from none_create, so there is nothing to free.
void none_destroy(void*) {}

// Serves as both compress and decompress of "none": the result is len, the number of bytes
// written. For example, len 10 with capacity 8 gives -1 and leaves dst untouched.
int64_t none_copy(void*, const void* src, int64_t len, void* dst, int64_t capacity) {
    // The length may come from a file or a peer: never copy past the buffer.
    if (len < 0 || len > capacity) {
        LOG2(LOG2_DBG, "pack", "len=%lld > capacity=%lld error\n", static_cast<long long>(len),
             static_cast<long long>(capacity));
        return -1;
    }
    // A zero length returns 0 without touching either buffer. memmove allows src and dst to
    // overlap.
    if (len > 0) memmove(dst, src, static_cast<size_t>(len));
    return len;
}

// LZ4 takes int sizes; a capacity above that is only clamped, which is safe.
int lz4_capacity(int64_t capacity) { return capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity); }

// The stream is kept as the handle's state and passed to LZ4_compress_fast_extState on each
// compress call.
void* lz4_create(void*) { return LZ4_createStream(); }

void lz4_destroy(void* state) { LZ4_freeStream(static_cast<LZ4_stream_t*>(state)); }

int64_t lz4_compress(void* state, const void* src, int64_t len, void* dst, int64_t capacity) {
    // The checks make the int cast of len below exact. A negative capacity is rejected rather than
    // clamped.
    if (len < 0 || len > LZ4_MAX_INPUT_SIZE || capacity < 0) {
        LOG2(LOG2_DBG, "pack", "len=%lld error: max=%d\n", static_cast<long long>(len), LZ4_MAX_INPUT_SIZE);
        return -1;
    }
    // LZ4 returns 0 when dst is too small, so on that failure a caller sees 0 rather than -1.
    return LZ4_compress_fast_extState(state, static_cast<const char*>(src), static_cast<char*>(dst),
                                      static_cast<int>(len), lz4_capacity(capacity), 17);
}

// The state is not used here. LZ4_decompress_safe returns a negative value on malformed input or
// when the output would exceed capacity.
int64_t lz4_decompress(void*, const void* src, int64_t zlen, void* dst, int64_t capacity) {
    if (zlen < 0 || zlen > INT_MAX || capacity < 0) return -1;
    return LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst), static_cast<int>(zlen),
                               lz4_capacity(capacity));
}

// Both lookups scan this table in order, and pack_methods hands out the whole table.
constexpr pack_method k_methods[] = {
    {.name = "none", .id = PACK_NONE, .create = &none_create, .destroy = &none_destroy, .compress = &none_copy,
     .decompress = &none_copy},
    {.name = "lz4", .id = PACK_LZ4, .create = &lz4_create, .destroy = &lz4_destroy, .compress = &lz4_compress,
     .decompress = &lz4_decompress},
};

// A null m means the name or id was not found. The state is created before the handle and
// destroyed if the handle's allocation fails, so neither is left behind.
pack_handle* open_row(const pack_method* m, void* arg) {
    if (!m) return nullptr;
    void* state = m->create(arg);
    if (!state) {
        LOG2(LOG2_ERR, "pack", "create [%s] failed\n", m->name);
        return nullptr;
    }
    auto* h = static_cast<pack_handle*>(pl_zalloc(sizeof(pack_handle)));
    if (!h) {
        m->destroy(state);
        return nullptr;
    }
    h->method = m;
    h->state = state;
    return h;
}

}  // namespace

// count is optional; the table has 2 entries.
const pack_method* pack_methods(size_t* count) {
    if (count) *count = std::size(k_methods);
    return k_methods;
}

// The first entry whose name matches exactly wins. A null name finds nothing.
const pack_method* pack_find_name(const char* name) {
    if (!name) return nullptr;
    for (const pack_method& m : k_methods)
        if (strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

const pack_method* pack_find_id(uint32_t id) {
    for (const pack_method& m : k_methods)
        if (m.id == id) return &m;
    return nullptr;
}

// arg goes only to the method's create, which both methods here ignore.
pack_handle* pack_open_name_arg(const char* name, void* arg) { return open_row(pack_find_name(name), arg); }
pack_handle* pack_open_name(const char* name) { return pack_open_name_arg(name, nullptr); }
pack_handle* pack_open_id_arg(uint32_t id, void* arg) { return open_row(pack_find_id(id), arg); }
pack_handle* pack_open_id(uint32_t id) { return pack_open_id_arg(id, nullptr); }

// The state is destroyed through the method that created it, before the handle's memory is freed.
void pack_handle_free(pack_handle* h) {
    if (!h) return;
    h->method->destroy(h->state);
    pl_free(h);
}

// Gives 0 for a null handle.
uint32_t pack_handle_id(const pack_handle* h) { return h ? h->method->id : 0; }

int64_t pack_handle_compress(pack_handle* h, const void* src, int64_t len, void* dst, int64_t capacity) {
    if (!h || !src || !dst) return -1;
    return h->method->compress(h->state, src, len, dst, capacity);
}

int64_t pack_handle_decompress(pack_handle* h, const void* src, int64_t zlen, void* dst, int64_t capacity) {
    if (!h || !src || !dst) return -1;
    return h->method->decompress(h->state, src, zlen, dst, capacity);
}
