// The in-memory record of one message: routing and timing fields that never leave the process,
// followed by the wire header as the last member. In a data block the payload follows the
// record at once, so header and payload are contiguous and go out in one write.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Quor36/quor_typedef.hh>
#include <Vandrel/vd_clock.hh>

#include "header.hh"

namespace Quor36 {

using Vandrel::vd_clock_t;

class Recv_backlog;

struct Packet {
    vd_clock_t arrival_cpu_clock_counter;  // when limit and elapsed were last brought up to date
    double limit = 0;                      // seconds left, as of that instant
    double elapsed = 0;                    // seconds spent, as of that instant
    double reserved1 = 0;
    Address mct_if;  // only ip: the multicast interface to send from, or the local ip on arrival
    Address src;
    Address dst;
    // The order in which the message reached this process's processor (1, 2, ...; 0 for one
    // made here that has not arrived). The relay hands up the messages of one connection in the
    // order they were sent, so within a connection a later number means a later message: a link
    // is ended only by a message that arrived after the one that made it. Not copied: a copy is
    // a message of its own.
    uint64_t arrival_order = 0;
    // The receive backlog of the connection the message was read from, while the message is
    // charged to it (INet_Relay/recv_backlog.hh); null otherwise. Like the reserved fields it
    // never leaves the process and is never copied: a copy is another message.
    Recv_backlog* recv_backlog = nullptr;
    int32_t reserved3 = 0;
    Header header{};  // must stay the last member

    Packet() = default;
    Packet(const Packet& _other) { *this = _other; }
    // Copies the instant, the times, the addresses and the header; never the arrival order,
    // recv_backlog nor the reserved fields.
    Packet& operator=(const Packet& _other);

    void initialize_packet(IP _mct_if, const vd_clock_t& _now, double _limit);
    void initialize_header(Pksize _size, const Msg_num& _num, const EMsg& _type, Msg_code _code,
                           Error _error) {
        header.init(_size, _num, _type, _code, _error);
    }
    // On arrival from the network: the times restart from the decoded header fields.
    void determine_arrival_clock(const vd_clock_t& _now);
    // Charges the time since the last update to limit and elapsed and re-encodes both into the
    // header; true when no time is left.
    bool update_packet_time_and_return_timeout();
    bool is_timeout() const;

    void set_to_proxy(Address _proxy, Address _stub) {
        dst = _proxy;
        src = _stub;
        header.gport = 0;
    }
    void set_to_stub(Address _proxy, Address _stub) {
        dst = _stub;
        src = _proxy;
        header.gport = _proxy.port;
    }
    void set_swap_address(const Packet* _other) {
        src = _other->dst;
        dst = _other->src;
    }

    bool backward_return_switch();
    bool backward_error_switch(Error _error);
    bool forward_error_switch(Error _error) { return header.forward_error_switch(_error); }
    void set_swap_acktype() { header.type = ack_type_of(header.type); }

    void set_control_type() { header.type = EMsg::ctrl; }
    void set_heartbeat_type() { header.type = EMsg::null; }
    void set_tcp_connected_from_client() { header.code = c_mccr_tcp_connected_from_client; }
    void set_tcp_disconnected_from_client() { header.code = c_mccr_tcp_disconnected_from_client; }
    void set_tcp_connected_to_server() { header.code = c_mccr_tcp_connected_to_server; }
    void set_tcp_disconnected_from_server() { header.code = c_mccr_tcp_disconnected_from_server; }

    Header* get_header() { return &header; }
    const Header* get_header() const { return &header; }
    static constexpr size_t get_header_size() { return sizeof(Header); }
    size_t get_packet_size() const { return sizeof(Header) + header.size; }
    size_t get_total_size() const { return sizeof(Packet) + header.size; }
    Pksize get_data_size() const { return header.size; }
    void set_data_size(Pksize _size) { header.size = _size; }
    EMsg get_msg_type() const { return header.type; }
    Version get_version() const { return header.ver; }

    void set_client_gate_port(const Port& _port) { header.gport = _port; }
    Port get_client_gate_port() const { return header.gport; }
    void set_src_port(Port _port) { src.port = _port; }
    Port get_src_port() const { return src.port; }
    void set_dst_port(Port _port) { dst.port = _port; }
    Port get_dst_port() const { return dst.port; }
    void set_src_ip(IP _ip) { src.ip = _ip; }
    void set_dst_ip(IP _ip) { dst.ip = _ip; }
    IP get_dst_ip() const { return dst.ip; }
    void set_mct_if(IP _ip) { mct_if.ip = _ip; }
    IP get_mct_if() const { return mct_if.ip; }

    bool is_right_version() const { return header.ver == c_version; }
    bool is_heartbeat() const { return header.type == EMsg::null; }
    bool is_command_udp() const { return header.type == EMsg::command_udp; }
    bool is_information_udp() const { return header.type == EMsg::information_udp; }
};

static_assert(offsetof(Packet, header) + sizeof(Header) == sizeof(Packet),
              "the header must end the record, so that a data block's payload follows it at once");

}  // namespace Quor36
