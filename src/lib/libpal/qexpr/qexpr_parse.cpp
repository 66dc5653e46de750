// The rule-text parser: one pass over the characters through a small state
// machine; errors name the line and column.
#include <cstring>
#include <string>

#include "libpal/memory/pl_mem.h"
#include "libpal/qexpr/qexpr_priv.h"
#include "libpal/string/str_escape.h"
#include "liblog/log2.h"

namespace {

// Parser states; their numbers appear in the "Incomplete expression" error.
enum parse_mode : int {
    M_IDLE = 0,      // between statements
    M_MARK = 1,      // after "!" or "@"
    M_COMMENT = 2,   // in a "#" comment
    M_QCOMMENT = 3,  // in a "'" comment
    M_TILDE = 4,     // after "~"
    M_NAME = 5,
    M_PRE_OP = 6,
    M_OP = 7,
    M_PRE_VALUE = 8,
    M_VALUE = 9,
    M_POST_VALUE = 10,
};

enum quote_kind : int {
    Q_BARE = 0,
    Q_SINGLE = 1,
    Q_DOUBLE = 2,
};

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_name_start(unsigned char c) { return is_letter(c) || c == '_'; }
bool is_name_char(unsigned char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '@' || c == '_' || c == '-';
}
bool is_op_char(unsigned char c) { return c == '!' || c == '<' || c == '=' || c == '>'; }
bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where the reading of a double-quoted value stands in a backslash escape.
enum escape_state : int {
    E_NONE = 0,
    E_BACKSLASH = 1,  // right after the backslash
    E_OCTAL = 2,      // in the digits of an octal escape
    E_HEX = 3,        // in the digits of a \x, \u or \U escape
};

// Decodes one piece of a double-quoted value; an empty result stays empty.
std::string unescape_piece(const std::string& raw) {
    char* decoded = str_unescape_cstr(raw.c_str());
    std::string out = decoded ? decoded : "";
    pl_free(decoded);
    return out;
}

// The text of a double-quoted value: backslash escapes decoded, and "\$" a
// "$" that stands for itself. With expand it is written as "${$}", the
// reference whose value is "$", so that the expansion keeps it.
std::string decode_dquoted(const std::string& raw, bool expand) {
    std::string out;
    std::string piece;
    bool literal_dollar = false;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            if (raw[i + 1] == '$') {
                out += unescape_piece(piece);
                out += expand ? "${$}" : "$";
                piece.clear();
                literal_dollar = true;
                i++;
                continue;
            }
            piece += raw[i++];
        }
        piece += raw[i];
    }
    if (!literal_dollar) {
        // The text as it always was read: one that decodes to nothing stays as written.
        char* decoded = str_unescape_cstr(raw.c_str());
        if (!decoded) {
            LOG2(LOG2_DBG, "pal", "avg2=%s escape fail\n", raw.c_str());
            return raw;
        }
        out = decoded;
        pl_free(decoded);
        return out;
    }
    return out + unescape_piece(piece);
}

// Holds all state of one parse: step consumes one character and switches mode, begin_statement
// resets the per-statement fields, complete hands a finished statement to add, and finish judges
// the state at the end of the text.
struct parser {
    parser(char* e, qexpr_add_fn fn, void* a) : err(e), add(fn), arg(a) {}

    // Error buffer handed to qexpr_set_err, which writes nothing when it is null.
    char* err;
    qexpr_add_fn add;
    void* arg;
    int line = 1;
    // qexpr_parse raises col before each step, so the first character of a line is column 1.
    int col = 0;
    int mode = M_IDLE;
    // The statement being read.
    int used = 1;
    // PLAIN, or NOT after a leading "!", or CMD after a leading "@".
    int kind = QEXPR_KIND_PLAIN;
    int quote = Q_BARE;
    bool skip_lead = false;  // blanks right after an opening "'" are dropped
    // A double-quoted value counts its limit on the text it decodes to.
    int escape = E_NONE;
    // Octal digits read so far in the current escape; an octal escape takes at most three.
    int escape_digits = 0;
    // Characters the double-quoted value decodes to, checked against QEXPR_VALUE_MAX instead of
    // the raw length.
    size_t decoded_len = 0;
    // First character of the operator; it decides whether a following letter or digit ends the
    // operator or extends it.
    char op_first = 0;
    std::string name;
    std::string op;
    std::string value;

    int fail_at(unsigned char c, const char* what) {
        // The message gives the position, the offending character and its hex code, then what.
        qexpr_set_err(err, "%d:%d [%c-0x%2x] %s", line, col, c, c, what);
        return -1;
    }

    // Appends c to a part of the statement unless it would pass the limit.
    int append(std::string& part, unsigned char c, size_t limit, const char* what) {
        // The size is checked before appending, so a part may reach exactly limit characters and
        // only the next one fails.
        if (part.size() >= limit) {
            qexpr_set_err(err, "%d:%d error: %s longer than %zu characters", line, col, what, limit);
            return -1;
        }
        part += static_cast<char>(c);
        return 0;
    }

