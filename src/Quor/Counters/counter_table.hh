// A fixed table of counter cells found by a 64-bit key, for the hot paths: finding a cell is a
// hash and a few relaxed loads, a new key claims its slot with one compare-and-swap, and no lock
// is ever taken. Keys are never removed, so a cell once found stays the key's for the life of
// the process. Key 0 marks a free slot. A key that finds no slot within a few probes (the table
// is nearly full) shares the overflow cell, so counting never fails and never allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quor36 {

template <class Cell, size_t N>
class Counter_table {
    static_assert((N & (N - 1)) == 0, "the slot count is a power of two");

public:
    Cell& at(uint64_t _key) {
        size_t slot = mix(_key) & (N - 1);
        for (size_t probe = 0; probe < c_max_probes; ++probe, slot = (slot + 1) & (N - 1)) {
            uint64_t seen = keys_[slot].load(std::memory_order_relaxed);
            if (seen == _key) return cells_[slot];
            if (seen == 0 &&
                (keys_[slot].compare_exchange_strong(seen, _key, std::memory_order_relaxed) || seen == _key))
                return cells_[slot];
        }
        return overflow_;
    }

    // Calls _each(key, cell, false) for every claimed slot, then _each(0, overflow cell, true)
    // when anything went there.
    template <class Each>
    void each(Each _each) const {
        for (size_t slot = 0; slot < N; ++slot) {
            const uint64_t key = keys_[slot].load(std::memory_order_relaxed);
            if (key != 0) _each(key, cells_[slot], false);
        }
        if (!overflow_.empty()) _each(0, overflow_, true);
    }

private:
    static constexpr size_t c_max_probes = 32;

    static size_t mix(uint64_t _key) {
        _key ^= _key >> 33;
        _key *= 0xff51afd7ed558ccdULL;
        _key ^= _key >> 33;
        return size_t(_key);
    }

    std::array<std::atomic<uint64_t>, N> keys_{};
    std::array<Cell, N> cells_{};
    Cell overflow_{};
};

}  // namespace Quor36
