// The C interface's reading and release of history holders, which C++ does through History.
// A holder is not an adapter and carries no kind tag: a null one is refused, anything else is
// taken for what see_history returned.
#include <Quor36/Quor.h>
#include <Quor36/quor_history.hh>

#include <Quor/History/letter_case.hh>

#include "extern_quor.hh"

extern "C" {

using namespace Quor36;

size_t quor_history_count(Quor_letter_case_ _letter_case_) noexcept {
    return _letter_case_ == nullptr ? 0 : _letter_case_->token_vect.size();
}

const void* quor_history_data(Quor_letter_case_ _letter_case_, size_t _index) noexcept {
    return read_entry(_letter_case_, _index).buffer_;
}

Quor_pksize quor_history_data_size(Quor_letter_case_ _letter_case_, size_t _index) noexcept {
    return read_entry(_letter_case_, _index).size;
}

double quor_history_interval(Quor_letter_case_ _letter_case_, size_t _index) noexcept {
    return read_entry(_letter_case_, _index).interval;
}

uint64_t quor_history_clock(Quor_letter_case_ _letter_case_, size_t _index) noexcept {
    return read_entry(_letter_case_, _index).clock;
}

void quor_history_free(Quor_letter_case_ _letter_case_) noexcept {
    guarded([&] { History owner(_letter_case_); });
}

}  // extern "C"
