// A relay brought up for one test with a recording delivery function in place of the
// processor, and raw-socket helpers that play the far end of a connection byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
// The tests that look into the epoll relay's records (Linux only).
#include <Quor/INet_Relay/EPoll/epoll_relay.hh>
#include <Quor/INet_Relay/EPoll/relay_steps.hh>
#endif
#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/quor_memory.hh>

namespace relay_test {

using namespace Quor36;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr IP c_loopback = 0x0100007F;  // 127.0.0.1 in network order
constexpr auto c_wait = std::chrono::seconds(10);

// What the relay handed upward, copied out of the token (the test frees the token).
struct Delivered {
    Packet pkt;
    Bytes payload;
    EMsg type() const { return pkt.header.type; }
};

class Recorder {
public:
    static Recorder& get();
    static Error deliver(Token _token, Packet* _pkt);

    void clear();
    void set_refuse(bool _refuse) { refuse = _refuse; }
    // How many deliveries were refused since the last clear.
    size_t refused_count() { return refused; }
    // Plays a stub that answers every call at once with its own bytes (a call_return through
    // send_tcp_server, on the receive worker's thread) instead of recording it.
    void set_echo_calls(bool _echo) { echo_calls = _echo; }
    // Plays a processor whose handlers do not return: what is delivered is recorded and kept,
    // still charged to its connection's receive backlog, until release_held() releases and frees
    // it (oldest first) and returns how many there were. TearDown releases what is left.
    void set_hold(bool _hold) { hold = _hold; }
    size_t release_held();
    size_t count();
    std::vector<Delivered> all();
    // Waits until _pred holds for the list of deliveries; false after the time-out.
    bool wait_for(const std::function<bool(const std::vector<Delivered>&)>& _pred,
                  std::chrono::milliseconds _timeout = c_wait);
    // Waits for the _n-th delivery (1-based) of the given type and control code.
    bool wait_count(EMsg _type, size_t _n, std::chrono::milliseconds _timeout = c_wait);
    size_t count_of(EMsg _type, Msg_code _code);

private:
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Delivered> items;
    std::atomic<bool> refuse{false};
    std::atomic<size_t> refused{0};
    std::atomic<bool> echo_calls{false};
    std::atomic<bool> hold{false};
    std::vector<Token> held;  // under mtx
};

// Brings memory and relay up and down around each test and checks that no block leaked.
// Tests that want a configuration file write it with write_config() before SetUp (from the
// fixture constructor) or call restart_relay().
class Relay_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs the once-a-second housekeeping on a thread of the test, as the processor's timer does.
    void start_housekeeping();
    void stop_housekeeping();
    // A working directory whose ../Config/quor.ini holds _ini (section QUOR); empty: no file.
    void use_config(const std::string& _ini);

    std::string old_cwd;
    std::string run_dir;
    std::thread housekeeper;
    std::atomic<bool> housekeeping{false};
};

// Raw socket helpers. All of them fail the test rather than hang.
int raw_listen(Port* _port_);
int raw_connect(Port _port);
int raw_accept(int _listener);
bool raw_connect_refused(Port _port);  // nothing listens there
Port local_port_of(int _fd);
// Connects to the stub on _port and greets it as a proxy called _name; returns the socket once
// the stub's greeting is in.
int greeted_raw_proxy(Port _port, const std::string& _name = "raw");
void send_all(int _fd, const Bytes& _bytes);
// Reads exactly _n bytes; false on end of stream or after the time-out.
bool read_exact(int _fd, size_t _n, Bytes* _out_, std::chrono::milliseconds _timeout = c_wait);
// True when the peer closed (end of stream or reset) within the time-out.
bool wait_closed(int _fd, std::chrono::milliseconds _timeout = c_wait);
// Reads messages off _fd, skipping heartbeats, until one arrives; false after the time-out.
bool read_message(int _fd, Bytes* _header_, Bytes* _payload_, std::chrono::milliseconds _timeout = c_wait);
void raw_close(int _fd);
// Whether a UDP socket that allows sharing (SO_REUSEADDR) can bind the port _port, as another
// process's stub or proxy of the same stub does beside this one's socket.
bool raw_udp_shares_port(Port _port);
void reset_close(int _fd);  // closes with RST

// Hand-built wire bytes.
Bytes greeting(const std::string& _id, Port _sender, Port _receiver);
Bytes header(uint8_t _type, uint16_t _gport, uint16_t _code, uint16_t _num, int32_t _error, uint32_t _size,
             uint16_t _limit = 0xFFFF, uint16_t _elapsed = 0);
uint16_t le16(const Bytes& _b, size_t _at);
uint32_t le32(const Bytes& _b, size_t _at);

// A message token as an endpoint would hand it to the relay.
Token make_message(EMsg _type, Msg_code _code, Msg_num _num, const Bytes& _payload);

// Waits until _pred holds.
bool eventually(const std::function<bool()>& _pred, std::chrono::milliseconds _timeout = c_wait);

}  // namespace relay_test
