// The one message processor of a process: its inbound queue, its registry of stubs and
// proxies, and the listener threads that pump messages to them.
//
// Thread safety: the queue may be fed from any thread. One pump thread at a time waits in the
// queue and chooses a message's destination (under serial_lock); handlers then run concurrently.
// Lock order: serial_lock, then mutex_01 (the registry lock), then per-object locks, lane
// locks, destroy_vect_mutex and return_map_mutex; the allocator's and the queue's mutexes are
// innermost.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/allowed_peers.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_library.hh>
#include <Quor36/quor_typedef.hh>
#include <Quor36/quor_utility.hh>
#include <Vandrel/nonshared_pipe.hh>

#include "delivery_tracker.hh"
#include "returns.hh"

namespace Quor36 {

class Stub;
class Proxy;
class Thread_qbuffer;

// A teardown asked for inside a handler, and the thread whose pump step carries it out once
// that handler has returned.
template <typename T>
struct Deferred_teardown {
    T* object;
    std::thread::id requester;
};

// The queue's own result codes are named Error too; inside the class, Quor36::Error is written
// out in full where the library's codes are meant.
class Quor_processor : public Vandrel::Nonshared_pipe<Token> {
public:
    // Sets gp_processor, then starts _thread_count listener threads (none for 0: then only
    // dispatch_message delivers messages).
    Quor_processor(size_t _thread_count, size_t _call_buffer_size, size_t _udp_buffer_size, Port _name_port);
    // Shuts the queue down, joins the listener threads, releases what is still queued. The
    // timer must already be stopped.
    ~Quor_processor();

    // A listener thread's body: pump until the queue is shut down.
    void thread_listener();
    // One pump step: waits for a message and routes it. QUOR_ERR_SHUTDOWN_ once shut down.
    Quor36::Error listener();
    // The same with the wait in the queue bounded by _timeout seconds; QUOR_ERR_NONE_ when the
    // time runs out. The wait for serial_lock before it is not bounded.
    Quor36::Error listener(double _timeout);
    // Routes one message taken off the queue; entered with serial_lock held, releases it.
    Quor36::Error listener_processor(Token _token);
    // True on the processor's own listener threads only.
    bool is_listen_thread() const;

    // Queue admission of one inbound message against the threshold of its kind. A refused
    // request or connect is answered at once with QUOR_ERR_BUSY_ on the connection it came
    // from; other kinds are dropped. 0, QUOR_ERR_BUSY_ or QUOR_ERR_SHUTDOWN_; on an error the
    // token stays with the caller.
    Quor36::Error send(Token _token);

    // The registry; callers hold mutex_01 exclusively. create_stub opens the stub's listening
    // and UDP sockets (port 0: a free port, written back into *_addr) and refuses a name or a
    // port already in use; create_proxy starts connecting to the stub, announcing _proxy_id in
    // the greeting. On an error the registry is unchanged.
    Quor36::Error create_stub(Address* _addr, Stub* _stub,
                              std::shared_ptr<const Networks> _allowed = nullptr);
    void destroy_stub(Address _addr);
    Quor36::Error create_proxy(Address _stub_addr, Proxy* _proxy, const char* _proxy_id);
    void destroy_proxy(Address _stub_addr);
    // A stub or proxy stopped inside a handler is torn down only after that handler: queued
    // here with the calling thread, completed by destroy_object_waited at the end of that
    // thread's pump step. Meanwhile it takes no message: requests for it are refused with
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_, as for an object that is not there.
    void defer_destroy(Stub* _stub);
    void defer_destroy(Proxy* _proxy);
    // Takes a deferred destruction back (the object is being deleted and tears down itself);
    // true when one was queued.
    bool withdraw_deferred(Stub* _stub);
    bool withdraw_deferred(Proxy* _proxy);
    // Completes the deferred destructions the calling thread asked for; the caller holds
    // mutex_01 exclusively.
    void destroy_object_waited();
    // Whether a message routed to _object would still be routed there now (the caller holds
    // mutex_01): a stopped object, or one whose teardown is pending, gets nothing more, not
    // even what already waited in a lane.
    bool still_routes_to(const void* _object, const Packet* _pkt);

    // Processing modes; the caller holds mutex_01 exclusively.
    void msg_processing_by_serial_alone(Msg_addr _a);
    void msg_processing_by_serial_group(Msg_addr _a, Msg_addr _b);
    void msg_processing_by_parallel(Msg_addr _a);
    // Appends the message to the lane of _addr (with a reference of the lane's own) and returns
    // the lane, or returns null when _addr runs in parallel. The caller holds mutex_01 shared.
    // *_drain_ (when given) tells whether the lane was idle: the caller then drains it under the
    // same hold.
    Thread_qbuffer* qbuffering(Msg_addr _addr, Token _token, Packet* _pkt, void* _object,
                               bool* _drain_ = nullptr);

