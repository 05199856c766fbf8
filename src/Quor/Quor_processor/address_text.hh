// The address texts that name a stub: "name", ":name", "[a.b.c.d/n]:X", "a.b.c.d:X" and
// "host:X", where X is a stub name or a port.
#pragma once

#include <string>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

enum class Text_form { name, network, dotted, host };

// An address text split at its first colon into H (host) and X (stub name or port).
struct Address_text {
    Text_form form = Text_form::name;
    std::string host;
    std::string x;
    Port port = 0;         // non-zero when X is a port
    IP ip = 0;             // dotted and network forms
    IP mask = 0xFFFFFFFF;  // network form
    bool usable = true;    // false when it names no stub: no text, or a network not in dotted text
};

// Splits _text at its first colon. X is a port when its leading number is non-zero once cut to
// 16 bits ("0" and "motor" are names, "80x" is port 80); H is a network in brackets, a dotted
// address, or else a host name. _text may be null (the application's pointer): it names nothing.
Address_text split_address_text(const char* _text);

}  // namespace Quor36
