// Start-up check: brings up the parts of the library that exist (the block allocator and the
// message processor with its listener threads), prints the version and the relay settings
// read from ../Config/quor.ini, and takes everything down again. It opens no socket.
#include <unistd.h>

#include <cstdio>

#include <Quor36/quor.hh>
#include <Quor/INet_Relay/EPoll/relay_settings.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>

namespace {

const char* yes_no(bool _value) { return _value ? "yes" : "no"; }

void print_settings(const Quor36::Relay_settings& _s) {
    const bool found = ::access(Quor36::QUOR_CONFIG_PATH_, R_OK) == 0;
    std::printf("settings from %s, section [%s]%s:\n", Quor36::QUOR_CONFIG_PATH_, Quor36::QUOR_CONFIG_SECTION_,
                found ? "" : " (file not found: defaults)");
    std::printf("  AUTO_DISCONNECT       %s\n", yes_no(_s.auto_disconnect));
    std::printf("  SERVER_SOCKET_REUSE   %s\n", yes_no(_s.server_socket_reuse));
    std::printf("  SERVER_LISTEN_BACKLOG %d\n", _s.listen_backlog);
    std::printf("  SERVER_LINGER_USE     %s\n", yes_no(_s.server_linger_use));
    std::printf("  SERVER_LINGER_TIME    %u\n", _s.server_linger_time);
    std::printf("  SERVER_NAGLE_OFF_USE  %s\n", yes_no(_s.server_nagle_off_use));
    std::printf("  CLIENT_LINGER_USE     %s\n", yes_no(_s.client_linger_use));
    std::printf("  CLIENT_LINGER_TIME    %u\n", _s.client_linger_time);
    std::printf("  CLIENT_NAGLE_OFF_USE  %s\n", yes_no(_s.client_nagle_off_use));
}

}  // namespace

int main() {
    using namespace Quor36;
    std::printf("Quor36 %s\n", get_version_string());

    initialize_memory();
    auto* processor = new Quor_processor(8, 16, 1, QUOR_NAME_PORT_);
    std::printf("message processor up: %zu listener threads, request threshold %zu, UDP threshold %zu\n",
                processor->thread_count, processor->call_buffer_size, processor->udp_buffer_size);
    print_settings(read_relay_settings());

    delete processor;
    const size_t leaked = get_live_block_count();
    finalize_memory();
    std::printf("shut down cleanly (%zu message blocks left)\n", leaked);
    std::printf("network relay, naming and endpoints are not built yet: nothing was sent or received\n");
    return leaked == 0 ? 0 : 1;
}
