#include "alloc/alloc.hpp"
