// The Python peer (tools/python/kvwire.py) against the C++ library: a frame of every value kind
// each way through a server built on the hosts, on each transport, compared byte for byte; the
// same malformed payloads refused by both readers; a lookup against the lookup server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/bytestream.h"
#include "kvnetlib/kvlookup.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvserver.h"
#include "lookup_server.h"
#include "support/loopback.h"

namespace {

// The server checks the peer's table frame for this type and builds its reference frame with the
// same one, so the two can match.
constexpr int TYPE_FROM_PYTHON = 601;
constexpr int TYPE_FROM_CPP = 602;
constexpr int TYPE_BURST = 603;  // a sequence number, answered with TYPE_BURST_ECHO
constexpr int TYPE_BURST_ECHO = 604;
// The exchange test expects exactly this many burst frames, numbered 0 to 49.
constexpr int BURST = 50;
constexpr int FRAME_CAPACITY = 262144;

// Joins a path inside the source tree to its root. KVNET_SOURCE_DIR in the environment wins over
// the compiled-in fallback, and a variable that is set but empty still counts as set.
std::string SourcePath(const std::string& relative) {
    const char* root = std::getenv("KVNET_SOURCE_DIR");
    return std::string(root != nullptr ? root : KVNET_SOURCE_DIR_FALLBACK) + "/" + relative;
}

struct ProcessResult {
    // Stays -1 when the peer could not be started or was ended by a signal; a normal exit gives 0
    // to 255, so the two cannot be confused.
    int exitCode = -1;
    std::string output;
};

// Runs the Python peer with `arguments` and collects what it prints (stderr included).
ProcessResult RunPeer(const std::string& arguments) {
    const std::string command = std::string(KVNET_PYTHON3) + " " +
                                SourcePath("tests/wire/wire_peer.py") + " " + arguments + " 2>&1";
    ProcessResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    size_t n;
    // Reads to the end of the output before pclose waits: a peer that filled the pipe with nobody
    // reading would block and never exit.
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        result.output.append(chunk, n);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Lines of a table file without comments, split into fields.
std::vector<std::vector<std::string>> ReadTable(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // With no '#', find gives npos and substr keeps the whole line. A '#' cuts the line
        // wherever it stands, so no field can contain one.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::vector<std::string> row;
        for (std::string field; fields >> field;) {
            row.push_back(field);
        }
        // Dropping blank and comment-only lines guarantees a first field in each row, which
        // LoadKinds reads without a check. A table that cannot be opened gives no rows; the tests
        // catch that by their minimum row counts.
        if (!row.empty()) {
            rows.push_back(row);
        }
    }
    return rows;
}

// Expands a table value written as "form:argument" into bytes. "hex:6869" gives "hi", "ramp:3"
// gives 7, 38, 69, and other form names make squares modulo 251, so a count of 4 gives 0, 1, 4, 9.
std::string Bytes(const std::string& spec) {
    const size_t colon = spec.find(':');
    const std::string form = spec.substr(0, colon);
    const std::string argument = spec.substr(colon + 1);
    std::string bytes;
    if (form == "hex") {
        for (size_t i = 0; i + 1 < argument.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(argument.substr(i, 2), nullptr, 16)));
        }
    } else {
        const int count = std::stoi(argument);
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<char>(form == "ramp" ? (31 * i + 7) % 256 : i * i % 251));
        }
    }
    return bytes;
}

// One value of the table. It stays text so that WriteKind and ReadKind parse it by the same
// conversions; for string, bytes and compressed it is a form that Bytes expands.
struct Kind {
    std::string kind;
    std::string value;  // as the table has it
};

std::vector<Kind> LoadKinds() {
    std::vector<Kind> kinds;
    for (const auto& row : ReadTable(SourcePath("tests/wire/every_kind.txt"))) {
        kinds.push_back({row[0], row.size() > 1 ? row[1] : ""});
    }
    return kinds;
}

