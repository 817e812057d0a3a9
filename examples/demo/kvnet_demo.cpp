// kvnet_demo: a short tour of the library on loopback. A server and clients on TCP, then on
// reliable UDP, in this one process: connecting, typed packets, a broadcast, statistics and
// addresses, disconnects, and a clean stop. Every line below an event name was printed from the
// library's own threads, as the event arrived.
#include <kvnetlib/kvnetlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"

namespace {

// The server treats every packet that is not TYPE_BULK as a sampler, so a new client-to-server
// type needs its own branch in DemoServer::OnRecvPacket. The waits for 101 and 200 spell these
// numbers inside counter names ("type 101", "type 200"), so a changed value must be changed there
// too.
constexpr int TYPE_SAMPLER = 100;    // client -> server: one value of every kind
constexpr int TYPE_REPLY = 101;      // server -> client: what the server understood
constexpr int TYPE_BROADCAST = 200;  // server -> every client
constexpr int TYPE_BULK = 300;       // client -> server: traffic for the statistics
// Limits each single WaitFor, not the whole run.
constexpr int WAIT_MS = 5000;

// One lock for the console and the demo's own bookkeeping: events arrive on the library's
// threads while the main thread waits for them.
class Board {
public:
    // "    who        what            detail"
    void Event(const char* who, const char* what, const char* format, ...)
        __attribute__((format(printf, 4, 5))) {
        // The text is formatted before the lock is taken, so the lock covers only the printing.
        // Anything past 511 characters is cut off by vsnprintf.
        char detail[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(detail, sizeof(detail), format, args);
        va_end(args);
        // Printing and flushing under one lock keeps lines from the library's threads and the main
        // thread from mixing.
        std::lock_guard<std::mutex> lock(m_Lock);
        std::printf("    %-10s %-14s %s\n", who, what, detail);
        std::fflush(stdout);
    }
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(m_Lock);
        std::printf("    %s\n", text);
        std::fflush(stdout);
    }
    void Heading(const char* text) {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::printf("\n%s\n", text);
        std::fflush(stdout);
    }
    // Counts a named happening and wakes the main thread.
    void Count(const std::string& name) {
        {
            // The inner block releases the lock before notify_all, so a woken waiter does not run
            // straight into a mutex still held here.
            std::lock_guard<std::mutex> lock(m_Lock);
            ++m_Counts[name];
        }
        m_Changed.notify_all();
    }
    int Get(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_Lock);
        // A name not counted yet is inserted with 0, so asking about an event that has not
        // happened is fine and gives 0.
        return m_Counts[name];
    }
    // Waits until `name` has happened `times` times; false after WAIT_MS.
    bool WaitFor(const std::string& name, int times) {
        // The condition is tested before the first sleep, so an event counted before the call is
        // not missed. Counts are never reset: `times` is a total since the program started, not a
        // number of further events. After one connection, waiting for "server connected" 3 needs
        // two more.
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                                  [&] { return m_Counts[name] >= times; });
    }

private:
    // Guards m_Counts as well as the console.
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::map<std::string, int> m_Counts;
};

Board g_Board;

// _Exit runs no destructors and need not flush stdio, so the message is flushed by hand. The
// process ends at once with status 1, even while library threads are running and servers or
// clients are still open.
[[noreturn]] void Fail(const char* what) {
    std::printf("\nFAILED: %s\n", what);
    std::fflush(stdout);
    std::_Exit(1);
}

