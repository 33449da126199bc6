// MQTT packets as a 3.1.1 broker reads them: CONNECT flags and strings,
// retained PUBLISH with long topics, CONNACK answers, the URL's query and
// the topic forms; and a session over a socket pair with a test clock: a
// quiet connection is kept alive within the keep-alive the CONNECT
// announced, what the broker sends is read, and a broken packet ends it.
#include "qhub/mqtt.h"

#include "callback_rig.h"
#include "httpsupport/apitree.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

std::vector<uint8_t> str(const std::string &s)
{
    std::vector<uint8_t> v{uint8_t(s.size() >> 8), uint8_t(s.size())};
    for (char c : s)
        v.push_back(uint8_t(c));
    return v;
}

} // namespace

TEST(Mqtt, ConnectFlagsFollowTheCredentials)
{
    struct Case {
        const char *user;
        const char *password;
        uint8_t flags;
    } cases[] = {
        {"", "", 0x02},
        {"alice", "", 0x82},
        {"alice", "s3cret", 0xC2},
        {"", "s3cret", 0x02}, // a password alone is not sent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        uint8_t buf[128];
        size_t n = mqttBuildConnect(buf, sizeof buf, "hub7", 4, c.user, c.password, strlen(c.password), 60);
        std::vector<uint8_t> body{0, 4, 'M', 'Q', 'T', 'T', 4, c.flags, 0, 60};
        auto id = str("hub7");
        body.insert(body.end(), id.begin(), id.end());
        if (c.flags & 0x80) {
            auto u = str(c.user);
            body.insert(body.end(), u.begin(), u.end());
        }
        if (c.flags & 0x40) {
            auto p = str(c.password);
            body.insert(body.end(), p.begin(), p.end());
        }
        std::vector<uint8_t> expected{0x10, uint8_t(body.size())};
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(bytes(buf, n), expected);
    }
}

TEST(Mqtt, LongPacketsUseTheVariableLength)
{
    std::string topic(300, 't');
    uint8_t buf[512];
    size_t n = mqttBuildPublish(buf, sizeof buf, topic.data(), topic.size(), "21.5", 4);
    ASSERT_EQ(n, 1 + 2 + 2 + 300 + 4u);
    EXPECT_EQ(buf[0], 0x31);
    size_t hs = 0;
    uint32_t remaining = 0;
    ASSERT_EQ(mqttDecodeHeader(buf, n, &hs, &remaining), 1);
    EXPECT_EQ(hs, 3u);
    EXPECT_EQ(remaining, 306u);
    EXPECT_EQ(buf[3], 300 >> 8);
    EXPECT_EQ(buf[4], 300 & 255);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + n - 4), 4), "21.5");
    // Too small a buffer builds nothing.
    EXPECT_EQ(mqttBuildPublish(buf, 100, topic.data(), topic.size(), "1", 1), 0u);
    // Lengths at the field's size steps.
    uint8_t len[4];
    EXPECT_EQ(mqttEncodeLength(127, len), 1u);
    EXPECT_EQ(mqttEncodeLength(128, len), 2u);
    EXPECT_EQ(len[0], 0x80);
    EXPECT_EQ(len[1], 0x01);
    EXPECT_EQ(mqttEncodeLength(268435455, len), 4u);
    EXPECT_EQ(mqttEncodeLength(268435456, len), 0u);
    const uint8_t bad[] = {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(mqttDecodeHeader(bad, sizeof bad, &hs, &remaining), -1);
    EXPECT_EQ(mqttDecodeHeader(bad, 3, &hs, &remaining), 0);
}

