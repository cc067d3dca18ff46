/*
 * KedLink CAN C interface: plain C functions over integer device handles for the CAN family of the
 * KedLink gateway line (open and close a CAN port of a gateway, configure it, send and receive
 * frames, CANopen services, digital and analog I/O).
 *
 * Every function returns a 32-bit error code: 0 for success, otherwise a code whose text
 * CANErrorMessage gives. The codes every handle-taking function can give besides the gateway's own:
 *   0x900000  no device is open under the handle (outputs are left untouched, except CANGetTime)
 *   0x910000  the handle belongs to a device of another family
 *   0x920000  invalid function parameter (CAN port above 99, a required pointer is null)
 *   0x20000..0x60000, 0xA0000..0xC0000  transport and telegram failures
 * A handle whose entry carries no client returns 0 and writes nothing.
 *
 * Threads: every function may be called from any thread. A handle must not be closed while another
 * thread is still inside a call on it. Callbacks run on the device's reading thread; they must not
 * wait for a gateway confirmation, and must not call a function on their own handle while that
 * handle is being closed (the close waits for the reading thread to end).
 *
 * Pointers: the caller owns every buffer it passes; the library keeps none of them after the call
 * returns. Data pointers handed to callbacks are valid only during the call.
 *
 * Blocking: functions that talk to the gateway wait for its confirmation up to the time-out given
 * to CANOpenDevice (SDO transfers: twice their own time-out). CANWrite and CANWriteEx do not wait
 * when the device was opened with ConfirmData 0.
 *
 * This header is plain C99 and may be included from C and C++.
 */
#ifndef KEDLINK_DLL_CAN_H
#define KEDLINK_DLL_CAN_H

#include <stdint.h>

#if defined(__GNUC__)
#define KEDLINKCAN_API __attribute__((visibility("default")))
#else
#define KEDLINKCAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Received CAN frame: identifier, data, data length, flags (bit 0 extended identifier, bit 1 remote
 * frame, bit 2 gateway time stamp present; 0 to 255), device handle. */
typedef void (*KedLinkCANCallback)(uint32_t nIdentifier, const char* pData, int nLength, int nFlags, int nHandle);
/* As KedLinkCANCallback, plus the frame's time: seconds and microseconds. */
typedef void (*KedLinkCANCallbackEx)(uint32_t nIdentifier, const char* pData, int nLength, int nFlags, int nHandle,
                                     int nSeconds, int nMicroseconds);
/* End of the frames of one read: called on the reading thread after the frames that one read of
 * the gateway's stream brought have all gone to the receive callback, before the next read. */
typedef void (*KedLinkCANBatchEndCallback)(int nHandle);
typedef void (*KedLinkCANopenPDOCallback)(uint8_t nNodeId, uint8_t nPDOType, uint8_t nLength, const char* pData,
                                          int nHandle, int nSeconds, int nMicroseconds);
typedef void (*KedLinkCANopenSYNCCallback)(uint8_t nSync, int nHandle, int nSeconds, int nMicroseconds);
typedef void (*KedLinkCANopenEMCYCallback)(uint8_t nNodeId, uint16_t nErrorCode, uint8_t nErrorRegister,
                                           const uint8_t* pManufacturer, int nHandle, int nSeconds, int nMicroseconds);
typedef void (*KedLinkCANopenGUARDCallback)(uint8_t nNodeId, uint8_t nState, int nHandle, int nSeconds,
                                            int nMicroseconds);
typedef void (*KedLinkCANopenUndefinedCallback)(int nIdentifier, uint8_t nByte0, uint8_t nByte1, uint8_t nLength,
                                                const char* pData, int nHandle, int nSeconds, int nMicroseconds);

/* The library's version text; nothing in the library reads it. */
extern KEDLINKCAN_API const char* gsDLLVersionString;

/* ---- Opening, closing, housekeeping ---------------------------------------------------------- */

