/*
 * Tests the general helpers together with the regular-expression and string-list helpers of the
 * same directory. Most cases are pairs of input and expected result; the context and lock tests
 * instead check who ends or holds what. The file test works in a temporary directory of its own,
 * named after the process.
 */
#include "internal/common/helpers/helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/common/helpers/regex.h"
#include "internal/common/helpers/strings.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"

using namespace orvo::common;
using namespace orvo::common::helpers;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(RootCtx, EveryDerivedContextFindsTheRoot) {
  auto [pass, cancel] = WithCancel(Context::Background());
  // The pass is its own root here: ctx derives from it and carries a marked context derived from
  // it as well.
  Context ctx = SetRootCtx(pass, pass);
  Context root = GetRootCtx(ctx);
  EXPECT_TRUE(root.ValueAs<bool>(std::string(kIsRootContextKey)).value_or(false));
  // Asking the root for its root gives the same context. Comparing state() checks identity, not
  // equal contents.
  EXPECT_EQ(GetRootCtx(root).state(), root.state());

  // Stands for a request inside the pass, two derivations away from ctx.
  auto [request, endRequest] = WithTimeout(WithValue(ctx, "conn", 1), 1h);
  EXPECT_EQ(GetRootCtx(request).state(), root.state());
  // The root ends with the pass, not with the request.
  endRequest();
  EXPECT_FALSE(root.Done());
  cancel();
  EXPECT_TRUE(root.Done());

  // PanicToError turns the panic of GetRootCtx into an error that the test can look at.
  orvo::Error err = noerrors::PanicToError([] { GetRootCtx(Context::Background()); });
  EXPECT_TRUE(err);
  // The tolerant look-up finds the same root and nothing where there is none.
  ASSERT_TRUE(FindRootCtx(request));
  EXPECT_EQ(FindRootCtx(request)->state(), root.state());
  EXPECT_FALSE(FindRootCtx(Context::Background()));
}

TEST(SleepCtx, EndsWithTheContextOrTheDuration) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // Can return soon only because the context ends after 10 ms. The second call has a context that
  // never ends, so there the duration decides.
  SleepCtx(ctx, 1h);
  EXPECT_TRUE(ctx.Done());
  SleepCtx(Context::Background(), 1ms);
}

TEST(IsLocked, ProbesWithoutKeepingTheLock) {
  std::mutex mu;
  EXPECT_FALSE(IsLocked(mu));
  EXPECT_TRUE(mu.try_lock());  // left free
  bool heldSeen = false;
  // The probe runs in another thread because try_lock on a std::mutex the calling thread already
  // owns is undefined behaviour.
  std::thread([&] { heldSeen = IsLocked(mu); }).join();
  EXPECT_TRUE(heldSeen);
  mu.unlock();
}

TEST(FileExists, OnlyNonDirectories) {
  auto dir = std::filesystem::temp_directory_path() / ("orvo-helpers-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f") << "x";
  EXPECT_TRUE(FileExists((dir / "f").string()));
  EXPECT_FALSE(FileExists(dir.string()));
  EXPECT_FALSE(FileExists((dir / "missing").string()));
  // A path that goes through a regular file makes stat fail, and that counts as not existing.
  EXPECT_FALSE(FileExists((dir / "f" / "below").string()));
  std::filesystem::remove_all(dir);
}

TEST(MessageIDfromTime, SecondsNanosAndAFreshUuid) {
  using namespace std::chrono;
  system_clock::time_point half(seconds(1700000000) + nanoseconds(500000000));
  std::regex shape(R"(1700000000\.500000000-[0-9a-f]{32})");
  std::string a = MessageIDfromTime(half), b = MessageIDfromTime(half);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  std::string five =
      MessageIDfromTime(system_clock::time_point(seconds(1700000000) + nanoseconds(5)));
  // The nanoseconds are not padded with zeros: 5 ns gives ".5-" and not ".000000005-".
  EXPECT_TRUE(five.starts_with("1700000000.5-")) << five;
  EXPECT_TRUE(MessageIDfromTime(system_clock::time_point(seconds(42))).starts_with("42.0-"));
}

