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

// A program or facility the test is checked against is missing: fails the
// test under CI, skips it elsewhere, saying why.
#define TEST_MISSING(why)                \
    do {                                 \
        if (test_in_ci()) FAIL() << why; \
        GTEST_SKIP() << why;             \
    } while (0)

// TEST_MISSING(why) when cond does not hold.
#define TEST_REQUIRE(cond, why)          \
    do {                                 \
        if (!(cond)) TEST_MISSING(why);  \
    } while (0)
