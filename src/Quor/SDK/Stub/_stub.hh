// The state of one stub: its registration with the processor, the interaction objects by code,
// the connected proxies, and the dispatch of every message the processor routes to it.
//
// Locking: create, destroy and the changes of methods (as interaction objects are built and
// destroyed) run under the registry lock held exclusively by their callers; the adapters run
// under the registry lock held shared by the pump and release it around every call into
// application code.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <Quor/INet_Relay/allowed_peers.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Stub/_stub_method.hh>
#include <Quor/SDK/request_route.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_stub.hh>

namespace Quor36 {

// Where a stub stands in its lifecycle. Each move is made by one function:
//   not_created -> created          create (start), once the processor has registered the stub
//   created -> destroy_pending      destroy (stop inside a handler): the teardown is queued for
//                                   the pump step of the stopping thread
//   created -> not_created          destroy_force, called by destroy (stop outside a handler)
//                                   or by destroy_now (the handle's end)
//   destroy_pending -> not_created  destroy_force, called by the processor when the pump step
//                                   that queued it ends, or by finish_pending_teardown (a start
//                                   inside the stopping handler, or the handle's end), which
//                                   first withdraws the queued teardown
// A stub whose teardown is pending reports not created, and the processor routes nothing more
// to it.
enum class Stub_state : uint8_t { not_created, created, destroy_pending };

class _Stub {
public:
    explicit _Stub(Stub* _object_);
    virtual ~_Stub();
    _Stub(const _Stub&) = delete;
    _Stub& operator=(const _Stub&) = delete;

    Error create(const char* _name, Port* _port);
    // Not created: QUOR_ERR_IS_NOT_CREATED_. Inside a handler the teardown is deferred until
    // that handler has returned; elsewhere it happens at once.
    Error destroy();
    void destroy_force();
    // For the handle's destructor: tears down at once even inside a handler, and withdraws a
    // teardown that was deferred, so that no queued entry outlives the object.
    void destroy_now();
    bool is_created() const { return state == Stub_state::created; }
    Error get_address(Address* _stub_addr_);
    Error set_allowed_peers(const char* _networks);
    Msg_num get_msg_num();

    void regist();
    void unregist();
    // Sends a message to the proxy at its dst. 0: the relay took the token;
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_ when no connection has that address (the caller keeps it).
    // Needs no stub: an answer may leave after its handler deleted the stub.
    static Error send(Token _token);
    // The ip and port of the earliest connected proxy called _name; false when none.
    bool find_proxy_by_name(const char* _name, Address* _addr_);

    void adapter_stub(Token _token);

    std::recursive_mutex seq_num_mutex;
    Msg_num seq_num = 0;
    Endpoint_table<_Stub_method> methods;
    std::string stub_id;
    Address stub_addr;
    std::multimap<std::string, Address> proxy_ids;
    std::map<Address, std::string> proxies;
    Stub* op;
    // The networks it accepts proxies from; null: the process's list. Under the registry lock.
    std::shared_ptr<const Networks> allowed_peers;
    // Read without the registry lock by get_address; changed only under it, held exclusively.
    std::atomic<Stub_state> state{Stub_state::not_created};

private:
    void adapter_ctrl(Token _token);
    void adapter_tcp_connected_from_client(Token _token);
    void adapter_tcp_disconnected_from_client(Token _token);
    void adapter_err_return(Token _token);
    void registration(bool _serial);
    // Completes a teardown queued by a stop inside a handler, at once.
    void finish_pending_teardown();

    // The connected-proxy books: adapters of one stub run on several threads at once, and
    // requesting threads read the books to address a proxy by name.
    std::mutex proxies_mutex;
};

// A stub's requests go to one connected proxy. With _by_name, an address with an id is looked
// up among the connected proxies by that name (the earliest connection of the name); otherwise
// ip and port are taken as they are.
Request_route route_to_proxy(_Stub* _op, Address _proxy_addr, bool _by_name);

// Whether requests of the stub may still be awaited: while it is started.
bool endpoint_created(_Stub* _op);

// The handle the processor routes the stub's messages to, under which its handlers are tracked.
inline const void* routed_handle(const _Stub* _op) {
    return _op->op;
}

// How a stub's answers leave: needs no stub, so that a handler may stop or delete its own stub
// and its answer still goes (or fails to go) without touching it.
Sender stub_sender();

}  // namespace Quor36
