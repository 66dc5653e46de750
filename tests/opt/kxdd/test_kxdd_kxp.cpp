// kxdd against a kxsd server ("kxp://" and "kxps://" names): copies both
// ways and between two remote files, the jobs the server runs for the
// engine (hash, byte count, compare digests, wipe), and the failures of
// the link: a refused login, a connection lost in the middle of a
// transfer, a server that stops answering, TLS.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "kxsd_server/kxsd_server_proc.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // only reached when something is wrong

// "kxp://user:pass@127.0.0.1:PORT/name?query".
std::string kxp_url(const kxsd_server_proc& srv, const std::string& name, const std::string& query = {},
                    const std::string& scheme = "kxp", const std::string& password = "pass") {
    std::string u = scheme + "://user:" + password + "@127.0.0.1:" + std::to_string(srv.port()) + "/" + name;
    return query.empty() ? u : u + "?" + query;
}

// kxdd under a time limit, so that a hang fails the test instead of stalling it.
proc_result kxdd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"timeout", "120", kxdd_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_proc(argv);
}

// The first word a digest tool prints for a file ("SM3(file)= hex" of openssl).
std::string tool_digest(const std::vector<std::string>& argv, const std::string& path) {
    std::vector<std::string> a = argv;
    a.push_back(path);
    proc_result r = run_proc(a);
    if (r.status != 0) return {};
    size_t eq = r.out.find("= ");
    if (eq != std::string::npos && r.out.find('(') < eq) return r.out.substr(eq + 2, r.out.find('\n') - eq - 2);
    return r.out.substr(0, r.out.find_first_of(" \n"));
}

// The digest printed on the summary line "NAME: hex".
std::string printed_digest(const std::string& err, const std::string& name) {
    std::string text = "\n" + err;
    size_t at = text.find("\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

// Requests of a command (and control code, when given) in the server's log.
size_t count_requests(const kxsd_server_proc& srv, int cmd, int code = -1) {
    size_t n = 0;
    for (const mini_json& r : srv.requests(cmd))
        if (code < 0 || r["code"].i() == code) ++n;
    return n;
}

bool fault_fired(const kxsd_server_proc& srv) {
    for (const mini_json& r : srv.requests())
        if (r.has("fault")) return true;
    return false;
}

// The server holds a request without answer.
bool stalled(const kxsd_server_proc& srv) {
    for (const mini_json& r : srv.requests())
        if (contains(r["fault"].s(), "stall:")) return true;
    return false;
}

// A failed run may leave a part of the output, but only the right bytes.
void expect_prefix(const std::string& got, const std::string& want) {
    EXPECT_LE(got.size(), want.size());
    EXPECT_TRUE(got == want.substr(0, got.size())) << "a byte of the output is wrong";
}

class KxddKxp : public testing::Test {
protected:
    temp_dir dir;
};

// ---- copies

struct copy_case {
    const char* name;
    size_t size;
    std::vector<std::string> ops;  // of both programs
    size_t old_out;                // an existing output of this many other bytes; 0: none
    const char* query;             // more URL options
};

struct route {
    const char* name;
    bool in_remote, out_remote;
};

// Every case runs from the server, to it and between two of its files
// (packed blocks pass through unchanged), with packed and with plain
// transfers; GNU dd gives the bytes on local files.
TEST_F(KxddKxp, CopiesMatchGnuDdEveryWay) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const copy_case cases[] = {
        {"odd_size_odd_bs", 3000001, {"bs=100000"}, 0, ""},
        {"skip_seek_count_truncates", 1000003, {"bs=4096", "skip=7", "seek=3", "count=100"}, 500000, ""},
        {"notrunc_in_place", 1000003, {"bs=1000", "conv=notrunc", "seek=5", "count=33"}, 200000, ""},
        // A byte seek of a block or more: below one, GNU dd opens the output
        // with truncation.
        {"byte_offsets", 300007, {"bs=65536", "iflag=skip_bytes", "skip=777", "oflag=seek_bytes", "seek=66770"},
         100000, ""},
        {"reblocking", 100001, {"ibs=700", "obs=3000", "skip=2"}, 0, ""},
        // Blocks larger than one request: each goes in several.
        {"blocks_over_requests", 1500001, {"bs=1M"}, 0, "mblock-size=100000"},
    };
    const route routes[] = {{"remote_to_local", true, false}, {"local_to_remote", false, true},
                            {"remote_to_remote", true, true}};
    for (const copy_case& c : cases) {
        const std::string data = random_bytes(c.size, 31);
        const std::string old = random_bytes(c.old_out, 32);
        write_file(dir.file("in"), data);
        write_file(srv.file("in"), data);
        // The oracle.
        write_file(dir.file("ref"), old);
        if (c.old_out == 0) std::remove(dir.file("ref").c_str());
        std::vector<std::string> dd_args{"dd", "if=" + dir.file("in"), "of=" + dir.file("ref")};
        dd_args.insert(dd_args.end(), c.ops.begin(), c.ops.end());
        proc_result ref = run_proc(dd_args);
        ASSERT_EQ(ref.status, 0) << excerpt(ref.err);
        const std::string want = read_file(dir.file("ref"));
        for (const char* pack : {"", "pack=none"}) {
            std::string query = c.query;
            if (*pack) query += (query.empty() ? "" : "&") + std::string(pack);
            for (const route& r : routes) {
                SCOPED_TRACE(std::string(c.name) + " " + r.name + " " + (*pack ? pack : "lz4"));
                const std::string out = r.out_remote ? srv.file("out") : dir.file("out");
                write_file(out, old);
                if (c.old_out == 0) std::remove(out.c_str());
                const size_t switches_before = count_requests(srv, 20);
                std::vector<std::string> args{
                    "if=" + (r.in_remote ? kxp_url(srv, "in", query) : dir.file("in")),
                    "of=" + (r.out_remote ? kxp_url(srv, "out", query) : out)};
                args.insert(args.end(), c.ops.begin(), c.ops.end());
                proc_result p = kxdd(args);
                ASSERT_EQ(p.status, 0) << excerpt(p.err);
                const std::string got = read_file(out);
                EXPECT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want) << "the copy differs from GNU dd's";
                // Every connection agreed the asked pack method with the server.
                std::vector<mini_json> sw = srv.requests(20);
                ASSERT_GT(sw.size(), switches_before);
                for (size_t i = switches_before; i < sw.size(); ++i) {
                    if (sw[i]["code"].i() != 10001) continue;
                    EXPECT_EQ(sw[i]["text"].s(), *pack ? "none" : "lz4");
                }
                EXPECT_TRUE(read_file(srv.file("in")) == data);
            }
        }
    }
    std::string log;
    for (const mini_json& r : srv.requests())
        if (r.has("server_error")) log += r["server_error"].s();
    EXPECT_TRUE(log.empty()) << excerpt(log);
}

// A seek into a remote file keeps what it holds before the seek offset: the
// open asks for no truncation and the file is cut at the offset. Without a
// seek the open truncates, as ever.
TEST_F(KxddKxp, SeekKeepsTheRemoteFileBeforeTheOffset) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(5000, 41);
    const std::string old = random_bytes(20000, 42);
    write_file(dir.file("in"), data);
    struct row {
        const char* seek;
        size_t at;
        bool open_truncates;
    };
    for (const row& w : {row{"seek=3", 3000, false}, row{"seek=0", 0, true}}) {
        SCOPED_TRACE(w.seek);
        write_file(srv.file("out"), old);
        const size_t opens_before = srv.requests(10).size();
        const size_t cuts_before = srv.requests(16).size();
        proc_result p = kxdd({"if=" + dir.file("in"), "of=" + kxp_url(srv, "out"), "bs=1000", w.seek});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(read_file(srv.file("out")) == old.substr(0, w.at) + data);
        const std::vector<mini_json> opens = srv.requests(10);
        ASSERT_EQ(opens.size(), opens_before + 1);
        EXPECT_EQ((opens.back()["fields"]["mode"].i() & 0x20) != 0, w.open_truncates);
        // The cut comes first; the check for space grows the file and cuts it back after.
        const std::vector<mini_json> cuts = srv.requests(16);
        if (w.at) {
            ASSERT_GT(cuts.size(), cuts_before);
            EXPECT_EQ(cuts[cuts_before]["fields"]["len"].i(), static_cast<int64_t>(w.at));
        }
    }
}

