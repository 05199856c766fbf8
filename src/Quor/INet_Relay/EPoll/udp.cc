// UDP sockets, one per port number in use and shared by reference count: datagram sending and
// receiving, and source-specific multicast membership. A datagram leaves from local port P for
// port P of its destination; it is a 20-byte header followed by `size` payload bytes (bytes
// beyond them are not read).
// The header and the payload are moved with two buffers each way (sendmmsg, recvmsg), straight
// from and into the token's blocks: the relay never writes into a data block it sends, which
// its sender may share among several messages.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/datagram_rules.hh>
#include <Quor/INet_Relay/hand_up.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "record_reclaim.hh"
#include "relay_steps.hh"

namespace Quor36 {

namespace {

// Multicast datagrams may cross this many routers.
constexpr unsigned char c_multicast_ttl = 128;
constexpr uint32_t c_udp_send_arm = EPOLLOUT | EPOLLONESHOT | EPOLLET;
constexpr uint32_t c_udp_recv_arm = EPOLLIN | EPOLLET;

// A socket hears only the groups and sources it joined itself: by default Linux hands a socket
// bound to any address every group that any socket of the host joined on the interface, which
// would bring a proxy the copy its stub sends out of another interface, from a source the
// proxy does not know its stub by.
Error set_udp_options(Socket _s) {
    int on = 1;
    int off = 0;
    unsigned char ttl = c_multicast_ttl;
    unsigned char loop = 1;
    if (::setsockopt(_s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        ::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return errno;
    return QUOR_ERR_NONE_;
}

void set_socket_multicast_if(Socket _s, Port _port, IP _multicast_if) {
    in_addr ifaddr{};
    ifaddr.s_addr = _multicast_if;
    if (::setsockopt(_s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0)
        log_socket_failure("IP_MULTICAST_IF", _port, errno);
}

// Reads the next datagram away.
void discard_datagram(Socket _s) {
    uint8_t byte;
    ::recv(_s, &byte, sizeof byte, MSG_DONTWAIT);
}

// Reads away a datagram that is no message of ours, or one there is no room for, and counts it.
void refuse_datagram(Epoll_overlapped_ex* _r, Drop_reason _reason) {
    discard_datagram(_r->socket);
    note_drop(&_r->drops, _reason);
}

// One datagram off the socket: into recv_token when it is a well-formed message for the
// processor (true), else away and counted.
bool take_datagram(Epoll_overlapped_ex* _r) {
    const Socket s = _r->socket;
    if (!_r->recv_token.has_header()) _r->recv_token.alloc_header_force();
    Packet* pkt = _r->recv_token.get_header_packet();
    prepare_datagram(pkt, _r->local_addr.port);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t peeked = ::recvfrom(s, pkt->get_header(), sizeof(Header), MSG_PEEK | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &len);
    if (peeked < 0) return false;  // nothing waiting, or a reported error that this call has cleared
    if (!accept_datagram_header(pkt, size_t(peeked), from.sin_addr.s_addr, ntohs(from.sin_port),
                                Vandrel::vd_clock())) {
        refuse_datagram(_r, Drop_reason::malformed);
        return false;
    }
    if (!peer_allowed(_r->local_addr.port, from.sin_addr.s_addr)) {
        refuse_datagram(_r, Drop_reason::not_allowed);
        return false;
    }
    const size_t size = pkt->get_data_size();
    if (size != 0 && _r->recv_token.alloc_data(size) != QUOR_ERR_NONE_) {
        refuse_datagram(_r, Drop_reason::no_memory);
        return false;
    }
    iovec iov[2];
    iov[0].iov_base = pkt->get_header();
    iov[0].iov_len = sizeof(Header);
    iov[1].iov_base = _r->recv_token.get_data();
    iov[1].iov_len = size;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size != 0 ? 2 : 1;
    // The read stops at the header's size: a longer datagram is cut (the kernel reports
    // MSG_TRUNC) and taken with its first `size` payload bytes.
    const ssize_t n = ::recvmsg(s, &msg, MSG_DONTWAIT);
    if (n < 0) {
        _r->recv_token.free_data();
        return false;
    }
    Drop_reason reason;
    if (!accept_datagram(pkt, size_t(n), &reason)) {
        note_drop(&_r->drops, reason);
        _r->recv_token.free_data();
        return false;
    }
    return true;
}

}  // namespace

size_t get_sent_multicast_count() {
    if (gp_relay == nullptr) return 0;
    return gp_relay->sent_multicasts.load();
}

Epoll_overlapped_ex* find_udp(Port _port) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->udp_refs_mutex);
    auto it = gp_relay->udp_map.find(_port);
    return it == gp_relay->udp_map.end() ? nullptr : it->second;
}

Error udp_initialize(Port _port) {
    const Socket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return errno;
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(_port);
    Error e = QUOR_ERR_NONE_;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        e = errno;
    } else {
        e = set_udp_options(s);
    }
    Epoll_overlapped_ex* rec = new_udp_record(s, _port);
    if (e == QUOR_ERR_NONE_ &&
        (epoll_arm(gp_relay->epoll_udp_recv, EPOLL_CTL_ADD, c_udp_recv_arm, rec) != 0 ||
         epoll_arm(gp_relay->epoll_udp_send, EPOLL_CTL_ADD, EPOLLERR | EPOLLET, rec) != 0))
        e = errno;
    if (e != QUOR_ERR_NONE_) {
        ::close(s);  // leaves any set it had joined
        retire_udp_record(rec);
        return e;
    }
    gp_relay->udp_map[_port] = rec;
    rejoin_memberships(_port, s);
    return QUOR_ERR_NONE_;
}

void udp_finalize(Port _port) {
    auto it = gp_relay->udp_map.find(_port);
    if (it == gp_relay->udp_map.end()) return;
    Epoll_overlapped_ex* r = it->second;
    gp_relay->udp_map.erase(it);
    std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
    for (Token& t : r->send_queue)
        t.free();
    r->send_queue.clear();
    r->queued_bytes = 0;
    r->recv_token.free();
    ::close(r->socket);
    r->socket = -1;
    retire_udp_record(r);
}

void udp_finalize() {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->udp_refs_mutex);
    while (!gp_relay->udp_map.empty())
        udp_finalize(gp_relay->udp_map.begin()->first);
    gp_relay->udp_refs.clear();
    forget_memberships();
}

