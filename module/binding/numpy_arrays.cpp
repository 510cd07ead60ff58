// NumPy's C interface on the query entry's hot path: the input test and the result
// arrays, large ones backed by the result buffer pool through a NumPy memory handler.
#include "numpy_arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// This translation unit alone calls NumPy's C interface directly; its table is located
// on first use, like pybind11's own.
// Compiled against NumPy 2's headers for the C interface of NumPy 1.25, which 1.26, the
// oldest NumPy the package supports, shares: the extensions run on 1.26 and 2.x alike,
// and NumPy refuses them at the first query when it is older.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION

namespace {

// NumPy's extension module, under NumPy 2's name and under NumPy 1.x's.
constexpr const char* NUMPY2_CORE_MODULE = "numpy._core._multiarray_umath";
constexpr const char* NUMPY1_CORE_MODULE = "numpy.core._multiarray_umath";

bool module_is_loaded(const char* name) {
    PyObject* const text = PyUnicode_FromString(name);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* const module = PyImport_GetModule(text);
    Py_DECREF(text);
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(module);
    return true;
}

// NumPy's import of its C interface asks for NumPy 2's name of its module and, when that
// is not found, for NumPy 1.x's. NumPy 1.26 answers the first name with a compatibility
// package that `import numpy` leaves unloaded, so the first query would import it afresh,
// and a fork made on another thread meanwhile would leave the child's first query waiting
// for good on that import's lock. While NumPy 1.x's module is loaded and the other is
// not, the first name is therefore reported as not found, and NumPy's import takes the
// loaded module; every other import is Python's own.
PyObject* import_numpy_module(const char* name) {
    if (std::strcmp(name, NUMPY2_CORE_MODULE) == 0 && !module_is_loaded(name) && module_is_loaded(NUMPY1_CORE_MODULE)) {
        PyErr_SetString(PyExc_ModuleNotFoundError, name);
        return nullptr;
    }
    return PyImport_ImportModule(name);
}

}  // namespace

#define PyImport_ImportModule import_numpy_module
#include <numpy/arrayobject.h>
#undef PyImport_ImportModule

#include "runtime/parallel_evaluation.hpp"
#include "runtime/result_buffer_pool.hpp"

namespace vorpex {

namespace {

// A new buffer is first written by the evaluation of the call that allocates it.
void* take_buffer(std::size_t bytes) { return ResultBufferPool::process().take(bytes, call_thread_limit()); }

void* pool_malloc(void*, std::size_t size) { return take_buffer(size); }

void* pool_calloc(void*, std::size_t count, std::size_t item_size) {
    // Refuses a product that would wrap around to a small size; a zero item_size skips the test,
    // which would divide by it. Null is how a handler tells NumPy that memory ran out.
    if (item_size != 0 && count > SIZE_MAX / item_size) return nullptr;
    void* data = take_buffer(count * item_size);
    // A buffer from the pool may still hold an earlier array's values, so the zeros are written
    // here.
    if (data != nullptr) std::memset(data, 0, count * item_size);
    return data;
}

// NumPy reallocates when an owning array is resized in place.
void* pool_realloc(void*, void* data, std::size_t size) {
    ResultBufferPool& pool = ResultBufferPool::process();
    if (data == nullptr) return take_buffer(size);
    const std::size_t capacity = ResultBufferPool::capacity(data);
    // Shrinking, or growing within the buffer's real capacity, keeps the address and copies
    // nothing.
    if (size <= capacity) return data;
    void* moved = take_buffer(size);
    // As with realloc, a failure leaves the old buffer untouched and still owned by the array.
    if (moved == nullptr) return nullptr;
    // NumPy does not pass the old size, so the whole old capacity is copied; it fits because size
    // is larger here.
    std::memcpy(moved, data, capacity);
    pool.give_back(data);
    return moved;
}

void pool_free(void*, void* data, std::size_t) {
    if (data != nullptr) ResultBufferPool::process().give_back(data);
}

// The null context is enough because the functions reach the pool through
// ResultBufferPool::process(). NumPy accepts the handler only in a capsule named "mem_handler".
PyDataMem_Handler pool_handler = {
    "zelvar_result_buffers",
    1,
    {nullptr, pool_malloc, pool_calloc, pool_realloc, pool_free},
};

// Every array allocated through it keeps a reference, so it lives as long as the process.
PyObject* pool_handler_capsule() {
    static PyObject* const capsule = PyCapsule_New(&pool_handler, "mem_handler", nullptr);
    if (capsule == nullptr) throw py::error_already_set();
    return capsule;
}

// Installs the pool's handler for this thread's context while it lives, only in place
// of NumPy's default one: a handler that the program installed itself is left in charge.
class PoolHandlerScope {
public:
    PoolHandlerScope() {
        PyObject* current = PyDataMem_GetHandler();
        if (current == nullptr) throw py::error_already_set();
        const bool is_default = current == PyDataMem_DefaultHandler;
        // PyDataMem_GetHandler returned a new reference; only the result of the comparison is
        // needed from here on.
        Py_DECREF(current);
        if (!is_default) return;
        // The handler returned is an owned reference, and a non-null previous_ also tells the
        // destructor that there is something to restore.
        previous_ = PyDataMem_SetHandler(pool_handler_capsule());
        if (previous_ == nullptr) throw py::error_already_set();
    }