// conv=resume goes on behind what an earlier run wrote (an odd length, so
// the copy continues inside a block); a complete output has nothing left (7).
TEST_F(KxddKxp, ResumeAPartialCopy) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(3000001, 59);
    write_file(srv.file("in"), data);
    write_file(dir.file("in"), data);
    const route routes[] = {{"remote_to_local", true, false}, {"local_to_remote", false, true},
                            {"remote_to_remote", true, true}};
    for (const route& r : routes) {
        SCOPED_TRACE(r.name);
        const std::string out = r.out_remote ? srv.file("out") : dir.file("out");
        write_file(out, data.substr(0, 1234567));
        const std::vector<std::string> args{"if=" + (r.in_remote ? kxp_url(srv, "in") : dir.file("in")),
                                            "of=" + (r.out_remote ? kxp_url(srv, "out") : out), "bs=64K",
                                            "conv=resume"};
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(contains(clean_err(p.err), "1765434 bytes (1.7M) copied")) << excerpt(p.err);
        EXPECT_TRUE(read_file(out) == data);
        p = kxdd(args);
        EXPECT_EQ(p.status, 7) << excerpt(p.err);
        EXPECT_TRUE(read_file(out) == data);
    }
}

// Blocks whose packed form one message cannot carry (its length has 24
// bits): every way, and between two remote files, where packed blocks
// otherwise pass through in one request each.
TEST_F(KxddKxp, BlocksLargerThanOneMessage) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes((40u << 20) + 3, 58);
    write_file(srv.file("in"), data);
    write_file(dir.file("in"), data);
    const route routes[] = {{"remote_to_remote", true, true}, {"remote_to_local", true, false},
                            {"local_to_remote", false, true}};
    for (const route& r : routes) {
        SCOPED_TRACE(r.name);
        const std::string out = r.out_remote ? srv.file("out") : dir.file("out");
        std::remove(out.c_str());
        proc_result p = kxdd({"if=" + (r.in_remote ? kxp_url(srv, "in") : dir.file("in")),
                              "of=" + (r.out_remote ? kxp_url(srv, "out") : out), "bs=32M"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        const std::string got = read_file(out);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// ---- jobs the server runs

TEST_F(KxddKxp, HashModeDigestsOnTheServerMatchTheTools) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes((3u << 20) + 12345, 41);
    write_file(srv.file("img"), data);
    write_file(dir.file("tail"), data.substr(5 * 65536));
    struct tool {
        const char* word;
        const char* name;
        std::vector<std::string> argv;
    };
    const tool tools[] = {
        {"md5", "MD5", {"md5sum"}},          {"sha1", "SHA1", {"sha1sum"}},
        {"sha256", "SHA256", {"sha256sum"}}, {"sha512", "SHA512", {"sha512sum"}},
        {"sm3", "SM3", {"openssl", "dgst", "-sm3"}}, {"xxh3", "XXH3", {"xxhsum", "-H2"}},
    };
    std::string words;
    for (const tool& t : tools) words += (words.empty() ? "" : ",") + std::string(t.word);
    struct layout {
        const char* name;
        std::vector<std::string> ops;
        const char* file;  // the bytes hashed
        const char* bytes_line;
    };
    const layout layouts[] = {
        {"defaults", {}, "img", "3158073 bytes (3.0M) hash,"},
        {"many_steps", {"bs=64K", "bs_count=3"}, "img", "3158073 bytes (3.0M) hash,"},
        {"blocks_split_sectors", {"bs=1000", "bs_count=7"}, "img", "3158073 bytes (3.0M) hash,"},
        {"one_task", {"bs=1M", "conv=cal_one_task"}, "img", "3158073 bytes (3.0M) hash,"},
        // skip counts steps (bs x bs_count).
        {"skip", {"bs=64K", "bs_count=1", "skip=5"}, "tail", "2830393 bytes (2.7M) hash,"},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const size_t reads = count_requests(srv, 12) + count_requests(srv, 29);
        const size_t steps = count_requests(srv, 8, 10104);
        std::vector<std::string> args{"if=" + kxp_url(srv, "img"), "hash_mode=" + words};
        args.insert(args.end(), l.ops.begin(), l.ops.end());
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        const std::string file = std::string(l.file) == "img" ? srv.file("img") : dir.file("tail");
        for (const tool& t : tools) {
            const std::string want = tool_digest(t.argv, file);
            if (want.empty()) continue;  // the tool cannot do it here
            EXPECT_EQ(printed_digest(err, t.name), want) << t.name << "\n" << excerpt(err);
        }
        EXPECT_TRUE(contains(err, l.bytes_line)) << excerpt(err);
        // The server hashed its own file: no data came over the link.
        EXPECT_GT(count_requests(srv, 8, 10104), steps);
        EXPECT_EQ(count_requests(srv, 12) + count_requests(srv, 29), reads);
    }
}

// A server that predates the hash job: a clear refusal, and a local hash
// on request.
TEST_F(KxddKxp, HashOnAnOldServer) {
    kxsd_server_proc srv({"--ver", "1.5.8"});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(1000003, 42);
    write_file(srv.file("img"), data);
    proc_result p = kxdd({"if=" + kxp_url(srv, "img"), "hash_mode=md5"});
    EXPECT_EQ(p.status, 1) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), "not supported, please upgrade kxsd to the latest version"))
        << excerpt(p.err);
    EXPECT_FALSE(contains(clean_err(p.err), "MD5:")) << excerpt(p.err);

    p = kxdd({"if=" + kxp_url(srv, "img"), "hash_mode=md5", "bs=64K", "conv=cal_force_local"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "MD5"), tool_digest({"md5sum"}, srv.file("img"))) << excerpt(p.err);
    EXPECT_GT(count_requests(srv, 12) + count_requests(srv, 29), 0u);
}

// The byte-value table of bcount_mode: every row against the file.
std::map<int, long long> printed_counts(const std::string& err) {
    std::map<int, long long> counts;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        std::vector<std::string> f;
        std::string line = err.substr(at, end - at), cur;
        for (char ch : line) {
            if (ch == '\t') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        f.push_back(cur);
        if (f.size() == 5 && f[0].size() == 2 && isxdigit(static_cast<unsigned char>(f[0][0])) &&
            isxdigit(static_cast<unsigned char>(f[0][1])))
            counts[std::stoi(f[0], nullptr, 16)] = std::stoll(f[3]);
        at = end + 1;
    }
    return counts;
}

TEST_F(KxddKxp, ByteCountOnTheServer) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    // Skewed bytes, so that a count going to the wrong value shows.
    std::string data = random_bytes(700001, 43);
    for (size_t i = 0; i < data.size(); i += 3) data[i] = 'a';
    data.append(4099, '\0');
    write_file(srv.file("img"), data);
    std::array<long long, 256> want{};
    for (unsigned char ch : data) ++want[ch];
    for (const std::vector<std::string>& ops : std::vector<std::vector<std::string>>{
             {}, {"bs=4096", "bs_count=3"}, {"bs=1000", "conv=cal_one_task"}}) {
        SCOPED_TRACE(ops.empty() ? "defaults" : ops[0]);
        const size_t steps = count_requests(srv, 8, 10107);
        std::vector<std::string> args{"if=" + kxp_url(srv, "img"), "bcount_mode=byte"};
        args.insert(args.end(), ops.begin(), ops.end());
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        std::map<int, long long> got = printed_counts(err);
        ASSERT_EQ(got.size(), 256u) << excerpt(err);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(got[v], want[v]) << "byte " << v;
        EXPECT_TRUE(contains(err, "704100 bytes (687.6K) bcount,")) << excerpt(err);
        EXPECT_GT(count_requests(srv, 8, 10107), steps);
    }
}

