// Throughput of the generic codec on a large record: MessagePack and JSON,
// writing and reading. Run by hand: build-*/bench/codec_bench
#include <chrono>
#include <cstdio>

#include "core/codec/codec.hpp"
#include "core/codec/ring.hpp"
#include "core/pca.hpp"

using namespace tamsel;
using namespace tamsel::codec;

namespace {

// Runs f once and returns the elapsed wall time, so each figure below is a single sample with any
// allocation f makes counted in.
template <class F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    Pca pca;
    // One million entries go into each of two vectors, which is where the 2e6 in floats comes
    // from; change the count and that constant must follow.
    for (int i = 0; i < 1'000'000; ++i) {
        pca.eig.push_back(1.0 / (i + 1));
        pca.loadings.push_back(i * 0.25);
    }
    SnapshotRing<Pca> ring;
    for (int i = 0; i < 20'000; ++i) ring.push_back({i * 1.0, Pca{{1.0, 2.0}, 3.0, {4.0}}});

    std::vector<std::uint8_t> bytes;
    std::string text;
    const double floats = 2e6;
    const double w_mp = seconds([&] { bytes = to_msgpack(pca); });
    // Decoding replaces pca, so the JSON write below works on the record as MessagePack gave it
    // back.
    const double r_mp = seconds([&] { pca = from_msgpack<Pca>(bytes); });
    const double w_js = seconds([&] { text = to_json(pca); });
    const double r_js = seconds([&] { pca = from_json<Pca>(text); });
    // Count over seconds, in millions: a write of 0.02 s prints as 2e6 / 0.02 / 1e6 = 100
    // Mfloat/s.
    std::printf("Pca of 2e6 floats: msgpack write %.1f Mfloat/s, read %.1f Mfloat/s; "
                "json write %.1f Mfloat/s, read %.1f Mfloat/s\n",
                floats / w_mp / 1e6, floats / r_mp / 1e6, floats / w_js / 1e6, floats / r_js / 1e6);
    const double entries = static_cast<double>(ring.size());
    const double w_ring = seconds([&] { bytes = to_msgpack(ring); });
    const double r_ring = seconds([&] { ring = from_msgpack<SnapshotRing<Pca>>(bytes); });
    // to_json runs inside the timed call, so this figure covers writing and reading together.
    const double rj_ring = seconds([&] { ring = from_json<SnapshotRing<Pca>>(to_json(ring)); });
    std::printf("ring of 2e4 small records: msgpack write %.2f M/s, read %.2f M/s; json write+read %.2f M/s\n",
                entries / w_ring / 1e6, entries / r_ring / 1e6, entries / rj_ring / 1e6);
}
