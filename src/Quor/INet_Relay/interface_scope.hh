// Which interfaces carry name announcements and requests, and which address stubs listen on.
//
// Key NAME_INTERFACES of section QUOR (the environment variable QUOR_NAME_INTERFACES wins): a
// comma-separated list of interface names ("eth0") or addresses ("10.99.1.1"). Announcements
// then go out on those interfaces only (and on loopback, for this host), and a name announcement
// or request is taken only from a sender on one of their networks or on this host. Key
// LISTEN_ADDRESS (QUOR_LISTEN_ADDRESS wins): one interface name or address that stubs listen
// on. Without a key, as before: every interface.
//
// A value that cannot be read is logged and chooses nothing, never everything: no interface
// announces, no stub can start. A mistyped setting then shows at once instead of exposing a
// service on networks it was meant to stay off.
#pragma once

#include <string>
#include <vector>

#include <Quor36/quor_typedef.hh>
#include <Vandrel/vd_inet.hh>

namespace Quor36 {

struct Interface_choice {
    bool any = true;      // no choice made: every interface
    bool broken = false;  // the setting could not be read: no interface
    std::vector<std::string> names;
    std::vector<IP> addresses;

    bool takes(const Vandrel::IP4_if_config& _interface) const;
};

// Interface names (1 to 15 characters of letters, digits and ._-@:) and strict dotted addresses,
// comma-separated, blanks around items allowed. False for anything else (or an empty list).
bool parse_interface_choice(const char* _text, Interface_choice* _choice_);

// Read once by initialize.
void read_interface_settings(const char* _path);
void set_naming_interfaces(Interface_choice _choice);
void set_listen_interface(Interface_choice _choice);

// Whether the naming uses _interface for its announcements.
bool naming_uses(const Vandrel::IP4_if_config& _interface);
// Whether a naming datagram from _source is taken: any source without a choice; with one, this
// host (loopback, or one of its addresses) and the networks of the chosen interfaces.
bool naming_accepts(IP _source);
// The address stubs bind: 0 for every interface. False when the chosen interface has no IPv4
// address now, or the setting could not be read.
bool listen_address(IP* _ip_);

}  // namespace Quor36
