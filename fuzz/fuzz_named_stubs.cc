// Feeds arbitrary payloads to the two naming parsers the way the network delivers them: a
// named-stubs announcement or a name request, each from an arbitrary peer. Checks that what
// the table learns and what goes back to the peer keep their invariants. Input layout:
//   byte 0      bit 0: request (1) or announcement (0); bit 1: the header claims more bytes
//               than were received
//   bytes 1-4   the peer's ip
//   the rest    the payload
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Quor/Quor_processor/named_stubs.hh>
#include <Quor/Quor_processor/quor_processor.hh>

#include "support/log_level.hh"
#include "support/private_network.hh"

using namespace Quor36;

namespace {

constexpr Port fuzz_name_port = 9845;
Quor_processor* g_processor = nullptr;

[[noreturn]] void fail(const char* _what) {
    std::fprintf(stderr, "invariant broken: %s\n", _what);
    std::abort();
}

// An answer always names a local stub in exactly one record sized after the request.
Error check_answer(Token _token, Packet* _pkt) {
    const uint8_t* p = _token.get_data();
    const size_t size = _pkt->header.size;
    if (p == nullptr || size < named_stubs_head_size + named_stub_record_min) fail("answer too short");
    uint16_t count, record_size;
    std::memcpy(&count, p, 2);
    std::memcpy(&record_size, p + 2, 2);
    if (count != 1 || named_stubs_head_size + record_size != size) fail("answer layout");
    const char* name = reinterpret_cast<const char*>(p + named_stubs_head_size + named_stub_record_fixed);
    if (std::memchr(name, 0, record_size - named_stub_record_fixed) == nullptr)
        fail("answer name unterminated");
    if (g_processor->named_local_stubes.count(name) == 0) fail("answer for a name that is not local");
    _token.free();
    return QUOR_ERR_NONE_;
}

void check_table() {
    if (g_processor->named_remote_stubes.size() > remote_name_count_max) fail("too many names");
    for (const auto& [name, addresses] : g_processor->named_remote_stubes) {
        if (name.empty() || name.size() > stub_name_length_max) fail("bad name length");
        if (name.find('\0') != std::string::npos) fail("zero inside a name");
        if (addresses.empty() || addresses.size() > remote_addresses_per_name_max) fail("bad address count");
        for (const auto& [address, ttl] : addresses) {
            if (ttl != named_stub_ttl || address.port == 0) fail("bad entry");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "cannot isolate the fuzzer in a private network namespace: %s\n", why.c_str());
        std::exit(2);
    }
    quor_test::quiet_library_unless_asked();
    set_log_level(read_log_level());
    initialize_memory();
    g_processor = new Quor_processor(0, 16, 1, fuzz_name_port);
    g_processor->named_local_stubes = {{"a", 7000}, {"motor", 7001}, {"x", 7002}};
    g_processor->stub_name_max = 5;
    g_naming_send = &check_answer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
    if (_size < 5) return 0;
    const bool request = (_data[0] & 1) != 0;
    const bool overclaim = (_data[0] & 2) != 0;
    IP source;
    std::memcpy(&source, _data + 1, sizeof source);
    const uint8_t* payload = _data + 5;
    const size_t payload_size = _size - 5;

    Token token;
    if (token.alloc_header() != QUOR_ERR_NONE_) return 0;
    if (payload_size > 0) {
        if (token.alloc_data(payload_size) != QUOR_ERR_NONE_) {
            token.free();
            return 0;
        }
        std::memcpy(token.get_data(), payload, payload_size);
    }
    Packet* pkt = token.get_header_packet();
    const Pksize claimed = static_cast<Pksize>(payload_size + (overclaim ? 4096 : 0));
    pkt->initialize_header(claimed, 0, EMsg::ctrl_datagram,
                           request ? c_mccr_request_named_stubes : c_mccr_named_stubes, QUOR_ERR_NONE_);
    pkt->src = Address(source, fuzz_name_port);
    pkt->dst = Address(QUOR_LOCAL_HOST_, fuzz_name_port);
    if (request) {
        g_processor->recv_datagram_request_named_stubs(token, pkt);
    } else {
        g_processor->recv_datagram_named_stubs(token, pkt);
        check_table();
    }
    token.free();
    g_processor->named_remote_stubes.clear();
    if (get_live_block_count() != 0) fail("message blocks leaked");
    return 0;
}
