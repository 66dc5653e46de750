// kxdd in seeded random rounds. Each round draws operands (their numbers
// written in digits or with a unit both programs read alike), an input kind (a
// file, standard input that is a file, a pipe, a named FIFO), an output kind
// (a file, standard output that is a file, a pipe on standard output, a named
// FIFO), a cipher and at most one event (unreadable sectors, behind a byte
// offset off the sector grid too; a full disk; a stop that a run with
// conv=resume continues; a stop while a block is partly taken from a stream
// whose writer keeps it open, then often a run with conv=resume fed the
// whole stream again (the first run often stopped before the stream's end),
// conv=sync often with it; a skip= or seek= far past the
// range, up to 18446744073709551615 and past it, which is refused before
// anything is read or written), and holds kxdd to one rule: a run that ends
// with its documented status (8 for the stop of a stream, which keeps every
// byte taken) has written exactly the bytes and the record counts of GNU dd
// with the same operands, over the input as kxdd reads it (a block it could
// not read filled as the README says, every block read enciphered). A run that fails must say so and leave the output no further
// than it got: the complete copy's bytes up to some point, then the bytes the
// output held before.
//
// KXDD_RANDOM_SEED and KXDD_RANDOM_ROUNDS choose the rounds; KXDD_RANDOM_FROM
// is the number of the first one, so that a single round can be replayed. A
// failing round prints the seed, its number and the command lines of its runs,
// and keeps its directory with the input, the old output and the expected one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kxdd_e2e.h"
#include "kxdd_script.h"
#include "libcrypt/aes.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

extern char** environ;

namespace {

using namespace kxdd_e2e;

// The first rounds of this seed meet each kind of fault the test has found
// so far; they take about 20 s on two processors under the sanitizers.
constexpr uint64_t k_default_seed = 6;
constexpr uint64_t k_default_rounds = 100;
constexpr uint64_t k_sector = 512;
// A run that takes longer is killed and its round fails.
constexpr int k_run_limit_ms = 30000;
// A stalled read lasts this long; the test sends SIGINT meanwhile.
constexpr long k_stall_ms = 300;

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// ---- drawing a round ----

enum class source { file, pipe, stdin_file, fifo };
// Where the copy goes: of= a file, standard output that is a regular file,
// standard output that is a pipe, or of= a named FIFO (both read by the test).
enum class sink { file, stdout_file, pipe, fifo };
enum class cipher { none, aes128, rc4 };
// stop_stream: the writer of a stream input sends its bytes and keeps the
// stream open; SIGINT once kxdd has taken them all, a block partly taken.
// huge_offset: a skip= or seek= far past the range (refused, exit 1).
enum class event { none, bad_sectors, full_disk, cut_resume, stop_resume, stop_stream, huge_offset };

struct round_plan {
    uint64_t seed = 0, index = 0;
    size_t in_size = 0;
    bool split = false;  // ibs and obs rather than bs
    uint64_t ibs = 512, obs = 512;
    int64_t count = -1, skip = -1, seek = -1;  // -1: not given
    bool sync = false, swab = false, notrunc = false, noerror = false;
    bool has_old = false;  // an output exists before the run
    size_t old_size = 0;
    source src = source::file;
    sink dst = sink::file;
    bool skip_bytes = false;  // skip counts bytes (iflag=skip_bytes)
    cipher ciph = cipher::none;
    std::string key;
    event ev = event::none;
    std::vector<uint64_t> bad;  // unreadable sectors, by number
    bool bad_read = false;
    std::string fill;           // bad_fill_str, with bad_read
    bool resume_after = false;  // after a full disk or a stop of a stream: a run with conv=resume
    std::string huge;           // huge_offset: the operand, "skip=N" or "seek=N"
    uint64_t held = 0;          // stop_stream: bytes sent before the stop; 0: all of them
    uint64_t pick = 0;          // where the event strikes, reduced to its range
    // How each number is written on both command lines: with a unit both
    // programs read alike where it divides the number, else in digits.
    std::string ibs_text, obs_text, count_text, skip_text, seek_text;

