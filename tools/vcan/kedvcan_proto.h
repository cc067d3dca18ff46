/*
 * Wire format between the virtual CAN hub (kedlink-vcan) and its clients (the
 * libkedvcan.so preload library and the test helper).
 *
 * One hub listens on one AF_UNIX SOCK_SEQPACKET socket, "<dir>/hub.sock". A
 * sequenced-packet socket keeps record boundaries, so every read returns exactly
 * one record and a readable socket always holds a whole frame, which is what
 * select()-driven SocketCAN programs expect of a raw CAN socket.
 *
 * The hub writes "<dir>/interfaces" once it listens: one interface name per
 * line, line n (from 1) having the interface index KED_VCAN_IFINDEX_BASE + n.
 * The file is replaced atomically, so its presence means the hub is ready.
 *
 * Plain C so that the preload library needs no C++ runtime.
 */
#ifndef KED_TOOLS_VCAN_KEDVCAN_PROTO_H
#define KED_TOOLS_VCAN_KEDVCAN_PROTO_H

#include <linux/can.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KED_VCAN_DIR_ENV "KEDLINK_VCAN_DIR" /* directory of hub.sock and interfaces */
#define KED_VCAN_OFF_ENV "KEDLINK_VCAN_OFF" /* "1": preload passes PF_CAN to the C library */
#define KED_VCAN_HUB_SOCKET "hub.sock"
#define KED_VCAN_INTERFACES_FILE "interfaces"
#define KED_VCAN_IFINDEX_BASE 50000 /* far above the indexes of real interfaces */
#define KED_VCAN_MAX_INTERFACES 64
#define KED_VCAN_MAX_FILTERS 512 /* the kernel's CAN_RAW_FILTER_MAX */

/* Client -> hub record kinds. */
enum {
    KED_VCAN_TX_FRAME = 1,   /* ked_vcan_tx_hdr + struct can_frame: a socket writes a frame */
    KED_VCAN_TX_INJECT = 2,  /* ked_vcan_tx_hdr + struct can_frame: a frame arriving "from the bus" */
    KED_VCAN_TX_OPTIONS = 3, /* ked_vcan_tx_hdr + ked_vcan_options + filters: the first bind; answered
                                with a struct ked_vcan_ack before any frame */
    KED_VCAN_TX_QUERY = 4,   /* ked_vcan_tx_hdr: the hub answers with one struct ked_vcan_status */
    KED_VCAN_TX_UPDATE = 5   /* ked_vcan_tx_hdr + uint32_t client id + uint32_t 0 + ked_vcan_options +
                                filters, on a connection of its own: later binds and option changes of
                                that client; answered with a struct ked_vcan_ack */
};

struct ked_vcan_tx_hdr {
    uint32_t kind;
    int32_t ifindex; /* FRAME/INJECT: target interface (0: the one bound); OPTIONS: bound interface (0: any) */
};

struct ked_vcan_options {
    uint32_t loopback;     /* CAN_RAW_LOOPBACK, default 1 */
    uint32_t recv_own;     /* CAN_RAW_RECV_OWN_MSGS, default 0 */
    uint32_t err_mask;     /* CAN_RAW_ERR_FILTER, default 0 */
    uint32_t join_filters; /* CAN_RAW_JOIN_FILTERS, default 0 */
    uint32_t nfilters;     /* number of struct can_filter that follow, default 1 {0, 0} */
};

/* Hub -> client record flags, reported in recvmsg's msg_flags as the kernel does. */
#define KED_VCAN_RX_LOCAL 1u /* sent by a socket on this host: MSG_DONTROUTE */
#define KED_VCAN_RX_OWN 2u   /* sent by this very socket: MSG_CONFIRM */

struct ked_vcan_rx {
    struct can_frame frame;
    int64_t tv_sec; /* when the hub received the frame (CLOCK_REALTIME) */
    int64_t tv_usec;
    int32_t ifindex;
    uint32_t flags;
    /* Frames the receiver has lost so far, counted when this one was queued for it, as the kernel
     * stamps each queued frame with its socket's drop count (SO_RXQ_OVFL). */
    uint32_t dropped;
    uint32_t reserved; /* 0 */
};

/* Answer to OPTIONS and UPDATE once the hub applies them. Waiting for it makes
 * bind() and setsockopt() take effect before they return, as in the kernel:
 * frames that other sockets send afterwards are judged by the new options.
 * Option changes of a bound socket travel on a connection of their own,
 * because frames may already be waiting on the socket's own connection. */
#define KED_VCAN_ACK_MAGIC 0x4b41564bu /* "KVAK" */
struct ked_vcan_ack {
    uint32_t magic;
    uint32_t client_id;
};

/* Answer to KED_VCAN_TX_QUERY: how many sockets receive from the interface
 * (bound to it or to any, with a filter or an error mask). Lets a test wait
 * until a receiver such as candump is in place before it sends. */
struct ked_vcan_status {
    uint32_t receivers;
    uint32_t clients;
};

#ifdef __cplusplus
}
#endif

#endif
