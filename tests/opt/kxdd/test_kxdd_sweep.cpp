// kxdd swept over tables. Every kind of input (a file, a file on standard
// input, a pipe, a named FIFO, an image name on a FIFO, each image kind, a
// cache device, a closed standard input), every kind of output (a file new
// and old, a file on standard output, appending, a pipe, a named FIFO, the
// image outputs, a cache device, the input's own files under other names),
// every mode (copy, resume, hash, byte count, compare, sync, wipe) and every
// event (none; a stop, then a resume; a read fault, with and without
// conv=bad_read; a full output; a refused operand) make the cells. A cell
// draws its operands from the seed, and what it must give is worked out from
// the records of its row, column, mode and event as README states them:
//
// - done: the mode's result, as a real tool gives it, with the documented
//   exit status. A copy writes the bytes GNU dd writes with the same operands
//   over the input as its own reader (qemu-img, ewfexport) reads it, with the
//   same record counts; a hash prints the digests of md5sum and sha256sum; a
//   byte count the test's own count; a compare the right verdict (exit 0, 5
//   or 6); a sync leaves the output the input's range; a wipe writes zero
//   bytes over its range. A stop ends with status 8 within the bound README
//   gives, the output the complete result up to some point, and a resume
//   then makes it whole; a read fault fills the unreadable sectors as README
//   says; a full output ends with status 1, and a resume makes it whole
//   (onto a cache device, which does not tell how far a copy went, a resume
//   is refused).
// - refused: the status README names, and every file that existed before
//   the run byte for byte as it was, no file made.
// - either: README leaves open whether the run is done or refused: one of
//   the two.
//
// Every run, done or not, leaves each file it does not write as it was (an
// input is only read, and so are its other files), never ends with status 7
// while something is left to copy, and ends within 60 s.
//
// The sample (ctest: KxddSweep.Sample) is a seeded set of cells that holds
// every row, column, mode and event at least once. The whole sweep runs every
// cell (tests/opt/kxdd/sweep.sh, see there) and prints the counts of cells
// run, passed, failed, not applicable and skipped by row, column, mode and
// event. Environment:
//   KXDD_SWEEP=all        every cell; KXDD_SWEEP=N: a sample of N cells
//   KXDD_SWEEP_SEED=S     the seed (the sample's own by default)
//   KXDD_SWEEP_CELL=a/b/c/d[,...]  only these cells (input/output/mode/event;
//                         "*" in a place matches any), as a failure prints them
//   KXDD_SWEEP_JOBS=J     cells run at once (default: the processors, at most 4)
// A failing cell prints the seed, the cell, the shell lines of its runs (to
// paste, in order, from the cell's directory, which is kept) and bounded
// excerpts of what they printed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kxdd_e2e.h"
#include "kxdd_script.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;
namespace fs = std::filesystem;

// The sample's seed and size: every row, column, mode and event, and about
// three minutes on two processors under the sanitizers.
constexpr uint64_t k_default_seed = 1;
constexpr size_t k_sample_cells = 120;
// A run that takes longer is killed and its cell fails.
constexpr int k_run_limit_ms = 60000;
// A stalled read lasts this long; the test sends SIGINT meanwhile.
constexpr long k_stall_ms = 300;
// How long a stopped run may take to end: README gives ten seconds for a
// read a copy or a sync makes on its own thread and about a second for the
// runs that write nothing; room is added for a loaded machine.
constexpr int k_stop_bound_write_ms = 20000;
constexpr int k_stop_bound_read_ms = 8000;
constexpr uint64_t k_sector = 512;
constexpr uint64_t k_kib = 1024, k_mib = 1024 * 1024;
// The cache image's blocks.
constexpr uint64_t k_cache_block = k_mib;

// ---- the tables ----

enum class in_k : uint8_t {
    none, file, stdin_file, dev_stdin, pipe, fifo, fifo_image, kxz, vmdk_kxdd, vmdk_qemu, vmdk_flat, vdi, vhd_fixed,
    vhd_dynamic, vhdx, qcow2, ewf, split, aff4, cache, cache_kxi, closed
};
enum class out_k : uint8_t {
    none, new_file, old_file, stdout_trunc, dev_stdout, stdout_rw, append, pipe, fifo, kxz, vmdk, cache, self_link,
    self_dot, self_segment, self_extent, self_side, self_base, self_cache, dev_stdin
};
enum class mode_k : uint8_t { copy, resume, hash, bcount, compare, sync, wipe };
enum class event_k : uint8_t { none, stop, read_fault, bad_read, full, refused };

// What an input kind is.
enum : unsigned {
    I_NONE = 1u << 0,     // no input (a wipe)
    I_STREAM = 1u << 1,   // a pipe or a FIFO: read once, in order
    I_STDIN = 1u << 2,    // on standard input
    I_IMAGE = 1u << 3,    // an image: its bytes are what its kind's reader gives
    I_RAW = 1u << 4,      // its bytes lie in its files as they are: faults and stalls land on known bytes
    I_NAMED = 1u << 5,    // a file of its own that another name reaches (a link, "./in")
    I_CLOSED = 1u << 6,   // standard input closed
    I_OPEN = 1u << 7,     // an image name on a stream: refused at its open, never read
    I_CACHE = 1u << 8,    // a cache device
    I_FIFO = 1u << 9,     // a named FIFO (faults land on its reads)
    I_SECTORS = 1u << 10, // an I/O error in its files is an unreadable sector, filled (else its library's failure)
};

struct input_row {
    std::string_view name;
    in_k id;
    unsigned flags;
    std::string_view tools;  // programs the set-up needs, blank-separated
    std::string_view shows;  // how a user names it
};

constexpr input_row k_inputs[] = {
    {"none", in_k::none, I_NONE, "", "no input"},
    {"file", in_k::file, I_RAW | I_SECTORS | I_NAMED, "", "if=in"},
    {"stdin-file", in_k::stdin_file, I_RAW | I_SECTORS | I_NAMED | I_STDIN, "", "<in"},
    {"dev-stdin", in_k::dev_stdin, I_RAW | I_SECTORS | I_NAMED | I_STDIN, "", "if=/dev/stdin <in"},
    {"pipe", in_k::pipe, I_STREAM | I_STDIN, "", "cat in |"},
    {"fifo", in_k::fifo, I_STREAM | I_FIFO, "", "if=fifo"},
    {"fifo-image", in_k::fifo_image, I_STREAM | I_OPEN, "qemu-img", "if=f.qcow2 (a FIFO), and the other image names"},
    {"kxz", in_k::kxz, I_IMAGE | I_NAMED, "", "if=in.kxz"},
    {"vmdk-kxdd", in_k::vmdk_kxdd, I_IMAGE | I_NAMED, "qemu-img", "if=in.vmdk (written by kxdd)"},
    {"vmdk-qemu", in_k::vmdk_qemu, I_IMAGE | I_NAMED, "qemu-img", "if=in.vmdk (monolithic sparse)"},
    {"vmdk-flat", in_k::vmdk_flat, I_IMAGE | I_NAMED, "qemu-img", "if=in.vmdk (monolithic flat)"},
    {"vdi", in_k::vdi, I_IMAGE | I_NAMED, "qemu-img", "if=in.vdi"},
    {"vhd-fixed", in_k::vhd_fixed, I_IMAGE | I_NAMED, "qemu-img", "if=in.vhd (fixed)"},
    {"vhd-dynamic", in_k::vhd_dynamic, I_IMAGE | I_NAMED, "qemu-img", "if=in.vhd (dynamic)"},
    {"vhdx", in_k::vhdx, I_IMAGE | I_NAMED, "qemu-img", "if=in.vhdx"},
    {"qcow2", in_k::qcow2, I_IMAGE | I_NAMED, "qemu-img", "if=in.qcow2"},
    {"ewf", in_k::ewf, I_IMAGE | I_NAMED, "ewfacquire ewfexport", "if=in.E01"},
    {"split", in_k::split, I_IMAGE | I_RAW | I_NAMED, "", "if=in.001 (in.002 ...)"},
    {"aff4", in_k::aff4, I_IMAGE | I_NAMED, "/usr/bin/python3", "if=in.aff4"},
    {"cache", in_k::cache, I_IMAGE | I_RAW | I_SECTORS | I_CACHE, "", "if=base?wcache=CACHE"},
    {"cache-kxi", in_k::cache_kxi, I_IMAGE | I_RAW | I_SECTORS | I_CACHE, "", "if=cache/c.kxi"},
    {"closed", in_k::closed, I_CLOSED | I_STDIN, "", "<&-"},
};

// What an output kind is.
enum : unsigned {
    OF_NONE = 1u << 0,     // no output (hash, byte count)
    OF_FILE = 1u << 1,     // its bytes are a file's: a full disk lands there, a resume goes on in it
    OF_STDOUT = 1u << 2,   // on standard output
    OF_TRUNC = 1u << 3,    // the shell empties it (">out")
    OF_APPEND = 1u << 4,   // opened for appending
    OF_STREAM = 1u << 5,   // a pipe or a FIFO the test reads
    OF_IMAGE = 1u << 6,    // an image output (".kxz", ".vmdk"), always started anew
    OF_CACHE = 1u << 7,    // a cache device
    OF_SELF = 1u << 8,     // one of the input's own files
    OF_OLD = 1u << 9,      // holds bytes before the run
    OF_STDIN = 1u << 10,   // of=/dev/stdin with the file on standard input
};

// Which inputs an output kind goes with.
enum class needs : uint8_t { any, named, split, vmdk_flat, kxz, cache, not_stdin };

struct output_row {
    std::string_view name;
    out_k id;
    unsigned flags;
    needs with;
    std::string_view tools;
    std::string_view shows;
};

constexpr output_row k_outputs[] = {
    {"none", out_k::none, OF_NONE, needs::any, "", "no output"},
    {"new-file", out_k::new_file, OF_FILE, needs::any, "", "of=out (none before)"},
    {"old-file", out_k::old_file, OF_FILE | OF_OLD, needs::any, "", "of=out (holding bytes)"},
    {"stdout-trunc", out_k::stdout_trunc, OF_FILE | OF_STDOUT | OF_TRUNC | OF_OLD, needs::any, "", ">out"},
    {"dev-stdout", out_k::dev_stdout, OF_FILE | OF_STDOUT | OF_TRUNC | OF_OLD, needs::any, "", "of=/dev/stdout >out"},
    {"stdout-rw", out_k::stdout_rw, OF_FILE | OF_STDOUT | OF_OLD, needs::any, "", "1<>out"},
    {"append", out_k::append, OF_FILE | OF_STDOUT | OF_APPEND | OF_OLD, needs::any, "", ">>out"},
    {"pipe", out_k::pipe, OF_STREAM | OF_STDOUT, needs::any, "", "| cat > out"},
    {"fifo", out_k::fifo, OF_STREAM, needs::any, "", "of=ofifo (cat ofifo > out)"},
    {"kxz", out_k::kxz, OF_IMAGE, needs::any, "", "of=o.kxz"},
    {"vmdk", out_k::vmdk, OF_IMAGE, needs::any, "qemu-img", "of=o.vmdk"},
    {"cache", out_k::cache, OF_CACHE | OF_OLD, needs::any, "", "of=base2?wcache=CACHE2"},
    {"self-link", out_k::self_link, OF_SELF | OF_OLD, needs::named, "", "of=link (a link to the input's file)"},
    {"self-dot", out_k::self_dot, OF_SELF | OF_OLD, needs::named, "", "of=./in"},
    {"self-segment", out_k::self_segment, OF_SELF | OF_OLD, needs::split, "", "of=in.002"},
    {"self-extent", out_k::self_extent, OF_SELF | OF_OLD, needs::vmdk_flat, "", "of=in-flat.vmdk"},
    {"self-side", out_k::self_side, OF_SELF | OF_OLD, needs::kxz, "", "of=in.kxz_off"},
    {"self-base", out_k::self_base, OF_SELF | OF_OLD, needs::cache, "", "of=base"},
    {"self-cache", out_k::self_cache, OF_SELF | OF_OLD, needs::cache, "", "of=cache/c.cache"},
    {"dev-stdin", out_k::dev_stdin, OF_STDIN | OF_OLD, needs::not_stdin, "", "of=/dev/stdin <out"},
};

// What a mode does.
enum : unsigned {
    M_READS = 1u << 0,     // reads an input
    M_WRITES = 1u << 1,    // writes its output
    M_OUTPUT = 1u << 2,    // needs an output
    M_BOTH_SEEK = 1u << 3, // reads both sides at offsets of its own: refuses streams
    M_STEPS = 1u << 4,     // count, skip and seek count steps of bs x bs_count
    M_COPY = 1u << 5,      // a copy (count, skip, seek count blocks)
};

struct mode_row {
    std::string_view name;
    mode_k id;
    unsigned flags;
    std::string_view word;  // the operand that selects it
};

constexpr mode_row k_modes[] = {
    {"copy", mode_k::copy, M_READS | M_WRITES | M_OUTPUT | M_COPY, ""},
    {"resume", mode_k::resume, M_READS | M_WRITES | M_OUTPUT | M_COPY, ""},
    {"hash", mode_k::hash, M_READS | M_STEPS, "hash_mode=md5,sha256"},
    {"bcount", mode_k::bcount, M_READS | M_STEPS, "bcount_mode=1"},
    {"compare", mode_k::compare, M_READS | M_OUTPUT | M_BOTH_SEEK | M_STEPS, "diff_mode=byte"},
    {"sync", mode_k::sync, M_READS | M_WRITES | M_OUTPUT | M_BOTH_SEEK | M_STEPS, "sync_mode=1"},
    {"wipe", mode_k::wipe, M_WRITES | M_OUTPUT | M_STEPS, "clear_mode=0"},
};

struct event_row {
    std::string_view name;
    event_k id;
    std::string_view shows;
};

constexpr event_row k_events[] = {
    {"none", event_k::none, "nothing happens"},
    {"stop", event_k::stop, "SIGINT during a read, then the same run with conv=resume (a compare or sync: again)"},
    {"read-fault", event_k::read_fault, "EIO on a range of the input"},
    {"bad-read", event_k::bad_read, "EIO on a range of the input, conv=bad_read"},
    {"full", event_k::full, "ENOSPC on the output from an offset on, then conv=resume"},
    {"refused", event_k::refused, "an operand README refuses"},
};

// The refused operands: each is added to the cell's own.
enum : unsigned {
    R_ANY = 1u << 0,        // every mode
    R_COPY_FILE = 1u << 1,  // a copy or compare or sync whose input has sectors
    R_SEEK = 1u << 2,       // a mode with an output offset
};
struct refusal_row {
    std::string_view what;
    std::string_view ops;  // blank-separated operands
    unsigned when;
};
constexpr refusal_row k_refusals[] = {
    {"a block of no bytes", "bs=0", R_ANY},
    {"a block too large", "bs=3G", R_ANY},
    {"an unknown conv word", "conv=sparkle", R_ANY},
    {"a count that is no number", "count=12q", R_ANY},
    {"an unknown status word", "status=loud", R_ANY},
    {"an unknown iflag word", "iflag=sideways", R_ANY},
    {"a word that is no operand", "frobnicate=1", R_ANY},
    {"a fill text over 32 characters", "conv=bad_read bad_fill_str=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", R_ANY},
    {"an output offset past the largest file", "bs=1M seek=9000000000000", R_SEEK},
    {"bad_read with blocks that are no whole sectors", "conv=bad_read bs=1000", R_COPY_FILE},
};

const input_row& row_of(in_k k) { return k_inputs[static_cast<size_t>(k)]; }
const output_row& row_of(out_k k) { return k_outputs[static_cast<size_t>(k)]; }
const mode_row& row_of(mode_k k) { return k_modes[static_cast<size_t>(k)]; }
const event_row& row_of(event_k k) { return k_events[static_cast<size_t>(k)]; }

constexpr size_t k_n_in = std::size(k_inputs), k_n_out = std::size(k_outputs), k_n_mode = std::size(k_modes),
                 k_n_ev = std::size(k_events);

