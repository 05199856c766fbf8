// The C interface's free functions: starting and stopping the library, processing modes, error
// texts, address text, and snapshots of the named stubs.
#include <cstddef>
#include <type_traits>

#include <Quor36/Quor.h>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_history.hh>
#include <Quor36/quor_library.hh>
#include <Quor36/quor_serial_parallel.hh>
#include <Quor36/quor_typedef.hh>
#include <Quor36/quor_utility.hh>

#include "extern_quor.hh"

namespace Quor36 {

// The C types stand in for the library's own across the boundary: they must agree.
static_assert(std::is_same<Quor_error, Error>::value && std::is_same<Quor_pksize, Pksize>::value &&
                  std::is_same<Quor_port, Port>::value && std::is_same<Quor_ip, IP>::value &&
                  std::is_same<Quor_code, Msg_code>::value && std::is_same<Quor_msg_num, Msg_num>::value &&
                  std::is_same<Quor_transaction, Transaction>::value &&
                  std::is_same<Quor_sync_model, std::underlying_type_t<Sync_model>>::value &&
                  std::is_same<Quor_promise_, Promise_>::value &&
                  std::is_same<Quor_letter_case_, Letter_case_>::value,
              "a C type of Quor.h differs from the library's");
// The size and every field offset must match, so the C and library address records agree field by
// field. A difference stops the build instead of misreading fields at run time.
static_assert(sizeof(Quor_addr) == sizeof(Address) && offsetof(Quor_addr, ip) == offsetof(Address, ip) &&
                  offsetof(Quor_addr, port) == offsetof(Address, port) &&
                  offsetof(Quor_addr, id) == offsetof(Address, id),
              "Quor_addr and Address differ in layout");
// The same check for the message address, whose three fields the processing-mode functions below
// copy by name.
static_assert(sizeof(Quor_msg_addr) == sizeof(Msg_addr) &&
                  offsetof(Quor_msg_addr, port) == offsetof(Msg_addr, port) &&
                  offsetof(Quor_msg_addr, code) == offsetof(Msg_addr, code) &&
                  offsetof(Quor_msg_addr, transaction) == offsetof(Msg_addr, transaction),
              "Quor_msg_addr and Msg_addr differ in layout");
// The C sync-model constants are compared, as ints, with the library's on_post and on_timer.
static_assert(static_cast<int>(QUOR_SYNC_ON_POST_) == on_post &&
                  static_cast<int>(QUOR_SYNC_ON_TIMER_) == on_timer,
              "sync models differ");

// Quor.h repeats the table of error codes for C; both must say the same.
namespace {

// One row of an error table: the code's name as text and its numeric value.
struct Error_row {
    const char* name;
    uint32_t value;
};

// Builds one row from each (name, value) pair of an X-macro table. #name turns the name into a
// string and value##u makes the value an unsigned literal, so 5 becomes 5u.
#define QUOR36_ERROR_ROW(name, value) {#name, value##u},
// Both tables are expanded by the same row macro, so they can be compared row by row.
constexpr Error_row cpp_errors[] = {QUOR36_ERROR_TABLE(QUOR36_ERROR_ROW)};
constexpr Error_row c_errors[] = {QUOR36_C_ERROR_TABLE(QUOR36_ERROR_ROW)};
#undef QUOR36_ERROR_ROW

// A compile-time test for equal strings. The loop runs until both strings end, so a shorter string
// fails at the first place where one has '\0' and the other does not.
constexpr bool same_text(const char* _a, const char* _b) {
    for (; *_a != '\0' || *_b != '\0'; ++_a, ++_b)
        if (*_a != *_b) return false;
    return true;
}

// True only when both tables have the same length and each row matches in value and name, in the
// same order. The same codes listed in a different order fail.
constexpr bool same_error_tables() {
    // Comparing byte sizes first keeps the loop inside both arrays.
    if (sizeof cpp_errors != sizeof c_errors) return false;
    for (size_t i = 0; i < sizeof cpp_errors / sizeof cpp_errors[0]; ++i)
        if (cpp_errors[i].value != c_errors[i].value || !same_text(cpp_errors[i].name, c_errors[i].name))
            return false;
    return true;
}
// Evaluated at compile time, so any difference between the two error tables stops the build.
static_assert(same_error_tables(), "the error codes of Quor.h and quor_error.hh differ");

}  // namespace

// A C handle around a Named_addresses snapshot: capture fills it, and the index accessors below
// read it.
class Extern_named_addresses : public Extern_handle {
public:
    static constexpr Extern_kind kind = Extern_kind::named_addresses;
    Extern_named_addresses() : Extern_handle(kind) {}

    // Read by index only after this check: the library's accessors throw beyond the end.
    bool has(size_t _index) { return _index < addresses.size(); }

