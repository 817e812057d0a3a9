// Log lines as tests compare them: without their time stamps.
#pragma once

#include <string>

namespace kvtest {

// `output` with the "[%m/%d/%Y %H:%M:%S]-" stamp taken off the start of each line.
std::string Unstamped(const std::string& output);

}  // namespace kvtest
