#include "kvtcptable.h"

#include "kvreadyset.h"
#include "kvsocketdata.h"
#include "platform/platform.h"

CKvTcpTable::~CKvTcpTable() {
    Clear();
}

CKvSocketData* CKvTcpTable::Find(int id) const {
    auto it = m_Map.find(id);
    return it == m_Map.end() ? nullptr : it->second;
}

void CKvTcpTable::Put(int id, CKvSocketData* data, bool admitted) {
    if (data == nullptr) {
        return;
    }
    const size_t sizeBefore = m_Map.size();
    CKvSocketData*& slot = m_Map[id];
    // A record still under this id cannot own the descriptor any more (the new connection
    // does), so it is deleted without closing it.
    if (slot != nullptr && slot != data) {
        slot->m_Socket = INVALID_SOCKET;
        DeleteRecord(slot);
    }
    slot = data;
    // One change, so the accept thread never sees the record counted twice.
    const int added = m_Map.size() > sizeBefore ? 1 : 0;
    m_Admitted.fetch_add(added - (admitted ? 1 : 0));
}

void CKvTcpTable::Remove(int id) {
    auto it = m_Map.find(id);
    if (it == m_Map.end() || it->second == nullptr) {
        return;
    }
    CKvSocketData* data = it->second;
    m_Map.erase(it);
    m_Admitted.fetch_sub(1);
    DeleteRecord(data);
}

void CKvTcpTable::Clear() {
    for (auto& entry : m_Map) {
        DeleteRecord(entry.second);
    }
    m_Map.clear();
}

void CKvTcpTable::DeleteRecord(CKvSocketData* data) {
    if (data == nullptr) {
        return;
    }
    if (data->m_Socket != INVALID_SOCKET) {
        m_ReadySet.Forget(data->m_Socket, data->m_WatchedEvents);
        kvplat::SocketClose(data->m_Socket);
    }
    delete data;
}
