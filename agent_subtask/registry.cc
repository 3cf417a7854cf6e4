/*
 * Keeps one JSON file per subtask below the repository's common directory and turns it back into a
 * SubtaskEntry on demand. Saving encodes the entry, writes a temporary sibling and renames that
 * into place. Loading runs the other way: bounded read, UTF-8 check, parse, strict decode, a
 * second decode with defaults for three members, then a check of version, name, nonce, branch and
 * object ids. A file that fails one of these steps is listed by file name and raises no error.
 * Nothing is cached, so each load reads the directory afresh, and no lock is taken here.
 */
#include <array>
#include <cctype>
#include <cmath>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "platform/bounded_read.h"
#include "x/utf.h"

namespace agent_subtask {

namespace fs = async::fs;
using x::json::Json;

namespace {

// Indexed by the numeric value of SubtaskState, so both orders must agree: value 1 is "Running".
// The spellings are what the files store; changing one makes saved records with the old word
// undecodable.
constexpr std::array<std::string_view, 8> state_names = {
    "Provisioning", "Running",    "Captured",  "Committed",
    "Conflicted",   "Integrated", "Discarded", "NoChanges",
};

Json string_array(const std::vector<std::string>& items) {
  x::json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items)
    out.emplace_back(item);
  return Json(std::move(out));
}

// Decoding steps: each returns false when the member is missing or of the wrong kind.
bool read_text(const Json& object, std::string_view key, std::string& out) {
  const Json* value = object.find(key);
  if (!value || !value->is_string()) return false;
  out = *value->if_string();
  return true;
}

// An absent member counts as success and leaves `out` unset, but a member that is present must be
// a string: "parent_session":null fails the whole record.
bool read_optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* value = object.find(key);
  if (!value) return true;
  if (!value->is_string()) return false;
  out = *value->if_string();
  return true;
}

// Appends to `out` without clearing it, and a bad item leaves the earlier ones there, so the
// caller passes an empty list and drops it on failure.
bool read_list(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* value = object.find(key);
  if (!value || !value->is_array()) return false;
  for (const Json& item : *value->if_array()) {
    if (!item.is_string()) return false;
    out.push_back(*item.if_string());
  }
  return true;
}

bool read_schema_version(const Json& object, int32_t& out) {
  const Json* value = object.find("schema_version");
  if (!value || !value->is_number()) return false;
  const double number = value->if_number()->value;
  // NaN would pass the range test below, as both of its comparisons come out false.
  if (!std::isfinite(number)) return false;
  const double whole = std::trunc(number);
  // Checked before the cast, because converting a double outside the int32_t range is undefined.
  // The fraction is already cut off, so 1.0 and 1.9 both read as 1.
  if (whole < -2147483648.0 || whole > 2147483647.0) return false;
  out = static_cast<int32_t>(whole);
  return true;
}

bool read_state(const Json& object, SubtaskState& out) {
  const Json* value = object.find("state");
  if (!value) return false;
  const Json* name = value;
  // The state may also be stored as an array whose first item is the name, so ["Running"] reads
  // like "Running". Later items are ignored.
  if (const x::json::Array* array = value->if_array()) {
    if (array->empty()) return false;
    name = &array->front();
  }
  if (!name->is_string()) return false;
  const std::optional<SubtaskState> state = state_from_name(*name->if_string());
  if (!state) return false;
  out = *state;
  return true;
}

bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_object_id(std::string_view text) {
  // The lengths of a SHA-1 and a SHA-256 object id in hex. Abbreviated ids are refused.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view to_repr(SubtaskState state) {
  // No range check: the value must be one of the eight enumerators.
  return state_names[static_cast<std::size_t>(state)];
}

std::optional<SubtaskState> state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < state_names.size(); ++i) {
    if (state_names[i] == name) return static_cast<SubtaskState>(i);
  }
  return std::nullopt;
}

bool is_terminal(SubtaskState state) {
  return state == SubtaskState::Integrated || state == SubtaskState::Discarded ||
         state == SubtaskState::NoChanges;
}

