// SPDX-License-Identifier: BSD-3-Clause
// The runtime's vector kernels (runtime_kernels.def) at the tier this source is compiled
// for, over four lanes of the lane layer (simd/lanes.hpp): the exact sum's error-free extraction (Rump,
// Ogita and Oishi; exact_sum.hpp gives the argument), the reductions' extremes and
// counts, the int64 conversion and the streamed copies. Every tier gives the same bits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime_kernels.hpp"
#include "simd/lanes.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {
namespace {

// Four lanes: one vector where the tier has them, two in flight at the baseline.
#if defined(__x86_64__) && !defined(__AVX2__)
using D = lanes::Pair<lanes::D2>;
#else
using D = lanes::Vector<4>;
#endif
using I = lanes::IntOf<D>;
using M = lanes::MaskOf<D>;
static_assert(lanes::WIDTH<D> == 4);

// ---- The exact sum's block path.

std::uint64_t sigma_bits(int level) {  // 1.5·2^level
    return static_cast<std::uint64_t>(level + 1023) << 52 | std::uint64_t{1} << 51;
}

D broadcast_bits(std::uint64_t bits) { return lanes::from_bits(lanes::splat_bits<I>(bits)); }

D load(const double* p) { return lanes::load(p, D{}); }
D load_first(const double* p, std::size_t count) { return lanes::load_first(p, count, D{}); }

// The bits of |x| order as the magnitudes, infinities above every finite value and NaN
// above those, and so do their high 32 bits, which hold the exponent: maxima and minima
// of the odd 32-bit lanes bound the exponents with no separate test for special values
// (the even lanes, of the low halves, are not looked at).
struct MagnitudeLanes {
    I largest = lanes::splat_bits<I>(0);
    I smallest = lanes::splat_bits<I>(~std::uint64_t{0});  // of bits(|x|) - 1: a zero's wraps to the top

    void take(D x) {
        const I bits = lanes::bits(lanes::magnitude(x));
        largest = lanes::max_i32(largest, bits);
        smallest = lanes::min_u32(smallest, lanes::sub64(bits, lanes::splat_bits<I>(1)));
    }
    void take(const MagnitudeLanes& other) {
        largest = lanes::max_i32(largest, other.largest);
        smallest = lanes::min_u32(smallest, other.smallest);
    }
};

MagnitudeBounds magnitude_bounds(const double* values, std::size_t n) {
    MagnitudeLanes lanes[4];  // four vectors at a time, for the latency of the maxima
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) lanes[k].take(load(values + i + 4 * k));
    }
    for (; i < n; i += 4) lanes[0].take(load_first(values + i, n - i));
    for (int k = 1; k < 4; ++k) lanes[0].take(lanes[k]);
    std::uint32_t largest[8];
    std::uint32_t smallest[8];
    lanes::store_bits(largest, lanes[0].largest);
    lanes::store_bits(smallest, lanes[0].smallest);
    return {std::max({largest[1], largest[3], largest[5], largest[7]}),
            std::min({smallest[1], smallest[3], smallest[5], smallest[7]})};
}

