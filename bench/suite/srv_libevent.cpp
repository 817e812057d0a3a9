// Baseline server on libevent: bufferevents; whole frames are moved from the input to the output
// evbuffer without copying.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "common.h"

using namespace bench;

namespace {

// Handles the end of a connection. Freeing the bufferevent also closes its socket, because
// OnAccept creates it with BEV_OPT_CLOSE_ON_FREE.
void OnEvent(bufferevent* bev, short events, void*) {
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        bufferevent_free(bev);
}

// Moves each complete frame to the output. A partial frame simply stays in the input evbuffer
// until more bytes arrive and this runs again, so no state is kept per connection.
void OnRead(bufferevent* bev, void*) {
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer* output = bufferevent_get_output(bev);
    for (;;) {
        size_t available = evbuffer_get_length(input);
        if (available < 4)
            return;
        int32_t len;
        // Copies the length without draining it, because the length word is part of the frame that
        // is echoed.
        evbuffer_copyout(input, &len, 4);
        if (!ValidFrameLength(len)) {
            // `input` and `output` belong to `bev`, so neither may be used after this call.
            bufferevent_free(bev);
            return;
        }
        if (available < static_cast<size_t>(len))
            return;
        evbuffer_remove_buffer(input, output, static_cast<size_t>(len));
    }
}

void OnAccept(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void*) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    event_base* base = evconnlistener_get_base(listener);
    bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    // No write callback is needed: libevent sends what OnRead puts in the output buffer by itself.
    bufferevent_setcb(bev, OnRead, nullptr, OnEvent, nullptr);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    RaiseFileLimit();
    event_base* base = event_base_new();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(args.GetInt("port")));
    // Listens on the loopback address only, so clients must run on the same machine.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    evconnlistener* listener =
        evconnlistener_new_bind(base, OnAccept, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                1024, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (!listener) {
        Emit("ERROR cannot listen");
        return 1;
    }
    Emit("READY");
    return event_base_dispatch(base);
}
