// What the leak checker of the sanitizer build is told to leave out, for every test program.
// Fontconfig keeps the configuration and caches it builds the first time GTK lays out text until
// the process ends, on purpose, and JavaScriptCore leaves a few bytes per web view behind in any
// WebKitGTK program; neither is a fault of ours. Outside that build nothing reads this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
