// Answers of delegated requests (delegate_call, delegate_link, delegate_callback, ...), handed
// from on_return or on_link on a listener thread to the thread that sent the request and waits
// for it by number.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

struct Sample_answer {
    Error error = QUOR_ERR_NONE_;
    std::string bytes;  // the answer's payload (empty for acknowledgements and links)
    Clock arrived = 0;  // get_cpu_clock() when the handler ran
};

// One endpoint numbers all its requests from one counter, so one box serves every delegated
// pattern of that endpoint. An answer nobody takes stays until a later answer of the same
// (16-bit, wrapping) number replaces it or the box is destroyed.
//
// Thread safety: every operation may be called from any thread.
class QUOR36_API Sample_answers {
public:
    Sample_answers() = default;
    Sample_answers(const Sample_answers&) = delete;
    Sample_answers& operator=(const Sample_answers&) = delete;

    // Stamps _answer with the time and keeps it under _num.
    void put(Msg_num _num, Sample_answer _answer);
    // Takes the answer numbered _num, waiting at most _seconds for it; false when it did not
    // come. The answer may be there already: a handler can run before the sender has read
    // the number.
    bool take(Msg_num _num, double _seconds, Sample_answer* _answer_);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<Msg_num, Sample_answer> answers_;
};

}  // namespace Quor36
