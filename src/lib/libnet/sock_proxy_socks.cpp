#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "libnet/net_priv.h"
#include "libnet/proxy_conf.h"
#include "libnet/sock_proxy_priv.h"
#include "libpal/basic/verr.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/posix/addrinfo.h"
#include "liblog/log2.h"

namespace {

// Longest name a SOCKS request carries (SOCKS5 has a one-byte length;
// SOCKS4a servers keep to the same).
constexpr size_t k_max_name = 255;

bool has_two_colons(const char* host) { return std::count(host, host + strlen(host), ':') >= 2; }

// A message to the proxy, built in place: room for the longest one of its
// kind. Bytes that would not fit are not written and mark it as too long.
template <size_t N>
struct socks_msg {
    uint8_t bytes[N];
    size_t len = 0;
    bool too_long = false;

    void put(uint8_t b) { put(&b, 1); }
    void put(const void* p, size_t n) {
        if (n > N - len) {
            too_long = true;
            return;
        }
        memcpy(bytes + len, p, n);
        len += n;
    }
    void put_text(std::string_view text) { put(text.data(), text.size()); }
    void put_port(uint16_t port) {
        put(static_cast<uint8_t>(port >> 8));
        put(static_cast<uint8_t>(port & 0xff));
    }
};

// Version, command, port, address, the user name and its zero, a name of at
// most k_max_name bytes and its zero.
using socks4_req = socks_msg<8 + sizeof(conf_proxy::user) + k_max_name + 1>;
// Version, command, reserved, the address (type, length, a name of at most
// k_max_name bytes), port.
using socks5_req = socks_msg<3 + 2 + k_max_name + 2>;
// Version, the user's length and name, the password's length and text.
using socks5_auth = socks_msg<1 + 1 + k_max_name + 1 + k_max_name>;

template <size_t N>
bool send_msg(proxy_tunnel& t, const socks_msg<N>& m) {
    return !m.too_long && proxy_tunnel_write(t, m.bytes, static_cast<uint32_t>(m.len));
}

// The message of a SOCKS5 reply code.
const char* socks5_reply_text(uint8_t code) {
    static constexpr const char* k_texts[] = {
        nullptr,
        "General SOCKS server failure!",
        "Connection not allowed by ruleset!",
        "Network unreachable!",
        "Host unreachable!",
        "Connection refused!",
        "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",
        "Address type not supported!",
    };
    return code >= 1 && code < std::size(k_texts) ? k_texts[code] : nullptr;
}

// Reads and drops the bound address and port of a SOCKS5 success reply of
// the address type. False when they do not all arrive or the type is unknown
// (its length cannot be told, and its bytes would stay in the stream).
bool socks5_drain_bound(proxy_tunnel& t, uint8_t atyp) {
    uint8_t buf[258];
    switch (atyp) {
    case 1: return proxy_tunnel_read(t, buf, 6);
    case 4: return proxy_tunnel_read(t, buf, 18);
    case 3: {
        uint8_t len;
        if (!proxy_tunnel_read(t, &len, 1)) return false;
        return proxy_tunnel_read(t, buf, len + 2u);
    }
    default:
        LOG2(LOG2_DBG, "net", "atyp=%d unsupported\n", atyp);
        return false;
    }
}

// The SOCKS5 address of the target: a dotted IPv4 text, an IPv6 literal, or
// a name of at most 255 bytes. False for a longer name.
bool socks5_put_addr(socks5_req& req, const char* host) {
    os_ipv4 v4{};
    os_ipv6 v6{};
    if (os_ipv4_cstr_set(&v4, host)) {
        req.put(1);
        req.put(&v4.addr, 4);
    } else if (has_two_colons(host) && os_ipv6_cstr_set(&v6, host)) {
        req.put(4);
        req.put(v6.addr, 16);
    } else {
        const size_t len = strlen(host);
        if (len > k_max_name) return false;
        req.put(3);
        req.put(static_cast<uint8_t>(len));
        req.put_text(host);
    }
    return true;
}

}  // namespace

