// A plain model of the tuple search, written step by step with no shortcut: the sliding-window
// pass over the condition lists and the breadth-first tuple enumeration for one start. The
// harnesses compare the search against it.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace vadar::fuzzing {

using List = std::vector<std::uint64_t>;
using Tuple = std::vector<std::uint64_t>;

// Every tuple of one start, breadth first: a queue of partial tuples, each expansion walking
// the whole next window and keeping the candidates in window order.
inline std::vector<Tuple> modelTuples(const std::vector<std::uint32_t>& bounds,
                                      const std::vector<List>& windows) {
    struct Entry {
        Tuple partial;
        std::size_t step;
        std::uint64_t last;
    };
    std::vector<Tuple> tuples;
    const std::size_t steps = windows.size();
    std::deque<Entry> queue;
    queue.push_back(Entry{Tuple{windows[0][0]}, 0, windows[0][0]});
    while (!queue.empty()) {
        const Entry entry = queue.front();
        queue.pop_front();
        const std::uint64_t gap = bounds[entry.step];
        List candidates;
        for (const std::uint64_t c : windows[entry.step + 1]) {
            if (entry.last <= c && c <= entry.last + gap) candidates.push_back(c);
        }
        for (const std::uint64_t c : candidates) {
            Tuple extended = entry.partial;
            extended.push_back(c);
            if (entry.step + 1 == steps - 1) {
                tuples.push_back(extended);
            } else {
                queue.push_back(Entry{extended, entry.step + 1, c});
            }
        }
    }
    return tuples;
}

// The key window's upper edge stops at the largest key instead of wrapping round.
inline std::uint64_t saturatingAdd(std::uint64_t key, std::uint32_t bound) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    return top - key < bound ? top : key + bound;
}

// The whole search over `keys`: returns the tuples as rows, start by start in the order of
// list 0. Reads conditions 0 to bounds.size(); further lists are ignored.
inline std::vector<Tuple> modelSearch(const std::vector<std::uint32_t>& bounds,
                                      const std::uint64_t* keys,
                                      const std::vector<List>& conditions) {
    const std::size_t steps = bounds.size() + 1;
    std::vector<Tuple> found;
    std::vector<std::size_t> cursor(steps, 0);
    for (; cursor[0] < conditions[0].size(); ++cursor[0]) {
        for (std::size_t k = 1; k < steps; ++k) {
            if (cursor[k] == conditions[k].size()) return found;
        }
        std::vector<List> windows(steps);
        const std::uint64_t start = conditions[0][cursor[0]];
        windows[0].push_back(start);
        std::uint64_t lower = keys[start];
        std::uint64_t upper = saturatingAdd(keys[start], bounds[0]);
        bool everyWindowFilled = true;
        for (std::size_t k = 1; k < steps; ++k) {
            const List& list = conditions[k];
            while (cursor[k] < list.size() && keys[list[cursor[k]]] < lower) ++cursor[k];
            if (cursor[k] == list.size()) {
                everyWindowFilled = false;
                break;
            }
            const std::uint64_t edgeKey = keys[list[cursor[k]]];
            if (everyWindowFilled) {
                for (std::size_t i = cursor[k]; i < list.size() && keys[list[i]] <= upper; ++i) {
                    windows[k].push_back(list[i]);
                }
            }
            lower = edgeKey;
            if (windows[k].empty()) {
                // the later steps only move their lower edges
                everyWindowFilled = false;
            } else if (k + 1 < steps) {
                upper = saturatingAdd(keys[windows[k].back()], bounds[k]);
            }
        }
        if (everyWindowFilled) {
            for (Tuple& tuple : modelTuples(bounds, windows)) found.push_back(std::move(tuple));
        }
    }
    return found;
}

}  // namespace vadar::fuzzing
