"""Quor36 from Python: stubs, proxies and their interaction patterns over lib64quor36.so.

Standard library only (ctypes). The shared library is looked up, in this order, at the path in
the environment variable QUOR36_LIBRARY, beside an installed copy of this module
(PREFIX/share/quor36/python/quor36.py finds PREFIX/lib*/lib64quor36.so), and through the
system's loader (LD_LIBRARY_PATH, ld.so.cache). It is loaded on first use.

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

import atexit
import collections
import ctypes
import glob
import os
import socket
import sys
import threading
import time
import traceback
import weakref

# ---- Error codes ------------------------------------------------------------------------------
# The C header's table; the values are unsigned 32-bit.
QUOR_ERR_NONE_ = 0x00000000
QUOR_ERR_ALREADY_USED_NAME_ = 0x80000001
QUOR_ERR_OBJECT_IS_NOT_EXIST_ = 0x80000002
QUOR_ERR_NOT_SUPPORT_CODE_ = 0x80000003
QUOR_ERR_NOT_IMPLEMENT_ = 0x80000004
QUOR_ERR_REMOTE_TIMEOUT_ = 0x80000005
QUOR_ERR_BUSY_ = 0x80000006
QUOR_ERR_SHUTDOWN_ = 0x80000007
QUOR_ERR_LOCAL_TIMEOUT_ = 0xC0000000
QUOR_ERR_NOT_CONNECTED_TCP_ = 0xC0000001
QUOR_ERR_BOUNDOUT_BUFFER_ = 0xC0000002
QUOR_ERR_BUSY_LOCALHOST_ = 0xC0000003
QUOR_ERR_TOO_BIG_SIZE_ = 0xC0000004
QUOR_ERR_IS_NOT_CREATED_ = 0xC0000005
QUOR_ERR_NULL_RETURN_OBJECT_ = 0xC0000006
QUOR_ERR_ALREADY_CONNECTED_ = 0xC0000007
QUOR_ERR_ALREADY_CREATED_ = 0xC0000008
QUOR_ERR_DISCONNECTED_TCP_ = 0xC0000009
QUOR_ERR_DURTY_MEMORY_ = 0xC000000A
QUOR_ERR_OVERLAPED_PACKET_ = 0xC000000B
QUOR_ERR_DONT_GET_ = 0xD0000000
QUOR_ERR_EMPTY_QUOR_MEMORY_ = 0xD0000001
QUOR_ERR_EMPTY_PROCESS_MEMORY_ = 0xD0000002
QUOR_ERR_NOT_EXIST_SYNC_DATA_ = 0xD0000003
QUOR_ERR_EMPTY_HISTORY_ = 0xD0000004
QUOR_ERR_ALREADY_USED_ADDR_ = 0xD0000005
QUOR_ERR_NOT_INITIALIZE_ = 0xD0000006
QUOR_ERR_UNUSED_DYNAMIC_BUFFER_ = 0xD0000007
QUOR_ERR_NOT_QUOR35_PROTOCOL_ = 0xD0000008
QUOR_ERR_UNKNOWN_ = 0xFFFFFFFF

_ERROR_NAMES = {value: name for name, value in globals().items() if name.startswith("QUOR_ERR_")}

# What a notification returns when its Python handler raised anything but QuorError.
HANDLER_FAILED = QUOR_ERR_UNKNOWN_

# Default capacities: of the answer buffer a stub call or proxy callback handler fills, and of
# the buffer a blocking call or callback receives its answer in.
DEFAULT_RETURN_SIZE = 4096
DEFAULT_ANSWER_CAPACITY = 65536

QUOR_NAME_PORT_ = 9845
QUOR_MAX_DATAGRAM_SIZE_ = 65000

# How a command or information is sent: once per post, or again every interval.
QUOR_SYNC_ON_POST_ = 0
QUOR_SYNC_ON_TIMER_ = 1
# The limit that posted data carries, the time format's infinite value in seconds: a history
# entry's interval, and exactly the limit on_sync gets for posted data (it never runs out).
POSTED_LIMIT = 4290772992.0


def _unsigned(code):
    return int(code) & 0xFFFFFFFF


def _signed(code):
    code = _unsigned(code)
    return code - 0x100000000 if code & 0x80000000 else code


class QuorError(Exception):
    """A failure reported by the library: .code (unsigned 32-bit) and .text, the library's name
    for it (quor_get_err_str). .detail says more where the binding itself refused (a closed
    object). .needed is set for QUOR_ERR_BOUNDOUT_BUFFER_ from a wait: the size the answer
    needed (the answer itself is gone)."""

    def __init__(self, code, detail=None, needed=None):
        self.code = _unsigned(code)
        self.text = get_err_str(self.code)
        self.detail = detail
        self.needed = needed
        message = "%s (0x%08X)" % (self.text, self.code)
        super().__init__(message + ": " + detail if detail else message)


def _check(error, needed=None):
    if error != 0:
        raise QuorError(error, needed=needed)


# ---- The shared library -----------------------------------------------------------------------


class _Addr(ctypes.Structure):
    _fields_ = [("ip", ctypes.c_uint32), ("port", ctypes.c_uint16), ("id", ctypes.c_char_p)]


class Address(collections.namedtuple("Address", "ip port id")):
    """An endpoint address: ip (IPv4 in network byte order, as the library keeps it), port and
    id (the endpoint's name, or None). host gives the ip as dotted text."""

    __slots__ = ()

    @property
    def host(self):
        return socket.inet_ntoa(self.ip.to_bytes(4, sys.byteorder))

    @classmethod
    def of(cls, host, port, id=None):
        """The address of host (dotted text) and port."""
        return cls(int.from_bytes(socket.inet_aton(host), sys.byteorder), port, id)


def _to_address(addr):
    return Address(addr.ip, addr.port, addr.id.decode("utf-8", "replace") if addr.id else None)


def _to_addr(address):
    if not isinstance(address, Address):
        raise TypeError("an Address is needed, not %s" % type(address).__name__)
    name = address.id.encode() if address.id else None
    return _Addr(address.ip, address.port, name)


_inst = ctypes.c_void_p
_promise = ctypes.c_void_p
_error = ctypes.c_int32
_code = ctypes.c_uint16
_size = ctypes.c_uint32
_seq = ctypes.c_uint32
_bytes_in = ctypes.c_void_p
_size_p = ctypes.POINTER(_size)
_sync_model = ctypes.c_uint8
_holder = ctypes.c_void_p
_double_p = ctypes.POINTER(ctypes.c_double)
_cb = ctypes.CFUNCTYPE

# The callback types of the C header, by notification.
_PROXY_CONNECT = _cb(None, _inst)
_PROXY_CALL_RETURN = _cb(None, _inst, _seq, _error, _bytes_in, _size, ctypes.c_double)
_PROXY_CALLBACK = _cb(_error, _inst, _bytes_in, _size, ctypes.c_void_p, _size_p, ctypes.c_double,
                      ctypes.c_double)
_PROXY_CANCEL = _cb(None, _inst, _error)
_PROXY_LINK = _cb(None, _inst, _seq, _error, ctypes.c_double)  # event, command, information
_PROXY_UNLINK = _cb(None, _inst, _error)
_PROXY_EVENT = _cb(None, _inst, _bytes_in, _size, ctypes.c_double)
_PROXY_SIGNAL_RETURN = _cb(None, _inst, _seq, _error, ctypes.c_double)
_PROXY_SIGNALBACK = _cb(None, _inst, _bytes_in, _size, ctypes.c_double)
_STUB_CONNECT = _cb(None, _inst, _Addr)
_STUB_CALL = _cb(_error, _inst, _Addr, _bytes_in, _size, ctypes.c_void_p, _size_p, ctypes.c_double,
                 ctypes.c_double)
_STUB_CANCEL = _cb(None, _inst, _Addr, _error)
_STUB_CALLBACK_RETURN = _cb(None, _inst, _seq, _Addr, _error, _bytes_in, _size, ctypes.c_double)
_STUB_LINK = _cb(_error, _inst, _Addr, ctypes.c_double, ctypes.c_double)  # event and command
_STUB_UNLINK = _cb(None, _inst, _Addr, _error)  # event, command, information
_STUB_SIGNAL = _cb(None, _inst, _Addr, _bytes_in, _size, ctypes.c_double)
_STUB_SIGNALBACK_RETURN = _cb(None, _inst, _seq, _Addr, _error, ctypes.c_double)
_PROXY_INFORMATION_SYNC = _cb(None, _inst, _sync_model, ctypes.c_double, ctypes.c_double, _bytes_in, _size)
_PROXY_DATAGRAM = _cb(None, _inst, _Addr, _bytes_in, _size, ctypes.c_double)
_STUB_COMMAND_SYNC = _cb(None, _inst, _Addr, _sync_model, ctypes.c_double, ctypes.c_double, _bytes_in, _size)
_STUB_INFORMATION_LINK = _cb(_error, _inst, _Addr, ctypes.c_bool, ctypes.c_double, ctypes.c_double)

# Every function this module calls: name, result, arguments.
_PROTOTYPES = (
    ("quor_initialize", None, [ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t]),
    ("quor_finalize", None, []),
    ("quor_get_err_str", ctypes.c_char_p, [_error]),
    ("quor_named_addresses_alloc", _inst, []),
    ("quor_named_addresses_free", None, [_inst]),
    ("quor_capture_named_addresses", None, [_inst]),
    ("quor_named_addresses_size", ctypes.c_size_t, [_inst]),
    ("quor_named_addresses_name", ctypes.c_char_p, [_inst, ctypes.c_size_t]),
    ("quor_named_addresses_addr_ip", ctypes.c_uint32, [_inst, ctypes.c_size_t]),
    ("quor_named_addresses_addr_port", ctypes.c_uint16, [_inst, ctypes.c_size_t]),
    ("quor_named_addresses_ttl", ctypes.c_uint16, [_inst, ctypes.c_size_t]),
    # Proxy endpoint
    ("quor_proxy_alloc", _inst, [_PROXY_CONNECT, _PROXY_CONNECT]),
    ("quor_proxy_free", None, [_inst]),
    ("quor_proxy_start", _error, [_inst, ctypes.c_char_p]),
    ("quor_proxy_stop", _error, [_inst]),
    ("quor_proxy_is_connected", ctypes.c_bool, [_inst]),
    ("quor_proxy_is_started", ctypes.c_bool, [_inst]),
    ("quor_proxy_get_address", _error, [_inst, ctypes.POINTER(_Addr), ctypes.POINTER(_Addr)]),
    # Proxy call
    ("quor_proxy_call_alloc", _inst, [_code, _inst, _PROXY_CALL_RETURN]),
    ("quor_proxy_call_free", None, [_inst]),
    ("quor_proxy_call_delegate_call", _error,
     [_inst, ctypes.POINTER(_seq), _bytes_in, _size, ctypes.c_double]),
    ("quor_proxy_call_async_call", _promise, [_inst, _bytes_in, _size, ctypes.c_double]),
    ("quor_proxy_call_await_return", _error, [_inst, _promise, ctypes.c_void_p, _size_p, _double_p]),
    ("quor_proxy_call_cancel", None, [_inst, _error]),
    # Proxy callback
    ("quor_proxy_callback_alloc", _inst, [_code, _size, _inst, _PROXY_CALLBACK, _PROXY_CANCEL]),
    ("quor_proxy_callback_free", None, [_inst]),
    # Proxy event
    ("quor_proxy_event_alloc", _inst, [_code, _inst, _PROXY_LINK, _PROXY_UNLINK, _PROXY_EVENT]),
    ("quor_proxy_event_free", None, [_inst]),
    ("quor_proxy_event_is_linked", ctypes.c_bool, [_inst]),
    ("quor_proxy_event_delegate_link", _error, [_inst, ctypes.POINTER(ctypes.c_uint16), ctypes.c_double]),
    ("quor_proxy_event_async_link", _promise, [_inst, ctypes.c_double]),
    ("quor_proxy_event_await_link_return", _error, [_inst, _promise, _double_p]),
    ("quor_proxy_event_unlink", None, [_inst]),
    # Proxy signal
    ("quor_proxy_signal_alloc", _inst, [_code, _inst, _PROXY_SIGNAL_RETURN]),
    ("quor_proxy_signal_free", None, [_inst]),
    ("quor_proxy_signal_delegate_signal", _error,
     [_inst, ctypes.POINTER(_seq), _bytes_in, _size, ctypes.c_double]),
    ("quor_proxy_signal_async_signal", _promise, [_inst, _bytes_in, _size, ctypes.c_double]),
    ("quor_proxy_signal_await_return", _error, [_inst, _promise, _double_p]),
    ("quor_proxy_signal_cancel", None, [_inst, _error]),
    # Proxy signalback
    ("quor_proxy_signalback_alloc", _inst, [_code, _inst, _PROXY_SIGNALBACK, _PROXY_CANCEL]),
    ("quor_proxy_signalback_free", None, [_inst]),
    # Stub endpoint
    ("quor_stub_alloc", _inst, [_STUB_CONNECT, _STUB_CONNECT]),
    ("quor_stub_free", None, [_inst]),
    ("quor_stub_start", _error, [_inst, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint16)]),
    ("quor_stub_stop", _error, [_inst]),
    ("quor_stub_is_started", ctypes.c_bool, [_inst]),
    # Stub call
    ("quor_stub_call_alloc", _inst, [_code, _size, _inst, _STUB_CALL, _STUB_CANCEL]),
    ("quor_stub_call_free", None, [_inst]),
    # Stub callback
    ("quor_stub_callback_alloc", _inst, [_code, _inst, _STUB_CALLBACK_RETURN]),
    ("quor_stub_callback_free", None, [_inst]),
    ("quor_stub_callback_delegate_callback", _error,
     [_inst, ctypes.POINTER(_seq), _Addr, _bytes_in, _size, ctypes.c_double]),
    ("quor_stub_callback_async_callback", _promise, [_inst, _Addr, _bytes_in, _size, ctypes.c_double]),
    ("quor_stub_callback_await_return", _error, [_inst, _promise, ctypes.c_void_p, _size_p, _double_p]),
    ("quor_stub_callback_cancel", None, [_inst, _Addr, _error]),
    # Stub event
    ("quor_stub_event_alloc", _inst, [_code, _inst, _STUB_LINK, _STUB_UNLINK]),
    ("quor_stub_event_free", None, [_inst]),
    ("quor_stub_event_unlink", None, [_inst, _Addr]),
    ("quor_stub_event_unlink_all_proxy", None, [_inst]),
    ("quor_stub_event_notify", _error, [_inst, _bytes_in, _size]),
    ("quor_stub_event_notify_nodata", _error, [_inst]),
    # Stub signal
    ("quor_stub_signal_alloc", _inst, [_code, _inst, _STUB_SIGNAL, _STUB_CANCEL]),
    ("quor_stub_signal_free", None, [_inst]),
    # Stub signalback
    ("quor_stub_signalback_alloc", _inst, [_code, _inst, _STUB_SIGNALBACK_RETURN]),
    ("quor_stub_signalback_free", None, [_inst]),
    ("quor_stub_signalback_delegate_signalback", _error,
     [_inst, ctypes.POINTER(_seq), _Addr, _bytes_in, _size, ctypes.c_double]),
    ("quor_stub_signalback_async_signalback", _promise, [_inst, _Addr, _bytes_in, _size, ctypes.c_double]),
    ("quor_stub_signalback_await_return", _error, [_inst, _promise, _double_p]),
    ("quor_stub_signalback_cancel", None, [_inst, _Addr, _error]),
    # Proxy command
    ("quor_proxy_command_alloc", _inst, [_code, _inst, _PROXY_LINK, _PROXY_UNLINK]),
    ("quor_proxy_command_free", None, [_inst]),
    ("quor_proxy_command_is_linked", ctypes.c_bool, [_inst]),
    ("quor_proxy_command_delegate_link", _error, [_inst, ctypes.POINTER(ctypes.c_uint16), ctypes.c_double]),
    ("quor_proxy_command_async_link", _promise, [_inst, ctypes.c_double]),
    ("quor_proxy_command_await_link_return", _error, [_inst, _promise, _double_p]),
    ("quor_proxy_command_unlink", None, [_inst]),
    ("quor_proxy_command_set_sync_model", None, [_inst, ctypes.c_bool, _sync_model, ctypes.c_double]),
    ("quor_proxy_command_get", ctypes.c_void_p, [_inst, _size]),
    ("quor_proxy_command_cancel", None, [_inst]),
    ("quor_proxy_command_post", _error, [_inst, _size]),
    ("quor_proxy_command_write", _error, [_inst, _bytes_in, _size]),
    ("quor_proxy_command_see_history", _holder, [_inst, ctypes.c_size_t]),
    ("quor_proxy_command_set_history_size", None, [_inst, ctypes.c_size_t]),
    ("quor_proxy_command_read", _error, [_inst, ctypes.c_void_p, _size_p]),
    # Proxy information
    ("quor_proxy_information_alloc", _inst,
     [_code, _inst, _PROXY_LINK, _PROXY_UNLINK, _PROXY_INFORMATION_SYNC]),
    ("quor_proxy_information_free", None, [_inst]),
    ("quor_proxy_information_is_linked", ctypes.c_bool, [_inst]),
    ("quor_proxy_information_delegate_link", _error,
     [_inst, ctypes.POINTER(ctypes.c_uint16), ctypes.c_double]),
    ("quor_proxy_information_async_link", _promise, [_inst, ctypes.c_bool, ctypes.c_double]),
    ("quor_proxy_information_await_link_return", _error, [_inst, _promise, _double_p]),
    ("quor_proxy_information_unlink", None, [_inst]),
    ("quor_proxy_information_set_sync", None, [_inst, ctypes.c_bool]),
    ("quor_proxy_information_see_history", _holder, [_inst, ctypes.c_size_t]),
    ("quor_proxy_information_set_history_size", None, [_inst, ctypes.c_size_t]),
    ("quor_proxy_information_read", _error, [_inst, ctypes.c_void_p, _size_p]),
    # Proxy datagram
    ("quor_proxy_datagram_alloc", _inst, [_code, _inst, _PROXY_DATAGRAM]),
    ("quor_proxy_datagram_free", None, [_inst]),
    # Stub command
    ("quor_stub_command_alloc", _inst, [_code, _inst, _STUB_COMMAND_SYNC, _STUB_LINK, _STUB_UNLINK]),
    ("quor_stub_command_free", None, [_inst]),
    ("quor_stub_command_unlink", None, [_inst, _Addr]),
    ("quor_stub_command_unlink_all_proxy", None, [_inst]),
    ("quor_stub_command_set_sync", None, [_inst, ctypes.c_bool]),
    ("quor_stub_command_see_history", _holder, [_inst, _Addr, ctypes.c_size_t]),
    ("quor_stub_command_set_history_size", None, [_inst, ctypes.c_size_t]),
    ("quor_stub_command_read", _error, [_inst, _Addr, ctypes.c_void_p, _size_p]),
    # Stub information
    ("quor_stub_information_alloc", _inst, [_code, _inst, _STUB_INFORMATION_LINK, _STUB_UNLINK]),
    ("quor_stub_information_free", None, [_inst]),
    ("quor_stub_information_unlink", None, [_inst, _Addr]),
    ("quor_stub_information_unlink_all_proxy", None, [_inst]),
    ("quor_stub_information_set_sync_model", None, [_inst, _sync_model, ctypes.c_double]),
    ("quor_stub_information_get", ctypes.c_void_p, [_inst, _size]),
    ("quor_stub_information_cancel", None, [_inst]),
    ("quor_stub_information_post", _error, [_inst, _size]),
    ("quor_stub_information_write", _error, [_inst, _bytes_in, _size]),
    ("quor_stub_information_see_history", _holder, [_inst, ctypes.c_size_t]),
    ("quor_stub_information_set_history_size", None, [_inst, ctypes.c_size_t]),
    ("quor_stub_information_read", _error, [_inst, ctypes.c_void_p, _size_p]),
    # Stub datagram
    ("quor_stub_datagram_alloc", _inst, [_code, _inst]),
    ("quor_stub_datagram_free", None, [_inst]),
    ("quor_stub_datagram_broadcast", _error, [_inst, _bytes_in, _size]),
    ("quor_stub_datagram_cast", _error, [_inst, ctypes.c_uint32, _bytes_in, _size]),
    # Histories
    ("quor_history_count", ctypes.c_size_t, [_holder]),
    ("quor_history_data", ctypes.c_void_p, [_holder, ctypes.c_size_t]),
    ("quor_history_data_size", _size, [_holder, ctypes.c_size_t]),
    ("quor_history_interval", ctypes.c_double, [_holder, ctypes.c_size_t]),
    ("quor_history_clock", ctypes.c_uint64, [_holder, ctypes.c_size_t]),
    ("quor_history_free", None, [_holder]),
)

