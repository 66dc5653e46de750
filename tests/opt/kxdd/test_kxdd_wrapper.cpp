// The ./kxdd script of the checkout, in a copy whose package step and cmake are stood in for:
// they note each call in a log, and the stand-in build "links" the binary under test into place.
// A run with nothing to do calls neither; a source or the package list changed since the last
// good build sends the run through them again; the build reports on standard error only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

namespace fs = std::filesystem;
using kxdd_e2e::contains;

struct wrapper_copy {
    temp_dir root;
    std::string calls = root.file("calls.log");

    wrapper_copy() {
        fs::copy_file(KXDD_WRAPPER, root.file("kxdd"));
        fs::create_directories(root.file("scripts"));
        fs::create_directories(root.file("src/opt/kxdd"));
        fs::create_directories(root.file("bin"));
        write_file(root.file("CMakeLists.txt"), "");
        write_file(root.file("src/opt/kxdd/kxdd.cpp"), "");
        set_deps("exit 0");
        // Configures into the build folder; builds by printing ninja's lines and putting the
        // binary under test in place, or fails when the file "fail" exists.
        write_file(root.file("bin/cmake"),
                   "#!/bin/sh\n"
                   "echo \"cmake $*\" >>'" + calls + "'\n"
                   "case \"$1\" in\n"
                   "--build)\n"
                   "  [ -e '" + root.file("fail") + "' ] && { echo 'FAILED: kxdd.cpp.o'; exit 1; }\n"
                   "  echo '[1/2] Building CXX object src/opt/kxdd/CMakeFiles/kxdd.dir/kxdd.cpp.o'\n"
                   "  mkdir -p '" + root.file("build/release/src/opt/kxdd") + "'\n"
                   "  cp '" + kxdd_bin() + "' '" + root.file("build/release/src/opt/kxdd/kxdd") + "'\n"
                   "  echo '[2/2] Linking CXX executable src/opt/kxdd/kxdd' ;;\n"
                   "*) mkdir -p '" + root.file("build/release") + "'; : >'" + root.file("build/release/build.ninja") +
                       "' ;;\n"
                   "esac\n");
        for (const char* f : {"kxdd", "bin/cmake"}) fs::permissions(root.file(f), fs::perms::owner_all);
    }

    void set_deps(const std::string& body) {
        write_file(root.file("scripts/install-deps.sh"), "#!/bin/sh\necho deps >>'" + calls + "'\n" + body + "\n");
        fs::permissions(root.file("scripts/install-deps.sh"), fs::perms::owner_all);
    }

    proc_result run() {
        std::error_code ec;
        fs::remove(calls, ec);
        const char* path = getenv("PATH");
        return run_proc({"env", "PATH=" + root.file("bin") + ":" + (path ? path : "/usr/bin:/bin"), root.file("kxdd"),
                         "-v"});
    }

    std::string log() { return read_file(calls); }

    // A file made newer than the last good build, whatever the clock's grain: the build is
    // moved into the past and the file after it, both before now.
    void make_newer(const std::string& name) {
        auto now = fs::file_time_type::clock::now();
        fs::last_write_time(root.file("build/release/.kxdd-built"), now - std::chrono::seconds(100));
        fs::last_write_time(root.file(name), now - std::chrono::seconds(50));
    }
};

// What the binary under test answers to "-v": what a run of the wrapper
// gives when it started the binary.
std::string kxdd_version() { return first_line(run_kxdd({"-v"}).out) + "\n"; }

TEST(KxddWrapper, BuildsOnceOnStandardErrorThenStartsAtOnce) {
    wrapper_copy w;
    const std::string version = kxdd_version();
    // The first run: the packages, the configuration and the build, whose lines go to standard
    // error, never among the data on standard output.
    proc_result first = w.run();
    EXPECT_EQ(first.status, 0) << excerpt(first.err);
    EXPECT_TRUE(same_text(first.out, version));
    EXPECT_TRUE(contains(first.err, "building the release binary")) << excerpt(first.err);
    EXPECT_TRUE(contains(first.err, "[2/2] Linking CXX executable src/opt/kxdd/kxdd")) << excerpt(first.err);
    EXPECT_TRUE(contains(w.log(), "deps\n")) << excerpt(w.log());
    EXPECT_TRUE(contains(w.log(), "cmake --build")) << excerpt(w.log());

    // Nothing changed: neither the package step nor cmake runs, and nothing but kxdd speaks.
    proc_result again = w.run();
    EXPECT_EQ(again.status, 0) << excerpt(again.err);
    EXPECT_TRUE(same_text(again.out, version));
    EXPECT_TRUE(same_text(again.err, ""));
    EXPECT_TRUE(same_text(w.log(), ""));

    // A source newer than the last good build: built again (the packages were checked already).
    w.make_newer("src/opt/kxdd/kxdd.cpp");
    proc_result rebuilt = w.run();
    EXPECT_TRUE(same_text(rebuilt.out, version));
    EXPECT_TRUE(contains(w.log(), "cmake --build")) << excerpt(w.log());
    EXPECT_FALSE(contains(w.log(), "deps")) << excerpt(w.log());
    EXPECT_TRUE(same_text(w.run().err, ""));

    // Another package list: checked again.
    w.set_deps("true");
    w.make_newer("scripts/install-deps.sh");
    proc_result listed = w.run();
    EXPECT_TRUE(same_text(listed.out, version));
    EXPECT_TRUE(contains(w.log(), "deps\n")) << excerpt(w.log());
    EXPECT_TRUE(same_text(w.run().err, ""));
}

TEST(KxddWrapper, AFailedBuildRunsNothingAndIsTriedAgain) {
    wrapper_copy w;
    ASSERT_EQ(w.run().status, 0);
    w.make_newer("src/opt/kxdd/kxdd.cpp");
    write_file(w.root.file("fail"), "");
    proc_result failed = w.run();
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(same_text(failed.out, ""));
    EXPECT_TRUE(contains(failed.err, "FAILED: kxdd.cpp.o")) << excerpt(failed.err);
    // The source is still newer than the last good build: the next run builds again.
    fs::remove(w.root.file("fail"));
    proc_result next = w.run();
    EXPECT_EQ(next.status, 0) << excerpt(next.err);
    EXPECT_TRUE(same_text(next.out, kxdd_version()));
    EXPECT_TRUE(contains(w.log(), "cmake --build")) << excerpt(w.log());
}

TEST(KxddWrapper, AMissingBinaryIsBuilt) {
    wrapper_copy w;
    ASSERT_EQ(w.run().status, 0);
    fs::remove(w.root.file("build/release/src/opt/kxdd/kxdd"));
    proc_result r = w.run();
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(same_text(r.out, kxdd_version()));
    EXPECT_TRUE(contains(w.log(), "cmake --build")) << excerpt(w.log());
}

}  // namespace
