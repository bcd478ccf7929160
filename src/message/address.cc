#include "message/address.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pv {

namespace {

constexpr size_t kNoPosition = SIZE_MAX;

// What the scan has seen of the current element; positions are 0-based
// offsets into the whole text. A later bracket pair or quote pair replaces the
// positions of an earlier one.
struct ElementScan {
  size_t start = 0;
  size_t firstBlank = kNoPosition;
  bool angleOpen = false;
  bool quoteOpen = false;
  bool anglePair = false;   // a "<" ... ">" pair was closed
  bool quotePair = false;   // a quote pair was closed
  size_t angleOpenAt = 0;   // the latest "<" that opened
  size_t angleCloseAt = 0;  // the latest ">" that closed
  size_t quoteOpenAt = 0;
  size_t quoteCloseAt = 0;
};

// text[from, to); empty when to is not after from. An empty span still points
// into the text, never at null.
std::string_view Span(std::string_view text, size_t from, size_t to) {
  return to > from ? text.substr(from, to - from) : text.substr(0, 0);
}

// Reads the element that ends at end (its comma, or the end of the text).
void ReadElement(AddressList& list, std::string_view text, const ElementScan& e, size_t end,
                 bool keepBareAt) {
  std::string_view address = text.substr(0, 0);
  std::string_view display = address;
  uint8_t form = 0;
  if (e.anglePair) {
    address = Span(text, e.angleOpenAt + 1, e.angleCloseAt);
    if (e.quotePair) {
      display = Span(text, e.quoteOpenAt, e.quoteCloseAt + 1);
      form = e.quoteOpenAt > e.angleOpenAt ? kFormAngle | kFormDisplay | kFormDisplayAfter
                                           : kFormAngle | kFormDisplay;
    } else if (e.angleOpenAt == e.start) {
      if (e.angleCloseAt + 1 >= end) {
        form = kFormAngle;
      } else {
        display = TrimView(Span(text, e.angleCloseAt + 1, end));
        form = kFormAngle | kFormDisplay | kFormDisplayAfter;
      }
    } else {
      display = TrimView(Span(text, e.start, e.angleOpenAt));
      form = kFormAngle | kFormDisplay;
    }
  } else if (e.quotePair) {
    display = Span(text, e.quoteOpenAt, e.quoteCloseAt + 1);
    if (e.quoteOpenAt == e.start) {
      address = TrimView(Span(text, e.quoteCloseAt + 1, end));
      form = kFormDisplay;
    } else {
      address = TrimView(Span(text, e.start, e.quoteOpenAt));
      form = kFormDisplay | kFormDisplayAfter;
    }
  } else if (e.firstBlank == kNoPosition) {
    address = Span(text, e.start, end);
  } else {
    address = Span(text, e.start, e.firstBlank);
    display = Span(text, e.firstBlank + 1, end);
    form = kFormDisplay | kFormDisplayAfter;
  }
  if (address.empty() || (!keepBareAt && address == "@")) return;
  auto entry = std::make_unique<AddressEntry>();
  entry->address = address;
  entry->display = display;
  entry->form = form;
  list.Add(std::move(entry));
}

// The one scan behind both parsers: every character is looked at once.
void ScanAddresses(AddressList& list, std::string_view text, bool keepBareAt) {
  const size_t n = text.size();
  if (n == 0) return;
  ElementScan e;
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case ' ':
        if (e.firstBlank == kNoPosition) e.firstBlank = i;
        break;
      case ',':
        if (!e.angleOpen && !e.quoteOpen) {
          ReadElement(list, text, e, i, keepBareAt);
          while (i + 1 < n && text[i + 1] == ' ') ++i;
          e = ElementScan();
          e.start = i + 1;
        }
        break;
      case '<':
        if (!e.angleOpen && !e.quoteOpen) {
          e.angleOpen = true;
          e.angleOpenAt = i;
        }
        break;
      case '>':
        if (e.angleOpen) {
          e.angleOpen = false;
          e.anglePair = true;
          e.angleCloseAt = i;
        }
        break;
      case '"':
        if (e.angleOpen) break;
        if (e.quoteOpen) {
          e.quoteOpen = false;
          e.quotePair = true;
          e.quoteCloseAt = i;
        } else {
          e.quoteOpen = true;
          e.quoteOpenAt = i;
        }
        break;
      default:
        break;
    }
  }
  // A text whose last character is a comma has no final element, even when
  // that comma stood inside brackets or quotes.
  if (text[n - 1] != ',') ReadElement(list, text, e, n, keepBareAt);
}

}  // namespace

void ParseAddresses(AddressList& list, std::string_view text) {
  ScanAddresses(list, text.substr(0, Str::kCapacity), false);
}

void ParseAddressPieces(AddressList& list, TextList& pieces, size_t total) {
  if (total != 0) {
    size_t joined = 0;
    for (const std::string& piece : pieces) joined += piece.size();
    if (joined > total) joined = total;
    std::string buffer;
    buffer.reserve(joined);
    for (const std::string& piece : pieces) {
      size_t room = joined - buffer.size();
      buffer.append(piece, 0, piece.size() < room ? piece.size() : room);
    }
    ParseAddressText(list, buffer);
  }
  pieces.Clear();
}

void ParseAddressText(AddressList& list, std::string_view text) { ScanAddresses(list, text, true); }

void AddAddressCopy(AddressList& destination, const AddressEntry& entry) {
  destination.Add(std::make_unique<AddressEntry>(entry));
}

void CopyAddresses(AddressList& destination, const AddressList& source) {
  const size_t count = source.size();  // fixed first: source may be destination
  for (size_t i = 0; i < count; ++i) AddAddressCopy(destination, source[i]);
}

}  // namespace pv
