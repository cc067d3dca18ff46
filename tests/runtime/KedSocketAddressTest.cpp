/*
 * Checks that KedIpAddressText and KedIpPort read IPv4 and IPv6 socket addresses, and give empty
 * text and port 0 for a null pointer or another family.
 */
#include "runtime/KedSocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace {

TEST(KedSocketAddress, TextAndPortOfBothFamilies) {
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    // The port is stored big-endian: 5001 is 0x1389, which a little-endian host would read
    // unswapped as 35091, while 65535 looks alike either way.
    s4.sin_port = htons(5001);
    ASSERT_EQ(1, inet_pton(AF_INET, "127.0.0.2", &s4.sin_addr));
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(65535);
    ASSERT_EQ(1, inet_pton(AF_INET6, "::1", &s6.sin6_addr));
    EXPECT_EQ("127.0.0.2", KedIpAddressText(reinterpret_cast<const sockaddr*>(&s4)));
    EXPECT_EQ(5001, KedIpPort(reinterpret_cast<const sockaddr*>(&s4)));
    EXPECT_EQ("::1", KedIpAddressText(reinterpret_cast<const sockaddr*>(&s6)));
    EXPECT_EQ(65535, KedIpPort(reinterpret_cast<const sockaddr*>(&s6)));
}

TEST(KedSocketAddress, OtherFamiliesHaveNeitherTextNorPort) {
    sockaddr sOther{};
    sOther.sa_family = AF_UNIX;
    EXPECT_EQ("", KedIpAddressText(&sOther));
    EXPECT_EQ(0, KedIpPort(&sOther));
    EXPECT_EQ("", KedIpAddressText(nullptr));
    EXPECT_EQ(0, KedIpPort(nullptr));
}

}  // namespace
