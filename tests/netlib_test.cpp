/*
 * Checks how the library chooses its settings file and which lookup ports it accepts. The fixture
 * undoes both ways of choosing a file, the environment variable and the path set by call, because
 * they are process-wide and would carry over into the next test. One test compares only the
 * returned paths; another writes a proxy section to a temporary file and shows that a TCP connect
 * really goes through the proxy named there, once for each way of choosing.
 */
#include "kvnetlib/netlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kvnetlib/kvlog.h"
#include "kvnetlib/kvtcpconnector.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

namespace {

// A file in a temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        char dir[] = "/tmp/kvnet-logctl-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        if (mkdtemp(dir) != nullptr) {
            m_Dir = dir;
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before anyone reads it.
        std::ofstream(Path()) << contents;
    }
    ~TempFile() {
        // The file goes first because rmdir removes only an empty directory.
        unlink(Path().c_str());
        rmdir(m_Dir.c_str());
    }
    std::string Path() const { return m_Dir + "/settings.ini"; }

private:
    std::string m_Dir;
};

class ConfigFile : public testing::Test {
protected:
    void SetUp() override { unsetenv("KVNETLIB_CONFIG"); }
    void TearDown() override {
        NetLibSetConfigFile(nullptr);
        unsetenv("KVNETLIB_CONFIG");
    }
};

TEST_F(ConfigFile, TheCallWinsOverTheEnvironmentWhichWinsOverTheFileBesideTheProgram) {
    const std::string beside = GetModulePath() + "/Zevero.ini";
    EXPECT_EQ(beside, NetLibGetConfigFile());
    setenv("KVNETLIB_CONFIG", "/etc/kvnet/from-environment.ini", 1);
    EXPECT_EQ("/etc/kvnet/from-environment.ini", NetLibGetConfigFile());
    NetLibSetConfigFile("/srv/app/chosen.ini");
    EXPECT_EQ("/srv/app/chosen.ini", NetLibGetConfigFile());
    NetLibSetConfigFile(nullptr);
    EXPECT_EQ("/etc/kvnet/from-environment.ini", NetLibGetConfigFile());
    unsetenv("KVNETLIB_CONFIG");
    EXPECT_EQ(beside, NetLibGetConfigFile());
}

// A connect to the proxied port, answered by a proxy that grants every SOCKS 4 request.
void ExpectProxiedConnectThrough(kvtest::LoopbackListener& proxy) {
    std::atomic<int> granted{0};
    kvtest::ScriptedPeer grant(proxy, [&](int fd) {
        unsigned char request[9];  // version, command, port, address, empty user id
        // A SOCKS 4 request carries the port high byte first, so the two bytes are joined by a
        // shift before the comparison.
        if (kvtest::RecvExact(fd, request, sizeof(request)) && request[0] == 4 && request[1] == 1 &&
            (request[2] << 8 | request[3]) == TCP_PROXY_DEST_PORT) {
            granted.fetch_add(1);
            // In SOCKS 4 the second reply byte holds the result, and 0x5A means granted.
            const unsigned char reply[8] = {0, 0x5A, 0, 0, 0, 0, 0, 0};
            kvtest::SendAll(fd, reply, sizeof(reply));
            kvtest::RecvUntilClosed(fd);
        }
    });
    kvtest::RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    char host[] = "127.0.0.1";
    int id = 0;
    EXPECT_EQ(1, client.ConnectServer(host, TCP_PROXY_DEST_PORT, id, 0));
    EXPECT_EQ(1, granted.load()) << "the connect did not go to the proxy of the chosen file";
    client.StopClient();
}

TEST_F(ConfigFile, ATcpConnectReadsItsProxyFromTheChosenFile) {
    kvtest::LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    TempFile settings("[proxy]\nip=127.0.0.1\nport=" + std::to_string(proxy.Port()) + "\n");
    {
        SCOPED_TRACE("NetLibSetConfigFile");
        NetLibSetConfigFile(settings.Path().c_str());
        ExpectProxiedConnectThrough(proxy);
        // A path set by call outranks the environment, so it has to be dropped or the second block
        // would not exercise the variable.
        NetLibSetConfigFile(nullptr);
    }
    {
        SCOPED_TRACE("KVNETLIB_CONFIG");
        setenv("KVNETLIB_CONFIG", settings.Path().c_str(), 1);
        ExpectProxiedConnectThrough(proxy);
    }
}

TEST(LookupPort, TheCallTakesPortsAndZeroOnly) {
    EXPECT_EQ(0, NetLibSetLookupPort(-1));
    EXPECT_EQ(0, NetLibSetLookupPort(65536));
    EXPECT_EQ(1, NetLibSetLookupPort(65535));
    EXPECT_EQ(65535, NetLibGetLookupPort());
    // The value before this call is 65535, so a refused 70000 that was stored or cut to 16 bits
    // would show in the next check.
    EXPECT_EQ(0, NetLibSetLookupPort(70000));
    EXPECT_EQ(65535, NetLibGetLookupPort());  // a refused call changes nothing
    EXPECT_EQ(1, NetLibSetLookupPort(0));
}

}  // namespace
