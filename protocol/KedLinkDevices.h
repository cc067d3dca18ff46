// The device types of the KedLink gateway line in one table: each type's value, its display name,
// and for the families this library has a client for, the name the command-line tools give the
// family. The gateway serves port n of a family of type t on TCP port 4999 + t + 100 x n; that
// rule is KedLinkTcpPort, and nothing else computes it.
//
// A new family is a row here (its family name), a factory in the handle table
// (api/DeviceManager.cpp), and what docs/ARCHITECTURE.md lists beside them.
//
// Thread safety: constant tables and functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Device type as carried in command codes (7 bits) and in bits 8-15 of an error code.
enum EKedLinkDevice : int {
    KEDLINK_DEVICE_I2C = 1,
    KEDLINK_DEVICE_CAN = 2,
    KEDLINK_DEVICE_SPI = 3,
    KEDLINK_DEVICE_RS232 = 4,
    KEDLINK_DEVICE_DIO = 5,
    KEDLINK_DEVICE_AUDIO = 6,
    KEDLINK_DEVICE_AD = 7,
    KEDLINK_DEVICE_UNIVERSAL_PROGRAMMER = 8,
    KEDLINK_DEVICE_RENESAS = 9,
    KEDLINK_DEVICE_DISPLAY = 10,  // no client in this library; its result texts exist
    KEDLINK_DEVICE_TESTSYSTEM_IO = 11,
    KEDLINK_DEVICE_TESTSYSTEM_PWR = 12,
    KEDLINK_DEVICE_TESTSYSTEM_COM = 13,
    KEDLINK_DEVICE_AWIRE = 14,
};

// One device type of the gateway line.
struct SKedLinkDeviceType {
    uint8_t m_nDeviceType;       // EKedLinkDevice value
    const char* m_sName;         // family name on the tools' command lines ("can"); null: no client here
    const char* m_sTitle;        // the family in messages ("CAN", "test-system I/O")
    const char* m_sDisplayName;  // KedLinkDeviceName's text; null: "KedLink ???"
};

// Every device type; the families with a client come in the order the tools list them, CAN first.
inline constexpr SKedLinkDeviceType kKedLinkDeviceTypes[] = {
    {KEDLINK_DEVICE_CAN, "can", "CAN", "KedLink CAN"},
    {KEDLINK_DEVICE_I2C, "i2c", "I2C", "KedLink I2C"},
    {KEDLINK_DEVICE_SPI, "spi", "SPI", "KedLink SPI"},
    {KEDLINK_DEVICE_RENESAS, "renesas", "Renesas", "KedLink Renesas"},
    // The four families below have clients but no display name of their own: KedLinkDeviceName
    // gives them "KedLink ???", as every caller and log of this library's line has always shown.
    {KEDLINK_DEVICE_TESTSYSTEM_IO, "testsys-io", "test-system I/O", nullptr},
    {KEDLINK_DEVICE_TESTSYSTEM_PWR, "testsys-pwr", "test-system power", nullptr},
    {KEDLINK_DEVICE_TESTSYSTEM_COM, "testsys-com", "test-system communication", nullptr},
    {KEDLINK_DEVICE_AWIRE, "awire", "aWire", nullptr},
    {KEDLINK_DEVICE_RS232, nullptr, "RS232", "KedLink RS232"},
    {KEDLINK_DEVICE_DIO, nullptr, "DIO", "KedLink DIO"},
    {KEDLINK_DEVICE_AUDIO, nullptr, "Audio", "KedLink Audio"},
    {KEDLINK_DEVICE_AD, nullptr, "AD", "KedLink AD"},
    {KEDLINK_DEVICE_UNIVERSAL_PROGRAMMER, nullptr, "universal programmer", "KedLink Universal Programmer"},
    {KEDLINK_DEVICE_DISPLAY, nullptr, "display", nullptr},
};

// The row of a device type, or null for a value that is none.
constexpr const SKedLinkDeviceType* KedLinkFindDeviceType(const int nDeviceType) {
    for (const SKedLinkDeviceType& sType : kKedLinkDeviceTypes) {
        if (sType.m_nDeviceType == nDeviceType) {
            return &sType;
        }
    }
    return nullptr;
}

// True for a device type that has a client in this library (a family name in the table). Usable in
// constant expressions, as the handle table's check of its factories does.
constexpr bool KedLinkIsFamily(const int nDeviceType) {
    for (const SKedLinkDeviceType& sType : kKedLinkDeviceTypes) {
        if (sType.m_nDeviceType == nDeviceType) {
            return sType.m_sName != nullptr;
        }
    }
    return false;
}

// The row of a family with a client: by device type, or by its family name. Null when there is none.
constexpr const SKedLinkDeviceType* KedLinkFindFamily(const int nDeviceType) {
    const SKedLinkDeviceType* const psType = KedLinkFindDeviceType(nDeviceType);
    return psType != nullptr && psType->m_sName != nullptr ? psType : nullptr;
}
const SKedLinkDeviceType* KedLinkFindFamily(const std::string& sName);

// The family names in table order, separated by sSeparator ("can, i2c, ...").
std::string KedLinkFamilyNames(const char* sSeparator);

// The display name of a device type: "KedLink CAN" and so on for 1 to 9, "KedLink ???" otherwise.
std::string KedLinkDeviceName(int nDeviceType);

// The TCP port of port nPort (0 to 99) of the family of type nDeviceType: 4999 + type + 100 x port,
// in 16 bits. CAN port 0 is 5001, CAN port 1 is 5101.
constexpr uint16_t KedLinkTcpPort(const unsigned int nDeviceType, const unsigned int nPort) {
    return static_cast<uint16_t>(4999u + nDeviceType + 100u * nPort);
}
