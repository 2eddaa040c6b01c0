#include "cli/commands.h"

#include <filesystem>
#include <system_error>

namespace ombrel::cli {

namespace fs = std::filesystem;

namespace {

// Folder of the running executable, with symbolic links resolved; empty when
// the system does not tell.
fs::path executableDir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path();
}

}  // namespace

// An installed tool finds the model at the same place relative to itself
// wherever the prefix was put (bin/../share/ombrel/models). The tool in the
// build tree, where the build writes it, uses the source tree's models/.
std::string demoModelPath() {
  const fs::path dir = executableDir();
  std::error_code error;
  const fs::path installed = (dir / OMBREL_INSTALLED_MODELS_DIR / "demo.nam").lexically_normal();
  if (!dir.empty() && fs::is_regular_file(installed, error)) return installed.string();
  const fs::path sourceModel = fs::path(OMBREL_SOURCE_MODELS_DIR) / "demo.nam";
  if (!dir.empty() && fs::equivalent(dir, OMBREL_BUILD_TOOL_DIR, error) && fs::is_regular_file(sourceModel, error)) {
    return sourceModel.string();
  }
  throw CliFailure("the demo model is not installed next to this program (looked for " +
                   (dir.empty() ? fs::path(OMBREL_INSTALLED_MODELS_DIR) / "demo.nam" : installed).string() +
                   "); give a model file: ombrel analyze MODEL.nam");
}

}  // namespace ombrel::cli