    ~PoolHandlerScope() {
        if (previous_ == nullptr) return;
        // Setting back a handler that was set before cannot fail.
        Py_XDECREF(PyDataMem_SetHandler(previous_));
        // Drops the reference held since the constructor; the line before dropped the one to the
        // pool's capsule.
        Py_DECREF(previous_);
    }

    // A copy would restore the handler and release previous_ a second time.
    PoolHandlerScope(const PoolHandlerScope&) = delete;
    PoolHandlerScope& operator=(const PoolHandlerScope&) = delete;

private:
    PyObject* previous_ = nullptr;
};

// A new one-dimensional C-order float64 array of n elements with its own buffer.
Float64Array new_float64_array(py::ssize_t n) {
    npy_intp dimensions[1] = {n};
    PyObject* array = PyArray_SimpleNew(1, dimensions, NPY_DOUBLE);
    if (array == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<Float64Array>(array);
}

// pybind11 locates NumPy first, so that a NumPy that cannot be imported is reported
// as pybind11 reports it.
void import_numpy_api() {
    py::detail::npy_api::get();
    if (PyArray_ImportNumPyAPI() < 0) throw py::error_already_set();
}

// The element type of a dtype that evaluate reads, or false.
bool element_type_of(PyArray_Descr* descr, ElementType& type) {
    // Kind and size decide, not the type number, because C's long and long long are distinct NumPy
    // types that can share a size. type may be assigned even when the answer is false: a 16-byte
    // float sets Float64 and returns false, so callers must test the result first.
    const auto size = PyDataType_ELSIZE(descr);
    switch (descr->kind) {
        case 'b': type = ElementType::Bool; return size == 1;
        case 'i':
            type = size == 1 ? ElementType::Int8 : size == 2 ? ElementType::Int16 : size == 4 ? ElementType::Int32 : ElementType::Int64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        case 'u':
            type = size == 1 ? ElementType::UInt8 : size == 2 ? ElementType::UInt16 : size == 4 ? ElementType::UInt32 : ElementType::UInt64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        case 'f':
            type = size == 2 ? ElementType::Float16 : size == 4 ? ElementType::Float32 : ElementType::Float64;
            return size == 2 || size == 4 || size == 8;
        default: return false;
    }
}

std::string dtype_text(PyArrayObject* array) {
    return py::str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))).cast<std::string>();
}

void take_layout(PyArrayObject* array, ValueView& view) {
    const int rank = PyArray_NDIM(array);
    view.shape.assign(PyArray_DIMS(array), PyArray_DIMS(array) + rank);
    view.strides.assign(PyArray_STRIDES(array), PyArray_STRIDES(array) + rank);
    // Strides stay in bytes as NumPy keeps them, and may be zero or negative. A 0-d array leaves
    // both vectors empty.
    view.byte_swapped = !PyArray_ISNOTSWAPPED(array);
}

// A Python number as a 0-d float64, as numpy.asarray and astype(float64) would give it;
// false for an int beyond the signed 64-bit range, which NumPy reads otherwise.
bool read_python_number(py::handle value, double& number) {
    PyObject* const object = value.ptr();
    // The exact test leaves subclasses of float, numpy.float64 among them, to NumPy's own
    // conversion.
    if (PyFloat_CheckExact(object)) {
        number = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (PyBool_Check(object)) {
        number = object == Py_True ? 1.0 : 0.0;
        return true;
    }
    if (!PyLong_CheckExact(object)) return false;
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
    // No Python error is set on overflow. For example 2**63 returns false here, and NumPy then
    // reads it as uint64.
    if (overflow != 0) return false;
    // Rounds to the nearest double beyond 2**53: 2**53 + 1 becomes 2**53.
    number = static_cast<double>(integer);
    return true;
}

// NumPy's type number and name of each result dtype.
int result_type_number(ResultType type) {
    switch (type) {
        case ResultType::Float64: return NPY_DOUBLE;
        case ResultType::Float32: return NPY_FLOAT;
        case ResultType::Bool: return NPY_BOOL;
    }
    __builtin_unreachable();
}

std::string_view result_dtype_name(ResultType type) {
    switch (type) {
        case ResultType::Float64: return "float64";
        case ResultType::Float32: return "float32";
        case ResultType::Bool: return "bool";
    }
    __builtin_unreachable();
}

// For an out of the other result dtypes where dtype was left as float64: the dtype= that
// asks for its results.
std::string dtype_hint_for_out(ResultType type, int out_type_number) {
    if (type != ResultType::Float64) return "";
    if (out_type_number == NPY_FLOAT) return "; pass dtype=numpy.float32 for a float32 result";
    if (out_type_number == NPY_BOOL) return "; pass dtype=bool for a boolean result";
    return "";
}

}  // namespace