// A function, not a macro, so its argument is evaluated in every build. Callers rely on that: they
// put calls with effects, such as StartClient, inside it.
void Expect(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

// The sampler: one value of every kind the byte stream writes.
struct Sampler {
    // These defaults are both what is sent and what is expected: WriteSampler and ReadSampler each
    // build their own Sampler, so a changed value changes on both sides together.
    bool flag = true;
    char letter = 'K';
    unsigned char byte = 200;
    short small = -12345;
    unsigned short usmall = 54321;
    int number = -123456789;
    // Above 2147483647, the largest 32-bit signed value, so a mix-up of signed and unsigned would
    // show.
    unsigned int unumber = 3000000000u;
    long along = -42;
    unsigned long ulong = 4000000000ul;
    float real = 3.25f;
    double precise = 2.718281828459045;
    std::string text = "hello from the client";
    // Built from a C string literal, so a zero byte among these would end the run early.
    std::string run = "\x01\x02\x03\x04\x05";
};

// The phrase is 45 characters long: 89 copies make 4005, which resize trims to 4000. The result is
// the same on each call, so the reader can rebuild the text it expects instead of receiving a
// second copy.
std::string RepetitiveText() {
    std::string text;
    while (text.size() < 4000) {
        text += "the quick brown fox jumps over the lazy dog; ";
    }
    text.resize(4000);
    return text;
}

// Writes 14 values: twelve through the << chain, then the byte run and the compressed block. The
// order must match ReadSampler, which reads them back by position, and the count is repeated in
// the server's reply text.
void WriteSampler(CKvPacket& packet) {
    Sampler s;
    packet.SetType(TYPE_SAMPLER, true);
    packet << s.flag << s.letter << s.byte << s.small << s.usmall << s.number << s.unumber
           << s.along << s.ulong << s.real << s.precise << s.text;
    packet.Write(s.run.data(), static_cast<int>(s.run.size()));
    std::string block = RepetitiveText();
    int length = static_cast<int>(block.size());
    packet.WriteCompressed(reinterpret_cast<unsigned char*>(&block[0]), length);
}

// Reads one value and prints it with the bytes it took on the wire.
template <class T, class Show>
T ReadRow(CKvPacket& packet, const char* kind, bool& ok, Show show) {
    int before = packet.GetReadOffset();
    T value{};
    // Read stands before `ok`, so it is tried even after an earlier failure and each row still
    // prints. Once false, `ok` stays false.
    ok = packet.Read(value) == 1 && ok;
    g_Board.Event("", kind, "%-30s %2d bytes", show(value).c_str(),
                  packet.GetReadOffset() - before);
    return value;
}

// Decimal and Unsigned take the widest integer types, so one function can serve as `show` for
// short, int and long alike.
std::string Decimal(long long v) {
    return std::to_string(v);
}
std::string Unsigned(unsigned long long v) {
    return std::to_string(v);
}
std::string Format(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof(text), format, v);
    return text;
}

// Reads the sampler back, printing every value; true when all arrived as written.
bool ReadSampler(CKvPacket& packet) {
    const Sampler s;
    bool ok = true;
    bool same = true;
    // &= does not short-circuit as && would: each ReadRow runs even after a mismatch, so the read
    // position moves on and the remaining rows are still shown.
    same &= ReadRow<bool>(packet, "bool", ok,
                          [](bool v) { return std::string(v ? "true" : "false"); }) == s.flag;
    same &= ReadRow<char>(packet, "char", ok,
                          [](char v) { return "'" + std::string(1, v) + "'"; }) == s.letter;
    same &= ReadRow<unsigned char>(packet, "unsigned char", ok, Unsigned) == s.byte;
    same &= ReadRow<short>(packet, "short", ok, Decimal) == s.small;
    same &= ReadRow<unsigned short>(packet, "unsigned short", ok, Unsigned) == s.usmall;
    same &= ReadRow<int>(packet, "int", ok, Decimal) == s.number;
    same &= ReadRow<unsigned int>(packet, "unsigned int", ok, Unsigned) == s.unumber;
    same &= ReadRow<long>(packet, "long", ok, Decimal) == s.along;
    same &= ReadRow<unsigned long>(packet, "unsigned long", ok, Unsigned) == s.ulong;
    same &= ReadRow<float>(packet, "float", ok, [](float v) { return Format("%g", v); }) == s.real;
    // Only the printed text is rounded: with 15 digits the row shows 2.71828182845905, while the
    // comparison uses the full value.
    same &= ReadRow<double>(packet, "double", ok, [](double v) { return Format("%.15g", v); }) ==
            s.precise;
    same &= ReadRow<std::string>(packet, "string", ok,
                                 [](const std::string& v) { return "\"" + v + "\""; }) == s.text;

    // A byte run: a count, then the bytes.
    int before = packet.GetReadOffset();
    char run[16];
    // Goes in as the room in `run` and comes back as the number of bytes read, so it must be set
    // to the buffer size before the call.
    int runLength = sizeof(run);
    ok = packet.Read(run, runLength) == 1 && ok;
    std::string hex;
    // The test of `ok` keeps the loop from using a length that a failed read left behind.
    for (int i = 0; ok && i < runLength; ++i) {
        // Room for a space, two hex digits and the terminating zero. The cast to unsigned char
        // below keeps a byte such as 0x80 from being widened as a negative number and printed with
        // more digits.
        char byte[4];
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x",
                      static_cast<unsigned char>(run[i]));
        hex += byte;
    }
    g_Board.Event("", "byte run", "%-30s %2d bytes", hex.c_str(), packet.GetReadOffset() - before);
    // `ok` is tested first, so the string is built only from a length that a successful read
    // returned.
    same &= ok && std::string(run, runLength) == s.run;

    // A compressed block: the reader knows a bound for the decompressed size.
    before = packet.GetReadOffset();
    // 8192 is a bound, not the exact size. blockLength carries it in and returns the real length,
    // 4000 for an intact block.
    std::vector<unsigned char> block(8192);
    int blockLength = static_cast<int>(block.size());
    ok = packet.ReadCompressed(block.data(), blockLength) == 1 && ok;
    std::string expected = RepetitiveText();
    // The lengths are compared before memcmp, so the contents are compared only when the block is
    // as long as the expected text.
    bool intact = ok && blockLength == static_cast<int>(expected.size()) &&
                  std::memcmp(block.data(), expected.data(), expected.size()) == 0;
    std::string shown =
        std::to_string(ok ? blockLength : 0) + " bytes of text, " + (intact ? "intact" : "DAMAGED");
    g_Board.Event("", "compressed", "%-30s %2d bytes", shown.c_str(),
                  packet.GetReadOffset() - before);
    return ok && same && intact;
}

