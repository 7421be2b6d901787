/*
 * Writes notices about mail delivery and shared access, sent from the delivery-daemon address of a
 * mail domain. The delivery methods first ask skipped whether the message may cause a notice at
 * all, then go through send, which builds it for the original sender or for the recipient and
 * passes it to add2queue. The sharing functions use the same makeNotice but submit through the
 * outgoing rules instead. Where no domain can supply a notice sender, the outcome is success
 * without a notice, not an error.
 */
#include "internal/engines/mail/extensions/notify/notify.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/migration/migration.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::extensions::notify {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace mailstorage = plugins::mailstorage;

const orvo::Error ErrEmptySender = orvo::NewError("empty sender");
const orvo::Error ErrInvalidSender = orvo::NewError("invalid sender");
const orvo::Error ErrInvalidRcpt = orvo::NewError("invalid rcpt");

// An empty domain gives "delivery-daemon@", which is no usable sender, so the builders check the
// domain before they make a message. IsDeliveryDaemon still recognises that form.
std::string NoticeSender(const std::string& domain) {
  return fmt::format("delivery-daemon@{}", domain);
}

namespace {

// The configured mail domain equal to domain without regard to case, as the
// settings write it; empty when there is none.
std::string localDomain(const std::string& domain) {
  if (domain.empty()) return {};
  // With example.org configured, Example.ORG gives back example.org.
  std::string want = util::ToLower(domain);
  for (const auto& d : mailstorage::GetLocalDomains())
    if (util::ToLower(d) == want) return d;
  return {};
}

// The notice as a queue message: its header From and To, its envelope.
orvo::Result<std::shared_ptr<types::QueueMessage>> makeNotice(
    const std::string& headerFrom, const std::string& headerTo, const std::string& envSender,
    const std::string& envRcpt, const std::string& subject, const std::string& body) {
  // Header and envelope are passed separately because they can differ: a failure notice shows the
  // original sender and recipient in its header, while its envelope runs from the daemon to the
  // original sender.
  auto raw = common::helpers::NewSimpleMessage(headerFrom, {headerTo}, subject, body,
                                               std::chrono::system_clock::now());
  auto payload = std::make_shared<types::Payload>();
  if (auto e = payload->WriteAll(raw)) return orvo::Fail(trace::Trace(e));
  common::helpers::sets::Set<std::string> rcpts;
  rcpts.Add(envRcpt);
  auto msg = queue::message::NewMessage(payload, "127.0.0.1", settings_v2::S->Srv.ServerName.Get(),
                                        envSender, false, rcpts, {});
  if (!msg) return orvo::Fail(trace::Trace(msg.error()));
  return *msg;
}

}  // namespace

// Tells whether the message must not cause a notice. The daemon's own address is excluded because
// an undeliverable notice would otherwise cause another one, without end. nullSenderToo is set for
// notices that go back to the sender, since a null sender has nobody behind it to read them. A
// missing meta counts as not a calendar message.
bool notification::skipped(const Context& ctx, bool nullSenderToo) const {
  if (meta && meta->IsCalendarSender) return true;
  if (IsDeliveryDaemon(sender)) return true;
  if (nullSenderToo && util::mailnet::IsNotExistSender(util::ToLower(sender))) return true;
  return IsMigrationVirtualSender(ctx, sender);
}

orvo::Result<std::shared_ptr<types::QueueMessage>> notification::buildMsg(
    const Context&, const std::string& subject, const std::string& body) {
  if (util::TrimSpace(sender).empty()) return orvo::Fail(trace::Trace(ErrEmptySender));
  auto s = util::mailnet::SplitEmail(sender);
  if (s.Domain.empty()) return orvo::Fail(trace::Trace(ErrInvalidSender));
  std::string domain = localDomain(s.Domain);
  if (domain.empty()) domain = localDomain(util::mailnet::SplitEmail(rcpt).Domain);
  // A notice sender without a domain can neither be answered nor sent to a
  // server without SMTPUTF8.
  if (domain.empty()) {
    journal::Debug(fmt::format("No notice about {} to {}: neither {} nor {} is in a local domain",
                               id, sender, sender, rcpt));
    // A null message without an error tells send to stop quietly.
    return std::shared_ptr<types::QueueMessage>();
  }
  // The header repeats the addresses of the failed message, but the envelope sends the notice from
  // the daemon back to the original sender.
  return makeNotice(sender, rcpt, NoticeSender(domain), sender, subject, body);
}

