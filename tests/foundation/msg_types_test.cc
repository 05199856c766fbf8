// The message-type table against the protocol's families, written out by hand: which values
// form each family and in which role, who sends each, what it switches to, who waits for it,
// how the processor admits it, and what a peer may send over TCP and UDP. The switch tables
// themselves are checked byte by byte in packet_test.cc.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <Quor/INet_Relay/peer_types.hh>
#include <Quor/struct/msg_types.hh>

namespace {

using namespace Quor36;

// Stands for "no type" wherever a switch, an ack or awaited_for is expected to be empty.
constexpr EMsg none = EMsg::null;

// Casts without a range check; the tests pass only values from 0 to 255.
EMsg m(int _value) {
    return static_cast<EMsg>(_value);
}

// An answered family: the values of request, answer, error answer, cancel and ack.
struct Answered {
    const char* name;
    Msg_family family;
    Msg_flavour flavour;
    // The side that sends the request, the cancel and the ack. The other side sends the answer and
    // the error answer.
    Msg_side asker;
    Transaction transaction;
    // Expected to be the negation of the request's return_drops_payload.
    bool answer_keeps_payload;
    // Listed in role order; the values need not be consecutive.
    int request, answer, error, cancel, ack;
};

// Eight answered families, each with a plain and a delegate flavour. The signalback pairs do not
// follow the four-plus-one pattern of the others: the plain one uses 21, 22, 23, 29, 30.
const Answered answered[] = {
    {"callback", Msg_family::callback, Msg_flavour::plain, Msg_side::stub, QUOR_TRANSACTION_CALLBACK_, true,
     16, 17, 18, 19, 20},
    {"delegate_callback", Msg_family::callback, Msg_flavour::delegate, Msg_side::stub,
     QUOR_TRANSACTION_CALLBACK_, true, 24, 25, 26, 27, 28},
    {"signalback", Msg_family::signalback, Msg_flavour::plain, Msg_side::stub, QUOR_TRANSACTION_SIGNALBACK_,
     false, 21, 22, 23, 29, 30},
    {"delegate_signalback", Msg_family::signalback, Msg_flavour::delegate, Msg_side::stub,
     QUOR_TRANSACTION_SIGNALBACK_, false, 31, 37, 38, 39, 45},
    {"signal", Msg_family::signal, Msg_flavour::plain, Msg_side::proxy, QUOR_TRANSACTION_SIGNAL_, false, 32,
     33, 34, 35, 36},
    {"delegate_signal", Msg_family::signal, Msg_flavour::delegate, Msg_side::proxy, QUOR_TRANSACTION_SIGNAL_,
     false, 40, 41, 42, 43, 44},
    {"call", Msg_family::call, Msg_flavour::plain, Msg_side::proxy, QUOR_TRANSACTION_CALL_, true, 48, 49, 50,
     51, 52},
    {"delegate_call", Msg_family::call, Msg_flavour::delegate, Msg_side::proxy, QUOR_TRANSACTION_CALL_, true,
     56, 57, 58, 59, 60},
};

// A link family: connect, confirm, reject, shutdown, disconnect.
struct Link {
    const char* name;
    Msg_family family;
    Msg_flavour flavour;
    Transaction transaction;
    // Fields go by role, not by value: in the information families shutdown has the higher value,
    // for example 100 against 99 for disconnect.
    int connect, confirm, reject, shutdown, disconnect;
};

// Eight link families, which together with the answered ones hold 80 of the 90 defined values.
const Link links[] = {
    {"event", Msg_family::event, Msg_flavour::plain, QUOR_TRANSACTION_EVENT_, 64, 65, 66, 67, 68},
    {"delegate_event", Msg_family::event, Msg_flavour::delegate, QUOR_TRANSACTION_EVENT_, 72, 73, 74, 75, 76},
    {"command", Msg_family::command, Msg_flavour::plain, QUOR_TRANSACTION_COMMAND_, 80, 81, 82, 83, 84},
    {"delegate_command", Msg_family::command, Msg_flavour::delegate, QUOR_TRANSACTION_COMMAND_, 88, 89, 90,
     91, 92},
    {"information_tcp", Msg_family::information_tcp, Msg_flavour::plain, QUOR_TRANSACTION_INFORMATION_, 96,
     97, 98, 100, 99},
    {"delegate_information_tcp", Msg_family::information_tcp, Msg_flavour::delegate,
     QUOR_TRANSACTION_INFORMATION_, 104, 105, 106, 108, 107},
    {"information_udp", Msg_family::information_udp, Msg_flavour::plain, QUOR_TRANSACTION_INFORMATION_, 112,
     113, 114, 116, 115},
    {"delegate_information_udp", Msg_family::information_udp, Msg_flavour::delegate,
     QUOR_TRANSACTION_INFORMATION_, 120, 121, 122, 124, 123},
};

// Types outside the request and link families, and the data types of the links.
struct Single {
    int value;
    Msg_family family;
    Msg_role role;
    Msg_side sender;
    Transaction transaction;
    // Msg_admission::udp marks the types admitted from datagrams.
    Msg_admission admission;
};

// Ten values outside both kinds of family. Value 2 is the only one here with no role and the
// unroutable transaction.
const Single singles[] = {
    {0, Msg_family::heartbeat, Msg_role::heartbeat, Msg_side::both, QUOR_TRANSACTION_OBJECT_,
     Msg_admission::other},
    {1, Msg_family::control, Msg_role::control, Msg_side::none, QUOR_TRANSACTION_OBJECT_,
     Msg_admission::other},
    {2, Msg_family::control, Msg_role::none, Msg_side::none, c_transaction_unroutable, Msg_admission::other},
    {3, Msg_family::naming, Msg_role::naming, Msg_side::none, QUOR_TRANSACTION_OBJECT_, Msg_admission::udp},
    {6, Msg_family::datagram, Msg_role::data, Msg_side::stub, QUOR_TRANSACTION_DATAGRAM_,
     Msg_admission::other},
    {69, Msg_family::event, Msg_role::data, Msg_side::stub, QUOR_TRANSACTION_EVENT_, Msg_admission::other},
    {85, Msg_family::command, Msg_role::data, Msg_side::proxy, QUOR_TRANSACTION_COMMAND_,
     Msg_admission::other},
    {86, Msg_family::command, Msg_role::lossy_data, Msg_side::proxy, QUOR_TRANSACTION_COMMAND_,
     Msg_admission::udp},
    {101, Msg_family::information_tcp, Msg_role::data, Msg_side::stub, QUOR_TRANSACTION_INFORMATION_,
     Msg_admission::other},
    {118, Msg_family::information_udp, Msg_role::lossy_data, Msg_side::stub, QUOR_TRANSACTION_INFORMATION_,
     Msg_admission::udp},
};

// Maps proxy to stub and anything else to proxy; it is only called with proxy or stub.
Msg_side other(Msg_side _side) {
    return _side == Msg_side::proxy ? Msg_side::stub : Msg_side::proxy;
}

// The checks every family member shares, including that each of these types may be sent over TCP.
void expect_role(int _value, Msg_family _family, Msg_role _role, Msg_flavour _flavour, Msg_side _sender) {
    const Msg_type_info& info = msg_info(m(_value));
    SCOPED_TRACE(testing::Message() << "type " << _value);
    EXPECT_TRUE(info.defined);
    EXPECT_EQ(info.family, _family);
    EXPECT_EQ(info.role, _role);
    EXPECT_EQ(info.flavour, _flavour);
    EXPECT_EQ(info.sender, _sender);
    EXPECT_TRUE(info.over_tcp);
}

// For each answered family: the request switches to answer, error answer or cancel; the answer
// switches to cancel on error and forwards to the error answer. The answer also names the family's
// ack.
TEST(MsgTypesTest, AnsweredFamilies) {
    for (const Answered& f : answered) {
        SCOPED_TRACE(f.name);
        const bool plain = f.flavour == Msg_flavour::plain;
        const Msg_side answerer = other(f.asker);
        expect_role(f.request, f.family, Msg_role::request, f.flavour, f.asker);
        expect_role(f.answer, f.family, Msg_role::answer, f.flavour, answerer);
        expect_role(f.error, f.family, Msg_role::error_answer, f.flavour, answerer);
        expect_role(f.cancel, f.family, Msg_role::cancel, f.flavour, f.asker);
        expect_role(f.ack, f.family, Msg_role::ack, f.flavour, f.asker);

        const Msg_type_info& request = msg_info(m(f.request));
        EXPECT_EQ(request.return_switch, m(f.answer));
        EXPECT_EQ(request.error_switch, m(f.error));
        EXPECT_EQ(request.forward_switch, m(f.cancel));
        EXPECT_EQ(request.return_drops_payload, !f.answer_keeps_payload);
        // A request from a proxy is admitted as a call, one from a stub as a callback.
        EXPECT_EQ(request.admission,
                  f.asker == Msg_side::proxy ? Msg_admission::call : Msg_admission::callback);
        EXPECT_EQ(request.transaction, f.transaction);
        EXPECT_TRUE(request.refused_when_unserved);
        EXPECT_EQ(request.awaited_for, none);

        const Msg_type_info& answer = msg_info(m(f.answer));
        EXPECT_EQ(answer.ack, m(f.ack));
        EXPECT_EQ(answer.error_switch, m(f.cancel));
        EXPECT_EQ(answer.forward_switch, m(f.error));
        EXPECT_EQ(answer.return_switch, none);
        // The plain answers go to their waiting caller; the delegated ones through the queue.
        EXPECT_EQ(answer.awaited_for, plain ? m(f.request) : none);
        EXPECT_EQ(msg_info(m(f.error)).awaited_for, plain ? m(f.request) : none);
        // Plain answers carry the unroutable transaction; delegated ones keep the family's
        // transaction.
        EXPECT_EQ(answer.transaction, plain ? c_transaction_unroutable : f.transaction);
        EXPECT_EQ(msg_info(m(f.error)).transaction, plain ? c_transaction_unroutable : f.transaction);
        EXPECT_EQ(answer.refused_when_unserved, !plain);
        EXPECT_FALSE(msg_info(m(f.error)).refused_when_unserved);

        const Msg_type_info& cancel = msg_info(m(f.cancel));
        EXPECT_EQ(cancel.transaction, f.transaction);
        EXPECT_EQ(cancel.return_switch, none);
        EXPECT_EQ(cancel.error_switch, none);
        EXPECT_EQ(cancel.forward_switch, none);
        EXPECT_FALSE(cancel.refused_when_unserved);

        // An ack is itself unacknowledged and carries no routable transaction.
        const Msg_type_info& ack = msg_info(m(f.ack));
        EXPECT_EQ(ack.transaction, c_transaction_unroutable);
        EXPECT_EQ(ack.ack, none);
    }
}

// In every link family the proxy sends connect and shutdown, and the stub sends confirm, reject
// and disconnect.
TEST(MsgTypesTest, LinkFamilies) {
    for (const Link& f : links) {
        SCOPED_TRACE(f.name);
        const bool plain = f.flavour == Msg_flavour::plain;
        expect_role(f.connect, f.family, Msg_role::connect, f.flavour, Msg_side::proxy);
        expect_role(f.confirm, f.family, Msg_role::confirm, f.flavour, Msg_side::stub);
        expect_role(f.reject, f.family, Msg_role::reject, f.flavour, Msg_side::stub);
        expect_role(f.shutdown, f.family, Msg_role::shutdown, f.flavour, Msg_side::proxy);
        expect_role(f.disconnect, f.family, Msg_role::disconnect, f.flavour, Msg_side::stub);

        const Msg_type_info& connect = msg_info(m(f.connect));
        EXPECT_EQ(connect.return_switch, m(f.confirm));
        EXPECT_EQ(connect.error_switch, m(f.reject));
        EXPECT_EQ(connect.forward_switch, m(f.shutdown));
        EXPECT_EQ(connect.admission, Msg_admission::call);
        EXPECT_EQ(connect.transaction, f.transaction);
        EXPECT_TRUE(connect.refused_when_unserved);

        const Msg_type_info& confirm = msg_info(m(f.confirm));
        EXPECT_EQ(confirm.error_switch, m(f.shutdown));
        EXPECT_EQ(confirm.forward_switch, m(f.reject));
        // Unlike the answered families, a link confirm names no ack.
        EXPECT_EQ(confirm.ack, none) << "link replies are not acknowledged";
        EXPECT_EQ(confirm.awaited_for, plain ? m(f.connect) : none);
        EXPECT_EQ(msg_info(m(f.reject)).awaited_for, plain ? m(f.connect) : none);
        EXPECT_EQ(confirm.transaction, plain ? c_transaction_unroutable : f.transaction);
        EXPECT_FALSE(confirm.refused_when_unserved);

        // The two ending messages share one set of checks: the family's transaction, no further
        // switch and ordinary admission.
        for (int type : {f.shutdown, f.disconnect}) {
            const Msg_type_info& end = msg_info(m(type));
            EXPECT_EQ(end.transaction, f.transaction) << type;
            EXPECT_EQ(end.error_switch, none) << type;
            EXPECT_EQ(end.forward_switch, none) << type;
            EXPECT_EQ(end.admission, Msg_admission::other) << type;
            EXPECT_FALSE(end.refused_when_unserved) << type;
        }
    }
}

// None of these types switches to another, nothing waits for them, and none is refused when
// unserved.
TEST(MsgTypesTest, OtherTypesAndLinkData) {
    for (const Single& s : singles) {
        SCOPED_TRACE(testing::Message() << "type " << s.value);
        const Msg_type_info& info = msg_info(m(s.value));
        EXPECT_TRUE(info.defined);
        EXPECT_EQ(info.family, s.family);
        EXPECT_EQ(info.role, s.role);
        EXPECT_EQ(info.sender, s.sender);
        EXPECT_EQ(info.transaction, s.transaction);
        EXPECT_EQ(info.admission, s.admission);
        EXPECT_EQ(info.return_switch, none);
        EXPECT_EQ(info.error_switch, none);
        EXPECT_EQ(info.forward_switch, none);
        EXPECT_EQ(info.awaited_for, none);
        EXPECT_FALSE(info.refused_when_unserved);
    }
}

// Every value the byte can hold: exactly the protocol's types are defined, each under its own
// name, and the rest have no property at all.
TEST(MsgTypesTest, EveryValueOfTheByte) {
    std::set<int> listed;
    for (const Answered& f : answered)
        listed.insert({f.request, f.answer, f.error, f.cancel, f.ack});
    for (const Link& f : links)
        listed.insert({f.connect, f.confirm, f.reject, f.shutdown, f.disconnect});
    for (const Single& s : singles)
        listed.insert(s.value);
    // 8 * 5 + 8 * 5 + 10 gives 90. Because a set drops duplicates, this also proves that no value
    // is listed twice.
    EXPECT_EQ(listed.size(), 90u);
    // Every value outside the listed set must be undefined, nameless, unroutable and allowed on
    // neither transport.
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(testing::Message() << "type " << value);
        const Msg_type_info& info = msg_info(m(value));
        if (listed.count(value) != 0) {
            EXPECT_TRUE(info.defined);
            ASSERT_NE(msg_type_name(m(value)), nullptr);
            continue;
        }
        EXPECT_FALSE(info.defined);
        EXPECT_EQ(msg_type_name(m(value)), nullptr);
        EXPECT_EQ(info.transaction, c_transaction_unroutable);
        EXPECT_FALSE(info.over_tcp);
        EXPECT_FALSE(info.over_udp);
        EXPECT_EQ(info.return_switch, none);
        EXPECT_EQ(info.error_switch, none);
    }
    // Spot-checks that the names are spelled out, using two types whose values sit apart from
    // their neighbours' pattern.
    EXPECT_STREQ(msg_type_name(EMsg::delegate_signalback_return), "delegate_signalback_return");
    EXPECT_STREQ(msg_type_name(EMsg::information_tcp_shutdown), "information_tcp_shutdown");
}

