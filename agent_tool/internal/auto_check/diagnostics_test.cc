/*
 * Checks the text and JSON forms of a diagnostic site, the comparison of two checks, the list caps
 * and the merge. The site() helper builds the inputs, and the expected strings are written out in
 * full, so a change to key order or separators shows up here. The limits are tested on both sides,
 * with 200 and 201 sites for the full JSON and 12 for the summary.
 */
#include "agent_tool/internal/auto_check/diagnostics.h"

#include <gtest/gtest.h>

namespace agent_tool::internal::auto_check {
namespace {

ErrorSite site(std::optional<std::string> path, std::string loc, std::optional<int32_t> code,
               std::string message) {
  return ErrorSite{std::move(path), std::move(loc), code, std::move(message)};
}

// Each row gives one mix of present and absent parts with its line, identity and JSON. Code 0 and
// an absent code must stay distinct: the first still prints "#0" and a "code" key, the second
// prints neither.
TEST(CheckDiagnosticsTest, SiteTexts) {
  struct Case {
    const char* name;
    ErrorSite site;
    std::string line;
    std::string identity;
    std::string json;
  } cases[] = {
      {"all parts", site("a.bdl", "3:4", 1203, "bad"), "a.bdl:3:4: bad", "a.bdl:3:4#1203",
       R"({"path":"a.bdl","loc":"3:4","code":1203,"message":"bad"})"},
      {"no code: identity is the line", site("a.bdl", "3:4", std::nullopt, "bad"), "a.bdl:3:4: bad",
       "a.bdl:3:4: bad", R"({"path":"a.bdl","loc":"3:4","message":"bad"})"},
      {"code 0", site("a.bdl", "1:1", 0, "m"), "a.bdl:1:1: m", "a.bdl:1:1#0",
       R"({"path":"a.bdl","loc":"1:1","code":0,"message":"m"})"},
      {"no loc", site("a.bdl", "", 7, "m"), "a.bdl: m", "a.bdl:#7",
       R"({"path":"a.bdl","code":7,"message":"m"})"},
      {"no path", site(std::nullopt, "2:2", std::nullopt, "m"), "2:2: m", "2:2: m",
       R"({"loc":"2:2","message":"m"})"},
      {"neither path nor loc", site(std::nullopt, "", std::nullopt, "m"), ": m", ": m",
       R"({"message":"m"})"},
      {"all empty", site(std::nullopt, "", std::nullopt, ""), "", "", R"({"message":""})"},
      {"no message", site("a.bdl", "1:2", -5, ""), "a.bdl:1:2", "a.bdl:1:2#-5",
       R"({"path":"a.bdl","loc":"1:2","code":-5,"message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.site.line(), c.line);
    EXPECT_EQ(c.site.identity(), c.identity);
    EXPECT_EQ(x::json::to_string(c.site.to_json()), c.json);
  }
  // The explicit length 6 is needed because the literal contains zero bytes; without it the string
  // would end after "p".
  EXPECT_EQ(site("p", "1:1", -3, "m").kind(), std::string("p\0-3\0m", 6));
  // Only the location differs, so the keys must be equal.
  EXPECT_EQ(site("p", "1:1", 3, "m").kind(), site("p", "9:9", 3, "m").kind());
}

TEST(CheckDiagnosticsTest, NewSitesIsAMultisetDifferenceByKind) {
  // These three share path, code and message and differ only in location, so they are one kind;
  // the fourth differs by its path.
  const ErrorSite k1 = site("a.bdl", "1:1", 1, "k");
  const ErrorSite k2 = site("a.bdl", "2:1", 1, "k");
  const ErrorSite k3 = site("a.bdl", "3:1", 1, "k");
  const ErrorSite other = site("b.bdl", "1:1", 1, "k");
  // A site that only moved is not new.
  EXPECT_TRUE(new_sites({k1}, {k3}).empty());
  // One before, three after: the second and third are new.
  std::vector<ErrorSite> fresh = new_sites({k1}, {k1, k2, k3});
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].loc, "2:1");
  EXPECT_EQ(fresh[1].loc, "3:1");
  // A kind absent before is new even when before has more sites.
  fresh = new_sites({k1, k2, k3}, {other});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].path, "b.bdl");

  // The later check keeps k1, adds a site in another file and reports k2 as a warning. That
  // warning is new although an error of the same kind existed before, since errors do not account
  // for warnings.
  CheckErrors before{1, 0, {k1}, {}, false};
  CheckErrors after{2, 1, {k1, other}, {k2}, true};
  IntroducedSites added = introduced(before, after);
  EXPECT_EQ(added.errors.size(), 1u);
  EXPECT_EQ(added.warnings.size(), 1u);
  // Truncation of the later check alone is enough to make the comparison inexact.
  EXPECT_FALSE(added.complete);
  EXPECT_TRUE(introduced(before, before).complete);
}

