// `halyard setup` end to end: the built program and its sandbox program copied into an archive
// with bin/rg and share/, run with HOME pointing at a temporary home and fake toolchain programs
// first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/tests/peers.h"
#include "installation/installation.h"
#include "testing/files.h"
#include "testing/locks.h"
#include "testing/process_run.h"

namespace setup_command_test {

namespace {

using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::read_whole;
using testing_support::TempDir;

using testing_support::mode_of;
using testing_support::write_text;

bool exists(const std::string& path) {
  return testing_support::path_exists(path);
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

struct SetupWorld {
  TempDir dir;
  std::string archive = dir / "archive";
  std::string home = dir / "home";
  std::string fakes = dir / "fakes";
  std::string program = archive + "/bin/halyard";
  std::string sandbox = archive + "/bin/halyard-sandbox";
  std::string contain = archive + "/bin/halyard-contain";

  SetupWorld() {
    EXPECT_EQ(sh("mkdir -p '" + archive + "/bin' '" + archive + "/share/prompts/.hidden' '" + home +
                 "' '" + fakes + "'"),
              0);
    // A copy of the built program, not a link: the archive root is found from its real path.
    EXPECT_EQ(sh(std::string("cp '") + HALYARD_EXE + "' '" + program + "'"), 0);
    EXPECT_EQ(sh(std::string("cp '") + HALYARD_SANDBOX_EXE + "' '" + sandbox + "'"), 0);
    EXPECT_EQ(sh(std::string("cp '") + HALYARD_CONTAIN_EXE + "' '" + contain + "'"), 0);
    EXPECT_EQ(sh("cp /usr/bin/rg '" + archive + "/bin/rg'"), 0);
    write_text(archive + "/share/prompts/base.md", "base prompt\n");
    write_text(archive + "/share/prompts/.hidden/x", "x");
    for (std::string tool : {"tarn", "tarnc", "tarnrun", "tarnx"}) {
      write_text(fakes + "/" + tool,
                 "#!/bin/sh\necho \"$0 $*\" >> " + dir / "toolchain.log" + "\nexit 0\n", 0755);
    }
  }

  ProgramRun setup(ProgramOptions options = {}) {
    if (!options.set_env.count("HOME")) options.set_env["HOME"] = home;
    const char* path = ::getenv("PATH");
    options.set_env["PATH"] = fakes + ":" + (path ? path : "");
    return testing_support::run_program(program, {"setup"}, options);
  }
};

TEST(SetupCommand, InstallsProgramRgAndResources) {
  SetupWorld world;
  ProgramRun run = world.setup();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Installation complete. Add " + world.home + "/.tarn/bin and " + world.home +
                         "/.halyard/bin to PATH.\n");
  EXPECT_EQ(run.err, "");
  std::string bin = world.home + "/.halyard/bin/";
  EXPECT_EQ(read_whole(bin + "halyard"), read_whole(world.program));
  EXPECT_EQ(mode_of(bin + "halyard"), 0755);
  EXPECT_EQ(read_whole(bin + "halyard-sandbox"), read_whole(world.sandbox));
  EXPECT_EQ(mode_of(bin + "halyard-sandbox"), 0755);
  EXPECT_EQ(read_whole(bin + "halyard-contain"), read_whole(world.contain));
  EXPECT_EQ(mode_of(bin + "halyard-contain"), 0755);
  EXPECT_EQ(mode_of(bin + "rg"), 0755);
  EXPECT_EQ(read_whole(bin + "rg"), read_whole("/usr/bin/rg"));
  EXPECT_EQ(sh("'" + bin + "rg' --version >/dev/null"), 0);
  EXPECT_EQ(read_whole(world.home + "/.halyard/share/prompts/base.md"), "base prompt\n");
  EXPECT_EQ(read_whole(world.home + "/.halyard/share/prompts/.hidden/x"), "x");
  EXPECT_EQ(mode_of(world.home + "/.halyard/setup.lock"), 0600);
  EXPECT_EQ(read_whole(world.home + "/.halyard/setup.lock"), "");
  EXPECT_FALSE(exists(bin + "halyard.tmp"));
  EXPECT_FALSE(exists(bin + "halyard-sandbox.tmp"));
  EXPECT_FALSE(exists(bin + "halyard-contain.tmp"));
  EXPECT_FALSE(exists(world.home + "/.tarn")) << "toolchain installed although usable";
  // Each toolchain program answered its probe from PATH.
  std::string log = read_whole(world.dir / "toolchain.log");
  EXPECT_NE(log.find("tarn version\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tarnc -v\n"), std::string::npos);
  EXPECT_NE(log.find("tarnx --version\n"), std::string::npos);
}

TEST(SetupCommand, SecondRunKeepsAWorkingProgramAndReplacesResources) {
  SetupWorld world;
  ASSERT_EQ(world.setup().status, 0);
  std::string bin = world.home + "/.halyard/bin/";
  // An installed program that answers --help stays whatever it is.
  write_text(bin + "halyard", "#!/bin/sh\nexit 0\n", 0755);
  write_text(bin + "halyard-sandbox", "kept", 0755);
  write_text(bin + "halyard-contain", "kept too", 0755);
  write_text(world.home + "/.halyard/share/stale", "old");
  write_text(bin + "rg", "not rg", 0755);
  ProgramRun again = world.setup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_whole(bin + "halyard"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(read_whole(bin + "halyard-sandbox"), "kept");
  EXPECT_EQ(read_whole(bin + "halyard-contain"), "kept too");
  EXPECT_EQ(read_whole(bin + "rg"), read_whole("/usr/bin/rg"));
  EXPECT_FALSE(exists(world.home + "/.halyard/share/stale"));
  EXPECT_EQ(read_whole(world.home + "/.halyard/share/prompts/base.md"), "base prompt\n");

  // A kept program without one of its helper programs gets the archive's, and keeps the other.
  ::unlink((bin + "halyard-sandbox").c_str());
  ASSERT_EQ(world.setup().status, 0);
  EXPECT_EQ(read_whole(bin + "halyard"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(read_whole(bin + "halyard-sandbox"), read_whole(world.sandbox));
  EXPECT_EQ(read_whole(bin + "halyard-contain"), "kept too");
  ::unlink((bin + "halyard-contain").c_str());
  ASSERT_EQ(world.setup().status, 0);
  EXPECT_EQ(read_whole(bin + "halyard-contain"), read_whole(world.contain));

  // One that fails its --help is replaced by the running program, with its sandbox program.
  write_text(bin + "halyard", "#!/bin/sh\nexit 3\n", 0755);
  write_text(bin + "halyard-sandbox", "old", 0755);
  write_text(bin + "halyard-contain", "old", 0755);
  ASSERT_EQ(world.setup().status, 0);
  EXPECT_EQ(read_whole(bin + "halyard"), read_whole(world.program));
  EXPECT_EQ(read_whole(bin + "halyard-sandbox"), read_whole(world.sandbox));
  EXPECT_EQ(read_whole(bin + "halyard-contain"), read_whole(world.contain));
}

TEST(SetupCommand, RunFromTheInstalledCopyKeepsEverything) {
  SetupWorld world;
  ASSERT_EQ(world.setup().status, 0);
  std::string installed = world.home + "/.halyard/bin/halyard";
  ProgramOptions options;
  options.set_env["HOME"] = world.home;
  const char* path = ::getenv("PATH");
  options.set_env["PATH"] = world.fakes + ":" + (path ? path : "");
  ProgramRun run = testing_support::run_program(installed, {"setup"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_whole(world.home + "/.halyard/bin/rg"), read_whole("/usr/bin/rg"));
  EXPECT_EQ(read_whole(world.home + "/.halyard/share/prompts/base.md"), "base prompt\n");
}

TEST(SetupCommand, HomeMustBeAbsolute) {
  for (std::string home : {"", "relative/home"}) {
    SetupWorld world;
    ProgramOptions options;
    options.set_env["HOME"] = home;
    options.cwd = world.dir.path;
    ProgramRun run = world.setup(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: HOME (USERPROFILE on Windows) must name an absolute directory\n");
    EXPECT_FALSE(exists(world.dir / "relative"));
  }
  SetupWorld world;
  ProgramOptions unset;
  unset.unset_env = {"HOME"};
  ProgramRun run = testing_support::run_program(world.program, {"setup"}, unset);
  EXPECT_EQ(run.err, "error: HOME (USERPROFILE on Windows) must name an absolute directory\n");
}

TEST(SetupCommand, HomeWithATrailingSlashIsUsedAsGiven) {
  SetupWorld world;
  ProgramOptions options;
  options.set_env["HOME"] = world.home + "/";
  ProgramRun run = world.setup(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Installation complete. Add " + world.home + "//.tarn/bin and " + world.home +
                         "//.halyard/bin to PATH.\n");
}

TEST(SetupCommand, IncompleteArchive) {
  for (std::string missing : {"rg", "halyard-sandbox", "halyard-contain"}) {
    SetupWorld world;
    ::unlink((world.archive + "/bin/" + missing).c_str());
    ProgramRun run = world.setup();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "error: Extract the complete Halyard archive before running setup: missing " +
                  missing + "\n");
    EXPECT_TRUE(exists(world.home + "/.halyard/bin"));
    EXPECT_TRUE(exists(world.home + "/.halyard/setup.lock"));
    EXPECT_FALSE(exists(world.home + "/.halyard/bin/halyard"));
    EXPECT_FALSE(exists(world.home + "/.halyard/bin/halyard-sandbox"));
    EXPECT_FALSE(exists(world.home + "/.halyard/share"));
  }
}

// The toolchain's endpoint, as this build names it, served by nginx on loopback. halyard starts
// curl with "-q", so no .curlrc can point it there: a wrapper first on PATH runs the real curl
// with halyard's arguments and a --connect-to of its own, and the test CA is trusted only through
// CURL_CA_BUNDLE.
struct InstallerEndpoint {
  TempDir dir;
  std::string host;
  peers::Certificates certificates;
  std::optional<peers::Nginx> nginx;

  explicit InstallerEndpoint(const std::string& script) {
    std::string url = installation::default_installer_script().url;
    std::string rest = url.substr(url.find("://") + 3);
    host = rest.substr(0, rest.find_first_of(":/"));
    EXPECT_EQ(sh("mkdir -p '" + dir / "certs" + "' '" + dir / "root/install" + "' '" +
                 dir / "nginx" + "'"),
              0);
    certificates = peers::make_certificates(dir / "certs", {host});
    write_text(dir / "root/install/unix.sh", script);
    nginx.emplace(dir / "nginx", dir / "root", certificates.leaf_cert, certificates.leaf_key);
  }

  // Puts the curl wrapper into `fakes` and sets the environment of a setup run: the CA bundle
  // when `trust_test_ca`, and a CURL_HOME whose .curlrc would switch verification off.
  void serve_through(const std::string& fakes, bool trust_test_ca, ProgramOptions& options) {
    const std::string connect = host + ":443:127.0.0.1:" + std::to_string(nginx->https_port());
    write_text(fakes + "/curl",
               "#!/bin/sh\nexec /usr/bin/curl \"$@\" --connect-to '" + connect + "'\n", 0755);
    write_text(dir / ".curlrc", "insecure\nconnect-to = \"" + connect + "\"\n");
    options.set_env["CURL_HOME"] = dir.path;
    if (trust_test_ca) {
      options.set_env["CURL_CA_BUNDLE"] = certificates.ca_cert.string();
    } else {
      options.unset_env.push_back("CURL_CA_BUNDLE");
    }
  }
};

TEST(SetupCommand, MissingToolchainIsInstalledOverVerifiedHttps) {
  SetupWorld world;
  // tarnc rejects its probe, so the toolchain counts as missing and the installer runs.
  write_text(world.fakes + "/tarnc", "#!/bin/sh\nexit 1\n", 0755);
  InstallerEndpoint endpoint(
      "mkdir -p \"$TARN_HOME/bin\" && echo \"$HOME\" > \"$TARN_HOME/installer-home\"\n");
  ProgramOptions options;
  endpoint.serve_through(world.fakes, true, options);
  ProgramRun run = world.setup(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string installer_home = read_whole(world.home + "/.tarn/installer-home");
  EXPECT_TRUE(installer_home.find("/brindle-install-") != std::string::npos) << installer_home;
  EXPECT_FALSE(exists(installer_home.substr(0, installer_home.size() - 1)));
  EXPECT_EQ(read_whole(world.home + "/.halyard/bin/rg"), read_whole("/usr/bin/rg"));
}

TEST(SetupCommand, InstallerFromAServerItCannotVerifyNeverRuns) {
  SetupWorld world;
  write_text(world.fakes + "/tarnc", "#!/bin/sh\nexit 1\n", 0755);
  InstallerEndpoint endpoint("mkdir -p \"$TARN_HOME\" && touch \"$TARN_HOME/ran\"\n");
  ProgramOptions options;
  // The user's .curlrc says `insecure`; halyard's download does not read it.
  endpoint.serve_through(world.fakes, false, options);
  ProgramRun run = world.setup(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: curl exited 60: curl: (60) ")) << run.err;
  EXPECT_FALSE(exists(world.home + "/.tarn/ran"));
  EXPECT_FALSE(exists(world.home + "/.halyard/bin/rg"));
}

TEST(SetupCommand, WaitsForALockHeldFromOutside) {
  SetupWorld world;
  std::string lock = world.home + "/.halyard/setup.lock";
  ASSERT_EQ(sh("mkdir -p '" + world.home + "/.halyard/bin'"), 0);
  std::string released = world.dir / "released";
  // The fake tarn, probed under the lock, records whether the outside holder had let go.
  write_text(world.fakes + "/tarn",
             "#!/bin/sh\nif [ -e " + released + " ]; then echo after; else echo before; fi >> " +
                 world.dir / "order" + "\nexit 0\n",
             0755);
  // The holder keeps the lock until the test creates `release` (or its directory is gone).
  std::string ready = world.dir / "held";
  std::string release = world.dir / "release";
  ASSERT_EQ(
      sh("flock '" + lock + "' sh -c 'touch " + ready + "; while [ ! -e " + release +
         " ] && [ -d " + world.dir.path + " ]; do sleep 0.01; done; touch " + released + "' &"),
      0);
  struct Releaser {
    std::string path;
    ~Releaser() { write_text(path, ""); }
  } releaser{release};
  while (!exists(ready))
    ::usleep(10000);

  std::atomic<bool> finished{false};
  ProgramRun run;
  std::thread setup([&] {
    run = world.setup();
    finished = true;
  });
  // The second setup is seen blocked on the lock (a waiter in /proc/locks), however long it takes
  // to get there; one that does not wait finishes without ever being seen there.
  bool blocked = false;
  while (!finished && !(blocked = testing_support::lock_waiters(lock) > 0))
    ::usleep(1000);
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(exists(world.dir / "order"));  // nothing ran under the lock yet
  write_text(release, "");
  setup.join();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_whole(world.dir / "order"), "after\n");
}

}  // namespace

}  // namespace setup_command_test