const char* SendResult(int result) {
    return result == 0 ? "0 (taken)" : "-1 (refused)";
}

// The server: answers a sampler with a reply, counts bulk traffic, reports every event.
class DemoServer : public CKvServer {
public:
    // Keeps the pointer, not a copy, so the name must outlive the object; the tours pass string
    // literals. The name also prefixes the counters on g_Board, so two objects with the same name
    // would share counts.
    explicit DemoServer(const char* name) : m_Name(name) {}
    // Released here, not left to the base class: the event methods use m_Lock and m_Ids, which are
    // gone by the time a base destructor runs.
    ~DemoServer() override { ReleaseServer(); }

    // Returns a copy, so the caller can loop without holding the lock while events change the
    // list. An id in the copy may therefore have disconnected already.
    std::vector<int> Ids() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Ids;
    }

    void OnConnected(int id, int) override {
        std::string ip;
        unsigned int port = 0;
        if (GetPeerIp(id, ip, port) == 1) {
            g_Board.Event(m_Name, "OnConnected", "id %d, peer %s:%u", id, ip.c_str(), port);
        } else {
            g_Board.Event(m_Name, "OnConnected", "id %d", id);
        }
        {
            // The id is stored before the event is counted, so once the main thread's wait for
            // "connected" returns, Ids() already includes this connection. The lock is released
            // first, so m_Lock and the board's lock are never held together here.
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Ids.push_back(id);
        }
        g_Board.Count(std::string(m_Name) + " connected");
    }
    void OnDisconnect(int id, int) override {
        g_Board.Event(m_Name, "OnDisconnect", "id %d", id);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // Removed before the count goes up, so after a wait for "disconnected" the id is no
            // longer listed.
            m_Ids.erase(std::remove(m_Ids.begin(), m_Ids.end(), id), m_Ids.end());
        }
        g_Board.Count(std::string(m_Name) + " disconnected");
    }
    void OnRecvPacket(int id, CKvPacket& packet, int) override {
        // Bulk packets are only counted: the tour sends up to 60 of them, and a printed line for
        // each would bury the other output.
        if (packet.GetType() == TYPE_BULK) {
            g_Board.Count(std::string(m_Name) + " bulk");
            return;
        }
        g_Board.Event(m_Name, "OnRecvPacket", "id %d, type %d, %d bytes:", id, packet.GetType(),
                      packet.GetLength());
        bool ok = ReadSampler(packet);
        CKvPacket reply(256);
        reply.SetType(TYPE_REPLY, true);
        reply << (ok ? "all 14 values arrived intact" : "some values were damaged");
        int result = SendPacket(id, reply, 0, 0);
        g_Board.Event(m_Name, "SendPacket", "reply to id %d -> %s", id, SendResult(result));
        // Nothing waits for "sampler bad". A damaged value shows up as SendSampler's wait for
        // "sampler ok" running out, which ends the demo.
        g_Board.Count(std::string(m_Name) + (ok ? " sampler ok" : " sampler bad"));
    }
    void OnSend(int) override { g_Board.Count(std::string(m_Name) + " OnSend"); }

