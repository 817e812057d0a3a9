// kvnet send: connects, sends frames, and prints every frame that comes back as its head and
// its payload, in hex or as typed values.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kvnetlib/kvnetlib.h>

#include "commands.h"
#include "options.h"
#include "values.h"

// The defaults and ranges quoted here are literals, repeated in SendCommand and Payload where the
// options are parsed, so a change in one place has to be made in the other. The 1023 bytes for a
// str follow from the string limit in values.cpp.
const char* const SEND_HELP =
    "usage: kvnet send --port N [options]\n"
    "  --host ADDRESS         server address (IPv4, or IPv6 with or without brackets, tcp\n"
    "                         only) or name (its addresses tried in order); default 127.0.0.1\n"
    "  --port N               server port, 1-65535 (required)\n"
    "  --transport tcp|rudp   transport (also 1 or 0); default tcp\n"
    "  --type T               frame type; default 1\n"
    "  --count N              frames to send; default 1\n"
    "  --size BYTES           payload of BYTES counting bytes (00 01 02 ...); default 16\n"
    "  --hex \"01 02 ff\"       payload given as hex\n"
    "  --text TEXT            payload given as text (its bytes, no terminator)\n"
    "  --values 'KIND:VALUE ...'\n"
    "                         payload of typed values, each written as the library's byte\n"
    "                         stream writes it (little-endian): byte char bool short ushort\n"
    "                         int uint (1 to 4 bytes), i64 u64 (8 bytes), float double, str\n"
    "                         (a counted string of at most 1023 bytes), bytes (a counted run\n"
    "                         given as hex), hex (raw bytes), old (the two-word int); a value\n"
    "                         may be quoted: 'int:5 str:\"two words\" i64:5000000000'\n"
    "  --reply 'KIND ...'     print each frame back as values of these kinds, in the form\n"
    "                         --values takes (e.g. 'int str'); a value that is not there\n"
    "                         shows as KIND:? and bytes left over as +N bytes: <hex>\n"
    "  --timeout SECONDS      time allowed for connecting, and for the server to take more of\n"
    "                         the frames still queued; default 3\n"
    "  --wait MS              time to wait for frames back once every frame has gone out;\n"
    "                         default 1000\n"
    "Closes only once the server has taken every frame. Exits 0 when every frame was sent,\n"
    "whatever came back; 1 when the server cannot be reached, a frame is refused, or frames\n"
    "still queued were not delivered (the server took none of them for --timeout seconds, or\n"
    "closed first); 2 for bad arguments.\n";

namespace {

// Largest payload: the default per-connection packet limit minus the head.
constexpr int MAX_PAYLOAD = 262144 - PACKET_HEAD_SIZE;

// Joins the transport's callbacks to the thread that runs SendCommand. The On... handlers record
// what happened under m_Lock and signal m_Changed; WaitConnected and WaitReceived sleep on that
// signal, while WaitQueueEmpty and CloseAfterSent poll the library's statistics instead.
// m_Connected and m_Lost are set and not cleared again, so one object serves one connection.
class SendHost : public CKvClient {
public:
    // `replyKinds`: how a frame back is printed; empty for hex.
    explicit SendHost(std::vector<std::string> replyKinds) : m_ReplyKinds(std::move(replyKinds)) {}
    // Releases the client here, while the lock, the condition variable and the reply kinds still
    // exist: the handlers use them, and they are destroyed before the base class destructor runs.
    // The early returns in SendCommand rely on this for their clean-up.
    ~SendHost() override { ReleaseClient(); }

    void OnConnected(int, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Connected = true;
        // Signalled while the lock is held, so a waiter cannot miss the change between testing its
        // condition and going to sleep.
        m_Changed.notify_all();
    }
    // Serves both a failed attempt to connect and a later loss: WaitConnected gives up on m_Lost,
    // WaitReceived stops waiting for more frames, and SendCommand picks its closing message by it.
    void OnDisconnect(int, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lost = true;
        m_Changed.notify_all();
    }
    void OnRecvice(int, unsigned char* data, int length, int) override {
        CKvPacket frame(data, length);
        // The length counts the head as well, so a frame shorter than the head would give a
        // negative payload size; the clamp makes it 0, and the body pointer is then not read for
        // payload bytes.
        int payload = std::max(0, length - PACKET_HEAD_SIZE);  // none in a frame cut short
        const unsigned char* body = data + PACKET_HEAD_SIZE;
        // Built before the lock is taken, since it needs only the frame and the constant
        // m_ReplyKinds. With reply kinds given, even an empty payload is decoded, so a missing
        // value is visible: for the kinds "int str" it shows as int:? rather than as nothing.
        std::string shown = !m_ReplyKinds.empty() ? DecodeValues(body, payload, m_ReplyKinds)
                            : payload > 0         ? Hex(body, payload, 64)
                                                  : "";
        std::lock_guard<std::mutex> lock(m_Lock);
        // Counted and printed under one lock, so by the time WaitReceived sees the total, the line
        // of that frame has been printed and the summary in SendCommand comes after it.
        ++m_Received;
        std::printf("recv  length %d  type %d  subtype %d  payload %d: %s\n", length,
                    frame.GetType(), frame.GetSubType(), payload, shown.c_str());
        m_Changed.notify_all();
    }

