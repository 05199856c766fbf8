// Readers of the INI configuration file. Each call opens and parses the whole file again; they
// run once, at start-up. A file that cannot be read or parsed, or a key that is absent or
// malformed, yields the caller's default.
#pragma once

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <string>

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#include <filesystem>
#include <fstream>
#endif

namespace Vandrel {

namespace detail {

inline bool vd_read_ini(const char* _path, boost::property_tree::ptree* _tree) {
    try {
#ifdef _WIN32
        // Paths are UTF-8; a stream opened by its narrow name would read it in the ANSI code page.
        std::ifstream stream(std::filesystem::u8path(_path));
        if (!stream) return false;
        boost::property_tree::ini_parser::read_ini(stream, *_tree);
#else
        boost::property_tree::ini_parser::read_ini(_path, *_tree);
#endif
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline std::string vd_ini_key_path(const char* _section, const char* _key) {
    return std::string(_section) + "." + _key;
}

}  // namespace detail

// The value of section.key in lower case; one with a zero byte in it is malformed. The text
// lives in a per-thread buffer that stays valid until the same thread calls again; the default
// is returned as it was given.
inline const char* get_lwr_string_from_ini_file(const char* _path, const char* _section, const char* _key,
                                                const char* _default_value) {
#ifdef _WIN32
    // MinGW-w64 frees a thread_local object's storage before its destructor runs when the
    // thread exits (emutls): the buffer is made on the heap once per thread and kept.
    thread_local std::string* buffer_at = nullptr;
    if (buffer_at == nullptr) buffer_at = new std::string;
    std::string& buffer = *buffer_at;
#else
    thread_local std::string buffer;
#endif
    boost::property_tree::ptree tree;
    if (!detail::vd_read_ini(_path, &tree)) return _default_value;
    auto value = tree.get_optional<std::string>(detail::vd_ini_key_path(_section, _key));
    // A zero byte would cut the value short where the caller reads it: malformed.
    if (!value || value->find('\0') != std::string::npos) return _default_value;
    buffer = *value;
    for (char& c : buffer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return buffer.c_str();
}

// The value of section.key as an integer (the whole value must be one).
inline int get_integer_from_ini_file(const char* _path, const char* _section, const char* _key,
                                     int _default_value) {
    boost::property_tree::ptree tree;
    if (!detail::vd_read_ini(_path, &tree)) return _default_value;
    auto value = tree.get_optional<int>(detail::vd_ini_key_path(_section, _key));
    return value ? *value : _default_value;
}

#ifdef _WIN32
// The UTF-8 path _relative from the folder of the module (the DLL, or the program that links the
// library statically) that holds this code; empty when the module's own path cannot be had.
// A Windows program's working directory says little (a service starts in the system folder, a
// shortcut wherever it was told), so Windows settings are found beside the library instead.
inline std::string vd_path_beside_module(const char* _relative) {
    static const char anchor = 0;  // an address inside this module
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&anchor), &module))
        return {};
    constexpr size_t longest = 32768;  // the longest path Windows has
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        if (name.size() >= longest) return {};
        name.resize(name.size() * 2);
    }
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    return (folder / std::filesystem::u8path(_relative)).u8string();
}
#endif

}  // namespace Vandrel
