// Standard error, shared by the logger's lines, the console lines of the
// platform layer (os_console.h, which hands these calls on) and the one
// progress line of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

inline constexpr size_t OS_CONSOLE_TEXT_SIZE = 8192;

// Standard error carries one progress line, rewritten in place, between the
// other lines. os_console_progress writes "\r" and the text, blank-padded over
// a longer progress text still showing, and leaves the line open. Every other
// writer ends an open progress line with a line break before its own text
// (os_console_end_progress, or os_console_err_write, which does it under the
// same lock as its write), so that no line is glued onto the progress and
// the last progress text stays readable, on a terminal and in a file.
// Once a write fails with EPIPE (standard error was a pipe or socket whose
// reader went away) nothing more is written to it: the lines are dropped.
void os_console_progress(const char* text);
void os_console_end_progress();
// Writes len bytes of text to standard error at the start of a line; 0, or
// -1 when the write failed. With wait_ms >= 0 (a fatal-signal handler may be
// the caller) the lock is waited for at most that long; without it the text
// is written as it is.
int os_console_err_write(const char* text, size_t len, int32_t wait_ms = -1);
// The pieces in order, as os_console_err_write writes one text; true when
// every piece was written.
bool os_console_err_write_pieces(std::initializer_list<std::string_view> pieces, int32_t wait_ms = -1);
