// SocketCAN adapter of the bridge: one raw CAN socket on one Linux SocketCAN
// interface, with C-style functions that open and bind it, wait for and read
// one frame, write one frame (or a batch of frames with one system call), close
// it, and print the text of a return code.
// It converts between the kernel's 16-byte struct can_frame and _can_msg_t.
//
// The state lives in module-level variables: one adapter per process.
// Calling order: can_init, can_start, any number of can_receive/can_transmit,
// can_exit; after can_exit the adapter can be initialised again.
//
// Threads: can_init, can_start and can_exit belong to one thread (the bridge's
// main thread) and must not overlap with can_receive or can_transmit.
// can_receive and can_transmit (or can_transmit_batch) may run at the same time
// on two threads (the bridge receives on its main thread and transmits on the
// library's reading thread); both only read the socket descriptor and change the
// state byte by atomic bit operations only.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Return codes; can_error prints their texts.
enum {
    SOCKETCAN_ERR_USR_OTHER = -99,          // "SocketCAN: USR - other errors"
    SOCKETCAN_ERR_USR_NOT_SUPPORTED = -98,  // "SocketCAN: USR - not supported"
    SOCKETCAN_ERR_USR_ALREADY_INIT = -96,   // "SocketCAN: USR - already initialized"
    SOCKETCAN_ERR_USR_NOT_INIT = -95,       // "SocketCAN: USR - not initialized"
    SOCKETCAN_ERR_USR_NULL_POINTER = -94,   // "SocketCAN: USR - null-pointer assignement"
    SOCKETCAN_ERR_USR_PARAMETER = -93,      // "SocketCAN: USR - illegal parameter"
    SOCKETCAN_ERR_USR_BAUDRATE = -91,       // "SocketCAN: USR - illegal baudrate"
    SOCKETCAN_ERR_USR_TIMEOUT = -50,        // "SocketCAN: USR - time-out"
    SOCKETCAN_ERR_USR_RX_EMPTY = -30,       // "SocketCAN: USR - receiver empty"
    SOCKETCAN_ERR_USR_TX_BUSY = -20,        // "SocketCAN: USR - transmitter busy"
    SOCKETCAN_ERR_LEC_CRC = -16,            // "SocketCAN: LEC - checksum error"
    SOCKETCAN_ERR_LEC_BIT0 = -15,           // "SocketCAN: LEC - dominant bit error"
    SOCKETCAN_ERR_LEC_BIT1 = -14,           // "SocketCAN: LEC - recessive bit error"
    SOCKETCAN_ERR_LEC_ACK = -13,            // "SocketCAN: LEC - acknowledge error"
    SOCKETCAN_ERR_LEC_FORM = -12,           // "SocketCAN: LEC - form error"
    SOCKETCAN_ERR_LEC_STUFF = -11,          // "SocketCAN: LEC - stuff error"
    SOCKETCAN_ERR_MSG_LOST = -10,           // "SocketCAN: CAN - message lost"
    SOCKETCAN_ERR_NOT_STARTED = -9,         // "SocketCAN: CAN - not started"
    SOCKETCAN_ERR_ALREADY_STARTED = -8,     // "SocketCAN: CAN - already started"
    SOCKETCAN_ERR_BUS_ERROR = -3,           // "SocketCAN: CAN - bus error"
    SOCKETCAN_ERR_WARNING = -2,             // "SocketCAN: CAN - error warning status"
    SOCKETCAN_ERR_BUSOFF_STATUS = -1,       // "SocketCAN: CAN - busoff status"
    SOCKETCAN_ERR_SYSTEM = -10000           // a system call failed; errno tells which error (no text)
};

// Bits of the adapter's state byte (see can_get_state).
enum {
    SOCKETCAN_STATE_STOPPED = 0x80,   // set by can_init and can_exit, cleared by can_start
    SOCKETCAN_STATE_TX_ERROR = 0x08,  // the last write failed
    SOCKETCAN_STATE_RX_EMPTY = 0x04,  // the last receive yielded nothing (time-out, wait failure, error frame)
    SOCKETCAN_STATE_RX_ERROR = 0x02   // the last read was short (message lost)
};

