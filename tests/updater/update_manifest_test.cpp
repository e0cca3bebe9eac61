/*
 * Feeds manifest texts to parse_update_manifest with a fixed platform and current version, and
 * checks the three possible outcomes: an offer, no offer, or an error. The result is nested to
 * match, with an outer value when the manifest could be used and an inner one when it offers
 * something newer. The tests need no network or files.
 */
#include "updater/update_manifest.h"

#include <gtest/gtest.h>

namespace brimtrace {
namespace {

constexpr const char* kPlatform = "linux-x86_64";
// The version lists below are chosen around this value, so changing it changes which of them count
// as newer.
constexpr const char* kCurrent = "0.1.7";

TEST(UpdateManifest, OffersANewerVersionWithItsDownloadForThisPlatform) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* url;
  };
  // Both layouts carry the same version, notes, date and signature, so only the URL differs
  // between rows. The first also holds a Windows entry, which shows that the platform key selects
  // the download.
  const Case cases[] = {
      {"platform map",
       R"({"version":"0.2.0","notes":"Faster capture","pub_date":"2026-12-01T10:00:00Z",
           "platforms":{"windows-x86_64":{"url":"https://h/win.exe","signature":"w"},
                        "linux-x86_64":{"url":"https://h/linux","signature":"c2ln"}}})",
       "https://h/linux"},
      {"single platform at the top level",
       R"({"version":"0.2.0","notes":"Faster capture","pub_date":"2026-12-01T10:00:00Z",
           "url":"https://h/only","signature":"c2ln"})",
       "https://h/only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parse_update_manifest(c.manifest, kPlatform, kCurrent);
    ASSERT_TRUE(offer.has_value()) << offer.error().chain();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "0.2.0");
    EXPECT_EQ((*offer)->notes, "Faster capture");
    EXPECT_EQ((*offer)->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ((*offer)->url, c.url);
    EXPECT_EQ((*offer)->signature, "c2ln");
  }
}

TEST(UpdateManifest, OffersNothingUnlessTheVersionIsNewer) {
  // Not even a missing download matters when there is nothing newer to fetch.
  for (const char* version : {"0.1.7", "0.1.7.0", "0.1.6", "0.1.7-rc1"}) {
    SCOPED_TRACE(version);
    std::string manifest = std::string(R"({"version":")") + version + R"(","platforms":{}})";
    auto offer = parse_update_manifest(manifest, kPlatform, kCurrent);
    ASSERT_TRUE(offer.has_value()) << offer.error().chain();
    EXPECT_FALSE(offer->has_value());
  }
  auto offer = parse_update_manifest(R"({"version":"0.1.7.1","url":"u","signature":"s"})",
                                     kPlatform, kCurrent);
  ASSERT_TRUE(offer.has_value());
  EXPECT_TRUE(offer->has_value());
}

TEST(UpdateManifest, RejectsManifestsItCannotUse) {
  struct Case {
    const char* manifest;
    const char* error;
  };
  // These rows fix the wording for each cause. A platform missing from the map has "no download",
  // while an entry lacking its signature, or a top-level signature lacking its URL, has "no signed
  // download". The versions given as text are newer than the current one where the download is at
  // issue, since otherwise its absence would not be an error.
  const Case cases[] = {
      {"not json", "update manifest is not valid JSON"},
      {R"({"version":"0.2.0","version":"0.1.0","url":"u","signature":"s"})",
       "update manifest is not valid JSON"},  // a doubled key could hide a second version
      {R"(["0.2.0"])", "update manifest is not a JSON object"},
      {R"({"notes":"x","url":"u","signature":"s"})", "update manifest has no version"},
      {R"({"version":2,"url":"u","signature":"s"})", "update manifest field version is not text"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "update manifest has no download for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "update manifest has no signed download for linux-x86_64"},
      {R"({"version":"0.2.0","signature":"s"})",
       "update manifest has no signed download for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":[]})", "update manifest field platforms is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto offer = parse_update_manifest(c.manifest, kPlatform, kCurrent);
    ASSERT_FALSE(offer.has_value());
    EXPECT_EQ(offer.error().message(), c.error);
  }
}

}  // namespace
}  // namespace brimtrace
