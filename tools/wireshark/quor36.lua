-- Quor36 for Wireshark and tshark: the TCP greeting, the 20-byte header of every message
-- (type, code, number, time fields in seconds, error), acknowledgements, heartbeats, link
-- messages, datagrams, and the name announcements and requests of the name port.
--
--   tshark -X lua_script:quor36.lua -r capture.pcap
--   wireshark -X lua_script:quor36.lua capture.pcap   (or copy it to the personal plugins folder)
--
-- Stubs listen on ports of their own choosing, so besides the name port and the port ranges of
-- the preferences, the dissector recognises Quor36 on any TCP connection by its greeting or its
-- headers, and on any UDP datagram whose header matches its length (preference "Find Quor36
-- on any port"). Every length and count of a message is checked before it is used: a short or
-- malformed message is flagged, never read past its end.

local quor36 = Proto("quor36", "Quor36 middleware")

-- BEGIN CONSTANTS (written by quor36_lua_constants from the library's headers; do not edit)
local C = {
    header_size = 20,
    version = 2,
    greeting_size = 1024,
    greeting_notice_size = 892,
    greeting_id_offset = 892,
    greeting_id_size = 128,
    greeting_sender_port_offset = 1020,
    greeting_receiver_port_offset = 1022,
    name_port = 9845,
    max_message_size = 67108864,
    named_stubs_head_size = 8,
    named_stub_record_fixed = 10,
    type_null = 0,
    type_ctrl = 1,
    type_ctrl_datagram = 3,
    code_named_stubs = 1,
    code_request_named_stubs = 2,
    types = {
        [0] = "null",
        [1] = "ctrl",
        [2] = "ctrl_ret",
        [3] = "ctrl_datagram",
        [6] = "datagram",
        [16] = "callback",
        [17] = "callback_return",
        [18] = "callback_error_return",
        [19] = "callback_cancel",
        [20] = "callback_return_ack",
        [21] = "signalback",
        [22] = "signalback_return",
        [23] = "signalback_error_return",
        [24] = "delegate_callback",
        [25] = "delegate_callback_return",
        [26] = "delegate_callback_error_return",
        [27] = "delegate_callback_cancel",
        [28] = "delegate_callback_return_ack",
        [29] = "signalback_cancel",
        [30] = "signalback_return_ack",
        [31] = "delegate_signalback",
        [32] = "signal",
        [33] = "signal_return",
        [34] = "signal_error_return",
        [35] = "signal_cancel",
        [36] = "signal_return_ack",
        [37] = "delegate_signalback_return",
        [38] = "delegate_signalback_error_return",
        [39] = "delegate_signalback_cancel",
        [40] = "delegate_signal",
        [41] = "delegate_signal_return",
        [42] = "delegate_signal_error_return",
        [43] = "delegate_signal_cancel",
        [44] = "delegate_signal_return_ack",
        [45] = "delegate_signalback_return_ack",
        [48] = "call",
        [49] = "call_return",
        [50] = "call_error_return",
        [51] = "call_cancel",
        [52] = "call_return_ack",
        [56] = "delegate_call",
        [57] = "delegate_call_return",
        [58] = "delegate_call_error_return",
        [59] = "delegate_call_cancel",
        [60] = "delegate_call_return_ack",
        [64] = "event_connect",
        [65] = "event_confirm",
        [66] = "event_reject",
        [67] = "event_shutdown",
        [68] = "event_disconnect",
        [69] = "event",
        [72] = "delegate_event_connect",
        [73] = "delegate_event_confirm",
        [74] = "delegate_event_reject",
        [75] = "delegate_event_shutdown",
        [76] = "delegate_event_disconnect",
        [80] = "command_connect",
        [81] = "command_confirm",
        [82] = "command_reject",
        [83] = "command_shutdown",
        [84] = "command_disconnect",
        [85] = "command_tcp",
        [86] = "command_udp",
        [88] = "delegate_command_connect",
        [89] = "delegate_command_confirm",
        [90] = "delegate_command_reject",
        [91] = "delegate_command_shutdown",
        [92] = "delegate_command_disconnect",
        [96] = "information_tcp_connect",
        [97] = "information_tcp_confirm",
        [98] = "information_tcp_reject",
        [99] = "information_tcp_disconnect",
        [100] = "information_tcp_shutdown",
        [101] = "information_tcp",
        [104] = "delegate_information_tcp_connect",
        [105] = "delegate_information_tcp_confirm",
        [106] = "delegate_information_tcp_reject",
        [107] = "delegate_information_tcp_disconnect",
        [108] = "delegate_information_tcp_shutdown",
        [112] = "information_udp_connect",
        [113] = "information_udp_confirm",
        [114] = "information_udp_reject",
        [115] = "information_udp_disconnect",
        [116] = "information_udp_shutdown",
        [118] = "information_udp",
        [120] = "delegate_information_udp_connect",
        [121] = "delegate_information_udp_confirm",
        [122] = "delegate_information_udp_reject",
        [123] = "delegate_information_udp_disconnect",
        [124] = "delegate_information_udp_shutdown",
    },
    control_codes = {
        [0x00008005] = "tcp_connected_from_client",
        [0x00008006] = "tcp_disconnected_from_client",
        [0x00008007] = "tcp_connected_to_server",
        [0x00008008] = "tcp_disconnected_from_server",
    },
    errors = {
        [0x00000000] = "QUOR_ERR_NONE_",
        [0x80000001] = "QUOR_ERR_ALREADY_USED_NAME_",
        [0x80000002] = "QUOR_ERR_OBJECT_IS_NOT_EXIST_",
        [0x80000003] = "QUOR_ERR_NOT_SUPPORT_CODE_",
        [0x80000004] = "QUOR_ERR_NOT_IMPLEMENT_",
        [0x80000005] = "QUOR_ERR_REMOTE_TIMEOUT_",
        [0x80000006] = "QUOR_ERR_BUSY_",
        [0x80000007] = "QUOR_ERR_SHUTDOWN_",
        [0xC0000000] = "QUOR_ERR_LOCAL_TIMEOUT_",
        [0xC0000001] = "QUOR_ERR_NOT_CONNECTED_TCP_",
        [0xC0000002] = "QUOR_ERR_BOUNDOUT_BUFFER_",
        [0xC0000003] = "QUOR_ERR_BUSY_LOCALHOST_",
        [0xC0000004] = "QUOR_ERR_TOO_BIG_SIZE_",
        [0xC0000005] = "QUOR_ERR_IS_NOT_CREATED_",
        [0xC0000006] = "QUOR_ERR_NULL_RETURN_OBJECT_",
        [0xC0000007] = "QUOR_ERR_ALREADY_CONNECTED_",
        [0xC0000008] = "QUOR_ERR_ALREADY_CREATED_",
        [0xC0000009] = "QUOR_ERR_DISCONNECTED_TCP_",
        [0xC000000A] = "QUOR_ERR_DURTY_MEMORY_",
        [0xC000000B] = "QUOR_ERR_OVERLAPED_PACKET_",
        [0xD0000000] = "QUOR_ERR_DONT_GET_",
        [0xD0000001] = "QUOR_ERR_EMPTY_QUOR_MEMORY_",
        [0xD0000002] = "QUOR_ERR_EMPTY_PROCESS_MEMORY_",
        [0xD0000003] = "QUOR_ERR_NOT_EXIST_SYNC_DATA_",
        [0xD0000004] = "QUOR_ERR_EMPTY_HISTORY_",
        [0xD0000005] = "QUOR_ERR_ALREADY_USED_ADDR_",
        [0xD0000006] = "QUOR_ERR_NOT_INITIALIZE_",
        [0xD0000007] = "QUOR_ERR_UNUSED_DYNAMIC_BUFFER_",
        [0xD0000008] = "QUOR_ERR_NOT_QUOR35_PROTOCOL_",
        [0xFFFFFFFF] = "QUOR_ERR_UNKNOWN_",
    },
}
-- END CONSTANTS

local control_names = {}
for value, name in pairs(C.control_codes) do control_names[value] = name end
local naming_names = { [C.code_named_stubs] = "named_stubs", [C.code_request_named_stubs] = "request_named_stubs" }

local pf = {
    greeting = ProtoField.none("quor36.greeting", "Greeting"),
    notice = ProtoField.string("quor36.greeting.notice", "Notice"),
    id = ProtoField.string("quor36.greeting.id", "Sender's name"),
    sender_port = ProtoField.uint16("quor36.greeting.sender_port", "Sender's port", base.DEC),
    receiver_port = ProtoField.uint16("quor36.greeting.receiver_port", "Receiver's gate port", base.DEC),
    version = ProtoField.uint8("quor36.version", "Version", base.DEC, nil, 0x07),
    priority = ProtoField.uint8("quor36.priority", "Priority", base.DEC, nil, 0xF8),
    type = ProtoField.uint8("quor36.type", "Type", base.DEC, C.types),
    type_name = ProtoField.string("quor36.type_name", "Type name"),
    gport = ProtoField.uint16("quor36.gport", "Client gate port", base.DEC),
    limit = ProtoField.double("quor36.limit", "Time limit left (s)"),
    elapsed = ProtoField.double("quor36.elapsed", "Time elapsed (s)"),
    code = ProtoField.uint16("quor36.code", "Code", base.DEC),
    control = ProtoField.uint16("quor36.control", "Control code", base.HEX, control_names),
    naming = ProtoField.uint16("quor36.naming", "Naming code", base.DEC, naming_names),
    num = ProtoField.uint16("quor36.num", "Number", base.DEC),
    error = ProtoField.uint32("quor36.error", "Error", base.HEX, C.errors),
    size = ProtoField.uint32("quor36.size", "Payload size", base.DEC),
    length = ProtoField.uint32("quor36.length", "Length on the wire", base.DEC),
    payload = ProtoField.bytes("quor36.payload", "Payload"),
    stub_count = ProtoField.uint16("quor36.names.count", "Records", base.DEC),
    record_size = ProtoField.uint16("quor36.names.record_size", "Record size", base.DEC),
    reserved = ProtoField.uint32("quor36.names.reserved", "Reserved", base.HEX),
    record = ProtoField.none("quor36.names.record", "Named stub"),
    age = ProtoField.uint64("quor36.names.age_clk", "Age clock (unused)", base.DEC),
    stub_port = ProtoField.uint16("quor36.names.port", "Stub port", base.DEC),
    stub_name = ProtoField.string("quor36.names.name", "Stub name"),
    requested = ProtoField.string("quor36.names.requested", "Requested name"),
}
local field_list = {}
for _, field in pairs(pf) do field_list[#field_list + 1] = field end
quor36.fields = field_list

local ef_malformed = ProtoExpert.new("quor36.malformed", "Malformed Quor36 message", expert.group.MALFORMED,
                                     expert.severity.ERROR)
local ef_error = ProtoExpert.new("quor36.error_carried", "Message carries an error", expert.group.RESPONSE_CODE,
                                 expert.severity.NOTE)
quor36.experts = { ef_malformed, ef_error }

quor36.prefs.name_port = Pref.uint("Name port (UDP)", C.name_port, "Where stub names are announced and asked for")
quor36.prefs.tcp_ports = Pref.range("Stub ports (TCP)", "", "Ports of stubs to decode as Quor36", 65535)
quor36.prefs.udp_ports = Pref.range("Datagram ports (UDP)", "", "Ports of stubs whose datagrams to decode", 65535)
quor36.prefs.heuristics = Pref.bool("Find Quor36 on any port", true,
                                    "Recognise connections by their greeting or headers, datagrams by their header")
quor36.prefs.max_message_size = Pref.uint("Largest payload", C.max_message_size,
                                          "A header announcing more is malformed (MAX_MESSAGE_SIZE)")

-- Seconds of a 16-bit time: mantissa (bits 6-15) / 1024 * 2^(exponent (bits 0-5) - 31).
local function packet_time(value)
    if value == 0 then return 0, "" end
    local exponent = value % 64
    local mantissa = math.floor(value / 64)
    if exponent == 63 and mantissa == 1023 then return (1023 / 1024) * 2 ^ 32, " (infinite)" end
    return mantissa / 1024 * 2 ^ (exponent - 31), ""
end

local function flag(item, pinfo, text)
    item:add_proto_expert_info(ef_malformed, text)
end

-- The offset of the first zero byte in [offset, offset + length), or nil.
local function find_zero(tvb, offset, length)
    local bytes = tvb:range(offset, length):bytes()
    for i = 0, length - 1 do
        if bytes:get_index(i) == 0 then return offset + i end
    end
    return nil
end

-- Whether every byte in [offset, offset + length) is zero.
local function all_zero(tvb, offset, length)
    if length <= 0 then return true end
    local bytes = tvb:range(offset, length):bytes()
    for i = 0, length - 1 do
        if bytes:get_index(i) ~= 0 then return false end
    end
    return true
end

-- A greeting: a text ended by a zero in its filler, a name ended by a zero, zeros after both.
local function is_greeting(tvb, offset)
    if tvb:len() - offset < C.greeting_size then return false end
    local notice_end = find_zero(tvb, offset, C.greeting_notice_size)
    local id_offset = offset + C.greeting_id_offset
    local id_end = find_zero(tvb, id_offset, C.greeting_id_size)
    return notice_end ~= nil and id_end ~= nil
        and all_zero(tvb, notice_end, offset + C.greeting_notice_size - notice_end)
        and all_zero(tvb, id_end, id_offset + C.greeting_id_size - id_end)
end

-- A header this side could have sent: version 2 at priority 0, a known type, a payload within
-- bounds (and, for a datagram, exactly the rest of it).
local function is_header(tvb, offset, whole_datagram)
    local rest = tvb:len() - offset
    if rest < C.header_size then return false end
    if tvb(offset, 1):uint() ~= C.version or C.types[tvb(offset + 1, 1):uint()] == nil then return false end
    local size = tvb(offset + 16, 4):le_uint()
    if size > quor36.prefs.max_message_size then return false end
    return not whole_datagram or size == rest - C.header_size
end

local function dissect_greeting(tvb, offset, pinfo, tree)
    local range = tvb(offset, C.greeting_size)
    local item = tree:add(pf.greeting, range)
    item:add(pf.length, range, C.greeting_size)
    local notice_end = find_zero(tvb, offset, C.greeting_notice_size)
    local id_offset = offset + C.greeting_id_offset
    local id_end = find_zero(tvb, id_offset, C.greeting_id_size)
    if notice_end == nil or id_end == nil then
        flag(item, pinfo, "greeting without the zero that ends its text or its name")
    else
        item:add(pf.notice, tvb(offset, notice_end - offset + 1))
        item:add(pf.id, tvb(id_offset, id_end - id_offset + 1))
    end
    item:add_le(pf.sender_port, tvb(offset + C.greeting_sender_port_offset, 2))
    item:add_le(pf.receiver_port, tvb(offset + C.greeting_receiver_port_offset, 2))
    local name = id_end and tvb(id_offset, id_end - id_offset):string() or ""
    item:append_text(" from \"" .. name .. "\"")
    return "greeting" .. (name ~= "" and (" " .. name) or "")
end

local function dissect_announcement(tvb, offset, size, pinfo, item)
    if size < C.named_stubs_head_size then
        flag(item, pinfo, "announcement shorter than its head")
        return ""
    end
    local count = tvb(offset, 2):le_uint()
    local record_size = tvb(offset + 2, 2):le_uint()
    item:add_le(pf.stub_count, tvb(offset, 2))
    item:add_le(pf.record_size, tvb(offset + 2, 2))
    item:add_le(pf.reserved, tvb(offset + 4, 4))
    if count > 0 and record_size <= C.named_stub_record_fixed then
        flag(item, pinfo, "record size " .. record_size .. " leaves no room for a name")
        return ""
    end
    local names = {}
    local finish = offset + size
    for i = 0, count - 1 do
        local record = offset + C.named_stubs_head_size + i * record_size
        if record + record_size > finish then
            flag(item, pinfo, "record " .. i .. " of " .. count .. " lies outside the payload")
            break
        end
        local record_item = item:add(pf.record, tvb(record, record_size))
        record_item:add_le(pf.age, tvb(record, 8))
        record_item:add_le(pf.stub_port, tvb(record + 8, 2))
        local name_offset = record + C.named_stub_record_fixed
        local name_end = find_zero(tvb, name_offset, record_size - C.named_stub_record_fixed)
        if name_end == nil then
            flag(record_item, pinfo, "name without its terminating zero")
        else
            record_item:add(pf.stub_name, tvb(name_offset, name_end - name_offset + 1))
            local name = tvb(name_offset, name_end - name_offset):string()
            record_item:append_text(": " .. name .. " at port " .. tvb(record + 8, 2):le_uint())
            names[#names + 1] = name
        end
    end
    return " " .. table.concat(names, " ")
end

local function dissect_request(tvb, offset, size, pinfo, item)
    local name_end = size > 0 and find_zero(tvb, offset, size) or nil
    if name_end == nil then
        flag(item, pinfo, "requested name without its terminating zero")
        return ""
    end
    item:add(pf.requested, tvb(offset, name_end - offset + 1))
    return " " .. tvb(offset, name_end - offset):string()
end

-- One message of length 20 + size at offset (the caller made sure it is all there).
local function dissect_message(tvb, offset, pinfo, tree)
    local size = tvb(offset + 16, 4):le_uint()
    local length = C.header_size + size
    local item = tree:add(quor36, tvb(offset, length))
    item:add(pf.length, tvb(offset, length), length)
    local first = tvb(offset, 1):uint()
    item:add(pf.version, tvb(offset, 1))
    item:add(pf.priority, tvb(offset, 1))
    if first % 8 ~= C.version then flag(item, pinfo, "version " .. first % 8) end
    local type = tvb(offset + 1, 1):uint()
    local name = C.types[type]
    item:add(pf.type, tvb(offset + 1, 1))
    item:add(pf.type_name, tvb(offset + 1, 1), name or "unknown")
    if name == nil then flag(item, pinfo, "unknown type " .. type) end
    item:add_le(pf.gport, tvb(offset + 2, 2))
    local limit, limit_note = packet_time(tvb(offset + 4, 2):le_uint())
    item:add(pf.limit, tvb(offset + 4, 2), limit):append_text(limit_note)
    local elapsed, elapsed_note = packet_time(tvb(offset + 6, 2):le_uint())
    item:add(pf.elapsed, tvb(offset + 6, 2), elapsed):append_text(elapsed_note)
    local code = tvb(offset + 8, 2):le_uint()
    if type == C.type_ctrl then
        item:add_le(pf.control, tvb(offset + 8, 2))
    elseif type == C.type_ctrl_datagram then
        item:add_le(pf.naming, tvb(offset + 8, 2))
    else
        item:add_le(pf.code, tvb(offset + 8, 2))
    end
    item:add_le(pf.num, tvb(offset + 10, 2))
    local error = tvb(offset + 12, 4):le_uint()
    local error_item = item:add_le(pf.error, tvb(offset + 12, 4))
    item:add_le(pf.size, tvb(offset + 16, 4))
    local summary = (name or ("type " .. type))
    if type == C.type_ctrl_datagram then
        summary = (naming_names[code] or ("naming code " .. code))
    elseif type == C.type_ctrl then
        summary = summary .. " " .. (control_names[code] or string.format("0x%04x", code))
    elseif type ~= C.type_null then
        summary = summary .. " code=" .. code .. " num=" .. tvb(offset + 10, 2):le_uint()
    end
    if error ~= 0 then
        local error_name = C.errors[error] or string.format("0x%08x", error)
        error_item:add_proto_expert_info(ef_error, error_name)
        summary = summary .. " " .. error_name
    end
    local payload = offset + C.header_size
    if type == C.type_ctrl_datagram and code == C.code_named_stubs then
        summary = summary .. dissect_announcement(tvb, payload, size, pinfo, item)
    elseif type == C.type_ctrl_datagram and code == C.code_request_named_stubs then
        summary = summary .. dissect_request(tvb, payload, size, pinfo, item)
    elseif size > 0 then
        item:add(pf.payload, tvb(payload, size))
        summary = summary .. " " .. size .. " B"
    end
    item:append_text(": " .. summary)
    return summary
end

local function show(pinfo, summaries)
    pinfo.cols.protocol = "Quor36"
    if #summaries > 0 then pinfo.cols.info = table.concat(summaries, "; ") end
end

-- A TCP stream: the greeting, then messages back to back, each perhaps across segments.
local function dissect_stream(tvb, pinfo, tree)
    local length = tvb:len()
    local offset = 0
    local summaries = {}
    while offset < length do
        local rest = length - offset
        local need
        if tvb(offset, 1):uint() == C.version then
            if rest < C.header_size then
                need = C.header_size
            else
                local size = tvb(offset + 16, 4):le_uint()
                if size > quor36.prefs.max_message_size then
                    local item = tree:add(quor36, tvb(offset, rest))
                    flag(item, pinfo, "header announces " .. size .. " payload bytes, above the largest allowed")
                    show(pinfo, summaries)
                    return length
                end
                need = C.header_size + size
            end
        else
            need = C.greeting_size
        end
        if rest < need then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = need - rest
                show(pinfo, summaries)
                return length
            end
            local item = tree:add(quor36, tvb(offset, rest))
            flag(item, pinfo, "message cut short: " .. rest .. " of " .. need .. " bytes")
            show(pinfo, summaries)
            return length
        end
        if need == C.greeting_size and tvb(offset, 1):uint() ~= C.version then
            if not is_greeting(tvb, offset) then
                local item = tree:add(quor36, tvb(offset, rest))
                flag(item, pinfo, "neither a header nor a greeting")
                show(pinfo, summaries)
                return length
            end
            local item = tree:add(quor36, tvb(offset, need))
            summaries[#summaries + 1] = dissect_greeting(tvb, offset, pinfo, item)
        else
            summaries[#summaries + 1] = dissect_message(tvb, offset, pinfo, tree)
        end
        offset = offset + need
    end
    show(pinfo, summaries)
    return length
end

-- A UDP datagram: one message, exactly.
local function dissect_datagram(tvb, pinfo, tree)
    local length = tvb:len()
    if length < C.header_size then
        local item = tree:add(quor36, tvb())
        flag(item, pinfo, "datagram shorter than a header")
        show(pinfo, {})
        return length
    end
    local size = tvb(16, 4):le_uint()
    if size ~= length - C.header_size then
        local item = tree:add(quor36, tvb())
        flag(item, pinfo, "header announces " .. size .. " payload bytes, the datagram carries " ..
                              (length - C.header_size))
        show(pinfo, {})
        return length
    end
    show(pinfo, { dissect_message(tvb, 0, pinfo, tree) })
    return length
end

-- A Lua error would leave the packet half decoded with no sign of why: it is shown as a
-- malformed message instead.
local function guarded(dissect)
    return function(tvb, pinfo, tree)
        local ok, result = pcall(dissect, tvb, pinfo, tree)
        if ok then return result end
        local item = tree:add(quor36, tvb())
        flag(item, pinfo, "cannot be decoded: " .. tostring(result))
        return tvb:len()
    end
end

local stream_dissector = guarded(dissect_stream)
local datagram_dissector = guarded(dissect_datagram)

function quor36.dissector(tvb, pinfo, tree)
    if pinfo.port_type == 3 then return datagram_dissector(tvb, pinfo, tree) end -- UDP
    return stream_dissector(tvb, pinfo, tree)
end

quor36:register_heuristic("tcp", function(tvb, pinfo, tree)
    if not quor36.prefs.heuristics then return false end
    if not is_greeting(tvb, 0) and not is_header(tvb, 0, false) then return false end
    pinfo.conversation = quor36
    stream_dissector(tvb, pinfo, tree)
    return true
end)

quor36:register_heuristic("udp", function(tvb, pinfo, tree)
    if not quor36.prefs.heuristics or not is_header(tvb, 0, true) then return false end
    datagram_dissector(tvb, pinfo, tree)
    return true
end)

local registered = { name_port = nil, tcp = nil, udp = nil }

local function register_ports()
    local tcp_table = DissectorTable.get("tcp.port")
    local udp_table = DissectorTable.get("udp.port")
    if registered.name_port then udp_table:remove(registered.name_port, quor36) end
    if registered.tcp and registered.tcp ~= "" then tcp_table:remove(registered.tcp, quor36) end
    if registered.udp and registered.udp ~= "" then udp_table:remove(registered.udp, quor36) end
    registered.name_port = quor36.prefs.name_port
    registered.tcp = quor36.prefs.tcp_ports
    registered.udp = quor36.prefs.udp_ports
    udp_table:add(registered.name_port, quor36)
    if registered.tcp ~= "" then tcp_table:add(registered.tcp, quor36) end
    if registered.udp ~= "" then udp_table:add(registered.udp, quor36) end
end

quor36.prefs_changed = register_ports
register_ports()
