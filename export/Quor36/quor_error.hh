// Error codes of Quor36. Every fallible operation returns an Error: 0 is success and every
// failure has the top bit set. No exception crosses the public interface.
#pragma once

#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// One table feeds both the constants and get_err_str, so the two cannot drift apart.
#define QUOR36_ERROR_TABLE(X)                      \
    X(QUOR_ERR_NONE_, 0x00000000)                  \
    X(QUOR_ERR_ALREADY_USED_NAME_, 0x80000001)     \
    X(QUOR_ERR_OBJECT_IS_NOT_EXIST_, 0x80000002)   \
    X(QUOR_ERR_NOT_SUPPORT_CODE_, 0x80000003)      \
    X(QUOR_ERR_NOT_IMPLEMENT_, 0x80000004)         \
    X(QUOR_ERR_REMOTE_TIMEOUT_, 0x80000005)        \
    X(QUOR_ERR_BUSY_, 0x80000006)                  \
    X(QUOR_ERR_SHUTDOWN_, 0x80000007)              \
    X(QUOR_ERR_LOCAL_TIMEOUT_, 0xC0000000)         \
    X(QUOR_ERR_NOT_CONNECTED_TCP_, 0xC0000001)     \
    X(QUOR_ERR_BOUNDOUT_BUFFER_, 0xC0000002)       \
    X(QUOR_ERR_BUSY_LOCALHOST_, 0xC0000003)        \
    X(QUOR_ERR_TOO_BIG_SIZE_, 0xC0000004)          \
    X(QUOR_ERR_IS_NOT_CREATED_, 0xC0000005)        \
    X(QUOR_ERR_NULL_RETURN_OBJECT_, 0xC0000006)    \
    X(QUOR_ERR_ALREADY_CONNECTED_, 0xC0000007)     \
    X(QUOR_ERR_ALREADY_CREATED_, 0xC0000008)       \
    X(QUOR_ERR_DISCONNECTED_TCP_, 0xC0000009)      \
    X(QUOR_ERR_DURTY_MEMORY_, 0xC000000A)          \
    X(QUOR_ERR_OVERLAPED_PACKET_, 0xC000000B)      \
    X(QUOR_ERR_DONT_GET_, 0xD0000000)              \
    X(QUOR_ERR_EMPTY_QUOR_MEMORY_, 0xD0000001)     \
    X(QUOR_ERR_EMPTY_PROCESS_MEMORY_, 0xD0000002)  \
    X(QUOR_ERR_NOT_EXIST_SYNC_DATA_, 0xD0000003)   \
    X(QUOR_ERR_EMPTY_HISTORY_, 0xD0000004)         \
    X(QUOR_ERR_ALREADY_USED_ADDR_, 0xD0000005)     \
    X(QUOR_ERR_NOT_INITIALIZE_, 0xD0000006)        \
    X(QUOR_ERR_UNUSED_DYNAMIC_BUFFER_, 0xD0000007) \
    X(QUOR_ERR_NOT_QUOR35_PROTOCOL_, 0xD0000008)   \
    X(QUOR_ERR_UNKNOWN_, 0xFFFFFFFF)

#define QUOR36_ERROR_CONSTANT(name, value) constexpr Error name = static_cast<Error>(value##u);
QUOR36_ERROR_TABLE(QUOR36_ERROR_CONSTANT)
#undef QUOR36_ERROR_CONSTANT

// The constant's own name for every code of the table, "QUOR_ERR_UNKNOWN_" for any other
// value. The result is a static string.
QUOR36_API const char* get_err_str(Error _error);

// The calling thread's last error: the error carried by a link shutdown, stored just before
// the stub-side unlink handler runs on this thread. 0 on a thread that never ran one.
QUOR36_API Error get_last_error();

}  // namespace Quor36