bool is_valid_name(std::string_view name) {
  // Neither '.' nor '/' is a slug character, so "../x" fails at its first one; entry_path puts the
  // name into a file name unescaped.
  if (name.empty() || name.size() > 40 || name.front() == '-') return false;
  for (char c : name) {
    if (!is_slug_char(c)) return false;
  }
  return true;
}

bool is_valid_nonce(std::string_view nonce) {
  // Dots are allowed inside a nonce, so these two directory names have to be refused as a whole.
  if (nonce.empty() || nonce == "." || nonce == "..") return false;
  for (char c : nonce) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_usable(const SubtaskEntry& entry) {
  if (!is_valid_name(entry.name) || !is_valid_nonce(entry.nonce)) return false;
  // The branch repeats name and nonce: "api" and "n1" demand "halyard/api--n1". A record naming
  // "main" stops here, before remove_subtask could hand that branch to git for deletion.
  if (entry.branch != "halyard/" + entry.name + "--" + entry.nonce) return false;
  if (!is_object_id(entry.base_oid)) return false;
  // An absent id is fine, while one that is present must be a full hex id, so "--all" is refused.
  for (const std::optional<std::string>* id : {&entry.commit_oid, &entry.origin_head_before}) {
    if (*id && !is_object_id(**id)) return false;
  }
  return true;
}

Json SubtaskEntry::to_json() const {
  x::json::Object out;
  out.reserve(15);
  out.set("schema_version", Json(schema_version));
  out.set("name", Json(name));
  out.set("nonce", Json(nonce));
  out.set("branch", Json(branch));
  out.set("state", Json(to_repr(state)));
  out.set("base_oid", Json(base_oid));
  out.set("worker_root", Json(worker_root));
  out.set("worker_admin_dir", Json(worker_admin_dir));
  out.set("allowed_paths", string_array(allowed_paths));
  // Unset optionals are left out instead of written as null, which read_optional_text would refuse
  // on the way back.
  if (parent_session) out.set("parent_session", Json(*parent_session));
  if (commit_oid) out.set("commit_oid", Json(*commit_oid));
  if (origin_head_before) out.set("origin_head_before", Json(*origin_head_before));
  out.set("conflict_paths", string_array(conflict_paths));
  out.set("defects", string_array(defects));
  out.set("handed_off", Json(handed_off));
  return Json(std::move(out));
}

std::optional<SubtaskEntry> SubtaskEntry::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  SubtaskEntry entry;
  const Json* handed_off = value.find("handed_off");
  // The chain stops at the first member that fails, leaving the entry half filled; it is then
  // dropped, not returned.
  const bool decoded =
      read_schema_version(value, entry.schema_version) && read_text(value, "name", entry.name) &&
      read_text(value, "nonce", entry.nonce) && read_text(value, "branch", entry.branch) &&
      read_state(value, entry.state) && read_text(value, "base_oid", entry.base_oid) &&
      read_text(value, "worker_root", entry.worker_root) &&
      read_text(value, "worker_admin_dir", entry.worker_admin_dir) &&
      read_list(value, "allowed_paths", entry.allowed_paths) &&
      read_optional_text(value, "parent_session", entry.parent_session) &&
      read_optional_text(value, "commit_oid", entry.commit_oid) &&
      read_optional_text(value, "origin_head_before", entry.origin_head_before) &&
      read_list(value, "conflict_paths", entry.conflict_paths) &&
      read_list(value, "defects", entry.defects) && handed_off && handed_off->is_bool();
  if (!decoded) return std::nullopt;
  entry.handed_off = *handed_off->if_bool();
  return entry;
}

// Fills in only what is absent. A member of the wrong kind stays as it is, so the second decode in
// read_entry_file still refuses it.
void with_default_lists(Json& value) {
  x::json::Object* object = value.if_object();
  if (!object) return;
  if (!object->contains("conflict_paths")) object->set("conflict_paths", Json::array());
  if (!object->contains("defects")) object->set("defects", Json::array());
  if (!object->contains("handed_off")) object->set("handed_off", Json(false));
}

std::string registry_dir(std::string_view common_dir) {
  return std::string(common_dir) + "/halyard/subtasks";
}

std::string entry_path(std::string_view common_dir, const SubtaskEntry& entry) {
  return registry_dir(common_dir) + "/" + entry.name + "--" + entry.nonce + ".json";
}

