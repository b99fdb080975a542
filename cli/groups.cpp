// qm groups SCAN_FOLDER [--json | --csv]: every set of identical files of a kept scan.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"
#include "qm/catalogue.h"
#include "qm/json.h"
#include "qm/report.h"
#include "qm/text.h"

namespace qm::cli {

namespace {

enum class Format { text, json, csv };

// gb_text rounds (so 5 × "2 MB" may free "8 MB") and shows anything under
// 1 KB as "1 KB": the exact count goes beside it.
std::string amount(std::uint64_t bytes) {
  std::string exact = thousands(bytes) + (bytes == 1 ? " byte" : " bytes");
  return bytes >= 1000 ? gb_text(bytes) + " (" + exact + ")" : exact;
}

std::string heading(const catalogue::CopyGroup& g) {
  const std::uint64_t extra = g.paths.size() - 1;
  std::string line = thousands(g.paths.size()) + " copies of " + amount(g.size) + " each; removing ";
  line += extra == 1 ? "the extra one" : "the " + thousands(extra) + " extra";
  line += g.freed_bytes == 0 ? " frees nothing, as they share their storage." : " frees " + amount(g.freed_bytes) + ".";
  return line + "\n";
}

// RFC 4180: a field holding a comma, a quote or a line break goes in quotes,
// its quotes doubled.
void put_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

int groups(Args args) {
  std::string_view folder;
  bool have_folder = false, options_done = false;
  Format format = Format::text;
  for (std::string_view a : args) {
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && (a == "--json" || a == "--csv")) {
      Format asked = a == "--json" ? Format::json : Format::csv;
      if (format != Format::text && format != asked) return usage_error("qm groups takes --json or --csv, not both.");
      format = asked;
    } else if (!options_done && a.starts_with("-") && a.size() > 1) {
      return usage_error("qm groups has no option " + std::string(a) + ".");
    } else if (have_folder) {
      return usage_error("qm groups takes one scan folder.");
    } else {
      folder = a;
      have_folder = true;
    }
  }
  if (!have_folder) return usage_error("qm groups needs the scan folder to read.");

  Result<catalogue::CopyGroups> read = catalogue::read_copy_groups(std::string(folder));
  if (!read) return failed(read.error());
  if (!read->exact)
    say("This scan was kept by an older Quillmoor: each extra copy counts its full size, also where copies share "
        "their storage, and paths that are not UTF-8 show U+FFFD.");

  // On a terminal, control characters never reach it raw, whatever the format;
  // elsewhere the text form keeps a path's bytes, so a program can use it.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  auto shown = [terminal](const std::string& path) {
    return terminal ? text::for_terminal(path) : text::controls_escaped(path);
  };
  auto as_text = [terminal](const std::string& path) {
    return terminal ? text::for_terminal(path) : text::lossy(path);
  };

  std::string out;
  if (format == Format::csv) out = "digest,size,freed_bytes,path\r\n";
  if (format == Format::text && read->groups.empty()) out = "No copies found in this scan.\n";
  bool first = true;
  for (const catalogue::CopyGroup& g : read->groups) {
    switch (format) {
      case Format::text:
        if (!first) out += '\n';
        out += heading(g);
        for (const std::string& p : g.paths) out += shown(p) + "\n";
        break;
      case Format::json: {
        json::Writer w;
        w.begin_object();
        w.key("digest").text(g.digest);
        w.key("size").count(g.size);
        w.key("paths").begin_list();
        for (const std::string& p : g.paths) w.text(as_text(p));
        w.end_list();
        w.key("freed_bytes").count(g.freed_bytes);
        w.end_object();
        out += w.take() + "\n";
        break;
      }
      case Format::csv: {
        const std::string numbers = std::to_string(g.size) + "," + std::to_string(g.freed_bytes) + ",";
        for (const std::string& p : g.paths) {
          out += g.digest + "," + numbers;
          put_csv_field(out, as_text(p));
          out += "\r\n";
        }
        break;
      }
    }
    first = false;
    // Written as it goes: a scan may hold hundreds of thousands of groups.
    if (out.size() >= 1 << 16) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return finish_output();
}

}  // namespace qm::cli