    // Appends c to a double-quoted value unless the text it decodes to would
    // pass the limit: an escape sequence counts as the one character it gives.
    int append_dquoted(unsigned char c) {
        // Example "\101x": the backslash counts 1, "1" enters E_OCTAL and "0" and "1" fill three
        // digits uncounted, then "x" counts, giving 2; in "\n" only the backslash counts.
        bool starts_char = true;
        if (escape == E_BACKSLASH) {
            starts_char = false;
            escape = is_octal(c) ? E_OCTAL : (c == 'x' || c == 'u' || c == 'U') ? E_HEX : E_NONE;
            escape_digits = 1;
        } else if (escape == E_OCTAL && is_octal(c) && escape_digits < 3) {
            starts_char = false;
            escape_digits++;
        } else if (escape == E_HEX && is_hex(c)) {
            starts_char = false;
        } else {
            // Any other character ends an escape and counts as one character; a backslash here
            // starts the next escape.
            escape = c == '\\' ? E_BACKSLASH : E_NONE;
        }
        if (starts_char) {
            if (decoded_len >= QEXPR_VALUE_MAX) {
                qexpr_set_err(err, "%d:%d error: value longer than %zu characters", line, col, QEXPR_VALUE_MAX);
                return -1;
            }
            decoded_len++;
        }
        value += static_cast<char>(c);
        return 0;
    }

    void begin_statement() {
        used = 1;
        kind = QEXPR_KIND_PLAIN;
        quote = Q_BARE;
        skip_lead = false;
        escape = E_NONE;
        escape_digits = 0;
        decoded_len = 0;
        op_first = 0;
        name.clear();
        op.clear();
        value.clear();
    }

    // A complete statement: resolve the operator, decode the value and hand
    // it to the add callback.
    int complete() {
        int opcode = 0;
        // Commands have no operator and keep opcode 0.
        if (kind != QEXPR_KIND_CMD) {
            opcode = qexpr_opcode(op.c_str());
            if (opcode < 0) {
                qexpr_set_err(err, "%d:0 opcode=[%s] Unsupported", line, op.c_str());
                return -1;
            }
        }
        // Single-quoted values and commands reach the callback unexpanded; bare and double-quoted
        // values are expanded.
        const int expand = kind != QEXPR_KIND_CMD && quote != Q_SINGLE;
        const std::string v = quote == Q_DOUBLE ? decode_dquoted(value, expand != 0) : value;
        // With no callback the text is only run through the state machine.
        if (!add) return 0;
        const int r = add(arg, used, name.c_str(), opcode, v.c_str(), expand, kind);
        // -2 from add means an unknown name and is passed up unchanged; any other negative result
        // is reported as a memory failure.
        if (r == -2) {
            qexpr_set_err(err, "var [%s] does not exist", name.c_str());
            return -2;
        }
        if (r < 0) {
            qexpr_set_err(err, "expr malloc failed");
            return -1;
        }
        return 0;
    }

    // Called on the first character of a value: an opening quote is consumed, and any other
    // character becomes the first character of a bare value.
    int start_value(unsigned char c) {
        mode = M_VALUE;
        if (c == '"') {
            quote = Q_DOUBLE;
            return 0;
        }
        if (c == '\'') {
            quote = Q_SINGLE;
            skip_lead = true;
            return 0;
        }
        quote = Q_BARE;
        return in_value(c);
    }

    int in_value(unsigned char c) {
        switch (quote) {
        case Q_DOUBLE:
            if (c == '"') {
                mode = M_POST_VALUE;
                return complete();
            }
            return append_dquoted(c);
        case Q_SINGLE:
            // Blanks are dropped only before the first non-blank, so ' a b' gives "a b".
            if (skip_lead && is_blank(c)) return 0;
            skip_lead = false;
            if (c == '\'') {
                mode = M_POST_VALUE;
                return complete();
            }
            return append(value, c, QEXPR_VALUE_MAX, "value");
        default:
            // A bare value ends at a blank, CR, newline, ";" or "#", and the statement completes
            // at once; the ending character picks the next mode.
            if (is_blank(c) || c == '\r') {
                mode = M_POST_VALUE;
                return complete();
            }
            if (c == '\n' || c == ';') {
                mode = M_IDLE;
                return complete();
            }
            if (c == '#') {
                mode = M_COMMENT;
                return complete();
            }
            return append(value, c, QEXPR_VALUE_MAX, "value");
        }
    }

