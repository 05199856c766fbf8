// UDP on the completion port: one socket per port in use, shared by reference count; one
// WSARecvFrom and one WSASendTo in flight on each; source-specific multicast memberships.
// A datagram leaves from local port P for port P of its destination.
#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/allowed_peers.hh>
#include <Quor/INet_Relay/datagram_rules.hh>
#include <Quor/INet_Relay/hand_up.hh>
#include <Quor/quor_log.hh>

#include "iocp_relay.hh"

namespace Quor36 {

namespace {

// Hop limit for outgoing multicast, applied once to each socket by set_udp_options.
constexpr DWORD c_multicast_ttl = 128;

// Windows takes the multicast options as DWORDs. Its report of an ICMP port-unreachable as
// WSAECONNRESET on the next receive is switched off: a datagram to a peer that is gone must
// not end the socket's reading.
Error set_udp_options(SOCKET _s) {
    BOOL on = TRUE;
    DWORD ttl = c_multicast_ttl;
    DWORD loop = 1;
    BOOL no_reset = FALSE;
    DWORD bytes = 0;
    // The four settings are tried in order and the first failure stops the chain, so the error
    // returned is that of the failing call.
    if (::setsockopt(_s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
        ::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl) !=
            0 ||
        ::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), sizeof loop) !=
            0 ||
        ::WSAIoctl(_s, SIO_UDP_CONNRESET, &no_reset, sizeof no_reset, nullptr, 0, &bytes, nullptr, nullptr) !=
            0)
        return ::WSAGetLastError();
    return QUOR_ERR_NONE_;
}

// Picks the interface that outgoing multicast leaves by. It is set per datagram, just before the
// send, because datagrams for different interfaces share one socket. A failure is only logged and
// the datagram is still sent.
void set_socket_multicast_if(SOCKET _s, Port _port, IP _multicast_if) {
    in_addr ifaddr{};
    ifaddr.s_addr = _multicast_if;
    if (::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifaddr),
                     sizeof ifaddr) != 0)
        log_socket_failure("IP_MULTICAST_IF", _port, ::WSAGetLastError());
}

// _option is IP_ADD_SOURCE_MEMBERSHIP or IP_DROP_SOURCE_MEMBERSHIP. Group, interface and source
// are copied unchanged, already in network byte order.
Error set_membership(SOCKET _s, const Membership& _m, int _option) {
    ip_mreq_source mreq{};
    mreq.imr_multiaddr.s_addr = _m.group;
    mreq.imr_interface.s_addr = _m.interface;
    mreq.imr_sourceaddr.s_addr = _m.source;
    if (::setsockopt(_s, IPPROTO_IP, _option, reinterpret_cast<const char*>(&mreq), sizeof mreq) != 0)
        return ::WSAGetLastError();
    return QUOR_ERR_NONE_;
}

// Under the record's lock.
bool post_udp_recv_locked(Iocp_udp* _u) {
    // When begin_op returns false nothing is posted, and the caller sees the false return.
    if (!begin_op(_u)) return false;
    // The overlapped record, the address length and the flags are reset for each receive, because
    // WSARecvFrom writes into all three.
    _u->recv_op.clear();
    _u->recv_from_len = sizeof _u->recv_from;
    _u->recv_flags = 0;
    WSABUF buf{ULONG(_u->recv_buffer.size()), reinterpret_cast<char*>(_u->recv_buffer.data())};
    end_call(&_u->recv_op, ::WSARecvFrom(_u->socket, &buf, 1, nullptr, &_u->recv_flags,
                                         reinterpret_cast<sockaddr*>(&_u->recv_from), &_u->recv_from_len,
                                         &_u->recv_op, nullptr));
    return true;
}

