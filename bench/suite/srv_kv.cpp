// The library's side of the server cases: a CKvServer on TCP (transport 1) or reliable UDP
// (transport 0), written against the public API only.
#include <kvnetlib/kvnetlib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common.h"

using namespace bench;

namespace {

// Bytes a blasting connection may have queued before its sender waits for OnSend, when the
// connection sets no limit of its own.
constexpr int64_t BLAST_WATERMARK = 1 << 20;
// Target size of one run of sends between two looks at the queue, so that the statistics are not
// fetched for each small frame.
constexpr int BLAST_BATCH_BYTES = 64 * 1024;

// Answers requests inside OnRecvPacket, except for a blast, which gets a detached thread because
// it goes on until the connection ends. That thread shares with the callbacks a stop flag, set by
// OnDisconnect, and a condition variable, signalled by OnSend.
class BenchServer : public CKvServer {
public:
    void OnRecvPacket(int id, CKvPacket& packet, int) override {
        switch (packet.GetType()) {
            case TYPE_ECHO:
                SendPacket(id, packet, 0, 0);
                break;
            case TYPE_SINK:
                // Relaxed order is enough: these are plain totals and no other data is published
                // through them.
                m_SinkFrames.fetch_add(1, std::memory_order_relaxed);
                m_SinkBytes.fetch_add(packet.GetLength(), std::memory_order_relaxed);
                break;
            case TYPE_QUERY:
                Reply(id);
                break;
            case TYPE_BLAST: {
                int size = 0;
                packet.Read(size);
                StartBlast(id, size);
                break;
            }
            default:
                break;
        }
    }

    // One condition variable serves all blasting threads, so each is woken and checks the queue of
    // its own connection.
    void OnSend(int) override { m_Writable.notify_all(); }

    void OnDisconnect(int id, int) override {
        std::lock_guard<std::mutex> guard(m_BlastLock);
        auto it = m_Blasting.find(id);
        if (it != m_Blasting.end()) {
            // The flag is shared with the sending thread, so it stays valid after the map entry is
            // erased.
            it->second->store(true);
            m_Blasting.erase(it);
        }
    }

private:
    void Reply(int id) {
        CKvPacket reply(64);
        reply.SetType(TYPE_REPLY, true);
        unsigned char counters[16];
        // The payload is 16 bytes, little-endian: the frame count first, then the byte count. The
        // totals are loaded one after the other, so a frame counted in between can show up in only
        // one of them.
        PutLe64(counters, m_SinkFrames.load());
        PutLe64(counters + 8, m_SinkBytes.load());
        reply.WriteData(counters, sizeof counters);
        SendPacket(id, reply, 0, 0);
    }

    // Sends frames to `id` from a thread of its own, keeping about BLAST_WATERMARK bytes queued.
    void StartBlast(int id, int size) {
        // This check also keeps an unusable size away from the division that computes the batch.
        if (!ValidFrameLength(size))
            return;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> guard(m_BlastLock);
            m_Blasting[id] = stop;
        }
        std::thread([this, id, size, stop] {
            std::vector<char> frame = MakeFrame(size, TYPE_BLASTED);
            unsigned char* bytes = reinterpret_cast<unsigned char*>(frame.data());
            // A size of 1000 gives 65 frames a batch; a size of 100000 divides to 0 and is raised
            // to 1.
            int batch = std::max(1, BLAST_BATCH_BYTES / size);
            // Stay well inside the connection's send-queue limit: a refused frame prints a line.
            CKvNetOption option;
            GetNetOption(id, option);
            // Half the limit less one batch, so a batch begun at the mark ends at half the limit.
            // For a limit of 1048576 and 1024-byte frames the batch is 64 and the mark 524288 -
            // 65536 = 458752.
            int64_t watermark = option.m_MaxSendBufferSize > 0
                                    ? option.m_MaxSendBufferSize / 2 - batch * size
                                    : BLAST_WATERMARK;
            while (!stop->load()) {
                CKvNetStat stat;
                // A second way out of the loop besides the stop flag: the thread ends once no
                // statistics can be had for the connection.
                if (GetNetStat(id, stat) != 1)
                    return;
                if (stat.m_SendBufferSize > watermark) {
                    std::unique_lock<std::mutex> lock(m_WritableLock);
                    // OnSend notifies without taking this lock, so a wake-up can be missed; the 1
                    // ms limit bounds the delay that causes.
                    m_Writable.wait_for(lock, std::chrono::milliseconds(1));
                    continue;
                }
                for (int i = 0; i < batch; ++i)
                    if (Send(id, bytes, size, 0, 0) != 0)
                        break;
            }
        }).detach();
    }

    std::atomic<int64_t> m_SinkFrames{0};
    std::atomic<int64_t> m_SinkBytes{0};
    // Guards m_Blasting, which StartBlast fills and OnDisconnect empties.
    std::mutex m_BlastLock;
    std::unordered_map<int, std::shared_ptr<std::atomic<bool>>> m_Blasting;
    // Protects no data; it is there because waiting on m_Writable requires a lock.
    std::mutex m_WritableLock;
    std::condition_variable m_Writable;
};

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    // Any value other than "udp" selects TCP.
    int transport = args.Get("transport", "tcp") == "udp" ? 0 : 1;
    BenchServer server;
    const int maxConnections = static_cast<int>(args.GetInt("max-connections", 0));
    // The short-circuit keeps the order: initialise, set the connection limit if one was given,
    // then start. The first step that fails skips the rest.
    if (!server.InitServer(transport) ||
        (maxConnections > 0 && !server.SetMaxConnections(maxConnections)) ||
        !server.StartServer(static_cast<unsigned>(args.GetInt("port")))) {
        Emit("ERROR cannot start the server");
        return 1;
    }
    Emit("READY");
    for (;;)
        pause();
}
