"""Answered requests: call, signal, callback and signalback."""

import ctypes
from typing import Optional

from .errors import DEFAULT_ANSWER_CAPACITY, DEFAULT_RETURN_SIZE, _check, _signed, _unsigned
from ._native import (
    Address, BytesLike,
    _PROXY_CALLBACK, _PROXY_CALL_RETURN, _PROXY_CANCEL, _PROXY_SIGNALBACK, _PROXY_SIGNAL_RETURN, _STUB_CALL,
    _STUB_CALLBACK_RETURN, _STUB_CANCEL, _STUB_SIGNAL, _STUB_SIGNALBACK_RETURN, _seq, _to_addr, _to_address,
    library,
)
from ._guard import _answer, _bytes_arg, _data, _decision, _given, _notification, _with_address, _with_error
from ._handles import Promise, _Interface
from .endpoints import Proxy, Stub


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

    def call(self, data: Optional[BytesLike] = None, limit: float = 1.0, capacity: int = DEFAULT_ANSWER_CAPACITY) -> bytes:
        """Blocks for the answer's bytes; QuorError for every failure (the stub handler's code too)."""
        return self.async_call(data, limit).wait(capacity)

    def async_call(self, data: Optional[BytesLike] = None, limit: float = 1.0) -> Promise:
        """Sends and returns a Promise at once; failures surface at its wait()."""
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            return self._promise(library().quor_proxy_call_async_call(h, pointer, size, limit),
                                 library().quor_proxy_call_await_return, True)

    def delegate_call(self, data: Optional[BytesLike] = None, limit: float = 1.0) -> int:
        """Sends and returns the request's number; the answer goes to on_return."""
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_proxy_call_delegate_call(h, ctypes.byref(seq), pointer, size, limit))
        return seq.value

    def cancel(self, error: int) -> None:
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

    def signal(self, data: Optional[BytesLike] = None, limit: float = 1.0) -> None:
        """Blocks for the stub's acknowledgement; QuorError for every failure."""
        self.async_signal(data, limit).wait()

    def async_signal(self, data: Optional[BytesLike] = None, limit: float = 1.0) -> Promise:
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            return self._promise(library().quor_proxy_signal_async_signal(h, pointer, size, limit),
                                 library().quor_proxy_signal_await_return, False)

    def delegate_signal(self, data: Optional[BytesLike] = None, limit: float = 1.0) -> int:
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_proxy_signal_delegate_signal(h, ctypes.byref(seq), pointer, size, limit))
        return seq.value

    def cancel(self, error: int) -> None:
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

    def callback(self, address: Address, data: Optional[BytesLike] = None, limit: float = 1.0,
                 capacity: int = DEFAULT_ANSWER_CAPACITY) -> bytes:
        """Blocks for the proxy's answer; as ProxyCall.call."""
        return self.async_callback(address, data, limit).wait(capacity)

    def async_callback(self, address: Address, data: Optional[BytesLike] = None, limit: float = 1.0) -> Promise:
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            return self._promise(library().quor_stub_callback_async_callback(h, addr, pointer, size, limit),
                                 library().quor_stub_callback_await_return, True)

    def delegate_callback(self, address: Address, data: Optional[BytesLike] = None, limit: float = 1.0) -> int:
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_stub_callback_delegate_callback(h, ctypes.byref(seq), addr, pointer, size,
                                                                   limit))
        return seq.value

    def cancel(self, address: Address, error: int) -> None:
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

    def signalback(self, address: Address, data: Optional[BytesLike] = None, limit: float = 1.0) -> None:
        """Blocks for the proxy's acknowledgement; QuorError for every failure."""
        self.async_signalback(address, data, limit).wait()

    def async_signalback(self, address: Address, data: Optional[BytesLike] = None, limit: float = 1.0) -> Promise:
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        with self._use() as h:
            pointer = library().quor_stub_signalback_async_signalback(h, addr, pointer, size, limit)
            return self._promise(pointer, library().quor_stub_signalback_await_return, False)

    def delegate_signalback(self, address: Address, data: Optional[BytesLike] = None, limit: float = 1.0) -> int:
        addr = _to_addr(address)
        pointer, size = _bytes_arg(data)
        seq = _seq(0)
        with self._use() as h:
            _check(library().quor_stub_signalback_delegate_signalback(h, ctypes.byref(seq), addr, pointer,
                                                                       size, limit))
        return seq.value

    def cancel(self, address: Address, error: int) -> None:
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
