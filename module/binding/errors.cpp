// The binding's RuntimeErrors, built with their whole text; a compile error also carries
// the notes that the engine works out once the compilation has failed.
#include "errors.hpp"

#include <vector>

#include "compiler/compile_error_notes.hpp"

namespace vorpex {

namespace {

// Joins an expression and the compiler's message; U+2014 EM DASH written as its UTF-8
// bytes so that the text does not depend on the compiler's execution character set.
constexpr const char* COMPILE_ERROR_SEPARATOR = " \xE2\x80\x94 ";

// text as a str, bytes that are not UTF-8 as backslash escapes. Throws with the Python
// error set when there is no memory for it.
py::str decoded(const std::string& text) {
    PyObject* const str = PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "backslashreplace");
    if (str == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// The notes on a failed compilation; none when there is no memory to work them out.
std::vector<std::string> notes_if_possible(const std::string& expr, std::span<const std::string_view> names,
                                           const std::exception& error) noexcept {
    try {
        return compile_error_notes(expr, names, error.what());
    } catch (const std::exception&) {
        return {};
    }
}

// An error of type and message carrying the notes (PEP 678), or none of them if adding
// one fails: a note is worth less than the error it would stand in for.
py::object error_with_notes(PyObject* type, const std::string& message, const std::vector<std::string>& notes) {
    const py::str text = decoded(message);
    const py::handle error_type(type);
    py::object error = error_type(text);
    if (notes.empty()) return error;
    try {
        const py::object add_note = error.attr("add_note");
        for (const std::string& note : notes) add_note(decoded(note));
        return error;
    } catch (const py::error_already_set&) {
        return error_type(text);
    }
}

}  // namespace

void throw_runtime_error(const std::string& message) {
    PyErr_SetObject(PyExc_RuntimeError, decoded(message).ptr());
    throw py::error_already_set();
}

// The notes are worked out here, once the compilation has failed, so that a call that
// compiles pays nothing for them.
void throw_compile_error(PyObject* type, const std::string& expr, std::span<const std::string_view> names,
                         const std::exception& error) {
    const std::string message = "Expression failed to compile: " + expr + COMPILE_ERROR_SEPARATOR + error.what();
    const py::object raised = error_with_notes(type, message, notes_if_possible(expr, names, error));
    PyErr_SetObject(type, raised.ptr());
    throw py::error_already_set();
}

}  // namespace vorpex
