/*
 * Exact-text tests for WebDAV records: status lines, entity tags, dates, hrefs, properties, errors
 * and whole multistatus bodies. Most build a record, encode it with Encoder and EncodeElement into
 * a string, then go back through ReadXML and DecodeElement, and pick single properties out with
 * DecodeProp. The later ones send the same records through the HTTP side, from request decoding to
 * error and multistatus replies. Error texts are compared word for word, so rewording a message
 * breaks them. Process state is touched in one place, the TZ variable, which is put back within
 * its test.
 */
#include "internal/engines/web/dav/webdav/internal/elements.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/common/trace/trace.h"
#include "internal/engines/web/dav/webdav/internal/internal.h"

namespace {

using namespace orvo::engines::web::dav::webdav::internal;
namespace trace = orvo::common::trace;
namespace engines = orvo::engines;
namespace http = boost::beast::http;
using namespace std::chrono;

TEST(Status, TextForms) {
  struct Write {
    Status s;
    std::string want;
  };
  // An empty text is filled in from the code when written, so {207, ""} gives "207 Multi-Status",
  // while {200, "Fine"} keeps its own words.
  for (const auto& c : std::vector<Write>{{{207, ""}, "HTTP/1.1 207 Multi-Status"},
                                          {{404, ""}, "HTTP/1.1 404 Not Found"},
                                          {{200, "Fine"}, "HTTP/1.1 200 Fine"},
                                          {{308, ""}, "HTTP/1.1 308 Permanent Redirect"}})
    EXPECT_EQ(c.s.MarshalText(), c.want);

  struct Read {
    std::string in;
    Status want;
    std::string err;
  };
  // The line is cut into three pieces at blanks. "HTTP/1.1 424 " passes because its last blank
  // leaves an empty third piece, while "HTTP/1.1 404" has two pieces and fails.
  std::vector<Read> reads = {
      {"HTTP/1.1 200 OK", {200, "OK"}, ""},
      // The third piece takes the rest of the line, blanks included.
      {"HTTP/1.1 404 Not Found", {404, "Not Found"}, ""},
      {"HTTP/1.1 424 ", {424, ""}, ""},
      {"", {999, "kept"}, ""},
      {"HTTP/1.1 404", {}, "webdav: invalid HTTP status \"HTTP/1.1 404\": expected 3 fields"},
      {"HTTP/1.1", {}, "webdav: invalid HTTP status \"HTTP/1.1\": expected 3 fields"},
      {"HTTP/1.1 abc Not Found",
       {},
       "webdav: invalid HTTP status \"HTTP/1.1 abc Not Found\": failed to parse code: "
       "strconv.Atoi: parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : reads) {
    // Starting from an unlikely value tells a parse that leaves its target alone from one that
    // clears it: empty input succeeds and must still show {999, "kept"}.
    Status s{999, "kept"};
    auto err = s.UnmarshalText(c.in);
    // For failing rows only the error text is compared; what the status holds after a failure is
    // left open.
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err) << c.in;
      continue;
    }
    EXPECT_FALSE(bool(err)) << c.in << ": " << err.Text();
    EXPECT_EQ(s, c.want) << c.in;
  }
  // Err is empty for 200 but not for 201, which becomes an HTTPError carrying its code. Success
  // here is not the same as any 2xx status.
  EXPECT_FALSE((Status{200, ""}.Err()));
  auto created = Status{201, ""}.Err();
  const auto* h = FindHTTPError(created);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code, 201);
}

TEST(ETag, QuotedOnWriteAndUnquotedOnRead) {
  EXPECT_EQ(ETag{"abc"}.MarshalText(), "\"abc\"");
  // Quotes and backslashes inside the value each get a backslash, so the five characters a"b\c are
  // written as nine, the outer quotes included.
  EXPECT_EQ(ETag{"a\"b\\c"}.MarshalText(), R"("a\"b\\c")");
  EXPECT_EQ(ETag{"2026-12-27 07:13:03.5 +0000 UTC"}.MarshalText(),
            "\"2026-12-27 07:13:03.5 +0000 UTC\"");

  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  // The whole input has to be one quoted string. A weak tag fails because it starts with W/ and
  // not with a quote, and a single blank after the closing quote is enough to fail as well.
  std::vector<Case> cases = {
      {"\"abc\"", "abc", ""},
      {R"("a\"b")", "a\"b", ""},
      {"W/\"abc\"", "", "webdav: failed to unquote ETag: invalid syntax"},
      {"abc", "", "webdav: failed to unquote ETag: invalid syntax"},
      {"\"abc\" ", "", "webdav: failed to unquote ETag: invalid syntax"},
      {"", "", "webdav: failed to unquote ETag: invalid syntax"},
  };
  for (const auto& c : cases) {
    ETag e;
    auto err = e.UnmarshalText(c.in);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(e.Value, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.in;
    }
  }
}

