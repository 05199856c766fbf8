/*
 * Decides where the demo's traffic goes and builds the one status line the caller prints. With
 * _real_network it only reports that the real network is used. Otherwise it enters a loopback-only
 * namespace through Vandrel and then adds loopback routes for broadcast and multicast. Failing to
 * enter the namespace is fatal; failing to add routes only extends the line.
 */
#include "isolation.hh"

#include <Vandrel/vd_netns.hh>

#include "loopback_routes.hh"

namespace quor36_app {

bool isolate_network(bool _real_network, std::string* _first_line_) {
    if (_real_network) {
        *_first_line_ =
            "network: the machine's real network (--real-network): stub names are broadcast on every "
            "interface";
        return true;
    }
    std::string why;
    bool user_namespace = false;
    // Failure returns false, so the demo stops instead of broadcasting on the real network;
    // user_namespace tells whether entry went through a user namespace or through root.
    if (!Vandrel::vd_enter_loopback_namespace(&why, &user_namespace)) {
        *_first_line_ = "network: cannot isolate the demo in a private network namespace (" + why +
                        "); refusing to broadcast on the real network: run as root or where user "
                        "namespaces are allowed, or give --real-network to accept it";
        return false;
    }
    *_first_line_ = std::string("network: private namespace with only loopback up (") +
                    (user_namespace ? "through a user namespace" : "as root") +
                    "): nothing leaves this machine";
    // Without these the new namespace routes neither broadcasts nor multicast: the broadcast
    // exchange then reports itself as skipped, and a multicast link fails.
    std::string why_not_routed;
    // A routing failure is not fatal: the line carries the reason and the function still returns
    // true.
    if (route_broadcast_and_multicast_on_loopback(&why_not_routed)) {
        *_first_line_ += "; lo carries the limited broadcast and multicast";
    } else {
        *_first_line_ += "; " + why_not_routed;
    }
    return true;
}

}  // namespace quor36_app