_LIBRARY_NAME = "lib64quor36.so"
_load_lock = threading.Lock()
_lib = None


def _candidates():
    path = os.environ.get("QUOR36_LIBRARY")
    if path:
        return [path]  # an explicit choice is not second-guessed
    # Installed as PREFIX/share/quor36/python/quor36.py.
    prefix = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    beside = sorted(glob.glob(os.path.join(prefix, "lib*", _LIBRARY_NAME)))
    beside += sorted(glob.glob(os.path.join(prefix, "lib", "*", _LIBRARY_NAME)))
    return beside + [_LIBRARY_NAME]


def library():
    """The loaded lib64quor36.so (a ctypes.CDLL with every prototype declared); loads it once.
    Raises OSError when it cannot be found."""
    global _lib
    lib = _lib
    if lib is not None:
        return lib
    with _load_lock:
        if _lib is not None:
            return _lib
        failures = []
        for candidate in _candidates():
            try:
                lib = ctypes.CDLL(candidate)
                break
            except OSError as error:
                failures.append(str(error))
        else:
            raise OSError("cannot load %s (set QUOR36_LIBRARY to its path): %s"
                          % (_LIBRARY_NAME, "; ".join(failures)))
        for name, restype, argtypes in _PROTOTYPES:
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        _lib = lib
        return lib


