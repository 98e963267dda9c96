#pragma once

#include <cstddef>

namespace corvane::process {

// The keeper program's executable (child_keeper_main.cpp), built first and compiled into the
// platform library as bytes (platform/CMakeLists.txt).
extern const unsigned char kChildKeeperImage[];
extern const std::size_t kChildKeeperImageSize;

}  // namespace corvane::process
