// quillmoor-thumbnail: the thumbnail of the one photo open as its standard
// input, written framed to its standard output (see thumbnail.h). The window
// starts one for each photo, with nothing else open and no environment; it
// limits and then confines itself before it reads more than the photo's
// first bytes, and ends with its answer as its exit status. A photo that
// shrinks while mapped ends it with SIGBUS, which the window takes as a
// failure of that file.
//
// A program of its own rather than the window started again with a flag: it
// maps gdk-pixbuf and one loader, not GTK and WebKit, so it starts in a few
// milliseconds, and far less code shares the confined process with the photo.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <glib.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "thumbnail.h"
#include "thumbnail_decode.h"
#include "thumbnail_sandbox.h"

namespace {

using namespace qm::app;

[[noreturn]] void end(int status) { ::_exit(status); }
[[noreturn]] void end(NoThumbnail why) { ::_exit(static_cast<int>(why)); }

// Reads standard input until `file` holds `want` bytes or it ends; false on
// an error.
bool read_input(std::string& file, std::size_t want) {
  while (file.size() < want) {
    std::size_t before = file.size();
    file.resize(std::min(want, before + (1u << 20)));
    ssize_t n = ::read(0, file.data() + before, file.size() - before);
    if (n < 0 && errno == EINTR) {
      file.resize(before);
      continue;
    }
    file.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return false;
    if (n == 0) break;
  }
  return true;
}

GLogWriterOutput drop_log(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

}  // namespace

int main() {
  // Threads' own arenas would each reserve 64 MB of the limited address space.
  mallopt(M_ARENA_MAX, 1);
  // Nothing to say to: standard error is closed, and writing to it is not allowed.
  g_log_set_writer_func(drop_log, nullptr, nullptr);
  if (!limit_process(thumbnail_memory_limit, thumbnail_cpu_seconds)) end(NoThumbnail::unconfined);

  // A regular file is mapped rather than copied: its pages stay the page
  // cache's, and a photo of tens of megabytes costs no copy nor its faults.
  std::string copy;
  std::string_view file;
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0) end(NoThumbnail::undecodable);
    if (static_cast<std::uint64_t>(st.st_size) > thumbnail_byte_limit) end(NoThumbnail::too_large);
    auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 0, 0);
    if (mapped != MAP_FAILED) {
      ::madvise(mapped, size, MADV_SEQUENTIAL);
      file = std::string_view(static_cast<const char*>(mapped), size);
    }
  }
  if (file.empty()) {
    if (!read_input(copy, 256)) end(NoThumbnail::undecodable);
    file = copy;
  }
  auto format = image_format(file.substr(0, 256));
  if (!format) end(NoThumbnail::not_a_photo);
  // The loader and what it loads come from files; none can be opened later.
  if (!warm_up_loader(*format)) end(NoThumbnail::undecodable);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit stops threads with ptrace and reads /proc: done
  // now, while it still may, it is not done again then.
  __lsan_do_leak_check();
#endif
  if (!lock_down_process()) end(NoThumbnail::unconfined);

  if (!copy.empty()) {
    if (!read_input(copy, thumbnail_byte_limit + 1)) end(NoThumbnail::undecodable);
    if (copy.size() > thumbnail_byte_limit) end(NoThumbnail::too_large);
    file = copy;
  }
  auto thumbnail = decode_thumbnail(*format, file);
  if (!thumbnail) end(thumbnail.error());
  std::string frame = thumbnail_frame(*thumbnail);
  for (std::size_t at = 0; at < frame.size();) {
    ssize_t n = ::write(1, frame.data() + at, frame.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) end(NoThumbnail::undecodable);
    at += static_cast<std::size_t>(n);
  }
  // _exit: no destructors or exit handlers run in the confined process.
  end(0);
}
