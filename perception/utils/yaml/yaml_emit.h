// Writing a configuration node as YAML text that every YAML reader takes as the same document.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace YAML {

// Whether a YAML 1.1 or 1.2 reader resolves this plain scalar to something other than a string: a
// null, boolean, integer, float, date or time, merge or value key ("yes", "on", "012", "0x1F",
// "1e5", ".inf", "2026-12-24", "<<"). A text of more than 64 characters counts as claimed when it
// holds nothing but characters of numbers and times.
bool PlainFormIsClaimed(const std::string& text);

// Writes `node` as `out << node` does (same layout, anchors and aliases), except that a scalar its
// source quoted (a string) is double-quoted again when its plain form would be claimed by another
// type: written plain, "yes" would come back as a boolean and "012" as a number.
void EmitKeepingStrings(Emitter& out, const Node& node);

}  // namespace YAML
