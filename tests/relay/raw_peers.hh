// The raw peers that tests play beside the relay harness: UDP sockets, a listener that holds
// every further connect in progress, and a greeted proxy together with the relay's own socket of
// that connection.
#pragma once

#include <string>

#include "relay_harness.hh"

namespace relay_test {

// A UDP socket bound to _ip:_port (0: any), allowed to send to broadcast addresses; with _reuse
// it shares its port with the library's socket.
int raw_udp(IP _ip, Port _port, bool _reuse);
// Sends _bytes in one datagram: 0, or the errno of a refused or short send.
int send_raw(int _fd, IP _to, Port _port, const Bytes& _bytes);

// A listener on 127.0.0.1 whose accept queue one connection of its own fills: a further connect
// to port neither completes nor fails.
class Full_listener {
public:
    Full_listener();
    ~Full_listener();
    Full_listener(const Full_listener&) = delete;
    Full_listener& operator=(const Full_listener&) = delete;

    Port port = 0;

private:
    int listener_ = -1;
    int filler_ = -1;
};

// A raw proxy greeted by the stub on _stub_port, and the relay's socket of that connection once
// the relay has established it; relay_fd is -1 when that did not happen within the wait.
struct Server_peer {
    int peer = -1;
    Address proxy;
    int relay_fd = -1;
};
Server_peer greeted_server_peer(Port _stub_port, const std::string& _name);

}  // namespace relay_test
