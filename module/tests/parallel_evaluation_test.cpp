#include <gtest/gtest.h>
#include "parallel_evaluation.hpp"
