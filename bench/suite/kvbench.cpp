// The suite's runner: every case runs the library and its baselines interleaved, server and
// client as separate processes pinned to different processors, several rounds each; it prints
// the median of each figure and the ratios, and writes the figures as CSV.
//
//   kvbench [--quick] [--cases 1,2,...] [--rounds N] [--seconds S] [--bindir DIR] [--out DIR]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common.h"
#include "process.h"

using namespace bench;

namespace {

using Metrics = std::map<std::string, double>;

// Built in three steps by main: these defaults, then the smaller values of a quick run, then
// explicit flags. MakeCases copies the finished object into its job factories, so a change made
// after that call no longer reaches the jobs' arguments.
struct Settings {
    std::string binDir;
    std::string outDir;
    int rounds = 5;
    double seconds = 1.2;  // measured window of one run
    double warm = 0.3;
    double idleSeconds = 10;
    int memoryConns = 5000;
    int memoryPeers = 4000;  // reliable-UDP peers of the memory case
    bool quick = false;
    // First processor of a run of serverThreads consecutive ones. A negative value means none was
    // chosen: RunJob then passes the server an empty processor list, and ClientCpu returns -1 for
    // each client.
    int serverCpu = -1;
    int clientCpu = -1;
};

// One run: a server and the client that measures it.
struct Job {
    std::string server;
    std::vector<std::string> serverArgs;
    std::string client;
    std::vector<std::string> clientArgs;
    // Count the server's system calls with strace for the whole run (slows the server down, so
    // only its counts per frame are worth reading).
    bool traceSyscalls = false;
    // Processors the server is pinned to (from Settings::serverCpu on), and client processes,
    // each on a processor of its own after those, each running clientArgs.
    int serverThreads = 1;
    int clientProcesses = 1;
};

// The name is more than a label: it keys the results map, so it must be unique within its case,
// and the ratio filters search it for pieces such as "16B", "100c" or " 1t". Renaming a workload
// can silently change which targets apply to it.
struct Workload {
    std::string name;
    // Order matters: PrintRatios takes the first entry as "ours", and main starts each round one
    // place further along the list.
    std::vector<std::string> impls;
    std::function<Job(const std::string& impl)> make;
};

// A ratio printed for each workload: ours over one baseline (or the best of several). Without
// baselines it is an absolute bound on our own figure.
struct Ratio {
    // With baselines, the value held against the target is a quotient and meeting the target
    // exactly counts as met. Without baselines it is our own median, and a lower-is-better bound
    // must be undercut, not just reached.
    std::string metric;
    std::vector<std::string> baselines;  // more than one: compared with the best of them
    bool higherIsBetter;
    double target;  // 0: printed without a target
    std::function<bool(const Workload&)> applies;
};

// A metric that no run delivered is not an error: the lookup gives NaN and the table shows "-".
struct Column {
    std::string metric;
    std::string label;
    int decimals;
};

struct Case {
    // The number does more than select with --cases: main gives cases 9 and 10 time limits of
    // their own and calls DeriveMemory for case 10, so renumbering a case means changing main too.
    // Gaps in the numbering are fine.
    int id;
    std::string title;
    std::vector<Workload> workloads;
    std::vector<Column> columns;
    std::vector<Ratio> ratios;
    std::string chartMetric;  // empty: no chart
    std::string chartLabel;
};

// ---- measuring the server from outside ------------------------------------------------------

// CPU nanoseconds of every thread of `pid` (schedstat, or stat ticks where it is missing).
std::map<int, double> ThreadCpu(pid_t pid) {
    std::map<int, double> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    // A process that is already gone gives an empty map, which callers read as no CPU time. A
    // thread that ends between the listing and the reads below yields neither file and is simply
    // left out.
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int tid = std::atoi(e->d_name);
        std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        // The first number of schedstat is the time the thread has spent running, already in
        // nanoseconds, so no conversion is needed.
        if (sched >> ns) {
            out[tid] = ns;
            continue;
        }
        std::ifstream stat(dir + "/" + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself hold spaces or a ')', so splitting
        // starts after the last one. Skipping ") " makes v[0] the state, field 3 of the line,
        // which puts user and system time, fields 14 and 15, at v[11] and v[12].
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string f;
        std::vector<std::string> v;
        while (fields >> f)
            v.push_back(f);
        // The factor takes a clock tick as 10 ms, that is 1e7 ns. A thread with 150 user and 50
        // system ticks comes out as 2e9 ns, or 2 s, the same unit as the schedstat branch.
        if (v.size() > 12)
            out[tid] = (std::atof(v[11].c_str()) + std::atof(v[12].c_str())) * 1e7;
    }
    closedir(d);
    return out;
}

double ResidentBytes(pid_t pid) {
    // The second number of statm is the resident set in pages, hence the page size factor. If the
    // file cannot be read, both numbers stay 0 and so does the result.
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Kernel slab memory of the whole machine, bytes.
double SlabBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double value;
    std::string unit;
    while (meminfo >> key >> value) {
        // Takes the rest of the line, whether it holds "kB" or nothing. Some meminfo lines have no
        // unit, and reading one with >> would swallow the next key and put the loop out of step.
        std::getline(meminfo, unit);
        if (key == "Slab:")
            return value * 1024;
    }
    return 0;
}

// Memory held by TCP socket buffers of the whole machine (sockstat "mem", pages), bytes.
double TcpBufferBytes() {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        if (line.rfind("TCP:", 0) != 0)
            continue;
        // The search text is five characters long, so at + 5 lands on the number. For "TCP: inuse
        // 5 orphan 0 tw 0 alloc 7 mem 3" and 4096-byte pages the result is 12288.
        size_t at = line.find(" mem ");
        if (at != std::string::npos)
            return std::atof(line.c_str() + at + 5) * static_cast<double>(sysconf(_SC_PAGESIZE));
    }
    return 0;
}

// A port free for TCP on loopback and for UDP on every address, as the servers bind them.
int FreePort() {
    // Binding TCP to port 0 lets the kernel pick a number, and the same number is then tried for
    // UDP. If UDP has it in use, both sockets are dropped and a new number is drawn, up to 50
    // times; 0 means that no attempt succeeded.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(t);
            continue;
        }
        int port = ntohs(a.sin_port);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(port));
        // The address is left zero, which is INADDR_ANY, so a UDP socket bound to this port on a
        // single address is enough to reject it.
        bool free = bind(u, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        // Both probes are closed before the port is returned, because the server process has to
        // bind it itself.
        close(u);
        close(t);
        if (free)
            return port;
    }
    return 0;
}

// ---- system calls of the server -------------------------------------------------------------

