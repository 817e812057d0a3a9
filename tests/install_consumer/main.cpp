// Uses the installed headers and library the way an application does.
#include <kvnetlib/kvnetlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Run sets the event on the started thread, so main can see that the listener was called before it
// joins the thread.
struct Echo : CKvThreadListener {
    CAutoResetEvent done;
    int Run(int param) override {
        done.Set();
        return param;
    }
};

}  // namespace

int main() {
    CKvPacket out(1024);
    out.SetType(42, true);
    out << 7 << "installed" << 2.5;
    unsigned char zeros[4096] = {};
    int length = sizeof(zeros);
    out.WriteCompressed(zeros, length);
    out.EndWrite();

    CKvPacket in(reinterpret_cast<unsigned char*>(out.GetData()), out.GetLength());
    in.BeginRead();
    int number = 0;
    std::string text;
    double real = 0;
    in >> number >> text >> real;
    unsigned char back[4096];
    int capacity = sizeof(back);
    // The operands run left to right, so the compressed block is read only after the three values
    // before it have come out in the order they were written. capacity goes in as the room in back
    // and must be 4096 afterwards, the length of the zeros.
    const bool streamOk = in.GetType() == 42 && number == 7 && text == "installed" && real == 2.5 &&
                          in.ReadCompressed(back, capacity) == 1 && capacity == 4096 &&
                          std::memcmp(back, zeros, 4096) == 0;

    Echo echo;
    CKvThread thread;
    thread.SetListener(&echo);
    // The order matters: Start must succeed, the event must arrive within 10000 ms, and only then
    // is the thread joined. A failed step skips the later ones.
    const bool threadOk = thread.Start(3) == 1 && echo.done.Wait(10000) == 1 && thread.Wait() == 1;

    CKvLock lock;
    { CKvAutoLock guard(lock); }
    CKvNetOption option;
    const bool optionOk = option.m_MaxPacketSize == 262144 && !GetModulePath().empty();

    // The installed version header agrees with itself; NetLibGetVer keeps its own result.
    const std::string version = std::to_string(KVNETLIB_VERSION_MAJOR) + "." +
                                std::to_string(KVNETLIB_VERSION_MINOR) + "." +
                                std::to_string(KVNETLIB_VERSION_PATCH);
    const bool versionOk = version == KVNETLIB_VERSION_STRING && NetLibGetVer() == 1;

    // Each flag covers one group, so a 0 in the printed line names the group that failed.
    if (!streamOk || !threadOk || !optionOk || !versionOk) {
        std::printf("consumer failed: stream %d thread %d option %d version %d\n", streamOk,
                    threadOk, optionOk, versionOk);
        return 1;
    }
    std::printf("consumer ok\n");
    return 0;
}
