#include "_stub_information.hh"

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/link_common.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_information.hh>

namespace Quor36 {

_Stub_information::_Stub_information(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind,
                                     Stub_information* _mp_)
    : _Stub_link_book<Information_link_record>(_op_, _code, _kind, Msg_family::information_tcp),
      mp(_mp_),
      source_([] { return true; }, [this](const Sync_source::Publication& _p) { return publish(_p); }) {}

void _Stub_information::set_sync_model(Sync_model _sync_model, double _interval) {
    {
        Registry_hold hold;
        source_.set_model(true, _sync_model, _interval);
    }
    source_.join_stopped();
}

void* _Stub_information::get(Pksize _size) {
    {
        Registry_hold hold;
        if (!endpoint_created(endpoint)) return nullptr;
    }
    return source_.get(_size);
}

// The block's own record becomes the template of every message that carries it: addressed to
// the information's multicast group at the stub's port, from the stub.
Error _Stub_information::post(Pksize _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    Packet information;
    information.initialize_packet(QUOR_LOCAL_HOST_, hold.start, source_.template_limit());
    information.initialize_header(_size, 0, EMsg::information_udp, code, QUOR_ERR_NONE_);
    const Port port = endpoint->stub_addr.port;
    information.set_to_proxy(Address(information_group(port, code), port), link_key(endpoint->stub_addr));
    const Error posted = source_.post(_size, information);
    if (posted != QUOR_ERR_NONE_ || source_.model() != on_post) return posted;
    return source_.sync();
}

void _Stub_information::cancel() {
    source_.cancel();
}

Error _Stub_information::write(const void* _data_, Pksize _size) {
    {
        Registry_hold hold;
        if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    }
    return source_.write(_data_, _size, [this](Pksize _posted) { return post(_posted); });
}

Letter_case_ _Stub_information::see_history(size_t _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return nullptr;
    return source_.see(_size);
}

void _Stub_information::set_history_size(size_t _history_size) {
    Registry_hold hold;
    source_.set_history_size(_history_size);
}

Error _Stub_information::read(void* _data_, Pksize* _size_) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    return read_newest(source_.see(1), _data_, _size_);
}

void _Stub_information::stop_sending() {
    source_.stop_sending();
}

// Links, unlinks and history reads of other threads wait for the whole publication. As for
// events, a connection that has just closed is not worth a report, but a proxy whose connection
// has too much queued misses this information while it stays linked, and the poster hears of it.
// Multicast is unreliable by choice: a datagram the system refuses, or one that finds no free
// header block, is simply not sent, and the next publication carries the information again; one
// that finds the port's queue full is not sent either, and the poster hears of it as of a full
// connection.
Error _Stub_information::publish(const Sync_source::Publication& _publication) {
    bool missed = false;
    std::lock_guard<std::recursive_mutex> lock(connections_mutex);
    if (get_header(_publication.block)->get_data_size() > c_max_multicast_information) {
        for (const auto& proxy : udp_nodes)
            missed |= send_over_connection(_publication, EMsg::information_udp, proxy.first, proxy.second,
                                           false) == QUOR_ERR_BUSY_LOCALHOST_;
    } else {
        for (const auto& interface : mcast_ifs)
            missed |= send_multicast(_publication, interface.first) == QUOR_ERR_BUSY_LOCALHOST_;
    }
    for (const Address& proxy : tcp_nodes)
        missed |= send_over_connection(_publication, EMsg::information_tcp, proxy, QUOR_LOCAL_HOST_, true) ==
                  QUOR_ERR_BUSY_LOCALHOST_;
    return missed ? QUOR_ERR_BUSY_LOCALHOST_ : QUOR_ERR_NONE_;
}

Error _Stub_information::send_over_connection(const Sync_source::Publication& _publication, EMsg _type,
                                              const Address& _proxy, IP _mct_if, bool _wait) {
    Token message = Sync_source::message_of(_publication, _type, _mct_if, _wait);
    if (!message.has_header()) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    message.get_header_packet()->set_to_proxy(_proxy, link_key(endpoint->stub_addr));
    const Error sent = endpoint->send(message);
    if (sent != QUOR_ERR_NONE_) message.free();
    return sent;
}

// The template is addressed to the group at the stub's port already; the interface field
// chooses the interface the datagram leaves by, and so its source address, which is the
// address the proxies behind that interface know the stub by.
Error _Stub_information::send_multicast(const Sync_source::Publication& _publication, IP _interface) {
    Token message = Sync_source::message_of(_publication, EMsg::information_udp, _interface, false);
    if (!message.has_header()) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    const Error sent = send_udp(message, message.get_header_packet());
    if (sent != QUOR_ERR_NONE_) message.free();
    return sent;
}

Error _Stub_information::call_on_link(const Message_view& _request, const Packet& _packet) {
    const bool over_tcp = msg_info(_packet.header.type).family == Msg_family::information_tcp;
    return mp->on_link(_request.src, over_tcp, _request.elapsed, _request.limit);
}

void _Stub_information::call_on_unlink(Address _proxy_addr, Error _err) {
    mp->on_unlink(_proxy_addr, _err);
}

// A proxy that asks again while booked (its earlier request timed out on its side, and it asked
// for the other kind) is linked by what it asked for last: the earlier kind would send it data it
// ignores.
void _Stub_information::book(Address _proxy, const Packet& _request) {
    auto it = connections.find(_proxy);
    if (it != connections.end()) {
        on_unbooked(it->first, it->second.record);
        it->second.record = make_record(_request);
    }
    _Stub_link_book<Information_link_record>::book(_proxy, _request);
}

Information_link_record _Stub_information::make_record(const Packet& _request) {
    Information_link_record record;
    record.over_tcp = msg_info(_request.header.type).family == Msg_family::information_tcp;
    const Address proxy = link_key(_request.src);
    if (record.over_tcp) {
        tcp_nodes.insert(proxy);
    } else {
        record.interface = _request.mct_if.ip;
        udp_nodes.emplace(proxy, record.interface);
        ++mcast_ifs[record.interface];
    }
    return record;
}

void _Stub_information::on_unbooked(const Address& _proxy, Information_link_record& _record) {
    if (_record.over_tcp) {
        tcp_nodes.erase(_proxy);
        return;
    }
    udp_nodes.erase(_proxy);
    auto it = mcast_ifs.find(_record.interface);
    if (it != mcast_ifs.end() && --it->second <= 0) mcast_ifs.erase(it);
}

EMsg _Stub_information::disconnect_type_of(const Information_link_record& _record) const {
    return _record.over_tcp ? EMsg::information_tcp_disconnect : EMsg::information_udp_disconnect;
}

}  // namespace Quor36
