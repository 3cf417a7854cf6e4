// The parsed result of one build check and the comparison of a check before an edit with the
// check after it. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x/json.h"

namespace agent_tool::internal::auto_check {

struct ErrorSite {
  std::optional<std::string> path;
  std::string loc;
  std::optional<int32_t> code;
  std::string message;

  // Path, code and message: the key under which two checks' sites match, whatever the line.
  std::string kind() const;
  // Path, location and code, or the line when there is no code.
  std::string identity() const;
  std::string line() const;
  x::json::Json to_json() const;
};

struct CheckErrors {
  int32_t error_count = 0;
  int32_t warning_count = 0;
  std::vector<ErrorSite> errors;
  std::vector<ErrorSite> warnings;
  // The toolchain hid sites behind its diagnostic limit.
  bool truncated = false;

  x::json::Json to_json() const;
  x::json::Json summary_json() const;
  std::vector<std::string> first_errors() const;
  CheckErrors merged(const CheckErrors& other) const;
};

struct IntroducedSites {
  std::vector<ErrorSite> errors;
  std::vector<ErrorSite> warnings;
  // Neither check was truncated, so the lists are exact.
  bool complete = true;
};

// The sites of `after` that `before` does not account for, as a multiset difference by kind.
std::vector<ErrorSite> new_sites(const std::vector<ErrorSite>& before,
                                 const std::vector<ErrorSite>& after);
IntroducedSites introduced(const CheckErrors& before, const CheckErrors& after);

}  // namespace agent_tool::internal::auto_check
