/*
 * Installs the running program from its unpacked archive into .halyard under the home folder, and
 * has a toolchain installed under .tarn when the probes find no usable one. setup works out the
 * home folder and the executable, then install takes a lock file and runs the probes and copies
 * under it. The probe and the toolchain installer are passed in as functions, and the locked steps
 * start programs through these two alone. Cleanup sits after the catch blocks because C++ allows
 * no co_await inside a handler: a cancellation or failure is remembered, the cleanup is done, and
 * then it is thrown again.
 */
#include "installation/installation.h"

#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/stdio.h"
#include "async/timeout.h"
#include "env/env.h"
#include "x/crypto.h"
#include "x/failure.h"
#include "x/path.h"
#include "x/utf.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace installation {

namespace {

// Twenty minutes, against the fifteen of installer_timeout_ms: a waiting setup outlasts another
// one's installer run at its limit, with five minutes over for other steps. Raising the
// installer's limit means looking at this one too.
constexpr int32_t lock_timeout_ms = 1'200'000;
// Bounds the run of the install script alone. The download before it is outside this limit and is
// held by curl's own --max-time.
constexpr int32_t installer_timeout_ms = 900'000;

// A program that must be there for the toolchain to count as ready, with an argument it has to
// answer with exit status 0.
struct ToolchainProgram {
  std::string_view name;
  std::string_view probe_argument;
};
constexpr ToolchainProgram toolchain[] = {
    {"tarn", "version"}, {"tarnc", "-v"}, {"tarnrun", "--version"}, {"tarnx", "--version"}};

// Removes a directory tree shielded from cancellation.
async::Async<void> remove_tree(std::string path) {
  // The lambda owns its copy of the path and passes on a fresh copy at each call, so nothing here
  // refers to the parameter.
  auto remove = [path]() { return async::fs::rmdir(path, true); };
  co_await async::protect_from_cancel(std::move(remove));
}

// Builds a whole environment: the inherited entries that pass the filters, then `extra`. An
// inherited name that `extra` also has is left out, so PATH=/usr/bin with an extra PATH=/x/bin
// gives the one entry PATH=/x/bin. The filters look at inherited entries only; a pair in `extra`
// goes through even when its name is in `dropped` or starts with HALYARD_.
async::process::Env child_environment(const async::process::Env& extra,
                                      const std::vector<std::string>& dropped, bool drop_halyard) {
  async::process::Env env;
  // environ itself can be null, as after clearenv in glibc, hence the test of the pointer before
  // the entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first equals sign ends the name, so A=b=c is the name A with the value b=c.
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(text.substr(0, equals));
    bool skip = drop_halyard && name.starts_with("HALYARD_");
    skip = skip || std::find(dropped.begin(), dropped.end(), name) != dropped.end();
    for (const auto& [extra_name, value] : extra)
      skip = skip || extra_name == name;
    if (!skip) env.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
  }
  for (const auto& pair : extra)
    env.push_back(pair);
  return env;
}

std::string tarn_home_form(const std::string& tarn_home) {
  std::string form = tarn_home;
  if (is_windows()) std::replace(form.begin(), form.end(), '/', '\\');
  return form;
}

