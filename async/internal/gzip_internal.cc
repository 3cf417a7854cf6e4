/*
 * Decodes gzip data piece by piece: each call takes an input span and an output span and reports
 * how much of both it used. A state machine in `decode_direct` runs one step at a time, and a step
 * that lacks input leaves the state as it was so that it can be repeated later. Between calls the
 * decoder keeps unread bits, an unfinished literal or match, the running checksum and a ring of
 * recent output that later matches may refer to. Input too short for the current step is staged by
 * `write_partial_data`, and `write` uses up those bytes before it decodes the caller's span in
 * place. Format errors leave as `FormatError` exceptions.
 */
#include "async/internal/gzip_internal.h"

#include "async/os_error.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace async::internal::gzip_internal {

namespace {

// Layout of a decoding-table entry:
//   bits 0-7    bits to consume: the code length plus the extra bits that follow the code
//               (for a subtable link: unused)
//   bits 8-11   code length (for a subtable link: the subtable's index bits)
//   bits 12-15  flags below
//   bits 16-30  value: literal byte, length base, distance base, code-length symbol, or the
//               subtable's start index for a link
//   bit 31      the entry is a literal
constexpr std::uint32_t literal_flag = 1u << 31;
// Shared by links, end of block and invalid entries, so the fast loop can rule out all of them
// with one test after following a link. Plain literals, lengths and distances never carry it.
constexpr std::uint32_t exceptional_flag = 1u << 15;
// Set together with `exceptional_flag`; `lookup` replaces such an entry by one from the subtable,
// so its callers don't see a link.
constexpr std::uint32_t subtable_flag = 1u << 14;
constexpr std::uint32_t end_of_block_flag = 1u << 13;
constexpr std::uint32_t invalid_flag = 1u << 12;
// No code leads here; a code length of 0 tells it apart from an invalid symbol.
constexpr std::uint32_t empty_entry = exceptional_flag | invalid_flag;

// Member header flags (FTEXT, bit 0, is only a hint).
constexpr std::uint8_t flag_header_crc = 0x02;
// The optional fields follow the fixed header in this order: extra, name, comment, header CRC.
// `read_header_fields` clears a flag when its field is done, so the flags left over also record
// the progress.
constexpr std::uint8_t flag_extra = 0x04;
constexpr std::uint8_t flag_name = 0x08;
constexpr std::uint8_t flag_comment = 0x10;
constexpr std::uint8_t flags_reserved = 0xE0;

// Number of bits that index a primary table directly: 10 bits give 1024 entries, and a longer code
// costs a second lookup in a subtable.
constexpr unsigned literal_primary_bits = 10;
constexpr unsigned distance_primary_bits = 8;
// Code-length codes have their own lengths sent in three bits, so none is longer than 7 and this
// table never needs a subtable.
constexpr unsigned code_length_primary_bits = 7;

// The order in which a dynamic block sends the lengths of the code-length codes. The sender may
// cut the list short, and the symbols not sent keep length 0.
constexpr std::array<int, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
// Indexed by symbol minus 257, together with `length_extras`. Symbol 266 is index 9: base 13 with
// one extra bit, so it stands for a length of 13 or 14.
constexpr std::array<int, 29> length_bases = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                              15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> length_extras = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol. Symbol 4 has base 5 and one extra bit, giving 5 or 6. The largest
// base, 24577, still fits the 15-bit value field of a table entry, and with its 13 extra bits
// reaches 32768.
constexpr std::array<int, 30> distance_bases = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> distance_extras = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                 4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// `n` must be below 64, since shifting a 64-bit value by its full width is undefined.
constexpr std::uint64_t low_bits(unsigned n) {
  return (std::uint64_t{1} << n) - 1;
}

// Being `[[noreturn]]`, it lets callers leave a variable such as `repeat` in `read_code_length`
// unset on the failing branch.
[[noreturn]] void invalid_block(const char* message) {
  throw FormatError(FormatError::Kind::InvalidBlock, message);
}

// Packs all a decoder needs to know about a symbol into one word. The code length goes into both
// low fields; extra bits are then added to the total only. Length symbol 266 with an 8-bit code
// gets a total of 9, a code length of 8 and the value 13.
std::uint32_t make_entry(Alphabet alphabet, unsigned symbol, unsigned length) {
  const std::uint32_t code = length | (length << 8);
  switch (alphabet) {
    case Alphabet::CodeLength:
      return code | (symbol << 16);
    case Alphabet::LiteralLength:
      if (symbol < 256) return code | literal_flag | (symbol << 16);
      if (symbol == 256) return code | exceptional_flag | end_of_block_flag;
      // Symbols 286 and 287 take part in the fixed code but stand for no length. They keep their
      // code length, so the decoder recognizes the code first and rejects the symbol afterwards.
      if (symbol > 285) return code | exceptional_flag | invalid_flag;
      return (code + length_extras[symbol - 257]) |
             (static_cast<std::uint32_t>(length_bases[symbol - 257]) << 16);
    case Alphabet::Distance:
      // The fixed distance code likewise has 32 codes, of which 30 and 31 stand for no distance.
      if (symbol > 29) return code | exceptional_flag | invalid_flag;
      return (code + distance_extras[symbol]) |
             (static_cast<std::uint32_t>(distance_bases[symbol]) << 16);
  }
  return empty_entry;
}

unsigned primary_bits_limit(Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::CodeLength:
      return code_length_primary_bits;
    case Alphabet::LiteralLength:
      return literal_primary_bits;
    case Alphabet::Distance:
      return distance_primary_bits;
  }
  return literal_primary_bits;
}

inline std::uint32_t entry_value(std::uint32_t entry) {
  // The mask removes the literal flag, which sits directly above the 15-bit value.
  return (entry >> 16) & 0x7FFF;
}
inline unsigned entry_code_length(std::uint32_t entry) {
  return (entry >> 8) & 15;
}
inline unsigned entry_total_bits(std::uint32_t entry) {
  return entry & 0xFF;
}

// The entry for the next code in `bits`, following a subtable link when there is one.
inline std::uint32_t lookup(const std::uint32_t* table, unsigned primary_bits, std::uint64_t bits) {
  std::uint32_t entry = table[bits & low_bits(primary_bits)];
  if (entry & subtable_flag) [[unlikely]] {
    // In a link the code-length field holds the number of index bits and the value holds the
    // subtable's start. The index comes from the bits just after the primary prefix. The entry
    // found there records the full code length, prefix included, so callers consume it like any
    // other.
    entry =
        table[entry_value(entry) + ((bits >> primary_bits) & low_bits(entry_code_length(entry)))];
  }
  return entry;
}

