/*
 * Runs a name lookup service on one thread, with a poll loop over non-blocking sockets. Names are
 * loaded into a map first, Listen then opens the socket, and Serve accepts clients and moves each
 * one through two states: collecting a request while its `out` is empty, then sending the reply
 * held in `out`. A complete frame goes through DecodeRequest, the map lookup and EncodeReply, and
 * the connection is closed once the reply is sent. Stop may come from elsewhere, so it touches
 * just the atomic flag and the wake-up descriptor that interrupts the poll.
 */
#include "lookup_server.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kvnetlib/kvtypes.h"
#include "kvnetlib/platform/platform.h"

namespace {

constexpr int QUERY_TYPE = 1001;
constexpr int REPLY_TYPE = 1002;
constexpr int HEAD_AND_COUNT = PACKET_HEAD_SIZE + 4;
const char* const DNS_MARKER = "dns:";

// Going through unsigned char keeps bytes of 0x80 and above from being sign-extended. E9 03 00 00
// gives 233 + 3 * 256 = 1001; FF FF FF FF gives -1, so callers must also check for values that are
// too low.
int32_t ReadLe32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 |
                                static_cast<uint32_t>(b[3]) << 24);
}

void AppendLe32(std::string& out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Call it before any other system call, cleanup included, since that may replace the last error.
std::string SystemError() {
    return kvplat::ErrorText(kvplat::LastError());
}

// The longest line a names file may have: a name and an address of MAX_TEXT each fit with room
// for the blanks around them.
constexpr size_t MAX_LINE = 4096;

enum class Line { READ, END, TOO_LONG };

// One line without its end. A longer line is not read further: a path such as /dev/zero is one
// endless line, which would otherwise fill the memory.
Line ReadLine(std::istream& in, std::string& line) {
    line.clear();
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        if (c == '\n') {
            return Line::READ;
        }
        // Tested before the character is stored, so a line of exactly 4096 characters followed by
        // its newline still passes.
        if (line.size() == MAX_LINE) {
            return Line::TOO_LONG;
        }
        line.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts as READ, and the next call reports END. Blank
    // lines inside the file are READ with an empty `line`.
    return line.empty() ? Line::END : Line::READ;
}

}  // namespace

// Opening the wake-up descriptor can fail here, where no error can be returned; Listen checks for
// it and reports it.
CLookupServer::CLookupServer()
    : m_Listener(-1), m_Wakeup(kvplat::WakeupOpen()), m_Port(0), m_Stop(false), m_Answered(0) {}

CLookupServer::~CLookupServer() {
    for (Client& client : m_Clients)
        CloseClient(client);
    if (m_Listener >= 0)
        kvplat::SocketClose(m_Listener);
    kvplat::WakeupClose(m_Wakeup);
}

bool CLookupServer::AddName(const std::string& name, const std::string& address) {
    if (name.empty() || name.size() > MAX_TEXT || address.size() > MAX_TEXT)
        return false;
    m_Names[name] = address;
    return true;
}

bool CLookupServer::LoadFile(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    // Names are gathered in a map of their own and merged after the whole file has passed, so an
    // error on any line leaves m_Names as it was.
    std::map<std::string, std::string> loaded;
    std::string line;
    for (int number = 1;; ++number) {
        const Line read = ReadLine(file, line);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (read == Line::TOO_LONG) {
            error = where + "line longer than " + std::to_string(MAX_LINE) + " characters";
            return false;
        }
        if (read == Line::END)
            break;
        // Extraction splits on any white space, so tabs, leading blanks and the '\r' of CRLF files
        // do no harm.
        std::istringstream fields(line);
        std::string name, address, extra;
        if (!(fields >> name) || name[0] == '#')
            continue;
        if (!(fields >> address) || (fields >> extra)) {
            error = where + "expected 'name address'";
            return false;
        }
        if (name.size() > MAX_TEXT || address.size() > MAX_TEXT) {
            error = where + "name or address longer than " + std::to_string(MAX_TEXT);
            return false;
        }
        // A name given twice within one file is an error, whereas the merge below lets a file
        // replace names that were loaded earlier.
        if (!loaded.emplace(name, address).second) {
            error = where + "duplicate name '" + name + "'";
            return false;
        }
    }
    if (file.bad()) {  // a folder opens, but reading it fails
        error = "cannot read " + path;
        return false;
    }
    for (auto& entry : loaded)
        m_Names[entry.first] = entry.second;
    return true;
}

