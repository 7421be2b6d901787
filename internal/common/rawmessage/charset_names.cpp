// The names the charset lookup knows, each line "TARGET: names...". TARGET
// is the iconv name ("UTF-8" and "US-ASCII" are converted without iconv), or
// "-" for a charset that is known but has no conversion.
#include "internal/common/rawmessage/charset_names.h"

#include "internal/common/rawmessage/ascii.h"

#include <mutex>
#include <unordered_map>

namespace orvo::common::rawmessage::charsetnames {

namespace {

// The system's own table: 19 names, looked up first.
constexpr std::string_view kTable = R"(
BIG5-HKSCS: big5
EUC-JP: euc-jp
GBK: gbk gb2312
ISO-2022-JP: iso-2022-jp
ISO-8859-1: iso-8859-1
ISO-8859-2: iso-8859-2
ISO-8859-3: iso-8859-3
ISO-8859-4: iso-8859-4
ISO-8859-10: iso-8859-10
ISO-8859-13: iso-8859-13
ISO-8859-14: iso-8859-14
ISO-8859-15: iso-8859-15
ISO-8859-16: iso-8859-16
KOI8-R: koi8-r
CP932: shift_jis
CP1250: windows-1250
CP1251: windows-1251
CP1252: windows-1252
)";

// MIME names and aliases of the IANA character-sets registry.
constexpr std::string_view kIANA = R"(
US-ASCII: US-ASCII iso-ir-6 ANSI_X3.4-1968 ANSI_X3.4-1986 ISO_646.irv:1991 ISO646-US us IBM367 cp367 csASCII
ISO-8859-1: ISO-8859-1 ISO_8859-1:1987 iso-ir-100 ISO_8859-1 latin1 l1 IBM819 CP819 csISOLatin1
ISO-8859-2: ISO-8859-2 ISO_8859-2:1987 iso-ir-101 ISO_8859-2 latin2 l2 csISOLatin2
ISO-8859-3: ISO-8859-3 ISO_8859-3:1988 iso-ir-109 ISO_8859-3 latin3 l3 csISOLatin3
ISO-8859-4: ISO-8859-4 ISO_8859-4:1988 iso-ir-110 ISO_8859-4 latin4 l4 csISOLatin4
ISO-8859-5: ISO-8859-5 ISO_8859-5:1988 iso-ir-144 ISO_8859-5 cyrillic csISOLatinCyrillic
ISO-8859-6: ISO-8859-6 ISO_8859-6:1987 iso-ir-127 ISO_8859-6 ECMA-114 ASMO-708 arabic csISOLatinArabic ISO-8859-6-E ISO_8859-6-E csISO88596E ISO-8859-6-I ISO_8859-6-I csISO88596I
ISO-8859-7: ISO-8859-7 ISO_8859-7:1987 iso-ir-126 ISO_8859-7 ELOT_928 ECMA-118 greek greek8 csISOLatinGreek
ISO-8859-8: ISO-8859-8 ISO_8859-8:1988 iso-ir-138 ISO_8859-8 hebrew csISOLatinHebrew ISO-8859-8-E ISO_8859-8-E csISO88598E ISO-8859-8-I ISO_8859-8-I csISO88598I
ISO-8859-9: ISO-8859-9 ISO_8859-9:1989 iso-ir-148 ISO_8859-9 latin5 l5 csISOLatin5
ISO-8859-10: ISO-8859-10 iso-ir-157 l6 ISO_8859-10:1992 csISOLatin6 latin6
TIS-620: TIS-620 csTIS620 ISO-8859-11
ISO-8859-13: ISO-8859-13 csISO885913
ISO-8859-14: ISO-8859-14 iso-ir-199 ISO_8859-14:1998 ISO_8859-14 latin8 iso-celtic l8 csISO885914
ISO-8859-15: ISO-8859-15 ISO_8859-15 Latin-9 csISO885915
ISO-8859-16: ISO-8859-16 iso-ir-226 ISO_8859-16:2001 ISO_8859-16 latin10 l10 csISO885916
CP932: Shift_JIS MS_Kanji csShiftJIS Windows-31J csWindows31J
EUC-JP: EUC-JP Extended_UNIX_Code_Packed_Format_for_Japanese csEUCPkdFmtJapanese
ISO-2022-JP: ISO-2022-JP csISO2022JP
ISO-2022-JP-2: ISO-2022-JP-2 csISO2022JP2
ISO-2022-KR: ISO-2022-KR csISO2022KR
ISO-2022-CN: ISO-2022-CN csISO2022CN
ISO-2022-CN-EXT: ISO-2022-CN-EXT csISO2022CNEXT
CP949: EUC-KR csEUCKR KS_C_5601-1987 iso-ir-149 KS_C_5601-1989 KSC_5601 korean csKSC56011987
GBK: GBK CP936 MS936 windows-936 csGBK GB2312 csGB2312
GB18030: GB18030 csGB18030
BIG5-HKSCS: Big5 csBig5 Big5-HKSCS csBig5HKSCS
KOI8-R: KOI8-R csKOI8R
KOI8-U: KOI8-U csKOI8U
UTF-8: UTF-8 csUTF8
UTF-7: UTF-7 csUTF7
UTF-7-IMAP: UTF-7-IMAP csUTF7IMAP
UTF-16: UTF-16 csUTF16
UTF-16BE: UTF-16BE csUTF16BE
UTF-16LE: UTF-16LE csUTF16LE
UTF-32: UTF-32 csUTF32
UTF-32BE: UTF-32BE csUTF32BE
UTF-32LE: UTF-32LE csUTF32LE
UCS-2: ISO-10646-UCS-2 csUnicode
UCS-4: ISO-10646-UCS-4 csUCS4
CP1250: windows-1250 cswindows1250
CP1251: windows-1251 cswindows1251
CP1252: windows-1252 cswindows1252
CP1253: windows-1253 cswindows1253
CP1254: windows-1254 cswindows1254
CP1255: windows-1255 cswindows1255
CP1256: windows-1256 cswindows1256
CP1257: windows-1257 cswindows1257
CP1258: windows-1258 cswindows1258
CP874: windows-874 cswindows874
CP866: IBM866 cp866 866 csIBM866
CP850: IBM850 cp850 850 csPC850Multilingual
CP437: IBM437 cp437 437 csPC8CodePage437
CP852: IBM852 cp852 852 csPCp852
CP855: IBM855 cp855 855 csIBM855
CP857: IBM857 cp857 857 csIBM857
CP860: IBM860 cp860 860 csIBM860
CP861: IBM861 cp861 861 cp-is csIBM861
CP862: IBM862 cp862 862 csPC862LatinHebrew
CP863: IBM863 cp863 863 csIBM863
CP864: IBM864 cp864 csIBM864
CP865: IBM865 cp865 865 csIBM865
CP869: IBM869 cp869 869 cp-gr csIBM869
CP775: IBM775 cp775 csPC775Baltic
IBM037: IBM037 cp037 ebcdic-cp-us ebcdic-cp-ca ebcdic-cp-wt ebcdic-cp-nl csIBM037
IBM1047: IBM1047 IBM-1047 csIBM1047
MACINTOSH: macintosh mac csMacintosh
VISCII: VISCII csVISCII
-: HZ-GB-2312 SCSU csSCSU BOCU-1 csBOCU1 csBOCU-1 CESU-8 csCESU8 csCESU-8 ISO-10646-UTF-1 csISO10646UTF1 UNICODE-1-1 csUnicode11
)";