/* Connects to CAN port nCanPort (0 to 99, TCP port 5001 + 100 * nCanPort) of the gateway at
 * sAddress over TCP with the connection protocol, and configures ConfirmData and Monitor.
 * On success *pnHandle holds the new handle; after a failed connect or configuration it holds -1;
 * for a port above 99 (0x920000) it is untouched. Blocks up to about nTimeoutMs for the connect and
 * once more for the configuration. */
KEDLINKCAN_API int CANOpenDevice(int* pnHandle, int nConfirmData, int nMonitor, uint8_t nCanPort, const char* sAddress,
                                 int nTimeoutMs);
/* As CANOpenDevice with a protocol: 1 TCP, 2 UDP. */
KEDLINKCAN_API int CANOpenDeviceEx(int* pnHandle, int nConfirmData, int nMonitor, uint8_t nCanPort,
                                   const char* sAddress, int nTimeoutMs, uint8_t nProtocol);
/* Disconnects and forgets the handle: 0, or 0x900000 for a handle that is not open. Joins the
 * device's threads before it returns. */
KEDLINKCAN_API int CANCloseDevice(int nHandle);
/* Asks the gateway at sAddress to restart (through a temporary connection to CAN port 0, closed
 * again before the call returns): the open failure or the restart's result. */
KEDLINKCAN_API int CANRestart(const char* sAddress, int nTimeoutMs);
/* Values of CANDeviceConnectState. Only KEDLINKCAN_STATE_CONNECTED is a usable link; an application
 * that sees any other value closes the handle and opens a new one. */
enum {
    KEDLINKCAN_STATE_DISCONNECTED = 1,
    KEDLINKCAN_STATE_CONNECTING = 2,
    KEDLINKCAN_STATE_CONNECTED = 3,
    KEDLINKCAN_STATE_DISCONNECTING = 4,
    KEDLINKCAN_STATE_UDP_SERVER_WAITING = 5 /* a UDP server without a peer */
};
/* The connection state (KEDLINKCAN_STATE_*: 1 disconnected, 2 connecting, 3 connected,
 * 4 disconnecting, 5 UDP server without a peer); 0x900000 for an unknown handle. Does not block. */
KEDLINKCAN_API int CANDeviceConnectState(int nHandle);
/* Switches keep-alive supervision on with the interval in seconds (0 switches it off). */
KEDLINKCAN_API int CANStartAlive(int nHandle, uint32_t nIntervalS);
/* Copies the text of nErrorCode, terminated and cut to nSize - 1 characters, into sBuffer; returns
 * the bytes written including the terminator, or 0 (and writes nothing) for nSize < 1 or a null
 * buffer. Takes no handle and does not block. */
KEDLINKCAN_API int CANErrorMessage(int nErrorCode, char* sBuffer, int nSize);

/* ---- Port configuration ----------------------------------------------------------------------- */

KEDLINKCAN_API int CANSetGlobals(int nHandle, uint32_t nBaudrate, uint8_t nOperatingMode, int nTermination,
                                 int nHighSpeed, int nTimestamp);
/* Writes bit rate and the three flags (0 or 1) after the call, 0 when the gateway gave none;
 * pnOperatingMode is passed to the client and must not be null. */
KEDLINKCAN_API int CANGetGlobals(int nHandle, uint32_t* pnBaudrate, uint8_t* pnOperatingMode, int* pnTermination,
                                 int* pnHighSpeed, int* pnTimestamp);
/* pnFilter points to the 16 words of the port's acceptance filter table. */
KEDLINKCAN_API int CANSetFilter(int nHandle, const uint32_t* pnFilter);
KEDLINKCAN_API int CANGetFilter(int nHandle, uint32_t* pnFilter);
KEDLINKCAN_API int CANSetTime(int nHandle, long nSeconds, long nMicroseconds);
/* Always writes the three outputs (zeros for an unknown handle or when the gateway gave none). */
KEDLINKCAN_API int CANGetTime(int nHandle, int* pnFlag, long* pnSeconds, long* pnMicroseconds);
/* Single outputs are written when their pointer is not null; pnList1 receives up to nMax1 values;
 * pnList2 and pnList3 (when not null) receive exactly nMax2 and nMax3 entries of 0 or 1. */