// One CAN frame as the bridge handles it. The adapter's interface has always called this record
// _can_msg_t, and its functions and callers keep that name; but a name with a leading underscore
// is reserved at global scope, so the record itself is can_msg_t and _can_msg_t an alias (below).
struct can_msg_t {
    uint32_t id;               // identifier without flag bits (11 or 29 bits)
    int rtr;                   // 1 for a remote frame
    int ext;                   // 1 for an extended (29-bit) identifier
    uint8_t dlc;               // number of data bytes, 0 to 8
    uint8_t data[8];           // the first dlc bytes are meaningful
    struct timeval timestamp;  // time stamp reported by the socket (see can_receive, can_transmit)
};

// What can_init opens: the interface name and the socket's family, type and
// protocol (the bridge passes PF_CAN, SOCK_RAW, CAN_RAW: 29, 3, 1). Named as
// can_msg_t is, with the design's _can_param_t as an alias.
struct can_param_t {
    const char* name;  // interface name; read during can_init only
    int family;
    int type;
    int protocol;
};

// The interface's own names of the two records, kept for its callers: the reserved spelling stays
// in these two aliases.
using _can_msg_t = can_msg_t;      // NOLINT(bugprone-reserved-identifier): the interface's name
using _can_param_t = can_param_t;  // NOLINT(bugprone-reserved-identifier): the interface's name

// Opens a raw CAN socket on params->name, binds it, subscribes to every
// error-frame class and asks for each frame's receive time (SO_TIMESTAMP; a
// socket that refuses only delivers frames without one). channel must be -1.
// Returns 0; -96 when initialised already; -93 for another channel; -94 for a
// null block or name; -10000 when a system call failed (errno kept; a name of
// 16 or more characters fails the index look-up with ENODEV). On failure
// nothing stays open. The adapter is then initialised and stopped.
int can_init(int channel, const _can_param_t* params);

// Closes the socket if one is open and resets the adapter. Always 0.
int can_exit();

// Starts reading and writing. bitrate must be -1 (the interface keeps the bit
// rate it was configured with). Returns 0; -95 before can_init; -8 when
// started already; -91 for another bit rate.
int can_start(int bitrate);

// Writes one frame with one system call. Returns 0 and sets msg->timestamp to
// the receive time of the last frame can_receive read from the socket (error
// frames included): the value Linux's SIOCGSTAMP gives after a write, kept by
// the adapter instead of asked for; 0 before the first frame and when that
// frame came without a time stamp. -95 before can_init; -9 before
// can_start; -94 for a null record; -93 for a dlc above 8 (nothing is written);
// -20 when the write failed (state bit 0x08). Blocks while the socket's send
// queue is full.
int can_transmit(_can_msg_t* msg);

// Writes count frames in their order, as count calls of can_transmit would, but with one system
// call (sendmmsg) for as many of them as the socket takes at once; a partial send goes on with
// the rest. results[i] receives exactly what can_transmit(&msgs[i]) would have returned: 0 (and
// msgs[i].timestamp set as can_transmit sets it), -93 for a dlc above 8 (not written), -20 for a
// frame the socket refused (EAGAIN, ENOBUFS, ...: only that frame is lost, the ones after it are
// still written), or -95 / -9 / -94 for every frame when the adapter is not ready or msgs is
// null. State bit 0x08 ends as the last frame that was written or refused left it. Returns the
// number of frames written, or -94 (nothing written) when results is null; 0 for count <= 0.
// Same threads as can_transmit; blocks while the socket's send queue is full.
int can_transmit_batch(_can_msg_t* msgs, int count, int* results);

// Waits up to 1 second for one frame and reads it into msg, with its receive
// time from the socket in msg->timestamp (0 when none came with the frame);
// while frames keep coming it reads without waiting, one system call per frame.
// Returns 0; -95 before can_init; -9 before can_start; -94 for a null record;
// -30 when nothing came, the wait failed or an error frame came (dropped;
// state bit 0x04); -10 for a short read (state bit 0x02).
int can_receive(_can_msg_t* msg);

// Prints the text of a return code on stdout with a line end; nothing for a
// code without text (0, -10000, ...).
void can_error(int code);

// The text that can_error prints for a code (static, no line end), or null for a code without
// text. Any thread; for callers that must not print on stdout themselves (the bridge's output
// is written by a thread of its own).
const char* can_error_text(int code);

// The state byte (SOCKETCAN_STATE_* bits), for diagnostics and tests.
uint8_t can_get_state();
