#include "config_check.hh"

#include <strings.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor/quor_config.hh>
#include <Quor/quor_log.hh>

namespace Quor36 {

namespace {

using boost::property_tree::ptree;

// A key or value as echoed in the log: the file is the operator's, but a line stays a line.
std::string clip(const std::string& _text) {
    constexpr size_t shown = 80;
    return _text.size() <= shown ? _text : _text.substr(0, shown) + "...";
}

// Whether _text is one int and nothing else but white space around it: what the INI reader
// converts (it reads through a stream the same way), so that the check and the reader agree.
bool read_whole_int(const std::string& _text, int* _value_) {
    std::istringstream stream(_text);
    stream.imbue(std::locale::classic());
    stream >> *_value_;
    if (!stream.eof()) stream >> std::ws;
    return !stream.fail() && !stream.bad() && stream.get() == std::char_traits<char>::eof();
}

// The finding about one key of section QUOR, or empty when the key and its value are fine.
std::string judge_key(const std::string& _key, const ptree& _value) {
    const std::string text = _value.data();
    if (_key == QUOR_LOG_KEY_) {
        Log_level level;
        return parse_log_level(text.c_str(), &level) ? ""
                                                     : "names no level (all, errors or none): errors is used";
    }
    for (size_t i = 0; i < c_relay_setting_key_count; ++i) {
        const Setting_key& known = c_relay_setting_keys[i];
        if (_key != known.name) continue;
        int number = 0;
        const bool whole = read_whole_int(text, &number);
        switch (known.kind) {
            case Setting_kind::yes_no:
                if (::strcasecmp(text.c_str(), "yes") == 0 || ::strcasecmp(text.c_str(), "no") == 0)
                    return "";
                return "is read as yes: only \"no\" turns it off";
            case Setting_kind::integer:
                return whole ? "" : "is not a whole number: the default is kept";
            case Setting_kind::positive:
                return whole && number > 0 ? "" : "is not a whole number above 0: the default is kept";
            case Setting_kind::text:
                return "";
        }
    }
    return "is no setting: it is not read";
}

size_t report(const char* _path, const std::string& _finding) {
    log_line(Log_kind::error, "settings file %s: %s\n", _path, _finding.c_str());
    return 1;
}

}  // namespace

size_t check_config_file(const char* _path, bool _named) {
    std::ifstream stream(_path);
    if (!stream) {
        if (!_named) return 0;
        return report(_path, "cannot be read: every setting keeps its default");
    }
    ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(stream, tree);
    } catch (const boost::property_tree::ini_parser_error& _e) {
        return report(_path, "line " + std::to_string(_e.line()) + " does not parse (" + clip(_e.message()) +
                                 "): every setting keeps its default");
    }
    size_t lines = 0;
    for (const auto& [name, section] : tree) {
        const bool is_key = section.empty() && !section.data().empty();
        if (is_key) {
            lines += report(_path,
                            "key " + clip(name) + " outside any section is not read (settings go in [QUOR])");
        } else if (name != QUOR_CONFIG_SECTION_) {
            lines += report(_path, "section [" + clip(name) + "] is not read (settings go in [QUOR])");
        } else {
            for (const auto& [key, value] : section) {
                const std::string finding = judge_key(key, value);
                if (!finding.empty()) lines += report(_path, clip(key + "=" + value.data()) + " " + finding);
            }
        }
    }
    return lines;
}

}  // namespace Quor36
