// The built kxdd binary: argv -> exit status and what it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

struct cli_case {
    std::vector<std::string> args;
    int status;
    const char* first_stderr_re;  // regular expression for the first line of standard error, or nullptr
};

TEST(KxddCli, VersionOnStandardOutput) {
    proc_result r = run_kxdd({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_text(r.out, "1.7.2.0\n"));
    EXPECT_TRUE(same_text(r.err, ""));
}

TEST(KxddCli, UsageTextIsExact) {
    // Every line, typos included: scripts and users compare against it.
    const std::string expected =
        "kxdd v1.7.2.0 (2024-2-29) [little] - convert and copy a file [staic]\n"
        "\n"
        "usage: kxdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
        "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
        "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
        "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
        "\tbs=BYTES    read and write BYTES bytes at a time\n"
        "\tibs=N       Read N bytes at a time\n"
        "\tobs=N       Write N bytes at a time\n"
        "\tcount=N     copy only N input blocksn\n"
        "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
        "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
        "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
        "\tif=FILE     read from FILE instead of stdin\n"
        "\tof=FILE     write to FILE instead of stdout\n"
        "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
        "\tconv=notrunc   Don't truncate output file\n"
        "\tconv=noerror   Continue after read errors\n"
        "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
        "\tconv=sync      Pad blocks with zeros\n"
        "\tconv=fsync     Physically write data out before finishing\n"
        "\tconv=swab      Swap every pair of bytes\n"
        "\tconv=resume    Continue writing at the end of the output file\n"
        "\tconv=off_blocks offset=N is in BLOCKS\n"
        "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
        "\tconv=cal_force_local [hash bcount] force local calculation\n"
        "\tiflag=skip_bytes skip=N is in bytes\n"
        "\toflag=seek_bytes seek=N is in bytes\n"
        "\tiflag=direct   use direct I/O for data\n"
        "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
        "\tiflag=vss   use windows shadow copy file\n"
        "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
        "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
        "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
        "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
        "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
        "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
        "\tdisable_pack_transport=[1|0] disable pack transport\n"
        "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
        "\tbs_count=[1-4096] The number of hash blocks is cal each time\n"
        "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
        "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
        "\tbcount_mode=[u8] Calculate the distribution of data\n"
        "\tdiff_mode=[byte|bs|bin] Compare mode\n"
        "\tdiff_max_count=[1-8192] Record the maximum number of different positions\n"
        "\tsync_mode=[auto] Synchronize file data\n"
        "\tstatus=noxfer  Suppress rate output\n"
        "\tstatus=none    Suppress all output\n"
        "\tstatus=md5     output MD5 value of copy data\n"
        "\tproxy_name=[name] kx_proxy.ini proxy_name\n"
        "\tproxy_url=[http|sock4|sock5] set proxy url\n"
        "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
        "\n"
        "\n"
        "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
    proc_result r = run_kxdd({"nokey"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_text(r.out, ""));
    EXPECT_TRUE(same_text(r.err, expected));
}

TEST(KxddCli, ExitStatusAndFirstLine) {
    const cli_case cases[] = {
        {{"-v", "if=x"}, 1, "^kxdd v1\\.7\\.2\\.0 "},
        {{"x"}, 1, "^kxdd v1\\.7\\.2\\.0 "},
        {{"bogus=1"}, 1, "^kxdd v1\\.7\\.2\\.0 "},
        {{"conv=notrunc,,sync"}, 1, "error: invalid arg \\[\\] in \\[conv\\]$"},
        {{"oflag=sparse"}, 1, "error: invalid arg \\[sparse\\] in \\[oflag\\]$"},
        // A word the operand does not take is named, as a bad number is.
        {{"hash_mode=foo"}, 1, "error: invalid value \\[foo\\] in \\[hash_mode\\]$"},
        {{"hash_mode=md6"}, 1, "error: invalid value \\[md6\\] in \\[hash_mode\\]$"},
        {{"hash_mode=MD5"}, 1, "error: invalid value \\[MD5\\] in \\[hash_mode\\]$"},
        // One name that is none refuses the whole list: nothing is hashed
        // without the digest asked for.
        {{"hash_mode=md5,sha3"}, 1, "error: invalid value \\[sha3\\] in \\[hash_mode\\]$"},
        {{"hash_mode=md5,sha-1"}, 1, "error: invalid value \\[sha-1\\] in \\[hash_mode\\]$"},
        {{"hash_mode=md5,SHA256"}, 1, "error: invalid value \\[SHA256\\] in \\[hash_mode\\]$"},
        // Units do not stack, and a number has no exponent.
        {{"bs=1kk"}, 1, "error: invalid value \\[1kk\\] in \\[bs\\]$"},
        {{"bs=1kM"}, 1, "error: invalid value \\[1kM\\] in \\[bs\\]$"},
        {{"count=2ww"}, 1, "error: invalid value \\[2ww\\] in \\[count\\]$"},
        {{"skip=1bb"}, 1, "error: invalid value \\[1bb\\] in \\[skip\\]$"},
        {{"count=1e3"}, 1, "error: invalid value \\[1e3\\] in \\[count\\]$"},
        {{"diff_mode=bytes"}, 1, "error: invalid value \\[bytes\\] in \\[diff_mode\\]$"},
        {{"cool_down=5"}, 1, "error: invalid value \\[5\\] in \\[cool_down\\]$"},
        {{"seek=1KiB"}, 1, "error: invalid value \\[1KiB\\] in \\[seek\\]$"},
        // A block size out of range is named by the operand the user gave.
        {{"bs=3G"}, 1, " bs=3221225472 error range: \\[1-2147483647\\]$"},
        {{"obs=3G"}, 1, " obs=3221225472 error range: \\[1-2147483647\\]$"},
        {{"bs=0"}, 1, " bs=0 error range: \\[1-2147483647\\]$"},
        {{"ibs=0"}, 1, " ibs=0 error range: \\[1-2147483647\\]$"},
        {{"obs=0.5"}, 1, " obs=0 error range: \\[1-2147483647\\]$"},
        // An empty name is no name: said as such, not as a name too long.
        {{"if="}, 1, " if= error: no file named \\(leave if= out for standard input\\)$"},
        {{"of="}, 1, " of= error: no file named \\(leave of= out for standard output\\)$"},
        // A level that is not one is refused like every other bad value.
        {{"level=shout"}, 1, "^error: invalid level \\[shout\\]$"},
        {{"clear_mode=1ff"}, 1, "error: invalid value \\[1ff\\] in \\[clear_mode\\]$"},
        {{"level=bogus", "x"}, 1, "^error: invalid level \\[bogus\\]$"},
    };
    for (const auto& c : cases) {
        proc_result r = run_kxdd(c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, c.status) << excerpt(r.err);
        EXPECT_TRUE(same_text(r.out, ""));
        if (c.first_stderr_re) {
            EXPECT_TRUE(
                testing::internal::RE::PartialMatch(first_line(r.err), testing::internal::RE(c.first_stderr_re)))
                << excerpt(first_line(r.err));
        }
    }
}

// A value word an operand does not take (a digest name in another case or in
// a list of good ones, a compare mode or a size that is not one): one line
// naming the operand and the value, then the whole usage text, in a file as
// on a pipe.
TEST(KxddCli, AWordNotTakenIsNamedBeforeTheUsageText) {
    const std::string usage_text = run_kxdd({"nokey"}).err;
    ASSERT_EQ(usage_text.rfind("kxdd v1.7.2.0 (", 0), 0u) << excerpt(usage_text);
    temp_dir d;
    const std::pair<std::string, std::string> rows[] = {
        {"hash_mode=md6", "error: invalid value [md6] in [hash_mode]"},
        {"hash_mode=MD5", "error: invalid value [MD5] in [hash_mode]"},
        {"hash_mode=md5,sha3", "error: invalid value [sha3] in [hash_mode]"},
        {"bs=1kk", "error: invalid value [1kk] in [bs]"},
        {"diff_mode=Byte", "error: invalid value [Byte] in [diff_mode]"},
        {"cool_down=10", "error: invalid value [10] in [cool_down]"},
    };
    for (const auto& [arg, line] : rows) {
        SCOPED_TRACE(arg);
        const std::string file = d.file("err.txt");
        proc_result r = run_proc({"sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", file, kxdd_bin(), arg});
        const std::string err = read_file(file);
        EXPECT_EQ(r.status, 1) << excerpt(err);
        const size_t nl = err.find('\n');
        ASSERT_NE(nl, std::string::npos) << excerpt(err);
        const std::string first = err.substr(0, nl);
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
            first, testing::internal::RE("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] [a-z_]+\\(\\): ")))
            << excerpt(first);
        EXPECT_TRUE(same_text(first.substr(first.find("): ") + 3), line));
        EXPECT_TRUE(same_text(err.substr(nl + 1), usage_text));
    }
}

