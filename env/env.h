// Facts about the running process that the operating system reports.
#pragma once

#include <string>

namespace env {

// The path of the running executable as the system reports it (/proc/self/exe), invalid UTF-8
// replaced. Raises async::os_error::OSError with the context "@env.current_exe()".
std::string current_exe();
// The same path; the name the resources lookup and the installer start from.
std::string current_exe_internal();

}  // namespace env
