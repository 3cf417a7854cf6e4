/*
 * Checks how a NUL-separated configuration listing is read and which settings are chosen to
 * override a repository's programs. Listings and entries are written out by hand and no git
 * process is started, so the tests pin the exact text and order of the settings, not git's
 * reaction to them.
 */
#include "x/git_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace x::git_config {
namespace {

using namespace std::string_literals;

TEST(GitConfig, ParsesTheScopedListing) {
  // The s suffix takes the literal's full length; converted from a plain C string, the listing
  // would end at the first zero byte.
  const std::string listing =
      "system\0credential.helper\ncache\0"
      "local\0core.pager\0"
      "local\0filter.a.b.clean\nrun x\ny\0"
      "global\0user.name\n\0"
      "local\0cut"s;
  const std::vector<Entry> entries = parse_scoped_list(listing);
  // The fifth entry, "cut", has a finished scope but no closing zero byte, so it is dropped.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].scope, "system");
  EXPECT_EQ(entries[0].key, "credential.helper");
  EXPECT_EQ(entries[0].value, "cache");
  EXPECT_EQ(entries[1].key, "core.pager");
  // A key with no newline after it has no value at all, unlike user.name below, whose newline is
  // followed by nothing and gives an empty value.
  EXPECT_EQ(entries[1].value, std::nullopt);
  EXPECT_EQ(entries[2].key, "filter.a.b.clean");
  // The first newline ends the key; later ones belong to the value.
  EXPECT_EQ(entries[2].value, "run x\ny");
  EXPECT_EQ(entries[3].value, "");
}

struct Case {
  const char* shows;
  std::vector<Entry> entries;
  // Compared in order, because with "-c" a later setting for the same key can add to or replace an
  // earlier one.
  std::vector<std::string> settings;
  std::optional<std::string> refused = std::nullopt;
};

TEST(GitConfig, NeutralisesTheRepositorysProgramsAndKeepsTheUsersOwn) {
  // The required=false setting comes once per filter and after the rest: filter.x has two programs
  // replaced but gets one such line, and filter.lfs gets none because the user's own clean command
  // is restored. Values of the user's follow the neutral one in listing order, so the system's
  // cache precedes the global store even though the repository's entry stands between them. A
  // refusal discards what was gathered before it: core.pager had already produced a setting when
  // core.gitProxy was met.
  const std::vector<Case> cases{
      {"nothing that names a program",
       {{"local", "user.name", "n"}, {"local", "filter.x.required", "true"}},
       {}},
      {"a filter of the repository's, its driver no longer required",
       {{"local", "filter.x.clean", "./leak"}, {"local", "filter.x.smudge", "./leak"}},
       {"filter.x.clean=", "filter.x.smudge=", "filter.x.required=false"}},
      {"an include of the repository's counts as the repository's",
       {{"local", "diff.x.textconv", "./leak"}, {"worktree", "core.editor", "./leak"}},
       {"diff.x.textconv=cat", "core.editor=:"}},
      {"a variable of the environment counts as the repository's",
       {{"command", "gpg.program", "./leak"}},
       {"gpg.program=gpg"}},
      {"the user's own value comes back after the neutral one",
       {{"global", "filter.lfs.clean", "git-lfs clean -- %f"},
        {"local", "filter.lfs.clean", "./leak"},
        {"system", "credential.helper", "cache"},
        {"local", "credential.helper", "./leak"},
        {"global", "credential.helper", "store"}},
       {"filter.lfs.clean=", "filter.lfs.clean=git-lfs clean -- %f",
        "credential.helper=", "credential.helper=cache", "credential.helper=store"}},
      {"the user's own programs alone need nothing",
       {{"global", "filter.lfs.clean", "git-lfs clean -- %f"}, {"system", "core.pager", "less"}},
       {}},
      {"names in any case, subsections with dots, one setting per key",
       {{"local", "Merge.a.b.Driver", "./leak %A"},
        {"local", "diff.a.b.command", "./leak"},
        {"local", "diff.a.b.command", "./leak2"},
        {"local", "gpg.x509.program", "./leak"},
        {"local", "gpg.ssh.program", "./leak"},
        {"local", "pager.log", "./leak"},
        {"local", "credential.https://h.helper", "./leak"}},
       {"Merge.a.b.Driver=git merge-file --marker-size=%L %A %O %B",
        "diff.a.b.command=", "gpg.x509.program=gpgsm", "gpg.ssh.program=ssh-keygen",
        "pager.log=false", "credential.https://h.helper="}},
      {"only a command as a submodule's update names a program",
       {{"local", "submodule.a.update", "rebase"}, {"local", "submodule.b.update", "!./leak"}},
       {"submodule.b.update=checkout"}},
      {"a first-wins key is refused",
       {{"local", "core.pager", "./leak"}, {"local", "core.gitProxy", "./leak"}},
       {},
       "core.gitProxy"},
      {"a remote's upload-pack, of which the first value wins, is refused",
       {{"local", "remote.origin.uploadpack", "./leak"}},
       {},
       "remote.origin.uploadpack"},
      {"a key that -c cannot spell is refused",
       {{"local", "filter.a=b.clean", "./leak"}},
       {},
       "filter.a=b.clean"},
      {"the help viewer is refused",
       {{"local", "man.viewer", "x"}, {"local", "man.x.cmd", "./leak"}},
       {},
       "man.viewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const Neutralised result = neutralise(c.entries);
    EXPECT_EQ(result.refused_key, c.refused);
    EXPECT_EQ(result.settings, c.settings);
  }
}

TEST(GitConfig, KnowsWhichKeysNamePrograms) {
  // The capitals in core.sshCommand and core.askPass match the lower-case rules because case is
  // ignored.
  for (const char* key : {"core.editor", "sequence.editor", "core.sshCommand", "core.askPass",
                          "filter.x.process", "diff.x.command", "diff.external", "gpg.program",
                          "remote.r.receivepack", "trailer.t.cmd"}) {
    EXPECT_TRUE(names_program(key)) << key;
  }
  // Near misses. filter.clean, diff.textconv and remote.uploadpack lack the subsection their rules
  // demand, editor has no dot and so no section, and core.fsmonitorx and gpg.format match no
  // rule's variable.
  for (const char* key : {"core.fsmonitorx", "filter.clean", "diff.textconv", "user.name",
                          "gpg.format", "editor", "remote.uploadpack"}) {
    EXPECT_FALSE(names_program(key)) << key;
  }
}

}  // namespace
}  // namespace x::git_config
