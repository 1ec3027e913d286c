// The pieces of the self-update that read what the code host says: versions, page links and
// the release listing.

#include <gtest/gtest.h>

#include "updater/releases.hpp"
#include "updater/semver.hpp"
#include "updater/update_failure.hpp"

namespace sorvanel::updater {
namespace {

using semver::Version;

TEST(SemVer, PrecedenceAndCompatibility) {
  // Each version ranks below the next.
  const std::vector<std::string> ordered = {
      "0.4.9",        "0.5.0-alpha",   "0.5.0-alpha.1", "0.5.0-alpha.beta",
      "0.5.0-beta.2", "0.5.0-beta.11", "0.5.0-rc.1",    "0.5.0",
      "0.5.1",        "0.6.0",         "0.10.0",        "1.0.0",
      "1.2.3",        "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(Version::parse(ordered[i]), Version::parse(ordered[i + 1])) << ordered[i];
  }
  EXPECT_EQ(Version::parse("1.2.3+build.7"), Version::parse("1.2.3"));

  struct Case {
    const char* current;
    const char* latest;
    bool compatible;
  };
  const Case cases[] = {
      {"0.5.0", "0.5.1", true},  {"0.5.0", "0.6.0", false}, {"0.5.0", "1.0.0", false},
      {"1.2.3", "1.3.0", true},  {"1.2.3", "1.2.4", true},  {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.2.3", false}, {"1.2.3", "0.9.0", false}, {"0.0.1", "0.0.2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(semver::is_compatible(Version::parse(c.current), Version::parse(c.latest)),
              c.compatible)
        << c.current << " -> " << c.latest;
  }
}

TEST(SemVer, MalformedVersionsAreNamed) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
        "1.2.3-a..b", "99999999999999999999.0.0", " 1.2.3"}) {
    try {
      Version::parse(text);
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const semver::SemVerError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("\"" + std::string(text) + "\" is not a "))
          << e.what();
    }
  }
}

TEST(ReleasePages, NextLinkIsFoundAmongTheOthers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(<https://h/r?page=2&per_page=20>; rel="next", <https://h/r?page=1>; rel="first")",
       "https://h/r?page=2&per_page=20"},
      {R"(<https://h/r?page=1>; rel="prev", <https://h/r?page=3>; rel="next")",
       "https://h/r?page=3"},
      {R"(<https://h/a,b>; title="x, y"; rel="last", <https://h/n>;rel=next)", "https://h/n"},
      {R"(<https://h/n>; REL="Next Last")", "https://h/n"},
      {R"(<https://h/r?page=1>; rel="first", <https://h/r?page=5>; rel="last")", std::nullopt},
      {R"(<https://h/nextpage>; rel="nextish")", std::nullopt},
      {"", std::nullopt},
      {"<unclosed; rel=\"next\"", std::nullopt},
  };
  for (const auto& [header, next] : cases) EXPECT_EQ(next_page_url(header), next) << header;
}

TEST(ReleasePages, ListingQuotesWhatTheCodeHostSent) {
  Release r;
  r.name = "say \"hi\"\\";
  r.version = "1.0.0";
  r.date = "d";
  r.body =
      "line\nnext\t\x1b[31mred\xc2\x9b"
      "2J\x7f \xc3\xa9";
  EXPECT_EQ(debug_listing({r}),
            "[\n"
            "    Release {\n"
            "        name: \"say \\\"hi\\\"\\\\\",\n"
            "        version: \"1.0.0\",\n"
            "        date: \"d\",\n"
            "        body: Some(\n"
            "            \"line\\nnext\\t\\u{1b}[31mred\\u{9b}2J\\u{7f} \xc3\xa9\",\n"
            "        ),\n"
            "        assets: [],\n"
            "    },\n"
            "]");
  EXPECT_EQ(debug_listing({}), "[]");
}

TEST(ReleasePages, ReleaseFieldsAreReadFromTheApiForm) {
  const auto releases = parse_release_page(R"([
    {"name": null, "tag_name": "v2.0.0", "description": null, "created_at": "c",
     "assets": {"count": 3, "sources": [{"format": "zip", "url": "s"}],
                "links": [{"id": 1, "name": "n", "url": "u", "direct_asset_url": "d"}]}},
    {"name": "plain", "tag_name": "vv1.0.0", "created_at": "c2"}
  ])");
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].name, "v2.0.0");  // a release without a name shows its tag
  EXPECT_EQ(releases[0].version, "2.0.0");
  EXPECT_FALSE(releases[0].body);
  ASSERT_EQ(releases[0].assets.size(), 1u);  // the source archives are not assets
  EXPECT_EQ(releases[0].assets[0].download_url, "u");
  EXPECT_EQ(releases[1].version, "v1.0.0");  // one "v" is removed, no more
  EXPECT_TRUE(releases[1].assets.empty());
}

}  // namespace
}  // namespace sorvanel::updater
