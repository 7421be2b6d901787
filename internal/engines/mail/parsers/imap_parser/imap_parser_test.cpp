/*
 * Checks the command table and its argument parsers with whole client lines. Parse chains the
 * steps: ValidCmd names the table row, the row's argument count sets the token budget, and the
 * row's Process turns the tokens into named parameters or refuses them. The table-driven tests
 * compare that result with a wanted map or with a refusal. Literals cannot be written in such a
 * line, so their test fills Tokens by hand and calls Process itself.
 */
#include "internal/engines/mail/parsers/imap_parser/imap_parser.h"

#include <gtest/gtest.h>

#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"

namespace orvo::engines::mail::parsers::imap_parser {
namespace {

using Params = std::map<std::string, std::string>;

TEST(ValidCmd, KnownCommandsAndTheUidPrefix) {
  EXPECT_EQ(ValidCmd("a UID FETCH 1 FLAGS"), "fetch");
  EXPECT_EQ(ValidCmd("a uid fetch 1 FLAGS"), "fetch");
  EXPECT_EQ(ValidCmd("a NoOp"), "noop");
  // SELECT is known but does not take the UID prefix, so the line is refused instead of being read
  // as a plain SELECT.
  EXPECT_EQ(ValidCmd("a UID SELECT INBOX"), "");
  EXPECT_EQ(ValidCmd("a UID"), "");
  EXPECT_EQ(ValidCmd("a"), "");
  EXPECT_EQ(ValidCmd(""), "");
  EXPECT_EQ(ValidCmd("a IDLE"), "");
  // Pins the size of the table: adding or removing a command means changing this number too.
  EXPECT_EQ(CmdCaps().size(), 28u);
}

// Parses the arguments of the line the way the command-line reader does
// for a line without literals.
std::optional<ImapCmdParams> Parse(const std::string& line) {
  std::string cmd = ValidCmd(line);
  if (cmd.empty()) return std::nullopt;
  const ImapCmd& row = CmdCaps().at(cmd);
  // Three tokens on top of the argument count make room for the tag, UID and the command word.
  // Without UID one token is to spare, so a surplus argument reaches the parser and is refused.
  // STORE has a budget of 6: both flags of "a STORE 1 +FLAGS \Seen \Draft" fit and are refused,
  // while the UID form loses the second one.
  auto tokens = parser_tools::ImapTokenSplitter(line, row.ArgNum < 0 ? -1 : row.ArgNum + 3);
  ImapCmdParams p;
  p.Cmd = row.Cmd;
  p.ArgNum = row.ArgNum;
  // The arguments start at index 2, after the tag and the command word, or at 3 when UID stands
  // between them.
  size_t from = 2;
  if (tokens.size() > 2 && (tokens[1] == "UID" || tokens[1] == "uid")) {
    p.Uid = true;
    from = 3;
  }
  p.Params["tag"] = tokens[0];
  // The empty token that trailing white space leaves is passed on as well, so "a NOOP " hands
  // Process one empty argument, which it has to tolerate.
  for (size_t i = from; i < tokens.size(); ++i) p.Tokens.push_back({tokens[i], false});
  return row.Process(p);
}

// The maps are compared whole, so a name too many fails a case just as a wrong value does. Note
// that "uid" is present only with the prefix and carries a trailing space, and that "op" is
// present but empty when STORE has no sign.
TEST(ArgumentParsers, ShapesAndNamedArguments) {
  struct Case {
    std::string line;
    std::optional<Params> want;  // none: the parser refuses
  };
  std::vector<Case> cases = {
      {"a NOOP", Params{{"tag", "a"}}},
      {"a NOOP ", Params{{"tag", "a"}}},
      {"a NOOP x", std::nullopt},
      {"a SELECT \"Sent Items\"", Params{{"tag", "a"}, {"mbname", "\"Sent Items\""}}},
      {"a SELECT INBOX Junk", std::nullopt},
      {"a LOGIN joe \"pass word\"",
       Params{{"tag", "a"}, {"user", "joe"}, {"passwd", "\"pass word\""}}},
      {"a LOGIN joe", std::nullopt},
      {"a FETCH 1:* (FLAGS)", Params{{"tag", "a"}, {"msg_set", "1:*"}, {"query", "(FLAGS)"}}},
      {"a UID FETCH 1,3 FLAGS",
       Params{{"tag", "a"}, {"uid", "uid "}, {"msg_set", "1,3"}, {"query", "FLAGS"}}},
      {"a FETCH 1$ FLAGS", std::nullopt},
      {"a STORE 1 +FLAGS.SILENT (\\Seen)", Params{{"tag", "a"},
                                                  {"msg_set", "1"},
                                                  {"op", "+"},
                                                  {"data_part", "FLAGS.SILENT"},
                                                  {"flags", "\\Seen"}}},
      {"a STORE 1 FLAGS \\Seen", Params{{"tag", "a"},
                                        {"msg_set", "1"},
                                        {"op", ""},
                                        {"data_part", "FLAGS"},
                                        {"flags", "\\Seen"}}},
      {"a STORE 1 + (\\Seen)", std::nullopt},
      {"a STORE 1 LABELS (x)", std::nullopt},
      {"a STORE 1 +FLAGS \\Seen \\Draft", std::nullopt},
      // The token budget of UID STORE cuts the line after the first flag.
      {"a UID STORE 1 +FLAGS \\Seen \\Draft", Params{{"tag", "a"},
                                                     {"uid", "uid "},
                                                     {"msg_set", "1"},
                                                     {"op", "+"},
                                                     {"data_part", "FLAGS"},
                                                     {"flags", "\\Seen"}}},
      {"a APPEND INBOX (\\Seen) \"01-Jan-2024 10:00:00 +0000\"", std::nullopt},
      {"a APPEND INBOX (\\Seen)", std::nullopt},
      {"a APPEND INBOX msg", Params{{"tag", "a"}, {"mbname", "INBOX"}}},
      {"a APPEND INBOX (\\Seen) \" \" msg", std::nullopt},
      {"a SEARCH CHARSET UTF-8", std::nullopt},
      {"a SEARCH ALL", Params{{"tag", "a"}, {"query", "ALL"}}},
      {"a SEARCH charset UTF-8 TEXT x",
       Params{{"tag", "a"}, {"charset", "UTF-8"}, {"query", "TEXT x"}}},
      {"a STATUS INBOX ()", std::nullopt},
      {"a STATUS INBOX (MESSAGES UNSEEN)",
       Params{{"tag", "a"}, {"mbname", "INBOX"}, {"elements", "MESSAGES UNSEEN"}}},
      {"a ID NIL", Params{{"tag", "a"}, {"params", "NIL"}}},
      {"a ID (\"name\" \"mutt\")", Params{{"tag", "a"}, {"params", "(\"name\" \"mutt\")"}}},
      {"a ID mutt", std::nullopt},
      {"a ID", std::nullopt},
      // The initial response is beyond the budget of three tokens.
      {"a AUTHENTICATE PLAIN AGpvZQBwdw==", Params{{"tag", "a"}, {"mech", "PLAIN"}}},
      {"a GETQUOTA \" \"", std::nullopt},
      {"a GETQUOTA \"\"", std::nullopt},
      {"a GETQUOTA \"User quota\"", Params{{"tag", "a"}, {"quotaroot", "\"User quota\""}}},
      {"a COPY 1:2 Trash", Params{{"tag", "a"}, {"msg_set", "1:2"}, {"mbname", "Trash"}}},
      {"a RENAME a b", Params{{"tag", "a"}, {"oldname", "a"}, {"newname", "b"}}},
      {"a LIST \"\" *", Params{{"tag", "a"}, {"base", "\"\""}, {"f", "*"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.line);
    // This must be an ASSERT: if a line that should be refused were accepted, the comparison below
    // would dereference an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->Params, *c.want) << c.line;
    }
  }
}

TEST(ArgumentParsers, LiteralsInTheJoinedQueries) {
  // A literal with a space is quoted when FETCH, SEARCH and ID join their
  // tokens; the APPEND message is the token's bytes.
  ImapCmdParams p;
  p.Params["tag"] = "a";
  p.Tokens = {{"TEXT", false}, {"two words", true}};
  auto s = CmdCaps().at("search").Process(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Params.at("query"), "TEXT \"two words\"");

  // Process takes its parameters by value, so p still holds only the tag after the SEARCH call and
  // just the tokens need replacing.
  p.Tokens = {{"INBOX", false}, {"(\\Seen)", false}, {"Subject: x\r\n\r\nbody", true}};
  auto a = CmdCaps().at("append").Process(p);
  ASSERT_TRUE(a);
  // any_cast throws unless Data holds exactly a std::string, so this also pins the type that a
  // reader of Data has to ask for.
  EXPECT_EQ(std::any_cast<std::string>(a->Data), "Subject: x\r\n\r\nbody");
  EXPECT_EQ(a->Params.at("flags"), "\\Seen");
  // A date that was not given is left out of the map, not stored as empty text.
  EXPECT_EQ(a->Params.count("date"), 0u);
}

// An ID list of n pairs, each field and value of the given lengths.
std::string IdLine(size_t n, size_t field, size_t value, const std::string& last = "") {
  std::string line = "a ID (";
  for (size_t i = 0; i < n; ++i) {
    std::string f = std::to_string(i);
    // resize pads or cuts: index 5 at length 30 becomes "5" and 29 times "f". Names stay distinct
    // only while the length has room for the whole index, as with 31 pairs of length 2.
    f.resize(field, 'f');
    line += (i ? " \"" : "\"") + f + "\" \"" + std::string(value, 'v') + "\"";
  }
  // The extra text goes in unchanged before the closing parenthesis, so it must bring its own
  // leading space.
  return line + last + ")";
}

// The bounds are tried from both sides: 30 pairs, fields of 30 and values of 1024 characters pass,
// and one more of each fails. The case of 29 pairs plus "os" NIL still makes 30 and shows that NIL
// may stand for a value, though not for a field.
TEST(ArgumentParsers, IdListsWithinTheirBounds) {
  struct Case {
    std::string line;
    bool taken;
  };
  std::vector<Case> cases = {
      {IdLine(30, 30, 1024), true},
      {IdLine(29, 30, 1024, " \"os\" NIL"), true},
      {IdLine(1, 1, 0), true},
      {"a ID ()", true},
      {"a ID (\"na\\\"me\" \"x y\")", true},
      {IdLine(31, 2, 1), false},
      {IdLine(1, 31, 1), false},
      {IdLine(1, 2, 1025), false},
      {IdLine(1, 2, 1, " \"odd\""), false},
      {"a ID (name \"x\")", false},
      {"a ID (\"name\" x)", false},
      {"a ID (NIL \"x\")", false},
  };
  for (const auto& c : cases) {
    // The message shows only the start of the line, as the longest has over 31,000 characters.
    EXPECT_EQ(Parse(c.line).has_value(), c.taken) << c.line.substr(0, 200);
  }
}

TEST(ArgumentParsers, MessageSets) {
  EXPECT_TRUE(isMsgSet("1:*"));
  EXPECT_TRUE(isMsgSet("1,2,5:7"));
  // These bytes are U+0661, the Arabic-Indic digit one, so code that converts a set to numbers
  // cannot rely on ASCII digits after this check.
  EXPECT_TRUE(isMsgSet("\xd9\xa1"));  // any decimal digit passes the shape test
  EXPECT_FALSE(isMsgSet(""));
  EXPECT_FALSE(isMsgSet("1$"));
  EXPECT_FALSE(isMsgSet("1-3"));
}

}  // namespace
}  // namespace orvo::engines::mail::parsers::imap_parser