def get_err_str(code):
    """The library's name of an error code ("QUOR_ERR_BUSY_"); "QUOR_ERR_UNKNOWN_" for others."""
    try:
        text = library().quor_get_err_str(_signed(code))
        return text.decode() if text else "QUOR_ERR_UNKNOWN_"
    except OSError:
        return _ERROR_NAMES.get(_unsigned(code), "QUOR_ERR_UNKNOWN_")


# ---- Handler guard ----------------------------------------------------------------------------

_thread_state = threading.local()


def _in_handler():
    return getattr(_thread_state, "depth", 0) > 0


def _report(where):
    try:
        sys.stderr.write("quor36: exception in handler %s, kept from the library:\n" % where)
        traceback.print_exc()
        sys.stderr.flush()
    except Exception:  # a failing stderr must not reach the library either
        pass


def _notification(ctype, where, fn):
    """The ctypes callback for a handler that returns nothing to the library; a null one (the
    library's default behaviour) for None. What it raises is printed and goes no further."""
    if fn is None:
        return ctype()  # a null function pointer

    def run(*args):
        _thread_state.depth = getattr(_thread_state, "depth", 0) + 1
        try:
            fn(*args)
        except BaseException:
            _report(where)
        finally:
            _thread_state.depth -= 1

    return ctype(run)


def _decision(ctype, where, fn):
    """The ctypes callback for a handler whose outcome travels back to the requester: fn
    returns the error code to send (0: success); QuorError raised in it sends its code, any
    other exception HANDLER_FAILED after the traceback is printed. Null for None."""
    if fn is None:
        return ctype()  # a null function pointer

    def run(*args):
        _thread_state.depth = getattr(_thread_state, "depth", 0) + 1
        try:
            return fn(*args)
        except QuorError as error:
            return _signed(error.code)
        except BaseException:
            _report(where)
            return _signed(HANDLER_FAILED)
        finally:
            _thread_state.depth -= 1

    return ctype(run)


def _given(handler, adapter):
    return None if handler is None else adapter


def _with_address(handler):
    """Adapts handler(address, ...) to the C callback (handle, Quor_addr, ...); an error code
    that follows arrives unsigned."""

    def run(_h, addr, *rest):
        handler(_to_address(addr), *(_unsigned(x) for x in rest))

    return run


def _with_error(handler):
    return lambda _h, err: handler(_unsigned(err))


def _data(pointer, size):
    return ctypes.string_at(pointer, size) if pointer and size else b""


