// Operands -> settings, in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kxdd_opts.h"
#include "libdd/dd_opts.h"
#include "liblog/log2.h"
#include "support/log_capture.h"

namespace {

// Owns one set of settings for a single parse. dd_opts_init runs on construction and dd_opts_free
// runs at scope end, so whatever the parse stored is handed back even when a check fails. Each
// case starts from the defaults that the Defaults test pins.
struct parsed {
    dd_opts o;
    parsed() { dd_opts_init(&o); }
    ~parsed() { dd_opts_free(&o); }
};

// Parses the operands into fresh settings.
void parse(parsed& p, std::vector<std::string> args) {
    // Holds writable, NUL-terminated copies of the operands, kept alive until the parse returns,
    // and argv points into them. Growing the outer vector moves each inner vector, which keeps its
    // heap buffer, so pointers taken from earlier elements stay valid.
    std::vector<std::vector<char>> store;
    // argv[0] carries the program name as main would receive it, so the operands begin at index 1.
    std::vector<char*> argv{const_cast<char*>("kxdd")};
    for (auto& a : args) {
        store.emplace_back(a.begin(), a.end());
        // The copied range holds no terminator, so one is appended before data() is taken.
        store.back().push_back(0);
        argv.push_back(store.back().data());
    }
    // No result is read. An operand the parser refuses ends the process with status 1, as the
    // death tests below check, so returning here means every operand was accepted.
    kxdd_parse_operands(&p.o, static_cast<int>(argv.size()), argv.data());
}

// Checks what dd_opts_init alone gives, with no operand parsed. 2097152 is 2 x 1048576, the same
// as bs=2M. The two flag bits set here, 18 and 22, are the ones iflag=file and oflag=file clear in
// the table below.
TEST(KxddOpts, Defaults) {
    parsed p;
    EXPECT_EQ(p.o.mode, DD_MODE_COPY);
    EXPECT_EQ(p.o.flags, (1u << 18) | (1u << 22));
    EXPECT_EQ(p.o.ibs, 2097152);
    EXPECT_EQ(p.o.obs, 2097152);
    EXPECT_EQ(p.o.retry_mode, 1u);
    EXPECT_EQ(p.o.retry_delay_seconds, 5u);
    EXPECT_EQ(p.o.retry_timeout_minutes, 1u);
    EXPECT_EQ(p.o.disable_os_hibernate, 1);
    EXPECT_EQ(p.o.in_name, nullptr);
    EXPECT_EQ(p.o.out_name, nullptr);
}

// One row of the operand table: name labels failures through SCOPED_TRACE, args are parsed in
// order, and check inspects the settings that result.
struct opt_case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const dd_opts&)> check;
};

