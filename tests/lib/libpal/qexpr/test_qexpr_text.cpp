// Text forms: the dump, its CRC, the normal form, and texts that read back
// as the same rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/hash/crc.h"
#include "qexpr_fixture.h"
#include "support/log_capture.h"

using namespace qexpr_test;

TEST(QexprText, DumpLayout) {
    rule_set s;
    ASSERT_EQ(s.load("@rule_mode and\n"
                     "~ !tag == a\n"
                     "level<=3\n"
                     "msg match \"a b\"\n"
                     "!func startswith dd_\n"
                     "~@ include '/tmp/x y'\n"
                     "@ rule_mode \"and\"\n"),
              "");
    EXPECT_EQ(s.dump(),
              "# rule_mode=and\n"
              "#main----------------------\n"
              "@ rule_mode and\n"
              "~ ! tag == a\n"
              " level <= 3\n"
              " msg match \"a b\"\n"
              "! func startswith dd_\n"
              "~ @ include '/tmp/x y'\n"
              "@ rule_mode and\n"
              "#end-----------------------\n");
    rule_set empty;
    EXPECT_EQ(empty.dump(), "# rule_mode=or\n#main----------------------\n#end-----------------------\n");
}

TEST(QexprText, DumpWithoutRuleSetIsAFailedCheck) {
    log_capture cap;
    EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
    EXPECT_EQ(qexpr_dump_main_rules(nullptr), nullptr);
    EXPECT_EQ(qexpr_rules_crc(nullptr), 0u);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]: assert failed")) << cap.all();
}

TEST(QexprText, CrcIsTheCrc64OfTheDump) {
    rule_set s;
    ASSERT_EQ(s.load("level <= 3; tag find net"), "");
    const std::string d = s.dump();
    const uint64_t crc = qexpr_rules_crc(s.h);
    EXPECT_EQ(crc, hash_crc64(d.data(), d.size(), 0));
    ASSERT_EQ(s.load("level <= 3\ntag find net\n# same rules, other text"), "");
    EXPECT_EQ(qexpr_rules_crc(s.h), crc);
    ASSERT_EQ(s.load("level <= 4; tag find net"), "");
    EXPECT_NE(qexpr_rules_crc(s.h), crc);
    qexpr_set_rule_mode(s.h, QEXPR_MODE_AND);
    ASSERT_EQ(s.load("level <= 3; tag find net"), "");
    EXPECT_NE(qexpr_rules_crc(s.h), crc) << "the mode is part of the dump";
}

TEST(QexprText, DumpReadsBackAsTheSameRules) {
    setenv("QEXPR_RT", "expanded", 1);
    const char* texts[] = {
        "@rule_mode and\n~ !tag == a\nlevel<=3\nmsg match \"a b\"\n~@ include '/tmp/x y'\n",
        "msg == \"back\\\\slash and space\"\n",           // backslash inside double quotes
        "msg == 'single \\d quoted'\n",                   // backslash from single quotes
        "msg == \"\"\nmsg == ';'\nmsg == 'a#b'\n",       // empty, ";" and "#" values
        "msg == '\"lead'\nmsg == \"'lead\"\n",           // leading quote characters
        "msg match 'err$'\nmsg == '$QEXPR_RT'\n",        // "$" that must not expand again
        "msg == $QEXPR_RT\nmsg == \"two\\nlines\"\n",
        "msg == '\"q\" x'\n~@include '\"q\";'\n",    // double quotes inside values
        "msg == \"a\\042b'c d\"\n~@include \"x\\042y'z w\"\n",  // both quote characters and a blank
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        rule_set a;
        ASSERT_EQ(a.load(text), "");
        rule_set b;
        ASSERT_EQ(b.load(a.dump()), "") << a.dump();
        EXPECT_EQ(b.dump(), a.dump());
        EXPECT_EQ(qexpr_rules_crc(b.h), qexpr_rules_crc(a.h));
    }
    // The values themselves survive.
    rule_set s;
    ASSERT_EQ(s.load("msg == \"back\\\\slash and space\"\nmsg match 'err$'\nmsg == \"\""), "");
    rule_set t;
    ASSERT_EQ(t.load(s.dump()), "");
    log_rec r;
    r.msg = "back\\slash and space";
    EXPECT_EQ(t.drop(r), 0);
    r.msg = "an err";
    EXPECT_EQ(t.drop(r), 0);
    r.msg = "";
    EXPECT_EQ(t.drop(r), 0);
    r.msg = "err: none";
    EXPECT_EQ(t.drop(r), 1);
    unsetenv("QEXPR_RT");
}

