// The logger's outputs besides standard error: the log file (text lines or a
// capture file of binary records), syslog, binary records over UDP, and the
// set-up from the "log" section of an ini file. They sit above the libraries
// they use and reach the logger's core (liblog/log2.h) through the record of
// operations that log_outputs_register hands it.
#pragma once

#include <cstdint>

#include "liblog/log2.h"
#include "liblogout/log_bsv_udp.h"
#include "liblogout/log_file.h"
#include "liblogout/log_net.h"

// The outputs' state of one logger context.
struct log2_outs {
    log_file_state file;
    log_net_state net;
    log_bsv_udp_state bsv;
};

// Hands the outputs to the logger. A program calls it first, before anything
// logs, so that every message reaches the binary-record hook as well.
void log_outputs_register();

// Snapshot of a logger's settings.
struct log2_info {
    int32_t level;
    uint32_t flags;
    uint8_t shell_out;
    uint8_t file_out;
    char file_name[4096];
    uint64_t file_size;
    uint8_t syslog_out;
    char syslog_url[8192];
    char bsv_url[8192];
};

void log2_get_info(log2_ctx* ctx, log2_info* info);
// The snapshot as lines "log_level=%s\n" ... "log_bsvlog_url=%s\n", in a new
// text the caller frees (pl_free).
char* log2_info_text(log2_ctx* ctx);
// The file output's resolved name ("" when none is open).
const char* log2_get_file_name(log2_ctx* ctx);
// The text log file's descriptor, -1 when none.
int log2_get_file_fd(log2_ctx* ctx);
// Registers the calling thread's name, or removes it for none.
void log2_set_thread_name(const char* name);