    uint64_t skip_off() const {
        if (skip <= 0) return 0;
        return skip_bytes ? static_cast<uint64_t>(skip) : static_cast<uint64_t>(skip) * ibs;
    }
    bool stream_in() const { return src == source::pipe || src == source::fifo; }
    bool stream_out() const { return dst == sink::pipe || dst == sink::fifo; }
    // The run leaves the output's bytes past its own where they were: with
    // conv=notrunc, or on standard output, which is never cut.
    bool keeps_old() const { return notrunc || dst == sink::stdout_file; }
    uint64_t seek_off() const { return seek > 0 ? static_cast<uint64_t>(seek) * obs : 0; }
    // The input bytes the copy reads: [skip_off, read_end).
    uint64_t read_end() const {
        uint64_t s = skip_off();
        if (s >= in_size) return s;
        return count < 0 ? in_size : std::min<uint64_t>(in_size, s + static_cast<uint64_t>(count) * ibs);
    }
    // Input blocks there are from the skip offset on.
    uint64_t blocks_left() const {
        uint64_t s = skip_off();
        return s >= in_size ? 0 : (in_size - s + ibs - 1) / ibs;
    }
};

const char* name_of(source s) {
    switch (s) {
    case source::file: return "file";
    case source::pipe: return "pipe";
    case source::stdin_file: return "stdin-file";
    case source::fifo: return "fifo";
    }
    return "?";
}
const char* name_of(sink s) {
    switch (s) {
    case sink::file: return "file";
    case sink::stdout_file: return "stdout-file";
    case sink::pipe: return "stdout-pipe";
    case sink::fifo: return "fifo";
    }
    return "?";
}
const char* name_of(cipher c) {
    switch (c) {
    case cipher::none: return "";
    case cipher::aes128: return "AES_ECB_128";
    case cipher::rc4: return "RC4";
    }
    return "?";
}
const char* name_of(event e) {
    switch (e) {
    case event::none: return "none";
    case event::bad_sectors: return "unreadable";
    case event::full_disk: return "full-disk";
    case event::cut_resume: return "cut+resume";
    case event::stop_resume: return "sigint+resume";
    case event::stop_stream: return "sigint-stream";
    case event::huge_offset: return "huge-offset";
    }
    return "?";
}

// Block sizes from 1 byte to about 70 KB, odd ones included.
uint64_t draw_block(draw& d) {
    unsigned k = static_cast<unsigned>(d.in(0, 99));
    if (k < 20) return d.in(1, 64);
    if (k < 55) return d.in(65, 4096);
    if (k < 80) return d.in(4097, 70000);
    return k_sector * d.in(1, 130);
}

// A text for v that GNU dd and kxdd both read as v: its digits, or a
// multiple of a unit (c 1, w 2, b 512, k and K 1024, kB and KB 1000, M
// 1048576, MB 1000000) that divides it.
std::string size_text(uint64_t v, draw& t) {
    struct unit {
        const char* name;
        uint64_t mult;
    };
    static constexpr unit k_units[] = {{"c", 1},       {"w", 2},     {"b", 512},         {"k", 1024}, {"K", 1024},
                                       {"kB", 1000},   {"KB", 1000}, {"M", 1048576},     {"MB", 1000000}};
    std::vector<const unit*> fit;
    for (const unit& u : k_units)
        if (v % u.mult == 0) fit.push_back(&u);
    const uint64_t k = t.in(0, fit.size());
    if (k == fit.size()) return std::to_string(v);
    return std::to_string(v / fit[k]->mult) + fit[k]->name;
}

// What both programs mean the same by, and where kxdd is documented to
// differ, is drawn as follows:
// - bs, or ibs and obs, are always given: the default block sizes differ
//   (kxdd reads 2 MiB).
// - count, skip and seek count blocks; iflag and oflag are not drawn (a byte
//   seek below one output block opens the output with truncation in GNU dd
//   and not in kxdd).
// - A count the input does not reach ends kxdd with status 1 ("the input
//   ended before count=N was reached") after the same bytes and records;
//   GNU dd ends with 0.
// - conv=noerror ends a kxdd run at the first read error, where GNU dd reads
//   on: with no read error it changes nothing in either; with an unreadable
//   sector kxdd may only fail.
// - status words are not drawn (kxdd's are its own).
// - A pipe is read in whole blocks by kxdd; GNU dd reads the same bytes from a
//   file.
// - A resumed run takes no count (its count is the resumed run's own steps)
//   and no conv=notrunc over an existing output (the output's length is what
//   a resume takes as done).
round_plan draw_round(uint64_t seed, uint64_t index) {
    round_plan p;
    p.seed = seed;
    p.index = index;
    draw d{seed ^ (0xd1b54a32d192ed03ULL * (index + 1))};
    d.next();

    unsigned e = static_cast<unsigned>(d.in(0, 99));
    p.ev = e < 30 ? event::none
           : e < 50 ? event::bad_sectors
           : e < 64 ? event::full_disk
           : e < 90 ? event::cut_resume
                    : event::stop_resume;
    const bool resumed = p.ev == event::cut_resume || p.ev == event::stop_resume;
    unsigned k = static_cast<unsigned>(d.in(0, 99));
    p.src = k < 50 ? source::file : k < 75 ? source::pipe : source::stdin_file;
    // Faults and stalls apply to a file (as if=, or on standard input).
    if ((p.ev == event::bad_sectors || p.ev == event::stop_resume) && p.src == source::pipe)
        p.src = d.chance(50) ? source::file : source::stdin_file;
    // bad_read reads sectors: the input block is a whole number of them.
    p.bad_read = p.ev == event::bad_sectors && d.chance(40);
    if (p.bad_read) {
        static const char* const k_fills[] = {"", "BAD", "x"};
        p.fill = k_fills[d.in(0, 2)];
    }

    p.split = d.chance(30);
    p.ibs = p.bad_read ? k_sector * d.in(1, 130) : draw_block(d);
    p.obs = p.split ? draw_block(d) : p.ibs;

    unsigned z = static_cast<unsigned>(d.in(0, 99));
    size_t n = z < 10 ? d.in(0, 16) : z < 50 ? d.in(17, 20000) : d.in(20001, 300000);
    // At most about 1000 reads and writes, so that a round stays short.
    n = std::min<size_t>(n, std::min(p.ibs, p.obs) * 1000 + d.in(0, 7));
    p.in_size = n;

    const uint64_t blocks = (n + p.ibs - 1) / p.ibs;
    if (d.chance(25)) p.skip = static_cast<int64_t>(d.in(0, blocks + 1));
    // A count below, at and past the input's end alike.
    if (!resumed && d.chance(30)) {
        const uint64_t left = p.blocks_left();
        unsigned where = static_cast<unsigned>(d.in(0, 2));
        p.count = static_cast<int64_t>(where == 0 ? d.in(0, left) : where == 1 ? left : left + d.in(1, 3));
    }
    if (d.chance(25)) p.seek = static_cast<int64_t>(d.in(0, std::min<uint64_t>(1000, 300000 / p.obs + 1)));
    p.sync = d.chance(25);
    p.swab = d.chance(20);
    p.notrunc = d.chance(25);
    p.noerror = d.chance(15);

    unsigned o = static_cast<unsigned>(d.in(0, 99));
    const size_t reach = p.seek_off() + n;
    if (o >= 40) {
        p.has_old = true;
        p.old_size = o < 70 ? d.in(1, std::max<size_t>(reach, 1)) : reach + d.in(1, 70000);
    }
    if (resumed && p.notrunc) p.has_old = false;
    p.resume_after = p.ev == event::full_disk && p.count < 0 && !(p.notrunc && p.has_old) && d.chance(70);

    unsigned c = static_cast<unsigned>(d.in(0, 99));
    p.ciph = c < 64 ? cipher::none : c < 82 ? cipher::aes128 : cipher::rc4;
    // A key shorter than the cipher's is padded with zero bytes.
    if (p.ciph != cipher::none) p.key = d.alnum(d.in(1, 16));

    // Drawn apart, so that the draws above give the rounds they always gave.
    draw x{seed ^ (0x9fb21c651e98df25ULL * (index + 1))};
    // A byte offset off the sector grid in front of the unreadable sectors.
    if (p.ev == event::bad_sectors && n > k_sector && x.chance(40)) {
        p.skip_bytes = true;
        p.skip = static_cast<int64_t>(x.in(1, n - 1));
        if (p.skip % k_sector == 0) --p.skip;
    }
    // A stop while a block is partly taken from a stream: the stream holds
    // the round's bytes, and no count ends the copy before them.
    if (p.ev == event::none && x.chance(30)) {
        p.ev = event::stop_stream;
        p.count = -1;
        p.swab = false;  // a stop keeps a waiting odd byte back
        if (p.in_size == 0) p.in_size = x.in(1, 20000);
        if (p.skip_off() >= p.in_size) p.skip = -1;
        if (p.ibs > 1 && (p.in_size - p.skip_off()) % p.ibs == 0 && p.in_size - p.skip_off() > 1) --p.in_size;
        p.src = source::pipe;
    }
    if (p.src == source::pipe && p.in_size > 0 && x.chance(40)) p.src = source::fifo;
    // Drawn apart again, so that the draws above stay as they were.
    draw h{seed ^ (0x6c8e9cf570932bd5ULL * (index + 1))};
    if (p.ev == event::stop_stream) {
        // Padded blocks are what a stop could get wrong: often conv=sync,
        // and often a resume fed the stream again.
        if (h.chance(50)) p.sync = true;
        p.resume_after = h.chance(60);
        if (p.resume_after && p.notrunc) p.has_old = false;
        // Often stopped inside a block before the stream's end, which the
        // resume then goes on past: the part of the block taken, padded by
        // conv=sync, must not pass for a whole block there.
        const uint64_t from = p.skip_off();
        if (p.resume_after && p.in_size > from + p.ibs && h.chance(70)) {
            const uint64_t whole = (p.in_size - from) / p.ibs;
            p.held = from + h.in(0, whole - 1) * p.ibs + h.in(1, p.ibs - 1);
        }
    }
    if (p.ev == event::none && h.chance(10)) {
        static const char* const k_past[] = {"18446744073709551615", "18446744073709551614", "9223372036854775808",
                                             "18446744073709551616", "100000000000000000000000"};
        p.ev = event::huge_offset;
        p.huge = std::string(h.chance(50) ? "skip=" : "seek=") + k_past[h.in(0, 4)];
    }
    // Streams and standard output as the output; a stream is written from
    // its start and cannot be resumed.
    const unsigned w = static_cast<unsigned>(x.in(0, 99));
    const bool resumes = p.ev == event::cut_resume || p.ev == event::stop_resume || p.ev == event::full_disk ||
                         (p.ev == event::stop_stream && p.resume_after);
    if (w < 20) p.dst = sink::stdout_file;
    else if (!resumes && w < 35) p.dst = sink::pipe;
    else if (!resumes && w < 50) p.dst = sink::fifo;
    // A resume takes the output's length as done: standard output, never
    // cut, starts empty there.
    if (p.stream_out() || (resumes && p.dst == sink::stdout_file)) p.has_old = false;
    if (p.stream_out()) p.seek = -1;

    if (p.ev == event::bad_sectors) {
        // Whole sectors inside the file, among the bytes the copy reads.
        const uint64_t from = p.skip_off() / k_sector, end = p.read_end();
        if (from * k_sector < end && (from + 1) * k_sector <= n) {
            const uint64_t last = std::min((end - 1) / k_sector, n / k_sector - 1);
            uint64_t at = d.in(from, last);
            for (uint64_t i = 0, many = d.in(1, 3); i < many && at <= last; ++i) {
                p.bad.push_back(at);
                at = d.chance(40) ? at + 1 : d.in(from, last);
            }
            std::sort(p.bad.begin(), p.bad.end());
            p.bad.erase(std::unique(p.bad.begin(), p.bad.end()), p.bad.end());
        }
        if (p.bad.empty()) {
            p.ev = event::none;
            p.bad_read = false;
        }
    }
    p.pick = d.next();
    // The texts are drawn apart too: the rounds stay the ones they were.
    draw t{seed ^ (0x6a09e667f3bcc909ULL * (index + 1))};
    p.ibs_text = size_text(p.ibs, t);
    p.obs_text = size_text(p.obs, t);
    if (p.count >= 0) p.count_text = size_text(static_cast<uint64_t>(p.count), t);
    if (p.skip >= 0) p.skip_text = size_text(static_cast<uint64_t>(p.skip), t);
    if (p.seek >= 0) p.seek_text = size_text(static_cast<uint64_t>(p.seek), t);
    return p;
}

std::string describe(const round_plan& p) {
    std::string s = std::string("event=") + name_of(p.ev) + " input=" + name_of(p.src) + " output=" + name_of(p.dst) +
                    " size=" + std::to_string(p.in_size);
    if (p.ciph != cipher::none) s += std::string(" cipher=") + name_of(p.ciph);
    if (p.has_old) s += " old_output=" + std::to_string(p.old_size);
    if (p.ev == event::stop_stream && p.held) s += " stopped after " + std::to_string(p.held);
    if (p.ev == event::stop_stream && p.resume_after) s += " then resumed";
    if (!p.huge.empty()) s += " " + p.huge;
    return s;
}

// ---- the operands ----

std::string conv_words(const round_plan& p, bool kxdd_only) {
    std::string w;
    auto add = [&w](bool on, const char* word) {
        if (on) w += (w.empty() ? "" : ",") + std::string(word);
    };
    add(p.sync, "sync");
    add(p.swab, "swab");
    add(p.notrunc, "notrunc");
    add(p.noerror, "noerror");
    if (kxdd_only) add(p.bad_read, "bad_read");
    return w;
}

// The operands both programs take.
std::vector<std::string> shared_operands(const round_plan& p) {
    std::vector<std::string> ops;
    if (p.split) {
        ops.push_back("ibs=" + p.ibs_text);
        ops.push_back("obs=" + p.obs_text);
    } else {
        ops.push_back("bs=" + p.ibs_text);
    }
    if (p.count >= 0) ops.push_back("count=" + p.count_text);
    if (p.skip >= 0) ops.push_back("skip=" + p.skip_text);
    if (p.skip_bytes) ops.push_back("iflag=skip_bytes");
    if (p.seek >= 0) ops.push_back("seek=" + p.seek_text);
    return ops;
}

std::vector<std::string> kxdd_operands(const round_plan& p, bool resume) {
    std::vector<std::string> ops;
    if (p.src == source::file) ops.push_back("if=in");
    if (p.src == source::fifo) ops.push_back("if=fifo-in");
    if (p.dst == sink::file) ops.push_back("of=out");
    if (p.dst == sink::fifo) ops.push_back("of=fifo-out");
    for (auto& o : shared_operands(p)) ops.push_back(o);
    std::string conv = conv_words(p, true);
    if (resume) conv += (conv.empty() ? "" : ",") + std::string("resume");
    if (!conv.empty()) ops.push_back("conv=" + conv);
    if (p.bad_read && !p.fill.empty()) ops.push_back("bad_fill_str=" + p.fill);
    // The last of the same key counts.
    if (!p.huge.empty()) ops.push_back(p.huge);
    return ops;
}

// ---- what kxdd must write ----

// AES-128 in ECB mode over the whole 16-byte groups of a block; the rest stays
// as it is.
void aes128_block(const std::string& key, char* data, size_t len) {
    uint8_t k[16] = {};
    std::copy_n(key.data(), std::min<size_t>(key.size(), 16), k);
    aes_schedule ks;
    aes_setkey_enc_128(k, &ks);
    for (size_t i = 0; i + 16 <= len; i += 16) {
        auto* g = reinterpret_cast<uint8_t*>(data + i);
        aes_encrypt_block(g, g, &ks);
    }
}

// RC4 as kxdd applies it, kept here apart from the code under test: the key
// schedule over 16 key bytes, then for each block read the key stream with
// the indices started again at 0 over the permutation the block before left.
struct rc4 {
    uint8_t s[256];
    explicit rc4(const std::string& key) {
        uint8_t k[16] = {};
        std::copy_n(key.data(), std::min<size_t>(key.size(), 16), k);
        for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
        uint8_t j = 0;
        for (int n = 0; n < 256; ++n) {
            j = static_cast<uint8_t>(j + s[n] + k[n % 16]);
            std::swap(s[n], s[j]);
        }
    }
    void block(char* data, size_t len) {
        uint8_t i = 0, j = 0;
        for (size_t n = 0; n < len; ++n) {
            i = static_cast<uint8_t>(i + 1);
            j = static_cast<uint8_t>(j + s[i]);
            std::swap(s[i], s[j]);
            data[n] = static_cast<char>(data[n] ^ s[static_cast<uint8_t>(s[i] + s[j])]);
        }
    }
};

// The input as the copy reads it: each block that holds an unreadable sector
// zero-filled (with bad_read only the sectors, with the fill pattern), then
// every block read enciphered. Answers the bytes counted as unreadable. GNU
// dd then copies these bytes with the round's operands: under the fault
// library its conv=noerror,sync would keep the bytes a read in front of an
// unreadable sector returns, where kxdd fills the whole block.
uint64_t seen_input(const round_plan& p, std::string& data) {
    const uint64_t from = p.skip_off(), end = p.read_end();
    uint64_t unread = 0;
    const std::string sector_fill = fill_sector(p.fill);
    for (uint64_t off = from; off < end; off += p.ibs) {
        const uint64_t len = std::min<uint64_t>(p.ibs, end - off);
        for (uint64_t sec : p.bad) {
            const uint64_t a = std::max(sec * k_sector, off), b = std::min((sec + 1) * k_sector, off + len);
            if (a >= b) continue;
            if (p.bad_read) {
                data.replace(a, b - a, sector_fill, a - sec * k_sector, b - a);
                unread += b - a;
            } else {
                data.replace(off, len, len, '\0');
                unread += len;
                break;
            }
        }
    }
    rc4 stream(p.key);
    for (uint64_t off = from; off < end && p.ciph != cipher::none; off += p.ibs) {
        const uint64_t len = std::min<uint64_t>(p.ibs, end - off);
        if (p.ciph == cipher::aes128) aes128_block(p.key, data.data() + off, len);
        else stream.block(data.data() + off, len);
    }
    return unread;
}

// ---- one round ----

struct round_files {
    std::string dir;
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

class round_runner {
public:
    round_runner(const round_plan& p, const round_files& f) : p_(p), f_(f) {}