// The front datagram goes out. Under the record's lock.
void post_udp_send_locked(Iocp_udp* _u) {
    // At most one send is in flight. send_posted stays true until udp_send_done clears it. An
    // empty queue or a false begin_op posts nothing.
    if (_u->send_posted || _u->send_queue.empty() || !begin_op(_u)) return;
    // The front token stays queued while it is sent; udp_send_done retires it with advance.
    Token t = _u->send_queue.front();
    Packet* pkt = t.get_header_packet();
    if (pkt->is_information_udp())
        set_socket_multicast_if(_u->socket, _u->local_addr.port, pkt->get_mct_if());
    pkt->update_packet_time_and_return_timeout();
    DWORD count = 1;
    _u->send_bufs[0] = WSABUF{ULONG(sizeof(Header)), reinterpret_cast<char*>(pkt->get_header())};
    // A token without data, or with a declared size of 0, is sent as the header alone (count 1).
    if (t.has_data() && pkt->get_data_size() != 0) {
        _u->send_bufs[1] = WSABUF{ULONG(pkt->get_data_size()), reinterpret_cast<char*>(t.get_data())};
        count = 2;
    }
    _u->send_to = sockaddr_in{};
    _u->send_to.sin_family = AF_INET;
    _u->send_to.sin_addr.s_addr = pkt->get_dst_ip();
    // The port comes from the socket's own port, not from the packet.
    _u->send_to.sin_port = htons(_u->local_addr.port);
    _u->send_op.clear();
    _u->send_posted = true;
    end_call(&_u->send_op, ::WSASendTo(_u->socket, _u->send_bufs, count, nullptr, 0,
                                       reinterpret_cast<sockaddr*>(&_u->send_to), sizeof _u->send_to,
                                       &_u->send_op, nullptr));
}

// The datagram in the receive buffer as a message for the processor, or dropped and counted.
Token take_datagram(Iocp_udp* _u, size_t _n) {
    Token t;
    t.alloc_header_force();
    Packet* pkt = t.get_header_packet();
    prepare_datagram(pkt, _u->local_addr.port);
    // Only the bytes that arrived are copied. A 10-byte datagram gives head 10; a datagram of 4000
    // bytes gives sizeof(Header).
    const size_t head = _n < sizeof(Header) ? _n : sizeof(Header);
    std::memcpy(pkt->get_header(), _u->recv_buffer.data(), head);
    const IP from = _u->recv_from.sin_addr.s_addr;
    // reason starts as malformed, and a refusal by accept_datagram_header keeps it. Each later
    // check writes its own cause before clearing ok.
    Drop_reason reason = Drop_reason::malformed;
    bool ok = accept_datagram_header(pkt, head, from, ntohs(_u->recv_from.sin_port), Vandrel::vd_clock());
    // The allow-list is checked only after the header is accepted, against the sender's address
    // and this socket's port.
    if (ok && !peer_allowed(_u->local_addr.port, from)) {
        reason = Drop_reason::not_allowed;
        ok = false;
    }
    // size is the payload length the header declares; a refused datagram allocates nothing.
    const size_t size = ok ? pkt->get_data_size() : 0;
    if (ok && size != 0 && t.alloc_data(size) != QUOR_ERR_NONE_) {
        reason = Drop_reason::no_memory;
        ok = false;
    }
    // The payload is what the datagram holds behind the header, up to the header's size;
    // accept_datagram refuses a datagram shorter than its header says.
    if (ok && size != 0) {
        const size_t held = _n - sizeof(Header);
        // The copy is capped at the declared size. With size 100 and 150 bytes behind the header,
        // 100 are copied and the extra bytes are ignored.
        std::memcpy(t.get_data(), _u->recv_buffer.data() + sizeof(Header), held < size ? held : size);
    }
    // accept_datagram sees the full length _n and may set reason itself.
    if (ok && !accept_datagram(pkt, _n, &reason)) ok = false;
    if (ok) return t;
    // Each refused datagram is counted once under its reason, and its blocks are freed. The empty
    // token tells udp_recv_done there is nothing to hand up.
    note_drop(&_u->drops, reason);
    t.free();
    return Token{};
}

// Opens a UDP socket bound to _port on every local address, registers it in udp_map, rejoins the
// memberships already recorded for the port and posts the first receive. add_udp calls it under
// udp_lock.
Error udp_initialize(Port _port) {
    const SOCKET s = new_overlapped_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return ::WSAGetLastError();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(_port);
    Error e = set_udp_options(s);
    if (e == QUOR_ERR_NONE_ &&
        (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || !associate(s)))
        e = ::WSAGetLastError();
    // On any failure the socket is closed before anything is mapped, so a failed open leaves no
    // record behind.
    if (e != QUOR_ERR_NONE_) {
        ::closesocket(s);
        return e;
    }
    auto* u = new Iocp_udp(s, Stage::udp, Address(0, _port));
    gp_iocp->udp_map[_port] = u;
    // Memberships are kept in gp_iocp->memberships apart from the socket, so a port that is
    // reopened joins its groups again. A failed join is logged and the socket opens anyway.
    gp_iocp->memberships.each_of_port(_port, [&](const Membership& _m) {
        const Error joined = set_membership(s, _m, IP_ADD_SOURCE_MEMBERSHIP);
        if (joined != QUOR_ERR_NONE_) log_socket_failure("IP_ADD_SOURCE_MEMBERSHIP", _port, joined);
    });
    // The first receive is posted under the record's lock, as post_udp_recv_locked requires.
    std::lock_guard<std::recursive_mutex> lock(u->lock);
    post_udp_recv_locked(u);
    return QUOR_ERR_NONE_;
}

