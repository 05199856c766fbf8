#include <gtest/gtest.h>

#include <Quor/SDK/Proxy/url.hh>

namespace {

TEST(Url, EachSeparatorFillsItsPart) {
    struct Case {
        const char* text;
        const char* protocol;
        const char* proxy_id;
        const char* node;
        const char* stub_id;
    };
    // A part whose separator is absent stays empty, and whatever follows a '/' after the stub id
    // is dropped, since path is always expected empty. A bracketed node keeps its brackets and its
    // inner '/'.
    const Case cases[] = {
        {"quor36://me@10.99.0.1:clock/extra", "quor36", "me", "10.99.0.1", "clock"},
        {"clock", "", "", "", "clock"},
        {"host:clock", "", "", "host", "clock"},
        {"me@host:clock", "", "me", "host", "clock"},
        {"quor36://@:clock", "quor36", "", "", "clock"},  // empty proxy name and node
        {"127.0.0.1:5000", "", "", "127.0.0.1", "5000"},
        {"http://x", "http", "", "", "x"},
        {"clock/ignored/too", "", "", "", "clock"},
        {"[10.99.0.0/24]:clock", "", "", "[10.99.0.0/24]", "clock"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const Quor36::URL url = Quor36::get_URL_from_url(c.text);
        EXPECT_EQ(url.protocol, c.protocol) << c.text;
        EXPECT_EQ(url.proxy_id, c.proxy_id) << c.text;
        EXPECT_EQ(url.node, c.node) << c.text;
        EXPECT_EQ(url.stub_id, c.stub_id) << c.text;
        EXPECT_EQ(url.path, "") << c.text;
    }
    // A null text yields an empty stub_id rather than failing.
    EXPECT_EQ(Quor36::get_URL_from_url(nullptr).stub_id, "");
}

}  // namespace