// Appends one table value to the stream. The casts matter: the argument's type selects the Write
// overload, so each kind must use the same type here as in its ReadKind branch. An unknown kind
// fails the test and writes nothing.
void WriteKind(CByteStream& stream, const Kind& k) {
    const std::string& v = k.value;
    if (k.kind == "int") {
        stream.Write(static_cast<int>(std::stol(v)));
    } else if (k.kind == "uint") {
        stream.Write(static_cast<unsigned int>(std::stoul(v)));
    } else if (k.kind == "short") {
        stream.Write(static_cast<short>(std::stoi(v)));
    } else if (k.kind == "ushort") {
        stream.Write(static_cast<unsigned short>(std::stoi(v)));
    } else if (k.kind == "byte") {
        stream.Write(static_cast<unsigned char>(std::stoi(v)));
    } else if (k.kind == "char") {
        stream.Write(static_cast<char>(std::stoi(v)));
    } else if (k.kind == "bool") {
        stream.Write(v == "1");
    } else if (k.kind == "long") {
        stream.Write(std::stol(v));
    } else if (k.kind == "ulong") {
        stream.Write(std::stoul(v));
    } else if (k.kind == "int64") {
        stream.WriteInt64(std::stoll(v));
    } else if (k.kind == "uint64") {
        stream.WriteUInt64(std::stoull(v));
    } else if (k.kind == "float") {
        stream.Write(std::stof(v));
    } else if (k.kind == "double") {
        stream.Write(std::stod(v));
    } else if (k.kind == "string") {
        stream.Write(Bytes(v));
    } else if (k.kind == "bytes") {
        const std::string bytes = Bytes(v);
        stream.Write(bytes.data(), static_cast<int>(bytes.size()));
    } else if (k.kind == "old") {
        stream.WriteOld(std::stoi(v));
    } else if (k.kind == "compressed") {
        std::string bytes = Bytes(v);
        int length = static_cast<int>(bytes.size());
        stream.WriteCompressed(reinterpret_cast<unsigned char*>(&bytes[0]), length);
    } else {
        ADD_FAILURE() << "unknown kind " << k.kind;
    }
}

// T comes from the expected value and picks the Read overload, so the caller's cast decides what
// is read. Floating-point values are compared exactly, which works because both sides start from
// the same text and conversion; a NaN in the table could never match.
template <typename T>
bool ReadEquals(CByteStream& stream, T expected) {
    T got{};
    return stream.Read(got) == 1 && got == expected;
}

// Whether the next value of `stream` is there and equals the table's value.
bool ReadKind(CByteStream& stream, const Kind& k) {
    const std::string& v = k.value;
    if (k.kind == "int") {
        return ReadEquals(stream, static_cast<int>(std::stol(v)));
    } else if (k.kind == "uint") {
        return ReadEquals(stream, static_cast<unsigned int>(std::stoul(v)));
    } else if (k.kind == "short") {
        return ReadEquals(stream, static_cast<short>(std::stoi(v)));
    } else if (k.kind == "ushort") {
        return ReadEquals(stream, static_cast<unsigned short>(std::stoi(v)));
    } else if (k.kind == "byte") {
        return ReadEquals(stream, static_cast<unsigned char>(std::stoi(v)));
    } else if (k.kind == "char") {
        return ReadEquals(stream, static_cast<char>(std::stoi(v)));
    } else if (k.kind == "bool") {
        return ReadEquals(stream, v == "1");
    } else if (k.kind == "long") {
        return ReadEquals(stream, std::stol(v));
    } else if (k.kind == "ulong") {
        return ReadEquals(stream, std::stoul(v));
    } else if (k.kind == "int64") {
        int64_t got = 0;
        return stream.ReadInt64(got) == 1 && got == std::stoll(v);
    } else if (k.kind == "uint64") {
        uint64_t got = 0;
        return stream.ReadUInt64(got) == 1 && got == std::stoull(v);
    } else if (k.kind == "float") {
        return ReadEquals(stream, std::stof(v));
    } else if (k.kind == "double") {
        return ReadEquals(stream, std::stod(v));
    } else if (k.kind == "string") {
        return ReadEquals(stream, Bytes(v));
    } else if (k.kind == "bytes") {
        const std::string expected = Bytes(v);
        // One byte more than the value needs, so that a value one byte too long still fits and
        // shows up as a mismatch. `length` goes in as the room and comes back as the size read.
        std::vector<char> room(expected.size() + 1);
        int length = static_cast<int>(room.size());
        return stream.Read(room.data(), length) == 1 &&
               std::string(room.data(), static_cast<size_t>(length)) == expected;
    } else if (k.kind == "old") {
        int got = 0;
        return stream.ReadOld(got) == 1 && got == std::stoi(v);
    } else if (k.kind == "compressed") {
        const std::string expected = Bytes(v);
        std::vector<unsigned char> room(expected.size());
        int length = static_cast<int>(room.size());
        return stream.ReadCompressed(room.data(), length) == 1 &&
               std::string(reinterpret_cast<char*>(room.data()), length) == expected;
    }
    return false;
}