TEST(Depth, ParseDepthAndOverwrite) {
  struct Case {
    std::string in;
    std::optional<Depth> want;
  };
  // Matching is exact: no case folding and no trimming, so "Infinity" and " 1" are both refused,
  // and an empty value is an error, not a default.
  for (const auto& c : std::vector<Case>{{"0", Depth::Zero},
                                         {"1", Depth::One},
                                         {"infinity", Depth::Infinity},
                                         {"Infinity", std::nullopt},
                                         {"INFINITY", std::nullopt},
                                         {"2", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"", std::nullopt}}) {
    auto d = ParseDepth(c.in);
    if (c.want) {
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(*d, *c.want);
      // String gives back the very token that was parsed, so the two functions stay inverse for
      // the three valid values.
      EXPECT_EQ(String(*d), c.in);
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().Text(), "webdav: invalid Depth value");
      EXPECT_FALSE(FindHTTPError(d.error())) << "the caller chooses the status";
    }
  }
  struct OCase {
    std::string in;
    std::optional<bool> want;
  };
  // Only the single capital letters are accepted. An empty value is an error here too, so a
  // default for an absent header has to be applied before calling this.
  for (const auto& c : std::vector<OCase>{{"T", true},
                                          {"F", false},
                                          {"t", std::nullopt},
                                          {"true", std::nullopt},
                                          {"", std::nullopt}}) {
    auto o = ParseOverwrite(c.in);
    if (c.want) {
      ASSERT_TRUE(o) << c.in;
      EXPECT_EQ(*o, *c.want);
    } else {
      ASSERT_FALSE(o) << c.in;
      EXPECT_EQ(o.error().Text(), "webdav: invalid Overwrite value");
    }
  }
}