KEDLINKCAN_API int CANGetPowerStatus(int nHandle, uint8_t nMax1, uint8_t* pnCount1, uint8_t nMax2, uint8_t* pnCount2,
                                     uint8_t nMax3, uint8_t* pnCount3, uint16_t* pnValue1, uint16_t* pnValue2,
                                     uint16_t* pnValue3, int* pnFlag, uint16_t* pnList1, int* pnList2, int* pnList3);
KEDLINKCAN_API int CANSetPowerRelais(int nHandle, int nOn);
KEDLINKCAN_API int CANSetActivePowerSupplies(int nHandle, uint32_t nBitmask);

/* ---- Frames ----------------------------------------------------------------------------------- */

/* Sends one CAN frame; nFlags bit 0 extended identifier, bit 1 remote frame. */
KEDLINKCAN_API int CANWrite(int nHandle, int nIdentifier, const char* pData, uint8_t nLength, uint8_t nFlags);
/* As CANWrite; also returns the frame's time (the gateway's time stamp with ConfirmData on, else the
 * host's local time) through the pointers that are not null. */
KEDLINKCAN_API int CANWriteEx(int nHandle, int nIdentifier, const char* pData, uint8_t nLength, uint8_t nFlags,
                              int* pnSeconds, int* pnMicroseconds);
/* Registers the receive callback (null removes it); the two forms replace each other. Returns 0. */
KEDLINKCAN_API int CANSetCallback(int nHandle, KedLinkCANCallback pCallback);
KEDLINKCAN_API int CANSetCallbackEx(int nHandle, KedLinkCANCallbackEx pCallback);
/* Registers the end-of-read callback (null removes it); returns 0. It is called once after every
 * read of the gateway's stream that delivered at least one frame to the receive callback, and only
 * then: a receiver that collects the frames of its callback (to write them to a bus together) hands
 * them on there, so no frame waits for later data. Register it before the receive callback, so that
 * the first frames are followed by an end too. */
KEDLINKCAN_API int CANSetBatchEndCallback(int nHandle, KedLinkCANBatchEndCallback pCallback);
/* Queue limit for indications without a callback; 0 switches queueing off and empties the queues. */
KEDLINKCAN_API int CANSetMaxSizePerQueue(int nHandle, uint32_t nSize);
/* Takes the oldest queued frame; *pnAvailable (when not null) receives the number of frames left,
 * or -1 when the queue was empty. Every output may be null; pData needs room for 64 bytes. */
KEDLINKCAN_API int CANGetMessage(int nHandle, int* pnAvailable, int* pnIdentifier, char* pData, uint8_t* pnLength,
                                 int* pnFlags, int* pnSeconds, int* pnMicroseconds);

/* ---- CANopen ---------------------------------------------------------------------------------- */

KEDLINKCAN_API int CANopenSetConfig(int nHandle, uint8_t nMode);
KEDLINKCAN_API int CANopenGetConfig(int nHandle, uint8_t* pnMode);
KEDLINKCAN_API int CANopenSetSYNCMode(int nHandle, uint16_t nPeriod);
KEDLINKCAN_API int CANopenSendNMT(int nHandle, uint8_t nNodeId, uint8_t nCommand);
KEDLINKCAN_API int CANopenSendSYNC(int nHandle);
KEDLINKCAN_API int CANopenSendTIME(int nHandle, uint16_t nDay, uint32_t nMilliseconds);
KEDLINKCAN_API int CANopenSendPDO(int nHandle, uint8_t nNodeId, uint8_t nPDOType, uint8_t nLength, const char* pData);
KEDLINKCAN_API int CANopenSendSDORead(int nHandle, uint8_t nNodeId, uint16_t nIndex, uint8_t nSubindex,
                                      uint16_t nTimeoutMs, uint8_t* pnStatus, uint32_t* pnValue);
