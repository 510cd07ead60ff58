// The reduction entries: the variables of evaluate, reduced inside the engine without
// an array of their values, over every element or along axes as NumPy's reductions take
// them, with the interpreter lock released as for evaluate.
#include "reduce.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "array_call.hpp"
#include "runtime/array_reduction.hpp"
#include "runtime/axis_reduction.hpp"
#include "interpreter_lock.hpp"

namespace vorpex {

namespace {

Reduction engine_reduction(PythonReduction reduction) {
    switch (reduction) {
        case PythonReduction::Sum: return Reduction::Sum;
        case PythonReduction::Min: return Reduction::Min;
        case PythonReduction::Max: return Reduction::Max;
        case PythonReduction::Count:
        case PythonReduction::Any:
        case PythonReduction::All: return Reduction::Count;
    }
    __builtin_unreachable();
}

// NumPy's name of the operation in its errors.
const char* numpy_operation(PythonReduction reduction) {
    return reduction == PythonReduction::Min ? "minimum" : "maximum";
}

[[noreturn]] void throw_no_identity(PythonReduction reduction) {
    throw py::value_error(std::string("zero-size array to reduction operation ") + numpy_operation(reduction) +
                          " which has no identity");
}

[[noreturn]] void throw_axis_error(long long axis, std::size_t dimensions) {
    const py::object error = py::module_::import("numpy.exceptions").attr("AxisError")(axis, dimensions);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// An axis as NumPy reads it: an integer by __index__, but not a bool.
long long index_of_axis(py::handle value) {
    if (PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        throw py::type_error("an integer is required");
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const long long axis = PyLong_AsLongLong(index.ptr());
    if (axis == -1 && PyErr_Occurred()) throw py::error_already_set();
    return axis;
}

// The dimension an axis names, counted from the end when negative.
std::size_t dimension_of(long long axis, std::size_t dimensions) {
    const auto rank = static_cast<long long>(dimensions);
    if (axis < -rank || axis >= rank) throw_axis_error(axis, dimensions);
    return static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
}

// The dimensions that axis names, in increasing order: all of them for None, else an
// integer's or those of a tuple of them. As NumPy, a 0-d call takes 0 and -1 for none.
std::vector<std::size_t> reduced_dimensions(py::handle axis, std::size_t dimensions) {
    std::vector<std::size_t> reduced;
    if (axis.is_none()) {
        for (std::size_t d = 0; d < dimensions; ++d) reduced.push_back(d);
    } else if (!PyTuple_Check(axis.ptr())) {
        const long long only = index_of_axis(axis);
        if (dimensions > 0 || (only != 0 && only != -1)) reduced.push_back(dimension_of(only, dimensions));
    } else {
        for (const py::handle item : py::reinterpret_borrow<py::tuple>(axis))
            reduced.push_back(dimension_of(index_of_axis(item), dimensions));
        std::ranges::sort(reduced);
        if (std::ranges::adjacent_find(reduced) != reduced.end()) throw py::value_error("duplicate value in 'axis'");
    }
    return reduced;
}

py::object python_value(PythonReduction reduction, const ReductionPartial& partial) {
    switch (reduction) {
        case PythonReduction::Min:
        case PythonReduction::Max:
            if (partial.elements() == 0) throw_no_identity(reduction);
            [[fallthrough]];
        case PythonReduction::Sum: return py::float_(partial.value());
        case PythonReduction::Count: return py::int_(partial.count());
        case PythonReduction::Any: return py::bool_(partial.count() > 0);
        case PythonReduction::All: return py::bool_(partial.count() == partial.elements());
    }
    __builtin_unreachable();
}

py::bytes bytes_of(const ExactSum& sum) {
    const ExactSum::Image image = sum.image();
    return py::bytes(reinterpret_cast<const char*>(&image), sizeof image);
}

// The accumulator that bytes_of gave these bytes. Only normalised images are taken, so
// that merging any number of them that fits in memory cannot overflow a word.
ExactSum sum_of_bytes(py::handle partial) {
    char* data = nullptr;
    py::ssize_t size = 0;
    ExactSum::Image image;
    if (!PyBytes_Check(partial.ptr()) || PyBytes_AsStringAndSize(partial.ptr(), &data, &size) != 0 ||
        size != static_cast<py::ssize_t>(sizeof image))
        throw py::value_error("not a partial sum of zelvar");
    std::memcpy(&image, data, sizeof image);
    constexpr std::int64_t DIGIT_END = std::int64_t{1} << 32;
    bool normalised = image.specials < 8 && image.words.back() > -DIGIT_END && image.words.back() < DIGIT_END;
    for (std::size_t k = 0; k + 1 < image.words.size(); ++k)
        normalised = normalised && image.words[k] >= 0 && image.words[k] < DIGIT_END;
    if (!normalised) throw py::value_error("not a partial sum of zelvar");
    return ExactSum::from_image(image);
}

}  // namespace

const char* name_of(PythonReduction reduction) {
    switch (reduction) {
        case PythonReduction::Sum: return "sum";
        case PythonReduction::Min: return "min";
        case PythonReduction::Max: return "max";
        case PythonReduction::Count: return "count";
        case PythonReduction::Any: return "any";
        case PythonReduction::All: return "all";
    }
    __builtin_unreachable();
}

// The partial of every element of the call's broadcast shape.
ReductionPartial reduce_to_partial(Reduction reduction, py::handle expr, py::handle local_dict,
                                   py::handle global_dict) {
    const NamedValues named = named_values(expr, local_dict, global_dict);
    const ArrayCall call = check_arrays(named, py::none(), ResultType::Float64);
    const std::shared_ptr<const Program> program = program_of(named);
    const ArrayCall::Inputs inputs = call.inputs();
    ReductionPartial partial(reduction);
    run_evaluation(call.elements(), [&](StopCheck stop) {
        partial = reduce_arrays(*program, call.shape, inputs.arrays, reduction, stop);
    });
    return partial;
}

py::bytes sum_partial(py::handle expr, py::handle local_dict) {
    return bytes_of(reduce_to_partial(Reduction::Sum, expr, local_dict, py::none()).sum());
}

py::bytes merged_sums(py::handle partials) {
    ExactSum all;
    for (const py::handle partial : partials) all.merge(sum_of_bytes(partial));
    return bytes_of(all);
}

py::float_ rounded_sum(py::handle partial) { return py::float_(sum_of_bytes(partial).rounded()); }

namespace {

// A call's values reduced along the dimensions marked in reduced: an array of the kept
// dimensions (with 1 for each reduced one under keepdims), float64 for sum, min and max,
// int64 for count, bool for any and all; a result of no dimensions is the Python
// number that the reduction over every element gives.
py::object reduce_along(PythonReduction reduction, const NamedValues& named, const ArrayCall& call,
                        std::span<const std::size_t> reduced, bool keepdims) {
    std::vector<py::ssize_t> shape;
    std::int64_t reduced_elements = 1;
    std::int64_t outputs = 1;
    for (std::size_t d = 0; d < call.shape.size(); ++d) {
        const bool is_reduced = std::ranges::binary_search(reduced, d);
        (is_reduced ? reduced_elements : outputs) *= call.shape[d];
        if (!is_reduced || keepdims) shape.push_back(is_reduced ? 1 : call.shape[d]);
    }
    const bool extreme = reduction == PythonReduction::Min || reduction == PythonReduction::Max;
    if (extreme && reduced_elements == 0 && outputs > 0) throw_no_identity(reduction);
    const std::shared_ptr<const Program> program = program_of(named);
    const ArrayCall::Inputs inputs = call.inputs();
    const Reduction engine = engine_reduction(reduction);
    py::array result = engine == Reduction::Count ? py::array(py::array_t<std::int64_t>(shape))
                                                  : allocate_array(shape, ResultType::Float64);
    std::vector<std::int64_t> counts;
    AxisResults results;
    if (engine == Reduction::Count) {
        results.counts = static_cast<std::int64_t*>(result.mutable_data());
    } else {
        results.values = static_cast<double*>(result.mutable_data());
    }
    run_evaluation(call.elements(), [&](StopCheck stop) {
        reduce_along_axes(*program, call.shape, inputs.arrays, engine, reduced, results, stop);
    });
    if (reduction == PythonReduction::Any || reduction == PythonReduction::All) {
        py::array truths = allocate_array(shape, ResultType::Bool);
        auto* const truth = static_cast<bool*>(truths.mutable_data());
        for (py::ssize_t o = 0; o < result.size(); ++o)
            truth[o] = reduction == PythonReduction::Any ? results.counts[o] > 0 : results.counts[o] == reduced_elements;
        result = std::move(truths);
    }
    if (!shape.empty()) return result;
    return result.attr("item")();
}

}  // namespace

py::object reduce(PythonReduction reduction, py::handle expr, py::handle local_dict, py::handle global_dict,
                  py::handle axis, bool keepdims) {
    if (axis.is_none() && !keepdims)
        return python_value(reduction, reduce_to_partial(engine_reduction(reduction), expr, local_dict, global_dict));
    const NamedValues named = named_values(expr, local_dict, global_dict);
    const ArrayCall call = check_arrays(named, py::none(), ResultType::Float64);
    return reduce_along(reduction, named, call, reduced_dimensions(axis, call.shape.size()), keepdims);
}

}  // namespace vorpex