// Calls per kind from an `strace -c` summary, plus "errors" (failed calls of every kind).
Metrics ReadStraceSummary(const std::string& path) {
    // Folds the variants of one operation together, so servers that use different calls for the
    // same job can be compared. A call not listed here is counted as "other".
    static const std::map<std::string, std::string> KINDS = {
        {"read", "recv"},        {"recvfrom", "recv"},     {"recvmsg", "recv"},
        {"readv", "recv"},       {"write", "send"},        {"sendto", "send"},
        {"sendmsg", "send"},     {"writev", "send"},       {"epoll_wait", "wait"},
        {"epoll_pwait", "wait"}, {"epoll_pwait2", "wait"}, {"poll", "wait"},
        {"ppoll", "wait"},       {"select", "wait"},       {"epoll_ctl", "ctl"}};
    Metrics calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The errors column is blank when nothing failed, so a row splits into five or six fields,
        // and the call name is always taken from the back. The heading starts with '%' and the
        // rules with '-', so the digit test drops both.
        std::istringstream fields(line);
        std::vector<std::string> v;
        std::string f;
        while (fields >> f)
            v.push_back(f);
        // "% time seconds usecs/call calls [errors] syscall"
        if (v.size() < 5 || !std::isdigit(static_cast<unsigned char>(v[0][0])) ||
            v.back() == "total")
            continue;
        double count = std::atof(v[3].c_str());
        double errors = v.size() >= 6 ? std::atof(v[4].c_str()) : 0;
        auto kind = KINDS.find(v.back());
        // Adds rather than assigns, since several calls share a kind. A row "45.00 0.001 2 500 20
        // recvfrom" adds 500 to "recv", 500 to "all" and 20 to "errors"; the failed calls are
        // already part of the 500, so "errors" must not be added to "all".
        calls[kind == KINDS.end() ? "other" : kind->second] += count;
        calls["all"] += count;
        calls["errors"] += errors;
    }
    return calls;
}

// ---- one run ------------------------------------------------------------------------------

bool ParseResult(const std::string& line, Metrics& m) {
    // The caller has checked for "RESULT ", whose seven characters are cut off here. The rest is
    // key=value words separated by blanks: "RESULT frames_per_s=1200 cli_cpu=0.8" gives two
    // entries. A word without '=' is ignored, and a repeated key keeps its last value.
    std::istringstream in(line.substr(7));
    std::string kv;
    while (in >> kv) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            m[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
    }
    return true;
}

// The processor of client process `index` of a job with several: the ones after the server's.
int ClientCpu(const Settings& s, const Job& job, int index) {
    if (s.serverCpu < 0)
        return -1;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // With the server on processor 2 and four threads, it occupies 2 to 5, and clients 0 and 1 get
    // 6 and 7. On a machine with eight processors client 2 would need number 8, which does not
    // exist, so it gets -1.
    const long cpu = s.serverCpu + job.serverThreads + index;
    return cpu < n ? static_cast<int>(cpu) : -1;
}

// Adds one client's RESULT to the run's: rates and counts add up; a client's own CPU is kept
// as the busiest client's, so the figure shows whether any load generator was the limit.
void AddClientResult(Metrics& run, const Metrics& client, int index) {
    // Two clients reporting 1000 and 1200 frames/s give 2200, while CPU figures of 0.6 and 0.9
    // give 0.9. Every other key is summed, which suits rates and counts but not latency
    // percentiles, so a job with several client processes should not be judged by those.
    for (const auto& [key, value] : client) {
        if (key == "cli_cpu")
            run[key] = index == 0 ? value : std::max(run[key], value);
        else
            run[key] = (index == 0 ? 0 : run[key]) + value;
    }
}

