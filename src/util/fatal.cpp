/*
 * Ends the process with a message, and names the calling thread.
 */
#include "util/fatal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lirra {

void fatal_exit(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// Cut to 15 bytes first; a failed naming is ignored.
void name_this_thread(const char* name) {
  (void)pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace lirra
