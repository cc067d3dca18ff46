// Error codes of the KedLink library and their texts (the device types and their names:
// protocol/KedLinkDevices.h, included here).
//
// An error code is one 32-bit signed value, 0 for success: bits 16-23 a library code (transport,
// telegram check, handle or interface failure), bits 8-15 the device type of the client that got
// a gateway result, bits 0-7 the gateway's result byte. This module is the only place where codes
// turn into words. It has no dependencies and no state: every function may run on any thread.
#pragma once

#include <string>

#include "protocol/KedLinkDevices.h"

// Library codes (bits 16-23). Groups: transport results shifted by 16, telegram checks of the
// client engine, handle and argument checks of the device API.
constexpr int KEDLINK_OK = 0x00000000;
constexpr int KEDLINK_ERR_SOCKET = 0x00020000;
constexpr int KEDLINK_ERR_NOT_CONNECTED = 0x00030000;
constexpr int KEDLINK_ERR_TIMEOUT = 0x00040000;
constexpr int KEDLINK_ERR_NOT_ALLOWED = 0x00050000;
constexpr int KEDLINK_ERR_NOT_INITIALIZED = 0x00060000;
constexpr int KEDLINK_ERR_TELEGRAM_CRC = 0x000A0000;
constexpr int KEDLINK_ERR_NOT_CONFIRMED = 0x000B0000;
constexpr int KEDLINK_ERR_CONFIRMATION_INVALID = 0x000C0000;
constexpr int KEDLINK_ERR_INVALID_HANDLE = 0x00900000;
constexpr int KEDLINK_ERR_INVALID_DEVICE_TYPE = 0x00910000;
constexpr int KEDLINK_ERR_INVALID_PARAMETER = 0x00920000;
// A request sent now whose confirmation a later call fetches (an SPI split sequence) was refused
// unsent: as many as the client keeps confirmations for are outstanding already.
constexpr int KEDLINK_ERR_TOO_MANY_PENDING = 0x00930000;

// Generic gateway result bytes (bits 0-7), the same for every device type.
constexpr int KEDLINK_RESULT_MAX_CONNECTIONS = 0x01;  // also transport result 7, the peer's limit
constexpr int KEDLINK_RESULT_EEPROM_FAILED = 0x02;
constexpr int KEDLINK_RESULT_COMMAND_FAILED = 0xFF;

// Masks of the three fields.
constexpr int KEDLINK_MASK_LIBRARY = 0x00FF0000;
constexpr int KEDLINK_MASK_DEVICE = 0x0000FF00;
constexpr int KEDLINK_MASK_RESULT = 0x000000FF;

// The text of a code: the table entry of the full code; failing that, of the code with its device
// part (bits 8-15) cleared; failing that, "Unknown error code: " and that cleared code in signed
// decimal. May throw std::bad_alloc like any std::string; KedLinkCopyErrorText does not.
std::string KedLinkErrorMsg(int nCode);

// Copies the text of nCode with a terminating zero into pBuffer of nSize bytes, cutting the text
// to nSize - 1 characters when it does not fit. Returns the bytes written including the zero, or
// 0 (nothing written) for a null buffer or nSize below 1. The buffer stays the caller's.
// Allocates nothing and never throws, so the C interface can call it directly.
int KedLinkCopyErrorText(int nCode, char* pBuffer, int nSize) noexcept;
