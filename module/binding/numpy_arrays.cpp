#include "numpy_arrays.hpp"

#include <cstdint>
#include <cstring>

// This translation unit alone calls NumPy's C interface directly; its table is located
// on first use, like pybind11's own.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "result_buffer_pool.hpp"

namespace vorpex {

namespace {

void* pool_malloc(void*, std::size_t size) { return ResultBufferPool::process().take(size); }

void* pool_calloc(void*, std::size_t count, std::size_t item_size) {
    if (item_size != 0 && count > SIZE_MAX / item_size) return nullptr;
    void* data = ResultBufferPool::process().take(count * item_size);
    if (data != nullptr) std::memset(data, 0, count * item_size);
    return data;
}

// NumPy reallocates when an owning array is resized in place.
void* pool_realloc(void*, void* data, std::size_t size) {
    ResultBufferPool& pool = ResultBufferPool::process();
    if (data == nullptr) return pool.take(size);
    const std::size_t capacity = ResultBufferPool::capacity(data);
    if (size <= capacity) return data;
    void* moved = pool.take(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, data, capacity);
    pool.give_back(data);
    return moved;
}

void pool_free(void*, void* data, std::size_t) {
    if (data != nullptr) ResultBufferPool::process().give_back(data);
}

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
        Py_DECREF(current);
        if (!is_default) return;
        previous_ = PyDataMem_SetHandler(pool_handler_capsule());
        if (previous_ == nullptr) throw py::error_already_set();
    }

    ~PoolHandlerScope() {
        if (previous_ == nullptr) return;
        // Setting back a handler that was set before cannot fail.
        Py_XDECREF(PyDataMem_SetHandler(previous_));
        Py_DECREF(previous_);
    }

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

}  // namespace

bool is_native_float64_array(py::handle value) {
    if (PyArray_ImportNumPyAPI() < 0) {
        PyErr_Clear();  // the full checks locate NumPy themselves and report the failure
        return false;
    }
    if (!PyArray_CheckExact(value.ptr())) return false;
    auto* const array = reinterpret_cast<PyArrayObject*>(value.ptr());
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) && PyArray_IS_C_CONTIGUOUS(array);
}

Float64Array allocate_result(py::ssize_t n) {
    import_numpy_api();
    if (static_cast<std::size_t>(n) * sizeof(double) < ResultBufferPool::MIN_BYTES) return new_float64_array(n);
    const PoolHandlerScope scope;
    return new_float64_array(n);
}

}  // namespace vorpex
