/*
 * Checks that salts are distinct and alphanumeric, that the unique part is cut from a path
 * correctly, and that a scratch lab can be made and removed on the real file system.
 */
#include "internal/halyard/setup/salt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;

TEST(RandomSalt, LettersAndDigitsOnlyAndDistinct) {
  std::set<std::string> salts;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    for (int i = 0; i < 50; ++i)
      salts.insert(co_await setup::random_salt());
  });
  // The set drops duplicates, so 50 entries mean that no two of the salts were equal.
  EXPECT_EQ(salts.size(), 50u);
  for (const std::string& salt : salts) {
    // Four random bytes give eight hexadecimal digits, even when the directory name adds nothing.
    EXPECT_GE(salt.size(), 8u);
    EXPECT_EQ(
        salt.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
        std::string::npos)
        << salt;
  }
}

TEST(SaltOfPath, KeepsLettersAndDigitsAfterTheLastPrefix) {
  EXPECT_EQ(setup::salt_of_path("/tmp/halyard-salt-.123.ab9f", "halyard-salt-"), "123ab9f");
  // The search runs from the end, so only "x-y.z" is left, and its punctuation is dropped.
  EXPECT_EQ(setup::salt_of_path("/tmp/halyard-salt-/halyard-salt-x-y.z", "halyard-salt-"), "xyz");
  EXPECT_EQ(setup::salt_of_path("/tmp/other.1", "halyard-salt-"), "");
}

TEST(ScratchLab, MadeResolvedAndRemoved) {
  testing_support::run_in_loop([]() -> async::Async<void> {
    std::string lab = co_await setup::new_scratch_lab("halyard-explore-lab-");
    EXPECT_EQ(lab, stdfs::canonical(lab).string());
    EXPECT_NE(lab.find("halyard-explore-lab-"), std::string::npos);
    EXPECT_TRUE(stdfs::is_directory(lab));
    // Nested directories show that removal is recursive.
    stdfs::create_directories(lab + "/deep/er");
    co_await setup::remove_scratch_lab(lab);
    EXPECT_FALSE(stdfs::exists(lab));
    // A lab that is already gone is no failure.
    co_await setup::remove_scratch_lab(lab);
  });
}

}  // namespace