// Each row is parsed into its own fresh settings, so rows never see each other's effects. Several
// rows pair the same operands in both orders because the result depends on order.
TEST(KxddOpts, OperandTable) {
    const opt_case cases[] = {
        {"bs sets both", {"bs=1M"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 1 << 20); EXPECT_EQ(o.obs, 1 << 20); }},
        {"ibs obs apart", {"ibs=4k", "obs=512"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 4096); EXPECT_EQ(o.obs, 512); }},
        {"bs before diff_mode", {"bs=1M", "diff_mode=byte"},
         [](const dd_opts& o) {
             // diff_mode sets its own block size, 65536, over a bs given earlier; the next row
             // shows that a bs given after it still wins with 1 << 20. The same operand also sets
             // diff_max_count to 8 and bs_count to 512. diff_mode=byte stores 2, while
             // diff_mode=bs stores 4.
             EXPECT_EQ(o.ibs, 65536);
             EXPECT_EQ(o.mode, DD_MODE_DIFF);
             EXPECT_EQ(o.diff_mode, 2u);
             EXPECT_EQ(o.diff_max_count, 8);
             EXPECT_EQ(o.bs_count, 512);
         }},
        {"bs after diff_mode", {"diff_mode=bs", "bs=1M"},
         [](const dd_opts& o) { EXPECT_EQ(o.ibs, 1 << 20); EXPECT_EQ(o.diff_mode, 4u); }},
        {"diff_mode bin", {"diff_mode=bin"},
         [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN); EXPECT_EQ(o.diff_mode, 2u); }},
        {"count sizes and flag", {"count=2k"},
         [](const dd_opts& o) { EXPECT_EQ(o.count, 2048u); EXPECT_TRUE(o.flags & (1u << 29)); }},
        {"seek skip", {"seek=3b", "skip=1.5k"}, [](const dd_opts& o) { EXPECT_EQ(o.seek, 1536u); EXPECT_EQ(o.skip, 1536u); }},
        {"offset counts bytes", {"offset=10"},
         [](const dd_opts& o) {
             // offset=10 sets both seek and skip to 10, and sets bits 16 and 20 with them. The
             // seek=3b and skip=1.5k row above reaches the same 1536 by two routes: 3 x 512 and
             // 1.5 x 1024.
             EXPECT_EQ(o.seek, 10u);
             EXPECT_EQ(o.skip, 10u);
             EXPECT_TRUE(o.flags & (1u << 16));
             EXPECT_TRUE(o.flags & (1u << 20));
         }},
        {"offset with off_blocks either order", {"conv=off_blocks", "offset=10"},
         [](const dd_opts& o) { EXPECT_TRUE(o.flags & (1u << 7)); EXPECT_TRUE(o.flags & (1u << 16)); }},
        {"names and repeats", {"if=a", "of=b", "if=c", "proxy=p", "proxy_url=http://h"},
         [](const dd_opts& o) {
             // A repeated if= keeps the last value, so in_name is c. proxy and proxy_url land in
             // separate fields, so a key that is a prefix of another does not capture it.
             EXPECT_STREQ(o.in_name, "c");
             EXPECT_STREQ(o.out_name, "b");
             EXPECT_STREQ(o.proxy, "p");
             EXPECT_STREQ(o.proxy_url, "http://h");
         }},
        {"value with equals signs", {"if=a=b=c"}, [](const dd_opts& o) { EXPECT_STREQ(o.in_name, "a=b=c"); }},
        {"every conv word", {"conv=notrunc,sync,noerror,fsync,swab,resume,bad_read,off_blocks,cal_one_task,cal_force_local"},
         [](const dd_opts& o) { EXPECT_EQ(o.flags & 0x3FFu, 0x3FFu); }},
        {"iflag words", {"iflag=skip_bytes,direct,vss"},
         [](const dd_opts& o) { EXPECT_EQ(o.flags & 0xF0000u, 0xF0000u); }},
        {"iflag file clears image parsing", {"iflag=file,direct"},
         [](const dd_opts& o) { EXPECT_TRUE(o.flags & (1u << 17)); EXPECT_FALSE(o.flags & (1u << 18)); }},
        {"oflag direct keeps image parsing", {"oflag=direct"},
         [](const dd_opts& o) { EXPECT_TRUE(o.flags & (1u << 21)); EXPECT_TRUE(o.flags & (1u << 22)); }},
        {"oflag file", {"oflag=seek_bytes,file"},
         [](const dd_opts& o) { EXPECT_TRUE(o.flags & (1u << 20)); EXPECT_FALSE(o.flags & (1u << 22)); }},
        {"status words", {"status=none,noxfer,md5,sha1"}, [](const dd_opts& o) { EXPECT_EQ(o.flags >> 24 & 0xF, 0xFu); }},
        {"cool_down with underscore", {"cool_down=5_1"},
         [](const dd_opts& o) { EXPECT_EQ(o.cool_down_work, 300000u); EXPECT_EQ(o.cool_down_rest, 60000u); }},
        {"cool_down dash wins", {"cool_down=2-3"},
         [](const dd_opts& o) { EXPECT_EQ(o.cool_down_work, 120000u); EXPECT_EQ(o.cool_down_rest, 180000u); }},
        {"bs_count at least 1", {"bs_count=0"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 1); }},
        {"bs_count negative", {"bs_count=-5"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 1); }},
        {"diff_max_count at least 0", {"diff_max_count=-3"}, [](const dd_opts& o) { EXPECT_EQ(o.diff_max_count, 0); }},
        {"clear_mode hex random", {"clear_mode=100"},
         [](const dd_opts& o) { EXPECT_EQ(o.clear_mode, 256u); EXPECT_EQ(o.mode, DD_MODE_CLEAR); }},
        {"clear_mode hex byte", {"clear_mode=ff"}, [](const dd_opts& o) { EXPECT_EQ(o.clear_mode, 255u); }},
        {"clear_mode 0x prefix", {"clear_mode=0x1A"}, [](const dd_opts& o) { EXPECT_EQ(o.clear_mode, 26u); }},
        {"retry_open then timeout", {"retry_open=3", "retry_timeout_minutes=2"},
         [](const dd_opts& o) {
             // retry_open given first leaves retry_mode at its default of 1. The next row, with
             // the same two operands reversed, ends with 2, so operand order decides retry_mode.
             EXPECT_EQ(o.retry_mode, 1u);
             EXPECT_EQ(o.retry_open, 3u);
             EXPECT_EQ(o.retry_timeout_minutes, 2u);
         }},
        {"timeout then retry_open", {"retry_timeout_minutes=2", "retry_open=3"},
         [](const dd_opts& o) { EXPECT_EQ(o.retry_mode, 2u); }},
        {"bad sector settings", {"bad_fill_str=BAD!", "bad_skip_sectors=16", "bad_retry_count=3", "retry_delay_seconds=9"},
         [](const dd_opts& o) {
             // Counters take plain decimals, and the fill text is copied into the settings as
             // written.
             EXPECT_STREQ(o.bad_fill_str, "BAD!");
             EXPECT_EQ(o.bad_skip_sectors, 16u);
             EXPECT_EQ(o.bad_retry_count, 3u);
             EXPECT_EQ(o.retry_delay_seconds, 9u);
         }},
        {"fill pattern of 32 fits", {"bad_fill_str=" + std::string(32, 'x')},
         [](const dd_opts& o) { EXPECT_EQ(strlen(o.bad_fill_str), 32u); }},
        {"a later fill text replaces the earlier one whole", {"bad_fill_str=ABCDEFGH", "bad_fill_str=x"},
         [](const dd_opts& o) {
             EXPECT_STREQ(o.bad_fill_str, "x");
             // sizeof counts the whole array, 33 bytes (32 characters and a terminator), so this
             // compares every byte: x followed by 32 NULs, with nothing of ABCDEFGH left after the
             // terminator.
             EXPECT_EQ(std::string(o.bad_fill_str, sizeof o.bad_fill_str), "x" + std::string(32, '\0'));
         }},
        {"disable bytes", {"disable_os_hibernate=0", "disable_pack_transport=1"},
         [](const dd_opts& o) { EXPECT_EQ(o.disable_os_hibernate, 0); EXPECT_EQ(o.disable_pack_transport, 1); }},
        {"hash_mode", {"hash_mode=md5,psha256"},
         [](const dd_opts& o) {
             // The bits of md5 and psha256 combine into 0x21 in hash_mode. Choosing this mode also
             // sets bs_count to 32, as bcount_mode does in the next row, whose value is not read
             // at all.
             EXPECT_EQ(o.mode, DD_MODE_HASH);
             EXPECT_EQ(o.hash_mode, 0x21u);
             EXPECT_EQ(o.bs_count, 32);
         }},
        {"bcount_mode value unread", {"bcount_mode=anything"},
         [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_BCOUNT); EXPECT_EQ(o.bs_count, 32); }},
        {"sync_mode", {"bs=1M", "sync_mode=auto"},
         [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_SYNC); EXPECT_EQ(o.ibs, 65536); EXPECT_EQ(o.bs_count, 512); }},
        {"double dash skipped anywhere", {"--", "bs=512", "--"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 512); }},
        // The block size as written, for the messages that name it.
        {"block size text", {"bs=1G"}, [](const dd_opts& o) { EXPECT_STREQ(o.ibs_text, "bs=1G"); }},
        {"the later block size text", {"bs=1G", "ibs=2k", "obs=4k"},
         [](const dd_opts& o) { EXPECT_STREQ(o.ibs_text, "ibs=2k"); }},
        {"no block size text by default", {"count=1"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs_text, nullptr); }},
        {"a mode's own block size has no text", {"bs=1M", "diff_mode=byte"},
         [](const dd_opts& o) { EXPECT_EQ(o.ibs_text, nullptr); }},
        {"largest block size", {"bs=2147483647"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 2147483647); }},
        {"large exact count", {"count=18446744073709551615"},
         [](const dd_opts& o) { EXPECT_EQ(o.count, 18446744073709551615ull); }},
    };
    // parsed is declared inside the loop, so each row starts from dd_opts_init and its settings
    // are freed before the next row. The trace is opened after the parse, which can only fail by
    // exiting, and it covers the check.
    for (const auto& c : cases) {
        parsed p;
        parse(p, c.args);
        SCOPED_TRACE(c.name);
        c.check(p.o);
    }
}