    // The problems found; empty when the round passed.
    std::vector<std::string> run();
    const std::vector<std::string>& commands() const { return commands_; }

private:
    struct kx_run {
        bool resume = false;
        uint64_t fsize = 0;      // the output may not grow past this
        bool faults = false;     // the unreadable sectors
        int64_t stall_at = -1;   // a stalled read at this input byte, and SIGINT meanwhile
        bool hold = false;       // a stream input stays open; SIGINT once every byte is taken
        uint64_t feed = UINT64_MAX;  // bytes of the input a stream sends
    };

    bool model();
    run_result kxdd(const kx_run& k, const std::string& setup);
    void check_complete(const run_result& r, const char* what, bool event);
    void check_resumed(const run_result& r, const std::string& before);
    // A run with conv=resume onto an output that holds `before` (put back
    // in place by "cp cut out"), writing at most room bytes, checked.
    void resume_over(const std::string& before, uint64_t room);
    void check_refused(const run_result& r);
    void check_failed(const run_result& r, const char* what, const std::string& before, bool keeps_before);
    void problem(const std::string& text) { problems_.push_back(text); }

    const round_plan& p_;
    const round_files& f_;
    std::string input_, old_, expected_;
    std::vector<std::string> dd_records_;
    long long dd_bytes_ = -1;
    uint64_t unread_ = 0;
    int status_ = 0;  // kxdd's documented exit status for the operands
    std::vector<std::string> problems_, commands_;
};

bool round_runner::model() {
    draw d{p_.seed ^ (0x2545f4914f6cdd1dULL * (p_.index + 1))};
    input_ = d.bytes(p_.in_size);
    write_file(f_.file("in"), input_);
    if (p_.has_old) {
        old_ = d.bytes(p_.old_size);
        write_file(f_.file("old"), old_);
    }
    std::string seen = input_;
    unread_ = seen_input(p_, seen);
    write_file(f_.file("seen"), seen);
    if (p_.has_old) write_file(f_.file("expected"), old_);
    // Standard output that is a file: GNU dd writes it where it stands and
    // never cuts it; a stream output is a file written from its start.
    const bool to_stdout = p_.dst == sink::stdout_file;
    std::vector<std::string> argv{"dd", "if=" + f_.file("seen")};
    if (to_stdout) argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 1<>\"$0\"", f_.file("expected")});
    else argv.push_back("of=" + f_.file("expected"));
    for (auto& o : shared_operands(p_)) argv.push_back(o);
    std::string conv = conv_words(p_, false);
    if (!conv.empty()) argv.push_back("conv=" + conv);
    proc_result dd = run_proc(argv);
    if (dd.status != 0) {
        problem("[model] GNU dd failed: " + excerpt(dd.err));
        return false;
    }
    expected_ = read_file(f_.file("expected"));
    dd_records_ = records_lines(dd.err);
    dd_bytes_ = dd_summary_bytes(dd.err);
    if (p_.count >= 0 && static_cast<uint64_t>(p_.count) > p_.blocks_left()) status_ = 1;
    // Stopped once the stream's bytes are all taken: every one is written.
    if (p_.ev == event::stop_stream) status_ = 8;
    return true;
}

