// The registry of the process's stubs and proxies: who is routed to, by port and by the stub
// address a proxy talks to. Callers hold the registry lock exclusively.
#include <cstring>
#include <string>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/quor_log.hh>

#include "named_stubs.hh"
#include "quor_processor.hh"

namespace Quor36 {

Quor36::Error Quor_processor::create_stub(Address* _addr, Stub* _stub,
                                          std::shared_ptr<const Networks> _allowed) {
    // A null or empty id makes an unnamed stub: it is routed by port but never announced.
    const bool named = _addr->id != nullptr && _addr->id[0] != '\0';
    const size_t length = named ? std::strlen(_addr->id) : 0;
    if (length > stub_name_length_max) {
        constexpr int shown = 40;  // the application's text: only its start is echoed
        log_line(Log_kind::error,
                 "stub start refused: the name \"%.*s...\" has %zu characters, more than the %zu an "
                 "announcement carries\n",
                 shown, _addr->id, length, stub_name_length_max);
        return QUOR_ERR_TOO_BIG_SIZE_;
    }
    // These checks come before add_server, so a refused name or port leaves both the relay and the
    // registry unchanged.
    if (named && named_local_stubes.count(_addr->id) != 0) return QUOR_ERR_ALREADY_USED_NAME_;
    // Port 0 is exempt: add_server chooses a free port and writes it into *_addr before the
    // registration below.
    if (_addr->port != 0 && local_stubes.count(_addr->port) != 0) return QUOR_ERR_ALREADY_USED_ADDR_;
    const Quor36::Error error = add_server(_addr, std::move(_allowed));
    if (error != QUOR_ERR_NONE_) return error;
    local_stubes[_addr->port] = _stub;
    if (named) {
        const std::string name(_addr->id);
        // Nothing here lowers stub_name_max, not even destroy_stub, so announced records stay
        // sized for the longest name registered so far.
        if (name.size() > stub_name_max) stub_name_max = name.size();
        named_local_stubes[name] = _addr->port;
    }
    return QUOR_ERR_NONE_;
}

void Quor_processor::destroy_stub(Address _addr) {
    del_server(_addr);
    local_stubes.erase(_addr.port);
    // named_local_stubes is keyed by name, so the stub's entry is found by its port value.
    // create_stub refuses a registered port, so one entry at most is expected to match.
    for (auto it = named_local_stubes.begin(); it != named_local_stubes.end(); ++it) {
        if (it->second == _addr.port) {
            named_local_stubes.erase(it);
            break;
        }
    }
}

Quor36::Error Quor_processor::create_proxy(Address _stub_addr, Proxy* _proxy, const char* _proxy_id) {
    // Built from ip and port alone, so proxies are keyed by those two, and only one proxy may talk
    // to a given stub address.
    const Address key(_stub_addr.ip, _stub_addr.port);
    if (remote_stubes.count(key) != 0) return QUOR_ERR_ALREADY_USED_ADDR_;
    const Quor36::Error error = add_client(_stub_addr, _proxy_id);
    if (error != QUOR_ERR_NONE_) return error;
    log_line(Log_kind::info, "remote_stubes.insert %p(%u:%d)\n", static_cast<const void*>(key.id), key.ip,
             key.port);
    remote_stubes[key] = _proxy;
    return QUOR_ERR_NONE_;
}

void Quor_processor::destroy_proxy(Address _stub_addr) {
    log_line(Log_kind::info, "destroy_proxy\n");
    del_client(_stub_addr);
    const Address key(_stub_addr.ip, _stub_addr.port);
    if (remote_stubes.erase(key) != 0) {
        log_line(Log_kind::info, "destroy_proxy remote_stub removed\n");
    } else {
        log_line(Log_kind::info, "destroy_proxy: no remote stub recorded at %p(%u:%d)\n",
                 static_cast<const void*>(key.id), key.ip, key.port);
        log_line(Log_kind::info, "destroy_proxy: no remote stub recorded at %p(%u:%d)\n",
                 static_cast<const void*>(_stub_addr.id), _stub_addr.ip, _stub_addr.port);
    }
}

}  // namespace Quor36
