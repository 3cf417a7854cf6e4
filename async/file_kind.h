// The kind of a descriptor or path, one set of tags for the runtime and its callers.
#pragma once

#include <cstdint>

namespace async {

// The tags are fixed: platform/stat.h reports the same numbers.
enum class FileKind : int32_t {
  Unknown = 0,
  Regular = 1,
  Directory = 2,
  SymLink = 3,
  Socket = 4,
  Pipe = 5,
  BlockDevice = 6,
  CharDevice = 7,
  // A terminal; the file calls of async::fs report it as a CharDevice.
  Console = 8,
};

}  // namespace async
