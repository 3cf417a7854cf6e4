/*
 * Tests for the POSIX, Windows and host path forms. Tables run each input through normalize,
 * dirname and is_absolute together, and separate tables cover join. Further tests parse texts
 * directly to check the model's fields: views, prefixes and root ends. The last ones pin the host
 * form to POSIX and check that non-ASCII bytes pass through both forms unchanged.
 */
#include "x/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace posix = x::path::posix;
namespace win32 = x::path::win32;

// One input with the result expected from each of three functions. Keeping them side by side shows
// where dirname preserves text that normalize drops.
struct FormCase {
  std::string input;
  std::string normalized;
  std::string dirname;
  bool absolute;
};

struct JoinCase {
  std::string first;
  std::string second;
  std::string joined;
};

TEST(PosixPath, Table) {
  // dirname cuts the raw text at the last separator before the final component, so "a//b" gives
  // "a/" with one slash left, and "a/../b" gives "a/.." unresolved.
  const FormCase cases[] = {
      {"", ".", ".", false},
      {".", ".", ".", false},
      {"./", "./", ".", false},
      {"/", "/", "/", true},
      {"//", "/", "/", true},
      {"//a", "/a", "//", true},
      {"///a", "/a", "//", true},
      {"a", "a", ".", false},
      {"a/", "a/", ".", false},
      {"a//b", "a/b", "a/", false},
      {"a/b/", "a/b/", "a", false},
      {"a/./b", "a/b", "a/.", false},
      {"a/../b", "b", "a/..", false},
      {"a/..", ".", "a", false},
      {"a/../", "./", "a", false},
      {"../../a/..", "../..", "../../a", false},
      {"/../a", "/a", "/..", true},
      {"//a//b/", "/a/b/", "//a/", true},
      // Backslashes are ordinary characters in the POSIX form.
      {"a\\b/c", "a\\b/c", "a\\b", false},
  };
  for (const FormCase& c : cases) {
    // The input is streamed into each message because it is what identifies the failing row.
    EXPECT_EQ(posix::Path::normalize(c.input), c.normalized) << c.input;
    EXPECT_EQ(posix::Path::dirname(c.input), c.dirname) << c.input;
    EXPECT_EQ(posix::Path::is_absolute(c.input), c.absolute) << c.input;
  }
}