private:
    const char* m_Name;
    std::mutex m_Lock;
    std::vector<int> m_Ids;
};

// A client: reports events, prints replies and broadcasts.
class DemoClient : public CKvClient {
public:
    explicit DemoClient(const char* name) : m_Name(name) {}
    ~DemoClient() override { ReleaseClient(); }

    void OnConnected(int id, int) override {
        g_Board.Event(m_Name, "OnConnected", "id %d", id);
        g_Board.Count(std::string(m_Name) + " connected");
    }
    void OnDisconnect(int id, int) override {
        g_Board.Event(m_Name, "OnDisconnect", "id %d", id);
        g_Board.Count(std::string(m_Name) + " disconnected");
    }
    void OnRecvPacket(int id, CKvPacket& packet, int) override {
        // Replies and broadcasts both carry a single string, so one read serves either type; the
        // type number goes into the counter name the main thread waits on.
        std::string text;
        packet >> text;
        g_Board.Event(m_Name, "OnRecvPacket", "id %d, type %d: \"%s\"", id, packet.GetType(),
                      text.c_str());
        g_Board.Count(std::string(m_Name) + " type " + std::to_string(packet.GetType()));
    }
    void OnSend(int id) override {
        // Printed once: a connection that waits to write raises OnSend each time it can.
        if (g_Board.Get(std::string(m_Name) + " OnSend") == 0) {
            g_Board.Event(m_Name, "OnSend", "id %d (socket writable)", id);
        }
        // Counted each time, although printed once: section [4] reports the total for alice.
        g_Board.Count(std::string(m_Name) + " OnSend");
    }

    const char* Name() const { return m_Name; }
    // Filled in by ConnectServer. It is this client's own id for the connection; the server
    // numbers its connections separately.
    int m_Id = 0;

private:
    const char* m_Name;
};

// Starts `server` on loopback with a port the system picks; the port, or 0.
int StartOnFreePort(DemoServer& server) {
    // 0 can stand for failure because a listening socket never has port 0.
    return server.StartServerAt("127.0.0.1", 0) == 1 ? server.GetListenPort() : 0;
}

void ConnectClient(DemoClient& client, int type, int port) {
    char host[] = "127.0.0.1";
    // && keeps the order: StartClient runs only after InitClient has succeeded, and ConnectServer
    // comes after both.
    Expect(client.InitClient(type) == 1 && client.StartClient() == 1, "client start");
    // With 0 as the last argument the call does not wait for the connection, so a result of 1 is
    // not yet a connection. The wait for OnConnected below completes it, and only then may the
    // caller send.
    int result = client.ConnectServer(host, port, client.m_Id, 0);
    g_Board.Event(client.Name(), "ConnectServer", "127.0.0.1:%d -> %d, id %d", port, result,
                  client.m_Id);
    Expect(result == 1, "ConnectServer");
    Expect(g_Board.WaitFor(std::string(client.Name()) + " connected", 1), "OnConnected");
}

void SendSampler(DemoClient& client, const char* server) {
    CKvPacket packet(8192);
    WriteSampler(packet);
    // The server may handle the packet before this call's own line is printed, so its event lines
    // can appear above "SendPacket".
    int result = client.SendPacket(client.m_Id, packet, 0, 0);
    g_Board.Event(client.Name(), "SendPacket", "type %d, %d bytes -> %s", TYPE_SAMPLER,
                  packet.GetLength(), SendResult(result));
    Expect(result == 0, "SendPacket");
    // Works once per server and client pair: the counts are totals, so a second call with the same
    // names would be satisfied at once by the first exchange.
    Expect(g_Board.WaitFor(std::string(server) + " sampler ok", 1), "sampler decoded");
    Expect(g_Board.WaitFor(std::string(client.Name()) + " type 101", 1), "reply received");
}

// Gives "ip:port", or "-" when the address cannot be had. The text serves both as a table cell and
// as a key to match the two ends of a connection.
std::string Address(CKvHost& host, int id, bool peer) {
    std::string ip;
    unsigned int port = 0;
    int result = peer ? host.GetPeerIp(id, ip, port) : host.GetLocalIp(id, ip, port);
    if (result != 1) {
        return "-";
    }
    return ip + ":" + std::to_string(port);
}

