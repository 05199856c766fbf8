#include "header.hh"

#include <array>

namespace Quor36 {

namespace {

// A switch table maps a type byte to the type it becomes; 0 means "no switch" (type 0 is a
// heartbeat and never the target of a switch).
using Switch_table = std::array<uint8_t, 256>;

struct Switch_pair {
    uint8_t from;
    uint8_t to;
};

template <size_t N>
constexpr Switch_table make_table(const Switch_pair (&_pairs)[N]) {
    Switch_table table{};
    for (const Switch_pair& pair : _pairs)
        table[pair.from] = pair.to;
    return table;
}

// Requests to their returns; connects to confirms.
constexpr Switch_pair backward_return_pairs[] = {
    {16, 17}, {24, 25}, {21, 22}, {31, 37}, {32, 33}, {40, 41},   {48, 49},   {56, 57},
    {64, 65}, {72, 73}, {80, 81}, {88, 89}, {96, 97}, {104, 105}, {112, 113}, {120, 121},
};

// Requests answered without payload.
constexpr Switch_pair payload_dropping_returns[] = {{21, 1}, {31, 1}, {32, 1}, {40, 1}};

constexpr Switch_pair backward_error_pairs[] = {
    // requests to error returns, connects to rejects
    {16, 18},
    {24, 26},
    {21, 23},
    {31, 38},
    {32, 34},
    {40, 42},
    {48, 50},
    {56, 58},
    {64, 66},
    {72, 74},
    {80, 82},
    {88, 90},
    {96, 98},
    {104, 106},
    {112, 114},
    {120, 122},
    // answers to cancels, confirms to shutdowns
    {17, 19},
    {25, 27},
    {22, 29},
    {37, 39},
    {33, 35},
    {41, 43},
    {49, 51},
    {57, 59},
    {65, 67},
    {73, 75},
    {81, 83},
    {89, 91},
    {97, 100},
    {105, 108},
    {113, 116},
    {121, 124},
};

constexpr Switch_pair forward_error_pairs[] = {
    {16, 19},  {17, 18}, {24, 27},   {25, 26},   {21, 29},   {22, 23},   {31, 39},   {37, 38},
    {32, 35},  {33, 34}, {40, 43},   {41, 42},   {48, 51},   {49, 50},   {56, 59},   {57, 58},
    {64, 67},  {65, 66}, {72, 75},   {73, 74},   {80, 83},   {81, 82},   {88, 91},   {89, 90},
    {96, 100}, {97, 98}, {104, 108}, {105, 106}, {112, 116}, {113, 114}, {120, 124}, {121, 122},
};

constexpr Switch_pair ack_pairs[] = {
    {17, 20}, {25, 28}, {22, 30}, {37, 45}, {33, 36}, {41, 44}, {49, 52}, {57, 60},
};

constexpr Switch_table backward_return_table = make_table(backward_return_pairs);
constexpr Switch_table payload_dropping_table = make_table(payload_dropping_returns);
constexpr Switch_table backward_error_table = make_table(backward_error_pairs);
constexpr Switch_table forward_error_table = make_table(forward_error_pairs);
constexpr Switch_table ack_table = make_table(ack_pairs);

// An answer bounced backward becomes a cancel that must reach its target whatever time is left.
constexpr bool is_answer(uint8_t _type) {
    for (const Switch_pair& pair : backward_return_pairs)
        if (pair.to == _type) return true;
    return false;
}

}  // namespace

void Header::init(Pksize _size, const Msg_num& _num, const EMsg& _type, Msg_code _code, Error _error) {
    ver = c_version;
    prt = c_priority_0;
    type = _type;
    code = _code;
    num = _num;
    error = _error;
    size = _size;
}

bool Header::backward_return_switch() {
    const uint8_t from = static_cast<uint8_t>(type);
    const uint8_t to = backward_return_table[from];
    if (to == 0) return false;
    if (payload_dropping_table[from]) size = 0;
    type = static_cast<EMsg>(to);
    return true;
}

bool Header::backward_error_switch(Error _error) {
    const uint8_t from = static_cast<uint8_t>(type);
    const uint8_t to = backward_error_table[from];
    if (to == 0) return false;
    if (is_answer(from)) {
        limit.exp = 63;
        limit.man = 1023;
    }
    type = static_cast<EMsg>(to);
    error = _error;
    size = 0;
    return true;
}

bool Header::forward_error_switch(Error _error) {
    const uint8_t to = forward_error_table[static_cast<uint8_t>(type)];
    if (to == 0) return false;
    type = static_cast<EMsg>(to);
    error = _error;
    size = 0;
    return true;
}

EMsg ack_type_of(EMsg _type) {
    const uint8_t to = ack_table[static_cast<uint8_t>(_type)];
    return to == 0 ? _type : static_cast<EMsg>(to);
}

}  // namespace Quor36