TEST(Time, ThreeHTTPDateFormsReadIMFFixdateWrittenInUTC) {
  const auto want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  // All four texts name the same instant. The asctime form carries no zone and is read as UTC, and
  // the last entry shows that day and month names match in any letter case.
  for (std::string in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "sun, 06 nov 1994 08:49:37 GMT"}) {
    Time t;
    auto err = t.UnmarshalText(in);
    EXPECT_FALSE(err) << in << ": " << err.Text();
    EXPECT_EQ(t.Value, want) << in;
  }
  // Two-digit years of the obsolete form: 69 and later are of the 1900s.
  Time y;
  ASSERT_FALSE(y.UnmarshalText("Thursday, 01-Jan-70 00:00:00 GMT"));
  EXPECT_EQ(y.Value, sys_days(1970y / January / 1));
  ASSERT_FALSE(y.UnmarshalText("Friday, 01-Jan-21 00:00:00 GMT"));
  EXPECT_EQ(y.Value, sys_days(2021y / January / 1));

  // Whatever fails, the error is the one of the last form tried (asctime).
  for (std::string in : {"yesterday", "Sun, 31 Nov 1994 08:49:37 GMT",
                         "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT+1",
                         "Sun, 6 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994 "}) {
    Time t;
    auto err = t.UnmarshalText(in);
    ASSERT_TRUE(err) << in;
    // Only the start is compared, since the rest of the message depends on where in each input the
    // parse gave up.
    EXPECT_TRUE(err.Text().starts_with("parsing time " + orvo::common::util::GoQuote(in)))
        << err.Text();
  }
  Time t;
  EXPECT_EQ(t.UnmarshalText("yesterday").Text(),
            "parsing time \"yesterday\" as \"Mon Jan _2 15:04:05 2006\": cannot parse "
            "\"yesterday\" as \"Mon\"");
  // This text fits the asctime layout, but 2023 is no leap year, so the failure is about the range
  // of the day and the message names no layout.
  EXPECT_EQ(t.UnmarshalText("Sun Feb 29 08:49:37 2023").Text(),
            "parsing time \"Sun Feb 29 08:49:37 2023\": day out of range");

  // The zone of the server does not show in the written form.
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves only as a flag for whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  // The C library reads TZ again only when told to, so a changed variable is followed by tzset,
  // both here and after the restore.
  tzset();
  // Tokyo is nine hours ahead of UTC, so formatting in local time would show 17:49:37. From here
  // to the restore the checks are EXPECT, since a failing ASSERT would return and leave TZ changed
  // for later tests.
  EXPECT_EQ(Time{want}.MarshalText(), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is cut off, not rounded: 23:59:59.999 rounded up would land on 1 January 2027.
  EXPECT_EQ(Time{sys_days(2026y / December / 31) + 23h + 59min + 59s + 999ms}.MarshalText(),
            "Thu, 31 Dec 2026 23:59:59 GMT");
  // An unset TZ and an empty one mean different things to the C library, so the variable is
  // removed again if it was not there before.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Response, EncodePropGroupsByStatusInOrderOfFirstUse) {
  Response r = NewOKResponse("/a");
  r.EncodeProp(200, DisplayName{"one"});
  r.EncodeProp(404, NewRawXMLElement({"urn:x", "gone"}, {}, {}));
  // The second 200 joins the group opened by the first call instead of starting a third one, which
  // leaves two groups of two and one properties.
  r.EncodeProp(200, GetContentLength{42});
  // ASSERT stops the test here because the lines below index into the vector.
  ASSERT_EQ(r.PropStats.size(), 2u);
  EXPECT_EQ(r.PropStats[0].Status.Code, 200);
  EXPECT_EQ(r.PropStats[0].Prop.Raw.size(), 2u);
  EXPECT_EQ(r.PropStats[1].Status.Code, 404);
  EXPECT_EQ(r.PropStats[1].Prop.Raw.size(), 1u);

  // Written and read back: the groups, the properties in call order, and
  // the response's own status after the groups.
  std::string out;
  Encoder enc(out);
  ASSERT_FALSE(EncodeElement(enc, NewMultiStatus({r})));
  EXPECT_EQ(out,
            "<multistatus xmlns=\"DAV:\"><response><href>/a</href>"
            "<propstat><prop><displayname>one</displayname>"
            "<getcontentlength>42</getcontentlength></prop>"
            "<status>HTTP/1.1 200 OK</status></propstat>"
            "<propstat><prop><gone xmlns=\"urn:x\"></gone></prop>"
            "<status>HTTP/1.1 404 Not Found</status></propstat>"
            "<status>HTTP/1.1 200 OK</status></response></multistatus>");
  auto root = ReadXML(out);
  ASSERT_TRUE(root) << root.error().Text();
  MultiStatus ms;
  ASSERT_FALSE(DecodeElement(*root, ms));
  ASSERT_EQ(ms.Responses.size(), 1u);
  const Response& back = ms.Responses[0];
  EXPECT_EQ(*back.Path(), "/a");
  DisplayName dn;
  // DecodeProp returns an error, so false means that the property was found and decoded. The
  // caller does not say which status group to look in.
  EXPECT_FALSE(back.DecodeProp(dn));
  EXPECT_EQ(dn.Name, "one");
  GetContentLength len;
  EXPECT_FALSE(back.DecodeProp(len));
  EXPECT_EQ(len.Length, 42);
  // No group of the response mentions getetag, and that too is reported as a 404, so IsNotFound
  // covers a property the server left out altogether.
  GetETag tag;
  auto missing = back.DecodeProp(tag);
  EXPECT_EQ(missing.Text(), "property <DAV: getetag>: 404 Not Found: missing property");
  EXPECT_TRUE(IsNotFound(missing));
}

