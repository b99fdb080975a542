// The report's advice (what to do first) and its notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qm/report.h"
#include "qm/source.h"
#include "qm/walk.h"

namespace qm {

// The advice and the notes of a report whose rows, totals and gap map are final.
std::vector<std::string> suggestions(const Report& report, const std::vector<Source>& sources);
std::vector<std::string> notes(const Report& report, const std::vector<Source>& sources,
                               const std::vector<WalkStats>& stats, std::uint64_t shared_copies = 0);

// The system's reason for the errno value `err`, as words inside a sentence:
// "permission denied".
std::string reason_text(int err);

}  // namespace qm