ValueView view_of_value(py::handle value, const std::string& name) {
    import_numpy_api();
    ValueView view;
    if (read_python_number(value, view.number)) return view;
    if (PyArray_Check(value.ptr())) {
        view.array = py::reinterpret_borrow<py::object>(value);
    } else {
        // Returns a new reference, hence the steal, or null with NumPy's exception set.
        view.array = py::reinterpret_steal<py::object>(PyArray_FromAny(value.ptr(), nullptr, 0, 0, 0, nullptr));
        if (!view.array) throw py::error_already_set();
    }
    auto* const array = reinterpret_cast<PyArrayObject*>(view.array.ptr());
    if (!element_type_of(PyArray_DESCR(array), view.type))
        throw py::type_error("Variable '" + name + "' has dtype " + dtype_text(array) +
                             ", which zelvar cannot read: it reads bool, integers, float16, float32 and float64");
    take_layout(array, view);
    view.data = static_cast<const std::byte*>(PyArray_DATA(array));
    return view;
}

ValueView view_of_out(py::handle out, ResultType type, std::span<const py::ssize_t> shape) {
    import_numpy_api();
    const std::string_view expected = result_dtype_name(type);
    if (!PyArray_Check(out.ptr()))
        throw py::type_error("out must be a numpy array of " + std::string(expected) + " (got " +
                             py::str(py::type::handle_of(out).attr("__name__")).cast<std::string>() + ")");
    auto* const array = reinterpret_cast<PyArrayObject*>(out.ptr());
    if (PyArray_DESCR(array)->type_num != result_type_number(type))
        throw py::type_error("out must have dtype " + std::string(expected) + " (got " + dtype_text(array) + ")" +
                             dtype_hint_for_out(type, PyArray_DESCR(array)->type_num));
    ValueView view;
    view.array = py::reinterpret_borrow<py::object>(out);
    take_layout(array, view);
    if (!std::equal(view.shape.begin(), view.shape.end(), shape.begin(), shape.end()))
        throw py::value_error("out has shape " + shape_text(view.shape) + ", but the result has shape " +
                              shape_text(shape));
    if (!PyArray_ISWRITEABLE(array)) throw py::value_error("out is read-only");
    view.data = static_cast<const std::byte*>(PyArray_DATA(array));
    return view;
}

ResultType result_type_of(py::handle dtype) {
    if (dtype.is_none()) return ResultType::Float64;
    import_numpy_api();
    PyArray_Descr* descr = nullptr;
    if (PyArray_DescrConverter(dtype.ptr(), &descr) == 0) throw py::error_already_set();
    const auto owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descr));
    for (const ResultType type : {ResultType::Float64, ResultType::Float32, ResultType::Bool})
        if (descr->type_num == result_type_number(type) && PyArray_ISNBO(descr->byteorder)) return type;
    throw py::type_error("dtype must be float64, float32 or bool (got " + py::str(owned).cast<std::string>() + ")");
}

std::string shape_text(std::span<const py::ssize_t> shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(shape[d]);
    }
    // A single extent needs Python's trailing comma: 3 gives "(3,)", while no extents give "()".
    return text + (shape.size() == 1 ? ",)" : ")");
}

bool is_native_float64_array(py::handle value) {
    if (PyArray_ImportNumPyAPI() < 0) {
        PyErr_Clear();  // the full checks locate NumPy themselves and report the failure
        return false;
    }
    // Subclasses of ndarray answer false. Rank is not tested, so a C-contiguous array of any shape
    // can pass.
    if (!PyArray_CheckExact(value.ptr())) return false;
    auto* const array = reinterpret_cast<PyArrayObject*>(value.ptr());
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) && PyArray_IS_C_CONTIGUOUS(array);
}

Float64Array allocate_result(py::ssize_t n) {
    import_numpy_api();
    if (static_cast<std::size_t>(n) * sizeof(double) < ResultBufferPool::MIN_BYTES) return new_float64_array(n);
    // Restores the previous handler after the array is built, also when the allocation throws.
    const PoolHandlerScope scope;
    return new_float64_array(n);
}

py::array allocate_array(std::span<const py::ssize_t> shape, ResultType type) {
    import_numpy_api();
    std::size_t bytes = element_size(element_type_of(type));
    for (const py::ssize_t extent : shape) bytes *= static_cast<std::size_t>(extent);
    const int type_number = result_type_number(type);
    const auto rank = static_cast<int>(shape.size());
    auto* const dimensions = const_cast<npy_intp*>(shape.data());
    PyObject* array = nullptr;
    if (bytes < ResultBufferPool::MIN_BYTES) {
        array = PyArray_SimpleNew(rank, dimensions, type_number);
    } else {
        const PoolHandlerScope scope;
        array = PyArray_SimpleNew(rank, dimensions, type_number);
    }
    if (array == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(array);
}

}  // namespace vorpex
