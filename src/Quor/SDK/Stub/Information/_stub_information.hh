// The stub-side implementation of the information pattern: the shared link machinery, with the
// kind of every link booked beside it, plus the current information with its lending, its
// model, its periodic sender and the history of what was published, all kept by a
// Sync_source. Registered with its stub under its code for its whole life.
//
// A link is made over the proxy's connection or by multicast, as the proxy asks. A multicast
// link is booked with the local interface address its request arrived on: a publication sends
// one datagram per such interface to the information's group, whatever the number of proxies
// behind it, or, when it is too large for a datagram, one information_udp message over each
// multicast-linked proxy's connection. A proxy's later link request replaces the kind (and
// interface) of its link: the proxy takes only data of the kind it last asked for. Invariant,
// under connections_mutex: every address in tcp_nodes or udp_nodes is booked with a link of
// that kind, and every interface of udp_nodes counts its proxies in mcast_ifs.
//
// The stub's teardown ends the links silently and releases the current information, a lent
// buffer and the history; the periodic sender runs until the model changes or the object goes,
// and publishes whenever there is a current information, linked proxies or not.
#pragma once

#include <map>
#include <set>

#include <Quor/SDK/Stub/Link/_stub_link.hh>
#include <Quor/SDK/Sync/sync_source.hh>

namespace Quor36 {

class Stub_information;

// What the stub keeps per link: its kind and, for a multicast link, the local interface its
// request arrived on.
struct Information_link_record {
    bool over_tcp = true;
    IP interface = 0;
};

using tcp_nodes_t = std::set<Address>;
using udp_nodes_t = std::map<Address, IP>;
using mcast_ifs_t = std::map<IP, int>;

// The largest information sent as one datagram; a larger one goes over the connections.
constexpr Pksize c_max_multicast_information = 60000;

class _Stub_information : public _Stub_link_book<Information_link_record> {
public:
    // Built and destroyed with the registry lock held exclusively by the caller; stop_sending first.
    _Stub_information(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_information* _mp_);

    // The public operations. get holds no lock while it waits; set_sync_model holds the
    // registry shared and joins a stopped periodic sender after letting it go; the others hold
    // it shared.
    void set_sync_model(Sync_model _sync_model, double _interval);
    void* get(Pksize _size);
    Error post(Pksize _size);
    void cancel();
    Error write(const void* _data_, Pksize _size);
    Letter_case_ see_history(size_t _size);
    void set_history_size(size_t _history_size);
    Error read(void* _data_, Pksize* _size_);
    // Stops the periodic sender for good; no lock may be held (its call takes the registry).
    void stop_sending();

    Stub_information* mp;

protected:
    Error call_on_link(const Message_view& _request, const Packet& _packet) override;
    void call_on_unlink(Address _proxy_addr, Error _err) override;
    void book(Address _proxy, const Packet& _request) override;
    Information_link_record make_record(const Packet& _request) override;
    void on_unbooked(const Address& _proxy, Information_link_record& _record) override;
    EMsg disconnect_type_of(const Information_link_record& _record) const override;
    void release_on_teardown() override { source_.release_kept(); }

private:
    // One datagram per interface of the multicast links (or one message per multicast-linked
    // proxy when too large), then one message per proxy linked over its connection, all sharing
    // the publication's block.
    Error publish(const Sync_source::Publication& _publication);
    // Under connections_mutex. The header block is waited for when _wait, else the message is
    // skipped when none is free (QUOR_ERR_EMPTY_QUOR_MEMORY_). The result is the send's.
    Error send_over_connection(const Sync_source::Publication& _publication, EMsg _type,
                               const Address& _proxy, IP _mct_if, bool _wait);
    // QUOR_ERR_BUSY_LOCALHOST_ when the datagrams queued on the stub's port leave no room for it.
    Error send_multicast(const Sync_source::Publication& _publication, IP _interface);

    tcp_nodes_t tcp_nodes;  // under connections_mutex
    udp_nodes_t udp_nodes;  // under connections_mutex
    mcast_ifs_t mcast_ifs;  // under connections_mutex
    Sync_source source_;
};

}  // namespace Quor36