TEST(KxddOpts, LevelOperandSetsTheLogger) {
    // The result of level= is read from the logger through log2_get_level rather than from the
    // settings, and cap is held for the whole test.
    log_capture cap(6);
    parsed p;
    parse(p, {"level=verb"});
    EXPECT_EQ(log2_get_level(nullptr), 8);
}

TEST(KxddOpts, CommaListsAreRestored) {
    // The list is passed as a writable array and checked afterwards: parse_comma_flags must leave
    // it as it was, while returning 0x3 for notrunc and sync.
    char text[] = "notrunc,sync";
    EXPECT_EQ(parse_comma_flags(text, k_conv_words, "conv"), 0x3u);
    EXPECT_STREQ(text, "notrunc,sync");
}

// Every operand that takes a size or a number, with the field it sets.
uint64_t field_of(const dd_opts& o, const std::string& key) {
    // Maps each operand to the field it sets, so one table can drive every key. bs and ibs both
    // read ibs, offset reads skip (seek gets the same value), and cool_down reads only the work
    // time. An unknown key records a failure and returns 0 so the loops go on.
    if (key == "bs" || key == "ibs") return static_cast<uint64_t>(o.ibs);
    if (key == "obs") return static_cast<uint64_t>(o.obs);
    if (key == "count") return o.count;
    if (key == "skip" || key == "offset") return o.skip;
    if (key == "seek") return o.seek;
    if (key == "bad_skip_sectors") return o.bad_skip_sectors;
    if (key == "bad_retry_count") return o.bad_retry_count;
    if (key == "retry_open") return o.retry_open;
    if (key == "retry_timeout_minutes") return o.retry_timeout_minutes;
    if (key == "retry_delay_seconds") return o.retry_delay_seconds;
    if (key == "disable_os_hibernate") return o.disable_os_hibernate;
    if (key == "disable_pack_transport") return o.disable_pack_transport;
    if (key == "bs_count") return static_cast<uint64_t>(o.bs_count);
    if (key == "diff_max_count") return static_cast<uint64_t>(o.diff_max_count);
    if (key == "clear_mode") return o.clear_mode;
    // cool_down gives the work time in milliseconds: 5-1 is 5 x 60000 = 300000 and 2_3 gives
    // 120000, so '-' and '_' both separate the two numbers.
    if (key == "cool_down") return o.cool_down_work;
    ADD_FAILURE() << "no field for " << key;
    return 0;
}

