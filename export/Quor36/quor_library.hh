// Starting and stopping the library, pumping messages on the application's thread, and small
// utilities.
//
// Thread safety: initialize and finalize are called once each, from one thread, before the
// first and after the last stub or proxy; everything else may be called from any thread.
#pragma once

#include <cstddef>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class Named_addresses;

// Starts the library: the block allocator, the network relay, the UDP socket of the name port,
// the message processor with _thread_count listener threads (0: the application pumps with
// dispatch_message), the relay's worker threads and the timer. _call_buffer_count is the queue
// threshold for requests and connects (that many plus one may wait; the next is answered with
// QUOR_ERR_BUSY_), _udp_buffer_count the one for UDP stream data (excess is dropped).
// _name_port is where stub names are announced and looked up; if it cannot be opened the
// library still starts, but neither announces nor hears names. Calling it on a running library
// does nothing and says so.
QUOR36_API void initialize();  // 8 threads, thresholds 16 and 1, name port 9845
QUOR36_API void initialize(size_t _thread_count, size_t _call_buffer_count, size_t _udp_buffer_count);
QUOR36_API void initialize(size_t _thread_count, size_t _call_buffer_count, size_t _udp_buffer_count,
                           Port _name_port);
// Stops everything in the reverse order; stop every stub and proxy first. Releases every
// message still queued. Does nothing on a library that is not running.
QUOR36_API void finalize();

// Runs one pump step on the calling thread: handles at most one message (its handler runs on
// this thread). True unless the library is shut down or not running. With listener threads
// running the call can block until some message arrives: applications that pump start the
// library with a thread count of 0.
QUOR36_API bool dispatch_message();
// The same, with the wait for a message bounded by _in_timeout seconds.
QUOR36_API bool dispatch_message(double _in_timeout);

// Name and address resolution (see the naming documentation for the text forms): the number
// of matching stubs; *_out gets the chosen address when it is not 0. A host name in the text
// is looked up with the system's resolver, which may block; the library goes on handling
// messages meanwhile. Both may be called from any thread, also from inside a handler. A null
// _name matches nothing (0; nothing written).
QUOR36_API size_t get_address(const char* _name, Address* _out);
// Up to _size addresses of stubs matching _name; returns how many match (may exceed _size).
QUOR36_API size_t get_addresses(const char* _name, Address* _out, size_t _size);
// A snapshot of every named stub heard of, with its time to live.
QUOR36_API void capture_named_addresses(Named_addresses* _addresses);

// Dotted-decimal text to a network-order address; 0xFFFFFFFF for text it does not accept.
QUOR36_API IP inet_addr(const char* _text);
// Dotted-decimal text of a network-order address, in a per-thread buffer that the next call on
// the same thread overwrites.
QUOR36_API const char* inet_ntoa(IP _ip);
// The steady clock in nanoseconds, and its ticks per second (1000000000).
QUOR36_API Clock get_cpu_clock();
QUOR36_API Clock get_cpu_hz();

}  // namespace Quor36
