// One round of the reply-parse fuzzing: parse the bytes with a reply policy,
// check that the fields the parse returns hold together, and read every one
// of them. Shared by the libFuzzer target and the seeded mutation test, both
// run under the address sanitizer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libkxsd/blobmsg.h"
#include "libkxsd/kxsd_proto.h"

// The fields of a reply, a row without a name (never filled) and a field
// that replies lack.
inline constexpr blobmsg_policy k_fuzz_reply_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32},  {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64},
    {"len", BLOBMSG_TYPE_INT32},    {"data", BLOBMSG_TYPE_BINARY},      {"info", BLOBMSG_TYPE_STRING},
    {"x", BLOBMSG_TYPE_UNSPEC},     {nullptr, BLOBMSG_TYPE_UNSPEC},      {"flags", BLOBMSG_TYPE_INT16},
};
inline constexpr int k_fuzz_reply_rows = static_cast<int>(sizeof k_fuzz_reply_policy / sizeof k_fuzz_reply_policy[0]);

// What is wrong with a parse of the size bytes at data that gave status and
// out[0 .. k_fuzz_reply_rows - 1] under the reply policy; "" when nothing.
// A parse may refuse (-1) or accept (0), and every field it returns must be
// an attribute that starts on the chain of attributes from the first one and
// lies whole inside the bytes, named as its row and of its row's type, with
// the payload that type has (a string ends with its NUL). An accepted reply
// has errno and errno_str, and every row when errno is 0.
inline std::string blobmsg_fuzz_fault(const uint8_t* data, size_t size, int status, const msg_attr* const* out) {
    if (status != 0 && status != -1) return "status " + std::to_string(status);
    // Where the attributes of the chain start: each after the padded length of the one before.
    std::vector<size_t> starts;
    for (size_t at = 0; size - at >= 4;) {
        const size_t pad = ((be_get32(data + at) & 0xffffffu) + 3) & ~size_t{3};
        if (pad == 0 || pad > size - at) break;
        starts.push_back(at);
        at += pad;
    }
    for (int i = 0; i < k_fuzz_reply_rows; i++) {
        if (!out[i]) continue;
        const blobmsg_policy& p = k_fuzz_reply_policy[i];
        const std::string row = "row " + std::to_string(i) + " (" + (p.name ? p.name : "no name") + "): ";
        if (!p.name) return row + "filled";
        const uint8_t* a = msg_attr_bytes(out[i]);
        if (a < data || a >= data + size) return row + "outside the reply";
        if (!std::binary_search(starts.begin(), starts.end(), static_cast<size_t>(a - data)))
            return row + "not at the start of an attribute";
        const uint32_t word = be_get32(a);
        const size_t raw = word & 0xffffffu;  // inside the bytes: the attribute is on the chain
        const uint32_t type = (word >> 24) & 0x7fu;
        if (!(word & 0x80000000u)) return row + "an unnamed attribute";
        if (p.type != BLOBMSG_TYPE_UNSPEC && type != p.type) return row + "of type " + std::to_string(type);
        const size_t n = std::strlen(p.name);
        const size_t hdr = 4 + ((n + 6) & ~size_t{3});  // word, name length, name, NUL, zero fill
        if (raw < hdr) return row + "its name runs past the attribute";
        if (be_get16(a + 4) != n || std::memcmp(a + 6, p.name, n) != 0 || a[6 + n] != 0) return row + "another name";
        const size_t dlen = raw - hdr;
        const uint8_t* d = a + hdr;
        if (blobmsg_data(out[i]) != d || blobmsg_data_len(out[i]) != static_cast<int32_t>(dlen))
            return row + "the payload readers disagree with the attribute";
        size_t want = dlen;
        switch (type) {
            case BLOBMSG_TYPE_STRING:
                if (dlen == 0 || d[dlen - 1] != 0) return row + "a string without its NUL";
                break;
            case BLOBMSG_TYPE_INT64: want = 8; break;
            case BLOBMSG_TYPE_INT32: want = 4; break;
            case BLOBMSG_TYPE_INT16: want = 2; break;
            case BLOBMSG_TYPE_INT8: want = 1; break;
            case BLOBMSG_TYPE_UNSPEC:
            case BLOBMSG_TYPE_ARRAY:
            case BLOBMSG_TYPE_TABLE:
            case BLOBMSG_TYPE_BINARY: break;
            default: return row + "of the unknown type " + std::to_string(type);
        }
        if (dlen != want) return row + "a payload of " + std::to_string(dlen) + " bytes";
    }
    if (status == 0) {
        if (!out[0] || !out[1]) return "accepted without errno and errno_str";
        if (blobmsg_get_i32(out[0]) == 0)
            for (int i = 2; i < k_fuzz_reply_rows; i++)
                if (!out[i]) return "a success accepted without row " + std::to_string(i);
    }
    return "";
}

inline void blobmsg_fuzz_one(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    const msg_attr* out[k_fuzz_reply_rows];
    const int32_t len = static_cast<int32_t>(size > 0x7fffffff ? 0x7fffffff : size);
    const int status = cli_blobmsg_parse(k_fuzz_reply_policy, k_fuzz_reply_rows, out, buf.data(), len);
    if (!blobmsg_fuzz_fault(buf.data(), size, status, out).empty()) std::abort();
    volatile uint64_t sink = 0;
    for (int i = 0; i < k_fuzz_reply_rows; i++) {
        if (!out[i]) continue;
        const int32_t dlen = blobmsg_data_len(out[i]);
        const uint8_t* d = blobmsg_data(out[i]);
        for (int32_t k = 0; k < dlen; k++) sink = sink + d[k];
        const uint32_t type = k_fuzz_reply_policy[i].type;
        if (type == BLOBMSG_TYPE_STRING) sink = sink + std::strlen(blobmsg_get_string(out[i]));
        if (type == BLOBMSG_TYPE_INT32) sink = sink + static_cast<uint32_t>(blobmsg_get_i32(out[i]));
        if (type == BLOBMSG_TYPE_INT64) sink = sink + static_cast<uint64_t>(blobmsg_get_i64(out[i]));
    }
    (void)sink;
}
