#include <gtest/gtest.h>
#include "program_cache.hpp"
