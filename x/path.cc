/*
 * Path handling in two forms, POSIX and Windows, done purely on text. In each form a parser splits
 * the text into a root description and a list of components, resolving "." and ".." as it goes,
 * and output() prints that model back with uniform separators. normalize is parse followed by
 * output, and join glues its two arguments together and normalizes the result. dirname instead
 * cuts the original text, so it keeps "." components and doubled separators. The parsed models
 * hold views into the input, which must therefore outlive them. The host form at the end forwards
 * to one of the two according to `is_windows`.
 */
#include "x/path.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace x::path {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The component rule shared by both forms. ".." at the root of an absolute path stays at the
// root; in a relative path unresolvable ".." components pile up at the front.
void push_component(std::vector<std::string_view>& components, std::string_view component,
                    bool relative) {
  if (component == ".") return;
  if (component != "..") {
    components.push_back(component);
    return;
  }
  // With nothing left to cancel, a relative path must keep the ".." because it refers to something
  // outside the text, while an absolute path is already at its root.
  if (components.empty()) {
    if (relative) components.push_back(component);
    return;
  }
  // A kept ".." cannot be cancelled by the next one. In "../../a/.." the list grows to "..", "..",
  // "a", and the last component pops only "a", leaving "../..".
  if (components.back() == "..") {
    if (relative) components.push_back(component);
    return;
  }
  components.pop_back();
}

void append_joined(std::string& out, const std::vector<std::string_view>& components,
                   char separator) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += separator;
    out += components[i];
  }
}

std::size_t joined_length(const std::vector<std::string_view>& components) {
  // Starts from one separator per component, one more than the join needs, which leaves room for a
  // trailing separator.
  std::size_t length = components.size();
  for (std::string_view component : components)
    length += component.size();
  return length;
}

// POSIX helpers.

bool is_unix_sep_at(std::string_view text, std::size_t i) {
  // The bounds check lets callers probe an index past the end, including index 0 of an empty text.
  return i < text.size() && text[i] == '/';
}

std::size_t skip_unix_separators(std::string_view text, std::size_t i) {
  while (is_unix_sep_at(text, i))
    ++i;
  return i;
}

std::vector<std::string_view> parse_unix_components(std::string_view text, std::size_t start,
                                                    bool relative) {
  std::vector<std::string_view> components;
  std::size_t at = start;
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == npos) end = text.size();
    // An empty piece comes from doubled separators and is dropped: in "a//b" the second search
    // starts at 2 and finds its separator at 2.
    if (end > at) push_component(components, text.substr(at, end - at), relative);
    // When no separator was left, `end` is the text's length, so this steps past it and ends the
    // loop.
    at = end + 1;
  }
  return components;
}

// Windows helpers: "/" and "\" both separate on input.

bool is_win_sep_at(std::string_view text, std::size_t i) {
  return i < text.size() && (text[i] == '/' || text[i] == '\\');
}

std::size_t skip_win_separators(std::string_view text, std::size_t i) {
  while (is_win_sep_at(text, i))
    ++i;
  return i;
}

std::size_t find_next_win_sep(std::string_view text, std::size_t i) {
  return i >= text.size() ? npos : text.find_first_of("/\\", i);
}

// The position just after the next separator at or after `i`, or the text's length.
std::size_t component_root_end(std::string_view text, std::size_t i) {
  // For "\\?\C:\a" and `i` = 4 the separator is at 6, so the root ends at 7 and takes in "C:\".
  const std::size_t separator = find_next_win_sep(text, i);
  return separator == npos ? text.size() : separator + 1;
}

