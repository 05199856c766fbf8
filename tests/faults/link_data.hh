// The command and information links of the fault cases. What each side sends is recognisable:
// the sender's process id, a counter, bytes derived from both and a checksum, so that a
// receiver tells data that was sent from anything else (a torn, mixed or invented message), and
// its order from the counters. The objects here book what their handlers and histories showed;
// the roles of fault_host.cc judge it.
//
//   command      the proxy posts a new command every 250 ms and sends the current one every
//                100 ms over its connection; the stub's arrivals from one proxy process never go
//                back, and its history of each proxy holds only those, newest first.
//   information  the stub posts a new one every 100 ms, each sent once to every linked proxy
//                over its connection; within one link a proxy receives every one, once, in
//                order (counter + 1 each time), and its history holds just those.
//   probe        a call on the stub that answers the newest command it received from the caller
//                and how many commands it has received in all: the proxy's view of what the
//                stub holds.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <Quor36/quor.hh>

namespace fault_links {

using namespace Quor36;

constexpr Msg_code c_probe = 3, c_command = 4, c_information = 5;
constexpr size_t c_history = 8;
constexpr double c_command_interval = 0.1;

enum class Kind : uint8_t { command = 1, information = 2 };

struct Link_data {
    int64_t process;
    int64_t counter;
    uint8_t fill[32];
    uint64_t checksum;
};

inline uint64_t checksum_of(const Link_data& _data, Kind _kind) {
    uint64_t hash = 14695981039346656037ull ^ uint64_t(_kind);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&_data);
    for (size_t i = 0; i < offsetof(Link_data, checksum); ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

inline uint8_t fill_byte(int64_t _process, int64_t _counter, size_t _i) {
    return uint8_t(uint64_t(_counter) * 131 + _i * 7 + uint64_t(_process));
}

inline Link_data make_data(Kind _kind, int64_t _counter) {
    Link_data data{::getpid(), _counter, {}, 0};
    for (size_t i = 0; i < sizeof data.fill; ++i)
        data.fill[i] = fill_byte(data.process, _counter, i);
    data.checksum = checksum_of(data, _kind);
    return data;
}

// Whether _bytes are data a sender of _kind made; they are copied to *_data_.
inline bool recognised(Kind _kind, const void* _bytes, size_t _size, Link_data* _data_) {
    if (_bytes == nullptr || _size != sizeof(Link_data)) return false;
    std::memcpy(_data_, _bytes, sizeof(Link_data));
    for (size_t i = 0; i < sizeof _data_->fill; ++i)
        if (_data_->fill[i] != fill_byte(_data_->process, _data_->counter, i)) return false;
    return _data_->checksum == checksum_of(*_data_, _kind);
}

// What is wrong with a history (empty when nothing): every entry recognised and from one
// process, newest first; entry 0 is _newest when given; _consecutive: each older entry one
// counter less, else never more.
inline std::string history_fault(const History& _history, Kind _kind, const Link_data* _newest,
                                 bool _consecutive) {
    Link_data first{}, previous{};
    for (unsigned i = 0; i < _history.size(); ++i) {
        const THistory_elem<void> entry = _history[i];
        Link_data data{};
        if (!recognised(_kind, entry.buffer_, entry.size, &data)) return "an entry not sent by anyone";
        if (i == 0) {
            first = data;
            if (_newest != nullptr && std::memcmp(&data, _newest, sizeof data) != 0)
                return "the newest entry is not the data just delivered";
        } else if (data.process != first.process) {
            return "entries of two processes";
        } else if (_consecutive ? data.counter != previous.counter - 1 : data.counter > previous.counter) {
            return "entries out of order: " + std::to_string(data.counter) + " after " +
                   std::to_string(previous.counter);
        }
        previous = data;
    }
    return "";
}

// One proxy connection's link as a stub saw it.
struct Link_book {
    int links = 0, unlinks = 0, odd_unlinks = 0;  // odd: ended with another error than the loss
    long arrivals = 0;
};
using Link_books = std::map<std::pair<IP, Port>, Link_book>;

// Faults a handler found, counted and the first few printed.
class Faults {
public:
    void add(const char* _who, const std::string& _what) {
        if (count_++ < 5) std::printf("FAIL: %s: %s\n", _who, _what.c_str());
    }
    int count() const { return count_; }

private:
    std::atomic<int> count_{0};
};

class Command_stub : public Stub_command {
public:
    explicit Command_stub(const Stub& _stub) : Stub(_stub), Stub_command(c_command, _stub) {
        set_history_size(c_history);
    }
    std::atomic<bool> stopped{false};
    std::atomic<int> late_handlers{0};
    std::atomic<long> arrivals{0};
    Faults faults;
    Link_books books() {
        std::lock_guard<std::mutex> lock(mutex_);
        return books_;
    }

private:
    void on_sync(Address _proxy, Sync_model _model, double, double, const void* _buffer_,
                 Pksize _size) override {
        if (stopped) ++late_handlers;
        ++arrivals;
        Link_data data{};
        const bool known = recognised(Kind::command, _buffer_, _size, &data);
        // The handler holds the link's next arrival back, so the history's newest is this one;
        // a link that ended meanwhile has an empty history.
        const std::string history =
            known ? history_fault(History(see_history(_proxy, c_history)), Kind::command, &data, false) : "";
        std::lock_guard<std::mutex> lock(mutex_);
        ++books_[{_proxy.ip, _proxy.port}].arrivals;
        if (!known) return faults.add("stub", "a command that no proxy sent");
        if (_model != on_timer) faults.add("stub", "a periodic command reported as posted");
        int64_t& newest = newest_[data.process];
        if (data.counter < newest)
            faults.add("stub",
                       "command " + std::to_string(data.counter) + " after " + std::to_string(newest));
        newest = std::max(newest, data.counter);
        if (!history.empty()) faults.add("stub", "command history: " + history);
    }
    Error on_link(Address _proxy, double, double) override {
        if (stopped) ++late_handlers;
        std::lock_guard<std::mutex> lock(mutex_);
        ++books_[{_proxy.ip, _proxy.port}].links;
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address _proxy, Error _err) override {
        if (stopped) ++late_handlers;
        std::lock_guard<std::mutex> lock(mutex_);
        Link_book& book = books_[{_proxy.ip, _proxy.port}];
        ++book.unlinks;
        if (_err != QUOR_ERR_DISCONNECTED_TCP_) ++book.odd_unlinks;
    }
    std::mutex mutex_;
    Link_books books_;
    std::map<int64_t, int64_t> newest_;  // per proxy process
};

class Information_stub : public Stub_information {
public:
    explicit Information_stub(const Stub& _stub) : Stub(_stub), Stub_information(c_information, _stub) {
        set_history_size(c_history);
    }
    std::atomic<bool> stopped{false};
    std::atomic<int> late_handlers{0};
    std::atomic<long> posted{0};
    Faults faults;
    Link_books books() {
        std::lock_guard<std::mutex> lock(mutex_);
        return books_;
    }
    void publish() {
        const Link_data data = make_data(Kind::information, posted + 1);
        const Error e = write(&data, sizeof data);
        if (e != QUOR_ERR_NONE_)
            return faults.add("stub", std::string("information not posted: ") + get_err_str(e));
        ++posted;
    }

private:
    Error on_link(Address _proxy, bool _reliability, double, double) override {
        if (stopped) ++late_handlers;
        if (!_reliability) faults.add("stub", "a multicast link where the connection was asked for");
        std::lock_guard<std::mutex> lock(mutex_);
        ++books_[{_proxy.ip, _proxy.port}].links;
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address _proxy, Error _err) override {
        if (stopped) ++late_handlers;
        std::lock_guard<std::mutex> lock(mutex_);
        Link_book& book = books_[{_proxy.ip, _proxy.port}];
        ++book.unlinks;
        if (_err != QUOR_ERR_DISCONNECTED_TCP_) ++book.odd_unlinks;
    }
    std::mutex mutex_;
    Link_books books_;
};

// Answers the newest command the stub holds from the caller, then the stub's count of arrivals.
class Command_probe : public Stub_call {
public:
    Command_probe(const Stub& _stub, Command_stub& _command)
        : Stub(_stub), Stub_call(c_probe, sizeof(Link_data) + sizeof(int64_t), _stub), command_(_command) {}

private:
    Error on_call(Address _proxy, const void*, Pksize, void* _out, Pksize* _out_size_, double,
                  double) override {
        Pksize size = sizeof(Link_data);
        const Error e = command_.read(_proxy, _out, &size);
        if (e != QUOR_ERR_NONE_) return e;
        const int64_t arrivals = command_.arrivals;
        std::memcpy(static_cast<char*>(_out) + size, &arrivals, sizeof arrivals);
        *_out_size_ = size + Pksize(sizeof arrivals);
        return QUOR_ERR_NONE_;
    }
    Command_stub& command_;
};

class Command_proxy : public Proxy_command {
public:
    explicit Command_proxy(const Proxy& _proxy) : Proxy(_proxy), Proxy_command(c_command, _proxy) {
        set_history_size(c_history);
        set_sync_model(true, on_timer, c_command_interval);
    }
    std::atomic<bool> linked{false}, stopped{false};
    std::atomic<int> unlinks{0}, late_handlers{0};
    std::atomic<int64_t> posted{0};
    Faults faults;
    bool link() {
        linked = await_link_return(async_link(5.0), nullptr) == QUOR_ERR_NONE_;
        return linked;
    }
    void post_next() {
        const Link_data data = make_data(Kind::command, posted + 1);
        const Error e = write(&data, sizeof data);
        if (e != QUOR_ERR_NONE_)
            return faults.add("proxy", std::string("command not posted: ") + get_err_str(e));
        ++posted;
    }

private:
    void on_unlink(Error) override {
        if (stopped) ++late_handlers;
        linked = false;
        ++unlinks;
    }
};

class Information_proxy : public Proxy_information {
public:
    explicit Information_proxy(const Proxy& _proxy)
        : Proxy(_proxy), Proxy_information(c_information, _proxy) {
        set_history_size(c_history);
    }
    std::atomic<bool> linked{false}, stopped{false};
    std::atomic<int> unlinks{0}, late_handlers{0};
    std::atomic<long> arrivals{0};
    Faults faults;
    bool link() {
        linked = await_link_return(async_link(true, 5.0), nullptr) == QUOR_ERR_NONE_;
        return linked;
    }

private:
    void on_sync(Sync_model _model, double, double, const void* _buffer_, Pksize _size) override {
        if (stopped) ++late_handlers;
        Link_data data{};
        if (!recognised(Kind::information, _buffer_, _size, &data))
            return faults.add("proxy", "an information that the stub never sent");
        // The link's next publication waits for this handler, so the history's newest is this
        // one; a link that ended meanwhile has none.
        const std::string history =
            history_fault(History(see_history(c_history)), Kind::information, &data, true);
        std::lock_guard<std::mutex> lock(mutex_);
        ++arrivals;
        if (_model != on_post) faults.add("proxy", "a posted information reported as periodic");
        if (!history.empty()) faults.add("proxy", "information history: " + history);
        const bool next = data.process == last_.process && data.counter == last_.counter + 1;
        const bool later = data.process != last_.process || data.counter > last_.counter;
        // Within one link every publication comes once and in order; a new link (to the same
        // stub process or to a new one) starts anywhere later.
        if (fresh_ ? !later : !next)
            faults.add("proxy", "information " + std::to_string(data.process) + ":" +
                                    std::to_string(data.counter) + " after " + std::to_string(last_.process) +
                                    ":" + std::to_string(last_.counter) + (fresh_ ? " on a new link" : ""));
        fresh_ = false;
        last_ = data;
    }
    void on_unlink(Error) override {
        if (stopped) ++late_handlers;
        linked = false;
        ++unlinks;
        std::lock_guard<std::mutex> lock(mutex_);
        fresh_ = true;
    }
    std::mutex mutex_;
    bool fresh_ = true;
    Link_data last_{};
};

class Probe_proxy : public Proxy_call {
public:
    explicit Probe_proxy(const Proxy& _proxy) : Proxy(_proxy), Proxy_call(c_probe, _proxy) {}
};

}  // namespace fault_links
