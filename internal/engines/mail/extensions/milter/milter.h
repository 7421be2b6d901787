// The milter client: hands one received message to an outside content
// filter (spam and virus scanners) over the Sendmail milter protocol, version
// 6 with option negotiation, and collects what the filter asks for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::extensions::milter {

using common::Context;

// "not accept/reject response": a reply code the protocol does not allow.
extern const orvo::Error ErrNotAcceptReject;

struct ChangeHeader {
  std::string Key;
  int64_t Idx = 0;  // among the fields of that name, from 1
  std::string Val;
};

// What the milter answered for one message.
struct lastAction {
  bool Accept = false;  // the final reply was accept or continue
  std::vector<std::pair<std::string, std::string>> AddHeaders;
  std::vector<std::string> AddRcpts;
  std::vector<std::string> DelRcpts;
  std::vector<ChangeHeader> ChangeHeaders;
  std::string ResMessage;  // "<code> <text>" of a final reply with a text
  std::string Body;        // the replacement body; empty when kept
  // The final reply was a temporary failure ("t", or a 4xx reply code).
  bool TempFail = false;
};

// The SMTP client the message came from: its address and port.
struct Client {
  std::string IP;
  int Port = 0;
};

// The modification actions offered: add header, change body, add and
// delete recipient, change header, change sender.
inline constexpr uint32_t kActions = 95;
inline constexpr uint32_t kVersion = 6;
inline constexpr size_t kChunk = 65535;

// One milter session at SpamAV.MilterHostPort for the message: connect,
// HELO, MAIL, each RCPT, each header field, the body in chunks, end of
// message. queueID names the scan in the macro "i" of every stage.
orvo::Result<lastAction> CheckMsg(const Context& ctx, const std::string& queueID,
                                  const Client& client, const std::string& helo,
                                  const std::string& sender, const std::vector<std::string>& rcpts,
                                  types::Payload& payload);

}  // namespace orvo::engines::mail::extensions::milter
