// The foundation's hot paths against their plain baselines, run side by side; the ratio of
// each pair (ours / baseline, by real time per iteration) is printed at the end.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvnetlib/bytestream.h"
#include "kvnetlib/fixalloc.h"
#include "kvnetlib/kvbuffer.h"

namespace {

// ---- buffer create + release by size class, against malloc + free ----------------------------

void BM_BufferCreateRelease(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Creation and release are timed as one unit, so each pass ends with no buffer held, and
        // the buffer goes back through Release rather than free or delete.
        CKvBuffer* buffer = CKvBuffer::CreateBuffer(size);
        benchmark::DoNotOptimize(buffer->GetData());
        buffer->Release();
    }
}

void BM_MallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        // Letting the pointer escape matters here: the compiler may otherwise remove a malloc and
        // free pair whose memory nobody uses, leaving an empty loop to compare with.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// Both sides take the same sizes, and the size becomes part of the run's name, as in
// BM_MallocFree/1024. The list in main spells these names out, so a size changed here must change
// there too.
BENCHMARK(BM_BufferCreateRelease)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_MallocFree)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);

// ---- pool Alloc/Free against new/delete -----------------------------------------------------

struct Element {
    char bytes[64];
};

void BM_PoolAllocFree(benchmark::State& state) {
    // The pool is built once, outside the timed loop. Each pass frees its block before the next
    // Alloc, so at most one block is in use at a time.
    CFixedAlloc pool(sizeof(Element), 64);
    for (auto _ : state) {
        void* p = pool.Alloc();
        benchmark::DoNotOptimize(p);
        pool.Free(p);
    }
}

void BM_NewDelete(benchmark::State& state) {
    for (auto _ : state) {
        // Without parentheses the 64 bytes stay uninitialised, so the loop times allocation alone
        // and not a fill.
        Element* p = new Element;
        benchmark::DoNotOptimize(p);
        delete p;
    }
}

BENCHMARK(BM_PoolAllocFree);
BENCHMARK(BM_NewDelete);

// ---- typed Write/Read of a 64-byte mixed record against memcpy -------------------------------

struct Record {
    // The field order leaves no padding: 16 bytes of integers, 16 of doubles, 8 of floats, 4 of
    // shorts, 4 of tag and 16 of more make 64. A block copy thus moves just the bytes that the
    // field-by-field copies move.
    int32_t id, type, flags, count;
    double x, y;
    float a, b;
    int16_t s1, s2;
    unsigned char tag[4];
    int32_t more[4];
};
static_assert(sizeof(Record) == 64, "a 64-byte record");

Record SampleRecord() {
    return Record{1, 2, 3, 4, 5.5, 6.5, 7.5f, 8.5f, 9, 10, {11, 12, 13, 14}, {15, 16, 17, 18}};
}

