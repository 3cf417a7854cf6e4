// The walk of an index file that decides whether capture can start from a kept index: every
// index the user's git writes parses whole, and nothing cut short, grown or garbled does.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "agent_subtask/internal/shared.h"
#include "testing/subtask_repo.h"

namespace agent_subtask::index_shape_test {
namespace {

using test::SubtaskRepoTest;
using testing_support::read_whole;

class IndexShapeTest : public SubtaskRepoTest {};

// Each format of the user's git parses whole, and names its shared index exactly when it is
// split; no shorter prefix and no longer file does, nor a header or count that was garbled.
TEST_F(IndexShapeTest, WholeIndexesParseAndDamagedOnesDoNot) {
  struct Case {
    const char* name;
    const char* setup;  // run in the repository, which then holds .git/index
    bool split;
  };
  const Case cases[] = {
      {"version 2", "git update-index --index-version 2", false},
      {"version 3, an entry marked intent-to-add",
       "echo n > src/new.txt && git add -N src/new.txt && git update-index --index-version 3",
       false},
      {"version 4", "git update-index --index-version 4", false},
      {"untracked cache", "git update-index --untracked-cache && git status -s", false},
      {"sparse index", "git sparse-checkout set --cone --sparse-index src", false},
      {"split", "git update-index --split-index && echo c > src/c.txt && git add src/c.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_repo();
    sh(c.setup);
    const std::string index = read_whole(repo + "/.git/index");
    constexpr std::size_t hash_bytes = 20;
    const std::optional<internal::IndexShape> shape = internal::index_shape(index, hash_bytes);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->shared_index.has_value(), c.split);
    if (c.split) {
      const std::string shared = read_whole(repo + "/.git/" + *shape->shared_index);
      ASSERT_FALSE(shared.empty()) << *shape->shared_index;
      EXPECT_TRUE(internal::index_shape(shared, hash_bytes));
    }
    // A cut parses only where it leaves whole entries and extensions and a checksum's length
    // more: there the next extension of the whole file begins, its signature four letters (git
    // too reads such a file as an index without the extensions that followed).
    for (std::size_t length = 0; length < index.size(); ++length) {
      if (!internal::index_shape(std::string_view(index).substr(0, length), hash_bytes)) continue;
      const std::string next = index.substr(length - hash_bytes, 4);
      EXPECT_TRUE(
          std::all_of(next.begin(), next.end(),
                      [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
          << "a cut at " << length << " of " << index.size() << " parses";
    }
    EXPECT_FALSE(internal::index_shape(index + std::string(1, '\0'), hash_bytes));
    std::string garbled = index;
    garbled[0] = 'X';
    EXPECT_FALSE(internal::index_shape(garbled, hash_bytes));
    garbled = index;
    garbled[11] = static_cast<char>(garbled[11] + 1);  // one entry more than the file holds
    EXPECT_FALSE(internal::index_shape(garbled, hash_bytes));
    sh("rm -rf repo", root);
  }
}

}  // namespace
}  // namespace agent_subtask::index_shape_test
