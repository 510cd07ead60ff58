// How the binding raises its own errors as Python exceptions: whole texts, NUL bytes and
// bytes that are not UTF-8 included, and compile errors in the one form both entries use.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorpex {

// Raises RuntimeError with the whole of message. pybind11's translation of a
// std::runtime_error would end the text at its first NUL byte and, for bytes that are not
// UTF-8 (an expression passed as bytes), raise UnicodeDecodeError in its place; here
// such bytes become backslash escapes.
[[noreturn]] void throw_runtime_error(const std::string& message);

// Raises the error of an expression that failed to compile against the variable names,
// of type (RuntimeError or a subclass of it): "Expression failed to compile: " + expr +
// " — " + the compiler's message, with notes (PEP 678) that show where the text failed,
// name what was unknown and give a hint where one is plain. Without memory for the
// notes it is raised without them.
[[noreturn]] void throw_compile_error(PyObject* type, const std::string& expr, std::span<const std::string_view> names,
                                      const std::exception& error);

}  // namespace vorpex
