/*
 * Escapes text for use in HTML and reduces markup to its escaped text. StripTags lets Gumbo build
 * a tree, walks it in document order and passes each text node through the same escaping that
 * EscapeText uses. The tree must outlive the walk, because the nodes on the stack point into it.
 */
#include "internal/common/util/html/html.h"

#include <gumbo.h>

#include <vector>

namespace orvo::common::util::html {

namespace {

// Works byte by byte. The five replaced characters are ASCII, so multi-byte UTF-8 sequences pass
// through intact.
void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeInto(out, s);
  return out;
}

std::string StripTags(std::string_view html) {
  // Parse errors are not wanted here, and recording them copies the stack of
  // open elements each time: quadratic on deeply nested input.
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&opts, html.data(), html.size());
  std::string out;
  // An explicit stack: deeply nested markup must not recurse.
  std::vector<const GumboNode*> stack{doc->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        // Gumbo has already decoded character references, so "&lt;" arrives here as "<". Escaping
        // again keeps it from turning into markup in the result.
        escapeInto(out, n->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag t = n->v.element.tag;
        // Leaves the switch before the children are pushed, which drops the whole content of the
        // element.
        if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE) break;
        const GumboVector& kids = n->v.element.children;
        // Pushed last to first, so that the first child is popped first and the text keeps its
        // order.
        for (unsigned i = kids.length; i > 0; i--)
          stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
        break;
      }
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector& kids = n->v.document.children;
        for (unsigned i = kids.length; i > 0; i--)
          stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
        break;
      }
      default:
        break;  // comments
    }
  }
  // Frees the whole tree; out holds its own copy of the text.
  gumbo_destroy_output(&opts, doc);
  return out;
}

}  // namespace orvo::common::util::html