    int step(unsigned char c) {
        switch (mode) {
        case M_IDLE:
            // Blank lines, CRs and ";" between statements are skipped.
            if (is_blank(c) || c == '\r' || c == '\n' || c == ';') return 0;
            if (c == '#') {
                mode = M_COMMENT;
                return 0;
            }
            // A "'" at the start of a statement opens a comment that runs to the next "'", across
            // lines.
            if (c == '\'') {
                mode = M_QCOMMENT;
                return 0;
            }
            begin_statement();
            if (c == '~') {
                // A "~" marks the statement unused; blanks may follow, then "!", "@" or the name.
                used = 0;
                mode = M_TILDE;
                return 0;
            }
            if (c == '!' || c == '@') {
                kind = c == '!' ? QEXPR_KIND_NOT : QEXPR_KIND_CMD;
                mode = M_MARK;
                return 0;
            }
            if (is_name_start(c)) {
                mode = M_NAME;
                return append(name, c, QEXPR_NAME_MAX, "var");
            }
            return fail_at(c, "error: Var must start with letter or underscore");
        case M_TILDE:
            if (is_blank(c)) return 0;
            if (c == '!' || c == '@') {
                kind = c == '!' ? QEXPR_KIND_NOT : QEXPR_KIND_CMD;
                mode = M_MARK;
                return 0;
            }
            if (is_name_start(c)) {
                mode = M_NAME;
                return append(name, c, QEXPR_NAME_MAX, "var");
            }
            return fail_at(c, "error:  ban_cmd character cannot appear");
        case M_MARK:
            if (is_blank(c)) return 0;
            if (is_name_start(c)) {
                mode = M_NAME;
                return append(name, c, QEXPR_NAME_MAX, "var");
            }
            return fail_at(c, "error: Var must start with letter or underscore");
        case M_NAME:
            if (is_name_char(c)) return append(name, c, QEXPR_NAME_MAX, "var");
            if (c == '\r') return 0;
            if (is_blank(c)) {
                // A command name is followed straight by its value, since commands have no
                // operator.
                mode = kind == QEXPR_KIND_CMD ? M_PRE_VALUE : M_PRE_OP;
                return 0;
            }
            // An operator may follow the name with no blank, as in "level<=3".
            if (kind != QEXPR_KIND_CMD && is_op_char(c)) {
                op_first = static_cast<char>(c);
                mode = M_OP;
                return append(op, c, QEXPR_OP_MAX, "opcode");
            }
            return fail_at(c, "syntax error=2");
        case M_PRE_OP:
            if (is_blank(c)) return 0;
            // After a blank the operator may also be a word made of letters.
            if (is_op_char(c) || is_letter(c)) {
                op_first = static_cast<char>(c);
                mode = M_OP;
                return append(op, c, QEXPR_OP_MAX, "opcode");
            }
            return fail_at(c, "syntax error=3");
        case M_OP:
            if (is_op_char(c)) return append(op, c, QEXPR_OP_MAX, "opcode");
            if (is_letter(c) || is_digit(c)) {
                // "level<=3": after a "<", "=" or ">" operator the value starts at once.
                if (op_first == '<' || op_first == '=' || op_first == '>') return start_value(c);
                // Word operators and ones starting with "!" go on taking letters and digits; only
                // a blank ends them.
                return append(op, c, QEXPR_OP_MAX, "opcode");
            }
            if (is_blank(c)) {
                mode = M_PRE_VALUE;
                return 0;
            }
            return fail_at(c, "syntax error=4");
        case M_PRE_VALUE:
            if (is_blank(c)) return 0;
            // A line ending after the operator with no value is an error.
            if (c == '\n' || c == '\r') return fail_at(c, "syntax error=5");
            return start_value(c);
        case M_VALUE:
            return in_value(c);
        case M_POST_VALUE:
            if (is_blank(c) || c == '\r') return 0;
            if (c == '#') {
                mode = M_COMMENT;
                return 0;
            }
            // ";" or a newline ends the statement, so the next statement may follow.
            if (c == ';' || c == '\n') {
                mode = M_IDLE;
                return 0;
            }
            return fail_at(c, "syntax error=6");
        case M_COMMENT:
            // A "#" comment ends at a newline and also at ";".
            if (c == '\n' || c == ';') mode = M_IDLE;
            return 0;
        case M_QCOMMENT:
            if (c == '\'') mode = M_IDLE;
            return 0;
        default:
            return -1;
        }
    }

    // End of text is accepted only between statements, in a "#" comment, after a value, or inside
    // a bare value, which is completed here; any other mode, including an open quote or an open
    // "'" comment, is reported with its number.
    int finish() {
        switch (mode) {
        case M_IDLE:
        case M_COMMENT:
        case M_POST_VALUE:
            return 0;
        case M_VALUE:
            if (quote == Q_BARE) return complete();
            break;
        default:
            break;
        }
        qexpr_set_err(err, "%d:0 mode=%d Incomplete expression error", line, mode);
        return -1;
    }
};

}  // namespace

// Returns 0, -1 on a syntax or memory error, or -2 for an unknown name; parsing stops at the first
// failing character.
int qexpr_parse(const char* text, char* err, qexpr_add_fn add, void* arg) {
    // err starts empty so that a success leaves no old message behind.
    if (err) err[0] = '\0';
    if (!text) {
        qexpr_set_err(err, "rule text is missing");
        return -1;
    }
    parser p(err, add, arg);
    for (const char* s = text; *s; s++) {
        const auto c = static_cast<unsigned char>(*s);
        p.col++;
        const int r = p.step(c);
        if (r < 0) return r;
        // The line advances only after the newline has been stepped, so an error on a newline
        // reports the line it ends.
        if (c == '\n') {
            p.line++;
            p.col = 0;
        }
    }
    return p.finish();
}