// These keys take a size with units, while the counter keys take only plain decimals, as the two
// tables below check.
const std::vector<std::string> k_size_keys{"count", "skip", "seek", "offset", "bs", "ibs", "obs"};
const std::vector<std::string> k_counter_keys{"bad_skip_sectors", "bad_retry_count", "retry_open",
                                              "retry_timeout_minutes", "retry_delay_seconds"};

// Texts each operand takes, and what they give: a size is digits with an
// optional fraction and one unit at most (letters in any case), cut to a
// whole number at the end; a counter is a plain decimal number.
TEST(KxddOpts, NumberTextsTaken) {
    // Each row's text is tried against every key in its list and must give want.
    struct row {
        std::vector<std::string> keys;
        const char* text;
        uint64_t want;
    };
    // Worked units from the rows: w is 2 (2w gives 4) and b is 512 (2b gives 1024). k and K are
    // 1024 while kB, KB and kb are 1000, so 1.9k is 1945.6 cut to 1945, and 0.000249MB is 249.
    // Zero, 1T and values past 2147483647 are tried only on count, skip, seek and offset, because
    // bs, ibs and obs refuse sizes outside 1 to 2147483647.
    const row rows[] = {
        {k_size_keys, "7", 7},
        {k_size_keys, "3c", 3},
        {k_size_keys, "2w", 4},
        {k_size_keys, "2b", 1024},
        {k_size_keys, "1k", 1024},
        {k_size_keys, "1K", 1024},
        {k_size_keys, "1kB", 1000},
        {k_size_keys, "1KB", 1000},
        {k_size_keys, "1kb", 1000},
        {k_size_keys, "1M", 1048576},
        {k_size_keys, "1m", 1048576},
        {k_size_keys, "1MB", 1000000},
        {k_size_keys, "1G", 1073741824},
        {k_size_keys, "1.5k", 1536},
        {k_size_keys, ".5k", 512},
        {k_size_keys, "1.9k", 1945},
        {k_size_keys, "1.", 1},
        {k_size_keys, "7.99", 7},
        {k_size_keys, "0.000249MB", 249},
        {k_size_keys, "010", 10},  // decimal, never octal
        {k_size_keys, "2147483647", 2147483647},
        {{"count", "skip", "seek", "offset"}, "0", 0},
        {{"count", "skip", "seek", "offset"}, "1T", 1ull << 40},
        {{"count", "skip", "seek", "offset"}, "18446744073709551615", UINT64_MAX},
        {k_counter_keys, "0", 0},
        {k_counter_keys, "16", 16},
        {k_counter_keys, "+16", 16},
        {k_counter_keys, "4294967295", 4294967295u},
        {{"disable_os_hibernate", "disable_pack_transport"}, "255", 255},
        {{"bs_count", "diff_max_count"}, "2147483647", 2147483647},
        // below their lower bounds, bs_count and diff_max_count take the bound
        {{"bs_count"}, "0", 1},
        {{"bs_count"}, "-5", 1},
        {{"diff_max_count"}, "-3", 0},
        {{"clear_mode"}, "ff", 255},
        {{"clear_mode"}, "0x1A", 26},
        {{"clear_mode"}, "100", 256},
        {{"cool_down"}, "5-1", 300000},
        {{"cool_down"}, "2_3", 120000},
    };
    // Each key and text pair is parsed alone into fresh settings and read back through field_of.
    for (const row& r : rows) {
        for (const std::string& key : r.keys) {
            SCOPED_TRACE(key + "=" + r.text);
            parsed p;
            parse(p, {key + "=" + r.text});
            EXPECT_EQ(field_of(p.o, key), r.want);
        }
    }
}