run_result round_runner::kxdd(const kx_run& k, const std::string& setup) {
    std::string vars;
    auto var = [&vars](const std::string& name, const std::string& value) { vars += " " + name + "=" + sh_quoted(value); };
    if (p_.ciph != cipher::none) {
        var("KX_CRYPT_NAME", name_of(p_.ciph));
        var("KX_CRYPT_KEY", p_.key);
    }
    if (k.faults || k.stall_at >= 0) {
        fi_options o;
        o.path = f_.file("in");
        if (k.faults) {
            o.err = "EIO";
            for (uint64_t s : p_.bad) o.ranges.push_back({s * k_sector, (s + 1) * k_sector});
        } else {
            o.ranges.push_back({static_cast<uint64_t>(k.stall_at), static_cast<uint64_t>(k.stall_at) + 1});
            o.stall_ms = k_stall_ms;
            o.mark = f_.file("mark");
            std::filesystem::remove(o.mark);
        }
        for (const std::string& e : fi_env(o)) {
            size_t eq = e.find('=');
            var(e.substr(0, eq), e.substr(eq + 1));
        }
    }
    // A write past the size limit fails with EFBIG, as on a full disk,
    // rather than ending the process.
    std::string cmd = "trap \"\" XFSZ; exec prlimit --fsize=" + std::to_string(k.fsize) + " env" + vars + " " +
                      sh_quoted(kxdd_bin());
    for (const std::string& a : kxdd_operands(p_, k.resume)) cmd += " " + sh_quoted(a);
    if (p_.src == source::stdin_file) cmd += " < in";
    if (p_.dst == sink::stdout_file) cmd += " 1<>out";
    const std::string prepare = "cd " + sh_quoted(f_.dir) + " && " + setup;
    std::string fifos = "cd " + sh_quoted(f_.dir);
    if (p_.src == source::fifo) fifos += " && rm -f fifo-in && mkfifo fifo-in";
    if (p_.dst == sink::fifo) fifos += " && rm -f fifo-out && mkfifo fifo-out";
    // The test makes the FIFOs before it opens its ends.
    if (p_.src == source::fifo || p_.dst == sink::fifo) {
        proc_result mk = run_proc({"sh", "-c", fifos});
        if (mk.status != 0) {
            run_result bad;
            bad.err = "set-up failed: " + mk.err;
            return bad;
        }
    }
    // The same process runs on into kxdd: SIGINT goes to it.
    const std::string script = prepare + " && exec sh -c " + sh_quoted(cmd);
    const bool held = k.hold;
    // What a stream input is sent: the input, or its first bytes.
    const std::string sent = input_.substr(0, std::min<uint64_t>(k.feed, input_.size()));
    std::string shown = (p_.src == source::fifo || p_.dst == sink::fifo ? fifos + " && " : "") + prepare + " && ";
    const std::string cat = sent.size() < input_.size() ? "head -c " + std::to_string(sent.size()) + " in" : "cat in";
    if (p_.src == source::pipe) shown += held ? "(" + cat + "; sleep 1000) | " : "cat in | ";
    if (p_.src == source::fifo) shown += held ? "(" + cat + "; sleep 1000) > fifo-in & " : "cat in > fifo-in & ";
    if (p_.dst == sink::fifo) shown += "cat fifo-out > out & ";
    shown += "sh -c " + sh_quoted(cmd) + (p_.dst == sink::pipe ? " > out" : "");
    if (k.stall_at >= 0) shown += "    # SIGINT once the file \"mark\" exists";
    if (held) shown += "    # SIGINT once every byte of \"in\" is taken";
    commands_.push_back(shown);

    const std::string mark = f_.file("mark");
    std::function<bool()> when;
    if (k.stall_at >= 0) when = [mark] { return file_size(mark) > 0; };
    script_io io;
    if (p_.stream_in()) io.feed = &sent;
    if (p_.src == source::fifo) io.in_fifo = f_.file("fifo-in");
    io.hold = held;
    io.out_pipe = p_.dst == sink::pipe;
    if (p_.dst == sink::fifo) io.out_fifo = f_.file("fifo-out");
    run_result r = run_script(script, io, when, k_run_limit_ms);
    // What a stream output received is the output.
    if (p_.stream_out()) write_file(f_.file("out"), r.out);
    return r;
}

