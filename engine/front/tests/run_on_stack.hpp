// Test support: runs code on a thread with a small stack of known size, as a caller
// made with threading.stack_size would be. Shared by the engine's and the runtime's
// small-stack tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>

// Runs `work` on a new thread whose whole stack is `bytes`, or the C library's smallest
// thread stack where that is larger (128 KiB on aarch64), and waits for it. (glibc may
// hand it a larger cached one.)
inline void run_on_stack_of(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::max<std::size_t>(bytes, PTHREAD_STACK_MIN)), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}
