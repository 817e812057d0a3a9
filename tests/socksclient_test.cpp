/*
 * Checks the SOCKS4 client on three levels: the request encoder and reply decoder on fixed bytes,
 * CSocksClient::Connect against scripted proxies on loopback, and the same call through a running
 * Dante server. A typical exchange test opens a listener, gives it to a ScriptedPeer that plays
 * the proxy, fills a client through Configure, calls Connect and then reads the socket, GetError
 * and GetMessage. The outcome is spread over all three: some failures return no socket yet leave
 * the error at 0 and store no text. Objects a script uses are declared before its peer, so they
 * outlive it.
 */
#include "kvnetlib/socksclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvnetlib/platform/platform.h"
#include "support/dante.h"
#include "support/loopback.h"

namespace {

using kvtest::Fd;
using kvtest::LoopbackListener;
using kvtest::ScriptedPeer;

// What GetMessage returns while the client has stored no text. It goes with success, but also with
// a refused connection or a reply of the wrong version, so it doesn't prove a grant.
const char* const NO_MESSAGE = "No Message Stored.. ";
const char* const GENERAL_FAILURE =
    "SOCKS: General Failure or Failed to connect destination server..";

// Appends value by value instead of going through a C string, so zero bytes are kept: Bytes({0,
// 90}) has length 2.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// A fake proxy: takes the 9-byte request, answers `reply` (its first `splitAt` bytes, a
// pause, then the rest), then sends `after`, then closes.
ScriptedPeer::Script FakeProxy(std::string* request, std::string reply, size_t splitAt = 0,
                               std::string after = std::string()) {
    // Copies its captures, so the reply texts live on in the script after this function returns.
    // Only the pointer to the request string is copied; that string must outlive the script, and a
    // test should join the peer before reading it.
    return [=](int fd) {
        char bytes[SOCKS_REQUEST_SIZE];
        // A short request ends the script with the string still empty, which a check of its size
        // then shows.
        if (!kvtest::RecvExact(fd, bytes, sizeof(bytes)))
            return;
        request->assign(bytes, sizeof(bytes));
        // With splitAt 2 and an 8-byte reply, 2 bytes go out, then 6. Zero, or a split at or past
        // the end, sends the reply in one piece.
        if (splitAt > 0 && splitAt < reply.size()) {
            kvtest::SendAll(fd, reply.substr(0, splitAt));
            // Without the pause TCP could deliver both parts in one read, and the split would test
            // nothing.
            kvplat::SleepMs(100);
            kvtest::SendAll(fd, reply.substr(splitAt));
        } else {
            kvtest::SendAll(fd, reply);
        }
        kvtest::SendAll(fd, after);
    };
}

// Fills a client for a proxy on 127.0.0.1:`proxyPort` and a destination 127.0.0.1:`destPort`.
void Configure(CSocksClient& client, int proxyPort, int destPort) {
    client.SetProxyHost("127.0.0.1");
    client.SetProxyPort(proxyPort);
    client.SetDestHost("127.0.0.1");
    client.SetDestPort(destPort);
    // Not 0, which selects the default pause of one second; each case of the table-driven tests
    // would then pay for it.
    client.SetDelay(1);
}

TEST(SocksCodec, ConnectRequestIsVersionCommandPortAddressAndEmptyUserId) {
    unsigned char request[SOCKS_REQUEST_SIZE];
    // The port goes in already in network order, so 0x1F90 must appear as the bytes 0x1F, 0x90 on
    // any host. The nine bytes are 1 version, 1 command, 2 port, 4 address and the zero that ends
    // an empty user id.
    SocksEncodeConnectRequest(kvplat::HostToNet16(0x1F90), kvplat::InetAddr("10.1.2.3"), request);
    const unsigned char expected[SOCKS_REQUEST_SIZE] = {4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0};
    EXPECT_EQ(0, memcmp(expected, request, sizeof(expected)));
}

TEST(SocksCodec, ReplyDecodingByVersionAndCode) {
    struct Case {
        unsigned char vn, cd;
        int granted;
        const char* message;  // null: no text stored
    };
    // Only version 0 with code 90 is a grant. With version 0 an unlisted code such as 255 falls
    // back to the general text, while another version fails without text even when the code is 90
    // or 91.
    const Case cases[] = {
        {0, 90, 1, nullptr},
        {0, 91, 0, "SOCKS: request rejected or failed"},
        {0, 92, 0,
         "SOCKS: request rejected because SOCKS server cannot connect to identd on the client"},
        {0, 93, 0,
         "SOCKS: request rejected because the client program and identd report different "
         "user-ids"},
        {0, 0, 0, GENERAL_FAILURE},
        {0, 255, 0, GENERAL_FAILURE},
        {4, 90, 0, nullptr},
        {1, 91, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.vn) << " " << int(c.cd));
        // Only the first two bytes vary; the six bytes of port and address must not affect the
        // result.
        const unsigned char reply[SOCKS_REPLY_SIZE] = {c.vn, c.cd, 0xAA, 0xBB, 1, 2, 3, 4};
        // A non-null start value shows that the decoder itself clears the pointer when there is no
        // text.
        const char* message = "stale";
        EXPECT_EQ(c.granted, SocksDecodeReply(reply, &message));
        if (c.message == nullptr) {
            EXPECT_EQ(nullptr, message);
        } else {
            EXPECT_STREQ(c.message, message);
        }
    }
}

