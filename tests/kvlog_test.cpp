/*
 * Checks logging by what comes out: the log file, captured standard output and error, and the
 * lines handed to a callback. The NetLibSet calls change state for the whole process, so the
 * logging tests go on only where kvtest::RunInFreshCopy returns true, which is in the copy. There
 * they choose targets, log from one or more threads, then compare what arrived, often after
 * stripping the time stamp. The repeat tests also depend on time: lines of one kind beyond the
 * limit are held back and counted in a summary once their second is over.
 */
#include "kvnetlib/kvlog.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_copy.h"
#include "support/loopback.h"

// Each test runs in a copy of this program in a fresh directory (kvtest::RunInFreshCopy), so
// the log file beside it holds only that test's lines and goes away with the directory.

namespace {

// The file used as long as neither KVNETLIB_LOG nor NetLibSetLogFile has chosen something else.
std::string LogPath() {
    return GetModulePath() + "/kvnetlib.log";
}

// The line break that ends the file adds no element, but an empty line within it does, so the size
// counts written lines exactly.
std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(kvtest::ReadFile(LogPath()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Group 1 is the message without its stamp: "[01/02/2030 10:20:30]-accept fail" gives "accept
// fail".
const std::regex STAMPED(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\]-(.*)$)");

// Builds the stamp from local time in the log's own format, including the dash. The result is 22
// characters long, and the test below uses that length to cut the stamp off a line.
std::string StampNow() {
    char text[64];
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof(text), "[%m/%d/%Y %H:%M:%S]-", &local);
    return text;
}

TEST(GetModulePath, IsTheExecutablesDirectoryWithoutTrailingSlash) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetModulePath(), exe.parent_path().string());
    EXPECT_NE(GetModulePath().back(), '/');
}

TEST(NetLibLog, AppendsOneStampedLineAndEchoesItOnStdout) {
    // False means this is the process that started the copy; the body below must run only in the
    // copy, whose directory has no old log.
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the first log call appends to it.
    std::ofstream(LogPath()) << "earlier content\n";
    // The clock may move to the next second while the lines are written, so a stamp is taken on
    // both sides and the first line may carry either.
    const std::string before = StampNow();
    testing::internal::CaptureStdout();
    NetLibLog("accept fail");
    NetLibLog("connect count limit to %d", 512);
    const std::string echoed = testing::internal::GetCapturedStdout();
    const std::string after = StampNow();

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier content");
    const std::string stamp = lines[1].substr(0, before.size());
    EXPECT_TRUE(stamp == before || stamp == after) << lines[1];
    EXPECT_EQ(lines[1], stamp + "accept fail");
    std::smatch match;
    // Only the shape of this stamp is checked, since the second line may fall into a later second
    // than the first.
    ASSERT_TRUE(std::regex_match(lines[2], match, STAMPED)) << lines[2];
    EXPECT_EQ(match[1], "connect count limit to 512");
    EXPECT_EQ(echoed, lines[1] + "\n" + lines[2] + "\n");
}

TEST(NetLibLog, AMessagesOwnLineBreakLeavesAnEmptyLine) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    NetLibLog("[%d]connect is offline\n", 5);
    // Compared as one text instead of lines, because the point is the exact line breaks: one from
    // the message and one the log adds itself.
    const std::string file = kvtest::ReadFile(LogPath());
    ASSERT_TRUE(std::regex_match(file, std::regex(R"(^\[[^\]]+\]-\[5\]connect is offline\n\n$)")))
        << file;
}

TEST(NetLibLog, LongMessagesAreCutTo1023Characters) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    // The limit of 1023 covers the whole line. With a stamp of 22 characters, 1001 of the 2000
    // characters remain.
    const std::string message(2000, 'm');
    NetLibLog("%s", message.c_str());
    NetLibLogSocketError("%s", message.c_str());
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.size(), 1023u);
        // For the socket error line this also shows that the error code and text, which would
        // follow the message, fall beyond the cut.
        EXPECT_EQ(line.back(), 'm');
    }
}