// The hexadecimal digits of a text and its terminator, as a fault's payload.
std::string hex_of(const std::string& text) {
    std::string h;
    char two[3];
    for (unsigned char c : text + std::string(1, '\0')) {
        snprintf(two, sizeof two, "%02x", c);
        h += two;
    }
    return h;
}

// A counters text of 256 numbers.
std::string counters_text(const std::array<long long, 256>& c) {
    std::string t;
    char num[24];
    for (int v = 0; v < 256; ++v) {
        snprintf(num, sizeof num, v ? ",%llx" : "%llx", c[v]);
        t += num;
    }
    return t;
}

// A byte-count answer that cannot be read, or whose counts add up to other
// bytes than those counted, fails the run (status 1, no retry) and no table
// is printed from it.
TEST_F(KxddKxp, ByteCountAnswersThatDoNotAddUpFailTheRun) {
    const std::string data = random_bytes(300001, 44);
    std::array<long long, 256> right{};
    for (unsigned char ch : data) ++right[ch];
    std::array<long long, 256> more = right;
    ++more[7];
    std::string short_list = counters_text(right);
    short_list.erase(short_list.rfind(','));
    const struct {
        const char* name;
        std::string answer;
        std::string says;
    } rows[] = {
        {"an empty answer", "", "[] are not 256 numbers"},
        {"no number", "0x", "[0x] are not 256 numbers"},
        {"255 numbers", short_list, "[" + short_list.substr(0, 64) + "] are not 256 numbers"},
        {"256 zero counts", counters_text({}), "add up to 0 bytes, not the 300001 bytes counted"},
        {"one byte too many", counters_text(more), "add up to 300002 bytes, not the 300001 bytes counted"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxsd_server_proc srv({"--fault", "payload:cmd=8,code=10107,field=data,hex=" + hex_of(r.answer) + ",times=0"});
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.file("img"), data);
        proc_result p = kxdd({"if=" + kxp_url(srv, "img"), "bcount_mode=byte"});
        const std::string err = clean_err(p.err);
        EXPECT_EQ(p.status, 1) << excerpt(err);
        EXPECT_TRUE(contains(err, "bd_count_cal [kxp://user:***@127.0.0.1:" + std::to_string(srv.port()) +
                                      "/img] offset=0 error: the byte counts " + r.says))
            << excerpt(err);
        EXPECT_FALSE(contains(err, "Hex\tDec\tChr")) << excerpt(err);
        EXPECT_EQ(count_requests(srv, 8, 10106), 1u) << "the job was started again";
    }
}

// A sector the server's storage cannot read is a media error, from a Linux
// server (its status code) as from a Windows one (its error number): a copy
// fills it, a hash or count run ends at once with status 1 naming the
// offset, on the server or with kxdd reading the data; nothing is retried.
TEST_F(KxddKxp, AnUnreadableSectorOnTheServerIsAMediaError) {
    const std::string data = random_bytes(3000000, 45);
    struct run {
        const char* name;
        std::vector<std::string> ops;
        int status;
        std::string says;
    };
    const std::string out = dir.file("out");
    const std::vector<run> runs = {
        {"hash on the server", {"hash_mode=md5"}, 1, "bd_hash_cal [URL] offset=0 error: command 8: Input/output error"},
        {"count on the server", {"bcount_mode=byte"}, 1, "bd_count_cal [URL] offset=0 error: command 8: Input/output error"},
        {"hash here", {"hash_mode=md5", "conv=cal_force_local"}, 1,
         "bd_hash_cal [URL] offset=1049600 error: command 29: Input/output error"},
        {"count here", {"bcount_mode=byte", "conv=cal_force_local"}, 1,
         "bd_count_cal [URL] offset=1049600 error: command 29: Input/output error"},
        {"copy", {"of=" + out}, 0, "bytes (2.0M) of the input could not be read: the output holds zero bytes there"},
    };
    for (const char* os_type : {"0", "1"}) {
        kxsd_server_proc srv({"--bad-range", "1050000-1050001", "--os-type", os_type});
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.file("img"), data);
        const std::string url = kxp_url(srv, "img");
        std::string shown = url;
        shown.replace(shown.find(":pass@"), 6, ":***@");
        for (const run& r : runs) {
            SCOPED_TRACE(std::string("os_type ") + os_type + ", " + r.name);
            const size_t opens = count_requests(srv, 10);
            std::vector<std::string> args{"if=" + url};
            args.insert(args.end(), r.ops.begin(), r.ops.end());
            proc_result p = kxdd(args);
            const std::string err = clean_err(p.err);
            EXPECT_EQ(p.status, r.status) << excerpt(err);
            std::string says = r.says;
            if (size_t at = says.find("URL"); at != std::string::npos) says.replace(at, 3, shown);
            EXPECT_TRUE(contains(err, says)) << excerpt(err);
            EXPECT_FALSE(contains(err, "re-opening")) << excerpt(err);
            EXPECT_EQ(count_requests(srv, 10), opens + 1) << "the file was opened again";
            EXPECT_FALSE(contains(err, "MD5:")) << excerpt(err);
        }
    }
}

// An unreadable sector is one class, wherever it is: every mode ends the
// same way over a server's media error as over a local file whose read of
// that sector fails (EIO). A copy fills it and succeeds (with conv=noerror
// it ends there); a hash, a byte count, a compare that finds nothing else
// and a sync end with status 1 (no retry mends a sector), never with the
// status of a failed read (3).
TEST_F(KxddKxp, AMediaErrorOnTheServerIsALocalUnreadableSector) {
    const std::string data = random_bytes(2u << 20, 47);
    constexpr uint64_t k_bad = 1050000;  // one byte of sector 2050
    enum sides { copy, input_only, both };
    struct mode_case {
        const char* name;
        sides kind;
        std::vector<std::string> ops;
        bool bad_out;  // the unreadable side is the output (of a compare)
        int status;
        std::string says;
    };
    const std::string not_compared = "bytes could not be read: they were not compared";
    const mode_case cases[] = {
        {"copy", copy, {}, false, 0, "of the input could not be read: the output holds zero bytes there"},
        {"copy, conv=noerror", copy, {"conv=noerror"}, false, 1, "error: "},
        {"hash", input_only, {"hash_mode=md5"}, false, 1, "error: "},
        {"hash here", input_only, {"hash_mode=md5", "conv=cal_force_local"}, false, 1, "error: "},
        {"byte count", input_only, {"bcount_mode=byte"}, false, 1, "error: "},
        {"compare by digests", both, {"diff_mode=byte"}, false, 1, not_compared},
        {"compare by digests, output", both, {"diff_mode=byte"}, true, 1, not_compared},
        {"compare byte for byte", both, {"diff_mode=bin"}, false, 1, not_compared},
        {"compare byte for byte, output", both, {"diff_mode=bin"}, true, 1, not_compared},
        {"sync", both, {"sync_mode=1"}, false, 1, "of the input could not be read: the output keeps its own bytes there"},
    };
    kxsd_server_proc srv({"--bad-range", std::to_string(k_bad) + "-" + std::to_string(k_bad + 1)});
    ASSERT_TRUE(srv.started()) << srv.error();
    for (const mode_case& c : cases) {
        for (const bool remote : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (remote ? ", server" : ", local file"));
            // The unreadable file holds the data; the other side is a local
            // file with the same bytes (a copy writes a new one).
            const std::string bad_local = dir.file("bad");
            const std::string bad_path = remote ? srv.file("bad") : bad_local;
            const std::string bad_name = remote ? kxp_url(srv, "bad") : bad_local;
            const std::string other = dir.file("other");
            write_file(bad_path, data);
            if (c.kind == both) write_file(other, data);
            else std::remove(other.c_str());
            std::vector<std::string> args;
            if (c.kind == input_only) args = {"if=" + bad_name};
            else if (c.bad_out) args = {"if=" + other, "of=" + bad_name};
            else args = {"if=" + bad_name, "of=" + other};
            args.insert(args.end(), c.ops.begin(), c.ops.end());
            fi_options o;
            o.path = bad_local;
            o.err = "EIO";
            o.ranges = {{k_bad, k_bad + 1}};
            std::optional<fi_env_guard> env;
            if (!remote) env.emplace(o);
            proc_result p = kxdd(args);
            env.reset();
            const std::string err = clean_err(p.err);
            EXPECT_EQ(p.status, c.status) << excerpt(err);
            EXPECT_TRUE(contains(err, c.says)) << c.says << "\n" << excerpt(err);
            EXPECT_FALSE(contains(err, "re-opening")) << excerpt(err);
            EXPECT_FALSE(contains(err, "diff_same=[YES]")) << excerpt(err);
            EXPECT_FALSE(contains(err, "MD5:")) << excerpt(err);
            // The local side of a compare or a sync is left as it was.
            if (c.kind == both) {
                EXPECT_TRUE(read_file(other) == data) << "the local side was changed";
            }
        }
    }
}

