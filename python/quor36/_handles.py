"""Library objects: each handle freed exactly once, the objects built on an endpoint, promises."""

import ctypes
import threading
import weakref

from .errors import (
    DEFAULT_ANSWER_CAPACITY, QUOR_ERR_BOUNDOUT_BUFFER_, QUOR_ERR_EMPTY_PROCESS_MEMORY_,
    QUOR_ERR_NULL_RETURN_OBJECT_, QuorError, _check, _unsigned,
)
from ._native import _size, library
from ._guard import _in_handler


_registry_lock = threading.Lock()
_live = weakref.WeakSet()  # every open handle, closed by finalize
_reapers = set()  # helper threads freeing handles closed inside handlers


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
