// The application frame: the quiet start of a program that passes no option
// callback, the banner, the option-callback start modes, and the end after
// the logger's own exit. Each start runs in a process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "libpal/env/pl_sysinfo.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/tframe/app.h"
#include "liblog/log2.h"
#include "liblogout/log_outputs.h"
#include "support/fd_capture.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

void set_identity() {
    g_app.app_name = "kxdd";
    g_app.app_ver = "1.7.2.0";
    g_app.app_ver_num = 0x1070200;
    g_app.app_ver_date = "2024-2-29";
    g_app.app_desc = "convert and copy a file [staic]";
}

// Ends the child with status 1 and the reason on standard error when a check fails.
void check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "FAILED: %s\n", what);
    _exit(1);
}

std::string banner() {
    return std::string("kxdd-linux-") + g_sysinfo.arch_name + " v1.7.2.0 (2024-2-29) - convert and copy a file [staic]";
}

TEST(AppDeathTest, StartWithoutOptionCallbackIsQuiet) {
    auto child = [] {
        set_identity();
        log2_ioctl(nullptr, LOG2_IOC_LEVEL, 5, 0);
        log2_ioctl(nullptr, LOG2_IOC_FLAGS, 0x41, 0);
        char a0[] = "kxdd", a1[] = "if=my file", a2[] = "of=b";
        char* argv[] = {a0, a1, a2, nullptr};
        std::string out_text, err_text;
        {
            fd_capture out(1);
            fd_capture err(2);
            app_opt_init(3, argv);
            err_text = err.text();
            out_text = out.text();
        }
        check(out_text.empty() && err_text.empty(), "nothing printed");
        check(log2_get_level(nullptr) == 5, "level left alone");
        log2_info info{};
        log2_get_info(nullptr, &info);
        check(info.flags == 0x41, "flags left alone");
        check(strcmp(g_app.cmdline, "kxdd \"if=my file\" of=b ") == 0, "command line joined");
        check(g_app.sysinfo == &g_sysinfo && strcmp(g_sysinfo.os_name, "linux") == 0, "record filled");
        char name[128];
        os_thread_name_get(name, sizeof name);
        check(strncmp(name, "main_", 5) == 0, "thread named main");
        struct sigaction sa{};
        for (int s : {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV}) {
            sigaction(s, nullptr, &sa);
            check(sa.sa_handler == &panic_handler, "fatal-signal handler installed");
        }
        for (int s : {SIGINT, SIGTERM, SIGUSR1}) {
            sigaction(s, nullptr, &sa);
            check(sa.sa_handler == SIG_DFL, "the program's signals left alone");
        }
        _exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$");
}

TEST(AppDeathTest, MissingIdentityIsOnlyLogged) {
    auto child = [] {
        set_identity();
        g_app.app_ver = nullptr;
        g_app.app_desc = nullptr;
        log_capture cap(LOG2_ERR);
        app_opt_init(0, nullptr);
        auto lines = cap.lines();
        check(lines.size() == 2, "two lines");
        check(lines[0].text == "expr[g_app.app_desc!=NULL]: assert failed\n" && lines[0].level == 3 &&
                  lines[0].tag == "pal",
              "description line");
        check(lines[1].text == "expr[g_app.app_ver!=NULL]: assert failed\n", "version line");
        check(g_app.cmdline[0] == 0, "no command line without arguments");
        _exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$");
}

TEST(AppDeathTest, EndAfterTheLoggerExitIsSilentAndSafe) {
    // The logger's exit frees the thread-name registry; the frame's exit then
    // removes a name from it and the platform's exit frees it again.
    auto child = [] {
        set_identity();
        app_opt_init(0, nullptr);
        std::thread([] {
            os_thread_name_set("worker");
        }).join();
        log2_exit(nullptr);
        app_exit();
        app_exit();
        char name[128];
        os_thread_name_get(name, sizeof name);
        check(strncmp(name, "main_", 5) != 0, "the name went with the registry");
        _exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$");
}

TEST(App, BannerOutputs) {
    set_identity();
    pl_sysinfo_init();
    g_app.cmdline[0] = 0;
    strcpy(g_app.cmdline, "kxdd if=a ");
    struct row {
        uint32_t quiet, log_banner, log_cmdline, daemon;
        const char* banner2;
        std::string err;
        int lines;
    };
    const std::string b = banner();
    const row rows[] = {
        {0, 0, 0, 0, nullptr, b + "\n", 0},
        {0, 0, 0, 0, "second line", b + "\nsecond line\n", 0},
        {0, 0, 0, 1, nullptr, b + "\ndaemon startup is complete, press any key to continue\n", 1},
        {1, 1, 0, 0, nullptr, "", 1},
        {1, 1, 1, 0, "second line", "", 2},
        {1, 0, 1, 0, nullptr, "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.err);
        g_app.quiet = r.quiet;
        g_app.log_banner = r.log_banner;
        g_app.log_cmdline = r.log_cmdline;
        g_app.daemon = r.daemon;
        g_app.app_banner2 = r.banner2;
        log_capture cap;
        fd_capture err(2);
        app_baner();
        EXPECT_EQ(err.text(), r.err);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), static_cast<size_t>(r.lines));
        if (r.lines >= 1) {
            EXPECT_EQ(lines[0].text, b + "\n");
            EXPECT_EQ(lines[0].level, 7u);
        }
        if (r.lines == 2) {
            EXPECT_EQ(lines[1].text, std::string("cmdline=[kxdd if=a ] os=[") + os_info_str() + "]\n");
        }
    }
    g_app = app_info{};
}

// The argument strings after the secrets were hidden: each keeps its length,
// and only the secret parts become "*".
TEST(App, HideSecretsOverwritesOnlyThePasswords) {
    const struct {
        const char* word;
        const char* hidden;
    } rows[] = {
        {"if=kxp://alice:S3cretPW@127.0.0.1:1/disk.img", "if=kxp://alice:********@127.0.0.1:1/disk.img"},
        {"kxps://bob:pa%2Fss@h/img", "kxps://bob:*******@h/img"},
        {"if=http://u:p@h/f", "if=http://u:*@h/f"},
        {"if=ftp://h/f?password=Qz91&x=1", "if=ftp://h/f?password=****&x=1"},
        // Two secrets in one word: each alone.
        {"if=http://carol:H77pwX@127.0.0.1:1/f?passwd=Qz91", "if=http://carol:******@127.0.0.1:1/f?passwd=****"},
        {"bs=1M", "bs=1M"},
        {"of=/tmp/my file", "of=/tmp/my file"},
        {"if=kxp://alice@127.0.0.1/img", "if=kxp://*****@127.0.0.1/img"},
        // No path (the log shows one): the password alone, not the host and port.
        {"if=kxp://u:pw@127.0.0.1:6686", "if=kxp://u:**@127.0.0.1:6686"},
        {"kxp://:pw@h", "kxp://:**@h"},
        {"if=kxps://bob:s3cret@[fe80::1]:6686/d", "if=kxps://bob:******@[fe80::1]:6686/d"},
        // An "@" in the path or the query: the password alone.
        {"if=kxp://u:pw@127.0.0.1:6686/dir@x/img", "if=kxp://u:**@127.0.0.1:6686/dir@x/img"},
        {"of=kxp://u:p@ss@h/a@b?password=1#x@y", "of=kxp://u:****@h/a@b?password=*#x@y"},
        // A password holding "/" not encoded: all up to the last "@", as in the log.
        {"if=kxp://bob:pa/ss@127.0.0.1:1/x.img", "if=kxp://*********@127.0.0.1:1/x.img"},
        {"if=http://u:a#b@h/x?password=1#f", "if=http://*****@h/x?password=*#f"},
        {"if=/img?passwd=x&a=1", "if=/img?passwd=*&a=1"},
        // Any secret key, however written; a URL with a password in an
        // operand that is no device, or inside a value.
        {"of=/img?Token=Qz91&pass%77ord=ab&a=1", "of=/img?Token=****&pass%77ord=**&a=1"},
        {"proxy=http://pu:pw@h:3128", "proxy=http://pu:**@h:3128"},
        {"of=kxp://h/i?next=http%3A%2F%2Fu%3Apw%40p", "of=kxp://h/i?next=http%3A%2F%2Fu%3A**%40p"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        std::string a0 = "kxdd", a1 = r.word;
        char* argv[] = {a0.data(), a1.data(), nullptr};
        app_hide_secrets(2, argv);
        EXPECT_STREQ(argv[1], r.hidden);
        EXPECT_STREQ(argv[0], "kxdd");
    }
}

TEST(App, ConfigurationDump) {
    g_app.conf_dump_proc = nullptr;
    {
        log_capture cap;
        app_conf_dump();
        EXPECT_TRUE(cap.contains("g_app.conf_dump_proc = NULL!\n"));
        EXPECT_EQ(cap.count(3), 1u);
    }
    g_app.conf_dump_proc = [] { return pl_strdup("a=1\nb=2\n"); };
    fd_capture out(1);
    app_conf_dump();
    EXPECT_EQ(out.text(), "a=1\nb=2\n");
    g_app = app_info{};
}

// The start of programs that pass an option callback.
std::string g_trace;
uint32_t g_opt_port = 0;

void option_program(const char* mode) {
    set_identity();
    g_app.app_conf_file = "tool.ini";
    g_app.quiet = 1;
    static os_opt_row table[] = {{"port", &g_opt_port, OS_OPT_U32, nullptr}, {nullptr, nullptr, 0, nullptr}};
    g_app.opt_table = table;
    static std::string m;
    m = mode;
    g_app.opt_proc = [](int, char**) {
        g_trace += "opt ";
        os_opt_kv_get(g_app.opt_table, "port=8080");
        if (m == "dump") g_app.conf_dump = 1;
        if (m == "shell") g_app.shell_arg = "x";
        return 0;
    };
    g_app.init_proc = [] { g_trace += "init "; };
    g_app.conf_load_proc = [](const char* ini) {
        g_trace += std::string("load:") + ini + " ";
        return 0;
    };
    g_app.pre_start_proc = [] { g_trace += "pre "; };
    g_app.start_check_proc = [] {
        g_trace += "check ";
        return m == "refuse" ? -1 : 0;
    };
    g_app.conf_dump_proc = [] { return pl_strdup(("dump after: " + g_trace + "\n").c_str()); };
    g_app.shell_stdio_loop = [](const char*) {
        fprintf(stderr, "shell after: %s\n", g_trace.c_str());
        return 0;
    };
    char a0[] = "tool";
    char* argv[] = {a0, nullptr};
    app_opt_init(1, argv);
    fprintf(stderr, "started: %s port=%u\n", g_trace.c_str(), g_opt_port);
    _exit(0);
}

TEST(AppDeathTest, OptionCallbackStartModes) {
    EXPECT_EXIT(option_program("run"), testing::ExitedWithCode(0),
                "started: opt init load:tool.ini pre check  port=8080\n$");
    EXPECT_EXIT(option_program("refuse"), testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(option_program("shell"), testing::ExitedWithCode(0), "^shell after: opt init load:tool.ini \n$");
}

TEST(AppDeathTest, OptionCallbackDumpGoesToStandardOutput) {
    auto child = [] {
        dup2(2, 1);  // the dump shows where the death test looks
        option_program("dump");
    };
    // The dump ends the process with status 0 before the start check.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^dump after: opt init load:tool.ini \n$");
}

}  // namespace