orvo::Result<std::shared_ptr<types::QueueMessage>> notification::buildMsgRealAddresses(
    const Context&, const std::string& subject, const std::string& body) {
  if (util::TrimSpace(rcpt).empty()) return orvo::Fail(trace::Trace(ErrEmptySender));
  auto r = util::mailnet::SplitEmail(rcpt);
  if (r.Domain.empty()) return orvo::Fail(trace::Trace(ErrInvalidRcpt));
  std::string domain = localDomain(r.Domain);
  // Replaces the member, not a local copy. add2queue therefore tests the daemon's domain instead
  // of the original sender's, and later calls on the same object see the daemon as the sender.
  sender = NoticeSender(domain);
  if (domain.empty()) {
    journal::Debug(
        fmt::format("No notice about {} to {}: the recipient is in no local domain", id, rcpt));
    return std::shared_ptr<types::QueueMessage>();
  }
  return makeNotice(sender, rcpt, sender, rcpt, subject, body);
}

orvo::Error notification::add2queue(const Context& ctx,
                                    const std::shared_ptr<types::QueueMessage>& msg) {
  // With a notice built by buildMsg, sender is the one who receives it, so a sender outside the
  // local domains gets one only if the setting allows it. Otherwise it is dropped and success
  // returned.
  if (!mailstorage::DomainIsLocal(util::mailnet::SplitEmail(sender).Domain) &&
      !settings_v2::S->Reports.AllowNotifyExternalUsers.Get())
    return {};
  if (auto e = queue::message::AddToQueue(ctx, *msg)) return trace::Trace(e);
  return {};
}

orvo::Error notification::send(const Context& ctx, bool toRecipient, const std::string& subject,
                               const std::string& body, const std::string& logLine) {
  // Subject, body and logLine arrive as finished text, so the change that buildMsgRealAddresses
  // makes to sender cannot show up in them.
  auto msg = toRecipient ? buildMsgRealAddresses(ctx, subject, body) : buildMsg(ctx, subject, body);
  if (!msg) return trace::Trace(msg.error());
  if (!*msg) return {};
  if (auto e = add2queue(ctx, *msg)) return trace::Trace(e);
  if (journal::DebugOn()) journal::QueueMessageInfo(id, logLine);
  return {};
}

// Tells the sender that the recipient's mailbox is over its quota. The texts are built from sender
// and rcpt before send runs, so they name the original addresses.
orvo::Error notification::DeliveryMboxFull(const Context& ctx) {
  if (skipped(ctx, true)) return {};
  return send(ctx, false, "Ошибка доставки письма. Ящик получателя полон.",
              fmt::format("Письмо не было доставлено по причине превышения квоты почтового ящика "
                          "получателя.\nID письма: {}\nОтправитель: {}\nПолучатель: {}\n",
                          id, sender, rcpt),
              fmt::format("queued mbox_full notify to sender: {}", sender));
}

orvo::Error notification::DeliveryYourMboxQuotaThreshold(const Context& ctx,
                                                         std::int64_t percents) {
  // False, because this notice goes to the mailbox owner, who should hear about the quota even if
  // the message had a null sender.
  if (skipped(ctx, false)) return {};
  std::string to = rcpt;
  return send(ctx, true, fmt::format("Ящик заполнен на {}%", percents),
              fmt::format("Ваш почтовый ящик заполнен на {}%.", percents),
              fmt::format("queued your_mbox_full notify to rcpt: {}", to));
}

orvo::Error notification::DeliveryRemoteSrvFail(const Context& ctx, const std::string& remoteSrv,
                                                const std::string& srvMsg) {
  if (skipped(ctx, true)) return {};
  // The remote server's name and its answer are quoted as given.
  return send(ctx, false, "Ошибка доставки письма. Ошибка сервера получателя.",
              fmt::format("Письмо не было принято сервером получателя.\nID письма: {}\n"
                          "Отправитель: {}\nПолучатель: {}\nСервер получателя: {}\n"
                          "Сообщение сервера получателя: {}\n",
                          id, sender, rcpt, remoteSrv, srvMsg),
              fmt::format("queued remote_server_fail notify to sender: {}", sender));
}

orvo::Error notification::DeliveryRetryExceeded(const Context& ctx, const std::string&) {
  if (skipped(ctx, true)) return {};
  // The text says that the attempts are used up, so it belongs to a message that will not be tried
  // again.
  return send(ctx, false, "Ошибка доставки письма. Исчерпан лимит попыток доставки.",
              fmt::format("Было предпринято несколько попыток доставки письма. Лимит количества "
                          "попыток исчерпан.\nID письма: {}\nОтправитель: {}\nПолучатель: {}\n",
                          id, sender, rcpt),
              fmt::format("queued retry_exceeded notify to sender: {}", sender));
}

