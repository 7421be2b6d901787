/*
 * Gives StorageParams the accessors its holder bases declare, each a plain read or write of a
 * public field, so base callers see what the JSON codec handles.
 */
#include "internal/plugins/mailstorage/settings.h"

namespace orvo::plugins::mailstorage {

std::string StorageParams::GetDomain() const { return Domain; }
std::string StorageParams::GetPluginDesc() const { return PluginDesc; }
std::string StorageParams::GetPluginName() const { return PluginName; }
void StorageParams::SetDomain(const std::string& v) { Domain = v; }
void StorageParams::SetPluginDesc(const std::string& v) { PluginDesc = v; }
void StorageParams::SetPluginName(const std::string& v) { PluginName = v; }

}  // namespace orvo::plugins::mailstorage
