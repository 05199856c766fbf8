"""Error codes, QuorError and the constants of the C header."""

from typing import Optional

from ._native import library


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

    def __init__(self, code: int, detail: Optional[str] = None, needed: Optional[int] = None) -> None:
        self.code = _unsigned(code)
        self.text = get_err_str(self.code)
        self.detail = detail
        self.needed = needed
        message = "%s (0x%08X)" % (self.text, self.code)
        super().__init__(message + ": " + detail if detail else message)


def _check(error, needed=None):
    if error != 0:
        raise QuorError(error, needed=needed)


def get_err_str(code: int) -> str:
    """The library's name of an error code ("QUOR_ERR_BUSY_"); "QUOR_ERR_UNKNOWN_" for others."""
    try:
        text = library().quor_get_err_str(_signed(code))
        return text.decode() if text else "QUOR_ERR_UNKNOWN_"
    except OSError:
        return _ERROR_NAMES.get(_unsigned(code), "QUOR_ERR_UNKNOWN_")
