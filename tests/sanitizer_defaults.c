/* Linked into every program of a sanitized build, so that the settings hold
   even where a test starts a program with a cleared environment. */

/* Caches that system libraries under the window keep for the life of the process. */
const char* __lsan_default_suppressions(void) {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-6.0.so\n";
}