std::uint64_t horizontal_sum(I lanes) {  // wrapping
    std::uint64_t lane[4];
    lanes::store_bits(lane, lanes);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// One level on a vector: t = σ + x, whose bits go into the level's wrapping lane sums,
// and the part q = t - σ.
D take_level(D x, D sigma, I& bits_sums) {
    const D t = lanes::add(sigma, x);
    bits_sums = lanes::add64(bits_sums, lanes::bits(t));
    return lanes::sub(t, sigma);
}

// The lanes of one half of the values: wrapping sums of bits(t) for both levels.
struct HalfLanes {
    I high = lanes::splat_bits<I>(0);
    I low = lanes::splat_bits<I>(0);
};

// Both levels on a vector: x = q + r, r = q_low + (r - q_low), the remainder returned.
// It is 0 for every x above 2^k_low (whose unit is at least the second level's), and
// if no remainders are kept, the compiler drops its computation.
D take_two_levels(D x, D high, D low, HalfLanes& sums) {
    const D r = lanes::sub(x, take_level(x, high, sums.high));
    return lanes::sub(r, take_level(r, low, sums.low));
}

// Σd of a half from its lanes' wrapping sums of bits(t) over `values` elements, zeros
// of the last vector included: the true sum, as it is below 2^63 in magnitude.
std::int64_t sum_of_d(I bits_sums, std::size_t values, std::uint64_t sigma) {
    return static_cast<std::int64_t>(horizontal_sum(bits_sums) - values * sigma);
}

// Two levels over in[0..n), n at most 4096, every |x| at most 2^(k-1), k_low = k - 52
// or the least level if higher: x = u·d + u_low·d_low + remainder exactly. Kept, the
// remainders are written to out (which may be in), and their OR tells whether any is
// left; not kept (when all are known to be 0), the block alone stays in the first-level
// cache. Eight values at a time, in two halves of four lanes each; a half takes at most
// 4·(4096/8 + 1) values, so its Σd stays below 2^63 in magnitude. The last few values
// load with zeros beyond, which add nothing to any level (t = σ, d = 0, r = 0).
template <bool KEEP_REMAINDERS>
TwoLevels extract_levels(const double* in, double* out, std::size_t n, int k, int k_low) {
    const std::uint64_t sigma = sigma_bits(k);
    const std::uint64_t sigma_low = sigma_bits(k_low);
    const D high = broadcast_bits(sigma);
    const D low = broadcast_bits(sigma_low);
    HalfLanes sums[2];
    D remainders = lanes::zeros<D>();  // their OR
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int half = 0; half < 2; ++half) {
            const std::size_t at = i + 4 * half;
            const D remainder = take_two_levels(load(in + at), high, low, sums[half]);
            if constexpr (KEEP_REMAINDERS) {
                remainders = lanes::bit_or(remainders, remainder);
                lanes::store(out + at, remainder);
            }
        }
    }
    std::size_t counted[2] = {i / 2, i / 2};  // values per half, padding zeros included
    for (; i < n; i += 4) {
        const std::size_t count = std::min<std::size_t>(4, n - i);
        const D remainder = take_two_levels(load_first(in + i, count), high, low, sums[0]);
        if constexpr (KEEP_REMAINDERS) {
            remainders = lanes::bit_or(remainders, remainder);
            lanes::store_first(out + i, count, remainder);
        }
        counted[0] += 4;
    }
    TwoLevels result{};
    for (int half = 0; half < 2; ++half) {
        result.high.halves[half] = sum_of_d(sums[half].high, counted[half], sigma);
        result.low.halves[half] = sum_of_d(sums[half].low, counted[half], sigma_low);
    }
    // A remainder of -0.0 (from x = -0.0) is nothing left: the sign bits do not count.
    const M nothing_left = lanes::equal64(lanes::bits(lanes::magnitude(remainders)), lanes::splat_bits<I>(0));
    result.remainder_left = lanes::mask_bits(nothing_left) != lanes::ALL_LANES<D>;
    return result;
}

TwoLevels extract_two_levels(const double* in, double* out, std::size_t n, int k, int k_low, bool keep_remainders) {
    return keep_remainders ? extract_levels<true>(in, out, n, k, k_low) : extract_levels<false>(in, out, n, k, k_low);
}

// Four adjacent columns of a row, vector 0 or 1 of a group of eight: columns beyond
// `columns` load as zeros, which add nothing to any level.
template <bool EIGHT_COLUMNS>
D load_columns(const double* at, std::size_t columns, std::size_t vector) {
    if constexpr (EIGHT_COLUMNS) return load(at + 4 * vector);
    return load_first(at + 4 * vector, columns > 4 * vector ? columns - 4 * vector : 0);
}

