// The "curl" driver's own parts: its handle, the URL and query handling,
// the transfer options and the kinds of transfer (the size probe, a ranged
// HTTP read, and the FTP download that consecutive reads share).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "libblock/bd.h"
#include "libnet/proxy_conf.h"

// The entry points of the transfer library that the driver calls. The
// library is loaded at the first open (curl_lib_start), not at start-up;
// only the types and constants of its headers are compiled in.
struct curl_api {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* c);
    CURLcode (*easy_setopt)(CURL* c, CURLoption opt, ...);
    CURLcode (*easy_getinfo)(CURL* c, CURLINFO info, ...);
    CURLcode (*easy_perform)(CURL* c);
    CURLcode (*easy_pause)(CURL* c, int bitmask);
    const char* (*easy_strerror)(CURLcode rc);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM* m);
    CURLMcode (*multi_add_handle)(CURLM* m, CURL* c);
    CURLMcode (*multi_remove_handle)(CURLM* m, CURL* c);
    CURLMcode (*multi_perform)(CURLM* m, int* running);
    CURLMsg* (*multi_info_read)(CURLM* m, int* left);
    CURLMcode (*multi_poll)(CURLM* m, struct curl_waitfd fds[], unsigned nfds, int timeout_ms, int* ret);
};
// The library's entry points: set once curl_lib_start has succeeded, and
// kept to the end of the process.
extern curl_api g_curl;

// Loads the library (once per process, thread safe) and runs
// curl_global_init (CURL_GLOBAL_ALL) when it has not run since the last
// curl_lib_stop. 0, or -1 with the device's error record filled: code -1
// with a text naming the library and what is missing in it, or
// "curl_global_init failed".
int curl_lib_start(bd_dev* dev);
// curl_global_cleanup when the library was started; nothing otherwise.
void curl_lib_stop();

// Protocol codes of a URL.
enum : int32_t {
    CURL_PROTO_HTTP = 1,
    CURL_PROTO_HTTPS = 2,
    CURL_PROTO_FTP = 4,
    CURL_PROTO_FTPS = 8,
    CURL_PROTO_SCP = 16,
    CURL_PROTO_SFTP = 32,
};

// What the open saw of the resource's version: every answer of a read
// must name the same (a field that is empty or -1 was not known).
struct curl_validator {
    char etag[256];           // HTTP ETag, as the server wrote it
    char last_modified[64];   // HTTP Last-Modified, as the server wrote it
    int64_t mtime;            // FTP: the modification time (MDTM), seconds
};

// The driver's handle: one per open device.
struct bd_curl_handle {
    CURL* curl;
    // The device's own transfer stack: the size probe and the FTP reads run
    // in it, so that they share its connections (one FTP login for the
    // open and all reads).
    CURLM* multi;
    conf_proxy proxy;
    uint32_t connect_timeout;  // seconds
    uint32_t read_timeout;     // seconds: the whole of one read; of the size probe
    char* cookie;              // the texts below are owned; each may be absent
    char* user;
    char* password;
    char* ftpport;
    int32_t debug;
    // Where the body of the running transfer goes: the write callback
    // copies at most cap bytes there.
    void* buf;
    int64_t cap;
    int64_t filled;
    int32_t proto;
    uint8_t tls;
    uint64_t pos;  // absolute: the window start included

    // The caller's stop request (the open's parameter), or none.
    stop_flag* stop;
    bd_dev* dev;
    // State of the running transfer: the bytes did not fit the target (the
    // transfer was ended on purpose), and for a ranged HTTP read the start
    // asked for, the answer's status and the start its Content-Range names
    // (-1 when none), whether the first body bytes were checked against
    // them and whether they were refused.
    uint8_t full;
    uint8_t check_range;
    uint8_t range_checked;
    uint8_t range_refused;
    int64_t req_start;
    long status;
    int64_t range_start;
    // The answer's headers: whether the running answer names a Location
    // (a redirect that is followed), and whether the headers of the final
    // answer have ended.
    uint8_t location;
    uint8_t head_done;

    // The version of the resource the open saw, and what the running
    // answer names: its validators and the resource's whole length (the
    // "/N" of Content-Range, or the Content-Length of a whole answer; -1
    // when it names none).
    curl_validator seen;
    curl_validator answer;
    int64_t answer_total;
    // The driver ended the read itself (the answer came from another
    // version of the resource, or its bytes found no room): the error
    // record says why.
    uint8_t err_set;
    // The request headers of every HTTP transfer: the identity encoding
    // asked for, and for the reads If-Range with the open's validator.
    curl_slist* headers;
    // The Content-Encoding the running answer names ("" when none).
    char answer_encoding[64];
    // The size probe heard something from the server (a status line or a
    // header, an FTP greeting or reply).
    uint8_t heard;

