/*
 * Holds the settings in force and the list of keys they come from, and reads each key from the INI
 * file over the defaults of Relay_settings.
 */
#include "relay_settings.hh"

#include <cstring>

#include <Vandrel/vd_ini.hh>

namespace Quor36 {

Relay_settings g_relay_settings;

// A key read below and missing here is reported as "no setting" by the settings check; the log
// test checks the shipped Config/quor.ini against this list.
const Setting_key c_relay_setting_keys[] = {
    {"AUTO_DISCONNECT", Setting_kind::yes_no},
    {"SERVER_SOCKET_REUSE", Setting_kind::yes_no},
    {"SERVER_LISTEN_BACKLOG", Setting_kind::integer},
    {"SERVER_LINGER_USE", Setting_kind::yes_no},
    {"SERVER_LINGER_TIME", Setting_kind::integer},
    {"SERVER_NAGLE_OFF_USE", Setting_kind::yes_no},
    {"CLIENT_LINGER_USE", Setting_kind::yes_no},
    {"CLIENT_LINGER_TIME", Setting_kind::integer},
    {"CLIENT_NAGLE_OFF_USE", Setting_kind::yes_no},
    {"MAX_MESSAGE_SIZE", Setting_kind::positive},
    {"SEND_QUEUE_LIMIT", Setting_kind::positive},
    {"RECV_BACKLOG_LIMIT", Setting_kind::positive},
    {"COUNTERS", Setting_kind::yes_no},
    {"ALLOW_PEERS", Setting_kind::text},
    {"NAME_INTERFACES", Setting_kind::text},
    {"LISTEN_ADDRESS", Setting_kind::text},
};
// The element count comes from the table's size, so adding an entry needs no other change.
const size_t c_relay_setting_key_count = sizeof c_relay_setting_keys / sizeof c_relay_setting_keys[0];

namespace {

bool read_switch(const char* _path, const char* _key, bool _default) {
    // The default is passed spelled as "yes" or "no", so a missing key yields the default's own
    // spelling.
    const char* text =
        Vandrel::get_lwr_string_from_ini_file(_path, QUOR_CONFIG_SECTION_, _key, _default ? "yes" : "no");
    // Comparing against the lowercased value is what makes the check blind to case.
    return std::strcmp(text, "no") != 0;
}

int read_number(const char* _path, const char* _key, int _default) {
    return Vandrel::get_integer_from_ini_file(_path, QUOR_CONFIG_SECTION_, _key, _default);
}

}  // namespace

Relay_settings read_relay_settings(const char* _path) {
    // Starts from the struct's member initializers; each read passes its field back in as its
    // default.
    Relay_settings s;
    s.auto_disconnect = read_switch(_path, "AUTO_DISCONNECT", s.auto_disconnect);
    s.server_socket_reuse = read_switch(_path, "SERVER_SOCKET_REUSE", s.server_socket_reuse);
    // Any integer the file gives is taken here, zero or negative included, unlike the size limits
    // below.
    s.listen_backlog = read_number(_path, "SERVER_LISTEN_BACKLOG", s.listen_backlog);
    s.server_linger_use = read_switch(_path, "SERVER_LINGER_USE", s.server_linger_use);
    s.server_linger_time =
        static_cast<unsigned>(read_number(_path, "SERVER_LINGER_TIME", int(s.server_linger_time)));
    s.server_nagle_off_use = read_switch(_path, "SERVER_NAGLE_OFF_USE", s.server_nagle_off_use);
    s.client_linger_use = read_switch(_path, "CLIENT_LINGER_USE", s.client_linger_use);
    s.client_linger_time =
        static_cast<unsigned>(read_number(_path, "CLIENT_LINGER_TIME", int(s.client_linger_time)));
    s.client_nagle_off_use = read_switch(_path, "CLIENT_NAGLE_OFF_USE", s.client_nagle_off_use);
    // Size limits pass through int first, so zero or a negative value keeps the default:
    // MAX_MESSAGE_SIZE = 0 leaves 64 MiB, while 1048576 sets 1 MiB.
    const int max_size = read_number(_path, "MAX_MESSAGE_SIZE", int(s.max_message_size));
    if (max_size > 0) s.max_message_size = size_t(max_size);
    const int queue_limit = read_number(_path, "SEND_QUEUE_LIMIT", int(s.send_queue_limit));
    if (queue_limit > 0) s.send_queue_limit = size_t(queue_limit);
    const int backlog_limit = read_number(_path, "RECV_BACKLOG_LIMIT", int(s.recv_backlog_limit));
    if (backlog_limit > 0) s.recv_backlog_limit = size_t(backlog_limit);
    // The caller stores the result; nothing here writes g_relay_settings.
    return s;
}

}  // namespace Quor36
