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

// What a machine may lawfully lack even under CI, so that the test skips
// everywhere, saying why: the third-party data beside the project (which a
// clone does not carry), root rights (a server that changes its user, such
// as vsftpd), loop devices (they need root and a kernel that lends them), a
// size-limited tmpfs. Everything the project's scripts can
// install or start goes through TEST_REQUIRE instead.
#define TEST_UNAVAILABLE(why) GTEST_SKIP() << why

// TEST_UNAVAILABLE(why) when cond does not hold.
#define TEST_REQUIRE_AVAILABLE(cond, why) \
    do {                                  \
        if (!(cond)) TEST_UNAVAILABLE(why); \
    } while (0)
