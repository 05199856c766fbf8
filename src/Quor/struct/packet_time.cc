#include "packet_time.hh"

#include <cmath>

namespace Quor36 {

void Packet_time::set_time(double _seconds) {
    if (!(_seconds > 0)) {  // also NaN
        exp = 0;
        man = 0;
        return;
    }
    int e = 0;
    double m = std::isinf(_seconds) ? 1.0 : std::frexp(_seconds, &e);  // m in [0.5, 1)
    e = std::isinf(_seconds) ? 63 : e + 31;
    if (e >= 63) {
        exp = 63;
        man = 1023;
    } else if (e < 0) {
        exp = 0;
        man = 0;
    } else {
        exp = static_cast<uint16_t>(e);
        man = static_cast<uint16_t>(m * 1024.0);  // truncated: 512 to 1023
    }
}

double Packet_time::get_time() const {
    return std::ldexp(man / 1024.0, int(exp) - 31);
}

}  // namespace Quor36
