// How a failed socket call's error number is shown in the log, and the number of a port that
// another socket holds. Windows shows Winsock's number rather than its text, which comes in
// the console's code page. No system header here: the SDK's files include it, and the Windows
// headers define macros over ordinary names.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace Vandrel {

#ifdef _WIN32
constexpr int c_addr_in_use = 10048;  // WSAEADDRINUSE
inline std::string socket_error_text(int _error) {
    return "error " + std::to_string(_error);
}
#else
constexpr int c_addr_in_use = EADDRINUSE;
inline std::string socket_error_text(int _error) {
    return std::strerror(_error);
}
#endif

}  // namespace Vandrel