// What the relay hands its processor from a peer, by the side of the connection, and what it
// takes from datagrams.
TEST(MsgTypesTest, WhatAPeerMaySend) {
    // Types the relay passes on from a peer on a stub-side connection: proxies' requests and
    // cancels, answers to stubs' requests, link openings and endings, and the command data of both
    // paths.
    const std::set<int> to_stub = {32,  35,  40,  43,  48,  51,  56,  59,  // proxies' requests and cancels
                                   17,  18,  25,  26,  22,  23,  37,  38,  // answers to stubs' requests
                                   64,  67,  72,  75,  80,  83,  88,  91, 96,
                                   100, 104, 108, 112, 116, 120, 124, 85, 86};  // commands, both paths
    const std::set<int> to_proxy = {
        16, 19,  24,  27,  21,  29,  31,  39,  // stubs' requests and cancels
        33, 34,  41,  42,  49,  50,  57,  58,  // answers to proxies' requests
        65, 66,  68,  73,  74,  76,  81,  82,  84,  89,  90, 92,  97, 98,
        99, 105, 106, 107, 113, 114, 115, 121, 122, 123, 69, 101, 118};  // link replies and data
    // Only naming, datagram and the lossy information data are taken from datagrams.
    const std::set<int> by_datagram = {3, 6, 118};
    // Each answer that needs an ack pairs with the ack value of its own family: call answer 49 is
    // acked by 52, and signalback answer 22 by 30.
    const std::set<int> acked_by_client = {49, 57, 33, 41};
    const std::set<int> acked_by_server = {17, 25, 22, 37};
    const std::set<int> acks_to_server = {52, 60, 36, 44};
    const std::set<int> acks_to_client = {20, 28, 30, 45};
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(testing::Message() << "type " << value);
        const EMsg type = m(value);
        EXPECT_EQ(is_routable_to_stub(type), to_stub.count(value) == 1);
        EXPECT_EQ(is_routable_to_proxy(type), to_proxy.count(value) == 1);
        EXPECT_EQ(is_routable_datagram(type), by_datagram.count(value) == 1);
        EXPECT_EQ(is_acked_by_client(type), acked_by_client.count(value) == 1);
        EXPECT_EQ(is_acked_by_server(type), acked_by_server.count(value) == 1);
        EXPECT_EQ(is_ack_expected_by_server(type), acks_to_server.count(value) == 1);
        EXPECT_EQ(is_ack_expected_by_client(type), acks_to_client.count(value) == 1);
        // needs_ack holds for exactly the union of the two acked sets, which share no value, so
        // the sum is 1 only for a member of one.
        EXPECT_EQ(needs_ack(type), acked_by_client.count(value) + acked_by_server.count(value) == 1);
        EXPECT_EQ(is_ack_type(type), acks_to_server.count(value) + acks_to_client.count(value) == 1);
    }
}

}  // namespace