async::Async<Result<std::monostate>> save_entry(std::string common_dir, SubtaskEntry entry) {
  try {
    co_await fs::mkdir(registry_dir(common_dir), 0755, true, true);
  } catch (const std::exception&) {
    // A directory that could not be made shows up as the failure to write the record below.
  }
  const std::string path = entry_path(common_dir, entry);
  // In the same directory, so the rename stays within one file system, and ending in ".tmp", so
  // load_entries skips one left behind.
  const std::string temporary = path + ".tmp";
  std::string failure;
  try {
    co_await fs::write_file(temporary, x::json::to_string(entry.to_json()),
                            fs::CreateMode::CreateOrTruncate, 0644);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return Err{"could not write registry entry: " + failure};
  try {
    // Until this succeeds the previous record is untouched. After a failure the temporary file
    // remains, and the next save of this entry truncates it.
    co_await fs::rename(temporary, path, true);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return Err{"could not commit registry entry: " + failure};
  co_return std::monostate{};
}

namespace {

// Far more than any record of ours; a larger file is not one.
constexpr int64_t max_entry_bytes = 1 << 20;

// The record of one registry file, or nothing when the file cannot be used.
async::Async<std::optional<SubtaskEntry>> read_entry_file(std::string path) {
  std::optional<std::string> bytes = co_await internal::read_small_file(path, max_entry_bytes);
  if (!bytes || !x::utf::is_valid_utf8(*bytes)) co_return std::nullopt;
  std::optional<Json> value;
  try {
    value = x::json::parse(*bytes, 1024);
  } catch (const x::json::ParseError&) {
    co_return std::nullopt;
  }
  std::optional<SubtaskEntry> entry = SubtaskEntry::from_json(*value);
  if (!entry) {
    with_default_lists(*value);
    entry = SubtaskEntry::from_json(*value);
  }
  if (!entry || entry->schema_version != 1 || !is_usable(*entry)) co_return std::nullopt;
  co_return entry;
}

}  // namespace

namespace internal {

async::Async<std::optional<std::string>> read_small_file(std::string path, int64_t max_bytes) {
  std::string bytes;
  int answer = 0;
  co_await async::run_blocking(
      [&path, max_bytes, &bytes, &answer]() -> int64_t {
        // The references stay valid because the coroutine frame holding these locals lives on
        // while it awaits. A nonzero answer becomes an empty result, so callers cannot tell a
        // missing file from an oversized one.
        answer = platform::read_bounded_file(path.c_str(), max_bytes, bytes);
        return 0;
      },
      "@fs.read_file()");
  if (answer != 0) co_return std::nullopt;
  co_return bytes;
}

async::Async<std::optional<SubtaskEntry>> read_entry(std::string common_dir, std::string stem) {
  co_return co_await read_entry_file(registry_dir(common_dir) + "/" + stem + ".json");
}

}  // namespace internal

async::Async<LoadedEntries> load_entries(std::string common_dir) {
  const std::string dir = registry_dir(common_dir);
  LoadedEntries loaded;
  std::vector<std::string> names;
  try {
    names = co_await fs::readdir(dir, true, false, false);
  } catch (const std::exception&) {
    // A registry directory that cannot be listed, such as one not created yet, reads as an empty
    // registry.
    co_return loaded;
  }
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    std::optional<SubtaskEntry> entry = co_await read_entry_file(dir + "/" + name);
    if (entry) {
      loaded.entries.push_back(std::move(*entry));
    } else {
      loaded.unusable.push_back(name);
    }
  }
  co_return loaded;
}

// Swaps a possibly outdated entry for its saved record; hand_off and discard call it once they
// hold the repository lock. The search runs backwards, so of two files with the same name and
// nonce the later listed one wins. Without a match the caller's entry comes back unchanged.
async::Async<SubtaskEntry> reload_entry(std::string common_dir, SubtaskEntry entry) {
  LoadedEntries loaded = co_await load_entries(std::move(common_dir));
  for (auto saved = loaded.entries.rbegin(); saved != loaded.entries.rend(); ++saved) {
    if (saved->name == entry.name && saved->nonce == entry.nonce) co_return std::move(*saved);
  }
  co_return entry;
}

}  // namespace agent_subtask
