// A resource tree in memory behind the WebDAV core, for tests only:
// collections, resources with their bytes, and dead properties.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "internal/engines/web/dav/webdav/webdav.h"

namespace orvo::tests::dav {

namespace webdav = orvo::engines::web::dav::webdav;

// Public methods that use the tree lock mu_ themselves, so they must not call one another; shared
// work goes into the private helpers.
class MemTree : public webdav::Backend {
 public:
  MemTree();

  orvo::Result<bool> Copy(const webdav::Request& r, const webdav::Href& dest, bool recursive,
                          bool overwrite) override;
  orvo::Error Delete(const webdav::Request& r) override;
  orvo::Error HeadGet(engines::Response& w, const webdav::Request& r) override;
  orvo::Error Mkcol(const webdav::Request& r) override;
  orvo::Result<bool> Move(const webdav::Request& r, const webdav::Href& dest,
                          bool overwrite) override;
  orvo::Result<OptionsResult> Options(const webdav::Request& r) override;
  orvo::Result<webdav::MultiStatus> PropFind(const webdav::Request& r, const webdav::PropFind& pf,
                                             webdav::Depth depth) override;
  orvo::Result<webdav::internal::Response> PropPatch(const webdav::Request& r,
                                                     const webdav::PropertyUpdate& pu) override;
  orvo::Result<std::optional<webdav::Href>> Put(const webdav::Request& r) override;

 private:
  // A collection leaves data and contentType empty. It may carry an etag after a copy, but answers
  // do not show it.
  struct Node {
    bool collection = false;
    std::string data;
    std::string contentType;
    // Kept without quotes, such as t7, and compared as is with the tags of If-Match and
    // If-None-Match.
    std::string etag;
    std::chrono::system_clock::time_point modified;
    // Filled by PropPatch and carried along by copies and moves.
    std::map<webdav::Name, webdav::RawXMLValue> props;
  };

  // Paths without a final "/", the root as "/".
  static std::string Key(const std::string& path);
  static std::string Parent(const std::string& key);
  // The key and every key below it.
  std::vector<std::string> Subtree(const std::string& key) const;
  // Expects a key as made by Key; the named node itself need not exist.
  orvo::Error CheckParent(const std::string& key) const;
  void Erase(const std::string& key);
  orvo::Result<bool> CopyLocked(const std::string& from, const std::string& to, bool recursive,
                                bool overwrite);

  // Guards nodes_ and nextTag_. It is not recursive, so a second lock in a helper would deadlock.
  std::mutex mu_;
  // The sorted order matters: Subtree finds descendants as one run of neighbours.
  std::map<std::string, Node> nodes_;
  // Shared by Put and the copies, so no two of them get the same tag.
  uint64_t nextTag_ = 1;
};

}  // namespace orvo::tests::dav