TEST(Crlf, LineFeedsBecomeCrLf) {
  struct Case {
    std::string in, text, bytes;
  };
  // U+FFFD in UTF-8, which replaces the invalid byte 0xff in the text form only; the byte form
  // keeps it.
  const std::string R = "\xef\xbf\xbd";
  std::vector<Case> cases = {
      {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n", "\r\n\r\n"},
      {"\r\r\n", "\r\r\n", "\r\r\n"},
      {"й\n", "й\r\n", "й\r\n"},
      {"\xff\n", R + "\r\n", "\xff\r\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringCrlf(c.in), c.text);
    EXPECT_EQ(BytesCrlf(c.in), c.bytes);
  }
}

TEST(PgPasswordEncode, EscapesAllButUnreserved) {
  EXPECT_EQ(PgPasswordEncode("a b+c/d"), "a%20b%2Bc%2Fd");
  EXPECT_EQ(PgPasswordEncode("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(PgPasswordEncode("@:%?#&='\"\\"), "%40%3A%25%3F%23%26%3D%27%22%5C");
  // Each Cyrillic letter is two bytes in UTF-8 and so becomes two escapes.
  EXPECT_EQ(PgPasswordEncode("пароль"), "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C");
}

TEST(Imap4Utf7, ConvertsOrGivesEmpty) {
  EXPECT_EQ(ToImap4Utf7("Отправленные"), "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-");
  EXPECT_EQ(FromImap4Utf7("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"), "Отправленные");
  // Two encoded runs directly after each other are refused, although each would decode by itself;
  // a raw tab is refused as well.
  EXPECT_EQ(FromImap4Utf7("&BBIERQ-&BBIERQ-"), "");
  EXPECT_EQ(FromImap4Utf7("Sent\t"), "");
  EXPECT_EQ(ToImap4Utf7("A&B"), "A&-B");
}

TEST(Regex, GroupsOfTheFirstMatch) {
  Regex re = Regex::MustCompile(R"((?P<key>[a-z]+)=(?<value>\d*)(x)?)");
  // The unnamed group (x)? takes no part in this match, so the empty name maps to an empty text.
  GroupMap m = ReGroupsToMap(re, "-- ab=12 cd=3");
  EXPECT_EQ(m, (GroupMap{{"", ""}, {"key", "ab"}, {"value", "12"}}));
  // The last unnamed group wins the empty name; here it matched.
  m = ReGroupsToMap(re, "k=x");
  EXPECT_EQ(m[""], "x");
  EXPECT_TRUE(ReGroupsToMap(re, "NONE").empty());
  // Without unnamed groups the whole match stands under "".
  m = ReGroupsToMap(Regex::MustCompile(R"((?P<n>\d+))"), "ab 42 c");
  EXPECT_EQ(m, (GroupMap{{"", "42"}, {"n", "42"}}));
  EXPECT_TRUE(Regex::MustCompile("^a.c$").MatchString("abc"));
  // The dollar sign matches only at the very end, not before a final line feed.
  EXPECT_FALSE(Regex::MustCompile("^a.c$").MatchString("abc\n"));
  // The dot takes a whole character, here two bytes long.
  EXPECT_TRUE(Regex::MustCompile("^.$").MatchString("ж"));
}

TEST(Regex, EveryMatchLeftToRight) {
  Regex re = Regex::MustCompile(R"((?P<item>BODY|UID|FLAGS)(?:\[(?P<sec>[^\]]*)\])?)");
  auto all = ReGroupsToMapMultiple(re, "UID FLAGS BODY[HEADER] BODY[]");
  // Groups that took no part and groups that matched nothing look the same: "sec" is empty for
  // both FLAGS and BODY[].
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["item"], "UID");
  EXPECT_EQ(all[1]["sec"], "");
  EXPECT_EQ(all[2]["sec"], "HEADER");
  EXPECT_EQ(all[3]["item"], "BODY");
  EXPECT_TRUE(ReGroupsToMapMultiple(re, "nothing").empty());

  // Empty matches: one per position, none right after a non-empty match.
  auto empties = ReGroupsToMapMultiple(Regex::MustCompile("a*"), "baaby");
  Strings got;
  for (auto& m : empties) got.push_back(m[""]);
  // In "baaby" the matches are empty before the first b, "aa", empty before y and empty at the
  // end. The position right after "aa" gives none.
  EXPECT_EQ(got, (Strings{"", "aa", "", ""}));
  auto perChar = ReGroupsToMapMultiple(Regex::MustCompile(""), "жй");
  // Positions are counted in characters: before, between and after the two letters, although they
  // take four bytes.
  EXPECT_EQ(perChar.size(), 3u);
}

TEST(Regex, BadPatternIsAnError) {
  auto r = Regex::Compile("(unclosed");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("error parsing regexp: ")) << r.error().Text();
  EXPECT_THROW(Regex::MustCompile("[z-a]"), noerrors::Panicked);
}

TEST(StringSlices, TrimFilterAndCase) {
  EXPECT_EQ(StringSliceWoEmpty(Strings{" a ", "", "  "}), (Strings{"a"}));
  // Trimming covers Unicode white space such as U+3000 and leaves the blank inside the text alone.
  EXPECT_EQ(StringSliceWoEmpty(Strings{"\u3000x y\t", "\n"}), (Strings{"x y"}));
  EXPECT_EQ(StringSliceNoSpaces(Strings{"a b"}), (Strings{"ab"}));
  // Blanks go everywhere, but a tab inside the text stays. A no-break space alone is trimmed to
  // nothing and the entry is dropped.
  EXPECT_EQ(StringSliceNoSpaces(Strings{" a\tb c ", " ", "\u00a0"}), (Strings{"a\tbc"}));
  EXPECT_EQ(StringToNoEmptyLower("  User Name@Example.COM "), "username@example.com");
  EXPECT_EQ(StringToNoEmptyLower(" ИВАН Петров "), "иванпетров");
  EXPECT_EQ(StringSliceToLower(Strings{"ÀB", "Я"}), (Strings{"àb", "я"}));
  EXPECT_EQ(StringSliceToUpper(Strings{"àb", "я"}), (Strings{"ÀB", "Я"}));
  EXPECT_EQ(StringSliceFilter([](const std::string& s) { return s.size() > 1; },
                              Strings{"a", "bb", "cc"}),
            (Strings{"bb", "cc"}));
  EXPECT_EQ(StringSliceFuncMap([](const std::string& s) { return s + "!"; }, Strings{"a", "b"}),
            (Strings{"a!", "b!"}));
  // Extending keeps duplicates and the order of both lists.
  EXPECT_EQ(StringSliceExtend(Strings{"a"}, Strings{"b", "a"}), (Strings{"a", "b", "a"}));
  EXPECT_TRUE(StringSliceContains(Strings{"a", "b"}, "b"));
  EXPECT_FALSE(StringSliceContains(Strings{"a", "b"}, "B"));
  auto keys =
      StringStringMapKeys(std::unordered_map<std::string, std::string>{{"x", "1"}, {"y", "2"}});
  // The map has no defined order, so the keys are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Strings{"x", "y"}));
  EXPECT_EQ(If(true, 1, 2), 1);
  EXPECT_EQ(If(false, std::string("a"), std::string("b")), "b");

  auto set = NewStringSet();
  // The calls chain on one set: a, then a and b, then b, then b and c, and finally c. One element
  // is left, so the order Get returns does not matter.
  set.Add("a").Add("b").Del("a").Extend(Strings{"c"}).Exclude(Strings{"b"});
  EXPECT_EQ(set.Get(), (Strings{"c"}));
}
