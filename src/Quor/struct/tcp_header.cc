/*
 * Fills the 1024-byte greeting with a notice and zero filler. The id is zero-padded to its full
 * capacity.
 */
#include "tcp_header.hh"

#include <cstring>

namespace Quor36 {

namespace {
constexpr char greeting_notice[] = "Quor36 middleware connection greeting";
static_assert(sizeof(greeting_notice) <= 892, "the notice must leave the filler NUL-terminated");
}  // namespace

Tcp_header::Tcp_header() : port_of_sender(0), port_of_receiver(0) {
    std::memset(dummy, 0, sizeof dummy);
    std::memcpy(dummy, greeting_notice, sizeof greeting_notice);
    std::memset(id, 0, sizeof id);
}

void Tcp_header::set_id(const char* _id) {
    std::memset(id, 0, sizeof id);
    // Copying at most capacity minus one characters keeps the last byte zero.
    if (_id != nullptr) std::memcpy(id, _id, strnlen(_id, id_capacity - 1));
}

std::string Tcp_header::get_id() const {
    return std::string(id, strnlen(id, id_capacity - 1));
}

}  // namespace Quor36
