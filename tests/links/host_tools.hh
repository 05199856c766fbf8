// Small tools shared by the processes of the multi-host checks (scripts/netns-harness.sh):
// stamp files that the processes of one run hand each other, bounded polling, and options.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace host_tools
