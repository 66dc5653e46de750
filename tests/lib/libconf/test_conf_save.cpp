// Saving never destroys the old file: a full disk, a missing directory or a
// file the caller may not write leave it as it was; a new file is private,
// an old one keeps its mode.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conf_test_util.h"
#include "support/child_wait.h"
#include "support/log_capture.h"

namespace {

// The contents that each test proving the old file survived writes first and compares against
// after the save.
const std::string k_old = "; sessions\n[session/a]\nuser=me\npwd=secret\n";

// Lists a directory's names other than "." and "..", in readdir order. A directory that cannot be
// opened gives an empty list, so a check against the expected name fails rather than crashes.
std::vector<std::string> dir_entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Keeps the permission bits and the setuid, setgid and sticky bits. If stat fails, st stays zeroed
// and the result is 0.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs fn in a child process; its result is the child's exit status.
int in_child(int (*fn)(const std::string&), const std::string& arg) {
    // Flushes stdio buffers before fork, so text buffered in the parent is not written a second
    // time when the child exits.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    const int status = wait_child(pid, "the forked saver");
    // A child killed by a signal maps to 128 plus the signal number, so it never looks like the
    // success value 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConfSave, AFullDiskKeepsTheOldFileAndReportsFailure) {
    temp_dir dir;
    std::string path = dir.file("client.ini");
    write_file(path, k_old);
    // The file size limit stands for a full disk: writes beyond it fail.
    int status = in_child(
        [](const std::string& p) {
            // With SIGXFSZ ignored, crossing the limit no longer kills the child; the write fails
            // instead, and conf_save can report it.
            signal(SIGXFSZ, SIG_IGN);
            conf_ctx* c = conf_load(p.c_str());
            if (!c) return 10;
            std::string big(64 * 1024, 'x');
            if (conf_set_string(c, "session/a", "blob", big.c_str()) != 0) return 11;
            // Set only after the load and the set, so the limit hits the save alone; 4096 bytes is
            // well below the 64 KiB blob. Each failing step returns its own code from 10 to 13,
            // which then shows in status.
            rlimit lim{4096, 4096};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 12;
            int r = conf_save(c);
            conf_close(c);
            return r == -1 ? 0 : 13;
        },
        path);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), k_old);
    // No temporary file is left behind.
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"client.ini"});
}

TEST(ConfSave, ANewFileIsPrivateAndAnOldOneKeepsItsMode) {
    temp_dir dir;
    struct row {
        mode_t before;  // 0: no file yet
        mode_t after;
    };
    // Each row holds the mode before and after the save. 02664 checks that the setgid bit
    // survives.
    const row rows[] = {{0, 0600}, {0644, 0644}, {0666, 0666}, {0640, 0640}, {0600, 0600}, {0400, 0400}, {02664, 02664}};
    // With umask 0, a new file's 0600 comes from the mode the library picks, not from the process
    // umask.
    mode_t old_umask = umask(0);
    for (const row& r : rows) {
        std::string path = dir.file("m.ini");
        // Every row reuses one path, so the old file is removed first and a before of 0 really
        // starts without a file.
        unlink(path.c_str());
        if (r.before) {
            write_file(path, "[s]\nk=v\n");
            chmod(path.c_str(), r.before);
        }
        conf_handle c(conf_create_load(path.c_str()));
        ASSERT_TRUE(c);
        ASSERT_EQ(conf_set_string(c.h, "s", "k", "w"), 0);
        // Root ignores the missing write bit, so as root the 0400 row falls through and expects a
        // save that succeeds and keeps 0400.
        if (r.before == 0400 && geteuid() != 0) {
            // The caller may not write the file: it is not replaced.
            log_capture cap;
            EXPECT_EQ(conf_save(c.h), -1);
            EXPECT_EQ(read_file(path), "[s]\nk=v\n");
            continue;
        }
        ASSERT_EQ(conf_save(c.h), 0);
        EXPECT_EQ(mode_of(path), r.after) << std::oct << r.before;
    }
    umask(old_umask);
}

