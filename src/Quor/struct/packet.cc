/*
 * Keeps a packet's double times and its wire header in step. Limit and elapsed count from
 * arrival_cpu_clock_counter, are re-encoded into the header's 16-bit times on each update, and are
 * decoded back on arrival. Switches swap source and destination before delegating to the header.
 */
#include "packet.hh"

#include <utility>

namespace Quor36 {

Packet& Packet::operator=(const Packet& _other) {
    arrival_cpu_clock_counter = _other.arrival_cpu_clock_counter;
    limit = _other.limit;
    elapsed = _other.elapsed;
    mct_if = _other.mct_if;
    src = _other.src;
    dst = _other.dst;
    header = _other.header;
    return *this;
}

void Packet::initialize_packet(IP _mct_if, const vd_clock_t& _now, double _limit) {
    mct_if.ip = _mct_if;
    arrival_cpu_clock_counter = _now;
    limit = _limit;
    elapsed = 0;
    header.limit = Packet_time(_limit);
    header.elapsed = Packet_time();
}

void Packet::determine_arrival_clock(const vd_clock_t& _now) {
    arrival_cpu_clock_counter = _now;
    limit = header.limit.get_time();
    elapsed = header.elapsed.get_time();
}

bool Packet::update_packet_time_and_return_timeout() {
    const vd_clock_t now = Vandrel::vd_clock();
    const double run = Vandrel::vd_seconds_between(arrival_cpu_clock_counter, now);
    limit -= run;
    elapsed += run;
    // Moving the instant to now after charging the run keeps repeated calls from charging the same
    // interval twice.
    arrival_cpu_clock_counter = now;
    header.limit.set_time(limit);
    header.elapsed.set_time(elapsed);
    return limit <= 0;
}

bool Packet::is_timeout() const {
    return Vandrel::vd_seconds_between(arrival_cpu_clock_counter, Vandrel::vd_clock()) >= limit;
}

bool Packet::backward_return_switch() {
    std::swap(src, dst);
    return header.backward_return_switch();
}

bool Packet::backward_error_switch(Error _error) {
    std::swap(src, dst);
    if (!header.backward_error_switch(_error)) return false;
    // The header switch may set an infinite limit for a bounced answer, so the double limit is
    // re-read to match.
    limit = header.limit.get_time();
    return true;
}

}  // namespace Quor36
