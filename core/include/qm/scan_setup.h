// How the window and qm set a scan up: the places as sources, and the digest
// cache kept in Quillmoor's data folder, which every walk leaves out.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "qm/result.h"
#include "qm/scan.h"
#include "qm/source.h"

namespace qm {

// A place as given: its path, and the name given to it, if any.
struct Place {
  std::optional<std::string> name;
  std::string path;
};

// The places as sources, numbered in order, each recognised, then checked
// against each other; the first sentence that refuses one is the failure.
// `stop` is looked at between places, so that a long list can be stopped.
// `exclude`: the person's rules, under which a place may lie inside another.
Result<std::vector<Source>> sources_of(const std::vector<Place>& places, const std::atomic<bool>* stop = nullptr,
                                       const std::vector<ExcludeRule>& exclude = {});

// Uses Quillmoor's data folder `data` (or the sentence why there is none):
// the walks leave it out wherever it lies, and, with `cache`, the digest cache
// is kept in it (the folder made, for this user alone, when missing). Without
// a data folder the scan simply reads everything.
void use_data_folder(ScanOptions& options, const Result<std::string>& data, bool cache = true);

}  // namespace qm
