// The command's signals. SIGINT and SIGPIPE request a stop, SIGUSR1 prints
// the summary so far. A SIGPIPE that a failed write of the process itself
// raised is only counted: the write's EPIPE goes to its caller, so that a
// reader of the output that went away stops the run and standard error that
// went away does not.
//
// The handler counts every signal and requests a stop itself: a stop
// request (stop_flag_request) is one store and one write to a descriptor,
// so it is made the moment the signal comes, whatever the rest of the
// process is doing - a summary stuck in a write to standard error included.
// A summary takes locks and writes: a thread of its own prints it. The
// handler wakes that thread, which then looks at every counter, so wake-ups
// that merge lose no signal; SIGUSR1s that come while a summary prints are
// answered by one more summary.
#pragma once

#include "libpal/basic/stop_flag.h"

// Installs the handler of SIGINT, SIGPIPE and SIGUSR1 and starts the
// signal thread: 0, or -1 (errno) when either cannot be set up, and then
// nothing is installed. Signals that came before it (after an end) are
// forgotten.
int kxdd_sig_start();
// Requests this stop at every SIGINT and SIGPIPE from now on; none: a stop
// signal is kept until a stop is routed. A SIGINT or SIGPIPE that came
// while none was routed is requested here, once. A counted record is held
// while routed (another must outlive its route). Returns once no handler
// can still use the stop routed before.
void kxdd_sig_route_stops(stop_flag* stop);
// Calls print(arg) on the signal thread for the SIGUSR1s from now on; none:
// a SIGUSR1 is only logged. Waits for a summary being printed.
void kxdd_sig_route_summaries(void (*print)(void* arg), void* arg);
// Ends the signal thread (within OS_END_CALL_MS; one stuck in a summary is
// left behind with its routes) and takes the routes away. The handler stays
// installed: a later signal is only counted.
void kxdd_sig_end();
