// Shared by the writer and the reader: the field table of a record and helpers. Internal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"

namespace hollin::json::detail {

struct FieldInfo {
  std::string key;
  std::string keyHTML;   // "\"key\":" escaped for HTML-safe output
  std::string keyPlain;  // the same without HTML escaping
  EncodeFieldFn encode = nullptr;
  DecodeFieldFn decode = nullptr;
  // From the outermost record to the embedded record that holds the field; empty for own fields.
  std::vector<AccessFn> path;
  int depth = 0;
};

struct RecordInfo {
  std::string typeName;   // "vellcfg.Node"
  std::string shortName;  // "Node", what error paths start with
  std::vector<FieldInfo> fields;

  // The field for key: the exact key (looked for from hint on, since keys usually arrive in field
  // order), else the first field whose key equals it under case folding.
  const FieldInfo* Find(std::string_view key, size_t& hint) const;
};

// Helpers over already valid JSON text (encode.cc).
void AppendCompact(std::string& dst, std::string_view src, bool escape);
void AppendIndent(std::string& dst, std::string_view src, std::string_view prefix,
                  std::string_view indent);
// False for NaN and infinities, which JSON cannot hold.
bool AppendJSONFloat(std::string& out, double v, int bits);

// The syntax error of data, if any (decode.cc).
Error Validate(std::string_view data);

inline void* Resolve(const FieldInfo& f, void* rec) {
  for (AccessFn a : f.path) rec = a(rec);
  return rec;
}

}  // namespace hollin::json::detail