// Needs eight readable bytes at `p`. `memcpy` permits any alignment.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;  // x86-64 and arm64 are little-endian
}

// Lengths of the literal/length code that fixed blocks use. All 288 symbols are needed to fill the
// code space, even though the last two are invalid in data.
std::array<int, 288> fixed_literal_lengths() {
  std::array<int, 288> lengths{};
  for (int i = 0; i < 288; ++i)
    lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return lengths;
}

// Built during static initialization and read by every decoder afterwards.
const HuffmanTree fixed_literal_tree =
    build_huffman_tree_or_abort(fixed_literal_lengths(), Alphabet::LiteralLength);
// Must be defined before `fixed_distance_tree`, because objects in one source file are initialized
// in the order of their definitions. 32 codes of 5 bits fill the code space exactly.
const std::array<int, 32> fixed_distance_lengths = [] {
  std::array<int, 32> lengths{};
  lengths.fill(5);
  return lengths;
}();
const HuffmanTree fixed_distance_tree =
    build_huffman_tree_or_abort(fixed_distance_lengths, Alphabet::Distance);

// Minimum bytes that hold `bits` more bits; none when already held.
std::size_t bytes_for_bits(int bits) {
  // Rounds up to whole bytes: with 3 bits held, a 14-bit field lacks 11 bits, and (11 + 7) / 8
  // gives 2 bytes.
  return bits <= 0 ? 0 : static_cast<std::size_t>(bits + 7) / 8;
}

// Room the fast loop keeps at the end of the output: one longest match plus its over-copy.
constexpr std::size_t fast_output_margin = 258 + 32;
// The fast loop refills by loading eight bytes at once.
constexpr std::size_t fast_input_margin = 8;

}  // namespace

FormatError::FormatError(Kind kind, std::string message)
    : kind(kind), message(std::move(message)) {}

// Gives a fixed string for each kind, so nothing is allocated and `noexcept` holds. The detailed
// message is available through `to_repr`.
const char* FormatError::what() const noexcept {
  switch (kind) {
    case Kind::NeedMoreInput:
      return "wrenfold/async/internal/gzip_internal.FormatError.NeedMoreInput";
    case Kind::InvalidBlock:
      return "wrenfold/async/internal/gzip_internal.FormatError.InvalidBlock";
    case Kind::InvalidTrailer:
      return "wrenfold/async/internal/gzip_internal.FormatError.InvalidTrailer";
    case Kind::InvalidHeader:
      return "wrenfold/async/internal/gzip_internal.FormatError.InvalidHeader";
  }
  return "wrenfold/async/internal/gzip_internal.FormatError";
}

std::string FormatError::to_repr() const {
  // Indexed by the numeric value of `kind`, so the names must stay in the order of the
  // enumerators.
  static constexpr const char* names[] = {"NeedMoreInput", "InvalidBlock", "InvalidTrailer",
                                          "InvalidHeader"};
  return std::string(names[static_cast<int>(kind)]) + "(" +
         os_error::quote_string_literal(message) + ")";
}

// Huffman codes are sent with their highest bit first, while the bit buffer delivers the earliest
// bit lowest. A reversed code can therefore be compared with the buffer's low bits directly. For
// example, 110 with a count of 3 becomes 011.
std::uint32_t reverse_bits(std::uint32_t value, unsigned count) {
  std::uint32_t result = 0;
  for (unsigned i = 0; i < count; ++i) {
    result = (result << 1) | (value & 1);
    value >>= 1;
  }
  return result;
}

