/*
 * Turns parsed build diagnostics into text and JSON, and works out which sites one check has that
 * an earlier one lacks. introduced() runs that subtraction for errors and warnings apart, pairing
 * sites through kind(), which ignores the location, whereas line() and identity() keep it. The
 * JSON forms cap their lists of sites but copy the counts straight from the fields, so a count can
 * be larger than the list beside it.
 */
#include "agent_tool/internal/auto_check/diagnostics.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace agent_tool::internal::auto_check {

namespace {

using x::json::Json;

constexpr size_t kJsonSiteLimit = 200;
constexpr size_t kSummarySiteLimit = 10;

Json site_array(const std::vector<ErrorSite>& sites, size_t limit) {
  x::json::Array array;
  const size_t count = std::min(limit, sites.size());
  array.reserve(count);
  for (size_t i = 0; i < count; ++i)
    array.push_back(sites[i].to_json());
  return Json(std::move(array));
}

}  // namespace

std::string ErrorSite::kind() const {
  // An absent path and an empty one give the same key.
  std::string text = path.value_or("");
  // The zero bytes keep neighbouring fields from running together, and an absent code leaves
  // nothing between them, which differs from code 0.
  text += '\0';
  if (code) text += std::to_string(*code);
  text += '\0';
  text += message;
  return text;
}

std::string ErrorSite::identity() const {
  if (!code) return line();
  return path.value_or("") + ":" + loc + "#" + std::to_string(*code);
}

std::string ErrorSite::line() const {
  std::string head;
  if (!path) {
    head = loc;
  } else if (!loc.empty()) {
    head = *path + ":" + loc;
  } else {
    head = *path;
  }
  if (message.empty()) return head;
  return head + ": " + message;
}

Json ErrorSite::to_json() const {
  Json json = Json::object();
  if (path) json["path"] = *path;
  if (!loc.empty()) json["loc"] = loc;
  if (code) json["code"] = *code;
  json["message"] = message;
  return json;
}

Json CheckErrors::to_json() const {
  Json json = Json::object();
  json["error_count"] = error_count;
  json["warning_count"] = warning_count;
  json["truncated"] = truncated;
  json["errors"] = site_array(errors, kJsonSiteLimit);
  // A list is cut short either by the toolchain or by the cap here: 200 sites leave the flag
  // false, 201 set it.
  json["errors_truncated"] = truncated || errors.size() > kJsonSiteLimit;
  json["warnings"] = site_array(warnings, kJsonSiteLimit);
  json["warnings_truncated"] = truncated || warnings.size() > kJsonSiteLimit;
  return json;
}

Json CheckErrors::summary_json() const {
  Json json = Json::object();
  json["error_count"] = error_count;
  json["warning_count"] = warning_count;
  json["truncated"] = truncated;
  json["errors"] = site_array(errors, kSummarySiteLimit);
  return json;
}

std::vector<std::string> CheckErrors::first_errors() const {
  std::vector<std::string> lines;
  const size_t count = std::min(kSummarySiteLimit, errors.size());
  for (size_t i = 0; i < count; ++i)
    lines.push_back(errors[i].line());
  return lines;
}

CheckErrors CheckErrors::merged(const CheckErrors& other) const {
  CheckErrors sum = *this;
  sum.error_count = error_count + other.error_count;
  sum.warning_count = warning_count + other.warning_count;
  // Sites are appended without removing duplicates, so one found by both checks is listed twice,
  // in step with the added counts.
  sum.errors.insert(sum.errors.end(), other.errors.begin(), other.errors.end());
  sum.warnings.insert(sum.warnings.end(), other.warnings.begin(), other.warnings.end());
  sum.truncated = truncated || other.truncated;
  return sum;
}

std::vector<ErrorSite> new_sites(const std::vector<ErrorSite>& before,
                                 const std::vector<ErrorSite>& after) {
  // Holds how many earlier sites of each kind are still unmatched. Each later site uses one up, so
  // with one before and three after, the first is matched and the other two are fresh.
  std::unordered_map<std::string, size_t> remaining;
  for (const ErrorSite& site : before)
    ++remaining[site.kind()];
  std::vector<ErrorSite> fresh;
  for (const ErrorSite& site : after) {
    auto found = remaining.find(site.kind());
    if (found != remaining.end() && found->second > 0) {
      --found->second;
    } else {
      fresh.push_back(site);
    }
  }
  return fresh;
}

// A site that was a warning before and is an error after counts as a new error, because the two
// lists are never compared with each other.
IntroducedSites introduced(const CheckErrors& before, const CheckErrors& after) {
  return IntroducedSites{new_sites(before.errors, after.errors),
                         new_sites(before.warnings, after.warnings),
                         !before.truncated && !after.truncated};
}

}  // namespace agent_tool::internal::auto_check
