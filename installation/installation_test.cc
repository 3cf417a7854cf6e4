/*
 * Exercises the installer's pieces against real files and child processes, from file and tree
 * copies to fetching and running the toolchain install script. The coroutines run to completion in
 * an event loop, and most calls go through small wrappers that turn a thrown failure into text, so
 * success and exact error wording are compared the same way. The toolchain tests work at three
 * depths: an in-memory probe, shell scripts standing in for curl and bash at the front of PATH,
 * and the real curl talking to a local nginx. Several tests change process-wide environment
 * variables and put them back afterwards, so they must not overlap in one process.
 */
#include "installation/installation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "async/fs.h"
#include "async/tests/peers.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/scoped_env.h"
#include "x/crypto.h"

namespace {

using testing_support::read_whole;
using testing_support::run_in_loop;
using testing_support::TempDir;

using testing_support::mode_of;
using testing_support::write_text;

bool exists(const std::string& path) {
  return testing_support::path_exists(path);
}

// Returns the failure's what() text, or "none" when the body finishes. The exception is caught
// inside the coroutine, so a failure reaches the caller as a value and not through the loop. The
// body is called inside the loop too, which means a throw before its first suspension is caught as
// well.
std::string failure_of(std::function<async::Async<void>()> body) {
  std::string text = "none";
  run_in_loop([&]() -> async::Async<void> {
    try {
      co_await body();
    } catch (const std::exception& failure) {
      text = failure.what();
    }
  });
  return text;
}

void copy_file(const std::string& source, const std::string& target, bool executable) {
  EXPECT_EQ(failure_of([&]() { return installation::copy_file(source, target, executable); }),
            "none");
}

TEST(CopyFile, ExecutableGoesThroughATemporaryNameAndEndsExecutable) {
  TempDir dir;
  // Source and target both start at 0600, so the 0755 expected below can come from neither of
  // them.
  write_text(dir / "src", "program bytes", 0600);
  write_text(dir / "dst", "old", 0600);
  copy_file(dir / "src", dir / "dst", true);
  copy_file(dir / "src", dir / "plain", false);
  EXPECT_EQ(read_whole(dir / "dst"), "program bytes");
  EXPECT_EQ(mode_of(dir / "dst"), 0755);
  EXPECT_FALSE(exists(dir / "dst.tmp"));
  // A plain copy gets 0644 less the umask: 0644 under umask 022, 0600 under 077. The umask can be
  // read only by setting it, so the lambda sets 0 and at once restores the value it got back.
  EXPECT_EQ(
      mode_of(dir / "plain"), 0644 & ~[] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<int>(mask);
      }());
}

