// qm scan [--name NAME] PATH [[--name NAME] PATH ...] [--out DIR] [options]:
// the window's scan from the command line.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "commands.h"
#include "time_left.h"
#include "qm/json.h"
#include "qm/scan_answer.h"
#include "qm/path.h"
#include "qm/report.h"
#include "qm/scan.h"
#include "qm/scan_outputs.h"
#include "qm/scan_setup.h"
#include "qm/source.h"
#include "qm/text.h"

namespace qm::cli {

namespace {

struct ScanArgs {
  std::vector<Place> places;
  std::optional<std::string> out;
  bool json = false;
  bool quiet = false;
  bool no_cache = false;
  ScanOptions options;
};

template <class T>
bool number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// More workers than this only cost memory; far more would fail to start.
constexpr unsigned max_threads = 1024;
// A price far above any storage price; it keeps the yearly cost of every
// possible byte count a finite number that the sentences can print.
constexpr double max_usd_per_gb_year = 10000;

// The arguments, or the sentence that says which one is wrong and why.
Result<ScanArgs> parse(Args args) {
  ScanArgs a;
  std::optional<std::string> name;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    bool has_value = i + 1 < args.size();
    if (options_done || !arg.starts_with("-") || arg == "-") {
      a.places.push_back({std::exchange(name, std::nullopt), std::string(arg)});
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--json") {
      a.json = true;
      continue;
    }
    if (arg == "--quiet") {
      a.quiet = true;
      continue;
    }
    if (arg == "--hash-all") {
      a.options.hash_all = true;
      continue;
    }
    if (arg == "--no-cache") {
      a.no_cache = true;
      continue;
    }
    bool takes_value = arg == "--name" || arg == "--out" || arg == "--threads" || arg == "--sample-limit" ||
                       arg == "--usd-per-gb-year" || arg == "--exclude" || arg == "--exclude-name";
    if (!takes_value) return fail("qm scan has no option " + std::string(arg) + ".");
    if (!has_value) return fail(std::string(arg) + " needs a value after it.");
    std::string_view value = args[++i];
    if (arg == "--name") {
      if (name) return fail("--name " + *name + " names no path: give the path after each --name.");
      // A name is text like every other: bytes that are not UTF-8 become U+FFFD.
      name = text::lossy(value);
    } else if (arg == "--exclude" || arg == "--exclude-name") {
      Result<ExcludeRule> rule = arg == "--exclude" ? folder_rule(value) : name_rule(value);
      if (!rule) return fail(rule.error());
      a.options.exclude.push_back(std::move(*rule));
    } else if (arg == "--out") {
      if (value.empty()) return fail("--out needs a folder, and its value is empty.");
      a.out = std::string(value);
    } else if (arg == "--threads") {
      if (!number(value, a.options.threads) || a.options.threads > max_threads)
        return fail("--threads needs a whole number from 0 (automatic) to " + thousands(max_threads) + ", not " +
                    std::string(value) + ".");
    } else if (arg == "--sample-limit") {
      if (!number(value, a.options.sample_limit))
        return fail("--sample-limit needs a whole number of at least 0, not " + std::string(value) + ".");
    } else {
      double usd = 0;
      if (!number(value, usd) || !std::isfinite(usd) || usd < 0 || usd > max_usd_per_gb_year)
        return fail("--usd-per-gb-year needs a price in US dollars from 0 to " + thousands(static_cast<std::uint64_t>(max_usd_per_gb_year)) +
                    ", not " + std::string(value) + ".");
      a.options.usd_per_gb_year = usd + 0.0;  // -0 becomes 0
    }
  }
  if (name) return fail("--name " + *name + " names no path: give the path after it.");
  if (a.places.empty()) return fail("qm scan needs at least one path to scan.");
  return a;
}

// Ctrl-C (or SIGTERM, as a system shutting down sends) asks the running scan
// to stop; a second one ends the process at once.
std::atomic<bool>* stop_flag = nullptr;
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_interrupt(int signal) {
  stop_signal = signal;
  if (stop_flag) stop_flag->store(true);
}

void catch_interrupt(std::atomic<bool>& flag) {
  stop_flag = &flag;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// One progress line on a terminal, redrawn in place.
struct ProgressLine {
  std::mutex m;
  bool shown = false;
  std::vector<std::string> names;
  std::vector<std::uint64_t> files;
  Progress::Phase phase = Progress::Phase::walking;
  Progress hashing;
  std::chrono::steady_clock::time_point hashing_start{};
  TimeLeft time_left;
  std::chrono::steady_clock::time_point last{};

  explicit ProgressLine(const std::vector<Source>& sources) : files(sources.size(), 0) {
    for (const Source& s : sources) names.push_back(text::for_terminal(s.name));
  }

  void update(const Progress& p) {
    std::lock_guard lock(m);
    using P = Progress::Phase;
    bool new_phase = p.phase != phase && !(p.phase <= P::walked && phase <= P::walked);
    phase = std::max(phase, p.phase);
    if (p.phase == P::found || p.phase == P::walked) files[p.source] = std::max(files[p.source], p.files);
    auto now = std::chrono::steady_clock::now();
    if (p.phase == P::hashing) {
      if (hashing_start == std::chrono::steady_clock::time_point{}) hashing_start = now;
      hashing.total = p.total;
      hashing.bytes_total = p.bytes_total;
      hashing.done = std::max(hashing.done, p.done);
      hashing.bytes_done = std::max(hashing.bytes_done, p.bytes_done);
      time_left.add(std::chrono::duration<double>(now - hashing_start).count(), hashing.bytes_done);
    }
    if (!new_phase && p.phase != P::walked && now - last < std::chrono::milliseconds(80)) return;
    last = now;
    draw();
  }

  void draw() {
    using P = Progress::Phase;
    std::string line;
    if (phase <= P::walked) {
      line = "Listing files:";
      for (std::size_t i = 0; i < names.size(); ++i)
        line += (i ? ", " : " ") + names[i] + " " + thousands(files[i]);
    } else if (phase == P::hashing) {
      constexpr int width = 24;
      double part = hashing.bytes_total ? double(hashing.bytes_done) / double(hashing.bytes_total)
                    : hashing.total     ? double(hashing.done) / double(hashing.total)
                                        : 1.0;
      int filled = static_cast<int>(part * width);
      line = "Comparing [" + std::string(filled, '#') + std::string(width - filled, '-') + "] " +
             gb_text(hashing.bytes_done) + " of " + gb_text(hashing.bytes_total) + ", ";
      // The guess comes before the file count, so a narrow terminal cuts the count first.
      if (std::optional<double> left = time_left.estimate(hashing.bytes_total)) line += time_left_text(*left) + ", ";
      line += thousands(hashing.done) + " of " + thousands(hashing.total) + " files";
    } else {
      line = "Matching copies";
    }
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col)
      line.resize(ws.ws_col - 1);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    shown = true;
  }

  void clear() {
    std::lock_guard lock(m);
    if (shown) std::fputs("\r\033[K", stderr);
    shown = false;
  }
};

// Names and paths in these sentences may hold control characters; each line is
// shown with them escaped so that it stays one line and cannot drive the terminal.
std::string summary(const Report& r, std::uint64_t shared_copies, const std::string& html) {
  auto line = [](std::string_view prefix, const std::string& text) {
    std::string out(prefix);
    out += text::for_terminal(text);
    out += '\n';
    return out;
  };
  std::string out = line("", headline(r));
  if (std::string k = kinds(r); !k.empty()) out += line("", k);
  out += "\n";
  for (const std::string& f : findings(r)) out += line("- ", f);
  if (shared_copies != 0) out += line("- ", shared_storage_note(shared_copies));
  if (r.since) {
    out += "\n";
    for (const std::string& s : since_lines(*r.since, r.generated_at)) out += line("", s);
    out += line("", lost_line(*r.since));
  }
  if (std::vector<FolderLine> folders = folder_lines(r); !folders.empty()) {
    constexpr std::size_t shown = 3;
    out += "\nWhole folders:\n";
    for (std::size_t i = 0; i < folders.size() && i < shown; ++i) out += line("- ", folders[i].text);
    if (folders.size() > shown) out += line("- ", "and " + thousands(folders.size() - shown) + " more in the report");
  }
  if (!r.suggestions.empty()) {
    out += "\nWhat to do first:\n";
    for (const std::string& s : r.suggestions) out += line("- ", s);
  }
  out += '\n';
  out += line("Report: ", html);
  return out;
}

}  // namespace

