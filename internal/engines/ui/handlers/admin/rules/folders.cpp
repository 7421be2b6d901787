/*
 * Builds the folder choices a rule can point at and answers them, along with a domain's group
 * names and group emails, as JSON arrays. UserFolders gathers the raw names from a user's mailbox
 * or from the domain's system folders, FolderChoice pairs each with a display text, and
 * ServeFolders writes the pairs out. The stored name passes through undecoded, so a client can
 * send back exactly what the storage knows. A failure to reach or list the folders is answered as
 * an error, with no partial list.
 */
#include <algorithm>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/ui/handlers/admin/rules/rules.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::rules {

namespace trace = common::trace;
namespace ms = plugins::mailstorage;
namespace helpers = common::helpers;

namespace {

// Empty pieces are kept, so the result is never empty and back() can be called on it: "a//b" by
// "/" gives "a", "" and "b". An empty separator yields the whole string as one piece.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) return {s};
  size_t pos = 0;
  for (size_t at; (at = s.find(sep, pos)) != std::string::npos; pos = at + sep.size())
    out.push_back(s.substr(pos, at - pos));
  out.push_back(s.substr(pos));
  return out;
}

std::string replaceAll(const std::string& s, const std::string& from, const std::string& to) {
  auto parts = split(s, from);
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? to : "") + parts[i];
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> FolderChoice(const std::vector<std::string>& names,
                                                              const std::string& root,
                                                              const std::string& sep,
                                                              const std::string& inboxName) {
  std::vector<std::pair<std::string, std::string>> own;
  std::vector<std::string> shared;
  for (const auto& name : names) {
    // The separator belongs to the prefix: with root "Shared" and "/", "Shared/Docs" is shared but
    // "Shared" and "SharedOld" are not. Both sides are compared in their encoded form.
    if (!root.empty() && name.starts_with(root + sep)) {
      shared.push_back(name);
      continue;
    }
    auto parts = split(helpers::FromImap4Utf7(name), sep);
    if (parts.size() == 1 && parts[0] == "INBOX") parts[0] = inboxName;
    std::string shown;
    // Two dots stand for each parent level, so "Archive/2024/Q1" has three parts and is shown as
    // "....Q1".
    for (size_t i = 1; i < parts.size(); i++) shown += "..";
    shown += parts.back();
    own.emplace_back(std::move(shown), name);
  }
  // INBOX is recognised by its stored name, since its display name is configurable. The rest sort
  // by the bytes of the display text.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    bool ai = a.second == "INBOX", bi = b.second == "INBOX";
    if (ai != bi) return ai;
    return a.first < b.first;
  });
  // Shared folders join after the sort, which keeps them last and in the order they were given.
  for (const auto& name : shared)
    own.emplace_back(replaceAll(helpers::FromImap4Utf7(name), sep, " :: "), name);
  return own;
}

orvo::Result<std::vector<std::pair<std::string, std::string>>> UserFolders(
    const common::Context& ctx, const std::string& arg, bool mailbox) {
  size_t at = arg.find('@');
  std::string domain = common::util::ToLower(at == std::string::npos ? arg : arg.substr(at + 1));
  std::string root = helpers::ToImap4Utf7(ms::GetSharedFolderRoot(ctx, domain));
  std::vector<std::string> names;
  if (mailbox) {
    auto box = mail::mbox::NewMBox(ctx, arg);
    if (!box) return trace::Failure(box);
    auto listed = (*box)->ListMboxFolders(ctx);
    // The mailbox is closed before the listing result is looked at, so it is closed on both paths.
    // A close error is only journaled.
    if (auto err = (*box)->Close(ctx)) common::journal::Debug(trace::Trace(err));
    if (!listed) return trace::Failure(listed);
    names.push_back("INBOX");
    bool rootDropped = false;
    for (auto& n : *listed) {
      // Only the first entry equal to the root is dropped; folders below it stay.
      if (!rootDropped && !root.empty() && n == root) {
        rootDropped = true;
        continue;
      }
      names.push_back(std::move(n));
    }
  } else {
    auto p = ms::GetPlugin<ms::Folders>(domain);
    if (!p) return trace::Failure(p);
    auto sys = (*p)->GetSystemFolders(domain);
    if (!sys) return trace::Failure(sys);
    names = std::move(*sys);
  }
  auto tree = settings_v2::S.get();
  return FolderChoice(names, root, tree->IMAP.PathSep.Get(), tree->Web.InboxCn.Get());
}

orvo::Error ServeFolders(Ctx& c, const std::string& arg, bool mailbox) {
  auto folders = UserFolders(c.Context(), arg, mailbox);
  if (!folders) return tools::ServeError(c, folders.error());
  boost::json::array out;
  for (const auto& [shown, name] : *folders) out.push_back(boost::json::array{shown, name});
  return tools::ServeData(c, boost::json::value(std::move(out)));
}

namespace {

orvo::Error serveNames(Ctx& c, const orvo::Result<std::vector<std::string>>& names) {
  if (!names) return tools::ServeError(c, names.error());
  boost::json::array out;
  for (const auto& n : *names) out.push_back(boost::json::string(n));
  return tools::ServeData(c, boost::json::value(std::move(out)));
}

}  // namespace

orvo::Error DomainFolders(Ctx& c) { return ServeFolders(c, c.Param("domain"), false); }

orvo::Error DomainGroups(Ctx& c) {
  return serveNames(c, plugins::userdb::GetDomainGroupsNames(c.Context(), c.Param("domain")));
}

orvo::Error DomainGroupEmails(Ctx& c) {
  return serveNames(c, plugins::userdb::GetDomainGroupsEmails(c.Context(), c.Param("domain")));
}

}  // namespace orvo::engines::ui::handlers::admin::rules