// The tables list their kinds in the order of the enumerations.
constexpr bool tables_in_order() {
    for (size_t i = 0; i < k_n_in; ++i)
        if (static_cast<size_t>(k_inputs[i].id) != i) return false;
    for (size_t i = 0; i < k_n_out; ++i)
        if (static_cast<size_t>(k_outputs[i].id) != i) return false;
    for (size_t i = 0; i < k_n_mode; ++i)
        if (static_cast<size_t>(k_modes[i].id) != i) return false;
    for (size_t i = 0; i < k_n_ev; ++i)
        if (static_cast<size_t>(k_events[i].id) != i) return false;
    return true;
}
static_assert(tables_in_order());

// The image kinds a FIFO may carry under their names.
struct fifo_image_kind {
    std::string_view ext;
    in_k as;
};
constexpr fifo_image_kind k_fifo_images[] = {
    {".kxz", in_k::kxz}, {".vmdk", in_k::vmdk_qemu}, {".qcow2", in_k::qcow2},
    {".vhd", in_k::vhd_dynamic}, {".vdi", in_k::vdi}, {".001", in_k::split},
};

struct cell_id {
    in_k in;
    out_k out;
    mode_k mode;
    event_k ev;
    bool operator<(const cell_id& o) const {
        return std::tie(in, out, mode, ev) < std::tie(o.in, o.out, o.mode, o.ev);
    }
};

std::string name_of(const cell_id& c) {
    return std::string(row_of(c.in).name) + "/" + std::string(row_of(c.out).name) + "/" +
           std::string(row_of(c.mode).name) + "/" + std::string(row_of(c.ev).name);
}

bool has(unsigned flags, unsigned f) { return (flags & f) != 0; }

// ---- a cell's draw ----

struct plan {
    cell_id id{};
    uint64_t seed = 0;
    // Operands.
    bool split = false;             // ibs and obs rather than bs
    uint64_t ibs = 512, obs = 512;  // the block (ibs is bs in the modes that count steps)
    uint64_t steps = 1;             // bs_count: blocks to a step
    int64_t count = -1, skip = -1, seek = -1;
    bool sync = false, swab = false, notrunc = false;
    std::string fill;  // bad_fill_str with conv=bad_read
    size_t refusal = 0;
    // Data.
    size_t in_size = 0;       // the input's bytes (a cache device: its base's)
    size_t old_size = 0;      // the output's bytes before the run
    int variant = 0;          // compare: 0 the same, 1 bytes differ, 2 the output's range shorter, 3 longer
    uint64_t image_block = 0; // the block of a ".kxz" input
    uint64_t segment = 0;     // the segment size of a split input
    size_t fifo_kind = 0;     // the image kind on a FIFO
    uint64_t pick = 0;        // where an event strikes, reduced to its range
    uint64_t pick2 = 0;

    uint64_t step() const { return has(row_of(id.mode).flags, M_STEPS) ? ibs * steps : ibs; }
    uint64_t out_step() const { return has(row_of(id.mode).flags, M_STEPS) ? ibs * steps : obs; }
    uint64_t skip_off() const { return skip > 0 ? static_cast<uint64_t>(skip) * step() : 0; }
    uint64_t seek_off() const { return seek > 0 ? static_cast<uint64_t>(seek) * out_step() : 0; }
};

uint64_t mix(uint64_t a, uint64_t b) {
    draw d{a ^ (b * 0x9e3779b97f4a7c15ULL)};
    return d.next();
}

uint64_t cell_seed(uint64_t seed, const cell_id& c) {
    uint64_t s = mix(seed, 1 + static_cast<uint64_t>(c.in));
    s = mix(s, 101 + static_cast<uint64_t>(c.out));
    s = mix(s, 211 + static_cast<uint64_t>(c.mode));
    return mix(s, 307 + static_cast<uint64_t>(c.ev));
}

// Block sizes from 1 byte to about 70 KB, odd ones included.
uint64_t draw_block(draw& d) {
    unsigned k = static_cast<unsigned>(d.in(0, 99));
    if (k < 15) return d.in(1, 64);
    if (k < 50) return d.in(65, 4096);
    if (k < 70) return d.in(4097, 70000);
    return k_sector * d.in(1, 130);
}

bool image_in(in_k k) { return has(row_of(k).flags, I_IMAGE) && !has(row_of(k).flags, I_CACHE); }
// Image kinds whose disks are whole sectors (their tools make them so).
bool sector_sized(in_k k) {
    return image_in(k) && k != in_k::kxz && k != in_k::vmdk_kxdd && k != in_k::split && k != in_k::aff4;
}

// Whether a refused operand of the table fits the cell.
bool refusal_fits(const refusal_row& r, const cell_id& c) {
    const unsigned mf = row_of(c.mode).flags;
    if (has(r.when, R_ANY)) return true;
    if (has(r.when, R_SEEK)) return has(mf, M_WRITES) && has(row_of(c.out).flags, OF_FILE | OF_CACHE);
    if (has(r.when, R_COPY_FILE))
        return has(mf, M_READS) && !has(mf, M_STEPS) && has(row_of(c.in).flags, I_RAW | I_IMAGE) &&
               !has(row_of(c.in).flags, I_STREAM);
    return false;
}

plan draw_plan(uint64_t seed, const cell_id& c) {
    plan p;
    p.id = c;
    p.seed = seed;
    draw d{cell_seed(seed, c)};
    const unsigned mf = row_of(c.mode).flags;
    const unsigned of = row_of(c.out).flags;
    const unsigned inf = row_of(c.in).flags;
    const bool fault = c.ev == event_k::read_fault || c.ev == event_k::bad_read;

    // The input's size.
    unsigned z = static_cast<unsigned>(d.in(0, 99));
    size_t n = z < 8 ? d.in(0, 16) : z < 45 ? d.in(17, 40000) : d.in(40001, 300000);
    if (has(inf, I_CACHE)) n = k_cache_block + d.in(1, 1500000);
    p.fifo_kind = d.in(0, std::size(k_fifo_images) - 1);
    const in_k kind = c.in == in_k::fifo_image ? k_fifo_images[p.fifo_kind].as : c.in;
    if (sector_sized(kind)) n = (n + k_sector - 1) / k_sector * k_sector;
    if (kind == in_k::split) n = std::max<size_t>(n, 1024);
    // No VMDK image (kxdd's or qemu-img's), fixed VHD or EWF image of an
    // empty disk is made or read back by the tools.
    if (kind == in_k::vmdk_kxdd || kind == in_k::vmdk_qemu || kind == in_k::vmdk_flat || kind == in_k::vhd_fixed ||
        kind == in_k::ewf)
        n = std::max<size_t>(n, k_sector);
    // A stop of a stream comes once it has given some bytes.
    if (c.ev == event_k::stop && has(inf, I_STREAM)) n = std::max<size_t>(n, 1);
    p.in_size = n;
    p.image_block = d.chance(50) ? 65536 : k_sector * d.in(1, 64);

    // Operands.
    if (has(mf, M_COPY)) {
        p.split = !has(of, OF_IMAGE | OF_APPEND) && d.chance(30);
        p.ibs = fault && c.ev == event_k::bad_read ? k_sector * d.in(1, 130) : draw_block(d);
        p.obs = p.split ? draw_block(d) : p.ibs;
        // At most about 400 reads and writes.
        const uint64_t least = std::min(p.ibs, p.obs);
        if (p.in_size > least * 400 && !has(inf, I_CACHE) && !sector_sized(kind)) p.in_size = least * 400 + d.in(0, 7);
        if (has(inf, I_CACHE) || sector_sized(kind)) {
            p.ibs = std::max<uint64_t>(p.ibs, (p.in_size + 399) / 400);
            if (c.ev == event_k::bad_read) p.ibs = (p.ibs + k_sector - 1) / k_sector * k_sector;
            if (!p.split) p.obs = p.ibs;
            else p.obs = std::max<uint64_t>(p.obs, (p.in_size + 399) / 400);
        }
    } else {
        p.ibs = d.chance(30) ? d.in(1, 4096) : k_sector * d.in(1, 128);
        if (c.ev == event_k::bad_read) p.ibs = k_sector * d.in(1, 128);
        p.steps = d.in(1, 8);
        const uint64_t reach = std::max<uint64_t>(p.in_size, 1);
        if (reach / p.ibs > 400) p.ibs = (reach + 399) / 400;
        if (c.ev == event_k::bad_read) p.ibs = (p.ibs + k_sector - 1) / k_sector * k_sector;
    }
    if (kind == in_k::split) p.in_size = std::max<size_t>(p.in_size, 1024);
    n = p.in_size;
    // Segments of whole sectors, or of any length; two at least.
    p.segment = d.chance(70) ? k_sector * d.in(1, std::max<uint64_t>(1, n / k_sector / 2))
                             : d.in(std::max<uint64_t>(1, n / 8), std::max<uint64_t>(1, n / 2));
    const uint64_t blocks = (p.in_size + p.step() - 1) / p.step();
    const bool resumes = c.mode == mode_k::resume || (has(mf, M_COPY) && (c.ev == event_k::stop || c.ev == event_k::full));
    if (has(mf, M_READS) && d.chance(25)) p.skip = static_cast<int64_t>(d.in(0, blocks + 1));
    if (!resumes && d.chance(c.mode == mode_k::sync ? 15 : 30)) {
        const uint64_t left = p.skip_off() >= p.in_size ? 0 : (p.in_size - p.skip_off() + p.step() - 1) / p.step();
        unsigned where = static_cast<unsigned>(d.in(0, 2));
        p.count = static_cast<int64_t>(where == 0 ? d.in(0, left) : where == 1 ? left : left + d.in(1, 3));
    }
    if (c.mode == mode_k::wipe) {
        const uint64_t wblocks = (p.in_size + p.step() - 1) / p.step();
        if (d.chance(40)) p.count = static_cast<int64_t>(d.in(0, wblocks + 1));
    }
    // A seek into a stream or an image is refused; it is drawn less often.
    const bool seek_refused = has(of, OF_STREAM) || has(of, OF_IMAGE);
    if (has(mf, M_OUTPUT) && d.chance(seek_refused ? 8 : 25))
        p.seek = static_cast<int64_t>(d.in(0, std::min<uint64_t>(300, 300000 / p.out_step() + 1)));
    if (has(mf, M_COPY)) {
        p.sync = d.chance(20);
        p.swab = d.chance(15);
        p.notrunc = d.chance(25);
    }
    if (c.out == out_k::cache) p.notrunc = true;
    // The input's own file as the output is copied in place with
    // conv=notrunc; README says nothing of the other files of an input.
    if (has(of, OF_SELF) && !(c.out == out_k::self_link || c.out == out_k::self_dot) ) p.notrunc = false;
    if (has(of, OF_SELF) && has(inf, I_IMAGE)) p.notrunc = false;
    if (c.mode == mode_k::resume && p.notrunc) p.notrunc = false;
    // A stream stop keeps back the byte swab holds.
    if (c.ev == event_k::stop && has(inf, I_STREAM)) p.swab = false;
    // A copy in place writes behind its reads: kxdd reads the size the
    // file had at its start, GNU dd reads on into what it wrote.
    if (has(mf, M_COPY) && (c.out == out_k::self_link || c.out == out_k::self_dot) && p.seek_off() > p.skip_off())
        p.seek = -1;
    // A sync into the input's own file from the same offset.
    if (c.mode == mode_k::sync && has(of, OF_SELF)) p.seek = p.skip;
    if (c.ev == event_k::bad_read) {
        static const char* const k_fills[] = {"", "BAD", "x"};
        p.fill = k_fills[d.in(0, 2)];
    }

    // The output's bytes before the run.
    const uint64_t reach = p.seek_off() + p.in_size;
    p.old_size = d.chance(50) ? d.in(0, std::max<uint64_t>(reach, 1)) : reach + d.in(1, 70000);
    p.variant = static_cast<int>(d.in(0, 3));
    // A resume takes the output's length as done: an output that keeps old
    // bytes past the copy (conv=notrunc, standard output, never cut) starts
    // with none.
    if (resumes && c.out != out_k::cache) p.notrunc = false;
    if (resumes && (c.out == out_k::stdout_rw || c.out == out_k::append)) p.old_size = 0;
    // A resume onto an appended output goes on behind it: no seek there.
    if (resumes && has(of, OF_APPEND)) p.seek = -1;
    if (has(of, OF_APPEND) && p.seek > 0 && d.chance(50)) {
        // A seek to where the appended writes land.
        p.old_size = static_cast<size_t>(p.seek_off());
    }
    p.refusal = d.in(0, std::size(k_refusals) - 1);
    while (!refusal_fits(k_refusals[p.refusal], c)) p.refusal = (p.refusal + 1) % std::size(k_refusals);
    p.pick = d.next();
    p.pick2 = d.next();
    return p;
}

// ---- what a cell must give ----

enum class outcome : uint8_t { done, refused, either };

struct expectation {
    bool applies = true;
    std::string why;  // why not
    outcome what = outcome::done;
    std::vector<int> refuse{1};  // a refusal's exit statuses
    std::string says;            // text a refusal prints
};

expectation not_applicable(const std::string& why) {
    expectation x;
    x.applies = false;
    x.why = why;
    return x;
}

expectation refusal(std::vector<int> statuses, const std::string& says = {}) {
    expectation x;
    x.what = outcome::refused;
    x.refuse = std::move(statuses);
    x.says = says;
    return x;
}

expectation either(std::vector<int> statuses) {
    expectation x;
    x.what = outcome::either;
    x.refuse = std::move(statuses);
    return x;
}

// Whether the cell exists at all (its input, output, mode and event go
// together), without its operands.
expectation applies(const cell_id& c) {
    const input_row& in = row_of(c.in);
    const output_row& out = row_of(c.out);
    const mode_row& m = row_of(c.mode);
    if (!has(m.flags, M_READS) && c.in != in_k::none) return not_applicable("the mode reads no input");
    if (has(m.flags, M_READS) && c.in == in_k::none) return not_applicable("the mode reads an input");
    if (!has(m.flags, M_OUTPUT) && c.out != out_k::none) return not_applicable("the mode has no output");
    if (has(m.flags, M_OUTPUT) && c.out == out_k::none) return not_applicable("the mode needs an output");
    switch (out.with) {
    case needs::any: break;
    case needs::named:
        if (!has(in.flags, I_NAMED)) return not_applicable("the input has no file of its own");
        break;
    case needs::split:
        if (c.in != in_k::split) return not_applicable("the input has no segments");
        break;
    case needs::vmdk_flat:
        if (c.in != in_k::vmdk_flat) return not_applicable("the input has no extent file");
        break;
    case needs::kxz:
        if (c.in != in_k::kxz) return not_applicable("the input has no side file");
        break;
    case needs::cache:
        if (!has(in.flags, I_CACHE)) return not_applicable("the input has no base or cache file");
        break;
    case needs::not_stdin:
        if (has(in.flags, I_STDIN)) return not_applicable("standard input is the input");
        if (c.mode != mode_k::compare && c.mode != mode_k::sync)
            return not_applicable("standard input is an output only to the modes that read their output");
        break;
    }
    return {};
}

