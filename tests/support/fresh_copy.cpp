/*
 * Reruns the current gtest test in a child process started from a copied executable. An
 * environment variable tells the two passes through RunInFreshCopy apart: with it set the function
 * returns at once, without it the function copies, runs, reports and cleans up.
 */
#include "support/fresh_copy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvtest {

namespace {
constexpr const char* CHILD_MARK = "KVNET_FRESH_COPY_CHILD";
}

bool RunInFreshCopy(void (*prepare)(const std::string& dir)) {
    if (std::getenv(CHILD_MARK) != nullptr) {
        return true;
    }
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/kvnet_copy_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return false;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path copy = fs::path(dir) / self.filename();
    fs::copy_file(self, copy);
    if (prepare != nullptr) {
        prepare(dir);
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Limits the child to this one test: suite Log and test Rotates give the filter Log.Rotates.
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string command = std::string(CHILD_MARK) + "=1 '" + copy.string() +
                                "' --gtest_filter='" + filter + "' > '" + dir + "/out.txt' 2>&1";
    const int status = std::system(command.c_str());
    // Death by a signal, a non-zero exit code and a -1 from system all count as failure.
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << "the copy in " << dir << " failed:\n"
                        << ReadFile(std::string(dir) + "/out.txt");
    // With an error code, a failed removal does not throw into the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return false;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kvtest
