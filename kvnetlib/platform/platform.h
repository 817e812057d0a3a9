// SPDX-License-Identifier: MIT
// Internal header: the platform layer, the only code that calls the operating system.
//
// Conventions, like a small C library's unix.c:
//  - a failed call returns -1 (or KVP_INVALID_SOCKET / a null handle) and leaves the reason in
//    LastError(), which is errno;
//  - interrupted system calls (EINTR) are retried inside the layer, never reported;
//  - sends never raise SIGPIPE;
//  - every descriptor the layer creates is close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvplat {

// ---- errors -------------------------------------------------------------------------------
int LastError();  // errno of the last failed call of this thread
void SetLastError(int code);
std::string ErrorText(int code);  // strerror text, empty when there is none

extern const int ERR_WOULDBLOCK;  // EWOULDBLOCK / EAGAIN
extern const int ERR_CONNRESET;   // ECONNRESET
extern const int ERR_INPROGRESS;  // EINPROGRESS (a non-blocking connect under way)
extern const int ERR_TIMEDOUT;    // ETIMEDOUT
bool IsWouldBlock(int code);      // EAGAIN or EWOULDBLOCK

// The codes the library's failure reasons are told apart by.
extern const int ERR_CONNREFUSED;   // ECONNREFUSED
extern const int ERR_PIPE;          // EPIPE (a write after the peer's reset)
extern const int ERR_HOSTUNREACH;   // EHOSTUNREACH
extern const int ERR_NETUNREACH;    // ENETUNREACH
extern const int ERR_ADDRINUSE;     // EADDRINUSE
extern const int ERR_NOMEM;         // ENOMEM
extern const int ERR_ADDRNOTAVAIL;  // EADDRNOTAVAIL

// ---- time ---------------------------------------------------------------------------------
// Monotonic milliseconds, wrapping at 2^32 so that unsigned differences keep working.
uint32_t TickCount();
void SleepMs(unsigned milliseconds);
unsigned long CurrentThreadId();
// Debugger output: silent unless KVNETLIB_DEBUG is set in the environment (then stderr).
void DebugOutput(const char* text);

// ---- process and configuration --------------------------------------------------------------
std::string ExecutablePath();  // from /proc/self/exe, '/' separated; empty on failure
// The same into `out` (terminated), allocating nothing: its length, or -1 when it does not fit.
int ExecutablePath(char* out, int size);
// The value of an environment variable; empty when it is not set.
std::string EnvironmentValue(const char* name);
// Reads `key` of `section` from an INI file; missing file or key gives the default. Values are
// cut at 255 characters.
std::string IniReadString(const std::string& file, const char* section, const char* key,
                          const char* defaultValue);
int IniReadInt(const std::string& file, const char* section, const char* key, int defaultValue);

// ---- sockets (TCP, IPv4 and IPv6) ---------------------------------------------------------
typedef int socket_t;
constexpr socket_t KVP_INVALID_SOCKET = -1;
constexpr uint32_t KVP_INADDR_NONE = 0xFFFFFFFFu;

// An endpoint of either family, port in host byte order. IPv4 (the default): `ip` in network
// byte order. IPv6 (`v6` set): `ip6` in network byte order and the zone in `scope`.
struct Address {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool v6 = false;
    uint8_t ip6[16] = {};
    uint32_t scope = 0;
};