    // The FTP download that the reads take their bytes from, one after the
    // other: started at the first read, it runs on (paused between reads)
    // while the reads follow each other, so one data connection carries
    // them all. stream_next: the absolute offset of the next byte it hands
    // out; stream_got: the bytes it has delivered (the spill's included);
    // spill: bytes it delivered beyond the last read's buffer (the next
    // ones, from spill_off to spill_len); stream_checked: its start was
    // compared with the open's size and modification time; to_end: the read
    // has reached the end of the file the open saw, and the download is
    // taken to its own end (any byte past that end is only counted).
    uint8_t streaming;
    uint8_t paused;
    uint8_t stream_checked;
    uint8_t to_end;
    int64_t stream_start;
    int64_t stream_next;
    int64_t stream_got;
    char* spill;
    int64_t spill_off;
    int64_t spill_len;
    int64_t spill_cap;
    // The URL of the transfers (owned): a later look at an FTP file's size
    // and modification time asks for it again.
    char* xfer_url;
};

// Protocol code of a URL's prefix (letters compared without regard to
// case): one of CURL_PROTO_*, or -1.
int32_t curl_proto_code(const char* url);
// 1 for the protocols that run over TLS (https, ftps, scp, sftp).
uint8_t curl_proto_tls(int32_t proto);

// Reads the options of the query (the text after the URL's "?") into the
// handle: the proxy (through the proxy settings), the time-outs, the
// credentials, the cookie, the FTP port and the debug flag. 0, or -1 with
// the device's error record filled.
// host: the server the device reaches, which no_proxy may let go direct.
int curl_read_query(bd_curl_handle* h, const char* query, const char* host);
// The URL handed to the library: without its user and password (those go
// through their own options), and for HTTP and HTTPS with the query keys
// that the block layer and this driver read taken out; other protocols get
// no query. 0, or -1 when it does not fit out.
int curl_transfer_url(const char* url, int32_t proto, char* out, size_t size);
// The user and password of the URL, percent-decoded, as new texts in the
// handle (each only when present).
int curl_url_login(bd_curl_handle* h, const char* url);

// Sets the options of an easy handle for one URL. 0, or -1 with the
// device's error record filled when the library refuses one.
int curl_init_state(bd_curl_handle* h, const char* url, CURL* state);
// The options of the reading handle beyond curl_init_state: If-Range with
// the validator of the open for HTTP; for FTP no limit on the whole
// download (each read has its own) and the modification time asked for.
// 0, or -1 with the device's error record filled.
int curl_read_state(bd_curl_handle* h);
// The size probe: the resource's length into *len (-1 when it stays
// unknown) and its validators into h->seen. An HTTP transfer ends at the
// first body byte, or 300 ms after the headers of the final answer at the
// latest; an FTP one asks only for the size and the modification time. All
// attempts together end after the read time-out. 0, or -1 with the
// device's error record filled.
int curl_get_len(bd_curl_handle* h, const char* url, int64_t* len);
// The text that names the version of the resource the open saw (its
// validators and size), for a later open to compare with.
void curl_source_tag(const bd_curl_handle* h, char* out, size_t size);

// Whether the server named a validator of the version the open saw (an
// ETag or Last-Modified; for FTP the modification time).
bool curl_source_versioned(const bd_curl_handle* h);
// Ends the running FTP download, if any, and drops the bytes it left over.
void curl_stream_end(bd_curl_handle* h);
// Whether a device's close must look at the FTP file again: a download
// still runs that handed bytes to reads. Its end (cut short here) may come
// after a change of the file that no later download start has seen.
bool curl_stream_needs_check(const bd_curl_handle* h);
// Ends the running FTP download, then asks the server once more for the
// file's size and modification time (in the device's session when one is
// kept) and compares them with what the open saw. 0, or -1 with the
// device's error record filled: the source changed (-258), or the question
// found no answer.
int curl_ftp_recheck(bd_curl_handle* h);
// The read slot: len bytes at the window-relative offset off (-1: the
// current position) into buf. The bytes read, or -1.
int64_t url_read_file(bd_dev* dev, void* handle, int64_t off, void* buf, int64_t len);

// A text as a new owned copy (pl_free); false when it cannot be allocated.
bool curl_set_text(char** field, const char* text);
