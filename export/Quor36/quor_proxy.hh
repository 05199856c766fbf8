// The client side of every interaction.
//
// An application class derives from Proxy and from the proxy-side interaction classes
// (Proxy_call, Proxy_signal, ...), which inherit Proxy virtually. start records a URL naming
// the stub; the library then resolves the stub and connects by itself, once a second until it
// succeeds, and connects again after a loss.
//
// URL forms: "stub_name", "host:stub_name", "proxy_name@host:stub_name",
// "quor36://proxy_name@host:stub_name"; the stub may be named by its port instead of its name.
//
// Thread safety: as for Stub, also the rule that handlers must not stop each other's objects
// (a stop waits for the stopped object's handlers on other threads). on_connect and
// on_disconnect run on a listener thread, once per established and once per lost connection.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy;
struct Endpoint_access;

class QUOR36_API Proxy {
public:
    Proxy();
    // Shares the other handle's proxy without owning it: destroying the copy neither stops nor
    // deletes the shared proxy.
    Proxy(const Proxy& _other);
    Proxy& operator=(const Proxy&) = delete;
    // Stops the proxy if it is started, at once, also inside one of this proxy's own handlers: a
    // handler may delete its own object, but its answer is then not sent. Waits, like stop, for
    // the handlers of this object that still run on other threads, except inside one of its own
    // handlers, where it waits for nothing. A derived class's members are destroyed before this
    // runs: when handlers use them, call stop() first in the derived destructor (or before
    // destroying the object).
    virtual ~Proxy();

    // Records the URL and enrols the proxy for connecting; returns at once. 0 also when the stub
    // does not exist yet. QUOR_ERR_ALREADY_CREATED_ while a connection is being made or stands,
    // QUOR_ERR_NOT_INITIALIZE_ before initialize, QUOR_ERR_UNKNOWN_ for a protocol other than
    // quor36 (the proxy then counts as started until stop, but never connects).
    // QUOR_ERR_NOT_CONNECTED_TCP_, with an error line in the log, for a URL that can never
    // connect: no stub in it ("", "me@", "host:"), a port outside 1..65535, a stub name longer
    // than 1023 characters (what a name announcement carries), a host that is neither a dotted
    // address nor resolvable, a bracketed network that is not dotted; the proxy stays as it was.
    // A host name is looked up here, so start may wait for the system's resolver. A start inside
    // the handler that stopped the proxy (or in on_disconnect) closes the old connection at once
    // first.
    Error start(const char* _url_);
    // Closes the connection (without on_disconnect) and stops connecting;
    // QUOR_ERR_IS_NOT_CREATED_ when not started. No handler runs for the proxy once it is
    // stopped: requests of its stub still waiting for it are answered with
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_, other messages dropped. Blocks until the handlers of this
    // proxy that run on other threads have returned. Inside a handler the connection closes
    // only once that handler has returned and its answer has left; inside one of this proxy's
    // own handlers stop returns at once, waiting for no handler.
    Error stop();
    bool is_connected();
    bool is_started();
    // This proxy's address (ip 0, its gate port, its name) and its stub's (ip, port, name);
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_ while not connected, and then nothing is written.
    Error get_address(Address* _proxy_addr_, Address* _stub_addr_);

protected:
    virtual void on_connect();
    virtual void on_disconnect();

    _Proxy* _pp;

private:
    bool owner_ = true;  // only the handle that created the implementation deletes it

    friend class _Proxy;
    friend struct Endpoint_access;
};

}  // namespace Quor36
