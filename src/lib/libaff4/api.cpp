// The entry points: handles are small integers naming open images; each
// image has its own lock, the table has one for opens and closes.
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "libaff4/aff4.h"

// The entry points are the library's only exported names.
#pragma GCC visibility push(default)
#include "libaff4/aff4_api.h"
#pragma GCC visibility pop

#define AFF4_EXPORT extern "C"

namespace {

// Once this many slots exist and none is free, an open fails with EMFILE. Freed slots are reused
// before the table grows, so handles stay small numbers.
constexpr size_t k_max_handles = 4096;

// Each slot shares ownership of its image. A closed handle leaves a null slot, and a read that
// looked the image up before the close keeps it alive until that read returns.
struct handle_table {
    std::mutex lock;
    std::vector<std::shared_ptr<aff4::image>> slots;
};

// A function-local static, built on the first call. AFF4_init calls it so that the table exists
// before any open.
handle_table& table() {
    static handle_table t;
    return t;
}

// Copies the owner under the table lock, so a concurrent close cannot free the image while the
// caller uses it. Returns null for a negative, out-of-range or closed handle.
std::shared_ptr<aff4::image> lookup(int handle) {
    handle_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (handle < 0 || static_cast<size_t>(handle) >= t.slots.size()) return nullptr;
    return t.slots[static_cast<size_t>(handle)];
}

// Turns the library's negative errno into the C convention. For example, -ENOENT sets errno to
// ENOENT and returns -1.
int fail_errno(int rc) {
    errno = -rc;
    return -1;
}

}  // namespace

AFF4_EXPORT const char* AFF4_version(void) { return "kxdd libaff4 1.0 (AFF4 Standard v1.0, read-only)"; }

AFF4_EXPORT void AFF4_init(void) { table(); }

AFF4_EXPORT int AFF4_open(const char* path) {
    if (!path || !*path) return fail_errno(aff4::fail(EINVAL, "no path"));
    std::shared_ptr<aff4::image> img;
    try {
        // The image is opened outside the table lock, so a slow open (a folder scan for striped
        // parts) holds up no other call. On failure the image is freed at return and no slot is
        // used.
        img = std::make_shared<aff4::image>();
        if (int rc = aff4::image_open(path, *img); rc < 0) return fail_errno(rc);
        handle_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        // Takes the lowest free slot. With handles 0, 1 and 2 open and 1 closed, the next open
        // gets 1.
        for (size_t i = 0; i < t.slots.size(); ++i) {
            if (!t.slots[i]) {
                t.slots[i] = std::move(img);
                return static_cast<int>(i);
            }
        }
        if (t.slots.size() >= k_max_handles) return fail_errno(aff4::fail(EMFILE, "too many open images"));
        t.slots.push_back(std::move(img));
        return static_cast<int>(t.slots.size() - 1);
    } catch (const std::bad_alloc&) {
        return fail_errno(aff4::fail(ENOMEM, "%s: out of memory", path));
    }
}

AFF4_EXPORT uint64_t AFF4_object_size(int handle) {
    std::shared_ptr<aff4::image> img = lookup(handle);
    if (!img) {
        // Sets errno only and records no failure text.
        errno = EBADF;
        return 0;
    }
    return img->size;
}

AFF4_EXPORT int AFF4_read(int handle, uint64_t offset, void* buffer, int length) {
    if (length < 0 || (length > 0 && !buffer)) return fail_errno(aff4::fail(EINVAL, "bad read arguments"));
    std::shared_ptr<aff4::image> img = lookup(handle);
    if (!img) return fail_errno(aff4::fail(EBADF, "no image has handle %d", handle));
    if (length == 0) return 0;
    try {
        // One lock per image serialises reads of that image, whose caches and decoding runs belong
        // to it, while reads of other images go on in parallel.
        std::lock_guard<std::mutex> guard(img->lock);
        int64_t n = aff4::image_read(*img, offset, static_cast<uint8_t*>(buffer), static_cast<size_t>(length));
        // The count returned is at most length, so it fits an int again.
        return n < 0 ? fail_errno(static_cast<int>(n)) : static_cast<int>(n);
    } catch (const std::bad_alloc&) {
        return fail_errno(aff4::fail(ENOMEM, "out of memory"));
    }
}

AFF4_EXPORT int AFF4_close(int handle) {
    std::shared_ptr<aff4::image> img;
    {
        handle_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (handle < 0 || static_cast<size_t>(handle) >= t.slots.size() || !t.slots[static_cast<size_t>(handle)])
            return fail_errno(aff4::fail(EBADF, "no image has handle %d", handle));
        // Moving the owner out leaves the slot null, which frees it for a later open. The image's
        // destructor, which waits for its decoding threads, runs after the table lock is released.
        img = std::move(t.slots[static_cast<size_t>(handle)]);
    }
    return 0;  // the image goes when its last reader is done with it
}

AFF4_EXPORT const char* AFF4_last_error(void) { return aff4::last_error(); }

AFF4_EXPORT const char* AFF4_file_name(int handle, int index) {
    std::shared_ptr<aff4::image> img = lookup(handle);
    if (!img || index < 0) return nullptr;
    // The containers are all found at the open: the list no longer changes.
    std::lock_guard<std::mutex> guard(img->lock);
    if (static_cast<size_t>(index) >= img->volumes.size()) return nullptr;
    // Index 0 is the opened file; the striped parts follow in the order the open found them.
    return img->volumes[static_cast<size_t>(index)]->zip.path.c_str();
}