void PrintStatistics(DemoServer& server) {
    // The column widths here must match those of the row format below.
    g_Board.Note("%-5s %-22s %-22s %9s %9s %7s %7s %9s %9s", "id", "peer", "local", "sent B",
                 "recv B", "sent pk", "recv pk", "out B/s", "in B/s");
    for (int id : server.Ids()) {
        CKvNetStat stat;
        // A connection that has closed since Ids() was copied is skipped.
        if (server.GetNetStat(id, stat) != 1) {
            continue;
        }
        g_Board.Note(
            "%-5d %-22s %-22s %9lld %9lld %7lld %7lld %9lld %9lld", id,
            Address(server, id, true).c_str(), Address(server, id, false).c_str(),
            static_cast<long long>(stat.m_SendBytes), static_cast<long long>(stat.m_RecvBytes),
            static_cast<long long>(stat.m_SendPackets), static_cast<long long>(stat.m_RecvPackets),
            static_cast<long long>(stat.m_SendSpeed), static_cast<long long>(stat.m_RecvSpeed));
    }
}

void TcpTour() {
    DemoServer server("server");
    DemoClient alice("alice"), bob("bob"), carol("carol");

    g_Board.Heading("[1] TCP: a server and a client connect");
    Expect(server.InitServer(NET_TYPE_TCP) == 1, "InitServer(1)");
    int port = StartOnFreePort(server);
    Expect(port != 0, "StartServerAt");
    g_Board.Event("server", "StartServerAt", "listening on port %d", port);
    ConnectClient(alice, NET_TYPE_TCP, port);
    // Each side raises its own OnConnected, in no fixed order between them, so the client's event
    // does not show that the server has recorded the connection.
    Expect(g_Board.WaitFor("server connected", 1), "server OnConnected");

    g_Board.Heading("[2] TCP: a typed packet and its reply");
    SendSampler(alice, "server");

    g_Board.Heading("[3] TCP: a broadcast to three clients");
    ConnectClient(bob, NET_TYPE_TCP, port);
    ConnectClient(carol, NET_TYPE_TCP, port);
    // The total includes alice. The broadcast goes to the connections the server has at that
    // moment, so a client it had not yet accepted would miss the news.
    Expect(g_Board.WaitFor("server connected", 3), "three connections");
    CKvPacket news(256);
    news.SetType(TYPE_BROADCAST, true);
    news << "news for everyone";
    int result = server.SendPacket(-1, news, 0, 0);
    g_Board.Event("server", "SendPacket", "id -1 (every connection) -> %s", SendResult(result));
    for (DemoClient* client : {&alice, &bob, &carol}) {
        Expect(g_Board.WaitFor(std::string(client->Name()) + " type 200", 1), "broadcast");
    }

    g_Board.Heading("[4] TCP: per-connection statistics and addresses (GetNetStat)");
    // Taken before the traffic starts, so the time spent sending counts toward the 300 ms pause
    // below.
    auto started = std::chrono::steady_clock::now();
    int bulk = 0;
    for (DemoClient* client : {&alice, &bob, &carol}) {
        for (int i = 0; i < 20; ++i) {
            CKvPacket packet(2048);
            packet.SetType(TYPE_BULK, true);
            std::string filler(1000, 'x');
            packet.Write(filler.data(), static_cast<int>(filler.size()));
            // Counts only the packets that were taken, at most 3 x 20 = 60, so the wait below does
            // not expect a refused one to arrive.
            bulk += client->SendPacket(client->m_Id, packet, 0, 0) == 0 ? 1 : 0;
        }
    }
    Expect(g_Board.WaitFor("server bulk", bulk), "bulk traffic");
    // Rates are measured over windows of more than 200 ms.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(300));
    g_Board.Note("The server's side of each connection, after each client sent 20 packets of");
    g_Board.Note("1 KiB. Rates are per second since the connection was made.");
    PrintStatistics(server);
    g_Board.Note("OnSend events on alice's connection: %d (each time it waited to write and could)",
                 g_Board.Get("alice OnSend"));

    g_Board.Heading("[5] TCP: disconnects from either side");
    result = bob.Disconnect(bob.m_Id, 0);
    g_Board.Event("bob", "Disconnect", "id %d -> %d (no OnDisconnect on bob's side)", bob.m_Id,
                  result);
    Expect(g_Board.WaitFor("server disconnected", 1), "server sees bob leave");
    // The server's id for carol: the connection whose peer is carol's local address.
    int carolOnServer = -1;
    // Ids differ between the two sides, but the address pair is shared: what carol sees as her
    // local address, the server sees as the peer.
    for (int id : server.Ids()) {
        if (Address(server, id, true) == Address(carol, carol.m_Id, false)) {
            carolOnServer = id;
        }
    }
    result = server.Disconnect(carolOnServer, 0);
    g_Board.Event("server", "Disconnect", "id %d -> %d", carolOnServer, result);
    Expect(g_Board.WaitFor("carol disconnected", 1), "carol sees the server leave");

    g_Board.Heading("[6] TCP: stop and release");
    Expect(alice.StopClient() == 1 && bob.StopClient() == 1 && carol.StopClient() == 1,
           "StopClient");
    // The three ones can be fixed text because the Expect above has already ended the program if
    // any call returned something else.
    g_Board.Event("clients", "StopClient", "1, 1, 1");
    g_Board.Event("server", "StopServer", "%d", server.StopServer());
    // C++ does not fix the order in which these four arguments are evaluated, so no release may
    // depend on another having run. All four objects have been told to stop by now.
    g_Board.Event("all", "Release...", "%d %d %d %d", alice.ReleaseClient(), bob.ReleaseClient(),
                  carol.ReleaseClient(), server.ReleaseServer());
}

