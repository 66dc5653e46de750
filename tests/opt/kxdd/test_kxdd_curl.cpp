// kxdd reading "http://", "https://", "ftp://" and "ftps://" inputs from
// real servers (nginx, vsftpd, through tinyproxy), and from scripted ones
// that ignore Range, stall, change the resource or never answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "lib/libblock/curl_servers.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;
using namespace curl_test;

constexpr int k_wait_ms = 60000;  // only reached when something is wrong
constexpr size_t k_size = 2 * 1024 * 1024 + 333;


struct copy_case {
    const char* name;
    std::vector<std::string> ops;
    size_t from, len;  // the bytes of the source the output holds
};

const copy_case k_cases[] = {
    {"whole", {"bs=512K"}, 0, k_size},
    {"small_blocks", {"bs=64K", "count=9"}, 0, 9 * 65536},
    {"skip_count", {"bs=4096", "skip=3", "count=5"}, 3 * 4096, 5 * 4096},
    {"odd_block_to_the_end", {"bs=100001", "skip=20"}, 2000020, k_size - 2000020},
};

class KxddCurl : public ::testing::Test {
protected:
    void SetUp() override {
        // The proxies of the environment would carry the transfers elsewhere.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                              "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
    }
    proc_result copy(const std::string& url, const std::vector<std::string>& ops) {
        std::vector<std::string> args{"if=" + url, "of=" + dir.file("out.bin")};
        args.insert(args.end(), ops.begin(), ops.end());
        return run_kxdd(args);
    }
    // Every case, or (a slow server) only the first.
    void expect_copies(const std::string& url, bool all = true) {
        for (const copy_case& c : k_cases) {
            if (!all && &c != k_cases) break;
            SCOPED_TRACE(std::string(c.name) + " " + url);
            std::remove(dir.file("out.bin").c_str());
            proc_result r = copy(url, c.ops);
            ASSERT_EQ(r.status, 0) << excerpt(r.err);
            EXPECT_TRUE(read_file(dir.file("out.bin")) == data.substr(c.from, c.len)) << "the copy differs";
        }
    }
    temp_dir dir;
    std::string data = random_bytes(k_size, 2024);
};

TEST_F(KxddCurl, CopiesFromHttpAndHttps) {
    CURL_TEST_NEED("nginx");
    for (bool tls : {false, true}) {
        nginx_server srv(tls);
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.root() + "/disk.img", data);
        expect_copies(srv.url("/disk.img"));
    }
}

// Hashing reads the input through the driver too: the digest is that of
// the served file.
TEST_F(KxddCurl, HashModeDigestsTheServedFile) {
    CURL_TEST_NEED("nginx");
    nginx_server srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.root() + "/disk.img", data);
    proc_result md5 = run_proc({"md5sum", srv.root() + "/disk.img"});
    ASSERT_EQ(md5.status, 0) << excerpt(md5.err);
    proc_result r = run_kxdd({"if=" + srv.url("/disk.img"), "hash_mode=md5", "bs=256K"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(contains(strip_ansi(r.out + r.err), "MD5: " + md5.out.substr(0, 32)))
        << excerpt(r.out) << excerpt(r.err);
}

// A copy's open and all its reads share one session. A copy that stops
// before the end of the file ends its download there, and that session
// with it: its close looks at the file once more, in a second session.
TEST_F(KxddCurl, CopiesFromFtpAndFtpsInOneSession) {
    CURL_TEST_NEED("vsftpd");
    TEST_REQUIRE_AVAILABLE(geteuid() == 0, "vsftpd needs root");
    for (bool tls : {false, true}) {
        ftp_server srv(tls);
        ASSERT_TRUE(srv.started()) << srv.error();
        write_file(srv.root() + "/disk.img", data);
        for (const copy_case& c : k_cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " ftps" : " ftp"));
            std::remove(dir.file("out.bin").c_str());
            const size_t before = srv.logins();
            proc_result r = copy(srv.url("/disk.img"), c.ops);
            ASSERT_EQ(r.status, 0) << excerpt(r.err);
            EXPECT_TRUE(read_file(dir.file("out.bin")) == data.substr(c.from, c.len)) << "the copy differs";
            EXPECT_EQ(srv.logins() - before, c.from + c.len == k_size ? 1u : 2u) << excerpt(srv.log());
        }
    }
}

