// Micro benchmarks of the building blocks, each paired with the plain code it stands in for:
// pooled buffers against malloc/free, reference counts against a bare atomic, typed stream
// writes and reads against memcpy, LZO blocks against direct LZO, and frame copies (Clone, a
// payload written at the 12-byte head offset) against an aligned memcpy. After the runs it
// prints the medians and the ratios and writes them as CSV (--out FILE).
//
// A copy of 4 KiB or more whose destination sits a few bytes ahead of its source modulo 4096
// can be much slower on some x86-64 processors (rep movsb with 4K aliasing); the memcpy/delta
// runs show whether this machine has that path, and the clone runs report the offset at which
// the pools place a clone relative to its source.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvnetlib/bytestream.h"
#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvpacket.h"

namespace {

constexpr int COPY_SIZES[] = {4096, 16384, 65536};
constexpr int BUFFER_SIZES[] = {1024, 16384, 65536};
constexpr int LZO_INPUT = 64 * 1024;

// 64-byte aligned scratch memory, page-aligned starts plus an offset.
struct AlignedArea {
    explicit AlignedArea(size_t n) : base(static_cast<char*>(std::aligned_alloc(4096, n + 8192))) {
        std::memset(base, 7, n + 8192);
    }
    ~AlignedArea() { std::free(base); }
    char* At(size_t offset) { return base + offset; }
    char* base;
};

// Text-like input that compresses as a log or a chat stream would.
std::vector<unsigned char> TextInput() {
    static const char* words[] = {"connection ", "frame ",  "received ", "length ",
                                  "12 ",         "server ", "packet ",   "type ",
                                  "1024 ",       "ok\n",    "client ",   "sent "};
    std::vector<unsigned char> v;
    unsigned seed = 1;
    while (v.size() < static_cast<size_t>(LZO_INPUT)) {
        seed = seed * 1103515245 + 12345;
        const char* w = words[(seed >> 16) % 12];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(LZO_INPUT);
    return v;
}

void BufferKv(benchmark::State& state, int size) {
    for (auto _ : state) {
        CKvBuffer* b = CKvBuffer::CreateBuffer(size);
        benchmark::DoNotOptimize(b->GetData());
        b->Release();
    }
}

void BufferMalloc(benchmark::State& state, int size) {
    for (auto _ : state) {
        void* p = std::malloc(static_cast<size_t>(size));
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void RefCountKv(benchmark::State& state) {
    CKvBuffer* b = CKvBuffer::CreateBuffer(64);
    for (auto _ : state) {
        b->AddRef();
        b->Release();
    }
    b->Release();
}

void RefCountAtomic(benchmark::State& state) {
    std::atomic<int32_t> count{1};
    for (auto _ : state) {
        count.fetch_add(1, std::memory_order_relaxed);
        if (count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            std::abort();
    }
}

// A 64-byte record of mixed fields, written and read back.
void TypedKv(benchmark::State& state) {
    unsigned char area[64];
    CByteStream s(nullptr, 0);
    s.SetData(area, sizeof area);
    s.SetLength(sizeof area);
    for (auto _ : state) {
        s.Reset();
        for (int i = 0; i < 4; ++i) {
            s.Write(static_cast<int>(i));
            s.Write(static_cast<short>(i));
            s.Write(static_cast<double>(i));
            s.Write(true);
            s.Write(static_cast<char>('x'));
        }
        int iv = 0;
        short sv = 0;
        double dv = 0;
        bool bv = false;
        char cv = 0;
        for (int i = 0; i < 4; ++i) {
            s.Read(iv);
            s.Read(sv);
            s.Read(dv);
            s.Read(bv);
            s.Read(cv);
        }
        benchmark::DoNotOptimize(iv + sv + dv + bv + cv);
        benchmark::ClobberMemory();
    }
}

// The same record written and read by hand with memcpy; the values come from memory the
// compiler cannot see through, as the stream's do.
struct Record {
    int i;
    short s;
    double d;
    bool b;
    char c;
};

void TypedMemcpy(benchmark::State& state) {
    unsigned char area[64];
    Record in[4] = {
        {0, 0, 0, true, 'x'}, {1, 1, 1, true, 'x'}, {2, 2, 2, true, 'x'}, {3, 3, 3, true, 'x'}};
    Record out[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        unsigned char* w = area;
        for (const Record& r : in) {
            std::memcpy(w, &r.i, 4), w += 4;
            std::memcpy(w, &r.s, 2), w += 2;
            std::memcpy(w, &r.d, 8), w += 8;
            std::memcpy(w, &r.b, 1), w += 1;
            std::memcpy(w, &r.c, 1), w += 1;
        }
        benchmark::DoNotOptimize(area);
        const unsigned char* rd = area;
        for (Record& r : out) {
            std::memcpy(&r.i, rd, 4), rd += 4;
            std::memcpy(&r.s, rd, 2), rd += 2;
            std::memcpy(&r.d, rd, 8), rd += 8;
            std::memcpy(&r.b, rd, 1), rd += 1;
            std::memcpy(&r.c, rd, 1), rd += 1;
        }
        benchmark::DoNotOptimize(out);
    }
}

void LzoWriteKv(benchmark::State& state) {
    std::vector<unsigned char> input = TextInput();
    std::vector<unsigned char> area(LZO_INPUT * 2);
    CByteStream s(nullptr, 0);
    s.SetData(area.data(), static_cast<int>(area.size()));
    s.SetLength(static_cast<int>(area.size()));
    for (auto _ : state) {
        s.Reset();
        int length = LZO_INPUT;
        s.WriteCompressed(input.data(), length);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * LZO_INPUT);
}

void LzoWriteDirect(benchmark::State& state) {
    std::vector<unsigned char> input = TextInput();
    std::vector<unsigned char> out(LZO_INPUT + LZO_INPUT / 16 + 64 + 3 + 4);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    lzo_init();
    for (auto _ : state) {
        lzo_uint outLength = 0;
        lzo1x_1_compress(input.data(), LZO_INPUT, out.data() + 4, &outLength, work.data());
        std::memcpy(out.data(), &outLength, 4);
        benchmark::DoNotOptimize(outLength);
    }
    state.SetBytesProcessed(state.iterations() * LZO_INPUT);
}

void LzoReadKv(benchmark::State& state) {
    std::vector<unsigned char> input = TextInput();
    std::vector<unsigned char> area(LZO_INPUT * 2);
    std::vector<unsigned char> output(LZO_INPUT);
    CByteStream s(nullptr, 0);
    s.SetData(area.data(), static_cast<int>(area.size()));
    s.SetLength(static_cast<int>(area.size()));
    int length = LZO_INPUT;
    s.WriteCompressed(input.data(), length);
    for (auto _ : state) {
        s.ResetReadPointer();
        int out = LZO_INPUT;
        if (!s.ReadCompressed(output.data(), out))
            state.SkipWithError("ReadCompressed failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * LZO_INPUT);
}

void LzoReadDirect(benchmark::State& state) {
    std::vector<unsigned char> input = TextInput();
    std::vector<unsigned char> block(LZO_INPUT + LZO_INPUT / 16 + 64 + 3);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    std::vector<unsigned char> output(LZO_INPUT);
    lzo_init();
    lzo_uint blockLength = 0;
    lzo1x_1_compress(input.data(), LZO_INPUT, block.data(), &blockLength, work.data());
    for (auto _ : state) {
        lzo_uint out = LZO_INPUT;
        lzo1x_decompress_safe(block.data(), blockLength, output.data(), &out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * LZO_INPUT);
}

// Clone of a whole frame held in a pooled buffer, as the send path does for a non-owning
// buffer; the counter `delta` is (clone - source) mod 4096.
void CloneKv(benchmark::State& state, int size) {
    CKvBuffer* source = CKvBuffer::CreateBuffer(size);
    std::memset(source->GetData(), 3, static_cast<size_t>(size));
    source->SetWriteOffset(size);
    double delta = 0;
    for (auto _ : state) {
        CKvBuffer* copy = source->Clone();
        delta = static_cast<double>((copy->GetData() - source->GetData()) & 4095);
        benchmark::DoNotOptimize(copy->GetData());
        copy->Release();
    }
    source->Release();
    state.counters["delta"] = delta;
    state.SetBytesProcessed(state.iterations() * size);
}

// A payload written after the 12-byte head of a pooled packet, from an aligned source.
void HeadCopyKv(benchmark::State& state, int size) {
    AlignedArea src(static_cast<size_t>(size));
    CKvPacket packet(size);
    unsigned char* from = reinterpret_cast<unsigned char*>(src.At(0));
    for (auto _ : state) {
        packet.SetType(1, true);
        packet.WriteData(from, size - 12);
        benchmark::DoNotOptimize(packet.GetData());
        benchmark::ClobberMemory();
    }
    state.counters["delta"] = static_cast<double>((packet.GetData() + 12 - src.At(0)) & 4095);
    state.SetBytesProcessed(state.iterations() * size);
}

// memcpy of `size` bytes whose destination is `delta` bytes ahead of the source modulo 4096.
void CopyAt(benchmark::State& state, int size, int delta) {
    AlignedArea src(static_cast<size_t>(size)), dst(static_cast<size_t>(size));
    char* from = src.At(0);
    char* to = dst.At(static_cast<size_t>(delta));
    for (auto _ : state) {
        std::memcpy(to, from, static_cast<size_t>(size));
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The copy a frame path could use instead of a plain memcpy: when the destination sits less
// than 64 bytes ahead of the source modulo 4096, it copies in 2 KiB pieces, which glibc serves
// with vector moves rather than rep movsb.
void ChunkedCopy(char* to, const char* from, size_t n) {
    size_t ahead = (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
    if (n < 4096 || ahead == 0 || ahead >= 64) {
        std::memcpy(to, from, n);
        return;
    }
    constexpr size_t PIECE = 2048;
    for (size_t done = 0; done < n; done += PIECE)
        std::memcpy(to + done, from + done, std::min(PIECE, n - done));
}

void ChunkedCopyAt(benchmark::State& state, int size, int delta) {
    AlignedArea src(static_cast<size_t>(size)), dst(static_cast<size_t>(size));
    char* from = src.At(0);
    char* to = dst.At(static_cast<size_t>(delta));
    for (auto _ : state) {
        ChunkedCopy(to, from, static_cast<size_t>(size));
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// Collects the time per iteration of every repetition while printing as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_Times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
                auto delta = run.counters.find("delta");
                if (delta != run.counters.end())
                    m_Deltas[run.run_name.function_name] = delta->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }

    double Median(const std::string& name) const {
        auto it = m_Times.find(name);
        if (it == m_Times.end() || it->second.empty())
            return std::nan("");
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    const std::map<std::string, std::vector<double>>& Times() const { return m_Times; }
    const std::map<std::string, double>& Deltas() const { return m_Deltas; }

private:
    std::map<std::string, std::vector<double>> m_Times;
    std::map<std::string, double> m_Deltas;  // destination minus source modulo 4096
};

struct Pair {
    std::string ours;
    std::string base;
    double target;  // least speed ratio base/ours; 0 none
};

void Register() {
    for (int size : BUFFER_SIZES) {
        std::string n = std::to_string(size);
        benchmark::RegisterBenchmark(("buffer_kv/" + n).c_str(), BufferKv, size);
        benchmark::RegisterBenchmark(("buffer_malloc/" + n).c_str(), BufferMalloc, size);
    }
    benchmark::RegisterBenchmark("refcount_kv", RefCountKv);
    benchmark::RegisterBenchmark("refcount_atomic", RefCountAtomic);
    benchmark::RegisterBenchmark("typed_kv", TypedKv);
    benchmark::RegisterBenchmark("typed_memcpy", TypedMemcpy);
    benchmark::RegisterBenchmark("lzo_write_kv", LzoWriteKv);
    benchmark::RegisterBenchmark("lzo_write_direct", LzoWriteDirect);
    benchmark::RegisterBenchmark("lzo_read_kv", LzoReadKv);
    benchmark::RegisterBenchmark("lzo_read_direct", LzoReadDirect);
    for (int size : COPY_SIZES) {
        std::string n = std::to_string(size);
        benchmark::RegisterBenchmark(("clone_kv/" + n).c_str(), CloneKv, size);
        benchmark::RegisterBenchmark(("headcopy_kv/" + n).c_str(), HeadCopyKv, size);
        for (int delta : {0, 4, 12, 64})
            benchmark::RegisterBenchmark(("memcpy_delta" + std::to_string(delta) + "/" + n).c_str(),
                                         CopyAt, size, delta);
        for (int delta : {4, 12})
            benchmark::RegisterBenchmark(
                ("chunked_delta" + std::to_string(delta) + "/" + n).c_str(), ChunkedCopyAt, size,
                delta);
    }
}

std::vector<Pair> Pairs() {
    std::vector<Pair> p;
    for (int size : BUFFER_SIZES) {
        std::string n = std::to_string(size);
        p.push_back({"buffer_kv/" + n, "buffer_malloc/" + n, 0});
    }
    p.push_back({"refcount_kv", "refcount_atomic", 0});
    p.push_back({"typed_kv", "typed_memcpy", 0});
    p.push_back({"lzo_write_kv", "lzo_write_direct", 0.9});
    p.push_back({"lzo_read_kv", "lzo_read_direct", 0.9});
    for (int size : COPY_SIZES) {
        std::string n = std::to_string(size);
        p.push_back({"clone_kv/" + n, "memcpy_delta0/" + n, 0.9});
        p.push_back({"headcopy_kv/" + n, "memcpy_delta0/" + n, 0.8});
        p.push_back({"memcpy_delta4/" + n, "memcpy_delta0/" + n, 0});
        p.push_back({"memcpy_delta12/" + n, "memcpy_delta0/" + n, 0});
        p.push_back({"memcpy_delta64/" + n, "memcpy_delta0/" + n, 0});
        p.push_back({"chunked_delta4/" + n, "memcpy_delta0/" + n, 0});
        p.push_back({"chunked_delta12/" + n, "memcpy_delta0/" + n, 0});
    }
    return p;
}

void PrintAndWrite(const CollectingReporter& r, const std::string& path) {
    std::FILE* csv = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
    if (csv)
        std::fprintf(csv, "ours,baseline,ours_ns,baseline_ns,speed_ratio,target,verdict\n");
    std::printf(
        "\n== case 11: micro benchmarks (median ns per operation; speed ratio = baseline/ours)\n");
    std::printf("%-22s %-20s %12s %12s %8s\n", "ours", "baseline", "ours ns", "base ns", "ratio");
    for (const Pair& p : Pairs()) {
        double mine = r.Median(p.ours), base = r.Median(p.base);
        double ratio = base / mine;
        std::string verdict;
        if (p.target > 0)
            verdict = ratio >= p.target ? "met" : "MISSED";
        std::printf("%-22s %-20s %12.1f %12.1f %7.2fx", p.ours.c_str(), p.base.c_str(), mine, base,
                    ratio);
        if (p.target > 0)
            std::printf(" [>=%.2f %s]", p.target, verdict.c_str());
        std::printf("\n");
        if (csv)
            std::fprintf(csv, "%s,%s,%.2f,%.2f,%.3f,%s,%s\n", p.ours.c_str(), p.base.c_str(), mine,
                         base, ratio, p.target > 0 ? std::to_string(p.target).c_str() : "",
                         verdict.c_str());
    }
    std::printf("copy destination ahead of its source, modulo 4096:");
    for (const auto& [name, delta] : r.Deltas())
        std::printf(" %s %.0f", name.c_str(), delta);
    std::printf("\n");
    double roundTrip = r.Median("buffer_kv/1024");
    std::printf("pooled buffer round trip at 1 KiB: %.1f ns [<10 ns %s]\n", roundTrip,
                roundTrip < 10 ? "met" : "MISSED");
    if (csv) {
        std::fprintf(csv, "buffer_kv/1024,,%.2f,,,10 ns,%s\n", roundTrip,
                     roundTrip < 10 ? "met" : "MISSED");
        std::fclose(csv);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out=", 6) == 0)
            out = argv[i] + 6;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Register();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintAndWrite(reporter, out);
    benchmark::Shutdown();
    return 0;
}
