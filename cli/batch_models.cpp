/*
 * Turns the paths given to a batch into a flat list of entries, and computes the SHA-256 values
 * that identify content. For a folder, findModels lets one Search walk the tree depth first, then
 * moves what it found and what it passed over into the result. The set of searched folders lasts
 * across the arguments, while the two result lists are emptied for each folder argument. An
 * interruption ends the walk early, and the entries gathered so far are still returned.
 */
#include "cli/batch_models.h"

#include "cli/batch_progress.h"
#include "cli/batch_results.h"

#include <nettle/sha2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;
using FolderId = std::pair<dev_t, ino_t>;

// The extension is compared in lower case, so "Amp.NAM" counts too. The unsigned char parameter
// keeps bytes above 0x7F from reaching tolower as negative values, which would be undefined.
bool isModelFile(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".nam" || ext == ".json";
}

// One search of a folder tree.
struct Search {
  // Device and inode identify a folder whatever path or link leads to it. This stays {0, 0} when
  // the output folder cannot be examined, for example because it does not exist yet.
  FolderId out{};
  std::set<FolderId> searched;
  std::vector<std::string> found;
  std::vector<Entry> skipped;

  void skip(const fs::path& path, std::string reason) {
    Entry e;
    e.path = path.string();
    e.status = "skipped";
    e.message = std::move(reason);
    skipped.push_back(std::move(e));
  }

  // Why a folder is not searched, or nothing.
  std::string reasonToPass(const fs::path& folder, const struct stat& info) {
    const FolderId id{info.st_dev, info.st_ino};
    if (id == out) return "the output folder of this batch";
    // The output folder is tested before this insertion, so it keeps its own reason however often
    // it is met. A folder is recorded before its contents are searched, which ends the recursion
    // when a link inside it leads back to it.
    if (!searched.insert(id).second) return "a folder searched already (through another path or a link)";
    const std::string kind = batchFolderKind(folder);
    if (kind == "result") return "a model's result from a batch";
    if (kind == "output") return "the output folder of another batch";
    return {};
  }

  // Searches a folder that may be searched; returns its error, if any.
  std::error_code searchFolder(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> children;
    // The listing is completed before a child is looked at, so that it can be sorted. An error
    // while advancing ends the loop as well, and then none of the children listed so far is
    // searched.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return ec;
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
      // An interruption is not reported as an error, or the caller would record the folder as one
      // that cannot be searched.
      if (InterruptionGuard::interrupted()) return {};
      struct stat info {};
      // stat follows links. When it fails but lstat finds a link, the fault lies with the link's
      // target. Other unreadable children are reported if they have a model's name and dropped
      // silently if not.
      if (::stat(child.c_str(), &info) != 0) {
        struct stat link {};
        if (::lstat(child.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
          skip(child, errno == ENOENT ? "a link to nothing"
                                      : std::string("a link that cannot be followed: ") + std::strerror(errno));
        else if (isModelFile(child))
          skip(child, std::string("cannot read: ") + std::strerror(errno));
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        if (const std::string reason = reasonToPass(child, info); !reason.empty()) {
          skip(child, reason);
          continue;
        }
        // An unreadable folder below the argument costs just one skipped entry, and the search
        // goes on with its siblings. For the argument itself, findModels makes a failed entry
        // instead.
        if (const std::error_code error = searchFolder(child))
          skip(child, "cannot search the folder: " + error.message());
      } else if (isModelFile(child)) {
        if (S_ISREG(info.st_mode))
          found.push_back(child.string());
        else
          skip(child, "not a regular file");
      }
    }
    return {};
  }
};

}  // namespace

std::vector<Entry> findModels(const std::vector<std::string>& paths, const fs::path& out) {
  std::vector<Entry> entries;
  Search search;
  struct stat outInfo {};
  if (::stat(out.c_str(), &outInfo) == 0) search.out = {outInfo.st_dev, outInfo.st_ino};
  for (const std::string& path : paths) {
    if (InterruptionGuard::interrupted()) break;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // The searched set is deliberately not cleared here: with the arguments "a" and "a/b", the
      // second becomes a skipped entry because the first search already went through it.
      search.found.clear();
      search.skipped.clear();
      if (const std::string reason = search.reasonToPass(path, info); !reason.empty()) {
        search.skip(path, reason);
      } else if (const std::error_code ec = search.searchFolder(path)) {
        Entry bad;
        bad.path = path;
        bad.status = "failed";
        bad.message = "cannot search the folder: " + ec.message();
        entries.push_back(bad);
      }
      // The walk ordered paths by component, this sort orders them by byte: "a/b.nam" now comes
      // before "a/b/x.nam", because '.' is smaller than '/', although folder b was searched first.
      std::sort(search.found.begin(), search.found.end());
      for (std::string& f : search.found) {
        entries.emplace_back();
        entries.back().path = std::move(f);
      }
      for (Entry& e : search.skipped) entries.push_back(std::move(e));
    } else {
      // A file named directly is accepted whatever its extension; the name filter applies to the
      // contents of folders.
      Entry e;
      e.path = path;
      std::error_code ec;
      const fs::file_status status = fs::status(path, ec);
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

namespace {

std::string hexDigest(sha256_ctx& context) {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  std::string hex;
  for (std::uint8_t b : digest) {
    // Two hexadecimal digits and the terminating null, so the 32 bytes of the digest become 64
    // characters.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace

std::string sha256OfFile(const std::string& path, std::string& error, bool interruptible) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return {};
  }
  sha256_ctx context;
  sha256_init(&context);
  std::vector<char> buffer(1 << 16);
  while (in) {
    if (interruptible && InterruptionGuard::interrupted()) {
      error = "interrupted";
      return {};
    }
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and sets the fail bit, so gcount tells how much of the buffer
    // is new. A file of 100000 bytes is hashed as 65536 and then 34464.
    sha256_update(&context, static_cast<std::size_t>(in.gcount()),
                  reinterpret_cast<const std::uint8_t*>(buffer.data()));
  }
  if (in.bad()) {
    error = "read error";
    return {};
  }
  return hexDigest(context);
}

std::string sha256OfText(const std::string& text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  return hexDigest(context);
}

std::string modelArchitecture(const std::string& path) {
  constexpr std::uintmax_t kMaxBytes = 256u << 20;  // beyond any real model
  std::error_code ec;
  // On failure file_size returns the largest possible value, so an unreadable file is turned away
  // here as well as an oversized one.
  if (fs::file_size(path, ec) > kMaxBytes || ec) return {};
  std::ifstream in(path, std::ios::binary);
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so leads to the empty result.
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (document.is_object() && document.contains("architecture") && document["architecture"].is_string())
    return document["architecture"].get<std::string>();
  return {};
}

}  // namespace ombrel::cli