socket_t SocketOpen();  // AF_INET, SOCK_STREAM
// A stream socket of the family of `address` (AF_INET or AF_INET6).
socket_t SocketOpenFor(const Address& address);
// IPV6_V6ONLY of an IPv6 socket, before it is bound: off lets it take IPv4 peers as well.
int SocketSetV6Only(socket_t s, bool only);
int SocketClose(socket_t s);
int SocketShutdown(socket_t s, int how);  // 0 receive, 1 send, 2 both
int SocketBind(socket_t s, const Address& address);
int SocketListen(socket_t s, int backlog);
socket_t SocketAccept(socket_t s);                         // the new socket is close-on-exec
int SocketConnect(socket_t s, const Address& address);     // -1 with ERR_INPROGRESS when pending
int SocketSend(socket_t s, const void* data, int length);  // bytes sent or -1; no SIGPIPE
int SocketRecv(socket_t s, void* data, int length);        // bytes, 0 peer closed, -1
struct SendPiece {
    const void* data;
    int length;
};
// One gathering write of `count` pieces (at most SEND_PIECES_MAX); bytes sent or -1; no SIGPIPE.
constexpr int SEND_PIECES_MAX = 64;
int SocketSendPieces(socket_t s, const SendPiece* pieces, int count);
// A connect that waits at most `timeoutMs` (<= 0: as long as the system tries), in the
// socket's own blocking mode afterwards: 0, or -1 with ERR_TIMEDOUT once the time is up (the
// caller closes the socket, abandoning the attempt) or the system's reason.
int SocketConnectWithin(socket_t s, const Address& address, int timeoutMs);
// Starts a non-blocking connect to `address` on a fresh socket of its family that takes the
// number `s` (whose socket is closed and so leaves every readiness set): 0 when the connect
// completed or is under way, -1 with the reason when it failed at once (then `s` is unchanged).
int SocketReconnect(socket_t s, const Address& address);
// Whether `s` is an IPv6 socket (from its local name); false also when that cannot be read.
bool SocketIsV6(socket_t s);
int SocketSetOption(socket_t s, int level, int name, const void* value, int length);
int SocketGetOption(socket_t s, int level, int name, void* value, int* length);
int SocketSetBlocking(socket_t s, bool blocking);
int SocketPendingError(socket_t s);  // SO_ERROR: 0 when the socket has no error
int SocketSetTimeouts(socket_t s, int sendMs, int recvMs);  // SO_SNDTIMEO / SO_RCVTIMEO
// Either family; an IPv4 peer of a dual-stack socket comes as plain IPv4.
int SocketPeerAddress(socket_t s, Address& address);
int SocketLocalAddress(socket_t s, Address& address);
// Raw forms for callers that hand sockaddr structures through (16-byte IPv4 form).
int SocketPeerName(socket_t s, void* sockaddrOut, int* length);
int SocketLocalName(socket_t s, void* sockaddrOut, int* length);
// The local address the system sends from toward `remote`, of its family (a route look-up
// through a UDP socket that sends nothing); 0 or -1.
int SourceAddressToward(const Address& remote, Address& local);
// Link figures of a connected TCP socket from TCP_INFO; 0 or -1.
struct TcpLinkInfo {
    uint32_t roundTripUs = 0;
    uint32_t roundTripVarUs = 0;
    uint32_t segmentsOut = 0;
    uint32_t totalRetransmits = 0;
};
int SocketTcpLinkInfo(socket_t s, TcpLinkInfo& info);
// Waits until the socket is writable (1), the time runs out (0), or an error (-1).
int SocketWaitWritable(socket_t s, int timeoutMs);
int SocketWaitReadable(socket_t s, int timeoutMs);

// Socket option constants, for the socket wrapper's named setters.
extern const int OPT_LEVEL_SOCKET;  // SOL_SOCKET
extern const int OPT_DEBUG;         // SO_DEBUG
extern const int OPT_REUSEADDR;     // SO_REUSEADDR
extern const int OPT_KEEPALIVE;     // SO_KEEPALIVE
extern const int OPT_SNDBUF;        // SO_SNDBUF
extern const int OPT_RCVBUF;        // SO_RCVBUF
extern const int OPT_LINGER;        // SO_LINGER, value is a Linger
struct Linger {
    int onoff;
    int seconds;
};
int SocketSetLinger(socket_t s, const Linger& linger);
int SocketGetLinger(socket_t s, Linger& linger);

// inet_addr semantics: dotted text (short forms like 127.1 included) to a network-order
// address; KVP_INADDR_NONE for text that is not an address (and for 255.255.255.255).
uint32_t InetAddr(const char* text);
std::string InetNtoa(uint32_t ipNetworkOrder);
// Resolves a name (or dotted text) to its first IPv4 address; 1 on success, 0 on failure.
int ResolveHost(const char* name, uint32_t& ipNetworkOrder);

// A literal address of either family into `address` (port left as it is): IPv4 text as
// InetAddr takes it, IPv6 text with or without brackets ("::1", "[::1]", "fe80::1%eth0").
// 1, or 0 for text that is neither.
int ParseAddress(const char* text, Address& address);
bool IsUnspecified(const Address& address);  // 0.0.0.0 or ::
// The address without port: dotted IPv4, or IPv6 in its short form (an IPv4-mapped IPv6
// address as the plain IPv4 it stands for). Empty when it cannot be written.
std::string AddressText(const Address& address);
// Every address `name` (a host name or literal of either family) resolves to for TCP, in the
// order the resolver gives them (AAAA and A, duplicates dropped), ports left 0; their number,
// 0 when there is none (errno set). The IPv4 all-ones address, which cannot be told from "no
// address", is dropped too: when it was all there was, errno is ERR_ADDRNOTAVAIL.
int ResolveAll(const char* name, Address* out, int capacity);
constexpr int RESOLVE_MAX = 16;
uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);

