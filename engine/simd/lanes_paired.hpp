// Two vectors in flight as one of twice the lanes (lanes.hpp): Pair<V> holds lanes 0 to
// W-1 in lo and W to 2W-1 in hi, and each operation is taken on both halves, the low one
// first, before the next, so that two independent dependency chains run side by side.
// Pair<D4> is the AVX2 tier's eight lanes, Pair<D8> the AVX-512 tier's sixteen, Pair<D2>
// NEON's four. Masks pair the same way. Included by lanes.hpp only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

template <class V>
struct Pair {
    V lo, hi;
};

// Met by anything with members lo and hi, so the templates below take pairs and leave bare vectors
// to the vector's own overloads.
template <class V>
concept Paired = requires(V v) {
    v.lo;
    v.hi;
};

// V is deduced from the halves, so an operation whose result type differs from its operands', such
// as a compare giving masks, still yields the right Pair.
template <class V>
ZELVAR_LANES_INLINE Pair<V> paired(V lo, V hi) {
    return {lo, hi};
}

// The pack lets one definition serve any number of operands, each with its own type: blend(a, b,
// m) becomes paired(blend(a.lo, b.lo, m.lo), blend(a.hi, b.hi, m.hi)). Operations with an argument
// that is not a Pair, such as a shift count, are written out below. The built-in vector types
// bring no lookup into this namespace, so their overloads must be declared before this header.
#define ZELVAR_LANES_PAIRWISE(name)                  \
    template <Paired... V>                           \
    ZELVAR_LANES_INLINE auto name(V... v) {          \
        return paired(name(v.lo...), name(v.hi...)); \
    }
ZELVAR_LANES_PAIRWISE(bits)
ZELVAR_LANES_PAIRWISE(from_bits)
ZELVAR_LANES_PAIRWISE(add)
ZELVAR_LANES_PAIRWISE(sub)
ZELVAR_LANES_PAIRWISE(mul)
ZELVAR_LANES_PAIRWISE(div)
ZELVAR_LANES_PAIRWISE(sqrt)
ZELVAR_LANES_PAIRWISE(fmadd)
ZELVAR_LANES_PAIRWISE(fmsub)
ZELVAR_LANES_PAIRWISE(fnmadd)
ZELVAR_LANES_PAIRWISE(bit_and)
ZELVAR_LANES_PAIRWISE(bit_andnot)
ZELVAR_LANES_PAIRWISE(bit_or)
ZELVAR_LANES_PAIRWISE(bit_xor)
ZELVAR_LANES_PAIRWISE(bit_not)
ZELVAR_LANES_PAIRWISE(blend)
ZELVAR_LANES_PAIRWISE(keep_where)
ZELVAR_LANES_PAIRWISE(add64)
ZELVAR_LANES_PAIRWISE(sub64)
ZELVAR_LANES_PAIRWISE(greater64)
ZELVAR_LANES_PAIRWISE(equal64)
ZELVAR_LANES_PAIRWISE(max_i32)
ZELVAR_LANES_PAIRWISE(min_u32)
ZELVAR_LANES_PAIRWISE(exponent_field_to_double)
ZELVAR_LANES_PAIRWISE(truncate_small)
ZELVAR_LANES_PAIRWISE(from_int64)
ZELVAR_LANES_PAIRWISE(from_uint64)
ZELVAR_LANES_PAIRWISE(floor)
ZELVAR_LANES_PAIRWISE(ceil)
ZELVAR_LANES_PAIRWISE(trunc)
#undef ZELVAR_LANES_PAIRWISE

// Only where the tier has the unsigned compare (in_range, lanes.hpp, asks).
template <class I>
    requires requires(I a) { below_unsigned64(a, a); }
// The constraint matters because the return type is auto: without it, merely asking whether the
// call is valid would instantiate the body and stop the build instead of answering no.
ZELVAR_LANES_INLINE auto below_unsigned64(Pair<I> a, Pair<I> b) {
    return paired(below_unsigned64(a.lo, b.lo), below_unsigned64(a.hi, b.hi));
}
template <class M, class I>
    requires requires(I a) { below_unsigned64(a, a); }
// The constraint tests the two-operand form alone, so a vector type that has that one needs the
// masked one too.
ZELVAR_LANES_INLINE auto below_unsigned64(Pair<M> within, Pair<I> a, Pair<I> b) {
    return paired(below_unsigned64(within.lo, a.lo, b.lo), below_unsigned64(within.hi, a.hi, b.hi));
}

template <Compare C, class V>
ZELVAR_LANES_INLINE auto compare(Pair<V> a, Pair<V> b) {
    return paired(compare<C>(a.lo, b.lo), compare<C>(a.hi, b.hi));
}
template <class V>
ZELVAR_LANES_INLINE Pair<V> shift_right(Pair<V> v, int count) {
    return {shift_right(v.lo, count), shift_right(v.hi, count)};
}
template <class V>
ZELVAR_LANES_INLINE Pair<V> shift_left(Pair<V> v, int count) {
    return {shift_left(v.lo, count), shift_left(v.hi, count)};
}

