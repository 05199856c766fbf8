// Datagram: a stub casts bytes in one UDP datagram to one host, or broadcasts them to its
// network, without any link. In every process that receives the datagram and has a proxy started
// toward a stub of the same port, that proxy's Proxy_datagram of the datagram's code gets it in
// on_datagram. There is no handshake, no list of receivers, no acknowledgement and no repair: a
// datagram the network loses is gone, and the stub never learns who received one.
//
// A datagram leaves the stub's host from the stub's port for the same port number on the
// destination host. A proxy can receive while its stub's address is known and its connection is
// being made or stands (the library keeps a UDP socket of the stub's port open for it meanwhile).
// The datagram goes to the proxy of this process whose stub has exactly the datagram's source
// address, and failing that to the first one whose stub has the same port, whatever its ip (a
// stub host with several addresses casts from whichever the route picks). On a host where several
// processes share that port, a broadcast reaches each of them, a cast only one (the system picks).
//
// The source of a datagram is not proven: anyone on the network can send one from the stub's
// port. Datagrams that are not well-formed messages, and those that no proxy of this process
// takes, are dropped without a handler call; a code that no Proxy_datagram of the proxy serves
// is ignored. A receiving process drops (and counts) the datagrams its handlers cannot keep up
// with: one that arrives while those waiting for their handlers hold more than RECV_BACKLOG_LIMIT
// bytes (the configuration file; 4 MiB by default).
//
// Building is that of the call pattern (quor_call.hh): the constructors without an endpoint
// argument use the endpoint shared through the virtual base, those with one work on the given
// endpoint and stop it when the object is destroyed. An object may be destroyed from inside its
// own on_datagram.
//
// Thread safety: every operation may be called from any thread, also from inside any handler,
// and holds the library's registry lock shared while it runs (so it must not be called from
// inside a signal check function). on_datagram runs on a listener thread of the library, or on
// the thread that calls dispatch_message, without any library lock held; it may call any
// operation, also stop its own proxy.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy_datagram;
class _Stub_datagram;

// The most bytes one datagram carries.
constexpr Pksize QUOR_MAX_DATAGRAM_SIZE_ = 65000;

class QUOR36_API Proxy_datagram : public virtual Proxy {
public:
    explicit Proxy_datagram(Msg_code _code);
    Proxy_datagram(Msg_code _code, const Proxy& _proxy_object);
    Proxy_datagram(const Proxy_datagram&) = delete;
    Proxy_datagram& operator=(const Proxy_datagram&) = delete;
    ~Proxy_datagram() override;

private:
    // One datagram of this code: the stub's address as the datagram came (ip and port, no name),
    // its bytes (null when it has none; they belong to the library and are valid only during the
    // call), their size and the datagram's age in seconds (the sender's queue included, the
    // network's flight not). Datagrams of one code are handled one at a time, in arrival order,
    // when the object existed before the proxy's connection began to be made; different codes run
    // in parallel. Runs on a listener thread.
    virtual void on_datagram(Address _stub_addr, const void* _buf_, Pksize _size, double _elapsed);

    _Proxy_datagram* _mp;
    friend class _Proxy_datagram;
};

class QUOR36_API Stub_datagram : public virtual Stub {
public:
    explicit Stub_datagram(Msg_code _code);
    Stub_datagram(Msg_code _code, const Stub& _stub_object);
    Stub_datagram(const Stub_datagram&) = delete;
    Stub_datagram& operator=(const Stub_datagram&) = delete;
    ~Stub_datagram() override;

    // Sends _datagram_size bytes in one datagram to the host _ip (network byte order) at the
    // stub's port. The bytes are copied before it returns; a null _datagram_data_ or a size of 0
    // sends a datagram without bytes. The datagram carries the stub's next message number, shared
    // with every other message the stub sends. Does not block: the datagram leaves from the
    // library's UDP sender thread. Returns 0 once the datagram is handed to that thread, also when
    // it is lost afterwards (no route to _ip, the network drops it: counted by the library, never
    // reported); QUOR_ERR_IS_NOT_CREATED_ (stub not started), QUOR_ERR_TOO_BIG_SIZE_ (more than
    // QUOR_MAX_DATAGRAM_SIZE_ bytes), QUOR_ERR_EMPTY_QUOR_MEMORY_ or QUOR_ERR_BUSY_LOCALHOST_
    // (the datagrams already waiting for the sender thread on the stub's port leave no room:
    // SEND_QUEUE_LIMIT bytes, 4 MiB by default) send nothing.
    Error cast(IP _ip, const void* _datagram_data_, Pksize _datagram_size);
    // cast to the limited broadcast address 255.255.255.255: every host of the network the route
    // to that address leads to, this one included. Where the host has no such route (no default
    // route, no interface up but loopback) the datagram is lost and the result is still 0.
    Error broadcast(const void* _data_, Pksize _size);

private:
    _Stub_datagram* _mp;
    friend class _Stub_datagram;
};

}  // namespace Quor36
