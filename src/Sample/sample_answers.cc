/*
 * Holds answers by message number under one mutex and hands each one to a single taker. put stamps
 * the answer, stores it (replacing any answer already under that number) and wakes every waiter.
 * take waits on a predicate, so it also finds an answer that was put before it began.
 */
#include <Quor36/Sample/sample_answers.hh>

#include <chrono>
#include <utility>

#include <Quor36/quor_library.hh>

namespace Quor36 {

void Sample_answers::put(Msg_num _num, Sample_answer _answer) {
    _answer.arrived = get_cpu_clock();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[_num] = std::move(_answer);
    }
    arrived_.notify_all();
}

bool Sample_answers::take(Msg_num _num, double _seconds, Sample_answer* _answer_) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::duration<double>(_seconds),
                           [&] { return answers_.count(_num) != 0; })) {
        return false;
    }
    auto it = answers_.find(_num);
    *_answer_ = std::move(it->second);
    // Erased on taking, so each answer is returned once and a second take of the same number waits
    // again.
    answers_.erase(it);
    return true;
}

}  // namespace Quor36