// An output that cannot be opened at the start - an image of a kind that is
// only read - ends the run with status 1, as the exit-status table says, and
// leaves no file.
TEST(KxddCli, AnOutputThatCannotBeOpenedEndsWithStatus1) {
    temp_dir d;
    write_file(d.file("in"), "data");
    for (const char* name : {"out.qcow2", "out.vhd"}) {
        SCOPED_TRACE(name);
        proc_result r = run_kxdd({"if=" + d.file("in"), "of=" + d.file(name)});
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        EXPECT_NE(r.err.find("Only read-only operations are supported"), std::string::npos) << excerpt(r.err);
        EXPECT_NE(access(d.file(name).c_str(), F_OK), 0);
    }
}

// Every operand the run refuses is refused before the output is opened: an
// existing output keeps its bytes and a missing one is not made. Offsets
// whose blocks could not be addressed (a byte offset past the largest, or a
// block that would end there), and bad_read with blocks that are no whole
// number of the input's sectors.
TEST(KxddCli, ARefusedRunLeavesTheOutputAlone) {
    struct row {
        std::vector<std::string> ops;
        std::string line;  // the refusal, as standard error ends with it
    };
    const row rows[] = {
        {{"skip=9223372036854775807"}, "skip=9223372036854775807 seek=0 error: offset out of range"},
        {{"skip=4398046511104"}, "skip=4398046511104 seek=0 error: offset out of range"},
        {{"skip=8796093022207", "bs=1M"}, "skip=8796093022207 seek=0 error: offset out of range"},
        {{"iflag=skip_bytes", "skip=9223372036854775000", "bs=1K"},
         "skip=9223372036854775000 seek=0 error: offset out of range"},
        {{"seek=9223372036854775807"}, "skip=0 seek=9223372036854775807 error: offset out of range"},
        {{"seek=8796093022207", "bs=1M"}, "skip=0 seek=8796093022207 error: offset out of range"},
        {{"conv=resume", "skip=9223372036854775807"}, "skip=9223372036854775807 seek=0 error: offset out of range"},
        // All ones is an offset like any other, far past the range: it used
        // to be taken for "the output's size" (a read from offset 0, a
        // write at the output's size times the block).
        {{"skip=18446744073709551615", "bs=512", "count=1"},
         "skip=18446744073709551615 seek=0 error: offset out of range"},
        {{"seek=18446744073709551615", "bs=512", "count=1"},
         "skip=0 seek=18446744073709551615 error: offset out of range"},
        {{"skip=18446744073709551614", "bs=512", "count=1"},
         "skip=18446744073709551614 seek=0 error: offset out of range"},
        {{"iflag=skip_bytes", "skip=18446744073709551615"}, "skip=18446744073709551615 seek=0 error: offset out of range"},
        {{"oflag=seek_bytes", "seek=18446744073709551615", "conv=notrunc"},
         "skip=0 seek=18446744073709551615 error: offset out of range"},
        {{"conv=resume", "seek=18446744073709551615"}, "skip=0 seek=18446744073709551615 error: offset out of range"},
        {{"offset=18446744073709551615"}, "skip=18446744073709551615 seek=18446744073709551615 error: offset out of range"},
        {{"bs=1000", "conv=bad_read"}, "ibs=1000 ibs must be sector_size (512) aligned"},
    };
    temp_dir d;
    const std::string in = d.file("src.img"), keep = d.file("keep.img"), fresh = d.file("new.img");
    write_file(in, std::string(3000000, 'i'));
    const std::string kept(3000000, 'k');
    for (const row& w : rows) {
        SCOPED_TRACE(w.line);
        write_file(keep, kept);
        unlink(fresh.c_str());
        for (const std::string& out : {keep, fresh}) {
            std::vector<std::string> args{"if=" + in, "of=" + out};
            args.insert(args.end(), w.ops.begin(), w.ops.end());
            proc_result r = run_kxdd(args);
            EXPECT_EQ(r.status, 1) << excerpt(r.err);
            const std::string err = strip_ansi(r.err);
            EXPECT_NE(err.find("(): " + w.line + "\n"), std::string::npos) << excerpt(err);
            EXPECT_EQ(err.find("records in"), std::string::npos) << "refused before the copy: " << excerpt(err);
        }
        EXPECT_TRUE(read_file(keep) == kept) << "the output now holds " << read_file(keep).size() << " bytes";
        EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "a refused run made its output";
    }
}

