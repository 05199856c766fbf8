"""Quor36's traffic counters and a stub's allow-list.

    import quor36
    from quor36 import counters as quor36_counters
    quor36.initialize()
    ...
    for row in quor36_counters.code_counters(port):   # one stub or proxy; 0: every one
        print(row.side, row.code, row.sent, row.received, row.dropped)
    print(quor36_counters.process_counters())
    quor36_counters.set_allowed_peers(stub, "10.99.1.0/24")

Each function copies a snapshot out of the library (quor_get_*_counters) into plain named tuples;
nothing refers to the library's tables afterwards. Counts run from the start of the process.
dropped is a dict from drop reason name ("expired", "not_allowed", ...) to its count, holding
only the reasons that counted something.
"""

import collections
import ctypes
import socket
import sys

from ._native import library
from .errors import _check

_SLOTS = 16  # QUOR_DROP_REASON_SLOTS_


class _Traffic(ctypes.Structure):
    _fields_ = [("messages", ctypes.c_uint64), ("bytes", ctypes.c_uint64)]


class _Code(ctypes.Structure):
    _fields_ = [("ip", ctypes.c_uint32), ("port", ctypes.c_uint16), ("code", ctypes.c_uint16),
                ("is_stub", ctypes.c_uint8), ("sent", _Traffic), ("received", _Traffic),
                ("busy_refused", ctypes.c_uint64), ("late_bounced", ctypes.c_uint64),
                ("handler_errors", ctypes.c_uint64), ("dropped", ctypes.c_uint64 * _SLOTS)]


class _Connection(ctypes.Structure):
    _fields_ = [("peer_ip", ctypes.c_uint32), ("peer_port", ctypes.c_uint16), ("stub_port", ctypes.c_uint16),
                ("server_side", ctypes.c_uint8), ("send_queue_bytes", ctypes.c_uint64),
                ("recv_backlog_bytes", ctypes.c_uint64), ("reconnects", ctypes.c_uint64),
                ("silence_disconnects", ctypes.c_uint64), ("dropped", ctypes.c_uint64 * _SLOTS)]


class _Process(ctypes.Structure):
    _fields_ = [("queue_depth", ctypes.c_uint64), ("queue_peak", ctypes.c_uint64),
                ("live_blocks", ctypes.c_uint64), ("dropped", ctypes.c_uint64 * _SLOTS),
                ("counting", ctypes.c_uint8)]


CodeCounters = collections.namedtuple(
    "CodeCounters", "side stub_ip port code sent received busy_refused late_bounced handler_errors dropped")
ConnectionCounters = collections.namedtuple(
    "ConnectionCounters",
    "side peer_ip peer_port stub_port send_queue_bytes recv_backlog_bytes reconnects silence_disconnects dropped")
ProcessCounters = collections.namedtuple("ProcessCounters", "queue_depth queue_peak live_blocks dropped counting")
Traffic = collections.namedtuple("Traffic", "messages bytes")

_declared = None


def _dotted(ip):
    return socket.inet_ntoa(ip.to_bytes(4, sys.byteorder))  # ip is in network byte order


def _lib():
    global _declared
    lib = library()
    if _declared is not lib:
        for name, restype, argtypes in (
                ("quor_get_code_counters", ctypes.c_size_t,
                 [ctypes.c_uint16, ctypes.POINTER(_Code), ctypes.c_size_t]),
                ("quor_get_connection_counters", ctypes.c_size_t,
                 [ctypes.c_uint16, ctypes.POINTER(_Connection), ctypes.c_size_t]),
                ("quor_get_process_counters", None, [ctypes.POINTER(_Process)]),
                ("quor_get_drop_reason_name", ctypes.c_char_p, [ctypes.c_size_t]),
                ("quor_stub_set_allowed_peers", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p])):
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        _declared = lib
    return lib


def drop_reason_names():
    """The drop reasons in the order of their counters."""
    names = []
    while True:
        name = _lib().quor_get_drop_reason_name(len(names))
        if not name:
            return names
        names.append(name.decode())


def _dropped(counts):
    return {name: counts[i] for i, name in enumerate(drop_reason_names()) if counts[i]}


def _snapshot(function, row_type, port):
    # Rows may appear between asking how many there are and copying them: a little room
    # more, and the copy says how many it holds.
    while True:
        wanted = function(port, None, 0) + 8
        rows = (row_type * wanted)()
        count = function(port, rows, wanted)
        if count <= wanted:
            return rows[:count]


def code_counters(port=0):
    """One CodeCounters per message code of each stub ("stub") and proxy ("proxy") whose stub
    port is port (0: every one). A proxy's row names its stub by stub_ip; a stub's has None."""
    return [CodeCounters("stub" if r.is_stub else "proxy", None if r.is_stub else _dotted(r.ip),
                         r.port, r.code, Traffic(r.sent.messages, r.sent.bytes),
                         Traffic(r.received.messages, r.received.bytes), r.busy_refused, r.late_bounced,
                         r.handler_errors, _dropped(r.dropped))
            for r in _snapshot(_lib().quor_get_code_counters, _Code, port)]


def connection_counters(port=0):
    """One ConnectionCounters per established connection ("server": a proxy at our stub,
    "client": our proxy's) of the stub port port (0: every one)."""
    return [ConnectionCounters("server" if r.server_side else "client", _dotted(r.peer_ip), r.peer_port,
                               r.stub_port, r.send_queue_bytes, r.recv_backlog_bytes, r.reconnects,
                               r.silence_disconnects, _dropped(r.dropped))
            for r in _snapshot(_lib().quor_get_connection_counters, _Connection, port)]


def process_counters():
    process = _Process()
    _lib().quor_get_process_counters(ctypes.byref(process))
    return ProcessCounters(process.queue_depth, process.queue_peak, process.live_blocks,
                           _dropped(process.dropped), bool(process.counting))


def set_allowed_peers(stub, networks):
    """The networks (CIDR text, comma-separated; None or "": the process's list) whose proxies
    the quor36.Stub stub accepts. Raises QuorError(QUOR_ERR_NOT_SUPPORT_CODE_) for bad text."""
    with stub._use() as handle:
        _check(_lib().quor_stub_set_allowed_peers(handle, networks.encode() if networks else None))
