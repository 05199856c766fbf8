#include "process_stats.hh"

#include <Quor/struct/drop_reasons.hh>

namespace Quor36 {

namespace {

void add_line(std::string* _text_, const std::string& _name, size_t _value) {
    *_text_ += _name;
    *_text_ += ' ';
    *_text_ += std::to_string(_value);
    *_text_ += '\n';
}

}  // namespace

std::string process_stats_text() {
    const Drop_counts drops = get_process_drops();
    std::string text;
    add_line(&text, "process.drops.total", drops.total());
    for (size_t i = 0; i < c_drop_reason_count; ++i) {
        const auto reason = static_cast<Drop_reason>(i);
        add_line(&text, std::string("process.drops.") + drop_reason_name(reason), drops[reason]);
    }
    return text;
}

size_t whole_lines_within(const std::string& _text, size_t _capacity) {
    if (_text.size() <= _capacity) return _text.size();
    const size_t last_end = _text.rfind('\n', _capacity == 0 ? 0 : _capacity - 1);
    return last_end == std::string::npos || _capacity == 0 ? 0 : last_end + 1;
}

}  // namespace Quor36