void udp_finalize(Port _port) {
    auto it = gp_iocp->udp_map.find(_port);
    if (it == gp_iocp->udp_map.end()) return;
    Iocp_udp* u = it->second;
    // The record leaves udp_map before close_record, so find_udp stops returning it. An unknown
    // port does nothing.
    gp_iocp->udp_map.erase(it);
    close_record(u);
}

}  // namespace

// Callers hold udp_lock. Returns null when no socket is open on _port.
Iocp_udp* find_udp(Port _port) {
    auto it = gp_iocp->udp_map.find(_port);
    return it == gp_iocp->udp_map.end() ? nullptr : it->second;
}

void udp_close_all() {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->udp_lock);
    // Each pass finalizes the first port, which erases it from udp_map, so the loop ends on an
    // empty map. The counts are cleared afterwards, so a later add_udp reopens from zero.
    while (!gp_iocp->udp_map.empty())
        udp_finalize(gp_iocp->udp_map.begin()->first);
    gp_iocp->udp_refs.clear();
}

// Closes the socket if it is open, frees every token still queued, then deletes the record;
// nothing may use it afterwards.
void Iocp_udp::destroy() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    token_queue_t queued;
    take_all(&queued);
    for (Token& t : queued)
        t.free();
    delete this;
}

void udp_recv_done(Iocp_udp* _u, DWORD _n, DWORD _error) {
    // A failed receive (a datagram cut short, an ICMP report where it still comes) loses that
    // datagram only: the socket reads on.
    Token received;
    // Only a clean completion yields a datagram. Any error counts one malformed drop.
    if (_error == 0) received = take_datagram(_u, _n);
    // These errors concern a single datagram (too large for the buffer, or a port-unreachable
    // report), so the next receive is posted. Any other error ends reading and is logged unless
    // the record is closing.
    const bool read_on = _error == 0 || _error == ERROR_MORE_DATA || _error == WSAEMSGSIZE ||
                         _error == WSAECONNRESET || _error == ERROR_PORT_UNREACHABLE;
    if (_error != 0) note_drop(&_u->drops, Drop_reason::malformed);
    if (read_on) {
        std::lock_guard<std::recursive_mutex> lock(_u->lock);
        post_udp_recv_locked(_u);
    } else {
        std::lock_guard<std::recursive_mutex> lock(_u->lock);
        if (!_u->closing) log_socket_failure("WSARecvFrom", _u->local_addr.port, int(_error));
    }
    // The datagram is handed up after the next receive is posted and outside the record's lock, so
    // the socket keeps reading while the backlog takes it.
    if (received.has_header())
        hand_up_datagram(gp_iocp->udp_backlog, &_u->drops, gp_iocp->send_sdk, received);
}

void udp_send_done(Iocp_udp* _u, DWORD _error) {
    std::lock_guard<std::recursive_mutex> lock(_u->lock);
    // Cleared first, so the post at the end can start the next datagram.
    _u->send_posted = false;
    if (_u->send_queue.empty()) return;
    Token t = _u->send_queue.front();
    if (_error != 0) {
        note_drop(&_u->drops, Drop_reason::failed_send);
    } else if (IN_MULTICAST(ntohl(_u->send_to.sin_addr.s_addr))) {
        ++gp_iocp->sent_multicasts;
    }
    // The front message is retired and freed whether or not its send succeeded; a failed send is
    // not retried.
    _u->advance(Send_queue::message_bytes(t), [](Token _sent) { _sent.free(); });
    if (!_u->send_queue.empty()) _u->start_front();
    post_udp_send_locked(_u);
}

Error add_udp(Address _addr) {
    if (gp_iocp == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->udp_lock);
    // operator[] creates a count of 0 for a new port, so 0 means no socket yet. If opening fails
    // that entry is erased, so the next call tries again.
    size_t& count = gp_iocp->udp_refs[_addr.port];
    if (count == 0) {
        const Error e = udp_initialize(_addr.port);
        if (e != QUOR_ERR_NONE_) {
            gp_iocp->udp_refs.erase(_addr.port);
            return e;
        }
    }
    // Only the port of _addr matters, so every address with port P shares one socket. Each
    // successful add needs one del_udp, and the socket closes when the count falls back to 0.
    ++count;
    return QUOR_ERR_NONE_;
}

