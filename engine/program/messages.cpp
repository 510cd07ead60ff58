// The one place that throws the engine's messages (messages.hpp).
#include "messages.hpp"

#include <stdexcept>

namespace vorpex {

void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace vorpex
