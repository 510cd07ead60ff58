// Moving a compilation to a thread with a stack of known size, and its result or error
// back to the caller by value.
#include "compile_with_stack_room.hpp"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "compiler/compiler.hpp"
#include "front/native_stack.hpp"

namespace vorpex {
namespace {

// What the compiling thread reads and writes; the caller reads it only after the join.
struct Compilation {
    std::string_view text;
    const std::vector<std::string_view>& names;
    std::optional<Program> program;
    std::string error;
    bool out_of_memory = false;
};

void* compile_there(void* argument) {
    Compilation& compilation = *static_cast<Compilation*>(argument);
    try {
        compilation.program.emplace(compile_expression(compilation.text, compilation.names));
    } catch (const std::bad_alloc&) {
        compilation.out_of_memory = true;
    } catch (const std::exception& error) {
        compilation.error = error.what();
    }
    return nullptr;
}

// Runs the compilation on a new thread and waits for it; false if no thread could be
// started. The thread inherits a mask blocking every signal, so none is delivered there.
bool compile_on_own_thread(Compilation& compilation) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = false;
    if (pthread_attr_setstacksize(&attr, COMPILE_THREAD_STACK) == 0) {
        sigset_t every_signal, caller_mask;
        sigfillset(&every_signal);
        pthread_sigmask(SIG_SETMASK, &every_signal, &caller_mask);
        pthread_t thread;
        started = pthread_create(&thread, &attr, compile_there, &compilation) == 0;
        pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        if (started) pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace

Program compile_with_stack_room(std::string_view text, const std::vector<std::string_view>& names) {
    if (stack_left_below(__builtin_frame_address(0)) >= COMPILE_STACK_NEEDED) return compile_expression(text, names);
    Compilation compilation{text, names, std::nullopt, {}, false};
    // Without a thread to be had, the caller compiles; the parser's own guard still keeps
    // its stack from overflowing.
    if (!compile_on_own_thread(compilation)) return compile_expression(text, names);
    if (compilation.program) return std::move(*compilation.program);
    if (compilation.out_of_memory) throw std::bad_alloc();
    throw std::runtime_error(compilation.error);
}

}  // namespace vorpex
