/* Linked into every program of a sanitized build, so that the settings hold
   even where a test starts a program with a cleared environment. */

/* Caches that system libraries under the window keep for the life of the process. */
const char* __lsan_default_suppressions(void) {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-6.0.so\n";
}

/* The small-file batches are opened, read and closed by the kernel through
   io_uring, and its rings are mapped by raw system calls: the thread sanitizer
   sees neither, so a descriptor number or ring address that one thread's batch
   gave back and another thread gets again looks like shared memory. */
const char* __tsan_default_suppressions(void) {
  return "race:qm::platform::read_small\n";
}
