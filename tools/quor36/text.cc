/*
 * Parses the command line and formats text for the terminal. take_arguments runs parse_arguments
 * from argv index 2 and handles --help, after which parse_code and parse_data check the positional
 * words. printable, terminal_safe, duration_text and seconds_text shape output. usage_error and
 * library_failure print one line to stderr and return the exit code; across callers, -1 means go
 * on and any other value is the exit code.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client.hh"
#include "help.hh"

namespace quor36_cli {

// The top four bits pick the family and the low 28 bits the index; e.g. 0xC0000001 gives family
// 0xC and n = 1, so exit code 81. Indices above 15 would run into the next family's range, so they
// become exit_other.
int exit_code_of(Error _error) {
    if (_error == QUOR_ERR_NONE_) return exit_ok;
    const uint32_t value = static_cast<uint32_t>(_error);
    const uint32_t n = value & 0x0FFFFFFFu;
    if (n > 15) return exit_other;
    switch (value >> 28) {
        case 0x8:
            return 64 + int(n);
        case 0xC:
            return 80 + int(n);
        case 0xD:
            return 96 + int(n);
        default:
            return exit_other;
    }
}

// Options may appear anywhere among the words; a lone "-" or "--" is kept as a word, and a later
// --timeout replaces an earlier one.
bool parse_arguments(int _argc, char** _argv, int _first, double _default_timeout, Arguments* _args_,
                     std::string* _why_) {
    _args_->timeout = _default_timeout;
    for (int i = _first; i < _argc; ++i) {
        const std::string word = _argv[i];
        if (word == "--help" || word == "-h") {
            _args_->help = true;
        } else if (word == "--hex") {
            _args_->hex_data = true;
        } else if (word == "--timeout") {
            if (i + 1 == _argc) {
                *_why_ = "--timeout needs a number of seconds";
                return false;
            }
            char* end = nullptr;
            errno = 0;
            // The check that follows rejects trailing text, zero, negatives and NaN, since
            // !(seconds > 0) is true for NaN.
            const double seconds = std::strtod(_argv[++i], &end);
            // A day is far beyond any wait the client needs, and keeps the deadline arithmetic
            // away from overflow.
            if (errno != 0 || end == _argv[i] || *end != '\0' || !(seconds > 0) || seconds > 86400) {
                *_why_ =
                    std::string("--timeout takes seconds above 0 and up to 86400, not \"") + _argv[i] + "\"";
                return false;
            }
            _args_->timeout = seconds;
        } else if (word.size() > 1 && word[0] == '-' && word != "--") {
            *_why_ = "unknown option " + word;
            return false;
        } else {
            _args_->words.push_back(word);
        }
    }
    return true;
}

int take_arguments(const char* _subcommand, int _argc, char** _argv, double _default_timeout,
                   Arguments* _args_) {
    std::string why;
    if (!parse_arguments(_argc, _argv, 2, _default_timeout, _args_, &why))
        return usage_error(_subcommand, why);
    if (_args_->help) return print_help(_subcommand);
    return -1;
}

bool parse_code(const std::string& _text, Msg_code* _code_) {
    // Signs and leading spaces are refused because strtoul would accept them; base 0 reads
    // decimal, 0x hex and leading-0 octal, so "010" gives 8.
    if (_text.empty() || _text[0] == '-' || _text[0] == '+' || _text[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(_text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFFFF) return false;
    *_code_ = static_cast<Msg_code>(value);
    return true;
}

namespace {

int hex_digit(char _c) {
    if (_c >= '0' && _c <= '9') return _c - '0';
    if (_c >= 'a' && _c <= 'f') return _c - 'a' + 10;
    if (_c >= 'A' && _c <= 'F') return _c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_data(const std::string& _text, bool _hex, std::string* _bytes_) {
    if (!_hex) {
        *_bytes_ = _text;
        return true;
    }
    std::string bytes;
    for (size_t i = 0; i < _text.size();) {
        const char c = _text[i];
        if (c == ' ' || c == ':' || c == '\t') {
            ++i;
            continue;
        }
        // A lone digit at the end fails. Separators are skipped only between pairs, so "0a:ff"
        // gives two bytes while "0 a" fails, because '0' is paired with ' '.
        if (i + 1 == _text.size()) return false;
        const int high = hex_digit(c);
        const int low = hex_digit(_text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    *_bytes_ = bytes;
    return true;
}

std::string printable(const void* _data, size_t _size) {
    const auto* bytes = static_cast<const unsigned char*>(_data);
    if (bytes == nullptr) _size = 0;
    size_t text_size = _size;
    // A single trailing NUL is dropped so that C strings print as text; the hex form still shows
    // every byte, that NUL included.
    if (text_size > 1 && bytes[text_size - 1] == 0) --text_size;
    bool text = text_size > 0;
    for (size_t i = 0; i < text_size && text; ++i) {
        const unsigned char c = bytes[i];
        text = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
    }
    if (text) return std::string(reinterpret_cast<const char*>(bytes), text_size);
    static const char digits[] = "0123456789abcdef";
    std::string hex = "hex";
    for (size_t i = 0; i < _size; ++i) {
        hex += ' ';
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xF];
    }
    return hex;
}

std::string terminal_safe(const std::string& _text) {
    std::string safe = _text;
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab and newline pass; carriage return and the other control bytes become '?', so
        // received text cannot move the cursor or start escape sequences.
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) c = '?';
    }
    return safe;
}

std::string duration_text(double _seconds) {
    char text[64];
    // Below ten seconds the value is shown in milliseconds: 0.0123 prints "12.300 ms", while 12
    // prints "12.000 s".
    if (_seconds < 10.0) {
        std::snprintf(text, sizeof text, "%.3f ms", _seconds * 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%.3f s", _seconds);
    }
    return text;
}

std::string seconds_text(double _seconds) {
    char text[64];
    // %g drops trailing zeros, so 5 prints "5 s" and 2.5 prints "2.5 s".
    std::snprintf(text, sizeof text, "%g s", _seconds);
    return text;
}

int usage_error(const char* _subcommand, const std::string& _why) {
    std::fprintf(stderr, "quor36 %s: %s (quor36 %s --help shows the usage)\n", _subcommand, _why.c_str(),
                 _subcommand);
    return exit_usage;
}

int library_failure(const char* _subcommand, Error _error, const std::string& _what) {
    // The error's library name comes first, then the plain explanation; the exit code follows
    // exit_code_of's family mapping.
    std::fprintf(stderr, "quor36 %s: %s: %s\n", _subcommand, get_err_str(_error), _what.c_str());
    return exit_code_of(_error);
}

}  // namespace quor36_cli
