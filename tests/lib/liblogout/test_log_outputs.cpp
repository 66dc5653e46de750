// The outputs as the logger's core sees them: registered, and taken away.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "libbsv/bsv_log.h"
#include "libpal/memory/pl_mem.h"
#include "liblogout/log_outputs.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

// Counts the binary records the hook hands to the file sink.
struct record_count {
    std::mutex mu;
    size_t n = 0;
    static void fn(uint32_t, const uint8_t*, uint32_t, void* ctx) {
        auto* c = static_cast<record_count*>(ctx);
        std::lock_guard<std::mutex> g(c->mu);
        c->n++;
    }
    size_t get() {
        std::lock_guard<std::mutex> g(mu);
        return n;
    }
};

// Takes the outputs away for the scope and registers them again after it.
struct without_outputs {
    without_outputs() { log2_set_outputs(nullptr); }
    ~without_outputs() { log_outputs_register(); }
};

// Without registered outputs the logger is its core alone: standard error,
// callbacks and the tail still work, the output codes refuse, an ini file is
// not read and no message becomes a binary record. Registered again, the
// same calls reach the outputs.
TEST(LogOutputs, TheCoreAloneAndWithTheOutputs) {
    temp_dir dir;
    write_file(dir.file("kxdd.ini"), "[log]\nlevel=crit\n");
    log_capture cap(8);
    record_count records;
    bsv_set_file_sink(record_count::fn, &records);
    {
        without_outputs none;
        log2_ctx* c = log2_new();
        ASSERT_NE(c, nullptr);
        for (int32_t code : {LOG2_IOC_FILE, LOG2_IOC_FILE_DIR, LOG2_IOC_BSV_URL, LOG2_IOC_SYSLOG_URL})
            EXPECT_EQ(log2_ioctl(c, code, dir.file("x").c_str()), -1) << code;
        EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, 4096, 0), -1);
        EXPECT_EQ(log2_get_outs(c), nullptr);
        log2_exit(c);

        // The process-wide logger is taken first: the next init makes a
        // separate one from the file.
        log2_ctx* first = log2_init(nullptr, nullptr);
        if (first != log2_get_ctx(nullptr)) log2_exit(first);
        log2_ctx* second = log2_init(dir.file("kxdd.ini").c_str(), nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(log2_get_level(second), LOG2_DBG);  // the file was not read
        log2_exit(second);
        LOG2(LOG2_INFO, "t", "core only\n");
        EXPECT_TRUE(cap.contains("core only"));
        EXPECT_EQ(records.get(), 0u);
    }
    LOG2(LOG2_INFO, "t", "with outputs\n");
    EXPECT_EQ(records.get(), 1u);
    log2_ctx* c = log2_new();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_DIR, dir.path.c_str()), 0);
    EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE, "x.log"), 0);
    EXPECT_STREQ(log2_get_file_name(c), dir.file("x.log").c_str());
    log2_exit(c);
    bsv_set_file_sink(nullptr, nullptr);
}

// The snapshot is the whole of a context's settings, a line each, a name
// holding a blank quoted so that the text reads back.
TEST(LogOutputs, InfoSnapshotText) {
    temp_dir dir;
    struct row {
        const char* name;
        const char* level;
        const char* file;  // in dir; none: no file
        uint32_t file_size;
        int shell_out;
        std::string want;
    };
    const row rows[] = {
        {"nothing set", nullptr, nullptr, 0, -1,
         "log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=0\nlog_file_name=\nlog_file_max_size=2097152\n"
         "log_syslog_enale_out=0\nlog_syslog_url=\nlog_bsvlog_url=\n"},
        {"a file named with a blank, a level, a size", "warn", "a b.log", 4096, 0,
         "log_level=warn\nlog_shell_enale_out=0\nlog_file_enale_out=1\nlog_file_name='" + dir.file("a b.log") +
             "'\nlog_file_max_size=4096\nlog_syslog_enale_out=0\nlog_syslog_url=\nlog_bsvlog_url=\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log2_ctx* c = log2_new();
        ASSERT_NE(c, nullptr);
        if (r.level) {
            EXPECT_EQ(log2_set_level_str(c, r.level), 0);
        }
        if (r.file) {
            EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_DIR, dir.path.c_str()), 0);
            EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE, r.file), 0);
            log2_ioctl(c, LOG2_IOC_FILE_OUT, 1, 0);
        }
        if (r.file_size) {
            EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, r.file_size, 0), 0);
        }
        if (r.shell_out >= 0) log2_ioctl(c, LOG2_IOC_SHELL_OUT, static_cast<uintptr_t>(r.shell_out), 0);
        char* text = log2_info_text(c);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), r.want);
        pl_free(text);
        log2_exit(c);
    }
}

}  // namespace
