// Event objects that book what their handlers saw, for the link tests of this process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "endpoints/endpoint_fixture.hh"

namespace link_test {

using namespace Quor36;
using endpoint_test::Counter;

// One on_unlink of a stub: which proxy, the error, and get_last_error() inside the handler.
struct Stub_unlink {
    IP ip;
    Port port;
    Error err;
    Error last_error;
};

// A stub-side event on a given stub that accepts (or refuses with _verdict) every link.
class Booking_stub_event : public Stub_event {
public:
    Booking_stub_event(const Stub& _stub, Msg_code _code, Error _verdict = QUOR_ERR_NONE_)
        : Stub(_stub), Stub_event(_code, _stub), verdict_(_verdict) {}

    Counter links, unlinks;
    std::vector<Port> linked_ports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return linked_;
    }
    std::vector<Stub_unlink> unlinked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unlinked_;
    }

private:
    Error on_link(Address _proxy_addr, double _elapsed, double _limit) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            linked_.push_back(_elapsed >= 0 && _limit > 0 ? _proxy_addr.port : Port(0));
        }
        links.add();
        return verdict_;
    }
    void on_unlink(Address _proxy_addr, Error _err) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unlinked_.push_back({_proxy_addr.ip, _proxy_addr.port, _err, get_last_error()});
        }
        unlinks.add();
    }

    Error verdict_;
    std::mutex mutex_;
    std::vector<Port> linked_;
    std::vector<Stub_unlink> unlinked_;
};

// One on_link of a proxy.
struct Proxy_link_answer {
    Msg_num num;
    Error err;
};

// A proxy-side event on a given proxy that books its notifications, link answers and unlinks.
class Booking_proxy_event : public Proxy_event {
public:
    Booking_proxy_event(const Proxy& _proxy, Msg_code _code) : Proxy(_proxy), Proxy_event(_code, _proxy) {}

    Counter events, links, unlinks;
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<Proxy_link_answer> answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    std::vector<Error> unlinked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unlinked_;
    }
    // Notifications without bytes arrive as a null pointer with size 0; booked as "<none>".
    static constexpr const char* c_none = "<none>";

    // Links with a promise and its await in one go.
    Error link(double _limit = 5.0) { return await_link_return(async_link(_limit), nullptr); }

private:
    void on_event(const void* _data, Pksize _size, double _elapsed) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (_data == nullptr) {
                received_.push_back(_size == 0 && _elapsed >= 0 ? c_none : "<null with a size>");
            } else {
                received_.emplace_back(static_cast<const char*>(_data), _size);
            }
        }
        events.add();
    }
    void on_link(Msg_num _num, Error _err, double) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back({_num, _err});
        }
        links.add();
    }
    void on_unlink(Error _err) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unlinked_.push_back(_err);
        }
        unlinks.add();
    }

    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<Proxy_link_answer> answers_;
    std::vector<Error> unlinked_;
};

}  // namespace link_test
