// How evaluate and the reductions find and read the variables of a call: the names a
// text uses, looked up as numexpr looks them up, and their values checked, broadcast
// and laid out for the runtime. Defined with evaluate, in evaluate.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "runtime/array_inputs.hpp"
#include "numpy_arrays.hpp"
#include "program/program.hpp"

namespace py = pybind11;

namespace vorpex {

// The text of a call and the variables it names that were found, in the order the text
// first names them, with their values. The views live as long as expr and values.
struct NamedValues {
    std::string_view text;
    std::vector<std::string_view> names;
    std::vector<py::object> values;
};

// Looks up the names expr uses: in local_dict, then global_dict when given; else in the
// caller's locals, then global_dict or the caller's globals; exactly, then without
// regard to case. A name found nowhere is left out, so compiling reports it as unknown.
NamedValues named_values(py::handle expr, py::handle local_dict, py::handle global_dict);

// The program of the call's text and names, from the cache; compile errors as query's.
std::shared_ptr<const Program> program_of(const NamedValues& call);

// The values of a call, checked as the runtime reads them, with their broadcast shape
// and, when out is given, where the result goes.
struct ArrayCall {
    std::vector<ValueView> values;
    std::vector<py::ssize_t> shape;
    ValueView result;

    // The values as the runtime's inputs, with their strides over the broadcast shape;
    // valid while the call lives.
    struct Inputs {
        std::vector<std::int64_t> strides;
        std::vector<ArrayInput> arrays;
    };
    Inputs inputs() const;
    std::int64_t elements() const;
};

// Raises TypeError for values of dtypes that cannot be read, ValueError for shapes that
// do not broadcast, and out's errors.
ArrayCall check_arrays(const NamedValues& named, py::handle out, ResultType type);

}  // namespace vorpex
