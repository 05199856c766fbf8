// The library's log level for one scope. Test programs run at level none (the test main sets
// it); a test that checks the library's own lines runs them at the level it needs.
#pragma once

#include <cstdlib>

#include <Quor/quor_log.hh>

namespace quor_test {

// The programs of this tree (tests, benchmarks, fuzz targets) run the library at level none
// unless QUOR_LOG names a level (QUOR_LOG=all shows the lines while debugging). Called first in
// main, before initialize reads the level; helper processes inherit the variable.
inline void quiet_library_unless_asked() {
    Quor36::Log_level named;
    if (Quor36::parse_log_level(std::getenv(Quor36::QUOR_LOG_ENV_), &named)) return;
#ifdef _WIN32
    ::_putenv_s(Quor36::QUOR_LOG_ENV_, "none");
#else
    ::setenv(Quor36::QUOR_LOG_ENV_, "none", 1);
#endif
}

class Log_level_scope {
public:
    explicit Log_level_scope(Quor36::Log_level _level) : saved_(Quor36::get_log_level()) {
        Quor36::set_log_level(_level);
    }
    ~Log_level_scope() { Quor36::set_log_level(saved_); }
    Log_level_scope(const Log_level_scope&) = delete;
    Log_level_scope& operator=(const Log_level_scope&) = delete;

private:
    Quor36::Log_level saved_;
};

}  // namespace quor_test