def _answer(out_buf, out_size, reply):
    """Writes a handler's reply into the library's answer buffer; the error code to send."""
    if reply is None:
        out_size[0] = 0
        return 0
    reply = bytes(memoryview(reply).cast("B"))
    if len(reply) > out_size[0] or (reply and not out_buf):
        return _signed(QUOR_ERR_TOO_BIG_SIZE_)
    if reply:
        ctypes.memmove(out_buf, reply, len(reply))
    out_size[0] = len(reply)
    return 0


def _bytes_arg(data):
    """A request's bytes as (pointer, size) for the library, which copies them before returning."""
    if data is None:
        return None, 0
    data = bytes(memoryview(data).cast("B"))
    return (data, len(data)) if data else (None, 0)


# ---- Handles ----------------------------------------------------------------------------------

_registry_lock = threading.Lock()
_live = weakref.WeakSet()  # every open handle, closed by finalize
_reapers = set()  # helper threads freeing handles closed inside handlers
_initialized = False


class _Use:
    """`with owner._use() as h:` keeps owner's handle from being freed while h is in use."""

    __slots__ = ("owner",)

    def __init__(self, owner):
        self.owner = owner

    def __enter__(self):
        owner = self.owner
        with owner._state:
            if owner._h is None:
                raise QuorError(QUOR_ERR_NULL_RETURN_OBJECT_, "closed %s" % type(owner).__name__)
            owner._users += 1
            return owner._h

    def __exit__(self, *exc):
        owner = self.owner
        with owner._state:
            owner._users -= 1
            if owner._users == 0:
                owner._state.notify_all()


class _Handle:
    """One library object: its handle, freed exactly once, and the ctypes callbacks that must
    live as long as it does."""

    _free_function = None
    _close_rank = 0  # finalize closes lower ranks first: promises, pattern objects, endpoints

    def __init__(self):
        self._h = None
        self._users = 0
        self._state = threading.Condition(threading.Lock())
        self._keep = ()

    def _own(self, handle):
        if not handle:
            raise QuorError(QUOR_ERR_EMPTY_PROCESS_MEMORY_)
        self._h = handle
        with _registry_lock:
            _live.add(self)

    def _use(self):
        return _Use(self)

    @property
    def closed(self):
        return self._h is None

    def _before_free(self, cascade):
        pass

    def close(self):
        """Frees the library object; later calls do nothing."""
        self._close(cascade=True)

    def _close(self, cascade):
        with self._state:
            handle, self._h = self._h, None
            if handle is None:
                return
            while self._users:
                self._state.wait()
        self._before_free(cascade)
        keep, self._keep = self._keep, ()
        free = getattr(library(), self._free_function)
        if not _in_handler():
            free(handle)
            return

        # The library waits in a free for the object's handlers on other threads, and an event
        # object may not be freed inside its own: another thread frees it, keeping the ctypes
        # callbacks alive until it has.
        def reap():
            free(handle)
            with _registry_lock:
                _reapers.discard(thread)
            del keep[:]

        keep = list(keep)
        thread = threading.Thread(target=reap, name="quor36-free", daemon=True)
        with _registry_lock:
            _reapers.add(thread)
        thread.start()

    def __del__(self):
        # Only what nothing else refers to goes: an endpoint collected before the pattern
        # objects a program still holds leaves them open (the library allows either order).
        try:
            self._close(cascade=False)
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _Endpoint(_Handle):
    _close_rank = 2

    def __init__(self):
        super().__init__()
        self._interfaces = []

    def _attach(self, interface, alloc, *before):
        """Builds interface with alloc(*before, this endpoint, *interface._keep)."""
        with self._use() as h:
            interface._own(alloc(*before, h, *interface._keep))
            with self._state:
                self._interfaces.append(interface)

    def _before_free(self, cascade):
        with self._state:
            interfaces, self._interfaces = self._interfaces, []
        if cascade:
            for interface in reversed(interfaces):
                interface.close()


class _Interface(_Handle):
    _close_rank = 1

    def __init__(self, endpoint, endpoint_type):
        super().__init__()
        if not isinstance(endpoint, endpoint_type):
            raise TypeError("%s is built on a %s, not on %s" % (type(self).__name__, endpoint_type.__name__,
                                                                 type(endpoint).__name__))
        self._promises = weakref.WeakSet()

    def _promise(self, pointer, awaiter, with_answer):
        promise = Promise(self, pointer, awaiter, with_answer)
        with self._state:
            self._promises.add(promise)
        return promise

    def _before_free(self, cascade):
        with self._state:
            promises = list(self._promises)
        for promise in promises:
            promise.close()


class Promise(_Handle):
    """A request under way: wait() once for its outcome. Closing or dropping it unawaited
    discards it (the answer, when it comes, is ignored)."""

    def __init__(self, owner, pointer, awaiter, with_answer):
        super().__init__()
        self._owner = owner
        self._awaiter = awaiter
        self._with_answer = with_answer
        self.elapsed = None  # seconds the exchange took, once wait() has returned or raised
        self._own(pointer)

    def wait(self, capacity=DEFAULT_ANSWER_CAPACITY):
        """Blocks until the outcome arrives or the request's limit runs out, and returns the
        answer's bytes (call, callback) or None (signal, signalback, link); raises QuorError for
        every failure. An answer longer than capacity raises QUOR_ERR_BOUNDOUT_BUFFER_ with
        .needed set (the answer is gone)."""
        with self._state:
            pointer, self._h = self._h, None
        if pointer is None:
            raise QuorError(QUOR_ERR_NULL_RETURN_OBJECT_, "promise already awaited or closed")
        use = self._owner._use()
        try:
            h = use.__enter__()
        except QuorError:
            _discard(pointer)
            raise
        try:
            elapsed = ctypes.c_double(0.0)
            if not self._with_answer:
                error = self._awaiter(h, pointer, ctypes.byref(elapsed))
                self.elapsed = elapsed.value
                _check(error)
                return None
            buffer = ctypes.create_string_buffer(capacity) if capacity else None
            size = _size(capacity)
            error = self._awaiter(h, pointer, buffer, ctypes.byref(size), ctypes.byref(elapsed))
            self.elapsed = elapsed.value
            if _unsigned(error) == QUOR_ERR_BOUNDOUT_BUFFER_:
                raise QuorError(error, needed=size.value)
            _check(error)
            return buffer.raw[: size.value] if buffer is not None else b""
        finally:
            use.__exit__(None, None, None)

    def _close(self, cascade):
        with self._state:
            pointer, self._h = self._h, None
        if pointer is not None:
            _discard(pointer)


def _discard(pointer):
    # An await given no object consumes its promise without waiting: the library's way to drop one.
    library().quor_proxy_signal_await_return(None, pointer, None)


# ---- Library ----------------------------------------------------------------------------------


def initialize(thread_count=8, call_buffer_count=16, udp_buffer_count=1):
    """Starts the library: thread_count listener threads run the handlers (at least 1: Python
    has no way to pump messages itself); call_buffer_count requests may wait in the queue before
    the next is refused with QUOR_ERR_BUSY_. Does nothing when already started."""
    global _initialized
    if thread_count < 1:
        raise ValueError("thread_count must be at least 1")
    lib = library()
    with _registry_lock:
        if not _initialized:
            lib.quor_initialize(thread_count, call_buffer_count, udp_buffer_count)
            _initialized = True


def finalize():
    """Closes every object still open (promises, pattern objects, endpoints), then stops the
    library. Not from inside a handler. Does nothing when not started."""
    global _initialized
    if _in_handler():
        raise RuntimeError("quor36.finalize() inside a handler")
    with _registry_lock:
        if not _initialized:
            return
        live = sorted(_live, key=lambda handle: handle._close_rank)
    # Without the registry lock: closing waits for methods under way, which may create objects.
    for handle in live:
        handle.close()
    with _registry_lock:
        reapers = list(_reapers)
    for thread in reapers:
        thread.join()
    with _registry_lock:
        library().quor_finalize()
        _initialized = False


atexit.register(finalize)


