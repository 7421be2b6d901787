// Prints what the message store derives for each message file named on the
// command line: the ENVELOPE, the BODY and the BODYSTRUCTURE texts, each as
// "<name> <byte count>" on a line of its own followed by the bytes and a line
// end. The comparison with Dovecot reads this.
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"

namespace tools = orvo::plugins::mailstorage::pgsql2::imap_tools;

int main(int argc, char** argv) {
  auto ctx = orvo::common::Context::Background();
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    auto parse = [&] {
      auto m = tools::GetRawImapMessage(ctx, orvo::common::helpers::NewBytesReaderWriter(bytes));
      if (!m) {
        std::cerr << argv[i] << ": " << m.error().Text() << "\n";
        std::exit(1);
      }
      return *m;
    };
    auto put = [](const char* name, const std::string& text) {
      std::cout << name << " " << text.size() << "\n" << text << "\n";
    };
    put("ENVELOPE", tools::EnvelopeFields(ctx, *parse()->GetHeader()));
    put("BODY", tools::ToolBodyStruct(ctx, *parse(), false));
    put("BODYSTRUCTURE", tools::ToolBodyStruct(ctx, *parse(), true));
  }
  return 0;
}
