// Quor.h alone in a C++ translation unit (compiled with -pedantic): it needs no other header.
#include <Quor36/Quor.h>

Quor_ip capi_alone_inet_addr(const char* _text) {
    const Quor_addr unused{};
    return unused.port == 0 ? quor_inet_addr(_text) : 0;
}
