// The counters a process serves through Stub_stats, as the text it answers with.
#pragma once

#include <string>

namespace Quor36 {

// One "name value" line per counter of the process, each ended by a line feed. Today these are
// the drop counts by reason; the per-endpoint counters join here as further lines.
std::string process_stats_text();

// The longest prefix of _text made of whole lines and at most _capacity bytes long.
size_t whole_lines_within(const std::string& _text, size_t _capacity);

}  // namespace Quor36
