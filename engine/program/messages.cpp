#include "messages.hpp"

#include <stdexcept>

namespace vorpex {

void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace vorpex