// Assigns canonical codes to the symbols, then fills the primary table and appends the subtables
// behind it in the same vector. A length of 0 means the symbol has no code. Bit patterns that no
// code covers keep `empty_entry`. When it throws, `tree` may be partly filled and must not be
// used.
void build_huffman_tree(std::span<const int> lengths, Alphabet alphabet, HuffmanTree& tree) {
  std::array<int, 16> count{};
  for (int length : lengths) {
    // Checked before the length is used as an index into `count`.
    if (length < 0 || length > 15) invalid_block("invalid huffman code length");
    ++count[length];
  }
  unsigned max_bits = 0;
  for (unsigned n = 1; n <= 15; ++n) {
    if (count[n] > 0) max_bits = n;
  }
  if (max_bits == 0) invalid_block("empty huffman tree");
  // Counts the codes still free at each length: every step down doubles them and the codes of that
  // length use some up. Lengths 1, 2, 2 give 1 and then 0, an exact fit; three codes of length 1
  // give 2 - 3 = -1 and are refused.
  int left = 1;
  for (unsigned n = 1; n <= 15; ++n) {
    left = 2 * left - count[n];
    if (left < 0) invalid_block("oversubscribed huffman tree");
  }

  // Canonical order (by length, then symbol) is also the order of the codes' values, so codes
  // sharing a primary-table prefix come together.
  std::array<unsigned, 16> next_code{};
  std::array<unsigned, 17> offset{};
  // First code of each length. Lengths 2, 1, 3, 3 for symbols 0 to 3 give first codes 0 for one
  // bit, 10 for two bits and 110 for three bits, so symbol 2 gets 110 and symbol 3 gets 111.
  for (unsigned n = 2; n <= 15; ++n)
    next_code[n] = (next_code[n - 1] + count[n - 1]) << 1;
  // Where each length's symbols start in `sorted`. The placing loop below advances these offsets,
  // so symbols of equal length stay in ascending order.
  for (unsigned n = 1; n <= 15; ++n)
    offset[n + 1] = offset[n] + count[n];
  if (lengths.size() > 320) invalid_block("invalid huffman code length");
  // Left uninitialized: only the first `codes_total` places are written and read.
  std::array<std::uint16_t, 320> sorted;
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] > 0) sorted[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
  }

  // A tree with short codes gets a smaller table than the limit allows, with no subtables.
  const unsigned primary_bits = std::min(max_bits, primary_bits_limit(alphabet));
  const std::size_t primary_size = std::size_t{1} << primary_bits;
  tree.primary_bits = primary_bits;
  tree.max_bits = max_bits;
  // Also discards the contents of an earlier block's tree, because dynamic blocks reuse the same
  // tree objects.
  tree.table.assign(primary_size, empty_entry);

  std::size_t index = 0;
  unsigned codes_total = 0;
  for (unsigned n = 1; n <= 15; ++n)
    codes_total += count[n];
  // Short codes fill every primary entry whose low bits are the code.
  for (; index < codes_total; ++index) {
    const unsigned symbol = sorted[index];
    const unsigned length = lengths[symbol];
    // The symbols are sorted by length, so from here on no code fits the primary table.
    if (length > primary_bits) break;
    const std::uint32_t reversed = reverse_bits(next_code[length]++, length);
    const std::uint32_t entry = make_entry(alphabet, symbol, length);
    // The bits above the code belong to whatever follows and may have any value, so the entry is
    // repeated for each of them. In a 3-bit table the code 10, reversed to 01, fills indexes 1 and
    // 5.
    for (std::size_t i = reversed; i < primary_size; i += std::size_t{1} << length) {
      if (tree.table[i] != empty_entry) invalid_block("duplicate huffman code");
      tree.table[i] = entry;
    }
  }
  // Long codes go to one subtable per primary prefix, sized for the group's longest code.
  while (index < codes_total) {
    const unsigned first_length = lengths[sorted[index]];
    // The code's first `primary_bits` bits, which the codes of one group share.
    const unsigned prefix = next_code[first_length] >> (first_length - primary_bits);
    std::size_t group_end = index;
    unsigned group_max = first_length;
    {
      // A copy of the code counters, so the search for the group's end doesn't use up codes that
      // the filling loop below still has to assign.
      std::array<unsigned, 16> probe = next_code;
      while (group_end < codes_total) {
        const unsigned length = lengths[sorted[group_end]];
        if ((probe[length] >> (length - primary_bits)) != prefix) break;
        ++probe[length];
        // Lengths never decrease along `sorted`, so the last one accepted is the longest.
        group_max = length;
        ++group_end;
      }
    }
    const unsigned sub_bits = group_max - primary_bits;
    const std::size_t start = tree.table.size();
    // The link is found by the same reversed low bits as a short code.
    const std::size_t link_index = reverse_bits(prefix, primary_bits);
    if (tree.table[link_index] != empty_entry) invalid_block("duplicate huffman code");
    tree.table[link_index] = exceptional_flag | subtable_flag | (sub_bits << 8) |
                             (static_cast<std::uint32_t>(start) << 16);
    // Growing the vector may move it, so the code keeps the index `start` and not a pointer.
    tree.table.resize(start + (std::size_t{1} << sub_bits), empty_entry);
    for (; index < group_end; ++index) {
      const unsigned symbol = sorted[index];
      const unsigned length = lengths[symbol];
      const unsigned code = next_code[length]++;
      const unsigned tail_bits = length - primary_bits;
      // Only the bits after the prefix select an entry in the subtable. With 10 primary bits and a
      // longest code of 13, the subtable has 8 entries; a 12-bit code has a 2-bit tail and fills
      // two of them.
      const std::uint32_t reversed = reverse_bits(code & low_bits(tail_bits), tail_bits);
      const std::uint32_t entry = make_entry(alphabet, symbol, length);
      for (std::size_t i = reversed; i < (std::size_t{1} << sub_bits);
           i += std::size_t{1} << tail_bits) {
        if (tree.table[start + i] != empty_entry) invalid_block("duplicate huffman code");
        tree.table[start + i] = entry;
      }
    }
  }
}

HuffmanTree build_huffman_tree(std::span<const int> lengths, Alphabet alphabet) {
  HuffmanTree tree;
  build_huffman_tree(lengths, alphabet, tree);
  return tree;
}

// For trees built from constant lengths, where a failure is a programming error. It runs during
// static initialization, where no caller could catch the exception, so it prints the error and
// aborts.
HuffmanTree build_huffman_tree_or_abort(std::span<const int> lengths, Alphabet alphabet) {
  try {
    return build_huffman_tree(lengths, alphabet);
  } catch (const FormatError& error) {
    std::fprintf(stderr, "%s\n", error.to_repr().c_str());
    std::abort();
  }
}

// One call's view of its input, with a working copy of the decoder's bits. A step works on a
// copy of the view and commits it only when complete.
struct Decoder::Input {
  const std::uint8_t* begin;
  const std::uint8_t* pos;
  const std::uint8_t* end;
  // The next unread bit is bit 0, and `count` says how many bits are valid. Bits above `count`
  // must be zero, because `take_byte` ORs new bytes in there.
  std::uint64_t bits;
  unsigned count;

  std::size_t left() const { return static_cast<std::size_t>(end - pos); }
  // Expects `count` to be at most 56, so that the new byte fits into the buffer.
  bool take_byte() {
    if (pos == end) return false;
    bits |= std::uint64_t{*pos++} << count;
    count += 8;
    return true;
  }
  // When this returns false, the bytes taken so far stay in `bits`. They are lost only if the
  // caller then drops its copy of the view, in which case `pos` goes back as well.
  bool need(unsigned n) {
    while (count < n) {
      if (!take_byte()) return false;
    }
    return true;
  }
  // The caller has already made sure that `n` bits are held; otherwise `count` would wrap around.
  std::uint32_t take_bits(unsigned n) {
    const auto value = static_cast<std::uint32_t>(bits & low_bits(n));
    bits >>= n;
    count -= n;
    return value;
  }
  // Input enters in whole bytes, so `count & 7` is what remains of a partly read byte. With 13
  // bits held, 5 are dropped and one whole byte stays.
  void align_to_byte() { take_bits(count & 7); }
  // A whole byte: first those still held as bits, then the input. The caller checked the room.
  std::uint8_t take_aligned_byte() {
    if (count >= 8) return static_cast<std::uint8_t>(take_bits(8));
    return *pos++;
  }
  std::uint32_t take_aligned_le32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= std::uint32_t{take_aligned_byte()} << (8 * i);
    return value;
  }
  // Decodes one code with `tree` into `entry`. False when the input ran out before a whole code.
  bool decode(const HuffmanTree& tree, std::uint32_t& entry) {
    // Tries to hold enough for the longest code but accepts less, since a shorter code may be the
    // last thing in the input.
    while (count < tree.max_bits && take_byte()) {
    }
    const std::uint32_t found = lookup(tree.table.data(), tree.primary_bits, bits);
    const unsigned length = entry_code_length(found);
    // Missing bits read as zero in the lookup and may point to a code that isn't fully there. The
    // match counts only when its whole length is held.
    if (length > 0 && length <= count) {
      take_bits(length);
      entry = found;
      return true;
    }
    // With the longest code's worth of bits held, more input can't change the result, so the
    // pattern is invalid. With fewer bits the caller has to wait.
    if (count >= tree.max_bits) invalid_block("invalid huffman code");
    return false;
  }
};

