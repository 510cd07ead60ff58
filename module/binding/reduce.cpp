// The reduction entries: the variables of evaluate, reduced inside the engine without
// a result array, with the interpreter lock released as for evaluate.
#include "reduce.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "array_reduction.hpp"
#include "array_call.hpp"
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

// Reductions over chosen axes are not offered: the blocks of a call run over the
// broadcast shape in C order, whatever its axes.
void refuse_axis(PythonReduction reduction, py::handle axis) {
    if (axis.is_none()) return;
    throw py::value_error(std::string("zelvar.") + name_of(reduction) +
                          " reduces over every element: axis must be None (got " + py::repr(axis).cast<std::string>() +
                          ")");
}

py::object python_value(PythonReduction reduction, const ReductionPartial& partial) {
    switch (reduction) {
        case PythonReduction::Min:
        case PythonReduction::Max:
            // As NumPy words it for an empty minimum or maximum.
            if (partial.elements() == 0)
                throw py::value_error(std::string("zero-size array to reduction operation ") + name_of(reduction) +
                                      " which has no identity");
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

py::object reduce(PythonReduction reduction, py::handle expr, py::handle local_dict, py::handle global_dict,
                  py::handle axis) {
    refuse_axis(reduction, axis);
    return python_value(reduction, reduce_to_partial(engine_reduction(reduction), expr, local_dict, global_dict));
}

}  // namespace vorpex