TEST(SocksClientExchange, ProxyAnswersDecideTheOutcome) {
    struct Case {
        const char* name;
        std::string reply;
        bool granted;
        int error;
        const char* message;
    };
    // The wrong version row is the odd one: no socket, but error 0 and no text. A reply cut short
    // counts as a general failure with error 1.
    const Case cases[] = {
        {"granted", Bytes({0, 90, 1, 2, 3, 4, 5, 6}), true, 0, NO_MESSAGE},
        {"rejected", Bytes({0, 91, 0, 0, 0, 0, 0, 0}), false, 1,
         "SOCKS: request rejected or failed"},
        {"no identd", Bytes({0, 92, 0, 0, 0, 0, 0, 0}), false, 1,
         "SOCKS: request rejected because SOCKS server cannot connect to identd on the client"},
        {"identd mismatch", Bytes({0, 93, 0, 0, 0, 0, 0, 0}), false, 1,
         "SOCKS: request rejected because the client program and identd report different "
         "user-ids"},
        {"wrong version", Bytes({4, 90, 0, 0, 0, 0, 0, 0}), false, 0, NO_MESSAGE},
        {"closed without reply", std::string(), false, 1, GENERAL_FAILURE},
        {"one byte then close", Bytes({0}), false, 1, GENERAL_FAILURE},
    };
    // Only supplies a real port number for the request; the fake proxy never connects to it.
    LoopbackListener destination;
    ASSERT_TRUE(destination.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackListener proxy;
        ASSERT_TRUE(proxy.Ok());
        std::string request;
        ScriptedPeer peer(proxy, FakeProxy(&request, c.reply));
        CSocksClient client;
        Configure(client, proxy.Port(), destination.Port());
        Fd socket(client.Connect());
        // The script fills in the request while Connect runs, so it has to finish before the
        // string is read below.
        peer.Join();
        EXPECT_EQ(c.granted, socket.Valid());
        EXPECT_EQ(c.error, client.GetError());
        EXPECT_STREQ(c.message, client.GetMessage());

        // Holds for the failing rows too: the full request goes out before the proxy's answer is
        // judged.
        ASSERT_EQ(9u, request.size());
        unsigned char expected[SOCKS_REQUEST_SIZE];
        SocksEncodeConnectRequest(kvplat::HostToNet16(static_cast<uint16_t>(destination.Port())),
                                  kvplat::InetAddr("127.0.0.1"), expected);
        // Built with an explicit length, since the request contains zero bytes that would end a C
        // string early.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), sizeof(expected)), request);
    }
}

TEST(SocksClientExchange, SplitReplyIsReadWholeAndNotLeftForTheCaller) {
    LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    std::string request;
    // The reply arrives as 2 bytes, then 6, with "data" right behind it. A client that stopped
    // after the first read would leave 9s in front of "data"; one that read past 8 bytes would
    // swallow part of it.
    ScriptedPeer peer(proxy, FakeProxy(&request, Bytes({0, 90, 9, 9, 9, 9, 9, 9}), 2, "data"));
    CSocksClient client;
    // Nothing has to listen on port 4000, because the fake proxy never opens the destination.
    Configure(client, proxy.Port(), 4000);
    Fd socket(client.Connect());
    ASSERT_TRUE(socket.Valid());
    EXPECT_EQ("data", kvtest::RecvUntilClosed(socket.Get()));
}

