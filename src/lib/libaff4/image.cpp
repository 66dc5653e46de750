// An opened image: the first aff4:Image of the container, its data stream (a
// map or an image stream), and the other containers of a striped image,
// found beside the opened file by their volume URI.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libaff4/aff4.h"

namespace aff4 {
namespace {

// The folder scan stops once it has read more than this many .aff4 names, which bounds the work in
// a large folder.
constexpr size_t k_max_siblings = 1024;
// A map that needs more distinct image streams than this fails with ENOTSUP.
constexpr size_t k_max_streams = 256;

// Builds a full schema IRI: ns("size") is k_ns followed by "size".
std::string ns(std::string_view name) { return std::string(k_ns) + std::string(name); }

bool is_image(const rdf_graph& g, std::string_view subject) {
    for (std::string_view t : {"Image", "DiskImage", "ContiguousImage", "DiscontiguousImage"})
        if (rdf_has_type(g, subject, ns(t))) return true;
    return false;
}

// The first subject of the document typed as an image.
const std::string* first_image(const rdf_graph& g) {
    // Walks the triples in document order. The subject must carry an rdf:type in the AFF4
    // namespace and also one of the four image classes. A subject typed only as, say, a stream is
    // passed over.
    for (const rdf_triple& t : g.triples)
        if (t.predicate == k_rdf_type && !t.object.literal && t.object.value.starts_with(k_ns) &&
            is_image(g, t.subject))
            return &t.subject;
    return nullptr;
}

// Whether a volume's own metadata describes the image stream uri.
bool describes_stream(const volume& v, std::string_view uri) {
    // Requires both the type and a chunkSize. A volume that only mentions the stream, for instance
    // to say it is stored elsewhere, is not taken as its holder.
    return rdf_has_type(v.graph, uri, ns("ImageStream")) && rdf_first(v.graph, uri, ns("chunkSize"));
}

// Compares device and inode, so the same container reached under another name or through a link
// counts as already open.
bool same_file(int fd, const struct stat& st) {
    struct stat o {};
    return fstat(fd, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

// The match ignores case, so "part.AFF4" counts. The name needs at least one character before the
// suffix, so ".aff4" alone does not.
bool has_aff4_suffix(std::string_view name) {
    return name.size() > 5 && strcasecmp(std::string(name.substr(name.size() - 5)).c_str(), ".aff4") == 0;
}

// Looks beside the opened file for the container that holds the image stream
// uri (its volume URI, when the metadata says it, is the one wanted).
int open_sibling(image& img, std::string_view uri, std::string_view wanted_volume, volume** found) {
    const std::string& first = img.volumes[0]->zip.path;
    size_t slash = first.rfind('/');
    // Derives the folder of the opened path: "img.aff4" gives ".", "/img.aff4" gives "/",
    // "/data/img.aff4" gives "/data".
    std::string dir = slash == std::string::npos ? "." : first.substr(0, slash == 0 ? 1 : slash);
    DIR* d = opendir(dir.c_str());
    if (!d) return fail(ENOENT, "%s: cannot list the folder for the other parts: %s", dir.c_str(), strerror(errno));
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
        if (has_aff4_suffix(de->d_name)) names.emplace_back(de->d_name);
        if (names.size() > k_max_siblings) break;
    }
    closedir(d);
    // Sorting makes the order of the search, and so which candidate wins, independent of the order
    // readdir returns.
    std::sort(names.begin(), names.end());
    // The first name that is a stream: never opened (its open would wait for
    // a writer), but named when the part is not found.
    std::string stream;
    for (const std::string& name : names) {
        // Avoids a double slash when the folder is the root.
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st {};
        // stat follows links, so a link to a regular container is a candidate. A name that cannot
        // be examined is skipped.
        if (stat(path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) {
            if (stream.empty() && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode))) stream = path;
            continue;
        }
        bool open_already = false;
        for (const auto& v : img.volumes) open_already = open_already || same_file(v->zip.fd, st);
        if (open_already) continue;
        std::string vol_uri;
        // Peeking reads only the volume URI, so a part of another volume is rejected cheaply.
        // Files that are not containers are skipped.
        if (volume_peek_uri(path.c_str(), vol_uri) < 0) continue;
        if (!wanted_volume.empty() && vol_uri != wanted_volume) continue;
        auto v = std::make_unique<volume>();
        if (int rc = volume_open(path.c_str(), *v); rc < 0) {
            // A file that carries the wanted volume URI but fails to open decides the search.
            // Without a wanted volume, the search moves on to the next file.
            if (!wanted_volume.empty()) return rc;
            continue;
        }
        // A container that does not describe the stream is freed here, and the search continues.
        if (!describes_stream(*v, uri)) continue;
        img.volumes.push_back(std::move(v));
        *found = img.volumes.back().get();
        return 0;
    }
    std::string u(uri);
    if (!stream.empty())
        return fail(ESPIPE, "%s: part of the image is missing: image stream %s is in no regular .aff4 file of %s, and %s is "
                    "a stream: a part is read only from a regular file",
                    first.c_str(), u.c_str(), dir.c_str(), stream.c_str());
    if (!wanted_volume.empty())
        return fail(ENOENT, "%s: part of the image is missing: image stream %s is stored in volume %.*s, which no .aff4 file of %s holds",
                    first.c_str(), u.c_str(), static_cast<int>(wanted_volume.size()), wanted_volume.data(), dir.c_str());
    return fail(ENOENT, "%s: part of the image is missing: no .aff4 file of %s holds image stream %s", first.c_str(),
                dir.c_str(), u.c_str());
}

// The image stream uri, opened once per image.
int find_stream(image& img, std::string_view uri, image_stream** out) {
    // Streams are matched by URI, so map entries that name the same stream share one image_stream
    // and its caches.
    for (const auto& s : img.streams) {
        if (s->uri == uri) {
            *out = s.get();
            return 0;
        }
    }
    if (img.streams.size() >= k_max_streams)
        return fail(ENOTSUP, "%s: the image uses more than %zu image streams", img.volumes[0]->zip.path.c_str(),
                    k_max_streams);
    volume* holder = nullptr;
    // Every volume is checked for a map as target. The first volume that describes the stream
    // becomes its holder.
    for (const auto& v : img.volumes) {
        if (rdf_has_type(v->graph, uri, ns("Map")))
            return fail(ENOTSUP, "%s: map %.*s targets another map", v->zip.path.c_str(),
                        static_cast<int>(uri.size()), uri.data());
        if (!holder && describes_stream(*v, uri)) holder = v.get();
    }
    if (!holder) {
        std::string wanted;
        for (const auto& v : img.volumes) {
            const rdf_term* stored = rdf_first(v->graph, uri, ns("stored"));
            // An aff4:stored value that names the volume itself is ignored. The first volume
            // pointing elsewhere gives the volume URI the folder search must match.
            if (stored && !stored->literal && stored->value != v->uri) {
                wanted = stored->value;
                break;
            }
        }
        if (int rc = open_sibling(img, uri, wanted, &holder); rc < 0) return rc;
    }
    auto s = std::make_unique<image_stream>();
    if (int rc = stream_open(*holder, uri, *s); rc < 0) return rc;
    // Reads of the stream decode on the image's threads; the pointer is null when pool_create made
    // none.
    s->pool = img.pool.get();
    img.streams.push_back(std::move(s));
    *out = img.streams.back().get();
    return 0;
}

int resolve_target(image& img, std::string_view uri, map_target& t) {
    // Symbolic IRIs are tried first. Any other IRI in the AFF4 namespace is refused, and
    // everything else is looked up as an image stream.
    if (symbolic_target(uri, t)) return 0;
    if (uri.starts_with(k_ns))
        return fail(ENOTSUP, "%s: map target <%.*s> is not supported", img.volumes[0]->zip.path.c_str(),
                    static_cast<int>(uri.size()), uri.data());
    // Clears whatever symbolic_target may have set before the target becomes a stream.
    t = map_target{};
    t.kind = target_kind::stream;
    return find_stream(img, uri, &t.stream);
}

int open_map(image& img, const volume& vol) {
    const char* path = vol.zip.path.c_str();
    image_map& m = img.map;
    int rc = rdf_uint(vol.graph, img.data_uri, ns("size"), m.size);
    if (rc < 0) return rc;
    // rdf_uint returns 1 when the size is absent, and a map needs one.
    if (rc > 0) return fail(EINVAL, "%s: map %s has no size", path, img.data_uri.c_str());
    std::vector<std::string> uris;
    if (int rc2 = map_load(vol, img.data_uri, m, uris); rc2 < 0) return rc2;
    m.targets.assign(uris.size(), map_target{});
    // Only targets some entry uses are resolved. An unused target that names a missing part or an
    // unknown symbol does not fail the open, and it keeps the default fill target.
    std::vector<bool> used(uris.size(), false);
    for (const map_entry& e : m.entries) used[e.target] = true;
    for (size_t i = 0; i < uris.size(); ++i)
        if (used[i])
            if (int rc2 = resolve_target(img, uris[i], m.targets[i]); rc2 < 0) return rc2;
    for (const map_entry& e : m.entries) {
        const map_target& t = m.targets[e.target];
        // Keeps every read inside its stream. For example, an entry of 4096 bytes at 8192 of a
        // 10000-byte stream fails, since 12288 > 10000.
        if (t.kind == target_kind::stream && e.target_offset + e.length > t.stream->size)
            return fail(EINVAL, "%s: map entry at %llu reads %llu bytes at %llu of %s, beyond its %llu bytes", path,
                        static_cast<unsigned long long>(e.mapped), static_cast<unsigned long long>(e.length),
                        static_cast<unsigned long long>(e.target_offset), t.stream->uri.c_str(),
                        static_cast<unsigned long long>(t.stream->size));
    }
    // Without mapGapDefaultStream, gaps stay the default target: fill with byte 0.
    m.gap = map_target{};
    if (const rdf_term* gap = rdf_first(vol.graph, img.data_uri, ns("mapGapDefaultStream"))) {
        if (gap->literal) return fail(EINVAL, "%s: mapGapDefaultStream is not an IRI", path);
        if (int rc2 = resolve_target(img, gap->value, m.gap); rc2 < 0) return rc2;
        // A gap can fall anywhere in the map, so a gap stream must be at least the map's size.
        if (m.gap.kind == target_kind::stream && m.gap.stream->size < m.size)
            return fail(EINVAL, "%s: the gap stream is shorter than the map", path);
    }
    return 0;
}

}  // namespace

image::~image() {
    // The threads end before any member goes, since they read the volumes and streams. If pool_end
    // leaves a thread behind, it moves those members out first, so the members destroyed here are
    // empty.
    if (pool) pool_end(*this);
}

int image_open(const char* path, image& img) {
    // The pool must exist before find_stream, which hands its pointer to each stream.
    img.pool = pool_create();  // its threads start at the first read of several chunks
    // The volume is added before it is opened, so a failed open still leaves it to be freed with
    // the image.
    img.volumes.push_back(std::make_unique<volume>());
    volume& vol = *img.volumes[0];
    if (int rc = volume_open(path, vol); rc < 0) return rc;
    const std::string* subject = first_image(vol.graph);
    if (!subject) return fail(EINVAL, "%s: no aff4:Image in the container", path);
    img.image_uri = *subject;
    const rdf_term* data = rdf_first(vol.graph, img.image_uri, ns("dataStream"));
    if (!data || data->literal) return fail(EINVAL, "%s: image %s has no dataStream", path, img.image_uri.c_str());
    img.data_uri = data->value;
    uint64_t image_size = 0;
    // The image's own size is optional: has_size is 1 when absent, and the comparison below is
    // then skipped.
    int has_size = rdf_uint(vol.graph, img.image_uri, ns("size"), image_size);
    if (has_size < 0) return has_size;
    uint64_t data_size;
    // Map is tested before ImageStream, so a data stream typed as both is read as a map.
    if (rdf_has_type(vol.graph, img.data_uri, ns("Map"))) {
        img.has_map = true;
        if (int rc = open_map(img, vol); rc < 0) return rc;
        data_size = img.map.size;
    } else if (rdf_has_type(vol.graph, img.data_uri, ns("ImageStream"))) {
        if (int rc = find_stream(img, img.data_uri, &img.linear); rc < 0) return rc;
        data_size = img.linear->size;
    } else {
        return fail(EINVAL, "%s: data stream %s is neither a map nor an image stream", path, img.data_uri.c_str());
    }
    // For example, an image stated as 1000 bytes whose map is 2000 bytes fails with EINVAL.
    if (has_size == 0 && image_size != data_size)
        return fail(EINVAL, "%s: image %s is %llu bytes but its data stream is %llu", path, img.image_uri.c_str(),
                    static_cast<unsigned long long>(image_size), static_cast<unsigned long long>(data_size));
    img.size = data_size;
    return 0;
}

int64_t image_read(image& img, uint64_t off, uint8_t* buf, size_t len) {
    // A read at or past the end returns 0. Otherwise the length is clipped: size 1000, off 900,
    // len 4096 reads 100 bytes.
    if (off >= img.size) return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, img.size - off));
    int rc = img.has_map ? map_read(img.map, off, buf, len) : stream_read(*img.linear, off, buf, len);
    // map_read and stream_read fill the whole clipped range or fail, so success reports the
    // clipped length.
    return rc < 0 ? rc : static_cast<int64_t>(len);
}

}  // namespace aff4
