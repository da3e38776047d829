// The embedded interface files: the generator keeps every byte, picks the
// content type by extension and answers the lookup rules; the real build
// carries an index.html whose references all resolve.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "desktop/assets.hpp"

namespace lunvar::test {
const desktop::Asset* FindFixtureAsset(std::string_view path);
}

namespace {
namespace fs = std::filesystem;
using lunvar::desktop::Asset;
using lunvar::desktop::FindAsset;
using lunvar::test::FindFixtureAsset;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedFiles, EveryFileIsEmbeddedByteForByte) {
  const fs::path root = LUNVAR_EMBED_FIXTURE_DIR;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    const Asset* asset = FindFixtureAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->body, Slurp(entry.path())) << path;
  }
  EXPECT_EQ(files, 5);
}

TEST(EmbeddedFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/nested/deep/style.CSS", "text/css; charset=utf-8"},  // extension case does not matter
      {"/data.json", "application/json"},
      {"/empty.txt", "text/plain; charset=utf-8"},
      {"/all-bytes.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const Asset* asset = FindFixtureAsset(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->contentType, c.type) << c.path;
  }
}

TEST(EmbeddedFiles, LookupRules) {
  struct Case {
    const char* request;
    const char* found;  // nullptr: no file
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/?x=1", "/index.html"},
      {"/index.html?v=2#top", "/index.html"},
      {"/nested/deep/style.CSS#x", "/nested/deep/style.CSS"},
      {"/empty.txt", "/empty.txt"},
      {"/missing.js", nullptr},
      {"/nested", nullptr},
      {"/nested/", nullptr},
      {"index.html", nullptr},
      {"/INDEX.HTML", nullptr},
      {"/nested/deep/../../index.html", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* asset = FindFixtureAsset(c.request);
    if (c.found == nullptr) {
      EXPECT_EQ(asset, nullptr) << c.request;
    } else {
      ASSERT_NE(asset, nullptr) << c.request;
      EXPECT_EQ(asset->path, c.found) << c.request;
    }
  }
  const Asset* empty = FindFixtureAsset("/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->body.empty());
}

// The interface as built: "/" is its index.html and every script, style
// sheet and picture it names is there with a fitting type.
TEST(InterfaceFiles, IndexAndItsReferences) {
  const Asset* index = FindAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>Lunvar客户端</title>"), std::string_view::npos);

  const std::string html(index->body);
  const std::regex ref(R"re((?:src|href)="\.?(/assets/[^"]+)")re");
  int refs = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
    const std::string path = (*it)[1];
    const Asset* asset = FindAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_FALSE(asset->body.empty()) << path;
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset->contentType, "text/javascript; charset=utf-8");
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(asset->contentType, "text/css; charset=utf-8");
    }
    ++refs;
  }
  EXPECT_GE(refs, 2) << "index.html names no script or style sheet under /assets/";
  EXPECT_EQ(FindAsset("/assets/no-such-file.js"), nullptr);
}

// The views after the dashboard are chunks of their own that the entry
// script fetches by relative path ("./TunnelsView-abc.js"): each is embedded
// under /assets/ with a type a browser runs as a module or applies as a style.
TEST(InterfaceFiles, TheChunksTheEntryScriptFetchesAreEmbedded) {
  const Asset* index = FindAsset("/");
  ASSERT_NE(index, nullptr);
  const std::string html(index->body);
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(html, entry, std::regex(R"re(src="\.?(/assets/[^"]+\.js)")re")));
  const Asset* script = FindAsset(entry[1].str());
  ASSERT_NE(script, nullptr) << entry[1];

  const std::string js(script->body);
  const std::regex chunk(R"re("\./([A-Za-z0-9_.-]+\.(js|css))")re");
  int chunks = 0;
  for (std::sregex_iterator it(js.begin(), js.end(), chunk), end; it != end; ++it) {
    const std::string path = "/assets/" + (*it)[1].str();
    const Asset* asset = FindAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_FALSE(asset->body.empty()) << path;
    EXPECT_EQ(asset->contentType, (*it)[2] == "js" ? "text/javascript; charset=utf-8"
                                                   : "text/css; charset=utf-8")
        << path;
    ++chunks;
  }
  EXPECT_GE(chunks, 6) << "the entry script fetches no view of its own";
}

}  // namespace
