// Incremental decoder of one gzip member (a DEFLATE stream behind a restricted gzip header).
//
// The decoder takes any piece of compressed input and any amount of output room per call and
// resumes exactly where it stopped. It never reads beyond the bytes it is given and never consumes
// bytes after the member's trailer. Decoded output is not capped here: whoever feeds the decoder
// (the HTTP body reader) owns any limit on the total size.
//
// A stream reader drives it like this, with `available` the undecoded bytes it holds:
//   while (!decoder.is_finished()) {
//     if (available.size() >= decoder.minimum_input_size()) {
//       auto [consumed, produced] = decoder.write(available, room);  // room: at least 1 byte
//       hand on room[0, produced); drop `consumed` bytes of `available`;
//       if (consumed || produced) continue;
//       if (!available.empty() && available.size() >= decoder.minimum_input_size()) continue;
//     }
//     if (!available.empty()) decoder.write_partial_data(available);  // staged: consumed
//     available = the next bytes of the body (the body ending here means a truncated member);
//   }
// After the member, bytes still in `available` were never consumed: the caller judges them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace async::internal::gzip_internal {

// The decoder's error. `NeedMoreInput` is internal: `Decoder::write` never raises it.
struct FormatError : std::exception {
  enum class Kind { NeedMoreInput, InvalidBlock, InvalidTrailer, InvalidHeader };

  FormatError(Kind kind, std::string message);

  // The text form: the variant's path, without the message.
  const char* what() const noexcept override;
  std::string to_string() const { return what(); }
  // The debug form: the variant with its message, e.g. InvalidHeader("invalid gzip magic").
  std::string to_repr() const;

  Kind kind;
  std::string message;
};

// Running CRC-32 register (before the final inversion) and output size modulo 2^32.
struct TrailerState {
  std::uint32_t crc = 0xFFFFFFFF;
  std::uint32_t size = 0;
};

enum class DecodeState {
  MemberHeader,
  // The optional fields of the member header: extra field, file name, comment, header CRC.
  HeaderFields,
  BlockHeader,
  DynamicHeader,
  CodeLengthCodes,
  CodeLengths,
  StoredHeader,
  StoredData,
  HuffmanData,
  Trailer,
  Finished,
};

// Canonical Huffman decoding table. The primary table is indexed by the next `primary_bits` input
// bits (least significant bit first); codes longer than that continue in a subtable. Each entry
// packs the bits to consume, the code length and the decoded value (see gzip_internal.cc).
struct HuffmanTree {
  std::vector<std::uint32_t> table;
  unsigned primary_bits = 0;
  // The longest code length in the tree, 1 to 15.
  unsigned max_bits = 0;
};

// What the symbols of a tree stand for; entries carry the value ready for decoding.
enum class Alphabet { CodeLength, LiteralLength, Distance };

// Builds the decoding table of the canonical code with these code lengths, reusing `tree`'s
// storage. Raises `FormatError` (InvalidBlock) for lengths no code can have.
void build_huffman_tree(std::span<const int> lengths, Alphabet alphabet, HuffmanTree& tree);
HuffmanTree build_huffman_tree(std::span<const int> lengths, Alphabet alphabet);
// As above for trees that cannot fail (the fixed ones): prints the error and aborts.
HuffmanTree build_huffman_tree_or_abort(std::span<const int> lengths, Alphabet alphabet);

std::uint32_t reverse_bits(std::uint32_t value, unsigned count);

// CRC-32 of gzip (reflected polynomial 0xEDB88320). Table k advances the register over one byte
// followed by k zero bytes, for eight bytes per step.
std::array<std::uint32_t, 256> make_crc32_table(int k);
// Advances the register (not inverted) over the bytes.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
// The eight-table form alone, always available; `crc32_update` may use carry-less multiplication.
std::uint32_t crc32_update_tables(std::uint32_t crc, std::span<const std::uint8_t> data);

struct WriteResult {
  std::size_t consumed = 0;
  std::size_t produced = 0;
};

class Decoder {
 public:
  static constexpr std::size_t history_size = 32768;

  Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Decodes from `input` into `output`. Given at least `minimum_input_size()` bytes and some output
  // room it makes progress unless finished; it may return (0, 0) after only advancing its state.
  // Raises `FormatError`; the decoder is not used again after an error.
  WriteResult write(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

  bool is_finished() const { return state_ == DecodeState::Finished; }
  DecodeState state() const { return state_; }
  const TrailerState& trailer() const { return trailer_; }

  // Bytes the current step needs at once, counting staged bytes as available.
  std::size_t raw_minimum_input_size() const;
  // `raw_minimum_input_size()` minus the staged bytes, at least 0.
  std::size_t minimum_input_size() const;

  // Staging of input tails too short to decode from: the caller stages them, counts them as
  // consumed and supplies more input later.
  std::size_t pending_len() const { return pending_len_; }
  void ensure_pending_capacity(std::size_t n);
  void copy_to_pending(std::span<const std::uint8_t> input);
  void drop_pending(std::size_t n);
  // Stages a tail shorter than `minimum_input_size()`; a longer one is a programming error.
  void write_partial_data(std::span<const std::uint8_t> input);

 private:
  struct Input;
  struct Tables;
  enum class Step { Continue, Stop };

  WriteResult decode_direct(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
  bool read_member_header(Input& in);
  bool read_header_fields(Input& in);
  bool read_block_header(Input& in);
  bool read_dynamic_header(Input& in);
  bool read_code_length_codes(Input& in);
  bool read_code_length(Input& in);
  void finish_code_lengths();
  bool read_stored_header(Input& in);
  bool read_huffman_symbol(Input& in);
  bool read_trailer(Input& in);
  void end_block(Input& in);
  std::uint8_t* decode_fast(Input& in, std::uint8_t* out_begin, std::uint8_t* out,
                            std::uint8_t* out_end);
  std::size_t copy_match(const std::uint8_t* out_begin, std::uint8_t* out,
                         const std::uint8_t* out_end, std::size_t distance, std::size_t length);
  void append_history(const std::uint8_t* data, std::size_t n);

  TrailerState trailer_;
  DecodeState state_ = DecodeState::MemberHeader;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;
  // A positive value is the length of a copy still owed, a negative one the complement of a
  // literal still to write.
  int pending_symbol_ = 0;
  std::size_t copy_distance_ = 0;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_len_ = 0;
  std::size_t history_pos_ = 0;
  std::size_t history_len_ = 0;

  // Payload of HeaderFields: the flags of fields still to pass, the bytes left of the extra
  // field (-1 before its length is read) and the CRC-32 register over the header so far.
  std::uint8_t header_flags_ = 0;
  std::int32_t extra_remaining_ = -1;
  std::uint32_t header_crc_ = 0xFFFFFFFF;

  // Payload of the block states.
  bool final_block_ = false;
  unsigned hlit_ = 0;
  unsigned hdist_ = 0;
  unsigned hclen_ = 0;
  unsigned lengths_read_ = 0;
  int previous_length_ = 0;
  std::size_t stored_remaining_ = 0;
  const HuffmanTree* literal_tree_ = nullptr;
  const HuffmanTree* distance_tree_ = nullptr;
  // The history ring, the code lengths and the dynamic trees: large, so kept off the object.
  std::unique_ptr<Tables> tables_;
};

}  // namespace async::internal::gzip_internal