namespace {

// The value of every rule of the set, in order.
std::string stored_values(qexpr_ctx* h) {
    std::string out;
    qexpr_walk(
        h,
        [](int, int, const char*, int, const char* value, int, void* arg) {
            *static_cast<std::string*>(arg) += std::string(value) + "\x01";
            return 0;
        },
        &out);
    return out;
}

}  // namespace

TEST(QexprText, EveryStoredValueDumpsToATextThatLoadsBackTheSame) {
    // Values as a rule holds them after expansion: each one comes in through
    // a "$" reference, so none of them has to be writable by hand.
    const std::string full(QEXPR_VALUE_MAX - 1, 'v');
    const std::string values[] = {
        "\t$x",                          // a blank first and a "$": no single quotes
        " $HOME/${HOME}",                // the braced form too
        "it's $5",                       // "'" and "$"
        "\t'$'\\$y\\",                  // blank, quote, dollar and backslashes
        "\"lead$",                       // a double quote first and a "$"
        full + "\"",                     // escapes count once against the limit
        full + "\r",
        full + "\n",
        " " + std::string(QEXPR_VALUE_MAX - 1, '$'),
        std::string(QEXPR_VALUE_MAX, '"'),
        "'" + std::string(QEXPR_VALUE_MAX - 1, '$'),
        std::string(QEXPR_VALUE_MAX, '\\'),
    };
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(setenv("QEXPR_RT_VALUE", v.c_str(), 1), 0);
        rule_set a;
        ASSERT_EQ(a.load("msg == $QEXPR_RT_VALUE\n!tag find $QEXPR_RT_VALUE\n~ func startswith $QEXPR_RT_VALUE"), "");
        ASSERT_EQ(stored_values(a.h), v + "\x01" + v + "\x01" + v + "\x01");
        ASSERT_EQ(unsetenv("QEXPR_RT_VALUE"), 0);
        rule_set b;
        ASSERT_EQ(b.load(a.dump()), "") << a.dump();
        EXPECT_EQ(stored_values(b.h), stored_values(a.h)) << a.dump();
        EXPECT_EQ(b.dump(), a.dump());
        // The reloaded rules still compare with the value itself: a record
        // that one of them matches is kept.
        log_rec r;
        r.msg = v;
        r.tag = "x" + v;
        EXPECT_EQ(b.drop(r), 0);
        r.msg = v + "x";
        EXPECT_EQ(b.drop(r), 1);
        r.tag = "x";
        EXPECT_EQ(b.drop(r), 0);
    }
}

TEST(QexprText, EscapedDollarInDoubleQuotesIsNotExpanded) {
    setenv("QEXPR_RT", "expanded", 1);
    rule_set s;
    ASSERT_EQ(s.load("msg == \"\\$QEXPR_RT $QEXPR_RT\\\\$QEXPR_RT\"\n~@include \"\\$x\""), "");
    EXPECT_EQ(stored_values(s.h), "$QEXPR_RT expanded\\expanded\x01$x\x01");
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(take(qexpr_format_text("msg == \"\\$QEXPR_RT\"", err)), " msg == ${$}QEXPR_RT\n");
    unsetenv("QEXPR_RT");
}

TEST(QexprText, NormalForm) {
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(take(qexpr_format_text("@rule_mode and;level<=3 # c\n'comment'~!tag find \"a b\";@include x", err)),
              "@ rule_mode \"and\"\n level <= 3\n~ ! tag find \"a b\"\n@ include \"x\"\n");
    // "$" references stay for later expansion; single-quoted ones stay unexpanded.
    EXPECT_EQ(take(qexpr_format_text("msg == $HOME\nmsg == '$HOME'", err)), " msg == $HOME\n msg == '$HOME'\n");
    EXPECT_EQ(take(qexpr_format_text("", err)), "");
    EXPECT_EQ(qexpr_format_text("level <=", err), nullptr);
    EXPECT_STREQ(err, "1:0 mode=7 Incomplete expression error");
    // The normal form reads back as itself.
    const std::string once = take(qexpr_format_text("a==1;!b find 'x y';@include '/p q'", err));
    EXPECT_EQ(take(qexpr_format_text(once.c_str(), err)), once);
    // A value holding both quote characters: the double quote goes as an octal
    // escape of three digits, so a digit after it is not taken into it.
    const std::string both = take(qexpr_format_text("msg == a\"b'c;@include d\"1'f", err));
    EXPECT_EQ(both, " msg == a\"b'c\n@ include \"d\\0421'f\"\n");
    EXPECT_EQ(take(qexpr_format_text(both.c_str(), err)), both);
}