def named_addresses():
    """The stubs other processes announce: a list of (name, Address, seconds to live)."""
    lib = library()
    snapshot = lib.quor_named_addresses_alloc()
    if not snapshot:
        raise QuorError(QUOR_ERR_EMPTY_PROCESS_MEMORY_)
    try:
        lib.quor_capture_named_addresses(snapshot)
        result = []
        for i in range(lib.quor_named_addresses_size(snapshot)):
            name = (lib.quor_named_addresses_name(snapshot, i) or b"").decode("utf-8", "replace")
            address = Address(lib.quor_named_addresses_addr_ip(snapshot, i),
                              lib.quor_named_addresses_addr_port(snapshot, i), name)
            result.append((name, address, lib.quor_named_addresses_ttl(snapshot, i)))
        return result
    finally:
        lib.quor_named_addresses_free(snapshot)


# ---- Endpoints --------------------------------------------------------------------------------


class Stub(_Endpoint):
    """A server endpoint; on_connect(address) and on_disconnect(address) follow its proxies."""

    _free_function = "quor_stub_free"

    def __init__(self, on_connect=None, on_disconnect=None):
        super().__init__()
        self._keep = (
            _notification(_STUB_CONNECT, "on_connect", _given(on_connect, _with_address(on_connect))),
            _notification(_STUB_CONNECT, "on_disconnect",
                          _given(on_disconnect, _with_address(on_disconnect))),
        )
        self._own(library().quor_stub_alloc(*self._keep))

    def start(self, name=None, port=0):
        """Starts under name (None: unnamed) on port (0: a free one); returns the port."""
        actual = ctypes.c_uint16(port)
        with self._use() as h:
            _check(library().quor_stub_start(h, name.encode() if name else None, ctypes.byref(actual)))
        return actual.value

    def stop(self):
        with self._use() as h:
            _check(library().quor_stub_stop(h))

    def is_started(self):
        with self._use() as h:
            return library().quor_stub_is_started(h)


class Proxy(_Endpoint):
    """A client endpoint; on_connect() and on_disconnect() follow its connection."""

    _free_function = "quor_proxy_free"

    def __init__(self, on_connect=None, on_disconnect=None):
        super().__init__()
        # Always installed: wait_connected learns of connections through them.
        self._edge = edge = threading.Condition(threading.Lock())

        def connection_edge(fn):
            def run(_h):
                with edge:
                    edge.notify_all()
                if fn is not None:
                    fn()

            return run

        self._keep = (
            _notification(_PROXY_CONNECT, "on_connect", connection_edge(on_connect)),
            _notification(_PROXY_CONNECT, "on_disconnect", connection_edge(on_disconnect)),
        )
        self._own(library().quor_proxy_alloc(*self._keep))

    def start(self, url):
        """Records the URL ("host:stub_name", "host:port", "stub_name", ...) and returns at once;
        the library connects by itself, and again after a loss."""
        with self._use() as h:
            _check(library().quor_proxy_start(h, url.encode()))

    def stop(self):
        with self._use() as h:
            _check(library().quor_proxy_stop(h))

    def is_connected(self):
        with self._use() as h:
            return library().quor_proxy_is_connected(h)

    def is_started(self):
        with self._use() as h:
            return library().quor_proxy_is_started(h)

    def wait_connected(self, timeout):
        """Waits up to timeout seconds for the connection; whether it stands."""
        deadline = time.monotonic() + timeout
        with self._edge:
            while not self.is_connected():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._edge.wait(left)
        return True

    def get_address(self):
        """(this proxy's Address, its stub's Address); QuorError while not connected."""
        mine, stub = _Addr(), _Addr()
        with self._use() as h:
            _check(library().quor_proxy_get_address(h, ctypes.byref(mine), ctypes.byref(stub)))
            return _to_address(mine), _to_address(stub)


# ---- Answered requests ------------------------------------------------------------------------


class ProxyCall(_Interface):
    """Calls of one code, answered with bytes. on_return(seq, error, data, elapsed) receives the
    answers of delegate_call."""

    _free_function = "quor_proxy_call_free"

    def __init__(self, proxy, code, on_return=None):
        super().__init__(proxy, Proxy)
        self._keep = (_notification(_PROXY_CALL_RETURN, "on_return", _given(on_return, 
            lambda _h, seq, err, data, size, elapsed:
            on_return(seq, _unsigned(err), _data(data, size), elapsed))),)
        proxy._attach(self, library().quor_proxy_call_alloc, code)

    def call(self, data=None, limit=1.0, capacity=DEFAULT_ANSWER_CAPACITY):
        """Blocks for the answer's bytes; QuorError for every failure (the stub handler's code too)."""
        return self.async_call(data, limit).wait(capacity)

    def async_call(self, data=None, limit=1.0):
        """Sends and returns a Promise at once; failures surface at its wait()."""
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            return self._promise(library().quor_proxy_call_async_call(h, pointer, size, limit),
                                 library().quor_proxy_call_await_return, True)

    def delegate_call(self, data=None, limit=1.0):
        """Sends and returns the request's number; the answer goes to on_return."""
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_proxy_call_delegate_call(h, ctypes.byref(seq), pointer, size, limit))
        return seq.value

    def cancel(self, error):
        """Tells the stub (its on_cancel) that this proxy cancels with error."""
        with self._use() as h:
            library().quor_proxy_call_cancel(h, _signed(error))


class StubCall(_Interface):
    """Answers calls of one code: on_call(address, data, elapsed, limit) returns the answer
    (bytes-like of at most max_return_size bytes, or None) or raises QuorError(code) to send
    that code. on_cancel(address, error) hears cancels."""

    _free_function = "quor_stub_call_free"

    def __init__(self, stub, code, on_call=None, on_cancel=None, max_return_size=DEFAULT_RETURN_SIZE):
        super().__init__(stub, Stub)

        def answer(_h, addr, data, size, out, out_size, elapsed, limit):
            return _answer(out, out_size, on_call(_to_address(addr), _data(data, size), elapsed, limit))

        self._keep = (
            _decision(_STUB_CALL, "on_call", _given(on_call, answer)),
            _notification(_STUB_CANCEL, "on_cancel",
                          _given(on_cancel, _with_address(on_cancel))),
        )
        stub._attach(self, library().quor_stub_call_alloc, code, max_return_size)


class ProxySignal(_Interface):
    """Signals of one code, acknowledged without bytes. on_return(seq, error, elapsed) receives
    the verdicts of delegate_signal."""

    _free_function = "quor_proxy_signal_free"

    def __init__(self, proxy, code, on_return=None):
        super().__init__(proxy, Proxy)
        self._keep = (_notification(_PROXY_SIGNAL_RETURN, "on_return", _given(on_return, 
            lambda _h, seq, err, elapsed: on_return(seq, _unsigned(err), elapsed))),)
        proxy._attach(self, library().quor_proxy_signal_alloc, code)

    def signal(self, data=None, limit=1.0):
        """Blocks for the stub's acknowledgement; QuorError for every failure."""
        self.async_signal(data, limit).wait()

    def async_signal(self, data=None, limit=1.0):
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            return self._promise(library().quor_proxy_signal_async_signal(h, pointer, size, limit),
                                 library().quor_proxy_signal_await_return, False)

    def delegate_signal(self, data=None, limit=1.0):
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_proxy_signal_delegate_signal(h, ctypes.byref(seq), pointer, size, limit))
        return seq.value

    def cancel(self, error):
        with self._use() as h:
            library().quor_proxy_signal_cancel(h, _signed(error))


class StubSignal(_Interface):
    """Receives signals of one code, every one acknowledged: on_signal(address, data, elapsed),
    on_cancel(address, error)."""

    _free_function = "quor_stub_signal_free"

    def __init__(self, stub, code, on_signal=None, on_cancel=None):
        super().__init__(stub, Stub)
        self._keep = (
            _notification(_STUB_SIGNAL, "on_signal", _given(on_signal, 
                lambda _h, addr, data, size, elapsed:
                on_signal(_to_address(addr), _data(data, size), elapsed))),
            _notification(_STUB_CANCEL, "on_cancel",
                          _given(on_cancel, _with_address(on_cancel))),
        )
        stub._attach(self, library().quor_stub_signal_alloc, code)