TEST(Records, RoundTripThroughXMLWithTheirTextForms) {
  const auto when = sys_days(2026y / December / 27) + 7h + 13min + 3s;
  // Paths are held unescaped and escaped only when written: the blank becomes %20 and the Cyrillic
  // letter its two UTF-8 bytes, %D0%B6. Reading restores the plain path.
  Response r = NewOKResponse("/cal/a b/ж.ics");
  r.EncodeProp(200, GetLastModified{Time{when}});
  r.EncodeProp(200, GetETag{ETag{"v\"1"}});
  r.EncodeProp(200, NewResourceType({CollectionName, PrincipalName}));
  r.EncodeProp(200, CurrentUserPrincipal{Href::FromPath("/u/"), std::nullopt});
  r.EncodeProp(200, CurrentUserPrivilegeSet{NewPrivilegeType({PrivilegeRead, PrivilegeWrite})});
  r.EncodeProp(200, GetContentType{"text/calendar; charset=utf-8"});
  MultiStatus ms = NewMultiStatus({r});
  // The token contains markup characters on purpose; it comes back unchanged only if writing
  // escapes them and reading undoes it.
  ms.SyncToken = "tok<1>&";

  std::string out;
  Encoder enc(out);
  ASSERT_FALSE(EncodeElement(enc, ms));
  EXPECT_NE(out.find("<href>/cal/a%20b/%D0%B6.ics</href>"), std::string::npos) << out;
  EXPECT_NE(out.find("<getlastmodified>Sun, 27 Dec 2026 07:13:03 GMT</getlastmodified>"),
            std::string::npos);
  // Two layers meet here: the tag value v"1 is first quoted with a backslash, and the result is
  // then written as XML text, where the quotes stay as they are.
  EXPECT_NE(out.find("<getetag>\"v\\\"1\"</getetag>"), std::string::npos) << out;
  auto root = ReadXML(out);
  ASSERT_TRUE(root) << root.error().Text();
  MultiStatus back;
  ASSERT_FALSE(DecodeElement(*root, back));
  EXPECT_EQ(back.SyncToken, "tok<1>&");
  // The checked at() throws on an empty list, so a missing response fails the test instead of
  // reading out of bounds.
  const Response& b = back.Responses.at(0);
  EXPECT_EQ(b.Hrefs.at(0).Path, "/cal/a b/ж.ics");
  GetLastModified lm;
  ASSERT_FALSE(b.DecodeProp(lm));
  EXPECT_EQ(lm.LastModified.Value, when);
  GetETag et;
  ASSERT_FALSE(b.DecodeProp(et));
  EXPECT_EQ(et.ETag.Value, "v\"1");
  ResourceType rt;
  ASSERT_FALSE(b.DecodeProp(rt));
  EXPECT_TRUE(rt.Is(CollectionName));
  EXPECT_TRUE(rt.Is(PrincipalName));
  EXPECT_FALSE(rt.Is(Name{"urn:ietf:params:xml:ns:caldav", "calendar"}));
  CurrentUserPrincipal cup;
  ASSERT_FALSE(b.DecodeProp(cup));
  EXPECT_EQ(cup.Href.Path, "/u/");
  // The optional was empty when written, and it must come back empty, not as a present but blank
  // element.
  EXPECT_FALSE(cup.Unauthenticated);
  CurrentUserPrivilegeSet privs;
  ASSERT_FALSE(b.DecodeProp(privs));
  ASSERT_EQ(privs.Privilege.size(), 2u);
  // Privileges keep the order in which they were given, so the second one is write.
  EXPECT_EQ(*privs.Privilege[1].Raw.XMLName(), PrivilegeWrite);
  GetContentType ct;
  ASSERT_FALSE(b.DecodeProp(ct));
  EXPECT_EQ(ct.Type, "text/calendar; charset=utf-8");
}

// Records of the protocol layers above: another namespace, children in
// DAV:, members declared by a base record.
struct HomeSetBase {
  std::string Note;
  // The type is spelled out in full because the member has the same name; inside the struct the
  // short name would otherwise change its meaning.
  orvo::engines::web::dav::webdav::internal::Href Href;
};
// The namespace in XMLName applies to the element and to children that name none of their own.
// Href and Note come from the base, so &HomeSet::Href is really a pointer to a member of
// HomeSetBase, and the field helpers have to accept that.
struct HomeSet : HomeSetBase {
  static inline const Name XMLName{"urn:ietf:params:xml:ns:caldav", "calendar-home-set"};
  std::vector<RawXMLValue> Rest;
  static constexpr auto XMLFields() {
    // The href child needs ChildNS because it lives in DAV: while its parent does not. The note
    // child takes the parent's namespace, and Any collects the children that neither of the others
    // claims.
    return std::make_tuple(ChildNS(&HomeSet::Href, Namespace, "href"),
                           OptionalChild(&HomeSet::Note, "note"), Any(&HomeSet::Rest));
  }
};
struct Label : HomeSetBase {
  static inline const Name XMLName{"urn:x", "label"};
  // Note is bound to the character data of the element here, not to a child. Href is not listed,
  // so it takes no part in reading or writing.
  static constexpr auto XMLFields() { return std::make_tuple(Text(&Label::Note)); }
};

