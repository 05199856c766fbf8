/*
 * Builds at compile time a 256-entry name table from QUOR_MSG_TYPES, indexed by the type's byte;
 * values no type has stay null.
 */
#include "msg_types.hh"

namespace Quor36 {

namespace {

struct Names {
    const char* of[256];
};

constexpr Names make_names() {
    Names names{};
#define QUOR_MSG_TYPE_NAME(name, value, family, role, flavour) names.of[value] = #name;
    QUOR_MSG_TYPES(QUOR_MSG_TYPE_NAME)
#undef QUOR_MSG_TYPE_NAME
    return names;
}

constexpr Names names = make_names();

}  // namespace

const char* msg_type_name(EMsg _type) {
    return names.of[static_cast<uint8_t>(_type)];
}

}  // namespace Quor36
