"""Handlers: what keeps a Python exception from reaching the library, and the adapters
between C callbacks and Python handlers."""

import ctypes
import sys
import threading
import traceback

from .errors import HANDLER_FAILED, QUOR_ERR_TOO_BIG_SIZE_, QuorError, _signed, _unsigned
from ._native import _to_address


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