TEST(Records, OfOtherNamespacesWithDAVChildrenAndBaseMembers) {
  HomeSet h;
  h.Href = Href::FromPath("/caldav/u/calendars/");
  h.Note = "n";
  std::string out;
  Encoder enc(out);
  ASSERT_FALSE(EncodeElement(enc, h));
  // The href carries its own xmlns because its namespace differs from that of the parent; the note
  // shares the parent's and needs none.
  EXPECT_EQ(out,
            "<calendar-home-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><href xmlns=\"DAV:\">"
            "/caldav/u/calendars/</href><note>n</note></calendar-home-set>");
  auto root = ReadXML(out);
  ASSERT_TRUE(root);
  HomeSet back;
  ASSERT_FALSE(DecodeElement(*root, back));
  EXPECT_EQ(back.Href.Path, "/caldav/u/calendars/");
  EXPECT_EQ(back.Note, "n");
  // Both children were claimed by their own fields, so nothing is left over for Rest.
  EXPECT_TRUE(back.Rest.empty());

  // An href of another namespace is no DAV: href: it is one of the rest.
  root = ReadXML(
      "<C:calendar-home-set xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:D=\"DAV:\">"
      "<C:href>/wrong/</C:href><D:href>/right/</D:href></C:calendar-home-set>");
  ASSERT_TRUE(root);
  HomeSet other;
  ASSERT_FALSE(DecodeElement(*root, other));
  EXPECT_EQ(other.Href.Path, "/right/");
  ASSERT_EQ(other.Rest.size(), 1u);
  EXPECT_EQ(*other.Rest[0].XMLName(), (Name{"urn:ietf:params:xml:ns:caldav", "href"}));

  std::string lout;
  Encoder lenc(lout);
  Label l;
  l.Note = "a<b";
  ASSERT_FALSE(EncodeElement(lenc, l));
  EXPECT_EQ(lout, "<label xmlns=\"urn:x\">a&lt;b</label>");
  Label lback;
  ASSERT_FALSE(DecodeElement(*ReadXML(lout), lback));
  EXPECT_EQ(lback.Note, "a<b");
}

TEST(Response, ReadingAMultistatusOfAClient) {
  // A 404 response with a description and an error element, one with two
  // hrefs, and a property group whose status is not 200.
  auto root = ReadXML(R"(<?xml version="1.0"?>
<D:multistatus xmlns:D="DAV:">
  <D:response><D:href>/x</D:href><D:status>HTTP/1.1 404 Not Found</D:status>
    <D:error><D:lock-token-submitted/></D:error>
    <D:responsedescription>gone away</D:responsedescription></D:response>
  <D:response><D:href>/a</D:href><D:href>/b</D:href></D:response>
  <D:response><D:href>/p</D:href><D:propstat><D:prop><D:displayname/></D:prop>
    <D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat></D:response>
  <D:response><D:href>/n</D:href><D:propstat><D:prop>
    <D:getcontentlength>nope</D:getcontentlength></D:prop>
    <D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
</D:multistatus>)");
  ASSERT_TRUE(root) << root.error().Text();
  MultiStatus ms;
  ASSERT_FALSE(DecodeElement(*root, ms));
  ASSERT_EQ(ms.Responses.size(), 4u);

  // The 404 status of the response itself turns Path into an error, even though the response has
  // exactly one href.
  auto gone = ms.Responses[0].Path();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  // The description comes first and the error element follows in brackets. It is written out anew
  // with a default namespace, so the client's D: prefix is gone.
  EXPECT_EQ(gone.error().Text(),
            "404 Not Found: gone away (<error xmlns=\"DAV:\"><lock-token-submitted>"
            "</lock-token-submitted></error>)");
  // The element is also in the error chain as a typed value, so callers can inspect it without
  // parsing the text.
  EXPECT_TRUE(trace::As<Error>(gone.error()));

  auto two = ms.Responses[1].Path();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(),
            "webdav: malformed response: expected exactly one href element, got 2");

  DisplayName dn;
  // The property is present, but its group has status 403, so that status is returned instead of
  // an empty name.
  EXPECT_EQ(ms.Responses[2].DecodeProp(dn).Text(), "property <DAV: displayname>: 403 Forbidden");
  GetContentLength len;
  // The bad number did not stop DecodeElement above. Properties stay raw XML until DecodeProp asks
  // for one, so one malformed value does not spoil the rest of the multistatus.
  EXPECT_EQ(ms.Responses[3].DecodeProp(len).Text(),
            "property <DAV: getcontentlength>: strconv.ParseInt: parsing \"nope\": invalid syntax");
}

TEST(Prop, GetAndDecodeByNamespaceAndLocalName) {
  auto root = ReadXML(R"(<prop xmlns="DAV:" xmlns:x="urn:x"><x:displayname>other</x:displayname>)"
                      R"(<displayname>mine</displayname></prop>)");
  ASSERT_TRUE(root);
  Prop p;
  ASSERT_FALSE(DecodeElement(*root, p));
  ASSERT_EQ(p.Raw.size(), 2u);
  // Get returns a pointer to the element held in Raw, not a copy, and nullptr if there is no
  // match. Both elements have the local name displayname, so the namespace decides.
  EXPECT_EQ(p.Get(Name{"urn:x", "displayname"}), &p.Raw[0]);
  EXPECT_EQ(p.Get(DisplayNameName), &p.Raw[1]);
  EXPECT_EQ(p.Get(GetETagName), nullptr);
  DisplayName dn;
  ASSERT_FALSE(p.Decode(dn));
  EXPECT_EQ(dn.Name, "mine");
  GetETag et;
  auto err = p.Decode(et);
  // Prop writes the missing name in braces, while Response.DecodeProp puts it in angle brackets
  // behind a "property" prefix.
  EXPECT_EQ(err.Text(), "404 Not Found: missing property {DAV: getetag}");
  EXPECT_TRUE(IsNotFound(err));
}