// A run that ended with 0, or with the status documented for the operands,
// wrote exactly the expected bytes and records.
void round_runner::check_complete(const run_result& r, const char* what, bool event) {
    const std::string out = read_file(f_.file("out"));
    const std::string err = clean_err(r.err);
    const std::string lead = std::string("[") + what + "] exit " + std::to_string(r.status) + ": ";
    if (r.status != status_)
        problem(lead + "where " + std::to_string(status_) + " is documented (the count is not reached)");
    if (out != expected_) problem(lead + "other bytes than GNU dd: " + difference(out, expected_));
    // A run that fails before it wrote a byte (here: the input ended before
    // the count, with nothing read) prints no summary, where GNU dd prints
    // "0+0 records".
    if (r.status != 0 && dd_bytes_ == 0 && records_lines(r.err).empty() && summary_bytes(r.err) < 0) return;
    if (records_lines(r.err) != dd_records_) {
        std::string want, got;
        for (auto& l : dd_records_) want += l + "; ";
        for (auto& l : records_lines(r.err)) got += l + "; ";
        problem(lead + "records \"" + got + "\" where GNU dd has \"" + want + "\"");
    }
    if (summary_bytes(r.err) != dd_bytes_)
        problem(lead + "summary counts " + std::to_string(summary_bytes(r.err)) + " bytes, GNU dd " +
                std::to_string(dd_bytes_));
    const long long unread = unread_bytes(r.err);
    if (event && unread != static_cast<long long>(unread_) && !(unread < 0 && unread_ == 0))
        problem(lead + "summary counts " + std::to_string(unread) + " bytes that could not be read, not " +
                std::to_string(unread_));
    if (r.status == 1 && status_ == 1 && !contains(err, "the input ended before count="))
        problem(lead + "no line saying the input ended before its count");
}

