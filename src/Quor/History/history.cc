/*
 * Implements History, the value type that owns one Letter_case_ holder of history entries, and
 * read_entry, which turns one entry into a THistory_elem. Copying goes through share, which builds
 * a new holder and takes one more reference on each token. Moving hands the pointer over and
 * leaves the source null. Destruction and clear give every reference back through release.
 */
#include <Quor36/quor_history.hh>

#include <algorithm>
#include <utility>

#include "letter_case.hh"

namespace Quor36 {

namespace {

// Copies the token vector into a new holder and adds one reference per token, so the copy and the
// original are released independently. Null stays null.
Letter_case_ share(const Letter_case* _from) {
    if (_from == nullptr) return nullptr;
    Letter_case_ copy = new Letter_case{_from->token_vect};
    for (const Token& t : copy->token_vect)
        safe_add_ref_token(t);
    return copy;
}

void release(Letter_case_ _letter_case) {
    if (_letter_case == nullptr) return;
    for (Token& t : _letter_case->token_vect)
        release_entry(&t);
    delete _letter_case;
}

}  // namespace

History::History(Letter_case_ _letter_case) : letter_case_(_letter_case) {}

History::History(const History& _other) : letter_case_(share(_other.letter_case_)) {}

History::History(History&& _other) noexcept : letter_case_(std::exchange(_other.letter_case_, nullptr)) {}

History::~History() {
    clear();
}

History& History::operator=(Letter_case_ _letter_case) {
    // Adopting the holder already owned does nothing, because clearing first would free the very
    // holder that is then kept.
    if (_letter_case == letter_case_) return *this;
    clear();
    letter_case_ = _letter_case;
    return *this;
}

History& History::operator=(const History& _other) {
    // The copy is made before clear, so if allocating it throws, this history still holds its old
    // entries.
    if (&_other == this || _other.letter_case_ == letter_case_) return *this;
    Letter_case_ copy = share(_other.letter_case_);
    clear();
    letter_case_ = copy;
    return *this;
}

History& History::operator=(History&& _other) noexcept {
    if (&_other == this) return *this;
    clear();
    letter_case_ = std::exchange(_other.letter_case_, nullptr);
    return *this;
}

THistory_elem<void> History::operator[](unsigned int _index) const {
    return read_entry(letter_case_, _index);
}

THistory_elem<void> read_entry(const Letter_case* _letter_case, size_t _index) {
    THistory_elem<void> elem;
    if (_letter_case == nullptr || _index >= _letter_case->token_vect.size()) return elem;
    const Token& t = _letter_case->token_vect[_index];
    const Packet* pkt = get_header(t.header_mm);
    if (pkt == nullptr) return elem;
    // The arrival time and limit come from the header block alone. An entry without payload stops
    // here with size 0 and no buffer.
    elem.clock = Clock(pkt->arrival_cpu_clock_counter.time_since_epoch().count());
    elem.interval = pkt->header.limit.get_time();
    if (!t.has_data()) return elem;
    // Never more than the block holds, whatever its record says.
    elem.size = Pksize(std::min<size_t>(pkt->header.size, get_data_size(t.data_mm)));
    // With a header claiming 4096 bytes on a 1000-byte block, the size is 1000. Only a nonzero
    // size sets the buffer, so an empty payload leaves it unset.
    if (elem.size != 0) elem.buffer_ = get_data(t.data_mm);
    return elem;
}

size_t History::size() const {
    return letter_case_ == nullptr ? 0 : letter_case_->token_vect.size();
}

void History::clear() {
    // The pointer is taken out before release, so the history is already empty while its tokens
    // are freed.
    release(std::exchange(letter_case_, nullptr));
}

}  // namespace Quor36
