/*
 * Parses ini text into a dictionary and writes a dictionary back as text. iniparser_load_file
 * reads the whole stream, skips a leading byte-order mark, splits it into lines, joins lines
 * continued by a backslash and hands each line to a parser. The parser tracks the current section
 * and the comment and blank lines collected for the next entry. Keys are stored as section, tab,
 * key, and each section as its bare name with no value. Lines left after the last entry become the
 * tail comment. ini_write_text groups each key under its section entry and quotes values that
 * would read back differently; messages go through an error printer that can be replaced.
 */
#include "libconf/ini/iniparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libconf/ini/dictionary.h"
#include "libpal/string/text_buf.h"
#include "libpal/string/str_util.h"
#include "liblog/log2.h"

namespace {

// The format attribute lets the compiler check the arguments of each call against its format.
int print_stderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int print_stderr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

// Atomic so that a printer set in one thread is seen by a load in another; each use loads it
// afresh.
std::atomic<ini_error_fn> g_error{print_stderr};

constexpr std::string_view k_bom = "\xEF\xBB\xBF";


// The value of a key line's text after "=" (already stripped at the end).
std::string_view line_value(std::string_view rest) {
    rest = str_lstrip(rest);
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        char q = rest[0];
        // The whole rest between quotes: the quotes inside belong to the value.
        if (rest.size() >= 2 && rest.back() == q) return rest.substr(1, rest.size() - 2);
        size_t end = rest.find(q, 1);
        return rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    }
    return str_strip(rest.substr(0, rest.find_first_of(";#")));
}

// Reads the whole stream. False on a read error.
bool read_all(FILE* in, std::string& data) {
    // A short read ends the loop; ferror tells a read error apart from end of file.
    char buf[65536];
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        data.append(buf, n);
        if (n < sizeof buf) return !ferror(in);
    }
}

struct parser {
    dictionary* d;
    const char* path;
    // Blank lines are collected as "\n", so a saved file keeps its spacing.
    std::string comment;  // lines collected for the next entry
    std::string section;  // current section; empty before the first
    // Counting goes on after the first syntax error, so every bad line is logged, though any one
    // of them fails the load.
    int errors = 0;
    bool mem_error = false;

    // Stores an entry with the collected comment; the comment stays
    // collected when the entry already existed (it goes to the next one).
    void put(const std::string& key, const char* value) {
        // A result below zero is an allocation failure, and zero means a new entry, which takes
        // the collected comment.
        int r = dictionary_put(d, key.c_str(), value, comment.empty() ? nullptr : comment.c_str());
        if (r < 0) mem_error = true;
        else if (r == 0) comment.clear();
    }

    // For a continued line, lineno is the number of its last physical line.
    void syntax_error(int lineno, std::string_view line) {
        LOG2(LOG2_ERR, "conf", "iniparser: syntax error in %s (%d):\n-> %.*s\n", path, lineno,
             static_cast<int>(line.size()), line.data());
        errors++;
    }

    // One line, continuation lines joined and trailing blanks removed.
    void line(int lineno, std::string_view line) {
        std::string_view s = str_lstrip(line);
        if (s.empty()) {
            comment += '\n';
        } else if (s[0] == '#' || s[0] == ';') {
            // The whole line, leading blanks included, is kept as written.
            comment.append(line);
            comment += '\n';
        } else if (s.front() == '[' && s.back() == ']') {
            // The name runs up to the first "]": "[a]b]" gives "a". A tab is refused because it
            // separates the section from the key in stored keys.
            std::string_view name = str_strip(s.substr(1, s.find(']') - 1));
            if (name.find('\t') != std::string_view::npos) return syntax_error(lineno, line);
            section.assign(name);
            // "[]" goes back to the keys without a section.
            if (!section.empty()) put(section, nullptr);
        } else {
            // The split is at the first "=", so "a = b=c" gives key "a" and value "b=c".
            size_t eq = s.find('=');
            if (eq == std::string_view::npos) return syntax_error(lineno, line);
            std::string_view key = str_strip(s.substr(0, eq));
            if (key.empty()) return syntax_error(lineno, line);
            std::string full = section;
            full += '\t';
            full.append(key);
            put(full, std::string(line_value(s.substr(eq + 1))).c_str());
        }
    }
};

}  // namespace

