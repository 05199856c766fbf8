// The library's diagnostics. Every line the library prints goes through log_line (or log_errno
// for the text of errno), which prints it only when the level in force shows its kind.
//
// The level comes from the environment variable QUOR_LOG, or else from key LOG of the
// configuration file; initialize reads it once, before the relay starts:
//   all     every line, the trace of connections and names included
//   errors  only the lines that report a failure (the default: a program that works prints
//           nothing of the library's, one that fails says why)
//   none    nothing
//
// Thread safety: every function may be called from any thread; the level is one atomic value.
#pragma once

#include <Quor/quor_config.hh>

namespace Quor36 {

enum class Log_level { all, errors, none };
enum class Log_kind { info, error };

constexpr const char* QUOR_LOG_ENV_ = "QUOR_LOG";
constexpr const char* QUOR_LOG_KEY_ = "LOG";

constexpr bool log_shows(Log_level _level, Log_kind _kind) {
    return _level == Log_level::all || (_level == Log_level::errors && _kind == Log_kind::error);
}

// "all", "errors" or "none" in any case; false (and *_level_ untouched) for any other text.
bool parse_log_level(const char* _text, Log_level* _level_);

// The level QUOR_LOG names; when it is unset, empty or names no level, the one key LOG of the
// INI file at _path names; when that file, key or value is missing or malformed too, errors.
Log_level read_log_level(const char* _path = quor_config_path());

// The level in force: errors until set.
void set_log_level(Log_level _level);
Log_level get_log_level();

// Prints _format with its arguments on standard output, as printf does, when the level in force
// shows _kind. The format carries its own line end.
// MinGW checks "printf" formats against the system's own printf, which lacks "%zu"; the library
// prints through the C99 printf family there (__USE_MINGW_ANSI_STDIO), whose formats are gnu_printf.
#ifdef _WIN32
#define QUOR_PRINTF_FORMAT gnu_printf
#else
#define QUOR_PRINTF_FORMAT printf
#endif
void log_line(Log_kind _kind, const char* _format, ...) __attribute__((format(QUOR_PRINTF_FORMAT, 2, 3)));
// perror(_what) on standard error, as an error line.
void log_errno(const char* _what);

}  // namespace Quor36
