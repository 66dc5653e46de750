/*
 * Sets up the program frame from the fields of the global g_app, which the program fills before
 * calling app_opt_init. app_opt_init starts the library, stores the command line with URL secrets
 * masked and, when an option callback is set, runs the start sequence. That sequence reads
 * options, chooses the ini path, starts the log and loads configuration. It then ends the process
 * for the conf-dump, shell and shell-command modes, or goes on to the core-dump directory and
 * daemonizing. The ini and dump-dir texts belong to this file and are released by app_exit after
 * the program's exit callback.
 */
#include "libpal/tframe/app.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/basic/pl_assert.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/pl_init.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/network/url.h"
#include "libpal/os/os_fopen.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/posix/os_priv.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

// The state every function here reads.
app_info g_app;

namespace {

// Texts the frame allocates; freed by app_exit.
char* g_ini = nullptr;
char* g_dump_dir = nullptr;

// g_app.sig_proc is read again at each delivery of SIGINT or SIGTERM.
void frame_signal(int signo) {
    if (g_app.sig_proc) g_app.sig_proc(signo);
}

// Without sig_proc nothing is installed, so both signals keep their default action; the zeroed
// sa_flags leave out SA_RESTART.
void set_signals() {
    if (!g_app.sig_proc) return;
    struct sigaction sa{};
    sa.sa_handler = &frame_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The ini path: the one the options gave, else the default name beside the executable.
void choose_ini(const char* exe_dir) {
    // Freeing the earlier choice first lets the function run again without leaking it.
    pl_free(g_ini);
    g_ini = nullptr;
    if (g_app.ini_path) {
        g_ini = pl_strdup(g_app.ini_path);
        return;
    }
    PL_CHECK_TEXT("pal", g_app.app_conf_file != nullptr, "g_app.app_conf_file!=NULL");
    // exe_dir "/opt/x/bin" with app_conf_file "x.ini" gives "/opt/x/bin/x.ini"; an empty exe_dir
    // gives "/x.ini".
    os_asprintf(&g_ini, "%s/%s", exe_dir, g_app.app_conf_file ? g_app.app_conf_file : "");
}

// Runs after log2_init, so these settings are the last ones made and replace what was set before.
void apply_log_options() {
    if (g_app.log_file) {
        log2_ioctl(nullptr, LOG2_IOC_FILE, g_app.log_file);
        log2_ioctl(nullptr, LOG2_IOC_FILE_OUT, 1, 0);
    }
    if (g_app.syslog_url) {
        log2_ioctl(nullptr, LOG2_IOC_SYSLOG_URL, g_app.syslog_url);
        log2_ioctl(nullptr, LOG2_IOC_SYSLOG_OUT, 1, 0);
    }
    if (g_app.level) log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, g_app.level);
}

// The start modes of programs that pass an option callback.
void option_start(int argc, char** argv) {
    // Runs before every other step, since those steps read the g_app fields it may set (ini_path,
    // log_file, daemon, shell_cmd and others).
    g_app.opt_proc(argc, argv);
    set_signals();
    char exe_dir[4096];
    // On failure exe_dir becomes empty, which also affects the chdir, the ini path and a relative
    // dump directory.
    if (os_exe_get_dir(exe_dir, sizeof exe_dir) != 0) exe_dir[0] = 0;
    if (g_app.chdir_exe && os_chdir(exe_dir) != 0)
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "os_chdir(%s) error: ", exe_dir);
    log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, "info");
    log2_ioctl(nullptr, LOG2_IOC_FLAGS_STR, "time|tid|func");
    choose_ini(exe_dir);
    log2_init(g_ini, g_app.app_name);
    apply_log_options();
    if (g_app.init_proc) g_app.init_proc();
    // When the chosen ini can't be read, the bare app_conf_file name goes to conf_load_proc
    // instead, so it resolves against the current directory.
    const char* ini = g_ini;
    if (!ini || os_access(ini, R_OK) != 0) {
        LOG2(LOG2_VERB, "pal", "Load default %s\n", g_app.app_conf_file ? g_app.app_conf_file : "");
        ini = g_app.app_conf_file;
    }
    if (g_app.conf_load_proc) g_app.conf_load_proc(ini);
    os_opt_load(g_app.opt_table);
    os_opt_free(g_app.opt_table);
    app_baner();

    // Each of these three modes exits with status 0 before pre_start_proc, the start check,
    // core-dump setup and daemonizing.
    if (g_app.conf_dump) {
        app_conf_dump();
        exit(0);
    }
    if (g_app.shell_arg) {
        if (PL_CHECK_TEXT("pal", g_app.shell_stdio_loop != nullptr, "g_app.shell_stdio_loop!=NULL"))
            g_app.shell_stdio_loop(g_app.shell_arg);
        exit(0);
    }
    if (g_app.shell_cmd) {
        log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, "info");
        if (PL_CHECK_TEXT("pal", g_app.shell_connet_cmd != nullptr, "g_app.shell_connet_cmd!=NULL"))
            g_app.shell_connet_cmd("127.0.0.1", g_app.shell_port, g_app.shell_cmd);
        exit(0);
    }
    if (g_app.pre_start_proc) g_app.pre_start_proc();
    // A negative start check ends the process with status 1; missing root privileges only log a
    // warning.
    if (g_app.start_check_proc && g_app.start_check_proc() < 0) exit(1);
    if (g_app.need_root && !os_is_root())
        LOG2(LOG2_WARN, "pal", "%s privileges are required to run the program\n", "root");
    if (g_app.core_dump_dir) {
        pl_free(g_dump_dir);
        g_dump_dir = nullptr;
        // An absolute or empty directory is kept as given; a relative one joins exe_dir, so
        // "cores" becomes "/opt/x/bin/cores".
        if (g_app.core_dump_dir[0] == '/' || !g_app.core_dump_dir[0])
            g_dump_dir = pl_strdup(g_app.core_dump_dir);
        else
            os_asprintf(&g_dump_dir, "%s/%s", exe_dir, g_app.core_dump_dir);
        os_painc_set_dump_dir(g_dump_dir ? g_dump_dir : "", g_app.app_name);
    }
    if (g_app.daemon) {
        os_daemonize();
        os_thread_name_set("main");
    }
}

