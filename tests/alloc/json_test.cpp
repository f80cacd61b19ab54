#include <gtest/gtest.h>
#include "alloc/alloc.hpp"
