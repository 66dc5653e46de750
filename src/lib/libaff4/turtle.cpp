// information.turtle, read with serd: the whole Turtle 1.1 grammar, prefixed
// names expanded, relative IRIs resolved against the base (@base or BASE,
// else the document's own URI), escapes decoded. Blank nodes are kept as
// "_:" and their label; literals as their text and datatype IRI. On top of
// serd: no NUL bytes, blank nodes and collections nested at most
// k_max_nesting deep (serd recurses on each), and a bound on the bytes the
// graph may hold (a ',' list repeats its subject and predicate).
//
// The nesting is counted in serd's own statements, not in a scan of the text
// of ours: serd hands out the statement that opens a blank node or a
// collection inside another before it reads what the new one holds, so
// refusing that statement stops serd one level past the limit, whatever its
// reading of strings, comments and escapes.
#include <serd/serd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include "libaff4/aff4.h"

namespace aff4 {
namespace {

constexpr std::string_view k_xsd_string = "http://www.w3.org/2001/XMLSchema#string";
constexpr std::string_view k_rdf_rest = "http://www.w3.org/1999/02/22-rdf-syntax-ns#rest";
constexpr unsigned k_max_nesting = 32;
constexpr uint64_t k_max_graph_bytes = 256u << 20;

struct env_free {
    void operator()(SerdEnv* e) const { serd_env_free(e); }
};
struct reader_free {
    void operator()(SerdReader* r) const { serd_reader_free(r); }
};

// A node serd allocated for us.
struct owned_node {
    SerdNode n = SERD_NODE_NULL;
    owned_node() = default;
    owned_node(const owned_node&) = delete;
    owned_node& operator=(const owned_node&) = delete;
    ~owned_node() { serd_node_free(&n); }
};

struct open_node {
    std::string label;
    unsigned depth;
};

struct read_state {
    SerdEnv* env = nullptr;
    rdf_graph* g = nullptr;
    uint64_t bytes = 0;
    int rc = 0;  // the first failure, as fail() recorded it
    // The blank nodes and collections open where serd reads, with their
    // depth (1 at the top of a statement): those serd made for a '[' or '('
    // not yet closed, a collection by the node of its current item.
    std::vector<open_node> open;
    // The text, handed to serd a byte at a time; serd looks one byte ahead,
    // so it has read text[0, at - 1) (at passes the end once, at its end).
    std::string_view text;
    size_t at = 0;
    unsigned line = 1;          // the line serd has reached
    unsigned bracket_line = 1;  // the line of the last '[' or '(' serd has read
};

// serd's source: one byte at a time, so that the line of a refusal is the
// line serd had reached.
size_t read_text(void* buf, size_t, size_t, void* stream) {
    auto& st = *static_cast<read_state*>(stream);
    if (st.at > st.text.size()) return 0;
    if (st.at > 0) {
        char done = st.text[st.at - 1];
        if (done == '\n') ++st.line;
        else if (done == '[' || done == '(') st.bracket_line = st.line;
    }
    if (st.at++ == st.text.size()) return 0;
    *static_cast<char*>(buf) = st.text[st.at - 1];
    return 1;
}

int read_text_error(void*) { return 0; }

std::string_view text_of(const SerdNode& n) {
    return n.buf ? std::string_view(reinterpret_cast<const char*>(n.buf), n.n_bytes) : std::string_view();
}

// The text of a subject, predicate, object or datatype: IRIs absolute.
int node_text(read_state& st, const SerdNode& n, std::string& out) {
    switch (n.type) {
    case SERD_URI:
    case SERD_CURIE: {
        owned_node full;
        full.n = serd_env_expand_node(st.env, &n);
        if (!full.n.buf) {
            std::string_view name = text_of(n);
            if (n.type == SERD_CURIE)
                return fail(EINVAL, "information.turtle: undeclared prefix in %.*s", static_cast<int>(name.size()),
                            name.data());
            return fail(EINVAL, "information.turtle: bad IRI <%.*s>", static_cast<int>(name.size()), name.data());
        }
        out.assign(text_of(full.n));
        return 0;
    }
    case SERD_BLANK:
        out = "_:";
        out.append(text_of(n));
        return 0;
    case SERD_LITERAL:
        out.assign(text_of(n));
        return 0;
    default: return fail(EINVAL, "information.turtle: an empty node");
    }
}

SerdStatus on_base(void* handle, const SerdNode* uri) {
    auto& st = *static_cast<read_state*>(handle);
    return serd_env_set_base_uri(st.env, uri);
}

SerdStatus on_prefix(void* handle, const SerdNode* name, const SerdNode* uri) {
    auto& st = *static_cast<read_state*>(handle);
    return serd_env_set_prefix(st.env, name, uri);
}

// The open node of label, or nullptr.
open_node* find_open(read_state& st, std::string_view label) {
    for (auto it = st.open.rbegin(); it != st.open.rend(); ++it)
        if (it->label == label) return &*it;
    return nullptr;
}

void close_node(read_state& st, std::string_view label) {
    for (auto it = st.open.rbegin(); it != st.open.rend(); ++it)
        if (it->label == label) {
            st.open.erase(std::next(it).base());
            return;
        }
}

// Follows the nesting through a statement: a blank node or collection that
// opens as its object lies one deeper than its subject; a collection moves
// on to the node of its next item, and closes at rdf:nil; a blank node
// closes at serd's end event. Refuses an object deeper than k_max_nesting
// before serd reads into it.
int track_nesting(read_state& st, SerdStatementFlags flags, const SerdNode& subject, const SerdNode& predicate,
                  const SerdNode& object) {
    std::string_view s = text_of(subject);
    open_node* at = nullptr;
    if (subject.type == SERD_BLANK) {
        at = find_open(st, s);
        // A '[' or '(' that begins a statement: its first statement opens it.
        if (!at && (flags & (SERD_ANON_S_BEGIN | SERD_LIST_S_BEGIN))) {
            st.open.push_back({std::string(s), 1});
            at = &st.open.back();
        }
    }
    unsigned depth = at ? at->depth : 0;
    if (flags & (SERD_ANON_O_BEGIN | SERD_LIST_O_BEGIN | SERD_EMPTY_O)) {
        if (object.type == SERD_BLANK && depth + 1 > k_max_nesting)
            return fail(ENOTSUP, "information.turtle line %u: blank nodes or collections nested deeper than %u",
                        st.bracket_line, k_max_nesting);
        // An empty "[]" holds nothing: it does not stay open.
        if (object.type == SERD_BLANK && !(flags & SERD_EMPTY_O))
            st.open.push_back({std::string(text_of(object)), depth + 1});
    } else if (at && (flags & SERD_LIST_CONT) && text_of(predicate) == k_rdf_rest) {
        if (object.type == SERD_BLANK) at->label.assign(text_of(object));
        else close_node(st, s);
    }
    return 0;
}

SerdStatus on_end(void* handle, const SerdNode* node) {
    close_node(*static_cast<read_state*>(handle), text_of(*node));
    return SERD_SUCCESS;
}

SerdStatus on_statement(void* handle, SerdStatementFlags flags, const SerdNode*, const SerdNode* subject,
                        const SerdNode* predicate, const SerdNode* object, const SerdNode* datatype,
                        const SerdNode*) {
    auto& st = *static_cast<read_state*>(handle);
    if (int rc = track_nesting(st, flags, *subject, *predicate, *object); rc < 0) {
        st.rc = rc;
        return SERD_ERR_BAD_ARG;
    }
    rdf_triple t;
    int rc = node_text(st, *subject, t.subject);
    if (rc == 0) rc = node_text(st, *predicate, t.predicate);
    if (rc == 0) rc = node_text(st, *object, t.object.value);
    t.object.literal = object->type == SERD_LITERAL;
    if (rc == 0 && t.object.literal) {
        if (datatype && datatype->buf) rc = node_text(st, *datatype, t.object.datatype);
        else t.object.datatype = k_xsd_string;
    }
    if (rc == 0) {
        st.bytes += t.subject.size() + t.predicate.size() + t.object.value.size() + t.object.datatype.size() +
                    sizeof(rdf_triple);
        if (st.bytes > k_max_graph_bytes)
            rc = fail(ENOTSUP, "information.turtle holds more than %llu MiB of statements",
                      static_cast<unsigned long long>(k_max_graph_bytes >> 20));
    }
    if (rc < 0) {
        st.rc = rc;
        return SERD_ERR_BAD_ARG;
    }
    st.g->triples.push_back(std::move(t));
    return SERD_SUCCESS;
}

SerdStatus on_error(void* handle, const SerdError* e) {
    auto& st = *static_cast<read_state*>(handle);
    if (st.rc < 0) return e->status;
    char what[256];
    vsnprintf(what, sizeof what, e->fmt, *e->args);
    std::string_view w = what;
    while (!w.empty() && (w.back() == '\n' || w.back() == '\r')) w.remove_suffix(1);
    st.rc = fail(EINVAL, "information.turtle line %u: %.*s", e->line, static_cast<int>(w.size()), w.data());
    return e->status;
}

}  // namespace

int turtle_parse(const std::string& text, std::string_view base, rdf_graph& g) {
    if (text.find('\0') != std::string::npos) return fail(EINVAL, "information.turtle holds a NUL byte");
    std::string base_text(base);
    SerdNode base_node = serd_node_from_string(SERD_URI, reinterpret_cast<const uint8_t*>(base_text.c_str()));
    std::unique_ptr<SerdEnv, env_free> env(serd_env_new(&base_node));
    if (!env) return fail(ENOMEM, "information.turtle: out of memory");
    read_state st;
    st.env = env.get();
    st.g = &g;
    std::unique_ptr<SerdReader, reader_free> reader(
        serd_reader_new(SERD_TURTLE, &st, nullptr, on_base, on_prefix, on_statement, on_end));
    if (!reader) return fail(ENOMEM, "information.turtle: out of memory");
    serd_reader_set_strict(reader.get(), true);
    serd_reader_set_error_sink(reader.get(), on_error, &st);
    st.text = text;
    SerdStatus status = serd_reader_read_source(reader.get(), read_text, read_text_error, &st,
                                                reinterpret_cast<const uint8_t*>(base_text.c_str()), 1);
    if (st.rc < 0) return st.rc;
    if (status != SERD_SUCCESS)
        return fail(EINVAL, "information.turtle: %s", reinterpret_cast<const char*>(serd_strerror(status)));
    return 0;
}

const rdf_term* rdf_first(const rdf_graph& g, std::string_view subject, std::string_view predicate) {
    for (const rdf_triple& t : g.triples)
        if (t.subject == subject && t.predicate == predicate) return &t.object;
    return nullptr;
}

std::vector<const rdf_term*> rdf_all(const rdf_graph& g, std::string_view subject, std::string_view predicate) {
    std::vector<const rdf_term*> out;
    for (const rdf_triple& t : g.triples)
        if (t.subject == subject && t.predicate == predicate) out.push_back(&t.object);
    return out;
}

bool rdf_has_type(const rdf_graph& g, std::string_view subject, std::string_view type) {
    for (const rdf_triple& t : g.triples)
        if (t.subject == subject && t.predicate == k_rdf_type && !t.object.literal && t.object.value == type)
            return true;
    return false;
}

int rdf_uint(const rdf_graph& g, std::string_view subject, std::string_view predicate, uint64_t& out) {
    const rdf_term* t = rdf_first(g, subject, predicate);
    if (!t) return 1;
    std::string_view v = t->value;
    if (!t->literal || v.empty() || v.size() > 20)
        return fail(EINVAL, "%.*s of %.*s is not a number", static_cast<int>(predicate.size()), predicate.data(),
                    static_cast<int>(subject.size()), subject.data());
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
            return fail(EINVAL, "%.*s of %.*s is not a number: \"%.*s\"", static_cast<int>(predicate.size()),
                        predicate.data(), static_cast<int>(subject.size()), subject.data(),
                        static_cast<int>(v.size()), v.data());
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    out = n;
    return 0;
}

}  // namespace aff4
