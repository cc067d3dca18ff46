-- Wireshark dissector for the TCP telegrams between a host and a KedLink gateway.
--
-- Every telegram: length (2 bytes, the bytes after it), command code (2: bit 15 confirmation,
-- bits 8-14 device type, bits 0-7 command number), message id (2), data, check byte (XOR of the
-- code, id and data bytes). All fields are little-endian. The connection's own telegrams (connect,
-- disconnect, alive) share the layout; the CAN commands and frames are decoded field by field.
-- Telegrams that span TCP segments are reassembled; several in one segment are shown one by one.
--
-- Use:
--   tshark -X lua_script:kedlink.lua -r capture.pcap -Y kedlink
--   wireshark -X lua_script:kedlink.lua capture.pcap
-- or copy the file into the personal Lua plugin folder (~/.local/lib/wireshark/plugins/).
-- It claims the TCP ports of CAN port 0 to 99 of every device family (4999 + device type +
-- 100 x port); the preference kedlink.ports changes that, e.g. -o kedlink.ports:5001.
--
-- As root, tshark runs scripts given with -X only when its global init.lua sets
-- run_user_scripts_when_superuser = true (Debian's Wireshark 4.0 does). Where it does not, capture
-- as root (dumpcap, tcpdump) and decode the file as an ordinary user.

local kedlink = Proto("kedlink", "KedLink gateway telegram")

local device_names = {
    [1] = "I2C", [2] = "CAN", [3] = "SPI", [4] = "RS232", [5] = "DIO", [6] = "Audio", [7] = "AD",
    [8] = "Universal Programmer", [9] = "Renesas", [10] = "Display", [11] = "Test system I/O",
    [12] = "Test system power", [13] = "Test system communication", [14] = "aWire",
}

-- Command numbers of the connection itself and of every gateway; their code is
-- (device type << 8) | number for any device type.
local connection_commands = { [0x01] = "Connect", [0x02] = "Disconnect", [0x0D] = "Alive" }
local common_commands = {
    [0x09] = "Info", [0x0A] = "Status", [0x0C] = "Restart", [0x40] = "Read digital",
    [0x41] = "Write digital", [0x42] = "Read analog", [0x43] = "Write analog",
}
local can_commands = {
    [0x03] = "CAN write", [0x05] = "CAN set config", [0x06] = "CAN get config",
    [0x07] = "CAN set globals", [0x08] = "CAN get globals", [0x0B] = "CAN set time",
    [0x0E] = "CAN get time", [0x20] = "CAN set filter", [0x21] = "CAN get filter",
    [0x22] = "CAN get power status", [0x23] = "CAN set power relay",
    [0x24] = "CAN set active power supplies", [0x51] = "CAN set Z-card parameter",
    [0x52] = "CAN get Z-card parameter", [0x60] = "CANopen set config", [0x61] = "CANopen get config",
    [0x62] = "CANopen set SYNC mode", [0x63] = "CANopen NMT", [0x64] = "CANopen SYNC",
    [0x65] = "CANopen TIME", [0x67] = "CANopen PDO", [0x68] = "CANopen SDO read",
    [0x69] = "CANopen SDO write", [0x6A] = "CANopen SDO read block", [0x6B] = "CANopen SDO write block",
}
-- What a CAN gateway sends on its own (bit 15 clear, from the gateway's port).
local can_indications = {
    [0x03] = "CAN frame indication", [0x64] = "CANopen SYNC indication", [0x66] = "CANopen EMCY indication",
    [0x67] = "CANopen PDO indication", [0x6C] = "CANopen GUARD indication",
    [0x6D] = "CANopen UNDEFINED indication",
}
local connect_results = { [0x00] = "accepted", [0x01] = "connection limit reached", [0xFF] = "refused" }
local check_states = { [0] = "Bad", [1] = "Good" }

local f = {
    length = ProtoField.uint16("kedlink.length", "Length", base.DEC),
    code = ProtoField.uint16("kedlink.code", "Command code", base.HEX),
    confirmation = ProtoField.bool("kedlink.confirmation", "Confirmation", 16, nil, 0x8000),
    device = ProtoField.uint16("kedlink.device", "Device type", base.DEC, device_names, 0x7F00),
    command = ProtoField.uint16("kedlink.command", "Command number", base.HEX, nil, 0x00FF),
    name = ProtoField.string("kedlink.name", "Telegram"),
    msgid = ProtoField.int16("kedlink.msgid", "Message id", base.DEC),
    data = ProtoField.bytes("kedlink.data", "Data"),
    check = ProtoField.uint8("kedlink.check", "Check byte", base.HEX),
    check_status = ProtoField.uint8("kedlink.check.status", "Check byte status", base.DEC, check_states),
    check_computed = ProtoField.uint8("kedlink.check.computed", "Computed check byte", base.HEX),
    result = ProtoField.uint8("kedlink.result", "Result", base.HEX),
    connect_result = ProtoField.uint8("kedlink.connect.result", "Connect result", base.HEX, connect_results),
    connect_text = ProtoField.string("kedlink.connect.text", "Connect text"),
    alive_interval = ProtoField.uint32("kedlink.alive.interval", "Alive interval (ms)", base.DEC),
    can_id = ProtoField.uint32("kedlink.can.id", "CAN identifier", base.HEX),
    can_flags = ProtoField.uint8("kedlink.can.flags", "CAN flags", base.HEX),
    can_extended = ProtoField.bool("kedlink.can.flags.extended", "Extended identifier", 8, nil, 0x01),
    can_remote = ProtoField.bool("kedlink.can.flags.remote", "Remote frame", 8, nil, 0x02),
    can_timestamp = ProtoField.bool("kedlink.can.flags.timestamp", "Time stamp appended", 8, nil, 0x04),
    can_length = ProtoField.uint8("kedlink.can.length", "CAN data length", base.DEC),
    can_data = ProtoField.bytes("kedlink.can.data", "CAN data"),
    can_seconds = ProtoField.int32("kedlink.can.seconds", "Seconds", base.DEC),
    can_microseconds = ProtoField.int32("kedlink.can.microseconds", "Microseconds", base.DEC),
    confirm_data = ProtoField.uint8("kedlink.can.confirm_data", "ConfirmData", base.DEC),
    monitor = ProtoField.uint8("kedlink.can.monitor", "Monitor", base.DEC),
    mode = ProtoField.uint8("kedlink.can.mode", "Operating mode", base.DEC),
    bitrate = ProtoField.uint32("kedlink.can.bitrate", "Bit rate (bit/s)", base.DEC),
    termination = ProtoField.uint8("kedlink.can.termination", "Termination", base.DEC),
    highspeed = ProtoField.uint8("kedlink.can.highspeed", "High-speed mode", base.DEC),
    timestamps = ProtoField.uint8("kedlink.can.timestamps", "Time stamps", base.DEC),
}
kedlink.fields = f

local e_check = ProtoExpert.new("kedlink.check.bad", "Check byte wrong", expert.group.CHECKSUM, expert.severity.ERROR)
local e_length = ProtoExpert.new("kedlink.length.short", "Length field below 5", expert.group.MALFORMED,
    expert.severity.ERROR)
kedlink.experts = { e_check, e_length }

local kCanDevice = 2

local function default_ports()
    local parts = {}
    for port = 0, 99 do
        local first = 5000 + 100 * port
        parts[#parts + 1] = first .. "-" .. (first + 13)
    end
    return table.concat(parts, ",")
end
kedlink.prefs.ports = Pref.range("TCP ports", default_ports(), "TCP ports of the gateways", 65535)

local function telegram_name(device, number, confirmation, to_gateway)
    local base_name = connection_commands[number] or common_commands[number]
    if not base_name and device == kCanDevice then
        if not confirmation and not to_gateway then
            local indication = can_indications[number]
            if indication then return indication end
        end
        base_name = can_commands[number]
    end
    if not base_name then
        base_name = string.format("%s command 0x%02X", device_names[device] or ("device " .. device), number)
    end
    return base_name .. (confirmation and " confirmation" or " request")
end

local function can_frame_text(id, flags, data)
    local text = string.format("id=0x%X", id)
    if bit.band(flags, 0x01) ~= 0 then text = text .. " ext" end
    if bit.band(flags, 0x02) ~= 0 then text = text .. " rtr" end
    if data and data:len() > 0 then text = text .. " " .. tostring(data:bytes()) end
    return text
end

-- CAN write (to the gateway) and frame indication (from it): identifier, flags, data, and the
-- gateway's time stamp when flags bit 2 says so.
local function dissect_can_frame(payload, tree, with_timestamp)
    if payload:len() < 5 then return nil end
    local id = payload:range(0, 4):le_uint()
    local flags = payload:range(4, 1):uint()
    tree:add_le(f.can_id, payload:range(0, 4))
    local flags_item = tree:add(f.can_flags, payload:range(4, 1))
    flags_item:add(f.can_extended, payload:range(4, 1))
    flags_item:add(f.can_remote, payload:range(4, 1))
    flags_item:add(f.can_timestamp, payload:range(4, 1))
    local data_len = payload:len() - 5
    local stamped = with_timestamp and bit.band(flags, 0x04) ~= 0 and data_len >= 8
    if stamped then data_len = data_len - 8 end
    tree:add(f.can_length, data_len)
    local data = nil
    if data_len > 0 then
        data = payload:range(5, data_len)
        tree:add(f.can_data, data)
    end
    if stamped then
        tree:add_le(f.can_seconds, payload:range(5 + data_len, 4))
        tree:add_le(f.can_microseconds, payload:range(9 + data_len, 4))
    end
    return can_frame_text(id, flags, data)
end

-- The payload of one telegram; returns a short text for the info column, or nil.
local function dissect_payload(payload, tree, device, number, confirmation, to_gateway)
    local n = payload:len()
    if confirmation then
        if n < 1 then return nil end
        if number == 0x01 then
            tree:add(f.connect_result, payload:range(0, 1))
            return connect_results[payload:range(0, 1):uint()]
        end
        tree:add(f.result, payload:range(0, 1))
        local result = payload:range(0, 1):uint()
        if device == kCanDevice and number == 0x03 and n >= 9 then
            tree:add_le(f.can_seconds, payload:range(1, 4))
            tree:add_le(f.can_microseconds, payload:range(5, 4))
        end
        return string.format("result=0x%02X", result)
    end
    if number == 0x01 then
        if n > 0 then tree:add(f.connect_text, payload:range(0, n)) end
        return nil
    end
    if number == 0x0D then
        if n >= 4 then
            tree:add_le(f.alive_interval, payload:range(0, 4))
            return string.format("interval=%u ms", payload:range(0, 4):le_uint())
        end
        return nil
    end
    if device ~= kCanDevice then return nil end
    if number == 0x03 or (number == 0x6D and not to_gateway) then
        return dissect_can_frame(payload, tree, not to_gateway)
    end
    if number == 0x05 and n >= 2 then
        tree:add(f.confirm_data, payload:range(0, 1))
        tree:add(f.monitor, payload:range(1, 1))
    elseif number == 0x07 and n >= 8 then
        tree:add(f.mode, payload:range(0, 1))
        tree:add_le(f.bitrate, payload:range(1, 4))
        tree:add(f.termination, payload:range(5, 1))
        tree:add(f.highspeed, payload:range(6, 1))
        tree:add(f.timestamps, payload:range(7, 1))
        return string.format("bitrate=%u", payload:range(1, 4):le_uint())
    end
    return nil
end

-- One whole telegram, the length field included.
local function dissect_telegram(tvb, pinfo, root)
    local total = tvb:len()
    local tree = root:add(kedlink, tvb:range(0, total))
    tree:add_le(f.length, tvb:range(0, 2))
    local length = tvb:range(0, 2):le_uint()
    if length < 5 then
        tree:add_proto_expert_info(e_length)
        tree:append_text(" (malformed)")
        return total
    end
    local code = tvb:range(2, 2):le_uint()
    local device = bit.band(bit.rshift(code, 8), 0x7F)
    local number = bit.band(code, 0xFF)
    local confirmation = bit.band(code, 0x8000) ~= 0
    local to_gateway = pinfo.dst_port == pinfo.match_uint
    local name = telegram_name(device, number, confirmation, to_gateway)

    local code_item = tree:add_le(f.code, tvb:range(2, 2))
    code_item:add_le(f.confirmation, tvb:range(2, 2))
    code_item:add_le(f.device, tvb:range(2, 2))
    code_item:add_le(f.command, tvb:range(2, 2))
    tree:add(f.name, name):set_generated()
    tree:add_le(f.msgid, tvb:range(4, 2))
    local payload_len = total - 7
    local summary = nil
    if payload_len > 0 then
        local payload = tvb:range(6, payload_len):tvb()
        local data_item = tree:add(f.data, tvb:range(6, payload_len))
        summary = dissect_payload(payload, data_item, device, number, confirmation, to_gateway)
    end

    local check = tvb:range(total - 1, 1):uint()
    local computed = 0
    for i = 2, total - 2 do
        computed = bit.bxor(computed, tvb:range(i, 1):uint())
    end
    local check_item = tree:add(f.check, tvb:range(total - 1, 1))
    check_item:add(f.check_computed, computed):set_generated()
    check_item:add(f.check_status, check == computed and 1 or 0):set_generated()
    if check ~= computed then
        check_item:add_proto_expert_info(e_check, string.format("Check byte wrong (computed 0x%02X)", computed))
        name = name .. " [bad check byte]"
    end

    local text = string.format("%s (msg %d)", name, tvb:range(4, 2):le_int())
    if summary then text = text .. ": " .. summary end
    tree:append_text(": " .. text)
    if tostring(pinfo.cols.info) == "" then
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append(", " .. text)
    end
    return total
end

local function telegram_size(tvb, pinfo, offset)
    return tvb:range(offset, 2):le_uint() + 2
end

function kedlink.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "KedLink"
    pinfo.cols.info:clear()
    dissect_tcp_pdus(tvb, tree, 2, telegram_size, dissect_telegram)
    return tvb:len()
end

local registered_ports = nil
local function register_ports()
    local tcp_table = DissectorTable.get("tcp.port")
    if registered_ports then tcp_table:remove(registered_ports, kedlink) end
    registered_ports = kedlink.prefs.ports
    tcp_table:add(registered_ports, kedlink)
end

function kedlink.prefs_changed()
    register_ports()
end

register_ports()