int proxy_socks4_connect(proxy_tunnel& t, const char* host, uint16_t port, const conf_proxy& proxy, verr_info* err) {
    if (has_two_colons(host)) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
        return -1;
    }
    // Resolved locally, IPv4 first: a name with both kinds of address is
    // still reachable.
    os_ipaddr addr{};
    os_ipaddr_set(&addr, nullptr, 0, OS_IPADDR_IPV4);
    if (!os_addrinfo_addr(host, &addr)) {
        os_ipaddr any{};
        if (os_addrinfo_addr(host, &any)) {
            NET_ERR(err, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
            return -1;
        }
        NET_ERR(err, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
        return -1;
    }
    const os_ipv4* v4 = os_ipaddr_ipv4(&addr);
    if (!v4) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
        return -1;
    }
    uint32_t ip = v4->addr;
    LOG2(LOG2_VERB, "net", "hostaddr=%x\n", ntohl(ip));
    const bool socks4a = ip == 0xffffffffu;
    if (socks4a) {
        if (strlen(host) > k_max_name) {
            NET_ERR(err, VERR_GENERAL_FAILURE, "proxy host name too long");
            return -1;
        }
        LOG2(LOG2_DBG, "net", "use socks4a\n");
        ip = htonl(1);
    }
    socks4_req req;
    req.put(4);
    req.put(1);
    req.put_port(port);
    req.put(&ip, 4);
    req.put_text(proxy.user);
    req.put(0);
    if (socks4a) {
        req.put_text(host);
        req.put(0);
    }
    if (!send_msg(t, req)) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    uint8_t reply[8] = {};
    int32_t got = 0;
    if (!proxy_tunnel_read(t, reply, sizeof reply, &got) || reply[0] != 0 || reply[1] != 90) {
        LOG2(LOG2_DBG, "net", "ret=%d error\n", got == 8 ? reply[1] : got);
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy read return error");
        return -1;
    }
    return 0;
}

int proxy_socks5_connect(proxy_tunnel& t, const char* host, uint16_t port, const conf_proxy& proxy, verr_info* err) {
    // The request is made first: a target it cannot carry fails before
    // anything is sent.
    socks5_req req;
    req.put(5);
    req.put(1);
    req.put(0);
    if (!socks5_put_addr(req, host)) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy host name too long");
        return -1;
    }
    req.put_port(port);
    const bool with_user = *proxy.user != '\0';
    // The methods offered: none, and user and password when there is a user.
    static constexpr uint8_t k_greet_user[] = {5, 2, 0, 2};
    static constexpr uint8_t k_greet[] = {5, 1, 0};
    const uint8_t* greet = with_user ? k_greet_user : k_greet;
    const uint32_t greet_len = with_user ? sizeof k_greet_user : sizeof k_greet;
    if (!proxy_tunnel_write(t, greet, greet_len)) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    uint8_t reply[4] = {};
    int32_t got = 0;
    proxy_tunnel_read(t, reply, 2, &got);
    // Only the methods offered may be chosen: anything else would go on
    // without the authentication the proxy asked for.
    const uint8_t method = reply[1];
    const bool offered = method == 0 || (with_user && method == 2);
    if (got != 2 || reply[0] != 5 || !offered) {
        LOG2(LOG2_DBG, "net", "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", got, reply[0], reply[1]);
        NET_ERR(err, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    if (method == 2) {
        const size_t ulen = strlen(proxy.user), plen = strlen(proxy.pwd);
        // The lengths travel as one byte each.
        if (ulen > k_max_name || plen > k_max_name) {
            LOG2(LOG2_DBG, "net", "user or password longer than %zu bytes\n", k_max_name);
            NET_ERR(err, VERR_INVALID_PARAMETER, "Proxy password or user name error");
            return -1;
        }
        socks5_auth auth;
        auth.put(1);
        auth.put(static_cast<uint8_t>(ulen));
        auth.put(proxy.user, ulen);
        auth.put(static_cast<uint8_t>(plen));
        auth.put(proxy.pwd, plen);
        if (!send_msg(t, auth)) {
            NET_ERR(err, VERR_GENERAL_FAILURE, "proxy send error");
            return -1;
        }
        if (!proxy_tunnel_read(t, reply, 2) || reply[1] != 0) {
            NET_ERR(err, VERR_INVALID_PARAMETER, "Proxy password or user name error");
            return -1;
        }
    }

    if (!send_msg(t, req)) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    memset(reply, 0, sizeof reply);
    proxy_tunnel_read(t, reply, 4, &got);
    if (got == 4 && reply[0] == 5 && reply[1] == 0) {
        if (socks5_drain_bound(t, reply[3])) return 0;
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy read return error");
        return -1;
    }
    if (got < 2) {
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy read return error");
        return -1;
    }
    if (const char* text = socks5_reply_text(reply[1]))
        NET_ERR(err, VERR_GENERAL_FAILURE, "%s", text);
    else
        NET_ERR(err, VERR_GENERAL_FAILURE, "proxy unkown error: %d", reply[1]);
    return -1;
}