template <class M>
ZELVAR_LANES_INLINE unsigned mask_bits(Pair<M> m) {
    // Lane k lands in bit k. With two-lane halves, lo = 0b10 and hi = 0b01 give 2 | 1 << 2 = 6,
    // lanes 1 and 2.
    return mask_bits(m.lo) | mask_bits(m.hi) << M::LANES;
}
template <class M>
ZELVAR_LANES_INLINE bool none(Pair<M> m) {
    // A lane on in either half stays on in the union, so one test covers both.
    return none(bit_or(m.lo, m.hi));
}

template <class D>
ZELVAR_LANES_INLINE Pair<D> load(const double* p, Pair<D>) {
    // The unnamed Pair<D> parameter only selects the overload, as D{} does for each half.
    return {load(p, D{}), load(p + WIDTH<D>, D{})};
}
template <class D>
ZELVAR_LANES_INLINE void store(double* p, Pair<D> v) {
    store(p, v.lo);
    store(p + WIDTH<D>, v.hi);
}
template <class I>
ZELVAR_LANES_INLINE Pair<I> load_bits(const void* p, Pair<I>) {
    // A void pointer has no element size; as const I* a step of 1 is one whole half, 16 bytes for
    // I2.
    return {load_bits(p, I{}), load_bits(static_cast<const I*>(p) + 1, I{})};
}
template <class I>
ZELVAR_LANES_INLINE void store_bits(void* p, Pair<I> v) {
    store_bits(p, v.lo);
    store_bits(static_cast<I*>(p) + 1, v.hi);
}
template <class I>
ZELVAR_LANES_INLINE Pair<I> broadcast_bits(std::uint64_t b, Pair<I>) {
    const I half = broadcast_bits(b, I{});
    return {half, half};
}

template <class D>
ZELVAR_LANES_INLINE auto lanes_below(std::size_t count, Pair<D>) {
    constexpr std::size_t W = WIDTH<D>;
    // Each half gets its count clamped to 0..W; a bare count - W would wrap below W. With W = 2,
    // count 3 gives 2 and 1, count 1 gives 1 and 0.
    return paired(lanes_below(count < W ? count : W, D{}), lanes_below(count > W ? count - W : 0, D{}));
}
template <class D>
ZELVAR_LANES_INLINE Pair<D> load_first(const double* p, std::size_t count, Pair<D>) {
    constexpr std::size_t W = WIDTH<D>;
    // Up to and including count == W, nothing at p + W is touched, as the array may end there.
    if (count <= W) return {load_first(p, count, D{}), zeros<D>()};
    return {load(p, D{}), load_first(p + W, count - W, D{})};
}
template <class D>
ZELVAR_LANES_INLINE void store_first(double* p, std::size_t count, Pair<D> v) {
    constexpr std::size_t W = WIDTH<D>;
    // The same split as load_first: hi is stored only when count exceeds W.
    if (count <= W) return store_first(p, count, v.lo);
    store(p, v.lo);
    store_first(p + W, count - W, v.hi);
}

template <class D>
ZELVAR_LANES_INLINE void stream(double* p, Pair<D> v) {
    // Alignment to one half's size is enough, since p + WIDTH<D> keeps it.
    stream(p, v.lo);
    stream(p + WIDTH<D>, v.hi);
}
template <class D>
ZELVAR_LANES_INLINE void stream_as_float32(float* p, Pair<D> a, Pair<D> b) {
    // Each call narrows two vectors into 2 * WIDTH<D> floats, so a's halves go together, not a.lo
    // with b.lo. For D2, a fills p[0] to p[3] and b p[4] to p[7].
    stream_as_float32(p, a.lo, a.hi);
    stream_as_float32(p + 2 * WIDTH<D>, b.lo, b.hi);
}

template <class I, class D>
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, Pair<I> index, Pair<D>& first, Pair<D>& second) {
    lookup_pairs(table, index.lo, first.lo, second.lo);
    lookup_pairs(table, index.hi, first.hi, second.hi);
}
template <class I, class D>
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, Pair<I> index, Pair<D>& first,
                                      Pair<D>& second, Pair<D>& third, Pair<D>& fourth) {
    // Both halves read the same table with the same stride, counted in 64-bit entries; each call
    // fills its own half of all four outputs.
    lookup_quads(table, stride, index.lo, first.lo, second.lo, third.lo, fourth.lo);
    lookup_quads(table, stride, index.hi, first.hi, second.hi, third.hi, fourth.hi);
}
template <class I>
ZELVAR_LANES_INLINE auto lookup_singles(const std::uint64_t* table, Pair<I> index) {
    return paired(lookup_singles(table, index.lo), lookup_singles(table, index.hi));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
