// Waiting for a child process of a test with a deadline, so that a child
// that never ends fails its test within seconds of the deadline instead of
// hanging the suite until the test runner's cut.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How long a child of a test may run by default.
inline constexpr int k_child_deadline_ms = 120000;

// Waits for the child pid to end, for deadline_ms at most. Past it the child
// (with the process group it leads, if it leads one) is killed with SIGKILL
// and reaped, and the test fails with a message naming `what` and the
// deadline. The wait status as waitpid gives it; -1 when the child was
// killed at the deadline or pid is no child to wait for.
int wait_child(pid_t pid, const std::string& what, int deadline_ms = k_child_deadline_ms);
// A wait status as the tests report it: the exit status, or 128 + signal number.
int exit_status(int wait_status);
// A duration in milliseconds as seconds for messages: "0.3 s", "120 s".
std::string seconds_text(int ms);
// The words of a command line joined by blanks, for messages.
std::string command_text(const std::vector<std::string>& argv);