class StubCallback(_Interface):
    """Callbacks of one code toward a connected proxy, named by the Address its stub's
    on_connect reported (or Address(0, 0, name)). on_return(seq, address, error, data, elapsed)
    receives the answers of delegate_callback."""

    _free_function = "quor_stub_callback_free"

    def __init__(self, stub, code, on_return=None):
        super().__init__(stub, Stub)

        def returned(_h, seq, addr, err, data, size, elapsed):
            on_return(seq, _to_address(addr), _unsigned(err), _data(data, size), elapsed)

        self._keep = (_notification(_STUB_CALLBACK_RETURN, "on_return", _given(on_return, returned)),)
        stub._attach(self, library().quor_stub_callback_alloc, code)

    def callback(self, address, data=None, limit=1.0, capacity=DEFAULT_ANSWER_CAPACITY):
        """Blocks for the proxy's answer; as ProxyCall.call."""
        return self.async_callback(address, data, limit).wait(capacity)

    def async_callback(self, address, data=None, limit=1.0):
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            return self._promise(library().quor_stub_callback_async_callback(h, addr, pointer, size, limit),
                                 library().quor_stub_callback_await_return, True)

    def delegate_callback(self, address, data=None, limit=1.0):
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_stub_callback_delegate_callback(h, ctypes.byref(seq), addr, pointer, size,
                                                                   limit))
        return seq.value

    def cancel(self, address, error):
        addr = _to_addr(address)
        with self._use() as h:
            library().quor_stub_callback_cancel(h, addr, _signed(error))


class ProxyCallback(_Interface):
    """Answers callbacks of one code: on_callback(data, elapsed, limit) as StubCall's on_call,
    without the address; on_cancel(error)."""

    _free_function = "quor_proxy_callback_free"

    def __init__(self, proxy, code, on_callback=None, on_cancel=None, max_return_size=DEFAULT_RETURN_SIZE):
        super().__init__(proxy, Proxy)

        def answer(_h, data, size, out, out_size, elapsed, limit):
            return _answer(out, out_size, on_callback(_data(data, size), elapsed, limit))

        self._keep = (
            _decision(_PROXY_CALLBACK, "on_callback", _given(on_callback, answer)),
            _notification(_PROXY_CANCEL, "on_cancel", _given(on_cancel, _with_error(on_cancel))),
        )
        proxy._attach(self, library().quor_proxy_callback_alloc, code, max_return_size)


class StubSignalback(_Interface):
    """Signalbacks of one code toward a connected proxy (by its Address); on_return(seq,
    address, error, elapsed) receives the verdicts of delegate_signalback."""

    _free_function = "quor_stub_signalback_free"

    def __init__(self, stub, code, on_return=None):
        super().__init__(stub, Stub)
        self._keep = (_notification(_STUB_SIGNALBACK_RETURN, "on_return", _given(on_return, 
            lambda _h, seq, addr, err, elapsed: on_return(seq, _to_address(addr), _unsigned(err), elapsed))),)
        stub._attach(self, library().quor_stub_signalback_alloc, code)

    def signalback(self, address, data=None, limit=1.0):
        """Blocks for the proxy's acknowledgement; QuorError for every failure."""
        self.async_signalback(address, data, limit).wait()

    def async_signalback(self, address, data=None, limit=1.0):
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            pointer = library().quor_stub_signalback_async_signalback(h, addr, pointer, size, limit)
            return self._promise(pointer, library().quor_stub_signalback_await_return, False)

    def delegate_signalback(self, address, data=None, limit=1.0):
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_stub_signalback_delegate_signalback(h, ctypes.byref(seq), addr, pointer,
                                                                       size, limit))
        return seq.value

    def cancel(self, address, error):
        addr = _to_addr(address)
        with self._use() as h:
            library().quor_stub_signalback_cancel(h, addr, _signed(error))


class ProxySignalback(_Interface):
    """Receives signalbacks of one code, every one acknowledged: on_signalback(data, elapsed),
    on_cancel(error)."""

    _free_function = "quor_proxy_signalback_free"

    def __init__(self, proxy, code, on_signalback=None, on_cancel=None):
        super().__init__(proxy, Proxy)
        self._keep = (
            _notification(_PROXY_SIGNALBACK, "on_signalback", _given(on_signalback, 
                lambda _h, data, size, elapsed: on_signalback(_data(data, size), elapsed))),
            _notification(_PROXY_CANCEL, "on_cancel", _given(on_cancel, _with_error(on_cancel))),
        )
        proxy._attach(self, library().quor_proxy_signalback_alloc, code)


# ---- Links ------------------------------------------------------------------------------------


class _ProxyLink(_Interface):
    """The link of a proxy pattern (event, command, information) to its stub; the C functions
    are named _prefix + "_is_linked" and so on."""

    _prefix = None

    def _function(self, name):
        return getattr(library(), self._prefix + name)

    def is_linked(self):
        with self._use() as h:
            return self._function("_is_linked")(h)

    def link(self, limit=1.0):
        """Blocks until the stub accepts (is_linked from then on); QuorError when refused or failed."""
        self.async_link(limit).wait()

    def async_link(self, limit=1.0):
        with self._use() as h:
            return self._promise(self._function("_async_link")(h, limit),
                                 self._function("_await_link_return"), False)

    def delegate_link(self, limit=1.0):
        """Asks for the link and returns the request's number; the verdict goes to on_link."""
        num = ctypes.c_uint16(0)
        with self._use() as h:
            _check(self._function("_delegate_link")(h, ctypes.byref(num), limit))
        return num.value

    def unlink(self):
        """Ends the link and tells the stub; nothing when not linked."""
        with self._use() as h:
            self._function("_unlink")(h)


def _link_notifications(on_link, on_unlink):
    """The callbacks of a proxy link's verdict and end, in the order the allocs take them."""
    return (
        _notification(_PROXY_LINK, "on_link",
                      _given(on_link, lambda _h, seq, err, elapsed: on_link(seq, _unsigned(err), elapsed))),
        _notification(_PROXY_UNLINK, "on_unlink", _given(on_unlink, _with_error(on_unlink))),
    )


class _StubLink(_Interface):
    """The links of a stub pattern (event, command, information) to its proxies."""

    _prefix = None

    def unlink(self, address):
        """Ends the link of the proxy at address and tells it; nothing when it is not linked."""
        addr = _to_addr(address)
        with self._use() as h:
            getattr(library(), self._prefix + "_unlink")(h, addr)

    def unlink_all(self):
        with self._use() as h:
            getattr(library(), self._prefix + "_unlink_all_proxy")(h)


def _accept(on_link):
    """A stub's link decision: on_link(address, *rest) accepts by returning."""

    def decide(_h, addr, *rest):
        on_link(_to_address(addr), *rest)
        return 0

    return _given(on_link, decide)


class ProxyEvent(_ProxyLink):
    """A link to one event code of the stub. on_event(data, elapsed) receives notifications,
    on_link(seq, error, elapsed) the verdict of delegate_link, on_unlink(error) the end of the
    link from the stub's side (0) or by a lost connection."""

    _free_function = "quor_proxy_event_free"
    _prefix = "quor_proxy_event"

    def __init__(self, proxy, code, on_event=None, on_link=None, on_unlink=None):
        super().__init__(proxy, Proxy)
        self._keep = _link_notifications(on_link, on_unlink) + (
            _notification(_PROXY_EVENT, "on_event", _given(on_event,
                lambda _h, data, size, elapsed: on_event(_data(data, size), elapsed))),
        )
        proxy._attach(self, library().quor_proxy_event_alloc, code)


class StubEvent(_StubLink):
    """One event code: on_link(address, elapsed, limit) accepts a proxy's link by returning and
    refuses it by raising QuorError(code); on_unlink(address, error) hears links end from the
    proxy's side, and every unlink a proxy sends, linked or not (quor_event.hh)."""

    _free_function = "quor_stub_event_free"
    _prefix = "quor_stub_event"

    def __init__(self, stub, code, on_link=None, on_unlink=None):
        super().__init__(stub, Stub)
        self._keep = (
            _decision(_STUB_LINK, "on_link", _accept(on_link)),
            _notification(_STUB_UNLINK, "on_unlink",
                          _given(on_unlink, _with_address(on_unlink))),
        )
        stub._attach(self, library().quor_stub_event_alloc, code)

    def notify(self, data=None):
        """Sends data (None: a notification without bytes) to every linked proxy."""
        with self._use() as h:
            if data is None:
                _check(library().quor_stub_event_notify_nodata(h))
            else:
                pointer, size = _bytes_arg(data)
                _check(library().quor_stub_event_notify(h, pointer, size))