bool CLookupServer::Listen(const std::string& bindAddress, int port, std::string& error) {
    const std::string where = bindAddress + ":" + std::to_string(port);
    kvplat::Address address;
    address.ip = kvplat::InetAddr(bindAddress.c_str());
    if (address.ip == kvplat::KVP_INADDR_NONE || port < 0 || port > 65535) {
        error = "not an IPv4 address and port: " + where;
        return false;
    }
    address.port = static_cast<uint16_t>(port);
    if (m_Wakeup < 0) {
        error = "cannot create the wake-up descriptor: " + SystemError();
        return false;
    }
    int s = kvplat::SocketOpen();
    if (s < 0) {
        error = "cannot create a socket: " + SystemError();
        return false;
    }
    int on = 1;
    kvplat::SocketSetOption(s, kvplat::OPT_LEVEL_SOCKET, kvplat::OPT_REUSEADDR, &on, sizeof(on));
    kvplat::Address bound;
    // The listener must be non-blocking because AcceptClients keeps accepting until there is
    // nothing left. The local address is read back to learn the real port when 0 was asked for.
    if (kvplat::SocketBind(s, address) != 0 || kvplat::SocketListen(s, 128) != 0 ||
        kvplat::SocketSetBlocking(s, false) != 0 || kvplat::SocketLocalAddress(s, bound) != 0) {
        // The error text is built before SocketClose, which could change the last error.
        error = "cannot listen on " + where + ": " + SystemError();
        kvplat::SocketClose(s);
        return false;
    }
    // The former listener is given up only now, so a failed Listen leaves it working.
    if (m_Listener >= 0)
        kvplat::SocketClose(m_Listener);
    m_Listener = s;
    m_Port = bound.port;
    return true;
}

void CLookupServer::Stop() {
    // The flag is set before the wake-up, so the loop sees it when the poll returns. Nothing
    // resets it: a later Serve on the same object returns true at once.
    m_Stop = true;
    if (m_Wakeup >= 0)
        kvplat::WakeupSignal(m_Wakeup);
}

bool CLookupServer::Serve() {
    if (m_Listener < 0)
        return false;
    std::vector<kvplat::PollEntry> entries;
    while (!m_Stop) {
        if (m_AcceptPaused &&
            kvplat::TickCount() - m_AcceptPausedAt >= static_cast<uint32_t>(ACCEPT_PAUSE_MS))
            m_AcceptPaused = false;
        // At the client limit or during a pause the listener is not polled, and new connections
        // wait in the backlog.
        const bool room = m_Clients.size() < static_cast<size_t>(MAX_CLIENTS) && !m_AcceptPaused;
        entries.clear();
        entries.push_back({m_Wakeup, kvplat::POLL_IN, 0});
        // The slot is filled even when the listener is skipped, so that client i is always at
        // entries[i + 2].
        entries.push_back({room ? m_Listener : -1, kvplat::POLL_IN, 0});  // -1 is skipped
        for (const Client& client : m_Clients) {
            short events = client.out.empty() ? kvplat::POLL_IN : kvplat::POLL_OUT;
            entries.push_back({client.fd, events, 0});
        }
        // The wait is bounded so that silent clients are timed out, and a pause ends, even when no
        // descriptor becomes ready.
        const int waitMs = m_AcceptPaused ? ACCEPT_PAUSE_MS : 200;
        if (kvplat::Poll(entries.data(), static_cast<int>(entries.size()), waitMs) < 0)
            return false;
        if (entries[0].revents != 0)
            kvplat::WakeupDrain(m_Wakeup);

        // Read after the poll and before any new accept, so no `since` is later than `now`. The
        // unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 is
        // 512 ms.
        const uint32_t now = kvplat::TickCount();
        for (size_t i = 0; i < m_Clients.size(); ++i) {
            Client& client = m_Clients[i];
            const short ready = entries[i + 2].revents;
            bool keep = true;
            if (ready != 0)
                keep = client.out.empty() ? ReadRequest(client) : WriteReply(client);
            // `since` is not renewed by traffic, so the limit covers the whole exchange from
            // accept to the last reply byte.
            if (keep && now - client.since > static_cast<uint32_t>(CLIENT_TIMEOUT_MS))
                keep = false;
            if (!keep)
                CloseClient(client);
        }
        // Closed clients are removed after the loop, because erasing inside it would shift the
        // others away from their poll entries. Accepting comes last for the same reason: new
        // clients have no entry in this round.
        m_Clients.erase(std::remove_if(m_Clients.begin(), m_Clients.end(),
                                       [](const Client& c) { return c.fd < 0; }),
                        m_Clients.end());
        if (entries[1].revents != 0)
            AcceptClients();
    }
    return true;
}

void CLookupServer::AcceptClients() {
    while (m_Clients.size() < static_cast<size_t>(MAX_CLIENTS)) {
        int fd = kvplat::SocketAccept(m_Listener);
        if (fd < 0) {
            // Would block, or a connection that went away before accept: nothing is left. Out of
            // descriptors or memory, the connection waits in the backlog for a pause.
            const int code = kvplat::LastError();
            if (!kvplat::IsWouldBlock(code) && !kvplat::IsAcceptRetryable(code)) {
                m_AcceptPaused = true;
                m_AcceptPausedAt = kvplat::TickCount();
            }
            return;
        }
        // A blocking client socket could stall the loop for everyone, so such a connection is
        // dropped and the next one tried.
        if (kvplat::SocketSetBlocking(fd, false) != 0) {
            kvplat::SocketClose(fd);
            continue;
        }
        Client client;
        client.fd = fd;
        client.since = kvplat::TickCount();
        m_Clients.push_back(std::move(client));
    }
}

