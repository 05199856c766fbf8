// The server side of every interaction.
//
// An application class derives from Stub and from the stub-side interaction classes
// (Stub_call, Stub_signal, ...), which inherit Stub virtually, so that one object carries any
// number of interactions on one stub. Start it under a name (announced on the LAN) and a port
// (0: a free port); proxies then connect to it.
//
// Thread safety: start, stop and is_started may be called from any thread, also from inside a
// handler. Handlers (on_connect, on_disconnect and those of the interaction classes) run on the
// library's listener threads, or on the thread that calls dispatch_message; several may run at
// once. A stop issued inside a handler takes effect once that handler has returned and its
// answer has left.
//
// Because stop (and the destruction of a handle) waits for the object's handlers on other
// threads, a handler must not stop or destroy another stub or proxy whose handlers may at the
// same time stop or destroy this handler's object: each would wait for the other's handler,
// and neither could return. Stop such objects from a thread that runs no handler; stopping a
// handler's own object never waits. For the same reason a handler that destroys its own object
// must be the only one of that object's handlers running (otherwise destroy it from a thread
// that runs no handler): a subclass's destructor runs before the handle's, and nothing then
// waits for another handler still at work on the object.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Stub;
struct Endpoint_access;

class QUOR36_API Stub {
public:
    Stub();
    // Shares the other handle's stub without owning it (used by interaction objects built on an
    // existing stub): destroying the copy neither stops nor deletes the shared stub.
    Stub(const Stub& _other);
    Stub& operator=(const Stub&) = delete;
    // Stops the stub if it runs, at once, also inside one of this stub's own handlers: a handler
    // may delete its own object, but its answer is then not sent (its caller sees the
    // connection lost). Waits, like stop, for the handlers of this object that still run on
    // other threads, except inside one of its own handlers, where it waits for nothing. A
    // derived class's members are destroyed before this runs: when handlers use them, call
    // stop() first in the derived destructor (or before destroying the object).
    virtual ~Stub();

    // Starts the stub under _name (may be empty or null: unnamed) on *_port (0: the relay
    // chooses a free port, written back). Returns QUOR_ERR_ALREADY_CREATED_ when running,
    // QUOR_ERR_NOT_INITIALIZE_ before initialize, QUOR_ERR_ALREADY_USED_NAME_ or
    // QUOR_ERR_ALREADY_USED_ADDR_ when another stub of this process has the name or port, and
    // also when another program holds the port; QUOR_ERR_IS_NOT_CREATED_ when a socket could not
    // be opened for another reason (the system's reason goes to the log as an error line);
    // QUOR_ERR_TOO_BIG_SIZE_ (and an error line) for a name longer than a name announcement
    // carries, 1023 characters, which no proxy could find.
    // Sends nothing itself: the name is announced by the library's next broadcast. Does not
    // block on the network.
    Error start(const char* _name, Port* _port);
    // As start; the port actually used is not reported.
    Error start_for_python(const char* _name, int _port);
    // Closes the stub's sockets; QUOR_ERR_IS_NOT_CREATED_ when not running. Connected proxies
    // see their connection end. No handler runs for the stub once it is stopped: requests still
    // waiting for it are answered with QUOR_ERR_OBJECT_IS_NOT_EXIST_, other messages dropped.
    // Blocks until the handlers of this stub that run on other threads have returned (see the
    // rule above on stopping each other's objects). Inside a handler (on a listener thread or in
    // dispatch_message) the stub closes only once that handler has returned and its answer has
    // left; inside one of this stub's own handlers stop returns at once, waiting for no handler.
    // A start inside the handler that stopped the stub closes it at once first.
    Error stop();
    bool is_started();
    // The stub's address (127.0.0.1, its port, its name); QUOR_ERR_OBJECT_IS_NOT_EXIST_ when not
    // running, and then *_stub_addr_ is not written. The name stays valid while the stub runs.
    Error get_address(Address* _stub_addr_);
    // The networks whose proxies this stub accepts: IPv4 networks in CIDR form separated by
    // commas ("10.1.0.0/16, 192.168.7.0/24"; a bare address is one host). Null or empty: the
    // process's list (key ALLOW_PEERS), and everyone when there is none. From elsewhere a
    // connection is closed before its greeting is answered, and datagrams and name requests are
    // dropped, each counted as the drop reason not_allowed. Holds for what arrives from now on
    // (connections already open stay) and for later starts. QUOR_ERR_NOT_SUPPORT_CODE_ for text
    // that is not such a list; the list in force then stays. Does not block on the network.
    Error set_allowed_peers(const char* _networks);

protected:
    // A proxy's connection came up or went down. The address (ip and port of the connection, id
    // = the proxy's name) is the same in both calls for one connection; each is called once per
    // connection. Runs on a listener thread.
    virtual void on_connect(Address _proxy_addr);
    virtual void on_disconnect(Address _proxy_addr);

    _Stub* _op;

private:
    bool owner_ = true;  // only the handle that created the implementation deletes it

    friend class _Stub;
    friend struct Endpoint_access;
};

}  // namespace Quor36
