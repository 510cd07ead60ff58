/* The streaming triad out[i] = a[i] + s*b[i] on an OpenMP team (OMP_NUM_THREADS),
 * built by bandwidth.py into a shared library and called through ctypes. Chunks of
 * 128 KiB are handed out dynamically, so a thread that shares its core with other
 * work holds up the others less than with a static split.
 * It uses plain (not streaming) stores; -ffp-contract=off keeps the multiply and
 * the add separate, so the result equals NumPy's a + s*b bit for bit. */
#include <stddef.h>

void triad(double *restrict out, const double *restrict a, const double *restrict b,
           double s, ptrdiff_t n) {
#pragma omp parallel for schedule(dynamic, 16384)
    for (ptrdiff_t i = 0; i < n; ++i)
        out[i] = a[i] + s * b[i];
}