TEST(NetLibLog, ConcurrentCallsNeverMixTheirLines) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    NetLibSetLogRepeatLimit(0);  // every line is under test here, not the bound
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    // Long lines make it likelier that text from two threads would interleave if a line were not
    // written as a whole.
    const std::string filler(300, 'f');
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < LINES; ++i) {
                NetLibLog("thread %d line %d %s end", t, i, filler.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    std::vector<int> perThread(THREADS, 0);
    // One digit is enough for the thread number, as THREADS is 8 and the numbers run from 0 to 7.
    // The filler is matched in full, so a line broken up by another one fails.
    const std::regex shape("^\\[[^\\]]+\\]-thread (\\d) line (\\d+) " + filler + " end$");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        // perThread[t] holds the line number expected next from thread t. Together with the total
        // count above, this rules out lost and doubled lines.
        EXPECT_EQ(std::stoi(match[2]), perThread[t]++);  // each thread's lines in its order
    }
}

// A directory under the log's name makes opening it for writing fail with "Is a directory", which
// also works for a user whom file permissions do not stop.
void MakeLogUnopenable(const std::string& dir) {
    std::filesystem::create_directory(dir + "/kvnetlib.log");
}

TEST(NetLibLog, AnUnopenableFileStillLeavesTheStdoutCopy) {
    if (!kvtest::RunInFreshCopy(MakeLogUnopenable)) {
        return;
    }
    // Starts from a known value, so that the failed open inside the log call would show up in
    // errno if it were not restored.
    errno = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    NetLibLog("still %s", "printed");
    NetLibLog("and again");
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        echoed, std::regex(R"(^\[[^\]]+\]-still printed\n\[[^\]]+\]-and again\n$)")))
        << echoed;
    EXPECT_EQ(errno, 0) << "logging changed the caller's error";
    // Both calls fail to open the file, yet the text must match exactly, so a second report would
    // fail here.
    EXPECT_EQ(said, "kvnetlib: cannot write the log file " + LogPath() + ": Is a directory\n");

    // A file named afterwards that cannot be opened either is said once too.
    const std::string missing = GetModulePath() + "/no/such/folder.log";
    // Naming another file makes its failure worth one new report, even though the earlier file's
    // failure has already been said.
    NetLibSetLogFile(missing.c_str());
    testing::internal::CaptureStderr();
    NetLibLog("third");
    NetLibLog("fourth");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kvnetlib: cannot write the log file " + missing + ": No such file or directory\n");
}

TEST(NetLibLogSocketError, AddsTheErrorCodeAndItsText) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    testing::internal::CaptureStdout();
    // Set right before the call, because the log call takes the code from errno and any library
    // call in between could change it.
    errno = ECONNRESET;
    NetLibLogSocketError("CKvSocketEx::RecvBuffer fail");
    EXPECT_EQ(errno, ECONNRESET);
    errno = 9999;  // no text exists for it
    NetLibLogSocketError("recv %s", "head");
    const std::string echoed = testing::internal::GetCapturedStdout();

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, STAMPED));
    EXPECT_EQ(match[1], "CKvSocketEx::RecvBuffer fail(" + std::to_string(ECONNRESET) +
                            ")Connection reset by peer");
    ASSERT_TRUE(std::regex_match(lines[1], match, STAMPED));
    // With no text for the code, the line ends after the number in brackets.
    EXPECT_EQ(match[1], "recv head(9999)");
    EXPECT_EQ(echoed, lines[0] + "\n" + lines[1] + "\n");
}

// Receives lines from the log callback. The callback can run on several threads, so the vector is
// changed only under the lock.
struct CollectedLines {
    std::mutex lock;
    std::vector<std::string> lines;
};

// The user pointer must be a CollectedLines that outlives the registration; tests with a local one
// remove the callback before it goes out of scope. push_back copies the text into a string, so the
// line pointer is not kept.
void Collect(const char* line, void* user) {
    auto* collected = static_cast<CollectedLines*>(user);
    std::lock_guard<std::mutex> guard(collected->lock);
    collected->lines.push_back(line);
}

