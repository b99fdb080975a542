// qm describe PATH: how the window's describe command sees one path.
#include <cstdio>
#include <string>

#include "commands.h"
#include "qm/json.h"
#include "qm/source.h"
#include "qm/text.h"

namespace qm::cli {

int describe(Args args) {
  if (args.size() != 1) return usage_error("qm describe takes one path.");
  std::string_view given = args[0];
  Result<Source> source = Source::detect(0, std::nullopt, given);
  if (!source) return failed(source.error());
  std::string out = "{\"name\":";
  json::put_string(out, source->name);
  out += ",\"kind\":";
  json::put_string(out, to_text(source->kind));
  out += ",\"path\":";
  json::put_string(out, text::lossy(given));
  out += ",\"blocked\":";
  out += source->readable() ? "false" : "true";
  out += "}\n";
  std::fputs(out.c_str(), stdout);
  return finish_output();
}

}  // namespace qm::cli