    Named_addresses addresses;
};

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// Each of these noexcept entry points passes its library call to guarded as a lambda.
void quor_initialize_default(void) noexcept {
    guarded([] { initialize(); });
}

// The three counts are passed to initialize unchanged.
void quor_initialize(size_t _thread_count, size_t _call_buffer_count, size_t _udp_buffer_count) noexcept {
    guarded([&] { initialize(_thread_count, _call_buffer_count, _udp_buffer_count); });
}

void quor_finalize(void) noexcept {
    guarded([] { finalize(); });
}

// Each Quor_msg_addr is rebuilt field by field as a Msg_addr before the call.
void quor_msg_processing_by_serial_group(Quor_msg_addr _a, Quor_msg_addr _b) noexcept {
    guarded([&] {
        msg_processing_by_serial_group(Msg_addr{_a.port, _a.code, _a.transaction},
                                       Msg_addr{_b.port, _b.code, _b.transaction});
    });
}

void quor_msg_processing_by_serial_alone(Quor_msg_addr _a) noexcept {
    guarded([&] { msg_processing_by_serial_alone(Msg_addr{_a.port, _a.code, _a.transaction}); });
}

void quor_msg_processing_by_parallel(Quor_msg_addr _a) noexcept {
    guarded([&] { msg_processing_by_parallel(Msg_addr{_a.port, _a.code, _a.transaction}); });
}

const char* quor_get_err_str(Quor_error _err) noexcept {
    return get_err_str(_err);
}

// A null text yields QUOR_BROADCAST_IP_ without calling inet_addr.
Quor_ip quor_inet_addr(const char* _ip_) noexcept {
    return _ip_ == nullptr ? QUOR_BROADCAST_IP_ : inet_addr(_ip_);
}

const char* quor_inet_ntoa(Quor_ip _ip) noexcept {
    return inet_ntoa(_ip);
}

// Creates an empty holder; call quor_capture_named_addresses to fill it.
Quor_inst* quor_named_addresses_alloc(void) noexcept {
    return alloc_adapter<Extern_named_addresses>();
}

// Freed by a direct delete of the cast handle, unlike the stub objects, which go through
// free_interface.
void quor_named_addresses_free(Quor_inst* _addresses_) noexcept {
    delete extern_cast<Extern_named_addresses>(_addresses_);
}

void quor_capture_named_addresses(Quor_inst* _addresses_) noexcept {
    call_on<Extern_named_addresses>(_addresses_,
                                    [](Extern_named_addresses& _named) { _named.addresses.capture(); });
}

// 0 is the fallback result, the same answer an empty snapshot gives.
size_t quor_named_addresses_size(Quor_inst* _addresses_) noexcept {
    return call_on<Extern_named_addresses>(
        _addresses_, size_t{0}, [](Extern_named_addresses& _named) { return _named.addresses.size(); });
}

const char* quor_named_addresses_name(Quor_inst* _addresses_, size_t _index) noexcept {
    return call_on<Extern_named_addresses>(_addresses_, static_cast<const char*>(nullptr),
                                           [&](Extern_named_addresses& _named) -> const char* {
                                               // An index at or past size() gets null here, and 0
                                               // from the address and ttl accessors.
                                               if (!_named.has(_index)) return nullptr;
                                               return _named.addresses.name(_index);
                                           });
}

Quor_ip quor_named_addresses_addr_ip(Quor_inst* _addresses_, size_t _index) noexcept {
    return call_on<Extern_named_addresses>(_addresses_, Quor_ip{0}, [&](Extern_named_addresses& _named) {
        return _named.has(_index) ? _named.addresses.addr(_index).ip : Quor_ip{0};
    });
}

Quor_port quor_named_addresses_addr_port(Quor_inst* _addresses_, size_t _index) noexcept {
    return call_on<Extern_named_addresses>(_addresses_, Quor_port{0}, [&](Extern_named_addresses& _named) {
        return _named.has(_index) ? _named.addresses.addr(_index).port : Quor_port{0};
    });
}

Quor_port quor_named_addresses_ttl(Quor_inst* _addresses_, size_t _index) noexcept {
    return call_on<Extern_named_addresses>(_addresses_, Quor_port{0}, [&](Extern_named_addresses& _named) {
        if (!_named.has(_index)) return Quor_port{0};
        const int ttl = _named.addresses.ttl(_index);
        // The ttl is returned in the port type, so it is clamped to 0..65535: -3 becomes 0, 70000
        // becomes 65535, and 300 stays 300.
        return static_cast<Quor_port>(ttl < 0 ? 0 : ttl > 0xFFFF ? 0xFFFF : ttl);
    });
}

}  // extern "C"
