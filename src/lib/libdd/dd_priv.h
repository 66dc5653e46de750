// Shared inside the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libdd/dd.h"

inline constexpr size_t k_page = 4096;

// The buffers of the compare and sync modes hold a sub-block (a step in the
// byte compare) of at most this size; a longer one is read and compared
// piece by piece, so that their memory does not grow with the block size.
inline constexpr uint64_t k_diff_piece = 8u << 20;

// The ranges a compare or a sync walks once both sides are open: from
// skip= on the input and seek= on the output to each side's end, or count
// steps. A compare walks the part both sides hold and notes unequal lengths
// at once; a sync walks the input's range, copying what lies past the
// output's end. Sets the steps (count), the input's end (in_end) and
// common_end.
void dd_diff_ranges(dd_ctx* ctx);

// Closes the input and output devices that are open after a pass that
// ended with `pass`: 0, or DD_FATAL when a close failed (an image that could
// not write its tables and header), said in one line when the pass had
// succeeded.
int dd_close_devices(dd_ctx* ctx, int pass);
// Finishes an output that keeps work for the end of a whole copy (an
// image's header and index): true when done or there is none to do, false
// with "finish [...] error: ..." logged when it failed.
bool dd_finish_output(dd_ctx* ctx);
// The name of a side for messages: its URL with any password masked.
const char* dd_side_name(const dd_ctx* ctx, const bd_dev* dev, char* buf, size_t size);
// Fatal result of a side: -1 for a local device, -3 otherwise.
int dd_side_fatal(const dd_ctx* ctx, const bd_dev* dev);
// Sector size of a side.
uint32_t dd_side_sector_size(const dd_ctx* ctx, const bd_dev* dev);

// A copy resumed into a ".kxz" image that holds blocks of another length
// than its steps: the steps take the image's block length (buffers, count
// and bad_read chunk with them), or, where the copy depends on the length of
// its steps, the run is refused before anything is written. 0, or DD_FATAL.
int dd_resume_image_steps(dd_ctx* ctx);

// The copy's read-ahead (dd_ahead.cpp), started for a pass of the block
// loop that copies a plain local regular file which is not also the output,
// or an image whose reads repeat (bd_read_ahead_fn), with blocks of at most 16 MiB and at least two reads to go, no packed
// blocks and no duty cycle. ctx->ahead is none otherwise, or when it cannot
// be had: the loop then reads as always.
void dd_ahead_start(dd_ctx* ctx);
// The block of len bytes at ctx->i_offset into ctx->ibuf from what was read
// ahead: len when it is there. Otherwise the read-ahead ends and 0 says the
// loop reads the block itself (at i_offset: an input read ahead is read at
// the loop's offsets); DD_STOPPED when a stop came while waiting.
int64_t dd_ahead_take(dd_ctx* ctx, int64_t len);
// Ends the read-ahead (after the read each of its threads is in; once the
// run's stop is requested, within a bound, leaving a thread still in a read
// behind with what it uses), closes its extra readers and frees it (or the
// thread left behind does, when its read returns).
void dd_ahead_end(dd_ctx* ctx);
// For an output image that packs its blocks, the read-ahead also packs the
// whole blocks it read, on threads of their own, with the image's method:
// the record of the block the last take handed over, when buf and len are
// exactly that block, unchanged in ctx->ibuf (true, *z and *zlen set); false
// otherwise, and the loop's write packs as before. Asks once per take.
bool dd_ahead_packed(dd_ctx* ctx, const void* buf, uint64_t len, const void** z, int64_t* zlen);
