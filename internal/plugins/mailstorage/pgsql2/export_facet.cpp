/*
 * Starts the export of a mailbox to a target folder and reports how it is going. The start method
 * builds a message source and two callbacks, one to estimate the size and one to do the export,
 * and hands them to the exporter. The info method later asks that exporter for its reply, using
 * the same root key and email, so both must be given the same address.
 */
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/maildirexport/maildirexport.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

// The caller's context is left unnamed and unused: the callbacks work with the context the
// exporter passes them.
orvo::Error pgStorage::StartExportMailbox(const Context&, const std::string& domain,
                                          const std::string& email,
                                          const std::string& targetFolder) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  const std::string prefix = tools::GetPrefix(email);
  auto pools = *p;
  // Shared folders are written as empty Maildirs: only the mailbox's own
  // tables are read.
  auto box = maildirexport::SqlSource(*pools, domain, email, prefix,
                                      [pools, domain, email](const Context& c) {
                                        // pools is captured by value, since this runs after the
                                        // method's own locals may be gone.
                                        return shared_folders::List(c, *pools, domain, email);
                                      });
  // A raw pointer that the export callback keeps, so the exporter must outlive the job it runs.
  auto* ex = exporter.get();
  return trace::Trace(exporter->Start(
      std::string(KeyRoot), email, targetFolder,
      [pools, box](const Context& c) { return maildirexport::getEstimatedSize(c, box); },
      [pools, box, ex, domain, email, prefix, targetFolder](const Context& c) {
        return maildirexport::exportMailbox(c, *pools, *ex, std::string(KeyRoot), domain, email,
                                            prefix, targetFolder, box);
      }));
}

orvo::Result<types::ExportInfo> pgStorage::GetExportInfo(const Context&, const std::string&,
                                                         const std::string& email) {
  // Unlike the start method, this does not call Ready: a reply needs the exporter but no database
  // pools.
  if (!exporter) return Fail(trace::Errorf("storage plugin not initialised"));
  auto r = exporter->Reply(std::string(KeyRoot), email);
  if (!r) return trace::Failure(r);
  return *r;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
