// Baseline server written directly on ENet: the loop a user writes, one enet_host_service with
// a 1 ms wait per pass, every frame answered with a new reliable packet. --peers sets the peer
// slots (255 by default, as the library's host has).
#include <enet/enet.h>

#include "common.h"

using namespace bench;

static int64_t s_sinkFrames = 0;
static int64_t s_sinkBytes = 0;

static void OnReceive(ENetPeer* peer, ENetPacket* packet, uint8_t channel) {
    const char* data = reinterpret_cast<const char*>(packet->data);
    if (packet->dataLength < static_cast<size_t>(HEAD_SIZE))
        return;
    int32_t type = Le32(data + 4);
    if (type == TYPE_ECHO) {
        enet_peer_send(peer, channel,
                       enet_packet_create(data, packet->dataLength, ENET_PACKET_FLAG_RELIABLE));
    } else if (type == TYPE_SINK) {
        ++s_sinkFrames;
        s_sinkBytes += static_cast<int64_t>(packet->dataLength);
    } else if (type == TYPE_QUERY) {
        std::vector<char> reply = MakeReply(s_sinkFrames, s_sinkBytes);
        enet_peer_send(peer, channel,
                       enet_packet_create(reply.data(), reply.size(), ENET_PACKET_FLAG_RELIABLE));
    }
}

int main(int argc, char** argv) {
    Args args(argc, argv);
    if (enet_initialize() != 0)
        return 1;
    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(args.GetInt("port"));
    // As many peer slots as the workload needs; ENet walks every slot on each service call.
    size_t peers = static_cast<size_t>(args.GetInt("peers", 255));
    ENetHost* host = enet_host_create(&address, peers, 0, 0, 0);
    if (!host) {
        Emit("ERROR cannot bind");
        return 1;
    }
    Emit("READY");
    for (;;) {
        ENetEvent event;
        if (enet_host_service(host, &event, 1) <= 0)
            continue;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            OnReceive(event.peer, event.packet, event.channelID);
            enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            enet_peer_reset(event.peer);
        }
    }
}