// The frame the C++ writer makes of the table, with `type`.
std::string CppFrame(const std::vector<Kind>& kinds, int type) {
    CKvPacket packet(FRAME_CAPACITY);
    packet.SetType(type, true);
    for (const Kind& k : kinds) {
        WriteKind(packet, k);
    }
    // EndWrite follows the last value and precedes GetData and GetLength; FrameOf keeps the same
    // order.
    packet.EndWrite();
    return std::string(packet.GetData(), static_cast<size_t>(packet.GetLength()));
}

// Reads the Python peer's frame, checks it against the table and the C++ writer, and answers
// with the C++ writer's frame of the same values.
class InteropServer : public CKvServer {
public:
    explicit InteropServer(std::vector<Kind> kinds) : m_Kinds(std::move(kinds)) {}
    // Called here and not left to the base class: by the time a base destructor runs, the lock,
    // the results and the OnRecvPacket override are gone, and a late callback would have nothing
    // valid to use.
    ~InteropServer() override { ReleaseServer(); }

    void OnRecvPacket(int id, CKvPacket& packet, int) override {
        if (packet.GetType() == TYPE_BURST) {
            OnBurstFrame(id, packet);
            return;
        }
        std::vector<std::string> failures;
        const std::string frame(packet.GetData(), static_cast<size_t>(packet.GetLength()));
        if (packet.GetType() != TYPE_FROM_PYTHON || packet.GetSubType() != DEFAULT_SUBTYPE) {
            failures.push_back("head: type " + std::to_string(packet.GetType()) + " subtype " +
                               std::to_string(packet.GetSubType()));
        }
        // Goes on after a mismatch, so one value read at the wrong size can make later ones fail
        // too; the first failure listed is the one to look at.
        for (const Kind& k : m_Kinds) {
            if (!ReadKind(packet, k)) {
                failures.push_back("value " + k.kind + " " + k.value.substr(0, 40));
            }
        }
        // All values can match while the frame still carries extra bytes at its end; the read
        // offset shows those.
        if (packet.GetReadOffset() != packet.GetLength()) {
            failures.push_back("read up to " + std::to_string(packet.GetReadOffset()) + " of " +
                               std::to_string(packet.GetLength()));
        }
        // Reading back proves only that the values agree; this compares the Python encoding with
        // the C++ one.
        if (frame != CppFrame(m_Kinds, TYPE_FROM_PYTHON)) {
            failures.push_back("frame differs from the C++ writer's");
        }
        CKvPacket reply(FRAME_CAPACITY);
        reply.SetType(TYPE_FROM_CPP, true);
        for (const Kind& k : m_Kinds) {
            WriteKind(reply, k);
        }
        const int sent = SendPacket(id, reply, 0, 0);
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Frames += 1;
        m_FrameLength = static_cast<int>(frame.size());
        m_ReplySent = sent == 0;
        m_Failures.insert(m_Failures.end(), failures.begin(), failures.end());
    }

    // Checks that the burst arrives complete and in order: a frame's number has to equal the count
    // received before it. After 0, 1, 2 the size is 3; if 4 comes next, the entry says "burst
    // frame 3 read as 4". As 4 is stored too, 5 is then held against 4, so one lost frame fails
    // all that follow.
    void OnBurstFrame(int id, CKvPacket& packet) {
        int number = -1;
        std::string text;
        const bool whole = packet.Read(number) == 1 && packet.Read(text) == 1 && text == "burst";
        CKvPacket echo(64);
        echo.SetType(TYPE_BURST_ECHO, true);
        echo.Write(number);
        const int sent = SendPacket(id, echo, 0, 0);
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!whole || number != static_cast<int>(m_Burst.size()) || sent != 0) {
            m_Failures.push_back("burst frame " + std::to_string(m_Burst.size()) + " read as " +
                                 std::to_string(number));
        }
        m_Burst.push_back(number);
    }

    // Guards the result fields below, which server callbacks fill and the test thread reads.
    // m_Kinds is const and needs no lock.
    std::mutex m_Lock;
    std::vector<int> m_Burst;
    int m_Frames = 0;
    int m_FrameLength = 0;
    bool m_ReplySent = false;
    std::vector<std::string> m_Failures;

private:
    const std::vector<Kind> m_Kinds;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The parameter is the transport number passed to InitServer: 1 for tcp, 0 for rudp.
class WireInterop : public ::testing::TestWithParam<int> {};

