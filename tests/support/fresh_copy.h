// Runs the current test again in a copy of its executable placed in a fresh directory, so that
// the files beside the program (kvnetlib.log, Zevero.ini) belong to that run alone.
#pragma once

#include <string>

namespace kvtest {

// In the copy: returns true and the test goes on with its checks. In the original: runs the
// copy, reports its failure as this test's, removes the directory and returns false.
// `prepare`, when given, is called with the fresh directory before the copy runs.
bool RunInFreshCopy(void (*prepare)(const std::string& dir) = nullptr);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kvtest