// Does the same as LogLines for a file at another path.
std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(kvtest::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every line exactly once and whole, and each thread's lines in the order it wrote them.
void ExpectEveryLineOnceInThreadOrder(const std::vector<std::string>& lines, int threads,
                                      int perThread, const std::string& filler) {
    // A failed ASSERT leaves only this helper, not the calling test. Checking the size first
    // matters: the loop below would accept a list whose last lines are missing.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    const std::regex shape("^\\[[^\\]]+\\]-thread (\\d) line (\\d+) " + filler + " end$");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
}

TEST(NetLibLogTargets, CallbackAndMovedFileGetEveryLineWholeWithTheEchoOff) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    const std::string moved = GetModulePath() + "/elsewhere.log";
    CollectedLines collected;
    // Repeats must be unlimited here, as the 1600 lines share one format and would otherwise be
    // cut. The targets are set before the first line, so the default file is never created.
    NetLibSetLogRepeatLimit(0);
    NetLibSetLogFile(moved.c_str());
    NetLibSetLogEcho(0);
    NetLibSetLogCallback(Collect, &collected);

    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    const std::string filler(300, 'f');
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < LINES; ++i) {
                NetLibLog("thread %d line %d %s end", t, i, filler.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Moving the log must not leave a file at the default place as well.
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    ExpectEveryLineOnceInThreadOrder(FileLines(moved), THREADS, LINES, filler);
    // Read without the lock, since the logging threads have been joined.
    ExpectEveryLineOnceInThreadOrder(collected.lines, THREADS, LINES, filler);

    // Removed callback, no file, echo back on: only standard output gets the next line.
    NetLibSetLogCallback(nullptr, nullptr);
    NetLibSetLogFile(nullptr);
    NetLibSetLogEcho(1);
    testing::internal::CaptureStdout();
    NetLibLog("after");
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(echoed, std::regex(R"(^\[[^\]]+\]-after\n$)"))) << echoed;
    // The counts stay at 1600, so neither the removed callback nor the file that was switched off
    // received "after".
    EXPECT_EQ(collected.lines.size(), static_cast<size_t>(THREADS * LINES));
    EXPECT_EQ(FileLines(moved).size(), static_cast<size_t>(THREADS * LINES));
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// Collects before it logs, so the outer line is stored ahead of the inner one. The nested call
// comes back here with a line that does not contain "outer", which ends the recursion after one
// level.
void LogFromCallback(const char* line, void* user) {
    Collect(line, user);
    if (std::string(line).find("outer") != std::string::npos) {
        NetLibLog("inner");  // a callback that logs must not deadlock
    }
}

TEST(NetLibLogTargets, ACallbackMayLogItself) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    CollectedLines collected;
    NetLibSetLogEcho(0);
    NetLibSetLogCallback(LogFromCallback, &collected);
    NetLibLog("outer");
    NetLibSetLogCallback(nullptr, nullptr);
    ASSERT_EQ(collected.lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(collected.lines[0], std::regex(R"(^\[[^\]]+\]-outer$)")));
    EXPECT_TRUE(std::regex_match(collected.lines[1], std::regex(R"(^\[[^\]]+\]-inner$)")));
}

// The copy inherits KVNETLIB_LOG from this process; the copy's first line reads it.
struct EnvironmentCase {
    const char* value;  // "FILE" stands for a path in the copy's directory
    bool toStdout;
    bool toStderr;
    bool besideProgram;
    bool toNamedFile;
};

// GoogleTest finds this function by the argument's type and uses it to show the parameter in its
// output; without it the struct would be printed as raw bytes.
void PrintTo(const EnvironmentCase& c, std::ostream* out) {
    *out << c.value;
}

class NetLibLogEnvironment : public testing::TestWithParam<EnvironmentCase> {};

