// The XML elements of CardDAV requests and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/engines/web/dav/webdav/carddav/carddav.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"

namespace orvo::engines::web::dav::webdav::carddav {

using internal::Child;
using internal::Empty;

inline const Name AddressBookName{Namespace, "addressbook"};
inline const Name AddressbookHomeSetName{Namespace, "addressbook-home-set"};
inline const Name AddressbookDescriptionName{Namespace, "addressbook-description"};
inline const Name SupportedAddressDataName{Namespace, "supported-address-data"};
inline const Name AddressDataTypeName{Namespace, "address-data-type"};
inline const Name MaxResourceSizeName{Namespace, "max-resource-size"};
inline const Name AddressDataName{Namespace, "address-data"};
inline const Name AddressbookQueryName{Namespace, "addressbook-query"};
inline const Name AddressbookMultigetName{Namespace, "addressbook-multiget"};

using AddressbookHomeSet = internal::HrefProperty<AddressbookHomeSetName>;
using AddressbookDescription = internal::TextProperty<AddressbookDescriptionName>;
using MaxResourceSize = internal::NumberProperty<MaxResourceSizeName>;
// address-data in an answer: the vCard text.
using AddressDataResp = internal::TextProperty<AddressDataName>;

// The parts of a query the record layer reads; the filter and the limit
// carry attributes and are read from the captured root.
struct addressbookQuery {
  static inline const Name XMLName = AddressbookQueryName;
  std::optional<internal::Prop> Prop;
  std::optional<Empty> AllProp;
  std::optional<Empty> PropName;
  std::vector<RawXMLValue> Rest;
  static constexpr auto XMLFields() {
    return std::make_tuple(
        Child(&addressbookQuery::Prop, "prop"), Child(&addressbookQuery::AllProp, "allprop"),
        Child(&addressbookQuery::PropName, "propname"), internal::Any(&addressbookQuery::Rest));
  }
};

using addressbookMultiget = internal::MultigetReport<AddressbookMultigetName>;

// The readers of REPORT bodies, each from its captured element.
orvo::Result<PropFilter> DecodePropFilter(const RawXMLValue& el);
orvo::Result<ParamFilter> DecodeParamFilter(const RawXMLValue& el);
orvo::Result<AddressDataRequest> DecodeAddressDataReq(const RawXMLValue& el);
// The whole query: prop-filters, test, limit and the requested address data.
orvo::Result<AddressBookQuery> DecodeQuery(const RawXMLValue& root, const addressbookQuery& q);

}  // namespace orvo::engines::web::dav::webdav::carddav
