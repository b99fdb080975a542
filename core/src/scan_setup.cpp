/*
 * Turns the chosen places into the scan's sources and points the scan options at the data folder.
 * sources_of detects each place in turn, with the source's position as its number, then checks the
 * sources for overlap against the exclude rules. A set stop flag fails it before any detection or
 * the check.
 */
#include "qm/scan_setup.h"

#include "qm/digest_cache.h"
#include "qm/path.h"
#include "qm/scan_outputs.h"

namespace qm {

Result<std::vector<Source>> sources_of(const std::vector<Place>& places, const std::atomic<bool>* stop,
                                       const std::vector<ExcludeRule>& exclude) {
  // A null stop pointer means the scan is never stopped.
  auto stopped = [stop] { return stop && stop->load(); };
  std::vector<Source> sources;
  for (const Place& place : places) {
    if (stopped()) return fail("Scan stopped.");
    std::optional<std::string_view> name;
    if (place.name) name = *place.name;
    Result<Source> source = Source::detect(sources.size(), name, place.path);
    if (!source) return fail(source.error());
    sources.push_back(std::move(*source));
  }
  if (stopped()) return fail("Scan stopped.");
  if (Result<void> ok = check_overlap(sources, exclude); !ok) return fail(ok.error());
  return sources;
}

void use_data_folder(ScanOptions& options, const Result<std::string>& data, bool cache) {
  // Without a data folder, neither the cache nor the left-out path is set.
  if (!data) return;
  if (cache) {
    (void)make_private_folder(*data);  // when it cannot be made, opening the cache says why
    options.cache = path::join(*data, digest_cache_name);
  }
  // Quillmoor's own files are never counted, wherever the data folder lies.
  options.leave_out.push_back(*data);
}

}  // namespace qm
