// Where the library's settings live: an optional INI file, section QUOR. The relay's settings
// and the log level are read from it. On Linux the first of these is read:
//   1. the file that the environment variable QUOR_CONFIG names, when it is set and not empty
//      (read even when missing: then every setting keeps its default, and the log says so);
//   2. "../Config/quor.ini" relative to the working directory, when it exists;
//   3. the installed share/quor36/quor.ini of the same install tree as the library (found from
//      the library's own file, or the program's when the library is linked statically), when
//      it exists.
// None of them: every setting keeps its default.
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
constexpr const char* QUOR_CONFIG_ENV_ = "QUOR_CONFIG";

// The file to read, chosen anew at each call as above. The text lives in a per-thread buffer
// valid until the same thread calls again.
const char* quor_config_path();

}  // namespace Quor36