// The bulky state lives on the heap, so moving a `Decoder` leaves it in place and `literal_tree_`
// and `distance_tree_` may point into it.
struct Decoder::Tables {
  std::array<std::uint8_t, history_size> history{};
  // Holds the literal/length and distance code lengths one after the other; the header fields
  // allow at most 288 + 32. The 19 code-length lengths use it first.
  std::array<int, 320> lengths{};
  HuffmanTree code_length_tree;
  HuffmanTree literal_tree;
  HuffmanTree distance_tree;
};

Decoder::Decoder() : tables_(std::make_unique<Tables>()) {}
// The special members are defined here because `Tables` must be a complete type wherever a
// `unique_ptr` to it is destroyed.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

// Bytes the current step needs beyond the bits already held, without regard to staged bytes.
// `decode_direct` relies on this form, because staged bytes reach it as its input.
std::size_t Decoder::raw_minimum_input_size() const {
  const int held = static_cast<int>(bit_count_);
  switch (state_) {
    case DecodeState::MemberHeader:
      return 10;
    case DecodeState::HeaderFields:
      // A negative `extra_remaining_` means the field's two length bytes are still to come; after
      // that any single byte makes progress.
      if ((header_flags_ & flag_extra) != 0) return extra_remaining_ < 0 ? 2 : 1;
      if ((header_flags_ & (flag_name | flag_comment)) != 0) return 1;
      return (header_flags_ & flag_header_crc) != 0 ? 2 : 0;
    case DecodeState::BlockHeader:
      return 1;
    case DecodeState::DynamicHeader:
      return bytes_for_bits(14 - held);
    case DecodeState::CodeLengthCodes:
      return bytes_for_bits(3 * static_cast<int>(hclen_ - lengths_read_) - held);
    case DecodeState::CodeLengths:
      if (lengths_read_ >= hlit_ + hdist_) return 0;
      // The longest code-length code plus the 7 extra bits of symbol 18, the largest repeat.
      return bytes_for_bits(static_cast<int>(tables_->code_length_tree.max_bits) + 7 - held);
    case DecodeState::StoredHeader:
      return static_cast<std::size_t>(std::max(0, 4 - held / 8));
    case DecodeState::StoredData:
      return stored_remaining_ > 0 ? 1 : 0;
    case DecodeState::HuffmanData:
      // The worst case for one symbol is a 15-bit length code, 5 extra bits, a 15-bit distance
      // code and 13 extra bits, 48 in all. A pending literal or match needs only output room.
      return pending_symbol_ != 0 ? 0 : bytes_for_bits(48 - held);
    case DecodeState::Trailer:
      return static_cast<std::size_t>(std::max(0, 8 - held / 8));
    case DecodeState::Finished:
      return 0;
  }
  return 0;
}

// What the caller still has to supply: a 10-byte member header with 4 bytes staged needs 6 more.
std::size_t Decoder::minimum_input_size() const {
  const std::size_t raw = raw_minimum_input_size();
  return raw > pending_len_ ? raw - pending_len_ : 0;
}

// The vector's size serves as capacity; `pending_len_` says how many bytes at its start are valid.
void Decoder::ensure_pending_capacity(std::size_t n) {
  if (pending_.size() < n) pending_.resize(n);
}

void Decoder::copy_to_pending(std::span<const std::uint8_t> input) {
  // An empty span may have a null data pointer, which `memcpy` must not be given.
  if (input.empty()) return;
  ensure_pending_capacity(pending_len_ + input.size());
  std::memcpy(pending_.data() + pending_len_, input.data(), input.size());
  pending_len_ += input.size();
}

void Decoder::drop_pending(std::size_t n) {
  n = std::min(n, pending_len_);
  // `memmove`, because the remaining bytes may overlap their new place.
  std::memmove(pending_.data(), pending_.data() + n, pending_len_ - n);
  pending_len_ -= n;
}

// Stages input too short for the current step. The caller must pass fewer bytes than
// `minimum_input_size`; more would belong in `write`, so that case aborts.
void Decoder::write_partial_data(std::span<const std::uint8_t> input) {
  if (input.size() >= minimum_input_size()) {
    std::fprintf(stderr,
                 "runtime internal: gzip decoder staged %zu bytes, at least its minimum %zu\n",
                 input.size(), minimum_input_size());
    std::abort();
  }
  ensure_pending_capacity(raw_minimum_input_size());
  copy_to_pending(input);
}

// Joins staged bytes with just enough new input for each step, then returns to decoding straight
// from the caller's span. With 4 bytes of a member header staged and 20 given, 6 are moved over,
// the 10-byte header is decoded, and decoding goes on at input offset 6.
WriteResult Decoder::write(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (pending_len_ == 0) return decode_direct(input, output);

  std::size_t old = pending_len_;  // staged by earlier calls
  std::size_t taken = 0;           // moved from this input into the staging buffer
  std::size_t produced = 0;
  if (!output.empty()) {
    for (;;) {
      const std::size_t raw = raw_minimum_input_size();
      // Takes no more than the step needs, which keeps the copied part small. `taken` counts these
      // bytes as consumed even if they end up staged.
      const std::size_t top_up =
          std::min(raw > pending_len_ ? raw - pending_len_ : 0, input.size() - taken);
      copy_to_pending(input.subspan(taken, top_up));
      taken += top_up;
      const WriteResult step =
          decode_direct(std::span(pending_.data(), pending_len_), output.subspan(produced));
      // No progress means the input is too short. The bytes stay staged for the next call.
      if (step.consumed == 0 && step.produced == 0) break;
      drop_pending(step.consumed);
      // Staged bytes are consumed from the front, so the older ones go first and `old` reaches 0
      // once only bytes of this input remain.
      old = old > step.consumed ? old - step.consumed : 0;
      produced += step.produced;
      if (old == 0 || produced == output.size()) break;
    }
  }
  if (old == 0 && produced < output.size()) {
    // Every byte still staged came from this input: hand it back and decode in place.
    taken -= pending_len_;
    pending_len_ = 0;
    const WriteResult rest = decode_direct(input.subspan(taken), output.subspan(produced));
    return {taken + rest.consumed, produced + rest.produced};
  }
  return {taken, produced};
}