TEST(PosixPath, Join) {
  const JoinCase cases[] = {
      {"", "", "."},    {"a", "", "a"},       {"a", "b", "a/b"}, {"a", "/b", "a/b"},
      {"/", "b", "/b"}, {"a/", "b/", "a/b/"}, {"a", "..", "."},  {"", "x/./y", "x/y"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(posix::Path::join(c.first, c.second), c.joined) << c.first << " + " << c.second;
  }
}

TEST(PosixPath, Model) {
  // "x" is cancelled by "..", and the doubled slash adds no component, which leaves "y" and "z";
  // "z" stands at offset 9 of the text.
  const std::string text = "/x/../y//z/";
  const posix::UnixPath path = posix::UnixPath::parse(text);
  EXPECT_FALSE(path.relative);
  EXPECT_TRUE(path.trailing_separator);
  // An assertion that stops the test, since the lines below index the list.
  ASSERT_EQ(path.components.size(), 2u);
  EXPECT_EQ(path.components[0], "y");
  // Components are views into the input, not copies.
  EXPECT_EQ(path.components[1].data(), text.data() + 9);
}

TEST(WindowsPath, Table) {
  // In "//./pipe/x" the root runs through the separator after "pipe" and ends at 9, so dirname
  // keeps that separator and the original slashes.
  const FormCase cases[] = {
      {"a/b", "a\\b", "a", false},
      {"C:\\a\\..\\b", "C:\\b", "C:\\a\\..", true},
      {"C:", "C:.", "C:", false},
      {"C:a", "C:a", "C:", false},
      {"C:\\", "C:\\", "C:\\", true},
      {"c:/x/./y/", "c:\\x\\y\\", "c:/x/.", true},
      {"\\a", "\\a", "\\", true},
      {"\\..\\a", "\\a", "\\..", true},
      {"\\\\server\\share", "\\\\server\\share\\", "\\\\server\\share", true},
      {"\\\\server\\share\\x\\..", "\\\\server\\share\\", "\\\\server\\share\\x", true},
      {"\\\\server", "\\server", "\\", true},
      {"\\\\?\\C:\\a\\..", "\\\\?\\C:", "\\\\?\\C:\\a", true},
      {"//./pipe/x", "\\\\.\\pipe\\x", "//./pipe/", true},
      {"..\\a", "..\\a", "..", false},
      {"C:..\\a", "C:..\\a", "C:..", false},
      {"a\\..\\C:b", ".\\C:b", "a\\..", false},
      {"foo:", ".\\foo:", ".", false},
      // Further shapes: empty text, a relative trailing separator, a server without a share.
      {"", ".", ".", false},
      {"a\\..\\", ".\\", "a", false},
      {"\\\\server\\\\", "\\server\\", "\\", true},
      {"foo:\\bar", ".\\foo:\\bar", "foo:", false},
  };
  for (const FormCase& c : cases) {
    EXPECT_EQ(win32::Path::normalize(c.input), c.normalized) << c.input;
    EXPECT_EQ(win32::Path::dirname(c.input), c.dirname) << c.input;
    EXPECT_EQ(win32::Path::is_absolute(c.input), c.absolute) << c.input;
  }
}

TEST(WindowsPath, Join) {
  // A drive in the second part does not restart the path: "D:" becomes an ordinary component below
  // "C:\a".
  const JoinCase cases[] = {
      {"C:\\a", "b", "C:\\a\\b"}, {"C:\\a", "D:\\b", "C:\\a\\D:\\b"},
      {"a", "\\b", "a\\b"},       {"", "", "."},
      {"a/", "", "a\\"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(win32::Path::join(c.first, c.second), c.joined) << c.first << " + " << c.second;
  }
}

TEST(WindowsPath, PrefixesAndRootEnds) {
  // The doubled separators show that server and share are found across runs, while the root counts
  // only one separator after the share: the share ends at 10, the root at 11.
  const std::string unc_text = "\\\\srv\\\\shr\\\\x";
  const win32::WinPath unc = win32::WinPath::parse(unc_text);
  const auto* parts = std::get_if<win32::Unc>(&unc.prefix);
  // `parts` is dereferenced below, so a wrong prefix must end the test here.
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(parts->server, "srv");
  EXPECT_EQ(parts->share, "shr");
  EXPECT_EQ(unc.root_end, 11u);

  // The drive letter keeps its case, and only the first of the two slashes belongs to the root.
  const win32::WinPath drive = win32::WinPath::parse("z://a");
  ASSERT_TRUE(std::holds_alternative<win32::DriveAbsolute>(drive.prefix));
  EXPECT_EQ(std::get<win32::DriveAbsolute>(drive.prefix).letter, 'z');
  EXPECT_EQ(drive.root_end, 3u);
  // With nothing after the prefix, or no separator after the first component, the root extends to
  // the end of the text.
  EXPECT_EQ(win32::WinPath::parse("\\\\?\\").root_end, 4u);
  EXPECT_EQ(win32::WinPath::parse("\\\\.\\COM1").root_end, 8u);
}

TEST(HostPath, IsThePosixForm) {
  // The expectations below hold only while this constant is false; in the Windows form "C:\x"
  // would be absolute.
  EXPECT_FALSE(x::path::is_windows);
  EXPECT_EQ(x::path::Path::normalize("a//b/../c"), "a/c");
  EXPECT_EQ(x::path::Path::join("a", "b\\c"), "a/b\\c");
  EXPECT_EQ(x::path::Path::dirname("//a"), "//");
  EXPECT_TRUE(x::path::Path::is_absolute("/x"));
  EXPECT_FALSE(x::path::Path::is_absolute("C:\\x"));
}

// A lone UTF-16 surrogate reaches us as its three-byte encoding (ED A0 80 for U+D800); like
// any other non-ASCII byte it is part of a component, wherever it stands.
TEST(Paths, LoneSurrogateBytesAreOrdinaryCharacters) {
  const std::string lone = "\xED\xA0\x80";
  const std::string replacement = "\xEF\xBF\xBD";
  // Covers an ill-formed sequence, the well-formed encoding of U+FFFD, and a byte that never
  // occurs in UTF-8.
  for (const std::string& odd : {lone, replacement, std::string("\xFF")}) {
    EXPECT_EQ(posix::Path::normalize(odd + "/./b/"), odd + "/b/");
    EXPECT_EQ(posix::Path::dirname(odd), ".");
    EXPECT_EQ(posix::Path::dirname(odd + "/b"), odd);
    EXPECT_FALSE(posix::Path::is_absolute(odd));
    EXPECT_EQ(posix::Path::join(odd, odd), odd + "/" + odd);

    // For the one-byte "\xFF" the colon stands at index 1, just where a drive's would, so only the
    // ASCII letter check keeps this from being a drive. The colon before the separator then brings
    // the ".\" guard.
    EXPECT_EQ(win32::Path::normalize(odd + ":\\a"), ".\\" + odd + ":\\a");
    EXPECT_EQ(win32::Path::dirname(odd), ".");
    EXPECT_EQ(win32::Path::dirname(odd + "\\b"), odd);
    EXPECT_FALSE(win32::Path::is_absolute(odd + ":\\"));
    // The odd bytes serve as the server name, and ".." cannot climb above the share.
    EXPECT_EQ(win32::Path::normalize("\\\\" + odd + "\\s\\.."), "\\\\" + odd + "\\s\\");
  }
}

}  // namespace
