// Readers of the INI configuration file. Each call opens and parses the whole file again; they
// run once, at start-up. A file that cannot be read or parsed, or a key that is absent or
// malformed, yields the caller's default.
#pragma once

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <string>

namespace Vandrel {

namespace detail {

inline bool vd_read_ini(const char* _path, boost::property_tree::ptree* _tree) {
    try {
        boost::property_tree::ini_parser::read_ini(_path, *_tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline std::string vd_ini_key_path(const char* _section, const char* _key) {
    return std::string(_section) + "." + _key;
}

}  // namespace detail

// The value of section.key in lower case. The text lives in a per-thread buffer that stays
// valid until the same thread calls again; the default is returned as it was given.
inline const char* get_lwr_string_from_ini_file(const char* _path, const char* _section, const char* _key,
                                                const char* _default_value) {
    thread_local std::string buffer;
    boost::property_tree::ptree tree;
    if (!detail::vd_read_ini(_path, &tree)) return _default_value;
    auto value = tree.get_optional<std::string>(detail::vd_ini_key_path(_section, _key));
    if (!value) return _default_value;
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

}  // namespace Vandrel
