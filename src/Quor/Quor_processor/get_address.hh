// Resolution of an address text into stub addresses, in steps that keep the resolver away from
// the registry lock: a host name is looked up first, without any lock (the resolver may block
// for seconds), the name requests the text calls for are sent (they need no lock either), and
// only the look-ups in the table of announced stubs run with the registry lock held.
#pragma once

#include <cstddef>
#include <vector>

#include <Quor36/quor_typedef.hh>

#include "address_text.hh"

namespace Quor36 {

class Quor_processor;

// An address text with its host name looked up.
struct Resolved_text {
    Address_text text;
    bool host_found = true;    // host form: false when the name did not resolve
    std::vector<IP> host_ips;  // host form: the host's IPv4 addresses, in the resolver's order
};

// Splits _text and, for the host form, asks the resolver (printing "failed to find~" for a name
// it does not know). Takes no lock.
Resolved_text resolve_text(const char* _text);

// Sends the name requests of a get_address: to the network, or to the dotted or looked-up host,
// when X is a stub name. Takes no lock.
void ask_hosts(Quor_processor& _processor, const Resolved_text& _resolved);

// What get_address counts and chooses for the text; _out is left alone when the count is 0.
// The caller holds the registry lock exclusively.
size_t choose_address(Quor_processor& _processor, const Resolved_text& _resolved, Address* _out);

}  // namespace Quor36
