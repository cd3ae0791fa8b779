// Signing and canonical JSON figures: a verdict is signed per decision, and
// canonical JSON must keep up with the JSON library's own writer.
#include "kestrovan/canonical.hpp"
#include "kestrovan/crypto.hpp"
#include "kestrovan/verdict.hpp"

#include <benchmark/benchmark.h>

using namespace kestrovan;

namespace {

// The values are fixed, so each benchmark that starts from this input works on the same field
// texts in every run.
verdict::VerdictInput sample_input() {
    verdict::VerdictInput in;
    in.request_id = "req_01HZX3K4T9M2Q8V7N6B5C4D3E2";
    in.payload_hash = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    in.device_id = "dev_7c1e4b2a";
    in.profile_id = "prof_main";
    in.host_instance = "host-eu-1";
    in.nonce = "n_5d41402abc4b2a76b9719d911017c592";
    in.verdict_id = "vrd_req_01HZX3K4T9M2Q8V7N6B5C4D3E2";
    in.decided_at = "2024-02-29T23:59:59.000Z";
    in.decision = verdict::VerdictDecision::Approved;
    return in;
}

// The function-local static creates one key on the first call, and later calls return the same
// one. It is handed out by reference because a DeviceKey cannot be copied.
const crypto::DeviceKey& bench_key() {
    static const crypto::DeviceKey key = crypto::DeviceKey::generate();
    return key;
}

// Parsing the signing bytes back gives a document with exactly the members that get signed. The
// parse throws if those bytes are not JSON.
nlohmann::json verdict_document() {
    return nlohmann::json::parse(verdict::verdict_signing_bytes(sample_input()));
}

// About 100 KB of nested objects and arrays with text in several scripts.
nlohmann::json large_document() {
    // The index expressions below use a literal 7, the length of this array; a shorter array would
    // be read past its end.
    static const char* const texts[] = {
        "Größe der Datei überschritten", "café crème brûlée",     "東京都の設定ファイル",
        "данные пользователя",           "επιβεβαίωση αιτήματος", "ok ✓ done 😀",
        "plain ascii summary text",
    };
    nlohmann::json root = nlohmann::json::object();
    for (int i = 0; i < 300; ++i) {
        // A braced list becomes an object only when each element is a pair starting with a string,
        // so `params` and `nested` are objects while `tags` and `values` are arrays.
        nlohmann::json item = {
            {"id", i},
            {"ratio", i * 0.25},
            {"enabled", i % 2 == 0},
            {"summary", texts[i % 7]},
            {"tags", {texts[(i + 1) % 7], texts[(i + 2) % 7], "tag-" + std::to_string(i)}},
            {"params",
             {{"path", "/home/user/projects/app/file-" + std::to_string(i) + ".json"},
              {"note", texts[(i + 3) % 7]},
              {"nested", {{"depth", 3}, {"values", {1, -2, 3, 400000}}}}}},
        };
        // The number keeps the keys distinct, so all 300 items stay. For i = 8, 8 % 7 = 1 gives
        // the key "item_8_café crème brûlée", and the tags take texts 2 and 3.
        root["item_" + std::to_string(i) + "_" + texts[i % 7]] = std::move(item);
    }
    return root;
}

void BM_SignRawVerdictBytes(benchmark::State& state) {
    // Built before the loop, so the timing covers signing but not the making of the message.
    const std::string bytes = verdict::verdict_signing_bytes(sample_input());
    for (auto _ : state)
        benchmark::DoNotOptimize(bench_key().sign_raw(bytes));
}
BENCHMARK(BM_SignRawVerdictBytes)->Unit(benchmark::kMicrosecond);

void BM_BuildMobileVerdictBody(benchmark::State& state) {
    const auto in = sample_input();
    for (auto _ : state)
        benchmark::DoNotOptimize(verdict::build_mobile_verdict_body(bench_key(), in));
}
BENCHMARK(BM_BuildMobileVerdictBody)->Unit(benchmark::kMicrosecond);

void BM_CanonicalVerdictDocument(benchmark::State& state) {
    const auto doc = verdict_document();
    for (auto _ : state)
        benchmark::DoNotOptimize(canonical::canonical_json(doc));
}
BENCHMARK(BM_CanonicalVerdictDocument);

void BM_DumpVerdictDocument(benchmark::State& state) {
    const auto doc = verdict_document();
    for (auto _ : state)
        benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_DumpVerdictDocument);

void BM_CanonicalLargeDocument(benchmark::State& state) {
    const auto doc = large_document();
    std::size_t size = 0;
    for (auto _ : state) {
        auto out = canonical::canonical_json(doc);
        // Dereferenced without a check: the document nests only five levels, far below the depth
        // limit of 128.
        size = out->size();
        benchmark::DoNotOptimize(out);
    }
    // Iterations times the size of one output gives the throughput in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CanonicalLargeDocument)->Unit(benchmark::kMicrosecond);

// The same into a buffer that keeps its capacity: the writer alone, without
// the page faults of allocating a fresh 100 KB string each time.
void BM_WriteCanonicalLargeDocumentReusedBuffer(benchmark::State& state) {
    const auto doc = large_document();
    std::string out;
    for (auto _ : state) {
        // write_canonical appends, so without this the buffer would gain another copy of the
        // document on each pass.
        out.clear();
        canonical::write_canonical(doc, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The buffer is cleared on each pass, so after the loop it holds one document and its size is
    // that of a single output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCanonicalLargeDocumentReusedBuffer)->Unit(benchmark::kMicrosecond);

// The baseline for BM_CanonicalLargeDocument: same document, and a fresh string on each pass too.
void BM_DumpLargeDocument(benchmark::State& state) {
    const auto doc = large_document();
    std::size_t size = 0;
    for (auto _ : state) {
        auto out = doc.dump();
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_DumpLargeDocument)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
