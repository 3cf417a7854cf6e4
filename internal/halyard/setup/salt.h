// Run-unique salts for generated names, and private scratch directories ("labs") for one run.
#pragma once

#include <string>
#include <string_view>

#include "async/async.h"

namespace internal::halyard::setup {

// ASCII letters and digits, possibly empty: the unique part of a fresh temporary directory's
// name, followed by random bytes from the system's secure source in hexadecimal, so that two
// runs started in the same millisecond never share a salt. Raises only cancellation.
async::Async<std::string> random_salt();
// The letters and digits after the last `prefix` in `path`; empty when the prefix is absent.
std::string salt_of_path(std::string_view path, std::string_view prefix);

// A fresh private temporary directory with the name prefix, symbolic links resolved when
// possible. A directory that cannot be made is raised.
async::Async<std::string> new_scratch_lab(std::string prefix);
// Removes the lab and everything below it, shielded from cancellation; never fails.
async::Async<void> remove_scratch_lab(std::string path);

}  // namespace internal::halyard::setup
