// The proxy-side implementation of the command pattern: the shared link machinery, plus the
// current command with its lending, its model, its periodic sender and the history of what
// was sent, all kept by a Sync_source. Registered with its proxy under its code for its whole
// life.
//
// Unlinking leaves the current command, the history and the model alone; the proxy's teardown
// (stop, a lost connection) releases the current command, a lent buffer and the history. The
// periodic sender runs until the model changes or the object goes, and sends only while the
// proxy is linked.
#pragma once

#include <Quor/SDK/Proxy/Link/_proxy_link.hh>
#include <Quor/SDK/Sync/sync_source.hh>

namespace Quor36 {

class Proxy_command;

class _Proxy_command : public _Proxy_link {
public:
    // Built and destroyed with the registry lock held exclusively by the caller; stop_sending first.
    _Proxy_command(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_command* _mp_);

    // The public operations. get holds no lock while it waits; set_sync_model holds the
    // registry shared and joins a stopped periodic sender after letting it go; the others hold
    // it shared.
    void set_sync_model(bool _reliability, Sync_model _sync_model, double _interval);
    void* get(Pksize _size);
    Error post(Pksize _size);
    void cancel();
    Error write(const void* _data_, Pksize _size);
    Letter_case_ see_history(size_t _size);
    void set_history_size(size_t _history_size);
    Error read(void* _data_, Pksize* _size_);
    // Stops the periodic sender for good; no lock may be held (its call takes the registry).
    void stop_sending();

    Proxy_command* mp;

protected:
    void call_on_link(Msg_num _msg_num, Error _err, double _elapsed) override;
    void call_on_unlink(Error _err) override;
    EMsg shutdown_type() const override { return EMsg::command_shutdown; }
    void release_on_teardown() override { source_.release_kept(); }

private:
    // One command message to the stub over the proxy's connection.
    Error send_command(const Sync_source::Publication& _publication);

    Sync_source source_;
};

}  // namespace Quor36
