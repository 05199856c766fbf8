// Which networks a stub accepts its proxies from. A stub without a list of its own takes the
// process's (key ALLOW_PEERS of section QUOR, or the environment variable QUOR_ALLOW_PEERS,
// which wins); without either, everyone. A process list that cannot be read accepts nobody. A connection, a
// datagram or a name request from a peer outside the list is refused where it enters the process and counted
// as not_allowed.
//
// The lists are read on every accept and every datagram: while no list is set anywhere the check
// is one relaxed load; otherwise a shared lock and a map lookup.
#pragma once

#include <memory>
#include <vector>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// An IPv4 network; both in network byte order, as IP is.
struct Network {
    IP base = 0;
    IP mask = 0;

    bool contains(IP _ip) const { return (_ip & mask) == base; }
};

using Networks = std::vector<Network>;

// One network, strictly: four decimal octets without leading zeros, then optionally '/' and a
// prefix length of 0 to 32 without leading zeros (a bare address is one host); the address may
// have no bits set beyond the prefix. No spaces. False for anything else.
bool parse_network(const char* _text, size_t _length, Network* _network_);
// Networks separated by commas, each optionally surrounded by spaces or tabs ("10.1.0.0/16,
// 192.168.7.0/24"). At least one; false (and *_networks_ untouched) for any malformed item.
bool parse_networks(const char* _text, Networks* _networks_);

bool networks_allow(const Networks& _networks, IP _ip);

// The process's list: empty for everyone. Read by initialize, before any socket is open.
void set_process_networks(Networks _networks);
void read_process_networks(const char* _path);
// Registers the stub on _port with its own list (null: it follows the process's list). Done
// before the stub's sockets take anything, and again when its list changes; forgotten when it
// stops.
void set_stub_networks(Port _port, std::shared_ptr<const Networks> _networks);
void forget_stub_networks(Port _port);

// Whether the stub on _port accepts a peer at _ip. A port that is no stub's (a proxy's datagram
// socket, the name port) accepts everyone.
bool peer_allowed(Port _port, IP _ip);

}  // namespace Quor36
