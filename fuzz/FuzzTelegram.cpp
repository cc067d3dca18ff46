// The two telegram parsers that meet received bytes: the gateway telegram (CKedLinkMsg) and the
// connection protocol's telegram (CKedMsg). Both read the same frame, so they must agree with
// each other and with the bytes: every field from the buffer, the serialised form equal to the
// input, valid exactly when the length field counts the bytes after it, the check byte verified
// against a plain XOR.
#include <string>

#include "client/KedLinkMsg.h"
#include "fuzz/FuzzSupport.h"
#include "transport/KedMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 0xFFFF) {
        return 0;  // the receive path hands on at most 0xFFFF bytes
    }
    const auto nLength = static_cast<unsigned short>(nSize);
    CKedLinkMsg oGateway;
    const bool bGatewayValid = oGateway.SetMessage(pData, nLength);
    CKedMsg oConnection;
    const bool bConnectionValid = oConnection.SetMessage(pData, nLength);
    KED_FUZZ_CHECK(bGatewayValid == bConnectionValid);

    std::string sConnection;
    oConnection.GetMessageData(sConnection);
    const std::string sGateway = oGateway.GetMessageData();
    if (nSize <= 6) {
        KED_FUZZ_CHECK(!bGatewayValid);
        KED_FUZZ_CHECK(sGateway == std::string("\x05\x00\x00\x00\x00\x00\x00", 7));
        KED_FUZZ_CHECK(sConnection == sGateway);
        return 0;
    }
    const std::string sInput(reinterpret_cast<const char*>(pData), nSize);
    KED_FUZZ_CHECK(sGateway == sInput);
    KED_FUZZ_CHECK(sConnection == sInput);
    KED_FUZZ_CHECK(bGatewayValid == (kedfuzz::Le16(pData) == nSize - 2));
    KED_FUZZ_CHECK(oGateway.IsValid() == bGatewayValid && oConnection.IsValid() == bGatewayValid);
    KED_FUZZ_CHECK(oGateway.GetCmdCode() == kedfuzz::Le16(pData + 2) &&
                   oConnection.GetCmdCode() == oGateway.GetCmdCode());
    KED_FUZZ_CHECK(static_cast<uint16_t>(oGateway.GetMsgID()) == kedfuzz::Le16(pData + 4));
    KED_FUZZ_CHECK(oConnection.GetMsgID() == kedfuzz::Le16(pData + 4));
    KED_FUZZ_CHECK(oGateway.GetData().size() == nSize - 7 && oConnection.GetData() == oGateway.GetData());
    const bool bCheckByteRight = kedfuzz::CheckByte(pData, nSize) == pData[nSize - 1];
    KED_FUZZ_CHECK(oGateway.IsCRCValid() == bCheckByteRight && oConnection.IsCRCValid() == bCheckByteRight);
    KED_FUZZ_CHECK(oGateway.IsConfirmation() == ((pData[3] & 0x80) != 0));
    KED_FUZZ_CHECK(oConnection.IsConfirmation() == oGateway.IsConfirmation());

    // The allocation-free serialisation: exactly the size fits, one byte less does not.
    std::string sBuffer(nSize, '\0');
    auto* pBuffer = reinterpret_cast<unsigned char*>(&sBuffer[0]);
    KED_FUZZ_CHECK(oGateway.GetMessageData(pBuffer, nSize) == nSize && sBuffer == sInput);
    KED_FUZZ_CHECK(oGateway.GetMessageData(pBuffer, nSize - 1) == 0);
    return 0;
}
