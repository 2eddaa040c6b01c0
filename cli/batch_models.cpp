#include "cli/batch_models.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

bool isModelFile(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".nam" || ext == ".json";
}

}  // namespace

std::vector<Entry> findModels(const std::vector<std::string>& paths, const fs::path& out) {
  std::vector<Entry> entries;
  std::error_code ec;
  const fs::path outCanonical = fs::weakly_canonical(out, ec);
  for (const std::string& path : paths) {
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
      std::vector<std::string> found;
      fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && fs::weakly_canonical(it->path(), ec) == outCanonical) {
          it.disable_recursion_pending();  // the results of this batch are no models
          continue;
        }
        if (it->is_regular_file(ec) && isModelFile(it->path())) found.push_back(it->path().string());
      }
      if (ec) {
        Entry bad;
        bad.path = path;
        bad.status = "failed";
        bad.message = "cannot search the folder: " + ec.message();
        entries.push_back(bad);
        ec.clear();
      }
      std::sort(found.begin(), found.end());
      for (std::string& f : found) {
        entries.emplace_back();
        entries.back().path = std::move(f);
      }
    } else {
      Entry e;
      e.path = path;
      if (!fs::exists(status)) {
        e.status = "failed";
        e.message = "no such file or folder";
      } else if (!fs::is_regular_file(status)) {
        e.status = "failed";  // reading a FIFO or a device could wait forever
        e.message = "not a regular file";
      }
      entries.push_back(e);
    }
  }
  return entries;
}

std::string sha256OfFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return {};
  }
  sha256_ctx context;
  sha256_init(&context);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha256_update(&context, static_cast<std::size_t>(in.gcount()),
                  reinterpret_cast<const std::uint8_t*>(buffer.data()));
  }
  if (in.bad()) {
    error = "read error";
    return {};
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  std::string hex;
  for (std::uint8_t b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace ombrel::cli