// What the cell must give without its event (which the caller applies).
expectation base_expectation(const plan& p) {
    const cell_id& c = p.id;
    const input_row& in = row_of(c.in);
    const output_row& out = row_of(c.out);
    const mode_row& m = row_of(c.mode);
    // A closed standard input fails a run that reads it at its open, before
    // the output is opened, whatever the count.
    if (has(in.flags, I_CLOSED)) return refusal({1}, "Bad file descriptor");
    // An image name on a FIFO is refused as a stream (1) or as no file an
    // image is read from (2): README gives both.
    if (has(m.flags, M_BOTH_SEEK) && has(in.flags, I_OPEN)) return refusal({1, 2});
    if (has(m.flags, M_BOTH_SEEK) && has(in.flags, I_STREAM))
        return refusal({1}, has(out.flags, OF_STREAM) ? "] is a stream: " : "[if] is a stream");
    if (has(m.flags, M_BOTH_SEEK) && has(out.flags, OF_STREAM)) return refusal({1}, "[of] is a stream");
    // An image is read only from a regular file or a disk.
    if (has(in.flags, I_OPEN)) return refusal({2}, "an image is read from a regular file or a disk");
    const bool copies = has(m.flags, M_COPY);
    // An output that is the input's own file: cut before it is read, unless
    // conv=notrunc (copied in place).
    if (has(out.flags, OF_SELF)) {
        const bool in_place = (c.out == out_k::self_link || c.out == out_k::self_dot) && has(in.flags, I_RAW) &&
                              !has(in.flags, I_IMAGE);
        // A finished ".kxz" image has no side file: its name is free, or
        // refused as one of the image's.
        if (c.out == out_k::self_side) return either({1, 2});
        // A resume into the input's own file is refused; an image's other
        // files are refused as the input's.
        if (c.mode == mode_k::resume) return in_place ? refusal({1}, "it is the input's own file") : refusal({1, 7});
        if (copies) return in_place && p.notrunc ? expectation{} : refusal({1});
        if (c.mode == mode_k::compare) return in_place ? expectation{} : either({1, 2});
        // A sync onto any file of an image's set is refused as a copy is.
        if (c.mode == mode_k::sync) return in_place ? expectation{} : refusal({1});
    }
    if (c.out == out_k::new_file && !copies) return refusal({1}, "No such file or directory");
    if (c.mode == mode_k::sync && has(out.flags, OF_STDOUT)) return refusal({1});
    if (c.mode == mode_k::wipe && has(out.flags, OF_APPEND)) return refusal({1});
    if (!copies && has(out.flags, OF_STDOUT)) return either({1, 2});
    if (c.mode == mode_k::wipe && has(out.flags, OF_STREAM)) return either({1, 2});
    // A sync or a wipe rewrites its output in place, which an image written
    // in order cannot take: refused before it is opened.
    if ((c.mode == mode_k::sync || c.mode == mode_k::wipe) && has(out.flags, OF_IMAGE))
        return refusal({1}, "written in order and never rewritten in place");
    if (!copies && has(out.flags, OF_IMAGE)) return either({1, 2});
    if (c.mode == mode_k::sync && has(out.flags, OF_STDIN)) return either({1, 2});
    if (copies) {
        // README leaves open whether a VMDK image, which holds its size, is
        // written from a stream, which has none.
        if (c.out == out_k::vmdk && has(in.flags, I_STREAM) && !(p.seek > 0))
            return c.mode == mode_k::resume ? refusal({1}) : either({1});
        // A VMDK image holds a disk of at least one byte: an empty range is
        // refused at its open.
        if (c.out == out_k::vmdk && !(p.seek > 0) && (p.in_size == 0 || p.skip_off() >= p.in_size))
            return refusal({1});
        if (p.seek > 0 && has(out.flags, OF_STREAM)) return refusal({1});
        if (p.seek > 0 && has(out.flags, OF_IMAGE)) return refusal({1});
        if (p.seek > 0 && has(out.flags, OF_APPEND) && p.seek_off() != p.old_size)
            return refusal({1}, "it is opened for appending");
    }
    if (c.mode == mode_k::resume) {
        if (has(out.flags, OF_STREAM)) return either({1});
        // A cache device is as long as its base, whatever a copy wrote.
        if (has(out.flags, OF_CACHE)) return refusal({1}, "conv=resume cannot go on in it");
        if (c.out == out_k::vmdk && 65536 % p.obs != 0) return either({1});
        if (c.out == out_k::kxz && p.sync) return either({1});
        // Nor can its steps change with an odd block and conv=swab.
        if (c.out == out_k::kxz && p.swab && p.step() % 2 != 0) return either({1});
    }
    return {};
}

// The whole expectation of a cell: its event applied.
expectation expect(const plan& p) {
    const cell_id& c = p.id;
    expectation a = applies(c);
    if (!a.applies) return a;
    const input_row& in = row_of(c.in);
    const output_row& out = row_of(c.out);
    const mode_row& m = row_of(c.mode);
    expectation x = base_expectation(p);
    switch (c.ev) {
    case event_k::none: return x;
    // A bad operand is refused with 1; an image name on a FIFO may be
    // refused first, as such (2): README orders neither.
    case event_k::refused: return has(in.flags, I_OPEN) ? refusal({1, 2}) : refusal({1});
    case event_k::stop:
        if (has(out.flags, OF_SELF)) return not_applicable("the copy in place is swept without events");
        if (c.mode == mode_k::resume || c.mode == mode_k::wipe) return not_applicable("no read to stop in");
        if (has(in.flags, I_OPEN | I_CLOSED)) return not_applicable("the input is not read");
        break;
    case event_k::read_fault:
    case event_k::bad_read:
        if (has(out.flags, OF_SELF)) return not_applicable("the copy in place is swept without events");
        if (c.mode == mode_k::resume || c.mode == mode_k::wipe) return not_applicable("covered by the copy");
        if (c.in == in_k::pipe) return not_applicable("a fault in a pipe's reads is its writer's");
        if (has(in.flags, I_OPEN | I_CLOSED)) return not_applicable("the input is not read");
        break;
    case event_k::full:
        if (!has(m.flags, M_WRITES) || c.mode == mode_k::resume) return not_applicable("the mode writes nothing here");
        if (!has(out.flags, OF_FILE | OF_IMAGE | OF_CACHE)) return not_applicable("the output is not a file that fills");
        if (has(in.flags, I_OPEN | I_CLOSED)) return not_applicable("the input is not read");
        break;
    }
    if (x.what != outcome::done) return not_applicable("the run is refused before anything is read or written");
    return x;
}

// ---- files ----

// One file of a cell's world as it stood.
struct file_state {
    char type = 'f';  // 'f' a file, 'l' a link, 'p' a FIFO, 'd' a folder
    std::string bytes;
};
using world_state = std::map<std::string, file_state>;

world_state snapshot(const std::string& root) {
    world_state w;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        const fs::file_status st = it->symlink_status(ec);
        file_state f;
        if (fs::is_symlink(st)) {
            f.type = 'l';
            f.bytes = fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_fifo(st)) {
            f.type = 'p';
        } else if (fs::is_directory(st)) {
            f.type = 'd';
        } else {
            f.bytes = read_file(it->path().string());
        }
        w[rel] = std::move(f);
    }
    return w;
}

// The names whose state differs between two snapshots, but for those
// listed in may (a name, or a folder ending with "/").
std::vector<std::string> changed(const world_state& a, const world_state& b, const std::vector<std::string>& may) {
    auto allowed = [&](const std::string& n) {
        for (const std::string& m : may)
            if (n == m || (!m.empty() && m.back() == '/' && n.compare(0, m.size(), m) == 0)) return true;
        return false;
    };
    std::vector<std::string> out;
    for (auto& [n, f] : a) {
        if (allowed(n)) continue;
        auto it = b.find(n);
        if (it == b.end()) out.push_back(n + " (removed)");
        else if (it->second.type != f.type || it->second.bytes != f.bytes)
            out.push_back(n + " (" + std::to_string(f.bytes.size()) + " bytes before, " +
                          std::to_string(it->second.bytes.size()) + " after)");
    }
    for (auto& [n, f] : b)
        if (!allowed(n) && !a.count(n)) out.push_back(n + " (made)");
    return out;
}

bool tool_there(std::string_view tools) {
    size_t at = 0;
    while (at < tools.size()) {
        size_t end = tools.find(' ', at);
        if (end == std::string_view::npos) end = tools.size();
        if (end > at && !have_program(std::string(tools.substr(at, end - at)))) return false;
        at = end + 1;
    }
    return true;
}

// A bounded excerpt of a text, for messages.
std::string excerpt(const std::string& text, size_t n = 1200) {
    std::string t = clean_err(text);
    if (t.size() <= n) return t;
    return t.substr(0, n / 2) + "\n[... " + std::to_string(t.size() - n) + " bytes ...]\n" + t.substr(t.size() - n / 2);
}


// ---- a cell's run ----

// The cell's folder: "w", where kxdd runs and finds its files, "w0" that
// folder as it was before the first run, and "m", the test's own files.
struct cell_files {
    std::string root;
    std::string w() const { return root + "/w"; }
    std::string m() const { return root + "/m"; }
    std::string W(const std::string& n) const { return w() + "/" + n; }
    std::string M(const std::string& n) const { return m() + "/" + n; }
};

// How the output is read back.
enum class back : uint8_t { none, file, stream, kxz, vmdk, cache };

struct made_in {
    std::string ref;          // the bytes a reader of the input gets
    std::vector<std::string> ops;
    std::string redirect;     // of standard input
    bool pipe = false;        // the test writes standard input (shown as "cat in |")
    std::string fifo;         // a FIFO the test writes
    std::string feed;         // what the test writes into the pipe or the FIFO
    std::string data_file;    // the file whose reads give the input's bytes: faults and stalls land there
    int64_t data_at = 0;      // where the input's byte 0 lies in it (its bytes as they are), or -1
    uint64_t data_from = 0, data_to = 0;  // the input's bytes that lie there, as they are
    std::string own;          // the input's own file
    std::string lsan;         // a leak suppression for a library the input is read through
};

struct made_out {
    std::vector<std::string> ops;
    std::string redirect;     // of standard output (or input, for of=/dev/stdin)
    bool pipe = false;        // the test reads standard output (shown as "| cat > out")
    std::string fifo;         // a FIFO the test reads
    std::string file;         // the file that holds the output: the image, the cache file
    back how = back::none;
    std::string before;       // the output's bytes before the run, read back
    std::vector<std::string> may;  // the names a run that writes the output may change
    std::string base, cache;  // of a cache device
};

struct run_opts {
    bool resume = false;
    bool no_count = false;        // without the plan's count (an earlier run's own count instead)
    int64_t count = -1;           // that count
    std::optional<fi_options> fi;  // faults or a stall
    bool stall = false;           // SIGINT once the stall's mark has a byte
    const std::string* feed = nullptr;  // what a stream input gets (else made_in.feed)
    bool hold = false;            // a stream input stays open: SIGINT once it is all taken
    bool noerror = false;         // conv=noerror: the first read error ends the run
    bool retry_soon = false;      // retry_delay_seconds=1: a failed read is tried again within a second
    std::string label;
};

enum class verdict : uint8_t { passed, failed, skipped };

struct cell_result {
    verdict v = verdict::passed;
    std::string text;  // the report of a failure, or why it was skipped
};

struct landing;

class cell_run {
public:
    cell_run(const plan& p, const expectation& x, std::string root) : p_(p), x_(x), f_{std::move(root)} {}
    cell_result run();

private:
    // Set-up.
    bool make_input();
    bool make_image(in_k kind, const std::string& name, std::string& ref, std::string& file);
    bool make_output();
    bool tool(const std::vector<std::string>& argv, const std::string& what);
    bool kxdd_tool(const std::vector<std::string>& args, const std::string& what);
    // Runs.
    std::vector<std::string> operands(const run_opts& o) const;
    run_result kxdd(const run_opts& o);
    std::optional<std::string> view(const run_result& r, const std::string& label);
    // Models.
    bool dd_copy(const std::string& ref, const std::string& prior, bool prior_exists, std::string& out,
                 std::vector<std::string>* records = nullptr, long long* bytes = nullptr);
    int copy_status(uint64_t size) const;
    std::string range_of(const std::string& ref) const;
    // The modes and events.
    void run_copy();
    void run_resume_mode();
    void run_reader();  // hash, byte count
    void run_compare();
    void run_sync_or_wipe();
    // A byte of the input's read range, drawn from the plan (its offset in
    // the input to *at), where it lies in the input's files.
    landing random_landing(uint64_t* at = nullptr) const;
    // The run stalls at that byte (faultinject) and is sent SIGINT there.
    void stall_at_random_byte(run_opts& o) const;
    void run_refused();
    // Checks.
    void check_refused(const run_result& r, const world_state& before, const std::string& label);
    void check_world(const world_state& before, const std::vector<std::string>& may, const std::string& label);
    bool check_ended(const run_result& r, const std::string& label);
    void check_partial(const std::string& got, const std::string& old, bool keeps, const std::string& label);
    void check_either_byte(const std::string& got, const std::string& a, const std::string& b, const std::string& label);
    void resume_after(const std::string& label);
    struct fault_plan;
    fault_plan plan_fault(bool copy);
    bool fault_met(const run_result& r, const fault_plan& fp) const;
    void problem(const std::string& text) { problems_.push_back(text); }
    world_state world() const;
    void note_run(const run_result& r, const std::string& label);

    const plan& p_;
    const expectation& x_;
    cell_files f_;
    made_in in_;
    made_out out_;
    std::string data_;        // the raw disk the input is made of
    std::string expected_;    // the output's view after a complete run
    int status_ = 0;          // the exit status of a complete run
    std::vector<std::string> dd_records_;
    long long dd_bytes_ = -1;
    std::vector<uint64_t> bad_;  // unreadable sectors of the input, by number (bytes as they are)
    uint64_t fault_at_ = 0;      // where the fault lies in the data file
    std::string skip_reason_;
    std::vector<std::string> problems_, commands_, excerpts_;
    int runs_ = 0;
};

std::string words(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& w : v) s += (s.empty() ? "" : " ") + sh_quoted(w);
    return s;
}

bool cell_run::tool(const std::vector<std::string>& argv, const std::string& what) {
    std::vector<std::string> a{"sh", "-c", "cd \"$0\" && exec \"$@\"", f_.w()};
    a.insert(a.end(), argv.begin(), argv.end());
    proc_result r = run_proc(a);
    if (r.status == 0) return true;
    problem("[set-up] " + what + " failed (exit " + std::to_string(r.status) + "): " + words(argv) + "\n" +
            excerpt(r.out + r.err, 600));
    return false;
}

bool cell_run::kxdd_tool(const std::vector<std::string>& args, const std::string& what) {
    std::vector<std::string> a{"env", "KX_ENV_CONF_DIR=" + f_.m(), kxdd_bin()};
    a.insert(a.end(), args.begin(), args.end());
    return tool(a, what);
}

// An image of the raw disk in m/raw, named name in the world: the image's
// own file (the one to fault) and the bytes its kind's reader gives.
bool cell_run::make_image(in_k kind, const std::string& name, std::string& ref, std::string& file) {
    const std::string raw = f_.M("raw"), back_file = f_.M("ref");
    file = name;
    auto qemu = [&](const std::string& fmt, std::vector<std::string> opts) {
        std::vector<std::string> a{"qemu-img", "convert", "-q", "-f", "raw", "-O", fmt};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back(raw);
        a.push_back(name);
        if (!tool(a, "qemu-img")) return false;
        if (!tool({"qemu-img", "convert", "-q", "-f", fmt, "-O", "raw", name, back_file}, "qemu-img reading back"))
            return false;
        ref = read_file(back_file);
        return true;
    };
    switch (kind) {
    case in_k::kxz:
        ref = data_;
        return kxdd_tool({"if=" + raw, "of=" + name, "bs=" + std::to_string(p_.image_block)}, "kxdd writing .kxz");
    case in_k::vmdk_kxdd:
        if (!kxdd_tool({"if=" + raw, "of=" + name, "bs=64K"}, "kxdd writing .vmdk")) return false;
        if (!tool({"qemu-img", "convert", "-q", "-f", "vmdk", "-O", "raw", name, back_file}, "qemu-img reading back"))
            return false;
        ref = read_file(back_file);
        return true;
    case in_k::vmdk_qemu: return qemu("vmdk", {});
    case in_k::vmdk_flat:
        if (!qemu("vmdk", {"-o", "subformat=monolithicFlat"})) return false;
        file = name.substr(0, name.size() - 5) + "-flat.vmdk";
        return true;
    case in_k::vdi: return qemu("vdi", {});
    case in_k::vhd_fixed: return qemu("vpc", {"-o", "subformat=fixed,force_size=on"});
    case in_k::vhd_dynamic: return qemu("vpc", {"-o", "force_size=on"});
    case in_k::vhdx: return qemu("vhdx", {});
    case in_k::qcow2: return qemu("qcow2", {});
    case in_k::ewf: {
        const std::string stem = name.substr(0, name.size() - 4);
        if (!tool({"ewfacquire", "-q", "-u", "-t", f_.W(stem), "-f", "encase6", "-c", "none", raw}, "ewfacquire"))
            return false;
        if (!tool({"ewfexport", "-q", "-u", "-t", back_file, "-f", "raw", f_.W(name)}, "ewfexport")) return false;
        ref = read_file(back_file + ".raw");
        // The library leaves the chunk of a failed read allocated at its close.
        write_file(f_.M("lsan.supp"), "leak:libewf.so\n");
        in_.lsan = f_.M("lsan.supp");
        return true;
    }
    case in_k::split: {
        const std::string stem = name.substr(0, name.size() - 4);
        size_t k = 1;
        for (uint64_t at = 0; at < data_.size() || k == 1; at += p_.segment, ++k) {
            char num[8];
            std::snprintf(num, sizeof num, ".%03zu", k);
            write_file(f_.W(stem + num), data_.substr(at, p_.segment));
            if (at + p_.segment >= data_.size()) break;
        }
        ref = data_;
        return true;
    }
    case in_k::aff4: {
        std::string writer_dir = KXDD_AFF4_WRITER;
        writer_dir = writer_dir.substr(0, writer_dir.rfind('/'));
        const std::string code =
            "import sys; sys.path.insert(0, sys.argv[1]); import make_aff4 as m\n"
            "data = open(sys.argv[2], 'rb').read()\n"
            "s = m.Stream('sweep/stream', data, 'snappy', 4096, 16)\n"
            "a = m.Map('sweep/map', len(data), [(0, len(data), 0, s.uri)] if data else [], gap=m.ZERO)\n"
            "open(sys.argv[3], 'wb').write(m.Image('sweep', [s], a).container())\n";
        ref = data_;
        return tool({"/usr/bin/python3", "-c", code, writer_dir, raw, name}, "the AFF4 writer");
    }
    default: return false;
    }
}

