// SPDX-License-Identifier: MIT
// Internal header: the TCP provider's connection table: every record by id, and the limit on
// how many connections it serves.
#pragma once

#include <atomic>
#include <unordered_map>

#include "kvlock.h"

class CKvReadySet;
class CKvSocketData;

constexpr int MAX_TCP_CONNECTIONS = 512;  // the default; SetMaxConnections raises it
constexpr int TCP_MAX_CONNECTIONS_LIMIT = 65535;

// Threading: Lock() is the provider's outermost lock; every other call but IsFull and Admit is
// made with it held. A record in the table is owned by it: Remove and Clear close its socket and
// delete it.
class CKvTcpTable {
public:
    using Map = std::unordered_map<int, CKvSocketData*>;

    explicit CKvTcpTable(CKvReadySet& readySet) : m_ReadySet(readySet) {}
    ~CKvTcpTable();  // deletes what is left
    CKvTcpTable(const CKvTcpTable&) = delete;
    CKvTcpTable& operator=(const CKvTcpTable&) = delete;

    CKvLock& Lock() { return m_Lock; }

    CKvSocketData* Find(int id) const;
    // `admitted`: an accepted record, already counted by the accept thread's Admit.
    void Put(int id, CKvSocketData* data, bool admitted = false);
    void Remove(int id);
    void Clear();
    size_t Size() const { return m_Map.size(); }
    Map::const_iterator begin() const { return m_Map.begin(); }
    Map::const_iterator end() const { return m_Map.end(); }

    // Closes the record's socket (out of the readiness set first) and deletes it.
    void DeleteRecord(CKvSocketData* data);

    // The accept thread, without the lock: whether a new connection would pass the limit, and
    // counting one on its way into the table.
    bool IsFull() const { return m_Admitted.load() >= m_Limit; }
    void Admit() { m_Admitted.fetch_add(1); }
    void ForgetAdmitted() { m_Admitted = 0; }
    // How many connections the table admits; set only while no accept thread runs.
    int Limit() const { return m_Limit; }
    void SetLimit(int limit) { m_Limit = limit; }

private:
    CKvReadySet& m_ReadySet;
    Map m_Map;
    CKvLock m_Lock;
    // Entries plus accepted connections on their way in, so the accept thread keeps the limit
    // without waiting for a pass of the I/O thread.
    std::atomic<int> m_Admitted{0};
    int m_Limit = MAX_TCP_CONNECTIONS;
};