// The starting process puts the value into the environment, and the copy inherits it. For "FILE"
// the directory is not known yet, so a placeholder goes in first and the setup function replaces
// it with a path in the copy's directory.
TEST_P(NetLibLogEnvironment, KvnetlibLogChoosesTheTargets) {
    const EnvironmentCase& c = GetParam();
    // In the copy the variable is already set and must be kept, because for "FILE" it now holds
    // the real path.
    if (std::getenv("KVNETLIB_LOG") == nullptr) {
        setenv("KVNETLIB_LOG",
               std::string(c.value) == "FILE" ? "/tmp/kvnet-env-placeholder" : c.value, 1);
    }
    const bool run = kvtest::RunInFreshCopy([](const std::string& dir) {
        if (std::string(std::getenv("KVNETLIB_LOG")) == "/tmp/kvnet-env-placeholder") {
            setenv("KVNETLIB_LOG", (dir + "/named.log").c_str(), 1);
        }
    });
    if (!run) {
        // Later tests in this process start copies too, and those would inherit the value.
        unsetenv("KVNETLIB_LOG");
        return;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    NetLibLog("from the environment");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::regex line(R"(^\[[^\]]+\]-from the environment\n$)");
    // The pattern covers the whole text, so true demands exactly one line, and false is met by
    // empty output. For "stderr" that means a line on standard error and none in either file.
    EXPECT_EQ(std::regex_match(out, line), c.toStdout) << out;
    EXPECT_EQ(std::regex_match(err, line), c.toStderr) << err;
    EXPECT_EQ(std::regex_match(kvtest::ReadFile(LogPath()), line), c.besideProgram);
    EXPECT_EQ(std::regex_match(kvtest::ReadFile(GetModulePath() + "/named.log"), line),
              c.toNamedFile);
}

INSTANTIATE_TEST_SUITE_P(Values, NetLibLogEnvironment,
                         testing::Values(EnvironmentCase{"off", false, false, false, false},
                                         EnvironmentCase{"stderr", false, true, false, false},
                                         EnvironmentCase{"FILE", true, false, false, true}),
                         [](const testing::TestParamInfo<EnvironmentCase>& info) {
                             // The value becomes part of the test's name, where GoogleTest allows
                             // only letters, digits and underscores; "FILE" fits, a path would
                             // not.
                             return std::string(info.param.value);
                         });

TEST(NetLibLogEnvironment, AnUnwritableKvnetlibLogPathIsSaidOnceOnStderr) {
    // Same pattern as above: set in the starting process, inherited by the copy, removed
    // afterwards. The folder does not exist, so opening the file fails.
    if (std::getenv("KVNETLIB_LOG") == nullptr) {
        setenv("KVNETLIB_LOG", "/nonexistent/kvnet-logctl/named.log", 1);
    }
    if (!kvtest::RunInFreshCopy()) {
        unsetenv("KVNETLIB_LOG");
        return;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    NetLibLog("one");
    NetLibLog("two");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err,
              "kvnetlib: cannot write the log file /nonexistent/kvnet-logctl/named.log: No such "
              "file or directory\n");
    // The echo on standard output goes on for both lines although the file is unusable.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\[[^\]]+\]-one\n\[[^\]]+\]-two\n$)"))) << out;
}

TEST(NetLibLogTargets, EchoOnStderrLeavesStdoutAlone) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    NetLibSetLogEcho(NETLIB_LOG_ECHO_STDERR);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    NetLibLog("to stderr");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(^\[[^\]]+\]-to stderr\n$)"))) << err;
    // The echo setting and the file are independent: moving the echo to standard error still
    // leaves the line in the default file.
    EXPECT_EQ(LogLines().size(), 1u);
}

// ---- the bound on repeats -----------------------------------------------------------------

std::string Message(const std::string& line) {
    std::smatch match;
    // A line without a proper stamp is passed on with a mark instead of dropped, so the comparison
    // fails and shows it.
    return std::regex_match(line, match, STAMPED) ? match[1].str() : "unstamped: " + line;
}

