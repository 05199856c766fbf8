"""Quor36 from Python: stubs, proxies and their interaction patterns over lib64quor36.so.

Standard library only (ctypes). Install it with pip from an installed tree
(`python3 -m pip install PREFIX/share/quor36/python`), or import it from there
(`sys.path.insert(0, "PREFIX/share/quor36/python")`). The shared library is looked up, in this
order, at the path in the environment variable QUOR36_LIBRARY, in the library folder of the
install the package came from (recorded in quor36/_location.py by `cmake --install`), beside
the install tree the package is imported from (PREFIX/lib*/lib64quor36.so), and through the
system's loader (LD_LIBRARY_PATH, ld.so.cache). It is loaded on first use.

Modules, by concern: errors (codes and QuorError), lifecycle (initialize, finalize, announced
names), endpoints (Stub, Proxy), requests (call, signal, callback, signalback), links (event,
command, information, histories), datagrams. Everything public is also here, at the top.

    import quor36
    quor36.initialize()
    stub = quor36.Stub()
    quor36.StubCall(stub, 1, lambda addr, data, elapsed, limit: data[::-1])
    port = stub.start("echo")
    proxy = quor36.Proxy()
    calls = quor36.ProxyCall(proxy, 1)
    proxy.start("127.0.0.1:%d" % port)
    proxy.wait_connected(10.0)
    print(calls.call(b"hello"))  # b'olleh'
    quor36.finalize()           # closes everything still open

Objects. Stub and Proxy are endpoints; each pattern class (StubCall, ProxyEvent, ...) is built on
one endpoint and owned by it: it lives at least as long as its endpoint stays open, so it need
not be kept in a variable. close() (or leaving a `with` block, or garbage collection) frees the
library object exactly once; afterwards every method raises QuorError with code
QUOR_ERR_NULL_RETURN_OBJECT_. Closing an endpoint closes its pattern objects first. Closing a
pattern object stops its endpoint (the library's rule: an interface built on a given endpoint
stops it when it goes). finalize() closes every object still open before the library stops;
it also runs at interpreter exit when the program did not call it.

Errors. Every failure of the library is raised as QuorError: .code is the 32-bit error code
(unsigned, as in the C header: 0x80000003 is QUOR_ERR_NOT_SUPPORT_CODE_), .text the library's
name for it (quor_get_err_str). Delegated answers reach their on_return handler as a code,
not as an exception (0 for success).

Handlers. The handler functions given to a constructor run on the library's listener threads,
several at once, with the GIL taken by ctypes. Buffers arrive as bytes (copied; b"" when
empty), addresses as Address. A handler that answers (on_call, on_callback) returns the answer
as bytes-like (None: no bytes); one that decides (on_call, on_callback, a stub's on_link)
refuses by raising QuorError(code), and the code travels back to the requester. Any other
exception never reaches the library: its traceback is printed on stderr and the notification
returns HANDLER_FAILED (QUOR_ERR_UNKNOWN_) where it returns an error (a call is answered with
it, a link refused), and nothing where it returns none. An answer longer than the capacity the
pattern object was built with is answered with QUOR_ERR_TOO_BIG_SIZE_ instead.

Thread safety. Every method may be called from any thread, also from inside handlers. close()
waits for the methods of that object running on other threads (a blocking call at most for its
limit), and, as the library does, for its handlers running on other threads; called inside one
of the library's handlers it hands the freeing to a helper thread and returns at once. A Loan
(ProxyCommand.get, StubInformation.get) is the exception: it belongs to the thread that got it,
and close() of its object also waits for a get() that waits for another thread's Loan.

Kept data. Command and information histories come back as lists of HistoryEntry, copied out
of the library's holder, which the binding frees at once. The library's lent buffers never
reach Python: a Loan copies bytes into its buffer with every bound checked.
"""