// An FTP file that changes while kxdd copies it (held by the pipe it writes
// to): replaced by another one (mv), or rewritten in place (the same size,
// the bytes the server sends from then on new). The run ends with exit
// status 1 and says the source changed: at the end of the download, or,
// when the session is lost as well, at the retry's re-open. The last read
// is never written. A replaced file's download goes on with the file it
// began with, so what was written is all old; a file rewritten in place
// may have handed out bytes of both, which is why the run fails.
TEST_F(KxddCurl, FtpFileChangedDuringTheCopyEndsTheRun) {
    CURL_TEST_NEED("vsftpd");
    TEST_REQUIRE_AVAILABLE(geteuid() == 0, "vsftpd needs root");
    const std::string old_file = random_bytes(32u << 20, 31);
    const std::string new_file = random_bytes((32u << 20) + 4096, 32);
    const std::string rewritten = random_bytes(32u << 20, 33);
    const time_t t0 = 1700000000;
    const struct {
        const char* what;
        bool in_place;
        bool session_lost;
        const char* msg;
    } rows[] = {
        {"replaced, session kept", false, false,
         "the source changed since the open: size [33558528], at the open [33554432]"},
        {"replaced, session lost", false, true, "the source changed since the run began"},
        {"rewritten in place, session kept", true, false,
         "the source changed since the open: modification time [2023-11-14 23:13:20 UTC], at the open "
         "[2023-11-14 22:13:20 UTC]"},
        {"rewritten in place, session lost", true, true, "the source changed since the run began"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ftp_server srv;
        ASSERT_TRUE(srv.started()) << srv.error();
        const std::string path = srv.root() + "/disk.img";
        write_file(path, old_file);
        write_file(path + ".new", new_file);
        const timespec t[2] = {{t0, 0}, {t0, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), t, 0), 0);

        live_proc p(kxdd_argv({"if=" + srv.url("/disk.img"), "of=/dev/stdout", "bs=1M", "retry_delay_seconds=1"}),
                    {.pipe_out = true});
        // kxdd waits on the pipe while the test does not read it.
        ASSERT_GE(p.read_out(2u << 20, k_wait_ms).size(), 2u << 20) << excerpt(p.err());
        if (r.session_lost) srv.end_sessions();
        if (r.in_place) {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
            close(fd);
            const timespec tn[2] = {{t0 + 3600, 0}, {t0 + 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), tn, 0), 0);
        } else {
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        }
        const int status = p.finish(k_wait_ms);
        const std::string out = p.out();
        EXPECT_EQ(status, 1) << excerpt(p.err());
        EXPECT_TRUE(contains(clean_err(p.err()), r.msg)) << excerpt(p.err());
        EXPECT_LT(out.size(), old_file.size());
        if (!r.in_place) {
            EXPECT_TRUE(out == old_file.substr(0, out.size())) << "bytes of the new file were written";
        }
    }
}

TEST_F(KxddCurl, ProxyUrlOperandCarriesTheTransfer) {
    CURL_TEST_NEED("nginx");
    CURL_TEST_NEED("tinyproxy");
    nginx_server srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.root() + "/disk.img", data);
    proxy_server proxy = proxy_server::tinyproxy();
    ASSERT_TRUE(proxy.started()) << proxy.error();
    proc_result r = copy(srv.url("/disk.img"), {"bs=1M", "proxy_url=http://127.0.0.1:" + std::to_string(proxy.port())});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(dir.file("out.bin")) == data);
    EXPECT_TRUE(contains(proxy.log(), "GET " + srv.url("/disk.img"))) << excerpt(proxy.log());
}