// Runs one job; the metrics, or empty ones with `error` set.
Metrics RunJob(const Settings& s, const Job& job, double limitSec, std::string& error) {
    // Order of a run: the server starts and reports READY, strace attaches if wanted, the clients
    // start, and their output lines then drive the measuring. WARM and DONE bound the CPU window,
    // MARK asks for a memory sample and RESULT carries a client's own figures. Afterwards the
    // clients end first, then strace, then the server.
    Metrics m;
    int port = FreePort();
    std::vector<std::string> serverArgv = {s.binDir + "/" + job.server, "--port",
                                           std::to_string(port)};
    serverArgv.insert(serverArgv.end(), job.serverArgs.begin(), job.serverArgs.end());
    ChildProcess server;
    // A list in the form the processor range syntax uses: "2" for one thread, "2-5" for four
    // threads starting at processor 2.
    const std::string serverCpus = s.serverCpu < 0 ? std::string()
                                   : job.serverThreads == 1
                                       ? std::to_string(s.serverCpu)
                                       : std::to_string(s.serverCpu) + "-" +
                                             std::to_string(s.serverCpu + job.serverThreads - 1);
    if (!server.Start(serverArgv, serverCpus)) {
        error = "cannot start " + job.server;
        return {};
    }
    std::string line;
    bool ready = false;
    // Other output before READY is skipped. An ERROR line ends the wait early and stays in `line`,
    // so the message below can quote it.
    while (server.ReadLine(line, 10)) {
        if (line.rfind("READY", 0) == 0) {
            ready = true;
            break;
        }
        if (line.rfind("ERROR", 0) == 0)
            break;
    }
    if (!ready) {
        error = job.server + ": " + (line.empty() ? "no READY" : line);
        return {};
    }
    std::vector<std::string> serverTail;
    // Keeps taking the server's output during the run, so the server cannot stall on a full pipe.
    // serverTail belongs to this thread until drain.join(); it is read only after that.
    std::thread drain([&] { server.DrainInto(serverTail); });

    ChildProcess strace;
    // The port in the name keeps the summary apart from that of another server running at the same
    // time. The file is deleted once it has been read.
    const std::string traceFile = s.outDir + "/strace-" + std::to_string(port) + ".txt";
    if (job.traceSyscalls) {
        if (!strace.Start({"/usr/bin/strace", "-c", "-f", "-o", traceFile, "-p",
                           std::to_string(server.Pid())},
                          -1)) {
            error = "cannot start strace";
            return {};
        }
        // Counting starts once strace has attached to the server.
        while (strace.ReadLine(line, 5) && line.find("attached") == std::string::npos) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::vector<std::string> clientArgv = {s.binDir + "/" + job.client, "--port",
                                           std::to_string(port)};
    clientArgv.insert(clientArgv.end(), job.clientArgs.begin(), job.clientArgs.end());
    // Several client processes each take a processor of their own after the server's.
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < job.clientProcesses; ++i) {
        clients.push_back(std::make_unique<ChildProcess>());
        // A lone client uses the configured client processor. Several clients ignore that setting
        // and are placed after the server's range, because one processor for all of them would
        // make the load generators the limit.
        const int cpu = job.clientProcesses == 1 ? s.clientCpu : ClientCpu(s, job, i);
        clients.back()->Start(clientArgv, cpu);
    }

    std::map<int, double> cpuAtWarm;
    double tWarm = 0;
    // Resident, slab and TCP buffer bytes at the "base" mark, in that order. Later marks are
    // reported as growth over these.
    double base[3] = {0, 0, 0};
    int warm = 0, done = 0, results = 0;
    std::vector<bool> finished(clients.size(), false);
    size_t open = clients.size();
    // Counted from here, after the clients were launched, so the server's start and strace's
    // attaching do not use up the run's time.
    double deadline = NowSec() + limitSec;
    // With one client a line is waited for as long as the run may take; with several, each is
    // asked in turn.
    const double poll = clients.size() == 1 ? limitSec : 0.005;
    while (open > 0 && NowSec() < deadline) {
        for (size_t k = 0; k < clients.size(); ++k) {
            if (finished[k])
                continue;
            ChildProcess& client = *clients[k];
            std::string line;
            // The wait never goes past the deadline: with 2 ms left, a poll of 5 ms becomes 2 ms,
            // and a deadline already passed becomes 0 instead of a negative time.
            if (!client.ReadLine(line, std::min(poll, std::max(0.0, deadline - NowSec())))) {
                // For a lone client a failed read means that the time is up or its output has
                // ended, so it is finished either way. With several, a failed read usually means
                // just that nothing came within 5 ms, so a client is given up only when its output
                // has really ended.
                if (clients.size() == 1 || client.OutputEnded()) {
                    finished[k] = true;
                    --open;
                }
                continue;
            }
            if (line == "WARM") {
                // The server's figures cover the windows of all the clients.
                if (++warm == static_cast<int>(clients.size())) {
                    cpuAtWarm = ThreadCpu(server.Pid());
                    tWarm = NowSec();
                }
            } else if (line == "DONE") {
                // The second snapshot likewise waits for the last DONE. The "ok" goes out only
                // after the figures are taken, so a client that waits for it before closing its
                // connections keeps teardown work out of the server's CPU time.
                if (++done == static_cast<int>(clients.size())) {
                    std::map<int, double> cpuAtDone = ThreadCpu(server.Pid());
                    double elapsed = (NowSec() - tWarm) * 1e9;
                    double busiest = 0, total = 0;
                    for (auto& [tid, ns] : cpuAtDone) {
                        // A thread missing from the first snapshot started during the window, so
                        // its whole time counts. A thread that ended before the second snapshot is
                        // not in this map and adds nothing.
                        double delta = ns - (cpuAtWarm.count(tid) ? cpuAtWarm[tid] : 0);
                        busiest = std::max(busiest, delta);
                        total += delta;
                    }
                    // Both are percentages of one processor. In a window of 1.2 s, threads that
                    // ran 0.9 s and 0.3 s give srv_cpu 75 and srv_cpu_total 100. The busiest
                    // thread shows whether a single loop was saturated, which the total hides once
                    // there are several threads.
                    m["srv_cpu"] = 100 * busiest / elapsed;
                    m["srv_cpu_total"] = 100 * total / elapsed;
                    for (auto& other : clients)
                        other->WriteLine("ok");
                }
            } else if (line.rfind("MARK ", 0) == 0) {
                std::string name = line.substr(5);
                double rss = ResidentBytes(server.Pid()), slab = SlabBytes(),
                       tcp = TcpBufferBytes();
                // Slab and TCP buffers are figures for the whole machine and even a fresh server
                // has resident memory, so only differences from the base mean anything. The client
                // must send "base" before its other marks; without it the raw values would be
                // stored.
                if (name == "base") {
                    base[0] = rss;
                    base[1] = slab;
                    base[2] = tcp;
                } else {
                    m["rss_" + name] = rss - base[0];
                    m["slab_" + name] = slab - base[1];
                    m["tcpbuf_" + name] = tcp - base[2];
                }
                // Sent after the samples are stored, so a client that waits for the answer holds
                // its connections steady while they are read.
                client.WriteLine("ok");
            } else if (line.rfind("RESULT ", 0) == 0) {
                Metrics one;
                ParseResult(line, one);
                // The index counts results in order of arrival, not by client. The first to arrive
                // is therefore the one that sets the values, and later ones add to them.
                AddClientResult(m, one, results++);
            } else if (line.rfind("ERROR", 0) == 0) {
                // Noted, but the loop goes on, as the other clients may still deliver. A run can
                // thus end with both figures and an error; main prints the error and still uses
                // the figures.
                error = job.client + ": " + line;
            }
        }
    }
    // Every client must have reported. A sum over four of five clients would look like a slower
    // server rather than a failed run.
    const bool result = results == static_cast<int>(clients.size());
    for (auto& client : clients) {
        if (!client->Wait(5)) {
            if (error.empty())
                error = job.client + ": did not finish in time";
            client->Kill();
        }
    }
    if (job.traceSyscalls) {
        // On an interrupt strace detaches and writes its summary, which a forced kill would lose.
        // This has to happen before the file is read, and Kill is the fallback if strace does not
        // end within the wait.
        kill(strace.Pid(), SIGINT);
        if (!strace.Wait(5))
            strace.Kill();
        // strace counts from attaching until the end, warm-up included, so the divisor is the
        // client's frames_all and not a rate from the measured window. With 5000 receive calls and
        // 2500 frames, recv_per_frame is 2. A kind that was never called gets no metric and shows
        // as "-".
        double frames = m.count("frames_all") ? m["frames_all"] : 0;
        Metrics calls = ReadStraceSummary(traceFile);
        std::remove(traceFile.c_str());
        if (frames > 0 && calls.count("all"))
            for (auto& [kind, count] : calls)
                m[kind + "_per_frame"] = count / frames;
        else if (error.empty())
            error = "no system call counts";
    }
    // The server goes first and the join second: the drain thread reads that server's output, so
    // joining while the server still runs could wait forever.
    server.Kill();
    drain.join();
    if (!result) {
        if (error.empty())
            error = job.client + ": no RESULT";
        if (!serverTail.empty())
            error += " (server said: " + serverTail.back() + ")";
        return {};
    }
    return m;
}

// ---- the cases ----------------------------------------------------------------------------

std::string SizeName(int size) {
    // 1024 becomes "1KiB" and 65536 "64KiB", while 16 gives "16B" and 1500 gives "1500B". Because
    // 16384 gives "16KiB", which does not contain "16B", case 4 can pick out the 16-byte workload
    // by searching the name.
    if (size >= 1024 && size % 1024 == 0)
        return std::to_string(size / 1024) + "KiB";
    return std::to_string(size) + "B";
}

std::vector<std::string> Window(const Settings& s) {
    return {"--warm", std::to_string(s.warm), "--duration", std::to_string(s.seconds)};
}

// Takes the first list by value, so callers can pass a braced list or an existing vector and
// neither is changed.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Server binary and arguments for a TCP implementation name.
Job TcpServer(const std::string& impl) {
    // The name is also the file name: "asio_batch" runs srv_asio_batch, so a new baseline needs a
    // binary that follows this pattern. The client is left empty here, and the caller must fill it
    // in before the job runs.
    if (impl == "kv")
        return {"srv_kv", {"--transport", "tcp"}, "", {}};
    return {"srv_" + impl, {}, "", {}};
}

