// Histories of the command and information patterns, read without copying.
//
// A command or information object keeps the last few messages it sent or received. Its
// see_history(n) returns a Letter_case: a holder of references to at most n of those
// messages, newest first. Hand it to a History at once: History is the only way to read the
// entries and the only way to release them. A Letter_case that never reaches a History keeps
// its messages alive for as long as the process runs; do not delete it yourself.
//
// The entries are the very blocks that were sent or received, kept alive by reference count:
// no payload is copied by see_history, by copying a History or by operator[]. A block stays
// alive, and the buffer_ pointer of every record read from it stays valid, as long as some
// History (or the pattern's own history) still refers to it: at least until the History the
// record came from is cleared, reassigned or destroyed. The bytes are the application's to
// read, never to write: the same block may still be on its way to a peer.
//
// Release every History before finalize: its references belong to the library's allocator.
// A History that outlives finalize drops its references without touching the blocks.
//
// Thread safety: distinct History objects, also copies sharing the same blocks, may be used
// and destroyed on different threads at the same time. One History object is not safe to
// change (assign, clear, destroy) on one thread while another thread uses it; concurrent
// reads (operator[], size, empty) of one unchanged History are safe.
#pragma once

#include <cstddef>

#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The holder returned by see_history: references to messages, newest at index 0. Opaque to the
// application; owned by the caller of see_history until handed to a History.
struct Letter_case;
using Letter_case_ = Letter_case*;

// One history entry as the application sees it.
//   buffer_   the payload; null when the message had no payload (size 0).
//   size      the payload size in bytes.
//   interval  the time limit the message carried, in seconds: for data sent periodically the
//             interval on the sending side and the time left at dispatch on the receiving
//             side; for posted data the infinite limit, 4290772992 seconds.
//   clock     steady-clock nanoseconds (as get_cpu_clock): the time of the post on the sending
//             side, the time of dispatch on the receiving side.
// A record of zeros stands for "no such entry".
template <typename T>
struct THistory_elem {
    T* buffer_ = nullptr;
    Pksize size = 0;
    double interval = 0;
    Clock clock = 0;
};

class QUOR36_API History {
public:
    // Holds nothing.
    History() = default;
    // Takes ownership of _letter_case (null allowed: then it holds nothing).
    History(Letter_case_ _letter_case);  // NOLINT: a see_history result converts implicitly
    // A new holder with the same entries, each block gaining references; copying a History
    // that holds nothing gives one that holds nothing.
    History(const History& _other);
    // Takes the other's holder; the other then holds nothing.
    History(History&& _other) noexcept;
    ~History();

    // Releases what it held, then takes ownership of _letter_case. Giving it the holder it
    // already owns changes nothing.
    History& operator=(Letter_case_ _letter_case);
    // Releases what it held, then shares the other's entries as the copy constructor does.
    // Assigning a History to itself changes nothing.
    History& operator=(const History& _other);
    History& operator=(History&& _other) noexcept;

    // True when a holder is owned, even an empty one.
    explicit operator bool() const { return letter_case_ != nullptr; }
    // The entry at _index (0 is the newest); a record of zeros when nothing is owned or _index
    // is not below size(). Reads only the message header.
    THistory_elem<void> operator[](unsigned int _index) const;
    // Number of entries; 0 when nothing is owned.
    size_t size() const;
    // True when nothing is owned or the holder has no entry.
    bool empty() const { return size() == 0; }
    // Releases every reference it holds, exactly once, and deletes the holder; holds nothing
    // afterwards.
    void clear();

private:
    Letter_case_ letter_case_ = nullptr;
};

}  // namespace Quor36