orvo::Error notification::DeliveryRetryThreshold(const Context& ctx, const std::string&) {
  if (skipped(ctx, true)) return {};
  // The text promises further attempts, so it would mislead for a message that has been given up;
  // DeliveryRetryExceeded is the notice for that case.
  return send(ctx, false, "Ошибка доставки письма.",
              fmt::format("Было предпринято несколько попыток доставки письма. Почтовый сервер "
                          "будет продолжать\nпопытки доставки.\n\nID письма: {}\nОтправитель: "
                          "{}\nПолучатель: {}\n",
                          id, sender, rcpt),
              fmt::format("queued retry_threshold notify to sender: {}", sender));
}

// An address that cannot be parsed and a failure to get the plugins both count as not the daemon,
// so a notice may still go out then.
bool IsDeliveryDaemon(const std::string& sender) {
  auto a = common::rawmessage::ParseAddress(sender);
  if (!a) {
    journal::Debug(fmt::format("IsDeliveryDaemon: {}", a.error().Text()));
    return false;
  }
  std::string address = util::ToLower(a->Address);
  auto plugins = mailstorage::GetPlugins();
  if (!plugins) {
    journal::Debug(fmt::format("IsDeliveryDaemon: {}", plugins.error().Text()));
    return false;
  }
  // Each domain in the plugin list has its own daemon address, compared without regard to case.
  // The form with no domain matches as well.
  for (const auto& [domain, plugin] : *plugins)
    if (address == util::ToLower(NoticeSender(domain)) || address == NoticeSender("")) return true;
  return false;
}

// False outside migration mode, without any lookup.
bool IsMigrationVirtualSender(const Context& ctx, const std::string& sender) {
  if (!settings_v2::S->Srv.MigrationMode.Get()) return false;
  size_t at = sender.find('@');
  if (at == std::string::npos) return false;
  size_t next = sender.find('@', at + 1);
  std::string vdom = sender.substr(at + 1, next == std::string::npos ? next : next - at - 1);
  auto real = migration::DomByVirtualDom(ctx, vdom);
  // True only if the virtual domain leads to a real one for which migration is enabled; a failed
  // lookup counts as false.
  return real && migration::EnabledForDom(ctx, *real);
}

}  // namespace orvo::engines::mail::extensions::notify