TEST(Mqtt, ConnackAnswers)
{
    struct Case {
        std::vector<uint8_t> answer;
        int result;
        const char *error;
    } cases[] = {
        {{0x20, 2, 0, 0}, 1, nullptr},
        {{0x20, 2, 0, 5}, -1, "incorrect user/password"},
        {{0x20, 2, 0, 4}, -1, "incorrect user/password"},
        {{0x20, 2, 0, 2}, -1, "Unsupported MQTT packet"},
        {{'H', 'T', 'T', 'P'}, -1, "Unsupported MQTT packet"},
        {{0x20, 2, 0}, 0, nullptr},
        {{0x20}, 0, nullptr},
        {{0x30}, 0, nullptr}, // one byte tells nothing yet
        {{0x30, 0}, -1, "Unsupported MQTT packet"},
    };
    for (const Case &c : cases) {
        const char *error = nullptr;
        EXPECT_EQ(mqttConnackResult(c.answer.data(), c.answer.size(), &error), c.result);
        if (c.error) {
            EXPECT_STREQ(error, c.error);
        }
    }
}

TEST(Mqtt, ClientIdRootAndTopics)
{
    const char *url = "tcp://broker:1883/?root=plant/hall&cid=hubA";
    const char *v = nullptr;
    size_t n = 0;
    ASSERT_TRUE(mqttQueryParam(url, "cid=", &v, &n));
    EXPECT_EQ(std::string(v, n), "hubA");
    ASSERT_TRUE(mqttQueryParam(url, "root=", &v, &n));
    EXPECT_EQ(std::string(v, n), "plant/hall");
    EXPECT_FALSE(mqttQueryParam("tcp://broker/", "cid=", &v, &n));
    EXPECT_FALSE(mqttQueryParam("tcp://broker/?xcid=1", "cid=", &v, &n));

    char topic[128];
    struct Case {
        const char *root;
        const char *suffix;
        const char *expected;
    } cases[] = {
        {"plant/hall", "", "plant/hall/roof/outdoor"},
        {"plant/", "/min", "plant/roof/outdoor/min"},
        {"", "/avg", "roof/outdoor/avg"},
    };
    for (const Case &c : cases) {
        mqttTopic(topic, sizeof topic, c.root, strlen(c.root), "roof", "outdoor", c.suffix);
        EXPECT_STREQ(topic, c.expected);
    }
}

namespace {

// The engine in its MQTT states; the test plays the broker.
class MqttSession : public cbtest::CallbackRig {
protected:
    void SetUp() override
    {
        CallbackRig::SetUp();
        callbackInstallMqtt();
        begin("tcp://broker:1883/?cid=hubT", CB_MQTT_CONNECT);
    }
    void brokerSends(const std::string &bytes) { peerSends(bytes); }
};

} // namespace

TEST_F(MqttSession, QuietConnectionIsKeptAliveAndBrokerPacketsAreRead)
{
    std::string connect = turn();
    ASSERT_GE(connect.size(), 12u);
    EXPECT_EQ(uint8_t(connect[0]), MQTT_CONNECT);
    uint16_t keepAlive = uint16_t(uint8_t(connect[10]) << 8 | uint8_t(connect[11]));
    EXPECT_EQ(keepAlive, MQTT_KEEP_ALIVE_S);
    brokerSends(std::string("\x20\x02\x00\x00", 4));
    EXPECT_EQ(turn(), "");
    ASSERT_EQ(callbackGetState(), CB_MQTT_PUBLISH);

    // Two keep-alive periods without a value to publish: a PINGREQ in each
    // half period, nothing before; the broker's PINGRESP is taken.
    for (int period = 0; period < 4; period++) {
        SCOPED_TRACE(period);
        nettest::advanceClockMs(MQTT_PING_AFTER_MS - 1000);
        EXPECT_EQ(turn(), "");
        nettest::advanceClockMs(1000);
        EXPECT_EQ(turn(), std::string("\xC0\x00", 2));
        brokerSends(std::string("\xD0\x00", 2));
        EXPECT_EQ(turn(), "");
        StrymLockGuard g;
        EXPECT_EQ(StrymRxAvail(cbState.channel), 0);
    }
    EXPECT_EQ(callbackGetState(), CB_MQTT_PUBLISH);
    EXPECT_LE(2u * MQTT_PING_AFTER_MS, 1000u * MQTT_KEEP_ALIVE_S);

    // A packet of any other kind is skipped whole, even in pieces.
    brokerSends(std::string("\x30\x05\x00\x01t", 5));
    turn();
    brokerSends("xy");
    turn();
    EXPECT_EQ(callbackGetState(), CB_MQTT_PUBLISH);
    // A length field no broker writes ends the connection.
    brokerSends(std::string("\x30\xFF\xFF\xFF\xFF\x01", 6));
    turn();
    EXPECT_NE(callbackGetState(), CB_MQTT_PUBLISH);
    EXPECT_TRUE(logged("Callback: Unsupported MQTT packet")) << httptest::logText();
}