struct diff_case {
    const char* name;
    bool remote_in;  // else the output is the remote side
    std::vector<std::string> ops;
    std::vector<size_t> changed;  // offsets changed in the output
    size_t extra;                 // bytes the output has beyond the input
    int status;
    const char* verdict;
};

TEST_F(KxddKxp, CompareWithARemoteSide) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const diff_case cases[] = {
        {"same, remote input", true, {"diff_mode=byte"}, {}, 0, 0, "diff_same=[YES]"},
        {"same, remote output", false, {"diff_mode=byte"}, {}, 0, 0, "diff_same=[YES]"},
        {"same, bin", true, {"diff_mode=bin", "bs=64K"}, {}, 0, 0, "diff_same=[YES]"},
        {"one byte, remote input", true, {"diff_mode=byte"}, {2000000}, 0, 5, "diff_same=[NO not same!!!]"},
        {"one byte, remote output", false, {"diff_mode=byte", "bs=4096", "bs_count=5"}, {99999}, 0, 5,
         "diff_same=[NO not same!!!]"},
        {"one byte, bin", true, {"diff_mode=bin", "bs=64K"}, {777777}, 0, 5, "diff_same=[NO not same!!!]"},
        {"last byte", true, {"diff_mode=byte"}, {3000000}, 0, 5, "diff_same=[NO not same!!!]"},
        {"unequal length", true, {"diff_mode=byte"}, {}, 4096, 6, "diff_same=[Unequal length]"},
    };
    for (const diff_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = random_bytes(3000001, 44);
        std::string b = a + random_bytes(c.extra, 45);
        for (size_t off : c.changed) b[off] = static_cast<char>(b[off] ^ 0x5a);
        const std::string in_local = c.remote_in ? srv.file("a") : dir.file("a");
        const std::string out_local = c.remote_in ? dir.file("b") : srv.file("b");
        write_file(in_local, a);
        write_file(out_local, b);
        const size_t jobs = count_requests(srv, 8, 10103);
        std::vector<std::string> args{"if=" + (c.remote_in ? kxp_url(srv, "a") : in_local),
                                      "of=" + (c.remote_in ? out_local : kxp_url(srv, "b"))};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        EXPECT_TRUE(contains(err, std::string(c.verdict) + "\n")) << excerpt(err);
        if (c.changed.size() == 1) {
            char want[64];
            snprintf(want, sizeof want, "0x%zx:\t %02x %02x\n", c.changed[0], static_cast<uint8_t>(a[c.changed[0]]),
                     static_cast<uint8_t>(b[c.changed[0]]));
            EXPECT_TRUE(contains(err, want)) << excerpt(want) << "\n" << excerpt(err);
            EXPECT_TRUE(contains(err, "1 Show, 1 (1) difference(s) found")) << excerpt(err);
        } else {
            EXPECT_FALSE(contains(err, "Offsets:")) << excerpt(err);
        }
        // The remote side's digests came from the server (hash compares).
        if (contains(c.ops[0], "byte")) {
            EXPECT_GT(count_requests(srv, 8, 10103), jobs);
        }
        EXPECT_TRUE(read_file(in_local) == a);
        EXPECT_TRUE(read_file(out_local) == b);
    }
}

// A server may answer a positioned read with fewer bytes than asked (the
// length and the position agree): the compare reads on to the end of its
// range, as the copy does, instead of taking the short answer for the end
// of the file. Two equal files are the same; a difference in the sub-block
// read short is found at its offset, with both lengths whole.
TEST_F(KxddKxp, CompareReadsOnPastAShortAnswer) {
    const std::string a = random_bytes(1000001, 46);
    struct short_case {
        const char* name;
        std::vector<std::string> ops;
        const char* fault;  // which positioned read of the input comes back 1000 bytes short
        size_t changed;     // the offset changed in the output, or none
        int status;
        std::vector<std::string> lines;
    };
    constexpr size_t none = ~size_t{0};
    const short_case cases[] = {
        {"bin, equal", {"diff_mode=bin", "bs=64K"}, "shortread:cmd=29,nth=2,by=1000", none, 0, {"diff_same=[YES]\n"}},
        {"bin, a difference past the short answer", {"diff_mode=bin", "bs=64K"}, "shortread:cmd=29,nth=2,by=1000",
         200000, 5, {"Offsets:\n0x30d40:\t ", "1 Show, 1 (1) difference(s) found"}},
        // Only the differing sub-block is read: its read is the short one.
        {"byte records, the differing sub-block", {"diff_mode=byte"}, "shortread:cmd=29,nth=1,by=1000", 200000, 5,
         {"Offsets:\n0x30d40:\t ", "1 Show, 1 (1) difference(s) found"}},
    };
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.name);
        kxsd_server_proc srv({"--fault", c.fault});
        ASSERT_TRUE(srv.started()) << srv.error();
        std::string b = a;
        if (c.changed != none) b[c.changed] = static_cast<char>(b[c.changed] ^ 0x5a);
        write_file(srv.file("a"), a);
        write_file(dir.file("b"), b);
        std::vector<std::string> args{"if=" + kxp_url(srv, "a"), "of=" + dir.file("b")};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(err, l)) << l << "\n" << excerpt(err);
        EXPECT_FALSE(contains(err, "Unequal length")) << excerpt(err);
        EXPECT_TRUE(fault_fired(srv)) << "no read came back short";
    }
}

// sync_mode with a remote side: the server's digests single out the
// sub-blocks to rewrite, and a longer remote output is cut to the input.
TEST_F(KxddKxp, SyncWithARemoteSide) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(3000001, 56);
    std::string longer = data + random_bytes(777777, 57);
    longer[5000] = static_cast<char>(longer[5000] ^ 0x21);
    longer[2999999] = static_cast<char>(longer[2999999] ^ 0x21);  // in the last, partial sub-block
    struct sync_case {
        const char* name;
        bool remote_in;
        std::string output;
        const char* line;
    };
    const sync_case cases[] = {
        {"longer remote output", false, longer, "Sync 116417 (113.7K) Bytes"},
        {"shorter remote output", false, data.substr(0, 1000000), "Sync 2000001 (1.9M) Bytes"},
        {"remote input, local output", true, longer, "Sync 116417 (113.7K) Bytes"},
        {"remote input, empty output", true, "", "Sync 3000001 (2.9M) Bytes"},
    };
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(srv.file("in"), data);
        write_file(dir.file("in"), data);
        const std::string out = c.remote_in ? dir.file("out") : srv.file("out");
        write_file(out, c.output);
        proc_result p = kxdd({"if=" + (c.remote_in ? kxp_url(srv, "in") : dir.file("in")),
                              "of=" + (c.remote_in ? out : kxp_url(srv, "out")), "sync_mode=1"});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(contains(clean_err(p.err), c.line)) << excerpt(p.err);
        const std::string got = read_file(out);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

struct wipe_case {
    const char* name;
    std::vector<std::string> server;  // server options
    std::vector<std::string> ops;
    size_t from, to;  // the bytes wiped
    int value;        // the fill byte, or -1 for random
    int cmd, code;    // the request that carried the pattern
};