// Runs steps until the input or output is used up, a step can't go on, or the trailer has been
// handled. It ignores the staging buffer, which lets `write` pass that buffer in as input.
WriteResult Decoder::decode_direct(std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output) {
  // Without output room nothing is done, not even parsing a header. The pending-literal step
  // relies on having room for at least one byte.
  if (output.empty()) return {};
  Input in{input.data(), input.data(), input.data() + input.size(), bit_buffer_, bit_count_};
  std::uint8_t* const out_begin = output.data();
  std::uint8_t* const out_end = out_begin + output.size();
  std::uint8_t* out = out_begin;
  const std::uint8_t* checksummed = out_begin;

  for (bool stop = false; !stop;) {
    // Each completed step commits its bits; the minimum sizes below read them.
    bit_buffer_ = in.bits;
    bit_count_ = in.count;
    switch (state_) {
      case DecodeState::MemberHeader:
        if (in.left() < 10) {
          stop = true;
          break;
        }
        read_member_header(in);
        stop = in.left() == 0;
        break;
      case DecodeState::HeaderFields:
        stop = !read_header_fields(in) || in.left() == 0;
        break;
      case DecodeState::BlockHeader:
        if (in.left() == 0) {
          stop = true;
          break;
        }
        stop = !read_block_header(in);
        break;
      case DecodeState::DynamicHeader:
      case DecodeState::CodeLengthCodes:
      case DecodeState::StoredHeader:
        if (in.left() < raw_minimum_input_size()) {
          stop = true;
          break;
        }
        if (state_ == DecodeState::DynamicHeader) {
          stop = !read_dynamic_header(in);
        } else if (state_ == DecodeState::CodeLengthCodes) {
          stop = !read_code_length_codes(in);
        } else {
          stop = !read_stored_header(in);
        }
        stop = stop || in.left() == 0;
        break;
      case DecodeState::CodeLengths:
        if (!read_code_length(in)) {
          stop = true;
          break;
        }
        stop = in.left() == 0;
        break;
      case DecodeState::StoredData: {
        std::size_t copied = 0;
        // Whole bytes may still sit in the bit buffer. They come before the bytes at `in.pos`, so
        // they have to be written first.
        while (in.count >= 8 && stored_remaining_ > 0 && out < out_end) {
          *out++ = static_cast<std::uint8_t>(in.take_bits(8));
          --stored_remaining_;
          ++copied;
        }
        const std::size_t n =
            std::min({static_cast<std::size_t>(out_end - out), stored_remaining_, in.left()});
        std::memcpy(out, in.pos, n);
        out += n;
        in.pos += n;
        stored_remaining_ -= n;
        copied += n;
        if (stored_remaining_ == 0) {
          if (final_block_) {
            in.align_to_byte();
            state_ = DecodeState::Trailer;
          } else {
            state_ = DecodeState::BlockHeader;
          }
        }
        // No byte moved means input or output ran out, since a stored block is entered only with
        // bytes remaining.
        stop = copied == 0;
        break;
      }
      case DecodeState::HuffmanData:
        // `pending_symbol_` holds a decoded symbol waiting for output: a positive value is the
        // match length still to copy, a negative one the complement of a literal, and 0 means
        // none.
        if (pending_symbol_ > 0) {
          const std::size_t n = copy_match(out_begin, out, out_end, copy_distance_,
                                           static_cast<std::size_t>(pending_symbol_));
          if (n == 0) {
            stop = true;
            break;
          }
          out += n;
          // The distance stays the same for the rest of the match, since source and destination
          // advance together. A match can thus be split over several output spans.
          pending_symbol_ -= static_cast<int>(n);
          if (pending_symbol_ == 0) copy_distance_ = 0;
        } else if (pending_symbol_ < 0) {
          *out++ = static_cast<std::uint8_t>(~pending_symbol_);
          pending_symbol_ = 0;
        } else {
          // Far from both ends the fast loop does the bulk of the work. The careful step after it
          // decodes one symbol with full checks, including the one at which the fast loop stopped.
          if (in.left() >= fast_input_margin &&
              static_cast<std::size_t>(out_end - out) >= fast_output_margin) {
            out = decode_fast(in, out_begin, out, out_end);
          }
          if (!read_huffman_symbol(in)) stop = true;
        }
        break;
      case DecodeState::Trailer:
        if (in.left() < raw_minimum_input_size()) {
          stop = true;
          break;
        }
        // The checksum normally waits until the end of the call, but the trailer is compared
        // against it, so this call's output must be included first.
        trailer_.crc = crc32_update(trailer_.crc, std::span<const std::uint8_t>(checksummed, out));
        trailer_.size += static_cast<std::uint32_t>(out - checksummed);
        // Keeps the update after the loop from counting the same bytes twice.
        checksummed = out;
        read_trailer(in);
        stop = true;
        break;
      case DecodeState::Finished:
        stop = true;
        break;
    }
    if (out == out_end) stop = true;
  }

  bit_buffer_ = in.bits;
  bit_count_ = in.count;
  trailer_.crc = crc32_update(trailer_.crc, std::span<const std::uint8_t>(checksummed, out));
  trailer_.size += static_cast<std::uint32_t>(out - checksummed);
  // Done once per call, after the loop: while decoding, matches into this call's output read it
  // directly, and only older data comes from the ring.
  append_history(out_begin, static_cast<std::size_t>(out - out_begin));
  return {static_cast<std::size_t>(in.pos - in.begin), static_cast<std::size_t>(out - out_begin)};
}

// Expects ten bytes at `in.pos`, which `decode_direct` has checked.
bool Decoder::read_member_header(Input& in) {
  const std::uint8_t* header = in.pos;
  if (header[0] != 0x1F || header[1] != 0x8B) {
    throw FormatError(FormatError::Kind::InvalidHeader, "invalid gzip magic");
  }
  if (header[2] != 8) {
    throw FormatError(FormatError::Kind::InvalidHeader, "unsupported compression method");
  }
  // MTIME, XFL, OS and the FTEXT hint are taken as they are; the optional fields are passed
  // over (the gzip tool writes the file name). Reserved flags mean a format we do not know.
  const std::uint8_t flags = header[3];
  if ((flags & flags_reserved) != 0) {
    throw FormatError(FormatError::Kind::InvalidHeader, "reserved gzip header flags are set");
  }
  header_flags_ = flags & (flag_extra | flag_name | flag_comment | flag_header_crc);
  // -1 marks the extra field's length as not yet read, which differs from a field of length 0.
  extra_remaining_ = -1;
  header_crc_ = 0xFFFFFFFF;
  if ((header_flags_ & flag_header_crc) != 0) {
    // The header CRC covers the fixed ten bytes too, so they are added before the optional fields.
    header_crc_ = crc32_update(header_crc_, std::span<const std::uint8_t>(header, 10));
  }
  in.pos += 10;
  state_ = header_flags_ != 0 ? DecodeState::HeaderFields : DecodeState::BlockHeader;
  return true;
}

