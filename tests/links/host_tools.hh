// Small tools shared by the processes of the multi-host checks (scripts/netns-harness.sh):
// stamp files that the processes of one run hand each other, bounded polling, options, and the
// main that picks a role.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

#include "support/private_network.hh"

namespace host_tools {

inline void pause(double _seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(_seconds));
}

inline bool exists(const std::string& _file) {
    return std::ifstream(_file).good();
}

inline void touch(const std::string& _file) {
    const std::string tmp = _file + ".tmp";
    std::ofstream(tmp) << "1\n";
    std::rename(tmp.c_str(), _file.c_str());
}

// Polls _condition every 50 ms for at most _seconds.
template <typename F>
inline bool within(double _seconds, F _condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(_seconds);
    while (!_condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pause(0.05);
    }
    return true;
}

// The values after each occurrence of _name, removed from _args.
inline std::vector<std::string> options(std::vector<std::string>* _args, const std::string& _name) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < _args->size();) {
        if ((*_args)[i] == _name) {
            values.push_back((*_args)[i + 1]);
            _args->erase(_args->begin() + long(i), _args->begin() + long(i) + 2);
        } else {
            ++i;
        }
    }
    return values;
}

inline std::string option(std::vector<std::string>* _args, const std::string& _name) {
    const std::vector<std::string> values = options(_args, _name);
    return values.empty() ? "" : values.back();
}

using Role = std::function<int(std::vector<std::string>)>;

// The main of a host program: stays in the harness's namespace, starts the library with
// _thread_count listener threads and a UDP threshold of _udp_buffer_count, runs the role named
// by the first argument with the others, and finishes the library. 64 for a usage error.
inline int run_roles(int _argc, char** _argv, size_t _thread_count, size_t _udp_buffer_count,
                     const std::map<std::string, Role>& _roles) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "FATAL: no private network namespace: %s\n", why.c_str());
        return 2;
    }
    std::vector<std::string> args(_argv + 1, _argv + _argc);
    if (args.empty()) return 64;
    const auto role = _roles.find(args.front());
    if (role == _roles.end()) {
        std::fprintf(stderr, "unknown role %s\n", args.front().c_str());
        return 64;
    }
    args.erase(args.begin());
    Quor36::initialize(_thread_count, 16, _udp_buffer_count, Quor36::QUOR_NAME_PORT_);
    const int result = role->second(args);
    Quor36::finalize();
    return result;
}

}  // namespace host_tools
