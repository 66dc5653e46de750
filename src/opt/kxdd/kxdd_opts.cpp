/*
 * Parses kxdd's "key=value" operands into a dd_opts. Keys and flag words sit in NUL-separated word
 * lists, and str_list_index turns a word into its position. For keys that position picks the case
 * in key_index. For conv, iflag, oflag and status words it becomes a bit, shifted by 0, 16, 20 or
 * 24 into o->flags. A bad operand ends the process with status 1, most often through usage() and
 * the usage text on stderr. Later operands overwrite the fields of earlier ones while flag bits
 * add up, and some modes also reset block sizes and counts.
 */
#include "kxdd_opts.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libjob/file_hash.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_util.h"
#include "liblog/log2.h"

// Each list gets one more "\0" after its last word, so the bytes end in an empty word as well as
// the literal's own terminator.
#define WORDS(...) __VA_ARGS__ "\0"

// A key's position in this list must equal its key_index value: a key added, removed or moved here
// must change the enum the same way.
const char k_dd_keys[] = WORDS(
    "bs\0count\0seek\0skip\0offset\0if\0of\0status\0proxy\0proxy_url\0ibs\0obs\0conv\0iflag\0oflag\0level\0"
    "retry_open\0bad_fill_str\0bad_skip_sectors\0bad_retry_count\0retry_timeout_minutes\0retry_delay_seconds\0"
    "disable_os_hibernate\0disable_pack_transport\0cool_down\0bs_count\0clear_mode\0hash_mode\0bcount_mode\0"
    "diff_mode\0diff_max_count\0sync_mode");
// A word's position is its bit in the low part of o->flags: "resume" is word 5, so conv=resume
// sets 1u << 5.
const char k_conv_words[] = WORDS(
    "notrunc\0sync\0noerror\0fsync\0swab\0resume\0bad_read\0off_blocks\0cal_one_task\0cal_force_local");
// iflag positions are shifted by 16 and oflag positions by 20 when parsed: iflag=direct is word 1
// and sets 1u << 17.
const char k_iflag_words[] = WORDS("skip_bytes\0direct\0file\0vss");
const char k_oflag_words[] = WORDS("seek_bytes\0direct\0file");
const char k_status_words[] = WORDS("none\0noxfer\0md5\0sha1");

#undef WORDS

