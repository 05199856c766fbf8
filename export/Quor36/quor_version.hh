// Version of the library.
#pragma once

#include <Quor36/quor_export.hh>

namespace Quor36 {

constexpr int QUOR_VERSION_MAJOR_ = 0;
constexpr int QUOR_VERSION_MINOR_ = 1;
constexpr int QUOR_VERSION_PATCH_ = 0;

// "major.minor.patch" of the library that is running (which may differ from the headers an
// application was compiled with when it loads lib64quor36.so at run time).
QUOR36_API const char* get_version_string();

}  // namespace Quor36