TEST(CopyFile, RunningTargetIsReplacedNotRewritten) {
  TempDir dir;
  write_text(dir / "src", "new", 0755);
  write_text(dir / "dst", "old", 0755);
  // Inode numbers are a fair test here because the old file still holds its own while the
  // temporary one is written, so the new file cannot be given the same number.
  struct stat before {};
  ::stat((dir / "dst").c_str(), &before);
  copy_file(dir / "src", dir / "dst", true);
  struct stat after {};
  ::stat((dir / "dst").c_str(), &after);
  // A new file took the name: a process still running the old one keeps its intact image.
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(CopyFile, SamePathKeepsTheContent) {
  TempDir dir;
  write_text(dir / "f", "content", 0644);
  // This works because the source is read whole before the target is opened for writing;
  // truncating first would leave an empty file. Both the direct write and the rename path are
  // tried on the same file.
  copy_file(dir / "f", dir / "f", false);
  copy_file(dir / "f", dir / "f", true);
  EXPECT_EQ(read_whole(dir / "f"), "content");
}

TEST(CopyFile, MissingSourceFails) {
  TempDir dir;
  std::string text =
      failure_of([&]() { return installation::copy_file(dir / "no", dir / "t", true); });
  // Matches just the "@fs." marker in the failure text, not its full wording. The read fails
  // before any write starts, so no temporary file may remain.
  EXPECT_NE(text.find("@fs."), std::string::npos) << text;
  EXPECT_FALSE(exists(dir / "t.tmp"));
}

TEST(CopyTree, FollowsLinksCopiesHiddenNamesAndSetsNoExecutableFlag) {
  TempDir dir;
  std::string src = dir / "src";
  ::mkdir(src.c_str(), 0755);
  ::mkdir((src + "/sub").c_str(), 0755);
  ::mkdir((src + "/empty").c_str(), 0755);
  write_text(src + "/.hidden", "h");
  write_text(src + "/sub/tool", "t", 0755);
  write_text(dir / "outside", "linked");
  ::mkdir((dir / "linked_dir").c_str(), 0755);
  write_text(dir / "linked_dir/inner", "i");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (src + "/file_link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "linked_dir").c_str(), (src + "/dir_link").c_str()), 0);
  // The target directory exists beforehand with a file of its own: the copy must merge into it,
  // leaving names the source lacks untouched.
  std::string dst = dir / "dst";
  ::mkdir(dst.c_str(), 0755);
  write_text(dst + "/extra", "kept");
  EXPECT_EQ(failure_of([&]() { return installation::copy_tree(src, dst); }), "none");
  EXPECT_EQ(read_whole(dst + "/.hidden"), "h");
  EXPECT_EQ(read_whole(dst + "/sub/tool"), "t");
  // The source tool is 0755, so a copy that carried modes over would fail here.
  EXPECT_EQ(mode_of(dst + "/sub/tool") & 0111, 0);
  EXPECT_EQ(read_whole(dst + "/file_link"), "linked");
  // lstat does not follow links, so it tells a real directory or file from a copied link; stat
  // would accept both.
  struct stat info {};
  ASSERT_EQ(::lstat((dst + "/dir_link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  ASSERT_EQ(::lstat((dst + "/file_link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_whole(dst + "/dir_link/inner"), "i");
  EXPECT_TRUE(exists(dst + "/empty"));
  EXPECT_EQ(read_whole(dst + "/extra"), "kept");
}

TEST(CopyTree, DanglingLinkAndLinkCycleFail) {
  TempDir dir;
  std::string src = dir / "src";
  ::mkdir(src.c_str(), 0755);
  ::mkdir((src + "/a").c_str(), 0755);
  // The link's target is resolved from the directory holding it, src/a, so ".." is src itself,
  // which is still being copied when the walk arrives by src, a, up. The error names the path as
  // walked, not the directory it resolves to.
  ASSERT_EQ(::symlink("..", (src + "/a/up").c_str()), 0);
  EXPECT_EQ(failure_of([&]() { return installation::copy_tree(src, dir / "dst"); }),
            "symbolic link cycle at " + src + "/a/up");

  std::string dangling = dir / "dangling";
  ::mkdir(dangling.c_str(), 0755);
  // Following links means a link with no target is a read failure, not something to skip or
  // recreate.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dangling + "/l").c_str()), 0);
  std::string text = failure_of([&]() { return installation::copy_tree(dangling, dir / "dst2"); });
  EXPECT_NE(text.find("@fs."), std::string::npos) << text;
}

// Runs `command` with sh -c `script`: its output, or its failure's text.
std::string sh_command(const std::string& script) {
  std::string result;
  run_in_loop([&]() -> async::Async<void> {
    std::vector<std::string> args{"-c", script};
    try {
      result = co_await installation::command("sh", std::move(args));
    } catch (const std::exception& failure) {
      // The prefix keeps a failure's text from being mistaken for output the script printed.
      result = std::string("failed: ") + failure.what();
    }
  });
  return result;
}

bool usable(const std::string& program) {
  bool answer = false;
  run_in_loop([&]() -> async::Async<void> {
    std::vector<std::string> args{"--help"};
    answer = co_await installation::usable(program, std::move(args));
  });
  return answer;
}

TEST(Command, OutputExitAndInput) {
  // cat returns at once because standard input is at end-of-file; with an inherited terminal it
  // would wait. The text on standard error is left out of the result.
  EXPECT_EQ(sh_command("cat; printf out; echo err >&2"), "out");
  // On a non-zero exit the output already printed is dropped and the error carries standard error
  // alone.
  EXPECT_EQ(sh_command("echo partial; printf word >&2; exit 2"), "failed: sh exited 2: word");
  // printf turns the octal escape into the byte 0xFF, which cannot occur in UTF-8, so the command
  // fails although sh exits 0.
  EXPECT_EQ(sh_command("printf '\\377'"), "failed: sh wrote output that is not UTF-8");
  EXPECT_TRUE(usable("true"));
  EXPECT_FALSE(usable("false"));
  // A program that cannot be started answers false just like one that exits non-zero; no exception
  // comes out.
  EXPECT_FALSE(usable("/no/such/program"));
}

TEST(Toolchain, AvailableFromHomeOrPathAndStopsAtTheFirstMissing) {
  struct Case {
    std::vector<std::string> answering;  // probe targets that answer true
    bool expected;
    std::vector<std::string> probed;
  };
  // Each tool is tried under the home directory first, then by bare name through PATH, and the
  // search ends at the first tool that answers from neither. In the second case tarn is found on
  // PATH, which costs one extra probe, and tarnc starts from the home directory again. In the
  // last, tarn answers, tarnc fails twice, and tarnrun and tarnx are not asked.
  const std::string bin = "/h/.tarn/bin/";
  const Case cases[] = {
      {{bin + "tarn", bin + "tarnc", bin + "tarnrun", bin + "tarnx"},
       true,
       {bin + "tarn version", bin + "tarnc -v", bin + "tarnrun --version",
        bin + "tarnx --version"}},
      {{"tarn", bin + "tarnc", bin + "tarnrun", bin + "tarnx"},
       true,
       {bin + "tarn version", "tarn version", bin + "tarnc -v", bin + "tarnrun --version",
        bin + "tarnx --version"}},
      {{bin + "tarnrun"}, false, {bin + "tarn version", "tarn version"}},
      {{bin + "tarn"}, false, {bin + "tarn version", bin + "tarnc -v", "tarnc -v"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> probed;
    // Records every call in order and answers by program name alone. The lambda holds references,
    // so the copy handed over below still writes to this case's `probed`.
    installation::Probe probe = [&](std::string program,
                                    std::vector<std::string> args) -> async::Async<bool> {
      probed.push_back(program + " " + args.at(0));
      co_return std::find(c.answering.begin(), c.answering.end(), program) != c.answering.end();
    };
    bool available = false;
    run_in_loop([&]() -> async::Async<void> {
      std::string home = "/h";
      installation::Probe copy = probe;
      available = co_await installation::brindle_available(std::move(home), std::move(copy));
    });
    EXPECT_EQ(available, c.expected);
    EXPECT_EQ(probed, c.probed);
  }
}

TEST(Toolchain, CurlArguments) {
  // The whole list is compared because position matters: curl skips .curlrc only when -q is its
  // first argument. The leading "=" in "=https" makes that the sole protocol allowed, and
  // --proto-redir applies the same limit to redirects.
  EXPECT_EQ(
      installation::curl_args("https://x/install/unix.sh"),
      (std::vector<std::string>{"-q", "--fail", "--location", "--silent", "--show-error", "--proto",
                                "=https", "--proto-redir", "=https", "--connect-timeout", "15",
                                "--max-time", "600", "--retry", "2", "https://x/install/unix.sh"}));
  EXPECT_TRUE(installation::default_installer_script().url.ends_with("/install/unix.sh"));
  EXPECT_TRUE(installation::default_installer_script().url.starts_with("https://"));
}

// Fake curl and bash first on PATH: curl writes the script it was asked for and records its
// arguments; bash records its arguments, its environment and its home's mode, then runs the
// script.
struct FakeInstallerWorld {
  // `dir` is declared first because `fakes` is built from it, and `saved_path` is read before the
  // constructor body changes PATH. The destructor body restores PATH before the members, and with
  // them the directory, are destroyed.
  TempDir dir;
  std::string fakes = dir / "fakes";
  // The message goes to standard error so that it shows up in the failure text when
  // FAKE_SCRIPT_STATUS asks for a non-zero exit.
  std::string script = "echo installing >&2\nexit ${FAKE_SCRIPT_STATUS:-0}\n";
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";

  FakeInstallerWorld() {
    ::mkdir(fakes.c_str(), 0755);
    write_text(dir / "script", script);
    // Writes one argument per line, then walks the arguments until --output and copies the
    // prepared script to the path after it, as a successful download would.
    write_text(fakes + "/curl",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir / "curl.args" +
                   "\nwhile [ $# -gt 0 ]; do if [ \"$1\" = --output ]; then cp " + dir / "script" +
                   " \"$2\"; fi; shift; done\n",
               0755);
    // The home directory's mode is recorded while the script runs, since the directory is gone by
    // the time the test can look. exec makes the script's exit status that of bash.
    write_text(fakes + "/bash",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir / "bash.args" + "\nenv > " +
                   dir / "bash.env" + "\nstat -c %a \"$HOME\" > " + dir / "bash.home_mode" +
                   "\nexec /bin/sh \"$@\"\n",
               0755);
    ::setenv("PATH", (fakes + ":" + saved_path).c_str(), 1);
  }
  ~FakeInstallerWorld() { ::setenv("PATH", saved_path.c_str(), 1); }

  // Hashes the same string the constructor wrote to disk, so a download through the fake curl
  // matches this digest.
  std::string digest() const { return x::crypto::bytes_to_hex_string(x::crypto::sha256(script)); }
};

TEST(Toolchain, InstallerRunsTheCheckedScriptWithoutOurKeys) {
  FakeInstallerWorld world;
  ::setenv("DEEPSEEK", "secret", 1);
  ::setenv("HALYARD_MODEL", "m", 1);
  std::string tarn_home = world.dir / "tarn_home";
  EXPECT_EQ(failure_of([&]() {
              return installation::install_brindle_from(
                  tarn_home, {"https://example.test/install/unix.sh", world.digest()});
            }),
            "none");
  ::unsetenv("DEEPSEEK");
  ::unsetenv("HALYARD_MODEL");
  std::string curl = read_whole(world.dir / "curl.args");
  EXPECT_TRUE(curl.starts_with("-q\n--fail\n--location\n--silent\n--show-error\n--proto\n=https\n"))
      << curl;
  // The "/" after --output shows that the download goes to an absolute path.
  EXPECT_NE(curl.find("\nhttps://example.test/install/unix.sh\n--output\n/"), std::string::npos);
  std::string args = read_whole(world.dir / "bash.args");
  EXPECT_TRUE(args.ends_with("/install.sh\n")) << args;
  // The temporary directory's name is not known in advance, so it is recovered from the script
  // path bash was given: "/t/d/install.sh" yields "/t/d". The HOME check below then confirms it.
  std::string home = args.substr(0, args.rfind("/install.sh"));
  EXPECT_FALSE(exists(home)) << "temporary directory left behind";
  EXPECT_EQ(read_whole(world.dir / "bash.home_mode"), "700\n");
  // The added newline lets each search be anchored at a line start, even for the first variable.
  // Without the anchor, "HOME=" would also match inside "TARN_HOME=".
  std::string env = "\n" + read_whole(world.dir / "bash.env");
  EXPECT_NE(env.find("\nHOME=" + home + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nUSERPROFILE=" + home + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nTARN_HOME=" + tarn_home + "\n"), std::string::npos);
  // These two must be present and empty, which is different from being left out: a value inherited
  // from the user's shell is overridden.
  EXPECT_NE(env.find("\nBRINDLE_INSTALL_DEV=\n"), std::string::npos);
  EXPECT_NE(env.find("\nBRINDLE_INSTALL_VERSION=\n"), std::string::npos);
  // The new toolchain's bin directory comes ahead of the inherited PATH, which still follows it.
  EXPECT_NE(env.find("\nPATH=" + tarn_home + "/bin:" + world.fakes + ":"), std::string::npos);
  EXPECT_EQ(env.find("DEEPSEEK="), std::string::npos);
  EXPECT_EQ(env.find("HALYARD_"), std::string::npos);
}

TEST(Toolchain, InstallerFailures) {
  FakeInstallerWorld world;
  std::string tarn_home = world.dir / "tarn_home";
  // The expected digest has the right length but belongs to another content. The download
  // succeeds, so the absence of bash.args below shows that the check comes before the run.
  EXPECT_EQ(failure_of([&]() {
              return installation::install_brindle_from(
                  tarn_home, {"https://example.test/install/unix.sh", std::string(64, '0')});
            }),
            "toolchain install script digest mismatch: expected " + std::string(64, '0') +
                ", got " + world.digest());
  EXPECT_FALSE(exists(world.dir / "bash.args")) << "a script that failed its check ran";

  ::setenv("FAKE_SCRIPT_STATUS", "2", 1);
  EXPECT_EQ(failure_of([&]() {
              return installation::install_brindle_from(
                  tarn_home, {"https://example.test/install/unix.sh", world.digest()});
            }),
            "bash exited 2: installing\n");
  ::unsetenv("FAKE_SCRIPT_STATUS");
  // The mismatch case did not start bash, so this record comes from the run that exited 2; its
  // temporary directory must be gone although the script failed.
  std::string args = read_whole(world.dir / "bash.args");
  EXPECT_FALSE(exists(args.substr(0, args.rfind("/install.sh"))));

  ::unlink((world.dir / "curl.args").c_str());
  // The earlier calls left a curl.args behind, so it is deleted first; otherwise its absence could
  // not show that curl was not started. The digest is the right one, which leaves the scheme as
  // the sole reason to fail.
  EXPECT_EQ(failure_of([&]() {
              return installation::install_brindle_from(
                  tarn_home, {"http://example.test/install/unix.sh", world.digest()});
            }),
            "the toolchain install script must come over https, not "
            "http://example.test/install/unix.sh");
  EXPECT_FALSE(exists(world.dir / "curl.args")) << "a plain http URL was fetched";

  // Replaces the fake curl with one that fails as the real one does under --fail, where an HTTP
  // error gives exit code 22. Its standard error must reach the caller, trailing newline included.
  write_text(world.fakes + "/curl", "#!/bin/sh\necho 'curl: (22) 404' >&2\nexit 22\n", 0755);
  EXPECT_EQ(failure_of([&]() {
              return installation::install_brindle_from(
                  tarn_home, {"https://example.test/install/unix.sh", world.digest()});
            }),
            "curl exited 22: curl: (22) 404\n");
}

// The script fetched by the real curl from nginx on loopback, its certificate signed by a test
// CA that curl trusts through CURL_CA_BUNDLE, and run by the real bash; a .curlrc changes none
// of it.
TEST(Toolchain, InstallerFetchesOverVerifiedHttpsOnly) {
  TempDir dir;
  ::mkdir((dir / "certs").c_str(), 0755);
  peers::Certificates certificates = peers::make_certificates(dir / "certs");
  // The script leaves a marker file in TARN_HOME, so a case can tell whether it really ran and not
  // merely whether the call returned.
  const std::string script = "mkdir -p \"$TARN_HOME\" && echo ran > \"$TARN_HOME/ran\"\n";
  ::mkdir((dir / "root").c_str(), 0755);
  ::mkdir((dir / "root/install").c_str(), 0755);
  write_text(dir / "root/install/unix.sh", script);
  ::mkdir((dir / "nginx").c_str(), 0755);
  // The extra location is reached over https and answers with a redirect to a plain http address,
  // so the first request passes and the redirect is what gets refused.
  peers::Nginx nginx(dir / "nginx", dir / "root", certificates.leaf_cert, certificates.leaf_key,
                     "    location = /to-http.sh { return 302 "
                     "http://127.0.0.1:{http_port}/install/unix.sh; }\n");
  const std::string https = "https://127.0.0.1:" + std::to_string(nginx.https_port());
  const std::string digest = x::crypto::bytes_to_hex_string(x::crypto::sha256(script));
  const std::string zeros(64, '0');
  // Failures are matched by their beginning, since curl's own wording follows the exit code. Code
  // 60 is a certificate curl could not verify, 22 an HTTP error status under --fail.
  struct Case {
    const char* name;
    installation::InstallerScript script;
    bool trust_test_ca;
    std::string failure_start;  // "none" for success
  } cases[] = {
      {"no pin", {https + "/install/unix.sh", ""}, true, "none"},
      {"the pinned digest", {https + "/install/unix.sh", digest}, true, "none"},
      {"another digest",
       {https + "/install/unix.sh", zeros},
       true,
       "toolchain install script digest mismatch: expected " + zeros + ", got " + digest},
      {"plain http",
       {"http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/install/unix.sh", ""},
       true,
       "the toolchain install script must come over https, not http://"},
      {"a redirect to plain http",
       {https + "/to-http.sh", ""},
       true,
       "halyard refused a downgrade to http: the server redirected " + https +
           "/to-http.sh to a plain http address"},
      {"a certificate nobody vouches for",
       {https + "/install/unix.sh", ""},
       false,
       "curl exited 60: "},
      {"no such script", {https + "/install/none.sh", ""}, true, "curl exited 22: "},
  };
  // The user's .curlrc (under CURL_HOME) would turn verification off and allow plain http: curl
  // must not read it.
  write_text(dir / ".curlrc", "insecure\nproto = \"=http,https\"\n");
  testing_support::ScopedEnv curl_home("CURL_HOME", dir.path);
  const char* inherited_bundle = ::getenv("CURL_CA_BUNDLE");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable. The optional keeps "was unset" apart from "was set but empty".
  std::optional<std::string> saved_bundle;
  if (inherited_bundle) saved_bundle = inherited_bundle;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust_test_ca) {
      ::setenv("CURL_CA_BUNDLE", certificates.ca_cert.c_str(), 1);
    } else {
      ::unsetenv("CURL_CA_BUNDLE");
    }
    // Each case gets its own directory, tarn0, tarn1 and so on; in a shared one the marker left by
    // the first success would make later failures look as if the script had run.
    std::string tarn_home = dir / ("tarn" + std::to_string(index++));
    std::string failure =
        failure_of([&]() { return installation::install_brindle_from(tarn_home, c.script); });
    bool succeeds = c.failure_start == "none";
    if (succeeds) {
      EXPECT_EQ(failure, "none");
    } else {
      EXPECT_TRUE(failure.starts_with(c.failure_start)) << failure;
    }
    // Checked both ways: a success must have run the script, and a failure of any kind must have
    // stopped before it.
    EXPECT_EQ(exists(tarn_home + "/ran"), succeeds) << "the script ran: " << failure;
  }
  // Reached even when a case fails, since EXPECT checks record the failure and carry on.
  if (saved_bundle) {
    ::setenv("CURL_CA_BUNDLE", saved_bundle->c_str(), 1);
  } else {
    ::unsetenv("CURL_CA_BUNDLE");
  }
}

}  // namespace