# ---- Kept data: command and information -------------------------------------------------------

DEFAULT_READ_CAPACITY = 4096
_MAX_SIZE = 0xFFFFFFFF


class HistoryEntry(collections.namedtuple("HistoryEntry", "data interval clock")):
    """One message a command or information kept: data (bytes, b"" without payload), interval
    (the limit it carried in seconds: POSTED_LIMIT for posted data, the interval on the sending
    side and the time left at dispatch on the receiving side for periodic data) and clock
    (steady-clock nanoseconds of the post, or of the dispatch on the receiving side)."""

    __slots__ = ()


def _history(holder):
    """The entries of a see_history holder, newest first, copied; the holder is freed exactly
    once. A null holder stands for no history. Called while the pattern object is in use, so
    that finalize never comes between the see and the free."""
    if not holder:
        return []
    lib = library()
    try:
        return [HistoryEntry(_data(lib.quor_history_data(holder, i), lib.quor_history_data_size(holder, i)),
                             lib.quor_history_interval(holder, i), lib.quor_history_clock(holder, i))
                for i in range(lib.quor_history_count(holder))]
    finally:
        lib.quor_history_free(holder)


def _read_newest(read, capacity):
    """The newest kept message through read(buffer, size pointer): at most capacity bytes, or
    all of it for None. The library copies what fits and reports the size only when it is
    smaller than the capacity, so a full buffer is read again in one twice as large."""
    size = _size()
    room = DEFAULT_READ_CAPACITY if capacity is None else capacity
    while True:
        buffer = ctypes.create_string_buffer(room) if room else None
        size.value = room
        _check(read(buffer, ctypes.byref(size)))
        if capacity is not None or size.value < room or room == _MAX_SIZE:
            return buffer.raw[: size.value] if buffer is not None else b""
        room = min(room * 2, _MAX_SIZE)


def _checked_size(size):
    """size as the library's 32-bit size; ctypes would cut a larger one down silently, and a
    Loan believing in more bytes than were lent would write past the buffer."""
    size = int(size)
    if not 0 <= size <= _MAX_SIZE:
        raise ValueError("a size is within 0 and %d, not %d" % (_MAX_SIZE, size))
    return size


def _check_model(model):
    if model not in (QUOR_SYNC_ON_POST_, QUOR_SYNC_ON_TIMER_):
        raise ValueError("the model is QUOR_SYNC_ON_POST_ or QUOR_SYNC_ON_TIMER_, not %r" % (model,))


class Loan:
    """A buffer of size bytes that the library lent to one thread (get): write() into it, then
    post() or cancel() on that same thread; leaving a `with` block cancels it when it was not
    posted. While it is open, every other thread's get and write on its object waits, and this
    thread can neither get nor write there. The buffer itself is never handed to Python: every
    write is bounds-checked and refused: QuorError QUOR_ERR_DONT_GET_ once the loan has ended
    or on another thread, QUOR_ERR_NULL_RETURN_OBJECT_ after its object was closed. A stop of
    the endpoint takes the buffer back: writes still succeed, and post then raises
    QUOR_ERR_DONT_GET_ and ends the loan."""

    def __init__(self, owner, pointer, size):
        self._owner = owner
        self._pointer = pointer
        self.size = size
        self._thread = threading.get_ident()
        self._open = True

    @property
    def open(self):
        return self._open

    def _usable(self):
        if not self._open:
            raise QuorError(QUOR_ERR_DONT_GET_, "the loan was posted or cancelled")
        if threading.get_ident() != self._thread:
            raise QuorError(QUOR_ERR_DONT_GET_, "the loan belongs to another thread")

    def write(self, data, offset=0):
        """Copies data into the buffer at offset; ValueError when it does not fit."""
        data = bytes(memoryview(data).cast("B"))
        if offset < 0 or offset + len(data) > self.size:
            raise ValueError("%d bytes at offset %d do not fit a loan of %d" % (len(data), offset, self.size))
        with self._owner._use():
            self._usable()
            if data:
                ctypes.memmove(self._pointer + offset, data, len(data))

    def post(self, size=None):
        """Makes the first size bytes (None: all) the current data, as the object's post. The loan
        ends, also when QuorError QUOR_ERR_BUSY_LOCALHOST_ (posted; a peer misses it) or
        QUOR_ERR_DONT_GET_ (taken back) is raised; other errors leave it open."""
        size = self.size if size is None else _checked_size(size)
        with self._owner._use() as h:
            self._usable()
            error = getattr(library(), self._owner._prefix + "_post")(h, size)
            if _unsigned(error) in (QUOR_ERR_NONE_, QUOR_ERR_BUSY_LOCALHOST_, QUOR_ERR_DONT_GET_):
                self._open = False
        _check(error)

    def cancel(self):
        """Gives the buffer back unposted; nothing when the loan has ended."""
        if not self._open:
            return
        self._usable()
        try:
            with self._owner._use() as h:
                getattr(library(), self._owner._prefix + "_cancel")(h)
        except QuorError:
            pass  # closed: the library took the buffer back with the object
        self._open = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._open and threading.get_ident() == self._thread:
            self.cancel()

    def __del__(self):
        try:
            self.__exit__(None, None, None)
        except Exception:
            pass


class _Source(_Interface):
    """The side that owns the data (the command's proxy, the information's stub): lending,
    posting, history and read. The C functions are named _prefix + "_get" and so on."""

    _prefix = None

    def __init__(self, endpoint, endpoint_type):
        super().__init__(endpoint, endpoint_type)
        self._endpoint = weakref.ref(endpoint)
        self._loans = {}  # thread ident: weak reference to its latest Loan

    def _function(self, name):
        return getattr(library(), self._prefix + name)

    def _own_loan(self):
        with self._state:
            held = self._loans.get(threading.get_ident())
        loan = held() if held is not None else None  # outside the lock: no Loan goes inside it
        return loan if loan is not None and loan.open else None

    def _close(self, cascade):
        # close() waits for the get() of other threads, which may wait for this thread's Loan.
        loan = self._own_loan()
        if loan is not None:
            loan.cancel()
        super()._close(cascade)

    def _refuse_second_loan(self):
        # The library frees a thread's taken-back buffer at that thread's next get or write: an
        # open Loan would then point at freed memory.
        if self._own_loan() is not None:
            raise QuorError(QUOR_ERR_EMPTY_QUOR_MEMORY_,
                            "this thread holds a Loan of this object: post or cancel it")

    def get(self, size):
        """Lends a buffer of size bytes to the calling thread as a Loan. Waits while another
        thread holds one. QuorError QUOR_ERR_IS_NOT_CREATED_ when the endpoint is not started,
        QUOR_ERR_EMPTY_QUOR_MEMORY_ when no buffer is lent (no memory free, this thread holds
        a Loan already, or the endpoint stopped during the wait)."""
        size = _checked_size(size)
        with self._use() as h:
            self._refuse_second_loan()
            pointer = self._function("_get")(h, size)
            if not pointer:
                endpoint = self._endpoint()
                started = endpoint is not None and not endpoint.closed and endpoint.is_started()
                raise QuorError(QUOR_ERR_EMPTY_QUOR_MEMORY_ if started else QUOR_ERR_IS_NOT_CREATED_,
                                "no buffer lent")
            loan = Loan(self, pointer, size)
            with self._state:
                self._loans[threading.get_ident()] = weakref.ref(loan)
            return loan

    def write(self, data=None):
        """get, copy and post in one: data becomes the current data (None or b"": no bytes).
        Waits as get; raises as get and Loan.post."""
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            self._refuse_second_loan()
            _check(self._function("_write")(h, pointer, size))

    def see_history(self, count):
        """The newest count messages kept, as HistoryEntry, newest first."""
        with self._use() as h:
            return _history(self._function("_see_history")(h, count))

    def set_history_size(self, size):
        """How many messages are kept (1 at first; 0 keeps none)."""
        with self._use() as h:
            self._function("_set_history_size")(h, size)

    def read(self, capacity=None):
        """The newest message kept: all of it, or its first capacity bytes. QuorError
        QUOR_ERR_EMPTY_HISTORY_ when nothing is kept, QUOR_ERR_IS_NOT_CREATED_ when the
        endpoint is not started."""
        with self._use() as h:
            return _read_newest(lambda buffer, size: self._function("_read")(h, buffer, size), capacity)


