// Baseline server on libuv: one loop; each read goes into a buffer allocated when data is there,
// whole frames are echoed with one uv_write, and an idle connection keeps no buffer.
#include <uv.h>

#include "common.h"

using namespace bench;

namespace {

// Free space that OnAlloc guarantees for each read.
constexpr size_t READ_CHUNK = 64 * 1024;

// Heap-allocated per client and reachable through handle.data. Once the handle is initialised, the
// object may be freed only in OnClosed, because libuv uses the handle until then.
struct Connection {
    uv_tcp_t handle;
    std::vector<char> in;  // holds a partial frame between reads, empty otherwise
    // Bytes of `in` that hold received data; in.size() also counts the free space offered to the
    // next read.
    size_t inLength = 0;
};

// Keeps the bytes of one uv_write alive until it completes. `request` must stay the first member,
// since OnWritten casts its address back to the whole struct.
struct WriteRequest {
    uv_write_t request;
    std::vector<char> bytes;
};

void OnClosed(uv_handle_t* handle) {
    delete static_cast<Connection*>(handle->data);
}

void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
    Connection* c = static_cast<Connection*>(handle->data);
    // With 100 bytes kept in a 65536-byte buffer, 65436 are free, which is less than a chunk, so
    // the buffer grows to 65636.
    if (c->in.size() - c->inLength < READ_CHUNK)
        c->in.resize(c->inLength + READ_CHUNK);
    *buf =
        uv_buf_init(c->in.data() + c->inLength, static_cast<unsigned>(c->in.size() - c->inLength));
}

void OnWritten(uv_write_t* request, int) {
    delete reinterpret_cast<WriteRequest*>(request);
}

void OnRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    Connection* c = static_cast<Connection*>(stream->data);
    // libuv reports 0 when there was nothing to read after all. OnAlloc has already made a buffer
    // by then, so it is released here if no partial frame is in it.
    if (n == 0) {
        if (c->inLength == 0)
            std::vector<char>().swap(c->in);
        return;
    }
    if (n < 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(stream), OnClosed);
        return;
    }
    c->inLength += static_cast<size_t>(n);
    size_t offset = 0;
    while (c->inLength - offset >= 4) {
        int32_t len = Le32(c->in.data() + offset);
        // After a bad length no later frame can be located, so the connection closes, and the
        // frames counted in `offset` are not echoed.
        if (!ValidFrameLength(len)) {
            uv_close(reinterpret_cast<uv_handle_t*>(stream), OnClosed);
            return;
        }
        if (c->inLength - offset < static_cast<size_t>(len))
            break;
        offset += static_cast<size_t>(len);
    }
    if (offset > 0) {
        auto* w = new WriteRequest;
        // The copy lets `in` be compacted and reused at once while the write is still under way.
        w->bytes.assign(c->in.data(), c->in.data() + offset);
        uv_buf_t buf = uv_buf_init(w->bytes.data(), static_cast<unsigned>(w->bytes.size()));
        uv_write(&w->request, stream, &buf, 1, OnWritten);
        // Moves the partial frame to the front, where the next call expects a length word. Source
        // and target can overlap, hence memmove.
        std::memmove(c->in.data(), c->in.data() + offset, c->inLength - offset);
        c->inLength -= offset;
    }
    if (c->inLength == 0)
        std::vector<char>().swap(c->in);
}

void OnConnection(uv_stream_t* server, int status) {
    if (status < 0)
        return;
    auto* c = new Connection;
    uv_tcp_init(server->loop, &c->handle);
    c->handle.data = c;
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->handle)) != 0) {
        // The handle is already registered with the loop, so it has to go through uv_close, and
        // OnClosed frees the memory.
        uv_close(reinterpret_cast<uv_handle_t*>(&c->handle), OnClosed);
        return;
    }
    uv_tcp_nodelay(&c->handle, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->handle), OnAlloc, OnRead);
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    RaiseFileLimit();
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    sockaddr_in address;
    uv_ip4_addr("127.0.0.1", static_cast<int>(args.GetInt("port")), &address);
    if (uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&address), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&server), 1024, OnConnection) != 0) {
        Emit("ERROR cannot listen");
        return 1;
    }
    Emit("READY");
    return uv_run(loop, UV_RUN_DEFAULT);
}