// A run that failed, or was stopped, says so and leaves the output as far as
// it got: the expected bytes up to a point, then what the output held before
// (before: the output before the run; keeps_before: the run does not cut it).
void round_runner::check_failed(const run_result& r, const char* what, const std::string& before, bool keeps_before) {
    const std::string out = read_file(f_.file("out"));
    const std::string err = clean_err(r.err);
    const std::string lead = std::string("[") + what + "] exit " + std::to_string(r.status) + ": ";
    if (r.timed_out) {
        problem(lead + "killed after " + std::to_string(k_run_limit_ms / 1000) + " s");
        return;
    }
    if (!(r.interrupted && r.status == 8) && !contains(err, "error") && !contains(err, "Error") &&
        !contains(err, "the input ended before count="))
        problem(lead + "a failure with no line naming it");
    // What the output holds where the run wrote nothing.
    std::string kept = before;
    if (!keeps_before) {
        kept.resize(std::min<size_t>(kept.size(), p_.seek_off()));
        if (p_.seek_off() > kept.size()) kept.resize(p_.seek_off(), '\0');
    }
    size_t w = 0;
    while (w < out.size() && w < expected_.size() && out[w] == expected_[w]) ++w;
    const bool prefix = w == out.size();
    const bool over_kept = out.size() == kept.size() && out.compare(w, std::string::npos, kept, w) == 0;
    if (out.size() > std::max(expected_.size(), kept.size()))
        problem(lead + "the output grew past the complete copy: " + difference(out, expected_));
    else if (!prefix && !over_kept && out != before)
        problem(lead + "the output is neither the complete copy up to a point nor the old bytes after it: " +
                difference(out, expected_));
    // The summary counts the bytes that reached the output: here all of
    // them from the seek offset on.
    const long long counted = summary_bytes(r.err);
    if (!keeps_before && prefix && out.size() >= p_.seek_off() && counted >= 0 &&
        counted != static_cast<long long>(out.size() - p_.seek_off()))
        problem(lead + "the summary counts " + std::to_string(counted) + " bytes, the output received " +
                std::to_string(out.size() - p_.seek_off()));
}

