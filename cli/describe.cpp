// qm describe PATH: how the window's describe command sees one path.
#include <cstdio>
#include <string>

#include "commands.h"
#include "qm/describe.h"

namespace qm::cli {

int describe(Args args) {
  if (!args.empty() && std::string_view(args[0]) == "--") args = args.subspan(1);
  if (args.size() != 1) return usage_error("qm describe takes one path.");
  Result<std::string> out = describe_json(args[0]);
  if (!out) return failed(out.error());
  *out += '\n';
  std::fputs(out->c_str(), stdout);
  return finish_output();
}

}  // namespace qm::cli