namespace orvo::engines::mail::extensions::notify {

namespace {

// One sharing notice from the notice sender, submitted through the outgoing
// rules of its domain.
orvo::Error submitNotice(const Context& ctx, const std::string& from, const std::string& headerTo,
                         const std::string& rcpt, const std::string& subject,
                         const std::string& body) {
  // The daemon address serves as both header From and envelope sender. The header To and the
  // envelope recipient stay separate, because the shared folder notice uses different addresses
  // for them.
  auto msg = makeNotice(from, headerTo, from, rcpt, subject, body);
  if (!msg) return trace::Trace(msg.error());
  if (auto e = rules::outgoing_rules::ProcessAndSendMessage(ctx, **msg)) return trace::Trace(e);
  return {};
}

}  // namespace

// Tells those who gained or lost access, then sends a confirmation to the author unless that is
// the administrator. An empty permission means that access was removed. The first submission that
// fails ends the run, so the recipients after it and the author get nothing.
orvo::Error NotifySharedAccess(const Context& ctx, const std::string& domain,
                               const std::string& author, const std::string& accessTo, bool isGroup,
                               const std::string& resourceType, const std::string& resourceName,
                               const std::string& permIn) {
  const std::string perm = util::ToLower(permIn);
  const bool removal = perm.empty();
  std::vector<std::string> described;
  if (!resourceType.empty()) described.push_back(resourceType);
  if (!perm.empty()) described.push_back(perm);
  // Type "folder" with permission "Read" gives "(folder, read)"; a removal shows the type alone,
  // and with neither the text is empty.
  std::string description =
      described.empty() ? "" : fmt::format("({})", fmt::join(described, ", "));
  // Logged before the checks below, so the change is on record even when no notice can be sent.
  journal::SharedAccessInfo(fmt::format("{} access to resource \"{}\" {} for {} {}",
                                        removal ? "Deleted" : "Added", resourceName, description,
                                        isGroup ? "group" : "user", accessTo));
  if (domain.empty()) {
    journal::Debug("No shared access notice: no mail domain for the notice sender");
    return {};
  }
  const std::string from = NoticeSender(domain);

  std::vector<std::string> candidates;
  if (isGroup) {
    // If the members cannot be fetched, the list stays empty and the function ends below with
    // success and no notices.
    auto members = plugins::userdb::GetGroupMembers(ctx, domain, accessTo);
    if (!members)
      journal::Debug(fmt::format("Members of {}: {}", accessTo, members.error().Text()));
    else
      candidates = *members;
  } else {
    candidates.push_back(accessTo);
  }
  std::vector<std::string> rcpts;
  // The author is left out here because a confirmation of their own follows at the end. The
  // comparison is exact, letter case included. Addresses outside the local domains are dropped.
  for (const auto& c : candidates)
    if (c != author && mailstorage::DomainIsLocal(util::mailnet::SplitEmail(c).Domain))
      rcpts.push_back(c);
  // This ends the author's confirmation too: a group whose only member is the author produces no
  // mail at all.
  if (rcpts.empty()) return {};

  // The administrator is named by role instead of by address, and gets no confirmation.
  const bool byAdmin = author == AdminAccountName;
  const std::string acting = byAdmin ? "Администратор" : fmt::format("Пользователь \"{}\"", author);
  for (const auto& rcpt : rcpts) {
    std::string subject, body;
    if (removal) {
      subject = "Вас лишили доступа к общему ресурсу";
      // The letter after "член" is a Latin a, as the notice has always had it.
      body = fmt::format("{} лишил вас{} доступа к общему ресурсу: {} \"{}\"", acting,
                         isGroup ? fmt::format(" (членa группы \"{}\")", accessTo) : "",
                         resourceType, resourceName);
    } else {
      subject = "Вам был предоставлен доступ к общему ресурсу";
      body = fmt::format("{} предоставил вам{} доступ к общему ресурсу: {} \"{}\" ({}).", acting,
                         isGroup ? fmt::format(" (члену группы \"{}\")", accessTo) : "",
                         resourceType, resourceName, perm);
      if (resourceType == "почтовый ящик")
        body += fmt::format(
            "\n\t\nДанный ресурс позволит вам читать сообщения, а также отвечать на них с адреса "
            "\"{}\". Для использования ресурса создайте новый почтовый аккаунт со следующим "
            "логином \"{}*{}\" и вашим персональным паролем.",
            author, author, rcpt);
    }
    if (auto e = submitNotice(ctx, from, rcpt, rcpt, subject, body)) return trace::Trace(e);
  }
  if (byAdmin) return {};
  std::string subject, body;
  if (removal) {
    subject = "Вы лишили доступа к общему ресурсу";
    // Russian needs the accusative after "лишили" and the dative after "предоставили", so each
    // branch has its own words for group and user.
    body = fmt::format("Вы лишили {} \"{}\" доступа к общему ресурсу: {} \"{}\"",
                       isGroup ? "группу" : "пользователя", accessTo, resourceType, resourceName);
  } else {
    subject = "Вы предоставили доступ к общему ресурсу";
    body = fmt::format("Вы предоставили {} \"{}\" доступ к общему ресурсу: {} \"{}\" ({})",
                       isGroup ? "группе" : "пользователю", accessTo, resourceType, resourceName,
                       perm);
  }
  // Comes last, so the author gets a confirmation only after the notice to every recipient was
  // submitted without an error.
  if (auto e = submitNotice(ctx, from, author, author, subject, body)) return trace::Trace(e);
  return {};
}

// Tells the owner of a shared folder that access to it was given or, with an empty permission,
// taken away. Both texts name the administrator as the one who did it, so it fits only changes
// made by the administrator.
orvo::Error NotifySharedFolderOwnerAccess(const Context& ctx, const std::string& domain,
                                          const std::string& owner, const std::string& accessTo,
                                          bool isGroup, const std::string& resourceName,
                                          const std::string& permIn) {
  const std::string perm = util::ToLower(permIn);
  if (domain.empty()) {
    journal::Debug("No shared folder notice: no mail domain for the notice sender");
    return {};
  }
  std::string subject, body;
  if (!perm.empty()) {
    // The subject opens with the group or user, so these words are capitalised, and their case
    // again follows the verb.
    subject =
        fmt::format("{} выдан доступ к вашей общей папке", isGroup ? "Группе" : "Пользователю");
    body =
        fmt::format("Администратор предоставил {} \"{}\" доступ к вашей общей папке \"{}\" ({}).",
                    isGroup ? "группе" : "пользователю", accessTo, resourceName, perm);
  } else {
    subject =
        fmt::format("{} лишили доступа к вашей общей папке", isGroup ? "Группу" : "Пользователя");
    body = fmt::format("Администратор лишил {} \"{}\" доступа к вашей общей папке \"{}\".",
                       isGroup ? "группу" : "пользователя", accessTo, resourceName);
  }
  // The owner is the envelope recipient and so gets the notice, while the header To shows the one
  // whose access changed.
  return submitNotice(ctx, NoticeSender(domain), accessTo, owner, subject, body);
}

}  // namespace orvo::engines::mail::extensions::notify