// Passes the optional fields in their order; false when the input ran out inside one.
bool Decoder::read_header_fields(Input& in) {
  const bool checked = (header_flags_ & flag_header_crc) != 0;
  // Moves past bytes and, when the header has a CRC, adds them to it. The two stored CRC bytes are
  // skipped without it, since they aren't part of their own checksum.
  auto pass = [&](std::size_t n) {
    if (checked) header_crc_ = crc32_update(header_crc_, std::span<const std::uint8_t>(in.pos, n));
    in.pos += n;
  };
  if ((header_flags_ & flag_extra) != 0) {
    if (extra_remaining_ < 0) {
      if (in.left() < 2) return false;
      extra_remaining_ = in.pos[0] | (in.pos[1] << 8);
      pass(2);
    }
    const std::size_t n = std::min(in.left(), static_cast<std::size_t>(extra_remaining_));
    pass(n);
    extra_remaining_ -= static_cast<std::int32_t>(n);
    // The part that was present is already consumed; a later call continues with the remaining
    // count.
    if (extra_remaining_ > 0) return false;
    header_flags_ &= static_cast<std::uint8_t>(~flag_extra);
  }
  for (std::uint8_t flag : {flag_name, flag_comment}) {
    if ((header_flags_ & flag) == 0) continue;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(in.pos, 0, in.left()));
    if (zero == nullptr) {
      // The text has no terminator yet. What is there is passed over, and the flag stays set so
      // the next call keeps looking for the zero byte.
      pass(in.left());
      return false;
    }
    // The terminating zero belongs to the field and to the CRC, hence the extra byte.
    pass(static_cast<std::size_t>(zero - in.pos) + 1);
    header_flags_ &= static_cast<std::uint8_t>(~flag);
  }
  if ((header_flags_ & flag_header_crc) != 0) {
    if (in.left() < 2) return false;
    const std::uint32_t stored = in.pos[0] | (in.pos[1] << 8);
    // The header stores only the low 16 bits of the CRC-32. The running value is kept uninverted
    // and is inverted here for the comparison.
    if (stored != (~header_crc_ & 0xFFFF)) {
      throw FormatError(FormatError::Kind::InvalidHeader, "gzip header CRC mismatch");
    }
    in.pos += 2;
    header_flags_ = 0;
  }
  state_ = DecodeState::BlockHeader;
  return true;
}

bool Decoder::read_block_header(Input& in) {
  if (!in.need(3)) return false;
  final_block_ = in.take_bits(1) != 0;
  switch (in.take_bits(2)) {
    case 0:
      // A stored block's length field starts at a byte boundary, so the rest of the current byte
      // is dropped.
      in.align_to_byte();
      state_ = DecodeState::StoredHeader;
      break;
    case 1:
      literal_tree_ = &fixed_literal_tree;
      distance_tree_ = &fixed_distance_tree;
      state_ = DecodeState::HuffmanData;
      break;
    case 2:
      state_ = DecodeState::DynamicHeader;
      break;
    default:
      invalid_block("invalid block type");
  }
  return true;
}

bool Decoder::read_dynamic_header(Input& in) {
  if (!in.need(14)) return false;
  // The fields hold counts minus their smallest values: 29 read here means 286 literal/length
  // codes.
  hlit_ = in.take_bits(5) + 257;
  hdist_ = in.take_bits(5) + 1;
  hclen_ = in.take_bits(4) + 4;
  lengths_read_ = 0;
  // Symbols beyond `hclen_` aren't sent and must read as length 0, whatever an earlier block left
  // here.
  tables_->lengths.fill(0);
  state_ = DecodeState::CodeLengthCodes;
  return true;
}

bool Decoder::read_code_length_codes(Input& in) {
  // Works on a copy, and `lengths_read_` stays 0 until the end, so an attempt that runs out of
  // input starts again from the first length.
  Input trial = in;
  for (unsigned i = lengths_read_; i < hclen_; ++i) {
    if (!trial.need(3)) return false;
    tables_->lengths[code_length_order[i]] = static_cast<int>(trial.take_bits(3));
  }
  build_huffman_tree(std::span<const int>(tables_->lengths.data(), 19), Alphabet::CodeLength,
                     tables_->code_length_tree);
  in = trial;
  lengths_read_ = 0;
  previous_length_ = 0;
  // The array now changes its use, from code-length lengths to those of the two main trees.
  tables_->lengths.fill(0);
  state_ = DecodeState::CodeLengths;
  return true;
}

// Decodes one code-length symbol, either a single length or a repeat, and commits it only together
// with its extra bits. The length or repeat is written after the last point at which input can run
// out.
bool Decoder::read_code_length(Input& in) {
  const unsigned total = hlit_ + hdist_;
  if (lengths_read_ >= total) {
    finish_code_lengths();
    return true;
  }
  Input trial = in;
  std::uint32_t entry;
  if (!trial.decode(tables_->code_length_tree, entry)) return false;
  const unsigned symbol = entry_value(entry);
  auto& lengths = tables_->lengths;
  if (symbol < 16) {
    lengths[lengths_read_++] = static_cast<int>(symbol);
    previous_length_ = static_cast<int>(symbol);
  } else {
    unsigned repeat;
    int value = 0;
    if (symbol == 16) {
      // Symbol 16 repeats the previous length, so it can't come first.
      if (lengths_read_ == 0) invalid_block("invalid bit length repeat");
      if (!trial.need(2)) return false;
      repeat = 3 + trial.take_bits(2);
      value = previous_length_;
    } else if (symbol == 17) {
      if (!trial.need(3)) return false;
      // Three extra bits give 3 to 10 zeros; symbol 18 with its seven gives 11 to 138.
      repeat = 3 + trial.take_bits(3);
    } else if (symbol == 18) {
      if (!trial.need(7)) return false;
      repeat = 11 + trial.take_bits(7);
    } else {
      invalid_block("invalid code lengths set");
    }
    // Checked before filling, which keeps the write inside the array. A repeat may run from the
    // literal/length part into the distance part, because both are sent as one sequence.
    if (lengths_read_ + repeat > total) invalid_block("invalid bit length repeat");
    std::fill_n(lengths.begin() + lengths_read_, repeat, value);
    lengths_read_ += repeat;
    previous_length_ = value;
  }
  in = trial;
  if (lengths_read_ == total) finish_code_lengths();
  return true;
}

