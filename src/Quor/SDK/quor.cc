// Library start-up and shut-down, and the small free utilities of the public interface.
#include <cstdlib>
#include <cstring>
#include <string>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/INet_Relay/interface_scope.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/routing.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor/config_check.hh>
#include <Quor/quor_log.hh>
#include <Quor36/quor_library.hh>
#include <Quor36/quor_utility.hh>
#include <Vandrel/vd_clock.hh>
#include <Vandrel/vd_inet.hh>

namespace Quor36 {

// What initialize() without arguments runs with: listener threads, and the queue sizes past
// which calls and datagrams are refused.
constexpr size_t c_default_thread_count = 8, c_default_call_buffer_count = 16, c_default_udp_buffer_count = 1;

void initialize() {
    initialize(c_default_thread_count, c_default_call_buffer_count, c_default_udp_buffer_count,
               QUOR_NAME_PORT_);
}

void initialize(size_t _thread_count, size_t _call_buffer_count, size_t _udp_buffer_count) {
    initialize(_thread_count, _call_buffer_count, _udp_buffer_count, QUOR_NAME_PORT_);
}

void initialize(size_t _thread_count, size_t _call_buffer_count, size_t _udp_buffer_count, Port _name_port) {
    if (gp_processor != nullptr) {
        log_line(Log_kind::error, "Quor36 is already initialized: initialize ignored\n");
        return;
    }
    const std::string config = quor_config_path();
    set_log_level(read_log_level(config.c_str()));  // before anything that may print
    log_line(Log_kind::info, "settings from %s\n", config.c_str());
    const char* named = std::getenv(QUOR_CONFIG_ENV_);
    check_config_file(config.c_str(), named != nullptr && named[0] != '\0');
    read_counting_setting(config.c_str());
    read_process_networks(config.c_str());
    read_interface_settings(config.c_str());
    install_endpoint_ops();
    initialize_memory();
    initialize_inet(&send_sdk);
    add_udp(Address(0, _name_port));  // may fail: then names are neither announced nor heard
    // The processor exists before the relay's workers run, so nothing they deliver finds it unset.
    new Quor_processor(_thread_count, _call_buffer_count, _udp_buffer_count, _name_port);
    start_inet();
    gp_processor->start_timer();
}

void finalize() {
    Quor_processor* processor = gp_processor;
    if (processor == nullptr) return;
    processor->stop_timer();
    del_udp(Address(0, processor->name_port));
    stop_inet();
    delete processor;  // shuts its queue down, joins its listeners, releases what was queued
    gp_processor = nullptr;
    finalize_inet();
    finalize_memory();
}

size_t get_address(const char* _name, Address* _out) {
    Quor_processor* processor = gp_processor;
    return processor == nullptr ? 0 : processor->get_address(_name, _out);
}

size_t get_addresses(const char* _name, Address* _out, size_t _size) {
    Quor_processor* processor = gp_processor;
    return processor == nullptr ? 0 : processor->get_addresses(_name, _out, _size);
}

void capture_named_addresses(Named_addresses* _addresses) {
    if (gp_processor != nullptr && _addresses != nullptr) _addresses->capture();
}

IP inet_addr(const char* _text) {
    return ::inet_addr(_text);
}

const char* inet_ntoa(IP _ip) {
    thread_local char text[INET_ADDRSTRLEN];
    in_addr addr{};
    addr.s_addr = _ip;
    return ::inet_ntop(AF_INET, &addr, text, sizeof text);
}

Clock get_cpu_clock() {
    return static_cast<Clock>(Vandrel::vd_clock().time_since_epoch().count());
}

Clock get_cpu_hz() {
    return 1000000000u;
}

}  // namespace Quor36
