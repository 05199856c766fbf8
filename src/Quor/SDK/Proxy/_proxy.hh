// The state of one proxy: its URL, its connection to the stub, the interaction objects by
// code, and the dispatch of every message the processor routes to it.
//
// Locking: create_url, destroy_url, create, destroy and the changes of methods (as interaction
// objects are built and destroyed) run under the registry lock held exclusively by their callers
// (the processor's timer for create and the automatic teardown); the adapters run under the
// registry lock held shared by the pump and release it around every call into application code.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Proxy/_proxy_method.hh>
#include <Quor/SDK/request_route.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_proxy.hh>

#include "url.hh"

namespace Quor36 {

// Where a proxy stands in its lifecycle: started or not, and how far its connection has come.
// Each move is made by one function:
//   idle -> waiting                  create_url (start)
//   waiting -> idle                  destroy_url (stop), destroy_now (the handle's end)
//   waiting -> connecting            create, called by the timer once the stub is resolved
//   connecting -> connected          adapter_object_create (the connection is up)
//   connecting|connected -> closing  tear_down for the timer (a connect that never completed)
//                                    and defer_teardown (connection lost, or a stale up): the
//                                    proxy stays started
//   connecting|connected -> stopping tear_down for destroy_url (stop); destroy_now
//   closing -> stopping              tear_down for destroy_url (a stop while the teardown is
//                                    pending)
//   closing -> waiting,
//   stopping -> idle                 destroy_force: at once (tear_down outside a handler,
//                                    destroy_now), or queued inside a handler and run by the
//                                    pump step of that thread, or by finish_pending_teardown
//                                    (a start inside that handler, the handle's end)
// Closing and stopping are the two kinds of pending teardown; the processor routes nothing more
// to a proxy in either.
enum class Proxy_state : uint8_t { idle, waiting, connecting, connected, closing, stopping };

class _Proxy {
public:
    explicit _Proxy(Proxy* _proxy_object_);
    ~_Proxy();
    _Proxy(const _Proxy&) = delete;
    _Proxy& operator=(const _Proxy&) = delete;

    Error create_url(const char* _url_);
    Error destroy_url();
    // Opens the connection to the stub at _address (the processor's timer calls it once the
    // stub is resolved); closes it, the proxy staying started. Inside a handler the closing is
    // deferred until that handler has returned.
    Error create(Address _address);
    Error destroy();
    // Carries out a pending teardown (closing or stopping).
    void destroy_force();
    // For the handle's destructor: tears down at once even inside a handler, withdrawing a
    // deferred teardown, so that no queued entry outlives the object.
    void destroy_now();
    bool is_started() const {
        const Proxy_state now = state;
        return now != Proxy_state::idle && now != Proxy_state::stopping;
    }
    bool is_created() const {
        const Proxy_state now = state;
        return now != Proxy_state::idle && now != Proxy_state::waiting;
    }
    bool is_live() const { return state == Proxy_state::connected; }
    Error get_address(Address* _proxy_addr_, Address* _stub_addr_);
    Msg_num get_msg_num();

    void regist();
    void unregist();
    // Sends a message to the stub over the proxy's connection. 0: the relay took the token;
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_ when the connection is not up (the caller keeps it).
    Error send(Token _token);
    // The same toward the stub at _stub, an address taken earlier with stub_address: needs no
    // proxy, so that an answer may leave after its handler deleted the proxy.
    static Error send_to(Address _stub, Token _token);
    // The stub's ip and port as they are now (0 while not created); safe against a teardown or
    // a connection coming up on another thread.
    Address stub_address();
    // The local port of the connection to the stub, which addresses everything that arrives
    // over it (0 while not created); safe as stub_address is.
    Port gate_port();

    void adapter_proxy(Token _token);

    std::recursive_mutex seq_num_mutex;
    Msg_num seq_num = 0;
    Endpoint_table<_Proxy_method> methods;
    Address proxy_addr;
    Address stub_addr;
    URL url;
    Proxy* pp;
    // Changed under the registry lock held exclusively, or held shared together with
    // connection_mutex (the connection's up and down); read anywhere.
    std::atomic<Proxy_state> state{Proxy_state::idle};

private:
    void adapter_ctrl(Token _token);
    void adapter_object_create(Token _token);
    void adapter_object_destroy(Token _token);
    void registration(bool _serial);
    // Closes the connection, at once or (inside a handler) after that handler. A stop leaves
    // the proxy idle, anything else waiting for the timer to connect it again.
    Error tear_down(bool _stop);
    void defer_teardown();
    // Completes a pending teardown at once, withdrawing it from the processor's queue.
    void finish_pending_teardown();
    void set_stub_address(Address _stub);

    // The connection's up and down messages may be handled on two threads at once. A down that
    // finds the proxy not yet up remembers the connection (by its gate port), so that its late
    // up is recognised as stale instead of leaving the proxy live on a dead connection. The
    // lock also guards the two addresses, which get_address and stub_address read without the
    // registry lock, or with only its shared hold while a connection comes up.
    std::mutex connection_mutex;
    Port lost_before_up = 0;
};

// A proxy's requests go to its stub over its one connection, which must be up: a proxy never
// started is refused with QUOR_ERR_IS_NOT_CREATED_, one started but not (yet) connected with
// QUOR_ERR_OBJECT_IS_NOT_EXIST_.
Request_route route_to_stub(_Proxy* _pp);

// Whether requests of the proxy may still be awaited: while it is started or has a connection.
bool endpoint_created(_Proxy* _pp);

// The handle the processor routes the proxy's messages to, under which its handlers are tracked.
inline const void* routed_handle(const _Proxy* _pp) {
    return _pp->pp;
}

// How the proxy's answers leave. Taken before the handler runs and independent of the proxy
// afterwards: a handler may stop or delete its own proxy, and its answer still goes (or fails
// to go) without touching it.
Sender proxy_sender(_Proxy* _pp);

}  // namespace Quor36