// Takes the lock because a test may poll this while the callback is still adding a summary.
std::vector<std::string> Messages(CollectedLines& collected) {
    std::lock_guard<std::mutex> guard(collected.lock);
    std::vector<std::string> messages;
    for (const std::string& line : collected.lines) {
        messages.push_back(Message(line));
    }
    return messages;
}

// A window lasts one second; the extra 100 ms leave time for the summaries to be written.
void WaitForTheNextWindow() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

TEST(NetLibLogRepeats, AKindIsCutAtTheLimitAndSummarisedWhenItsSecondIsOver) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    CollectedLines collected;
    NetLibSetLogEcho(0);
    NetLibSetLogCallback(Collect, &collected);
    // The numbers differ from line to line but the format is the same, so all 100 count as one
    // kind.
    for (int i = 0; i < 100; ++i) {
        NetLibLog("send buffer full,buffer size %d,maxsize %d", i, 1000);
    }
    errno = ECONNRESET;
    // Uses the same format as the loop above, yet it is written although that kind has reached its
    // limit: socket errors are counted apart from plain lines.
    NetLibLogSocketError("send buffer full,buffer size %d,maxsize %d", 7, 7);  // another kind
    for (int i = 0; i < 8; ++i) {
        NetLibLog("Send id %d error", i);
    }
    // Both kinds are over their limit by now, and their summaries must be out before the next
    // lines are logged, or the expected order below would not hold.
    WaitForTheNextWindow();
    NetLibLog("Send id %d error", 99);
    NetLibLog("send buffer full,buffer size %d,maxsize %d", 100, 1000);
    // Ends the use of the local collector before it is read and destroyed.
    NetLibSetLogCallback(nullptr, nullptr);

    std::vector<std::string> expected;
    for (int i = 0; i < NETLIB_LOG_REPEAT_LIMIT; ++i) {
        expected.push_back("send buffer full,buffer size " + std::to_string(i) + ",maxsize 1000");
    }
    expected.push_back("send buffer full,buffer size 7,maxsize 7(" + std::to_string(ECONNRESET) +
                       ")Connection reset by peer");
    for (int i = 0; i < NETLIB_LOG_REPEAT_LIMIT; ++i) {
        expected.push_back("Send id " + std::to_string(i) + " error");
    }
    // Written once each window is over, with no later line needed, in the order the kinds
    // came; each names its line, since another line came after it.
    expected.push_back(std::to_string(100 - NETLIB_LOG_REPEAT_LIMIT) +
                       " more like the last line: send buffer full,buffer size " +
                       std::to_string(NETLIB_LOG_REPEAT_LIMIT - 1) + ",maxsize 1000");
    expected.push_back(std::to_string(8 - NETLIB_LOG_REPEAT_LIMIT) +
                       " more like the last line: Send id " +
                       std::to_string(NETLIB_LOG_REPEAT_LIMIT - 1) + " error");
    // A new window starts the count again, so these two lines are written in full instead of being
    // held back.
    expected.push_back("Send id 99 error");
    expected.push_back("send buffer full,buffer size 100,maxsize 1000");
    EXPECT_EQ(Messages(collected), expected);
    // The file holds what the callback got.
    std::vector<std::string> inFile;
    // Summaries must reach the file as well, in the same order as the callback got them.
    for (const std::string& line : LogLines()) {
        inFile.push_back(Message(line));
    }
    EXPECT_EQ(inFile, expected);
}