// Labels of the WHATWG Encoding Standard.
constexpr std::string_view kWHATWG = R"(
UTF-8: unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8
CP866: 866 cp866 csibm866 ibm866
ISO-8859-2: csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2
ISO-8859-3: csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3
ISO-8859-4: csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4
ISO-8859-5: csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988
ISO-8859-6: arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987
ISO-8859-7: csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 sun_eu_greek
ISO-8859-8: csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical
ISO-8859-10: csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6
ISO-8859-13: iso-8859-13 iso8859-13 iso885913
ISO-8859-14: iso-8859-14 iso8859-14 iso885914
ISO-8859-15: csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9
ISO-8859-16: iso-8859-16
KOI8-R: cskoi8r koi koi8 koi8-r koi8_r
KOI8-U: koi8-ru koi8-u
MACINTOSH: csmacintosh mac macintosh x-mac-roman
CP874: dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874
CP1250: cp1250 windows-1250 x-cp1250
CP1251: cp1251 windows-1251 x-cp1251
CP1252: ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252
CP1253: cp1253 windows-1253 x-cp1253
CP1254: cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254
CP1255: cp1255 windows-1255 x-cp1255
CP1256: cp1256 windows-1256 x-cp1256
CP1257: cp1257 windows-1257 x-cp1257
CP1258: cp1258 windows-1258 x-cp1258
MAC-CYRILLIC: x-mac-cyrillic x-mac-ukrainian
GBK: chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk
GB18030: gb18030
BIG5-HKSCS: big5 big5-hkscs cn-big5 csbig5 x-x-big5
EUC-JP: cseucpkdfmtjapanese euc-jp x-euc-jp
ISO-2022-JP: csiso2022jp iso-2022-jp
CP932: csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis
CP949: cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949
UTF-16BE: unicodefffe utf-16be
UTF-16LE: csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le
-: csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement x-user-defined
)";

