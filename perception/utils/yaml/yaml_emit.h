// Writing a configuration node as YAML text that every YAML reader takes as the same document.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace YAML {

// Whether a YAML 1.1 or 1.2 reader resolves this plain scalar to something other than a string: a
// null, boolean, integer, float, date or time, merge or value key ("yes", "on", "012", "0x1F",
// "1e5", ".inf", "2026-12-24", "<<"). A text of more than 64 characters counts as claimed when it
// holds nothing but characters of numbers and times.
bool PlainFormIsClaimed(const std::string& text);

// A text set in code, marked as a string ("!", as the parser marks a quoted scalar), so that it is
// written quoted where its plain form would be claimed: `node["device"] = YAML::Text(device)`.
// Numbers and booleans are assigned as they are and stay plain.
Node Text(const std::string& text);
// A sequence of such texts.
Node Texts(const std::vector<std::string>& texts);

// Writes `node` as `out << node` does (same layout, anchors and aliases), except that a string is
// double-quoted when its plain form would be claimed by another type: written plain, "yes" would
// come back as a boolean and "012" as a number. Strings are the scalars its source quoted and the
// texts marked by Text; a scalar set in code unmarked counts as one unless its text is a number or
// boolean as yaml-cpp writes them. "=" is quoted wherever it comes from (a reader takes it for the
// value key), "<<" unless it was plain in a parsed document, where it is a merge key. A text with a
// line break, a tab at either end or another control character is double-quoted with escapes,
// whatever its source; only the characters that need it are escaped ("é" stays as it is).
// A key that is a map or a sequence (in a block map), or that would pass the 1,024 bytes of a simple
// key, is written in the explicit form: "? " key, ": " value; such a key is written in flow style
// where it has an anchor or a tag of its own or is flow already. Flow and block are told apart by
// the nodes' styles, as on an emitter whose own formats are yaml-cpp's defaults. Throws
// YAML::EmitterException, naming the key, when a key or its value cannot be written so that it
// reads back (yaml-cpp refuses a tag with a space, say); the emitter then holds part of the text.
void EmitKeepingStrings(Emitter& out, const Node& node);

}  // namespace YAML
