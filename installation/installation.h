// `halyard setup`: installs the program, the rg beside it and the resources tree under
// ~/.halyard, and the Brindle toolchain under ~/.tarn when no usable one is found.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/process.h"

namespace installation {

bool is_windows();
// The name with ".exe" on Windows.
std::string executable_name(std::string_view name);

// ---- copying ----

// Reads the whole source, then writes it. An executable copy is written to "<target>.tmp" in
// the same directory, made 0755 and renamed over the target, so a running program at the target
// never sees a partly written file.
async::Async<void> copy_file(std::string source, std::string target, bool executable);
// Copies a tree depth-first, following symbolic links; a link back to a directory being copied
// fails "symbolic link cycle at <path>".
async::Async<void> copy_tree(std::string source, std::string target);

// ---- toolchain ----

// Runs the program with standard input at end-of-file and returns its standard output; a
// non-zero exit fails "<program> exited <code>: <standard error>". `extra_env` is laid over
// the inherited environment, from which the variables named in `dropped` (and every
// HALYARD_* variable when `drop_halyard` is set) are left out.
async::Async<std::string> command(std::string program, std::vector<std::string> args,
                                  async::process::Env extra_env = {},
                                  std::vector<std::string> dropped = {}, bool drop_halyard = false);
// `command` succeeded; only cancellation is raised.
async::Async<bool> usable(std::string program, std::vector<std::string> args);

using Probe = std::function<async::Async<bool>(std::string, std::vector<std::string>)>;
// Each of tarn, tarnc, tarnrun and tarnx answers its probe from <home>/.tarn/bin or from PATH.
async::Async<bool> brindle_available(std::string home, Probe probe);

std::vector<std::string> curl_args(std::string_view url);
async::Async<void> download_file(std::string url, std::string target);

// The toolchain's install script: its https URL and the SHA-256 it must have, or "" for a build
// that pins none.
struct InstallerScript {
  std::string url;
  std::string sha256;
};
InstallerScript default_installer_script();

// Downloads the install script into a fresh 0700 temporary directory over verified HTTPS only
// (curl, which reads no .curlrc, refuses other schemes, also on redirects, and certificates it
// cannot verify; a redirect to plain http fails "halyard refused a downgrade to http: ..."), checks
// its digest when one is pinned, and runs it with TARN_HOME=<tarn_home> under a 15-minute
// limit; the directory is removed on every path. A URL that is not https fails "the toolchain
// install script must come over https, not <url>" before anything is fetched.
async::Async<void> install_brindle_from(std::string tarn_home, InstallerScript script);
async::Async<void> install_brindle(std::string tarn_home);

// ---- setup ----

using ToolchainInstaller = std::function<async::Async<void>(std::string)>;
async::Async<void> install(std::string home, std::string executable, Probe probe,
                           ToolchainInstaller installer);
async::Async<void> setup();

}  // namespace installation
