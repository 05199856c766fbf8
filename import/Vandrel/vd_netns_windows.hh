// The Windows forms of the private network namespace helpers; included by vd_netns.hh, not on
// their own. Windows makes no namespaces: whoever starts the program must start it inside one
// with only loopback (under Wine the namespace of the wineserver is the one that counts, as the
// sockets are made there). The program can only check that it sees nothing but loopback.
#pragma once

#include <string>

#include "vd_inet.hh"

namespace Vandrel {

// Loopback is always up on Windows.
inline bool vd_bring_loopback_up(std::string*) {
    return true;
}

// True when no adapter that is up has an IPv4 address other than 127.0.0.1; else names the first.
inline bool vd_only_loopback_present(std::string* _why) {
    IP4_if_table table;
    if (get_ip4_if_table(&table) == 0) return true;
    *_why = "address " + str_from_ip(table.front().inet) + " is visible";
    return false;
}

// Cannot make a namespace: succeeds only when the program was started inside one.
inline bool vd_enter_loopback_namespace(std::string* _why, bool* _user_namespace_ = nullptr) {
    if (_user_namespace_ != nullptr) *_user_namespace_ = false;
    if (vd_only_loopback_present(_why)) return true;
    *_why += ": Windows makes no network namespaces; start the program inside one with only loopback";
    return false;
}

}  // namespace Vandrel
