// The common chunk shape of an event stream read without building a JSON tree.
#pragma once

#include <string>
#include <string_view>

#include "deepseek/internal/stream_reply.h"

namespace deepseek::client {

// Reusable buffers of the fast chunk reader, so that an event costs no allocation of its own.
struct StreamScratch {
  std::string reasoning_content;
  std::string reasoning;
  std::string content;
  // The last event read in full, but for its content string: an event whose bytes before and
  // after that string are the same has the same shape and the same other values, so only the
  // string is read. Which reasoning value the shape holds is kept with it.
  std::string shape_prefix;
  std::string shape_suffix;
  bool has_shape = false;
  bool shape_reasoning_content = false;
  bool shape_reasoning = false;
};

// The common chunk shape read without building a JSON tree: "usage" and "error" null or absent,
// deltas without tool calls. Applies the chunk like collect_stream_json and sets `fragments`
// (views into `scratch`); false, with nothing changed, for any other text, valid or not, which
// then goes to the general parser.
bool apply_stream_data_fast(StreamAccumulator& accumulator, std::string_view data,
                            StreamScratch& scratch, DeltaFragments& fragments);
}  // namespace deepseek::client
