// Writes the dissector's constants from the library's own headers, so that the Lua table cannot
// drift from the wire format:
//   quor36_lua_constants                 prints the constants block
//   quor36_lua_constants --check FILE    exits 1 when FILE's block differs from it
//   quor36_lua_constants --update FILE   replaces FILE's block with it
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor/Quor_processor/named_stubs.hh>
#include <Quor/struct/emsg.hh>
#include <Quor/struct/header.hh>
#include <Quor/struct/tcp_header.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace {

using namespace Quor36;

constexpr const char* begin_marker = "-- BEGIN CONSTANTS";
constexpr const char* end_marker = "-- END CONSTANTS";

std::string hex(uint32_t _value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", _value);
    return text;
}

std::string constants_block() {
    std::ostringstream lua;
    lua << begin_marker << " (written by quor36_lua_constants from the library's headers; do not edit)\n";
    lua << "local C = {\n";
    lua << "    header_size = " << sizeof(Header) << ",\n";
    lua << "    version = " << unsigned(c_version) << ",\n";
    lua << "    greeting_size = " << Tcp_header::get_size() << ",\n";
    lua << "    greeting_notice_size = " << sizeof(Tcp_header::dummy) << ",\n";
    lua << "    greeting_id_offset = " << offsetof(Tcp_header, id) << ",\n";
    lua << "    greeting_id_size = " << Tcp_header::id_capacity << ",\n";
    lua << "    greeting_sender_port_offset = " << offsetof(Tcp_header, port_of_sender) << ",\n";
    lua << "    greeting_receiver_port_offset = " << offsetof(Tcp_header, port_of_receiver) << ",\n";
    lua << "    name_port = " << QUOR_NAME_PORT_ << ",\n";
    lua << "    max_message_size = " << Relay_settings().max_message_size << ",\n";
    lua << "    named_stubs_head_size = " << named_stubs_head_size << ",\n";
    lua << "    named_stub_record_fixed = " << named_stub_record_fixed << ",\n";
    lua << "    type_null = " << unsigned(EMsg::null) << ",\n";
    lua << "    type_ctrl = " << unsigned(EMsg::ctrl) << ",\n";
    lua << "    type_ctrl_datagram = " << unsigned(EMsg::ctrl_datagram) << ",\n";
    lua << "    code_named_stubs = " << c_mccr_named_stubes << ",\n";
    lua << "    code_request_named_stubs = " << c_mccr_request_named_stubes << ",\n";
    lua << "    types = {\n";
#define QUOR_LUA_TYPE(name, value, family, role, flavour) \
    lua << "        [" << value << "] = \"" #name "\",\n";
    QUOR_MSG_TYPES(QUOR_LUA_TYPE)
#undef QUOR_LUA_TYPE
    lua << "    },\n";
    lua << "    control_codes = {\n";
    const std::pair<Msg_code, const char*> controls[] = {
        {c_mccr_tcp_connected_from_client, "tcp_connected_from_client"},
        {c_mccr_tcp_disconnected_from_client, "tcp_disconnected_from_client"},
        {c_mccr_tcp_connected_to_server, "tcp_connected_to_server"},
        {c_mccr_tcp_disconnected_from_server, "tcp_disconnected_from_server"},
    };
    for (const auto& control : controls)
        lua << "        [" << hex(control.first) << "] = \"" << control.second << "\",\n";
    lua << "    },\n";
    lua << "    errors = {\n";
#define QUOR_LUA_ERROR(name, value) lua << "        [" << hex(uint32_t(value##u)) << "] = \"" #name "\",\n";
    QUOR36_ERROR_TABLE(QUOR_LUA_ERROR)
#undef QUOR_LUA_ERROR
    lua << "    },\n";
    lua << "}\n";
    lua << end_marker << "\n";
    return lua.str();
}

bool read_file(const char* _path, std::string* _text_) {
    std::ifstream in(_path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *_text_ = text.str();
    return true;
}

// The block's position in _text: from the start of its first line to the end of its last.
bool find_block(const std::string& _text, size_t* _begin_, size_t* _end_) {
    const size_t begin = _text.find(begin_marker);
    if (begin == std::string::npos) return false;
    const size_t end_line = _text.find(end_marker, begin);
    if (end_line == std::string::npos) return false;
    const size_t end = _text.find('\n', end_line);
    *_begin_ = begin;
    *_end_ = end == std::string::npos ? _text.size() : end + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string block = constants_block();
    if (argc == 1) {
        std::cout << block;
        return 0;
    }
    if (argc != 3 || (std::strcmp(argv[1], "--check") != 0 && std::strcmp(argv[1], "--update") != 0)) {
        std::cerr << "usage: quor36_lua_constants [--check|--update FILE]\n";
        return 2;
    }
    std::string text;
    size_t begin = 0, end = 0;
    if (!read_file(argv[2], &text) || !find_block(text, &begin, &end)) {
        std::cerr << argv[2] << ": no constants block to compare\n";
        return 1;
    }
    if (text.compare(begin, end - begin, block) == 0) return 0;
    if (std::strcmp(argv[1], "--check") == 0) {
        std::cerr << argv[2] << ": its constants differ from the library's headers; run "
                  << "quor36_lua_constants --update " << argv[2] << "\n";
        return 1;
    }
    text.replace(begin, end - begin, block);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
