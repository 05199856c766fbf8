"""Stub and Proxy, the endpoints every pattern object is built on."""

import ctypes
import threading
import time
from typing import Optional, Tuple

from .errors import _check
from ._native import Address, _Addr, _PROXY_CONNECT, _STUB_CONNECT, _to_address, library
from ._guard import _given, _notification, _with_address
from ._handles import _Endpoint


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

    def start(self, name: Optional[str] = None, port: int = 0) -> int:
        """Starts under name (None: unnamed) on port (0: a free one); returns the port."""
        actual = ctypes.c_uint16(port)
        with self._use() as h:
            _check(library().quor_stub_start(h, name.encode() if name else None, ctypes.byref(actual)))
        return actual.value

    def stop(self) -> None:
        with self._use() as h:
            _check(library().quor_stub_stop(h))

    def is_started(self) -> bool:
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

    def start(self, url: str) -> None:
        """Records the URL ("host:stub_name", "host:port", "stub_name", ...) and returns at once;
        the library connects by itself, about a second later, and again after a loss. A URL
        that can never connect (no stub, a port outside 1..65535, a host that does not resolve)
        raises QuorError QUOR_ERR_NOT_CONNECTED_TCP_."""
        with self._use() as h:
            _check(library().quor_proxy_start(h, url.encode()))

    def stop(self) -> None:
        with self._use() as h:
            _check(library().quor_proxy_stop(h))

    def is_connected(self) -> bool:
        with self._use() as h:
            return library().quor_proxy_is_connected(h)

    def is_started(self) -> bool:
        with self._use() as h:
            return library().quor_proxy_is_started(h)

    def wait_connected(self, timeout: float) -> bool:
        """Waits up to timeout seconds for the connection; whether it stands."""
        deadline = time.monotonic() + timeout
        with self._edge:
            while not self.is_connected():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._edge.wait(left)
        return True

    def get_address(self) -> Tuple[Address, Address]:
        """(this proxy's Address, its stub's Address); QuorError while not connected."""
        mine, stub = _Addr(), _Addr()
        with self._use() as h:
            _check(library().quor_proxy_get_address(h, ctypes.byref(mine), ctypes.byref(stub)))
            return _to_address(mine), _to_address(stub)