int scan(Args args) {
  Result<ScanArgs> a = parse(args);
  if (!a) return usage_error(a.error());

  Result<std::vector<Source>> checked = sources_of(a->places, nullptr, a->options.exclude);
  if (!checked) return failed(checked.error());
  const std::vector<Source>& sources = *checked;
  // Where the scan folder goes is settled before the long work, not after it.
  Result<std::string> base = a->out ? Result<std::string>(*a->out) : scans_folder();
  if (!base) return failed(base.error());
  // The data folder lies in a hidden folder that no walk enters; a chosen one may not.
  if (auto ok = check_output_base(*base, a->out ? sources : std::vector<Source>{}); !ok) return failed(ok.error());

  use_data_folder(a->options, data_folder(), !a->no_cache);
  // A folder that is not there now is kept: a drive may be unplugged.
  for (const ExcludeRule& rule : a->options.exclude)
    if (rule.kind == ExcludeRule::Kind::folder && !std::filesystem::exists(rule.rule))
      say("There is no folder " + rule.rule + " now; it is left out wherever it appears.");
  a->options.compare_with = *base;  // the last scan of these places in the same folder

  catch_interrupt(*a->options.cancel);
  auto start = std::chrono::steady_clock::now();
  std::optional<ProgressLine> line;
  if (!a->quiet && isatty(STDERR_FILENO)) line.emplace(sources);
  ProgressFn progress;
  if (line) progress = [&line](Progress p) { line->update(p); };

  // The scan folder is written while the scan still stores its digests.
  std::string folder;
  a->options.finish = [&](const ScanResult& done) {
    Result<std::string> made = make_scan_folder(*base, done.report.generated_at);
    if (!made) return Result<void>(fail(made.error()));
    folder = std::move(*made);
    return write_outputs(folder, done);
  };
  Result<ScanResult> result = qm::scan(sources, a->options, progress);
  if (line) line->clear();
  if (!result) {
    // Stopped by Ctrl-C or SIGTERM: the status a shell gives a command that signal ended.
    if (a->options.cancel->load()) {
      say("Scan stopped.");
      return 128 + (stop_signal != 0 ? stop_signal : SIGINT);
    }
    return failed(result.error());
  }
  if (!result->cache_problem.empty()) std::fprintf(stderr, "%s\n", text::for_terminal(result->cache_problem).c_str());

  const Report& report = result->report;

  if (a->json) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Result<std::string> outcome = outcome_json(report, folder, seconds);
    if (!outcome) return failed(outcome.error());
    std::fputs((*outcome + "\n").c_str(), stdout);
  } else {
    std::fputs(summary(report, result->shared_copies, text::lossy(path::join(folder, report_html_file))).c_str(), stdout);
  }
  // Finished, but not everything was read: said, and a status of its own.
  constexpr int some_unread = 3;
  std::string unread = unreadable_summary(*result);
  if (!unread.empty() && std::fflush(stdout) == 0) say(unread);
  if (std::uint64_t n = result->atime_touched; n > 0 && std::fflush(stdout) == 0)
    std::fprintf(stderr, "The access times of %s may have changed, because Linux lets only their owner read without changing them.\n",
                 (n == 1 ? std::string("1 file or folder") : thousands(n) + " files and folders").c_str());
  int status = finish_output();
  return status == 0 && !unread.empty() ? some_unread : status;
}

}  // namespace qm::cli