TEST_F(KxddKxp, WipeARemoteFile) {
    const size_t size = 1000003;
    const wipe_case cases[] = {
        {"whole file", {}, {"clear_mode=ab", "bs=64K"}, 0, size, 0xab, 8, 10108},
        {"seek and count", {}, {"clear_mode=0", "bs=1000", "seek=7", "count=33"}, 7000, 40000, 0, 8, 10108},
        {"bytes offset", {}, {"clear_mode=5a", "bs=4096", "oflag=seek_bytes", "seek=10", "count=2"}, 10, 8202, 0x5a, 8,
         10108},
        {"random", {}, {"clear_mode=100", "bs=1M"}, 0, size, -1, 8, 10108},
        // A server without the pattern job takes the older pattern command.
        {"older server", {"--ver", "1.6.0"}, {"clear_mode=ff", "bs=64K", "seek=2"}, 131072, size, 0xff, 50, -1},
    };
    for (const wipe_case& c : cases) {
        SCOPED_TRACE(c.name);
        kxsd_server_proc srv(c.server);
        ASSERT_TRUE(srv.started()) << srv.error();
        const std::string data = random_bytes(size, 46);
        write_file(srv.file("disk"), data);
        std::vector<std::string> args{"of=" + kxp_url(srv, "disk")};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(contains(clean_err(p.err), std::to_string(c.to - c.from) + " bytes")) << excerpt(p.err);
        const std::string after = read_file(srv.file("disk"));
        ASSERT_EQ(after.size(), size);
        EXPECT_TRUE(after.substr(0, c.from) == data.substr(0, c.from));
        EXPECT_TRUE(after.substr(c.to) == data.substr(c.to));
        const std::string wiped = after.substr(c.from, c.to - c.from);
        if (c.value >= 0) {
            EXPECT_TRUE(wiped == std::string(wiped.size(), static_cast<char>(c.value)));
        } else {
            EXPECT_GT(std::set<char>(wiped.begin(), wiped.end()).size(), 200u);
            EXPECT_FALSE(wiped == data.substr(c.from, c.to - c.from));
        }
        // The pattern was made on the server: no data was written over the link.
        EXPECT_GT(count_requests(srv, c.cmd, c.code), 0u);
        EXPECT_EQ(count_requests(srv, 13) + count_requests(srv, 30), 0u);
    }
}

// A partition of a remote disk ("vol_idx"): every path of the driver works
// inside the window and leaves the rest of the disk alone.
TEST_F(KxddKxp, PartitionWindowOfARemoteDisk) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string disk = srv.file("disk");
    write_file(disk, random_bytes(8u << 20, 54));
    KXDD_E2E_REQUIRE(have_program("sfdisk"), "sfdisk is missing");
    proc_result part = run_proc({"sfdisk", "-q", disk}, "label: dos\nstart=2048, size=6000, type=83\n"
                                                        "start=8192, size=4000, type=83\n");
    ASSERT_EQ(part.status, 0) << excerpt(part.err);
    const std::string orig = read_file(disk);
    const size_t p1 = 2048 * 512, p2 = 8192 * 512, p2_len = 4000 * 512;
    const std::string p2_bytes = orig.substr(p2, p2_len);
    write_file(dir.file("p2"), p2_bytes);

    proc_result p = kxdd({"if=" + kxp_url(srv, "disk", "vol_idx=2"), "of=" + dir.file("out"), "bs=64K"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(read_file(dir.file("out")) == p2_bytes);

    p = kxdd({"if=" + kxp_url(srv, "disk", "vol_idx=2"), "hash_mode=md5,xxh3", "bs=64K", "bs_count=1"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "MD5"), tool_digest({"md5sum"}, dir.file("p2"))) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "XXH3"), tool_digest({"xxhsum", "-H2"}, dir.file("p2")))
        << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), std::to_string(p2_len) + " bytes")) << excerpt(p.err);

    // Into partition 1, from its third block.
    const std::string small = random_bytes(100000, 55);
    write_file(dir.file("small"), small);
    p = kxdd({"if=" + dir.file("small"), "of=" + kxp_url(srv, "disk", "vol_idx=1"), "bs=4096", "seek=2"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    std::string want = orig;
    want.replace(p1 + 8192, small.size(), small);
    std::string got = read_file(disk);
    ASSERT_EQ(got.size(), orig.size()) << "the disk changed its size";
    EXPECT_TRUE(got == want);

    // Wipe partition 2 only.
    p = kxdd({"of=" + kxp_url(srv, "disk", "vol_idx=2"), "clear_mode=cc", "bs=64K"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    want.replace(p2, p2_len, std::string(p2_len, '\xcc'));
    got = read_file(disk);
    ASSERT_EQ(got.size(), orig.size());
    EXPECT_TRUE(got == want);
}

// Offsets beyond 4 GiB reach the server's hash steps whole (the server
// only logs the ranges of this sparse file). Steps of 1 GiB, each one
// request the server answers once it has hashed it, bring the warning of its
// read time-out, naming the block size as written.
TEST_F(KxddKxp, HashStepsBeyond4GiB) {
    kxsd_server_proc srv({"--hash-dry"});
    ASSERT_TRUE(srv.started()) << srv.error();
    const uint64_t size = (5ull << 30) + 12345;
    ASSERT_EQ(run_proc({"truncate", "-s", std::to_string(size), srv.file("big")}).status, 0);
    proc_result p = kxdd({"if=" + kxp_url(srv, "big"), "hash_mode=md5", "bs=1M", "bs_count=1024"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), std::to_string(size) + " bytes (5.0G) hash,")) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), "warn: bs=1M: steps of 1024 blocks (1073741824 bytes) are large: a remote "
                                           "storage server may not answer one within its read time-out"))
        << excerpt(p.err);
    uint64_t next = 0;
    for (const mini_json& r : srv.requests(8)) {
        if (r["code"].i() != 10104) continue;
        EXPECT_EQ(static_cast<uint64_t>(r["range"][0].i()), next);
        next = static_cast<uint64_t>(r["range"][0].i() + r["range"][1].i());
    }
    EXPECT_EQ(next, size);
}

// ---- failures of the link

TEST_F(KxddKxp, WrongPasswordFailsAtOnceWithoutShowingIt) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.file("img"), random_bytes(5000, 47));
    write_file(dir.file("local"), random_bytes(5000, 48));
    const std::string bad = "Xy7secretPw";
    // Input: an open failure other than a missing file (2); output: fatal (1).
    struct side {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const side sides[] = {
        {"input", {"if=" + kxp_url(srv, "img", "", "kxp", bad), "of=" + dir.file("out")}, 2},
        {"output", {"if=" + dir.file("local"), "of=" + kxp_url(srv, "new", "", "kxp", bad)}, 1},
        {"hash", {"if=" + kxp_url(srv, "img", "", "kxp", bad), "hash_mode=md5"}, 2},
    };
    for (const side& s : sides) {
        SCOPED_TRACE(s.name);
        proc_result p = kxdd(s.args);
        EXPECT_EQ(p.status, s.status) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        EXPECT_TRUE(contains(err, "error: Wrong user or password")) << excerpt(err);
        EXPECT_TRUE(contains(err, "kxp://user:***@127.0.0.1:")) << excerpt(err);
        EXPECT_FALSE(contains(p.err + p.out, bad)) << excerpt(err);
        EXPECT_FALSE(contains(err, "MD5:")) << excerpt(err);
    }
    EXPECT_FALSE(exists(dir.file("out")));
    EXPECT_FALSE(exists(srv.file("new")));
    // Nothing but logins was served.
    for (const mini_json& r : srv.requests()) EXPECT_EQ(r["cmd"].i(), 1) << "command " << r["cmd"].i();
}