bool cell_run::make_input() {
    const in_k k = p_.id.in;
    const input_row& row = row_of(k);
    draw d{p_.seed ^ 0x5bd1e995ULL ^ cell_seed(p_.seed, p_.id)};
    data_ = d.bytes(p_.in_size);
    write_file(f_.M("raw"), data_);
    in_.ref = data_;
    in_.data_from = 0;
    in_.data_to = data_.size();
    switch (k) {
    case in_k::none: in_.data_file.clear(); return true;
    case in_k::closed:
        in_.redirect = "<&-";
        in_.data_file.clear();
        in_.ref.clear();
        return true;
    case in_k::file:
    case in_k::stdin_file:
    case in_k::dev_stdin:
        write_file(f_.W("in"), data_);
        in_.own = in_.data_file = "in";
        if (k == in_k::file) in_.ops = {"if=in"};
        if (k == in_k::dev_stdin) in_.ops = {"if=/dev/stdin"};
        if (k != in_k::file) in_.redirect = "<in";
        return true;
    case in_k::pipe:
        write_file(f_.W("in"), data_);
        in_.pipe = true;
        in_.feed = data_;
        in_.data_file.clear();
        return true;
    case in_k::fifo:
        write_file(f_.W("in"), data_);
        if (mkfifo(f_.W("fifo").c_str(), 0600) != 0) return false;
        in_.fifo = in_.data_file = "fifo";
        in_.ops = {"if=fifo"};
        in_.feed = data_;
        return true;
    case in_k::fifo_image: {
        const fifo_image_kind& fk = k_fifo_images[p_.fifo_kind];
        std::string file;
        if (!make_image(fk.as, "src" + std::string(fk.ext), in_.ref, file)) return false;
        const std::string name = "f" + std::string(fk.ext);
        // A split set on a FIFO: its one segment.
        in_.feed = fk.as == in_k::split ? data_ : read_file(f_.W("src" + std::string(fk.ext)));
        if (mkfifo(f_.W(name).c_str(), 0600) != 0) return false;
        in_.fifo = name;
        in_.ops = {"if=" + name};
        in_.data_file.clear();
        return true;
    }
    case in_k::cache:
    case in_k::cache_kxi: {
        write_file(f_.W("base"), data_);
        fs::create_directories(f_.W("cache"));
        // A patch in the first cache block, written through the cache.
        const std::string patch = d.bytes(4096 * d.in(1, 4));
        write_file(f_.M("patch"), patch);
        const uint64_t at = d.in(0, (k_cache_block - patch.size()) / 4096);
        if (!kxdd_tool({"if=" + f_.M("patch"), "of=base?wcache=" + f_.W("cache/c.cache"), "bs=4096",
                        "seek=" + std::to_string(at), "conv=notrunc"},
                       "kxdd writing through the cache"))
            return false;
        in_.ref.replace(at * 4096, patch.size(), patch);
        if (k == in_k::cache) in_.ops = {"if=base?wcache=" + f_.W("cache/c.cache")};
        else in_.ops = {"if=cache/c.kxi"};
        if (k == in_k::cache_kxi && !exists(f_.W("cache/c.kxi"))) {
            problem("[set-up] writing through the cache made no project cache/c.kxi");
            return false;
        }
        // The base's bytes past the first cache block are read from it.
        in_.data_file = "base";
        in_.data_from = k_cache_block;
        return true;
    }
    default: {
        static const std::map<in_k, std::string> k_names = {
            {in_k::kxz, "in.kxz"}, {in_k::vmdk_kxdd, "in.vmdk"}, {in_k::vmdk_qemu, "in.vmdk"},
            {in_k::vmdk_flat, "in.vmdk"}, {in_k::vdi, "in.vdi"}, {in_k::vhd_fixed, "in.vhd"},
            {in_k::vhd_dynamic, "in.vhd"}, {in_k::vhdx, "in.vhdx"}, {in_k::qcow2, "in.qcow2"},
            {in_k::ewf, "in.E01"}, {in_k::split, "in.001"}, {in_k::aff4, "in.aff4"}};
        const std::string name = k_names.at(k);
        std::string file;
        if (!make_image(k, name, in_.ref, file)) return false;
        in_.ops = {"if=" + name};
        in_.own = name;
        in_.data_file = file;
        in_.data_at = -1;
        if (k == in_k::split) in_.data_at = 0;
        (void)row;
        return true;
    }
    }
}

// The output as it stands before the run: its bytes come from the mode's
// model (the caller sets before and then calls this), the names and the
// redirections from its kind.
bool cell_run::make_output() {
    const out_k k = p_.id.out;
    const unsigned of = row_of(k).flags;
    out_.how = back::file;
    out_.file = "out";
    out_.may = {"out"};
    auto put = [&](const std::string& name) {
        write_file(f_.W(name), out_.before);
        return true;
    };
    switch (k) {
    case out_k::none: out_.how = back::none; out_.may.clear(); return true;
    case out_k::new_file: out_.ops = {"of=out"}; return true;
    case out_k::old_file: out_.ops = {"of=out"}; return put("out");
    case out_k::stdout_trunc: out_.redirect = ">out"; return put("out");
    case out_k::dev_stdout: out_.ops = {"of=/dev/stdout"}; out_.redirect = ">out"; return put("out");
    case out_k::stdout_rw: out_.redirect = "1<>out"; return put("out");
    case out_k::append: out_.redirect = ">>out"; return put("out");
    case out_k::pipe: out_.pipe = true; out_.how = back::stream; out_.may.clear(); return true;
    case out_k::fifo:
        if (mkfifo(f_.W("ofifo").c_str(), 0600) != 0) return false;
        out_.fifo = "ofifo";
        out_.ops = {"of=ofifo"};
        out_.how = back::stream;
        out_.may.clear();
        return true;
    case out_k::kxz:
    case out_k::vmdk: {
        const std::string name = k == out_k::kxz ? "o.kxz" : "o.vmdk";
        out_.ops = {"of=" + name};
        out_.file = name;
        out_.how = k == out_k::kxz ? back::kxz : back::vmdk;
        out_.may = {name, name + "_off"};
        return true;
    }
    case out_k::cache: {
        out_.ops = {"of=base2?wcache=" + f_.W("cache2/c2.cache")};
        out_.base = "base2";
        out_.cache = "cache2/c2.cache";
        out_.file = out_.cache;
        out_.how = back::cache;
        out_.may = {"cache2/"};
        fs::create_directories(f_.W("cache2"));
        return true;
    }
    case out_k::self_link:
        fs::create_symlink(in_.own, f_.W("link"));
        out_.ops = {"of=link"};
        out_.file = in_.own;
        out_.may = {in_.own};
        return true;
    case out_k::self_dot:
        out_.ops = {"of=./" + in_.own};
        out_.file = in_.own;
        out_.may = {in_.own};
        return true;
    case out_k::self_segment:
        out_.ops = {"of=in.002"};
        out_.file = "in.002";
        out_.may.clear();
        return true;
    case out_k::self_extent:
        out_.ops = {"of=in-flat.vmdk"};
        out_.file = "in-flat.vmdk";
        out_.may.clear();
        return true;
    case out_k::self_side:
        out_.ops = {"of=in.kxz_off"};
        out_.file = "in.kxz_off";
        out_.may = {"in.kxz_off"};
        return true;
    case out_k::self_base:
        out_.ops = {"of=base"};
        out_.file = "base";
        out_.may.clear();
        return true;
    case out_k::self_cache:
        out_.ops = {"of=cache/c.cache"};
        out_.file = "cache/c.cache";
        out_.may.clear();
        return true;
    case out_k::dev_stdin: out_.ops = {"of=/dev/stdin"}; out_.redirect = "<out"; return put("out");
    }
    (void)of;
    return false;
}

// ---- models ----

// GNU dd's copy of ref with the cell's operands, onto the prior bytes (a
// file that exists, or none), as the output kind writes: appending, on
// standard output, or in place.
bool cell_run::dd_copy(const std::string& ref, const std::string& prior, bool prior_exists, std::string& out,
                       std::vector<std::string>* records, long long* bytes) {
    const unsigned of = row_of(p_.id.out).flags;
    const std::string src = f_.M("dd-in"), dst = f_.M("dd-out");
    std::error_code ec;
    fs::remove(dst, ec);
    if (prior_exists) write_file(dst, prior);
    const bool in_place = p_.id.out == out_k::self_link || p_.id.out == out_k::self_dot;
    if (in_place) write_file(dst, ref);
    else write_file(src, ref);
    std::vector<std::string> argv{"dd", "if=" + (in_place ? dst : src)};
    if (p_.split) {
        argv.push_back("ibs=" + std::to_string(p_.ibs));
        argv.push_back("obs=" + std::to_string(p_.obs));
    } else {
        argv.push_back("bs=" + std::to_string(p_.ibs));
    }
    if (p_.count >= 0) argv.push_back("count=" + std::to_string(p_.count));
    if (p_.skip >= 0) argv.push_back("skip=" + std::to_string(p_.skip));
    if (p_.seek >= 0 && !has(of, OF_APPEND)) argv.push_back("seek=" + std::to_string(p_.seek));
    std::string conv;
    if (p_.sync) conv += ",sync";
    if (p_.swab) conv += ",swab";
    if (p_.notrunc) conv += ",notrunc";
    if (!conv.empty()) argv.push_back("conv=" + conv.substr(1));
    // Bounded: a copy in place whose writes overtook its reads would grow
    // for ever.
    const uint64_t room = 8 * k_mib + 4 * std::max(ref.size(), prior.size());
    std::vector<std::string> cmd{"prlimit", "--fsize=" + std::to_string(room)};
    // Standard output is written where it stands, never cut nor made longer.
    if (has(of, OF_STDOUT) && !exists(dst)) write_file(dst, "");
    if (has(of, OF_APPEND)) cmd = {"prlimit", "--fsize=" + std::to_string(room), "sh", "-c", "exec \"$@\" >>\"$0\"", dst};
    else if (has(of, OF_STDOUT))
        cmd = {"prlimit", "--fsize=" + std::to_string(room), "sh", "-c", "exec \"$@\" 1<>\"$0\"", dst};
    else argv.push_back("of=" + dst);
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    proc_result r = run_proc(cmd);
    if (r.status != 0) {
        problem("[model] GNU dd failed: " + words(cmd) + "\n" + excerpt(r.err, 600));
        return false;
    }
    out = read_file(dst);
    if (records) *records = records_lines(r.err);
    if (bytes) *bytes = dd_summary_bytes(r.err);
    return true;
}

// A copy's exit status over an input of size bytes: 1 when the count is not
// reached.
int cell_run::copy_status(uint64_t size) const {
    const uint64_t from = p_.skip_off();
    const uint64_t left = from >= size ? 0 : (size - from + p_.step() - 1) / p_.step();
    return p_.count >= 0 && static_cast<uint64_t>(p_.count) > left ? 1 : 0;
}

// The input's range a mode that counts steps reads.
std::string cell_run::range_of(const std::string& ref) const {
    const uint64_t from = std::min<uint64_t>(p_.skip_off(), ref.size());
    uint64_t len = ref.size() - from;
    if (p_.count >= 0) len = std::min<uint64_t>(len, static_cast<uint64_t>(p_.count) * p_.step());
    return ref.substr(from, len);
}

// The input as the copy reads it: each block that holds an unreadable
// sector filled with zero bytes (with bad_read only the sectors, with the
// fill pattern). Answers the bytes counted as unreadable.
uint64_t seen_input(const plan& p, const std::vector<uint64_t>& bad, std::string& data) {
    const uint64_t from = p.skip_off();
    uint64_t end = data.size();
    if (p.count >= 0) end = std::min<uint64_t>(end, from + static_cast<uint64_t>(p.count) * p.ibs);
    uint64_t unread = 0;
    const bool bad_read = p.id.ev == event_k::bad_read;
    const std::string sector_fill = fill_sector(p.fill);
    for (uint64_t off = from; off < end; off += p.ibs) {
        const uint64_t len = std::min<uint64_t>(p.ibs, end - off);
        for (uint64_t sec : bad) {
            const uint64_t a = std::max(sec * k_sector, off), b = std::min((sec + 1) * k_sector, off + len);
            if (a >= b) continue;
            if (bad_read) {
                data.replace(a, b - a, sector_fill, a - sec * k_sector, b - a);
                unread += b - a;
            } else {
                data.replace(off, len, len, '\0');
                unread += len;
                break;
            }
        }
    }
    return unread;
}

// ---- running kxdd ----

std::vector<std::string> cell_run::operands(const run_opts& o) const {
    const mode_row& m = row_of(p_.id.mode);
    std::vector<std::string> ops = in_.ops;
    ops.insert(ops.end(), out_.ops.begin(), out_.ops.end());
    if (!m.word.empty()) ops.push_back(std::string(m.word));
    if (p_.split) {
        ops.push_back("ibs=" + std::to_string(p_.ibs));
        ops.push_back("obs=" + std::to_string(p_.obs));
    } else {
        ops.push_back("bs=" + std::to_string(p_.ibs));
    }
    if (has(m.flags, M_STEPS)) ops.push_back("bs_count=" + std::to_string(p_.steps));
    if (o.no_count) {
        if (o.count >= 0) ops.push_back("count=" + std::to_string(o.count));
    } else if (p_.count >= 0) {
        ops.push_back("count=" + std::to_string(p_.count));
    }
    if (p_.skip >= 0) ops.push_back("skip=" + std::to_string(p_.skip));
    if (p_.seek >= 0) ops.push_back("seek=" + std::to_string(p_.seek));
    std::string conv;
    if (p_.sync) conv += ",sync";
    if (p_.swab) conv += ",swab";
    if (p_.notrunc) conv += ",notrunc";
    if (p_.id.ev == event_k::bad_read) conv += ",bad_read";
    if (o.resume) conv += ",resume";
    if (o.noerror) conv += ",noerror";
    if (!conv.empty()) ops.push_back("conv=" + conv.substr(1));
    if (p_.id.ev == event_k::bad_read && !p_.fill.empty()) ops.push_back("bad_fill_str=" + p_.fill);
    if (o.retry_soon) ops.push_back("retry_delay_seconds=1");
    if (p_.id.ev == event_k::refused) {
        const std::string_view r = k_refusals[p_.refusal].ops;
        size_t at = 0;
        while (at < r.size()) {
            size_t end = r.find(' ', at);
            if (end == std::string_view::npos) end = r.size();
            ops.emplace_back(r.substr(at, end - at));
            at = end + 1;
        }
    }
    return ops;
}

