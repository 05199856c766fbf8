// The sample stub: one stub that serves all eight patterns of the sample protocol
// (sample_protocol.hh), each interaction built into this one class on the shared Stub.
//
// Patterns share handler names where the library gives them the same signature: on_link
// (Address, double, double) answers event and command requests alike, and on_unlink serves
// event, command and information, so one override here covers them all.
//
// Use: start it like any Stub; call the pattern's own operations through as_event(),
// as_information(), ... (the bases share operation names such as unlink, so an unqualified
// call is ambiguous). A class derived from it may override the handlers again and call the
// sample's version to keep the recording.
//
// Handlers run on the library's listener threads (or in dispatch_message), as each pattern's
// header says; the sample's only copy what they receive into the members below and return, so
// none holds a listener thread. A handler that returns an error: the echo of a request longer
// than SAMPLE_MAX_ANSWER_SIZE_ (QUOR_ERR_TOO_BIG_SIZE_).
//
// Thread safety: as Stub and each interaction class. The inboxes and answer boxes may be read
// from any thread while handlers fill them. Destroy it before finalize.
#pragma once

#include <Quor36/Sample/sample_answers.hh>
#include <Quor36/Sample/sample_inbox.hh>
#include <Quor36/Sample/sample_protocol.hh>
#include <Quor36/quor_call.hh>
#include <Quor36/quor_callback.hh>
#include <Quor36/quor_command.hh>
#include <Quor36/quor_datagram.hh>
#include <Quor36/quor_event.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_information.hh>
#include <Quor36/quor_signal.hh>
#include <Quor36/quor_signalback.hh>

namespace Quor36 {

class QUOR36_API Sample_stub : public Stub_call,
                               public Stub_signal,
                               public Stub_callback,
                               public Stub_signalback,
                               public Stub_event,
                               public Stub_command,
                               public Stub_information,
                               public Stub_datagram {
public:
    // Every pattern on its sample code; information published on post; histories of
    // SAMPLE_HISTORY_SIZE_ entries. Not started.
    Sample_stub();
    Sample_stub(const Sample_stub&) = delete;
    Sample_stub& operator=(const Sample_stub&) = delete;
    // Stops the stub first: the handlers write into the members below.
    ~Sample_stub() override;

    Stub_call& as_call() { return *this; }
    Stub_signal& as_signal() { return *this; }
    Stub_callback& as_callback() { return *this; }
    Stub_signalback& as_signalback() { return *this; }
    Stub_event& as_event() { return *this; }
    Stub_command& as_command() { return *this; }
    Stub_information& as_information() { return *this; }
    Stub_datagram& as_datagram() { return *this; }

    Sample_inbox connections;     // on_connect: from = the proxy, bytes = its name
    Sample_inbox disconnections;  // on_disconnect
    Sample_inbox calls;           // every call echoed (bytes = the request)
    Sample_inbox signals;         // every signal
    // Every command from any linked proxy: the newest is the stub's mirror of the command of
    // the proxy that posted last (Stub_command::read gives each proxy's own).
    Sample_inbox commands;
    // Every link accepted: bytes "event or command" (their requests share on_link),
    // "information".
    Sample_inbox links;
    Sample_inbox unlinks;             // every on_unlink, error = why it ended
    Sample_answers callback_answers;  // delegate_callback: bytes = the proxy's answer
    Sample_answers signalback_answers;

protected:
    void on_connect(Address _proxy_addr) override;
    void on_disconnect(Address _proxy_addr) override;
    Error on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                  Pksize* _out_buf_size_, double _elapsed, double _limit) override;
    void on_signal(Address _proxy_addr, const void* _buf_, Pksize _buf_size, double _elapsed) override;
    void on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, const void* _ret_data_,
                   Pksize _ret_size, double _elapsed) override;
    void on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, double _elapsed) override;
    Error on_link(Address _proxy_addr, double _elapsed, double _limit) override;
    Error on_link(Address _proxy_addr, bool _reliability, double _elapsed, double _limit) override;
    void on_unlink(Address _proxy_addr, Error _err) override;
    void on_sync(Address _proxy_addr, Sync_model _sync_model, double _elapsed, double _limit,
                 const void* _buffer_, Pksize _size) override;
};

}  // namespace Quor36