namespace {

// Index of each key in k_dd_keys.
enum key_index {
    // Same order as k_dd_keys.
    K_BS, K_COUNT, K_SEEK, K_SKIP, K_OFFSET, K_IF, K_OF, K_STATUS, K_PROXY, K_PROXY_URL, K_IBS, K_OBS, K_CONV,
    K_IFLAG, K_OFLAG, K_LEVEL, K_RETRY_OPEN, K_BAD_FILL_STR, K_BAD_SKIP_SECTORS, K_BAD_RETRY_COUNT,
    K_RETRY_TIMEOUT_MINUTES, K_RETRY_DELAY_SECONDS, K_DISABLE_OS_HIBERNATE, K_DISABLE_PACK_TRANSPORT, K_COOL_DOWN,
    K_BS_COUNT, K_CLEAR_MODE, K_HASH_MODE, K_BCOUNT_MODE, K_DIFF_MODE, K_DIFF_MAX_COUNT, K_SYNC_MODE,
};

// A printf format: the two %d take the numbers usage() passes.
constexpr const char k_usage[] =
    "kxdd v1.7.2.0 (2024-2-29) [little] - convert and copy a file [staic]\n"
    "\n"
    "usage: kxdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Continue after read errors\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] kx_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

// A value that is not a usable number: say which, then the usage text.
[[noreturn]] void bad_value(const char* key, const char* value) {
    // usage() does not return, so this exits with status 1 after the error line.
    LOG2(LOG2_ERR, "tag", "error: invalid value [%s] in [%s]\n", value, key);
    usage();
}

// Any text that str_to_size_checked refuses is a bad value; beyond that no range is checked here.
uint64_t parse_size(const char* key, const char* value) {
    uint64_t v;
    if (str_to_size_checked(value, &v) != 0) bad_value(key, value);
    return v;
}

// A block size: at least one byte, and it must fit the signed 32-bit field
// (never cut). A size out of that range is named by the operand written.
int32_t parse_block_size(const char* key, const char* value) {
    // Out-of-range sizes exit directly with status 1, with no usage text. For example, bs=0 and
    // bs=2147483648 both fail, while 2147483647 passes.
    uint64_t v = parse_size(key, value);
    if (v < 1 || v > INT32_MAX) {
        LOG2(LOG2_ERR, "tag", "%s=%llu error range: [1-%d]\n", key, static_cast<unsigned long long>(v), INT32_MAX);
        fflush(stderr);
        _exit(1);
    }
    return static_cast<int32_t>(v);
}

// "hash_mode": a comma list of digest names. Every name must be one - an
// unknown, empty or upper-case name is named and refused, never dropped
// while the others run.
uint32_t parse_hash_names(const char* key, char* value) {
    // Each comma is cut to 0 only while its name is checked and is then restored. "md5,sha1"
    // checks "md5", then "sha1", and the whole unchanged list is then passed to
    // file_hash_flag_parse.
    for (char* piece = value;;) {
        char* comma = strchr(piece, ',');
        if (comma) *comma = 0;
        const bool known = file_hash_flag_parse(piece) >= 0;
        if (!known) bad_value(key, piece);
        if (!comma) break;
        *comma = ',';
        piece = comma + 1;
    }
    return static_cast<uint32_t>(file_hash_flag_parse(value));
}

// A signed decimal read in full: leading blanks, an optional sign, digits.
bool read_decimal(const char* text, long long* out) {
    // Empty text, a bare sign, trailing characters (trailing blanks too) and digits that overflow
    // 64 bits all return false.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (__builtin_mul_overflow(v, 10ull, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*p - '0'), &v))
            return false;
    }
    if (*p) return false;
    // A negative value may reach LLONG_MAX + 1 in magnitude: "-9223372036854775808" gives v =
    // 2^63, and 0 - v wraps to LLONG_MIN.
    if (v > static_cast<unsigned long long>(LLONG_MAX) + (neg ? 1 : 0)) return false;
    *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

// A number for a field that holds 0 to max.
uint64_t parse_unsigned(const char* key, const char* value, uint64_t max) {
    long long v;
    // A negative or too large value is refused, not cut: with max UINT8_MAX, "256" and "-1" both
    // end in usage().
    if (!read_decimal(value, &v) || v < 0 || static_cast<unsigned long long>(v) > max) bad_value(key, value);
    return static_cast<uint64_t>(v);
}

// A number for a signed 32-bit field with a lower bound: smaller values take the bound.
int32_t parse_at_least(const char* key, const char* value, int32_t min) {
    long long v;
    // Only values above INT32_MAX are refused; any lower value, however negative, takes min.
    // bs_count=0 gives 1 and diff_max_count=-5 gives 0.
    if (!read_decimal(value, &v) || v > INT32_MAX) bad_value(key, value);
    return v < min ? min : static_cast<int32_t>(v);
}

// "clear_mode": hexadecimal, 00 to FF a byte, 100 random bytes.
uint32_t parse_clear_mode(const char* key, const char* value) {
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    // A "0x" or "0X" prefix is optional, so "ff" and "0xff" are the same value. Text empty after
    // the prefix is refused.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (!*p) bad_value(key, value);
    uint32_t v = 0;
    for (; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else bad_value(key, value);
        v = v * 16 + static_cast<uint32_t>(d);
        // The check runs after each digit, so v never grows past 0x100 * 16 + 15 before the
        // refusal. "0100" passes as 256 and "101" is refused.
        if (v > 0x100) bad_value(key, value);
    }
    return v;
}

// "cool_down": N and M minutes joined by "-" (or, when there is none, "_").
void parse_cool_down(dd_opts* o, const char* key, const char* value) {
    // '-' is looked for first, so neither half can carry a minus sign. "10-5" means 10 and 5
    // minutes, and "10_5" means the same.
    const char* sep = strchr(value, '-');
    if (!sep) sep = strchr(value, '_');
    if (!sep) bad_value(key, value);
    char work[32];
    size_t n = static_cast<size_t>(sep - value);
    long long w, r;
    // Each half is limited to half of the 64-bit range once in milliseconds, so each product and
    // their sum fit in 64 bits.
    constexpr long long max_minutes = static_cast<long long>(UINT64_MAX / 60000 / 2);
    // A first half of 32 characters or more does not fit the copy buffer and is refused.
    if (n >= sizeof work) bad_value(key, value);
    memcpy(work, value, n);
    work[n] = 0;
    if (!read_decimal(work, &w) || !read_decimal(sep + 1, &r) || w < 0 || r < 0 || w > max_minutes || r > max_minutes)
        bad_value(key, value);
    // Minutes become milliseconds: 10 becomes 600000.
    o->cool_down_work = static_cast<uint64_t>(w) * 60000;
    o->cool_down_rest = static_cast<uint64_t>(r) * 60000;
}

// "bad_fill_str": the fill pattern is the text followed by zero bytes, 32
// bytes in all; a longer text cannot be the pattern and is refused.
void parse_fill_text(dd_opts* o, const char* key, const char* value) {
    // One byte is kept back, so at least one zero byte follows the text. With a 32-byte field, 31
    // characters is the longest accepted.
    const size_t room = sizeof o->bad_fill_str - 1;
    const size_t len = strlen(value);
    if (len > room) {
        LOG2(LOG2_ERR, "tag", "%s=%s error length: %zu characters, at most %zu\n", key, value, len, room);
        fflush(stderr);
        _exit(1);
    }
    memset(o->bad_fill_str, 0, sizeof o->bad_fill_str);
    memcpy(o->bad_fill_str, value, len);
}

// A copy of value in the field (none for none), in place of the text before.
void set_text(char** field, const char* value) {
    // An earlier value given for the same field is freed, so repeating an operand does not keep
    // two copies.
    pl_free(*field);
    *field = value ? pl_strdup(value) : nullptr;
}

}  // namespace

