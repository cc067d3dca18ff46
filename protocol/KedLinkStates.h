// The states of a gateway connection and the results of its requests, named once for every layer
// that reads them: the transport sets them, the client engine and the handle table pass them on,
// the C interface reports the state (CANDeviceConnectState) and the bridge and the tools act on it.
//
// Thread safety: constants only.
#pragma once

// Connection states. The values are visible to applications; only connected is usable.
enum EKedLinkConnectState : int {
    KEDLINK_STATE_DISCONNECTED = 1,        // initial, and after every close
    KEDLINK_STATE_CONNECTING = 2,          // inside the connect request
    KEDLINK_STATE_CONNECTED = 3,           //
    KEDLINK_STATE_DISCONNECTING = 4,       // only during the link-down sequence
    KEDLINK_STATE_UDP_SERVER_WAITING = 5,  // a UDP server's socket is open, no peer yet
};

// Results of the transport's requests: small positive codes, which the client engine turns into
// library error codes (result r gives r << 16, except success giving 0 and the peer's limit 1).
// 6 has no name: no request of the transport gives it, but its error text exists.
enum EKedLinkTransportResult : int {
    KEDLINK_TRANSPORT_OK = 1,
    KEDLINK_TRANSPORT_SOCKET_ERROR = 2,
    KEDLINK_TRANSPORT_NOT_CONNECTED = 3,
    KEDLINK_TRANSPORT_TIMEOUT = 4,
    KEDLINK_TRANSPORT_NOT_ALLOWED = 5,    // not in this state, or an unknown protocol
    KEDLINK_TRANSPORT_LIMIT_REACHED = 7,  // the peer refused: its connection limit is reached
};
