"""Links: event, command and information, with their kept data and histories."""

import collections
import ctypes
import threading
import weakref
from typing import List, Optional

from .errors import (
    QUOR_ERR_BUSY_LOCALHOST_, QUOR_ERR_DONT_GET_, QUOR_ERR_EMPTY_QUOR_MEMORY_, QUOR_ERR_IS_NOT_CREATED_,
    QUOR_ERR_NONE_, QUOR_SYNC_ON_POST_, QUOR_SYNC_ON_TIMER_, QuorError, _check, _unsigned,
)
from ._native import (
    Address, BytesLike,
    _PROXY_EVENT, _PROXY_INFORMATION_SYNC, _PROXY_LINK, _PROXY_UNLINK, _STUB_COMMAND_SYNC,
    _STUB_INFORMATION_LINK, _STUB_LINK, _STUB_UNLINK, _size, _to_addr, _to_address, library,
)
from ._guard import _bytes_arg, _data, _decision, _given, _notification, _with_address, _with_error
from ._handles import Promise, _Interface
from .endpoints import Proxy, Stub


class _ProxyLink(_Interface):
    """The link of a proxy pattern (event, command, information) to its stub; the C functions
    are named _prefix + "_is_linked" and so on."""

    _prefix = None

    def _function(self, name):
        return getattr(library(), self._prefix + name)

    def is_linked(self) -> bool:
        with self._use() as h:
            return self._function("_is_linked")(h)

    def link(self, limit: float = 1.0) -> None:
        """Blocks until the stub accepts (is_linked from then on); QuorError when refused or failed."""
        self.async_link(limit).wait()

    def async_link(self, limit: float = 1.0) -> Promise:
        with self._use() as h:
            return self._promise(self._function("_async_link")(h, limit),
                                 self._function("_await_link_return"), False)

    def delegate_link(self, limit: float = 1.0) -> int:
        """Asks for the link and returns the request's number; the verdict goes to on_link."""
        num = ctypes.c_uint16(0)
        with self._use() as h:
            _check(self._function("_delegate_link")(h, ctypes.byref(num), limit))
        return num.value

    def unlink(self) -> None:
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

    def unlink(self, address: Address) -> None:
        """Ends the link of the proxy at address and tells it; nothing when it is not linked."""
        addr = _to_addr(address)
        with self._use() as h:
            getattr(library(), self._prefix + "_unlink")(h, addr)

    def unlink_all(self) -> None:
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

    def notify(self, data: Optional[BytesLike] = None) -> None:
        """Sends data (None: a notification without bytes) to every linked proxy."""
        with self._use() as h:
            if data is None:
                _check(library().quor_stub_event_notify_nodata(h))
            else:
                pointer, size = _bytes_arg(data)
                _check(library().quor_stub_event_notify(h, pointer, size))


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

    def see_history(self, count: int) -> List[HistoryEntry]:
        """The newest count messages kept, as HistoryEntry, newest first."""
        with self._use() as h:
            return _history(self._function("_see_history")(h, count))

    def set_history_size(self, size: int) -> None:
        """How many messages are kept (1 at first; 0 keeps none)."""
        with self._use() as h:
            self._function("_set_history_size")(h, size)

    def read(self, capacity: Optional[int] = None) -> bytes:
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

    def set_sync(self, use_on_sync: bool) -> None:
        """Whether on_sync is called (true at first); the history is kept either way."""
        with self._use() as h:
            library().quor_stub_command_set_sync(h, use_on_sync)

    def see_history(self, address: Address, count: int) -> List[HistoryEntry]:
        """The newest count commands of the proxy at address, as HistoryEntry, newest first;
        empty when it is not linked or the stub is not started."""
        addr = _to_addr(address)
        with self._use() as h:
            return _history(library().quor_stub_command_see_history(h, addr, count))

    def set_history_size(self, size: int) -> None:
        """How many commands are kept per proxy (1 at first; 0 keeps none)."""
        with self._use() as h:
            library().quor_stub_command_set_history_size(h, size)

    def read(self, address: Address, capacity: Optional[int] = None) -> bytes:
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

    def link(self, limit: float = 1.0, reliable: bool = True) -> None:
        """As ProxyEvent.link. reliable False asks for a multicast link, which fails with
        QUOR_ERR_NOT_IMPLEMENT_ where this host cannot join the group (the library logs the
        system's reason); link with reliable True then."""
        self.async_link(limit, reliable).wait()

    def async_link(self, limit: float = 1.0, reliable: bool = True) -> Promise:
        with self._use() as h:
            return self._promise(library().quor_proxy_information_async_link(h, reliable, limit),
                                 library().quor_proxy_information_await_link_return, False)

    def set_sync(self, use_on_sync: bool) -> None:
        """Whether on_sync is called (true at first); the history is kept either way."""
        with self._use() as h:
            library().quor_proxy_information_set_sync(h, use_on_sync)

    def see_history(self, count: int) -> List[HistoryEntry]:
        """The newest count informations received during the standing link, as HistoryEntry,
        newest first; empty when not linked."""
        with self._use() as h:
            return _history(library().quor_proxy_information_see_history(h, count))

    def set_history_size(self, size: int) -> None:
        with self._use() as h:
            library().quor_proxy_information_set_history_size(h, size)

    def read(self, capacity: Optional[int] = None) -> bytes:
        """The newest information received, as _Source.read (QUOR_ERR_EMPTY_HISTORY_ also when
        not linked)."""
        with self._use() as h:
            return _read_newest(lambda buffer, size: library().quor_proxy_information_read(h, buffer, size),
                                capacity)
