// The sample interfaces in one process: what the demo between two processes does not reach.
// The link patterns share handler names, so the sample's single overrides must serve all three
// at once; its echoes refuse what does not fit their answer buffer.
#include <gtest/gtest.h>

#include <string>

#include <Quor36/Sample/sample_proxy.hh>
#include <Quor36/Sample/sample_stub.hh>

#include "endpoints/endpoint_fixture.hh"

namespace {

using namespace Quor36;
using endpoint_test::wait_until;

class Sample_interfaces : public endpoint_test::Library {
protected:
    // Starts the stub on a free port and the proxy toward it, and waits for both ends.
    void connect() {
        Port port = 0;
        ASSERT_EQ(stub.start(nullptr, &port), QUOR_ERR_NONE_);
        ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
        ASSERT_TRUE(proxy.connections.wait_for(1, 20.0));
        ASSERT_TRUE(stub.connections.wait_for(1, 10.0));
    }

    // The three link patterns, each linked the way it allows, all accepted.
    void link_all() {
        const unsigned before = stub.links.count();
        EXPECT_EQ(proxy.as_event().await_link_return(proxy.as_event().async_link(5.0), nullptr),
                  QUOR_ERR_NONE_);
        EXPECT_EQ(proxy.as_command().await_link_return(proxy.as_command().async_link(5.0), nullptr),
                  QUOR_ERR_NONE_);
        EXPECT_EQ(
            proxy.as_information().await_link_return(proxy.as_information().async_link(true, 5.0), nullptr),
            QUOR_ERR_NONE_);
        EXPECT_EQ(stub.links.count(), before + 3);
        EXPECT_EQ(stub.links.newest().bytes, "information");
    }

    Sample_stub stub;
    Sample_proxy proxy;
};

TEST_F(Sample_interfaces, DelegatedLinksOfDifferentPatternsAreToldApartByNumber) {
    connect();
    Msg_num event_num = 0, command_num = 0, information_num = 0;
    ASSERT_EQ(proxy.as_event().delegate_link(&event_num, 5.0), QUOR_ERR_NONE_);
    ASSERT_EQ(proxy.as_command().delegate_link(&command_num, 5.0), QUOR_ERR_NONE_);
    ASSERT_EQ(proxy.as_information().delegate_link(&information_num, true, 5.0), QUOR_ERR_NONE_);
    EXPECT_NE(event_num, command_num);
    EXPECT_NE(command_num, information_num);
    for (Msg_num num : {information_num, event_num, command_num}) {
        Sample_answer answer;
        ASSERT_TRUE(proxy.link_answers.take(num, 10.0, &answer)) << num;
        EXPECT_EQ(answer.error, QUOR_ERR_NONE_);
    }
    EXPECT_TRUE(proxy.as_event().is_linked());
    EXPECT_TRUE(proxy.as_command().is_linked());
    EXPECT_TRUE(proxy.as_information().is_linked());
    Sample_answer none;
    EXPECT_FALSE(proxy.link_answers.take(event_num, 0.05, &none)) << "an answer was handed out twice";
}

TEST_F(Sample_interfaces, OneUnlinkHandlerOnEachSideServesEveryLinkPattern) {
    connect();
    link_all();
    // Ended by the stub: the proxy's one on_unlink hears each pattern, with 0.
    stub.as_event().unlink_all_proxy();
    stub.as_command().unlink_all_proxy();
    stub.as_information().unlink_all_proxy();
    ASSERT_TRUE(proxy.unlinks.wait_for(3, 10.0)) << proxy.unlinks.count();
    EXPECT_EQ(proxy.unlinks.newest().error, QUOR_ERR_NONE_);
    EXPECT_TRUE(wait_until([&] {
        return !proxy.as_event().is_linked() && !proxy.as_command().is_linked() &&
               !proxy.as_information().is_linked();
    }));

    // Ended by the loss of the connection: the stub's one on_unlink hears each pattern.
    link_all();
    const unsigned proxy_unlinks = proxy.unlinks.count();
    ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(stub.unlinks.wait_for(3, 10.0)) << stub.unlinks.count();
    EXPECT_EQ(stub.unlinks.newest().error, QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_TRUE(stub.disconnections.wait_for(1, 10.0));
    EXPECT_EQ(proxy.unlinks.count(), proxy_unlinks) << "the proxy's own stop ran its on_unlink";
}

TEST_F(Sample_interfaces, EchoesRefuseWhatExceedsTheirAnswerBuffer) {
    connect();
    for (Pksize size : {Pksize(0), SAMPLE_MAX_ANSWER_SIZE_, SAMPLE_MAX_ANSWER_SIZE_ + 1}) {
        const std::string request(size, 'x');
        std::string answer(SAMPLE_MAX_ANSWER_SIZE_ + 1, '\0');
        Pksize answer_size = Pksize(answer.size());
        const Error expected = size > SAMPLE_MAX_ANSWER_SIZE_ ? QUOR_ERR_TOO_BIG_SIZE_ : QUOR_ERR_NONE_;
        EXPECT_EQ(proxy.as_call().await_return(proxy.as_call().async_call(request.data(), size, 5.0),
                                               &answer[0], &answer_size, nullptr),
                  expected)
            << size;
        if (expected == QUOR_ERR_NONE_) {
            EXPECT_EQ(answer.substr(0, answer_size), request);
        }

        const Address to = stub.connections.newest().from;
        answer_size = Pksize(answer.size());
        EXPECT_EQ(
            stub.as_callback().await_return(stub.as_callback().async_callback(to, request.data(), size, 5.0),
                                            &answer[0], &answer_size, nullptr),
            expected)
            << size;
        if (expected == QUOR_ERR_NONE_) {
            EXPECT_EQ(answer.substr(0, answer_size), request);
        }
    }
    EXPECT_EQ(stub.calls.count(), 2u);
    EXPECT_EQ(proxy.callbacks.count(), 2u);
}

}  // namespace