def _sync_handler(on_sync, with_address):
    """Adapts on_sync([address,] model, elapsed, limit, data) to the C callback."""
    if on_sync is None:
        return None
    if with_address:
        return lambda _h, addr, model, elapsed, limit, data, size: on_sync(
            _to_address(addr), model, elapsed, limit, _data(data, size))
    return lambda _h, model, elapsed, limit, data, size: on_sync(model, elapsed, limit, _data(data, size))


class ProxyCommand(_ProxyLink, _Source):
    """A command: data this proxy owns and keeps its stub in step with, once linked (link as
    ProxyEvent; on_link(seq, error, elapsed), on_unlink(error)). write(data), or get(size) and
    the Loan's post, sets the current command; set_sync_model chooses when it is sent (a
    periodic sender stops when the object is closed, as finalize does first). The history holds
    what was sent."""

    _free_function = "quor_proxy_command_free"
    _prefix = "quor_proxy_command"

    def __init__(self, proxy, code, on_link=None, on_unlink=None):
        super().__init__(proxy, Proxy)
        self._keep = _link_notifications(on_link, on_unlink)
        proxy._attach(self, library().quor_proxy_command_alloc, code)

    def set_sync_model(self, model, interval=1.0, reliable=True):
        """QUOR_SYNC_ON_POST_: one message per post; QUOR_SYNC_ON_TIMER_: the current command
        again every interval seconds (an interval that is not a positive number changes
        nothing). reliable False lets the stub shed commands under load."""
        _check_model(model)
        with self._use() as h:
            library().quor_proxy_command_set_sync_model(h, reliable, model, interval)


class StubCommand(_StubLink):
    """Receives the commands of its linked proxies: on_sync(address, model, elapsed, limit,
    data) for each (limit POSTED_LIMIT for posted ones, what is left of the interval for
    periodic ones); on_link(address, elapsed, limit) and on_unlink(address, error) as
    StubEvent's. Keeps a history per linked proxy, named by its Address (or Address(0, 0,
    name))."""

    _free_function = "quor_stub_command_free"
    _prefix = "quor_stub_command"

    def __init__(self, stub, code, on_sync=None, on_link=None, on_unlink=None):
        super().__init__(stub, Stub)
        self._keep = (
            _notification(_STUB_COMMAND_SYNC, "on_sync", _sync_handler(on_sync, True)),
            _decision(_STUB_LINK, "on_link", _accept(on_link)),
            _notification(_STUB_UNLINK, "on_unlink", _given(on_unlink, _with_address(on_unlink))),
        )
        stub._attach(self, library().quor_stub_command_alloc, code)

    def set_sync(self, use_on_sync):
        """Whether on_sync is called (true at first); the history is kept either way."""
        with self._use() as h:
            library().quor_stub_command_set_sync(h, use_on_sync)

    def see_history(self, address, count):
        """The newest count commands of the proxy at address, as HistoryEntry, newest first;
        empty when it is not linked or the stub is not started."""
        addr = _to_addr(address)
        with self._use() as h:
            return _history(library().quor_stub_command_see_history(h, addr, count))

    def set_history_size(self, size):
        """How many commands are kept per proxy (1 at first; 0 keeps none)."""
        with self._use() as h:
            library().quor_stub_command_set_history_size(h, size)

    def read(self, address, capacity=None):
        """The newest command of the proxy at address, as _Source.read."""
        addr = _to_addr(address)
        with self._use() as h:
            return _read_newest(lambda buffer, size: library().quor_stub_command_read(h, addr, buffer, size),
                                capacity)


class StubInformation(_StubLink, _Source):
    """An information: data this stub owns and keeps its linked proxies in step with.
    write(data), or get(size) and the Loan's post, publishes it; set_sync_model chooses when.
    on_link(address, reliable, elapsed, limit) accepts a link by returning and refuses it by
    raising QuorError(code); on_unlink(address, error). The history holds what was published."""

    _free_function = "quor_stub_information_free"
    _prefix = "quor_stub_information"

    def __init__(self, stub, code, on_link=None, on_unlink=None):
        super().__init__(stub, Stub)
        self._keep = (
            _decision(_STUB_INFORMATION_LINK, "on_link", _accept(on_link)),
            _notification(_STUB_UNLINK, "on_unlink", _given(on_unlink, _with_address(on_unlink))),
        )
        stub._attach(self, library().quor_stub_information_alloc, code)

    def set_sync_model(self, model, interval=1.0):
        """As ProxyCommand.set_sync_model, without the reliability."""
        _check_model(model)
        with self._use() as h:
            library().quor_stub_information_set_sync_model(h, model, interval)


class ProxyInformation(_ProxyLink):
    """Receives its stub's information once linked: on_sync(model, elapsed, limit, data) for
    each; on_link(seq, error, elapsed) and on_unlink(error) as ProxyEvent's. Keeps a history of
    what arrived during the standing link."""

    _free_function = "quor_proxy_information_free"
    _prefix = "quor_proxy_information"

    def __init__(self, proxy, code, on_sync=None, on_link=None, on_unlink=None):
        super().__init__(proxy, Proxy)
        self._keep = _link_notifications(on_link, on_unlink) + (
            _notification(_PROXY_INFORMATION_SYNC, "on_sync", _sync_handler(on_sync, False)),
        )
        proxy._attach(self, library().quor_proxy_information_alloc, code)

    def link(self, limit=1.0, reliable=True):
        """As ProxyEvent.link. reliable False asks for a multicast link, which fails with
        QUOR_ERR_NOT_IMPLEMENT_ where this host cannot join the group (the library logs the
        system's reason); link with reliable True then."""
        self.async_link(limit, reliable).wait()

    def async_link(self, limit=1.0, reliable=True):
        with self._use() as h:
            return self._promise(library().quor_proxy_information_async_link(h, reliable, limit),
                                 library().quor_proxy_information_await_link_return, False)

    def set_sync(self, use_on_sync):
        """Whether on_sync is called (true at first); the history is kept either way."""
        with self._use() as h:
            library().quor_proxy_information_set_sync(h, use_on_sync)

    def see_history(self, count):
        """The newest count informations received during the standing link, as HistoryEntry,
        newest first; empty when not linked."""
        with self._use() as h:
            return _history(library().quor_proxy_information_see_history(h, count))

    def set_history_size(self, size):
        with self._use() as h:
            library().quor_proxy_information_set_history_size(h, size)

    def read(self, capacity=None):
        """The newest information received, as _Source.read (QUOR_ERR_EMPTY_HISTORY_ also when
        not linked)."""
        with self._use() as h:
            return _read_newest(lambda buffer, size: library().quor_proxy_information_read(h, buffer, size),
                                capacity)


# ---- Datagrams --------------------------------------------------------------------------------


class StubDatagram(_Interface):
    """Casts datagrams of one code from the stub's port, without link or acknowledgement."""

    _free_function = "quor_stub_datagram_free"

    def __init__(self, stub, code):
        super().__init__(stub, Stub)
        stub._attach(self, library().quor_stub_datagram_alloc, code)

    def cast(self, host, data=None):
        """Sends data (at most QUOR_MAX_DATAGRAM_SIZE_ bytes) in one datagram to host (dotted
        text or an Address) at the stub's port; does not block. Success says it left, not that
        it arrived."""
        ip = host.ip if isinstance(host, Address) else Address.of(host, 0).ip
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            _check(library().quor_stub_datagram_cast(h, ip, pointer, size))

    def broadcast(self, data=None):
        """cast to 255.255.255.255 (lost, still with success, where there is no route to it)."""
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            _check(library().quor_stub_datagram_broadcast(h, pointer, size))


class ProxyDatagram(_Interface):
    """Receives the datagrams of one code that the proxy's stub casts or broadcasts:
    on_datagram(address, data, elapsed), address the stub's as the datagram came (no id)."""

    _free_function = "quor_proxy_datagram_free"

    def __init__(self, proxy, code, on_datagram=None):
        super().__init__(proxy, Proxy)
        def received(_h, addr, data, size, elapsed):
            on_datagram(_to_address(addr), _data(data, size), elapsed)

        self._keep = (_notification(_PROXY_DATAGRAM, "on_datagram", _given(on_datagram, received)),)
        proxy._attach(self, library().quor_proxy_datagram_alloc, code)
