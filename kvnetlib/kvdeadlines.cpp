/*
 * Keeps one deadline per id in a binary min-heap, while a map records each id's heap index. Each
 * swap or move in the heap is followed by Place for the entries that changed position, because Set
 * and Remove trust that index.
 */
#include "kvdeadlines.h"

#include <utility>

// The unsigned difference survives a wrap: from 0xFFFFFFF0 to 0x10 it adds 32. The first call adds
// 0.
int64_t CKvDeadlines::Now(uint32_t tick) {
    if (!m_Started) {
        m_Started = true;
        m_LastTick = tick;
        m_Clock = tick;
    }
    m_Clock += static_cast<uint32_t>(tick - m_LastTick);
    m_LastTick = tick;
    return m_Clock;
}

// A replaced deadline takes a new order number, so it queues behind equal ones set earlier.
void CKvDeadlines::Set(int id, int64_t due) {
    auto found = m_Place.find(id);
    if (found != m_Place.end()) {
        RemoveAt(found->second);
    }
    m_Heap.push_back(Entry{due, m_NextOrder++, id});
    m_Place[id] = m_Heap.size() - 1;
    SiftUp(m_Heap.size() - 1);
}

void CKvDeadlines::Remove(int id) {
    auto found = m_Place.find(id);
    if (found != m_Place.end()) {
        RemoveAt(found->second);
    }
}

int64_t CKvDeadlines::WaitFrom(int64_t now) const {
    if (m_Heap.empty()) {
        return -1;
    }
    const int64_t due = m_Heap.front().due;
    return due > now ? due - now : 0;
}

void CKvDeadlines::TakeDue(int64_t now, std::vector<int>& ids) {
    while (!m_Heap.empty() && m_Heap.front().due <= now) {
        ids.push_back(m_Heap.front().id);
        RemoveAt(0);
    }
}

void CKvDeadlines::RemoveAt(size_t at) {
    // Must come first, while the slot still holds the departing id.
    m_Place.erase(m_Heap[at].id);
    const size_t last = m_Heap.size() - 1;
    if (at != last) {
        m_Heap[at] = m_Heap[last];
        m_Heap.pop_back();
        Place(at);
        // The last entry may come from another branch, so it can belong below or above this slot;
        // at most one sift moves anything.
        SiftDown(at);
        SiftUp(at);
    } else {
        m_Heap.pop_back();
    }
}

void CKvDeadlines::Place(size_t at) {
    m_Place[m_Heap[at].id] = at;
}

void CKvDeadlines::SiftUp(size_t at) {
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!Before(m_Heap[at], m_Heap[parent])) {
            break;
        }
        std::swap(m_Heap[at], m_Heap[parent]);
        Place(at);
        Place(parent);
        at = parent;
    }
}

void CKvDeadlines::SiftDown(size_t at) {
    for (;;) {
        const size_t left = 2 * at + 1;
        const size_t right = left + 1;
        size_t first = at;
        if (left < m_Heap.size() && Before(m_Heap[left], m_Heap[first])) {
            first = left;
        }
        if (right < m_Heap.size() && Before(m_Heap[right], m_Heap[first])) {
            first = right;
        }
        if (first == at) {
            return;
        }
        std::swap(m_Heap[at], m_Heap[first]);
        Place(at);
        Place(first);
        at = first;
    }
}
