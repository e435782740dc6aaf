/*
 * Checks the decisions around a package download: decoding the release document, choosing the
 * asset, allowing a redirect and pacing the progress messages. Asset rows start from one valid
 * asset and change a single field, so a failing row points at one rule. Redirects and documents
 * are tables of inputs with a yes or no answer, and the progress reporter runs on a clock that the
 * test sets.
 */
#include "installer/release.h"

#include <gtest/gtest.h>

#include "installer/installer.h"

// Linked with the default build settings: GitHub's own host names.
namespace installer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view Package = "codex-package-x86_64-unknown-linux-musl.tar.gz";
const std::string GoodURL = "https://github.com/openai/codex/releases/download/rust-v1.0.0/" + std::string(Package);
// A SHA-256 digest is 32 bytes, hence 64 hex digits; the rows with 63 and 65 digits sit on either
// side.
const std::string GoodDigest = "sha256:" + std::string(64, 'a');
constexpr std::string_view NoPackage = "当前官方版本暂未提供此平台安装包，请稍后重试。";
constexpr std::string_view Incomplete = "官方安装包验证信息不完整，请稍后重试。";

asset good() { return asset{std::string(Package), GoodURL, GoodDigest, 1000}; }
// The field is a pointer to member, so one helper serves both text and number fields:
// with(&asset::Size, 0) is good() with its size set to 0.
asset with(auto field, auto value) {
  asset a = good();
  a.*field = value;
  return a;
}

struct AssetRow {
  std::string name;
  std::vector<asset> assets;
  std::string want;  // empty: the first matching asset is chosen
};

class SelectAsset : public ::testing::TestWithParam<AssetRow> {};

TEST_P(SelectAsset, Decides) {
  auto got = selectAsset(GetParam().assets, Package);
  if (GetParam().want.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    // In the AmongOthers row the front asset has another name but the same URL and digest as the
    // one chosen, so this comparison holds there too. A new row whose match is not at the front
    // must keep those two fields equal.
    EXPECT_EQ(got->URL, GetParam().assets.front().URL);
    EXPECT_EQ(got->Digest, GetParam().assets.front().Digest);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), GetParam().want);
  }
}

// Two messages separate the refusals: no asset of exactly that name, case included, expects
// NoPackage, while a matching name with a bad URL, digest or size expects Incomplete.
// FirstOfTwoDecides puts a good asset behind a bad one of the same name and still expects the
// error, so selection must not move on to a later match. MaxPackageSize itself is accepted and one
// more is refused.
std::vector<AssetRow> assetRows() {
  const std::string bad(Incomplete);
  std::vector<AssetRow> rows = {
      {"Good", {good()}, ""},
      {"UpperCaseDigestPassesTheCheck", {with(&asset::Digest, "sha256:" + std::string(64, 'A'))}, ""},
      {"LargestSize", {with(&asset::Size, MaxPackageSize)}, ""},
      {"AmongOthers", {with(&asset::Name, "codex-x86_64-apple-darwin.tar.gz"), good()}, ""},
      {"NoAssets", {}, std::string(NoPackage)},
      {"NameDiffersInCase", {with(&asset::Name, "Codex-package-x86_64-unknown-linux-musl.tar.gz")}, std::string(NoPackage)},
      {"FirstOfTwoDecides", {with(&asset::Size, 0), good()}, bad},
      {"SizeZero", {with(&asset::Size, 0)}, bad},
      {"SizeNegative", {with(&asset::Size, -1)}, bad},
      {"SizeOverLimit", {with(&asset::Size, MaxPackageSize + 1)}, bad},
      {"DigestNoPrefix", {with(&asset::Digest, std::string(64, 'a'))}, bad},
      {"DigestOtherAlgorithm", {with(&asset::Digest, "sha512:" + std::string(64, 'a'))}, bad},
      {"Digest63", {with(&asset::Digest, "sha256:" + std::string(63, 'a'))}, bad},
      {"Digest65", {with(&asset::Digest, "sha256:" + std::string(65, 'a'))}, bad},
      {"DigestNotHex", {with(&asset::Digest, "sha256:" + std::string(63, 'a') + "g")}, bad},
  };
  // These are stricter than the redirect rules: objects.githubusercontent.com is refused as the
  // starting address, though the Redirect table allows it as a later hop. Port 443 is refused even
  // though it is the default for https, and the host must match in case.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"Http", "http://github.com/openai/codex/releases/download/x/p"},
      {"Port", "https://github.com:443/openai/codex/releases/download/x/p"},
      {"UserInfo", "https://user@github.com/openai/codex/releases/download/x/p"},
      {"OtherHost", "https://example.com/openai/codex/releases/download/x/p"},
      {"AssetHost", "https://objects.githubusercontent.com/openai/codex/releases/download/x/p"},
      {"HostCase", "https://GitHub.com/openai/codex/releases/download/x/p"},
      {"OtherPath", "https://github.com/openai/codex/releases/latest"},
      {"OtherRepository", "https://github.com/evil/codex/releases/download/x/p"},
      {"NotAURL", "not a url"},
  };
  for (const auto& [name, url] : urls) rows.push_back({"URL" + name, {with(&asset::URL, url)}, bad});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Assets, SelectAsset, ::testing::ValuesIn(assetRows()),
                         [](const auto& info) { return info.param.name; });

