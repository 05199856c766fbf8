// A duration in 16 bits: a 6-bit exponent and a 10-bit mantissa, worth man/1024 * 2^(exp-31)
// seconds. All bits zero is zero time; exp 63 with man 1023 is infinite. About nine significant
// bits are kept and a time is never rounded up, so a limit never grows in transit.
#pragma once

#include <cstdint>

namespace Quor36 {

struct Packet_time {
    uint16_t exp : 6;   // bits 0-5 of the little-endian 16-bit value
    uint16_t man : 10;  // bits 6-15

    Packet_time() : exp(0), man(0) {}
    Packet_time(double _seconds) { set_time(_seconds); }  // NOLINT: converts like a number

    void set_time(double _seconds);
    double get_time() const;
    operator double() const { return get_time(); }

    bool is_zerotime() const { return exp == 0 && man == 0; }
    bool is_infinite() const { return exp == 63 && man == 1023; }
};

static_assert(sizeof(Packet_time) == 2, "Packet_time is two bytes on the wire");

}  // namespace Quor36
