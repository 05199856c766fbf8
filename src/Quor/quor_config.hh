// Where the library's settings live: the optional INI file "../Config/quor.ini", relative to the
// working directory, section QUOR. The relay's settings and the log level are read from it.
#pragma once

namespace Quor36 {

constexpr const char* QUOR_CONFIG_PATH_ = "../Config/quor.ini";
constexpr const char* QUOR_CONFIG_SECTION_ = "QUOR";

}  // namespace Quor36