TEST_P(WireInterop, PythonPeerAndServerExchangeEveryValueKindByteForByte) {
    const std::vector<Kind> kinds = LoadKinds();
    // A missing or shortened table would leave little or nothing to compare and could pass
    // trivially, so the row count is checked first.
    ASSERT_GE(kinds.size(), 15u);
    InteropServer server(kinds);
    ASSERT_EQ(server.InitServer(GetParam()), 1);
    // Port 0 lets the system pick a free port; the real one is asked for afterwards and handed to
    // the peer.
    ASSERT_EQ(server.StartServerAt("127.0.0.1", 0), 1);
    const int port = server.GetListenPort();

    const std::string transport = GetParam() == 1 ? "tcp" : "rudp";
    const ProcessResult peer = RunPeer("exchange " + transport + " " + std::to_string(port) + " " +
                                       SourcePath("tests/wire/every_kind.txt"));
    server.StopServer();

    EXPECT_EQ(peer.exitCode, 0) << peer.output;
    std::lock_guard<std::mutex> guard(server.m_Lock);
    EXPECT_EQ(server.m_Frames, 1);
    EXPECT_EQ(server.m_FrameLength, static_cast<int>(CppFrame(kinds, TYPE_FROM_PYTHON).size()));
    EXPECT_TRUE(server.m_ReplySent);
    EXPECT_EQ(server.m_Burst.size(), static_cast<size_t>(BURST));
    EXPECT_TRUE(server.m_Failures.empty()) << Joined(server.m_Failures);
}

INSTANTIATE_TEST_SUITE_P(Transports, WireInterop, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 1 ? "Tcp" : "Rudp");
                         });

// Builds the bytes of a payload from the fields after name, outcome and read list. Each is a hex
// byte with an optional repeat count: "00 ff*3" gives 00 ff ff ff. A row of three fields gives an
// empty payload.
std::string Payload(const std::vector<std::string>& row) {
    std::string bytes;
    for (size_t i = 3; i < row.size(); ++i) {
        const std::string& token = row[i];
        const size_t star = token.find('*');
        const int times = star == std::string::npos ? 1 : std::stoi(token.substr(star + 1));
        const char byte = static_cast<char>(std::stoi(token.substr(0, star), nullptr, 16));
        bytes.append(static_cast<size_t>(times), byte);
    }
    return bytes;
}

// One read of `kind` (with its room after a colon); 1 or 0 as the stream returns it.
int CppRead(CByteStream& stream, const std::string& read) {
    // "bytes:16" splits into kind bytes and room 16; "int" has no colon and gets room 0.
    const size_t colon = read.find(':');
    const std::string kind = read.substr(0, colon);
    const int room = colon == std::string::npos ? 0 : std::stoi(read.substr(colon + 1));
    // Exact-size output areas, so that AddressSanitizer sees a byte written past the room.
    if (kind == "bytes") {
        std::vector<char> out(static_cast<size_t>(room));
        int length = room;
        return stream.Read(out.data(), length);
    }
    if (kind == "compressed") {
        std::vector<unsigned char> out(static_cast<size_t>(room));
        int length = room;
        return stream.ReadCompressed(out.data(), length);
    }
    if (kind == "old") {
        int v;
        return stream.ReadOld(v);
    }
    if (kind == "string") {
        std::string v;
        return stream.Read(v);
    }
    int i;
    short s;
    double d;
    bool b;
    if (kind == "int") {
        return stream.Read(i);
    }
    if (kind == "short") {
        return stream.Read(s);
    }
    if (kind == "double") {
        return stream.Read(d);
    }
    if (kind == "bool") {
        return stream.Read(b);
    }
    if (kind == "int64") {
        int64_t wide;
        return stream.ReadInt64(wide);
    }
    ADD_FAILURE() << "unknown read " << read;
    return -1;
}