using Index = std::unordered_map<std::string, std::string_view>;

// Turns one of the tables above into a map from lower-case name to target. It cuts the text into
// lines, splits each at the first ": " and enters every name after it. "GBK: gbk gb2312" gives two
// entries, gbk and gb2312, both with the value GBK. The values are views into the table text, so
// that text must outlive the map; the constexpr literals passed here last as long as the program.
Index build(std::string_view text) {
  Index idx;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves text empty, which ends the loop; adding 1 to npos would
    // wrap to 0 and start again from the beginning.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The separator is a colon followed by a space, because names may hold a bare colon: in
    // "ISO-8859-1: ISO-8859-1 ISO_8859-1:1987" only the first colon splits the line.
    size_t colon = line.find(": ");
    // Each raw literal opens with a newline, so the first piece is an empty line; it is skipped
    // here, as is any line without a separator.
    if (colon == std::string_view::npos) continue;
    std::string_view target = line.substr(0, colon);
    // The dash becomes an empty view, the mark for a charset that is known but has no conversion.
    // The names on such a line are still entered, so that looking them up differs from looking up
    // an unknown name.
    if (target == "-") target = {};
    std::string_view names = line.substr(colon + 2);
    // Names are parted by exactly one space. Two in a row would enter the empty string as a name,
    // and the lookup would then treat an empty charset as known. A tab or other white space would
    // become part of a name.
    while (!names.empty()) {
      size_t sp = names.find(' ');
      // The keys are lower-cased here, so the tables may keep the registry's spelling, such as
      // csISOLatin1, while callers pass lower case. emplace leaves an existing entry alone: if a
      // name stands on two lines of one table, the earlier line decides and the later one has no
      // effect.
      idx.emplace(AsciiLower(names.substr(0, sp)), target);
      names = sp == std::string_view::npos ? std::string_view() : names.substr(sp + 1);
    }
  }
  return idx;
}

// Matches the whole name exactly, with no trimming or case folding. The two kinds of miss must
// stay apart: nullopt means the name is not in this table, while an optional holding an empty view
// means it is listed without a conversion. Callers therefore have to test the optional before they
// look at the text.
std::optional<std::string_view> find(const Index& idx, std::string_view name) {
  auto it = idx.find(std::string(name));
  if (it == idx.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The index is built on the first call and kept until the program ends. C++ runs the
// initialisation of a local static once even when several threads arrive together, and the map is
// const afterwards, so lookups need no lock. The same holds for IANA and WHATWG below. The view
// returned points into the literal, not into lowerName, so it may outlive the argument.
std::optional<std::string_view> Table(std::string_view lowerName) {
  static const Index idx = build(kTable);
  return find(idx, lowerName);
}

// Holds the "cs" aliases as names of their own, which is what lets a caller retry with that
// prefix: "koi8u" is not listed, but "cskoi8u" gives KOI8-U. For hz-gb-2312 the result is an empty
// view, not nullopt.
std::optional<std::string_view> IANA(std::string_view lowerName) {
  static const Index idx = build(kIANA);
  return find(idx, lowerName);
}

// Some names have another target here than in IANA, so the order in which the tables are asked
// changes the result: latin1 and us-ascii give CP1252 here but ISO-8859-1 and US-ASCII there, and
// utf-16 gives UTF-16LE instead of UTF-16. iso-2022-kr has a conversion there and none here.
std::optional<std::string_view> WHATWG(std::string_view lowerName) {
  static const Index idx = build(kWHATWG);
  return find(idx, lowerName);
}

}  // namespace orvo::common::rawmessage::charsetnames
