// The processors a test process may run on.
#pragma once

#include <sched.h>

// The first processor this process may run on, or -1: a run pinned to it
// (taskset -c) sees one processor.
inline int first_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) return i;
    return -1;
}
