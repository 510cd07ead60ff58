/* The read-only bound of a reduction over two arrays: every element of a and b is read
 * once on an OpenMP team (OMP_NUM_THREADS) and folded into a word by exclusive or, so the
 * loop is as cheap as the loads and its speed is the memory's read bandwidth. Built by
 * reductions.py into a shared library and called through ctypes. */
#include <stddef.h>
#include <stdint.h>

uint64_t read_two(const uint64_t *restrict a, const uint64_t *restrict b, ptrdiff_t n) {
    uint64_t folded = 0;
#pragma omp parallel for schedule(static) reduction(^ : folded)
    for (ptrdiff_t i = 0; i < n; ++i)
        folded ^= a[i] ^ b[i];
    return folded;
}
