// Baseline server on libuv, written for speed: one loop; each connection reads into its own
// buffer, cuts the whole frames and writes them back with one uv_try_write straight from that
// buffer; only bytes the socket did not take are copied into a queued uv_write.
#include <uv.h>

#include "common.h"

using namespace bench;

namespace {

// Initial size of each connection's buffer, and the space added beyond the received bytes when
// OnAlloc grows it.
constexpr size_t READ_SPACE = 64 * 1024;

// Owns the handle and a read buffer that is kept for the life of the connection, which saves an
// allocation per read. OnClosed frees it once libuv has let go of the handle.
struct Connection {
    uv_tcp_t handle;
    std::vector<char> in = std::vector<char>(READ_SPACE);
    // Number of received bytes at the front of `in`; a frame always starts at index 0 when OnRead
    // returns normally.
    size_t have = 0;
};

// Holds output the socket did not take until OnWritten runs. The cast there relies on `request`
// being the first member.
struct WriteRequest {
    uv_write_t request;
    std::vector<char> bytes;
};

void OnClosed(uv_handle_t* handle) {
    delete static_cast<Connection*>(handle->data);
}

void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
    Connection* c = static_cast<Connection*>(handle->data);
    // Grows only when less than half of READ_SPACE is free. With 40000 bytes held in 65536, 25536
    // are free, so the size becomes 105536.
    if (c->in.size() - c->have < READ_SPACE / 2)
        c->in.resize(c->have + READ_SPACE);
    *buf = uv_buf_init(c->in.data() + c->have, static_cast<unsigned>(c->in.size() - c->have));
}

void OnWritten(uv_write_t* request, int) {
    delete reinterpret_cast<WriteRequest*>(request);
}

void Close(uv_stream_t* stream) {
    uv_close(reinterpret_cast<uv_handle_t*>(stream), OnClosed);
}

// Writes `n` bytes at once where the socket takes them, and queues a copy of the rest.
bool WriteBack(uv_stream_t* stream, const char* p, size_t n) {
    size_t done = 0;
    // A direct write is allowed only with an empty queue; otherwise these bytes would overtake the
    // ones queued earlier.
    if (uv_stream_get_write_queue_size(stream) == 0) {
        uv_buf_t buf = uv_buf_init(const_cast<char*>(p), static_cast<unsigned>(n));
        int r = uv_try_write(stream, &buf, 1);
        if (r < 0 && r != UV_EAGAIN)
            return false;
        // UV_EAGAIN counts as nothing written, so the whole range is queued below.
        done = r > 0 ? static_cast<size_t>(r) : 0;
    }
    if (done == n)
        return true;
    auto* w = new WriteRequest;
    // The copy is needed because OnRead shifts the caller's buffer as soon as this returns.
    w->bytes.assign(p + done, p + n);
    uv_buf_t buf = uv_buf_init(w->bytes.data(), static_cast<unsigned>(w->bytes.size()));
    return uv_write(&w->request, stream, &buf, 1, OnWritten) == 0;
}

void OnRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    Connection* c = static_cast<Connection*>(stream->data);
    if (n == 0)
        return;
    if (n < 0) {
        Close(stream);
        return;
    }
    c->have += static_cast<size_t>(n);
    size_t whole = 0;
    while (c->have - whole >= 4) {
        int32_t len = Le32(c->in.data() + whole);
        if (!ValidFrameLength(len)) {
            Close(stream);
            return;
        }
        if (c->have - whole < static_cast<size_t>(len)) {
            // Makes room for a frame larger than the buffer, so that its remainder can arrive in
            // few reads. A 200000-byte frame at the start grows the buffer to 200000.
            if (c->in.size() < whole + static_cast<size_t>(len))
                c->in.resize(whole + static_cast<size_t>(len));
            break;
        }
        whole += static_cast<size_t>(len);
    }
    if (whole == 0)
        return;
    // WriteBack reads straight from `in`, so the buffer may be compacted only after it returns.
    if (!WriteBack(stream, c->in.data(), whole)) {
        // Closing is asynchronous: `c` lives on until OnClosed, but there is no point in
        // compacting its buffer now.
        Close(stream);
        return;
    }
    std::memmove(c->in.data(), c->in.data() + whole, c->have - whole);
    c->have -= whole;
}

void OnConnection(uv_stream_t* server, int status) {
    if (status < 0)
        return;
    auto* c = new Connection;
    uv_tcp_init(server->loop, &c->handle);
    c->handle.data = c;
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->handle)) != 0) {
        // After uv_tcp_init the object may not be deleted directly; uv_close hands it to OnClosed.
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
