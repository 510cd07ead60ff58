// Controls of the test of tier instructions (CMakeLists.txt): each is compiled with
// AVX-512, and each function's name allows less than it uses, so the test must find
// both; the build's own objects pass it.
#include <immintrin.h>

namespace vorpex {

// Outside the tiers: 256-bit code where only the baseline may run.
__m256d control_sum_outside_the_tiers(const double* p) { return _mm256_add_pd(_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)); }

namespace tier_avx2 {

// In the avx2 tier: 512-bit code.
__m512d control_sum_above_its_tier(const double* p) { return _mm512_add_pd(_mm512_loadu_pd(p), _mm512_loadu_pd(p + 8)); }

}  // namespace tier_avx2
}  // namespace vorpex
