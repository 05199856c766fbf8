"""Starting and stopping the library, and the snapshot of announced names."""

import atexit
from typing import List, Tuple

from .errors import QUOR_ERR_EMPTY_PROCESS_MEMORY_, QuorError
from ._native import Address, library
from ._guard import _in_handler
from ._handles import _live, _reapers, _registry_lock


_initialized = False


def initialize(thread_count: int = 8, call_buffer_count: int = 16, udp_buffer_count: int = 1) -> None:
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


def finalize() -> None:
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


def named_addresses() -> List[Tuple[str, Address, int]]:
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
