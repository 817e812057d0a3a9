/*
 * Supplies the defaults of the event and transport interfaces: listener callbacks that do nothing,
 * except that a raw frame is wrapped and passed on, and optional provider operations that return 0
 * and leave their output arguments untouched. Events travel from a Notify method to the listener
 * set at that moment, and are dropped when there is none.
 */
#include "kvnetlib/kvnetprovider.h"

#include "kvnetlib/kvpacket.h"

// An override that does not call this version gets no OnRecvPacket. BeginRead comes first so that
// the handler starts reading after the head; the packet is a local and ends with this call.
void CKvNetListener::OnRecvice(int id, unsigned char* data, int length, int flag) {
    CKvPacket packet(data, length);
    packet.BeginRead();
    OnRecvPacket(id, packet, flag);
}

void CKvNetListener::OnRecvPacket(int, CKvPacket&, int) {}
void CKvNetListener::OnSend(int) {}
void CKvNetListener::OnConnected(int, int) {}
void CKvNetListener::OnDisconnect(int, int) {}

int CKvNetProvider::GetPeerIp(int, std::string&, unsigned int&) {
    return 0;
}
int CKvNetProvider::GetLocalIp(int, std::string&, unsigned int&) {
    return 0;
}
int CKvNetProvider::SetNetOption(int, CKvNetOption&) {
    return 0;
}
int CKvNetProvider::SetNetOption(CKvNetOption&) {
    return 0;
}
int CKvNetProvider::GetNetOption(int, CKvNetOption&) {
    return 0;
}
int CKvNetProvider::GetNetOption(CKvNetOption&) {
    return 0;
}
int CKvNetProvider::GetNetStat(int, CKvNetStat&) {
    return 0;
}
int CKvNetProvider::GetNetStat(CKvNetStat&) {
    return 0;
}
int CKvNetProvider::GetBufferRate(int, int, int&) {
    return 0;
}
int CKvNetProvider::StartAt(const char*, int) {
    return 0;
}
int CKvNetProvider::GetListenPort() {
    return 0;
}
int CKvNetProvider::SetMaxConnections(int) {
    return 0;
}
int CKvNetProvider::GetNetQuality(int, CKvNetQuality&) {
    return 0;
}
int CKvNetProvider::DisconnectLater(int) {
    return 0;
}

// Each reads the listener once, so a listener replaced meanwhile gets no half of an event.
void CKvNetProvider::NotifyRecvice(int id, unsigned char* data, int length, int flag) {
    // Testing and calling through one loaded pointer keeps a concurrent SetListener(nullptr) from
    // nulling it in between. The load does not keep the listener alive: it must outlive any call
    // already under way.
    if (CKvNetListener* listener = m_Listener.load()) {
        listener->OnRecvice(id, data, length, flag);
    }
}

void CKvNetProvider::NotifySend(int id) {
    if (CKvNetListener* listener = m_Listener.load()) {
        listener->OnSend(id);
    }
}

void CKvNetProvider::NotifyConnected(int id, int flag) {
    if (CKvNetListener* listener = m_Listener.load()) {
        listener->OnConnected(id, flag);
    }
}

void CKvNetProvider::NotifyDisconnect(int id, int flag) {
    if (CKvNetListener* listener = m_Listener.load()) {
        listener->OnDisconnect(id, flag);
    }
}
