#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unorm2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane::text {

namespace {

#ifdef CORVANE_TESTING
std::atomic<bool> forcedLibraryFailure{false};
#endif

bool libraryFailureForced() {
#ifdef CORVANE_TESTING
    return forcedLibraryFailure.load();
#else
    return false;
#endif
}

}  // namespace

#ifdef CORVANE_TESTING
void setUnicodeLibraryFailureForTesting(bool fail) { forcedLibraryFailure.store(fail); }
#endif

std::optional<std::string> graphemePrefix(std::string_view value, std::size_t count) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
    UErrorCode status = libraryFailureForced() ? U_MISSING_RESOURCE_ERROR : U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || iterator == nullptr) return std::nullopt;
    iterator->setText(unicode);
    int32_t cut = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        int32_t boundary = iterator->next();
        if (boundary == icu::BreakIterator::DONE) return std::string(value);
        cut = boundary;
    }
    std::string out;
    unicode.tempSubString(0, cut).toUTF8String(out);
    return out;
}

namespace {

// Storage that may hold a secret, wiped when it leaves scope. It grows by copying into a block
// twice as large and wiping the old one, so no unwiped copy is left behind by a reallocation.
template <typename T>
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)), data_(new T[capacity_]) {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { secureWipe(data_.get(), capacity_ * sizeof(T)); }

    void push(T value) {
        if (size_ == capacity_) reserve(2 * capacity_);
        data_[size_++] = value;
    }
    // The size made at least `size`; added elements hold what the storage held.
    void growTo(std::size_t size) {
        if (size > capacity_) reserve(std::max(size, 2 * capacity_));
        size_ = std::max(size_, size);
    }
    // Empty again, with room for at least `capacity` elements: what it held is wiped first, and a
    // block that is large enough is kept, so a search after another takes no new memory.
    void reuse(std::size_t capacity) {
        secureWipe(data_.get(), size_ * sizeof(T));
        size_ = 0;
        if (capacity > capacity_) {
            data_.reset(new T[capacity]);
            capacity_ = capacity;
        }
    }
    std::size_t capacity() const { return capacity_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    T operator[](std::size_t at) const { return data_[at]; }

private:
    void reserve(std::size_t capacity) {
        std::unique_ptr<T[]> larger(new T[capacity]);
        std::copy_n(data_.get(), size_, larger.get());
        secureWipe(data_.get(), capacity_ * sizeof(T));
        data_ = std::move(larger);
        capacity_ = capacity;
    }

    std::size_t capacity_;
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

// Offsets are 32-bit, which keeps the index of a text at a few bytes per character; a text that
// would not fit them (a gigabyte and more) cannot be searched and is withheld whole.
using Offset = std::uint32_t;
// A scalar decomposes into at most this many scalars (U+1FA2 and its like, with three marks).
constexpr std::size_t kMostDecomposedScalars = 4;
constexpr std::size_t kLongestSearchedText = std::numeric_limits<Offset>::max() / kMostDecomposedScalars;
// The UTF-16 units of the longest canonical decomposition (four scalars, two of them outside the
// basic plane), with room to spare.
constexpr int32_t kDecompositionUnits = 16;
// No scalar below U+00C0 decomposes or combines: ASCII text is taken without asking the library.
constexpr char32_t kFirstDecomposable = 0xC0;

// UTF-8 decoded into scalars (an ill-formed sequence as U+FFFD), with the UTF-8 offset of each.
struct DecodedText {
    explicit DecodedText(std::size_t bytes) : scalars(bytes) { byteOffset.reserve(bytes + 1); }
    // Empty, with room for a text of `bytes`; what the last text left is wiped.
    void reuse(std::size_t bytes) {
        scalars.reuse(bytes);
        byteOffset.clear();
        byteOffset.reserve(bytes + 1);
    }
    WipedBuffer<char32_t> scalars;    // a UTF-8 byte gives at most one scalar
    std::vector<Offset> byteOffset;   // per scalar, plus one past the end
    std::size_t count() const { return scalars.size(); }
};

void decode(std::string_view value, DecodedText& decoded) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const auto size = static_cast<int32_t>(value.size());
    int32_t i = 0;
    while (i < size) {
        decoded.byteOffset.push_back(static_cast<Offset>(i));
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        decoded.scalars.push(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    decoded.byteOffset.push_back(static_cast<Offset>(value.size()));
}

// A decomposed scalar with its canonical combining class in the top byte: equal units are equal
// scalars, and the class is at hand where marks are ordered and compared.
using Unit = std::uint32_t;
Unit unitOf(char32_t scalar, std::uint8_t combiningClass) { return (Unit{combiningClass} << 24) | scalar; }
std::uint8_t classOf(Unit unit) { return static_cast<std::uint8_t>(unit >> 24); }

// One piece of the canonical decomposition (NFD) of a text: a starter (class 0) and the combining
// marks after it, in canonical order (a text's first piece may be marks alone). Nothing reorders
// across a starter, so the decomposition of a text is the run of its pieces, and what is
// canonically equivalent to a run of pieces is a run of the text's whole characters.
struct Piece {
    Offset begin;        // its units
    Offset end;
    Offset firstScalar;  // the scalars of the text it comes from (one scalar may give several pieces)
    Offset endScalar;
    bool starter;
    bool complete;       // false when marks past the bound were left out
};

struct CanonicalPieces {
    explicit CanonicalPieces(std::size_t scalars) : units(scalars) { pieces.reserve(scalars); }
    // Empty, with room for the pieces of `scalars` scalars; the last text's units are wiped.
    void reuse(std::size_t scalars) {
        units.reuse(scalars);
        pieces.clear();
        pieces.reserve(scalars);
    }
    WipedBuffer<Unit> units;
    std::vector<Piece> pieces;
};

// The full canonical decomposition of one scalar into `out`; the number of units, or nothing when
// the library fails or the decomposition does not fit.
std::optional<std::size_t> decomposeScalar(const UNormalizer2* nfd, char32_t scalar,
                                           std::array<Unit, kMostDecomposedScalars>& out) {
    if (scalar < kFirstDecomposable) {
        out[0] = unitOf(scalar, 0);
        return 1;
    }
    UChar mapping[kDecompositionUnits];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unorm2_getDecomposition(nfd, static_cast<UChar32>(scalar), mapping, kDecompositionUnits, &status);
    std::optional<std::size_t> count;
    if (U_SUCCESS(status) && length < 0) {
        out[0] = unitOf(scalar, unorm2_getCombiningClass(nfd, static_cast<UChar32>(scalar)));
        count = 1;
    } else if (U_SUCCESS(status)) {
        count = 0;
        for (int32_t at = 0; at < length;) {
            UChar32 c = 0;
            U16_NEXT(mapping, at, length, c);
            if (*count == out.size()) {
                count.reset();
                break;
            }
            out[(*count)++] = unitOf(static_cast<char32_t>(c), unorm2_getCombiningClass(nfd, c));
        }
    }
    secureWipe(mapping, sizeof mapping);
    return count;
}

// Cuts a text's decomposition into pieces, keeping at most `marksPerClass` marks of each
// combining class in a piece: a piece with more is no piece of any pattern, and within a class the
// first ones in canonical order are the ones a pattern's piece can start with. So a piece costs
// time linear in its length however long its run of marks, where reordering it whole would not.
class PieceCutter {
public:
    PieceCutter(const UNormalizer2* nfd, std::size_t marksPerClass, CanonicalPieces& out)
        : nfd_(nfd), marksPerClass_(marksPerClass), out_(out), scratch_(16) {}

    // False when a scalar cannot be decomposed.
    bool cut(const WipedBuffer<char32_t>& scalars) {
        std::array<Unit, kMostDecomposedScalars> decomposition{};
        bool decomposed = true;
        for (std::size_t i = 0; i < scalars.size() && decomposed; ++i) {
            const std::optional<std::size_t> count = decomposeScalar(nfd_, scalars[i], decomposition);
            decomposed = count.has_value();
            for (std::size_t k = 0; decomposed && k < *count; ++k) add(decomposition[k], static_cast<Offset>(i));
        }
        secureWipe(decomposition.data(), sizeof decomposition);
        if (open_) close();
        return decomposed;
    }

private:
    void add(Unit unit, Offset scalar) {
        const std::uint8_t combiningClass = classOf(unit);
        if (combiningClass == 0 || !open_) {
            if (open_) close();
            const auto at = static_cast<Offset>(out_.units.size());
            out_.pieces.push_back(Piece{at, at, scalar, scalar, combiningClass == 0, true});
            open_ = true;
        }
        Piece& piece = out_.pieces.back();
        piece.endScalar = scalar + 1;
        if (combiningClass != 0) {
            if (marksOfClass_[combiningClass] == marksPerClass_) {
                piece.complete = false;
                return;
            }
            if (marksOfClass_[combiningClass]++ == 0) classesSeen_.push_back(combiningClass);
        }
        out_.units.push(unit);
    }

    // Puts the open piece's marks in canonical order (stably by class, a counting sort over the
    // classes seen) and ends the piece.
    void close() {
        Piece& piece = out_.pieces.back();
        piece.end = static_cast<Offset>(out_.units.size());
        if (classesSeen_.size() > 1) {
            std::sort(classesSeen_.begin(), classesSeen_.end());
            std::array<std::size_t, 256> next{};
            std::size_t at = 0;
            for (std::uint8_t combiningClass : classesSeen_) {
                next[combiningClass] = at;
                at += marksOfClass_[combiningClass];
            }
            const std::size_t marks = piece.begin + (piece.starter ? 1 : 0);
            scratch_.growTo(at);
            Unit* units = out_.units.data();
            for (std::size_t k = marks; k < piece.end; ++k) scratch_.data()[next[classOf(units[k])]++] = units[k];
            std::copy_n(scratch_.data(), at, units + marks);
        }
        for (std::uint8_t combiningClass : classesSeen_) marksOfClass_[combiningClass] = 0;
        classesSeen_.clear();
        open_ = false;
    }

    const UNormalizer2* nfd_;
    std::size_t marksPerClass_;
    CanonicalPieces& out_;
    WipedBuffer<Unit> scratch_;
    bool open_ = false;
    std::array<std::size_t, 256> marksOfClass_{};
    std::vector<std::uint8_t> classesSeen_;
};

// How much of the pattern is matched after one more element of the text, `matched` having been
// before it; `fits(k)` says whether that element equals the pattern's k-th.
template <typename Fits>
std::size_t extend(const Offset* fail, std::size_t length, std::size_t matched, Fits fits) {
    for (;;) {
        if (matched < length && fits(matched)) return matched + 1;
        if (matched == 0) return 0;
        matched = fail[matched];
    }
}

// The failure function of a sequence of `length` elements (`same(i, j)`: whether its i-th and j-th
// are equal): for each q, the length of the longest proper beginning of its first q elements that
// also ends them. With it a search reads each element of a text a bounded number of times on
// average, however much the pattern repeats itself and the text almost matches it.
template <typename Same>
void failureFunction(std::size_t length, Same same, WipedBuffer<Offset>& fail) {
    fail.growTo(length + 1);
    Offset* table = fail.data();
    table[0] = 0;
    if (length > 0) table[1] = 0;
    for (std::size_t i = 1; i < length; ++i) {
        table[i + 1] = static_cast<Offset>(extend(table, length, table[i], [&](std::size_t k) { return same(k, i); }));
    }
}

// Every occurrence of a pattern in a text, read element by element through `textAt` and
// `patternAt`: `found(end)` for each one ending just before the text's element `end`, in increasing
// order. Returns the length of the longest proper beginning of the pattern that ends the text.
template <typename TextAt, typename PatternAt, typename Found>
std::size_t searchSequence(std::size_t textLength, std::size_t patternLength, TextAt textAt, PatternAt patternAt,
                           Found found) {
    WipedBuffer<Offset> fail(patternLength + 1);
    failureFunction(patternLength, [&](std::size_t i, std::size_t j) { return patternAt(i) == patternAt(j); }, fail);
    std::size_t matched = 0;
    for (std::size_t at = 0; at < textLength; ++at) {
        matched = extend(fail.data(), patternLength, matched, [&](std::size_t k) { return patternAt(k) == textAt(at); });
        if (matched == patternLength) found(at + 1);
    }
    return matched == patternLength ? fail[patternLength] : matched;
}

// The occurrences found so far, merged as they are found: for each scalar an occurrence starts
// at, the furthest end of those starting there. However many occurrences the patterns have (a
// secret of one letter repeated, in a run of that letter, has one at every character), what is
// kept of them is this one array, linear in the text.
class Coverage {
public:
    // No occurrence yet, for a text of `scalars`; the storage is kept.
    void reuse(std::size_t scalars) { reach_.assign(scalars + 1, 0); }
    // No occurrence, nothing of where they stood left in the storage kept.
    void wipe() {
        secureWipe(reach_.data(), reach_.size() * sizeof(Offset));
        reach_.clear();
    }

    // Scalars [first, last).
    void add(std::size_t first, std::size_t last) {
        if (last > reach_[first]) reach_[first] = static_cast<Offset>(last);
    }

    // Calls `merged(first, last)` for each run of overlapping or touching occurrences, in order.
    template <typename Merged>
    void forEachMerged(Merged merged) const {
        const std::size_t count = reach_.size() - 1;
        for (std::size_t at = 0; at < count;) {
            if (reach_[at] <= at) {
                ++at;
                continue;
            }
            const std::size_t first = at;
            std::size_t last = reach_[at];
            for (++at; at < count && at <= last; ++at) last = std::max<std::size_t>(last, reach_[at]);
            merged(first, last);
        }
    }

private:
    std::vector<Offset> reach_;
};

// How a piece of the text must stand to a piece of a pattern.
enum class PieceFit {
    same,           // the pattern's piece (one before its last)
    withMoreMarks,  // the pattern's last piece, perhaps followed by further marks
    mayBecome,      // the text's last piece in a cut text: further marks could make it the pattern's piece
    mayMeet,        // the same against the pattern's last piece: either may hold marks the other lacks
};

// Compares the marks of a text's piece and a pattern's piece class by class. Both are in canonical
// order, so each class's marks stand together in the order they were written; a piece is
// canonically the pattern's piece followed by further marks exactly when, in every class, the
// pattern's marks begin the text's.
bool marksFit(const Unit* text, std::size_t textLength, const Unit* pattern, std::size_t patternLength, PieceFit fit) {
    // Counts alone settle most comparisons: a piece with fewer marks than the pattern's lacks some
    // of a class, one with more has more of one.
    if ((fit == PieceFit::same && textLength != patternLength) ||
        (fit == PieceFit::withMoreMarks && textLength < patternLength) ||
        (fit == PieceFit::mayBecome && textLength > patternLength)) {
        return false;
    }
    std::size_t t = 0;
    std::size_t p = 0;
    while (t < textLength || p < patternLength) {
        const std::uint8_t combiningClass = std::min(t < textLength ? classOf(text[t]) : std::uint8_t{0xFF},
                                                     p < patternLength ? classOf(pattern[p]) : std::uint8_t{0xFF});
        const std::size_t textFirst = t;
        const std::size_t patternFirst = p;
        while (t < textLength && classOf(text[t]) == combiningClass) ++t;
        while (p < patternLength && classOf(pattern[p]) == combiningClass) ++p;
        const std::size_t textMarks = t - textFirst;
        const std::size_t patternMarks = p - patternFirst;
        const std::size_t common = std::min(textMarks, patternMarks);
        if (!std::equal(pattern + patternFirst, pattern + patternFirst + common, text + textFirst)) return false;
        if (fit == PieceFit::same && textMarks != patternMarks) return false;
        if (fit == PieceFit::withMoreMarks && textMarks < patternMarks) return false;
        if (fit == PieceFit::mayBecome && textMarks > patternMarks) return false;
    }
    return true;
}

bool pieceFits(const CanonicalPieces& text, const Piece& textPiece, const CanonicalPieces& pattern,
               const Piece& patternPiece, PieceFit fit) {
    if (textPiece.starter != patternPiece.starter) return false;
    if (textPiece.starter && text.units[textPiece.begin] != pattern.units[patternPiece.begin]) return false;
    // A piece that lost marks to the bound has more of a class than any pattern's piece.
    if (!textPiece.complete && (fit == PieceFit::same || fit == PieceFit::mayBecome)) return false;
    const std::size_t skip = textPiece.starter ? 1 : 0;
    return marksFit(text.units.data() + textPiece.begin + skip, textPiece.end - textPiece.begin - skip,
                    pattern.units.data() + patternPiece.begin + skip, patternPiece.end - patternPiece.begin - skip, fit);
}

struct Pattern {
    explicit Pattern(std::size_t bytes) : spelled(bytes), canonical(bytes) {}
    DecodedText spelled;
    CanonicalPieces canonical;  // never cut short
    std::vector<Offset> pieceNames;  // per piece, its number among the patterns' distinct pieces
};

// Each non-empty pattern as spelled and decomposed; false when one cannot be.
bool preparePatterns(const std::vector<std::string>& patterns, const UNormalizer2* nfd,
                     std::vector<std::unique_ptr<Pattern>>& prepared) {
    for (const auto& source : patterns) {
        if (source.empty()) continue;
        if (source.size() > kLongestSearchedText) return false;
        auto pattern = std::make_unique<Pattern>(source.size());
        decode(source, pattern->spelled);
        if (!PieceCutter(nfd, std::numeric_limits<std::size_t>::max(), pattern->canonical).cut(pattern->spelled.scalars)) {
            return false;
        }
        prepared.push_back(std::move(pattern));
    }
    return true;
}

// The distinct pieces of all patterns, numbered, so that a text's piece is named once and then
// compared with any pattern's piece as a number. Two pieces are the same piece exactly when their
// units are equal (both are in canonical order, and only a text's first piece can lack a starter).
class PieceNames {
public:
    static constexpr Offset kNone = std::numeric_limits<Offset>::max();

    // Names every piece of every pattern (in its `pieceNames`).
    explicit PieceNames(const std::vector<std::unique_ptr<Pattern>>& patterns) {
        for (const auto& pattern : patterns) {
            for (const Piece& piece : pattern->canonical.pieces) sorted_.push_back(entryOf(pattern->canonical, piece));
        }
        std::sort(sorted_.begin(), sorted_.end(), less);
        for (std::size_t k = 0; k < sorted_.size(); ++k) {
            sorted_[k].name = k > 0 && !less(sorted_[k - 1], sorted_[k]) ? sorted_[k - 1].name : static_cast<Offset>(k);
        }
        for (const auto& pattern : patterns) {
            pattern->pieceNames.clear();
            for (const Piece& piece : pattern->canonical.pieces) {
                pattern->pieceNames.push_back(lookUp(entryOf(pattern->canonical, piece)));
            }
        }
    }

    // The name of a text's piece, kNone when no pattern has that piece (a piece that lost marks to
    // the bound never is one).
    Offset nameOf(const CanonicalPieces& text, const Piece& piece) const {
        return piece.complete ? lookUp(entryOf(text, piece)) : kNone;
    }

private:
    struct Entry {
        const Unit* units;
        std::size_t length;
        Offset name;
    };

    static bool less(const Entry& a, const Entry& b) {
        return std::lexicographical_compare(a.units, a.units + a.length, b.units, b.units + b.length);
    }

    static Entry entryOf(const CanonicalPieces& pieces, const Piece& piece) {
        return Entry{pieces.units.data() + piece.begin, piece.end - piece.begin, 0};
    }

    Offset lookUp(const Entry& piece) const {
        auto found = std::lower_bound(sorted_.begin(), sorted_.end(), piece, less);
        return found != sorted_.end() && !less(piece, *found) ? found->name : kNone;
    }

    std::vector<Entry> sorted_;
};

// The pattern's own spelling, at any character; after a cut, a tail that starts it.
void findSpelled(const DecodedText& text, const DecodedText& pattern, bool cut, Coverage& found) {
    const char32_t* scalars = text.scalars.data();
    const char32_t* spelled = pattern.scalars.data();
    const std::size_t length = pattern.count();
    const std::size_t tail = searchSequence(
        text.count(), length, [&](std::size_t at) { return scalars[at]; }, [&](std::size_t at) { return spelled[at]; },
        [&](std::size_t end) { found.add(end - length, end); });
    if (cut && tail > 0) found.add(text.count() - tail, text.count());
}

// A run of the text's pieces canonically equivalent to the pattern, the last one perhaps followed
// by further marks (the whole of that piece goes, its further marks with it); after a cut, a run
// reaching the end that further text could make one. The pieces before the pattern's last are
// matched by name, so the search reads each of the text's pieces a bounded number of times on
// average; each place they end is tried once against the last.
void findEquivalent(const CanonicalPieces& text, const std::vector<Offset>& textNames, std::size_t scalars,
                    const Pattern& pattern, bool cut, Coverage& found) {
    const std::vector<Piece>& textPieces = text.pieces;
    const std::vector<Piece>& patternPieces = pattern.canonical.pieces;
    const Offset* patternNames = pattern.pieceNames.data();
    const std::size_t before = patternPieces.size() - 1;
    const Piece& last = patternPieces.back();
    WipedBuffer<Offset> fail(before + 1);
    failureFunction(before, [&](std::size_t i, std::size_t j) { return patternNames[i] == patternNames[j]; }, fail);
    // A cut text's last piece may yet change: it is tried apart, below.
    const std::size_t settled = cut ? textPieces.size() - 1 : textPieces.size();
    std::size_t matched = 0;
    for (std::size_t at = 0; at < settled; ++at) {
        if (matched == before && pieceFits(text, textPieces[at], pattern.canonical, last, PieceFit::withMoreMarks)) {
            found.add(textPieces[at - before].firstScalar, textPieces[at].endScalar);
        }
        matched = extend(fail.data(), before, matched, [&](std::size_t k) { return textNames[at] == patternNames[k]; });
    }
    if (!cut) return;
    // Every beginning of the pattern that ends the settled pieces, longest (earliest) first, with
    // the last piece that could continue it; an earlier start covers every later one.
    const Piece& lastOfText = textPieces.back();
    for (std::size_t length = matched;; length = fail[length]) {
        const PieceFit fit = length == before ? PieceFit::mayMeet : PieceFit::mayBecome;
        if (pieceFits(text, lastOfText, pattern.canonical, patternPieces[length], fit)) {
            found.add(textPieces[textPieces.size() - 1 - length].firstScalar, scalars);
            return;
        }
        if (length == 0) return;
    }
}

// The scalar holding each byte offset asked for, the offsets asked in increasing order: one walk
// over the text for all of a pattern's occurrences.
class ScalarCursor {
public:
    explicit ScalarCursor(const DecodedText& text) : offsets_(text.byteOffset.data()), count_(text.count()) {}
    // The scalar the byte belongs to.
    std::size_t holding(std::size_t byte) {
        while (holding_ + 1 < count_ && offsets_[holding_ + 1] <= byte) ++holding_;
        return holding_;
    }
    // The first scalar that starts at or after the byte.
    std::size_t from(std::size_t byte) {
        while (from_ < count_ && offsets_[from_] < byte) ++from_;
        return from_;
    }

private:
    const Offset* offsets_;
    std::size_t count_;
    std::size_t holding_ = 0;
    std::size_t from_ = 0;
};

// The pattern's bytes wherever they stand, even inside a character or among bytes that are not
// UTF-8 (those decode as U+FFFD, which the searches by character cannot see through): every
// character they touch goes. After a cut, so does a tail whose bytes begin the pattern, a character
// cut in two included.
void findBytes(std::string_view value, const DecodedText& text, std::string_view pattern, bool cut, Coverage& found) {
    ScalarCursor cursor(text);
    const std::size_t tail = searchSequence(
        value.size(), pattern.size(), [&](std::size_t at) { return value[at]; },
        [&](std::size_t at) { return pattern[at]; },
        [&](std::size_t end) { found.add(cursor.holding(end - pattern.size()), cursor.from(end)); });
    if (cut && tail > 0) found.add(ScalarCursor(text).holding(value.size() - tail), text.count());
}

// The arrays one search fills, each linear in the text: its scalars and their byte offsets, its
// canonical pieces and their names, the occurrences found. About 40 bytes for each byte of an ASCII
// text, so a 1 MiB output's take some 40 MiB.
struct TextWorkspace {
    TextWorkspace() : text(0), pieces(0) {}
    TextWorkspace(const TextWorkspace&) = delete;
    TextWorkspace& operator=(const TextWorkspace&) = delete;
    ~TextWorkspace() { wipe(); }

    // What the secrets left in it wiped, the storage kept: the text's scalars and canonical units
    // (the output as it stood, secrets included), the names of its pieces (which pieces of a secret
    // stood where) and the occurrences (where the secrets stood). The byte offsets and the pieces'
    // bounds only describe the output's layout and are left.
    void wipe() {
        text.scalars.reuse(0);
        pieces.units.reuse(0);
        secureWipe(textNames.data(), textNames.size() * sizeof(Offset));
        textNames.clear();
        found.wipe();
    }

    // The text this workspace was last grown for, in bytes.
    std::size_t grownFor() const { return text.scalars.capacity(); }

    DecodedText text;
    CanonicalPieces pieces;
    std::vector<Offset> textNames;
    Coverage found;
};

// The longest text whose workspace is kept after its search: the longest output the service
// redacts (a run bundle's stream is kept to 1 MiB). A workspace grown for a longer text is freed.
constexpr std::size_t kLongestKeptWorkspaceText = std::size_t{1} << 20;
// Workspaces kept between searches. The service redacts a run bundle's two streams one after the
// other, so one is reused by every search that does not overlap another; a search that starts
// while it is taken takes a workspace of its own, freed after it.
constexpr std::size_t kKeptWorkspaces = 1;

// The workspaces kept between searches, so that redacting output after output does not take tens
// of megabytes afresh from the kernel for each (a fault at each page, about 10 000 for a 1 MiB
// output, which cost more than the search). Held at most: kKeptWorkspaces, each grown for at most
// kLongestKeptWorkspaceText.
//
// Thread contract: any thread may search. take() and giveBack() hold the lock only to move a
// workspace in or out of the list; a search uses its workspace alone, and gives it back wiped.
class KeptWorkspaces {
public:
    std::unique_ptr<TextWorkspace> take() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!kept_.empty()) {
                std::unique_ptr<TextWorkspace> workspace = std::move(kept_.back());
                kept_.pop_back();
                return workspace;
            }
        }
        return std::make_unique<TextWorkspace>();
    }

    void giveBack(std::unique_ptr<TextWorkspace> workspace) {
        workspace->wipe();
        if (workspace->grownFor() > kLongestKeptWorkspaceText) return;
        const std::lock_guard<std::mutex> hold(lock_);
        if (kept_.size() < kKeptWorkspaces) kept_.push_back(std::move(workspace));
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<TextWorkspace>> kept_;
};

KeptWorkspaces& keptWorkspaces() {
    static KeptWorkspaces kept;
    return kept;
}

// A workspace for one search, given back (wiped) when it ends, on every path.
class BorrowedWorkspace {
public:
    BorrowedWorkspace() : workspace_(keptWorkspaces().take()) {}
    ~BorrowedWorkspace() { keptWorkspaces().giveBack(std::move(workspace_)); }
    BorrowedWorkspace(const BorrowedWorkspace&) = delete;
    BorrowedWorkspace& operator=(const BorrowedWorkspace&) = delete;
    TextWorkspace& operator*() { return *workspace_; }

private:
    std::unique_ptr<TextWorkspace> workspace_;
};

// Every occurrence of every pattern, in scalars of the decoded text (`work.text`), into
// `work.found`; false when the library cannot decide.
bool occurrences(std::string_view value, const std::vector<std::string>& patterns, bool cut, TextWorkspace& work) {
    const DecodedText& text = work.text;
    UErrorCode status = libraryFailureForced() ? U_MISSING_RESOURCE_ERROR : U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return false;
    std::vector<std::unique_ptr<Pattern>> prepared;
    if (!preparePatterns(patterns, nfd, prepared)) return false;
    std::size_t longest = 1;
    for (const auto& pattern : prepared) longest = std::max(longest, pattern->canonical.units.size());
    CanonicalPieces& pieces = work.pieces;
    pieces.reuse(text.count());
    if (!PieceCutter(nfd, longest, pieces).cut(text.scalars)) return false;
    const PieceNames names(prepared);
    std::vector<Offset>& textNames = work.textNames;
    textNames.clear();
    textNames.reserve(pieces.pieces.size());
    for (const Piece& piece : pieces.pieces) textNames.push_back(names.nameOf(pieces, piece));

    Coverage& found = work.found;
    found.reuse(text.count());
    for (const auto& pattern : prepared) {
        findSpelled(text, pattern->spelled, cut, found);
        findEquivalent(pieces, textNames, text.count(), *pattern, cut, found);
    }
    for (const auto& source : patterns) {
        if (!source.empty()) findBytes(value, text, source, cut, found);
    }
    return true;
}

// Overlapping and touching occurrences become one span with one mark, so no part of any secret is
// left between marks and no mark is ever searched.
std::string replaceSpans(std::string_view value, const DecodedText& text, const Coverage& found,
                         std::string_view replacement) {
    std::string out;
    // The text's length at once, in place of a block taken and copied at each doubling: marks
    // the same length as what they replace make it exact, and shorter ones leave room.
    out.reserve(value.size());
    std::size_t written = 0;  // scalars of the text already copied or replaced
    found.forEachMerged([&](std::size_t first, std::size_t last) {
        out.append(value.substr(text.byteOffset[written], text.byteOffset[first] - text.byteOffset[written]));
        out.append(replacement);
        written = last;
    });
    out.append(value.substr(text.byteOffset[written]));
    return out;
}

}  // namespace

std::string replacingCanonicalOccurrences(std::string_view value, const std::vector<std::string>& patterns,
                                          std::string_view replacement, TextEnd end) {
    const bool searched = std::any_of(patterns.begin(), patterns.end(), [](const std::string& p) { return !p.empty(); });
    if (!searched || value.empty()) return std::string(value);
    if (value.size() > kLongestSearchedText) return std::string(replacement);
    BorrowedWorkspace workspace;
    TextWorkspace& work = *workspace;
    work.text.reuse(value.size());
    decode(value, work.text);
    // What cannot be searched is withheld whole, never returned as it stands.
    if (!occurrences(value, patterns, end == TextEnd::cut, work)) return std::string(replacement);
    return replaceSpans(value, work.text, work.found, replacement);
}

}  // namespace corvane::text