std::size_t last_win_sep(std::string_view text) {
  return text.find_last_of("/\\");
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool start_with_win_drive(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

std::vector<std::string_view> parse_windows_components(std::string_view text, std::size_t start,
                                                       bool relative) {
  std::vector<std::string_view> components;
  std::size_t at = start;
  while (at < text.size()) {
    std::size_t end = find_next_win_sep(text, at);
    if (end == npos) end = text.size();
    if (end > at) push_component(components, text.substr(at, end - at), relative);
    at = end + 1;
  }
  return components;
}

// "\\?\" and "\\.\": everything after the four-character prefix is components.
std::optional<win32::WinPath> parse_special_prefixed_path(std::string_view text, char marker,
                                                          win32::WinPrefix prefix) {
  // The caller has already matched the two leading separators, so only the marker and the
  // separator after it are checked here. The size test must come first, as it makes text[2]
  // readable.
  if (text.size() < 4 || text[2] != marker || !is_win_sep_at(text, 3)) return std::nullopt;
  win32::WinPath path;
  path.prefix = prefix;
  path.components = parse_windows_components(text, 4, false);
  path.root_end = component_root_end(text, 4);
  return path;
}

std::optional<win32::WinPath> parse_verbatim_prefixed_path(std::string_view text) {
  return parse_special_prefixed_path(text, '?', win32::Verbatim{});
}

std::optional<win32::WinPath> parse_device_prefixed_path(std::string_view text) {
  return parse_special_prefixed_path(text, '.', win32::Device{});
}

// "\\server\share\rest": both the server and the share must be present.
std::optional<win32::WinPath> parse_unc_path(std::string_view text) {
  // A third separator in a row leaves no server name. Each nullopt here makes WinPath::parse fall
  // back to a plain rooted path, so "\\server" normalizes to "\server".
  if (text.size() <= 2 || is_win_sep_at(text, 2)) return std::nullopt;
  const std::size_t server_end = find_next_win_sep(text, 2);
  if (server_end == npos) return std::nullopt;
  const std::size_t share_start = skip_win_separators(text, server_end);
  if (share_start >= text.size()) return std::nullopt;
  std::size_t share_end = find_next_win_sep(text, share_start);
  if (share_end == npos) share_end = text.size();

  win32::WinPath path;
  path.prefix =
      win32::Unc{text.substr(2, server_end - 2), text.substr(share_start, share_end - share_start)};
  path.components = parse_windows_components(text, skip_win_separators(text, share_end), false);
  // The root takes in just one separator after the share, even where several follow. In
  // "\\srv\\shr\\x" the share ends at 10 and the root at 11.
  path.root_end = share_end < text.size() ? share_end + 1 : text.size();
  return path;
}

win32::WinPath parse_drive_root_relative(std::string_view text) {
  win32::WinPath path;
  if (start_with_win_drive(text)) {
    // The separator after the colon decides between the two drive forms: "C:\a" starts at the
    // drive's root, while "C:a" is relative, so its leading ".." components are kept.
    if (is_win_sep_at(text, 2)) {
      path.prefix = win32::DriveAbsolute{text[0]};
      path.components = parse_windows_components(text, skip_win_separators(text, 2), false);
      path.root_end = 3;
    } else {
      path.prefix = win32::DriveRelative{text[0]};
      path.components = parse_windows_components(text, 2, true);
      path.root_end = 2;
    }
  } else if (is_win_sep_at(text, 0)) {
    // Also reached by texts with two leading separators that matched no longer prefix. The extra
    // separators are skipped, and root_end still counts one.
    path.prefix = win32::Rooted{};
    path.components = parse_windows_components(text, skip_win_separators(text, 0), false);
    path.root_end = 1;
  } else {
    path.prefix = win32::Relative{};
    path.components = parse_windows_components(text, 0, true);
    path.root_end = 0;
  }
  return path;
}

// A relative result that would read as a drive ("C:b") or end in a colon ("foo:") gets a
// leading ".\" so it cannot be mistaken for a drive-prefixed or stream path.
bool needs_normalize_drive_guard(std::string_view input, const win32::WinPath& path,
                                 std::string_view printed) {
  if (!std::holds_alternative<win32::Relative>(path.prefix)) return false;
  if (input.find(':') == npos) return false;
  // "a\..\C:b" is parsed as relative but prints as "C:b", which would be read back as a
  // drive-relative path.
  if (start_with_win_drive(printed)) return true;
  // Looks for a colon that closes a component, either at the end of the input or before a
  // separator. "foo:\bar" matches and "foo:bar" does not.
  for (std::size_t i = input.find(':'); i != npos; i = input.find(':', i + 1)) {
    if (i + 1 == input.size() || is_win_sep_at(input, i + 1)) return true;
  }
  return false;
}

}  // namespace

// POSIX form.

namespace posix {

UnixPath UnixPath::parse(std::string_view text) {
  UnixPath path;
  path.relative = !is_unix_sep_at(text, 0);
  // Taken from the raw text because the component list does not record it. It is also set for "/"
  // alone, where output() must not print a second slash.
  path.trailing_separator = !text.empty() && text.back() == '/';
  const std::size_t start = path.relative ? 0 : skip_unix_separators(text, 0);
  path.components = parse_unix_components(text, start, path.relative);
  return path;
}

std::string UnixPath::output() const {
  std::string out;
  out.reserve(joined_length(components) + 2);
  if (!relative) {
    out += '/';
    append_joined(out, components, '/');
    if (trailing_separator && !components.empty()) out += '/';
  } else if (!components.empty()) {
    append_joined(out, components, '/');
    if (trailing_separator) out += '/';
  } else {
    // An empty relative path still needs a visible name: "a/.." gives "." and "a/../" gives "./".
    out = trailing_separator ? "./" : ".";
  }
  return out;
}

std::string Path::normalize(std::string_view text) {
  return UnixPath::parse(text).output();
}

std::string Path::join(std::string_view first, std::string_view second) {
  // Empty arguments are handled before gluing, since an empty first part followed by "/" would
  // turn a relative second part into an absolute path.
  if (first.empty() && second.empty()) return ".";
  if (first.empty()) return normalize(second);
  if (second.empty()) return normalize(first);
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  // An absolute second part does not replace the first: "a" and "/b" become "a//b", which
  // normalizes to "a/b".
  joined.append(first).append(1, '/').append(second);
  return normalize(joined);
}

bool Path::is_absolute(std::string_view text) {
  return is_unix_sep_at(text, 0);
}

std::string Path::dirname(std::string_view text) {
  if (text.empty()) return ".";
  // Trailing slashes do not count as a last component. For "//a//b/" the trimmed text is "//a//b",
  // its last slash is at 4, and the result is "//a/".
  const std::size_t last_kept = text.find_last_not_of('/');
  if (last_kept == npos) return "/";
  const std::string_view trimmed = text.substr(0, last_kept + 1);
  const std::size_t separator = trimmed.rfind('/');
  if (separator == npos) return ".";
  if (separator == 0) return "/";
  // Keeps both leading slashes for "//a"; the general cut below would leave only one.
  if (separator == 1 && trimmed.starts_with("//")) return "//";
  return std::string(trimmed.substr(0, separator));
}

}  // namespace posix

// Windows form.

namespace win32 {

WinPath WinPath::parse(std::string_view text) {
  std::optional<WinPath> path;
  if (is_win_sep_at(text, 0) && is_win_sep_at(text, 1)) {
    // The order matters: "\\?\C:\a" would also pass as a UNC path with the server "?" and the
    // share "C:", so the special prefixes are tried first.
    path = parse_verbatim_prefixed_path(text);
    if (!path) path = parse_device_prefixed_path(text);
    if (!path) path = parse_unc_path(text);
  }
  if (!path) path = parse_drive_root_relative(text);
  // For empty text the subtraction wraps to the largest size_t, which the bounds check in
  // is_win_sep_at turns into false.
  path->trailing_separator = is_win_sep_at(text, text.size() - 1);
  return std::move(*path);
}

bool WinPath::is_absolute() const {
  // A rooted path such as "\a" counts as absolute although it names no drive, whereas "C:a" names
  // a drive and does not count.
  return !std::holds_alternative<DriveRelative>(prefix) &&
         !std::holds_alternative<Relative>(prefix);
}

std::string WinPath::output() const {
  std::string out;
  out.reserve(joined_length(components) + 8);
  bool relative = false;
  if (std::holds_alternative<Rooted>(prefix)) {
    out += '\\';
  } else if (std::holds_alternative<Verbatim>(prefix)) {
    out += "\\\\?\\";
  } else if (std::holds_alternative<Device>(prefix)) {
    out += "\\\\.\\";
  } else if (const Unc* unc = std::get_if<Unc>(&prefix)) {
    // The UNC root is printed with its closing separator, so "\\server\share" gains one when
    // normalized.
    out.append("\\\\").append(unc->server).append(1, '\\').append(unc->share).append(1, '\\');
  } else if (const DriveAbsolute* drive = std::get_if<DriveAbsolute>(&prefix)) {
    out.append(1, drive->letter).append(":\\");
  } else if (const DriveRelative* drive_relative = std::get_if<DriveRelative>(&prefix)) {
    out.append(1, drive_relative->letter).append(1, ':');
    relative = true;
  } else {
    relative = true;
  }
  if (!components.empty()) {
    append_joined(out, components, '\\');
    if (trailing_separator) out += '\\';
  } else if (relative) {
    // A bare drive is given an explicit dot, so "C:" prints as "C:." and "a\..\" prints as ".\".
    out += trailing_separator ? ".\\" : ".";
  }
  return out;
}

std::string Path::normalize(std::string_view text) {
  const WinPath path = WinPath::parse(text);
  std::string printed = path.output();
  if (needs_normalize_drive_guard(text, path, printed)) printed.insert(0, ".\\");
  return printed;
}

std::string Path::join(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return ".";
  // As in the POSIX form, gluing onto an empty first part would make a relative path rooted.
  if (first.empty()) return normalize(second);
  if (second.empty()) return normalize(first);
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  joined.append(first).append(1, '\\').append(second);
  return normalize(joined);
}

bool Path::is_absolute(std::string_view text) {
  return WinPath::parse(text).is_absolute();
}

std::string Path::dirname(std::string_view text) {
  if (text.empty()) return ".";
  const std::size_t root_end = WinPath::parse(text).root_end;
  // A text that is nothing but root is its own parent and comes back as written, "C:" and
  // "\\server\share" among them.
  if (root_end >= text.size()) return std::string(text);
  std::size_t end = text.size();
  // Trailing separators are stripped only down to the root, so the separator belonging to "C:\"
  // survives.
  while (end > root_end && is_win_sep_at(text, end - 1))
    --end;
  if (end <= root_end) return std::string(text.substr(0, root_end));
  const std::size_t separator = last_win_sep(text.substr(0, end));
  // No separator is left in texts such as "a", which gives ".", or "C:a", which gives its root
  // "C:".
  if (separator == npos) return root_end == 0 ? "." : std::string(text.substr(0, root_end));
  // The last separator may belong to the root itself. In "C:\a" it is at 2 while the root ends at
  // 3, and taking the larger value keeps "C:\" whole.
  return std::string(text.substr(0, std::max(separator, root_end)));
}

}  // namespace win32

// Host form.

std::string Path::join(std::string_view first, std::string_view second) {
  // `is_windows` is a compile-time constant, but this is an ordinary conditional, so both forms
  // must compile on every host.
  return is_windows ? win32::Path::join(first, second) : posix::Path::join(first, second);
}

std::string Path::normalize(std::string_view text) {
  return is_windows ? win32::Path::normalize(text) : posix::Path::normalize(text);
}

std::string Path::dirname(std::string_view text) {
  return is_windows ? win32::Path::dirname(text) : posix::Path::dirname(text);
}

bool Path::is_absolute(std::string_view text) {
  return is_windows ? win32::Path::is_absolute(text) : posix::Path::is_absolute(text);
}

}  // namespace x::path
