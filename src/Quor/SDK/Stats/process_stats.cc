/*
 * Renders the process's counters as "name value" lines: the drop counts by reason and the queue
 * figures come first, then one group of lines for each code counter row and each connection row.
 * Those two tables are copied through snapshot, because they can grow between the count and the
 * copy. whole_lines_within then cuts such a text to a byte limit without splitting a line.
 */
#include "process_stats.hh"

#include <vector>

#include <Quor/struct/drop_reasons.hh>
#include <Quor36/quor_counters.hh>
#include <Vandrel/vd_inet.hh>

namespace Quor36 {

namespace {

void add_line(std::string* _text_, const std::string& _name, size_t _value) {
    *_text_ += _name;
    *_text_ += ' ';
    *_text_ += std::to_string(_value);
    *_text_ += '\n';
}

// Sums every drop slot of a row into the single dropped line its group gets.
uint64_t dropped_total(const uint64_t* _dropped) {
    uint64_t total = 0;
    for (size_t i = 0; i < QUOR_DROP_REASON_SLOTS_; ++i)
        total += _dropped[i];
    return total;
}

std::string dotted(uint32_t _ip_network_order) {
    return Vandrel::str_from_ip(_ip_network_order);
}

// Rows change between the count and the copy: ask again, a little larger, until they fit.
template <typename Row, typename Get>
std::vector<Row> snapshot(Get _get) {
    // The first call only counts, and eight spare rows absorb growth. Example: a count of 5 gives
    // 13 rows. If the copy then reports 15, the vector grows to 23 and the copy is retried. A
    // report of 14 then shrinks it to 14 and returns.
    std::vector<Row> rows(_get(nullptr, 0) + 8);
    for (;;) {
        const size_t count = _get(rows.data(), rows.size());
        if (count <= rows.size()) {
            rows.resize(count);
            return rows;
        }
        rows.resize(count + 8);
    }
}

void add_code_lines(std::string* _text_) {
    const auto rows = snapshot<Code_counters>(
        [](Code_counters* _rows_, size_t _capacity) { return get_code_counters(0, _rows_, _capacity); });
    for (const Code_counters& row : rows) {
        // A zero ip leaves the address out: port 5000 and code 7 of a proxy give
        // "proxy.5000.code.7.sent.messages" and the lines after it.
        const std::string name = std::string(row.is_stub ? "stub." : "proxy.") +
                                 (row.ip == 0 ? "" : dotted(row.ip) + ":") + std::to_string(row.port) +
                                 ".code." + std::to_string(row.code) + ".";
        add_line(_text_, name + "sent.messages", row.sent.messages);
        add_line(_text_, name + "sent.bytes", row.sent.bytes);
        add_line(_text_, name + "received.messages", row.received.messages);
        add_line(_text_, name + "received.bytes", row.received.bytes);
        add_line(_text_, name + "busy_refused", row.busy_refused);
        add_line(_text_, name + "late_bounced", row.late_bounced);
        add_line(_text_, name + "handler_errors", row.handler_errors);
        add_line(_text_, name + "dropped", dropped_total(row.dropped));
    }
}

void add_connection_lines(std::string* _text_) {
    const auto rows = snapshot<Connection_counters>([](Connection_counters* _rows_, size_t _capacity) {
        return get_connection_counters(0, _rows_, _capacity);
    });
    for (const Connection_counters& row : rows) {
        // Named by the peer's address and port, then the stub port, so that rows of one peer
        // toward different stubs get different names.
        const std::string name = std::string("connection.") + dotted(row.peer_ip) + ":" +
                                 std::to_string(row.peer_port) + "." + std::to_string(row.stub_port) + ".";
        add_line(_text_, name + "send_queue_bytes", row.send_queue_bytes);
        add_line(_text_, name + "recv_backlog_bytes", row.recv_backlog_bytes);
        add_line(_text_, name + "reconnects", row.reconnects);
        add_line(_text_, name + "silence_disconnects", row.silence_disconnects);
        add_line(_text_, name + "dropped", dropped_total(row.dropped));
    }
}

}  // namespace

std::string process_stats_text() {
    const Process_counters process = get_process_counters();
    const Drop_counts drops = get_process_drops();
    std::string text;
    add_line(&text, "process.drops.total", drops.total());
    // One line per reason, in reason index order, after the total.
    for (size_t i = 0; i < c_drop_reason_count; ++i) {
        const auto reason = static_cast<Drop_reason>(i);
        add_line(&text, std::string("process.drops.") + drop_reason_name(reason), drops[reason]);
    }
    add_line(&text, "process.queue_depth", process.queue_depth);
    add_line(&text, "process.queue_peak", process.queue_peak);
    add_line(&text, "process.live_blocks", process.live_blocks);
    add_code_lines(&text);
    add_connection_lines(&text);
    return text;
}

size_t whole_lines_within(const std::string& _text, size_t _capacity) {
    if (_text.size() <= _capacity) return _text.size();
    // Searches back from the last byte that fits. Example: "a 1\nbb 22\n" with capacity 6 finds
    // the line feed at 3 and returns 4. With no line feed inside the limit, or with capacity 0,
    // nothing fits.
    const size_t last_end = _text.rfind('\n', _capacity == 0 ? 0 : _capacity - 1);
    return last_end == std::string::npos || _capacity == 0 ? 0 : last_end + 1;
}

}  // namespace Quor36
