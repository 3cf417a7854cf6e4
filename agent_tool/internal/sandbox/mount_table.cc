/*
 * Reads the process's mount table, turns its lines into Mount records, and answers two questions
 * about it. mounts_here chains mount_table_here, which fetches the raw text, with
 * parse_mount_table. with_mount_aliases works on the parsed records and translates a path into a
 * place within its file system, then back out through the other mounts of that device.
 * mount_table_digest takes the raw text instead, because the mount options it must cover are not
 * kept in a Mount.
 */
#include "agent_tool/internal/sandbox/mount_table.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/bounded_read.h"

namespace agent_tool::internal::sandbox {

namespace {

// A mount table field with its octal escapes ("\040" for a blank) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash. The first digit may be at most 3 so that the
    // value fits in a byte ("\377" is 255); a backslash that starts no such escape is copied as it
    // is.
    const bool octal = field[i] == '\\' && i + 3 < field.size();
    if (octal && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// `path` below `dir` ("" for `dir` itself, else starting with "/"); none when it is not there.
std::optional<std::string_view> below(std::string_view path, std::string_view dir) {
  // The root already ends in the slash that the test below looks for, so it is handled apart: "/a"
  // below "/" is "/a" whole.
  if (dir == "/") return path == "/" ? std::string_view() : path;
  if (path == dir) return std::string_view();
  // The slash after the prefix keeps "/work/ws2" from counting as below "/work/ws".
  if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/')
    return path.substr(dir.size());
  return std::nullopt;
}

// The reverse of below: joins what it returned to another folder. With "/" as the folder the rest
// stands alone, or the path would start with two slashes.
std::string under(std::string_view dir, std::string_view rest) {
  if (rest.empty()) return std::string(dir);
  return dir == "/" ? std::string(rest) : std::string(dir) + std::string(rest);
}

// "/a/b" gives "/a", while "/a" and "/" give "/", so a walk upwards has to stop at "/" itself.
std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                       : path.substr(0, slash);
}

}  // namespace

std::vector<Mount> parse_mount_table(std::string_view table) {
  std::vector<Mount> mounts;
  while (!table.empty()) {
    const size_t end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const size_t blank = std::min(line.find(' '), line.size());
      // Blanks in a row add no empty field, which would shift the positions used below.
      if (blank > 0) fields.push_back(line.substr(0, blank));
      line.remove_prefix(std::min(blank + 1, line.size()));
    }
    // id, parent, device, root, mount point, options, optional fields..., "-", type, source.
    const auto separator = std::find(fields.begin() + std::min<size_t>(fields.size(), 6),
                                     fields.end(), std::string_view("-"));
    // The search for "-" starts after the six fixed fields, so a mount point or root can't be
    // taken for it. The number of optional fields varies, so the type is found from the separator
    // and not by a fixed position.
    if (fields.size() < 6 || separator + 1 >= fields.end()) continue;
    mounts.push_back({std::string(fields[2]), unescaped(fields[3]), unescaped(fields[4]),
                      std::string(*(separator + 1))});
  }
  return mounts;
}

std::string mount_table_here() {
  // Far beyond the table of any machine or container; a longer one is not guessed at.
  constexpr int64_t table_limit = 64 << 20;
  std::string table;
  const int read = platform::read_capped_stream("/proc/self/mountinfo", table_limit, table);
  // A failed read is raised and not returned as an empty table, which would parse as a process
  // without mounts.
  if (read != 0)
    throw MountTableError(std::string("cannot read the mount table /proc/self/mountinfo: ") +
                          (read == platform::read_too_large ? "it is too large" : strerror(errno)));
  return table;
}

std::vector<Mount> mounts_here() {
  return parse_mount_table(mount_table_here());
}

uint64_t mount_table_digest(std::string_view table) {
  // Each line without the mount's number, its parent's and the optional fields before "-" (its
  // propagation); the lines sorted, as a copy lists its mounts in the order of their tree; then
  // FNV-1a over them.
  std::vector<std::string> lines;
  while (!table.empty()) {
    const size_t end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    std::string kept;
    size_t field = 0;
    bool optional = false;
    while (!line.empty()) {
      const size_t blank = std::min(line.find(' '), line.size());
      const std::string_view text = line.substr(0, blank);
      line.remove_prefix(std::min(blank + 1, line.size()));
      if (text.empty()) continue;
      ++field;
      // The seventh field is the first that may be optional. Dropping starts here and ends at "-",
      // which is kept; when the seventh field is "-" itself, the next line ends it at once. So "rw
      // shared:1 - ext4" and "rw - ext4" both leave "rw - ext4".
      if (field == 7) optional = true;
      if (optional && text == "-") optional = false;
      if (field <= 2 || optional) continue;
      kept += text;
      kept += ' ';
    }
    lines.push_back(std::move(kept));
  }
  std::sort(lines.begin(), lines.end());
  uint64_t digest = 0xcbf29ce484222325ULL;
  for (const std::string& line : lines) {
    // The cast matters for bytes above 127: a signed char would be widened with its sign and
    // change the upper bits of the digest too.
    for (const char c : line)
      digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    // Ending each line in the digest keeps text moved from one line to the next from giving the
    // same input.
    digest = (digest ^ static_cast<unsigned char>('\n')) * 0x100000001b3ULL;
  }
  return digest;
}

std::vector<std::string> with_mount_aliases(const std::vector<Mount>& mounts,
                                            const std::vector<std::string>& trees) {
  std::vector<std::string> all = trees;
  if (!trees.empty()) {
    // The last mount at each point is the one seen there.
    std::unordered_map<std::string_view, size_t> at_point;
    std::unordered_map<std::string_view, std::vector<size_t>> of_device;
    for (size_t i = 0; i < mounts.size(); ++i) {
      // A later mount at the same point overwrites the earlier one. The keys are views into
      // `mounts`, which outlives both maps.
      at_point[mounts[i].point] = i;
      of_device[mounts[i].device].push_back(i);
    }
    for (const std::string& tree : trees) {
      // A path that isn't absolute stays in the result but gets no aliases.
      if (!tree.starts_with('/')) continue;
      std::string_view point = tree;
      auto found = at_point.find(point);
      // Climbs to the nearest mount point at or above the tree. If the table has no mount at "/"
      // either, the tree is left without aliases.
      while (found == at_point.end() && point != "/") {
        point = parent_of(point);
        found = at_point.find(point);
      }
      if (found == at_point.end()) continue;
      const Mount& on = mounts[found->second];
      // The tree's path inside its file system: "/mnt/ws/x" on a mount of "/work/ws" at "/mnt/ws"
      // is "/work/ws/x". The point was reached by climbing from the tree, so below has a value
      // here.
      const std::string within = under(on.root, *below(tree, on.point));
      for (size_t other : of_device[on.device]) {
        if (other == found->second) continue;
        // With "/work/ws/.halyard/sessions" inside the file system, a mount of "/work/ws/.halyard"
        // at "/mnt/s" holds the whole tree and gives "/mnt/s/sessions". A mount whose root lies
        // deeper than the tree shows only a part, so its mount point is added as it is.
        if (std::optional<std::string_view> rest = below(within, mounts[other].root))
          all.push_back(under(mounts[other].point, *rest));
        else if (below(mounts[other].root, within))
          all.push_back(mounts[other].point);  // a part of the tree shown elsewhere
      }
    }
  }
  // Several trees can lead to the same alias, and the input may repeat a path, so duplicates are
  // removed once at the end; sorting first brings them together.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace agent_tool::internal::sandbox