TEST(NetLibLogRepeats, ABurstIsSummarisedWhenItEndsAndShortRightAfterItsKind) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    CollectedLines collected;
    NetLibSetLogEcho(0);
    NetLibSetLogCallback(Collect, &collected);
    // Taken before the first line, so the time measured below cannot be shorter than the wait for
    // the summary.
    const long long start = kvtest::NowMs();
    for (int i = 0; i < 9; ++i) {
        NetLibLog("connect count limit to %d", 2);
    }
    // Nothing else is logged: the summary still comes once the second is over.
    const size_t withSummary = NETLIB_LOG_REPEAT_LIMIT + 1;
    // Polls for up to three seconds without logging, since another line could itself bring the
    // summary out and hide that it does not come on its own.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return Messages(collected).size() == withSummary; }, 3000));
    const long long ms = kvtest::NowMs() - start;
    // The summary must wait for the window to end; one that comes up to 50 ms before the full
    // second still passes.
    EXPECT_GE(ms, 950);
    NetLibLog("connect count limit to %d", 2);
    NetLibSetLogCallback(nullptr, nullptr);
    const std::vector<std::string> messages = Messages(collected);
    ASSERT_EQ(messages.size(), withSummary + 1);
    // The short form, without the text of the line, is right here because no other line came
    // between the last one written and its summary.
    EXPECT_EQ(messages[NETLIB_LOG_REPEAT_LIMIT],
              std::to_string(9 - NETLIB_LOG_REPEAT_LIMIT) + " more like the last line");
    EXPECT_EQ(messages.back(), "connect count limit to 2");
}

// Counts of lines written and held back add up to every call, from 8 threads at once, and
// what reaches the targets stays a few lines a second.
TEST(NetLibLogRepeats, ThreadsLoggingAtOnceAreCountedExactly) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    CollectedLines collected;
    NetLibSetLogEcho(0);
    // With no file and no echo, the callback is the only target, so the lines counted below are
    // all that was let through.
    NetLibSetLogFile(nullptr);
    NetLibSetLogCallback(Collect, &collected);
    constexpr int THREADS = 8;
    constexpr int LINES = 20000;
    const long long start = kvtest::NowMs();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                // Two format strings make two kinds, with four threads on each, so threads compete
                // for the same count as well as for different ones.
                NetLibLog(t % 2 == 0 ? "even thread %d line %d" : "odd thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Rounds up to whole seconds: 2400 ms gives 3.
    const long long seconds = (kvtest::NowMs() - start) / 1000 + 1;
    NetLibSetLogRepeatLimit(0);  // writes what is still held back
    NetLibSetLogCallback(nullptr, nullptr);

    // The optional group accepts both forms of the summary, with and without the text of the line.
    const std::regex summary(R"(^(\d+) more like the last line(: .*)?$)");
    long long counted = 0;
    for (const std::string& message : Messages(collected)) {
        std::smatch match;
        // A summary counts for the number it names, any other line for one, so the sum must come
        // to 8 * 20000 = 160000 calls.
        counted += std::regex_match(message, match, summary) ? std::stoll(match[1]) : 1;
    }
    EXPECT_EQ(counted, static_cast<long long>(THREADS) * LINES);
    // Two kinds: per second and kind the limit and one summary.
    EXPECT_LE(collected.lines.size(),
              static_cast<size_t>(2 * (seconds + 1) * (NETLIB_LOG_REPEAT_LIMIT + 1)));
}

TEST(NetLibLogRepeats, WhatIsHeldBackAtExitIsStillCounted) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    const std::string path = GetModulePath() + "/exit.log";
    // Only a process that really ends can show what happens at exit, so the child does the logging
    // and its settings do not touch this process.
    const pid_t child = fork();
    if (child == 0) {
        NetLibSetLogEcho(0);
        NetLibSetLogFile(path.c_str());
        for (int i = 0; i < 20; ++i) {
            NetLibLog("accept fail");
        }
        // std::exit runs exit handlers and destructors of static objects, which _exit would skip,
        // and it keeps the child from running on into the parent's checks.
        std::exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // The file may be read only after the child has ended, as the summary is written last.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::vector<std::string> lines = FileLines(path);
    // Of the 20 calls, those up to the limit are written as they come; the rest appear as one
    // summary line, in the short form since no other line came between.
    ASSERT_EQ(lines.size(), static_cast<size_t>(NETLIB_LOG_REPEAT_LIMIT + 1));
    EXPECT_EQ(Message(lines.back()),
              std::to_string(20 - NETLIB_LOG_REPEAT_LIMIT) + " more like the last line");
}

}  // namespace