TEST(HTTPError, TextCodeAndChain) {
  auto e = HTTPErrorf(409, "parent {} is missing", "/a");
  EXPECT_EQ(e.Text(), "409 Conflict: parent /a is missing");
  EXPECT_EQ(NewHTTPError(412).Text(), "412 Precondition Failed");
  // No error stays no error, and an HTTPError comes back as the same object, so converting twice
  // adds no second layer.
  EXPECT_EQ(HTTPErrorFromError(nullptr), nullptr);
  EXPECT_EQ(HTTPErrorFromError(e), e);
  auto plain = orvo::NewError("boom");
  auto wrapped = HTTPErrorFromError(plain);
  EXPECT_EQ(wrapped.Text(), "500 Internal Server Error: boom");
  // The original error stays reachable in the chain after being wrapped as a 500.
  EXPECT_TRUE(orvo::IsChain(wrapped, plain));
  // Only the outermost error counts: a traced 404 becomes a 500.
  auto traced = trace::Trace(NewHTTPError(404));
  EXPECT_EQ(static_cast<HTTPError*>(HTTPErrorFromError(traced).get())->Code, 500);
  // IsNotFound searches the whole chain, unlike the conversion above, so the same traced error
  // still counts as a 404.
  EXPECT_TRUE(IsNotFound(traced));
  EXPECT_FALSE(IsNotFound(NewHTTPError(410)));
  EXPECT_FALSE(IsNotFound(plain));

  Response er = NewErrorResponse("/z", trace::Trace(HTTPErrorf(423, "locked")));
  // NewErrorResponse looks through the trace as well and finds 423, where HTTPErrorFromError would
  // have answered 500.
  EXPECT_EQ(er.Status->Code, 423);
  // Only the first 18 characters are compared, the length of "423 Locked: locked", which leaves
  // open what follows them in a traced error.
  EXPECT_EQ(er.ResponseDescription.substr(0, 18), "423 Locked: locked");
  EXPECT_FALSE(er.Error);
  Response plainResp = NewErrorResponse("/z", plain);
  EXPECT_EQ(plainResp.Status->Code, 500);
  // An error without an HTTP code gets status 500, but its description stays bare, without the
  // "500 Internal Server Error" prefix.
  EXPECT_EQ(plainResp.ResponseDescription, "boom");
}

