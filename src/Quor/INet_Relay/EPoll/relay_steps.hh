// The steps the relay workers, the front and the housekeeping call on records. Naming: the
// front queues (send_*, queue_*); the workers read and write (read_*, write_*).
#pragma once

#include "epoll_relay.hh"

namespace Quor36 {

// Record bookkeeping and teardown, both sides (tcp_connection.cc).
Epoll_overlapped_tcp* new_overlapped_tcp(Socket _socket, enum_socket_type _type, Address _local_addr,
                                         Address _remote_addr);
void delete_overlapped_tcp(Epoll_overlapped_tcp* _overlapped);
// Closes the socket, bounces what is still queued (frees it when the record is disowned) and
// frees the record.
void delete_overlapped(Epoll_overlapped_tcp* _overlapped);
// Destroys every record of _map (finalize_inet); the caller holds the map's lock.
void clear_tcp_map(connect_map_t* _map);
// Bounces every queued request to its sender as an error return; frees the rest.
void bounce_queue(token_queue_t* _queue);
// The receive side is done with a connection: destroy it now, or leave that to the send side.
// _flush_queue: what is queued is still written before the write side closes (server side).
void finish_recv_side(Epoll_overlapped_tcp* _overlapped, bool _flush_queue);
// The connected or disconnected message for the processor; the code says whose: a proxy's
// (to/from the server) or a stub's (from the client).
void notify_connection(Epoll_overlapped_tcp* _overlapped, Msg_code _code);

// The established connection, both sides (tcp_connection.cc).
// Queues a message (or the null_token) behind the others; on an idle queue it is written at
// once, or the send set is armed for the rest. The caller holds send_queue_lock.
void enqueue_locked(Epoll_overlapped_tcp* _overlapped, Token _token);
void queue_heartbeat(Epoll_overlapped_tcp* _overlapped);
// A connection being torn down by another thread: a receive side that paused reading is armed
// again, so that it sees the end and runs the loss path. The caller holds send_queue_lock.
void wake_recv_side_locked(Epoll_overlapped_tcp* _overlapped);
// Makes the record ready for the next header; arm_recv_header also arms the receive set.
void prepare_recv_header(Epoll_overlapped_tcp* _overlapped);
void arm_recv_header(Epoll_overlapped_tcp* _overlapped);
// The receive worker's and the send worker's step on an established connection.
void read_tcp(Epoll_overlapped_tcp* _overlapped);
void write_tcp(Epoll_overlapped_tcp* _overlapped);
// write_tcp for a connection the send worker took off its ready list (send_ready.hh).
void write_listed_tcp(Epoll_overlapped_tcp* _overlapped);
// Send error event on an established connection.
void failed_write_tcp(Epoll_overlapped_tcp* _overlapped);

// The greeting, both sides (tcp_greeting.cc): one non-blocking send or receive at a time; the
// set is re-armed while bytes remain. A received greeting, once complete, gives the connection
// its gate port and the peer's name.
enum class Greeting_step { pending, failed, done };
// Options of a new connection and its local ip and port (also its first gate port). False when
// a call failed: the caller ends the connection.
bool set_connection_options(Epoll_overlapped_tcp* _overlapped, bool _nagle_off);
// SO_LINGER when the setting asks for it; false when the socket refused it (errno tells why).
bool set_linger(Socket _socket, bool _use, unsigned int _seconds);
// Fill _greeting (this side's ports and name) or size the receive, and add the socket to the
// send or the receive set. False when it could not be added: the caller ends the connection.
bool arm_greeting_write(Epoll_overlapped_tcp* _overlapped, Tcp_header* _greeting);
bool arm_greeting_read(Epoll_overlapped_tcp* _overlapped);
Greeting_step write_greeting_step(Epoll_overlapped_tcp* _overlapped, const Tcp_header& _greeting);
Greeting_step read_greeting_step(Epoll_overlapped_tcp* _overlapped, Tcp_header* _greeting);
// True once a step has completed the greeting; a failed step is handed to _failed first.
bool greeting_complete(Greeting_step _step, Epoll_overlapped_tcp* _overlapped,
                       void (*_failed)(Epoll_overlapped_tcp*));

// Client side (tcp_client.cc).
Epoll_overlapped_tcp* new_client_record(Address _stub_addr, const char* _proxy_id);
// The system error of a failed connect (the record is then to be parked); a failure to create
// or bind the socket goes to *_setup_error_ instead.
Error request_connect(Epoll_overlapped_tcp* _overlapped, Error* _setup_error_);
void completed_connect(Epoll_overlapped_tcp* _overlapped);
// A connect or greeting that failed or was cancelled: parked, or destroyed when disowned.
void failed_connect_init(Epoll_overlapped_tcp* _overlapped);
void write_client_greeting(Epoll_overlapped_tcp* _overlapped);
void read_client_greeting(Epoll_overlapped_tcp* _overlapped);
// The receive side saw the end of an established connection.
void lose_client(Epoll_overlapped_tcp* _overlapped);
// An established connection has just left establish_client_map; the caller holds
// client_lock since before the erase. Reports the loss while a proxy owns the connection, and
// disowns it.
void let_go_locked(Epoll_overlapped_tcp* _overlapped);

// Server side (tcp_server.cc).
Error request_listen(Address* _addr, std::shared_ptr<const Networks> _allowed);
void close_listener(Port _port);
void accept(Epoll_overlapped* _listener);
void read_server_greeting(Epoll_overlapped_tcp* _overlapped);
void write_server_greeting(Epoll_overlapped_tcp* _overlapped);
void failed_server_init(Epoll_overlapped_tcp* _overlapped);
// Ends a stub's established connection as its stub stops: the write side closes behind what is
// already queued. Takes the record's send_queue_lock.
void end_with_stub(Epoll_overlapped_tcp* _overlapped);
// The receive side saw the end of an established connection, or an error event.
void shutdown_server(Epoll_overlapped_tcp* _overlapped);

// UDP (udp.cc).
Error udp_initialize(Port _port);
void udp_finalize(Port _port);
void udp_finalize();
// The record of _port, or null. It stays valid only while the caller holds udp_refs_mutex.
Epoll_overlapped_ex* find_udp(Port _port);
// Multicast memberships (multicast.cc), under udp_refs_mutex: those still counted for _port
// are made again on its newly opened socket; finalize forgets them all.
void rejoin_memberships(Port _port, Socket _s);
void forget_memberships();
// The UDP workers' steps: the send step sends what is queued, the receive step reads one datagram.
void write_udp_datagrams(Epoll_overlapped_ex* _overlapped);
void read_udp_datagram(Epoll_overlapped_ex* _overlapped);

// Workers (workers.cc).
void epoll_thread_tcp_init_entry();
void epoll_thread_tcp_recv_entry();
void epoll_thread_tcp_send_entry();
void epoll_thread_udp_recv_entry();
void epoll_thread_udp_send_entry();

}  // namespace Quor36