void del_udp(Address _addr) {
    if (gp_iocp == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->udp_lock);
    auto it = gp_iocp->udp_refs.find(_addr.port);
    // An unknown port or a count of 0 is ignored, so an extra del_udp cannot wrap the count.
    if (it == gp_iocp->udp_refs.end() || it->second == 0) return;
    if (--it->second != 0) return;
    gp_iocp->udp_refs.erase(it);
    udp_finalize(_addr.port);
}

Error send_udp(Token _token, Packet* _pkt) {
    if (gp_iocp == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    _pkt->update_packet_time_and_return_timeout();
    // udp_lock and then the record's lock, the order used throughout this file. udp_lock keeps the
    // record in udp_map while it is used.
    std::lock_guard<std::recursive_mutex> refs(gp_iocp->udp_lock);
    Iocp_udp* u = find_udp(_pkt->get_dst_port());
    if (u == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    std::lock_guard<std::recursive_mutex> lock(u->lock);
    if (u->closing) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    // A full queue refuses the message, counts it as dropped and returns QUOR_ERR_BUSY_LOCALHOST_.
    if (!u->fits(Send_queue::message_bytes(_token))) {
        note_message_drop(&u->drops, *_pkt, Flow::outgoing, Drop_reason::send_queue_full);
        return QUOR_ERR_BUSY_LOCALHOST_;
    }
    // Counted as outgoing once queued, before the send completes.
    count_message(*_pkt, Flow::outgoing);
    if (u->push(_token)) u->start_front();
    post_udp_send_locked(u);
    return QUOR_ERR_NONE_;
}

Queued_bytes get_udp_queued_bytes(Port _port) {
    if (gp_iocp == nullptr) return {};
    std::lock_guard<std::recursive_mutex> refs(gp_iocp->udp_lock);
    Iocp_udp* u = find_udp(_port);
    if (u == nullptr) return {};
    std::lock_guard<std::recursive_mutex> lock(u->lock);
    // Only the socket's queue figures are filled; the backlog fields keep their defaults and come
    // from get_udp_backlog.
    Queued_bytes q;
    q.now = u->queued_bytes;
    q.peak = u->queued_peak;
    return q;
}

Queued_bytes get_udp_backlog() {
    Queued_bytes q;
    if (gp_iocp == nullptr) return q;
    // One backlog serves every UDP socket of the process.
    q.backlog = gp_iocp->udp_backlog->bytes();
    q.backlog_peak = gp_iocp->udp_backlog->peak();
    return q;
}

Drop_counts get_udp_drops(Port _port) {
    if (gp_iocp == nullptr) return {};
    std::lock_guard<std::recursive_mutex> refs(gp_iocp->udp_lock);
    Iocp_udp* u = find_udp(_port);
    return u == nullptr ? Drop_counts{} : u->drops.snapshot();
}

size_t get_sent_multicast_count() {
    return gp_iocp == nullptr ? 0 : gp_iocp->sent_multicasts.load();
}

// Wine joins but applies no source filter: the datagram checks above and the processor's
// routing by sender still hold, so another sender to the same group and port is at most seen
// and counted, never taken for the joined source.
Error add_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_iocp == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    std::lock_guard<std::recursive_mutex> refs(gp_iocp->udp_lock);
    Iocp_udp* u = find_udp(_port);
    if (u == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    // The join runs as a callback handed to memberships.add, whose error is returned. Because the
    // membership is recorded, udp_initialize rejoins it if the port's socket is reopened.
    const Membership m{_port, _multicast_ip, _multicast_if, _source_ip};
    return gp_iocp->memberships.add(m,
                                    [&] { return set_membership(u->socket, m, IP_ADD_SOURCE_MEMBERSHIP); });
}

void drop_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_iocp == nullptr) return;
    std::lock_guard<std::recursive_mutex> refs(gp_iocp->udp_lock);
    const Membership m{_port, _multicast_ip, _multicast_if, _source_ip};
    if (!gp_iocp->memberships.remove(m)) return;
    // The socket leaves the group only when remove returns true and the port's socket is open; the
    // drop's error is ignored.
    if (Iocp_udp* u = find_udp(_port)) set_membership(u->socket, m, IP_DROP_SOURCE_MEMBERSHIP);
}

size_t get_membership_users(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_iocp == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> refs(gp_iocp->udp_lock);
    return gp_iocp->memberships.users(Membership{_port, _multicast_ip, _multicast_if, _source_ip});
}

}  // namespace Quor36