// Downloads the script into `dir`, checks it against the pin if there is one, and runs it with
// TARN_HOME naming the real target. The caller owns `dir` and removes it, so nothing to be kept
// may be written there.
async::Async<void> run_installer(std::string dir, std::string tarn_home, InstallerScript script) {
  std::string script_path = dir + (is_windows() ? "/install.ps1" : "/install.sh");
  std::string url = script.url;
  std::string target = script_path;
  co_await download_file(std::move(url), std::move(target));
  std::string read_path = script_path;
  // Without a pin the script is trusted as the verified HTTPS server gave it; with one, it must
  // also be exactly the script the build was made for.
  if (!script.sha256.empty()) {
    std::string bytes = co_await async::fs::read_file(std::move(read_path));
    std::string digest = x::crypto::bytes_to_hex_string(x::crypto::sha256(bytes));
    // The digests are compared as text, so a pin has to be written in the same form and letter
    // case that bytes_to_hex_string gives.
    if (digest != script.sha256) {
      throw x::Failure("toolchain install script digest mismatch: expected " + script.sha256 +
                       ", got " + digest);
    }
  }
  std::string home_form = tarn_home_form(tarn_home);
  const char* inherited_path = ::getenv("PATH");
  // The toolchain's own bin folder comes first, so programs already installed there are found
  // ahead of others of the same name. With /home/u/.tarn and an inherited /usr/bin this gives
  // /home/u/.tarn/bin:/usr/bin.
  std::string path = home_form + (is_windows() ? "\\bin;" : "/bin:") +
                     (inherited_path != nullptr ? inherited_path : "");
  // HOME and USERPROFILE name the scratch folder, so what the script writes beneath them, such as
  // a shell profile, goes away with that folder. These pairs replace inherited entries of the same
  // names, through child_environment.
  async::process::Env env{{"HOME", dir},
                          {"USERPROFILE", dir},
                          {"TARN_HOME", home_form},
                          {"BRINDLE_INSTALL_DEV", ""},
                          {"BRINDLE_INSTALL_VERSION", ""},
                          {"PATH", path}};
  std::string program = is_windows() ? "powershell.exe" : "bash";
  std::vector<std::string> args;
  if (is_windows()) args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
  args.push_back(script_path);
  // Provider keys and our own settings stay out of a downloaded script's reach.
  auto body = [&program, &args, &env]() -> async::Async<void> {
    std::string program_copy = program;
    std::vector<std::string> args_copy = args;
    async::process::Env env_copy = env;
    std::vector<std::string> dropped{"DEEPSEEK", "KIMI", "GLM"};
    co_await command(std::move(program_copy), std::move(args_copy), std::move(env_copy),
                     std::move(dropped), true);
  };
  // `body` is a coroutine lambda and reads its captures through the closure object, so it must
  // stay a named local that lives until this await ends; the locals it captures by reference must
  // live as long.
  co_await async::with_timeout(installer_timeout_ms, body);
}

std::string int_text(int32_t value) {
  return std::to_string(value);
}

}  // namespace

bool is_windows() {
  return async::os_error::platform_is_windows();
}

std::string executable_name(std::string_view name) {
  std::string full(name);
  if (is_windows()) full += ".exe";
  return full;
}