// A null printer puts print_stderr back.
void ini_set_error_hook(ini_error_fn fn) { g_error = fn ? fn : print_stderr; }

FILE* ini_open_regular(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Directories, FIFOs and devices are refused here, and the message is printed here; callers
    // skip their own message when errno is EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        g_error.load()("iniparser: %s is not a regular file\n", path);
        errno = EINVAL;
        return nullptr;
    }
    // Blocking mode is restored so that later reads wait for data instead of failing.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* in = fdopen(fd, "r");
    if (!in) close(fd);
    return in;
}

dictionary* iniparser_load(const char* path) {
    // Cleared so that the EINVAL test below sees only this open's result.
    errno = 0;
    FILE* in = ini_open_regular(path);
    if (!in) {
        if (errno != EINVAL) g_error.load()("iniparser: cannot open %s\n", path ? path : "");
        return nullptr;
    }
    dictionary* d = iniparser_load_file(in, path);
    fclose(in);
    return d;
}

dictionary* iniparser_load_file(FILE* in, const char* path) {
    if (!in) return nullptr;
    if (!path) path = "";
    std::string data;
    if (!read_all(in, data)) {
        // errno is saved before the error printer and strerror can change it.
        int e = errno;
        g_error.load()("iniparser: cannot read %s: %s\n", path, strerror(e));
        return nullptr;
    }
    dictionary* d = dictionary_create();
    if (!d) {
        LOG2(LOG2_ERR, "conf", "iniparser: memory allocation failure\n");
        return nullptr;
    }
    parser p{d, path, {}, {}};
    std::string_view rest = data;
    if (rest.substr(0, k_bom.size()) == k_bom) rest.remove_prefix(k_bom.size());
    std::string joined;  // a line continued by a trailing backslash
    int lineno = 0;
    while (!rest.empty() && !p.mem_error) {
        size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        // A last line with no newline is taken whole.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // A line is a text: a zero byte ends it. (Kept, the bytes after it
        // would make keys and values that no saved file can hold.)
        raw = raw.substr(0, raw.find('\0'));
        lineno++;
        joined.append(raw);
        std::string_view line = str_rstrip(joined);
        if (!line.empty() && line.back() == '\\' && !rest.empty()) {
            LOG2(LOG2_DBG, "conf", "null_line_3\n");
            joined.resize(line.size() - 1);
            continue;
        }
        p.line(lineno, line);
        joined.clear();
    }
    if (p.mem_error) LOG2(LOG2_ERR, "conf", "iniparser: memory allocation failure\n");
    // Comment and blank lines after the last entry become the tail comment; a syntax error or a
    // failure to store that comment frees the dictionary.
    if (p.errors || p.mem_error ||
        dictionary_set_tail_comment(d, p.comment.empty() ? nullptr : p.comment.c_str()) != 0) {
        dictionary_free(d);
        return nullptr;
    }
    return d;
}

int ini_value_needs_quotes(const char* value) {
    // An empty or null value needs no quotes; it is written as "key=".
    if (!value || !*value) return 0;
    size_t n = strlen(value);
    // "a;b" and " x" are quoted. So is "c:\", whose trailing backslash would otherwise join the
    // next line.
    return strpbrk(value, ";#") || str_is_space(value[0]) || str_is_space(value[n - 1]) || value[0] == '"' ||
           value[0] == '\'' || value[n - 1] == '\\';
}

namespace {

void write_key(const dict_entry* e, text_buf* out) {
    if (e->comment) text_buf_add_str(out, e->comment);
    // The tab after the section part is skipped. A section entry's null value is written as "".
    const char* key = e->key + dictionary_section_len(e->key) + 1;
    const char* value = e->value ? e->value : "";
    // A key starting with "[" and a value ending with "]" would make a line
    // that reads back as a section: the quotes keep it a key line.
    const size_t n = strlen(value);
    // Key "[k" with value "v]" would make the line "[k=v]", which reads back as a section;
    // "[k=\"v]\"" does not end in "]".
    const bool looks_like_section = key[0] == '[' && n > 0 && value[n - 1] == ']';
    if (looks_like_section || ini_value_needs_quotes(value)) text_buf_printf(out, "%s=\"%s\"\n", key, value);
    else text_buf_printf(out, "%s=%s\n", key, value);
}

}  // namespace