struct RedirectRow {
  std::string name;
  std::string next;
  // Counts the original request as well. With 4, one request and three redirects lie behind, so
  // the next hop is the fourth redirect and still allowed; with 5 it would be the fifth and is
  // refused.
  std::size_t requestsSoFar;
  bool allowed;
};

class Redirect : public ::testing::TestWithParam<RedirectRow> {};

TEST_P(Redirect, Decides) {
  const std::vector<std::string> via(GetParam().requestsSoFar, "https://api.github.com/");
  EXPECT_EQ(redirectAllowed(GetParam().next, via), GetParam().allowed);
}

// The scheme may be in any case, but the host must match exactly and as a whole, so
// github.com.example.com fails. An "@" is refused even with nothing before it.
INSTANTIATE_TEST_SUITE_P(
    Hops, Redirect,
    ::testing::Values(RedirectRow{"ApiHost", "https://api.github.com/x", 1, true},
                      RedirectRow{"DownloadHost", "https://github.com/x", 1, true},
                      RedirectRow{"ObjectsHost", "https://objects.githubusercontent.com/x?sig=1", 1, true},
                      RedirectRow{"AssetsHost", "https://release-assets.githubusercontent.com/x", 1, true},
                      RedirectRow{"SchemeCase", "HTTPS://github.com/x", 1, true},
                      RedirectRow{"FourthRedirect", "https://github.com/x", 4, true},
                      RedirectRow{"FifthRedirect", "https://github.com/x", 5, false},
                      RedirectRow{"Http", "http://github.com/x", 1, false},
                      RedirectRow{"Port", "https://github.com:8443/x", 1, false},
                      RedirectRow{"UserInfo", "https://a:b@github.com/x", 1, false},
                      RedirectRow{"EmptyUserInfo", "https://@github.com/x", 1, false},
                      RedirectRow{"OtherHost", "https://github.com.example.com/x", 1, false},
                      RedirectRow{"HostCase", "https://GITHUB.com/x", 1, false},
                      RedirectRow{"Ftp", "ftp://github.com/x", 1, false}),
    [](const auto& info) { return info.param.name; });

struct DocumentRow {
  std::string name;
  std::string text;
  // Tells whether decoding succeeds; the decoded values are checked in DecodeRelease.
  bool ok;
};

class Document : public ::testing::TestWithParam<DocumentRow> {};