run_result cell_run::kxdd(const run_opts& o) {
    ++runs_;
    std::string vars = " KX_ENV_CONF_DIR=" + sh_quoted(f_.m());
    if (!in_.lsan.empty()) vars += " LSAN_OPTIONS=" + sh_quoted("suppressions=" + in_.lsan + ":print_suppressions=0");
    if (o.fi) {
        for (const std::string& e : fi_env(*o.fi)) {
            size_t eq = e.find('=');
            vars += " " + e.substr(0, eq) + "=" + sh_quoted(e.substr(eq + 1));
        }
    }
    // A run that writes on and on fails at a size limit rather than filling
    // the disk.
    const uint64_t room = 8 * k_mib + 4 * std::max({data_.size(), expected_.size(), out_.before.size()});
    std::string cmd = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(room) + " env" + vars + " " +
                      sh_quoted(kxdd_bin());
    for (const std::string& a : operands(o)) cmd += " " + sh_quoted(a);
    if (!in_.redirect.empty()) cmd += " " + in_.redirect;
    if (!out_.redirect.empty()) cmd += " " + out_.redirect;
    const std::string script = "cd " + sh_quoted(f_.w()) + " && exec sh -c " + sh_quoted(cmd);
    const std::string* feed = o.feed ? o.feed : &in_.feed;
    std::string shown = "(" + o.label + ") ";
    if (runs_ == 1) shown += "cd " + sh_quoted(f_.root) + " && rm -rf w && cp -a w0 w && ";
    shown += "cd " + sh_quoted(f_.w()) + " && ";
    if (in_.pipe) shown += std::string(o.hold ? "(head -c " + std::to_string(feed->size()) + " in; sleep 1000)" : "cat in") + " | ";
    if (!in_.fifo.empty())
        shown += (o.hold ? "(head -c " + std::to_string(feed->size()) + " " + (in_.fifo == "fifo" ? "in" : "../m/feed") +
                               "; sleep 1000)"
                         : std::string("cat ") + (in_.fifo == "fifo" ? "in" : "../m/feed")) +
                 " > " + in_.fifo + " & ";
    if (!out_.fifo.empty()) shown += "cat " + out_.fifo + " > out & ";
    shown += "sh -c " + sh_quoted(cmd) + (out_.pipe ? " | cat > out" : "");
    if (o.stall) shown += "    # SIGINT once ../m/mark exists";
    if (o.hold) shown += "    # SIGINT once every byte fed is taken";
    commands_.push_back(shown);
    if (!in_.fifo.empty() && in_.fifo != "fifo") write_file(f_.M("feed"), *feed);

    const std::string mark = f_.M("mark");
    std::function<bool()> when;
    if (o.stall) when = [mark] { return file_size(mark) > 0; };
    script_io io;
    if (in_.pipe || !in_.fifo.empty()) io.feed = feed;
    if (!in_.fifo.empty()) io.in_fifo = f_.W(in_.fifo);
    io.hold = o.hold;
    io.out_pipe = out_.pipe;
    if (!out_.fifo.empty()) io.out_fifo = f_.W(out_.fifo);
    run_result r = run_script(script, io, when, k_run_limit_ms);
    note_run(r, o.label);
    return r;
}

void cell_run::note_run(const run_result& r, const std::string& label) {
    excerpts_.push_back("(" + label + ") exit " + std::to_string(r.status) + (r.timed_out ? " (killed)" : "") +
                        (r.interrupted ? ", SIGINT sent" : "") + ":\n" + excerpt(r.err));
}

// The output's bytes as its kind's reader gives them; none when the image
// does not read back.
std::optional<std::string> cell_run::view(const run_result& r, const std::string& label) {
    const std::string back_file = f_.M("back");
    std::error_code ec;
    fs::remove(back_file, ec);
    switch (out_.how) {
    case back::none: return std::string();
    case back::file: return exists(f_.W(out_.file)) ? read_file(f_.W(out_.file)) : std::string();
    case back::stream: return r.out;
    case back::kxz:
    case back::cache: {
        const std::string name = out_.how == back::kxz ? out_.file : out_.base + "?wcache=" + f_.W(out_.cache);
        proc_result b = run_proc({"env", "KX_ENV_CONF_DIR=" + f_.m(), kxdd_bin(), "if=" + f_.W(name), "of=" + back_file,
                                  "bs=64K"});
        if (b.status != 0) {
            problem("[" + label + "] the output does not read back (exit " + std::to_string(b.status) + "):\n" +
                    excerpt(b.err, 600));
            return std::nullopt;
        }
        return read_file(back_file);
    }
    case back::vmdk: {
        // An image a count left unfinished, as the run said: no reader
        // opens it (the complete copy checks that the word is said).
        if (p_.count >= 0 && contains(r.err, "is left unfinished: it holds ")) return std::nullopt;
        proc_result b = run_proc({"qemu-img", "convert", "-q", "-f", "vmdk", "-O", "raw", f_.W(out_.file), back_file});
        if (b.status != 0) {
            problem("[" + label + "] qemu-img does not read the output back:\n" + excerpt(b.err, 600));
            return std::nullopt;
        }
        return read_file(back_file);
    }
    }
    return std::nullopt;
}

// ---- checks ----

// The world as the next run finds it: ">out" is emptied by the shell first.
world_state cell_run::world() const {
    world_state w = snapshot(f_.w());
    if (has(row_of(p_.id.out).flags, OF_TRUNC) && w.count("out")) w["out"].bytes.clear();
    return w;
}

bool cell_run::check_ended(const run_result& r, const std::string& label) {
    if (!r.timed_out) return true;
    problem("[" + label + "] still running after " + std::to_string(k_run_limit_ms / 1000) + " s: killed");
    return false;
}

void cell_run::check_world(const world_state& before, const std::vector<std::string>& may, const std::string& label) {
    for (const std::string& n : changed(before, snapshot(f_.w()), may))
        problem("[" + label + "] a file the run does not write changed: " + n);
}

// A refusal: one of the statuses README gives, its text, and the world as
// it was.
void cell_run::check_refused(const run_result& r, const world_state& before, const std::string& label) {
    if (!check_ended(r, label)) return;
    const std::vector<int>& ok = x_.refuse;
    if (std::find(ok.begin(), ok.end(), r.status) == ok.end()) {
        std::string want;
        for (int s : ok) want += (want.empty() ? "" : " or ") + std::to_string(s);
        problem("[" + label + "] exit " + std::to_string(r.status) + " where README gives a refusal with " + want);
    }
    if (!x_.says.empty() && !contains(clean_err(r.err), x_.says))
        problem("[" + label + "] the refusal does not say \"" + x_.says + "\"");
    if (!r.out.empty()) problem("[" + label + "] the refused run wrote " + std::to_string(r.out.size()) + " bytes to its stream");
    check_world(before, {}, label);
}

// A run that failed or was stopped left its output no further than it got:
// the complete result up to a point, then what the output held (old; keeps:
// the run does not cut it, else only what lies before the seek offset).
void cell_run::check_partial(const std::string& got, const std::string& old, bool keeps, const std::string& label) {
    std::string kept = old;
    if (!keeps) {
        kept.resize(std::min<size_t>(kept.size(), p_.seek_off()));
        if (p_.seek_off() > kept.size()) kept.resize(p_.seek_off(), '\0');
    }
    size_t w = 0;
    while (w < got.size() && w < expected_.size() && got[w] == expected_[w]) ++w;
    const bool prefix = w == got.size();
    const bool over_kept = got.size() == kept.size() && got.compare(w, std::string::npos, kept, w) == 0;
    // Stopped before the output was opened: untouched.
    if (got == old) return;
    if (got.size() > std::max(expected_.size(), kept.size()))
        problem("[" + label + "] the output grew past the complete result: " + difference(got, expected_));
    else if (!prefix && !over_kept && got != old)
        problem("[" + label + "] the output is neither the complete result up to a point nor the old bytes after it: " +
                difference(got, expected_));
}

// Each byte of got is that of a or that of b, and its length one of theirs
// or between.
void cell_run::check_either_byte(const std::string& got, const std::string& a, const std::string& b,
                                 const std::string& label) {
    if (got.size() > std::max(a.size(), b.size()) || got.size() < std::min(a.size(), b.size())) {
        problem("[" + label + "] the output's length " + std::to_string(got.size()) + " is neither " +
                std::to_string(a.size()) + " nor " + std::to_string(b.size()) + " nor between");
        return;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Past the old end, a byte not written yet reads as zero.
        const bool is_a = i < a.size() ? got[i] == a[i] : got[i] == '\0';
        const bool is_b = i < b.size() && got[i] == b[i];
        if (!is_a && !is_b) {
            problem("[" + label + "] the output's byte " + std::to_string(i) + " is neither the old one nor the new one");
            return;
        }
    }
}


// ---- the modes ----

// Bytes of the cell's own, drawn apart from its operands.
std::string cell_bytes(const plan& p, uint64_t salt, size_t n) {
    draw d{cell_seed(p.seed, p.id) ^ (salt * 0x94d049bb133111ebULL)};
    return d.bytes(n);
}