from .errors import (
    DEFAULT_ANSWER_CAPACITY, DEFAULT_RETURN_SIZE, HANDLER_FAILED, POSTED_LIMIT, QUOR_ERR_ALREADY_CONNECTED_,
    QUOR_ERR_ALREADY_CREATED_, QUOR_ERR_ALREADY_USED_ADDR_, QUOR_ERR_ALREADY_USED_NAME_,
    QUOR_ERR_BOUNDOUT_BUFFER_, QUOR_ERR_BUSY_, QUOR_ERR_BUSY_LOCALHOST_, QUOR_ERR_DISCONNECTED_TCP_,
    QUOR_ERR_DONT_GET_, QUOR_ERR_DURTY_MEMORY_, QUOR_ERR_EMPTY_HISTORY_, QUOR_ERR_EMPTY_PROCESS_MEMORY_,
    QUOR_ERR_EMPTY_QUOR_MEMORY_, QUOR_ERR_IS_NOT_CREATED_, QUOR_ERR_LOCAL_TIMEOUT_, QUOR_ERR_NONE_,
    QUOR_ERR_NOT_CONNECTED_TCP_, QUOR_ERR_NOT_EXIST_SYNC_DATA_, QUOR_ERR_NOT_IMPLEMENT_,
    QUOR_ERR_NOT_INITIALIZE_, QUOR_ERR_NOT_QUOR35_PROTOCOL_, QUOR_ERR_NOT_SUPPORT_CODE_,
    QUOR_ERR_NULL_RETURN_OBJECT_, QUOR_ERR_OBJECT_IS_NOT_EXIST_, QUOR_ERR_OVERLAPED_PACKET_,
    QUOR_ERR_REMOTE_TIMEOUT_, QUOR_ERR_SHUTDOWN_, QUOR_ERR_TOO_BIG_SIZE_, QUOR_ERR_UNKNOWN_,
    QUOR_ERR_UNUSED_DYNAMIC_BUFFER_, QUOR_MAX_DATAGRAM_SIZE_, QUOR_NAME_PORT_, QUOR_SYNC_ON_POST_,
    QUOR_SYNC_ON_TIMER_, QuorError, _ERROR_NAMES, get_err_str,
)
from ._native import Address, library
from ._handles import Promise
from .lifecycle import finalize, initialize, named_addresses
from .endpoints import Proxy, Stub
from .requests import (
    ProxyCall, ProxyCallback, ProxySignal, ProxySignalback, StubCall, StubCallback, StubSignal,
    StubSignalback,
)
from .links import (
    DEFAULT_READ_CAPACITY, HistoryEntry, Loan, ProxyCommand, ProxyEvent, ProxyInformation, StubCommand,
    StubEvent, StubInformation,
)
from .datagrams import ProxyDatagram, StubDatagram

__all__ = [
    "Address", "DEFAULT_ANSWER_CAPACITY", "DEFAULT_READ_CAPACITY", "DEFAULT_RETURN_SIZE", "HANDLER_FAILED",
    "HistoryEntry", "Loan", "POSTED_LIMIT", "Promise", "Proxy", "ProxyCall", "ProxyCallback", "ProxyCommand",
    "ProxyDatagram", "ProxyEvent", "ProxyInformation", "ProxySignal", "ProxySignalback",
    "QUOR_ERR_ALREADY_CONNECTED_", "QUOR_ERR_ALREADY_CREATED_", "QUOR_ERR_ALREADY_USED_ADDR_",
    "QUOR_ERR_ALREADY_USED_NAME_", "QUOR_ERR_BOUNDOUT_BUFFER_", "QUOR_ERR_BUSY_", "QUOR_ERR_BUSY_LOCALHOST_",
    "QUOR_ERR_DISCONNECTED_TCP_", "QUOR_ERR_DONT_GET_", "QUOR_ERR_DURTY_MEMORY_", "QUOR_ERR_EMPTY_HISTORY_",
    "QUOR_ERR_EMPTY_PROCESS_MEMORY_", "QUOR_ERR_EMPTY_QUOR_MEMORY_", "QUOR_ERR_IS_NOT_CREATED_",
    "QUOR_ERR_LOCAL_TIMEOUT_", "QUOR_ERR_NONE_", "QUOR_ERR_NOT_CONNECTED_TCP_",
    "QUOR_ERR_NOT_EXIST_SYNC_DATA_", "QUOR_ERR_NOT_IMPLEMENT_", "QUOR_ERR_NOT_INITIALIZE_",
    "QUOR_ERR_NOT_QUOR35_PROTOCOL_", "QUOR_ERR_NOT_SUPPORT_CODE_", "QUOR_ERR_NULL_RETURN_OBJECT_",
    "QUOR_ERR_OBJECT_IS_NOT_EXIST_", "QUOR_ERR_OVERLAPED_PACKET_", "QUOR_ERR_REMOTE_TIMEOUT_",
    "QUOR_ERR_SHUTDOWN_", "QUOR_ERR_TOO_BIG_SIZE_", "QUOR_ERR_UNKNOWN_", "QUOR_ERR_UNUSED_DYNAMIC_BUFFER_",
    "QUOR_MAX_DATAGRAM_SIZE_", "QUOR_NAME_PORT_", "QUOR_SYNC_ON_POST_", "QUOR_SYNC_ON_TIMER_", "QuorError",
    "Stub", "StubCall", "StubCallback", "StubCommand", "StubDatagram", "StubEvent", "StubInformation",
    "StubSignal", "StubSignalback", "finalize", "get_err_str", "initialize", "library", "named_addresses",
]