TEST(SocksClientExchange, GrantedSocketCarriesTheDestinationsBytes) {
    LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    // After the grant the fake proxy relays like a real one would: here it simply echoes.
    ScriptedPeer peer(proxy, [](int fd) {
        char request[SOCKS_REQUEST_SIZE];
        if (!kvtest::RecvExact(fd, request, sizeof(request)))
            return;
        kvtest::SendAll(fd, Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
        kvtest::EchoScript(fd);
    });
    CSocksClient client;
    Configure(client, proxy.Port(), 4000);
    Fd socket(client.Connect());
    ASSERT_TRUE(socket.Valid());
    ASSERT_TRUE(kvtest::SendAll(socket.Get(), "ping"));
    char back[4];
    ASSERT_TRUE(kvtest::RecvExact(socket.Get(), back, 4));
    EXPECT_EQ("ping", std::string(back, 4));
}

TEST(SocksClientSetup, ProxyPortAfterColonWinsOverThePortSetting) {
    LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    std::string request;
    ScriptedPeer peer(proxy, FakeProxy(&request, Bytes({0, 90, 0, 0, 0, 0, 0, 0})));
    CSocksClient client;
    // Port 1 is a decoy: if the setting were used instead of the number after the colon, the
    // connect would miss the proxy.
    Configure(client, 1, 4000);
    // Exactly 24 characters: the longest text the field takes.
    std::string host = "127.0.0.1:" + std::to_string(proxy.Port());
    host.insert(10, 24 - host.size(), '0');
    ASSERT_EQ(24u, host.size());
    client.SetProxyHost(host.c_str());
    client.SetProxyPort(0);   // ignored
    client.SetProxyPort(-3);  // ignored
    Fd socket(client.Connect());
    EXPECT_TRUE(socket.Valid());
}

TEST(SocksClientSetup, FailuresBeforeTheProxyIsReached) {
    struct Case {
        const char* name;
        std::string proxyHost;
        std::string destHost;
        const char* message;
    };
    // The proxy text of 25 characters is one more than the longest accepted one. The destination
    // text has 9 + 216 = 225 characters.
    const Case cases[] = {
        {"proxy unresolvable", "", "127.0.0.1", "Error found resolving Socks host infor(socks)"},
        {"destination unresolvable", "127.0.0.1", "",
         "Error found resolving Destination host infor(socks)"},
        {"proxy text too long", std::string(25, '1'), "127.0.0.1",
         "Socks host name too long(socks)"},
        {"destination text too long", "127.0.0.1", "127.0.0.1" + std::string(216, ' '),
         "Destination host name too long(socks)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackListener proxy;
        ASSERT_TRUE(proxy.Ok());
        CSocksClient client;
        // Starts from settings that work, so each case spoils just one of the two host texts.
        Configure(client, proxy.Port(), 4000);
        client.SetProxyHost(c.proxyHost.c_str());
        client.SetDestHost(c.destHost.c_str());
        // The setters report nothing; a text that is too long shows up only here, as error 1 with
        // its own message.
        EXPECT_EQ(INVALID_SOCKET, client.Connect());
        EXPECT_EQ(1, client.GetError());
        EXPECT_STREQ(c.message, client.GetMessage());
        EXPECT_FALSE(proxy.Accept(50).Valid());  // the proxy was never contacted
    }
}

TEST(SocksClientSetup, ProxyThatRefusesConnectionsStoresNoText) {
    kvtest::ReservedPort refusing;
    ASSERT_TRUE(refusing.Ok());
    CSocksClient client;
    Configure(client, refusing.Port(), 4000);
    EXPECT_EQ(INVALID_SOCKET, client.Connect());
    // Unlike the failures before the connect, a refused connect leaves error 0, so a caller must
    // look at the returned socket to notice it.
    EXPECT_EQ(0, client.GetError());
    EXPECT_STREQ(NO_MESSAGE, client.GetMessage());
}

TEST(SocksClientSetup, DefaultPauseBeforeTheRequestIsOneSecond) {
    LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    std::string request;
    ScriptedPeer peer(proxy, FakeProxy(&request, Bytes({0, 90, 0, 0, 0, 0, 0, 0})));
    CSocksClient client;
    Configure(client, proxy.Port(), 4000);
    // Replaces the short delay that Configure set. The negative value after it must leave the
    // default in force.
    client.SetDelay(0);   // 0 means the default
    client.SetDelay(-5);  // ignored
    const long long start = kvtest::NowMs();
    Fd socket(client.Connect());
    EXPECT_TRUE(socket.Valid());
    // Only a lower bound, since a busy machine can make the connect take longer.
    EXPECT_GE(kvtest::NowMs() - start, 1000);
}

// Proxies that never finish the exchange: each connect ends within the pause plus the time
// limit, failing as a proxy that closed without a full reply does.
TEST(SocksClientDeadline, ProxiesThatNeverAnswerFailWithinTheLimit) {
    struct Case {
        const char* name;
        std::string sent;  // what the proxy sends after the request before it goes silent
        bool dropsSyns;    // the proxy's accept queue is full: the connect never completes
        int error;
        const char* message;
    };
    // The first two proxies accept the connection and then fail to reply in full, which gives
    // error 1. The last never completes the connect, so it ends like a refused one, with error 0
    // and no text.
    const Case cases[] = {
        {"silent after the request", std::string(), false, 1, GENERAL_FAILURE},
        {"two bytes then silent", Bytes({0, 90}), false, 1, GENERAL_FAILURE},
        {"drops the connection requests", std::string(), true, 0, NO_MESSAGE},
    };
    // The default pause of 1000 ms plus the client's own time limit.
    const int limitMs = 1000 + static_cast<int>(SOCKS_TIME_LIMIT_MS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackListener proxy;
        kvtest::FullBacklogListener fullProxy;
        // Stays empty in the case where no connection is ever accepted. Declared after the
        // listener, so the peer is destroyed first.
        std::unique_ptr<ScriptedPeer> peer;
        int port = 0;
        if (c.dropsSyns) {
            ASSERT_TRUE(fullProxy.Ok());
            port = fullProxy.Port();
        } else {
            ASSERT_TRUE(proxy.Ok());
            port = proxy.Port();
            const std::string sent = c.sent;
            // Holds the connection until the client gives up and closes it.
            peer.reset(new ScriptedPeer(proxy, [sent](int fd) {
                char request[SOCKS_REQUEST_SIZE];
                if (kvtest::RecvExact(fd, request, sizeof(request)))
                    kvtest::SendAll(fd, sent);
                kvtest::WaitPeerClosed(fd, 30000);
            }));
        }
        CSocksClient client;
        Configure(client, port, 4000);
        client.SetDelay(0);  // the default pause, as the provider uses it
        const long long start = kvtest::NowMs();
        Fd socket(client.Connect());
        const long long took = kvtest::NowMs() - start;
        EXPECT_FALSE(socket.Valid());
        // A connect that never completes has to use up the whole limit, less 100 ms of tolerance;
        // the other cases must at least have made the pause.
        EXPECT_GE(took, c.dropsSyns ? limitMs - 100 : 1000);
        // The extra 1500 ms allow for a loaded machine, while a client without a time limit would
        // still fail here.
        EXPECT_LE(took, limitMs + 1500);
        EXPECT_EQ(c.error, client.GetError());
        EXPECT_STREQ(c.message, client.GetMessage());
    }
}

// A SOCKS server nobody here wrote, to a loopback echo server.
TEST(SocksClientDante, ConnectsThroughDanteAndExchangesBytes) {
    kvtest::DanteServer dante;
    ASSERT_TRUE(dante.Ok()) << dante.Error();
    LoopbackListener echo;
    ASSERT_TRUE(echo.Ok());
    ScriptedPeer peer(echo, kvtest::EchoScript);

    CSocksClient client;
    // Here the destination port matters, because Dante really connects to it and the echo peer
    // accepts that connection.
    Configure(client, dante.Port(), echo.Port());
    Fd socket(client.Connect());
    ASSERT_TRUE(socket.Valid()) << client.GetMessage();
    const std::string payload = "through a real proxy";
    ASSERT_TRUE(kvtest::SendAll(socket.Get(), payload));
    std::string back(payload.size(), '\0');
    ASSERT_TRUE(kvtest::RecvExact(socket.Get(), &back[0], back.size()));
    EXPECT_EQ(payload, back);
}

TEST(SocksClientDante, DanteRefusesAnUnreachableDestination) {
    kvtest::DanteServer dante;
    ASSERT_TRUE(dante.Ok()) << dante.Error();
    // A port where connections are refused, so Dante itself has to report the failure.
    kvtest::ReservedPort unreachable;
    ASSERT_TRUE(unreachable.Ok());
    CSocksClient client;
    Configure(client, dante.Port(), unreachable.Port());
    EXPECT_EQ(INVALID_SOCKET, client.Connect());
    EXPECT_EQ(1, client.GetError());
    // This is the text the decoder gives for code 91.
    EXPECT_STREQ("SOCKS: request rejected or failed", client.GetMessage());
}

}  // namespace
