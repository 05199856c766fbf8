// A proxy's URL: [protocol://][proxy_id@][node:]stub_id[/ignored]
#pragma once

#include <string>

namespace Quor36 {

struct URL {
    std::string protocol;
    std::string proxy_id;
    std::string node;     // host of the stub: a name, a dotted address or a network form
    std::string stub_id;  // the stub's name or port
    std::string path;     // never filled
};

// Each separator is looked for, in this order, in what is left after the previous one; a part
// whose separator does not occur stays empty. Whatever follows a "/" after the stub is dropped.
URL get_URL_from_url(const char* _text);

}  // namespace Quor36
