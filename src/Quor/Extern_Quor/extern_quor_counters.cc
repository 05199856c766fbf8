// The C interface's reading of the traffic counters.
#include <Quor36/Quor.h>
#include <Quor36/quor_counters.hh>

extern "C" {

// A null _rows_ is passed on with a capacity of 0, so a call with no array but a capacity of, say,
// 10 never lets get_code_counters think there is room for rows.
size_t quor_get_code_counters(Quor_port _port, Quor_code_counters* _rows_, size_t _capacity) noexcept {
    return Quor36::get_code_counters(_port, _rows_, _rows_ == nullptr ? 0 : _capacity);
}

// The same pairing as for the code counters: without a row array the capacity handed on is 0,
// whatever the caller gave.
size_t quor_get_connection_counters(Quor_port _port, Quor_connection_counters* _rows_,
                                    size_t _capacity) noexcept {
    return Quor36::get_connection_counters(_port, _rows_, _rows_ == nullptr ? 0 : _capacity);
}

// With a null destination nothing is read or written; otherwise the whole structure is overwritten
// at once.
void quor_get_process_counters(Quor_process_counters* _counters_) noexcept {
    if (_counters_ != nullptr) *_counters_ = Quor36::get_process_counters();
}

const char* quor_get_drop_reason_name(size_t _index) noexcept {
    return Quor36::get_drop_reason_name(_index);
}
}