// The environment's proxy is for the hosts no_proxy does not name: here
// the proxy is a closed port, so only a direct connection can copy.
TEST_F(KxddKxp, NoProxyLetsListedHostsBypassHttpProxy) {
    kxsd_server_proc srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(9000, 51);
    write_file(srv.file("img"), data);
    const std::vector<std::string> argv{"timeout", "120", kxdd_bin(), "if=" + kxp_url(srv, "img"),
                                        "of=" + dir.file("out")};
    const struct {
        const char* no_proxy;
        bool direct;
    } rows[] = {{"", false}, {"example.com", false}, {"127.0.0.1", true}, {"localhost, 127.0.0.0/8", true}, {"*", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.no_proxy);
        unlink(dir.file("out").c_str());
        proc_result p = run_proc(argv, {}, {"http_proxy=http://127.0.0.1:1", std::string("no_proxy=") + r.no_proxy,
                                            "NO_PROXY="});
        if (r.direct) {
            EXPECT_EQ(p.status, 0) << excerpt(p.err);
            EXPECT_TRUE(same_text(read_file(dir.file("out")), data));
        } else {
            EXPECT_NE(p.status, 0) << "the proxy was not used: " << excerpt(p.err);
            EXPECT_TRUE(contains(clean_err(p.err), "error: connect 127.0.0.1:1 : Connection refused\n"))
                << excerpt(p.err);
        }
    }
}

// A user or password may hold any character: "/", "?", "#", "@" and "%"
// are written percent-encoded and reach the server decoded; no form of the
// password shows on the terminal.
TEST_F(KxddKxp, PasswordsWithUrlCharactersArePercentEncoded) {
    const std::string password = "pa/ss?#@%x";
    kxsd_server_proc srv({"--user", "bo@b", "--password", password});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(7000, 53);
    write_file(srv.file("img"), data);
    const std::string base = "kxp://bo%40b:";
    const std::string at_host = "@127.0.0.1:" + std::to_string(srv.port()) + "/img";
    const struct {
        std::string pass;  // as written in the URL
        int status;
    } rows[] = {
        {"pa%2Fss%3F%23%40%25x", 0},
        {"pa%2fss%3f%23%40%25x", 0},
        {"pa/ss?#@%x", 2},  // not encoded: another host, path or password
        {"pa%2Fss", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pass);
        unlink(dir.file("out").c_str());
        proc_result p = kxdd({"if=" + base + r.pass + at_host, "of=" + dir.file("out")});
        EXPECT_EQ(p.status, r.status) << excerpt(p.err);
        if (r.status == 0) {
            EXPECT_TRUE(same_text(read_file(dir.file("out")), data));
        }
        for (const std::string& secret : {password, std::string("pa%2Fss"), std::string("pa%2fss"), std::string("pa/ss")})
            EXPECT_FALSE(contains(p.err + p.out, secret)) << secret << "\n" << excerpt(p.err);
    }
}

// While the copy runs, its argument strings (what the process list shows)
// hold the URLs with the password overwritten: the user name, host and path
// stay readable.
TEST_F(KxddKxp, PasswordIsNotInTheProcessList) {
    const std::string password = "Zq7%2Fsecret";
    kxsd_server_proc srv({"--password", "Zq7/secret", "--fault", "stall:cmd=12,nth=1"});
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.file("img"), random_bytes(70000, 54));
    const std::string url = kxp_url(srv, "img", "read_timeout=600", "kxp", password);
    live_proc p(kxdd_argv({"if=" + url, "of=" + dir.file("out"), "bs=64K"}), {});
    ASSERT_TRUE(p.wait_until([&] { return stalled(srv); }, k_wait_ms)) << excerpt(p.err());
    std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
    for (char& c : cmdline)
        if (c == '\0') c = ' ';
    EXPECT_FALSE(contains(cmdline, "secret")) << excerpt(cmdline);
    EXPECT_FALSE(contains(cmdline, "Zq7")) << excerpt(cmdline);
    EXPECT_TRUE(contains(cmdline, " if=kxp://user:")) << excerpt(cmdline);
    EXPECT_TRUE(contains(cmdline, "@127.0.0.1:" + std::to_string(srv.port()) + "/img?read_timeout=600 of="))
        << excerpt(cmdline);
}

// The password alone is overwritten in the process list, as the log lines
// show it: not the host and port of a URL without a path, nor the part
// before an "@" in the path. The server holds the run in its open or its
// first read while the list is read.
TEST_F(KxddKxp, OnlyThePasswordIsHiddenInTheProcessList) {
    const std::string password = "Zq7secret";
    const struct {
        const char* name;
        const char* fault;
        const char* path;  // the URL's path; none: no path at all
    } rows[] = {
        {"no path", "stall:cmd=10,nth=1", nullptr},
        {"an @ in the path", "stall:cmd=12,nth=1", "d@y"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxsd_server_proc srv({"--password", password, "--fault", r.fault});
        ASSERT_TRUE(srv.started()) << srv.error();
        std::string url = "kxp://user:" + password + "@127.0.0.1:" + std::to_string(srv.port());
        if (r.path) {
            write_file(srv.file(r.path), random_bytes(70000, 55));
            url += std::string("/") + r.path;
        }
        live_proc p(kxdd_argv({"if=" + url, "of=" + dir.file("out"), "bs=64K"}), {});
        ASSERT_TRUE(p.wait_until([&] { return stalled(srv); }, k_wait_ms)) << excerpt(p.err());
        std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
        p.send(SIGINT);
        EXPECT_NE(p.finish(), 0) << excerpt(p.err());
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        std::string hidden = url;
        hidden.replace(hidden.find(password), password.size(), std::string(password.size(), '*'));
        EXPECT_TRUE(contains(cmdline, " if=" + hidden + " of=")) << excerpt(cmdline);
        EXPECT_FALSE(contains(cmdline, "secret")) << excerpt(cmdline);
    }
}

// A server that answers a file size at or above 2^63 fails the open of
// that side with the value named and the status of a failed open.
TEST_F(KxddKxp, SizeBeyondInt64FailsTheOpenWithTheValue) {
    kxsd_server_proc srv({"--fault", "payload:cmd=19,field=len,hex=8000000000000000,times=0"});
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.file("img"), random_bytes(5000, 49));
    proc_result p = kxdd({"if=" + kxp_url(srv, "img"), "of=" + dir.file("out")});
    EXPECT_EQ(p.status, 2) << excerpt(p.err);
    const std::string err = clean_err(p.err);
    EXPECT_TRUE(contains(err, "error: server answered size=9223372036854775808: out of range")) << excerpt(err);
    EXPECT_FALSE(contains(err, "Success")) << excerpt(err);
    EXPECT_FALSE(exists(dir.file("out")));
}

struct cut_case {
    const char* name;
    std::vector<std::string> fault;  // server options
    std::vector<std::string> ops;
    const char* query;
    const char* way;  // input and output: R remote, L local
    int status;       // -1: any failure
    bool swab = false;  // conv=swab is among the operands: the output is the input swabbed
};