// Where the URL of a command-line word starts: after "operand=", or at its start.
size_t url_start(std::string_view w) {
    size_t scheme = w.find("://");
    size_t eq = w.find('=');
    return eq != std::string_view::npos && eq < scheme ? eq + 1 : 0;
}

// A word of the command line as the log shows it: the password of a URL
// (and the values of secret query keys) become "***", whether the URL is
// the whole word or the value of an "operand=" word.
std::string masked_word(const char* word) {
    // The part before the URL is kept; the buffer is URL_SIZE bytes longer than the value. When
    // the parser fails or answers with its error text, the whole value is shown as "***", so
    // "db=bad" becomes "db=***".
    std::string_view w(word);
    size_t from = url_start(w);
    std::string value(w.substr(from));
    std::vector<char> shown(value.size() + URL_SIZE);
    if (url_mask_password(value.c_str(), shown.data(), shown.size()) != 0 ||
        std::strcmp(shown.data(), "url parser error") == 0)
        return std::string(w.substr(0, from)) + "***";
    return std::string(w.substr(0, from)) + shown.data();
}

// The command line for the log, with every password masked.
void masked_cmdline(int argc, char** argv, char* out, size_t size) {
    // The strings live in words until os_argv_to_line returns, so the pointers in ptrs stay valid;
    // the list stops at the first null entry and ends with a null, as argv does.
    std::vector<std::string> words;
    for (int i = 0; i < argc && argv[i]; ++i) words.push_back(masked_word(argv[i]));
    std::vector<char*> ptrs;
    for (std::string& w : words) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    os_argv_to_line(static_cast<int>(words.size()), ptrs.data(), out, size);
}

}  // namespace

void app_hide_secrets(int argc, char** argv) {
    // A null argv changes nothing.
    if (!argv) return;
    // The bytes the log shows as "***" are overwritten in place, each with
    // a "*", so the word keeps its length and the argument area its layout.
    for (int i = 0; i < argc && argv[i]; ++i) url_star_secrets(argv[i] + url_start(argv[i]));
}

// The four name and version checks only report; the start goes on when they fail. Without opt_proc
// the function returns after os_panic_init and the caller runs its own start.
void app_opt_init(int argc, char** argv) {
    pl_init();
    os_thread_name_set("main");
    PL_CHECK_TEXT("pal", g_app.app_name != nullptr, "g_app.app_name!=NULL");
    PL_CHECK_TEXT("pal", g_app.app_desc != nullptr, "g_app.app_desc!=NULL");
    PL_CHECK_TEXT("pal", g_app.app_ver != nullptr, "g_app.app_ver!=NULL");
    PL_CHECK_TEXT("pal", g_app.app_ver_date != nullptr, "g_app.app_ver_date!=NULL");
    g_app.sysinfo = &g_sysinfo;
    if (argv) masked_cmdline(argc, argv, g_app.cmdline, sizeof g_app.cmdline);
    os_panic_init();
    if (!g_app.opt_proc) return;
    option_start(argc, argv);
}

// Logs the banner only in daemon mode or when log_banner is set, and prints it to stderr unless
// quiet is set.
void app_baner() {
    char banner[256];
    auto s = [](const char* t) { return t ? t : ""; };
    str_sprintf_s(banner, sizeof banner, "%s-%s-%s v%s (%s) - %s", s(g_app.app_name), g_sysinfo.os_name,
                  g_sysinfo.arch_name, s(g_app.app_ver), s(g_app.app_ver_date), s(g_app.app_desc));
    if (g_app.daemon || g_app.log_banner) {
        LOG2(LOG2_DBG, "pal", "%s\n", banner);
        if (g_app.log_cmdline) LOG2(LOG2_DBG | LOG2_BSV, "pal", "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_info_str());
    }
    if (!g_app.quiet) {
        fprintf(stderr, "%s\n", banner);
        if (g_app.app_banner2) fprintf(stderr, "%s\n", g_app.app_banner2);
        if (g_app.daemon) fprintf(stderr, "daemon startup is complete, press any key to continue\n");
        fflush(stderr);
    }
}

void app_conf_dump() {
    if (!g_app.conf_dump_proc) {
        LOG2(LOG2_ERR, "pal", "g_app.conf_dump_proc = NULL!\n");
        return;
    }
    // The text is released with pl_free, so the callback must return memory from the pl_
    // allocator, or null.
    char* text = g_app.conf_dump_proc();
    if (text) {
        fprintf(stdout, "%s", text);
        fflush(stdout);
    }
    pl_free(text);
}

// Both pointers are set to null, so a second call frees neither text again.
void app_exit() {
    if (g_app.exit_cb) g_app.exit_cb();
    pl_free(g_ini);
    g_ini = nullptr;
    pl_free(g_dump_dir);
    g_dump_dir = nullptr;
    // Each of these is a no-op when the logger's exit has already released it.
    os_thread_name_del();
    pl_exit();
}
