#include <cstdio>

// The desktop shell that hosts the windows, the tray and the hotkey is not part of this build
// yet; until it is, the program says so instead of starting half a dictation runtime.
int main() {
  std::fputs("Halvet Lirra: this build has no desktop shell yet.\n", stderr);
  return 1;
}
