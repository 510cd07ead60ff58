#include "errors.hpp"

namespace vorpex {

namespace {

// Joins an expression and the compiler's message; U+2014 EM DASH written as its UTF-8
// bytes so that the text does not depend on the compiler's execution character set.
constexpr const char* COMPILE_ERROR_SEPARATOR = " \xE2\x80\x94 ";

}  // namespace

void throw_runtime_error(const std::string& message) {
    const auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<py::ssize_t>(message.size()), "backslashreplace"));
    if (text) PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}

void throw_compile_error(const std::string& expr, std::span<const std::string_view>, const std::exception& error) {
    throw_runtime_error("Expression failed to compile: " + expr + COMPILE_ERROR_SEPARATOR + error.what());
}

}  // namespace vorpex
