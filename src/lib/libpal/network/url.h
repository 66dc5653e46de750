// URLs: the parsed record, the scheme classes, and reading and editing the
// query keys of a URL text in place.
//
// A name is either a plain path (optionally followed by "?" and a query) or
// scheme://[user[:passwd]@]host[:port][/path][?query[#hash]]; "///name" names
// a saved session. Queries are "&"-separated key=value fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libpal/string/str_map.h"

// Size of a URL text buffer (and of the parser's buffer): at most
// URL_SIZE - 1 characters.
inline constexpr size_t URL_SIZE = 8192;
// Default size of the outputs of url_get_scheme, url_get_host, url_get_path
// and url_scheme_prefix.
inline constexpr size_t URL_PART_SIZE = 4096;

// A parsed URL. Every text points into buffer or at a constant text; an
// absent part is the empty text. The caller owns the record and the buffer.
struct url_ctx {
    const char* protocol;  // scheme as written, without "://"; "file" for a plain name, "name" for "///"
    const char* user;
    const char* passwd;
    const char* host;  // without the brackets of an IPv6 address
    uint16_t port;     // 0 when none is given
    const char* path;  // "/" when a URL with a scheme gives none
    const char* query; // without the "?"
    const char* hash;  // the fragment, without "#"; recognised only after a query
    char* buffer;      // URL_SIZE bytes
};

// Scheme classes of url_scheme_type.
enum : int {
    URL_CLASS_OTHER = 0,   // any other scheme, or a text that cannot be parsed
    URL_CLASS_FILE = 1,    // "file", and every plain name
    URL_CLASS_HTTP = 3,    // "http", "https"
    URL_CLASS_KXP = 4,     // "kxp", "kxps"
    URL_CLASS_FTP = 5,     // "ftp", "ftps"
    URL_CLASS_NAME = 8,    // "name": "///" saved session names
};

// Query edit modes of url_set_query (their names appear in its messages).
enum url_set_mode : int {
    set_always = 1,     // replace every field of the key, or add the key when absent
    set_not_exist = 2,  // add the key only when absent
    set_exist = 3,      // replace the value only when the key is present
    del_exist = 4,      // remove every field of the key
};

// ------------------------------------------------------------------ parsing

// Clears ctx, zero-fills buffer (URL_SIZE bytes) and parses url into it.
// Returns 0, or -1 when there is no buffer or url does not fit URL_SIZE (the
// record then holds an empty plain name).
int url_parser(url_ctx* ctx, char* buffer, const char* url);
// The parse into ctx->buffer (zero-filled by the caller).
int url_parser_imp(url_ctx* ctx, const char* url);
// URL_CLASS_* of the text's scheme, compared without regard to case.
int url_scheme_type(const char* url);
// The protocol, host or path of url, strictly copied into out. Returns 0, or
// -1 when the text cannot be parsed, the part does not fit, or (host and
// path) the part is empty.
int url_get_scheme(const char* url, char* out, size_t size = URL_PART_SIZE);
int url_get_host(const char* url, char* out, size_t size = URL_PART_SIZE);
int url_get_path(const char* url, char* out, size_t size = URL_PART_SIZE);
// 1 when url names a local path (URL_CLASS_FILE) that ends with one of the
// ";"-separated suffixes, letters compared without regard to case (an empty
// suffix in the list matches nothing). This is how a driver knows its files.
bool url_local_path_ends_with(const char* url, std::string_view suffixes);
// 1 when the normalised text holds no "://".
int url_has_no_scheme(const char* text);
// In place: white space, quotes and white space trimmed from both ends, then
// every "\" turned into "/". Returns text.
char* url_text_normalize(char* text);

// ------------------------------------------------------------ query reading
//
// The query of a URL text is the text after its first "?"; a text without
// "?" is taken whole as a query. Fields without "=" (flags such as "ro") are
// skipped; values are URL-decoded ("%41" gives "A", "+" stays "+").

// The value of key, or def when the key or the URL is absent, strictly
// copied into out. Returns 0, or -1 when the text does not fit out (out
// empty, with the strict copy's overflow line).
int url_query_get(const char* url, const char* key, const char* def, char* out, size_t size);
// url_query_get, returning out.
char* url_query_get_str(const char* url, const char* key, const char* def, char* out, size_t size);
// A new text (pl_free) holding the value or def; nothing when neither fits
// 4096 bytes or both are absent.
char* url_query_get_dup(const char* url, const char* key, const char* def);
// The value's leading decimal number (optional sign; 0 when it does not start
// with one; saturated at the type's limits); def when the key is absent, its
// value empty, or 64 characters or longer.
int32_t url_query_get_int(const char* url, const char* key, int32_t def);
int64_t url_query_get_int64(const char* url, const char* key, int64_t def);
// 1 when the query holds key=..., else 0.
int url_query_has_key(const char* url, const char* key);
// The same lookup on a text that is only a query; the value decoded into out.
// Returns 0 or -1.
int str_args_get(const char* query, const char* key, char* out, size_t size);
// A new map (flags 0x101: keys and values copied) of every key=value field of
// the query with its decoded value; nothing when the query is empty. Fields
// without "=" are logged ("str_get_key_and_val [%s] failed") and skipped.
// Freed with str_map_free.
str_map* url_get_query_map(const char* url);

