// The 1024-byte greeting each side sends first on a new TCP connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

struct Tcp_header {
    static constexpr size_t id_capacity = 128;  // at most 127 characters and a zero

    char dummy[892];        // a notice text, zero-filled after it; receivers ignore it
    char id[id_capacity];   // name of the sending endpoint, zero-filled after the name
    Port port_of_sender;    // the sender's local port
    Port port_of_receiver;  // how the sender addresses the receiver: the receiver's gate port

    Tcp_header();

    void set_port_of_sender(Port _port) { port_of_sender = _port; }
    void set_port_of_receiver(Port _port) { port_of_receiver = _port; }
    Port get_port_of_sender() const { return port_of_sender; }
    Port get_port_of_receiver() const { return port_of_receiver; }
    // Stores at most 127 characters of _id (nothing for null) and zero-fills the rest.
    void set_id(const char* _id);
    // The id as sent, read as at most 127 characters whether or not the peer ended it with a
    // zero: a received greeting is peer input.
    std::string get_id() const;
    static constexpr size_t get_size() { return 1024; }
};

static_assert(offsetof(Tcp_header, id) == 892, "wire offset of id");
static_assert(offsetof(Tcp_header, port_of_sender) == 1020, "wire offset of port_of_sender");
static_assert(offsetof(Tcp_header, port_of_receiver) == 1022, "wire offset of port_of_receiver");
static_assert(sizeof(Tcp_header) == 1024, "the greeting is 1024 bytes");

}  // namespace Quor36
