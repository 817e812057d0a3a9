// The other end of CKvSocketEx's `dns:` exchange: a server that answers each lookup request
// with the address a names file gives for it.
//
// Use: LoadFile (or AddName), Listen, then Serve on one thread; Stop from any other thread (or
// a signal handler) makes Serve return. One request and one reply per connection:
//   request  type 1001: the text sent to CKvSocketEx::Connect, marker included;
//   reply    type 1002: status 0 and the address when the name is known, status -1 otherwise.
// The name is the text after the first "dns:" (the whole text when there is no marker) and
// must match a name of the file exactly. A connection whose request is malformed (wrong type,
// bad length, no text, trailing bytes) or that stays silent too long is closed unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CLookupServer {
public:
    static constexpr int DEFAULT_PORT = 1928;
    static constexpr int MAX_REQUEST_SIZE = 16 + 1024;  // head, count, text of 1023 + 0
    static constexpr int MAX_CLIENTS = 256;
    static constexpr int CLIENT_TIMEOUT_MS = 10000;
    // How long the listener is left alone after an accept that failed for want of descriptors or
    // memory: the connection stays in the backlog, so polling it at once would only spin.
    static constexpr int ACCEPT_PAUSE_MS = 100;
    static constexpr size_t MAX_TEXT = 1023;  // what the client's string read takes

    CLookupServer();
    ~CLookupServer();
    CLookupServer(const CLookupServer&) = delete;
    CLookupServer& operator=(const CLookupServer&) = delete;

    // Reads `name address` lines (blank lines and lines starting with '#' are skipped). On
    // failure returns false, sets `error` to one line, and keeps the names loaded before.
    // The controlling thread, before Serve.
    bool LoadFile(const std::string& path, std::string& error);
    // Adds or replaces one name; false when the name is empty or either text is longer than
    // MAX_TEXT characters. The controlling thread, before Serve.
    bool AddName(const std::string& name, const std::string& address);
    size_t NameCount() const { return m_Names.size(); }

    // Binds `bindAddress` (dotted IPv4) and `port` (0: any free port) and listens. On failure
    // returns false and sets `error` to one line. The controlling thread.
    bool Listen(const std::string& bindAddress, int port, std::string& error);
    int Port() const { return m_Port; }

    // Serves until Stop is called; returns false at once when Listen has not succeeded.
    // Blocks the calling thread.
    bool Serve();
    // Any thread, also a signal handler: makes Serve return soon.
    void Stop();
    // Requests answered since Listen (status 0 or -1), for monitoring. Any thread.
    long Answered() const { return m_Answered.load(); }

    // Pure: the name asked for by a request frame of `length` bytes; false when malformed.
    static bool DecodeRequest(const char* frame, int length, std::string& name);
    // Pure: the reply frame for a lookup result (`found` false: status -1).
    static std::string EncodeReply(bool found, const std::string& address);

private:
    struct Client {
        int fd = -1;
        uint32_t since = 0;  // tick of the accept, for the silence limit
        std::string in;      // request bytes so far
        std::string out;     // reply, once the request is in
        size_t sent = 0;
    };
    void AcceptClients();
    void CloseClient(Client& client);
    // Advances one client; false when its connection is to be closed.
    bool ReadRequest(Client& client);
    bool WriteReply(Client& client);
    std::string Answer(const std::string& name) const;

    std::map<std::string, std::string> m_Names;
    int m_Listener;
    int m_Wakeup;
    int m_Port;
    std::atomic<bool> m_Stop;
    std::atomic<long> m_Answered;
    std::vector<Client> m_Clients;
    bool m_AcceptPaused = false;
    uint32_t m_AcceptPausedAt = 0;  // TickCount when the pause began
};
