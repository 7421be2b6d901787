/*
 * Plain reads and writes of the six leading fields of a provider record, reached through virtual
 * calls, so code holding only the metadata interface handles a PostgreSQL and an LDAP record
 * alike. Nothing here locks, validates or signals a change, and the text getters return copies.
 */
#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb {

std::string ProviderFields::GetDomain() const { return MailDomain; }
std::string ProviderFields::GetName() const { return Name; }
std::string ProviderFields::GetPluginDesc() const { return PluginDesc; }
std::string ProviderFields::GetPluginName() const { return PluginName; }
std::string ProviderFields::GetSourceID() const { return SourceID; }
bool ProviderFields::GetUseInGal() const { return UseInGal; }
void ProviderFields::SetDomain(const std::string& v) { MailDomain = v; }
void ProviderFields::SetName(const std::string& v) { Name = v; }
void ProviderFields::SetPluginDesc(const std::string& v) { PluginDesc = v; }
void ProviderFields::SetPluginName(const std::string& v) { PluginName = v; }
void ProviderFields::SetSourceID(const std::string& v) { SourceID = v; }
void ProviderFields::SetUseInGal(bool v) { UseInGal = v; }

}  // namespace orvo::plugins::userdb
