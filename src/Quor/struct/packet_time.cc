#include "packet_time.hh"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace Quor36 {

// The fields come straight from the bits of the double (IEEE 754 binary64): the same as
// frexp's m in [0.5, 1) and exponent e, without its call, as every message sets two times.
void Packet_time::set_time(double _seconds) {
    if (!(_seconds > 0)) {  // also NaN
        exp = 0;
        man = 0;
        return;
    }
    uint64_t bits = 0;
    std::memcpy(&bits, &_seconds, sizeof bits);
    const int biased = int((bits >> 52) & 0x7FF);  // 0: subnormal, far below the range; 0x7FF: infinite
    const int e = biased - 1022 + 31;              // frexp's exponent, plus 31
    if (biased == 0x7FF || e >= 63) {
        exp = 63;
        man = 1023;
    } else if (biased == 0 || e < 0) {
        exp = 0;
        man = 0;
    } else {
        exp = static_cast<uint16_t>(e);
        // m * 1024 truncated: the implicit leading bit (512) and the top 9 fraction bits.
        man = static_cast<uint16_t>(512 + ((bits >> 43) & 0x1FF));
    }
}

double Packet_time::get_time() const {
    return std::ldexp(man / 1024.0, int(exp) - 31);
}

}  // namespace Quor36
