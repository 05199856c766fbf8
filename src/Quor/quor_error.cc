/*
 * Names error codes from the shared error table, and reports the calling thread's last error and
 * the version string.
 */
#include <Quor36/quor_error.hh>
#include <Quor36/quor_version.hh>

#include <Quor/last_error.hh>

namespace Quor36 {

const char* get_err_str(Error _error) {
    switch (static_cast<uint32_t>(_error)) {
#define QUOR36_ERROR_CASE(name, value) \
    case value##u:                     \
        return #name;
        QUOR36_ERROR_TABLE(QUOR36_ERROR_CASE)
#undef QUOR36_ERROR_CASE
    }
    // Any code absent from the table lands here.
    return "QUOR_ERR_UNKNOWN_";
}

Error get_last_error() {
    return g_last_error;
}

const char* get_version_string() {
    return QUOR_VERSION_STRING_;
}

}  // namespace Quor36
