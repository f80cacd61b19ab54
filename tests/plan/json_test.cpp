#include <gtest/gtest.h>
#include "plan/plan.hpp"