TEST_P(Document, Decodes) { EXPECT_EQ(decodeRelease(GetParam().text).has_value(), GetParam().ok); }

// A null is accepted as the document, a member or a list entry, while a value of the wrong type is
// refused. 9223372036854775808 is 2^63, one more than a signed 64-bit size can hold. The deep
// nesting sits under "other", a member the Full row gets through with, so the depth limit has to
// cover members that are otherwise ignored.
INSTANTIATE_TEST_SUITE_P(
    Release, Document,
    ::testing::Values(DocumentRow{"Full", R"({"tag_name":"v1","assets":[{"name":"a","size":5}],"other":[1]})", true},
                      DocumentRow{"Null", "null", true}, DocumentRow{"NullMembers", R"({"tag_name":null,"assets":[null]})", true},
                      DocumentRow{"Array", "[]", false}, DocumentRow{"Truncated", R"({"tag_name":"v1")", false},
                      DocumentRow{"TagNotText", R"({"tag_name":1})", false},
                      DocumentRow{"AssetsNotList", R"({"assets":{}})", false},
                      DocumentRow{"SizeFraction", R"({"assets":[{"size":1.5}]})", false},
                      DocumentRow{"SizeText", R"({"assets":[{"size":"5"}]})", false},
                      DocumentRow{"SizeBeyond64Bits", R"({"assets":[{"size":9223372036854775808}]})", false},
                      DocumentRow{"TrailingGarbage", R"({} x)", false},
                      DocumentRow{"NestedPastTheLimit", R"({"tag_name":"v1","other":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}", false}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeRelease, KeepsTagAndAssetsInOrder) {
  auto got = decodeRelease(
      R"({"tag_name":"rust-v0.1","assets":[{"name":"a","browser_download_url":"u","digest":"d","size":-7},{"name":"b"}]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tag, "rust-v0.1");
  ASSERT_EQ(got->Assets.size(), 2u);
  EXPECT_EQ(got->Assets[0].URL, "u");
  EXPECT_EQ(got->Assets[0].Digest, "d");
  // A negative size survives decoding; selectAsset is where it is refused.
  EXPECT_EQ(got->Assets[0].Size, -7);
  EXPECT_EQ(got->Assets[1].Name, "b");
}

// Passes on an x86_64 Linux build, the platform in the expected package name.
TEST(TargetFor, ThisMachineHasItsLinuxPackage) {
  const auto row = targetFor();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Package, Package);
  EXPECT_EQ(row->Executable, "codex");
}

// The reporter against a clock the test moves by hand.
class Throttle : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> texts;
  // Declared last, so that now and texts exist before its callbacks can use them. With a total of
  // 200, a count of 100 is shown as 50%.
  progressReporter reporter{[this](const std::string& t) { texts.push_back(t); }, "v9", 200, [this] { return now; }};
};

// The arguments are running totals, and the wait counts from the last message shown, not the last
// call. The call at 799 ms is dropped without restarting the wait, so the one at 800 ms gets
// through. A count of 1 is half a percent and appears as 0%.
TEST_F(Throttle, FirstThenEvery800msAndAlwaysTheLast) {
  reporter(1);        // the first chunk
  now += 799ms;
  reporter(50);       // too soon
  now += 1ms;
  reporter(100);      // 800 ms after the first
  reporter(199);      // too soon
  reporter(200);      // the whole package, however soon
  EXPECT_EQ(texts, (std::vector<std::string>{"正在下载官方 Codex v9：0%…", "正在下载官方 Codex v9：50%…",
                                             "正在下载官方 Codex v9：100%…"}));
}

TEST_F(Throttle, WithoutCallbackNothingHappens) {
  progressReporter silent(nullptr, "v9", 200, [this] { return now; });
  // The full total is reported however soon it comes, so this call would produce a message if
  // there were a callback.
  silent(200);
  EXPECT_TRUE(texts.empty());
}

}  // namespace
}  // namespace installer
