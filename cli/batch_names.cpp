#include "cli/batch_names.h"

#include <cctype>
#include <filesystem>
#include <utility>

namespace ombrel::cli {

std::string outputName(const std::string& path, const std::string& sha256) {
  std::string stem = std::filesystem::path(path).stem().string();
  for (char& c : stem)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  if (stem.size() > 64) stem.resize(64);
  if (stem.empty() || stem[0] == '.') stem = "model" + stem;
  return stem + "-" + sha256.substr(0, 16);
}

std::string outputsText(const BatchOutputs& outputs) {
  std::string text;
  for (auto [on, name] : {std::pair{outputs.ir, "ir"}, {outputs.plot, "plot"}, {outputs.evaluate, "evaluate"}})
    if (on) text += text.empty() ? name : std::string(",") + name;
  return text.empty() ? "event" : "event," + text;
}

}  // namespace ombrel::cli