TEST(ServeError, PlainTextOrTheErrorElement) {
  engines::Response w;
  // A length left from an earlier body would contradict the new one, so ServeError has to remove
  // the field; the count of 0 below checks that.
  w.set(http::field::content_length, "99");
  ServeError(w, trace::Trace(NewHTTPError(404, orvo::NewError("missing property"))));
  EXPECT_EQ(w.result_int(), 404u);
  // The 404 is found through the trace, and a line feed ends the plain text body.
  EXPECT_EQ(w.body(), "404 Not Found: missing property\n");
  EXPECT_EQ(w[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(w["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.count(http::field::content_length), 0u);

  engines::Response plain;
  ServeError(plain, orvo::NewError("disk on fire"));
  EXPECT_EQ(plain.result_int(), 500u);
  EXPECT_EQ(plain.body(), "disk on fire\n");

  // A DAV error element in the chain is the body.
  auto elem = std::make_shared<Error>();
  elem->Raw.push_back(NewRawXMLElement({Namespace, "cannot-modify-protected-property"}, {}, {}));
  engines::Response x;
  // The element is the cause of the 403, so the status comes from one link of the chain and the
  // body from another.
  ServeError(x, trace::Trace(NewHTTPError(403, orvo::Error(elem))));
  EXPECT_EQ(x.result_int(), 403u);
  EXPECT_EQ(x[http::field::content_type], "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(x.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error xmlns=\"DAV:\">"
            "<cannot-modify-protected-property></cannot-modify-protected-property></error>");
}

TEST(ServeMultiStatus, StatusTypeAndDeclarationLine) {
  engines::Response w;
  ASSERT_FALSE(ServeMultiStatus(orvo::common::Context::Background(), w,
                                NewMultiStatus({NewOKResponse("/")})));
  EXPECT_EQ(w.result_int(), 207u);
  std::string ct(w[http::field::content_type]);
  EXPECT_EQ(ct, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(ct.size(), 25u);
  EXPECT_EQ(w.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\"><response>"
            "<href>/</href><status>HTTP/1.1 200 OK</status></response></multistatus>");

  // Written a response at a time, the text is the record's as a whole:
  // property groups, an error response, a description and a sync token.
  auto read = ReadXML(
      "<propfind xmlns=\"DAV:\" xmlns:z=\"urn:z\"><prop><z:gone a=\"1\">"
      "x</z:gone></prop></propfind>");
  ASSERT_TRUE(read);
  PropFind pf;
  ASSERT_FALSE(DecodeElement(*read, pf));
  // Each call builds a new list, so the record and the streamed responses below share nothing. The
  // lambda refers to pf, which must stay alive while it is used.
  auto resps = [&] {
    Response a = NewOKResponse("/a b/");
    a.EncodeProp(200, EncodeRawXMLElement(DisplayName{"A & B"}));
    // EmptyElement keeps only the name: the attribute a="1" and the text x are dropped, as the
    // check for an empty gone element below confirms.
    a.EncodeProp(404, pf.Prop->Raw[0].EmptyElement());
    return std::vector<Response>{
        a, NewErrorResponse("/c", NewHTTPError(404, orvo::NewError("missing"))),
        NewOKResponse("/d")};
  };
  MultiStatus ms = NewMultiStatus(resps());
  ms.ResponseDescription = "some";
  ms.SyncToken = "tok-1";
  // EncodeElement writes no XML declaration, so the expected text starts with one put there by
  // hand.
  std::string whole = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Encoder enc(whole);
  ASSERT_FALSE(EncodeElement(enc, ms));
  engines::Response piecewise;
  ASSERT_FALSE(ServeMultiStatus(orvo::common::Context::Background(), piecewise, ms));
  EXPECT_EQ(piecewise.body(), whole);
  EXPECT_NE(whole.find("<gone xmlns=\"urn:z\"></gone>"), std::string::npos) << whole;

  // Taken off the string after every token, inside elements too, the text
  // is the same; a drain that fails stops the writing with its error.
  std::string drained = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", sent;
  Encoder drainedEnc(drained);
  int drains = 0;
  // The drain may empty the string between tokens because the encoder only appends to it. The
  // declaration was there beforehand and leaves with the first drain.
  drainedEnc.SetDrain([&]() -> orvo::Error {
    sent += drained;
    drained.clear();
    drains++;
    return nullptr;
  });
  ASSERT_FALSE(EncodeElement(drainedEnc, ms));
  // Text written after the last drain is still in the string, so only both parts together make the
  // whole.
  EXPECT_EQ(sent + drained, whole);
  // There are just three responses, so more than 20 drains shows that draining happens inside them
  // and not once for each.
  EXPECT_GT(drains, 20);
  std::string cut;
  Encoder failing(cut);
  int left = 5;
  // The counter goes 4, 3, 2, 1 and reaches 0 at the fifth call, which is the one that fails. A
  // sixth call would succeed again, so the error has to be kept at once and not asked for later.
  failing.SetDrain([&]() { return --left ? orvo::Error() : orvo::NewError("client gone"); });
  auto failed = EncodeElement(failing, ms);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Text().find("client gone"), std::string::npos) << failed.Text();

  engines::Response streamed;
  MultiStatusWriter out(orvo::common::Context::Background(), streamed);
  // Responses are added one by one, and Close is needed to finish the document. The writer gets no
  // description or token here, so the expected text is built from the responses alone.
  for (const auto& r : resps()) ASSERT_FALSE(out.Add(r));
  ASSERT_FALSE(out.Close());
  std::string plain = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Encoder plainEnc(plain);
  ASSERT_FALSE(EncodeElement(plainEnc, NewMultiStatus(resps())));
  EXPECT_EQ(streamed.result_int(), 207u);
  EXPECT_EQ(streamed.body(), plain);
}

engines::Request XMLRequest(std::string contentType, std::string body) {
  // Beast writes the HTTP version as a number, 11 for HTTP/1.1. The real method name is set as a
  // string on the next line.
  engines::Request r{http::verb::unknown, "/", 11};
  r.method_string("PROPFIND");
  // An empty argument means no Content-Type field at all, which is how the table below tests a
  // request without one.
  if (!contentType.empty()) r.set(http::field::content_type, contentType);
  r.body() = std::move(body);
  return r;
}

TEST(DecodeXMLRequest, MediaTypeBodyAndRootElement) {
  const std::string good = R"(<propfind xmlns="DAV:"><propname/></propfind>)";
  // The media type is matched in any letter case, and parameters such as charset do not affect the
  // match.
  for (std::string ct : {"application/xml", "text/xml", "text/xml; charset=\"utf-8\"",
                         "Application/XML;charset=utf-8"}) {
    PropFind pf;
    auto err = DecodeXMLRequest(XMLRequest(ct, good), pf);
    EXPECT_FALSE(err) << ct << ": " << err.Text();
    EXPECT_TRUE(pf.PropName) << ct;
  }
  struct Bad {
    std::string ct;
    std::string body;
    std::string err;
  };
  // The first two rows have a good body and fail on the media type alone. The others pass that
  // check and fail on an empty body, on syntax, or on the name or namespace of the root element.
  std::vector<Bad> bad = {
      {"application/json", good, "400 Bad Request: webdav: expected application/xml request"},
      {"", good, "400 Bad Request: webdav: expected application/xml request"},
      {"application/xml", "", "400 Bad Request: EOF"},
      {"application/xml", "not xml", "400 Bad Request: XML syntax error on line 1: "},
      {"application/xml", "<propfind xmlns=\"DAV:\"><prop>", "400 Bad Request: XML syntax error"},
      {"application/xml", "<propertyupdate xmlns=\"DAV:\"/>",
       "400 Bad Request: expected element type <propfind> but have <propertyupdate>"},
      {"application/xml", "<propfind/>",
       "400 Bad Request: expected element <propfind> in name space DAV: but have no name space"},
      {"application/xml", "<propfind xmlns=\"urn:other\"/>",
       "400 Bad Request: expected element <propfind> in name space DAV: but have urn:other"},
  };
  for (const auto& c : bad) {
    PropFind pf;
    auto err = DecodeXMLRequest(XMLRequest(c.ct, c.body), pf);
    ASSERT_TRUE(err) << c.body;
    const auto* h = FindHTTPError(err);
    ASSERT_TRUE(h) << c.body;
    EXPECT_EQ(h->Code, 400);
    // Expected texts are prefixes, because the syntax errors go on with details that are not fixed
    // here.
    EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << err.Text();
  }
}

TEST(Href, ParseAndWriteURLs) {
  struct Case {
    std::string in;
    std::string path;
    std::string out;
  };
  // The path column holds the unescaped form and the last column the text written back. For x%2Fy
  // the path reads /x/y, so the original escape has to be remembered apart from it. A mailto link
  // has no path at all.
  std::vector<Case> cases = {
      {"/a%20b/%D0%B6.ics", "/a b/ж.ics", "/a%20b/%D0%B6.ics"},
      {"/a b", "/a b", "/a%20b"},
      {"http://host:8080/x/y?q=1#f", "/x/y", "http://host:8080/x/y?q=1#f"},
      // An escape the default form would not write is kept as it came.
      {"http://h/x%2Fy", "/x/y", "http://h/x%2Fy"},
      {"/u/john%40example.org/", "/u/john@example.org/", "/u/john%40example.org/"},
      {"mailto:john@example.org", "", "mailto:john@example.org"},
      {"relative/path", "relative/path", "relative/path"},
  };
  for (const auto& c : cases) {
    auto h = Href::Parse(c.in);
    ASSERT_TRUE(h) << c.in << ": " << h.error().Text();
    EXPECT_EQ(h->Path, c.path) << c.in;
    EXPECT_EQ(h->String(), c.out) << c.in;
  }
  // FromPath takes plain text, not a URL: the percent sign itself becomes %25, and the question
  // mark becomes %3F so that it does not start a query.
  EXPECT_EQ(Href::FromPath("/100% sure?").String(), "/100%25%20sure%3F");
  EXPECT_EQ(Href::FromPath("/a:b").String(), "/a:b");
  // Built from a path, the @ is written as it is; the parsed case above keeps %40 because it
  // arrived that way.
  EXPECT_EQ(Href::FromPath("/u/john@example.org/").String(), "/u/john@example.org/");

  struct Bad {
    std::string in;
    std::string err;
  };
  // The message quotes only the faulty escape, up to three characters, so a cut-off one shows as
  // "%4". The line feed in the last input appears escaped in the message.
  for (const auto& c : std::vector<Bad>{
           {"/a%zzb", "parse \"/a%zzb\": invalid URL escape \"%zz\""},
           {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
           {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name"},
           {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
           {":x", "parse \":x\": missing protocol scheme"},
           {"/a\nb", "parse \"/a\\nb\": net/url: invalid control character in URL"},
       }) {
    auto h = Href::Parse(c.in);
    ASSERT_FALSE(h) << c.in;
    EXPECT_EQ(h.error().Text(), c.err);
  }
}

}  // namespace
