"""Datagrams: a stub casts or broadcasts, its proxies receive."""

from typing import Optional, Union

from .errors import _check
from ._native import Address, BytesLike, _PROXY_DATAGRAM, _to_address, library
from ._guard import _bytes_arg, _data, _given, _notification
from ._handles import _Interface
from .endpoints import Proxy, Stub


class StubDatagram(_Interface):
    """Casts datagrams of one code from the stub's port, without link or acknowledgement."""

    _free_function = "quor_stub_datagram_free"

    def __init__(self, stub, code):
        super().__init__(stub, Stub)
        stub._attach(self, library().quor_stub_datagram_alloc, code)

    def cast(self, host: Union[str, Address], data: Optional[BytesLike] = None) -> None:
        """Sends data (at most QUOR_MAX_DATAGRAM_SIZE_ bytes) in one datagram to host (dotted
        text or an Address) at the stub's port; does not block. Success says it left, not that
        it arrived."""
        ip = host.ip if isinstance(host, Address) else Address.of(host, 0).ip
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            _check(library().quor_stub_datagram_cast(h, ip, pointer, size))

    def broadcast(self, data: Optional[BytesLike] = None) -> None:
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
