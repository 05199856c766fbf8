// The sample proxy: one proxy that takes part in all eight patterns of the sample protocol
// (sample_protocol.hh), each interaction built into this one class on the shared Proxy.
//
// The three link patterns share on_link and on_unlink (the library gives them the same
// signatures): a delegated link's answer is told apart by its number, which the proxy draws
// from one counter for all its requests, so link_answers serves event, command and
// information alike.
//
// Use: start it with the URL of a Sample_stub; call each pattern's operations through
// as_call(), as_event(), ... (the bases share operation names such as async_link and
// await_return, so an unqualified call is ambiguous). A class derived from it may override the
// handlers again and call the sample's version to keep the recording.
//
// Handlers run on the library's listener threads (or in dispatch_message), as each pattern's
// header says; the sample's only copy what they receive into the members below and return, so
// none holds a listener thread. A handler that returns an error: the echo of a request longer
// than SAMPLE_MAX_ANSWER_SIZE_ (QUOR_ERR_TOO_BIG_SIZE_).
//
// Thread safety: as Proxy and each interaction class. The inboxes and answer boxes may be read
// from any thread while handlers fill them. Destroy it before finalize (the command's periodic
// sender must not outlive the library).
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

class QUOR36_API Sample_proxy : public Proxy_call,
                                public Proxy_signal,
                                public Proxy_callback,
                                public Proxy_signalback,
                                public Proxy_event,
                                public Proxy_command,
                                public Proxy_information,
                                public Proxy_datagram {
public:
    // Every pattern on its sample code; the command sent on post, reliably; histories of
    // SAMPLE_HISTORY_SIZE_ entries. Not started.
    Sample_proxy();
    Sample_proxy(const Sample_proxy&) = delete;
    Sample_proxy& operator=(const Sample_proxy&) = delete;
    // Stops the proxy first: the handlers write into the members below.
    ~Sample_proxy() override;

    Proxy_call& as_call() { return *this; }
    Proxy_signal& as_signal() { return *this; }
    Proxy_callback& as_callback() { return *this; }
    Proxy_signalback& as_signalback() { return *this; }
    Proxy_event& as_event() { return *this; }
    Proxy_command& as_command() { return *this; }
    Proxy_information& as_information() { return *this; }
    Proxy_datagram& as_datagram() { return *this; }

    Sample_inbox connections;     // on_connect
    Sample_inbox disconnections;  // on_disconnect
    Sample_inbox callbacks;       // every callback echoed (bytes = the request)
    Sample_inbox signalbacks;     // every signalback handled
    Sample_inbox events;          // every notification
    Sample_inbox informations;    // every information received (model = how it was published)
    Sample_inbox datagrams;       // every datagram (from = the stub as the datagram came)
    Sample_inbox unlinks;         // links ended by the stub or a lost connection (error = why)
    Sample_answers call_answers;  // delegate_call: bytes = the stub's answer
    Sample_answers signal_answers;
    Sample_answers link_answers;  // delegate_link of event, command and information

protected:
    void on_connect() override;
    void on_disconnect() override;
    void on_return(Msg_num _msg_num, Error _err, const void* _ret_data_, Pksize _ret_size,
                   double _elapsed) override;
    void on_return(Msg_num _msg_num, Error _err, double _elapsed) override;
    Error on_callback(const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_, Pksize* _out_buf_size_,
                      double _elapsed, double _limit) override;
    void on_signalback(const void* _buf_, Pksize _buf_size, double _elapsed) override;
    void on_link(Msg_num _msg_num, Error _err, double _time_) override;
    void on_unlink(Error _err) override;
    void on_event(const void* _event_data_, Pksize _event_size, double _elapsed) override;
    void on_sync(Sync_model _sync_model, double _elapsed, double _limit, const void* _buffer_,
                 Pksize _size) override;
    void on_datagram(Address _stub_addr, const void* _buf_, Pksize _size, double _elapsed) override;
};

}  // namespace Quor36