// ---- readiness and wake-up ----------------------------------------------------------------
// An eventfd that other threads signal to wake a thread waiting in Poll.
int WakeupOpen();  // descriptor or -1
void WakeupSignal(int fd);
void WakeupDrain(int fd);
void WakeupClose(int fd);

constexpr short POLL_IN = 0x001;
constexpr short POLL_OUT = 0x004;
constexpr short POLL_ERR = 0x008;
constexpr short POLL_HUP = 0x010;
constexpr short POLL_NVAL = 0x020;
struct PollEntry {
    int fd;
    short events;
    short revents;
};
// poll(2): number of ready entries, 0 on time-out, -1 on error. timeoutMs -1 waits forever.
int Poll(PollEntry* entries, int count, int timeoutMs);

// ---- threads ------------------------------------------------------------------------------
// A thread handle is the layer's own object; NO_THREAD (all bits set) means none.
typedef void* ThreadHandle;
ThreadHandle NoThread();
constexpr unsigned long WAIT_INFINITE = 0xFFFFFFFFul;
enum WaitResult { WAIT_SIGNALED = 0, WAIT_TIMED_OUT = 1, WAIT_FAILED = 2 };
typedef unsigned (*ThreadEntry)(void* arg);
ThreadHandle ThreadCreate(ThreadEntry entry, void* arg);  // NoThread() on failure
// Waits of WAIT_INFINITE milliseconds or more have no limit. The thread itself gets WAIT_FAILED
// (EDEADLK) at once: its own end can never come while it waits.
WaitResult ThreadWait(ThreadHandle thread, unsigned long milliseconds);
bool ThreadIsCurrent(ThreadHandle thread);                // whether the caller is that thread
int ThreadExitCode(ThreadHandle thread, unsigned& code);  // 1 when the thread has ended
void ThreadClose(ThreadHandle thread);  // releases the handle; a running thread goes on

// ---- events -------------------------------------------------------------------------------
// Auto- or manual-reset events; named ones are shared within the process.
typedef void* EventHandle;
EventHandle EventCreate(bool manualReset, bool initialState, const char* name);
void EventClose(EventHandle event);
int EventSet(EventHandle event);
int EventReset(EventHandle event);
int EventPulse(EventHandle event);
WaitResult EventWait(EventHandle event, unsigned long milliseconds);

// ---- files and local time (added with the diagnostic log) -----------------------------------
// Appends `length` bytes to `path` with one write on a descriptor opened O_APPEND (created with
// mode 0644 when missing), so concurrent appends never interleave; 0 or -1.
int FileAppend(const char* path, const void* data, int length);
// strftime of the current local time into `out` (`size` bytes, terminator included): the
// number of characters (0 and an empty text when it does not fit), or -1 on failure.
int FormatLocalTime(const char* format, char* out, int size);

// ---- pages for the pools --------------------------------------------------------------------
// `bytes` of zeroed pages (a multiple of the page size) starting at a multiple of `align` (a
// power of two, at least the page size); null on failure. A page costs memory only once it is
// touched, and PagesUnmap gives it back to the system at once.
void* PagesMap(size_t bytes, size_t align);
// Returns what PagesMap gave, with the same size.
void PagesUnmap(void* at, size_t bytes);
// Gives the free pages the C heap keeps back to the system (malloc_trim): what a host freed
// after a busy spell stays resident otherwise.
void ReturnFreeHeap();

// ---- added for the TCP provider: accept errors and a readiness set ------------------------
// 1 for an accept failure that concerns only the connection being accepted (aborted before it
// was taken, a network error passed on by the stack): the next accept may succeed at once.
// 0 for the rest, such as running out of descriptors or memory, where only a pause helps.
bool IsAcceptRetryable(int code);

// A level-triggered readiness set (epoll): descriptors stay registered between waits, so a
// wait costs what is ready, not what is watched. Events and results use the POLL_* bits;
// errors and hang-ups are reported for every registered descriptor.
int ReadySetOpen();  // descriptor or -1
void ReadySetClose(int set);
int ReadySetAdd(int set, int fd, short events);  // 0 or -1
int ReadySetModify(int set, int fd, short events);
int ReadySetRemove(int set, int fd);
// Fills up to `capacity` entries (fd and revents) with ready descriptors: their number, 0 on
// time-out, -1 on error. timeoutMs -1 waits until something is ready.
int ReadySetWait(int set, PollEntry* ready, int capacity, int timeoutMs);

}  // namespace kvplat

namespace kvplat {}  // namespace kvplat
