// zelvar.build_info: the instruction set of the vector code and, for each vector math
// kernel, its width and the outcome of its self-check against the loaded C library.
#include "build_info.hpp"

#include "vecmath/switches.hpp"

namespace vorpex {

py::dict build_info() {
    py::dict kernels;
    for (const vecmath::KernelStatus& status : vecmath::kernel_statuses()) {
        py::dict entry;
        entry["lanes"] = status.lanes;
        entry["self_check_passed"] = status.self_check_passed;
        kernels[status.function] = entry;
    }
    py::dict info;
    info["vector_isa"] = "avx2";
    info["math_kernels"] = kernels;
    return info;
}

}  // namespace vorpex
