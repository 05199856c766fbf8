// The choice of interfaces for names and listening: how the settings are read, and what a
// choice lets through.
#include <arpa/inet.h>

#include <cstdlib>

#include <Quor/INet_Relay/interface_scope.hh>

#include "relay_harness.hh"

namespace relay_test {
namespace {

TEST(Interface_choice, NamesAndAddressesAreReadStrictly) {
    const struct {
        const char* text;
        size_t names;  // expected when accepted
        size_t addresses;
        bool accepted;
    } cases[] = {
        {"eth0", 1, 0, true},
        {"10.99.1.1", 0, 1, true},
        {" eth0 ,\t10.99.1.1, br-lan.7", 2, 1, true},
        {"wlp2s0@if3", 1, 0, true},
        {"", 0, 0, false},
        {"10.99.1.0/24", 0, 0, false},  // a network names no interface
        {"10.99.1", 0, 0, false},       // a mistyped address is not a name
        {"010.99.1.1", 0, 0, false},
        {"eth0,,eth1", 0, 0, false},
        {"eth0,", 0, 0, false},
        {"eth 0", 0, 0, false},
        {"eth0;eth1", 0, 0, false},
        {"a-name-of-16-chr", 0, 0, false},  // beyond what an interface name may be
        {"eth0/", 0, 0, false},
    };
    for (const auto& c : cases) {
        Interface_choice choice;
        EXPECT_EQ(parse_interface_choice(c.text, &choice), c.accepted) << "\"" << c.text << "\"";
        if (!c.accepted) {
            EXPECT_TRUE(choice.any) << "\"" << c.text << "\": a refusal leaves the choice";
            continue;
        }
        EXPECT_FALSE(choice.any);
        EXPECT_EQ(choice.names.size(), c.names) << c.text;
        EXPECT_EQ(choice.addresses.size(), c.addresses) << c.text;
    }
}

TEST(Interface_choice, AnInterfaceIsTakenByItsNameOrItsAddress) {
    Interface_choice choice;
    ASSERT_TRUE(parse_interface_choice("eth1, 10.99.1.1", &choice));
    const Vandrel::IP4_if_config eth0{inet_addr("10.99.1.1"), inet_addr("255.255.255.0"), 0, "eth0"};
    const Vandrel::IP4_if_config eth1{inet_addr("10.99.2.1"), inet_addr("255.255.255.0"), 0, "eth1"};
    const Vandrel::IP4_if_config eth2{inet_addr("10.99.3.1"), inet_addr("255.255.255.0"), 0, "eth2"};
    EXPECT_TRUE(choice.takes(eth0));
    EXPECT_TRUE(choice.takes(eth1));
    EXPECT_FALSE(choice.takes(eth2));
    EXPECT_TRUE(Interface_choice{}.takes(eth2)) << "no choice: every interface";
    Interface_choice broken;
    broken.any = false;
    broken.broken = true;
    EXPECT_FALSE(broken.takes(eth0));
}

// The settings as initialize reads them, the environment winning; a value that cannot be read
// closes rather than opens.
TEST(Interface_choice, SettingsChooseWhatNamingTakesAndWhereStubsListen) {
    const struct {
        const char* naming;  // QUOR_NAME_INTERFACES (null: unset)
        const char* listen;  // QUOR_LISTEN_ADDRESS
        bool outsider_heard;
        bool listens;
        const char* listen_ip;
    } cases[] = {
        {nullptr, nullptr, true, true, "0.0.0.0"},
        {"eth9", "127.0.0.1", false, true, "127.0.0.1"},
        {"10.1.2.99", "eth9", false, false, nullptr},  // no such interface here: nowhere to listen
        {"eth0;", "10.0.0.0/8", false, false, nullptr},
        {"", "eth0, eth1", true, false, nullptr},  // one address only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("naming ") + (c.naming ? c.naming : "(unset)") + ", listen " +
                     (c.listen ? c.listen : "(unset)"));
        c.naming ? ::setenv("QUOR_NAME_INTERFACES", c.naming, 1) : ::unsetenv("QUOR_NAME_INTERFACES");
        c.listen ? ::setenv("QUOR_LISTEN_ADDRESS", c.listen, 1) : ::unsetenv("QUOR_LISTEN_ADDRESS");
        read_interface_settings("/nonexistent/quor.ini");
        EXPECT_EQ(naming_accepts(inet_addr("10.1.2.3")), c.outsider_heard);
        EXPECT_TRUE(naming_accepts(inet_addr("127.0.0.1"))) << "this host is always heard";
        IP ip = 0x12345678;
        EXPECT_EQ(listen_address(&ip), c.listens);
        if (c.listens) {
            EXPECT_EQ(ip, inet_addr(c.listen_ip));
        }
    }
    ::unsetenv("QUOR_NAME_INTERFACES");
    ::unsetenv("QUOR_LISTEN_ADDRESS");
    read_interface_settings("/nonexistent/quor.ini");
}

}  // namespace
}  // namespace relay_test