KEDLINKCAN_API int CANopenSendSDOWrite(int nHandle, uint8_t nNodeId, uint8_t nWriteType, uint16_t nIndex,
                                       uint8_t nSubindex, uint16_t nTimeoutMs, uint32_t nValue, uint8_t* pnStatus,
                                       uint32_t* pnResultValue);
/* pBuffer receives up to nBufferSize bytes; *pnLength the number copied. */
KEDLINKCAN_API int CANopenSendSDOReadBlock(int nHandle, uint8_t nNodeId, uint16_t nIndex, uint8_t nSubindex,
                                           uint16_t nTimeoutMs, uint16_t nBufferSize, uint8_t* pnStatus,
                                           uint32_t* pnLength, uint8_t* pBuffer);
KEDLINKCAN_API int CANopenSendSDOWriteBlock(int nHandle, uint8_t nNodeId, uint16_t nIndex, uint8_t nSubindex,
                                            uint16_t nTimeoutMs, uint16_t nLength, const char* pData, uint8_t* pnStatus,
                                            uint32_t* pnResultValue);
KEDLINKCAN_API int CANopenSetCallback(int nHandle, KedLinkCANopenPDOCallback pPDOCallback,
                                      KedLinkCANopenSYNCCallback pSYNCCallback,
                                      KedLinkCANopenEMCYCallback pEMCYCallback,
                                      KedLinkCANopenGUARDCallback pGUARDCallback,
                                      KedLinkCANopenUndefinedCallback pUndefinedCallback);
/* Polling: as CANGetMessage, *pnAvailable receives the entries left or -1. pData of CANopenGetPDO
 * and CANopenGetUndefined needs room for 8 bytes, pManufacturer of CANopenGetEMCY for 5. */
KEDLINKCAN_API int CANopenGetPDO(int nHandle, int* pnAvailable, uint8_t* pnNodeId, uint8_t* pnPDOType,
                                 uint8_t* pnLength, char* pData);
KEDLINKCAN_API int CANopenGetSYNC(int nHandle, int* pnAvailable, uint8_t* pnSync);
KEDLINKCAN_API int CANopenGetEMCY(int nHandle, int* pnAvailable, uint8_t* pnNodeId, uint16_t* pnErrorCode,
                                  uint8_t* pnErrorRegister, uint8_t* pManufacturer);
KEDLINKCAN_API int CANopenGetGUARD(int nHandle, int* pnAvailable, uint8_t* pnNodeId, uint8_t* pnState);
KEDLINKCAN_API int CANopenGetUndefined(int nHandle, int* pnAvailable, int* pnIdentifier, uint8_t* pnByte0,
                                       uint8_t* pnByte1, uint8_t* pnLength, char* pData, int* pnSeconds,
                                       int* pnMicroseconds);

/* ---- Digital and analog I/O ------------------------------------------------------------------- */

/* Both pointers must be valid; they receive the gateway's two 32-bit digital values. */
KEDLINKCAN_API int CANReadDigital(int nHandle, uint32_t* pnValue1, uint32_t* pnValue2);
KEDLINKCAN_API int CANWriteDigital(int nHandle, uint32_t nOutputBits);
/* *pnCount: in the capacity of pnList in values, out the number of values the gateway sent;
 * *pnValue (when not null) receives the single value on success. */
KEDLINKCAN_API int CANReadAnalog(int nHandle, uint32_t* pnValue, uint32_t* pnList, uint16_t* pnCount);
KEDLINKCAN_API int CANWriteAnalog(int nHandle, const uint32_t* pnValues, uint16_t nCount);

#ifdef __cplusplus
}
#endif

#endif /* KEDLINK_DLL_CAN_H */