// The server drops the connection, cuts a reply, writes short or sends more
// than asked in the middle of a copy: the run either ends with exactly the
// input's bytes or fails, never reporting a wrong byte as a success.
TEST_F(KxddKxp, LostConnectionMidCopy) {
    const std::string data = random_bytes(3000001, 49);
    const std::vector<std::string> retry{"retry_open=1", "retry_delay_seconds=1"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> noerror{"bs=64K", "conv=noerror"};
    const cut_case cases[] = {
        // A failed small request: the engine re-opens both sides and goes on
        // (a large one is restarted by the client, below).
        {"read_lost_reopens", {"--fault", "close:cmd=12,nth=5"}, with({"bs=64K"}, retry), "", "RL", 0},
        {"read_lost_pass_through", {"--fault", "close:cmd=12,nth=5"}, with({"bs=100000"}, retry), "", "RR", 0},
        {"read_cut_pass_through", {"--fault", "truncate:cmd=12,nth=4"}, with({"bs=100000"}, retry), "", "RR", 0},
        {"write_lost_reopens", {"--fault", "close:cmd=13,nth=5"}, with({"bs=64K"}, retry), "", "LR", 0},
        {"write_lost_pass_through", {"--fault", "close:cmd=13,nth=4"}, with({"bs=100000"}, retry), "", "RR", 0},
        // A server that wrote one byte fewer: the range is written again, or the run fails.
        {"short_write_rewritten", {"--fault", "shortwrite:cmd=13,nth=3,by=1"}, with({"bs=64K"}, retry), "", "LR", 0},
        {"short_write_fails", {"--fault", "shortwrite:cmd=13,nth=3,by=1"}, noerror, "", "LR", 4},
        // Re-blocked output: the step read again after the re-open goes on
        // behind what the output buffer already took of it.
        {"write_lost_reblocked", {"--fault", "close:cmd=13,nth=5"}, with({"ibs=64K", "obs=100000"}, retry), "", "LR",
         0},
        {"write_lost_reblocked_down", {"--fault", "close:cmd=13,nth=5"}, with({"ibs=100000", "obs=64K"}, retry), "",
         "LR", 0},
        {"short_write_reblocked", {"--fault", "shortwrite:cmd=13,nth=3,by=1"}, with({"ibs=64K", "obs=100000"}, retry),
         "", "LR", 0},
        // Swapped pairs: the step read again skips what the output already took
        // of it, and the byte waiting for its partner is not lost or doubled.
        {"short_write_swab", {"--fault", "shortwrite:cmd=13,nth=5,by=1"}, with({"bs=65536", "conv=swab"}, retry), "",
         "LR", 0, true},
        {"short_write_swab_reblocked", {"--fault", "shortwrite:cmd=13,nth=5,by=1"},
         with({"ibs=4096", "obs=65536", "conv=swab"}, retry), "", "LR", 0, true},
        {"short_write_swab_odd_bs", {"--fault", "shortwrite:cmd=13,nth=5,by=1"}, with({"bs=1001", "conv=swab"}, retry),
         "", "LR", 0, true},
        {"write_lost_swab_odd_bs", {"--fault", "close:cmd=13,nth=5"}, with({"bs=1001", "conv=swab"}, retry), "", "LR",
         0, true},
        {"noerror_ends_the_run", {"--fault", "close:cmd=12,nth=5"}, noerror, "", "RL", 3},
        {"every_read_fails", {"--fault", "close:cmd=12,nth=3,times=0"}, with({"bs=64K"}, retry), "", "RL", 3},
        {"reply_cut", {"--fault", "truncate:cmd=12,nth=3"}, noerror, "", "RL", 3},
        {"reply_too_long", {"--fault", "datalen:cmd=12,nth=3,value=2x"}, noerror, "pack=none", "RL", -1},
        {"reply_too_long_packed", {"--fault", "datalen:cmd=12,nth=3,value=+7"}, noerror, "", "RR", -1},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        kxsd_server_proc srv(c.fault);
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.file("img"), data);
        write_file(dir.file("img"), data);
        const bool remote_in = c.way[0] == 'R', remote_out = c.way[1] == 'R';
        const std::string out = remote_out ? srv.file("out") : dir.file("out");
        std::remove(out.c_str());
        std::vector<std::string> args{"if=" + (remote_in ? kxp_url(srv, "img", c.query) : dir.file("img")),
                                      "of=" + (remote_out ? kxp_url(srv, "out", c.query) : out)};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        const std::string got = read_file(out);
        EXPECT_TRUE(fault_fired(srv));
        if (c.status >= 0) {
            EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        } else {
            EXPECT_NE(p.status, 0) << excerpt(p.err);
        }
        const std::string want = c.swab ? swabbed(data) : data;
        if (p.status == 0) {
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "a run that succeeded wrote wrong bytes";
        } else {
            expect_prefix(got, want);
            EXPECT_FALSE(contains(clean_err(p.err), "the input ended before count=")) << excerpt(p.err);
        }
    }
}

// A stream cipher goes on from block to block: a step that a failed write
// makes the copy read again is enciphered from the state its first reading
// started from, so that the re-opened copy writes the bytes of one run.
TEST_F(KxddKxp, AStreamCipherGivesTheBytesOfOneRunAcrossARetry) {
    const std::string data = random_bytes(3000001, 50);
    write_file(dir.file("img"), data);
    const std::vector<std::string> env{"KX_CRYPT_NAME=RC4", "KX_CRYPT_KEY=retry key"};
    struct row {
        const char* name;
        const char* fault;
        std::vector<std::string> ops;
    };
    const row rows[] = {
        {"write_lost", "close:cmd=13,nth=5", {"bs=64K"}},
        {"short_write", "shortwrite:cmd=13,nth=3,by=1", {"bs=64K"}},
        {"write_lost_reblocked", "close:cmd=13,nth=5", {"ibs=64K", "obs=100000"}},
        {"short_write_swab_odd_bs", "shortwrite:cmd=13,nth=5,by=1", {"bs=1001", "conv=swab"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // The same copy without a failure, into a local file.
        const std::string once = dir.file("once");
        std::vector<std::string> args{kxdd_bin(), "if=" + dir.file("img"), "of=" + once};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result u = run_proc(args, {}, env);
        ASSERT_EQ(u.status, 0) << excerpt(u.err);
        const std::string want = read_file(once);
        ASSERT_EQ(want.size(), data.size());
        ASSERT_FALSE(want == data) << "not enciphered";

        kxsd_server_proc srv({"--fault", c.fault});
        ASSERT_TRUE(srv.started()) << srv.error();
        args = {"timeout", "120", kxdd_bin(), "if=" + dir.file("img"), "of=" + kxp_url(srv, "out"),
                "retry_open=1", "retry_delay_seconds=1"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = run_proc(args, {}, env);
        EXPECT_TRUE(fault_fired(srv));
        EXPECT_EQ(p.status, 0) << excerpt(p.err);
        const std::string got = read_file(srv.file("out"));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the re-opened copy enciphered a step again with the state after it";
    }
}

// A server whose read reply carries 5 bytes fewer than its "len" field
// (its position moved by the whole length): that block is a failed read,
// read again at its offset or ending the run, never written short with
// every later byte shifted; a resume after a failed run then completes
// the input's bytes. Plain and packed replies, packed blocks passed on to
// a remote file and into a new image.
TEST_F(KxddKxp, AReplyShortOfItsLengthIsAFailedRead) {
    struct row {
        const char* name;
        const char* query;
        const char* way;  // R remote, L local file, Z local .kxz image
        std::vector<std::string> ops;
    };
    const row rows[] = {
        // A large request: the client restarts and asks again in small ones.
        {"plain_large", "pack=none", "RL", {"bs=1M"}},
        {"packed_large", "", "RL", {"bs=1M"}},
        // A small one: the read fails, the engine re-opens or gives up.
        {"plain_small_reopens", "pack=none", "RL", {"bs=64K", "retry_open=1", "retry_delay_seconds=1"}},
        {"packed_small_fails", "", "RL", {"bs=64K"}},
        {"pass_through", "", "RR", {"bs=1M"}},
        {"into_an_image", "", "RZ", {"bs=1M"}},
    };
    const std::string data = random_bytes(5 * 1048576 + 3, 53);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kxsd_server_proc srv({"--fault", "shortdata:cmd=12,nth=3,by=5"});
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.file("img"), data);
        const char to = r.way[1];
        const std::string out = to == 'R' ? srv.file("out") : dir.file(to == 'Z' ? "out.kxz" : "out");
        std::remove(out.c_str());
        std::vector<std::string> args{"if=" + kxp_url(srv, "img", r.query),
                                      "of=" + (to == 'R' ? kxp_url(srv, "out", r.query) : out)};
        args.insert(args.end(), r.ops.begin(), r.ops.end());
        // The output's plain bytes.
        auto output = [&] {
            if (to != 'Z') return read_file(out);
            const std::string back = dir.file("back");
            std::remove(back.c_str());
            proc_result u = kxdd({"if=" + out, "of=" + back});
            EXPECT_EQ(u.status, 0) << excerpt(u.err);
            return read_file(back);
        };
        proc_result p = kxdd(args);
        ASSERT_TRUE(fault_fired(srv));
        std::string got = output();
        if (p.status == 0) {
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data) << "a run that succeeded wrote wrong bytes";
            continue;
        }
        expect_prefix(got, data);
        // The fault fired once: a resume reads the rest as it is.
        args.push_back("conv=resume");
        p = kxdd(args);
        EXPECT_EQ(p.status, 0) << excerpt(p.err);
        got = output();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the resumed output is wrong";
    }
}