// The first line "NAME: hex" of standard error.
std::string printed(const std::string& err, const std::string& name) {
    const std::string text = "\n" + clean_err(err), key = "\n" + name + ": ";
    size_t at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The byte-count table printed, by value; empty when there is none.
std::vector<long long> printed_counts(const std::string& err) {
    static const std::regex re(R"(^([0-9A-F]{2})\t(\d+)\t[^\t]*\t(\d+)\t)");
    std::vector<long long> counts(256, -1);
    bool any = false;
    for (const std::string& line : err_lines(err)) {
        std::smatch m;
        if (!std::regex_search(line, m, re)) continue;
        const int v = std::stoi(m[2]);
        if (v >= 0 && v < 256) counts[static_cast<size_t>(v)] = std::stoll(m[3]);
        any = true;
    }
    if (!any) counts.clear();
    return counts;
}

std::string tool_digest(const std::string& prog, const std::string& path) {
    proc_result r = run_proc({prog, path});
    return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : "(" + prog + " failed)";
}

// The cell's world before its first run is kept beside it, for its replay.
bool save_world(const cell_files& f) {
    proc_result r = run_proc({"cp", "-a", f.w(), f.root + "/w0"});
    return r.status == 0;
}

// Where a fault or a stall lands: the data file and the offset in it of the
// input's byte at (or of a byte near it, found by its bytes, for an image
// that stores them as they are), and whether that is known.
struct landing {
    std::string file;
    uint64_t offset = 0;
    bool exact = false;
};

landing land(const plan& p, const made_in& in, const std::string& data, uint64_t at, const cell_files& f) {
    landing l;
    l.file = in.data_file;
    if (p.id.in == in_k::split) {
        const uint64_t seg = at / p.segment;
        char num[8];
        std::snprintf(num, sizeof num, ".%03llu", static_cast<unsigned long long>(seg + 1));
        l.file = std::string("in") + num;
        l.offset = at - seg * p.segment;
        l.exact = true;
        return l;
    }
    if (in.data_at >= 0) {
        l.offset = at + static_cast<uint64_t>(in.data_at);
        l.exact = true;
        return l;
    }
    // An image: its bytes looked for in its file.
    const std::string file = read_file(f.W(l.file));
    const size_t probe = std::min<size_t>(64, data.size() - std::min<size_t>(at, data.size()));
    size_t found = probe >= 16 ? file.find(data.substr(at, probe)) : std::string::npos;
    draw d{p.pick2};
    l.offset = found != std::string::npos ? found : (file.empty() ? 0 : d.in(0, file.size() - 1));
    return l;
}

// The input's bytes a copy or a mode reads: [from, to).
std::pair<uint64_t, uint64_t> read_range(const plan& p, uint64_t size) {
    const uint64_t from = std::min<uint64_t>(p.skip_off(), size);
    uint64_t to = size;
    if (p.count >= 0) to = std::min<uint64_t>(to, from + static_cast<uint64_t>(p.count) * p.step());
    return {from, to};
}

cell_result cell_run::run() {
    cell_result res;
    const input_row& ir = row_of(p_.id.in);
    const output_row& orow = row_of(p_.id.out);
    for (std::string_view t : {ir.tools, orow.tools}) {
        if (!tool_there(t)) {
            res.v = verdict::skipped;
            res.text = std::string(t) + " is missing";
            return res;
        }
    }
    if (p_.id.in == in_k::aff4) {
        static const bool aff4_writer = run_proc({"/usr/bin/python3", "-c", "import snappy, lz4.block"}).status == 0;
        if (!aff4_writer) {
            res.v = verdict::skipped;
            res.text = "the AFF4 writer needs python3-snappy and python3-lz4";
            return res;
        }
    }
    fs::create_directories(f_.w());
    fs::create_directories(f_.m());
    write_file(f_.M("kx_client.ini"), "[conf]\ncache_dir=" + f_.W("cachedir") + "\n");
    if (make_input()) {
        if (x_.what == outcome::refused && p_.id.mode != mode_k::resume) run_refused();
        else {
            switch (p_.id.mode) {
            case mode_k::copy: run_copy(); break;
            case mode_k::resume: run_resume_mode(); break;
            case mode_k::hash:
            case mode_k::bcount: run_reader(); break;
            case mode_k::compare: run_compare(); break;
            case mode_k::sync:
            case mode_k::wipe: run_sync_or_wipe(); break;
            }
        }
    } else if (problems_.empty()) {
        problem("[set-up] the input could not be made");
    }
    if (problems_.empty()) return res;
    res.v = verdict::failed;
    std::string& s = res.text;
    s = "cell " + name_of(p_.id) + " (KXDD_SWEEP_SEED=" + std::to_string(p_.seed) +
        " KXDD_SWEEP_CELL=" + name_of(p_.id) + ")\n";
    s += "  input " + std::string(ir.shows) + ", output " + std::string(orow.shows) + ", " +
         std::string(row_of(p_.id.mode).name) + ", event: " + std::string(row_of(p_.id.ev).shows) + "\n";
    s += "  input " + std::to_string(data_.size()) + " bytes (as read: " + std::to_string(in_.ref.size()) +
         "), complete result " + std::to_string(expected_.size()) + " bytes, exit " + std::to_string(status_) + "\n";
    for (const std::string& pr : problems_) s += "  " + pr + "\n";
    s += "  runs (kept in " + f_.root + "; \"expected\" there holds the complete result):\n";
    for (const std::string& c : commands_) s += "    " + c + "\n";
    s += "  what they printed:\n";
    for (const std::string& e : excerpts_) {
        std::string indented = "    ";
        for (char ch : e) indented += ch == '\n' ? std::string("\n    ") : std::string(1, ch);
        s += indented + "\n";
    }
    write_file(f_.root + "/expected", expected_);
    return res;
}

void cell_run::run_refused() {
    const unsigned of = row_of(p_.id.out).flags;
    if (has(of, OF_OLD) && !has(of, OF_SELF | OF_CACHE)) out_.before = cell_bytes(p_, 1, p_.old_size);
    if (!make_output()) return problem("[set-up] the output could not be made");
    if (has(of, OF_CACHE)) write_file(f_.W(out_.base), cell_bytes(p_, 1, p_.old_size));
    if (!save_world(f_)) return problem("[set-up] the world could not be kept");
    const world_state before = world();
    run_opts o;
    o.resume = p_.id.mode == mode_k::resume;
    o.label = p_.id.ev == event_k::refused ? "refused operand" : "refused";
    run_result r = kxdd(o);
    check_refused(r, before, o.label);
}

// The output the copy writes before the run: the old bytes of a file, a
// cache device's base, nothing. Answers the bytes dd starts from and
// whether they exist.
struct copy_prior {
    std::string bytes;
    bool exists = false;
};

// A read fault of the cell: where it lands and how the run meets it.
struct cell_run::fault_plan {
    fi_options fo;
    bool sectors = false;    // unreadable sectors (bad_ names them), filled
    bool stream = false;     // on a FIFO: the run ends at the failed read
    bool transient = false;  // a library's read fails once or twice, then reads well
    bool noerror = false;    // a library's read keeps failing; the copy has conv=noerror
};

landing cell_run::random_landing(uint64_t* at) const {
    const auto [from, to] = read_range(p_, in_.ref.size());
    const uint64_t lo = std::max<uint64_t>(from, in_.data_from), hi = std::min<uint64_t>(to, in_.data_to);
    const uint64_t byte = lo < hi ? lo + p_.pick % (hi - lo) : p_.pick % std::max<size_t>(in_.ref.size(), 1);
    if (at) *at = byte;
    return land(p_, in_, data_, byte, f_);
}

void cell_run::stall_at_random_byte(run_opts& o) const {
    const landing l = random_landing();
    fi_options fo;
    fo.path = f_.W(l.file);
    fo.ranges = {{l.offset, l.offset + 1}};
    fo.stall_ms = k_stall_ms;
    fo.mark = f_.M("mark");
    o.fi = fo;
    o.stall = true;
}

cell_run::fault_plan cell_run::plan_fault(bool copy) {
    fault_plan fp;
    const unsigned inf = row_of(p_.id.in).flags;
    uint64_t at = 0;
    const landing l = random_landing(&at);
    fp.fo.path = f_.W(l.file);
    fp.fo.err = "EIO";
    fp.fo.fail_mark = f_.M("failed");
    std::error_code ec;
    fs::remove(fp.fo.fail_mark, ec);
    if (has(inf, I_SECTORS)) {
        fp.sectors = true;
        // One to three whole sectors inside the data file; a last sector cut
        // short by the end of the input counts.
        const uint64_t sec = at / k_sector, file_base = at - l.offset, file_end = in_.ref.size();
        for (uint64_t s = sec, n = 1 + p_.pick2 % 3; s < sec + n; ++s) {
            const uint64_t a = s * k_sector, b = a + k_sector;
            if (a < file_base || a < in_.data_from || a >= file_end) continue;
            bad_.push_back(s);
            fp.fo.ranges.push_back({a - file_base, b - file_base});
        }
        // No sector fits: a fault nothing reads.
        if (fp.fo.ranges.empty()) fp.fo.ranges.push_back({uint64_t{1} << 40, (uint64_t{1} << 40) + 1});
        return fp;
    }
    fp.fo.ranges.push_back({l.offset, l.offset + k_sector});
    if (p_.id.in == in_k::fifo) {
        fp.stream = true;
        return fp;
    }
    fp.noerror = copy && p_.id.ev == event_k::read_fault && p_.pick2 % 2;
    fp.transient = !fp.noerror;
    // As a disk fails a read of several sectors: a library reads more than
    // the sector, and a short read would fail it for ever.
    fp.fo.whole = true;
    if (fp.transient) fp.fo.fail_count = static_cast<long>(1 + (p_.pick2 >> 8) % 2);
    return fp;
}

// Whether the run met the fault: an injected failure, or a read of the
// input's that a short read before the fault failed.
bool cell_run::fault_met(const run_result& r, const fault_plan& fp) const {
    if (file_size(fp.fo.fail_mark) > 0) return true;
    const std::string name = in_.ops.empty() ? std::string() : "[" + in_.ops[0].substr(3) + "]";
    for (const std::string& line : err_lines(r.err))
        if (!name.empty() && contains(line, name) && contains(line, "error") && contains(line, "read")) return true;
    return false;
}

void cell_run::run_copy() {
    const out_k ok = p_.id.out;
    const unsigned of = row_of(ok).flags;
    const unsigned inf = row_of(p_.id.in).flags;
    copy_prior prior;
    std::string fresh;
    if (!dd_copy(in_.ref, "", false, fresh)) return;
    if (has(of, OF_OLD) && !has(of, OF_SELF | OF_CACHE)) {
        out_.before = cell_bytes(p_, 1, p_.old_size);
        // The shell empties ">out" before the run.
        prior = {has(of, OF_TRUNC) ? std::string() : out_.before, true};
    }
    if (!make_output()) return problem("[set-up] the output could not be made");
    if (has(of, OF_CACHE)) {
        // The base holds the whole copy; sometimes a block was cached before.
        const std::string base = cell_bytes(p_, 2, std::max<size_t>(p_.old_size, fresh.size()));
        write_file(f_.W(out_.base), base);
        prior = {base, true};
        if (p_.pick2 % 2 && !base.empty()) {
            const std::string patch = cell_bytes(p_, 3, std::min<size_t>(4096, base.size()));
            const uint64_t at = p_.pick2 % (base.size() - patch.size() + 1);
            write_file(f_.M("patch2"), patch);
            if (!kxdd_tool({"if=" + f_.M("patch2"), "of=" + out_.ops[0].substr(3), "bs=1", "seek=" + std::to_string(at),
                            "conv=notrunc"},
                           "kxdd writing through the output's cache"))
                return;
            prior.bytes.replace(at, patch.size(), patch);
        }
        out_.before = prior.bytes;
    }
    if (has(of, OF_SELF) && (ok == out_k::self_link || ok == out_k::self_dot)) {
        prior = {in_.ref, true};
        out_.before = in_.ref;
    }
    if (!dd_copy(in_.ref, prior.bytes, prior.exists, expected_, &dd_records_, &dd_bytes_)) return;
    if (ok == out_k::vmdk) expected_.resize((expected_.size() + k_sector - 1) / k_sector * k_sector, '\0');
    status_ = copy_status(in_.ref.size());
    if (!save_world(f_)) return problem("[set-up] the world could not be kept");
    world_state before = world();

    // A complete run: the exit status, the bytes and the records of GNU dd.
    auto check_done = [&](const run_result& r, const std::string& label, const std::string& want, bool records) {
        if (!check_ended(r, label)) return;
        if (x_.what == outcome::either &&
            std::find(x_.refuse.begin(), x_.refuse.end(), r.status) != x_.refuse.end()) {
            check_refused(r, before, label);
            return;
        }
        if (r.status != status_)
            problem("[" + label + "] exit " + std::to_string(r.status) + " where README gives " + std::to_string(status_) +
                    ":\n" + failure_lines(r.err));
        // A VMDK image whose copy a count ends before the image's end is
        // left unfinished, and the run says so: no reader opens it.
        uint64_t image_len = in_.ref.size() > p_.skip_off() ? in_.ref.size() - p_.skip_off() : 0;
        if (p_.sync && image_len % p_.ibs != 0) image_len += p_.ibs - image_len % p_.ibs;
        const bool short_image =
            p_.id.out == out_k::vmdk && p_.count >= 0 && r.status == 0 && static_cast<uint64_t>(dd_bytes_) < image_len;
        if (short_image != contains(r.err, "is left unfinished: it holds "))
            problem("[" + label + "] " + (short_image ? "no word of" : "a word of") + " an unfinished VMDK image:\n" +
                    failure_lines(r.err));
        if (short_image) {
            check_world(before, out_.may, label);
            return;
        }
        std::optional<std::string> got = view(r, label);
        if (got && *got != want) problem("[" + label + "] other bytes than GNU dd: " + difference(*got, want));
        if (records && !(r.status != 0 && dd_bytes_ == 0 && records_lines(r.err).empty())) {
            if (records_lines(r.err) != dd_records_) {
                std::string w, g;
                for (auto& l : dd_records_) w += l + "; ";
                for (auto& l : records_lines(r.err)) g += l + "; ";
                problem("[" + label + "] records \"" + g + "\" where GNU dd has \"" + w + "\"");
            }
            if (summary_bytes(r.err) != dd_bytes_ && want == expected_)
                problem("[" + label + "] the summary counts " + std::to_string(summary_bytes(r.err)) +
                        " bytes, GNU dd " + std::to_string(dd_bytes_));
        }
        check_world(before, out_.may, label);
    };

    // What a stopped or failed run left: the complete result up to a point.
    const bool keeps = p_.notrunc || (has(of, OF_STDOUT) && !has(of, OF_TRUNC)) || has(of, OF_CACHE);
    auto check_left = [&](const run_result& r, const std::string& label) {
        if (out_.how == back::kxz || out_.how == back::vmdk) return;  // an unfinished image is read by its resume
        std::optional<std::string> got = view(r, label);
        if (!got) return;
        if (out_.how == back::cache) check_either_byte(*got, out_.before, expected_, label);
        else check_partial(*got, has(of, OF_TRUNC) ? std::string() : out_.before, keeps, label);
        check_world(before, out_.may, label);
    };

    switch (p_.id.ev) {
    case event_k::none:
    case event_k::refused: {
        run_opts o;
        o.label = "copy";
        check_done(kxdd(o), "copy", expected_, true);
        return;
    }
    case event_k::read_fault:
    case event_k::bad_read: {
        const fault_plan fp = plan_fault(true);
        run_opts o;
        o.fi = fp.fo;
        o.noerror = fp.noerror;
        o.retry_soon = fp.transient;
        o.label = "read fault";
        run_result r = kxdd(o);
        if (!check_ended(r, "read fault")) return;
        if (!fault_met(r, fp)) {
            check_done(r, "read fault (not met)", expected_, true);
            return;
        }
        // A read at the open that failed: the open fails as a whole.
        if (fp.noerror && r.status == 2) {
            check_world(before, {}, "read fault");
            return;
        }
        if (fp.stream || fp.noerror) {
            // A FIFO cannot be read past a failed read, and conv=noerror ends
            // the run at the first: exit 1, the output as far as it got.
            if (r.status != 1)
                problem("[read fault] exit " + std::to_string(r.status) + " where README gives 1 (" +
                        (fp.stream ? "a pipe cannot move past an unreadable block" : "conv=noerror") + ")");
            check_left(r, "read fault");
            return;
        }
        if (fp.sectors) {
            std::string seen = in_.ref;
            const uint64_t unread = seen_input(p_, bad_, seen);
            std::string want;
            if (!dd_copy(seen, prior.bytes, prior.exists, want)) return;
            if (ok == out_k::vmdk) want.resize((want.size() + k_sector - 1) / k_sector * k_sector, '\0');
            check_done(r, "read fault", want, false);
            const long long said = unread_bytes(r.err);
            if (r.status == status_ && said != static_cast<long long>(unread) && !(said < 0 && unread == 0))
                problem("[read fault] the summary counts " + std::to_string(said) +
                        " bytes that could not be read, not " + std::to_string(unread));
            return;
        }
        // A library's read that failed once or twice: the retry reads it
        // well, or the library's damaged data is filled; never other bytes.
        // An open that failed is refused as a whole.
        if (r.status == 2) {
            check_world(before, {}, "read fault");
            return;
        }
        if (r.status != status_) {
            problem("[read fault] exit " + std::to_string(r.status) + " where README gives " + std::to_string(status_) +
                    " (a read that failed twice at most, retried):\n" + failure_lines(r.err));
            return;
        }
        std::optional<std::string> got = view(r, "read fault");
        if (got) {
            if (got->size() != expected_.size()) problem("[read fault] " + difference(*got, expected_));
            const std::string fill = p_.fill.empty() ? std::string(1, '\0') : p_.fill + std::string(1, '\0');
            for (size_t i = 0; i < std::min(got->size(), expected_.size()); ++i) {
                if ((*got)[i] != expected_[i] && fill.find((*got)[i]) == std::string::npos) {
                    problem("[read fault] exit " + std::to_string(r.status) + " with byte " + std::to_string(i) +
                            " neither the disk's nor a fill's");
                    break;
                }
            }
            if (*got != expected_ && unread_bytes(r.err) <= 0)
                problem("[read fault] filled bytes and no count of the bytes that could not be read");
        }
        check_world(before, out_.may, "read fault");
        return;
    }
    case event_k::stop: {
        run_opts o;
        o.label = "stopped copy";
        std::string prefix;
        std::string partial_want;  // what a stopped stream's output holds: every byte taken
        bool untouched_ok = false;
        if (has(inf, I_STREAM)) {
            const uint64_t x = 1 + p_.pick % std::max<size_t>(in_.feed.size(), 1);
            prefix = in_.feed.substr(0, x);
            o.feed = &prefix;
            o.hold = true;
            long long prefix_bytes = 0;
            if (!dd_copy(prefix, prior.bytes, prior.exists, partial_want, nullptr, &prefix_bytes)) return;
            // A stop before anything taken was to be written may come
            // before the output is opened: the output untouched.
            if (prefix_bytes == 0) untouched_ok = true;
            if (ok == out_k::vmdk) partial_want.resize((partial_want.size() + k_sector - 1) / k_sector * k_sector, '\0');
        } else {
            stall_at_random_byte(o);
        }
        run_result r = kxdd(o);
        if (!check_ended(r, o.label)) return;
        if (!r.interrupted || r.status != 8) {
            if (r.interrupted && r.status != status_)
                problem("[stopped copy] exit " + std::to_string(r.status) + " after SIGINT, where README gives 8");
            else check_done(r, o.label, expected_, true);
            if (!r.interrupted || !problems_.empty()) return;
        } else {
            if (r.stop_ms > k_stop_bound_write_ms)
                problem("[stopped copy] ended " + std::to_string(r.stop_ms) + " ms after SIGINT");
            if (has(inf, I_STREAM) && out_.how != back::kxz && out_.how != back::vmdk) {
                std::optional<std::string> got = view(r, o.label);
                const std::string& was = has(of, OF_TRUNC) ? std::string() : out_.before;
                if (got && *got != partial_want && !(untouched_ok && *got == was))
                    problem("[stopped copy] the stopped copy of a stream lost bytes it took: " +
                            difference(*got, partial_want));
                check_world(before, out_.may, o.label);
            } else {
                check_left(r, o.label);
            }
        }
        if (problems_.empty() && has(of, OF_FILE | OF_IMAGE | OF_CACHE)) resume_after("resume");
        return;
    }
    case event_k::full: {
        const uint64_t from = has(of, OF_APPEND) ? out_.before.size() : p_.seek_off();
        uint64_t w = 0;
        if (has(of, OF_IMAGE | OF_CACHE)) w = p_.pick % (data_.size() + 65536);
        else if (expected_.size() > from) w = from + p_.pick % (expected_.size() - from);
        fi_options fo;
        fo.path = f_.W(out_.file);
        fo.write_err = "ENOSPC";
        fo.write_ranges = {{w, fi_to_end}};
        run_opts o;
        o.fi = fo;
        o.label = "full output";
        run_result r = kxdd(o);
        if (!check_ended(r, o.label)) return;
        if (r.status == status_) {
            // The writes never reached the full part.
            check_done(r, o.label, expected_, true);
            return;
        }
        if (r.status != 1) problem("[full output] exit " + std::to_string(r.status) + " where README gives 1 (a full disk)");
        check_left(r, o.label);
        if (problems_.empty() && has(of, OF_FILE | OF_IMAGE | OF_CACHE)) resume_after("resume");
        return;
    }
    }
}

// The same copy with conv=resume after an earlier run that stopped or
// failed: the complete result, or exit 7 when it was complete already;
// refused where README says a resume cannot go on (a cache device, always).
void cell_run::resume_after(const std::string& label) {
    const unsigned of = row_of(p_.id.out).flags;
    const unsigned inf = row_of(p_.id.in).flags;
    run_result none;
    std::optional<std::string> now = out_.how == back::kxz || out_.how == back::vmdk ? std::optional<std::string>()
                                                                                     : view(none, label + " (before)");
    const world_state before = world();
    std::vector<int> refused;
    // From a stream with conv=sync a resume copies the output's last block
    // again, which an output that goes on only at its end cannot take: an
    // appended one that holds a block refuses (an image's own blocks are
    // not known here: either). One that holds the whole copy or more (from
    // a file or an image, whose size is known) has nothing to copy and
    // nothing to go back to: exit 7.
    if (has(of, OF_APPEND) && now) {
        // An appended output holds this copy from its start (a resume of it
        // has no old bytes in front).
        const uint64_t held = now->size();
        const bool short_of_copy = held < expected_.size();
        if (short_of_copy && ((p_.sync && held % p_.ibs) || (p_.swab && held % 2))) refused = {1};
        if (has(inf, I_STREAM) && p_.sync && held > 0) refused = {1};
    }
    const bool open = (p_.id.out == out_k::vmdk && 65536 % p_.obs != 0) || (p_.id.out == out_k::kxz && p_.sync) ||
                      (has(inf, I_STREAM) && p_.sync && !now);
    run_opts o;
    o.resume = true;
    o.label = label;
    run_result r = kxdd(o);
    if (!check_ended(r, label)) return;
    if (has(of, OF_CACHE)) {
        // A cache device does not tell how far the copy went: refused.
        if (r.status != 1) problem("[" + label + "] exit " + std::to_string(r.status) + " where README refuses the resume with 1");
        if (!contains(clean_err(r.err), "conv=resume cannot go on in it"))
            problem("[" + label + "] the refusal does not say \"conv=resume cannot go on in it\"");
        check_world(before, {}, label);
        return;
    }
    if (x_.what == outcome::either && std::find(x_.refuse.begin(), x_.refuse.end(), r.status) != x_.refuse.end()) {
        check_refused(r, before, label);
        return;
    }
    // The output holds other bytes than the copy's start (a stop that came
    // before the output was opened left an old one as it was). A resume from
    // an input it can read again, onto an output it can read back, finds its
    // last block is not the input's and refuses; elsewhere README says it
    // takes the output's bytes for copied.
    const bool foreign = now && !has(of, OF_TRUNC) && !has(of, OF_IMAGE) &&
                         !(now->size() <= expected_.size() && expected_.compare(0, now->size(), *now) == 0) &&
                         !(now->size() >= expected_.size() && now->compare(0, expected_.size(), expected_) == 0);
    if (foreign) {
        const bool checked = !has(inf, I_STREAM) && !has(of, OF_APPEND);
        if (checked) {
            if (r.status != 1)
                problem("[" + label + "] exit " + std::to_string(r.status) +
                        " where README refuses a resume onto bytes that are not the copy's (1)");
            else if (!contains(clean_err(r.err), "does not hold what this copy writes there"))
                problem("[" + label + "] the refusal does not say \"does not hold what this copy writes there\"");
            check_world(before, {}, label);
        } else if (r.status != status_ && r.status != 7 && r.status != 1) {
            problem("[" + label + "] exit " + std::to_string(r.status) + " onto an output holding other bytes");
        }
        return;
    }
    if (!refused.empty() || (open && r.status == 1)) {
        if (r.status != 1) {
            problem("[" + label + "] exit " + std::to_string(r.status) + " where README refuses the resume with 1");
            std::optional<std::string> got = view(r, label);
            if (got && *got != expected_)
                problem("[" + label + "] and the output it made is not the complete copy: " + difference(*got, expected_));
        }
        check_world(before, {}, label);
        return;
    }
    // The output holds the whole copy already, or more.
    const bool complete = has(of, OF_TRUNC) ? expected_.empty()
                                            : now && now->size() >= expected_.size() &&
                                                  now->compare(0, expected_.size(), expected_) == 0;
    std::optional<std::string> got = view(r, label);
    if (r.status == 7) {
        // An image is read back only now: a stopped run may have written it
        // all.
        if (!complete && now) problem("[" + label + "] exit 7 (nothing to copy) with the copy not complete");
        // The shell empties an output opened with ">out" before the run.
        const std::string held = has(of, OF_TRUNC) ? std::string() : now ? *now : expected_;
        if (got && *got != held) problem("[" + label + "] exit 7 and the output changed: " + difference(*got, held));
        return;
    }
    if (complete && r.status == 0) problem("[" + label + "] exit 0 where README gives 7 (the output holds the whole copy)");
    if (r.status != status_)
        problem("[" + label + "] exit " + std::to_string(r.status) + " where README gives " +
                std::to_string(complete ? 7 : status_) + ":\n" + failure_lines(r.err));
    if (got && *got != expected_) problem("[" + label + "] other bytes than the complete copy: " + difference(*got, expected_));
    check_world(before, out_.may, label);
}

// conv=resume after an earlier run that left part of the copy: the cut of
// a file (as a stop leaves it), or an image an earlier run with a count
// wrote.
void cell_run::run_resume_mode() {
    const unsigned of = row_of(p_.id.out).flags;
    copy_prior prior;
    if (p_.id.out == out_k::old_file) {
        const std::string old = cell_bytes(p_, 1, p_.old_size);
        prior = {old, true};
    }
    if (!dd_copy(in_.ref, prior.bytes, prior.exists, expected_, &dd_records_, &dd_bytes_)) return;
    if (p_.id.out == out_k::vmdk) expected_.resize((expected_.size() + k_sector - 1) / k_sector * k_sector, '\0');
    status_ = copy_status(in_.ref.size());
    const uint64_t from = p_.id.out == out_k::new_file ? 0 : std::min<uint64_t>(p_.seek_off(), expected_.size());
    const uint64_t cut = from + p_.pick % (expected_.size() - from + 1);
    if (has(of, OF_FILE)) out_.before = expected_.substr(0, cut);
    // Sometimes the output holds the whole copy and more: nothing to copy.
    if (has(of, OF_FILE) && p_.pick2 % 10 == 0) out_.before = expected_ + cell_bytes(p_, 7, 1 + p_.pick2 % 999);
    if (has(of, OF_CACHE)) out_.before = cell_bytes(p_, 2, std::max<size_t>(p_.old_size, expected_.size() + 1));
    if (!make_output()) return problem("[set-up] the output could not be made");
    if (has(of, OF_CACHE)) write_file(f_.W(out_.base), out_.before);
    if (!save_world(f_)) return problem("[set-up] the world could not be kept");
    if (x_.what == outcome::refused) {
        const world_state before = world();
        run_opts o;
        o.resume = true;
        o.label = "resume";
        run_result r = kxdd(o);
        check_refused(r, before, "resume");
        return;
    }
    if (has(of, OF_IMAGE)) {
        // An earlier run wrote the first blocks.
        const uint64_t from_in = std::min<uint64_t>(p_.skip_off(), in_.ref.size());
        const uint64_t blocks = (in_.ref.size() - from_in + p_.ibs - 1) / p_.ibs;
        run_opts e;
        e.no_count = true;
        e.count = static_cast<int64_t>(blocks ? p_.pick % blocks : 0);
        e.label = "earlier run, count=" + std::to_string(e.count);
        run_result r = kxdd(e);
        if (!check_ended(r, e.label)) return;
        if (r.status != 0) problem("[" + e.label + "] exit " + std::to_string(r.status) + ":\n" + failure_lines(r.err));
        if (!problems_.empty()) return;
    }
    if (has(of, OF_STREAM)) {
        // A stream holds nothing to go on behind: the whole copy, or a refusal.
        const world_state before = world();
        run_opts o;
        o.resume = true;
        o.label = "resume";
        run_result r = kxdd(o);
        if (!check_ended(r, "resume")) return;
        if (r.status == 1) {
            check_refused(r, before, "resume");
            return;
        }
        // Nothing to copy at all.
        if (r.status == 7 && expected_.empty()) return;
        if (r.status != status_) problem("[resume] exit " + std::to_string(r.status) + " where README gives " + std::to_string(status_));
        if (r.out != expected_) problem("[resume] other bytes than the complete copy: " + difference(r.out, expected_));
        return;
    }
    resume_after("resume");
}

void cell_run::run_reader() {
    const bool hash = p_.id.mode == mode_k::hash;
    const std::string range = range_of(in_.ref);
    write_file(f_.M("range"), range);
    status_ = copy_status(in_.ref.size());
    const std::string md5 = tool_digest("md5sum", f_.M("range")), sha256 = tool_digest("sha256sum", f_.M("range"));
    std::vector<long long> counts(256, 0);
    for (unsigned char ch : range) ++counts[ch];
    if (!make_output()) return problem("[set-up] the output could not be made");
    if (!save_world(f_)) return problem("[set-up] the world could not be kept");
    const world_state before = world();
    const std::string name = hash ? "hash" : "byte count";

    auto check_result = [&](const run_result& r, const std::string& label) {
        if (r.status != status_)
            problem("[" + label + "] exit " + std::to_string(r.status) + " where README gives " + std::to_string(status_) +
                    ":\n" + failure_lines(r.err));
        if (r.status != 0) {
            if (hash && !printed(r.err, "MD5").empty()) problem("[" + label + "] a digest printed by a run that failed");
            return;
        }
        if (hash) {
            if (printed(r.err, "MD5") != md5) problem("[" + label + "] MD5 \"" + printed(r.err, "MD5") + "\", md5sum " + md5);
            if (printed(r.err, "SHA256") != sha256)
                problem("[" + label + "] SHA256 \"" + printed(r.err, "SHA256") + "\", sha256sum " + sha256);
        } else if (printed_counts(r.err) != counts && !(range.empty() && printed_counts(r.err).empty())) {
            problem("[" + label + "] the byte counts printed are not those of the input's range");
        }
    };
    auto accept_refusal = [&](const run_result& r, const std::string& label) {
        if (x_.what != outcome::either || std::find(x_.refuse.begin(), x_.refuse.end(), r.status) == x_.refuse.end())
            return false;
        check_refused(r, before, label);
        return true;
    };

    run_opts o;
    o.label = name;
    if (p_.id.ev == event_k::stop) {
        if (row_of(p_.id.in).flags & I_STREAM) {
            static thread_local std::string prefix;
            prefix = in_.feed.substr(0, 1 + p_.pick % std::max<size_t>(in_.feed.size(), 1));
            o.feed = &prefix;
            o.hold = true;
            run_result r = kxdd(o);
            if (!check_ended(r, name)) return;
            if (r.interrupted && r.status == 8) {
                if (r.stop_ms > k_stop_bound_read_ms) problem("[" + name + "] ended " + std::to_string(r.stop_ms) + " ms after SIGINT");
                if (!printed(r.err, "MD5").empty()) problem("[" + name + "] a stopped run printed a digest");
            } else if (r.interrupted) {
                problem("[" + name + "] exit " + std::to_string(r.status) + " after SIGINT, where README gives 8");
            } else {
                check_result(r, name);
            }
            check_world(before, {}, name);
            return;
        }
        stall_at_random_byte(o);
        run_result r = kxdd(o);
        if (!check_ended(r, name)) return;
        if (r.interrupted) {
            if (r.status != 8) problem("[" + name + "] exit " + std::to_string(r.status) + " after SIGINT, where README gives 8");
            if (r.stop_ms > k_stop_bound_read_ms) problem("[" + name + "] ended " + std::to_string(r.stop_ms) + " ms after SIGINT");
            if (!printed(r.err, "MD5").empty()) problem("[" + name + "] a stopped run printed a digest");
        } else {
            check_result(r, name);
        }
        check_world(before, {}, name);
        return;
    }
    if (p_.id.ev == event_k::read_fault || p_.id.ev == event_k::bad_read) {
        const fault_plan fp = plan_fault(false);
        o.fi = fp.fo;
        o.retry_soon = fp.transient;
        o.label = name + " with a read fault";
        run_result r = kxdd(o);
        if (!check_ended(r, o.label)) return;
        if (!fault_met(r, fp)) {
            check_result(r, o.label);
        } else if (fp.transient && r.status == 0) {
            // Read well on a retry.
            check_result(r, o.label);
        } else if (fp.transient && r.status == 2) {
            // The open failed.
        } else {
            // An unreadable sector in hash or byte-count mode.
            if (r.status != 1) problem("[" + o.label + "] exit " + std::to_string(r.status) + " where README gives 1 (an unreadable sector)");
            if (!printed(r.err, "MD5").empty()) problem("[" + o.label + "] a digest printed over an unreadable sector");
        }
        check_world(before, {}, o.label);
        return;
    }
    run_result r = kxdd(o);
    if (!check_ended(r, name)) return;
    if (accept_refusal(r, name)) return;
    check_result(r, name);
    check_world(before, {}, name);
}


void cell_run::run_compare() {
    const out_k ok = p_.id.out;
    const unsigned of = row_of(ok).flags;
    const std::string a = range_of(in_.ref);
    // The output: bytes in front of the seek offset, then the input's range
    // as it is, with bytes changed, shorter or longer.
    std::string b = a;
    int variant = p_.variant;
    if (a.empty() && (variant == 1 || variant == 2)) variant = 3;
    if (variant == 1) {
        for (uint64_t i = 0, n = 1 + p_.pick2 % 3; i < n; ++i) {
            const size_t at = (p_.pick + i * 7919) % b.size();
            b[at] = static_cast<char>(b[at] ^ 0x5a);
        }
    } else if (variant == 2) {
        b.resize(p_.pick % b.size());
    } else if (variant == 3) {
        b += cell_bytes(p_, 4, 1 + p_.pick2 % 5000);
    }
    std::string obytes = cell_bytes(p_, 5, p_.seek_off()) + b;
    if (p_.count >= 0) obytes += cell_bytes(p_, 6, p_.pick2 % 3000);
    // A VMDK image holds a disk of at least one byte.
    if (ok == out_k::vmdk && obytes.empty()) obytes = cell_bytes(p_, 4, 1 + p_.pick2 % 5000);
    if (ok == out_k::self_link || ok == out_k::self_dot) obytes = in_.ref;
    out_.before = obytes;
    if (!make_output()) return problem("[set-up] the output could not be made");
    if (has(of, OF_SELF) && ok != out_k::self_link && ok != out_k::self_dot)
        out_.before = exists(f_.W(out_.file)) ? read_file(f_.W(out_.file)) : std::string();
    if (has(of, OF_TRUNC)) out_.before.clear();
    if (has(of, OF_IMAGE | OF_CACHE)) {
        write_file(f_.M("o"), obytes);
        if (has(of, OF_CACHE)) {
            // The base differs where the cache holds the output's bytes.
            std::string base = obytes;
            const size_t len = std::min<size_t>(4096, base.size());
            const size_t at = base.empty() ? 0 : p_.pick2 % (base.size() - len + 1);
            for (size_t i = at; i < at + len; ++i) base[i] = static_cast<char>(base[i] ^ 0x33);
            write_file(f_.W(out_.base), base);
            if (len && !kxdd_tool({"if=" + f_.M("o"), "of=" + out_.ops[0].substr(3), "bs=1", "skip=" + std::to_string(at),
                                   "seek=" + std::to_string(at), "count=" + std::to_string(len), "conv=notrunc"},
                                  "kxdd writing through the output's cache"))
                return;
        } else if (!kxdd_tool({"if=" + f_.M("o"), "of=" + out_.file, "bs=64K"}, "kxdd writing the output image")) {
            return;
        }
        if (ok == out_k::vmdk) out_.before.resize((out_.before.size() + k_sector - 1) / k_sector * k_sector, '\0');
    }
    // The output's range: from the seek offset, count steps at most.
    std::string bview;
    {
        const std::string& v = out_.before;
        const uint64_t from = std::min<uint64_t>(p_.seek_off(), v.size());
        uint64_t len = v.size() - from;
        if (p_.count >= 0) len = std::min<uint64_t>(len, static_cast<uint64_t>(p_.count) * p_.step());
        bview = v.substr(from, len);
    }
    status_ = a.size() != bview.size() ? 6 : a != bview ? 5 : 0;
    // The input's own image file named again is read as its kind or as the
    // file's bytes: either verdict.
    int other_status = status_;
    if ((ok == out_k::self_link || ok == out_k::self_dot) && has(row_of(p_.id.in).flags, I_IMAGE)) {
        const std::string file = read_file(f_.W(in_.own));
        const uint64_t from = std::min<uint64_t>(p_.seek_off(), file.size());
        uint64_t len = file.size() - from;
        if (p_.count >= 0) len = std::min<uint64_t>(len, static_cast<uint64_t>(p_.count) * p_.step());
        const std::string fview = file.substr(from, len);
        other_status = a.size() != fview.size() ? 6 : a != fview ? 5 : 0;
    }
    if (!save_world(f_)) return problem("[set-up] the world could not be kept");
    const world_state before = world();

    auto check_verdict = [&](const run_result& r, const std::string& label) {
        if (x_.what == outcome::either &&
            std::find(x_.refuse.begin(), x_.refuse.end(), r.status) != x_.refuse.end()) {
            check_refused(r, before, label);
            return;
        }
        if (r.status != status_ && r.status != other_status)
            problem("[" + label + "] exit " + std::to_string(r.status) + " where the verdict is " + std::to_string(status_) +
                    " (" + std::to_string(a.size()) + " bytes of the input against " + std::to_string(bview.size()) +
                    " of the output):\n" + failure_lines(r.err));
        if (r.status == 0 && !contains(clean_err(r.err), "diff_same=[YES]"))
            problem("[" + label + "] exit 0 without \"diff_same=[YES]\"");
        check_world(before, {}, label);
    };

    run_opts o;
    o.label = "compare";
    switch (p_.id.ev) {
    case event_k::stop: {
        stall_at_random_byte(o);
        o.label = "stopped compare";
        run_result r = kxdd(o);
        if (!check_ended(r, o.label)) return;
        if (!r.interrupted) return check_verdict(r, o.label);
        if (r.status != 8) problem("[" + o.label + "] exit " + std::to_string(r.status) + " after SIGINT, where README gives 8");
        if (r.stop_ms > k_stop_bound_read_ms) problem("[" + o.label + "] ended " + std::to_string(r.stop_ms) + " ms after SIGINT");
        if (contains(clean_err(r.err), "diff_same=[YES]")) problem("[" + o.label + "] a stopped compare called the two the same");
        check_world(before, {}, o.label);
        return;
    }
    case event_k::read_fault:
    case event_k::bad_read: {
        const fault_plan fp = plan_fault(false);
        o.fi = fp.fo;
        o.retry_soon = fp.transient;
        o.label = "compare with a read fault";
        run_result r = kxdd(o);
        if (!check_ended(r, o.label)) return;
        if (!fault_met(r, fp) || (fp.transient && r.status == status_)) return check_verdict(r, o.label);
        if (fp.transient && r.status == 2) return check_world(before, {}, o.label);
        // What could not be read is never called the same.
        if (r.status == 0 || contains(clean_err(r.err), "diff_same=[YES]"))
            problem("[" + o.label + "] bytes that could not be read called the same (exit " + std::to_string(r.status) + ")");
        if (r.status != 1 && r.status != 5 && r.status != 6)
            problem("[" + o.label + "] exit " + std::to_string(r.status) + " where README gives 1, 5 or 6");
        if (a.size() != bview.size() && r.status == 5) problem("[" + o.label + "] exit 5 for ranges of unequal length");
        check_world(before, {}, o.label);
        return;
    }
    default: {
        run_result r = kxdd(o);
        if (!check_ended(r, o.label)) return;
        check_verdict(r, o.label);
        return;
    }
    }
}

// A sync or a wipe: the output's bytes after a complete run, from those it
// held before.
void cell_run::run_sync_or_wipe() {
    const out_k ok = p_.id.out;
    const unsigned of = row_of(ok).flags;
    const bool sync = p_.id.mode == mode_k::sync;
    const std::string a = sync ? range_of(in_.ref) : std::string();
    std::string o = cell_bytes(p_, 1, p_.old_size);
    if (sync && p_.variant % 2) {
        // Mostly the input's range already, a few bytes apart.
        o = cell_bytes(p_, 5, p_.seek_off()) + a + cell_bytes(p_, 6, p_.pick2 % 5000);
        for (uint64_t i = 0, n = 1 + p_.pick2 % 3; i < n && !o.empty(); ++i) {
            const size_t at = (p_.pick + i * 7919) % o.size();
            o[at] = static_cast<char>(o[at] ^ 0x5a);
        }
    }
    // A cache device keeps its base's length: the range ends at its end.
    if (has(of, OF_CACHE) && sync) o.resize(p_.seek_off() + a.size(), 'c');
    // The input's own file: its bytes as they stand (an image file's own).
    if (ok == out_k::self_link || ok == out_k::self_dot) o = read_file(f_.W(in_.own));
    out_.before = o;
    if (!make_output()) return problem("[set-up] the output could not be made");
    if (has(of, OF_TRUNC)) out_.before.clear();
    if (has(of, OF_IMAGE | OF_CACHE)) {
        write_file(f_.M("o"), o);
        if (has(of, OF_CACHE)) write_file(f_.W(out_.base), o);
        else if (!kxdd_tool({"if=" + f_.M("o"), "of=" + out_.file, "bs=64K"}, "kxdd writing the output image"))
            return;
        if (ok == out_k::vmdk) out_.before.resize((out_.before.size() + k_sector - 1) / k_sector * k_sector, '\0');
    }
    // The result.
    expected_ = out_.before;
    if (sync) {
        // The range written from the seek offset, a gap in front of it zero
        // bytes; without a count the output ends where the range ends.
        const uint64_t at = p_.seek_off();
        if (!a.empty() && at + a.size() > expected_.size()) expected_.resize(at + a.size(), '\0');
        if (!a.empty()) expected_.replace(at, a.size(), a);
        if (p_.count < 0 && at + a.size() < expected_.size()) expected_.resize(at + a.size());
    } else {
        // The range the operands name: with a count, its steps from the
        // seek offset, a file growing to hold them (a cache device keeps its
        // base's length); without, the output from the seek offset on.
        uint64_t to = expected_.size();
        if (p_.count >= 0) {
            to = p_.seek_off() + static_cast<uint64_t>(p_.count) * p_.step();
            if (has(of, OF_CACHE)) to = std::min<uint64_t>(to, expected_.size());
            if (to > expected_.size()) expected_.resize(to, '\0');
        }
        const uint64_t from = std::min<uint64_t>(p_.seek_off(), to);
        for (uint64_t i = from; i < to; ++i) expected_[i] = '\0';
    }
    status_ = 0;
    if (!save_world(f_)) return problem("[set-up] the world could not be kept");
    const world_state before = world();
    const std::string name = sync ? "sync" : "wipe";

    auto check_done = [&](const run_result& r, const std::string& label) {
        if (!check_ended(r, label)) return;
        if (x_.what == outcome::either &&
            std::find(x_.refuse.begin(), x_.refuse.end(), r.status) != x_.refuse.end()) {
            check_refused(r, before, label);
            return;
        }
        if (r.status != 0) problem("[" + label + "] exit " + std::to_string(r.status) + " where README gives 0:\n" + failure_lines(r.err));
        std::optional<std::string> got = view(r, label);
        if (got) {
            if (out_.how == back::stream) {
                // A wipe of a stream: zero bytes, as many as its count asks.
                if (got->find_first_not_of('\0') != std::string::npos) problem("[" + label + "] bytes other than zero");
                if (p_.count >= 0 && got->size() != static_cast<uint64_t>(p_.count) * p_.step())
                    problem("[" + label + "] " + std::to_string(got->size()) + " bytes for " + std::to_string(p_.count) + " steps");
            } else if (*got != expected_) {
                problem("[" + label + "] the output is not what README gives: " + difference(*got, expected_));
            }
        }
        check_world(before, out_.may, label);
    };
    auto check_between = [&](const run_result& r, const std::string& label) {
        std::optional<std::string> got = view(r, label);
        if (got) check_either_byte(*got, out_.before, expected_, label);
        check_world(before, out_.may, label);
    };

    run_opts o2;
    o2.label = name;
    switch (p_.id.ev) {
    case event_k::stop: {
        stall_at_random_byte(o2);
        o2.label = "stopped " + name;
        run_result r = kxdd(o2);
        if (!check_ended(r, o2.label)) return;
        if (!r.interrupted) return check_done(r, o2.label);
        if (r.status != 8) problem("[" + o2.label + "] exit " + std::to_string(r.status) + " after SIGINT, where README gives 8");
        if (r.stop_ms > k_stop_bound_write_ms) problem("[" + o2.label + "] ended " + std::to_string(r.stop_ms) + " ms after SIGINT");
        check_between(r, o2.label);
        if (!problems_.empty()) return;
        run_opts again;
        again.label = name + " again";
        check_done(kxdd(again), again.label);
        return;
    }
    case event_k::read_fault:
    case event_k::bad_read: {
        const fault_plan fp = plan_fault(false);
        o2.fi = fp.fo;
        o2.retry_soon = fp.transient;
        o2.label = name + " with a read fault";
        run_result r = kxdd(o2);
        if (!check_ended(r, o2.label)) return;
        if (!fault_met(r, fp) || (fp.transient && r.status == 0)) return check_done(r, o2.label);
        if (fp.transient && r.status == 2) return check_world(before, {}, o2.label);
        // A sync writes only what it read, and ends as a failed read.
        if (r.status != 1) problem("[" + o2.label + "] exit " + std::to_string(r.status) + " where README gives 1 (a failed read)");
        check_between(r, o2.label);
        return;
    }
    case event_k::full: {
        const uint64_t span = std::max<uint64_t>(expected_.size(), 1);
        fi_options fo;
        fo.path = f_.W(out_.file);
        fo.write_err = "ENOSPC";
        fo.write_ranges = {{p_.pick % span, fi_to_end}};
        o2.fi = fo;
        o2.label = name + " onto a full output";
        run_result r = kxdd(o2);
        if (!check_ended(r, o2.label)) return;
        if (r.status == 0) return check_done(r, o2.label);
        if (r.status != 1) problem("[" + o2.label + "] exit " + std::to_string(r.status) + " where README gives 1 (a full disk)");
        check_between(r, o2.label);
        return;
    }
    default: check_done(kxdd(o2), name); return;
    }
}

// ---- the sweep ----

std::vector<cell_id> every_cell() {
    std::vector<cell_id> all;
    for (const input_row& i : k_inputs)
        for (const output_row& o : k_outputs)
            for (const mode_row& m : k_modes)
                for (const event_row& e : k_events) all.push_back({i.id, o.id, m.id, e.id});
    return all;
}

// Cells named "input/output/mode/event", "*" matching any, joined by ",".
bool named(const cell_id& c, const std::string& list) {
    const std::string n = name_of(c);
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string want = list.substr(at, end - at);
        // Four places each.
        std::vector<std::string> a, b;
        auto split = [](const std::string& s, std::vector<std::string>& v) {
            size_t k = 0;
            while (true) {
                size_t e = s.find('/', k);
                v.push_back(s.substr(k, e == std::string::npos ? std::string::npos : e - k));
                if (e == std::string::npos) break;
                k = e + 1;
            }
        };
        split(want, a);
        split(n, b);
        bool match = a.size() == b.size();
        for (size_t i = 0; match && i < a.size(); ++i) match = a[i] == "*" || a[i] == b[i];
        if (match) return true;
        at = end + 1;
    }
    return false;
}