TEST(WireMalformed, PythonAndCppReadersRefuseTheSamePayloads) {
    const std::string tablePath = SourcePath("tests/wire/malformed_payloads.txt");
    // One run of the peer handles the whole table and has to print a name and an outcome for each
    // row, in table order; the loop below steps through that output beside the rows.
    const ProcessResult python = RunPeer("table " + tablePath);
    ASSERT_EQ(python.exitCode, 0) << python.output;
    std::istringstream pythonLines(python.output);

    const auto rows = ReadTable(tablePath);
    ASSERT_GE(rows.size(), 20u);
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 3u);
        const std::string& name = row[0];
        const std::string& expect = row[1];
        std::vector<std::string> reads;
        std::istringstream list(row[2]);
        for (std::string read; std::getline(list, read, ',');) {
            reads.push_back(read);
        }

        // An exact-size copy: a read past the payload touches memory AddressSanitizer guards.
        const std::string payload = Payload(row);
        std::vector<char> memory(payload.begin(), payload.end());
        CByteStream stream(nullptr, 0);
        stream.SetData(reinterpret_cast<unsigned char*>(memory.data()),
                       static_cast<int>(memory.size()));
        std::string cpp = "accept";
        // The reads before the last prepare the stream and must succeed; the last one decides
        // between accept and reject. With "int,string" the int has to be read and the string is
        // judged. A failed preparation gives "setup-failed", so a payload refused too early is not
        // taken for the expected reject.
        for (size_t i = 0; i + 1 < reads.size(); ++i) {
            if (CppRead(stream, reads[i]) != 1) {
                cpp = "setup-failed";
            }
        }
        if (cpp == "accept" && CppRead(stream, reads.back()) != 1) {
            cpp = "reject";
        }
        std::string pythonName, pythonOutcome;
        pythonLines >> pythonName >> pythonOutcome;
        EXPECT_EQ(pythonName, name);
        EXPECT_EQ(cpp, expect) << name << ": the C++ reader";
        EXPECT_EQ(pythonOutcome, expect) << name << ": the Python reader";
    }
}

TEST(WireLookup, PythonLookupGetsTheLookupServersAnswer) {
    CLookupServer server;
    ASSERT_TRUE(server.AddName("game", "10.0.0.5"));
    std::string error;
    ASSERT_TRUE(server.Listen("127.0.0.1", 0, error)) << error;
    // Serve blocks until Stop, so it gets its own thread. Listen has already succeeded, so the
    // port is known and peers can connect.
    std::thread serving([&] { server.Serve(); });

    const std::string port = std::to_string(server.Port());
    const ProcessResult known = RunPeer("lookup " + port + " dns:game");
    const ProcessResult unknown = RunPeer("lookup " + port + " dns:nothing");
    server.Stop();
    // The thread uses `server` by reference and has to end before the count is read and the server
    // destroyed.
    serving.join();

    EXPECT_EQ(known.exitCode, 0) << known.output;
    EXPECT_EQ(known.output, "'10.0.0.5'\n");
    EXPECT_EQ(unknown.exitCode, 0) << unknown.output;
    EXPECT_EQ(unknown.output, "None\n");
    EXPECT_EQ(server.Answered(), 2);
}

// Space-separated lower-case hex, to compare with the peer's lines: bytes 0x2a and 0x00 give "2a
// 00". The loop variable is unsigned so that bytes from 0x80 up do not turn negative when passed
// to snprintf. The four characters hold a space, two digits and the terminator.
std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[4];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), hex.empty() ? "%02x" : " %02x", byte);
        hex += digits;
    }
    return hex;
}

std::string FrameOf(CKvPacket& packet) {
    packet.EndWrite();
    return std::string(packet.GetData(), static_cast<size_t>(packet.GetLength()));
}

TEST(WireDocumented, CppWritersMakeTheFramesTheWireDocumentShows) {
    CKvPacket example(1024);
    example.SetType(1000, true);
    example.Write(42);
    example.Write("hi");
    std::string block(200, 'a');
    int length = static_cast<int>(block.size());
    example.WriteCompressed(reinterpret_cast<unsigned char*>(&block[0]), length);
    CKvPacket request(1024);
    ASSERT_EQ(KvEncodeLookupRequest("dns:game", request), 1);
    // The order has to match the lines the peer prints for "documented", since the loop pairs them
    // by position.
    const std::string ours[] = {FrameOf(example), FrameOf(request),
                                CLookupServer::EncodeReply(true, "10.0.0.5"),
                                CLookupServer::EncodeReply(false, "")};

    const ProcessResult python = RunPeer("documented");
    ASSERT_EQ(python.exitCode, 0) << python.output;
    std::istringstream lines(python.output);
    for (const std::string& frame : ours) {
        // Fresh for each frame: a missing line leaves it empty and the comparison fails.
        std::string documented;
        std::getline(lines, documented);
        EXPECT_EQ(Hex(frame), documented);
    }
    // Goes in as the name asked for and comes back as the address found.
    std::string address = "dns:game";
    const std::string found = CLookupServer::EncodeReply(true, "10.0.0.5");
    EXPECT_EQ(KvDecodeLookupReply(found.data(), static_cast<int>(found.size()), address), 1);
    EXPECT_EQ(address, "10.0.0.5");
}

}  // namespace
