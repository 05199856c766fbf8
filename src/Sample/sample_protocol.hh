// The protocol of the sample interfaces (Sample_stub, Sample_proxy): one message code per
// pattern on one stub, and what each side does with it.
//
//   code  pattern      who starts  what happens
//   1     call         proxy       the stub answers with the request's bytes unchanged (echo)
//   2     signal       proxy       the stub counts it and keeps its bytes (Sample_stub::signals)
//   3     callback     stub        the proxy answers with the request's bytes unchanged (echo)
//   4     signalback   stub        the proxy counts it and keeps its bytes
//   5     event        stub        notify: every linked proxy counts it and keeps its bytes
//   6     command      proxy       the stub mirrors every arrival (Sample_stub::commands)
//   7     information  stub        posted or timed publications; each linked proxy keeps them
//   8     datagram     stub        cast to one host or broadcast; the proxy keeps its bytes
//
// Every link request is accepted. Answers hold at most SAMPLE_MAX_ANSWER_SIZE_ bytes: a longer
// echo is refused with QUOR_ERR_TOO_BIG_SIZE_. Command and information keep
// SAMPLE_HISTORY_SIZE_ entries on each side.
#pragma once

#include <cstddef>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

enum Sample_code : Msg_code {
    sample_call = 1,
    sample_signal = 2,
    sample_callback = 3,
    sample_signalback = 4,
    sample_event = 5,
    sample_command = 6,
    sample_information = 7,
    sample_datagram = 8,
};

constexpr Pksize SAMPLE_MAX_ANSWER_SIZE_ = 4096;
constexpr size_t SAMPLE_HISTORY_SIZE_ = 8;

}  // namespace Quor36
