/*
 * Writes JSON text from Value trees and reads text into them. encodeJSON hands an output string to
 * append, which recurses through the tree and leaves strings to appendString and floating-point
 * numbers to appendDouble; the first Error ends the walk. In the other direction parseGeneric
 * bounds the nesting with nestsTooDeep, lets the library parse and rebuilds the result with
 * toGeneric. Exceptions from the parser become Errors there.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace base {
namespace {

void appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    int cp = decodeUTF8(s, i, &len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028) {
      // JSON allows this separator and the next one raw, but JavaScript string literals did not
      // before ES2019.
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

Error appendDouble(std::string& out, double x) {
  // JSON has no notation for NaN and the infinities, so they fail before anything is appended.
  if (!std::isfinite(x)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "json: unsupported value: %s",
                  std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
    return Error(buf);
  }
  // The shortest digits that read back to the same double, then laid out by magnitude.
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // to_chars writes no terminator, which atoi needs, hence the copy. The conversion also drops the
  // exponent's padding: "-07" gives -7.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  double mag = std::fabs(x);
  if (negative) out += '-';
  // Zero is also below 1e-6 and has to be kept out of the exponent form. 1e-7 gives "1e-7" and
  // 1.5e21 gives "1.5e+21".
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return {};
  }
  int n = static_cast<int>(digits.size());
  // All digits stand before the decimal point and zeros fill the gap: 1500 has the digits "15" and
  // exponent 3, so 3 - 1 = 2 zeros follow.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // The point falls inside the digits: 1234.5 has the digits "12345" and exponent 3, so four of
    // them come before it.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    // 0.00025 has the digits "25" and exponent -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return {};
}

void newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// depth is the level of v itself: its members are indented one level deeper, and the closing
// bracket returns to v's own. On an error, out keeps what was written so far, so the caller must
// drop it.
Error append(std::string& out, const Value& v, bool indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return {};
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      // Handled apart from the signed case, because values above the int64 maximum don't fit
      // there.
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case Value::value_t::number_float:
      return appendDouble(out, v.get<double>());
    case Value::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return {};
    case Value::value_t::binary:
      return Error("json: unsupported type: binary");
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const Value& item : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        if (Error err = append(out, item, indent, depth + 1)) return err;
      }
      newline(out, indent, depth);
      out += ']';
      return {};
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        appendString(out, key);
        out += indent ? ": " : ":";
        if (Error err = append(out, item, indent, depth + 1)) return err;
      }
      newline(out, indent, depth);
      out += '}';
      return {};
    }
  }
  return Error("json: unsupported value");
}

// Integers become doubles too, so those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992. The recursion is as deep as the input's nesting, which parseGeneric limits
// beforehand.
Value toGeneric(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      Value obj = Value::object();
      for (const auto& [key, item] : j.items()) obj[key] = toGeneric(item);  // std::map order
      return obj;
    }
    case nlohmann::json::value_t::array: {
      Value arr = Value::array();
      for (const auto& item : j) arr.push_back(toGeneric(item));
      return arr;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    default:
      return Value(nullptr);
  }
}

}  // namespace

Result<std::string> encodeJSON(const Value& value, bool indent) {
  std::string out;
  if (Error err = append(out, value, indent, 0)) return err;
  return out;
}

std::string quoteJSON(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// The stable sort keeps members with equal keys in their given order and later assignments
// overwrite earlier ones, so the last duplicate wins.
Value sortedObject(std::vector<std::pair<std::string, Value>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value obj = Value::object();
  for (auto& [key, item] : members) obj[key] = std::move(item);
  return obj;
}

std::string parseErrorText(const std::exception& e) {
  std::string text = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." loses its tag.
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Scans in a loop, so deep input uses no extra stack here. Brackets inside strings don't count,
// and malformed text is left for the parser to report.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote doesn't end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Value> parseGeneric(std::string_view text) {
  if (nestsTooDeep(text)) return Error("JSON nested too deeply");
  try {
    return toGeneric(nlohmann::json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    return Error(parseErrorText(e));
  }
}

}  // namespace base