void ini_write_text(const dictionary* d, text_buf* out) {
    if (!d || !out) return;
    // The sections in storage order, each with its keys in storage order.
    struct section_keys {
        const dict_entry* entry;
        std::vector<const dict_entry*> keys;
    };
    std::vector<section_keys> sections;
    // The views point into the entry keys and stay valid only while the dictionary is unchanged.
    // emplace keeps the first index for a repeated name.
    std::unordered_map<std::string_view, size_t> by_name;
    for (const dict_entry* e = d->head; e; e = e->next) {
        if (e->key[dictionary_section_len(e->key)] == 0) {
            by_name.emplace(e->key, sections.size());
            sections.push_back({e, {}});
        }
    }
    for (const dict_entry* e = d->head; e; e = e->next) {
        size_t len = dictionary_section_len(e->key);
        if (e->key[len] == 0) continue;
        if (len == 0) {
            write_key(e, out);  // keys before any section come first
            continue;
        }
        auto it = by_name.find(std::string_view(e->key, len));
        // A key whose section has no section entry is left out.
        if (it != by_name.end()) sections[it->second].keys.push_back(e);
    }
    bool first = true;
    for (const section_keys& s : sections) {
        // A section is preceded by its comment; without one, a blank line separates it from the
        // section before.
        if (s.entry->comment) text_buf_add_str(out, s.entry->comment);
        else if (!first) text_buf_add_chr(out, '\n');
        first = false;
        text_buf_printf(out, "[%s]\n", s.entry->key);
        for (const dict_entry* k : s.keys) write_key(k, out);
    }
    if (d->tail_comment) text_buf_add_str(out, d->tail_comment);
    else if (!sections.empty()) text_buf_add_chr(out, '\n');
}

namespace {

const char* lookup(const dictionary* d, const char* section, const char* key) {
    if (!d || !section || !key) return nullptr;
    std::string full = section;
    full += '\t';
    full += key;
    return dictionary_lookup(d, full.c_str(), nullptr);
}

}  // namespace

long ini_get_long(const dictionary* d, const char* section, const char* key, long def) {
    const char* v = lookup(d, section, key);
    // Base 0: "0x10" gives 16 and "010" gives 8. Text that is not a number gives 0.
    return v ? strtol(v, nullptr, 0) : def;
}

int32_t ini_get_i32(const dictionary* d, const char* section, const char* key, int32_t def) {
    const char* v = lookup(d, section, key);
    if (!v) return def;
    long long n = strtoll(v, nullptr, 0);
    // The value is clamped instead of wrapped: "5000000000" gives INT32_MAX.
    return static_cast<int32_t>(n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n);
}

double ini_get_double(const dictionary* d, const char* section, const char* key, double def) {
    const char* v = lookup(d, section, key);
    return v ? strtod(v, nullptr) : def;
}

int ini_get_bool(const dictionary* d, const char* section, const char* key, int def) {
    const char* v = lookup(d, section, key);
    if (!v) return def;
    // Only the first character counts: "yes" and "true" give 1. For an empty value, strchr would
    // find the terminator, hence the test of v[0], so "" gives def.
    if (strchr("1yYtT", v[0]) && v[0]) return 1;
    if (strchr("0nNfF", v[0]) && v[0]) return 0;
    return def;
}

void ini_print_entries(const dictionary* d, FILE* out) {
    if (!d || !out) return;
    for (const dict_entry* e = d->head; e; e = e->next) {
        // Entries are printed in storage order, with keys shown raw, tab included.
        if (e->value) fprintf(out, "[%s]=[%s]\n", e->key, e->value);
        else fprintf(out, "[%s]=UNDEF\n", e->key);
    }
}

ini_error_fn ini_get_error_hook() { return g_error.load(); }
