/*
 * Keeps the process log level in one atomic, reads it from the environment or the INI file, and
 * prints lines only when that level shows their kind.
 */
#include "quor_log.hh"

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <Vandrel/vd_ini.hh>

namespace Quor36 {

namespace {

// Starts at errors, so lines follow that rule before set_log_level is first called.
std::atomic<Log_level> g_log_level{Log_level::errors};

}  // namespace

bool parse_log_level(const char* _text, Log_level* _level_) {
    if (_text == nullptr) return false;
    static constexpr struct {
        const char* name;
        Log_level level;
    } names[] = {{"all", Log_level::all}, {"errors", Log_level::errors}, {"none", Log_level::none}};
    for (const auto& entry : names) {
        if (::strcasecmp(_text, entry.name) == 0) {
            *_level_ = entry.level;
            return true;
        }
    }
    return false;
}

Log_level read_log_level(const char* _path) {
    Log_level level = Log_level::errors;
    // The environment wins: a valid QUOR_LOG returns at once, and otherwise level is still errors
    // for the INI read.
    if (parse_log_level(std::getenv(QUOR_LOG_ENV_), &level)) return level;
    // The result is ignored: an unparsed value leaves level at errors.
    parse_log_level(
        Vandrel::get_lwr_string_from_ini_file(_path, QUOR_CONFIG_SECTION_, QUOR_LOG_KEY_, "errors"), &level);
    return level;
}

void set_log_level(Log_level _level) {
    g_log_level.store(_level, std::memory_order_relaxed);
}

Log_level get_log_level() {
    return g_log_level.load(std::memory_order_relaxed);
}

void log_line(Log_kind _kind, const char* _format, ...) {
    // For example, under errors an info line returns here and its arguments are never formatted.
    if (!log_shows(get_log_level(), _kind)) return;
    va_list arguments;
    va_start(arguments, _format);
    std::vprintf(_format, arguments);
    va_end(arguments);
}

void log_errno(const char* _what) {
    const int error = errno;  // the level check must not be what perror reports
    if (!log_shows(get_log_level(), Log_kind::error)) return;
    errno = error;
    std::perror(_what);
}

}  // namespace Quor36
