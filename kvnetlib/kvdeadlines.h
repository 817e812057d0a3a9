// SPDX-License-Identifier: MIT
// Internal header: the I/O thread's deadlines (inactivity time-outs, receive allowances), kept
// in order so that the next wait needs no walk over the connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// A binary min-heap of one deadline per id, with each id's place indexed so that setting or
// removing a deadline costs O(log n). Deadlines due at the same time come out in the order
// they were set.
//
// Threading: one owner (the I/O thread).
class CKvDeadlines {
public:
    // The wrapping millisecond tick (kvplat::TickCount) carried into a clock that does not
    // wrap; calls must come less than 2^31 ms apart.
    int64_t Now(uint32_t tick);

    void Set(int id, int64_t due);  // replaces the id's deadline, if any
    void Remove(int id);
    bool Has(int id) const { return m_Place.count(id) != 0; }
    size_t Size() const { return m_Heap.size(); }
    // The earliest deadline, or -1 when there is none.
    int64_t Earliest() const { return m_Heap.empty() ? -1 : m_Heap.front().due; }
    // Milliseconds from `now` until the earliest deadline: 0 when one is due, -1 when none.
    int64_t WaitFrom(int64_t now) const;
    // Removes every deadline due at or before `now` and appends its id to `ids`, earliest first.
    void TakeDue(int64_t now, std::vector<int>& ids);

private:
    struct Entry {
        int64_t due;
        uint64_t order;  // ties between equal deadlines go to the first set
        int id;
    };
    static bool Before(const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    }
    void Place(size_t at);
    void SiftUp(size_t at);
    void SiftDown(size_t at);
    void RemoveAt(size_t at);

    std::vector<Entry> m_Heap;
    std::unordered_map<int, size_t> m_Place;
    uint64_t m_NextOrder = 0;
    bool m_Started = false;
    uint32_t m_LastTick = 0;
    int64_t m_Clock = 0;
};