TEST_F(KxddCurl, MissingResourceEndsTheRunWithTheLibrarysMessage) {
    CURL_TEST_NEED("nginx");
    nginx_server srv;
    ASSERT_TRUE(srv.started()) << srv.error();
    proc_result r = copy(srv.url("/nosuch.img"), {"bs=64K"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(
        contains(clean_err(r.err), "open [" + srv.url("/nosuch.img") + "] error: HTTP response code said error (HTTP status 404)"))
        << excerpt(r.err);
    EXPECT_LE(file_size(dir.file("out.bin")), 0);
}

// Every error answer is named by its status: a refused password, a missing
// file and a server that is not ready read apart.
TEST_F(KxddCurl, AnErrorAnswerIsNamedByItsStatus) {
    for (const char* status : {"401 Unauthorized", "403 Forbidden", "404 Not Found", "407 Proxy Authentication Required",
                               "416 Range Not Satisfiable", "503 Service Unavailable"}) {
        SCOPED_TRACE(status);
        scripted_http srv([&](scripted_http&, int fd, const seen_request&) {
            send_all(fd, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        ASSERT_TRUE(srv.started());
        proc_result r = copy(srv.url("/disk.img"), {"bs=64K", "retry_open=0"});
        EXPECT_NE(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(contains(clean_err(r.err), "error: HTTP response code said error (HTTP status " +
                                                   std::string(status, 3) + ")\n"))
            << excerpt(r.err);
    }
}

// A server that answers every Range with the whole file: a copy that skips
// must fail instead of writing the file's first bytes as later ones.
TEST_F(KxddCurl, ServerIgnoringRangeGivesAnErrorNotWrongData) {
    scripted_http srv([&](scripted_http&, int fd, const seen_request&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
                         "\r\nConnection: close\r\n\r\n" + data);
    });
    ASSERT_TRUE(srv.started());
    proc_result r = copy(srv.url("/disk.img"), {"bs=64K", "skip=1", "count=2"});
    EXPECT_NE(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), "not served: status=200")) << excerpt(r.err);
    std::string out = read_file(dir.file("out.bin"));
    EXPECT_TRUE(out.empty() || out == data.substr(65536, out.size())) << "bytes from the wrong place were written";
}

// An HTTP resource that changes in the middle of a copy: a read that gets
// an answer from the new version (a part of it, or all of it for If-Range)
// ends the run with a message that says so, and so does a re-open after a
// broken read that finds the new version; the output holds bytes of the
// old version only.
TEST_F(KxddCurl, ResourceThatChangesMidCopyEndsTheRun) {
    const std::string v2 = random_bytes(k_size, 2025);
    enum change { part_of_new, whole_new, new_after_a_cut };
    const struct {
        const char* what;
        change how;
        const char* msg;
    } rows[] = {
        {"a part of the new version", part_of_new, "the source changed since the open: ETag [\"v2\"]"},
        {"the whole new version", whole_new, "the source changed since the open: ETag [\"v2\"]"},
        {"the new version after a cut read", new_after_a_cut, "the source changed since the run began"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The version changes after the eighth ranged read; or the ninth
        // is cut short, and the version changes after it.
        std::atomic<int> reads{0};
        scripted_http srv([&](scripted_http&, int fd, const seen_request& req) {
            const int k = req.range_start >= 0 ? ++reads : reads.load();
            const bool cut = r.how == new_after_a_cut && k == 9 && req.range_start >= 0;
            const bool changed = r.how == new_after_a_cut ? k >= 9 && !cut : k > 8;
            const std::string& body = changed ? v2 : data;
            const std::string etag = std::string("ETag: \"") + (changed ? "v2" : "v1") + "\"\r\n";
            if (req.range_start < 0 || (changed && r.how == whole_new)) {
                send_all(fd, "HTTP/1.1 200 OK\r\n" + etag + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
                return;
            }
            long long end = std::min<long long>(req.range_end, static_cast<long long>(body.size()) - 1);
            size_t len = static_cast<size_t>(end - req.range_start + 1);
            std::string head = "HTTP/1.1 206 Partial Content\r\n" + etag + "Content-Range: bytes " +
                               std::to_string(req.range_start) + "-" + std::to_string(end) + "/" +
                               std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(len) +
                               "\r\nConnection: close\r\n\r\n";
            if (cut) len /= 2;
            send_all(fd, head + body.substr(static_cast<size_t>(req.range_start), len));
        });
        ASSERT_TRUE(srv.started());
        std::remove(dir.file("out.bin").c_str());
        proc_result res = copy(srv.url("/disk.img"), {"bs=64K", "retry_delay_seconds=1"});
        EXPECT_EQ(res.status, 1) << excerpt(res.err);
        EXPECT_TRUE(contains(clean_err(res.err), r.msg)) << excerpt(res.err);
        std::string out = read_file(dir.file("out.bin"));
        EXPECT_LT(out.size(), data.size());
        EXPECT_TRUE(out == data.substr(0, out.size())) << "bytes of the new version were written";
    }
}

// A copy stopped after three blocks, then resumed after the resource was
// replaced by another version of the same length: the resume reads the last
// block the output holds from the URL again, finds it changed and refuses,
// the output left as it was; a resource that did not change is finished
// whole. Through nginx (ETag and Last-Modified change with the file), and a
// server that names no validator at all; into a plain file and a ".kxz"
// image. A change the compared block does not show is told by the version
// the first copy kept on the output file. A ".vmdk" output cannot be read back while it is written: nothing
// can be checked there, and a resume into it is refused even from an
// unchanged resource.
TEST_F(KxddCurl, ResumeAfterTheResourceChangedIsRefused) {
    const std::string v2 = random_bytes(k_size, 2026);
    // Another version whose change lies before the last block the output
    // holds: the bytes compared are the same, the version kept on the output
    // file is not.
    std::string v2_head = data;
    v2_head.replace(0, 65536, random_bytes(65536, 2028));
    // The test's own server names the validators a row asks for (a
    // Last-Modified or an ETag that a change makes another), or none.
    enum serve { nginx, no_validators, etag_only, last_modified_only, ftp };
    const struct {
        const char* what;
        serve srv;
        const char* out;
        bool change;
        int status;
        const char* msg;
        bool head_only = false;
        bool drop_record = false;
    } rows[] = {
        {"nginx, changed before the block compared", nginx, "out.bin", true, 1,
         "the source changed since the output was written: [size ", true},
        {"nginx into .kxz, changed before the block compared", nginx, "out.kxz", true, 1,
         "the source changed since the output was written: [size ", true},
        {"nginx, unchanged", nginx, "out.bin", false, 0, nullptr},
        {"nginx, replaced", nginx, "out.bin", true, 1, "the source changed since the output was written"},
        {"nginx into .kxz, unchanged", nginx, "out.kxz", false, 0, nullptr},
        {"nginx into .kxz, replaced", nginx, "out.kxz", true, 1, "the source changed since the output was written"},
        // Without a validator a change of the same length cannot be seen:
        // refused whether or not one happened.
        {"no validators, unchanged", no_validators, "out.bin", false, 1,
         "the server names no ETag, Last-Modified or modification time of the source"},
        {"no validators, replaced", no_validators, "out.bin", true, 1,
         "the source cannot be checked for a change since the output was written"},
        {"ETag only, unchanged", etag_only, "out.bin", false, 0, nullptr},
        {"ETag only, changed before the block compared", etag_only, "out.bin", true, 1,
         "the source changed since the output was written", true},
        {"Last-Modified only, unchanged", last_modified_only, "out.bin", false, 0, nullptr},
        {"Last-Modified only, changed before the block compared", last_modified_only, "out.bin", true, 1,
         "the source changed since the output was written", true},
        // An output whose record is gone (another program copied it, or its
        // file system keeps no extended attributes) cannot be checked.
        {"nginx, unchanged, the output keeps no record", nginx, "out.bin", false, 1,
         "it keeps no record of the version of the source it was copied from", false, true},
        {"into .vmdk, unchanged", nginx, "out.vmdk", false, 1,
         "the source cannot be checked for a change since the output was written"},
        // FTP names the modification time (MDTM).
        {"ftp, unchanged", ftp, "out.bin", false, 0, nullptr},
        {"ftp, changed before the block compared", ftp, "out.bin", true, 1,
         "the source changed since the output was written: [size ", true},
    };
    const bool have_nginx = !find_program("nginx").empty();
    const bool have_ftp = !find_program("vsftpd").empty() && geteuid() == 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.srv == nginx && !have_nginx) {
            std::printf("skipped [%s]: the program nginx is missing\n", r.what);
            continue;
        }
        if (r.srv == ftp && !have_ftp) {
            std::printf("skipped [%s]: vsftpd is missing or this is not root (vsftpd needs it)\n", r.what);
            continue;
        }
        std::atomic<bool> changed{false};
        std::unique_ptr<nginx_server> web;
        std::unique_ptr<scripted_http> bare;
        std::unique_ptr<ftp_server> files;
        std::string url;
        if (r.srv == ftp) {
            files = std::make_unique<ftp_server>();
            ASSERT_TRUE(files->started()) << files->error();
            write_file(files->root() + "/disk.img", data);
            std::filesystem::last_write_time(files->root() + "/disk.img",
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
            url = files->url("/disk.img");
        } else if (r.srv == nginx) {
            web = std::make_unique<nginx_server>();
            ASSERT_TRUE(web->started()) << web->error();
            write_file(web->root() + "/disk.img", data);
            std::filesystem::last_write_time(web->root() + "/disk.img",
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
            url = web->url("/disk.img");
        } else {
            bare = std::make_unique<scripted_http>([&](scripted_http&, int fd, const seen_request& req) {
                std::string headers;
                if (r.srv == etag_only) headers = changed ? "ETag: \"v2\"\r\n" : "ETag: \"v1\"\r\n";
                if (r.srv == last_modified_only)
                    headers = changed ? "Last-Modified: Sat, 12 Dec 2026 11:00:00 GMT\r\n"
                                      : "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n";
                scripted_http::answer_range(fd, req, changed ? (r.head_only ? v2_head : v2) : data, headers);
            });
            ASSERT_TRUE(bare->started());
            url = bare->url("/disk.img");
        }
        const std::string out = dir.file(r.out);
        std::remove(out.c_str());
        proc_result first = run_kxdd({"if=" + url, "of=" + out, "bs=64K", "count=3"});
        ASSERT_EQ(first.status, 0) << excerpt(first.err);
        const std::string held = read_file(out);
        if (r.drop_record) {
            ASSERT_EQ(removexattr(out.c_str(), "user.kxdd.source"), 0) << std::strerror(errno);
        }
        if (r.change) {
            changed = true;
            if (web || files) {
                // Another file under the name, with another time: a new ETag
                // or modification time.
                const std::string root = web ? web->root() : files->root();
                write_file(root + "/disk.new", r.head_only ? v2_head : v2);
                std::filesystem::rename(root + "/disk.new", root + "/disk.img");
            }
        }
        proc_result res = run_kxdd({"if=" + url, "of=" + out, "bs=64K", "conv=resume"});
        EXPECT_EQ(res.status, r.status) << excerpt(res.err);
        if (r.msg) {
            EXPECT_TRUE(contains(clean_err(res.err), r.msg)) << excerpt(res.err);
            EXPECT_TRUE(read_file(out) == held) << "the output was changed";
            continue;
        }
        // The whole copy, read back through kxdd for an image.
        std::string got = read_file(out);
        if (std::string(r.out) != "out.bin") {
            proc_result back = run_kxdd({"if=" + out, "of=" + dir.file("back.bin")});
            ASSERT_EQ(back.status, 0) << excerpt(back.err);
            got = read_file(dir.file("back.bin"));
        }
        EXPECT_TRUE(got == data) << "the resumed copy differs from the source";
    }
}

// A file system without extended attributes (ramfs) keeps no version: the
// copy from a URL says at once that its resume will be refused, and the
// resume is; a copy from a local file onto it says nothing.
TEST_F(KxddCurl, AnOutputThatCannotKeepTheVersionSaysSoAndItsResumeIsRefused) {
    const std::string mnt = dir.file("ramfs");
    ASSERT_TRUE(std::filesystem::create_directory(mnt));
    if (mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "a ramfs (a file system without extended attributes) cannot be mounted here: "
                     << std::strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } guard{mnt};
    scripted_http srv([&](scripted_http&, int fd, const seen_request& req) {
        scripted_http::answer_range(fd, req, data, "ETag: \"v1\"\r\n");
    });
    ASSERT_TRUE(srv.started());
    const std::string out = mnt + "/out.bin";
    proc_result first = run_kxdd({"if=" + srv.url("/disk.img"), "of=" + out, "bs=64K", "count=3"});
    ASSERT_EQ(first.status, 0) << excerpt(first.err);
    EXPECT_TRUE(contains(clean_err(first.err), "cannot keep the version of the source it is copied from") &&
                contains(clean_err(first.err), "a resume (conv=resume) of this copy will be refused"))
        << excerpt(first.err);
    const std::string held = read_file(out);
    proc_result res = run_kxdd({"if=" + srv.url("/disk.img"), "of=" + out, "bs=64K", "conv=resume"});
    EXPECT_EQ(res.status, 1) << excerpt(res.err);
    EXPECT_TRUE(contains(clean_err(res.err), "it keeps no record of the version of the source it was copied from"))
        << excerpt(res.err);
    EXPECT_TRUE(read_file(out) == held) << "the output was changed";
    write_file(dir.file("local.bin"), data);
    proc_result local = run_kxdd({"if=" + dir.file("local.bin"), "of=" + out, "bs=64K"});
    EXPECT_EQ(local.status, 0) << excerpt(local.err);
    EXPECT_FALSE(contains(clean_err(local.err), "warn:")) << excerpt(local.err);
}

// The block a resume compares is made what the copy writes first: with a
// cipher, conv=swab (an odd block too) or conv=sync, a resume from an
// unchanged resource goes on and ends as one uninterrupted run would, and
// one from a changed resource is refused.
TEST_F(KxddCurl, ResumeComparesTheBlockAsTheCopyWritesIt) {
    const std::string v2 = random_bytes(k_size, 2027);
    const struct {
        const char* what;
        std::vector<std::string> ops;
        std::vector<std::string> env;
    } rows[] = {
        {"RC4", {"bs=64K"}, {"KX_CRYPT_NAME=RC4", "KX_CRYPT_KEY=resume-key", "KX_CRYPT_ENC=1"}},
        {"AES", {"bs=64K"}, {"KX_CRYPT_NAME=AES_ECB_256", "KX_CRYPT_KEY=resume-key", "KX_CRYPT_ENC=1"}},
        {"swab, odd block", {"bs=65537", "conv=swab"}, {}},
        {"sync, RC4", {"bs=64K", "conv=sync"}, {"KX_CRYPT_NAME=RC4", "KX_CRYPT_KEY=k2", "KX_CRYPT_ENC=1"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::atomic<bool> changed{false};
        // A server that keeps its ETag across the change: only the block
        // compared can show it.
        scripted_http srv([&](scripted_http&, int fd, const seen_request& req) {
            scripted_http::answer_range(fd, req, changed ? v2 : data, "ETag: \"kept\"\r\n");
        });
        ASSERT_TRUE(srv.started());
        auto run = [&](const std::string& out, std::vector<std::string> more) {
            std::vector<std::string> args{"if=" + srv.url("/disk.img"), "of=" + out};
            args.insert(args.end(), r.ops.begin(), r.ops.end());
            args.insert(args.end(), more.begin(), more.end());
            return run_kxdd(args, {}, r.env);
        };
        std::remove(dir.file("one.bin").c_str());
        proc_result one = run(dir.file("one.bin"), {});
        ASSERT_EQ(one.status, 0) << excerpt(one.err);
        for (bool change : {false, true}) {
            SCOPED_TRACE(change ? "changed" : "unchanged");
            changed = false;
            const std::string out = dir.file("out.bin");
            std::remove(out.c_str());
            proc_result first = run(out, {"count=3"});
            ASSERT_EQ(first.status, 0) << excerpt(first.err);
            const std::string held = read_file(out);
            changed = change;
            proc_result res = run(out, {"conv=resume"});
            if (change) {
                EXPECT_EQ(res.status, 1) << excerpt(res.err);
                EXPECT_TRUE(contains(clean_err(res.err), "the source changed since the output was written"))
                    << excerpt(res.err);
                EXPECT_TRUE(read_file(out) == held) << "the output was changed";
            } else {
                EXPECT_EQ(res.status, 0) << excerpt(res.err);
                EXPECT_TRUE(read_file(out) == read_file(dir.file("one.bin"))) << "not the bytes of one run";
            }
        }
    }
}

// Every request asks for the resource's own bytes (Accept-Encoding:
// identity). A server that packs the body anyway (gzip) is refused, never
// copied packed: at the open when the size probe's answer is packed (a
// failed open), at a read when only the ranged answers are (a failed read,
// here not retried).
TEST_F(KxddCurl, BodyInAnEncodingNotAskedForIsRefused) {
    const struct {
        const char* what;
        bool probe_too;
        int status;
    } rows[] = {{"every answer packed", true, 2}, {"the ranged answers packed", false, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_http srv([&](scripted_http&, int fd, const seen_request& req) {
            if (req.range_start < 0 && !r.probe_too) {
                scripted_http::answer_range(fd, req, data);
                return;
            }
            // Not gzip's bytes: the header alone must decide.
            const std::string body = data.substr(0, 1000);
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        });
        ASSERT_TRUE(srv.started());
        std::remove(dir.file("out.bin").c_str());
        proc_result res = copy(srv.url("/disk.img"), {"bs=64K", "retry_open=0"});
        EXPECT_EQ(res.status, r.status) << excerpt(res.err);
        EXPECT_TRUE(contains(clean_err(res.err), "the server sent the body in the encoding [gzip], not as it is stored"))
            << excerpt(res.err);
        EXPECT_LE(file_size(dir.file("out.bin")), 0) << "bytes of the packed body were written";
        for (const seen_request& q : srv.requests())
            EXPECT_TRUE(contains(q.head, "\r\nAccept-Encoding: identity\r\n")) << q.head;
    }
}

// Retries that never mend a failure of the input end with one status (3, a
// read the retries did not mend), whether the server goes away for good -
// the retries' re-opens fail - or stays and fails every read from the
// fourth block on.
TEST_F(KxddCurl, EndlessInputFailureEndsWithOneStatus) {
    const struct {
        const char* what;
        bool gone;
        const char* last;  // what the last try met
    } rows[] = {{"the server goes away", true, "open ["}, {"every later read fails", false, "Server returned nothing"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The first three blocks are served; past them the connections
        // close without an answer: those of the reads, and once a read
        // went past them, those of the re-opens' size probes too when the
        // server has gone.
        std::atomic<bool> past{false};
        scripted_http real([&](scripted_http&, int fd, const seen_request& req) {
            const bool ranged = req.range_start >= 0;
            if (ranged && req.range_start >= 3 * 65536) past = true;
            if ((ranged && req.range_start < 3 * 65536) || (!ranged && !(r.gone && past)))
                scripted_http::answer_range(fd, req, data);
        });
        ASSERT_TRUE(real.started());
        std::remove(dir.file("out.bin").c_str());
        proc_result res = copy(real.url("/disk.img"), {"bs=64K", "retry_open=1", "retry_delay_seconds=1"});
        const std::string err = clean_err(res.err);
        EXPECT_EQ(res.status, 3) << excerpt(err);
        EXPECT_TRUE(contains(err, r.last)) << excerpt(err);
        const std::string out = read_file(dir.file("out.bin"));
        EXPECT_TRUE(out == data.substr(0, 3 * 65536)) << "the output holds " << out.size() << " bytes";
    }
}

// A server that fails the first block's reads a few times (a 503, a body
// cut short, a stall past the read time-out), then serves it: the copy is
// retried from offset 0 as a failure of any later block is, and ends whole
// with exit 0.
TEST_F(KxddCurl, FirstBlockFailingForAWhileIsRetried) {
    enum fault { busy, cut, stall };
    const struct {
        const char* what;
        fault how;
    } rows[] = {{"503", busy}, {"body cut short", cut}, {"stall", stall}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The read-ahead may meet a failure first and leave the block to
        // the copy's own read: two failures reach the copy at least once.
        std::atomic<int> failed{0};
        scripted_http srv([&](scripted_http& s, int fd, const seen_request& req) {
            if (req.range_start != 0 || failed.load() >= 2) {
                scripted_http::answer_range(fd, req, data);
                return;
            }
            ++failed;
            const long long end = std::min<long long>(req.range_end, static_cast<long long>(data.size()) - 1);
            const std::string len = std::to_string(end + 1);
            const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(end) +
                                     "/" + std::to_string(data.size()) + "\r\nContent-Length: " + len +
                                     "\r\nConnection: close\r\n\r\n";
            switch (r.how) {
            case busy:
                send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
            case cut: send_all(fd, head + data.substr(0, static_cast<size_t>(end + 1) / 2)); break;
            case stall:
                send_all(fd, head + data.substr(0, 1000));
                s.wait_end(fd);
                break;
            }
        });
        ASSERT_TRUE(srv.started());
        std::remove(dir.file("out.bin").c_str());
        proc_result res =
            copy(srv.url("/disk.img?read_timeout=2"), {"bs=64K", "retry_open=3", "retry_delay_seconds=1"});
        const std::string err = clean_err(res.err);
        EXPECT_EQ(res.status, 0) << excerpt(err);
        EXPECT_EQ(failed.load(), 2);
        EXPECT_TRUE(
            contains(err, "re-opening both sides in 1 s, the copy goes on at input offset 0, output offset 0\n"))
            << excerpt(err);
        EXPECT_TRUE(read_file(dir.file("out.bin")) == data) << "the copy differs";
    }
}

// A server that takes the connection and never answers: the open fails
// after one read time-out (not one per attempt of the size probe) with the
// usual text and a line that says the server did not answer.
TEST_F(KxddCurl, SilentServerFailsTheOpenAfterOneReadTimeout) {
    for (const char* scheme : {"http", "ftp"}) {
        SCOPED_TRACE(scheme);
        silent_server srv;
        ASSERT_TRUE(srv.started());
        proc_result r = copy(std::string(scheme) + "://127.0.0.1:" + std::to_string(srv.port()) +
                                 "/disk.img?read_timeout=2",
                             {"bs=64K"});
        EXPECT_EQ(r.status, 2) << excerpt(r.err);
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "the server did not answer within 2 s")) << excerpt(r.err);
        EXPECT_TRUE(contains(err, "error: Unknown file size or zero-length file")) << excerpt(r.err);
        EXPECT_EQ(srv.connections(), 1u);
    }
}

// SIGINT while a read waits on a server that sends nothing: exit 8 long
// before the read time-out.
TEST_F(KxddCurl, SigintEndsAStalledRead) {
    scripted_http srv([&](scripted_http& s, int fd, const seen_request& req) {
        if (req.range_start < 0) {
            scripted_http::answer_range(fd, req, data);
            return;
        }
        send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 65536\r\nConnection: close\r\n\r\n");
        s.wait_end(fd);
    });
    ASSERT_TRUE(srv.started());
    live_proc p(kxdd_argv({"if=" + srv.url("/disk.img?read_timeout=600"), "of=" + dir.file("out.bin"), "bs=64K"}),
                {});
    ASSERT_TRUE(srv.wait_requests(2, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, k_wait_ms)) << "still running after SIGINT";
    EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
}

// The transfer library is loaded at the first URL, not at start-up: a run
// without one never loads it, and one that cannot use it ends with a text
// that names what is wrong with it.
TEST(KxddCurlLibrary, LoadedOnlyForAUrlAndAnUnusableOneIsNamed) {
    struct lib_case {
        const char* dir;
        const char* text;
    };
    const lib_case cases[] = {
        {KXDD_CURL_NOINIT_DIR, "libcurl.so.4 lacks the entry point curl_easy_init"},
        {KXDD_CURL_INITFAILS_DIR, "curl_global_init failed"},
    };
    const std::string loaded = "curl stub loaded";
    temp_dir dir;
    const std::string data = random_bytes(10000, 7);
    write_file(dir.file("in.bin"), data);
    for (const lib_case& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::vector<std::string> env{std::string("LD_LIBRARY_PATH=") + c.dir};
        std::remove(dir.file("out.bin").c_str());
        proc_result local = run_kxdd({"if=" + dir.file("in.bin"), "of=" + dir.file("out.bin")}, {}, env);
        ASSERT_EQ(local.status, 0) << excerpt(local.err);
        EXPECT_FALSE(contains(local.err, loaded)) << excerpt(local.err);
        EXPECT_TRUE(read_file(dir.file("out.bin")) == data);

        // Nothing listens on the discard port: no transfer may be tried.
        const std::string url = "http://127.0.0.1:9/disk.img";
        proc_result r = run_kxdd({"if=" + url, "of=" + dir.file("url.bin")}, {}, env);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, loaded)) << excerpt(r.err);
        EXPECT_TRUE(contains(clean_err(r.err), "open [" + url + "] error: " + c.text)) << excerpt(r.err);
    }
}

}  // namespace