TEST(ConfSave, ASymbolicLinkStaysALink) {
    temp_dir dir;
    write_file(dir.file("real.ini"), "[s]\nk=v\n");
    ASSERT_EQ(symlink("real.ini", dir.file("link.ini").c_str()), 0);
    conf_handle c(conf_load(dir.file("link.ini").c_str()));
    ASSERT_TRUE(c);
    ASSERT_EQ(conf_set_string(c.h, "s", "k", "changed"), 0);
    ASSERT_EQ(conf_save(c.h), 0);
    struct stat st{};
    ASSERT_EQ(lstat(dir.file("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The saved text starts with k_bom and ends with an extra newline, and it lands in the link's
    // target.
    EXPECT_EQ(read_file(dir.file("real.ini")), std::string(k_bom) + "[s]\nk=changed\n\n");
}

TEST(ConfSave, AMissingDirectoryFailsTheSave) {
    temp_dir dir;
    std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0700);
    write_file(sub + "/a.ini", "[s]\nk=v\n");
    conf_handle c(conf_load((sub + "/a.ini").c_str()));
    ASSERT_TRUE(c);
    // Moving the directory after the load leaves the context pointing at a path that no longer
    // exists.
    ASSERT_EQ(rename(sub.c_str(), dir.file("moved").c_str()), 0);
    log_capture cap;
    EXPECT_EQ(conf_save(c.h), -1);
    EXPECT_TRUE(cap.contains("[" + sub + "/a.ini] err:")) << cap.all();
    EXPECT_FALSE(cap.contains("XXXXXX")) << "the message names the config file, not a temporary one";
    EXPECT_EQ(read_file(dir.file("moved/a.ini")), "[s]\nk=v\n");
}

TEST(ConfSave, ADirectoryWithoutRoomForATemporaryFileGetsTheFileRewrittenInPlace) {
    temp_dir dir;
    std::string sub = dir.file("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/a.ini";
    write_file(path, k_old);
    chmod(path.c_str(), 0666);
    struct stat before{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The other user must be able to pass through the test directory. With sub at 0555 no new
    // entry can be made in it, while the 0666 file itself stays writable.
    chmod(dir.path.c_str(), 0755);
    chmod(sub.c_str(), 0555);
    // Root writes into any directory: the save then runs as another user.
    int status = in_child(
        [](const std::string& p) {
            // The group is changed first, because once the user id is no longer root setgid would
            // be refused.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
            conf_ctx* c = conf_load(p.c_str());
            if (!c) return 21;
            if (conf_set_string(c, "session/a", "user", "you") != 0) return 22;
            int r = conf_save(c);
            conf_close(c);
            return r == 0 ? 0 : 23;
        },
        path);
    // Restored right after the child and before any check, so a failing expectation does not leave
    // the directory read-only.
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), std::string(k_bom) + "; sessions\n[session/a]\nuser=you\npwd=secret\n\n");
    struct stat after{};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The same inode shows the file was rewritten in place rather than replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(dir_entries(sub), std::vector<std::string>{"a.ini"});
}

TEST(ConfSave, AnUnreadableFileIsNeitherLoadedNorTruncated) {
    temp_dir dir;
    chmod(dir.path.c_str(), 0755);
    std::string path = dir.file("client.ini");
    write_file(path, k_old);
    // conf_create_load in the child must return null for this file, and the contents must survive
    // untouched.
    chmod(path.c_str(), 0222);  // writable, not readable
    // Root reads anything: the load then runs as another user.
    int status = in_child(
        [](const std::string& p) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
            // Silences the load's error message in the child.
            FILE* saved = freopen("/dev/null", "w", stderr);
            (void)saved;
            conf_ctx* c = conf_create_load(p.c_str());
            if (c) {
                conf_close(c);
                return 21;
            }
            return 0;
        },
        path);
    EXPECT_EQ(status, 0);
    // Made readable again so the test's own user can read it back, which 0222 would refuse.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(read_file(path), k_old);
}

}  // namespace