// ------------------------------------------------------------ query editing
//
// The URL text is a caller buffer of URL_SIZE bytes. Every edit either
// succeeds completely or returns -1 with one log line (the URL printed with
// its password masked) and leaves the text byte for byte unchanged; an edit
// whose result does not fit URL_SIZE fails.

// Sets, adds or deletes key by mode (url_set_mode). With escape set the
// value is percent-encoded; without, a value holding "&" is refused.
int url_set_query(char* url, const char* key, const char* val, int escape, int mode);
int url_set_query_str_mode(char* url, const char* key, const char* val, int mode);
int url_set_query_str(char* url, const char* key, const char* val);
int url_set_query_raw(char* url, const char* key, const char* val);
int url_set_query_int_mode(char* url, const char* key, int32_t val, int mode);
int url_set_query_int64_mode(char* url, const char* key, int64_t val, int mode);
int url_set_query_int(char* url, const char* key, int32_t val);
int url_set_query_int64(char* url, const char* key, int64_t val);
// The value is the base64 (URL-safe, or standard) of the text including its
// terminating zero, set with escaping, set_always.
int url_set_query_base64url(char* url, const char* key, const char* text);
int url_set_query_base64(char* url, const char* key, const char* text);
// A "key=value" text (the value ends at a further "="), escaped or raw, set_always.
int url_set_query_kv(char* url, const char* kv);
int url_set_query_kv_raw(char* url, const char* kv);
// url_set_query with an empty value and del_exist.
int url_del_query(char* url, const char* key);
// Appends "?kv" (no "?" yet) or "&kv", unescaped.
int url_add_query_raw(char* url, const char* kv);
// Inserts path before the query ("/" first unless path starts with "/" or
// "\"), or appends it unchanged when there is no "?".
int url_add_path(char* url, const char* path);

// --------------------------------------------------------------- formatting

// The URL of the record into out. Returns 0, or -1 when it does not fit.
int url_build(const url_ctx* ctx, char* out, size_t size = URL_SIZE);
// The URL's shape for logs, its password shown as "***":
// "proto://user:***@host:port/path?query#hash" ("///" for "name", no scheme
// for "file"); "url parser error" when the text cannot be parsed. Returns 0,
// or -1 when the text was cut to fit out.
int url_mask_text(const char* url, char* out, size_t size = URL_SIZE);
// The text to print for a URL in a log line: the text as it stands, with
// each run of its secret bytes shown as "***". This is the one hiding of
// secrets for every text of the command line or of a URL that leaves the
// process. Secret are the password as the parser takes it; the values of
// the secret query keys ("password", "passwd", "pwd", "pass", "token",
// "access_token", "api_key", "apikey", "key", "secret", "auth",
// "authorization", "signature", "sig", "credential", "cookie", "session",
// "proxy_url"; a key compared after its %xx sequences are decoded and
// blanks trimmed, without regard to case); inside any other query value,
// read decoded, the password of each URL written there and the secret
// values of its query; and, when no "@" ends a user and password
// before the first "/", "?" or "#" but an "@" comes later (a password whose
// "/", "?", "#" or "\" was not encoded), all between "://" and the last
// "@" and the secret values of the query after it. A text the parser
// refuses (URL_SIZE characters or more) gives "url parser error". Returns
// 0, or -1 when the text was cut to fit out (always terminated).
int url_mask_password(const char* url, char* out, size_t size);
// The path of url as the parser takes it, with the bytes that
// url_mask_password hides (as when a password's "/" was not encoded) shown
// as "***". Returns 0, or -1 when the text was cut to fit out.
int url_mask_path(const char* url, char* out, size_t size);
// Overwrites with "*", in place, the bytes of url that url_mask_password
// shows as "***", so that the text keeps its length; a text that cannot be
// parsed is overwritten whole.
void url_star_secrets(char* url);
// Prints each non-empty field to standard output, one "name=value" line each.
void url_dump(const url_ctx* ctx);
// The protocol followed by "://", or "file://" when the text cannot be parsed.
int url_scheme_prefix(const char* url, char* out, size_t size = URL_PART_SIZE);
// 1 when the normalised text holds "://", starts with "/", or has ":" as its
// second character.
int url_is_absolute(const char* text);