// A sample of n cells that applies: every row, column, mode and event at
// least once, then cells drawn from the seed.
std::vector<cell_id> sample(uint64_t seed, size_t n) {
    std::vector<cell_id> ok;
    for (const cell_id& c : every_cell())
        if (expect(draw_plan(seed, c)).applies) ok.push_back(c);
    draw d{seed ^ 0xa0761d6478bd642fULL};
    std::set<cell_id> chosen;
    auto pick_with = [&](auto pred) {
        std::vector<cell_id> fit;
        for (const cell_id& c : ok)
            if (pred(c)) fit.push_back(c);
        if (!fit.empty()) chosen.insert(fit[d.in(0, fit.size() - 1)]);
    };
    for (const input_row& r : k_inputs) pick_with([&](const cell_id& c) { return c.in == r.id; });
    for (const output_row& r : k_outputs) pick_with([&](const cell_id& c) { return c.out == r.id; });
    for (const mode_row& r : k_modes)
        for (const event_row& e : k_events)
            pick_with([&](const cell_id& c) { return c.mode == r.id && c.ev == e.id; });
    // Then an event and a mode drawn alike, and a cell of theirs: the
    // refused operand, which every cell has, takes no larger share.
    for (size_t tries = 0; chosen.size() < std::min(n, ok.size()) && tries < 100 * n; ++tries) {
        const event_k e = k_events[d.in(0, k_n_ev - 1)].id;
        const mode_k m = k_modes[d.in(0, k_n_mode - 1)].id;
        pick_with([&](const cell_id& c) { return c.ev == e && c.mode == m; });
    }
    return {chosen.begin(), chosen.end()};
}

