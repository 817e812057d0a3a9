// Every CByteStream read on arbitrary memory, checked against a plain model of the stream.
//
// Input: | k | k control bytes | memory the stream views |
// Each control byte picks a read (low 4 bits) and a parameter (high 4 bits). The memory is a
// heap copy of exactly its size, so a read past it is seen by AddressSanitizer; decompression
// writes into an area that ends at a page without access rights, since the LZO library is not
// instrumented.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kvnetlib/bytestream.h"

namespace {

constexpr int ROOMS[8] = {0, 1, 2, 4, 16, 255, 1024, 4096};
constexpr int CAPACITIES[8] = {1, 16, 100, 1000, 4096, 65536, 262144, 1 << 20};

// `capacity` writable bytes that end exactly where a PROT_NONE page begins.
class GuardedArea {
public:
    explicit GuardedArea(size_t capacity) : m_Capacity(capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (capacity + page - 1) / page;
        m_MapSize = (dataPages + 1) * page;
        void* base =
            mmap(nullptr, m_MapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            kvfuzz::Fail("mmap of the guarded area");
        m_Base = static_cast<unsigned char*>(base);
        if (mprotect(m_Base + dataPages * page, page, PROT_NONE) != 0)
            kvfuzz::Fail("mprotect of the guard page");
        m_Output = m_Base + dataPages * page - capacity;
    }
    ~GuardedArea() { munmap(m_Base, m_MapSize); }
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;

    unsigned char* Output() const { return m_Output; }
    int Capacity() const { return static_cast<int>(m_Capacity); }

private:
    size_t m_Capacity;
    size_t m_MapSize;
    unsigned char* m_Base;
    unsigned char* m_Output;
};

// Areas are kept between inputs: mapping a MiB per read would dominate the run time.
GuardedArea& AreaFor(int which) {
    static std::unique_ptr<GuardedArea> areas[8];
    std::unique_ptr<GuardedArea>& slot = areas[which];
    if (!slot)
        slot.reset(new GuardedArea(static_cast<size_t>(CAPACITIES[which])));
    return *slot;
}

class StreamModel {
public:
    StreamModel(CByteStream& stream, const unsigned char* memory, int length)
        : m_Stream(stream), m_Memory(memory), m_Length(length) {}

    // A fixed-width read succeeds exactly when the value lies inside the memory, and then gives
    // the bytes there; otherwise the variable and the cursor stay.
    template <typename T, typename Expect>
    void CheckFixed(int width, T sentinel, Expect expected) {
        const int before = m_Stream.GetReadOffset();
        T value = sentinel;
        const int result = m_Stream.Read(value);
        CheckFailureState(result);
        if (before >= 0 && before + width <= m_Length) {
            KVFUZZ_CHECK(result == 1);
            KVFUZZ_CHECK(m_Stream.GetReadOffset() == before + width);
            const T want = expected(m_Memory + before);
            KVFUZZ_CHECK(std::memcmp(&value, &want, sizeof(T)) == 0);
        } else {
            KVFUZZ_CHECK(result == 0);
            KVFUZZ_CHECK(m_Stream.GetReadOffset() == before);
            KVFUZZ_CHECK(std::memcmp(&value, &sentinel, sizeof(T)) == 0);
        }
    }

    bool CountAt(int offset, int32_t& count) const {
        if (offset < 0 || offset + 4 > m_Length)
            return false;
        std::memcpy(&count, m_Memory + offset, 4);
        return true;
    }

    void ReadRun(int room) {
        const int before = m_Stream.GetReadOffset();
        // new char[0] is a real allocation of no bytes: any write into it is reported.
        std::unique_ptr<char[]> p(new char[static_cast<size_t>(room)]);
        int n = room;
        const int result = m_Stream.Read(p.get(), n);
        CheckFailureState(result);
        int32_t count = 0;
        if (!CountAt(before, count)) {
            KVFUZZ_CHECK(result == 0);
            KVFUZZ_CHECK(m_Stream.GetReadOffset() == before);
            return;
        }
        if (result == 1) {
            KVFUZZ_CHECK(count >= 0 && count <= room);
            KVFUZZ_CHECK(n == count);
            KVFUZZ_CHECK(before + 4 + count <= m_Length);
            KVFUZZ_CHECK(m_Stream.GetReadOffset() == before + 4 + count);
            KVFUZZ_CHECK(std::memcmp(p.get(), m_Memory + before + 4, static_cast<size_t>(count)) ==
                         0);
        } else {
            KVFUZZ_CHECK(m_Stream.GetReadOffset() == before ||
                         m_Stream.GetReadOffset() == before + 4);
        }
    }

    void ReadString() {
        const int before = m_Stream.GetReadOffset();
        std::string s = "unchanged";
        const int result = m_Stream.Read(s);
        CheckFailureState(result);
        int32_t count = 0;
        if (result == 1) {
            KVFUZZ_CHECK(CountAt(before, count));
            KVFUZZ_CHECK(count >= 0 && count <= 1024);
            KVFUZZ_CHECK(s.size() <= static_cast<size_t>(count));
            KVFUZZ_CHECK(s.size() <= 1023 || count == 1024);
            KVFUZZ_CHECK(std::memchr(s.data(), 0, s.size()) == nullptr);
            KVFUZZ_CHECK(std::memcmp(s.data(), m_Memory + before + 4, s.size()) == 0);
        } else {
            KVFUZZ_CHECK(s == "unchanged");
        }
    }