// Reads the whole source into memory before it writes, so a source and target that are the same
// file do no harm. A plain file is written in place. An executable is written beside its target,
// made runnable and renamed over it, so the target's name does not show a half-written program,
// and one that is running can be replaced where writing into it would be refused (ETXTBSY on
// Linux).
async::Async<void> copy_file(std::string source, std::string target, bool executable) {
  std::string bytes = co_await async::fs::read_file(std::move(source));
  async::io::Data data(std::move(bytes));
  if (!executable) {
    co_await async::fs::write_file(std::move(target), std::move(data));
    co_return;
  }
  std::string staged = target + ".tmp";
  std::exception_ptr failure;
  try {
    // A copy, because `staged` is needed again for the mode, the rename and the removal after a
    // failure.
    std::string write_path = staged;
    co_await async::fs::write_file(std::move(write_path), std::move(data));
    if (!is_windows()) {
      std::string chmod_path = staged;
      co_await async::fs::chmod(std::move(chmod_path), 0755);
    }
    std::string from = staged;
    // The staged file lies in the target's own folder and so normally on the same file system,
    // which a rename needs.
    co_await async::fs::rename(std::move(from), std::move(target), true);
    co_return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Clears away the staged file, which may not exist if the write itself failed.
  try {
    co_await async::fs::remove(std::move(staged));
  } catch (const std::exception&) {
    // The first failure is the one to report.
  }
  std::rethrow_exception(failure);
}

namespace {

// Copies one entry and, for a folder, what lies beneath it. `ancestors` holds the real paths of
// the folders now being descended, outermost first; it belongs to copy_tree's frame, which
// outlives every nested call.
async::Async<void> copy_tree_below(std::string source, std::string target,
                                   std::vector<std::string>& ancestors) {
  std::string kind_path = source;
  async::fs::FileKind kind = co_await async::fs::kind(std::move(kind_path), true);
  if (kind != async::fs::FileKind::Directory) {
    // Files of a tree are copied as plain ones: an executable bit in the source is not carried
    // over.
    co_await copy_file(std::move(source), std::move(target), false);
    co_return;
  }
  std::string real_path = source;
  std::string real = co_await async::fs::realpath(std::move(real_path));
  // A link inside /a/b that leads back to /a resolves to /a, which is already in the list, so the
  // copy stops with a failure where it would otherwise recurse without end.
  if (std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) {
    throw x::Failure("symbolic link cycle at " + source);
  }
  std::string made = target;
  co_await async::fs::mkdir(std::move(made), 0755, true, true);
  std::string listed = source;
  std::vector<std::string> names =
      co_await async::fs::readdir(std::move(listed), true, false, false);
  ancestors.push_back(std::move(real));
  for (const std::string& name : names) {
    std::string child_source = source + "/" + name;
    std::string child_target = target + "/" + name;
    co_await copy_tree_below(std::move(child_source), std::move(child_target), ancestors);
  }
  // Taking the folder off again lets two sibling links to the same folder both be copied; only a
  // folder within itself is a cycle. After a throw the entry stays, which does not matter since
  // copy_tree drops the whole list.
  ancestors.pop_back();
}

}  // namespace

async::Async<void> copy_tree(std::string source, std::string target) {
  std::vector<std::string> ancestors;
  co_await copy_tree_below(std::move(source), std::move(target), ancestors);
}

// Runs a program to its end and answers its standard output. A nonzero exit becomes an x::Failure
// that carries the status and the error output, and output that is not UTF-8 fails too, even after
// exit 0.
async::Async<std::string> command(std::string program, std::vector<std::string> args,
                                  async::process::Env extra_env, std::vector<std::string> dropped,
                                  bool drop_halyard) {
  auto [input, writer] = async::process::write_to_process();
  // Closed before the program starts, so a program that reads its input meets the end of it and
  // does not wait for someone to type.
  writer.close();
  async::process::SpawnOptions options;
  options.stdin = input;
  // Leaving variables out takes an environment built here in full, with inheritance switched off;
  // otherwise a dropped name would come back in by inheritance. With nothing to drop, the extra
  // pairs are handed over as they are.
  if (!dropped.empty() || drop_halyard) {
    options.env = child_environment(extra_env, dropped, drop_halyard);
    options.inherit_env = false;
  } else {
    options.env = std::move(extra_env);
  }
  std::string spawned = program;
  async::process::CollectedBoth collected = co_await async::process::collect_output(
      std::move(spawned), std::move(args), std::move(options));
  if (collected.exit_code != 0) {
    // download_file matches on the start of this text ("curl exited 1: "), so the wording must
    // change in both places together.
    throw x::Failure(program + " exited " + int_text(collected.exit_code) + ": " +
                     x::utf::utf8_lossy(collected.stderr));
  }
  if (!x::utf::is_valid_utf8(collected.stdout)) {
    throw x::Failure(program + " wrote output that is not UTF-8");
  }
  co_return std::move(collected.stdout);
}

// Turns a failed command into false: a nonzero exit, or output that is not UTF-8, counts as not
// usable. The output itself is thrown away.
async::Async<bool> usable(std::string program, std::vector<std::string> args) {
  try {
    async::process::Env no_extra;
    std::vector<std::string> none_dropped;
    co_await command(std::move(program), std::move(args), std::move(no_extra),
                     std::move(none_dropped), false);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Looks for each program first in the home's .tarn/bin and then by its bare name, and stops at the
// first one that answers in neither place. The places may be mixed: tarn from .tarn/bin and tarnc
// from PATH together still count.
async::Async<bool> brindle_available(std::string home, Probe probe) {
  for (const ToolchainProgram& program : toolchain) {
    std::string path = home + "/.tarn/bin/" + executable_name(program.name);
    std::vector<std::string> args{std::string(program.probe_argument)};
    bool found = co_await probe(std::move(path), std::move(args));
    if (found) continue;
    std::string bare(program.name);
    std::vector<std::string> bare_args{std::string(program.probe_argument)};
    bool on_path = co_await probe(std::move(bare), std::move(bare_args));
    if (!on_path) co_return false;
  }
  co_return true;
}

// --fail makes an HTTP error such as 404 a nonzero exit, so that command throws and no error page
// is saved as the script. Connecting may take 15 seconds and a transfer 600.
std::vector<std::string> curl_args(std::string_view url) {
  // "-q" (only honoured as the first argument) keeps a .curlrc from loosening the transfer: an
  // `insecure` or `proto` line there would let an unverified server hand us a script to run.
  return {
      "-q",     "--fail",        "--location", "--silent",          "--show-error", "--proto",
      "=https", "--proto-redir", "=https",     "--connect-timeout", "15",           "--max-time",
      "600",    "--retry",       "2",          std::string(url)};
}

async::Async<void> download_file(std::string url, std::string target) {
  std::vector<std::string> args = curl_args(url);
  args.push_back("--output");
  args.push_back(std::move(target));
  std::string curl = "curl";
  async::process::Env no_extra;
  std::vector<std::string> none_dropped;
  bool downgraded = false;
  try {
    co_await command(std::move(curl), std::move(args), std::move(no_extra), std::move(none_dropped),
                     false);
  } catch (const x::Failure& failure) {
    // "--proto-redir =https" makes curl stop at a redirect to plain http with its own wording,
    // which reads as if curl lacked http support.
    const std::string_view text = failure.what();
    // Both tests must hold, since exit status 1 alone can stand for another unsupported protocol;
    // other failures go on unchanged.
    if (!text.starts_with("curl exited 1: ") ||
        text.find("Protocol \"http\" not supported") == std::string_view::npos) {
      throw;
    }
    downgraded = true;
  }
  if (downgraded) {
    throw x::Failure("halyard refused a downgrade to http: the server redirected " + url +
                     " to a plain http address");
  }
}

// The address and the digest are fixed at build time. There is one digest but a script for each
// kind of platform, so a pinned build must carry the digest of the script that its own platform
// picks here.
InstallerScript default_installer_script() {
  std::string url = HALYARD_TOOLCHAIN_INSTALLER_BASE;
  url += is_windows() ? "/install/powershell.ps1" : "/install/unix.sh";
  return {std::move(url), HALYARD_TOOLCHAIN_INSTALLER_SHA256};
}

async::Async<void> install_brindle_from(std::string tarn_home, InstallerScript script) {
  // curl refuses every other scheme too (also on redirects); this says so before it runs.
  if (!script.url.starts_with("https://")) {
    throw x::Failure("the toolchain install script must come over https, not " + script.url);
  }
  // A fresh directory of mode 0700: nobody else can swap the script between check and run.
  std::string prefix = "brindle-install-";
  std::string dir = co_await async::fs::tmpdir(std::move(prefix));
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    std::string work_dir = dir;
    co_await run_installer(std::move(work_dir), std::move(tarn_home), std::move(script));
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success, failure and cancellation alike, and is shielded, so a cancelled setup
  // still removes the downloaded script.
  co_await remove_tree(std::move(dir));
  if (cancelled) throw async::Cancelled{};
  if (failure) std::rethrow_exception(failure);
}

async::Async<void> install_brindle(std::string tarn_home) {
  InstallerScript script = default_installer_script();
  co_await install_brindle_from(std::move(tarn_home), std::move(script));
}

namespace {

std::string dirname(const std::string& path) {
  if (x::path::is_windows) return x::path::win32::Path::dirname(path);
  return x::path::posix::Path::dirname(path);
}

// The steps that run under the lock, from the probe of the installed program on.
async::Async<void> install_locked(std::string home, std::string real_executable, Probe probe,
                                  ToolchainInstaller installer) {
  std::string install_dir = home + "/.halyard";
  std::string bin_dir = install_dir + "/bin";
  // The program sits in the archive's bin folder, so two steps up give the root:
  // /opt/h/bin/halyard gives /opt/h. This needs the resolved path that install passes, since a
  // link in /usr/local/bin would give /usr/local.
  std::string archive_root = dirname(dirname(real_executable));
  std::string installed_program = bin_dir + "/" + executable_name("halyard");
  std::string rg_name = executable_name("rg");

  std::vector<std::string> help_args{"--help"};
  std::string probed = installed_program;
  // An installed program that answers --help is kept as it is; the answer also decides below
  // whether the helpers are copied again.
  bool installed_answers = co_await probe(std::move(probed), std::move(help_args));
  std::string archive_rg = archive_root + "/bin/" + rg_name;
  std::string rg_checked = archive_rg;
  // This check and the helpers' come before the toolchain or any installed file is touched, so an
  // incomplete archive leaves an earlier installation as it was.
  bool rg_present = co_await async::fs::exists(std::move(rg_checked));
  if (!rg_present) {
    throw x::Failure("Extract the complete Halyard archive before running setup: missing rg");
  }
  // The helper programs (the sandbox, the containing program) go with the program they belong
  // to: each is installed whenever the program is, and whenever the installed bin/ lacks it.
  struct Helper {
    std::string archived;
    std::string installed;
    bool present = false;
  };
  static constexpr const char* helper_names[] = {"halyard-sandbox", "halyard-contain"};
  std::vector<Helper> helpers;
  for (const char* name : helper_names) {
    const std::string file = executable_name(name);
    Helper helper{archive_root + "/bin/" + file, bin_dir + "/" + file};
    std::string archived_checked = helper.archived;
    const bool archived = co_await async::fs::exists(std::move(archived_checked));
    if (!archived) {
      throw x::Failure(std::string("Extract the complete Halyard archive before running setup: "
                                   "missing ") +
                       name);
    }
    std::string installed_checked = helper.installed;
    helper.present = co_await async::fs::exists(std::move(installed_checked));
    helpers.push_back(std::move(helper));
  }
  std::string prefix = "halyard-share-";
  std::string staging = co_await async::fs::tmpdir(std::move(prefix));
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    std::string archive_share = archive_root + "/share";
    std::string staged_share = staging + "/share";
    // The share folder is staged before the installed one is removed, because the two can be the
    // same: run from ~/.halyard/bin/halyard, the archive root is ~/.halyard itself, and removing
    // first would destroy the only source.
    co_await copy_tree(std::move(archive_share), std::move(staged_share));
    std::string probed_home = home;
    Probe toolchain_probe = probe;
    bool toolchain_ready =
        co_await brindle_available(std::move(probed_home), std::move(toolchain_probe));
    if (!toolchain_ready) {
      std::string tarn_home = home + "/.tarn";
      co_await installer(std::move(tarn_home));
    }
    std::string rg_target = bin_dir + "/" + rg_name;
    // Copied on each run, whatever the probe answered. Where source and target are one file,
    // copy_file has read it in full before the rename.
    co_await copy_file(std::move(archive_rg), std::move(rg_target), true);
    // A share folder that is not there, as on a first installation, is no error. Another failed
    // removal ends the run before the copy, so new files are not mixed with what is left of the
    // old tree.
    std::optional<async::os_error::OSError> removal_error;
    try {
      std::string installed_share = install_dir + "/share";
      co_await async::fs::rmdir(std::move(installed_share), true);
    } catch (const async::os_error::OSError& error) {
      bool missing = error.is_ENOENT() || (is_windows() && error.error_number == 3);
      if (!missing) removal_error = error;
    }
    if (removal_error) throw *removal_error;
    std::string staged_share_again = staging + "/share";
    std::string installed_share = install_dir + "/share";
    co_await copy_tree(std::move(staged_share_again), std::move(installed_share));
    for (Helper& helper : helpers) {
      if (!installed_answers || !helper.present)
        co_await copy_file(std::move(helper.archived), std::move(helper.installed), true);
    }
    // The program goes in last. If an earlier step of a first installation fails, no program is
    // there to answer the next run's probe, and that run copies the helpers and the program again.
    if (!installed_answers) {
      co_await copy_file(std::move(real_executable), std::move(installed_program), true);
    }
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed removal replaces the failure on its way out.
  co_await remove_tree(std::move(staging));
  if (cancelled) throw async::Cancelled{};
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Serialises setups for one home: the lock file is opened and locked, the work is done, and the
// file is closed on every way out, a timeout of the wait included. The lock file stays behind for
// the next run.
async::Async<void> install(std::string home, std::string executable, Probe probe,
                           ToolchainInstaller installer) {
  std::string real_executable = co_await async::fs::realpath(std::move(executable));
  std::string install_dir = home + "/.halyard";
  std::string bin_dir = install_dir + "/bin";
  // Also makes .halyard itself, which must exist before the lock file can be opened in it.
  co_await async::fs::mkdir(std::move(bin_dir), 0755, true, true);
  std::string lock_path = install_dir + "/setup.lock";
  async::fs::File lock = co_await async::fs::open(std::move(lock_path), async::fs::Mode::ReadWrite,
                                                  async::fs::SyncMode::NoSync, false,
                                                  async::fs::CreateMode::CreateIfMissing, 0600);
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    auto take_lock = [&lock]() { return lock.lock(true); };
    // The limit covers the wait for the lock alone; the installation that follows is not timed
    // here.
    co_await async::with_timeout(lock_timeout_ms, take_lock);
    co_await install_locked(std::move(home), std::move(real_executable), std::move(probe),
                            std::move(installer));
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  lock.close();
  if (cancelled) throw async::Cancelled{};
  if (failure) std::rethrow_exception(failure);
}

async::Async<void> setup() {
  const char* variable = ::getenv(is_windows() ? "USERPROFILE" : "HOME");
  std::string home = variable != nullptr ? variable : "";
  bool absolute = x::path::is_windows ? x::path::win32::Path::is_absolute(home)
                                      : (!home.empty() && home[0] == '/');
  // The paths below are made by appending to this one, so a relative home would put the
  // installation wherever the program was started. An unset or empty variable is refused here as
  // well.
  if (!absolute) throw x::Failure("HOME (USERPROFILE on Windows) must name an absolute directory");
  std::string executable = env::current_exe_internal();
  Probe probe = [](std::string program, std::vector<std::string> args) {
    return usable(std::move(program), std::move(args));
  };
  ToolchainInstaller installer = [](std::string tarn_home) {
    return install_brindle(std::move(tarn_home));
  };
  // A copy, because the closing message still needs `home` after install has taken its own.
  std::string install_home = home;
  co_await install(std::move(install_home), std::move(executable), std::move(probe),
                   std::move(installer));
  std::string line =
      "Installation complete. Add " + home + "/.tarn/bin and " + home + "/.halyard/bin to PATH.\n";
  co_await async::stdio::stdout.write(std::string_view(line));
}

}  // namespace installation
