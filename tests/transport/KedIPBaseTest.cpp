/*
 * Checks address formatting and comparison on structures built in memory, without opening a
 * socket. V4 and V6 fill zeroed structures from text and a host-order port, and Sa gives them the
 * generic pointer type both functions take. IPv4 addresses are compared by port and address, IPv6
 * ones as whole structures.
 */
#include "transport/KedIPBase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

sockaddr_in V4(const char* sAddress, uint16_t nPort) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(nPort);
    inet_pton(AF_INET, sAddress, &s.sin_addr);
    return s;
}

sockaddr_in6 V6(const char* sAddress, uint16_t nPort) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(nPort);
    inet_pton(AF_INET6, sAddress, &s.sin6_addr);
    return s;
}

const sockaddr* Sa(const void* p) { return static_cast<const sockaddr*>(p); }

TEST(KedIPBaseTest, GetIpStrFormatsBothFamiliesAndRefusesOthers) {
    char ac[46];
    const sockaddr_in s4 = V4("127.0.0.2", 5001);
    EXPECT_STREQ("127.0.0.2", getIpStr(Sa(&s4), ac, sizeof(ac)));
    const sockaddr_in6 s6 = V6("::1", 5001);
    EXPECT_STREQ("::1", getIpStr(Sa(&s6), ac, sizeof(ac)));
    sockaddr sOther{};
    sOther.sa_family = AF_UNIX;
    EXPECT_EQ(nullptr, getIpStr(&sOther, ac, sizeof(ac)));
    // "::1" needs four bytes with its terminator, so a size of 3 is one too small.
    EXPECT_EQ(nullptr, getIpStr(Sa(&s6), ac, 3));  // does not fit
}

TEST(KedIPBaseTest, SockaddrsAreEqualComparesPortAndAddressForIPv4) {
    sockaddr_in a = V4("127.0.0.1", 5001);
    sockaddr_in b = V4("127.0.0.1", 5001);
    std::memset(b.sin_zero, 0xAA, sizeof(b.sin_zero));  // padding does not count
    EXPECT_TRUE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&b), sizeof(b)));
    const sockaddr_in cPort = V4("127.0.0.1", 5002);
    const sockaddr_in cAddr = V4("127.0.0.2", 5001);
    EXPECT_FALSE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&cPort), sizeof(cPort)));
    EXPECT_FALSE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&cAddr), sizeof(cAddr)));
    // The contents match, so only the length can cause the mismatch.
    EXPECT_FALSE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&b), sizeof(b) - 1));  // lengths differ

    const sockaddr_in6 d = V6("::1", 5001);
    // Passing sizeof(a) twice makes the lengths equal, leaving the family to decide.
    EXPECT_FALSE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&d), sizeof(a)));  // families differ
}

TEST(KedIPBaseTest, SockaddrsAreEqualComparesOtherFamiliesWhole) {
    const sockaddr_in6 a = V6("::1", 5001);
    sockaddr_in6 b = V6("::1", 5001);
    EXPECT_TRUE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&b), sizeof(b)));
    // Address and port stay equal; a difference in the flow information alone must count.
    b.sin6_flowinfo = 7;
    EXPECT_FALSE(SockaddrsAreEqual(Sa(&a), sizeof(a), Sa(&b), sizeof(b)));
}

}  // namespace
