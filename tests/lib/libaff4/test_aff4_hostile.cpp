// Broken and hostile images: each case damages one thing of a good image and
// must give an open or a read error with the errno the header documents,
// never a crash, a huge allocation or bytes from elsewhere.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aff4_builder.h"
#include "aff4_test_util.h"
#include "libaff4/aff4.h"

using namespace aff4_test;

namespace {

// Where a case expects its failure: at AFF4_open, or only at the first AFF4_read of an image that
// opened.
enum class stage { open, read };

// One row of the damage table; either hook may be null, and the loop calls each one present, the
// recipe hook before the zip is written and the file hook after.
struct hostile_case {
    const char* name;
    std::function<void(image_recipe&)> damage;          // on the parts, before the zip is written
    std::function<void(std::string&)> damage_file;    // on the file's bytes
    stage when;
    // The errno the failing call must leave; that call must also return a negative value.
    int err;
    const char* says;  // a piece of the message
};

// A good image: 37564 bytes of text (nine 4096-byte chunks and a 700-byte tail) in a 1 MiB map
// whose idx names the stream as target 0 and the Zero stream as target 1. The first row maps the
// text at offset 0; the second maps 4096 bytes of target 1 at 37664, 100 bytes past the text's
// end.
image_recipe base() {
    image_recipe s;
    // Text: every chunk compresses, so damage to a chunk shows in its decoding.
    for (int i = 0; s.data.size() < 4096 * 9 + 700; ++i) s.data += "block " + std::to_string(i) + " of the image; ";
    // The loop overshoots by up to one phrase; the resize cuts to exactly 37564, the size the
    // turtle cases below search for as aff4:size "37564".
    s.data.resize(4096 * 9 + 700);
    s.map_size = 1u << 20;
    s.idx = {k_stream, std::string(k_ns) + "Zero"};
    s.rows = {{0, s.data.size(), 0, 0}, {s.data.size() + 100, 4096, 0, 1}};
    return s;
}

void replace(std::string& s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    // ASSERT returns only from this helper; the test loop checks HasFatalFailure after the damage
    // so it stops there.
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
}

// Each row takes 28 bytes, three 64-bit fields then a 32-bit target id, in the order mapped,
// length, target_offset, target; so "+ 28 + 16" below lands on the first byte of the second row's
// target_offset.
std::string map_bytes(const std::vector<map_row>& rows) {
    std::string m;
    for (const map_row& r : rows) {
        put64(m, r.mapped);
        put64(m, r.length);
        put64(m, r.target_offset);
        put32(m, r.target);
    }
    return m;
}

// Replaces the whole map member, so the map holds only the rows given.
void set_map(image_recipe& s, const std::vector<map_row>& rows) { s.member("/map")->data = map_bytes(rows); }

// Index entries are 12 bytes, a 64-bit offset then a 32-bit length; entry n is overwritten in
// place and the index keeps its length. n must name an existing entry, or std::string::replace
// throws.
void set_index_entry(image_recipe& s, size_t n, uint64_t off, uint32_t len) {
    std::string& idx = s.member("00000000.index")->data;
    std::string e;
    put64(e, off);
    put32(e, len);
    idx.replace(n * 12, 12, e);
}

// The central directory record of the member whose name ends with suffix.
size_t central_record(const std::string& f, const std::string& suffix) {
    // Visits each central directory signature in turn; the name length is the 16-bit little-endian
    // field at record offset 28 and the name starts at offset 46. The first record whose name ends
    // in suffix wins.
    for (size_t at = f.find(std::string("PK\x01\x02", 4)); at != std::string::npos;
         at = f.find(std::string("PK\x01\x02", 4), at + 4)) {
        size_t len = static_cast<uint8_t>(f[at + 28]) | static_cast<uint8_t>(f[at + 29]) << 8;
        std::string name = f.substr(at + 46, len);
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return at;
    }
    // A non-fatal failure, so the test goes on; the callers check for npos before writing.
    ADD_FAILURE() << "no member " << suffix;
    return std::string::npos;
}

// Where the bytes of the member start in the file (no extra field: not zip64).
size_t member_data(const std::string& f, const std::string& suffix) {
    size_t cd = central_record(f, suffix);
    // With no such member, position 0 is given back.
    if (cd == std::string::npos) return 0;
    // The 32-bit little-endian local header offset sits at record offset 42.
    size_t local = static_cast<uint8_t>(f[cd + 42]) | static_cast<uint8_t>(f[cd + 43]) << 8 |
                   static_cast<uint8_t>(f[cd + 44]) << 16 | static_cast<size_t>(static_cast<uint8_t>(f[cd + 45])) << 24;
    // The local header's own name length is at its offset 26; the data follows the 30-byte fixed
    // part and the name, with the extra field length taken as zero.
    size_t name = static_cast<uint8_t>(f[local + 26]) | static_cast<uint8_t>(f[local + 27]) << 8;
    return local + 30 + name;
}

// Only the central directory's 16-bit method field at offset 10 changes; the local header keeps
// the method it was written with.
void set_zip_method(std::string& f, const std::string& suffix, uint8_t method) {
    size_t cd = central_record(f, suffix);
    if (cd == std::string::npos) return;
    f[cd + 10] = static_cast<char>(method);
    f[cd + 11] = 0;
}

// A wrong CRC-32 in the directory record of the member.
void break_crc(std::string& f, const std::string& suffix) {
    // Flips the lowest bit of the CRC-32 stored at record offset 16, leaving the member's bytes as
    // written.
    if (size_t cd = central_record(f, suffix); cd != std::string::npos) f[cd + 16] ^= 0x01;
}

const std::vector<hostile_case>& cases() {
    // Built once, on the first call, and shared by every later call.
    static const std::vector<hostile_case> table = {
        // The zip container.
        {"empty file", nullptr, [](std::string& f) { f.clear(); }, stage::open, EINVAL, "not a zip"},
        {"truncated to half", nullptr, [](std::string& f) { f.resize(f.size() / 2); }, stage::open, EINVAL, "zip"},
        {"truncated end record", nullptr, [](std::string& f) { f.resize(f.size() - 30); }, stage::open, EINVAL,
         "zip"},
        {"central directory beyond the file", nullptr,
         [](std::string& f) {
             // The end record's 32-bit central directory offset at offset 16 becomes 0x7fffffff,
             // about 2 GiB, far past the end of any image built here.
             size_t end = f.rfind(std::string("PK\x05\x06", 4));
             f[end + 16] = '\xff';
             f[end + 17] = '\xff';
             f[end + 18] = '\xff';
             f[end + 19] = '\x7f';
         },
         stage::open, EINVAL, "central directory"},
        {"entry count beyond the central directory", nullptr,
         [](std::string& f) {
             size_t end = f.rfind(std::string("PK\x05\x06", 4));
             // The total entry count at end record offset 10 becomes 65534, more records than the
             // central directory holds.
             f[end + 10] = '\xfe';
             f[end + 11] = '\xff';
         },
         stage::open, EINVAL, "entries"},
        {"local header offset off the mark", nullptr,
         [](std::string& f) {
             size_t cd = f.find(std::string("PK\x01\x02", 4));
             // Sets the low byte of the first record's local header offset to 7; the open must
             // then refuse the local header that offset gives.
             f[cd + 42] = 7;
         },
         stage::open, EINVAL, "local header"},
        {"entry size beyond the file", nullptr,
         [](std::string& f) {
             size_t cd = f.find(std::string("PK\x01\x02", 4));
             // Both the compressed size (offset 20) and the uncompressed size (offset 24) of the
             // first record become 0x7fffffff bytes.
             memcpy(&f[cd + 20], "\xff\xff\xff\x7f", 4);
             memcpy(&f[cd + 24], "\xff\xff\xff\x7f", 4);
         },
         stage::open, EINVAL, "overruns"},
        {"zip64 field missing", nullptr,
         [](std::string& f) {
             size_t cd = f.find(std::string("PK\x01\x02", 4));
             // A 32-bit size of 0xffffffff says the real size is in a zip64 extra field, which
             // this record does not have.
             memcpy(&f[cd + 20], "\xff\xff\xff\xff", 4);
         },
         stage::open, EINVAL, "zip64"},
        {"deflated turtle claiming 60 MiB", [](image_recipe& s) { s.deflate_metadata = true; },
         [](std::string& f) {
             size_t cd = f.find(std::string("PK\x01\x02", 4));
             size_t name = f.find("information.turtle", cd);
             // name - 46 is the start of the record holding the name and +24 its uncompressed
             // size; the four bytes read little-endian give 0x03c00000, 62914560 bytes or 60 MiB,
             // more than the deflated turtle inflates to.
             memcpy(&f[name - 46 + 24], "\x00\x00\xc0\x03", 4);
         },
         stage::open, EINVAL, "does not inflate to its size"},
        {"no volume URI", [](image_recipe& s) {
             // Clears the zip comment and drops the first member together; the open must then fail
             // naming the volume URI.
             s.comment = "";
             s.members.erase(s.members.begin());
         },
         nullptr, stage::open, EINVAL, "volume URI"},
        {"turtle: a stray byte", [](image_recipe& s) { s.turtle = "\x01"; }, nullptr, stage::open, EINVAL,
         "information.turtle line 1"},
        // The turtle.
        {"turtle: statement without its dot",
         [](image_recipe& s) { replace(s.turtle, "aff4:stored : .\n\n<", "aff4:stored : \n\n<"); }, nullptr,
         stage::open, EINVAL, "line"},
        {"turtle: undeclared prefix", [](image_recipe& s) { replace(s.turtle, "a aff4:Map", "a aff5:Map"); }, nullptr,
         stage::open, EINVAL, "undeclared prefix"},
        {"turtle: blank node without a predicate",
         [](image_recipe& s) { replace(s.turtle, "aff4:stored : ;", "aff4:stored [ ;"); },
         nullptr, stage::open, EINVAL, "information.turtle line 16: bad verb"},
        {"turtle: collections nested 100000 deep",
         [](image_recipe& s) {
             // 100000 open brackets: the parser must refuse at depth 33 rather than descend
             // through all of them.
             s.turtle += "<aff4://x> <aff4://y> " + std::string(100000, '(') + std::string(100000, ')') + " .\n";
         },
         nullptr, stage::open, ENOTSUP, "nested deeper than 32"},
        {"turtle: blank nodes nested too deep, a ')' in a string",
         [](image_recipe& s) {
             std::string deep;
             // 33 blank nodes, each with a string holding ")]]'" before the next level, so a depth
             // count that took brackets inside strings would come out wrong.
             for (int i = 0; i < 33; ++i) deep += "[ <aff4://p> \"))]]'\" ; <aff4://q> ";
             s.turtle += "<aff4://x> <aff4://y> " + deep + "1" + std::string(33, ']') + " .\n";
         },
         nullptr, stage::open, ENOTSUP, "nested deeper than 32"},
        // serd ends a long string at the first triple quote after a quote,
        // even one behind a backslash: what follows is nesting to refuse.
        {"turtle: collections nested 100000 deep after a long string ending in an escaped quote",
         [](image_recipe& s) {
             s.turtle += "<aff4://x> <aff4://y> \"\"\"a\"\\\"\"\" , " + std::string(100000, '(') + "1" +
                         std::string(100000, ')') + " .\n";
         },
         nullptr, stage::open, ENOTSUP, "nested deeper than 32"},
        {"turtle: blank nodes nested 100000 deep after a long string ending in an escaped quote",
         [](image_recipe& s) {
             std::string deep;
             for (int i = 0; i < 100000; ++i) deep += "[ <aff4://p> ";
             s.turtle += "<aff4://x> <aff4://y> '''a'\\''' , " + deep + "1" + std::string(100000, ']') + " .\n";
         },
         nullptr, stage::open, ENOTSUP, "nested deeper than 32"},
        {"turtle: statements repeating a long subject",
         [](image_recipe& s) {
             // A 1 MiB subject shared by 301 objects: written once, but each of the 301 statements
             // carries the subject, around 301 MiB, so the open refuses by size.
             s.turtle += "<aff4://" + std::string(1u << 20, 'x') + "> <aff4://p> <aff4://o>";
             for (int i = 0; i < 300; ++i) s.turtle += " , <aff4://o>";
             s.turtle += " .\n";
         },
         nullptr, stage::open, ENOTSUP, "MiB of statements"},
        {"turtle: relative IRI with a space", [](image_recipe& s) { replace(s.turtle, "a aff4:Map", "a <Ma p>"); },
         nullptr, stage::open, EINVAL, "IRI"},
        {"turtle: bad escape", [](image_recipe& s) { replace(s.turtle, "\"4096\"^^", "\"40\\q96\"^^"); }, nullptr,
         stage::open, EINVAL, "escape"},
        {"turtle: unterminated string", [](image_recipe& s) { replace(s.turtle, "\"4096\"^^", "\"4096^^"); },
         nullptr, stage::open, EINVAL, "string"},
        {"turtle: NUL byte", [](image_recipe& s) { s.turtle += std::string(1, '\0'); }, nullptr, stage::open,
         EINVAL, "NUL"},
        {"turtle: unknown directive", [](image_recipe& s) { s.turtle = "@foo <aff4://x> .\n" + s.turtle; }, nullptr,
         stage::open, EINVAL, "directive"},
        {"no image", [](image_recipe& s) { replace(s.turtle, "a aff4:ContiguousImage , aff4:DiskImage , aff4:Image", "a aff4:Thing"); },
         nullptr, stage::open, EINVAL, "no aff4:Image"},
        // CRC-32s of the members read whole.
        {"turtle with a wrong CRC-32", nullptr, [](std::string& f) { break_crc(f, "information.turtle"); },
         stage::open, EINVAL, "information.turtle is damaged: its CRC-32 is"},
        {"deflated turtle with a wrong CRC-32", [](image_recipe& s) { s.deflate_metadata = true; },
         [](std::string& f) { break_crc(f, "information.turtle"); }, stage::open, EINVAL,
         "information.turtle is damaged"},
        {"map with a wrong CRC-32", nullptr, [](std::string& f) { break_crc(f, "/map"); }, stage::open, EINVAL,
         "map is damaged"},
        {"map changed after it was written (still a valid map)", nullptr,
         [](std::string& f) { f[member_data(f, "/map") + 28 + 16] ^= 0x05; }, stage::open, EINVAL,
         "map is damaged"},
        {"idx with a wrong CRC-32", nullptr, [](std::string& f) { break_crc(f, "/idx"); }, stage::open, EINVAL,
         "idx is damaged"},
        {"index with a wrong CRC-32", nullptr, [](std::string& f) { break_crc(f, "00000000.index"); }, stage::read,
         EINVAL, "00000000.index is damaged"},
        {"container.description with a wrong CRC-32",
         [](image_recipe& s) { s.comment = ""; }, [](std::string& f) { break_crc(f, "container.description"); },
         stage::open, EINVAL, "container.description is damaged"},
        // The image stream's metadata.
        {"chunk size zero", [](image_recipe& s) { replace(s.turtle, "chunkSize \"4096\"", "chunkSize \"0\""); },
         nullptr, stage::open, EINVAL, "chunkSize"},
        {"chunk size 4 GiB", [](image_recipe& s) { replace(s.turtle, "chunkSize \"4096\"", "chunkSize \"4294967296\""); },
         nullptr, stage::open, EINVAL, "chunkSize"},
        {"no chunksInSegment, nor the first index to count",
         [](image_recipe& s) {
             // The flag change takes effect through a second build; the index is renamed only
             // after it, so neither the turtle nor the first index gives the count of chunks in a
             // bevy.
             s.say_chunks_in_segment = false;
             s.build();
             s.member("00000000.index")->name += "x";
         },
         nullptr, stage::open, ENOENT, "00000000.index is missing"},
        {"no chunksInSegment, and a first index of part entries",
         [](image_recipe& s) {
             s.say_chunks_in_segment = false;
             s.build();
             // Three stray bytes leave the index length off a multiple of 12.
             s.member("00000000.index")->data += "abc";
         },
         nullptr, stage::open, EINVAL, "not whole index entries"},
        {"chunk size not a number", [](image_recipe& s) { replace(s.turtle, "chunkSize \"4096\"", "chunkSize \"4k\""); },
         nullptr, stage::open, EINVAL, "not a number"},
        {"size beyond 64 bits",
         [](image_recipe& s) { replace(s.turtle, "aff4:size \"37564\"", "aff4:size \"99999999999999999999\""); },
         nullptr, stage::open, EINVAL, "not a number"},
        {"stream size of an exabyte",
         [](image_recipe& s) { replace(s.turtle, "aff4:size \"37564\"", "aff4:size \"1152921504606846976\""); },
         nullptr, stage::open, EINVAL, "bevies"},
        {"unknown compression",
         [](image_recipe& s) { replace(s.turtle, "http://code.google.com/p/snappy/", "http://example.com/zstd"); },
         nullptr, stage::open, ENOTSUP, "compression method"},
        {"image and map sizes differ",
         [](image_recipe& s) { replace(s.turtle, "aff4:size \"1048576\"^^xsd:long ;\n    aff4:stored : .", "aff4:size \"1048577\"^^xsd:long ;\n    aff4:stored : ."); },
         nullptr, stage::open, EINVAL, "data stream is"},
        // The map.
        {"map segment missing", [](image_recipe& s) { s.member("/map")->name += "x"; }, nullptr, stage::open, ENOENT,
         "missing"},
        {"map of part entries", [](image_recipe& s) { s.member("/map")->data += "abc"; }, nullptr, stage::open, EINVAL,
         "whole entries"},
        {"map entry beyond the map",
         [](image_recipe& s) { set_map(s, {{(1u << 20) - 10, 11, 0, 1}}); }, nullptr, stage::open, EINVAL,
         "out of range"},
        {"map entry wrapping around",
         [](image_recipe& s) { set_map(s, {{10, UINT64_MAX - 5, 0, 1}}); }, nullptr, stage::open, EINVAL,
         "out of range"},
        {"map target id beyond idx", [](image_recipe& s) { set_map(s, {{0, 10, 0, 2}}); }, nullptr, stage::open,
         EINVAL, "out of range"},
        {"map target offset wrapping", [](image_recipe& s) { set_map(s, {{0, 10, UINT64_MAX - 3, 1}}); }, nullptr,
         stage::open, EINVAL, "out of range"},
        {"map entry beyond the image stream", [](image_recipe& s) { set_map(s, {{0, 4096, 37564 - 4000, 0}}); },
         nullptr, stage::open, EINVAL, "beyond"},
        {"map entries overlap", [](image_recipe& s) { set_map(s, {{0, 100, 0, 0}, {99, 10, 0, 1}}); }, nullptr,
         stage::open, EINVAL, "overlap"},
        {"map target unknown symbol",
         [](image_recipe& s) { s.member("/idx")->data = std::string(k_stream) + "\n" + k_ns + "SymbolicStreamZZ\n"; },
         nullptr, stage::open, ENOTSUP, "not supported"},
        {"map target that is a map",
         [](image_recipe& s) { s.member("/idx")->data = std::string(k_stream) + "\n" + k_map + "\n"; }, nullptr,
         stage::open, ENOTSUP, "another map"},
        {"map target stream nowhere",
         [](image_recipe& s) { s.member("/idx")->data = std::string(k_stream) + "\naff4://nowhere\n"; }, nullptr,
         stage::open, ENOENT, "missing"},
        // The bevies and their index: checked at the first read of the bevy.
        {"index entry beyond its bevy", [](image_recipe& s) { set_index_entry(s, 2, 1u << 30, 100); }, nullptr,
         stage::read, EINVAL, "outside its bevy"},
        {"index entry of length zero", [](image_recipe& s) { set_index_entry(s, 1, 0, 0); }, nullptr, stage::read,
         EINVAL, "outside its bevy"},
        {"index entry of 4 GiB", [](image_recipe& s) { set_index_entry(s, 1, 0, 0xffffffff); }, nullptr, stage::read,
         EINVAL, "outside its bevy"},
        {"index of part entries", [](image_recipe& s) { s.member("00000000.index")->data.pop_back(); }, nullptr,
         stage::read, EINVAL, "index entries"},
        {"index short of entries", [](image_recipe& s) { s.member("00000000.index")->data.resize(12); }, nullptr,
         stage::read, EINVAL, "index entries"},
        {"bevy missing", [](image_recipe& s) { s.member("/00000000")->name += "x"; }, nullptr, stage::read, ENOENT,
         "missing"},
        {"bevy in an unknown zip method", nullptr, [](std::string& f) { set_zip_method(f, "/00000000", 12); },
         stage::read, ENOTSUP, "zip method 12"},
        {"deflated bevy that does not inflate", [](image_recipe& s) { s.member("/00000000")->deflate = true; },
         [](std::string& f) { f[member_data(f, "/00000000") + 5] ^= 0x55; }, stage::read, EINVAL, "inflate"},
        {"chunk that does not decode",
         [](image_recipe& s) {
             // Overwrites the first 64 bytes of the bevy with 0xff, 0xfe, down to 0xc0, so its
             // first chunk no longer decodes.
             std::string& b = s.member("/00000000")->data;
             for (size_t i = 0; i < 64 && i < b.size(); ++i) b[i] = static_cast<char>(0xff - i);
         },
         nullptr, stage::read, EIO, "decode"},
        {"chunk pointing at its neighbour's bytes",
         [](image_recipe& s) { set_index_entry(s, 0, 3, 100); }, nullptr, stage::read, EIO, "decode"},
    };
    return table;
}

// Every case starts from a freshly built base image in the same temp_dir, written over bad.aff4.
TEST(Aff4Hostile, DamagedImagesFailCleanly) {
    temp_dir dir;
    for (const hostile_case& c : cases()) {
        SCOPED_TRACE(c.name);
        image_recipe s = base();
        s.build();
        if (c.damage) c.damage(s);
        // A replace that found nothing has recorded a fatal failure; the test stops here rather
        // than run the case on an image it did not damage.
        if (::testing::Test::HasFatalFailure()) return;
        std::string bytes = s.write();
        if (c.damage_file) c.damage_file(bytes);
        std::string path = dir.file("bad.aff4", bytes);
        // Cleared so that an errno left from an earlier case cannot match by chance.
        errno = 0;
        int h = AFF4_open(path.c_str());
        // Copied at once, before the gtest calls below can change errno.
        int err = errno;
        if (c.when == stage::open) {
            EXPECT_LT(h, 0);
            EXPECT_EQ(err, c.err) << aff4::last_error();
            EXPECT_NE(std::string(aff4::last_error()).find(c.says), std::string::npos) << aff4::last_error();
            // An open that succeeded in spite of the damage is still closed, so its handle does
            // not outlive the case.
            if (h >= 0) AFF4_close(h);
            continue;
        }
        // Read cases need the open to succeed; a fatal failure here ends the test.
        ASSERT_GE(h, 0) << aff4::last_error();
        // 1 MiB, the whole map, so the read reaches the first bevy whichever chunk the damage hit.
        std::string buf(1u << 20, '\0');
        errno = 0;
        int n = AFF4_read(h, 0, buf.data(), static_cast<int>(buf.size()));
        err = errno;
        EXPECT_LT(n, 0);
        EXPECT_EQ(err, c.err) << aff4::last_error();
        EXPECT_NE(std::string(aff4::last_error()).find(c.says), std::string::npos) << aff4::last_error();
        // The failure stays: a second read does not give bytes either.
        EXPECT_LT(AFF4_read(h, 0, buf.data(), 4096 * 4), 0);
        // Closing after failed reads must still succeed.
        EXPECT_EQ(AFF4_close(h), 0);
    }
}

// The nesting limit: every shape of nesting 32 deep reads, 33 deep is
// refused, whatever the strings before it hold.
TEST(Aff4Hostile, TurtleNestedAtTheLimitReadsAndOneDeeperIsRefused) {
    // Concatenates n copies of s; an n of zero or less gives an empty string.
    auto times = [](int n, const std::string& s) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct shape {
        const char* name;
        std::function<std::string(int)> text;  // nested n deep
    };
    // Each shape builds a statement with exactly n levels of '[' or '(' that hold something, tried
    // at n = 32 and n = 33.
    const std::vector<shape> shapes = {
        {"collections as the object",
         [&](int n) { return "<aff4://x> <aff4://y> " + times(n, "( ") + "1" + times(n, " )") + " .\n"; }},
        {"blank nodes as the object",
         [&](int n) { return "<aff4://x> <aff4://y> " + times(n, "[ <aff4://p> ") + "1" + times(n, " ]") + " .\n"; }},
        {"an empty blank node innermost",
         [&](int n) {
             // n - 1 wrappers around "[]": the empty blank node counts as the nth level, unlike an
             // empty "()".
             return "<aff4://x> <aff4://y> " + times(n - 1, "[ <aff4://p> ") + "[]" + times(n - 1, " ]") + " .\n";
         }},
        {"collections as the subject",
         [&](int n) { return times(n, "( ") + "1" + times(n, " )") + " <aff4://p> <aff4://o> .\n"; }},
        {"blank nodes as the subject",
         [&](int n) { return times(n, "[ <aff4://p> ") + "1" + times(n, " ]") + " .\n"; }},
        {"each collection the third item of the one around it",
         [&](int n) { return "<aff4://x> <aff4://y> " + times(n, "( 1 2 ") + times(n, ")") + " .\n"; }},
        {"blank nodes and collections in turn",
         [&](int n) {
             // For n = 33, 16 pairs of "[ (" give 32 levels and the inner blank node is the 33rd;
             // for n = 32 the 16 pairs wrap a plain 1.
             std::string inner = n % 2 ? "[ <aff4://p> 1 ]" : "1";
             return "<aff4://x> <aff4://y> " + times(n / 2, "[ <aff4://p> ( ") + inner + times(n / 2, " ) ]") + " .\n";
         }},
        {"after long strings ending in escaped quotes and brackets in strings",
         [&](int n) {
             // Strings holding unbalanced brackets and long strings ending in escaped quotes come
             // first, so the depth of the second statement is counted right only if the scanner
             // steps over strings where the parser ends them.
             return "<aff4://a> <aff4://b> \"\"\"a\"\\\"\"\" , '''a'\\''' , \"((([[[\" .\n<aff4://x> <aff4://y> " +
                    times(n, "( ") + "1" + times(n, " )") + " .\n";
         }},
    };
    for (const shape& sh : shapes) {
        SCOPED_TRACE(sh.name);
        aff4::rdf_graph ok;
        // At 32 levels the text must parse and give at least one triple.
        EXPECT_EQ(aff4::turtle_parse(sh.text(32), "aff4://v/information.turtle", ok), 0) << aff4::last_error();
        EXPECT_FALSE(ok.triples.empty());
        aff4::rdf_graph deep;
        // The parser returns the negative errno, and its message names the limit.
        EXPECT_EQ(aff4::turtle_parse(sh.text(33), "aff4://v/information.turtle", deep), -ENOTSUP);
        EXPECT_NE(std::string(aff4::last_error()).find("nested deeper than 32"), std::string::npos)
            << aff4::last_error();
    }
    // The line named is the one of the bracket that passes the limit.
    aff4::rdf_graph g;
    std::string text = "<aff4://x> <aff4://y>\n" + times(40, "  [ <aff4://p>\n") + "1" + times(40, " ]") + " .\n";
    EXPECT_EQ(aff4::turtle_parse(text, "aff4://v/information.turtle", g), -ENOTSUP);
    EXPECT_STREQ(aff4::last_error(), "information.turtle line 34: blank nodes or collections nested deeper than 32");
}

// Random statements of blank nodes, collections, empty ones and named
// nodes, as subjects and objects: refused exactly when a '[' or a '(' that
// holds something lies deeper than 32 (an empty "()" is rdf:nil).
TEST(Aff4Hostile, TurtleRandomNestingRefusedExactlyPastTheLimit) {
    // A fixed seed, so every run builds the same 500 texts and a failure can be replayed.
    std::mt19937 gen(31);
    unsigned deepest = 0;
    // Declared before either is assigned, so each lambda can call the other.
    std::function<std::string(unsigned)> object, predicates;
    // One to three predicates, each with one or two objects at depth d.
    predicates = [&](unsigned d) {
        std::string s;
        for (unsigned i = 0, n = 1 + gen() % 3; i < n; ++i) {
            s += (i ? " ; <aff4://p" : "<aff4://p") + std::to_string(i) + "> ";
            for (unsigned j = 0, m = 1 + gen() % 2; j < m; ++j) s += (j ? " , " : "") + object(d);
        }
        return s;
    };
    object = [&](unsigned d) -> std::string {
        // Past depth 40 only the three leaf forms are chosen, which ends the recursion; below it,
        // cases 3 to 9 give a bracket.
        switch (d > 40 ? gen() % 3 : gen() % 10) {
        case 0: return "<aff4://o>";
        case 1: return "_:n" + std::to_string(gen() % 3);
        case 2: return "\"x\"";
        // An empty blank node counts as a level, as in the shape test above.
        case 3: deepest = std::max(deepest, d + 1); return "[]";
        // An empty collection is rdf:nil and counts as no level.
        case 4: return "()";
        case 5:
        case 6: deepest = std::max(deepest, d + 1); return "[ " + predicates(d + 1) + " ]";
        default: {
            std::string s = "(";
            unsigned n = gen() % 4;
            // Only a collection with items counts; its items are built one level deeper.
            if (n > 0) deepest = std::max(deepest, d + 1);
            for (unsigned i = 0; i < n; ++i) s += " " + object(d + 1);
            return s + " )";
        }
        }
    };
    int refused = 0;
    for (int round = 0; round < 500; ++round) {
        deepest = 0;
        std::string text;
        for (unsigned i = 0, n = 1 + gen() % 3; i < n; ++i) {
            switch (gen() % 5) {
            case 0:
                // A blank node or collection subject is itself depth 1, and its contents are built
                // at depth 1, so brackets inside them record depth 2 and more.
                deepest = std::max(deepest, 1u);
                text += "[ " + predicates(1) + " ]" + (gen() % 2 ? "" : " " + predicates(0)) + " .\n";
                break;
            case 1: {
                deepest = std::max(deepest, 1u);
                std::string list = "(";
                for (unsigned j = 0, m = 1 + gen() % 3; j < m; ++j) list += " " + object(1);
                text += list + " ) " + predicates(0) + " .\n";
                break;
            }
            // A "[]" subject leaves deepest as it is; one level never reaches the limit.
            case 2: text += "[] " + predicates(0) + " .\n"; break;
            default: text += (gen() % 2 ? "_:n0 " : "<aff4://s> ") + predicates(0) + " .\n"; break;
            }
        }
        aff4::rdf_graph g;
        int rc = aff4::turtle_parse(text, "aff4://v/information.turtle", g);
        // The expected result comes only from the recorded depth: -ENOTSUP past 32, success
        // otherwise; a mismatch shows the first 2000 characters of the text.
        ASSERT_EQ(rc, deepest > 32 ? -ENOTSUP : 0) << "nested " << deepest << ": " << aff4::last_error() << "\n"
                                                   << text.substr(0, 2000);
        refused += rc < 0;
    }
    // Both sides of the limit were tried often.
    EXPECT_GT(refused, 50);
    EXPECT_LT(refused, 450);
}

// The same image undamaged reads: the table's failures come from the damage.
TEST(Aff4Hostile, TheBaseImageReads) {
    // The undamaged base image, opened and read through the same calls as the damaged ones.
    temp_dir dir;
    image_recipe s = base();
    s.build();
    std::string path = dir.file("good.aff4", s.write());
    int h = AFF4_open(path.c_str());
    ASSERT_GE(h, 0) << aff4::last_error();
    int err = 0;
    // Asks for all 1 MiB of the map.
    std::string got = read_all(h, 0, 1u << 20, 1u << 20, &err);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(got.size(), 1u << 20);
    // The first 37564 bytes are the text; every byte after it, whether the map sends it to the
    // Zero stream or maps it nowhere, reads as zero.
    EXPECT_TRUE(got.compare(0, s.data.size(), s.data) == 0);
    EXPECT_EQ(got.find_first_not_of('\0', s.data.size()), std::string::npos);
    AFF4_close(h);
}

}  // namespace