    std::shared_mutex mutex_01;
    std::map<std::string, Port> named_local_stubes;
    std::map<std::string, std::map<Address, int>> named_remote_stubes;
    // Names already reported as announced by two stubs at once; a name leaves the set when it is
    // down to one address again, so that a later clash is reported anew.
    std::set<std::string> clashing_names;
    std::map<Port, Stub*> local_stubes;
    std::map<Address, Proxy*> remote_stubes;
    std::atomic<std::thread*> timer_{nullptr};
    std::set<Proxy*> url_proxy_set;
    Port name_port;
    std::map<Msg_addr, Thread_qbuffer*> qbuffer_map;
    size_t thread_count;
    std::thread** thread__ = nullptr;
    std::recursive_mutex serial_lock;
    std::map<Return_key, Return_record*> returns;
    std::recursive_mutex return_map_mutex;
    std::vector<Deferred_teardown<Stub>> destroy_vect;
    std::vector<Deferred_teardown<Proxy>> destroy_proxy_vect;
    std::recursive_mutex destroy_vect_mutex;
    // The entries of both vectors, kept by every change under destroy_vect_mutex; read without it.
    std::atomic<size_t> deferred_count{0};
    size_t call_buffer_size;
    size_t udp_buffer_size;
    size_t stub_name_max = 0;
    // The stubs and proxies whose handlers run now; stop and destroy wait on it.
    Delivery_tracker deliveries;

    // The timer thread: the relay's housekeeping, the name countdown, the name announcements
    // and the automatic proxy start, each once a second, 250 ms apart. stop_timer returns
    // within a quarter second plus the task in progress.
    void start_timer();
    void stop_timer();
    void timer(double _interval);

    // Pending answers. add_return keeps an existing entry for the same key; del_return does not
    // free the record. return_processor always consumes the token: it wakes the waiter, drops a
    // duplicate, or bounces a late answer to its sender with QUOR_ERR_REMOTE_TIMEOUT_; a lost
    // server connection ends every request pending on that server.
    void add_return(Return_key _key, Return_record* _record);
    void del_return(Return_key _key);
    Quor36::Error return_processor(Token _token);

    // Naming (named_stubs.cc): the timer holds mutex_01 exclusively around the announcement and
    // the countdown; the two receivers and named_addresses take it themselves;
    // request_address_to_remote needs none.
    void broadcast_local_stubes_info();
    void countdown_remote_stubes_info();
    void recv_datagram_named_stubs(Token _token, Packet* _pkt);
    void recv_datagram_request_named_stubs(Token _token, Packet* _pkt);
    void request_address_to_remote(const char* _name, IP _ip);
    // The remote name table by value, in name order and within a name by port, then ip.
    std::vector<Named_address> named_addresses();
    // Resolution of address texts (get_address.cc). Both look a host name up before they take
    // mutex_01 exclusively for the table, so the caller holds no registry lock.
    size_t get_address(const char* _text, Address* _out);
    size_t get_addresses(const char* _text, Address* _out, size_t _size);
    // Look-ups in the table of announced stubs (name_lookup.cc); the caller holds mutex_01.
    size_t get_address_from_local(const char* _name, Address* _out);
    size_t get_address_from_local(IP _ip, const char* _name, Address* _out);
    size_t get_address_from_local(IP _ip, IP _mask, const char* _name, Address* _out);
    size_t get_address_from_local(IP _ip, IP _mask, Port _port, Address* _out);
    size_t get_addresses_from_local(const char* _name, Address* _out, size_t _size);
    size_t get_addresses_from_local(IP _ip, const char* _name, Address* _out, size_t _size);
    // The proxies started by URL (auto_proxy.cc): the set changes under mutex_01 held
    // exclusively by the proxy's start and stop. start_auto_proxy is the timer's pass; it takes
    // mutex_01 itself, twice, and looks the host names up between the two holds.
    void add_url_proxy(Proxy* _proxy);
    void del_url_proxy(Proxy* _proxy);
    void start_auto_proxy();

private:
    void retire_all_lanes();

    std::atomic<bool> timer_run{false};
    Stub* find_stub(Port _port);

    // Whether a teardown of _object is pending; whether the calling thread asked for one.
    bool teardown_pending(const void* _object);
    bool has_deferred_here();
    void count_deferred();
    Proxy* find_proxy(Address _stub, EMsg _type);
};

extern Quor_processor* gp_processor;

}  // namespace Quor36
