// kxdd: convert and copy a file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kxdd_opts.h"
#include "kxdd_sig.h"
#include "libdd/dd.h"
#include "libdd/dd_opts.h"
#include "libpal/env/pl_env.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "liblog/log2.h"
#include "liblogout/log_outputs.h"

namespace {

dd_opts g_dd_opts;

void set_identity() {
    g_app.app_name = "kxdd";
    g_app.app_ver = "1.7.2.0";
    g_app.app_ver_num = 0x1070200;
    g_app.app_ver_date = "2024-2-29";
    g_app.app_desc = "convert and copy a file [staic]";
    g_app.app_banner2 = "copies and converts files and devices block by block";
    g_sysinfo.ver_id = 0x1070200;
    // The banner goes to the log only (at dbg), with the command line.
    g_app.quiet = 1;
    g_app.log_banner = 1;
    g_app.log_cmdline = 1;
}

// "kxdd.ini" beside the executable; when there is none there, the one
// beside the command the process was started as, when that names a
// directory (a wrapper script that runs the executable under its own path,
// as ./kxdd does, has it beside itself).
void ini_path(const char* argv0, char* ini, size_t size) {
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof dir) != 0) dir[0] = 0;
    str_sprintf_s(ini, size, "%s/kxdd.ini", dir);
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
    if (!slash || access(ini, F_OK) == 0) return;
    char beside[8192];
    str_sprintf_s(beside, sizeof beside, "%.*s/kxdd.ini", static_cast<int>(slash - argv0), argv0);
    if (access(beside, F_OK) == 0) str_sprintf_s(ini, size, "%s", beside);
}

void logger_setup(const char* argv0) {
    char ini[8192];
    ini_path(argv0, ini, sizeof ini);
    log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, "info");
    log2_ioctl(nullptr, LOG2_IOC_FLAGS_STR, "time|tid|func");
    log2_init(ini, nullptr);
    // The console lines follow the log lines: "no_colour" takes the colour
    // off both.
    auto* info = static_cast<log2_info*>(pl_zalloc(sizeof(log2_info)));
    if (info) {
        log2_get_info(nullptr, info);
        os_console_set_colour((info->flags & LOG2_F_COLOR) != 0);
        pl_free(info);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard stream keeps its number: the input, the output or
    // the process's own descriptors must never be read or written in its
    // place.
    os_console_hold_std_fds();
    // The logger's outputs and record hook, before anything logs.
    log_outputs_register();
    set_identity();
    app_opt_init(argc, argv);
    logger_setup(argc > 0 ? argv[0] : nullptr);
    // Without its handler a SIGINT would end the run with no summary and a
    // SIGUSR1 would end it outright: the run does not start.
    if (kxdd_sig_start() != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "tag", "the handling of SIGINT, SIGPIPE and SIGUSR1 cannot be set up: ");
        log2_exit(nullptr);
        app_exit();
        return 1;
    }
    dd_opts_init(&g_dd_opts);

    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", g_app.app_ver);
        fflush(stdout);
        kxdd_sig_end();
        return 0;
    }
    kxdd_parse_operands(&g_dd_opts, argc, argv);
    app_hide_secrets(argc, argv);
    app_baner();

    dd_global_init();
    dd_ctx* ctx = dd_open();
    if (!ctx) LOG2(LOG2_CRIT, "tag", "dd_open error\n");
    // A stop from here on, or one that came before, is the run's.
    kxdd_sig_route_stops(ctx->stop);
    int status = dd_work(ctx, &g_dd_opts);
    if (status == 0) {
        // The summary reads what dd_work set up, so only from now on.
        kxdd_sig_route_summaries([](void* c) { dd_print_stat_so_far(static_cast<dd_ctx*>(c)); }, ctx);
        status = dd_wait_stop(ctx);
    }
    if (dd_abandoned(ctx)) {
        // The worker is stuck in a call that does not return: the process
        // ends without it, with the status of the stop.
        LOG2(LOG2_ERR, "tag", "exiting with status %d without waiting for the worker\n", status);
        log2_exit(nullptr);
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    kxdd_sig_route_summaries(nullptr, nullptr);
    kxdd_sig_route_stops(nullptr);

    const bool worker_left = dd_close(ctx) != 0;
    if (worker_left || os_threads_left() != 0) {
        // A thread left behind - a hash or count thread, or the read-ahead,
        // stuck in a read of the input - holds what it uses; the process
        // ends without it rather than tear down the layers under it.
        if (worker_left)
            LOG2(LOG2_ERR, "tag", "exiting with status %d without waiting for the worker\n", status);
        else if (bd_kept_open() != 0)
            LOG2(LOG2_ERR, "tag", "exiting with status %d without waiting for a job thread\n", status);
        else
            LOG2(LOG2_ERR, "tag", "exiting with status %d without waiting for a thread left behind\n", status);
        log2_exit(nullptr);
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    dd_global_exit();
    kxdd_sig_end();
    dd_opts_free(&g_dd_opts);
    LOG2(LOG2_DBG, "tag", "<== ret=%d\n", status);
    log2_exit(nullptr);
    app_exit();
    return status;
}
