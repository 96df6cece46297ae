#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace lirra {

void fatal_exit(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace lirra
