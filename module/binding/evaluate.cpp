// The evaluate entry: the calling conventions of NumPy and numexpr over the same
// language, program cache and engine as query. Variables are looked up by the names the
// text uses; values of any real dtype, layout and shape broadcast together; the result
// is a new array of the broadcast shape, or out.
#include "array_call.hpp"
#include "evaluate.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/array_evaluation.hpp"
#include "errors.hpp"
#include "front/lexer.hpp"
#include "front/variable_names.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "runtime/parallel_evaluation.hpp"
#include "runtime/program_cache.hpp"

namespace vorpex {

PyObject* expression_error = nullptr;

namespace {

// Where the variables are looked up, in order: local_dict alone (with global_dict after
// it when given), or the caller's locals, then global_dict or the caller's globals.
struct Scopes {
    py::object first;
    py::object second;  // may be None
};

// A dictionary, or an object with keys() and item access, as numexpr takes for its
// scopes; anything else is a TypeError naming the argument.
void check_scope(py::handle scope, const char* argument) {
    if (scope.is_none() || PyDict_Check(scope.ptr())) return;
    if (PyMapping_Check(scope.ptr()) && PyObject_HasAttrString(scope.ptr(), "keys") == 1) return;
    throw py::type_error(std::string(argument) + " must be a mapping of names to values (got " +
                         py::str(py::type::handle_of(scope).attr("__name__")).cast<std::string>() + ")");
}

Scopes scopes_of_call(py::handle local_dict, py::handle global_dict) {
    check_scope(local_dict, "local_dict");
    check_scope(global_dict, "global_dict");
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
    // Asked with `in` first: a frame's locals, for one, make a costly KeyError text
    // for a name that is not there.
    const int contained = PySequence_Contains(scope.ptr(), key.ptr());
    if (contained < 0) throw py::error_already_set();
    if (contained == 0) return {};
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
py::object look_up(const Scopes& scopes, py::handle key, std::string_view name) {
    const py::handle order[2] = {scopes.first, scopes.second};
    for (const py::handle scope : order)
        if (!scope.is_none())
            if (py::object value = item_of(scope, key)) return value;
    for (const py::handle scope : order)
        if (!scope.is_none())
            if (py::object value = item_matching(scope, name)) return value;
    return {};
}

// The variables that are arrays, with their shapes: " 'a' (2, 3), 'b' (3,)".
std::string shapes_of_arrays(std::span<const std::string_view> names, const std::vector<ValueView>& values) {
    std::string text;
    for (std::size_t j = 0; j < values.size(); ++j)
        if (!values[j].shape.empty())
            text += (text.empty() ? " '" : ", '") + std::string(names[j]) + "' " + shape_text(values[j].shape);
    return text;
}

// The element count of a broadcast shape, which NumPy's arrays index with a signed
// 64-bit count: a larger product is refused as NumPy refuses it, rather than wrapped.
void check_element_count(std::span<const py::ssize_t> shape, std::span<const std::string_view> names,
                         const std::vector<ValueView>& values) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;
    std::int64_t n = 1;
    for (const py::ssize_t extent : shape)
        if (__builtin_mul_overflow(n, extent, &n))
            throw py::value_error("broadcast dimensions too large:" + shapes_of_arrays(names, values) +
                                  " broadcast to " + shape_text(shape));
}

// The broadcast shape of the values, by NumPy's rules.
std::vector<py::ssize_t> broadcast_shape(std::span<const std::string_view> names, const std::vector<ValueView>& values) {
    std::size_t rank = 0;
    for (const ValueView& value : values) rank = std::max(rank, value.shape.size());
    std::vector<py::ssize_t> shape(rank, 1);
    for (const ValueView& value : values) {
        const std::size_t offset = rank - value.shape.size();
        for (std::size_t d = 0; d < value.shape.size(); ++d) {
            const py::ssize_t extent = value.shape[d];
            py::ssize_t& target = shape[offset + d];
            if (extent == target || extent == 1) continue;
            if (target != 1)
                throw py::value_error("The shapes of the variables do not broadcast together:" +
                                      shapes_of_arrays(names, values));
            target = extent;
        }
    }
    check_element_count(shape, names, values);
    return shape;
}

static_assert(std::is_same_v<py::ssize_t, std::int64_t>, "NumPy's extents and strides are read as int64");

// Writes the strides of a value over the broadcast shape to strides: 0 along a
// dimension it lacks or has of extent 1.
void broadcast_strides(const ValueView& value, std::span<std::int64_t> strides) {
    std::fill(strides.begin(), strides.end(), 0);
    const std::size_t offset = strides.size() - value.shape.size();
    for (std::size_t d = 0; d < value.shape.size(); ++d)
        if (value.shape[d] != 1) strides[offset + d] = value.strides[d];
}

// The text of expr: a str as its UTF-8 bytes, or bytes as they are, viewing the
// object's own buffer.
std::string_view text_of(py::handle expr) {
    char* data = nullptr;
    py::ssize_t size = 0;
    if (PyUnicode_Check(expr.ptr())) {
        const char* utf8 = PyUnicode_AsUTF8AndSize(expr.ptr(), &size);
        if (utf8 == nullptr) throw py::error_already_set();
        return {utf8, static_cast<std::size_t>(size)};
    }
    if (PyBytes_Check(expr.ptr()) && PyBytes_AsStringAndSize(expr.ptr(), &data, &size) == 0)
        return {data, static_cast<std::size_t>(size)};
    throw py::type_error("expr must be a str (got " + py::str(py::type::handle_of(expr).attr("__name__")).cast<std::string>() + ")");
}

// The variable names of each text seen, as a tuple of str, so that a call on a known
// text neither lexes it nor makes strings. Held under the interpreter lock; emptied
// when it reaches MAX_TEXTS, so texts made anew for every call cannot grow it for ever.
py::tuple names_of(py::handle expr, std::string_view text) {
    constexpr py::ssize_t MAX_TEXTS = 4096;
    static PyObject* const memo = PyDict_New();  // lives as long as the process
    if (memo == nullptr) throw py::error_already_set();
    if (PyObject* const known = PyDict_GetItemWithError(memo, expr.ptr())) return py::reinterpret_borrow<py::tuple>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    // A text that does not lex names no variables; its compilation raises the lexer's error.
    std::vector<std::string_view> named;
    try {
        named = variable_names_in(text);
    } catch (const std::exception&) {
    }
    py::tuple names(named.size());
    for (std::size_t j = 0; j < named.size(); ++j) {
        PyObject* name = PyUnicode_DecodeUTF8(named[j].data(), static_cast<py::ssize_t>(named[j].size()), "surrogateescape");
        if (name == nullptr) throw py::error_already_set();
        PyUnicode_InternInPlace(&name);
        PyTuple_SET_ITEM(names.ptr(), static_cast<py::ssize_t>(j), name);
    }
    if (PyDict_GET_SIZE(memo) >= MAX_TEXTS) PyDict_Clear(memo);
    if (PyDict_SetItem(memo, expr.ptr(), names.ptr()) != 0) throw py::error_already_set();
    return names;
}

std::string_view utf8_of(py::handle name) {
    py::ssize_t size = 0;
    const char* const data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// Whether every value is a native float64 C-contiguous ndarray of one shape: the call
// that query's own path evaluates, reading the arrays where they lie.
bool reads_like_query(std::span<const py::object> values) {
    for (const py::object& value : values) {
        if (!is_native_float64_array(value)) return false;
        const auto array = py::reinterpret_borrow<py::array>(value);
        const auto first = py::reinterpret_borrow<py::array>(values[0]);
        if (array.ndim() != first.ndim() || !std::equal(array.shape(), array.shape() + array.ndim(), first.shape()))
            return false;
    }
    return true;
}

std::int64_t element_count(std::span<const py::ssize_t> shape) {
    std::int64_t n = 1;
    for (const py::ssize_t extent : shape) n *= extent;
    return n;
}

py::object evaluate_like_query(const Program& program, std::span<const py::object> values) {
    std::vector<py::ssize_t> shape;
    std::vector<const double*> inputs;
    inputs.reserve(values.size());
    for (const py::object& value : values) inputs.push_back(static_cast<const double*>(py::reinterpret_borrow<py::array>(value).data()));
    if (!values.empty()) {
        const auto first = py::reinterpret_borrow<py::array>(values[0]);
        shape.assign(first.shape(), first.shape() + first.ndim());
    }
    const std::int64_t n = element_count(shape);
    py::array result = allocate_array(shape, ResultType::Float64);
    double* const out = static_cast<double*>(result.mutable_data());
    run_evaluation(n, [&](StopCheck stop) { evaluate_parallel(program, n, inputs, out, stop); });
    return result;
}

py::object evaluate_arrays_of(const Program& program, ArrayCall& call, ResultType type) {
    ValueView& result = call.result;
    if (!result.array) {
        py::array array = allocate_array(call.shape, type);
        result.data = static_cast<const std::byte*>(array.data());
        result.strides.assign(array.strides(), array.strides() + call.shape.size());
        result.array = std::move(array);
    }
    const ArrayCall::Inputs inputs = call.inputs();
    const ArrayResult target{const_cast<std::byte*>(result.data), type, result.byte_swapped, result.strides};
    run_evaluation(call.elements(), [&](StopCheck stop) { evaluate_arrays(program, call.shape, inputs.arrays, target, stop); });
    return result.array;
}

}  // namespace

// The first of the names before position j that matches name without regard to case.
std::optional<std::string_view> earlier_spelling(const py::tuple& names, std::size_t j, std::string_view name) {
    for (std::size_t i = 0; i < j; ++i) {
        const std::string_view earlier = utf8_of(PyTuple_GET_ITEM(names.ptr(), static_cast<py::ssize_t>(i)));
        if (names_match(earlier, name)) return earlier;
    }
    return std::nullopt;
}

[[noreturn]] void throw_spellings_conflict(std::string_view first, std::string_view other) {
    throw py::value_error("The names '" + std::string(first) + "' and '" + std::string(other) +
                          "' stand for different values, but the expression language matches names without "
                          "regard to letter case, so both would read one variable; rename one of them");
}

NamedValues named_values(py::handle expr, py::handle local_dict, py::handle global_dict) {
    NamedValues call;
    call.text = text_of(expr);
    const py::tuple named = names_of(expr, call.text);
    // Variables in the order the text first names them, each under its first spelling;
    // a name found nowhere is left out, so the compilation reports it as unknown. Every
    // other spelling of a variable is looked up too: the language reads them all as one
    // variable, so they must not find two different values.
    const std::size_t k = named.size();
    const Scopes scopes = k == 0 ? Scopes{py::none(), py::none()} : scopes_of_call(local_dict, global_dict);
    call.names.reserve(k);
    call.values.reserve(k);
    for (std::size_t j = 0; j < k; ++j) {
        const py::handle name = PyTuple_GET_ITEM(named.ptr(), static_cast<py::ssize_t>(j));
        const std::string_view view = utf8_of(name);
        py::object value = look_up(scopes, name, view);
        const std::optional<std::string_view> first = earlier_spelling(named, j, view);
        if (!first) {
            if (!value) continue;
            call.names.push_back(view);
            call.values.push_back(std::move(value));
            continue;
        }
        // The first spelling's value, if it found one: its variable is in call.names.
        const auto found = std::find(call.names.begin(), call.names.end(), *first);
        if (value && found != call.names.end() &&
            value.ptr() != call.values[static_cast<std::size_t>(found - call.names.begin())].ptr())
            throw_spellings_conflict(*first, view);
    }
    return call;
}

std::shared_ptr<const Program> program_of(const NamedValues& call) {
    try {
        return ProgramCache::instance().get_or_compile(call.text, call.names);
    } catch (const std::exception& error) {
        throw_compile_error(expression_error, std::string(call.text), call.names, error);
    }
}

ArrayCall check_arrays(const NamedValues& named, py::handle out, ResultType type) {
    ArrayCall call;
    call.values.reserve(named.values.size());
    for (std::size_t j = 0; j < named.values.size(); ++j)
        call.values.push_back(view_of_value(named.values[j], std::string(named.names[j])));
    call.shape = broadcast_shape(named.names, call.values);
    if (!out.is_none()) call.result = view_of_out(out, type, call.shape);
    return call;
}

ArrayCall::Inputs ArrayCall::inputs() const {
    const std::size_t rank = shape.size();
    Inputs made;
    made.strides.resize(values.size() * rank);  // value j's from j * rank on
    made.arrays.reserve(values.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
        const ValueView& value = values[j];
        const std::span<std::int64_t> own(made.strides.data() + j * rank, rank);
        broadcast_strides(value, own);
        made.arrays.push_back(ArrayInput{value.data != nullptr ? value.data : reinterpret_cast<const std::byte*>(&value.number),
                                         value.type, value.byte_swapped, own});
    }
    return made;
}

std::int64_t ArrayCall::elements() const { return element_count(shape); }

py::object evaluate(py::object expr, py::object local_dict, py::object global_dict, py::object out,
                    py::object dtype) {
    const ResultType type = result_type_of(dtype);
    const NamedValues named = named_values(expr, local_dict, global_dict);
    // The arguments are checked before the expression is compiled, as query checks them.
    if (out.is_none() && type == ResultType::Float64 && reads_like_query(named.values))
        return evaluate_like_query(*program_of(named), named.values);
    ArrayCall call = check_arrays(named, out, type);
    return evaluate_arrays_of(*program_of(named), call, type);
}

}  // namespace vorpex