Error add_udp(Address _addr) {
    if (gp_relay == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    std::lock_guard<std::recursive_mutex> lock(gp_relay->udp_refs_mutex);
    size_t& count = gp_relay->udp_refs[_addr.port];
    if (count == 0) {
        const Error e = udp_initialize(_addr.port);
        if (e != QUOR_ERR_NONE_) {
            gp_relay->udp_refs.erase(_addr.port);
            return e;
        }
    }
    ++count;
    return QUOR_ERR_NONE_;
}

void del_udp(Address _addr) {
    if (gp_relay == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gp_relay->udp_refs_mutex);
    auto it = gp_relay->udp_refs.find(_addr.port);
    if (it == gp_relay->udp_refs.end() || it->second == 0) return;
    if (--it->second != 0) return;
    gp_relay->udp_refs.erase(it);
    udp_finalize(_addr.port);
}

// The front operations below use a record only under udp_refs_mutex, under which del_udp closes
// and retires it: a retired record is freed once the workers have moved on, and these callers
// are not workers (record_reclaim.hh).

// The queue is bounded as a connection's is: a sender that casts faster than the UDP send worker
// writes would otherwise grow it without end.
Error send_udp(Token _token, Packet* _pkt) {
    if (gp_relay == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    _pkt->update_packet_time_and_return_timeout();
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    Epoll_overlapped_ex* r = find_udp(_pkt->get_dst_port());
    if (r == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
    if (r->socket < 0) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    if (!r->fits(Send_queue::message_bytes(_token))) {
        note_message_drop(&r->drops, *_pkt, Flow::outgoing, Drop_reason::send_queue_full);
        return QUOR_ERR_BUSY_LOCALHOST_;
    }
    count_message(*_pkt, Flow::outgoing);
    if (r->push(_token))
        VD_ASSERT(epoll_arm(gp_relay->epoll_udp_send, EPOLL_CTL_MOD, c_udp_send_arm, r) == 0);
    return QUOR_ERR_NONE_;
}

Queued_bytes get_udp_queued_bytes(Port _port) {
    if (gp_relay == nullptr) return {};
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    Epoll_overlapped_ex* r = find_udp(_port);
    if (r == nullptr) return {};
    std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
    Queued_bytes q;
    q.now = r->queued_bytes;
    q.peak = r->queued_peak;
    return q;
}

namespace {

// Datagrams handed to the kernel in one sendmmsg, and the most one wake-up of the send worker
// sends from one socket before it lets the others have their turn.
constexpr size_t c_udp_send_batch = 32;
constexpr size_t c_udp_sends_per_wakeup = 8 * c_udp_send_batch;

// The datagrams of one sendmmsg: each message's two buffers and its destination.
struct Udp_batch {
    Token tokens[c_udp_send_batch];
    iovec iov[c_udp_send_batch][2];
    sockaddr_in to[c_udp_send_batch];
    mmsghdr msgs[c_udp_send_batch];
    size_t size = 0;

    void add(Token _t, Port _port) {
        Packet* pkt = _t.get_header_packet();
        iovec* iov = this->iov[size];
        iov[0].iov_base = pkt->get_header();
        iov[0].iov_len = sizeof(Header);
        msghdr& msg = msgs[size].msg_hdr;
        msg = msghdr{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 1;
        if (_t.has_data() && pkt->get_data_size() != 0) {
            VD_ASSERT(get_data_size(_t.data_mm) >= pkt->get_data_size());
            iov[1].iov_base = _t.get_data();
            iov[1].iov_len = pkt->get_data_size();
            msg.msg_iovlen = 2;
        }
        to[size] = sockaddr_in{};
        to[size].sin_family = AF_INET;
        to[size].sin_addr.s_addr = pkt->get_dst_ip();
        to[size].sin_port = htons(_port);
        msg.msg_name = &to[size];
        msg.msg_namelen = sizeof to[size];
        tokens[size++] = _t;
    }
};

// Takes datagrams from the front of the queue into _batch, in order. A datagram of information
// names the interface its multicast leaves by, which is a setting of the socket and so holds for
// a whole batch: it is set only for a datagram of information at the batch's start, and any other
// datagram of information that would change it starts the next batch. So every datagram leaves
// by the interface it would have left by when sent one by one.
void fill_udp_batch(Epoll_overlapped_ex* _r, Udp_batch* _batch) {
    bool if_set = false;
    IP current_if = 0;
    while (_batch->size < c_udp_send_batch && !_r->send_queue.empty()) {
        Packet* pkt = _r->send_queue.front().get_header_packet();
        if (pkt->is_information_udp()) {
            if (if_set ? pkt->get_mct_if() != current_if : _batch->size != 0) break;
            if (!if_set) set_socket_multicast_if(_r->socket, _r->local_addr.port, pkt->get_mct_if());
            if_set = true;
            current_if = pkt->get_mct_if();
        }
        pkt->update_packet_time_and_return_timeout();
        _batch->add(_r->pop_front(), _r->local_addr.port);
    }
}

// Sends the batch; a datagram that cannot go (no route, too large) is lost, as datagrams are, and
// only counted. Every call moves past at least one datagram.
void send_udp_batch(Epoll_overlapped_ex* _r, Udp_batch* _batch) {
    size_t done = 0;
    while (done < _batch->size) {
        const int n =
            ::sendmmsg(_r->socket, _batch->msgs + done, unsigned(_batch->size - done), MSG_NOSIGNAL);
        if (n <= 0) {
            note_drop(&_r->drops, Drop_reason::failed_send);
            ++done;
            continue;
        }
        for (size_t i = done; i < done + size_t(n); ++i)
            if (IN_MULTICAST(ntohl(_batch->to[i].sin_addr.s_addr))) ++gp_relay->sent_multicasts;
        done += size_t(n);
    }
    for (size_t i = 0; i < _batch->size; ++i)
        _batch->tokens[i].free();
}

}  // namespace

// Sends what the queue holds, batch by batch, the lock released between batches so that senders
// may queue meanwhile; one who finds the queue empty arms the socket again.
void write_udp_datagrams(Epoll_overlapped_ex* _r) {
    for (size_t sent = 0;;) {
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        if (_r->socket < 0 || _r->send_queue.empty()) return;
        if (sent >= c_udp_sends_per_wakeup) {
            VD_ASSERT(epoll_arm(gp_relay->epoll_udp_send, EPOLL_CTL_MOD, c_udp_send_arm, _r) == 0);
            return;
        }
        Udp_batch batch;
        fill_udp_batch(_r, &batch);
        send_udp_batch(_r, &batch);
        sent += batch.size;
    }
}

void read_udp_datagram(Epoll_overlapped_ex* _r) {
    Token received;
    {
        // The lock keeps the socket open while it is read: del_udp closes it under the same lock.
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        if (_r->socket < 0) return;
        if (take_datagram(_r)) {
            received = _r->recv_token;
            _r->recv_token.reset();
        }
        VD_ASSERT(epoll_arm(gp_relay->epoll_udp_recv, EPOLL_CTL_MOD, c_udp_recv_arm, _r) == 0);
    }
    // Handed up with the lock released: the processor may send on this very port.
    if (received.has_header())
        hand_up_datagram(gp_relay->udp_backlog, &_r->drops, gp_relay->send_sdk, received);
}

Drop_counts get_udp_drops(Port _port) {
    if (gp_relay == nullptr) return {};
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    Epoll_overlapped_ex* r = find_udp(_port);
    return r == nullptr ? Drop_counts{} : r->drops.snapshot();
}

Queued_bytes get_udp_backlog() {
    Queued_bytes q;
    if (gp_relay == nullptr) return q;  // the relay is not running
    q.backlog = gp_relay->udp_backlog->bytes();
    q.backlog_peak = gp_relay->udp_backlog->peak();
    return q;
}

}  // namespace Quor36
