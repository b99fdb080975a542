/*
 * Detects the source at a path and gives its name, kind, path and unreadability as one JSON
 * object; detection's error is returned as is.
 */
#include "qm/describe.h"

#include <optional>

#include "qm/json.h"
#include "qm/source.h"

namespace qm {

Result<std::string> describe_json(std::string_view path) {
  Result<Source> source = Source::detect(0, std::nullopt, path);
  if (!source) return fail(source.error());
  json::Writer w;
  w.begin_object();
  w.key("name").text(source->name);
  w.key("kind").text(to_text(source->kind));
  w.key("path").text(path);
  w.key("blocked").flag(!source->readable());
  w.end_object();
  return w.take();
}

}  // namespace qm