void Decoder::finish_code_lengths() {
  const auto& lengths = tables_->lengths;
  // `hlit_` is at least 257, so this place always belongs to the literal/length part. Without a
  // code for symbol 256 the block could never end.
  if (lengths[256] == 0) invalid_block("invalid code -- missing end-of-block");
  build_huffman_tree(std::span<const int>(lengths.data(), hlit_), Alphabet::LiteralLength,
                     tables_->literal_tree);
  build_huffman_tree(std::span<const int>(lengths.data() + hlit_, hdist_), Alphabet::Distance,
                     tables_->distance_tree);
  // The symbol decoder reads through these pointers, so it works the same for fixed and dynamic
  // blocks.
  literal_tree_ = &tables_->literal_tree;
  distance_tree_ = &tables_->distance_tree;
  state_ = DecodeState::HuffmanData;
}

bool Decoder::read_stored_header(Input& in) {
  const std::uint32_t len_nlen = in.take_aligned_le32();
  const std::uint32_t len = len_nlen & 0xFFFF;
  // The upper half is the complement of the length: 0x0005 and 0xFFFA combine to 0xFFFF.
  if ((len ^ (len_nlen >> 16)) != 0xFFFF) invalid_block("stored block length checksum mismatch");
  if (len > 0) {
    stored_remaining_ = len;
    state_ = DecodeState::StoredData;
  } else if (final_block_) {
    in.align_to_byte();
    state_ = DecodeState::Trailer;
  } else {
    state_ = DecodeState::BlockHeader;
  }
  return true;
}

// Decodes one literal, match or end of block without touching the output: it only sets the pending
// fields, and `decode_direct` writes the bytes in its next rounds. A match is committed once
// length, distance and both sets of extra bits are present.
bool Decoder::read_huffman_symbol(Input& in) {
  Input trial = in;
  std::uint32_t entry;
  if (!trial.decode(*literal_tree_, entry)) return false;
  if (entry & literal_flag) {
    // The complement keeps literals negative, so even byte 0 becomes -1 and differs from 0, which
    // means nothing is pending.
    pending_symbol_ = ~static_cast<int>(entry_value(entry) & 0xFF);
    in = trial;
    return true;
  }
  if (entry & exceptional_flag) {
    if (!(entry & end_of_block_flag)) invalid_block("invalid literal/length code");
    in = trial;
    end_block(in);
    return true;
  }
  // The entry stores total and code length, so their difference is the number of extra bits.
  const unsigned length_extra = entry_total_bits(entry) - entry_code_length(entry);
  if (!trial.need(length_extra)) return false;
  const unsigned length = entry_value(entry) + trial.take_bits(length_extra);
  std::uint32_t distance_entry;
  if (!trial.decode(*distance_tree_, distance_entry)) return false;
  if (distance_entry & exceptional_flag) invalid_block("invalid distance code");
  const unsigned distance_extra =
      entry_total_bits(distance_entry) - entry_code_length(distance_entry);
  if (!trial.need(distance_extra)) return false;
  const unsigned distance = entry_value(distance_entry) + trial.take_bits(distance_extra);
  pending_symbol_ = static_cast<int>(length);
  copy_distance_ = distance;
  in = trial;
  return true;
}

// The trailer starts at a byte boundary, while a further block follows directly at the next bit.
void Decoder::end_block(Input& in) {
  if (final_block_) {
    in.align_to_byte();
    state_ = DecodeState::Trailer;
  } else {
    state_ = DecodeState::BlockHeader;
  }
}

bool Decoder::read_trailer(Input& in) {
  const std::uint32_t crc = in.take_aligned_le32();
  // The trailer stores the uncompressed length modulo 2^32.
  const std::uint32_t size = in.take_aligned_le32();
  if (crc != ~trailer_.crc) {
    throw FormatError(FormatError::Kind::InvalidTrailer, "gzip trailer CRC32 mismatch");
  }
  if (size != trailer_.size) {
    throw FormatError(FormatError::Kind::InvalidTrailer, "gzip trailer input size mismatch");
  }
  state_ = DecodeState::Finished;
  return true;
}

// Copies as much of a match as fits and returns that count, which may be below `length`. The
// source may begin in the ring and continue in this call's output. With 3 bytes produced, distance
// 5 and length 6, 2 bytes come from the ring and 4 from the start of the output.
std::size_t Decoder::copy_match(const std::uint8_t* out_begin, std::uint8_t* out,
                                const std::uint8_t* out_end, std::size_t distance,
                                std::size_t length) {
  const std::size_t produced = static_cast<std::size_t>(out - out_begin);
  if (distance == 0 || distance > history_len_ + produced) {
    invalid_block("invalid distance too far back");
  }
  const std::size_t n = std::min(length, static_cast<std::size_t>(out_end - out));
  std::size_t done = 0;
  if (distance > produced) {
    // The start of the match lies in output of earlier calls, kept in the ring.
    const std::size_t back = distance - produced;
    const std::size_t from_ring = std::min(back, n);
    // `history_pos_` is the next place to write, so the byte `back` places behind it is wanted:
    // position 10 and `back` 4 give 6. Adding `history_size` first keeps the subtraction from
    // going below zero.
    const std::size_t start = (history_pos_ + history_size - back) % history_size;
    // The range may wrap around the ring's end, so it is copied in two parts, the second possibly
    // empty.
    const std::size_t first = std::min(from_ring, history_size - start);
    std::memcpy(out, tables_->history.data() + start, first);
    std::memcpy(out + first, tables_->history.data(), from_ring - first);
    done = from_ring;
  }
  if (done == n) return n;
  // The rest starts within this call's output: `distance` is at most `produced + done`.
  std::uint8_t* const dst = out + done;
  const std::uint8_t* const src = dst - distance;
  const std::size_t rest = n - done;
  if (distance >= rest) {
    std::memcpy(dst, src, rest);
  } else {
    // Overlapping copy: each byte may repeat one written a moment ago.
    for (std::size_t i = 0; i < rest; ++i)
      dst[i] = src[i];
  }
  return n;
}

