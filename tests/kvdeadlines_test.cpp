/*
 * Checks CKvDeadlines, which keeps ids with a due time, from three sides: a small hand-made case
 * of ties, a long random run against an ordered map, and a tick that wraps past 32 bits. Set files
 * or moves an id, and TakeDue hands out the ids whose time is at or before the one given. What is
 * left then has to agree with the size, the earliest deadline or the remaining wait.
 */
#include "kvnetlib/kvdeadlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace {

TEST(KvDeadlines, EqualDeadlinesFireInTheOrderTheyWereSetAndAResetMovesToTheBack) {
    CKvDeadlines deadlines;
    for (int id : {7, 3, 9, 5}) {
        deadlines.Set(id, 100);
    }
    deadlines.Set(3, 100);  // set again: now the last of the four
    deadlines.Set(1, 50);
    std::vector<int> due;
    // 99 is one short of the four ids at 100, so only id 1 comes out. The next call at exactly 100
    // shows that a deadline equal to the time is due.
    deadlines.TakeDue(99, due);
    EXPECT_EQ(std::vector<int>({1}), due);
    due.clear();
    deadlines.TakeDue(100, due);
    EXPECT_EQ(std::vector<int>({7, 9, 5, 3}), due);
    EXPECT_EQ(0u, deadlines.Size());
    EXPECT_EQ(-1, deadlines.WaitFrom(100));
}

// Against a plain ordered model: any mix of sets, moves and removals comes out in deadline
// order, ties in setting order, each id once, and the wait always names the earliest.
TEST(KvDeadlines, TakesDueIdsInDeadlineOrderThroughAnyMixOfChanges) {
    // The fixed seed repeats the same steps in each run, so a step number in a failure can be
    // reached again.
    std::mt19937 random(16);
    CKvDeadlines deadlines;
    std::map<int, std::pair<int64_t, uint64_t>> model;  // id -> (due, setting order)
    uint64_t order = 0;
    int64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        const int id = static_cast<int>(random() % 300);
        switch (random() % 4) {
            case 0:
            case 1: {
                const int64_t due = now + static_cast<int64_t>(random() % 500);
                deadlines.Set(id, due);
                // A moved id takes a new order number and so falls behind ids already waiting for
                // the same time.
                model[id] = {due, order++};
                break;
            }
            case 2:
                deadlines.Remove(id);
                model.erase(id);
                break;
            default: {
                now += static_cast<int64_t>(random() % 40);
                std::vector<std::tuple<int64_t, uint64_t, int>> expected;
                for (auto it = model.begin(); it != model.end();) {
                    if (it->second.first <= now) {
                        expected.emplace_back(it->second.first, it->second.second, it->first);
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Tuples compare by due time, then by setting order. That number is unique, so the
                // id never decides.
                std::sort(expected.begin(), expected.end());
                std::vector<int> expectedIds;
                for (const auto& e : expected) {
                    expectedIds.push_back(std::get<2>(e));
                }
                std::vector<int> due;
                deadlines.TakeDue(now, due);
                ASSERT_EQ(expectedIds, due) << "step " << step;
            }
        }
        ASSERT_EQ(model.size(), deadlines.Size());
        // -1 can stand for an empty model because now starts at 0 and only grows, so no deadline
        // is negative.
        int64_t earliest = -1;
        for (const auto& entry : model) {
            if (earliest < 0 || entry.second.first < earliest) {
                earliest = entry.second.first;
            }
        }
        ASSERT_EQ(earliest, deadlines.Earliest()) << "step " << step;
    }
}

TEST(KvDeadlines, TheClockRunsOnWhereTheTickWraps) {
    CKvDeadlines deadlines;
    // This tick lies 0x100 before the wrap. Tick 0 must therefore read as start + 0x100, which
    // leaves 0x100 of the 0x200 set below, and tick 0x100 reaches the deadline.
    const int64_t start = deadlines.Now(0xFFFFFF00u);
    deadlines.Set(1, start + 0x200);
    EXPECT_EQ(start + 0x100, deadlines.Now(0x00000000u));
    EXPECT_EQ(0x100, deadlines.WaitFrom(deadlines.Now(0x00000000u)));
    const int64_t later = deadlines.Now(0x00000100u);
    std::vector<int> due;
    deadlines.TakeDue(later, due);
    EXPECT_EQ(std::vector<int>({1}), due);
}

}  // namespace
