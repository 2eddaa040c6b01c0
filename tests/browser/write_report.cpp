// Writes DIR/report.html from DIR/summary.json with the batch's page
// generator, for pages of folders a test or a measurement made by hand.
//   write_report DIR [DONE TOTAL]   (DONE and TOTAL: a page of a batch still running)
#include "cli/commands.h"
#include "cli/report_page.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: write_report DIR [DONE TOTAL]\n");
    return 2;
  }
  try {
    const std::filesystem::path dir(argv[1]);
    std::ifstream in(dir / "summary.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ombrel::cli::ReportProgress progress;
    if (argc == 4) {
      progress.running = true;
      progress.done = std::strtoull(argv[2], nullptr, 10);
      progress.total = std::strtoull(argv[3], nullptr, 10);
    }
    ombrel::cli::writeReportPage(dir, nlohmann::ordered_json::parse(text), progress);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_report: %s\n", e.what());
    return 1;
  }
  return 0;
}
