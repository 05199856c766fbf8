// The lines a role writes about what it did: free text, one line per exchange, and a closing
// summary that the demo reads back.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <Quor36/quor.hh>

namespace quor36_app {

// One finished exchange, as the side that started it saw it.
struct Exchange {
    std::string pattern;  // "call", "signal", ..., "datagram"
    std::string form;     // "blocking", "promise", "delegated", "notify", "cast", ...
    Quor36::Error error;  // what the library returned (or handed to a handler)
    bool answer_ok;       // what arrived was what was expected (always true for acknowledgements)
    Quor36::Pksize sent;
    Quor36::Pksize received;
    double seconds;  // from the start of the exchange until its result was in hand
    // Non-empty: the exchange could not run here, and why; it counts neither way.
    std::string skipped = "";
    bool succeeded() const { return error == Quor36::QUOR_ERR_NONE_ && answer_ok; }
};

// Thread-safe: handlers on listener threads write to it too.
class Report {
public:
    // Writes to _out, which stays the caller's.
    explicit Report(std::FILE* _out) : out_(_out) {}

    void line(const char* _format, ...) __attribute__((format(printf, 2, 3)));
    void exchange(const Exchange& _exchange);
    // "summary: N of M exchanges succeeded, K skipped"; true when all that ran succeeded.
    bool summary();

    size_t succeeded();
    size_t total();
    size_t skipped();

private:
    std::mutex mutex_;
    std::FILE* out_;
    bool header_written_ = false;
    size_t succeeded_ = 0;
    size_t total_ = 0;
    size_t skipped_ = 0;
};

// The summary line's format, for the writer and for the demo that reads it back.
constexpr const char* summary_format = "summary: %zu of %zu exchanges succeeded, %zu skipped";

}  // namespace quor36_app
