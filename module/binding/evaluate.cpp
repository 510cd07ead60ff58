// The evaluate entry: the calling conventions of NumPy and numexpr over the same
// language, program cache and engine as query. Variables are looked up by the names the
// text uses; values of any real dtype, layout and shape broadcast together; the result
// is a new array of the broadcast shape, or out.
#include "evaluate.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "array_evaluation.hpp"
#include "errors.hpp"
#include "front/lexer.hpp"
#include "front/variable_names.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "program_cache.hpp"

namespace vorpex {

namespace {

// Where the variables are looked up, in order: local_dict alone (with global_dict after
// it when given), or the caller's locals, then global_dict or the caller's globals.
struct Scopes {
    py::object first;
    py::object second;  // may be None
};

Scopes scopes_of_call(py::handle local_dict, py::handle global_dict) {
    if (!local_dict.is_none())
        return {py::reinterpret_borrow<py::object>(local_dict), py::reinterpret_borrow<py::object>(global_dict)};
    PyFrameObject* const frame = PyEval_GetFrame();
    if (frame == nullptr) return {py::reinterpret_borrow<py::object>(global_dict), py::none()};
    auto locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
    if (!locals) throw py::error_already_set();
    if (!global_dict.is_none()) return {std::move(locals), py::reinterpret_borrow<py::object>(global_dict)};
    return {std::move(locals), py::reinterpret_steal<py::object>(PyFrame_GetGlobals(frame))};
}

// scope[key], or a null object when the scope has no such key. Errors other than a
// missing key propagate.
py::object item_of(py::handle scope, py::handle key) {
    if (PyDict_CheckExact(scope.ptr())) {
        PyObject* const item = PyDict_GetItemWithError(scope.ptr(), key.ptr());
        if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(item);
    }
    PyObject* const item = PyObject_GetItem(scope.ptr(), key.ptr());
    if (item != nullptr) return py::reinterpret_steal<py::object>(item);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

// The value of a key of scope that matches name without regard to case, the first in
// the scope's order; a null object when none does.
py::object item_matching(py::handle scope, std::string_view name) {
    const auto keys = py::reinterpret_steal<py::object>(PyMapping_Keys(scope.ptr()));
    if (!keys) throw py::error_already_set();
    for (const py::handle key : keys) {
        if (!PyUnicode_Check(key.ptr())) continue;
        py::ssize_t size = 0;
        const char* const text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            continue;
        }
        if (names_match(std::string_view(text, static_cast<std::size_t>(size)), name)) return item_of(scope, key);
    }
    return {};
}

// The value that name stands for: an exact key in the scopes' order, else a key that
// matches it without regard to case. Null when there is none.
py::object look_up(const Scopes& scopes, std::string_view name) {
    const auto key = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(name.data(), static_cast<py::ssize_t>(name.size()), "surrogateescape"));
    if (!key) throw py::error_already_set();
    const py::handle order[2] = {scopes.first, scopes.second};
    for (const py::handle scope : order)
        if (!scope.is_none())
            if (py::object value = item_of(scope, key)) return value;
    for (const py::handle scope : order)
        if (!scope.is_none())
            if (py::object value = item_matching(scope, name)) return value;
    return {};
}

// The broadcast shape of the values, by NumPy's rules.
std::vector<py::ssize_t> broadcast_shape(const std::vector<std::string>& names, const std::vector<ValueView>& values) {
    std::size_t rank = 0;
    for (const ValueView& value : values) rank = std::max(rank, value.shape.size());
    std::vector<py::ssize_t> shape(rank, 1);
    for (const ValueView& value : values) {
        const std::size_t offset = rank - value.shape.size();
        for (std::size_t d = 0; d < value.shape.size(); ++d) {
            const py::ssize_t extent = value.shape[d];
            py::ssize_t& target = shape[offset + d];
            if (extent == target || extent == 1) continue;
            if (target != 1) {
                std::string text = "The shapes of the variables do not broadcast together:";
                for (std::size_t j = 0; j < values.size(); ++j)
                    if (!values[j].shape.empty())
                        text += (j == 0 ? " '" : ", '") + names[j] + "' " + shape_text(values[j].shape);
                throw py::value_error(text);
            }
            target = extent;
        }
    }
    return shape;
}

// The strides of a value over the broadcast shape: 0 along a dimension it lacks or has
// of extent 1.
std::vector<std::int64_t> broadcast_strides(const ValueView& value, std::span<const py::ssize_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 0);
    const std::size_t offset = shape.size() - value.shape.size();
    for (std::size_t d = 0; d < value.shape.size(); ++d)
        if (value.shape[d] != 1) strides[offset + d] = value.strides[d];
    return strides;
}

}  // namespace

py::object evaluate(std::string expr, py::object local_dict, py::object global_dict, py::object out,
                    py::object dtype) {
    const bool boolean = asks_for_bool(dtype);
    // A text that does not lex names no variables; its compilation raises the lexer's error.
    std::vector<std::string_view> named;
    try {
        named = variable_names_in(expr);
    } catch (const std::exception&) {
    }

    // Variables in the order the text first names them; a name found nowhere is left
    // out, so the compilation reports it as unknown.
    const Scopes scopes = named.empty() ? Scopes{py::none(), py::none()} : scopes_of_call(local_dict, global_dict);
    std::vector<std::string> names;
    std::vector<ValueView> values;
    names.reserve(named.size());
    values.reserve(named.size());
    for (const std::string_view name : named) {
        py::object value = look_up(scopes, name);
        if (!value) continue;
        names.emplace_back(name);
        values.push_back(view_of_value(value, names.back()));
    }
    const std::vector<py::ssize_t> shape = broadcast_shape(names, values);
    ValueView result = out.is_none() ? ValueView{} : view_of_out(out, boolean, shape);

    const std::vector<std::string_view> name_views(names.begin(), names.end());
    std::shared_ptr<const Program> program;
    try {
        program = ProgramCache::instance().get_or_compile(expr, name_views);
    } catch (const std::exception& error) {
        throw_compile_error(expr, name_views, error);
    }

    if (out.is_none()) {
        py::array array = allocate_array(shape, boolean);
        result.data = static_cast<const std::byte*>(array.data());
        result.strides.assign(array.strides(), array.strides() + shape.size());
        result.array = std::move(array);
    }
    std::vector<ArrayInput> inputs;
    inputs.reserve(values.size());
    for (const ValueView& value : values)
        inputs.push_back(ArrayInput{value.data != nullptr ? value.data : reinterpret_cast<const std::byte*>(&value.number),
                                    value.type, value.byte_swapped, broadcast_strides(value, shape)});
    const ArrayResult target{const_cast<std::byte*>(result.data), boolean, result.byte_swapped,
                             {result.strides.begin(), result.strides.end()}};
    const std::vector<std::int64_t> extents(shape.begin(), shape.end());
    std::int64_t n = 1;
    for (const py::ssize_t extent : shape) n *= extent;
    run_evaluation(n, [&](StopCheck stop) { evaluate_arrays(*program, extents, inputs, target, stop); });
    return result.array;
}

}  // namespace vorpex