// The direct ENet server gets the peer slots the workload needs, at least the library's 255.
Job UdpServer(const std::string& impl, int peers = 255) {
    // The peer count has no effect in this branch. A workload that needs more than the library's
    // default admission adds --max-connections itself, as the memory case does.
    if (impl == "kv")
        return {"srv_kv", {"--transport", "udp"}, "", {}};
    // 100 peers still give 255 slots, while 500 give 500.
    return {"srv_enet", {"--peers", std::to_string(std::max(255, peers))}, "", {}};
}

const std::vector<int> ALL_SIZES = {16, 1024, 16384, 65536};

// Client processes of the several-threads case: 500 connections, 100 each.
constexpr int CLIENT_PROCESSES = 5;

// The Asio and libuv servers, idiomatic and written for speed: ratios take the best of them.
const std::vector<std::string> EVENT_LOOPS = {"asio", "asio_batch", "libuv", "libuv_batch"};

// Only describes the work; nothing starts until main calls a workload's make. Those factories
// outlive this function and its loop variables, so they capture by copy, and a reference to a size
// or connection count would dangle by the time the job is built.
std::vector<Case> MakeCases(const Settings& s) {
    std::vector<Case> cases;
    auto always = [](const Workload&) { return true; };
    std::vector<Column> rttColumns = {{"rtt_p50_us", "p50 us", 1},
                                      {"rtt_p99_us", "p99 us", 1},
                                      {"rt_per_s", "rt/s", 0},
                                      {"srv_cpu", "srv thr%", 0},
                                      {"cli_cpu", "cli cpu", 2}};
    std::vector<Column> rateColumns = {{"frames_per_s", "frames/s", 0},
                                       {"mib_per_s", "MiB/s", 1},
                                       {"srv_cpu", "srv thr%", 0},
                                       {"srv_cpu_total", "srv all%", 0},
                                       {"cli_cpu", "cli cpu", 2}};

    {
        Case c{1,
               "TCP ping-pong, 1 connection, one frame in flight",
               {},
               rttColumns,
               {},
               "rt_per_s",
               "round trips/s"};
        for (int size : ALL_SIZES)
            c.workloads.push_back(
                {SizeName(size),
                 {"kv", "blocking", "asio", "asio_batch", "libuv_batch"},
                 [=](const std::string& impl) {
                     Job j = TcpServer(impl);
                     j.client = "cli_tcp";
                     j.clientArgs =
                         Concat({"--mode", "pingpong", "--size", std::to_string(size)}, Window(s));
                     return j;
                 }});
        c.ratios = {{"rtt_p50_us", {"blocking"}, false, 1.05, always},
                    {"rt_per_s", EVENT_LOOPS, true, 1.0, always}};
        cases.push_back(c);
    }
    // Builds the product of connection counts and sizes: three counts and four sizes make twelve
    // workloads, named like "100c 16B". This helper may capture by reference because it is called
    // only while MakeCases runs, but the factories it creates must copy. The caller adds the
    // ratios.
    auto echoCase = [&](int id, const std::string& title, const std::vector<int>& connCounts,
                        const std::vector<int>& sizes, int inflight,
                        const std::vector<std::string>& impls) {
        Case c{id, title, {}, rateColumns, {}, "frames_per_s", "frames/s"};
        for (int conns : connCounts)
            for (int size : sizes)
                c.workloads.push_back(
                    {std::to_string(conns) + "c " + SizeName(size), impls,
                     [=](const std::string& impl) {
                         Job j = TcpServer(impl);
                         j.client = "cli_tcp";
                         j.clientArgs =
                             Concat({"--mode", "echo", "--conns", std::to_string(conns), "--size",
                                     std::to_string(size), "--inflight", std::to_string(inflight)},
                                    Window(s));
                         return j;
                     }});
        return c;
    };
    {
        Case c = echoCase(
            2, "TCP framed echo, one frame in flight per connection", {1, 100, 500}, ALL_SIZES, 1,
            {"kv", "epoll", "asio", "asio_batch", "libuv", "libuv_batch", "libevent"});
        c.ratios = {{"frames_per_s", {"epoll"}, true, 0.95, always},
                    {"frames_per_s", EVENT_LOOPS, true, 1.0, always},
                    {"frames_per_s", {"libevent"}, true, 1.5, always}};
        cases.push_back(c);
    }
    {
        Case c = echoCase(3, "TCP framed echo, 16 frames in flight per connection", {100, 500},
                          {16, 1024}, 16, {"kv", "asio", "asio_batch", "libuv", "libuv_batch"});
        c.ratios = {{"frames_per_s", EVENT_LOOPS, true, 1.2, always}};
        cases.push_back(c);
    }
    {
        Case c{4,
               "TCP one-way bulk, 1 connection (recv: the server receives; send: the server sends)",
               {},
               rateColumns,
               {},
               "mib_per_s",
               "MiB/s"};
        // The direction is named from the server's side: "recv" puts the client in its sink mode
        // and "send" in its blast mode.
        for (std::string dir : {"recv", "send"})
            for (int size : ALL_SIZES)
                c.workloads.push_back(
                    {dir + " " + SizeName(size), {"kv", "blocking"}, [=](const std::string& impl) {
                         Job j = TcpServer(impl);
                         j.client = "cli_tcp";
                         j.clientArgs = Concat({"--mode", dir == "recv" ? "sink" : "blast",
                                                "--size", std::to_string(size)},
                                               Window(s));
                         return j;
                     }});
        // Splits the workloads in two. From 1 KiB up the 0.95 target applies, while the 16-byte
        // frames get the same ratio with target 0, which prints the figure without a verdict. The
        // two filters must stay exact opposites, or a workload gets two ratios or none.
        auto fromOneKiB = [](const Workload& w) { return w.name.find("16B") == std::string::npos; };
        c.ratios = {{"mib_per_s", {"blocking"}, true, 0.95, fromOneKiB},
                    {"mib_per_s", {"blocking"}, true, 0, [](const Workload& w) {
                         return w.name.find("16B") != std::string::npos;
                     }}};
        cases.push_back(c);
    }
    {
        // Here the roles are swapped: the server is the same for both names, and the
        // implementation picks the client binary. The difference being measured therefore lies on
        // the client's side.
        Case c{5,  "blocking framed socket ping-pong (client side; plain blocking server)",
               {}, rttColumns,
               {}, "",
               ""};
        for (int size : ALL_SIZES)
            c.workloads.push_back(
                {SizeName(size), {"kvsocketex", "plain"}, [=](const std::string& impl) {
                     Job j{"srv_blocking", {}, impl == "plain" ? "cli_tcp" : "cli_kvsocketex", {}};
                     j.clientArgs =
                         Concat({"--mode", "pingpong", "--size", std::to_string(size)}, Window(s));
                     return j;
                 }});
        c.ratios = {{"rtt_p50_us", {"plain"}, false, 1.05, always}};
        cases.push_back(c);
    }
    std::vector<Column> udpRtt = {{"rtt_p50_us", "p50 us", 1}, {"rtt_p99_us", "p99 us", 1},
                                  {"msg_per_s", "msg/s", 0},   {"peers", "peers", 0},
                                  {"srv_cpu", "srv thr%", 0},  {"cli_cpu", "cli cpu", 2}};
    {
        Case c{6, "reliable UDP ping-pong, 1 peer", {}, udpRtt, {}, "msg_per_s", "msg/s"};
        for (int size : ALL_SIZES)
            c.workloads.push_back({SizeName(size), {"kv", "enet"}, [=](const std::string& impl) {
                                       Job j = UdpServer(impl);
                                       j.client = "cli_enet";
                                       j.clientArgs = Concat({"--mode", "pingpong", "--peers", "1",
                                                              "--size", std::to_string(size)},
                                                             Window(s));
                                       return j;
                                   }});
        c.ratios = {{"msg_per_s", {"enet"}, true, 0.95, always},
                    {"rtt_p50_us", {"enet"}, false, 1.1, always},
                    {"rtt_p99_us", {"enet"}, false, 1.2, always}};
        cases.push_back(c);
    }
    {
        Case c{
            7,      "reliable UDP ping-pong, many peers, 1 KiB frames", {}, udpRtt, {}, "msg_per_s",
            "msg/s"};
        for (int peers : {100, 255, 500})
            c.workloads.push_back(
                {std::to_string(peers) + " peers", {"kv", "enet"}, [=](const std::string& impl) {
                     Job j = UdpServer(impl, peers);
                     j.client = "cli_enet";
                     j.clientArgs = Concat(
                         {"--mode", "pingpong", "--peers", std::to_string(peers), "--size", "1024"},
                         Window(s));
                     return j;
                 }});
        c.ratios = {{"msg_per_s", {"enet"}, true, 0.95, always},
                    {"rtt_p99_us", {"enet"}, false, 1.2, always}};
        cases.push_back(c);
    }
    {
        Case c{8,      "reliable UDP one-way bulk, 1 peer (the server receives)",
               {},     rateColumns,
               {},     "mib_per_s",
               "MiB/s"};
        for (int size : {1024, 16384})
            c.workloads.push_back(
                {SizeName(size), {"kv", "enet"}, [=](const std::string& impl) {
                     Job j = UdpServer(impl);
                     j.client = "cli_enet";
                     j.clientArgs =
                         Concat({"--mode", "sink", "--size", std::to_string(size)}, Window(s));
                     return j;
                 }});
        c.ratios = {{"mib_per_s", {"enet"}, true, 0.95, always}};
        cases.push_back(c);
    }
    {
        Case c{9,
               "idle: a started server for the window",
               {},
               {{"srv_cpu_total", "srv all%", 3},
                {"srv_cpu", "srv thr%", 3},
                {"conns", "conns", 0},
                {"peers", "peers", 0}},
               {},
               "",
               ""};
        // Replaces the usual window: an idle server uses so little CPU that a window of about a
        // second would barely register. Only the duration follows the settings; the warm-up stays
        // at half a second.
        std::vector<std::string> idle = {"--warm", "0.5", "--duration",
                                         std::to_string(s.idleSeconds)};
        for (int conns : {0, 500})
            c.workloads.push_back(
                {"tcp " + std::to_string(conns) + " conns",
                 {"kv", "epoll"},
                 [=](const std::string& impl) {
                     Job j = TcpServer(impl);
                     j.client = "cli_tcp";
                     j.clientArgs =
                         Concat({"--mode", "idle", "--conns", std::to_string(conns)}, idle);
                     return j;
                 }});
        for (int peers : {255, 500})
            c.workloads.push_back(
                {"enet " + std::to_string(peers) + " peers",
                 {"kv", "enet"},
                 [=](const std::string& impl) {
                     Job j = UdpServer(impl, peers);
                     j.client = "cli_enet";
                     j.clientArgs =
                         Concat({"--mode", "idle", "--peers", std::to_string(peers)}, idle);
                     return j;
                 }});
        // Tells the two halves of the case apart by the start of the workload name, since TCP is
        // held to an absolute bound and ENet to a ratio.
        auto isEnet = [](const Workload& w) { return w.name.rfind("enet", 0) == 0; };
        auto isTcp = [](const Workload& w) { return w.name.rfind("tcp", 0) == 0; };
        // TCP: under 0.05% of a core, in percent; ENet: at most 1.1x direct ENet.
        c.ratios = {{"srv_cpu_total", {}, false, 0.05, isTcp},
                    {"srv_cpu_total", {"enet"}, false, 1.1, isEnet}};
        cases.push_back(c);
    }
    {
        Case c{10,
               "memory: idle connections, then one 1 KiB and one 64 KiB echo each",
               {},
               {{"rss_idle_per_conn", "rss idle B/c", 0},
                {"rss_echoed_per_conn", "rss echoed B/c", 0},
                {"slab_idle_per_conn", "slab B/c", 0},
                {"conns_ok", "conns ok", 0},
                {"conns", "conns", 0}},
               {},
               "",
               ""};
        // One number serves as both the client's connection count and the library's admission
        // limit, so the two cannot drift apart.
        int conns = s.memoryConns;
        c.workloads.push_back(
            {std::to_string(conns) + " conns", {"kv", "asio"}, [=](const std::string& impl) {
                 Job j = TcpServer(impl);
                 if (impl == "kv") {
                     // Every connection admitted, not the default 512.
                     j.serverArgs.push_back("--max-connections");
                     j.serverArgs.push_back(std::to_string(conns));
                 }
                 j.client = "cli_tcp";
                 // No window is passed, as nothing is timed. The figures come from the client's
                 // marks, which RunJob samples and DeriveMemory divides by the connections that
                 // worked.
                 j.clientArgs = {"--mode", "memory", "--conns", std::to_string(conns)};
                 return j;
             }});
        int peers = s.memoryPeers;
        c.workloads.push_back(
            {std::to_string(peers) + " rudp peers", {"kv", "enet"}, [=](const std::string& impl) {
                 Job j = UdpServer(impl, peers);
                 if (impl == "kv") {
                     j.serverArgs.push_back("--max-connections");
                     j.serverArgs.push_back(std::to_string(peers));
                 }
                 j.client = "cli_enet";
                 j.clientArgs = {"--mode", "memory", "--peers", std::to_string(peers)};
                 return j;
             }});
        auto isTcpW = [](const Workload& w) { return w.name.find("conns") != std::string::npos; };
        auto isUdpW = [](const Workload& w) { return w.name.find("rudp") != std::string::npos; };
        // The first two are limits in bytes per connection on our own figure. The ratios after
        // them have target 0, so they are printed for comparison without a verdict.
        c.ratios = {{"rss_idle_per_conn", {}, false, 1024, isTcpW},
                    {"rss_echoed_per_conn", {}, false, 2048, isTcpW},
                    {"rss_idle_per_conn", {"asio"}, false, 0, isTcpW},
                    {"rss_echoed_per_conn", {"asio"}, false, 0, isTcpW},
                    {"rss_idle_per_conn", {"enet"}, false, 0, isUdpW},
                    {"rss_echoed_per_conn", {"enet"}, false, 0, isUdpW}};
        cases.push_back(c);
    }
    {
        Case c{12,
               "system calls per echoed frame (strace -c -f on the server, whole run)",
               {},
               {{"recv_per_frame", "recv/frame", 2},
                {"send_per_frame", "send/frame", 2},
                {"wait_per_frame", "wait/frame", 2},
                {"ctl_per_frame", "ctl/frame", 2},
                {"errors_per_frame", "failed/frame", 2},
                {"all_per_frame", "all/frame", 2}},
               {},
               "",
               ""};
        for (int conns : {1, 100})
            c.workloads.push_back({std::to_string(conns) + "c 16B",
                                   {"kv", "epoll", "asio_batch", "libuv_batch"},
                                   [=](const std::string& impl) {
                                       Job j = TcpServer(impl);
                                       j.client = "cli_tcp";
                                       j.clientArgs = Concat(
                                           {"--mode", "echo", "--conns", std::to_string(conns),
                                            "--size", "16", "--inflight", "1"},
                                           Window(s));
                                       j.traceSyscalls = true;
                                       return j;
                                   }});
        // The receive bound is applied to 100 connections only. The prefix "100c" does not match
        // the workload named "1c 16B".
        auto hundred = [](const Workload& w) { return w.name.rfind("100c", 0) == 0; };
        c.ratios = {{"recv_per_frame", {}, false, 1.1, hundred},
                    {"all_per_frame", {"epoll"}, false, 0, always}};
        cases.push_back(c);
    }
    {
        // Several server threads against client processes on processors of their own, so that
        // no single load generator is the limit (each prints its own CPU). The library serves
        // with one I/O thread until it has several; the baselines run a loop per thread.
        Case c{13,        "TCP framed echo, 500 connections, 16 in flight, 1 to 8 server threads",
               {},        rateColumns,
               {},        "frames_per_s",
               "frames/s"};
        const int conns = 500;
        // Must divide 500 evenly, because each process opens conns / clients connections: two
        // processes open 250 each, five open 100 each. With three, the division would drop two
        // connections.
        const int clients = s.quick ? 2 : CLIENT_PROCESSES;
        for (int size : {16, 1024})
            for (int threads : {1, 2, 4, 8}) {
                // The library joins only at one thread and goes to the front, where PrintRatios
                // expects ours. At higher thread counts "epoll" is in front instead, so the ratios
                // of this case must stay limited to the one-thread workloads.
                std::vector<std::string> impls = {"epoll", "asio_batch"};
                if (threads == 1)
                    impls.insert(impls.begin(), "kv");
                c.workloads.push_back(
                    {SizeName(size) + " " + std::to_string(threads) + "t", impls,
                     [=](const std::string& impl) {
                         Job j = TcpServer(impl);
                         j.serverArgs =
                             Concat(j.serverArgs, {"--threads", std::to_string(threads)});
                         // Moves the clients as well as widening the server's range: with the
                         // server starting at processor 2, eight threads take 2 to 9 and the first
                         // client gets 10, or -1 where the machine has no such processor.
                         j.serverThreads = threads;
                         j.client = "cli_tcp";
                         j.clientProcesses = clients;
                         j.clientArgs =
                             Concat({"--mode", "echo", "--conns", std::to_string(conns / clients),
                                     "--size", std::to_string(size), "--inflight", "16"},
                                    Window(s));
                         return j;
                     }});
            }
        // The blank before "1t" is part of the match, so a name ending in "11t" would not pass.
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // shorter name.
        auto oneThread = [](const Workload& w) {
            return w.name.size() > 3 && w.name.compare(w.name.size() - 3, 3, " 1t") == 0;
        };
        c.ratios = {{"frames_per_s", {"epoll"}, true, 0, oneThread},
                    {"frames_per_s", {"asio_batch"}, true, 0.85, oneThread}};
        cases.push_back(c);
    }
    return cases;
}

