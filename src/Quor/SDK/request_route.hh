// Where a request of an endpoint goes and how it leaves: the vocabulary between the endpoints,
// which know their peers, and the request patterns, which only build and await messages.
#pragma once

#include <functional>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// Hands a message to an endpoint's connection: 0 when the relay took the token, otherwise the
// caller still owns it.
using Sender = std::function<Error(Token)>;

// Where a request goes. Filled under the registry hold by route_to_stub or route_to_proxy.
struct Request_route {
    Error refused = QUOR_ERR_NONE_;  // not 0: nothing may be sent now, and this is why
    Address peer;                    // ip and port the answer will come from: the pending answer's key
    std::function<Msg_num()> next_number;
    Sender send;                          // addresses the message to the peer and hands it on
    Error send_failure = QUOR_ERR_NONE_;  // what a refused send reports to the requester

    static Request_route refusal(Error _why, Error _send_failure) {
        Request_route route;
        route.refused = _why;
        route.send_failure = _send_failure;
        return route;
    }
};

}  // namespace Quor36