// A directory has no bytes to read: named with if= or given on standard
// input, it is refused at once as an input that cannot be opened (exit 2),
// before the output is opened - it used to be read, fail, be retried after
// five seconds and leave the output cut to nothing.
TEST(KxddCli, ADirectoryAsTheInputIsRefusedBeforeTheOutputIsOpened) {
    temp_dir d;
    const std::string dir = d.file("dir"), keep = d.file("keep.img");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string kept(5000, 'k');
    struct row {
        const char* name;
        bool on_stdin;
        std::vector<std::string> ops;
    };
    const row rows[] = {
        {"named, copy", false, {"of=" + keep}},
        {"on standard input, copy", true, {"of=" + keep}},
        {"named, hash", false, {"hash_mode=md5"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        write_file(keep, kept);
        std::vector<std::string> argv{"sh", "-c", std::string("exec \"$@\"") + (w.on_stdin ? " <\"$0\"" : ""), dir,
                                      kxdd_bin()};
        if (!w.on_stdin) argv.push_back("if=" + dir);
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        const proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, 2) << excerpt(r.err);
        EXPECT_NE(r.err.find("error: Is a directory"), std::string::npos) << excerpt(r.err);
        EXPECT_TRUE(read_file(keep) == kept) << "the output now holds " << read_file(keep).size() << " bytes";
    }
}

// A directory as the output is refused for what it is in every mode that
// opens one, before anything is read or written: a compare opens it for
// reading, which succeeds, and used to call it a stream ("[of] is a
// stream").
TEST(KxddCli, ADirectoryAsTheOutputIsRefusedAsADirectory) {
    temp_dir d;
    const std::string dir = d.file("dir"), in = d.file("in");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(in, std::string(5000, 'i'));
    for (const std::vector<std::string>& ops :
         {std::vector<std::string>{}, {"diff_mode=byte"}, {"diff_mode=bin"}, {"sync_mode=1"}, {"clear_mode=0"}}) {
        SCOPED_TRACE(ops.empty() ? "copy" : ops[0]);
        std::vector<std::string> args{"if=" + in, "of=" + dir};
        args.insert(args.end(), ops.begin(), ops.end());
        const proc_result r = run_kxdd(args);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string err = strip_ansi(r.err);
        EXPECT_NE(err.find("open [" + dir + "] error: Is a directory\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("stream"), std::string::npos) << err;
        EXPECT_EQ(err.find("diff_same"), std::string::npos) << err;
    }
}

// A copy whose output is the input's own file, under whatever name (the
// same, another path, a link, standard input), and whose output open or cut
// at seek= would cut that file short of its end: the input would be gone
// before it is read (the copy used to empty it and fail), so it is refused
// and the file left as it was. With conv=notrunc, or a seek= at or past its
// end, nothing of the input is cut and the copy runs. A resume into it is
// refused in every case.
TEST(KxddCli, AnOutputThatWouldCutItsOwnInputIsRefused) {
    temp_dir d;
    const std::string f = d.file("disk.img"), link = d.file("link.img");
    std::string data(100000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
    struct row {
        const char* name;
        std::vector<std::string> ops;
        const char* redirect;  // of the file onto a standard stream
        bool refused;
        size_t size_after;
    };
    const row rows[] = {
        {"the same name", {"if=" + f, "of=" + f}, "", true, 100000},
        {"another path", {"if=" + f, "of=" + d.path + "/./disk.img"}, "", true, 100000},
        {"a link", {"if=" + f, "of=" + link}, "", true, 100000},
        {"standard input", {"of=" + f}, "<", true, 100000},
        {"a seek inside it", {"if=" + f, "of=" + f, "bs=1000", "seek=1"}, "", true, 100000},
        {"conv=notrunc", {"if=" + f, "of=" + f, "conv=notrunc"}, "", false, 100000},
        {"a seek at its end", {"if=" + f, "of=" + f, "bs=1000", "seek=100"}, "", false, 200000},
        // Standard output is never cut, however its name is spelt: the copy
        // writes the file's own bytes over it.
        {"standard output", {"if=" + f, "of=/dev/stdout"}, "1<>", false, 100000},
        {"standard output, spelt with //", {"if=" + f, "of=/dev//stdout"}, "1<>", false, 100000},
        {"standard output, spelt with /./", {"if=" + f, "of=/dev/./stdout"}, "1<>", false, 100000},
        // A resume would go on in the file it reads (conv=sync used to pad
        // the input's last block onto its end): refused, whatever its name.
        {"conv=resume", {"if=" + f, "of=" + d.path + "/./disk.img", "conv=resume"}, "", true, 100000},
        {"conv=resume,sync, a link", {"if=" + f, "of=" + link, "bs=333", "conv=resume,sync"}, "", true, 100000},
        {"conv=resume,sync, standard output", {"if=" + f, "bs=333", "conv=resume,sync"}, "1<>", true, 100000},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        write_file(f, data);
        std::vector<std::string> argv{"sh", "-c", std::string("exec \"$@\" ") + w.redirect + (*w.redirect ? "\"$0\"" : ""),
                                      f, kxdd_bin()};
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        const proc_result r = run_proc(argv);
        const std::string now = read_file(f);
        EXPECT_EQ(now.size(), w.size_after) << excerpt(r.err);
        EXPECT_TRUE(now.compare(0, data.size(), data) == 0) << "the input's bytes changed";
        if (w.refused) {
            EXPECT_EQ(r.status, 1) << excerpt(r.err);
            EXPECT_NE(r.err.find("it is the input's own file"), std::string::npos) << excerpt(r.err);
        } else {
            EXPECT_EQ(r.status, 0) << excerpt(r.err);
        }
    }
}

// A run that fails before it writes anything of the copy leaves no output
// it made behind: a cut at the seek offset that the file system refuses (a
// file size limit here; past the largest file a file system holds, on any)
// used to leave an empty new file. An output that was there stays as it was.
TEST(KxddCli, ARunThatFailsBeforeItWritesLeavesNoNewOutput) {
    using namespace kxdd_e2e;
    KXDD_E2E_REQUIRE(have_program("prlimit"), "prlimit (util-linux) is not installed");
    temp_dir d;
    const std::string in = d.file("in");
    write_file(in, std::string(1000, 'x'));
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "an existing output" : "a new output");
        const std::string out = d.file(existed ? "old.img" : "new.img");
        if (existed) write_file(out, "kept");
        const proc_result r = run_proc({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=4096 \"$@\"", "sh", kxdd_bin(),
                                        "if=" + in, "of=" + out, "bs=1M", "seek=1000000"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("truncate [" + out + "] error: File too large"), std::string::npos) << r.err;
        if (existed) {
            EXPECT_EQ(read_file(out), "kept");
        } else {
            EXPECT_FALSE(exists(out)) << "the failed run left a file of " << file_size(out) << " bytes";
        }
    }
}

TEST(KxddCli, CritLineCarriesTimeThreadAndFunctionPrefixes) {
    proc_result r = run_kxdd({"conv=bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        first_line(r.err),
        testing::internal::RE(
            "[0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] [a-z_]+\\(\\): error: invalid arg \\[bogus\\] in \\[conv\\]")))
        << excerpt(r.err);
    // Standard error is a pipe, not a terminal: no colour (its colours on a
    // terminal are the console tests' business).
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << excerpt(r.err);
}

}  // namespace

namespace {

// A Linux file name may hold blanks, quotes and backslashes: the copy reads
// and writes exactly the files so named, not cleaned-up versions of them.
TEST(KxddCli, LocalNamesAreTakenAsTheyStand) {
    temp_dir d;
    const std::string names[] = {"back\\slash", " leading blank", "trailing blank ", "'quoted'", "\"dq\""};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string in = d.file("in " + name), out = d.file("out " + name);
        write_file(in, "data of " + name);
        proc_result r = run_kxdd({"if=" + in, "of=" + out});
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(same_text(read_file(out), "data of " + name));
    }
    // Nothing was written under a cleaned-up name.
    write_file(d.file("x\\y"), "xy");
    proc_result r = run_kxdd({"if=" + d.file("x\\y"), "of=" + d.file("z\\w")});
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(same_text(read_file(d.file("z\\w")), "xy"));
    EXPECT_NE(access(d.file("z/w").c_str(), F_OK), 0);
}

}  // namespace
