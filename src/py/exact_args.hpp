// The plain-C++ half of the solver entry points: value-policy decoding, the quoting of a text
// inside a message, the flattening of domains and the optional isolation check. No Python
// objects here; the Python tests reach it through the entry points.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"

namespace vorqel::py {

// One policy per position: 0 Continuous, 1 Integer, 2 Grid(step, anchor). Unequal lengths are
// refused before any code is decoded; the first unknown code is named.
inline std::variant<std::vector<ValuePolicy>, std::string> marshal_value_policies(
    std::span<const std::uint8_t> code, std::span<const double> step,
    std::span<const double> anchor) {
  if (code.size() != step.size() || code.size() != anchor.size()) {
    return std::string("value policy code/step/anchor arrays must have equal length");
  }
  std::vector<ValuePolicy> out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    switch (code[i]) {
      case 0:
        out.emplace_back(policy::Continuous{});
        break;
      case 1:
        out.emplace_back(policy::Integer{});
        break;
      case 2:
        out.emplace_back(policy::Grid{step[i], anchor[i]});
        break;
      default:
        return "unknown value policy code " + std::to_string(code[i]);
    }
  }
  return out;
}

// The text between double quotes, with quotes, backslashes and control characters (C0, DEL and
// the C1 range) written as backslash escapes, so that an odd value stays readable in a message.
inline std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  auto hex = [&](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  };
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex(c);
        } else if (c == 0xc2 && k + 1 < text.size() &&
                   static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[k + 1]) <= 0x9f) {
          hex(static_cast<unsigned char>(text[++k]));  // U+0080..U+009F, two bytes in UTF-8
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Domains as six parallel arrays; the states of feature f are at offsets[f] .. offsets[f+1].
struct DomainArrays {
  std::vector<std::uint32_t> offsets;
  std::vector<double> value;
  std::vector<double> cost;
  std::vector<std::uint32_t> cell_idx;  // low 32 bits
  std::vector<std::uint8_t> is_nan;
  std::vector<std::uint8_t> snapped;
};

inline DomainArrays flatten_domains(const std::vector<Domain>& domains) {
  DomainArrays out;
  std::size_t total = 0;
  for (const Domain& d : domains) total += d.size();
  out.offsets.reserve(domains.size() + 1);
  out.value.reserve(total);
  out.cost.reserve(total);
  out.cell_idx.reserve(total);
  out.is_nan.reserve(total);
  out.snapped.reserve(total);
  out.offsets.push_back(0);
  for (const Domain& d : domains) {
    for (const DomainState& s : d) {
      out.value.push_back(s.value);
      out.cost.push_back(s.cost);
      out.cell_idx.push_back(static_cast<std::uint32_t>(s.cell_idx));
      out.is_nan.push_back(s.is_nan);
      out.snapped.push_back(s.snapped);
    }
    out.offsets.push_back(static_cast<std::uint32_t>(out.value.size()));
  }
  return out;
}

// The isolation check of a solve, formed only when both halves are given; either alone is
// ignored.
inline std::optional<IsolationCheck> isolation_of(const Ensemble* if_ensemble,
                                                  std::optional<double> min_total_path) {
  if (if_ensemble == nullptr || !min_total_path) return std::nullopt;
  return IsolationCheck{if_ensemble, *min_total_path, std::nullopt};
}

}  // namespace vorqel::py