// A reply whose data falls short of its own length is no read: the run says
// so in words (not as an unknown error), re-opens and ends with the right
// bytes.
TEST_F(KxddKxp, AReplyShortOfItsLengthIsSaidAndRetried) {
    kxsd_server_proc srv({"--fault", "shortdata:cmd=12,nth=3,by=5"});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(1048576 + 3, 56);
    write_file(srv.file("img"), data);
    proc_result p = run_err_file(dir.path, {"timeout", "120", kxdd_bin(), "if=" + kxp_url(srv, "img", "pack=none"),
                                            "of=" + dir.file("out"), "bs=64K", "retry_open=1", "retry_delay_seconds=1"});
    ASSERT_TRUE(fault_fired(srv));
    EXPECT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(read_file(dir.file("out")) == data);
    const std::string err = clean_err(p.err);
    EXPECT_TRUE(contains(err, "error: unpack data error: the reply's data does not unpack to the length it gives"))
        << excerpt(err);
    EXPECT_FALSE(contains(err, "unkown")) << excerpt(err);
    EXPECT_EQ(count_of(err, "re-opening both sides in 1 s"), 1u) << excerpt(err);
}

// After the client's restart, which it says, the reads are small, on a new
// connection.
TEST_F(KxddKxp, RestartAfterALargeReadUsesSmallRequests) {
    kxsd_server_proc srv({"--fault", "close:cmd=12,nth=2"});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(3000001, 50);
    write_file(srv.file("img"), data);
    proc_result p = run_err_file(dir.path, {"timeout", "120", kxdd_bin(), "if=" + kxp_url(srv, "img"),
                                            "of=" + dir.file("out"), "bs=1M"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(read_file(dir.file("out")) == data);
    std::vector<mini_json> reads = srv.requests(12);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[1]["fault"].s(), "close:cmd=12,nth=2");
    // The restart is said, with where the read goes on: where the lost
    // request began, behind the first one.
    const std::string err = clean_err(p.err);
    EXPECT_EQ(count_of(err, ": re-opening, the read goes on at offset "), 1u) << excerpt(err);
    EXPECT_TRUE(contains(err, "re-opening, the read goes on at offset " +
                                  std::to_string(reads[0]["fields"]["len"].i()) + " in chunks of 204800 bytes\n"))
        << excerpt(err);
    for (size_t i = 2; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]["conn"].i(), 2);
        EXPECT_LE(reads[i]["fields"]["len"].i(), 204800);
    }
    // The second connection logged in again and asked from where the first stopped.
    EXPECT_GE(count_requests(srv, 1), 4u);
}

// A hash step lost with its connection: the re-opened job goes on from the
// saved state and the digests are those of the whole file.
TEST_F(KxddKxp, HashStepLostResumesFromTheSavedState) {
    kxsd_server_proc srv({"--fault", "close:cmd=8,code=10104,nth=3"});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(2000003, 51);
    write_file(srv.file("img"), data);
    proc_result p = kxdd({"if=" + kxp_url(srv, "img"), "hash_mode=md5,sha256", "bs=64K", "bs_count=2",
                          "retry_open=1", "retry_delay_seconds=1"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    const std::string err = clean_err(p.err);
    EXPECT_EQ(printed_digest(err, "MD5"), tool_digest({"md5sum"}, srv.file("img"))) << excerpt(err);
    EXPECT_EQ(printed_digest(err, "SHA256"), tool_digest({"sha256sum"}, srv.file("img"))) << excerpt(err);
    EXPECT_TRUE(fault_fired(srv));
    // The second job started from a saved state, not from nothing.
    std::vector<mini_json> starts;
    for (const mini_json& r : srv.requests(8))
        if (r["code"].i() == 10103) starts.push_back(r);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(contains(starts[1]["text"].s(), "kxsrv-")) << starts[1]["text"].s();
}

struct stall_case {
    const char* name;
    std::vector<std::string> server;  // server options
    bool remote_in, remote_out;
    std::vector<std::string> ops;
};

// A server that stops answering (the read time-out is 10 minutes): SIGINT
// ends the run with 8 at once, with no digest, whatever the request.
TEST_F(KxddKxp, SigintEndsAStalledRequest) {
    const stall_case cases[] = {
        {"login", {"--fault", "stall:cmd=1,nth=1"}, true, false, {"bs=64K"}},
        {"read", {"--fault", "stall:cmd=12,nth=3"}, true, false, {"bs=64K"}},
        {"write", {"--fault", "stall:cmd=13,nth=3"}, false, true, {"bs=64K"}},
        {"hash step", {"--fault", "stall:cmd=8,code=10104,nth=2"}, true, false,
         {"hash_mode=md5", "bs=64K", "bs_count=1"}},
        {"wipe step", {"--fault", "stall:cmd=8,code=10108,nth=2"}, false, true, {"clear_mode=0", "bs=64K"}},
        // The login of the client's own restart after a failed large read.
        {"login of a restart", {"--fault", "close:cmd=12,nth=2", "--fault", "stall:cmd=1,nth=3"}, true, false,
         {"bs=1M"}},
        // Every byte was copied, but the run did not end before the stop.
        {"close of the input", {"--fault", "stall:cmd=11,nth=1"}, true, false, {"bs=64K"}},
    };
    const std::string data = random_bytes(3000001, 52);
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        kxsd_server_proc srv(c.server);
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.file("img"), data);
        write_file(dir.file("img"), data);
        std::vector<std::string> args;
        if (!contains(c.ops[0], "clear_mode"))
            args.push_back("if=" + (c.remote_in ? kxp_url(srv, "img", "read_timeout=600") : dir.file("img")));
        if (!contains(c.ops[0], "hash_mode"))
            args.push_back("of=" + (c.remote_out ? kxp_url(srv, "img", "read_timeout=600") : dir.file("out")));
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        live_proc p(kxdd_argv(args), {});
        ASSERT_TRUE(p.wait_until([&] { return stalled(srv); }, k_wait_ms)) << excerpt(p.err());
        EXPECT_FALSE(p.ended()) << excerpt(p.err());
        p.send(SIGINT);
        EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, k_wait_ms)) << "still running after SIGINT";
        EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
        EXPECT_FALSE(contains(clean_err(p.err()), "MD5:")) << excerpt(p.err());
    }
}

// ---- TLS

TEST_F(KxddKxp, TlsWithASelfSignedCertificate) {
    KXDD_E2E_REQUIRE(have_program("openssl"), "openssl is missing");
    proc_result gen = run_proc({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2", "-subj",
                                "/CN=127.0.0.1"});
    ASSERT_EQ(gen.status, 0) << excerpt(gen.err);
    kxsd_server_proc srv({"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
    ASSERT_TRUE(srv.started()) << srv.error();
    const std::string data = random_bytes(2000001, 53);
    write_file(srv.file("img"), data);
    write_file(dir.file("local"), data);

    proc_result p = kxdd({"if=" + kxp_url(srv, "img", "", "kxps"), "of=" + dir.file("out"), "bs=333333"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(read_file(dir.file("out")) == data);

    p = kxdd({"if=" + dir.file("local"), "of=" + kxp_url(srv, "up", "pack=none", "kxps"), "bs=1M", "seek=1"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(read_file(srv.file("up")) == std::string(1u << 20, '\0') + data);

    p = kxdd({"if=" + kxp_url(srv, "img", "", "kxps"), "hash_mode=sha256"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "SHA256"), tool_digest({"sha256sum"}, srv.file("img")))
        << excerpt(p.err);

    for (const mini_json& r : srv.log()) EXPECT_NE(r["event"].s(), "tls_error") << r["text"].s();

    // Plain text to the TLS port is no session: a failed open, not a hang.
    p = kxdd({"if=" + kxp_url(srv, "img"), "of=" + dir.file("plain")});
    EXPECT_EQ(p.status, 2) << excerpt(p.err);
    EXPECT_FALSE(exists(dir.file("plain")));
}

}  // namespace