// Two levels down the columns [0, columns) of a tile whose first column is at `tile`,
// rows of `width` values, every value taken whole by the two levels (no remainders).
template <bool EIGHT_COLUMNS>
void extract_levels_of_columns(const double* tile, std::size_t width, std::size_t rows, std::size_t columns, int k,
                               int k_low, ColumnLevels& levels) {
    const std::uint64_t sigma = sigma_bits(k);
    const std::uint64_t sigma_low = sigma_bits(k_low);
    const D high_sigma = broadcast_bits(sigma);
    const D low_sigma = broadcast_bits(sigma_low);
    HalfLanes sums[2];
    for (std::size_t i = 0; i < rows; ++i) {
        const double* const row = tile + i * width;
        for (std::size_t vector = 0; vector < 2; ++vector)
            take_two_levels(load_columns<EIGHT_COLUMNS>(row, columns, vector), high_sigma, low_sigma, sums[vector]);
    }
    // Each lane took `rows` values, zeros included: t = σ for them, so d = 0.
    std::uint64_t lanes[2][4];
    for (int vector = 0; vector < 2; ++vector) {
        lanes::store_bits(lanes[0], sums[vector].high);
        lanes::store_bits(lanes[1], sums[vector].low);
        for (int lane = 0; lane < 4; ++lane) {
            levels.high[4 * vector + lane] = static_cast<std::int64_t>(lanes[0][lane] - rows * sigma);
            levels.low[4 * vector + lane] = static_cast<std::int64_t>(lanes[1][lane] - rows * sigma_low);
        }
    }
}

void extract_columns(const double* tile, std::size_t width, std::size_t rows, std::size_t columns, int k, int k_low,
                     ColumnLevels& levels) {
    if (columns == 8) extract_levels_of_columns<true>(tile, width, rows, columns, k, k_low, levels);
    else extract_levels_of_columns<false>(tile, width, rows, columns, k, k_low, levels);
}

// ---- The reductions' extremes and counts, four lanes at a time; a block is in the
// cache, so each costs a fraction of a nanosecond per element.

constexpr std::int64_t INFINITY_BITS = 0x7FF0'0000'0000'0000;
constexpr std::uint64_t ALL_BUT_SIGN = std::numeric_limits<std::int64_t>::max();

// ordered_key of four doubles: the negative ones (sign bit set, so below zero as
// integers) have all bits but the sign flipped.
I ordered_keys(I bits) {
    const M negative = lanes::greater64(lanes::splat_bits<I>(0), bits);
    return lanes::bit_xor(bits, lanes::keep_where(negative, lanes::splat_bits<I>(ALL_BUT_SIGN)));
}

// NaNs are the doubles whose bits without the sign lie above those of infinity.
M nan_lanes(I bits) {
    return lanes::greater64(lanes::bit_and(bits, lanes::splat_bits<I>(ALL_BUT_SIGN)), lanes::splat_bits<I>(INFINITY_BITS));
}

enum class Extremum { Min, Max };

// Four doubles' bits into the lanes' extreme keys, and their NaNs into the lanes seen.
template <Extremum E>
void take_extremes(I bits, I& keys, M& nans) {
    const I candidates = ordered_keys(bits);
    const M take = E == Extremum::Min ? lanes::greater64(keys, candidates) : lanes::greater64(candidates, keys);
    keys = lanes::blend(keys, candidates, take);
    nans = lanes::bit_or(nans, nan_lanes(bits));
}

template <Extremum E>
bool better(std::int64_t candidate, std::int64_t best) {
    return E == Extremum::Min ? candidate < best : candidate > best;
}

template <Extremum E>
Extreme extreme_of(const double* values, std::size_t count, std::int64_t key) {
    I keys = lanes::splat_bits<I>(static_cast<std::uint64_t>(key));
    M nans = lanes::no_lanes<D>();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) take_extremes<E>(lanes::load_bits(values + i, I{}), keys, nans);
    std::int64_t lane_keys[4];
    lanes::store_bits(lane_keys, keys);
    bool saw_nan = !lanes::none(nans);
    for (const std::int64_t lane : lane_keys)
        if (better<E>(lane, key)) key = lane;
    for (; i < count; ++i) {
        saw_nan = saw_nan || std::isnan(values[i]);
        if (better<E>(ordered_key(values[i]), key)) key = ordered_key(values[i]);
    }
    return {key, saw_nan};
}

Extreme min_of_block(const double* values, std::size_t count, std::int64_t key) {
    return extreme_of<Extremum::Min>(values, count, key);
}
Extreme max_of_block(const double* values, std::size_t count, std::int64_t key) {
    return extreme_of<Extremum::Max>(values, count, key);
}

// One in each lane whose value is true. Only zeros are false; NaN compares unequal to
// zero, so it is true.
I truths(D values) {
    return lanes::keep_where(lanes::compare<lanes::Compare::NotEqual>(values, lanes::zeros<D>()), lanes::splat_bits<I>(1));
}

