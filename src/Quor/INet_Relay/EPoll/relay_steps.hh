// The steps the relay workers, the front and the housekeeping call on connection records.
#pragma once

#include "relay_globals.hh"

namespace Quor36 {

// Shared by both sides of a TCP connection (tcp_connection.cc).
Epoll_overlapped_tcp* new_overlapped_tcp(Socket _socket, enum_socket_type _type, Address _local_addr,
                                         Address _remote_addr);
void delete_overlapped_tcp(Epoll_overlapped_tcp* _overlapped);
void delete_overlapped(Epoll_overlapped_tcp* _overlapped);
void clear_send_q(Epoll_overlapped_tcp* _overlapped);  // the caller holds send_queue_lock
// Bounces every queued request to its sender as an error return; frees the rest.
void bounce_queue(token_queue_t* _queue);
void wait_ack(Epoll_overlapped_tcp* _overlapped, Token _token, Packet* _pkt);
void request_send_hearbeat(Epoll_overlapped_tcp* _overlapped);
// Queues a message (or the null_token) behind the others, and arms the send set when the
// queue was empty. The caller holds send_queue_lock.
void queue_for_send(Epoll_overlapped_tcp* _overlapped, Token _token);
// What a message weighs in its connection's queue: its header and its payload.
size_t message_bytes(Token _token);
// Whether _bytes more may join the connection's queue: an empty queue takes any one message (a
// message larger than the limit could never go otherwise), a busy one up to g_send_queue_limit.
// The caller holds send_queue_lock.
bool fits_queue_locked(const Epoll_overlapped_tcp* _overlapped, size_t _bytes);
// A connection being torn down by another thread: a receive side that paused reading is armed
// again, so that it sees the end and runs the loss path. The caller holds send_queue_lock.
void wake_recv_side_locked(Epoll_overlapped_tcp* _overlapped);
// Writes the front of an idle queue at once, or arms the send set for the rest.
void send_now_or_arm_locked(Epoll_overlapped_tcp* _overlapped);
// The one receive and the one send of an established connection, for either side.
void recv_tcp(Epoll_overlapped_tcp* _overlapped);
void send_tcp(Epoll_overlapped_tcp* _overlapped);
// Send error event on an established connection.
void failed_send_tcp(Epoll_overlapped_tcp* _overlapped);
// The receive side is done with a connection: destroy it now, or leave that to the send side.
void finish_recv_side(Epoll_overlapped_tcp* _overlapped, bool _flush_queue);
// The greeting of a new connection, one non-blocking send or receive at a time; the set is
// re-armed while bytes remain. A received greeting, once complete, gives the connection its gate
// port and the peer's name.
enum class Greeting_step { pending, failed, done };
// A new connection's local ip and port, which is also its first gate port.
void take_local_address(Epoll_overlapped_tcp* _overlapped);
// Fills _greeting (this side's ports and name) and arms the send set for it.
void request_send_greeting(Epoll_overlapped_tcp* _overlapped, Tcp_header* _greeting);
Greeting_step send_greeting_step(Epoll_overlapped_tcp* _overlapped, const Tcp_header& _greeting);
Greeting_step recv_greeting_step(Epoll_overlapped_tcp* _overlapped, Tcp_header* _greeting);

// Makes the record ready for the next header; request_recv_header also arms the receive set.
void prepare_recv_header(Epoll_overlapped_tcp* _overlapped);
void request_recv_header(Epoll_overlapped_tcp* _overlapped);
void set_linger(Socket _socket, bool _use, unsigned int _seconds);
void clear_establish_map(establish_map_t* _map);
void clear_connect_map(connect_map_t* _map);
// Erases _key from _map only while it still maps to _overlapped.
bool erase_if_same(connect_map_t* _map, Address _key, Epoll_overlapped_tcp* _overlapped);

// Client side (tcp_client.cc).
// The system error of a failed connect (the record is then to be parked); a failure to create
// or bind the socket goes to *_setup_error_ instead.
Error request_connect(Epoll_overlapped_tcp* _overlapped, Error* _setup_error_);
void completed_connect(Epoll_overlapped_tcp* _overlapped);
void failed_connect(Epoll_overlapped_tcp* _overlapped);
void failed_connect_init(Epoll_overlapped_tcp* _overlapped);
void send_client_init(Epoll_overlapped_tcp* _overlapped);
void recv_client_init(Epoll_overlapped_tcp* _overlapped);
void unestablish_connect(Epoll_overlapped_tcp* _overlapped);
void close_client(Epoll_overlapped_tcp* _overlapped);
void lose_client(Epoll_overlapped_tcp* _overlapped);
Epoll_overlapped_tcp* new_client_record(Address _stub_addr, const char* _proxy_id);

// Server side (tcp_server.cc).
Error request_listen(Address* _addr);
void close_listener(Port _port);
int accept(Epoll_overlapped* _listener);
void recv_server_init(Epoll_overlapped_tcp* _overlapped);
void send_server_init(Epoll_overlapped_tcp* _overlapped);
void unestablish_accept(Epoll_overlapped_tcp* _overlapped);
void failed_server_init(Epoll_overlapped_tcp* _overlapped);
void shutdown_server(Epoll_overlapped_tcp* _overlapped);

// UDP (udp.cc).
Error udp_initialize(Port _port);
void udp_finalize(Port _port);
void udp_finalize();
void set_multicast_if(IP _multicast_if, Port _port);
// The record of _port, or null. It stays valid only while the caller holds g_udp_refs_mutex.
Epoll_overlapped_ex* find_udp(Port _port);
void send_udp(Epoll_overlapped_ex* _overlapped);
void recv_udp(Epoll_overlapped_ex* _overlapped);

// Workers (workers.cc).
void epoll_thread_tcp_init_entry();
void epoll_thread_tcp_recv_entry();
void epoll_thread_tcp_send_entry();
void epoll_thread_udp_recv_entry();
void epoll_thread_udp_send_entry();

}  // namespace Quor36
