// Marks what the library exports. The library is compiled with hidden visibility, so a class or
// function of the public headers is reachable from an application only when it carries
// QUOR36_API; everything else stays internal to the library.
//
// QUOR36_BUILDING_LIBRARY is defined while the library itself is compiled. An application that
// links the static archive on Windows defines QUOR36_STATIC; everywhere else nothing needs
// defining.
#pragma once

#if defined(_WIN32)
#if defined(QUOR36_STATIC)
#define QUOR36_API
#elif defined(QUOR36_BUILDING_LIBRARY)
#define QUOR36_API __declspec(dllexport)
#else
#define QUOR36_API __declspec(dllimport)
#endif
#else
#define QUOR36_API __attribute__((visibility("default")))
#endif