// A resumed run that ends with 0 has completed the copy.
void round_runner::resume_over(const std::string& before, uint64_t room) {
    write_file(f_.file("cut"), before);
    kx_run res;
    res.resume = true;
    res.fsize = room;
    check_resumed(kxdd(res, "cp cut out"), before);
}

void round_runner::check_resumed(const run_result& r, const std::string& before) {
    if (r.status != 0) {
        check_failed(r, "resume", before, true);
        return;
    }
    const std::string out = read_file(f_.file("out"));
    if (out != expected_)
        problem("[resume] exit 0 from an output of " + std::to_string(before.size()) +
                " bytes: other bytes than the complete copy: " + difference(out, expected_));
}

// An operand far past the range is refused before anything is read or
// written: exit 1, a line naming the operand, and the output as it was (a
// missing one not made, a stream given nothing).
void round_runner::check_refused(const run_result& r) {
    const std::string lead = "[" + p_.huge + "] exit " + std::to_string(r.status) + ": ";
    if (r.timed_out) {
        problem(lead + "killed after " + std::to_string(k_run_limit_ms / 1000) + " s");
        return;
    }
    if (r.status != 1) problem(lead + "where 1 is documented (the operand is past the range)");
    const std::string key = p_.huge.substr(0, p_.huge.find('='));
    if (!contains(clean_err(r.err), key)) problem(lead + "no line names " + key + "=:\n" + failure_lines(r.err));
    if (records_lines(r.err).size() > 0) problem(lead + "a summary of a run that should not have begun");
    const std::string out = f_.file("out");
    if (p_.stream_out()) {
        if (!r.out.empty()) problem(lead + "the output stream got " + std::to_string(r.out.size()) + " bytes");
    } else if (p_.has_old || p_.dst == sink::stdout_file) {
        // Standard output is opened by the shell, which makes the file.
        if (read_file(out) != old_) problem(lead + "the output changed: " + difference(read_file(out), old_));
    } else if (exists(out)) {
        problem(lead + "a refused run made its output");
    }
}

