/*
 * Writes a role's report lines under one mutex, so lines from handlers on listener threads and
 * from the main thread never interleave. It counts exchanges that ran, that succeeded and that
 * were skipped; summary turns those counts into the closing line.
 */
#include "report.hh"

#include <cstdarg>

namespace quor36_app {

void Report::line(const char* _format, ...) {
    std::lock_guard<std::mutex> lock(mutex_);
    va_list args;
    va_start(args, _format);
    std::vfprintf(out_, _format, args);
    va_end(args);
    std::fputc('\n', out_);
    // Flushing each line lets a reader at the other end of the stream see it at once.
    std::fflush(out_);
}

void Report::exchange(const Exchange& _e) {
    std::string result = Quor36::get_err_str(_e.error);
    // A library success whose bytes were wrong still fails, and its result says why.
    if (_e.error == Quor36::QUOR_ERR_NONE_ && !_e.answer_ok) result += " (unexpected answer)";
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!_e.skipped.empty()) {
            ++skipped_;
        } else {
            ++total_;
            if (_e.succeeded()) ++succeeded_;
        }
        // Claimed under the lock so only the first exchange prints the header, printed after
        // unlocking because line takes the same mutex, which is not recursive.
        first = !header_written_;
        header_written_ = true;
    }
    if (first) {
        line("%-11s %-34s %-4s %-24s %-16s %11s", "pattern", "form", "", "result (get_err_str)",
             "sent -> received", "time");
    }
    if (!_e.skipped.empty()) {
        line("%-11s %-34s %-4s skipped: %s", _e.pattern.c_str(), _e.form.c_str(), "skip", _e.skipped.c_str());
        return;
    }
    line("%-11s %-34s %-4s %-24s %4u B -> %4u B %8.3f ms", _e.pattern.c_str(), _e.form.c_str(),
         _e.succeeded() ? "ok" : "FAIL", result.c_str(), _e.sent, _e.received, _e.seconds * 1000.0);
}

bool Report::summary() {
    const size_t ok = succeeded();
    const size_t all = total();
    line(summary_format, ok, all, skipped());
    // Skipped exchanges are not in total, so a report of skips alone reads 0 of 0 and counts as
    // success.
    return ok == all;
}

size_t Report::skipped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

size_t Report::succeeded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return succeeded_;
}

size_t Report::total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

}  // namespace quor36_app
