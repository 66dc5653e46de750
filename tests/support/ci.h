// Under CI every program and facility the tests are checked against is
// installed or given by the project's own scripts: a test that finds one
// missing fails there, and elsewhere skips with the reason.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

inline bool test_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// Skips the test, saying why, when cond does not hold; fails it under CI.
#define TEST_REQUIRE(cond, why)             \
    do {                                    \
        if (!(cond)) {                      \
            if (test_in_ci()) FAIL() << why; \
            GTEST_SKIP() << why;            \
        }                                   \
    } while (0)