// The regular expression that matches text as it stands.
std::string re_quote(const std::string& text) {
    // Escapes every character the death-test pattern would treat as special, so texts such as 1.5,
    // 1..5 or +1 are matched as they stand.
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// Texts each operand refuses: status 1 and a line naming the operand and
// the text (a block size out of range, by its value and the one true range).
TEST(KxddOptsDeath, NumberTextsRefused) {
    // Holds the texts that each key in its list must refuse.
    struct row {
        std::vector<std::string> keys;
        std::vector<std::string> texts;
    };
    // Every row must end the process with status 1 and the message invalid value [text] in [key].
    // The refused size texts include 18446744073709551616, one past UINT64_MAX, and 100000P, which
    // is past 64 bits as well.
    const row rows[] = {
        // stacked units, exponents, other bases, blanks, signs, no number
        {k_size_keys, {"1kk", "1bb", "2ww", "1kM", "2bk", "1cc", "1e3", "1E3", "1.5e2", "0x10", "-1", "+1", " 1",
                       "1 ", "", "k", "1KiB", "1..5", ".", "1,5", "18446744073709551616", "100000P"}},
        {k_counter_keys, {"", "x", "1k", "1.5", "-1", "4294967296", "7 ", "0x10", "1e3"}},
        {{"disable_os_hibernate", "disable_pack_transport"}, {"256", "-1", "1k", "x"}},
        {{"bs_count", "diff_max_count"}, {"1.5", "1k", "2147483648", "x", ""}},
        {{"clear_mode"}, {"101", "zz", "", "1ff", "0x"}},
        {{"cool_down"}, {"5", "a-b", "1k-1", "-1", "1-"}},
    };
    // Each key and text pair runs in its own death test. The _exit(0) after the parse turns an
    // accepted text into status 0, which fails the expectation of status 1.
    for (const row& r : rows) {
        for (const std::string& key : r.keys) {
            for (const std::string& text : r.texts) {
                SCOPED_TRACE(key + "=" + text);
                EXPECT_EXIT(
                    {
                        parsed p;
                        parse(p, {key + "=" + text});
                        _exit(0);
                    },
                    testing::ExitedWithCode(1), "invalid value \\[" + re_quote(text) + "\\] in \\[" + key + "\\]");
            }
        }
    }
    // A block size that is a size but out of range.
    const std::pair<const char*, const char*> ranges[] = {
        {"0", "0"},          {"0.5", "0"},          {".0009k", "0"},
        {"2G", "2147483648"}, {"3G", "3221225472"}, {"1P", "1125899906842624"},
    };
    // A block size that parses but falls outside 1 to 2147483647 is reported by its value after
    // the units. So 3G shows as 3 x 1073741824 = 3221225472, while 0.5 and .0009k (0.9216 bytes)
    // show as 0, since the value is cut to a whole number first.
    for (const char* key : {"bs", "ibs", "obs"}) {
        for (const auto& [text, value] : ranges) {
            SCOPED_TRACE(std::string(key) + "=" + text);
            // The pattern starts with a blank and names the key given, not always bs, followed by
            // the converted value and the allowed range.
            const std::string re = std::string(" ") + key + "=" + value + " error range: \\[1-2147483647\\]";
            EXPECT_EXIT(
                {
                    parsed p;
                    parse(p, {std::string(key) + "=" + text});
                    _exit(0);
                },
                testing::ExitedWithCode(1), re);
        }
    }
}

// One operand list the parser must refuse, with a pattern that its standard error must match.
struct bad_case {
    std::vector<std::string> args;
    const char* stderr_re;
};

// Unknown words and malformed operands end with usage: kxdd, while empty list items and unknown
// flag words are named in the message. A hash_mode list holding usage ends with the usage text
// even with sha3 in it.
TEST(KxddOptsDeath, BadOperandsEndWithStatus1) {
    const bad_case cases[] = {
        {{"foo"}, "usage: kxdd"},
        {{"-v", "if=x"}, "usage: kxdd"},
        {{"bogus=1"}, "usage: kxdd"},
        {{"conv=notrunc,,sync"}, "error: invalid arg \\[\\] in \\[conv\\]"},
        {{"conv=notrunc,"}, "error: invalid arg \\[\\] in \\[conv\\]"},
        {{"iflag=bogus"}, "error: invalid arg \\[bogus\\] in \\[iflag\\]"},
        {{"status=md5,fast"}, "error: invalid arg \\[fast\\] in \\[status\\]"},
        {{"hash_mode=foo"}, "usage: kxdd"},
        // A list with one name that is none is refused whole, naming it.
        {{"hash_mode=md5,sha3"}, "error: invalid value \\[sha3\\] in \\[hash_mode\\]"},
        {{"hash_mode=md5,sha-1"}, "error: invalid value \\[sha-1\\] in \\[hash_mode\\]"},
        {{"hash_mode=md5,SHA256"}, "error: invalid value \\[SHA256\\] in \\[hash_mode\\]"},
        {{"hash_mode=sha1,,md5"}, "error: invalid value \\[\\] in \\[hash_mode\\]"},
        {{"hash_mode=md5,"}, "error: invalid value \\[\\] in \\[hash_mode\\]"},
        {{"hash_mode=md5,sha3,usage"}, "usage: kxdd"},
        {{"diff_mode=fast"}, "usage: kxdd"},
        {{"cool_down=5"}, "usage: kxdd"},
        {{"cool_down=a-b"}, "invalid value \\[a-b\\] in \\[cool_down\\]"},
        {{"seek=1KiB"}, "invalid value \\[1KiB\\] in \\[seek\\]"},
        {{"count=x"}, "invalid value \\[x\\] in \\[count\\]"},
        {{"skip=-1"}, "invalid value \\[-1\\] in \\[skip\\]"},
        {{"skip=1x2k"}, "invalid value"},
        {{"count=18446744073709551616"}, "invalid value"},
        {{"count=100000P"}, "invalid value"},
        // A bad block size is named by the operand given.
        {{"level=bogus"}, "error: invalid level \\[bogus\\]"},
        {{"bs="}, "invalid value \\[\\] in \\[bs\\]"},
        {{"bs=4294967808"}, " bs=4294967808 error range: \\[1-2147483647\\]"},
        {{"bs=0"}, " bs=0 error range: \\[1-2147483647\\]"},
        {{"ibs=4294967808"}, " ibs=4294967808 error range: \\[1-2147483647\\]"},
        {{"obs=3G"}, "obs=3221225472 error range: \\[1-2147483647\\]"},
        {{"retry_open=abc"}, "invalid value \\[abc\\] in \\[retry_open\\]"},
        {{"retry_open=-1"}, "invalid value"},
        {{"retry_open=4294967296"}, "invalid value"},
        {{"disable_os_hibernate=256"}, "invalid value"},
        {{"bs_count=1.5"}, "invalid value"},
        {{"clear_mode=101"}, "invalid value \\[101\\] in \\[clear_mode\\]"},
        {{"clear_mode=zz"}, "invalid value"},
        {{"clear_mode="}, "invalid value"},
        {{"bad_fill_str=" + std::string(33, 'x')}, "bad_fill_str=x{33} error length: 33 characters, at most 32"},
    };
    // Only the first operand labels the trace. Each case runs in a child process, where _exit(0)
    // marks acceptance as in the test above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EXIT(
            {
                parsed p;
                parse(p, c.args);
                _exit(0);
            },
            testing::ExitedWithCode(1), c.stderr_re);
    }
}

}  // namespace