void RudpTour() {
    // The names differ from those in TcpTour because g_Board keeps its counts between the tours.
    // Reusing "server" would let the waits below succeed on old TCP events.
    DemoServer server("udp-srv");
    DemoClient dave("dave");

    g_Board.Heading("[7] Reliable UDP: a server and a client connect");
    Expect(server.InitServer(NET_TYPE_RUDP) == 1, "InitServer(0)");
    int port = StartOnFreePort(server);
    Expect(port != 0, "StartServerAt");
    g_Board.Event("udp-srv", "StartServerAt", "listening on UDP port %d", port);
    ConnectClient(dave, NET_TYPE_RUDP, port);
    Expect(g_Board.WaitFor("udp-srv connected", 1), "server OnConnected");

    g_Board.Heading("[8] Reliable UDP: the same typed packet");
    // The same function as on TCP: packets and events do not depend on the transport, only the
    // type given to InitServer and InitClient does.
    SendSampler(dave, "udp-srv");
    g_Board.Note("The server's side, kept per connection as on TCP:");
    PrintStatistics(server);

    g_Board.Heading("[9] Reliable UDP: disconnect, stop and release");
    int result = dave.Disconnect(dave.m_Id, 0);
    g_Board.Event("dave", "Disconnect", "id %d -> %d", dave.m_Id, result);
    // Waits for the server's event before anything is stopped, so the disconnect is seen to arrive
    // on its own and not as part of the shutdown.
    Expect(g_Board.WaitFor("udp-srv disconnected", 1), "server sees dave leave");
    g_Board.Event("dave", "StopClient", "%d", dave.StopClient());
    g_Board.Event("udp-srv", "StopServer", "%d", server.StopServer());
    g_Board.Event("both", "Release...", "%d %d", dave.ReleaseClient(), server.ReleaseServer());
}

}  // namespace

int main(int argc, char** argv) {
    const char usage[] =
        "usage: kvnet_demo\n"
        "Runs a server and clients on loopback, first on TCP, then on reliable UDP, and prints "
        "each step.\n";
    // With no option letters only --help is accepted, so the callback is never called and any
    // other argument ends with status 2.
    const int status = ParseCommandLine(argc, argv, "kvnet_demo", usage, "",
                                        [](int, const char*) { return true; });
    if (status >= 0) {
        return status;
    }
    auto started = std::chrono::steady_clock::now();
    std::printf(
        "KvNetLib demo (library version %s, interface generation %ld): both transports, "
        "loopback 127.0.0.1 only\n",
        KVNETLIB_VERSION_STRING, NetLibGetVer());
    std::printf("Columns: who, event or call, details. Events print as the library raises them.\n");
    std::fflush(stdout);
    // Comes before the first server or client is made. NetLibUninit follows only after both tours
    // have returned, when their local objects have been destroyed.
    Expect(NetLibInit() == 1, "NetLibInit");
    TcpTour();
    RudpTour();
    NetLibUninit();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Reached only if no Expect failed, since Fail ends the process. Dividing by 1000.0 keeps the
    // fraction: 1234 ms prints as 1.2 s.
    std::printf("\nDone in %.1f s: every step passed.\n", elapsed.count() / 1000.0);
    return 0;
}