// Keeps the last `history_size` bytes of output. Input at least that long replaces the ring
// entirely; shorter input is written at `history_pos_` and may wrap around.
void Decoder::append_history(const std::uint8_t* data, std::size_t n) {
  auto& history = tables_->history;
  if (n >= history_size) {
    std::memcpy(history.data(), data + n - history_size, history_size);
    history_pos_ = 0;
    history_len_ = history_size;
    return;
  }
  const std::size_t first = std::min(n, history_size - history_pos_);
  std::memcpy(history.data() + history_pos_, data, first);
  std::memcpy(history.data(), data + first, n - first);
  history_pos_ = (history_pos_ + n) % history_size;
  history_len_ = std::min(history_size, history_len_ + n);
}

// The fast loop: runs while at least eight input bytes and one longest match of output room
// remain, refilling a 64-bit bit buffer with one unaligned load per symbol. Anything unusual
// (end of block, a code that matches nothing, an invalid symbol or distance) leaves the loop
// before the symbol is consumed, and the careful step decodes it again.
std::uint8_t* Decoder::decode_fast(Input& in, std::uint8_t* out_begin, std::uint8_t* out,
                                   std::uint8_t* out_end) {
  // The bit state is kept in local variables during the loop and written back once at the end.
  const std::uint8_t* p = in.pos;
  const std::uint8_t* const p_start = p;
  const std::uint8_t* const p_limit = in.end - fast_input_margin;
  std::uint8_t* const out_limit = out_end - fast_output_margin;
  std::uint64_t bits = in.bits;
  unsigned count = in.count;
  const std::uint32_t* const literal_table = literal_tree_->table.data();
  const unsigned literal_bits = literal_tree_->primary_bits;
  const std::uint32_t* const distance_table = distance_tree_->table.data();
  const unsigned distance_bits = distance_tree_->primary_bits;
  const std::size_t history_len = history_len_;

  while (p <= p_limit && out <= out_limit) {
    // Bits above `count` may hold the start of the next bytes; later refills OR the same
    // values over them.
    bits |= load_le64(p) << count;
    // Counts only the whole bytes that fit. With 5 bits held, p moves by 58 >> 3 = 7 bytes and the
    // count becomes 5 | 56 = 61. With 12 held, it moves by 6 and the count becomes 60.
    p += (63 - count) >> 3;
    count |= 56;

    std::uint32_t entry = lookup(literal_table, literal_bits, bits);
    if (entry & literal_flag) {
      // At least 56 bits were held, so two more literals of up to 15 bits each fit.
      for (int i = 0; i < 3; ++i) {
        const unsigned used = entry_total_bits(entry);
        bits >>= used;
        count -= used;
        *out++ = static_cast<std::uint8_t>(entry >> 16);
        // Stops before another lookup, since three literals are the most one refill is used for.
        if (i == 2) break;
        entry = lookup(literal_table, literal_bits, bits);
        // This entry isn't consumed; the next round refills and looks it up again, as a match may
        // need up to 48 bits.
        if (!(entry & literal_flag)) break;
      }
      continue;
    }
    if (entry & exceptional_flag) break;

    // Code and extra bits are taken in one go: the low `length_total` bits, shifted down by the
    // code length, leave the extra bits. An 8-bit code with one extra bit set and base 13 gives
    // 14.
    const unsigned length_total = entry_total_bits(entry);
    const std::size_t length =
        entry_value(entry) + ((bits & low_bits(length_total)) >> entry_code_length(entry));
    const std::uint64_t rest = bits >> length_total;
    const std::uint32_t distance_entry = lookup(distance_table, distance_bits, rest);
    if (distance_entry & exceptional_flag) break;
    const unsigned distance_total = entry_total_bits(distance_entry);
    const std::size_t distance = entry_value(distance_entry) + ((rest & low_bits(distance_total)) >>
                                                                entry_code_length(distance_entry));
    const std::size_t produced = static_cast<std::size_t>(out - out_begin);
    if (distance > produced) {
      // Too far back even with the ring. `bits` and `count` are still untouched, so the careful
      // step decodes the match again and `copy_match` reports the error.
      if (distance > produced + history_len) break;
      bits = rest >> distance_total;
      count -= length_total + distance_total;
      // The output margin exceeds the longest match, so the copy is always complete here.
      out += copy_match(out_begin, out, out_end, distance, length);
      continue;
    }
    bits = rest >> distance_total;
    count -= length_total + distance_total;

    // Copies may run up to 15 bytes past the match; the output margin leaves room for that.
    const std::uint8_t* src = out - distance;
    std::uint8_t* const end = out + length;
    // With a distance of at least 16, no 16-byte block overlaps its source. Length 20 takes two
    // blocks and writes 12 bytes too many, which later output overwrites.
    if (distance >= 16) {
      do {
        std::memcpy(out, src, 16);
        out += 16;
        src += 16;
      } while (out < end);
    } else if (distance >= 8) {
      do {
        std::memcpy(out, src, 8);
        out += 8;
        src += 8;
      } while (out < end);
    } else if (distance == 1) {
      // Distance 1 is a run of a single byte.
      std::memset(out, *src, length);
    } else {
      // Distances 2 to 7 are too short for block copies, as a block would read bytes not written
      // yet.
      for (std::size_t i = 0; i < length; ++i)
        out[i] = src[i];
    }
    out = end;
  }

  // Hand back the whole bytes loaded ahead but not used, so that no byte past the current
  // symbol counts as consumed.
  const std::size_t unused =
      std::min<std::size_t>(count >> 3, static_cast<std::size_t>(p - p_start));
  // With 29 bits held and at least 3 bytes loaded here, p goes back 3 bytes and 5 bits remain. The
  // cap at `p - p_start` keeps p from moving before this call's input when older bits are still
  // held.
  p -= unused;
  count -= static_cast<unsigned>(unused * 8);
  in.pos = p;
  // Clears what the last load left above `count`, restoring the zero bits that `take_byte` counts
  // on.
  in.bits = bits & low_bits(count);
  in.count = count;
  return out;
}

}  // namespace async::internal::gzip_internal
