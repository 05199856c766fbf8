// Where the library's settings live: the optional INI file "../Config/quor.ini", relative to the
// working directory, section QUOR. The relay's settings and the log level are read from it.
//
// The Windows library reads ..\Config\quor.ini from the folder of 64quor36.dll (or of the
// program that links the library statically) instead: the same layout of an installed tree (the
// library in one folder, Config beside it), found wherever the program was started from.
#pragma once

#ifdef _WIN32
#include <string>

#include <Vandrel/vd_ini.hh>
#endif

namespace Quor36 {

#ifdef _WIN32
inline const std::string g_quor_config_path = Vandrel::vd_path_beside_module("..\\Config\\quor.ini");
inline const char* const QUOR_CONFIG_PATH_ = g_quor_config_path.c_str();
#else
constexpr const char* QUOR_CONFIG_PATH_ = "../Config/quor.ini";
#endif
constexpr const char* QUOR_CONFIG_SECTION_ = "QUOR";

}  // namespace Quor36
