#pragma once
// Arithmetic on scales that a long stream shrinks row after row, bit for bit
// what the plain operations give, without their subnormal operations. A
// product of decay factors falls below the smallest normal double after
// about 1,022 half-lives and stays there, and every operation with a
// subnormal operand or result costs the processor a microcode assist, many
// times a normal one, for as long as the stream lives. The scales reach
// outputs and saved states, so they keep their bits.
#include <bit>
#include <cstdint>

namespace tamsel {

namespace subnormal_detail {
inline constexpr std::uint64_t kMinNormal = std::uint64_t{1} << 52;  // the bits of DBL_MIN

// x is subnormal and positive: a comparison of its bits, no arithmetic.
inline bool positive_subnormal(double x) noexcept {
    return std::bit_cast<std::uint64_t>(x) - 1 < kMinNormal - 1;
}
}  // namespace subnormal_detail

// f × x, bit for bit. For x subnormal and positive and f in [0, 1]: x is n
// units of 2^-1074, f × x lies on the same grid, and f's significand times
// n, rounded to that grid to nearest with ties to even, is worked out in
// integers. Anything else is the plain product.
inline double times_factor(double f, double x) noexcept {
    using subnormal_detail::kMinNormal;
    const auto n = std::bit_cast<std::uint64_t>(x);
    const auto fb = std::bit_cast<std::uint64_t>(f);
    // A sign bit or a NaN makes fb larger than 1.0's bits.
    if (!subnormal_detail::positive_subnormal(x) || fb > std::bit_cast<std::uint64_t>(1.0)) return f * x;
    // Held still, where a long stream ends up: f × x lies less than half a
    // unit below x when n (1 - f) < 1/2. Passing the test needs 1 - f < 1/2,
    // which is then exact, and the product's one rounding stays far inside
    // the margin of 2^-40. The branch, not the arithmetic, carries x on.
    if (static_cast<double>(static_cast<std::int64_t>(n)) * (1.0 - f) < 0.5 - 0x1p-40) return x;
    const auto biased = static_cast<unsigned>(fb >> 52);
    const std::uint64_t sig = (fb & (kMinNormal - 1)) | (biased != 0 ? kMinNormal : 0);
    // f = sig × 2^-shift, so f × x = sig × n / 2^shift units; f <= 1 keeps
    // shift >= 52, and sig × n < 2^105.
    const unsigned shift = 1075 - (biased != 0 ? biased : 1);
    if (shift > 105) return 0.0;  // below half a unit
    const unsigned __int128 p = static_cast<unsigned __int128>(sig) * n;
    const auto q = static_cast<std::uint64_t>(p >> shift);
    const unsigned __int128 rest = p - (static_cast<unsigned __int128>(q) << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    const bool up = rest > half || (rest == half && (q & 1) != 0);
    return std::bit_cast<double>(q + (up ? 1 : 0));
}

// c + p × s, bit for bit: a ridge p × s on a diagonal entry c. For s
// subnormal, p × s stays below 2p × 2^-1022 once p >= 2^-50, which is less
// than half the last place of any c >= p × 2^-967, so the sum is c itself
// and the subnormal product is never formed. Otherwise the plain sum.
inline double plus_scaled(double c, double p, double s) noexcept {
    if (subnormal_detail::positive_subnormal(s) && p >= 0x1p-50 && c >= p * 0x1p-967) return c;
    return c + p * s;
}

}  // namespace tamsel
