/*
 * Connects the shared rule editor to the mailbox of the logged-in user. The rule handlers pass
 * Personal() to the editor, and the factory in that instance opens the mailbox and wraps it in a
 * store. The store reads the parsed rules, or applies a change through the inbox, and closes the
 * mailbox when it is destroyed. Folders needs no store and hands the editor the user's name
 * directly.
 */
#include "internal/engines/ui/handlers/user/incoming_rules/incoming_rules.h"

#include <memory>
#include <string>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/rules/rules/rules.h"
#include "internal/engines/mail/mbox/mbox.h"

namespace orvo::engines::ui::handlers::user::incoming_rules {

namespace trace = common::trace;
namespace ms = plugins::mailstorage;
namespace editor = admin::rules;

// "the mailbox's rules cannot be edited here"
const orvo::Error ErrNoRulesEdit = orvo::NewError("the mailbox's rules cannot be edited here");

namespace {

std::string user(Ctx& c) { return c.GetAs<std::string>("user").value_or(""); }

// The user's open mailbox, closed when the request lets go of the store.
class mailboxStore : public editor::Store {
 public:
  mailboxStore(common::Context ctx, std::shared_ptr<mail::mbox::MBox> box)
      : ctx_(std::move(ctx)), box_(std::move(box)) {}
  // A destructor cannot return an error, so a failed close is only journaled. The context is a
  // member because the close needs one after the last call has ended.
  ~mailboxStore() override {
    if (auto err = box_->Close(ctx_)) common::journal::Debug(trace::Trace(err));
  }

  orvo::Result<editor::Rules> Load(const common::Context& ctx) override {
    auto list = box_->GetParsedRules(ctx);
    if (!list) return trace::Failure(list);
    editor::Rules out;
    // Null entries are skipped and the others copied, so the result does not share rule objects
    // with the mailbox.
    for (const auto& r : *list)
      if (r) out.push_back(*r);
    return out;
  }

  orvo::Result<editor::Rules> Edit(const common::Context& ctx,
                                   const ms::RulesChange& change) override {
    // Editing is an optional ability of an inbox: the cast gives null for a type without
    // MailboxRulesEdit, and the caller then gets ErrNoRulesEdit. Load does not need this
    // interface.
    auto inbox = std::dynamic_pointer_cast<ms::MailboxRulesEdit>(box_->Inbox);
    if (!inbox) return orvo::Fail(trace::Trace(ErrNoRulesEdit));
    auto list = inbox->EditRules(ctx, change);
    if (!list) return trace::Failure(list);
    return list;
  }

 private:
  common::Context ctx_;
  std::shared_ptr<mail::mbox::MBox> box_;
};

}  // namespace

const editor::Instance& Personal() {
  // Built once, on the first call, and shared by later requests. The factory therefore captures
  // nothing and takes the user and the context from the Ctx it is given.
  static const editor::Instance in{
      [](Ctx& c) -> orvo::Result<std::unique_ptr<editor::Store>> {
        auto box = mail::mbox::NewMBox(c.Context(), user(c));
        if (!box) return trace::Failure(box);
        return std::unique_ptr<editor::Store>(
            std::make_unique<mailboxStore>(c.Context(), std::move(*box)));
      },
      mail::extensions::rules::rules::CompileRule, nullptr, nullptr};
  return in;
}

orvo::Error List(Ctx& c) { return editor::List(c, Personal()); }
orvo::Error Move(Ctx& c) { return editor::Move(c, Personal()); }
orvo::Error Enable(Ctx& c) { return editor::Enable(c, Personal()); }
orvo::Error Delete(Ctx& c) { return editor::Delete(c, Personal()); }
orvo::Error Save(Ctx& c) { return editor::Save(c, Personal()); }
orvo::Error Folders(Ctx& c) { return editor::ServeFolders(c, user(c), true); }

}  // namespace orvo::engines::ui::handlers::user::incoming_rules