    // Waits until connected (true) or failed or timed out (false).
    bool WaitConnected(long seconds) {
        std::unique_lock<std::mutex> lock(m_Lock);
        // The condition is tested before sleeping and after each wake-up, so an event that came
        // before this call is not lost and a spurious wake-up does no harm.
        m_Changed.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return m_Connected || m_Lost; });
        // Both flags can be set when a server accepts and closes at once; that counts as not
        // connected.
        return m_Connected && !m_Lost;
    }
    // Waits until `frames` frames came back, the connection ended, or `ms` passed.
    int WaitReceived(int frames, long ms) {
        std::unique_lock<std::mutex> lock(m_Lock);
        // Uses >= because several frames may arrive before this thread wakes, or more frames than
        // were asked for. With ms at 0 it reports what has come so far without sleeping.
        m_Changed.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_Received >= frames || m_Lost; });
        return m_Received;
    }
    bool Lost() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lost;
    }

    // Waits until nothing is left queued for `id` (on reliable UDP: nothing unacknowledged).
    // 0 when that is so; otherwise the bytes still queued when the connection ended or when
    // none of them had gone for `seconds`.
    long long WaitQueueEmpty(int id, long seconds) {
        // -1 marks that no poll has succeeded yet; it cannot be confused with a real queue size,
        // and it makes the first reading start the clock.
        long long queued = -1;
        // The time of the last progress, not of the start: a slow server may take far longer than
        // `seconds` in all, as long as the queue keeps shrinking.
        auto moved = std::chrono::steady_clock::now();
        for (;;) {
            CKvNetStat stat;
            // The connection has no statistics any more, so what it held last has to come from the
            // previous poll. If the queue read 5000 and the connection then ended, the result is
            // 5000.
            if (GetNetStat(id, stat) != 1) {
                return queued < 0 ? 0 : queued;  // what it held when last seen
            }
            if (stat.m_SendBufferSize == 0) {
                return 0;
            }
            auto now = std::chrono::steady_clock::now();
            // Only a smaller queue counts as progress. With `seconds` at 3, readings of 9000,
            // 6000, 6000 restart the clock at the first 6000, and the wait gives up once 3 seconds
            // pass with no reading below it.
            if (queued < 0 || stat.m_SendBufferSize < queued) {
                moved = now;
            } else if (now - moved >= std::chrono::seconds(seconds)) {
                return stat.m_SendBufferSize;
            }
            // Kept for the next round, both to compare against and to report if the connection
            // ends in between.
            queued = stat.m_SendBufferSize;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Closes `id` once what was sent has gone out: the server reads to the end, then sees the
    // close. Waits at most `seconds` for the connection to end.
    void CloseAfterSent(int id, long seconds) {
        // Returns without waiting when the request is not accepted, as there is then no close to
        // wait for.
        if (DisconnectLater(id) != 1) {
            return;  // already gone
        }
        CKvNetStat stat;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The end of the connection is recognised by its statistics no longer being available. The
        // deadline bounds the wait when the peer does not finish the close.
        while (GetNetStat(id, stat) == 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    // Set by the constructor and constant afterwards, which is why OnRecvice may read it without
    // the lock.
    const std::vector<std::string> m_ReplyKinds;
    bool m_Connected = false;
    bool m_Lost = false;
    int m_Received = 0;
};

// Builds the payload once, before any connection is opened, so a bad option is reported without
// the server being contacted. SendCommand puts the same bytes in every frame.
std::vector<unsigned char> Payload(const Options& options) {
    // Each option that is present adds 1, so --hex together with --text gives 2 and is refused
    // below; none at all gives 0 and leads to the counting bytes with their default size.
    int given =
        options.Has("size") + options.Has("hex") + options.Has("text") + options.Has("values");
    if (given > 1) {
        throw UsageError{"give only one of --size, --hex, --text and --values"};
    }
    std::vector<unsigned char> payload;
    if (options.Has("values")) {
        // The limit goes along because EncodeValues writes into a buffer of that size and can name
        // the value that no longer fits.
        payload = EncodeValues(options.Text("values", ""), MAX_PAYLOAD);
    } else if (options.Has("hex")) {
        payload = ParseHex(options.Text("hex", ""));
    } else if (options.Has("text")) {
        std::string text = options.Text("text", "");
        // Copied by iterators, so the string's terminator is not part of the payload.
        payload.assign(text.begin(), text.end());
    } else {
        long size = options.Number("size", 16, 0, MAX_PAYLOAD, "--size");
        for (long i = 0; i < size; ++i) {
            // The cast keeps the low eight bits, so the pattern starts again every 256 bytes: byte
            // 255 is ff, byte 256 is 00.
            payload.push_back(static_cast<unsigned char>(i));
        }
    }
    // Matters for --hex and --text, whose length nothing has checked so far; --size is limited by
    // its range and --values by its buffer. It also ensures that the casts to int in SendCommand
    // cannot overflow.
    if (payload.size() > static_cast<size_t>(MAX_PAYLOAD)) {
        throw UsageError{"payload of " + std::to_string(payload.size()) + " bytes is above " +
                         std::to_string(MAX_PAYLOAD)};
    }
    return payload;
}

}  // namespace

int SendCommand(const std::vector<std::string>& args) {
    Options options(args,
                    {"host", "port", "transport", "type", "count", "size", "hex", "text", "values",
                     "reply", "timeout", "wait"},
                    {});
    std::string host = options.Text("host", "127.0.0.1");
    if (!options.Has("port")) {
        throw UsageError{"--port is required"};
    }
    int port = static_cast<int>(options.Number("port", 0, 1, 65535, "port"));
    int transport = ParseTransport(options.Text("transport", "tcp"));
    // The lower bound is written as a subtraction because 2147483648 does not fit a 32-bit long,
    // and a minus sign would only be applied to it afterwards.
    int type = static_cast<int>(options.Number("type", 1, -2147483647L - 1, 2147483647L, "--type"));
    int count = static_cast<int>(options.Number("count", 1, 1, 1000000, "--count"));
    long timeout = options.Number("timeout", 3, 1, 3600, "--timeout");
    long wait = options.Number("wait", 1000, 0, 3600000, "--wait");
    std::vector<unsigned char> payload = Payload(options);
    std::vector<std::string> replyKinds;
    if (options.Has("reply")) {
        replyKinds = ParseKinds(options.Text("reply", ""));
    }

    SendHost client(std::move(replyKinds));
    if (client.InitClient(transport) != 1 || client.StartClient() != 1) {
        PrintError("send", "cannot create the transport");
        return 1;
    }
    std::string where = EndpointText(host, static_cast<unsigned>(port));
    int id = 0;
    // A result of 1 only means that the attempt has started. Whether the server answered is
    // learned from the callbacks, through WaitConnected.
    if (client.ConnectServer(&host[0], port, id, 0) != 1) {
        PrintError("send", "cannot reach " + where + " (unknown host or no route)");
        return 1;
    }
    if (!client.WaitConnected(timeout)) {
        PrintError("send", "cannot reach " + where + " (refused or no answer within " +
                               std::to_string(timeout) + " s)");
        return 1;
    }

    long long bytes = 0;
    for (int i = 0; i < count; ++i) {
        // Sized for head and payload together; the check in Payload keeps the sum within 262144.
        CKvPacket frame(PACKET_HEAD_SIZE + static_cast<int>(payload.size()));
        frame.SetType(type, true);
        if (!payload.empty()) {
            frame.WriteData(payload.data(), static_cast<int>(payload.size()));
        }
        // Success is 0 here, unlike the calls above, which return 1. A refusal ends the command at
        // once, and the frames before it are not waited for.
        if (client.SendPacket(id, frame, 0, 0) != 0) {
            PrintError("send", "frame " + std::to_string(i + 1) + " refused by the transport");
            return 1;
        }
        bytes += frame.GetLength();
    }
    // A plain Disconnect would drop what the transport still holds.
    const long long undelivered = client.WaitQueueEmpty(id, timeout);
    // Comes after the queue has been waited for, so --wait is counted from when the frames have
    // gone out and not from when they were queued. It expects one frame back per frame sent; a
    // server that answers nothing costs the full --wait.
    int received = client.WaitReceived(count, wait);
    std::printf("sent %d frames (%lld bytes) to %s over %s; %d frames back%s\n", count, bytes,
                where.c_str(), TransportName(transport), received,
                client.Lost() ? "; the server closed the connection" : "");
    if (undelivered != 0) {
        PrintError("send", std::to_string(undelivered) + " bytes of the frames not delivered (" +
                               (client.Lost() ? std::string("the server closed the connection")
                                              : "the server took none for " +
                                                    std::to_string(timeout) + " s") +
                               ")");
        // An immediate disconnect is right here: the queue has stopped moving or the connection is
        // gone, so CloseAfterSent would only wait once more for the same bytes.
        client.Disconnect(id, 0);
        // The transport's own thread carries out a Disconnect at its next pass; Stop before
        // that would leave a reliable-UDP peer to find out by its time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.StopClient();
        return 1;
    }
    // Reached with nothing left in the queue, so this wait is for the close itself. The exit
    // status stays 0 even if the time runs out, because the frames are already delivered.
    client.CloseAfterSent(id, timeout);
    client.StopClient();
    return 0;
}
