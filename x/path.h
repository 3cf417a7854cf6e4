#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Path text arithmetic in the POSIX and Windows forms; nothing here touches the file system.
// Paths are UTF-8 and positions count bytes. Only ASCII bytes ("/", "\", ":", ".", drive
// letters) carry meaning, so any other byte, ill-formed UTF-8 included, is an ordinary
// character of a component and comes back unchanged.
namespace x::path {

namespace posix {

struct UnixPath {
  bool relative = true;
  bool trailing_separator = false;
  std::vector<std::string_view> components;  // views into the parsed text

  static UnixPath parse(std::string_view text);
  std::string output() const;
};

struct Path {
  static std::string join(std::string_view first, std::string_view second);
  static std::string normalize(std::string_view text);
  static std::string dirname(std::string_view text);
  static bool is_absolute(std::string_view text);
};

}  // namespace posix

namespace win32 {

struct Rooted {};
struct Verbatim {};
struct Device {};
struct Unc {
  std::string_view server;
  std::string_view share;
};
struct DriveAbsolute {
  char letter;
};
struct DriveRelative {
  char letter;
};
struct Relative {};

using WinPrefix =
    std::variant<Rooted, Verbatim, Device, Unc, DriveAbsolute, DriveRelative, Relative>;

struct WinPath {
  WinPrefix prefix = Relative{};
  bool trailing_separator = false;
  std::vector<std::string_view> components;  // views into the parsed text
  std::size_t root_end = 0;                  // length of the root part of the parsed text

  static WinPath parse(std::string_view text);
  std::string output() const;
  bool is_absolute() const;
};

struct Path {
  static std::string join(std::string_view first, std::string_view second);
  static std::string normalize(std::string_view text);
  static std::string dirname(std::string_view text);
  static bool is_absolute(std::string_view text);
};

}  // namespace win32

// This build runs on a POSIX system only, so the host form is the POSIX form.
inline constexpr bool is_windows = false;

// The host's form: Windows when `is_windows`, POSIX otherwise.
struct Path {
  static std::string join(std::string_view first, std::string_view second);
  static std::string normalize(std::string_view text);
  static std::string dirname(std::string_view text);
  static bool is_absolute(std::string_view text);
};

}  // namespace x::path
