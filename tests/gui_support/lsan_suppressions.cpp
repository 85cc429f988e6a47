// In-process GTK tests run on their own (without scripts/test's LSAN_OPTIONS)
// get the same suppressions as tests/lsan-gui.supp.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