void CLookupServer::CloseClient(Client& client) {
    if (client.fd >= 0)
        kvplat::SocketClose(client.fd);
    // The -1 marks the client for removal in Serve and makes a second call harmless.
    client.fd = -1;
}

// Reads the frame in two stages, 4 bytes for the length and then the rest, over as many calls as
// it takes. For "dns:db" the text takes 7 bytes with its zero, the length is 23, and the second
// stage asks for 19.
bool CLookupServer::ReadRequest(Client& client) {
    // The length word is checked as soon as it is in, before more is read.
    size_t want = 4;
    if (client.in.size() >= 4)
        want = static_cast<size_t>(ReadLe32(client.in.data()));
    char chunk[MAX_REQUEST_SIZE];
    // Never asks for more than the frame still lacks. `want` is at most MAX_REQUEST_SIZE, since a
    // stored length has passed the check below, so `chunk` is large enough.
    int n = kvplat::SocketRecv(client.fd, chunk, static_cast<int>(want - client.in.size()));
    if (n < 0)
        return kvplat::IsWouldBlock(kvplat::LastError());
    if (n == 0)
        return false;
    client.in.append(chunk, static_cast<size_t>(n));
    // True just once per request, when the length word completes. Without this check a negative or
    // huge length would become the size of the next read.
    if (client.in.size() == 4) {
        int32_t length = ReadLe32(client.in.data());
        return length >= HEAD_AND_COUNT && length <= MAX_REQUEST_SIZE;
    }
    if (client.in.size() < want)
        return true;

    std::string name;
    if (!DecodeRequest(client.in.data(), static_cast<int>(client.in.size()), name))
        return false;
    client.out = Answer(name);
    ++m_Answered;
    // Tries to send at once instead of waiting for another poll; what does not fit goes out when
    // the socket is writable.
    return WriteReply(client);
}

bool CLookupServer::WriteReply(Client& client) {
    const int left = static_cast<int>(client.out.size() - client.sent);
    int n = kvplat::SocketSend(client.fd, client.out.data() + client.sent, left);
    // A full send buffer keeps the client. As `out` is not empty, Serve polls it for POLL_OUT and
    // comes back here, with `sent` marking where to go on.
    if (n < 0)
        return kvplat::IsWouldBlock(kvplat::LastError());
    client.sent += static_cast<size_t>(n);
    return client.sent < client.out.size();  // the connection ends with the reply
}

std::string CLookupServer::Answer(const std::string& name) const {
    auto found = m_Names.find(name);
    return found == m_Names.end() ? EncodeReply(false, std::string())
                                  : EncodeReply(true, found->second);
}

// Request: | length | 1001 | subtype | n | n bytes of text ending in 0 |, length == 16 + n.
bool CLookupServer::DecodeRequest(const char* frame, int length, std::string& name) {
    if (frame == nullptr || length < HEAD_AND_COUNT || length > MAX_REQUEST_SIZE)
        return false;
    if (ReadLe32(frame) != length || ReadLe32(frame + 4) != QUERY_TYPE)
        return false;
    const int32_t count = ReadLe32(frame + 12);
    // The count must fill the frame exactly, and being at least 1 it makes text[count - 1] a valid
    // index.
    if (count < 1 || count != length - HEAD_AND_COUNT)
        return false;
    const char* text = frame + HEAD_AND_COUNT;
    // The closing zero keeps the std::string built below from reading past the frame.
    if (text[count - 1] != '\0')
        return false;
    std::string asked(text);  // up to the first zero byte
    size_t marker = asked.find(DNS_MARKER);
    // "dns:db" and "x dns:db" both give "db". A bare "dns:" gives an empty name, which is still a
    // valid request and is answered with status -1, as the map holds no empty names.
    name = marker == std::string::npos ? asked : asked.substr(marker + std::strlen(DNS_MARKER));
    return true;
}

// Reply: | length | 1002 | subtype | status | m | m bytes of text ending in 0 |.
std::string CLookupServer::EncodeReply(bool found, const std::string& address) {
    std::string body;
    AppendLe32(body, REPLY_TYPE);
    AppendLe32(body, DEFAULT_SUBTYPE);
    // Without a match the frame ends after the status, 16 bytes in all, with no count or text.
    AppendLe32(body, found ? 0 : -1);
    if (found) {
        std::string text = address.substr(0, std::min(address.size(), MAX_TEXT));
        AppendLe32(body, static_cast<int32_t>(text.size() + 1));
        body += text;
        body.push_back('\0');
    }
    std::string frame;
    // The length counts its own 4 bytes. An address of 8 characters gives m = 9, a body of 25
    // bytes and a length of 29.
    AppendLe32(frame, static_cast<int32_t>(body.size() + 4));
    return frame + body;
}