    void ReadOld() {
        const int before = m_Stream.GetReadOffset();
        int v = 0x5A5A5A5A;
        const int result = m_Stream.ReadOld(v);
        CheckFailureState(result);
        if (result == 1) {
            KVFUZZ_CHECK(before + 8 <= m_Length);
            KVFUZZ_CHECK(std::memcmp(&v, m_Memory + before + 4, 4) == 0);
        }
    }

    void ReadCompressed(int which) {
        GuardedArea& area = AreaFor(which);
        int length = area.Capacity();
        const int before = m_Stream.GetReadOffset();
        const int result = m_Stream.ReadCompressed(area.Output(), length);
        CheckFailureState(result);
        if (result != 1)
            return;
        int32_t count = 0;
        KVFUZZ_CHECK(CountAt(before, count));
        KVFUZZ_CHECK(count >= 0 && before + 4 + count <= m_Length);
        KVFUZZ_CHECK(m_Stream.GetReadOffset() == before + 4 + count);
        KVFUZZ_CHECK(length >= 0 && length <= area.Capacity());
        if (length > 0)
            CheckRecompresses(area.Output(), length);
    }

private:
    // The stream remembers exactly the reads that failed, and no read counts as a write; the
    // state is cleared before each read.
    void CheckFailureState(int result) {
        KVFUZZ_CHECK(m_Stream.ReadFailed() == (result == 0));
        KVFUZZ_CHECK(!m_Stream.WriteFailed());
        m_Stream.ClearFailure();
    }

    // What came out of a block must go back in and come out the same, also into an area of
    // exactly its size.
    static void CheckRecompresses(const unsigned char* data, int length) {
        std::vector<unsigned char> input(data, data + length);
        std::vector<unsigned char> block(static_cast<size_t>(4 + length + length / 16 + 67));
        CByteStream writer;
        writer.SetData(block.data(), static_cast<int>(block.size()));
        int compressed = length;
        writer.WriteCompressed(input.data(), compressed);
        KVFUZZ_CHECK(compressed > 0);
        KVFUZZ_CHECK(writer.GetWriteOffset() == 4 + compressed);

        GuardedArea exact(static_cast<size_t>(length));
        CByteStream reader;
        reader.SetData(block.data(), 4 + compressed);
        int outLength = length;
        KVFUZZ_CHECK(reader.ReadCompressed(exact.Output(), outLength) == 1);
        KVFUZZ_CHECK(outLength == length);
        KVFUZZ_CHECK(std::memcmp(exact.Output(), input.data(), static_cast<size_t>(length)) == 0);
    }

    CByteStream& m_Stream;
    const unsigned char* m_Memory;
    int m_Length;
};

template <typename T>
T Raw(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

void RunOne(StreamModel& model, CByteStream& stream, int op, int param) {
    switch (op) {
        case 0:
            model.CheckFixed<bool>(1, false, [](const unsigned char* p) { return *p != 0; });
            break;
        case 1:
            model.CheckFixed<unsigned char>(1, 0x5A, Raw<unsigned char>);
            break;
        case 2:
            model.CheckFixed<char>(1, 'Z', Raw<char>);
            break;
        case 3:
            model.CheckFixed<unsigned short>(2, 0x5A5A, Raw<unsigned short>);
            break;
        case 4:
            model.CheckFixed<short>(2, 0x5A5A, Raw<short>);
            break;
        case 5:
            model.CheckFixed<unsigned int>(4, 0x5A5A5A5Au, Raw<unsigned int>);
            break;
        case 6:
            model.CheckFixed<int>(4, 0x5A5A5A5A, Raw<int>);
            break;
        case 7:
            model.CheckFixed<unsigned long>(4, 0x5A5A5A5Aul, [](const unsigned char* p) {
                return static_cast<unsigned long>(Raw<uint32_t>(p));
            });
            break;
        case 8:
            model.CheckFixed<long>(4, 0x5A5A5A5Al, [](const unsigned char* p) {
                return static_cast<long>(Raw<int32_t>(p));
            });
            break;
        case 9:
            model.CheckFixed<float>(4, 1.5f, Raw<float>);
            break;
        case 10:
            model.CheckFixed<double>(8, 2.5, Raw<double>);
            break;
        case 11:
            model.ReadRun(ROOMS[param % 8]);
            break;
        case 12:
            model.ReadString();
            break;
        case 13:
            model.ReadOld();
            break;
        case 14:
            model.ReadCompressed(param % 8);
            break;
        default:
            if (param == 0)
                stream.ResetReadPointer();
            else
                stream.IgnoreBytes(param - 1);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InputReader input(data, size);
    const size_t wanted = input.Byte() % 48;
    size_t controlCount = 0;
    const uint8_t* control = input.Bytes(wanted, controlCount);
    size_t memoryLength = 0;
    const uint8_t* rest = input.Bytes(input.Remaining(), memoryLength);

    // An exact-size copy: one byte past it is outside any allocation.
    std::unique_ptr<unsigned char[]> memory(new unsigned char[memoryLength > 0 ? memoryLength : 1]);
    if (memoryLength > 0)
        std::memcpy(memory.get(), rest, memoryLength);

    CByteStream stream;  // the default constructor initialises LZO once per process
    stream.SetData(memoryLength > 0 ? memory.get() : nullptr, static_cast<int>(memoryLength));
    StreamModel model(stream, memory.get(), static_cast<int>(memoryLength));
    for (size_t i = 0; i < controlCount; ++i)
        RunOne(model, stream, control[i] & 0x0F, control[i] >> 4);
    // With no control bytes the whole memory is read as one compressed block.
    if (controlCount == 0)
        model.ReadCompressed(7);
    return 0;
}