std::int64_t true_count_of_block(const double* values, std::size_t count) {
    I counts = lanes::splat_bits<I>(0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) counts = lanes::add64(counts, truths(load(values + i)));
    std::int64_t lane_counts[4];
    lanes::store_bits(lane_counts, counts);
    std::int64_t found = lane_counts[0] + lane_counts[1] + lane_counts[2] + lane_counts[3];
    for (; i < count; ++i) found += values[i] != 0.0;
    return found;
}

// The extremes and the true counts of four adjacent columns of a tile, each column in
// its lane, down its rows (rows of `width` values).
template <Extremum E>
void extremes_of_four_columns(const double* tile, std::size_t width, std::size_t rows, Extreme (&extremes)[4]) {
    std::int64_t keys[4] = {extremes[0].key, extremes[1].key, extremes[2].key, extremes[3].key};
    I best = lanes::load_bits(keys, I{});
    M nans = lanes::no_lanes<D>();
    for (std::size_t i = 0; i < rows; ++i) take_extremes<E>(lanes::load_bits(tile + i * width, I{}), best, nans);
    lanes::store_bits(keys, best);
    const unsigned nan_lanes_seen = lanes::mask_bits(nans);
    for (int lane = 0; lane < 4; ++lane)
        extremes[lane] = {keys[lane], extremes[lane].saw_nan || (nan_lanes_seen >> lane & 1) != 0};
}

void min_of_four_columns(const double* tile, std::size_t width, std::size_t rows, Extreme (&extremes)[4]) {
    extremes_of_four_columns<Extremum::Min>(tile, width, rows, extremes);
}
void max_of_four_columns(const double* tile, std::size_t width, std::size_t rows, Extreme (&extremes)[4]) {
    extremes_of_four_columns<Extremum::Max>(tile, width, rows, extremes);
}

void true_counts_of_four_columns(const double* tile, std::size_t width, std::size_t rows, std::int64_t (&counts)[4]) {
    I found = lanes::splat_bits<I>(0);
    for (std::size_t i = 0; i < rows; ++i) found = lanes::add64(found, truths(load(tile + i * width)));
    lanes::store_bits(counts, found);
}

// ---- Conversions and copies.

// The 64-bit integers as doubles, each rounded once as the scalar conversion rounds.
void convert_int64_run(double* dst, const std::byte* src, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) lanes::store(dst + i, lanes::from_int64(lanes::load_bits(src + i * sizeof(std::int64_t), I{})));
    for (; i < count; ++i) {
        std::int64_t value;
        std::memcpy(&value, src + i * sizeof value, sizeof value);
        dst[i] = static_cast<double>(value);
    }
}

// dst[0..n) = src[0..n), the aligned middle with non-temporal stores, which bypass the
// cache. The fence makes them visible in order like ordinary stores before the block
// counts as written.
void stream_copy(double* dst, const double* src, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i) % 32 != 0; ++i) dst[i] = src[i];
    for (; i + 4 <= n; i += 4) lanes::stream(dst + i, load(src + i));
    for (; i < n; ++i) dst[i] = src[i];
    lanes::stream_fence();
}

// dst[0..n) = src[0..n) each rounded once to float32 in the current rounding mode, as a
// conversion rounds it, at dst as bytes (a NumPy array need not be aligned); the
// middle that is 32-byte aligned with non-temporal stores, fenced as by stream_copy.
void stream_as_float32(std::byte* dst, const double* src, std::size_t n) {
    const auto store_one = [&](std::size_t k) {
        const float rounded = static_cast<float>(src[k]);
        std::memcpy(dst + k * sizeof(float), &rounded, sizeof rounded);
    };
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i * sizeof(float)) % 32 != 0; ++i) store_one(i);
    for (; i + 8 <= n; i += 8)
        lanes::stream_as_float32(reinterpret_cast<float*>(dst + i * sizeof(float)), load(src + i), load(src + i + 4));
    for (; i < n; ++i) store_one(i);
    lanes::stream_fence();
}

}  // namespace

const RuntimeKernels runtime_kernels = {
#define RUNTIME_KERNEL(result, name, parameters) &name,
#include "runtime_kernels.def"
#undef RUNTIME_KERNEL
};

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