// Both sides write the record into memory the compiler must treat as shared, then read it back;
// the clobber between the halves keeps reads from being forwarded from the writes.
void BM_StreamWriteReadRecord(benchmark::State& state) {
    unsigned char memory[256] = {};
    CByteStream stream(reinterpret_cast<char*>(memory), sizeof(memory));
    // Once the address has escaped, ClobberMemory also covers the stream's own members, so they
    // cannot be kept in registers across the clobber.
    benchmark::DoNotOptimize(&stream);
    Record in = SampleRecord();
    Record out;
    for (auto _ : state) {
        // Makes the compiler assume the fields may have changed, so the sample's constants are not
        // folded into the writes.
        benchmark::DoNotOptimize(&in);
        // Every pass starts from an empty stream. Records piling up at 64 bytes each would fill
        // the 256-byte area after four passes.
        stream.Reset();
        stream << in.id << in.type << in.flags << in.count << in.x << in.y << in.a << in.b << in.s1
               << in.s2 << in.tag[0] << in.tag[1] << in.tag[2] << in.tag[3] << in.more[0]
               << in.more[1] << in.more[2] << in.more[3];
        benchmark::ClobberMemory();
        // The reads must follow the order and types of the writes above, since nothing in this
        // code marks where one field ends.
        stream >> out.id >> out.type >> out.flags >> out.count >> out.x >> out.y >> out.a >>
            out.b >> out.s1 >> out.s2 >> out.tag[0] >> out.tag[1] >> out.tag[2] >> out.tag[3] >>
            out.more[0] >> out.more[1] >> out.more[2] >> out.more[3];
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
}

void BM_MemcpyRecord(benchmark::State& state) {
    unsigned char memory[256] = {};
    benchmark::DoNotOptimize(memory);
    Record in = SampleRecord();
    Record out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        // The size is a compile-time constant, so the compiler may expand the copy inline. That
        // makes this a demanding baseline for any field-wise code.
        std::memcpy(memory, &in, sizeof(in));
        benchmark::ClobberMemory();
        std::memcpy(&out, memory, sizeof(out));
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
}

// The same fields copied one by one through a raw cursor, without bounds checks: what the
// typed stream costs over hand-written copying rather than over one block copy.
void BM_FieldMemcpyRecord(benchmark::State& state) {
    unsigned char memory[256] = {};
    benchmark::DoNotOptimize(memory);
    Record in = SampleRecord();
    Record out;
    // The cursor is taken by reference and moves on by n, so each call starts where the previous
    // one ended. The sizes passed below are literals and must be kept equal to the field sizes;
    // together they come to 64.
    auto put = [](unsigned char*& p, const void* v, size_t n) {
        std::memcpy(p, v, n);
        p += n;
    };
    auto get = [](const unsigned char*& p, void* v, size_t n) {
        std::memcpy(v, p, n);
        p += n;
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        unsigned char* w = memory;
        put(w, &in.id, 4), put(w, &in.type, 4), put(w, &in.flags, 4), put(w, &in.count, 4);
        put(w, &in.x, 8), put(w, &in.y, 8), put(w, &in.a, 4), put(w, &in.b, 4);
        put(w, &in.s1, 2), put(w, &in.s2, 2), put(w, in.tag, 1), put(w, in.tag + 1, 1);
        put(w, in.tag + 2, 1), put(w, in.tag + 3, 1), put(w, in.more, 4), put(w, in.more + 1, 4);
        put(w, in.more + 2, 4), put(w, in.more + 3, 4);
        benchmark::ClobberMemory();
        const unsigned char* r = memory;
        get(r, &out.id, 4), get(r, &out.type, 4), get(r, &out.flags, 4), get(r, &out.count, 4);
        get(r, &out.x, 8), get(r, &out.y, 8), get(r, &out.a, 4), get(r, &out.b, 4);
        get(r, &out.s1, 2), get(r, &out.s2, 2), get(r, out.tag, 1), get(r, out.tag + 1, 1);
        get(r, out.tag + 2, 1), get(r, out.tag + 3, 1), get(r, out.more, 4);
        get(r, out.more + 1, 4), get(r, out.more + 2, 4), get(r, out.more + 3, 4);
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_StreamWriteReadRecord);
BENCHMARK(BM_MemcpyRecord);
BENCHMARK(BM_FieldMemcpyRecord);

// ---- WriteCompressed of 64 KiB text-like data against lzo1x_1_compress -----------------------

constexpr int TEXT_SIZE = 64 * 1024;
// LZO's worst case for incompressible input is n + n/16 + 64 + 3 bytes: 65536 + 4096 + 67 = 69699.
// Four more bytes in front of the block give 69703.
constexpr size_t COMPRESS_ROOM = TEXT_SIZE + TEXT_SIZE / 16 + 67 + 4;

std::vector<unsigned char> TextLike() {
    static const char* words[] = {"frame ",   "buffer ", "stream ", "packet ", "connection ",
                                  "the ",     "of ",     "and ",    "to ",     "socket ",
                                  "length\n", "type ",   "id=",     "42 ",     "1928 "};
    // The seed is fixed and the standard defines mt19937's sequence, so both compression
    // benchmarks get identical text in every run.
    std::mt19937 random(3);
    std::vector<unsigned char> text;
    while (text.size() < TEXT_SIZE) {
        // The 15 is the number of entries in words and must change with the list.
        const char* w = words[random() % 15];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    // The last word may run past the end: 65530 bytes plus the 11 of "connection " gives 65541,
    // cut back here to 65536.
    text.resize(TEXT_SIZE);
    return text;
}

void BM_WriteCompressed64K(benchmark::State& state) {
    std::vector<unsigned char> text = TextLike();
    std::vector<unsigned char> memory(COMPRESS_ROOM);
    CByteStream stream(reinterpret_cast<char*>(memory.data()), COMPRESS_ROOM);
    int length = 0;
    for (auto _ : state) {
        stream.Reset();
        // Set again in each pass because the variable goes in as the input size and is read after
        // the loop as the compressed size.
        length = TEXT_SIZE;
        stream.WriteCompressed(text.data(), length);
        benchmark::DoNotOptimize(memory.data());
    }
    state.counters["ratio"] = static_cast<double>(length) / TEXT_SIZE;
}

void BM_Lzo1x1Direct64K(benchmark::State& state) {
    std::vector<unsigned char> text = TextLike();
    std::vector<unsigned char> out(COMPRESS_ROOM);
    // LZO states its work memory in bytes, while the vector counts lzo_align_t units to get
    // suitable alignment. The extra element makes up for what the division rounds off.
    std::vector<lzo_align_t> work(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
    // LZO requires this before its other functions are used; it stays outside the timed loop.
    lzo_init();
    lzo_uint length = 0;
    for (auto _ : state) {
        // Output begins 4 bytes in, which the last term of COMPRESS_ROOM pays for. Here length is
        // only an output, so it needs no reset between passes.
        lzo1x_1_compress(text.data(), TEXT_SIZE, out.data() + 4, &length, work.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ratio"] = static_cast<double>(length) / TEXT_SIZE;
}

BENCHMARK(BM_WriteCompressed64K);
BENCHMARK(BM_Lzo1x1Direct64K);

// ---- reporting --------------------------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Results are keyed by run name without the aggregate suffix, so single runs and their median
    // share one entry. Plain repetitions overwrite each other until a median arrives.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; otherwise its one run.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && m_Medians.count(run.run_name.str()) == 0) {
                m_Times[run.run_name.str()] = run.GetAdjustedRealTime();
            } else if (median) {
                m_Times[run.run_name.str()] = run.GetAdjustedRealTime();
                // Marks the entry as final, so that a later single run of the same name cannot
                // replace the median.
                m_Medians.insert(run.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints nothing when either name has no stored time, as when a filter left that benchmark
    // out, or when the baseline time is zero. Times of 30 and 40 print as 0.750.
    void PrintRatio(const char* what, const std::string& ours, const std::string& baseline) {
        auto a = m_Times.find(ours);
        auto b = m_Times.find(baseline);
        if (a != m_Times.end() && b != m_Times.end() && b->second > 0) {
            std::printf("%-44s %8.3f  (%s / %s)\n", what, a->second / b->second, ours.c_str(),
                        baseline.c_str());
        }
    }

private:
    std::map<std::string, double> m_Times;
    std::set<std::string> m_Medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken the flags it knows out of argv, so whatever remains is reported
    // as an error and ends the program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio = our time / baseline time (below 1: ours is faster)\n");
    for (const char* size : {"1024", "4096", "16384", "65536"}) {
        const std::string what = std::string("buffer create+release ") + size + " vs malloc+free";
        // These strings must match the registered names exactly; a mismatch drops the line from
        // the report without a message.
        reporter.PrintRatio(what.c_str(), std::string("BM_BufferCreateRelease/") + size,
                            std::string("BM_MallocFree/") + size);
    }
    reporter.PrintRatio("pool Alloc/Free vs new/delete", "BM_PoolAllocFree", "BM_NewDelete");
    reporter.PrintRatio("typed Write/Read 64-byte record vs memcpy", "BM_StreamWriteReadRecord",
                        "BM_MemcpyRecord");
    // Uses the same stream time as the line before, this time against copying that also goes field
    // by field.
    reporter.PrintRatio("typed Write/Read vs field-by-field memcpy", "BM_StreamWriteReadRecord",
                        "BM_FieldMemcpyRecord");
    reporter.PrintRatio("WriteCompressed 64 KiB vs lzo1x_1_compress", "BM_WriteCompressed64K",
                        "BM_Lzo1x1Direct64K");
    benchmark::Shutdown();
    return 0;
}
