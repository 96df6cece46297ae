#pragma once

// What the program and its web process extension (page_collector.cpp) say to each other.

namespace lirra {

// To a page: collect the process's JavaScript heap in full. No parameters, no reply.
inline constexpr const char* kCollectPagesMessage = "lirra-collect-pages";

}  // namespace lirra
