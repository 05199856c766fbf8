// The library's log level for one scope. Test programs run at level none (the test main sets
// it); a test that checks the library's own lines runs them at the level it needs.
#pragma once

#include <Quor/quor_log.hh>

namespace quor_test {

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
