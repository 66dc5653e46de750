// A copy of a ".kxz" image unpacks each of the image's blocks once, whatever
// its own block size: reads smaller than the image's blocks take them from
// the block the image keeps, and the read-ahead's readers (one per
// processor beyond the loop's, each with an open of its own) never read
// parts of one block between them.
#include <string>

#include <gtest/gtest.h>

#include "libdd/dd.h"
#include "libkxz/kxz.h"
#include "libpal/memory/pl_mem.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

// Lines that pack, with a counter that keeps every block apart.
std::string packable(size_t n) {
    std::string d;
    d.reserve(n + 64);
    for (uint64_t i = 0; d.size() < n; ++i) d += "line " + std::to_string(i * 2654435761u % 1000003) + " of the image\n";
    d.resize(n);
    return d;
}

// A copy of in to out with blocks of bs bytes, run to its end: its status.
int copy(const std::string& in, const std::string& out, int64_t bs, log_capture& cap) {
    dd_opts o;
    dd_opts_init(&o);
    o.mode = DD_MODE_COPY;
    o.in_name = pl_strdup(in.c_str());
    o.out_name = pl_strdup(out.c_str());
    o.ibs = o.obs = bs;
    o.flags |= DD_F_ST_NONE;
    dd_ctx* ctx = dd_open();
    EXPECT_NE(ctx, nullptr);
    int rc = -1;
    if (ctx) {
        rc = dd_work(ctx, &o);
        if (rc == 0) rc = dd_wait_stop(ctx);
        EXPECT_EQ(dd_close(ctx), 0);
    }
    dd_opts_free(&o);
    EXPECT_EQ(rc, 0) << cap.all();
    return rc;
}

TEST(DdKxzPieces, EachBlockOfTheImageIsUnpackedOnce) {
    dd_global_init();
    log_capture cap(4);
    temp_dir dir;
    constexpr int64_t k_block = 1 << 20;
    const std::string data = packable(8 * k_block + 5000);
    const std::string raw = dir.file("raw"), img = dir.file("x.kxz");
    write_file(raw, data);
    ASSERT_EQ(copy(raw, img, k_block, cap), 0);
    const uint64_t blocks = 9;
    // Smaller blocks than the image's, larger ones, ones that do not divide
    // them (their pieces cannot be whole blocks of the image within the
    // read-ahead's bounds), and the image's own.
    for (int64_t bs : {int64_t{65536}, int64_t{262144}, int64_t{1000}, int64_t{3} << 20, k_block}) {
        SCOPED_TRACE("bs=" + std::to_string(bs));
        const std::string out = dir.file("out-" + std::to_string(bs));
        const uint64_t before = kxz_blocks_unpacked();
        ASSERT_EQ(copy(img, out, bs, cap), 0);
        EXPECT_EQ(kxz_blocks_unpacked() - before, blocks);
        EXPECT_TRUE(read_file(out) == data);
    }
}

}  // namespace