// An answer to CONNECT that is not a CONNACK, or a refusing one, is taken
// before the callback ends: its error is logged as its text alone.
TEST_F(MqttSession, AWrongAnswerIsTakenAndTheErrorIsItsTextAlone)
{
    struct Case {
        std::string answer;
        const char *line;
    } cases[] = {
        {std::string("\x30\x00", 2), "Callback: Unsupported MQTT packet\n"},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", "Callback: Unsupported MQTT packet\n"},
        {std::string("\x20\x02\x00\x05", 4), "Callback: incorrect user/password\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        newConnection();
        nettest::LogCapture log;
        begin("tcp://broker:1883/?cid=hubT", CB_MQTT_CONNECT);
        ASSERT_EQ(uint8_t(turn()[0]), MQTT_CONNECT);
        brokerSends(c.answer);
        turn();
        EXPECT_EQ(callbackGetState(), CB_IDLE);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

// A broker connection is kept up for good by its keep-alive: a change of
// where or how callbacks go ends it (the next callback goes to the new
// target), a write of the value already set does not.
TEST_F(MqttSession, ASettingsChangeEndsTheBrokerConnection)
{
    ApiNode *network = ApiFindOwnFunction("network");
    ASSERT_NE(network, nullptr);
    const char *url = "tcp://broker:1883/?cid=hubT";
    struct Case {
        const char *name;
        const char *text;
        bool ends;
    } cases[] = {
        {"callbackUrl", url, false},
        {"callbackEncoding", "MQTT", false},
        {"callbackUrl", "http://server/cb", true},
        {"callbackUrl", "tcp://other:1883/", true},
        {"callbackEncoding", "JSON", true},
        {"callbackCredentials", "alice:s3cret", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        newConnection();
        {
            CallbackSettingsGuard g;
            networkAttrs.p.callbackEncoding = CB_ENC_MQTT;
            networkAttrs.p.callbackUser[0] = 0;
            networkAttrs.p.callbackHash = {};
            networkAttrs.callbackSecret[0] = 0;
        }
        begin(url, CB_MQTT_CONNECT);
        turn();
        brokerSends(std::string("\x20\x02\x00\x00", 4));
        turn();
        ASSERT_EQ(callbackGetState(), CB_MQTT_PUBLISH);
        callbackStateFlags.fetch_and(~uint32_t(CBF_PENDING));
        nettest::LogCapture log;
        {
            CallbackSettingsGuard g;
            AttrSetFromText(network, c.name, c.text);
        }
        turn();
        char probe;
        ssize_t got = recv(peer, &probe, 1, MSG_DONTWAIT);
        if (c.ends) {
            EXPECT_EQ(callbackGetState(), CB_IDLE);
            EXPECT_EQ(cbState.channel, STRYM_NONE);
            EXPECT_EQ(got, 0) << "the broker sees the connection end";
            EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING) << "the next callback is due";
            EXPECT_FALSE(callbackStateFlags.load() & CBF_ERROR);
            EXPECT_FALSE(log.contains("Callback: ")) << log.text();
        } else {
            EXPECT_EQ(callbackGetState(), CB_MQTT_PUBLISH);
            EXPECT_LT(got, 0);
        }
    }
}
