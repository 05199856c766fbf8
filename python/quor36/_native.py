"""The shared library: where it is found, its prototypes, and addresses as ctypes sees them."""

import collections
import ctypes
import glob
import os
import socket
import sys
import threading
from typing import List, Optional, Union


# What a request or a post takes: any bytes-like object (copied before the call returns).
BytesLike = Union[bytes, bytearray, memoryview]


class _Addr(ctypes.Structure):
    _fields_ = [("ip", ctypes.c_uint32), ("port", ctypes.c_uint16), ("id", ctypes.c_char_p)]


class Address(collections.namedtuple("Address", "ip port id")):
    """An endpoint address: ip (IPv4 in network byte order, as the library keeps it), port and
    id (the endpoint's name, or None). host gives the ip as dotted text."""

    __slots__ = ()

    @property
    def host(self) -> str:
        return socket.inet_ntoa(self.ip.to_bytes(4, sys.byteorder))

    @classmethod
    def of(cls, host: str, port: int, id: Optional[str] = None) -> "Address":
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


def _candidates() -> List[str]:
    path = os.environ.get("QUOR36_LIBRARY")
    if path:
        return [path]  # an explicit choice is not second-guessed
    found = []
    try:
        # Written by `cmake --install`: the library folder of the install this package came
        # from, which holds wherever pip has put the package since.
        from ._location import LIBRARY_DIR

        found.append(os.path.join(LIBRARY_DIR, _LIBRARY_NAME))
    except ImportError:
        pass
    # Imported from an install tree itself: PREFIX/share/quor36/python/quor36/.
    prefix = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
    found += sorted(glob.glob(os.path.join(prefix, "lib*", _LIBRARY_NAME)))
    found += sorted(glob.glob(os.path.join(prefix, "lib", "*", _LIBRARY_NAME)))
    return found + [_LIBRARY_NAME]


def library() -> ctypes.CDLL:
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