// Memory figures per connection, from the MARK samples and the connections that worked.
void DeriveMemory(Metrics& m) {
    // Divides by the connections that worked, not those requested, so refused ones do not make the
    // server look leaner. Growth of 5120000 bytes over 5000 connections gives 1024 per connection.
    // With none working, the derived figures stay absent and print as "-".
    double n = m.count("conns_ok") ? m["conns_ok"] : 0;
    if (n <= 0)
        return;
    m["rss_idle_per_conn"] = m["rss_idle"] / n;
    m["rss_echoed_per_conn"] = m["rss_echoed"] / n;
    m["slab_idle_per_conn"] = m["slab_idle"] / n;
    m["tcpbuf_idle_per_conn"] = m["tcpbuf_idle"] / n;
}

// ---- figures, tables and files ------------------------------------------------------------

// Median of the values that are there (a failed run leaves NaN in its round's place).
double Median(std::vector<double> v) {
    // The NaNs have to go before the sort, not just be ignored after it: NaN compares false with
    // everything, which breaks the ordering std::sort relies on.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count averages the middle two: 1, 2, 4, 9 gives 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// results[workload][impl][metric][round]; NaN where that round's run failed
using Results =
    std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>>;

// Turns NaN, the mark for a missing figure, into "-", so tables and value lists keep their place
// for a failed round.
std::string Fixed(double v, int decimals) {
    if (std::isnan(v))
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Print is called once per finished case and appends to both CSV files, flushing them each time,
// so the figures of finished cases are on disk even if a later case is interrupted.
class Report {
public:
    explicit Report(const std::string& dir) : m_Dir(dir) {
        // Opening truncates, so each start of the suite replaces the previous files in that
        // directory. The stream does not create the directory, which has to exist beforehand.
        m_Suite.open(dir + "/suite.csv");
        m_Suite << "case,workload,impl,metric,median,rounds,values\n";
        m_Ratios.open(dir + "/ratios.csv");
        m_Ratios << "case,workload,metric,ours,baseline,ratio,target,verdict\n";
    }

    void Print(const Case& c, const Results& r) {
        std::printf("\n== case %d: %s\n", c.id, c.title.c_str());
        std::printf("%-16s %-11s", "workload", "impl");
        for (auto& col : c.columns)
            std::printf(" %14s", col.label.c_str());
        std::printf("\n");
        for (auto& w : c.workloads) {
            // A workload enters the results only when one of its runs delivered figures, so one
            // without any is left out of the table. If just one implementation failed, its row
            // still appears, filled with "-".
            if (!r.count(w.name))
                continue;
            for (auto& impl : w.impls) {
                std::printf("%-16s %-11s", w.name.c_str(), impl.c_str());
                for (auto& col : c.columns)
                    std::printf(" %14s",
                                Fixed(MedianOf(r, w.name, impl, col.metric), col.decimals).c_str());
                std::printf("\n");
            }
            PrintRatios(c, w, r);
            std::printf("\n");
        }
        WriteSuite(c, r);
        WriteChart(c, r);
        std::fflush(stdout);
    }

private:
    static double MedianOf(const Results& r, const std::string& w, const std::string& impl,
                           const std::string& metric) {
        // Looks up with find at every level, because the map is const and a missing entry is
        // normal after failed runs. Each miss gives NaN, which Fixed and the ratio code already
        // handle.
        auto a = r.find(w);
        if (a == r.end())
            return std::nan("");
        auto b = a->second.find(impl);
        if (b == a->second.end())
            return std::nan("");
        auto c = b->second.find(metric);
        return c == b->second.end() ? std::nan("") : Median(c->second);
    }

    static std::vector<double> ValuesOf(const Results& r, const std::string& w,
                                        const std::string& impl, const std::string& metric) {
        auto a = r.find(w);
        if (a == r.end())
            return {};
        auto b = a->second.find(impl);
        if (b == a->second.end())
            return {};
        auto c = b->second.find(metric);
        return c == b->second.end() ? std::vector<double>() : c->second;
    }

    // The median over the rounds of ours / the best baseline of the same round: the runs of one
    // round are seconds apart, so the machine's drift between rounds cancels out.
    static double PairedRatio(const Results& r, const std::string& w, const std::string& ours,
                              const Ratio& ratio) {
        // With ours at 110, 90, 55 and a baseline at 100, 100, 50, the quotients are 1.1, 0.9, 1.1
        // and the result is 1.1, whereas dividing the two medians would give 0.9. This relies on
        // index i meaning the same round in every list, which main ensures by padding with NaN.
        std::vector<double> mine = ValuesOf(r, w, ours, ratio.metric);
        std::vector<double> quotients;
        for (size_t round = 0; round < mine.size(); ++round) {
            double best = std::nan("");
            for (auto& b : ratio.baselines) {
                std::vector<double> v = ValuesOf(r, w, b, ratio.metric);
                if (round >= v.size() || std::isnan(v[round]))
                    continue;
                if (std::isnan(best) || (ratio.higherIsBetter ? v[round] > best : v[round] < best))
                    best = v[round];
            }
            // A round counts only if ours and at least one baseline succeeded; the zero test keeps
            // the division finite. If no round qualifies, the median of the empty list is NaN.
            if (!std::isnan(mine[round]) && !std::isnan(best) && best != 0)
                quotients.push_back(mine[round] / best);
        }
        return Median(quotients);
    }

    void PrintRatios(const Case& c, const Workload& w, const Results& r) {
        const std::string& ours = w.impls.front();
        std::string line = "    ratio";
        for (auto& ratio : c.ratios) {
            if (!ratio.applies(w))
                continue;
            double mine = MedianOf(r, w.name, ours, ratio.metric);
            if (ratio.baselines.empty()) {
                if (std::isnan(mine))
                    continue;
                bool met = ratio.higherIsBetter ? mine >= ratio.target : mine < ratio.target;
                line += "  " + ratio.metric + " " + ours + " " + Fixed(mine, 3) + " [" +
                        (ratio.higherIsBetter ? ">=" : "<") + Fixed(ratio.target, 2) + " " +
                        (met ? "met" : "MISSED") + "]";
                // Without a baseline, that column stays empty and our own median takes the ratio
                // column. The word "absolute" in the verdict tells such rows apart from real
                // quotients.
                m_Ratios << c.id << "," << w.name << "," << ratio.metric << "," << ours << ",,"
                         << Fixed(mine, 3) << "," << Fixed(ratio.target, 2) << ",absolute "
                         << (met ? "met" : "MISSED") << "\n";
                continue;
            }
            // Skips a ratio when none of its baselines belongs to this workload. If a baseline
            // belongs but all its runs failed, the ratio is still printed, with "-" as its value.
            bool any = false;
            for (auto& b : ratio.baselines)
                any = any || std::find(w.impls.begin(), w.impls.end(), b) != w.impls.end();
            if (!any)
                continue;
            // This choice by overall median only supplies the name shown. PairedRatio picks the
            // best baseline anew in each round, so the printed quotient may rest on a different
            // one in some rounds.
            double best = std::nan("");
            std::string bestName;
            for (auto& b : ratio.baselines) {
                double v = MedianOf(r, w.name, b, ratio.metric);
                if (std::isnan(v))
                    continue;
                bool better = std::isnan(best) || (ratio.higherIsBetter ? v > best : v < best);
                if (better) {
                    best = v;
                    bestName = b;
                }
            }
            double q = PairedRatio(r, w.name, ours, ratio);
            std::string verdict;
            // Neither a ratio without a target nor one that could not be computed gets a verdict,
            // so a failed run is not reported as a missed target.
            if (ratio.target > 0 && !std::isnan(q)) {
                bool met = ratio.higherIsBetter ? q >= ratio.target : q <= ratio.target;
                verdict = met ? "met" : "MISSED";
            }
            std::string against = ratio.baselines.size() > 1
                                      ? "best(" + Join(ratio.baselines) + ")=" + bestName
                                      : bestName;
            // Three decimals where two would round onto the target and hide the verdict.
            int decimals = std::fabs(q - ratio.target) < 0.005 ? 3 : 2;
            // Against a target of 0.95, a ratio of 0.9478 misses but would print as 0.95 with two
            // decimals; here it appears as 0.948x.
            line +=
                "  " + ratio.metric + " " + ours + "/" + against + " " + Fixed(q, decimals) + "x";
            if (ratio.target > 0)
                line += std::string(" [") + (ratio.higherIsBetter ? ">=" : "<=") +
                        Fixed(ratio.target, 2) + " " + verdict + "]";
            m_Ratios << c.id << "," << w.name << "," << ratio.metric << "," << ours << ","
                     << against << "," << Fixed(q, 3) << ","
                     << (ratio.target > 0 ? Fixed(ratio.target, 2) : "") << "," << verdict << "\n";
        }
        std::printf("%s\n", line.c_str());
        m_Ratios.flush();
    }

    // Uses "|" because the result goes into a CSV field, where a comma would split it.
    static std::string Join(const std::vector<std::string>& v) {
        std::string out;
        for (auto& s : v)
            out += (out.empty() ? "" : "|") + s;
        return out;
    }

    void WriteSuite(const Case& c, const Results& r) {
        for (auto& w : c.workloads) {
            if (!r.count(w.name))
                continue;
            // Writes each metric that was collected, not just the table's columns, so figures such
            // as tcpbuf_idle_per_conn can be found here. Rows follow the maps' alphabetical order,
            // not the order of the implementations in the case. The rounds column counts failed
            // rounds too, whose values show as "-".
            for (auto& [impl, metrics] : r.at(w.name))
                for (auto& [metric, values] : metrics) {
                    m_Suite << c.id << "," << w.name << "," << impl << "," << metric << ","
                            << Fixed(Median(values), 3) << "," << values.size() << ",";
                    for (size_t i = 0; i < values.size(); ++i)
                        m_Suite << (i ? " " : "") << Fixed(values[i], 3);
                    m_Suite << "\n";
                }
        }
        m_Suite.flush();
    }

    // chart_caseN.csv: one row per workload, one column per implementation (the chart metric).
    void WriteChart(const Case& c, const Results& r) {
        if (c.chartMetric.empty())
            return;
        std::ofstream chart(m_Dir + "/chart_case" + std::to_string(c.id) + ".csv");
        chart << "# case " << c.id << ": " << c.title << "\n# " << c.chartLabel << "\n";
        // The first workload decides the columns for the whole chart, so it must list every
        // implementation worth plotting. In case 13 it is the one-thread workload with "kv", and
        // the rows with more threads leave that cell empty.
        std::vector<std::string> impls = c.workloads.front().impls;
        chart << "workload";
        for (auto& impl : impls)
            chart << "," << impl;
        chart << "\n";
        for (auto& w : c.workloads) {
            chart << "\"" << w.name << "\"";
            for (auto& impl : impls) {
                double v = MedianOf(r, w.name, impl, c.chartMetric);
                // A missing figure becomes an empty cell instead of the "-" used elsewhere, which
                // keeps the column purely numeric.
                chart << "," << (std::isnan(v) ? "" : Fixed(v, 2));
            }
            chart << "\n";
        }
    }

    std::string m_Dir;
    std::ofstream m_Suite;
    std::ofstream m_Ratios;
};

std::string FirstLineOf(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    // The value starts two characters past the first colon, which skips the colon and the blank
    // after it, as in "model name : X". If no line starts with the key, the result is empty.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find(':') + 2);
    return "";
}

void PrintMachine(const Settings& s) {
    utsname u;
    uname(&u);
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", localtime(&now));
    std::printf("kvbench %s: %s, %ld processors, Linux %s\n", date,
                FirstLineOf("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                u.release);
    std::printf(
        "server on processor %d, client on processor %d; %d round(s), %.1f s window after %.1f s "
        "warm-up\n",
        s.serverCpu, s.clientCpu, s.rounds, s.seconds, s.warm);
}

void PickProcessors(Settings& s) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // The two roles never share a processor where there is a choice. With a single processor both
    // stay at -1.
    if (n >= 4) {
        // Keep away from processor 0, which takes most interrupts.
        s.serverCpu = 2;
        s.clientCpu = 3;
    } else if (n >= 2) {
        s.serverCpu = 0;
        s.clientCpu = 1;
    }
}

// "1,,3" gives 1 and 3. Empty text gives an empty set, which main takes as every case. A word that
// is not a number becomes 0, which matches no case, so such a list on its own runs nothing.
std::set<int> ParseCases(const std::string& text) {
    std::set<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.insert(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    // Writing to a child that has already exited would otherwise end the whole suite with this
    // signal; ignored, the write just fails and the run is reported as failed.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, KillLiveChildrenAndExit);
    signal(SIGTERM, KillLiveChildrenAndExit);
    Settings s;
    std::string self = argv[0];
    // By default the binaries are looked for next to this program: "build/kvbench" gives "build".
    // Started by its bare name there is no slash, the result is empty and the current directory is
    // used.
    s.binDir = args.Get("bindir",
                        self.substr(0, self.rfind('/') == std::string::npos ? 0 : self.rfind('/')));
    if (s.binDir.empty())
        s.binDir = ".";
    s.outDir = args.Get("out", ".");
    s.quick = args.Get("quick") == "1";
    // Only lowers the defaults, and must stay ahead of the flags below: with --quick --rounds 3
    // the suite does three rounds, with the short windows of a quick run.
    if (s.quick) {
        s.rounds = 1;
        s.seconds = 0.3;
        s.warm = 0.2;
        s.idleSeconds = 0.5;
        s.memoryConns = 500;
        s.memoryPeers = 400;
    }
    s.rounds = static_cast<int>(args.GetInt("rounds", s.rounds));
    s.seconds = args.GetDouble("seconds", s.seconds);
    s.idleSeconds = args.GetDouble("idle-seconds", s.idleSeconds);
    s.memoryConns = static_cast<int>(args.GetInt("memory-conns", s.memoryConns));
    s.memoryPeers = static_cast<int>(args.GetInt("memory-peers", s.memoryPeers));
    PickProcessors(s);
    if (args.Get("cpus") != "") {
        std::string cpus = args.Get("cpus");
        s.serverCpu = std::atoi(cpus.c_str());
        // "4,6" puts the server on 4 and the client on 6. Without a comma, find returns npos and
        // adding 1 wraps to 0, so "4" is read again and both share processor 4.
        s.clientCpu = std::atoi(cpus.c_str() + cpus.find(',') + 1);
    }
    std::set<int> only = ParseCases(args.Get("cases", ""));
    PrintMachine(s);
    Report report(s.outDir);
    double suiteStart = NowSec();
    for (Case& c : MakeCases(s)) {
        if (!only.empty() && !only.count(c.id))
            continue;
        double caseStart = NowSec();
        Results results;
        // Rounds are the outer loop, so all implementations of a workload run back to back within
        // a round. PairedRatio depends on that closeness when it divides figures of the same
        // round.
        for (int round = 0; round < s.rounds; ++round) {
            for (auto& w : c.workloads) {
                // Rotate the order each round so that no implementation always runs first.
                for (size_t k = 0; k < w.impls.size(); ++k) {
                    const std::string& impl =
                        w.impls[(k + static_cast<size_t>(round)) % w.impls.size()];
                    std::string error;
                    // Time for the window plus 40 s for setup and teardown. The idle case has its
                    // own window length, and the memory case has none, so it gets a fixed limit in
                    // seconds.
                    double limit = c.id == 9    ? s.idleSeconds + 40
                                   : c.id == 10 ? 180
                                                : s.seconds + s.warm + 40;
                    Metrics m = RunJob(s, w.make(impl), limit, error);
                    if (!error.empty())
                        std::printf("  [case %d %s %s round %d] %s\n", c.id, w.name.c_str(),
                                    impl.c_str(), round + 1, error.c_str());
                    // Leaves this round's place as NaN and goes on, so one failed run costs a
                    // single sample and not the case. An error that came with figures was printed
                    // above, and the figures still count.
                    if (m.empty())
                        continue;
                    if (c.id == 10)
                        DeriveMemory(m);
                    for (auto& [k2, v] : m) {
                        std::vector<double>& slot = results[w.name][impl][k2];
                        // The first success creates the whole list as NaN, and later calls leave
                        // it unchanged. With five rounds of which the first and third succeed, it
                        // reads v1, NaN, v3, NaN, NaN, which keeps the index equal to the round.
                        slot.resize(static_cast<size_t>(s.rounds), std::nan(""));
                        slot[static_cast<size_t>(round)] = v;
                    }
                }
            }
        }
        report.Print(c, results);
        std::printf("(case %d took %.0f s)\n", c.id, NowSec() - caseStart);
    }
    std::printf("\nsuite took %.0f s\n", NowSec() - suiteStart);
    return 0;
}
