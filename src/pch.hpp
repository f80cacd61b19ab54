// Heavy headers compiled once for every target that reuses this precompiled header.
#pragma once
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