struct tally {
    int run = 0, passed = 0, failed = 0, na = 0, skipped = 0;
};

std::string tally_table(const std::string& title, const std::vector<std::pair<std::string, tally>>& rows) {
    char line[160];
    std::string s = title + "\n";
    std::snprintf(line, sizeof line, "  %-14s %6s %6s %6s %6s %6s\n", "", "run", "passed", "failed", "n/a", "skipped");
    s += line;
    for (auto& [name, t] : rows) {
        std::snprintf(line, sizeof line, "  %-14s %6d %6d %6d %6d %6d\n", name.c_str(), t.run, t.passed, t.failed, t.na,
                      t.skipped);
        s += line;
    }
    return s;
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(KxddSweep, Sample) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    KXDD_E2E_REQUIRE(have_program("prlimit"), "prlimit (util-linux) is missing");
    KXDD_E2E_REQUIRE(have_program("md5sum") && have_program("sha256sum"), "md5sum or sha256sum is missing");
    signal(SIGPIPE, SIG_IGN);
    const uint64_t seed = env_number("KXDD_SWEEP_SEED", k_default_seed);
    const char* mode = std::getenv("KXDD_SWEEP");
    const char* only = std::getenv("KXDD_SWEEP_CELL");
    std::vector<cell_id> cells;
    const bool all = mode && std::string(mode) == "all";
    if (only && *only) {
        for (const cell_id& c : every_cell())
            if (named(c, only)) cells.push_back(c);
    } else if (all) {
        cells = every_cell();
    } else {
        cells = sample(seed, mode && *mode ? std::strtoull(mode, nullptr, 10) : k_sample_cells);
    }
    std::printf("kxdd sweep: seed %llu, %zu cells%s\n", static_cast<unsigned long long>(seed), cells.size(),
                all ? " (every cell of the tables)" : "");
    std::fflush(stdout);

    char tmpl[] = "/tmp/kxdd-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;

    struct outcome_of {
        verdict v = verdict::passed;
        bool na = false;
        std::string text;
    };
    std::vector<outcome_of> results(cells.size());
    std::atomic<size_t> next{0};
    std::mutex print;
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < cells.size();) {
            const plan p = draw_plan(seed, cells[i]);
            const expectation x = expect(p);
            if (!x.applies) {
                results[i].na = true;
                continue;
            }
            std::string dir = base + "/" + name_of(cells[i]);
            std::replace(dir.begin() + static_cast<long>(base.size()) + 1, dir.end(), '/', '.');
            cell_run run(p, x, dir);
            cell_result r = run.run();
            results[i].v = r.v;
            results[i].text = r.text;
            if (r.v == verdict::passed) {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
            if (all) {
                std::lock_guard<std::mutex> g(print);
                std::printf("  %s %s\n", r.v == verdict::passed ? "ok  " : r.v == verdict::failed ? "FAIL" : "skip",
                            name_of(cells[i]).c_str());
                std::fflush(stdout);
            }
        }
    };
    const int jobs = static_cast<int>(env_number("KXDD_SWEEP_JOBS", std::max(1, std::min(cpus_allowed(), 4))));
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    std::map<size_t, tally> by_in, by_out, by_mode, by_ev;
    tally total;
    std::map<std::string, int> skips;
    for (size_t i = 0; i < cells.size(); ++i) {
        const cell_id& c = cells[i];
        for (tally* t : {&by_in[static_cast<size_t>(c.in)], &by_out[static_cast<size_t>(c.out)],
                         &by_mode[static_cast<size_t>(c.mode)], &by_ev[static_cast<size_t>(c.ev)], &total}) {
            if (results[i].na) {
                ++t->na;
                continue;
            }
            if (results[i].v == verdict::skipped) {
                ++t->skipped;
                continue;
            }
            ++t->run;
            if (results[i].v == verdict::passed) ++t->passed;
            else ++t->failed;
        }
        if (results[i].v == verdict::skipped) ++skips[results[i].text];
        if (results[i].v == verdict::failed) ADD_FAILURE() << results[i].text;
    }
    auto rows = [](const std::map<size_t, tally>& m, auto name) {
        std::vector<std::pair<std::string, tally>> v;
        for (auto& [k, t] : m) v.push_back({std::string(name(k)), t});
        return v;
    };
    std::string report;
    report += tally_table("by input", rows(by_in, [](size_t k) { return k_inputs[k].name; }));
    report += tally_table("by output", rows(by_out, [](size_t k) { return k_outputs[k].name; }));
    report += tally_table("by mode", rows(by_mode, [](size_t k) { return k_modes[k].name; }));
    report += tally_table("by event", rows(by_ev, [](size_t k) { return k_events[k].name; }));
    report += tally_table("in all", {{"cells", total}});
    for (auto& [why, n] : skips) report += "  skipped " + std::to_string(n) + ": " + why + "\n";
    std::printf("%s", report.c_str());
    std::printf("seed %llu: %d cells run, %d passed, %d failed, %d not applicable, %d skipped\n",
                static_cast<unsigned long long>(seed), total.run, total.passed, total.failed, total.na, total.skipped);
    std::error_code ec;
    if (total.failed == 0) fs::remove_all(base, ec);
    else std::printf("the failing cells' folders are kept under %s\n", base.c_str());
}

}  // namespace