[[noreturn]] void usage() {
    // The two numbers fill the usage text's bs_count and diff_max_count ranges.
    fprintf(stderr, k_usage, 4096, 8192);
    fflush(stderr);
    _exit(1);
}

// Splits text at commas and ORs in bit idx % 32 for each word found in words. The modulo keeps the
// shift below 32. An unknown word is logged and adds no bit. Commas are restored, so text is
// unchanged afterwards.
uint32_t parse_comma_flags(char* text, const char* words, const char* key) {
    uint32_t bits = 0;
    char* piece = text;
    while (true) {
        char* comma = strchr(piece, ',');
        if (comma) *comma = 0;
        int idx = str_list_index(words, piece);
        if (idx < 0) LOG2(LOG2_CRIT, "tag", "error: invalid arg [%s] in [%s]\n", piece, key);
        else bits |= 1u << (idx % 32);
        if (!comma) break;
        *comma = ',';
        piece = comma + 1;
    }
    return bits;
}

void kxdd_parse_operands(dd_opts* o, int argc, char** argv) {
    // argv[0] is the program name. A "--" operand is skipped and does not end the operands.
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (strcmp(arg, "--") == 0) continue;
        char* eq = strchr(arg, '=');
        // An operand without '=' or with an unknown key gets the usage text.
        if (!eq) usage();
        *eq = 0;
        int key = str_list_index(k_dd_keys, arg);
        *eq = '=';
        if (key < 0) usage();
        char* value = eq + 1;
        char name[32];
        // The key alone, up to 31 characters, names the operand in error messages.
        snprintf(name, sizeof name, "%.*s", static_cast<int>(eq - arg), arg);

        switch (key) {
        case K_BS:
            o->ibs = o->obs = parse_block_size(name, value);
            // ibs_text keeps the whole operand, key included ("bs=4M"), not only its value.
            set_text(&o->ibs_text, arg);
            break;
        case K_COUNT:
            o->count = parse_size(name, value);
            o->flags |= DD_F_COUNT;
            break;
        case K_SEEK:
            o->seek = parse_size(name, value);
            break;
        case K_SKIP:
            o->skip = parse_size(name, value);
            break;
        case K_OFFSET:
            o->seek = o->skip = parse_size(name, value);
            // offset= always counts in bytes on both sides, whatever iflag or oflag say.
            o->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
            break;
        case K_IF:
            set_text(&o->in_name, value);
            break;
        case K_OF:
            set_text(&o->out_name, value);
            break;
        case K_STATUS:
            // status words become bits 24 and up: status=md5 is word 2 and sets 1u << 26.
            o->flags |= parse_comma_flags(value, k_status_words, name) << 24;
            break;
        case K_PROXY:
            set_text(&o->proxy, value);
            break;
        case K_PROXY_URL:
            set_text(&o->proxy_url, value);
            break;
        case K_IBS:
            o->ibs = parse_block_size(name, value);
            set_text(&o->ibs_text, arg);
            break;
        case K_OBS:
            o->obs = parse_block_size(name, value);
            break;
        case K_CONV:
            o->flags |= parse_comma_flags(value, k_conv_words, name);
            break;
        case K_IFLAG: {
            uint32_t bits = parse_comma_flags(value, k_iflag_words, name) << 16;
            o->flags |= bits;
            // When the words parsed include the DD_F_IIMAGE bit, that bit ends up cleared in
            // o->flags, even if an earlier operand had set it. The same holds for DD_F_OIMAGE
            // below.
            if (bits & DD_F_IIMAGE) o->flags &= ~DD_F_IIMAGE;
            break;
        }
        case K_OFLAG: {
            uint32_t bits = parse_comma_flags(value, k_oflag_words, name) << 20;
            o->flags |= bits;
            if (bits & DD_F_OIMAGE) o->flags &= ~DD_F_OIMAGE;
            break;
        }
        case K_LEVEL:
            // The logger has said why; a level that is not one is a bad
            // operand like any other.
            if (log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, value) != 0) {
                fflush(stderr);
                _exit(1);
            }
            break;
        case K_RETRY_OPEN:
            o->retry_open = static_cast<uint32_t>(parse_unsigned(name, value, UINT32_MAX));
            // retry_open sets retry_mode 2 and retry_timeout_minutes sets it to 1, so whichever of
            // the two comes later decides the mode.
            o->retry_mode = 2;
            break;
        case K_BAD_FILL_STR:
            parse_fill_text(o, name, value);
            break;
        case K_BAD_SKIP_SECTORS:
            o->bad_skip_sectors = static_cast<uint32_t>(parse_unsigned(name, value, UINT32_MAX));
            break;
        case K_BAD_RETRY_COUNT:
            o->bad_retry_count = static_cast<uint32_t>(parse_unsigned(name, value, UINT32_MAX));
            break;
        case K_RETRY_TIMEOUT_MINUTES:
            o->retry_timeout_minutes = static_cast<uint32_t>(parse_unsigned(name, value, UINT32_MAX));
            o->retry_mode = 1;
            break;
        case K_RETRY_DELAY_SECONDS:
            o->retry_delay_seconds = static_cast<uint32_t>(parse_unsigned(name, value, UINT32_MAX));
            break;
        case K_DISABLE_OS_HIBERNATE:
            o->disable_os_hibernate = static_cast<uint8_t>(parse_unsigned(name, value, UINT8_MAX));
            break;
        case K_DISABLE_PACK_TRANSPORT:
            o->disable_pack_transport = static_cast<uint8_t>(parse_unsigned(name, value, UINT8_MAX));
            break;
        case K_COOL_DOWN:
            parse_cool_down(o, name, value);
            break;
        case K_BS_COUNT:
            o->bs_count = parse_at_least(name, value, 1);
            break;
        case K_CLEAR_MODE:
            o->clear_mode = parse_clear_mode(name, value);
            o->mode = DD_MODE_CLEAR;
            break;
        case K_HASH_MODE:
            // hash_mode, bcount_mode, diff_mode and sync_mode each overwrite bs_count. A bs_count=
            // only takes effect when it comes after them.
            o->hash_mode = parse_hash_names(name, value);
            o->mode = DD_MODE_HASH;
            o->bs_count = 32;
            break;
        case K_BCOUNT_MODE:
            o->mode = DD_MODE_BCOUNT;
            o->bs_count = 32;
            break;
        case K_DIFF_MODE:
            o->mode = DD_MODE_DIFF;
            // diff_mode clears any digest list an earlier hash_mode set.
            o->hash_mode = 0;
            if (strcmp(value, "byte") == 0) {
                o->diff_mode = MDIFF_BYTE_MODE;
            } else if (strcmp(value, "bs") == 0) {
                o->diff_mode = MDIFF_BS_MODE;
            } else if (strcmp(value, "bin") == 0) {
                o->mode = DD_MODE_DIFF_BIN;
                o->diff_mode = MDIFF_BYTE_MODE;
            } else {
                bad_value(name, value);
            }
            // These defaults replace any earlier diff_max_count=, bs=, ibs= or obs=. A
            // diff_max_count given after diff_mode still sets its own value.
            o->diff_max_count = 8;
            o->bs_count = 512;
            o->ibs = o->obs = DD_BS_DIFF;
            // With ibs_text cleared, no block-size operand text is kept once diff_mode has reset
            // the sizes.
            set_text(&o->ibs_text, nullptr);
            break;
        case K_DIFF_MAX_COUNT:
            o->diff_max_count = parse_at_least(name, value, 0);
            break;
        case K_SYNC_MODE:
            o->mode = DD_MODE_SYNC;
            o->bs_count = 512;
            // As with diff_mode, block sizes given earlier are replaced and their operand text is
            // dropped.
            o->ibs = o->obs = DD_BS_DIFF;
            set_text(&o->ibs_text, nullptr);
            break;
        }
    }
}
