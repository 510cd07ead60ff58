// SPDX-License-Identifier: BSD-3-Clause
// Linked into every binary of the manylinux wheel (ZELVAR_MANYLINUX, see CMakeLists.txt) so
// that it runs on glibc 2.28 although it is built against Debian 12's glibc 2.36.
//
// Each binary gets hidden definitions of the C library symbols that glibc 2.36 versions
// newer than 2.28. Every reference in the binary, ours and those of the static libstdc++
// alike, binds to these definitions before the linker looks at libc.so.6, so no newer
// version is ever recorded:
// - a function that also has its old version forwards to that version: the same code in
//   glibc 2.36 (the math functions lost only their SVID error wrappers at 2.29, which the
//   default POSIX error mode never takes; the pthread functions moved from libpthread into
//   libc at 2.32 or 2.34, which is why the binaries also name libpthread.so.0);
// - a symbol that is new after 2.28 (gettid, __libc_single_threaded, arc4random) gets a
//   definition of its own here.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// The version every symbol of the architecture's first glibc has, and a tail call through
// the PLT: the old version is what the dynamic linker then resolves.
#if defined(__x86_64__)
#define ZELVAR_GLIBC_BASE "GLIBC_2.2.5"
#define ZELVAR_TAIL_CALL(target) "    jmp " target "@PLT\n"
#elif defined(__aarch64__)
#define ZELVAR_GLIBC_BASE "GLIBC_2.17"
#define ZELVAR_TAIL_CALL(target) "    b " target "\n"
#else
#error "no glibc base version known for this architecture"
#endif

// A hidden function NAME that jumps to NAME of the architecture's first glibc version.
#define ZELVAR_FORWARD(name)                                                 \
    __asm__(".symver zelvar_glibc_" #name ", " #name "@" ZELVAR_GLIBC_BASE "\n" \
            ".pushsection .text\n"                                          \
            ".globl " #name "\n"                                            \
            ".hidden " #name "\n"                                           \
            ".type " #name ", @function\n"                                  \
            ".p2align 4\n" #name ":\n"                                      \
            ZELVAR_TAIL_CALL("zelvar_glibc_" #name)                         \
            ".size " #name ", . - " #name "\n"                              \
            ".popsection\n");

// libm: the 2.29 versions, without the SVID wrappers.
ZELVAR_FORWARD(exp)
ZELVAR_FORWARD(log)
ZELVAR_FORWARD(pow)
// libpthread's functions, versioned anew when they moved into libc (2.32 and 2.34).
ZELVAR_FORWARD(pthread_attr_getstack)
ZELVAR_FORWARD(pthread_attr_setstacksize)
ZELVAR_FORWARD(pthread_create)
ZELVAR_FORWARD(pthread_detach)
ZELVAR_FORWARD(pthread_getattr_np)
ZELVAR_FORWARD(pthread_getspecific)
ZELVAR_FORWARD(pthread_join)
ZELVAR_FORWARD(pthread_key_create)
ZELVAR_FORWARD(pthread_key_delete)
ZELVAR_FORWARD(pthread_once)
ZELVAR_FORWARD(pthread_rwlock_rdlock)
ZELVAR_FORWARD(pthread_rwlock_unlock)
ZELVAR_FORWARD(pthread_rwlock_wrlock)
ZELVAR_FORWARD(pthread_setspecific)
ZELVAR_FORWARD(pthread_sigmask)

extern "C" {

// glibc 2.32 sets this flag while the process has one thread, and libstdc++ then skips the
// atomic reference counts. Zero here means "may have threads": always correct, the atomic
// path in every case.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// gettid (2.30) is the system call that it wraps.
__attribute__((visibility("hidden"))) pid_t gettid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// arc4random (2.36), for std::random_device: 32 bits from the kernel's generator through
// getrandom (2.25), which reads up to 256 bytes whole unless a signal interrupts it.
// arc4random cannot fail, so a kernel without getrandom (older than 3.17) ends the process.
__attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    for (;;) {
        const ssize_t read = getrandom(&value, sizeof value, 0);
        if (read == static_cast<ssize_t>(sizeof value)) return value;
        if (read < 0 && errno != EINTR) std::abort();
    }
}

}  // extern "C"