TEST(CheckDiagnosticsTest, ResultJsonForms) {
  CheckErrors many;
  // One site more than the full JSON lists, so the list stops at 200 and its flag is set.
  for (int i = 0; i < 201; ++i)
    many.errors.push_back(site("a.bdl", std::to_string(i + 1) + ":1", 1, "e"));
  many.error_count = 201;
  x::json::Json full = many.to_json();
  EXPECT_EQ(full.find("errors")->size(), 200u);
  EXPECT_EQ(*full.find("errors_truncated"), x::json::Json(true));
  // The cap is judged for each list separately, so the empty warnings list is not marked.
  EXPECT_EQ(*full.find("warnings_truncated"), x::json::Json(false));

  CheckErrors exact;
  exact.errors.assign(200, site("a.bdl", "1:1", 1, "e"));
  EXPECT_EQ(*exact.to_json().find("errors_truncated"), x::json::Json(false));
  // Once the check itself is truncated, both flags are set even though neither list is over the
  // cap.
  exact.truncated = true;
  EXPECT_EQ(*exact.to_json().find("errors_truncated"), x::json::Json(true));
  EXPECT_EQ(*exact.to_json().find("warnings_truncated"), x::json::Json(true));

  CheckErrors small{1, 2, {site("a.bdl", "1:1", 1, "e")}, {site("a.bdl", "2:1", 2, "w")}, false};
  EXPECT_EQ(x::json::to_string(small.to_json()),
            R"({"error_count":1,"warning_count":2,"truncated":false,)"
            R"("errors":[{"path":"a.bdl","loc":"1:1","code":1,"message":"e"}],)"
            R"("errors_truncated":false,)"
            R"("warnings":[{"path":"a.bdl","loc":"2:1","code":2,"message":"w"}],)"
            R"("warnings_truncated":false})");

  // Two sites more than the summary shows.
  CheckErrors twelve;
  for (int i = 0; i < 12; ++i)
    twelve.errors.push_back(site("a.bdl", std::to_string(i + 1) + ":1", 1, "e"));
  EXPECT_EQ(twelve.summary_json().find("errors")->size(), 10u);
  // Four keys: the summary carries the warning count but no list of warnings.
  EXPECT_EQ(twelve.summary_json().size(), 4u);
  ASSERT_EQ(twelve.first_errors().size(), 10u);
  // The last line kept is the tenth site, so the cut is taken from the end.
  EXPECT_EQ(twelve.first_errors()[9], "a.bdl:10:1: e");
}

TEST(CheckDiagnosticsTest, MergedAddsCountsAndKeepsOrder) {
  // Only the left side is truncated, which must be enough to mark the sum.
  CheckErrors a{1, 0, {site("a", "1", 1, "x")}, {}, true};
  CheckErrors b{2, 1, {site("b", "1", 1, "y")}, {site("b", "2", 2, "w")}, false};
  CheckErrors sum = a.merged(b);
  EXPECT_EQ(sum.error_count, 3);
  EXPECT_EQ(sum.warning_count, 1);
  ASSERT_EQ(sum.errors.size(), 2u);
  EXPECT_EQ(sum.errors[0].path, "a");
  EXPECT_EQ(sum.errors[1].path, "b");
  EXPECT_TRUE(sum.truncated);
}

}  // namespace
}  // namespace agent_tool::internal::auto_check