std::vector<std::string> round_runner::run() {
    if (!model()) return problems_;
    // Room for every byte a run may write, and a little more to show a run
    // that writes on and on.
    const uint64_t room = std::max(expected_.size(), old_.size()) + 4096;
    const std::string fresh = p_.has_old ? "cp old out" : "rm -f out";
    switch (p_.ev) {
    case event::none:
    case event::stop_stream: {
        kx_run k;
        k.fsize = room;
        k.hold = p_.ev == event::stop_stream;
        if (p_.held) k.feed = p_.held;
        run_result r = kxdd(k, fresh);
        if (p_.held) {
            // A part of the input: only the resume below is held to the copy.
            if (r.timed_out || r.status != 8)
                problem("[stopped copy] exit " + std::to_string(r.status) + " where 8 is documented:\n" +
                        failure_lines(r.err));
        } else if ((r.status == 0 && p_.ev == event::none) || (r.status == status_ && !r.timed_out)) {
            check_complete(r, "copy", false);
        } else {
            problem("[copy] exit " + std::to_string(r.status) + " where " + std::to_string(status_) +
                    " is documented:\n" + failure_lines(r.err));
            check_failed(r, "copy", old_, p_.keeps_old());
        }
        // The stream is fed again, whole, to a run with conv=resume.
        if (p_.ev == event::stop_stream && p_.resume_after && !r.timed_out && problems_.empty()) {
            resume_over(read_file(f_.file("out")), room);
        }
        break;
    }
    case event::huge_offset: {
        kx_run k;
        k.fsize = room;
        check_refused(kxdd(k, fresh));
        break;
    }
    // An event may end a run with another status than 0, or the documented
    // one; a run that ends with 0 has done the whole copy.
    case event::bad_sectors:
    case event::full_disk: {
        kx_run k;
        k.faults = p_.ev == event::bad_sectors;
        k.fsize = k.faults ? room : expected_.empty() ? 0 : p_.pick % expected_.size();
        const char* what = k.faults ? "unreadable" : "full disk";
        run_result r = kxdd(k, fresh);
        if (r.status == 0 && !r.timed_out) check_complete(r, what, k.faults);
        else check_failed(r, what, old_, p_.keeps_old());
        if (p_.resume_after && !r.timed_out && problems_.empty()) {
            resume_over(read_file(f_.file("out")), room);
        }
        break;
    }
    case event::cut_resume: {
        // Any stop leaves at least the bytes before the seek offset.
        const uint64_t from = std::min<uint64_t>(p_.seek_off(), expected_.size());
        const uint64_t cut = from + p_.pick % (expected_.size() - from + 1);
        resume_over(expected_.substr(0, cut), room);
        break;
    }
    case event::stop_resume: {
        kx_run k;
        k.fsize = room;
        const uint64_t from = p_.skip_off(), end = p_.read_end();
        if (end > from) k.stall_at = static_cast<int64_t>(from + p_.pick % (end - from));
        run_result r = kxdd(k, fresh);
        if (r.status == 0 && !r.timed_out) check_complete(r, "stopped copy", false);
        else check_failed(r, "stopped copy", old_, p_.keeps_old());
        if (!r.timed_out && problems_.empty()) {
            resume_over(read_file(f_.file("out")), room);
        }
        break;
    }
    }
    return problems_;
}

// ---- the test ----

struct round_report {
    bool failed = false;
    std::string text;
    std::string label;
};

round_report run_one(uint64_t seed, uint64_t index, const std::string& base) {
    round_plan p = draw_round(seed, index);
    round_files f{base + "/round-" + std::to_string(index)};
    std::filesystem::create_directories(f.dir);
    round_runner rr(p, f);
    std::vector<std::string> problems = rr.run();
    round_report rep;
    if (problems.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(f.dir, ec);
        return rep;
    }
    rep.failed = true;
    std::string ops;
    for (auto& o : kxdd_operands(p, false)) ops += " " + o;
    rep.text = "round " + std::to_string(index) + " (KXDD_RANDOM_SEED=" + std::to_string(seed) +
               " KXDD_RANDOM_FROM=" + std::to_string(index) + " KXDD_RANDOM_ROUNDS=1): " + describe(p) + "\n  kxdd" +
               ops + "\n";
    for (auto& pr : problems) rep.text += "  " + pr + "\n";
    rep.text += "  replay (expected output in \"expected\"):\n";
    for (auto& c : rr.commands()) rep.text += "    " + c + "\n";
    rep.label = std::string(name_of(p.ev)) + " " + name_of(p.src) + " " + problems.front().substr(0, problems.front().find(']') + 1);
    return rep;
}

TEST(KxddRandom, ExitZeroMeansTheBytesOfGnuDd) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    KXDD_E2E_REQUIRE(have_program("prlimit"), "prlimit (util-linux) is missing");
    signal(SIGPIPE, SIG_IGN);
    const uint64_t seed = env_number("KXDD_RANDOM_SEED", k_default_seed);
    const uint64_t rounds = env_number("KXDD_RANDOM_ROUNDS", k_default_rounds);
    const uint64_t first = env_number("KXDD_RANDOM_FROM", 0);

    char tmpl[] = "/tmp/kxdd-random-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;

    std::vector<round_report> reports(rounds);
    std::atomic<uint64_t> next{0};
    auto worker = [&] {
        for (uint64_t i; (i = next.fetch_add(1)) < rounds;) reports[i] = run_one(seed, first + i, base);
    };
    const int jobs = std::max(1, std::min(cpus_allowed(), 4));
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    std::map<std::string, int> classes;
    int failed = 0;
    for (const round_report& r : reports) {
        if (!r.failed) continue;
        ++failed;
        ++classes[r.label];
        ADD_FAILURE() << excerpt(r.text);
    }
    std::string tally;
    for (auto& [label, n] : classes) tally += "  " + std::to_string(n) + " x " + label + "\n";
    std::printf("seed %llu, rounds %llu from %llu: %d failed\n%s", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(first), failed,
                tally.c_str());
    std::error_code ec;
    if (failed == 0) std::filesystem::remove_all(base, ec);
    else std::printf("the failing rounds' files are kept under %s\n", base.c_str());
}

}  // namespace
