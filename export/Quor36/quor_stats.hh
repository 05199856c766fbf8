// A process's counters, served to whoever asks (the command-line client's "quor36 stats URL").
//
// A process opts in by building a Stub_stats on one of its stubs; the stub then answers calls
// of QUOR_STATS_CODE_ with the process's counters as text, one "name value" line per counter,
// names made of lower-case words joined by dots ("process.drops.total 0"). Readers match lines
// by name and ignore the ones they do not know, so counters may be added without breaking them.
// Nothing is served by a process that builds no Stub_stats.
//
// Not included by quor.hh: a program that serves its counters includes this header itself.
//
// Thread safety: as Stub_call (quor_call.hh); the counters are read without a lock.
#pragma once

#include <Quor36/quor_call.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The code on which counters are served: applications leave it free on a stub that serves them.
constexpr Msg_code QUOR_STATS_CODE_ = 0xFFFF;

// The largest answer a Stub_stats sends; a longer text is cut at a line end.
constexpr Pksize QUOR_STATS_MAX_SIZE_ = 16384;

class QUOR36_API Stub_stats : public Stub_call {
public:
    // On the stub shared through the virtual base, or on _stub_object (which the object then
    // stops when it is destroyed, as every interaction object built on an endpoint does).
    Stub_stats();
    explicit Stub_stats(const Stub& _stub_object);
    Stub_stats(const Stub_stats&) = delete;
    Stub_stats& operator=(const Stub_stats&) = delete;
    ~Stub_stats() override;

private:
    Error on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                  Pksize* _out_buf_size_, double _elapsed, double _limit) override;
};

}  // namespace Quor36
